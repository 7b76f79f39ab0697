// Cursor tables: the row stores of a cursor.
//
// ENT_CursorTable_Indirect holds rows that are tuples of RecIDs of the
// tables named in the statement (a join set); its columns are clones of the
// tables' fields, so reading and writing go straight to the tables.
// ENT_CursorTable_Tmp (aggregates and grouping) holds its rows as records of
// a temporary base object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/base/utils.h"
#include "objects/query/cursor.h"
#include "objects/query/joinset.h"
#include "objects/query/parser.h"

class ENT_BaseObject;
class ENT_DataBase;
class KNL_ArraySet;
class KNL_BaseField;
class KNL_BitSet;
class KNL_ConditionNode;
class KNL_DataBaseFile;
struct ENT_Grouping;

// One value of a row read by ReadRow: the column's value as text and its
// null flag.
struct ENT_RowValue {
  KNL_String text;
  bool isNull = true;
};

class ENT_I_CursorTable : public ENT_I_Table {
 public:
  virtual void Build(ENT_Parser* query) = 0;
  virtual bool IsReadOnly() = 0;
  virtual void SetOwnsStorage(bool owns) = 0;
  virtual bool DropRecord() = 0;
  // False when refused; `*error` receives the code to store (0 none).
  virtual bool UpdateAllRecords(int32_t* error) = 0;
  virtual bool LockRow(uint32_t row) = 0;
  virtual ENT_DataBase* GetDataBase() = 0;
  virtual void LoadCurrentRow() = 0;
  // The values of row r, one per column (the BLOB family left null).
  virtual void ReadRow(std::vector<ENT_RowValue>* values, uint32_t row) = 0;
  virtual void RemoveRow(uint32_t row) = 0;
  virtual void ResolveSortItem(ENT_SortItem* item) = 0;
  // The current row's value of the column is null.
  virtual bool IsColumnNull(uint32_t column) {
    KNL_BaseField* field = GetField(column);
    return !field || GetPosition() == 0 || field->IsNull();
  }
  // The code of the last refusal of a record operation (0 none).
  virtual int32_t GetFailure() const { return 0; }
};

// Navigation over the rows; position p is 1-based, 0 when no row is current.
class ENT_CursorTable_Base : public ENT_I_CursorTable {
 public:
  explicit ENT_CursorTable_Base(ENT_DataBase* database) : database_(database) {}

  bool FirstRecord() override;
  bool LastRecord() override;
  bool NextRecord() override;
  bool PrevRecord() override;
  bool GoToRecord(uint32_t row) override;
  uint32_t GetPosition() override { return position_; }
  void SetBlank() override;
  void SetOwnsStorage(bool) override {}
  bool LockRow(uint32_t) override { return false; }
  void RemoveRow(uint32_t) override {}
  void ResolveSortItem(ENT_SortItem*) override {}
  ENT_DataBase* GetDataBase() override { return database_; }

 protected:
  ENT_DataBase* database_;
  uint32_t position_ = 0;
};

