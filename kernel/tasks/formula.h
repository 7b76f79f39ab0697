// Formula application: changing or inspecting one field over a set of
// records.
//
// KNL_ApplyFormula writes the value that a KNL_Formula gives into the field
// for every record of a set, keeping the field's index and the indexes of the
// method fields computed from it in step: when the records written are at
// least 0.3 of the table's records the indexes concerned are dropped first
// and rebuilt once at the end; below that the keys are moved record by
// record. Records under a shared lock of several holders are skipped and
// counted. A unique field is checked first: a write that would give two
// records one value is refused with 344 before any record changes.
//
// KNL_UseFormula hands the value of the field for every record of a set to
// a KNL_ConstFormula, which as a rule collects RecIDs into a result set: the
// NULL search of the BLOB family, the records an ObjectPtr field points at,
// and the regular-expression search of the text fields.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/fields/field.h"
#include "kernel/base/strings.h"
#include "kernel/base/task.h"
#include "kernel/base/utils.h"

class KNL_ApplyFormula;
class KNL_BitSet;
class KNL_Language;
class KNL_RegExpr;
class KNL_Set;
class KNL_SetIterator;
class KNL_UseFormula;

// Share of the table's records from which a bulk write suspends the indexes.
constexpr double KNL_SUSPEND_INDEX_SHARE = 0.3;

// Gives a field its new value, record by record.
class KNL_Formula {
 public:
  KNL_Formula() = default;
  KNL_Formula(const KNL_Formula&) = delete;
  KNL_Formula& operator=(const KNL_Formula&) = delete;
  virtual ~KNL_Formula() = default;

  // Writes the new value for the RecID into the field's value buffer;
  // `isNull` comes in as the value's NULL state and goes out as the new one.
  virtual bool Apply(uint32_t recID, void* value, bool* isNull) = 0;

  KNL_ApplyFormula* GetTask() const { return task_; }
  void SetTask(KNL_ApplyFormula* task) { task_ = task; }

 private:
  KNL_ApplyFormula* task_ = nullptr;
};

// One value for every record: bytes in the field's memory form, or NULL.
class KNL_ReplaceFormula : public KNL_Formula {
 public:
  // Copies the bytes; none makes the formula write NULL.
  KNL_ReplaceFormula(const void* bytes, uint16_t length);
  ~KNL_ReplaceFormula() override;

  // Copies the bytes into the buffer, at most the field's value size of
  // them, and clears the NULL flag; without bytes sets the NULL flag and
  // leaves the buffer.
  bool Apply(uint32_t recID, void* value, bool* isNull) override;

  const uint8_t* GetBytes() const { return bytes_; }
  uint16_t GetLength() const { return length_; }

 private:
  uint8_t* bytes_ = nullptr;
  uint16_t length_ = 0;
};

// Looks at a field's value, record by record.
class KNL_ConstFormula {
 public:
  KNL_ConstFormula() = default;
  KNL_ConstFormula(const KNL_ConstFormula&) = delete;
  KNL_ConstFormula& operator=(const KNL_ConstFormula&) = delete;
  virtual ~KNL_ConstFormula() = default;

  virtual bool Inspect(uint32_t recID, const void* value, bool isNull) = 0;

  KNL_UseFormula* GetTask() const { return task_; }
  void SetTask(KNL_UseFormula* task) { task_ = task; }

 private:
  KNL_UseFormula* task_ = nullptr;
};

// The RecIDs of empty BLOB-family values: the column entry (a u32 BLOB
// reference) is 0. The set is the caller's.
class KNL_FindNullBlobsFormula : public KNL_ConstFormula {
 public:
  explicit KNL_FindNullBlobsFormula(KNL_BitSet* result) : result_(result) {}
  bool Inspect(uint32_t recID, const void* value, bool isNull) override;

 private:
  KNL_BitSet* result_;
};

// The records that ObjectPtr values point at: each value is a RecID of the
// target table, whose bit is set. The set is the caller's.
class KNL_GetPointedFormula : public KNL_ConstFormula {
 public:
  explicit KNL_GetPointedFormula(KNL_BitSet* result) : result_(result) {}
  bool Inspect(uint32_t recID, const void* value, bool isNull) override;

 private:
  KNL_BitSet* result_;
};

// A search that sets the bit of every record whose value matches.
class KNL_SearchByFormula : public KNL_ConstFormula {
 public:
  explicit KNL_SearchByFormula(KNL_BitSet* result) : result_(result) {}
  KNL_BitSet* GetResult() const { return result_; }

