// The string family of fields: text and short binary values.
//
//   BF_STRING      (10)  text in a fixed-width column: max + 1 bytes a RecID,
//                        the text zero-terminated and zero-padded
//   BF_VarChar     (26)  text in a VarChar store (the bytes without terminator)
//   BF_FixedBinary (24)  bytes in a fixed-width column: a u16 used length in
//                        the column's byte order, then max data bytes
//   BF_VarBinary   (25)  bytes in a VarChar store
//
// Text fields compare and sort by their language. For the index and the
// sorters a text becomes a key: a length byte L and the first L bytes of the
// text, L at most 255 (and at most the maximum length). While the index works
// with a key the field's value pointer points at it; with the pointer on the
// field's own buffer the key operations use the key of the current text.
//
// Equality searches and unique checks of values whose key is cut (a full
// 255-byte key) compare the whole values, so two long values that share their
// first 255 bytes are told apart. A words-indexed field keeps one key for each
// distinct word of a value.
//
// On a database of the foreign byte order the text of the text fields is
// stored in Mac OS Roman and held in memory in Windows Latin-1; binary values
// pass unchanged. The text form of binary values is hexadecimal both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/fields/field.h"
#include "kernel/base/language.h"

class KNL_ArraySet;
class KNL_BitSet;
class KNL_VarCharFile;

// Maximum lengths the factory gives.
constexpr uint16_t KNL_STRING_DEFAULT_LENGTH = 20;
constexpr uint16_t KNL_VARCHAR_DEFAULT_LENGTH = 504;
// Flags the binary classes keep of a request: neither indexed nor by words.
constexpr uint16_t KNL_BINARY_FLAG_MASK = 0xFFDE;

// ---------------------------------------------------------------- text keys

// What String, VarChar and Text share in making keys of their texts, indexing
// them (whole or by words), searching the index by text bounds and searching
// the stored texts with a regular expression. `Reader` gives the stored text
// of a RecID (false for a NULL or empty value) without touching the field's
// own value.
class KNL_TextKeys {
 public:
  using Reader = std::function<bool(uint32_t recID, std::string* text)>;

  // Texts of at most `maxLength` bytes (the field's maximum length; bounds
  // are cut to it), keys of at most min(maxLength, 255).
  KNL_TextKeys(KNL_BaseField* field, uint32_t maxLength);

  KNL_Language* GetLanguage() const { return language_; }
  // Nothing for null.
  void SetLanguage(KNL_Language* language);
  void SetMaxKeyLength(uint32_t length) { maxKey_ = length; }
  uint32_t GetMaxKeyLength() const { return maxKey_; }
  // The byte a begins-with bound is extended with: the language's highest
  // byte (String, VarChar) or a fixed one (Text: 0xFF).
  void UsePrefixByte(uint8_t byte) { fixedPrefix_ = true, prefixByte_ = byte; }

  // The key of a text into `key` (256 bytes); returns its length byte.
  uint8_t MakeKey(const void* text, uint32_t length, uint8_t* key) const;
  // The sign of a minus b, two keys.
  int32_t Compare(const void* a, const void* b) const;
  // Whole texts equal under the language.
  bool SameText(const void* a, size_t countA, const void* b, size_t countB) const;

  // The keys of a text (the one key, or each distinct word with `words`)
  // into the sorter or the index; the index's record count changes by one
  // for the record.
  void Insert(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length, bool words,
              KNL_FieldSorter* sorter);
  void Remove(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length, bool words);
  // Whether a record holds the text (the key, and for a full key the whole
  // stored text); `out` receives the number of such records.
  bool Holds(KNL_SecondaryIndex* index, const void* text, uint32_t length, const Reader& read, uint32_t* out);
  // The RecIDs whose text lies between the text bounds (null: open); a
  // begins-with pair (the same text, low inclusive, high exclusive) gives
  // every text that begins with it. A null index gives an empty set.
  KNL_BitSet* Range(KNL_SecondaryIndex* index, const char* low, bool lowInclusive, const char* high,
                    bool highInclusive, const Reader& read);
  KNL_ArraySet* RangeSorted(KNL_SecondaryIndex* index, const char* low, bool lowInclusive, const char* high,
                            bool highInclusive, const Reader& read);
  // The live records whose text holds a match of the pattern (option 0:
  // case-insensitive by the language's case table). A pattern that does not
  // compile throws 305 before any record is read.
  KNL_BitSet* Search(const char* pattern, intptr_t option, const Reader& read) const;

  // The words bit of the text fields: before the bits are set, a change to
  // words drops the index (its keys change) and clears unique, which a words
  // index never is; returns the bits left to set.
  static uint16_t BeforeSetFlags(KNL_BaseField* field, uint16_t bits, bool save);
  // Before the bits are cleared: clearing words drops the index.
  static void BeforeClearFlags(KNL_BaseField* field, uint16_t bits);
  // An indexed, attached field without an index object gets one, built.
  static void AfterFlags(KNL_BaseField* field);
  // Takes the language; an indexed field whose order changes with it drops
  // its index (built again when next used). False when nothing changed.
  bool ChangeLanguage(KNL_Language* language);
  // Writes the language's name as property -321 of the field's item.
  static void SaveLanguage(KNL_BaseField* field, KNL_PropertyStore* store, const KNL_Language* language);
  // The language a stored property names (a number: the default one).
  static KNL_Language* LanguageOfProperty(const KNL_String& text);

 private:
  struct Bounds;
  void Prepare(const char* low, bool lowInclusive, const char* high, bool highInclusive, Bounds* b) const;
  // The stored text of the RecID passes the whole-text check of the bounds.
  bool Passes(const Bounds& b, uint32_t recID, const Reader& read) const;
  // The keys of the distinct words of a text, one after another.
  std::string WordKeys(const void* text, uint32_t length) const;
  // Inserts (removes) one key for the RecID with the field's value pointer
  // on it.
  void KeyToIndex(KNL_SecondaryIndex* index, uint32_t recID, uint8_t* key, bool insert);

  KNL_BaseField* field_;
  KNL_Language* language_;
  uint32_t maxKey_;
  uint8_t prefixByte_ = 0xFF;
  bool fixedPrefix_ = false;
};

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
  void Defragment() override;
  bool DiagnoseEmptyTable(KNL_String* report, bool verbose) override;
  bool DiagnoseRecords(KNL_String* report, bool verbose) override;

  // The VarChar file turns its pages into the short-offset layout, unless the
  // field is encrypted and its file has no key.
  void UpgradeFile();
  KNL_VarCharFile* GetVarCharFile() const;

 protected:
  BF_VarChar(const char* name, uint8_t type, uint16_t maxLength, uint16_t flags, uint32_t bufferSize);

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
  bool ReadStoredBytes(uint32_t recID, std::string* bytes) override;
  bool ReadStoredText(uint32_t recID, std::string* text) override { return ReadStoredBytes(recID, text); }
};

// Opens a file for a scope when it exists and closes it again at the end
// (failures of the close are swallowed).
class KNL_FileOpenScope {
 public:
  explicit KNL_FileOpenScope(KNL_File* file);
  KNL_FileOpenScope(const KNL_FileOpenScope&) = delete;
  KNL_FileOpenScope& operator=(const KNL_FileOpenScope&) = delete;
  ~KNL_FileOpenScope();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  KNL_File* file_;
};