// The RecIDs of one cursor table that a cursor holds locks on. Every RecID
// noted stays listed, ascending; whether its lock is still held is a flag
// beside it, found by a binary search, or, when the RecIDs lie densely
// (at least one in every 256 of their span), a bit of a set over the span,
// so that a walk that asks for and gives back each row's lock as it leaves
// the row costs a bit test per row whatever the order of the rows, while a
// few RecIDs far apart cost no more than their count.
class ENT_HeldLocks {
 public:
  // Appends a RecID above every one listed.
  void Append(uint32_t recID) {
    recIDs_.push_back(recID);
    if (bits_.empty()) released_.Insert(released_.Size(), false);
    else SetBit(recID, true);
    ++held_;
  }
  // Appends RecIDs, ascending and each above every one listed.
  void AppendAll(std::vector<uint32_t>&& recIDs) {
    if (recIDs_.empty() && bits_.empty()) {
      recIDs_ = std::move(recIDs);
      released_.Assign(recIDs_.size());
      held_ = recIDs_.size();
      return;
    }
    for (uint32_t recID : recIDs) Append(recID);
  }
  bool Holds(uint32_t recID) {
    Index();
    if (!bits_.empty()) return InSpan(recID) && Bit(recID);
    const size_t at = Find(recID);
    return at < recIDs_.size() && !released_[at];
  }
  // Forgets the RecID's lock; true when it was held.
  bool Release(uint32_t recID) {
    if (bits_.empty() && recIDs_.size() >= kIndexFrom) Index();
    if (!bits_.empty()) {
      if (!InSpan(recID)) return false;
      uint64_t& word = bits_[(recID >> 6) - first_];
      const uint64_t bit = uint64_t{1} << (recID & 63);
      if (!(word & bit)) return false;
      word &= ~bit;
      --held_;
      return true;
    }
    // A forward walk gives the RecIDs back in their order: the place after
    // the last one given back is tried first.
    const size_t at = next_ < recIDs_.size() && recIDs_[next_] == recID ? next_ : Find(recID);
    if (at == recIDs_.size() || released_[at]) return false;
    released_.Set(at, true);
    next_ = at + 1;
    --held_;
    return true;
  }
  // A hint that the RecID is asked for soon.
  void Prefetch(uint32_t recID) const {
    if (!bits_.empty() && InSpan(recID)) __builtin_prefetch(&bits_[(recID >> 6) - first_]);
  }
  void Note(uint32_t recID) {
    Index();
    const size_t at = Find(recID);
    bool was = false;
    if (at == recIDs_.size()) {
      const auto place = std::lower_bound(recIDs_.begin(), recIDs_.end(), recID);
      const auto offset = place - recIDs_.begin();
      recIDs_.insert(place, recID);
      if (bits_.empty()) released_.Insert(static_cast<size_t>(offset), false);
    } else if (bits_.empty()) {
      was = !released_[at];
      released_.Set(at, false);
    }
    if (!bits_.empty()) {
      Cover(recID);
      was = Bit(recID);
      SetBit(recID, true);
    }
    if (!was) ++held_;
  }
  // The count of RecIDs whose locks are held.
  size_t HeldCount() const { return held_; }
  // Visits the RecIDs held, ascending (or descending).
  template <typename Visit>
  void ForEachHeld(Visit visit, bool descending = false) const {
    const size_t n = recIDs_.size();
    for (size_t k = 0; k < n; ++k) {
      const size_t at = descending ? n - 1 - k : k;
      const uint32_t recID = recIDs_[at];
      if (bits_.empty() ? !released_[at] : Bit(recID)) visit(recID);
    }
  }
  std::vector<uint32_t> Held(bool descending = false) const {
    std::vector<uint32_t> out;
    ForEachHeld([&](uint32_t recID) { out.push_back(recID); }, descending);
    return out;
  }
  void Clear() {
    recIDs_.clear();
    released_.Clear();
    bits_.clear();
    first_ = 0;
    held_ = 0;
    next_ = 0;
  }

 private:
  // The place of the RecID, or size() when it is not listed.
  size_t Find(uint32_t recID) const {
    const auto it = std::lower_bound(recIDs_.begin(), recIDs_.end(), recID);
    return it != recIDs_.end() && *it == recID ? static_cast<size_t>(it - recIDs_.begin()) : recIDs_.size();
  }
  // Dense RecIDs take the bit set (once), from this many on; the flags go.
  static constexpr size_t kIndexFrom = 64;
  void Index() {
    if (!bits_.empty() || recIDs_.size() < kIndexFrom) return;
    const uint64_t words = (recIDs_.back() >> 6) - (recIDs_.front() >> 6) + 1;
    if (words * 64 > 256 * static_cast<uint64_t>(recIDs_.size())) return;
    first_ = recIDs_.front() >> 6;
    bits_.assign(words, 0);
    for (size_t at = 0; at < recIDs_.size(); ++at) {
      if (!released_[at]) SetBit(recIDs_[at], true);
    }
    released_.Clear();
  }
  bool InSpan(uint32_t recID) const { return (recID >> 6) >= first_ && (recID >> 6) - first_ < bits_.size(); }
  bool Bit(uint32_t recID) const { return bits_[(recID >> 6) - first_] >> (recID & 63) & 1; }
  void SetBit(uint32_t recID, bool on) {
    Cover(recID);
    uint64_t& word = bits_[(recID >> 6) - first_];
    const uint64_t bit = uint64_t{1} << (recID & 63);
    word = on ? word | bit : word & ~bit;
  }
  // The bit set reaches the RecID.
  void Cover(uint32_t recID) {
    const uint32_t w = recID >> 6;
    if (w < first_) {
      bits_.insert(bits_.begin(), first_ - w, 0);
      first_ = w;
    } else if (w - first_ >= bits_.size()) {
      bits_.resize(w - first_ + 1, 0);
    }
  }

