// The string family of fields: text and short binary values.
//
//   BF_STRING      (10)  text in a fixed-width column: max + 1 bytes a RecID,
//                        the text zero-terminated and zero-padded
//   BF_VarChar     (26)  text in a VarChar store (the bytes without terminator)
//   BF_FixedBinary (24)  bytes in a fixed-width column: a u16 used length in
//                        the column's byte order, then max data bytes
//   BF_VarBinary   (25)  bytes in a VarChar store
//
// Text fields compare and sort by their language and make their keys through
// the text keys (textkeys.h). BF_STRING lives here, the three others in
// varcharfields.h.
//
// On a database of the foreign byte order the text of the text fields is
// stored in Mac OS Roman and held in memory in Windows Latin-1; binary values
// pass unchanged. The text form of binary values is hexadecimal both ways.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/fields/textkeys.h"

class KNL_ArraySet;
class KNL_BitSet;
class KNL_VarCharFile;

// Maximum lengths the factory gives.
constexpr uint16_t KNL_STRING_DEFAULT_LENGTH = 20;
constexpr uint16_t KNL_VARCHAR_DEFAULT_LENGTH = 504;
// Flags the binary classes keep of a request: neither indexed nor by words.
constexpr uint16_t KNL_BINARY_FLAG_MASK = 0xFFDE;

// ---------------------------------------------------------------- BF_STRING

class BF_STRING : public KNL_BaseField {
 public:
  BF_STRING(const char* name, uint16_t maxLength = KNL_STRING_DEFAULT_LENGTH, uint16_t flags = 0);
  ~BF_STRING() override;

  // ---- the family's own operations
  // Copies characters until the text's end or the maximum length and
  // zero-fills the rest; not NULL, dirty.
  virtual void SetText(const char* text);
  // A new maximum length: the column of an attached field is converted;
  // with `save` property -320 is written.
  virtual void SetMaxLength(uint16_t length, bool save);
  // At most `size` bytes of the RecID's stored value (all when 0), converted
  // to memory form; returns the bytes read.
  virtual uint32_t ReadRecordPart(uint32_t recID, void* buffer, uint32_t size);

  // ---- base operations
  void CopyProperties(KNL_BaseField* source) override;
  void CopyFrom(KNL_BaseField* source) override;
  void SetRawValue(const void* bytes) override;
  uint32_t GetRawValue(void* out) override;
  void ComputeMethodValue(uint32_t recID, void* out) override;
  uint32_t GetValueSize() override { return maxLength_ + 1u; }
  uint32_t GetMaxStringLength() override { return maxLength_; }
  uint32_t GetDataLength(const void* value) override;
  uint32_t GetMaxDataLength() override { return KNL_Language::kMaxKeyLength; }
  const KNL_KeyByteInfo& GetKeyByteInfo() override;
  void SetString(const char* text) override;
  void ClearFlags(uint16_t bits, bool save) override;
  void SetFlags(uint16_t bits, bool save) override;
  bool GetValueCount(uint32_t* out) override;
  KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) override;
  // The bounds are texts (null: open).
  KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_BitSet* FindValue(const void* value) override;
  KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_ArraySet* FindValueSorted(const void* value) override;
  KNL_BitSet* FindLike(const char* pattern, intptr_t option) override;
  KNL_BitSet* FindRegEx(const char* pattern, intptr_t option) override;
  KNL_String* ParseLiteral(const char*& cursor) override;
  // A string index; a unique field whose values can outgrow a key gets one
  // that takes equal keys, and the unique checks compare the whole values.
  KNL_SecondaryIndex* CreateIndex(bool unique) override;
  void IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) override;
  void IndexRemove(bool updateSortMap, uint32_t recID) override;
  int32_t CompareWithCurrent(const void* key) override;
  int32_t Compare(const void* a, const void* b) override;
  KNL_SM* GetSortMap(bool build) override;
  KNL_FieldSorter* CreateSorter(uint32_t recordCount, KNL_Task* task) override;
  void LoadProperties(KNL_PropertyStore* store) override;
  uint32_t SaveProperties() override;
  void WriteDescription(KNL_File* stream) override;
  void ReadDescription(KNL_File* stream) override;
  uint32_t ReadRecord(uint32_t recID, void* buffer) override;
  void WriteRecord(uint32_t recID) override;
  void ToNative(void* bytes, uint32_t length) override;
  // The stored value of the current RecID as the old value.
  void LoadOldValue() override;
  uint32_t SaveOldValue() override;
  bool IsChanged() override;

  // ---- language
  void SetLanguage(KNL_Language* language, bool save);
  void SetLanguageByName(const char* name, bool save);
  KNL_Language* GetLanguage() { return keys_.GetLanguage(); }

  uint16_t GetMaxLength() const { return maxLength_; }
  // The text of the value buffer (zero-terminated).
  const char* GetText() const { return reinterpret_cast<const char*>(buffer_); }
  uint8_t* GetBuffer() const { return buffer_; }
  bool IsByWords() { return (GetFlags() & KNL_FIELD_WORDS) != 0; }
  // Every key of the index is the whole stored text of its records: a
  // String (not a type built on it) of at most the longest key, compared
  // byte by byte, stored, not by words.
  bool KeysAreWholeTexts();

 protected:
  // A field of a type of the family whose value buffer has `bufferSize` bytes.
  BF_STRING(const char* name, uint8_t type, uint16_t maxLength, uint16_t flags, uint32_t bufferSize);

  void ToStored(void* bytes, uint32_t length) override;
  // Bytes of the value buffer for a maximum length.
  virtual uint32_t BufferSizeFor(uint16_t maxLength) const { return maxLength + 1u; }
  // A new buffer for the maximum length, zeroed (the old one is freed).
  void ReallocBuffer(uint16_t maxLength);
  // The text bytes are converted on this field's database.
  bool ConvertsText() const;
  // The current text's length (up to the terminator or the maximum length).
  uint32_t TextLength() const;
  // The key of the current value: the value pointer itself when it points at
  // a key, else the key of the buffer's text made into key_.
  const uint8_t* CurrentKey();
  // The stored text of a RecID, without touching the field's state.
  virtual bool ReadStoredText(uint32_t recID, std::string* text);
  KNL_TextKeys::Reader StoredReader();
  // A new, unattached field of this class (the one that a column conversion
  // fills).
  virtual BF_STRING* NewBlank(const char* name) const { return new BF_STRING(name); }
  // A new field of this class with the new length converts the column and
  // hands its files over.
  void ConvertColumnTo(uint16_t length);
  // The maximum length and the buffer change (no column work).
  void ApplyMaxLength(uint16_t length);
  void ReadLengthAndLanguage(KNL_PropertyStore* store);

  uint16_t maxLength_;
  uint8_t* buffer_ = nullptr;
  KNL_TextKeys keys_;
  uint8_t key_[256] = {};
};