 protected:
  // Sets the RecID's bit (nothing for 0 and beyond the set).
  void Found(uint32_t recID);

 private:
  KNL_BitSet* result_;
};

// The records whose text holds the pattern anywhere in it.
class KNL_RegExprFormula : public KNL_SearchByFormula {
 public:
  // Compiles the pattern for the language (folding case by its table unless
  // `caseSensitive`); a pattern that does not compile throws 305 and no
  // formula is made, so it is never searched.
  KNL_RegExprFormula(KNL_BitSet* result, const char* pattern, bool caseSensitive, const KNL_Language* language);
  ~KNL_RegExprFormula() override;

  // False for NULL or no text; otherwise searches the NUL-terminated text.
  bool Inspect(uint32_t recID, const void* value, bool isNull) override;

  const KNL_String& GetPattern() const { return pattern_; }

 private:
  KNL_String pattern_;
  std::unique_ptr<KNL_RegExpr> compiled_;
};

// The task that writes a formula's values into one field over a set.
class KNL_ApplyFormula : public KNL_Task {
 public:
  // A null name gives "ApplyFormula". A constant field throws 341 (the
  // formula is then deleted, the set when owned too). The task owns the
  // formula. An array set given with `ownsSet` is sorted and owned; one
  // given without it is copied into a bit set of the table's MaxRecID bits,
  // which the task owns; any other set is used as it is, owned when
  // `ownsSet`.
  KNL_ApplyFormula(KNL_BaseField* field, KNL_Formula* formula, KNL_Set* records, bool ownsSet,
                   const char* name = nullptr);
  ~KNL_ApplyFormula() override;

  // A method field: nothing. Otherwise every record of the set (but those
  // under a shared lock of several holders) gets the formula's value, with
  // the indexes suspended or kept record by record; 100 always, 200 when not
  // stopped. A unique field whose new values would not be unique throws 344
  // before anything is written.
  void Run() override;

  KNL_BaseField* GetField() const { return field_; }
  KNL_Set* GetRecords() const { return records_; }
  // Records written, and records left alone because of a shared lock of
  // several holders, by the last Run.
  uint32_t GetWrittenCount() const { return written_; }
  uint32_t GetLockedCount() const { return locked_; }
  // True when the last Run dropped the indexes and built them again.
  bool DidSuspendIndexes() const { return suspended_; }

 private:
  struct NewValues;
  void CollectKeyFields();
  bool Writable(uint32_t recID);
  // The new values of a unique field, computed once and checked; 344 when
  // two would be equal or one is held by a record outside the write.
  void PrepareUnique(NewValues* values);
  // Gives the field its new value for the RecID (read before).
  void NewValue(uint32_t recID, const NewValues* values, uint32_t k);
  void PlainPass(const NewValues* values);
  void UpkeepPass(const NewValues* values);
  void Suspend();
  void Resume();

  KNL_BaseField* field_;
  KNL_Formula* formula_;
  KNL_Set* records_ = nullptr;
  bool ownsSet_ = false;
  KNL_Array<KNL_BaseField*> keyFields_{10, false};
  std::vector<uint16_t> suspendedBits_;
  bool suspended_ = false;
  uint32_t written_ = 0;
  uint32_t locked_ = 0;
};

// The task that hands a field's values over a set to a KNL_ConstFormula.
class KNL_UseFormula : public KNL_Task {
 public:
  // A null name gives "UseFormula"; the set rules of KNL_ApplyFormula. The
  // task owns the formula. With `blobAsText` the values of the BLOB family
  // are handed over as NUL-terminated texts.
  KNL_UseFormula(KNL_BaseField* field, KNL_ConstFormula* formula, KNL_Set* records, bool ownsSet,
                 const char* name = nullptr, bool blobAsText = false);
  ~KNL_UseFormula() override;

  void Run() override;

  KNL_BaseField* GetField() const { return field_; }
  KNL_ConstFormula* GetFormula() const { return formula_; }

 private:
  void InspectRecord(uint32_t recID, std::vector<char>* text);

  KNL_BaseField* field_;
  KNL_ConstFormula* formula_;
  KNL_Set* records_ = nullptr;
  bool ownsSet_ = false;
  bool blobAsText_;
  uint8_t* value_;
  KNL_SetIterator* iterator_ = nullptr;
};

// Takes the records of a set as the formula tasks do: an owned array set is
// sorted, a borrowed one copied into a new bit set of `bits` bits (owned
// then); other sets pass as they are. Sets `*owns`.
KNL_Set* KNL_AdoptRecordSet(KNL_Set* records, bool* owns, uint32_t bits);