  // One flag for each listed RecID: in a word of their own while there are
  // at most 64 of them (a lookup's few rows take no room), then in a vector.
  class Flags {
   public:
    static constexpr size_t kSmall = 64;
    size_t Size() const { return size_; }
    bool operator[](size_t at) const { return size_ <= kSmall ? (small_ >> at & 1) != 0 : large_[at]; }
    void Set(size_t at, bool on) {
      if (size_ > kSmall) {
        large_[at] = on;
        return;
      }
      const uint64_t bit = uint64_t{1} << at;
      small_ = on ? small_ | bit : small_ & ~bit;
    }
    // n flags, all clear.
    void Assign(size_t n) {
      small_ = 0;
      large_.clear();
      if (n > kSmall) large_.assign(n, false);
      size_ = n;
    }
    void Insert(size_t at, bool on) {
      if (size_ < kSmall) {
        // The flags at and above `at` move up one place.
        const uint64_t below = small_ & ((uint64_t{1} << at) - 1);
        const uint64_t above = at + 1 < 64 ? (small_ >> at) << (at + 1) : 0;
        small_ = below | above | (uint64_t{on} << at);
        ++size_;
        return;
      }
      if (size_ == kSmall) {
        large_.assign(kSmall, false);
        for (size_t k = 0; k < kSmall; ++k) large_[k] = (small_ >> k & 1) != 0;
        small_ = 0;
      }
      large_.insert(large_.begin() + static_cast<std::ptrdiff_t>(at), on);
      ++size_;
    }
    void Clear() {
      small_ = 0;
      large_.clear();
      size_ = 0;
    }

   private:
    uint64_t small_ = 0;  // bits at and above size_ stay clear
    std::vector<bool> large_;
    size_t size_ = 0;
  };

  std::vector<uint32_t> recIDs_;
  // Without the bit set: the lock of recIDs_[k] was given back.
  Flags released_;
  // Without the bit set: the place after the RecID given back last (a
  // guess, checked before use).
  size_t next_ = 0;
  // With it: bits_[k] holds the RecIDs 64 * (first_ + k) to 64 * (first_ + k) + 63.
  uint32_t first_ = 0;
  std::vector<uint64_t> bits_;
  size_t held_ = 0;
};

class ENT_CursorTable_Indirect : public ENT_CursorTable_Base {
 public:
  ENT_CursorTable_Indirect(ENT_DataBase* database, int32_t lockType);
  // Releases the locks the table took, then deletes its columns and rows.
  ~ENT_CursorTable_Indirect() override;

  // Collects the tables, makes the columns, evaluates the WHERE tree per
  // table, joins, locks, then applies DISTINCT or ORDER BY.
  void Build(ENT_Parser* query) override;
  // The same without DISTINCT and ORDER BY and with every FROM item as a
  // cursor table (the join under an aggregate).
  void BuildForAggregate(ENT_Parser* query);

