// The string family's fields beyond BF_STRING (stringfields.h): VarChar text
// in a VarChar store, and the two binary classes over the two storages.
//
//   BF_VarChar     (26)  text in a VarChar store (the bytes without terminator)
//   BF_FixedBinary (24)  bytes in a fixed-width column: a u16 used length in
//                        the column's byte order, then max data bytes
//   BF_VarBinary   (25)  bytes in a VarChar store
//
// Binary values pass unchanged on a database of the foreign byte order; their
// text form is hexadecimal both ways.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/fields/stringfields.h"

// ---------------------------------------------------------------- BF_VarChar

class BF_VarChar : public BF_STRING {
 public:
  BF_VarChar(const char* name, uint16_t maxLength = KNL_VARCHAR_DEFAULT_LENGTH, uint16_t flags = 0);

  void SetMaxLength(uint16_t length, bool save) override;
  uint32_t ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) override;
  bool CreateFiles(uint16_t fieldNumber) override;
  void SetPhysicalCount(uint32_t count) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  void DeleteRecord(uint32_t recID) override;
  void RepairAfterUncleanEnd(const KNL_BitSet& live, uint32_t maxRecID) override;
  void Defragment() override;
  bool DiagnoseEmptyTable(KNL_String* report, bool verbose) override;
  bool DiagnoseRecords(KNL_String* report, bool verbose) override;

  // The VarChar file turns its pages into the short-offset layout, unless the
  // field is encrypted and its file has no key.
  void UpgradeFile();
  KNL_VarCharFile* GetVarCharFile() const;
  // Deletes the VarChar and reference files and makes them again empty,
  // open as often as before.
  void MakeFilesAgain();

 protected:
  BF_VarChar(const char* name, uint8_t type, uint16_t maxLength, uint16_t flags, uint32_t bufferSize);
  BF_STRING* NewBlank(const char* name) const override { return new BF_VarChar(name); }

  KNL_EmbededFile* NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) override;
  KNL_EmbededFile* NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) override;
  bool ReadStoredText(uint32_t recID, std::string* text) override;
  // Reads at most `size` bytes of the RecID's stored value as it is stored.
  uint32_t ReadStored(uint32_t recID, void* buffer, uint32_t size);
  // Writes the bytes as the RecID's value (text converted to its stored form
  // with `convert`).
  void WriteStored(uint32_t recID, const void* bytes, uint32_t length, bool convert);
};

// ---------------------------------------------------------------- binary fields

// The behaviour the two binary classes share over their two storages: the
// used length, the hexadecimal text form, copies, old values and searches that
// compare the stored bytes record by record.
template <class Storage>
class KNL_BinaryField : public Storage {
 public:
  void SetNull() override;
  void SetText(const char* text) override;
  void SetFlags(uint16_t bits, bool save) override;
  void CopyFrom(KNL_BaseField* source) override;
  void ComputeMethodValue(uint32_t recID, void* out) override;
  void SetString(const char* text) override;
  KNL_String* GetString(uint32_t max = 0xFFFFFFFFu) override;
  char* GetStringTo(char* buffer, uint32_t size) override;
  KNL_String* GetDumpString(uint32_t indent) override;
  void SetFromDumpString(const char* text) override;
  uint32_t GetRawValue(void* out) override;
  void SetRawValue(const void* bytes) override;
  uint32_t GetDataLength(const void* value) override { return this->GetValueSize(); }
  uint32_t GetMaxDataLength() override { return this->GetValueSize(); }
  bool GetValueCount(uint32_t* out) override { return false; }
  KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) override;
  // The bounds are the bytes of a value in the buffer's form (a u16 used
  // length, then the bytes); null: open.
  KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_BitSet* FindValue(const void* value) override;
  KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_ArraySet* FindValueSorted(const void* value) override;
  KNL_BitSet* FindLike(const char* pattern, intptr_t option) override { return nullptr; }
  KNL_BitSet* FindRegEx(const char* pattern, intptr_t option) override { return nullptr; }
  void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) override {}
  void IndexRemove(bool updateSortMap, uint32_t recID) override {}
  KNL_SM* GetSortMap(bool build) override { return nullptr; }
  int32_t CompareWithCurrent(const void* key) override;
  int32_t Compare(const void* a, const void* b) override;
  void ToNative(void* bytes, uint32_t length) override {}
  uint32_t SaveOldValue() override;
  bool IsChanged() override;
  void RestoreNewValue() override;
  void SwapToOldValue() override;

  // The first min(n, max) bytes become the value; not NULL, dirty.
  void SetBinary(const void* bytes, uint32_t n);
  // Copies min(used, n) bytes; returns the used length.
  uint32_t GetData(void* buffer, uint32_t n);
  // The used length (a method field: its text's length).
  uint32_t GetLength();
  const uint8_t* GetBytes() const { return this->buffer_; }

 protected:
  using Storage::Storage;
  void ToStored(void* bytes, uint32_t length) override {}
  // The stored bytes of a RecID (false for NULL), without touching the field.
  virtual bool ReadStoredBytes(uint32_t recID, std::string* bytes) = 0;
  // The value in the compared form: u16 used length, then the bytes.
  std::string Packed() const;
  KNL_ArraySet* ScanSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive);

  uint16_t used_ = 0;
  uint16_t oldUsed_ = 0;
  uint16_t savedUsed_ = 0;
};

class BF_FixedBinary : public KNL_BinaryField<BF_STRING> {
 public:
  BF_FixedBinary(const char* name, uint16_t maxLength = KNL_STRING_DEFAULT_LENGTH, uint16_t flags = 0);

  uint32_t GetValueSize() override { return maxLength_ + 2u; }
  void SetMaxLength(uint16_t length, bool save) override;
  uint32_t ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  void LoadOldValue() override;

 protected:
  uint32_t BufferSizeFor(uint16_t maxLength) const override { return maxLength + 2u; }
  BF_STRING* NewBlank(const char* name) const override { return new BF_FixedBinary(name); }
  bool ReadStoredBytes(uint32_t recID, std::string* bytes) override;
  bool ReadStoredText(uint32_t recID, std::string* text) override { return ReadStoredBytes(recID, text); }
  // The slot of a RecID: the used length (cut to the maximum) and the bytes.
  uint16_t ReadSlot(uint32_t recID, uint8_t* data);
};

class BF_VarBinary : public KNL_BinaryField<BF_VarChar> {
 public:
  BF_VarBinary(const char* name, uint16_t maxLength = KNL_VARCHAR_DEFAULT_LENGTH, uint16_t flags = 0);

  uint32_t GetValueSize() override { return maxLength_; }
  void SetMaxLength(uint16_t length, bool save) override;
  uint32_t ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  void DeleteRecord(uint32_t recID) override;
  void LoadOldValue() override;

 protected:
  uint32_t BufferSizeFor(uint16_t maxLength) const override { return maxLength ? maxLength : 1u; }
  BF_STRING* NewBlank(const char* name) const override { return new BF_VarBinary(name); }
  bool ReadStoredBytes(uint32_t recID, std::string* bytes) override;
  bool ReadStoredText(uint32_t recID, std::string* text) override { return ReadStoredBytes(recID, text); }
};