  uint32_t GetFieldCount() override { return columns_.Count(); }
  KNL_BaseField* GetField(uint32_t column) override { return columns_.GetAt(column); }
  uint32_t GetRecordCount() override { return rows_ ? rows_->GetRowCount() : 0; }
  bool AddRecord() override;
  bool DeleteRecord() override;
  bool DeleteAllRecords() override;
  bool UpdateRecord() override;
  bool HoldRecord(int32_t) override { return true; }
  bool ReleaseRecord() override;
  bool ImportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter, const char* name) override;
  bool ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter, const char* name) override;
  bool IsReadOnly() override { return readOnly_ != 0; }
  bool DropRecord() override;
  bool UpdateAllRecords(int32_t* error) override;
  bool LockRow(uint32_t row) override;
  void LoadCurrentRow() override;
  void ReadRow(std::vector<ENT_RowValue>* values, uint32_t row) override;
  void RemoveRow(uint32_t row) override;
  void ResolveSortItem(ENT_SortItem* item) override;
  int32_t GetFailure() const override { return failure_; }
  bool IsColumnNull(uint32_t column) override;

  // Column c (1-based) takes the value of row r.
  void LoadColumn(uint32_t column, uint32_t row);
  uint32_t GetTableCount() const { return tables_.Count(); }
  // The base object behind cursor table i (1-based).
  ENT_BaseObject* GetTable(uint32_t i) const;
  ENT_JoinSet_Ram* GetRows() const { return rows_.get(); }
  // The RecID of row r in the column's table; 0 without.
  uint32_t RecIDOf(uint32_t column, uint32_t row) const;
  // Sorts the rows by the keys (fields of cursor tables, 0-based table
  // indexes), as ENT_JoinSet_Ram::Sort.
  uint32_t SortRows(const ENT_SortOrder& order, KNL_BitSet** groupStarts, uint32_t groupKeys, KNL_BitSet** runStarts);
  // The source field of column c (1-based).
  KNL_BaseField* GetSourceField(uint32_t column) const;

 private:
  void CollectTables(ENT_Parser* query, bool all);
  void MakeColumns(ENT_Parser* query);
  void BuildRows(ENT_Parser* query, bool all);
  // The WHERE tree: single-table nodes into their tables' sets, OR nodes
  // across tables kept for a test of each joined row.
  void SplitCondition(KNL_ConditionNode* root, std::vector<std::unique_ptr<KNL_BitSet>>* sets,
                      std::vector<KNL_ConditionNode*>* rowTests);
  void BuildJoin(ENT_Parser* query, std::vector<std::unique_ptr<KNL_BitSet>> sets,
                 const std::vector<KNL_ConditionNode*>& rowTests);
  void LockRows();
  void ReleaseLocks() noexcept;
  void ApplyDistinct(ENT_Parser* query);
  void ApplyOrderBy(ENT_Parser* query);
  // Before the rows are ordered by the first key: when the walk will read
  // that column over every record in the key's order and the key's sort map
  // exists without the values, the map takes them in key order from the
  // index again for the walk (the reads then come from memory instead of
  // from random places of the column); a stale map goes, and the sort builds
  // it anew with them.
  void PrepareOrderedRead(const ENT_SortItem* first);
  std::vector<ENT_JoinSortKey> KeysOf(const ENT_SortOrder& order);
  // Sorted rows, whose records lie in no order of their files, are read
  // ahead of a walk by this many: their columns' values (and locks) are
  // asked of memory (a hint only) while the current row is read.
  static constexpr uint32_t kPrefetchRows = 16;
  void PrefetchRow(uint32_t row);
  // How a move reads each column, found once (the columns, their tables
  // and the tables' levels stay as the build made them): the column (null
  // for an empty slot), the 0-based place of its table in a row (none: the
  // column has no table among the cursor's tables), the inheritance level
  // whose RecID the field reads (0: the row's RecID itself), whether a
  // value given to it lives in a chain of its own (BLOB family), and
  // whether its value is read from a column file (and so read ahead).
  struct ColumnRead {
    static constexpr uint32_t kNoTable = UINT32_MAX;
    KNL_BaseField* field = nullptr;
    uint32_t table = kNoTable;
    ENT_BaseObject* baseObject = nullptr;
    uint32_t level = 0;
    bool discards = false;
    bool prefetches = false;
    // The RecID the field reads for the row's record of its table.
    uint32_t RecordOf(uint32_t recID) const { return level ? baseObject->RecIDAtLevel(recID, level) : recID; }
  };
  const std::vector<ColumnRead>& Reads();
  // The column takes the value of the row (null: no row).
  void Load(const ColumnRead& read, const uint32_t* tuple);
  // The base objects of the row's records stand on them; false when one is
  // gone.
  bool PositionTables(uint32_t row);
  // The part of a main-table RecID at the level of the field.
  uint32_t PartFor(KNL_BaseField* field, ENT_BaseObject* baseObject, uint32_t recID) const;
  // The inheritance level whose RecID the field of the base object reads,
  // 0 when it reads the record's own RecID.
  static uint32_t PartLevel(const KNL_BaseField* field, const ENT_BaseObject* baseObject);
  bool HoldsLock(uint32_t table, uint32_t recID);
  void ForgetLock(uint32_t table, uint32_t recID);
  void NoteLock(uint32_t table, uint32_t recID);
  // A record of the cursor table that the cursor holds exclusively is
  // written with the lock lifted for the write.
  bool Writable(uint32_t table, uint32_t recID);
  void Refuse(int32_t code) { failure_ = code; }
  // UpdateAllRecords of one row into a unique field: column c goes into the
  // record of cursor table t (0-based) as UpdateRecord writes it; false with
  // the code in `*error` when refused.
  bool WriteUniqueColumn(uint32_t c, uint32_t t, uint32_t recID, int32_t* error);

  ENT_Parser* query_ = nullptr;
  SQL_ObjectsArray tables_{false};
  // The base object of each of tables_ (behind its alias), found once.
  std::vector<ENT_BaseObject*> baseObjects_;
  KNL_Array<KNL_BaseField*> columns_{10, true};
  std::vector<KNL_BaseField*> sources_;
  std::unique_ptr<ENT_JoinSet_Ram> rows_;
  uint8_t readOnly_ = 0;
  int32_t lockType_;
  uint32_t owner_;
  // The RecIDs each cursor table's records were locked with.
  std::vector<ENT_HeldLocks> locked_;
  // ReleaseRecord's base object: the one cursor table's when it is named
  // directly, none when through an alias (once releaseKnown_ is set).
  bool releaseKnown_ = false;
  ENT_BaseObject* releaseObject_ = nullptr;
  int32_t failure_ = 0;
  // The rows were sorted: a walk reads ahead.
  bool readAhead_ = false;
  std::vector<ColumnRead> reads_;
  bool readsKnown_ = false;
  // The file of the one cursor table's record locks, read ahead of a walk
  // that gives each row's lock back (null: none).
  KNL_DataBaseFile* lockFile_ = nullptr;
};

// Rows of an aggregate query: records of a temporary base object.
class ENT_CursorTable_Tmp : public ENT_CursorTable_Base {
 public:
  explicit ENT_CursorTable_Tmp(ENT_DataBase* database);
  // Deletes the rows and, when it owns it, drops the temporary base object.
  ~ENT_CursorTable_Tmp() override;

  void Build(ENT_Parser* query) override;

  uint32_t GetFieldCount() override;
  KNL_BaseField* GetField(uint32_t column) override;
  uint32_t GetRecordCount() override;
  void SetBlank() override {}
  bool AddRecord() override { return false; }
  bool DeleteRecord() override { return false; }
  bool DeleteAllRecords() override { return false; }
  bool UpdateRecord() override { return false; }
  bool HoldRecord(int32_t) override { return true; }
  bool ReleaseRecord() override { return true; }
  bool ImportASCII(KNL_File*, bool, char, char, const char*) override { return false; }
  bool ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter, const char* name) override;
  bool IsReadOnly() override { return true; }
  void SetOwnsStorage(bool owns) override { ownsStorage_ = owns ? 1 : 0; }
  bool DropRecord() override { return false; }
  bool UpdateAllRecords(int32_t*) override { return false; }
  void LoadCurrentRow() override;
  void ReadRow(std::vector<ENT_RowValue>* values, uint32_t row) override;

  ENT_BaseObject* GetBaseObject() const { return baseObject_; }

 private:
  void MakeBaseObject(ENT_Parser* query);
  // One record per group, in the groups' order.
  void AddGroupRecords(ENT_Parser* query, ENT_CursorTable_Indirect* join, const ENT_Grouping& groups);
  void AddEmptyRecord(ENT_Parser* query);
  void OrderRows(ENT_Parser* query);

  ENT_BaseObject* baseObject_ = nullptr;
  uint8_t ownsStorage_ = 1;
  std::unique_ptr<KNL_ArraySet> rows_;
};

// The temporary base object's name: "tmp" and the next number of a
// process-wide counter that no base object of the database uses.
KNL_String ENT_NextTemporaryName(ENT_DataBase* database);
