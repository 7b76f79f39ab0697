// The two BLOB-family fields that give their bytes a meaning:
//
//   BF_TEXT    (17)  text with a language: whole-value or word indexes and
//                    regular-expression search; the text is converted to Mac
//                    OS Roman when the database is big-endian
//   BF_Picture (19)  pictures stored as JPEG, exchanged as bitmaps; numbers of
//                    the picture header follow the BLOB container's byte order
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/fields/blobfields.h"
#include "kernel/fields/textkeys.h"
#include "platform/platform.h"

class BF_TEXT : public BF_BLOB {
 public:
  BF_TEXT(const char* name, uint16_t flags);

  void WriteData(const void* bytes, uint32_t n, uint32_t offset) override;
  uint32_t ReadData(void* buffer, uint32_t n, uint32_t offset) override;

  void CopyProperties(KNL_BaseField* source) override;
  void SetRawValue(const void* bytes) override;
  uint32_t GetRawValue(void* out) override;
  void ComputeMethodValue(uint32_t recID, void* out) override {}
  uint32_t GetMaxStringLength() override { return 0xFFFFFFFFu; }
  uint32_t GetDataLength(const void* value) override;
  uint32_t GetMaxDataLength() override { return KNL_Language::kMaxKeyLength; }
  const KNL_KeyByteInfo& GetKeyByteInfo() override;
  KNL_String* GetString(uint32_t max = 0xFFFFFFFFu) override;
  void SetString(const char* text) override;
  void ClearFlags(uint16_t bits, bool save) override;
  void SetFlags(uint16_t bits, bool save) override;
  bool GetValueCount(uint32_t* out) override;
  KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) override;
  KNL_BitSet* FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_BitSet* FindValue(const void* value) override;
  KNL_ArraySet* FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) override;
  KNL_ArraySet* FindValueSorted(const void* value) override;
  KNL_BitSet* FindLike(const char* pattern, intptr_t option) override;
  KNL_BitSet* FindRegEx(const char* pattern, intptr_t option) override;
  KNL_String* ParseLiteral(const char*& cursor) override;
  // A string index that takes equal keys: a text can outgrow its key, so
  // the unique checks compare the whole texts.
  KNL_SecondaryIndex* CreateIndex(bool unique) override;
  // `value`, when given, is a first block whose text is indexed.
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

  void SetLanguage(KNL_Language* language, bool save);
  void SetLanguageByName(const char* name, bool save);
  KNL_Language* GetLanguage() const { return keys_.GetLanguage(); }
  bool IsByWords() { return (GetFlags() & KNL_FIELD_WORDS) != 0; }
  // The whole text of the value (empty for an empty value).
  std::string GetText();

 private:
  // The text of a chain (a method field: of the formula for the RecID).
  bool TextOf(uint32_t first, uint32_t recID, std::string* text);
  bool ReadStoredText(uint32_t recID, std::string* text);
  KNL_TextKeys::Reader StoredReader();
  // The key of the current value (the value pointer itself when it points at
  // a key).
  const uint8_t* CurrentKey();
  bool PointsAtColumnValue() const;

  KNL_TextKeys keys_;
  uint8_t key_[256] = {};
};

class BF_Picture : public BF_BLOB {
 public:
  BF_Picture(const char* name, uint16_t flags);

  // The value as a new 24-bit bitmap (the caller frees it), or none for an
  // empty value, one of another kind or data that does not decode.
  plat::GlobalHandle GetPictureHandle();
  // Stores the bitmap as JPEG (quality above 100: the field's quality).
  // False, and the value unchanged, for no handle, a bitmap that is refused
  // or a failure.
  bool SetPictureHandle(plat::GlobalHandle handle, uint16_t quality);
  // The kind and the data length of the value and its data from offset 8
  // (for JPEG from its start-of-image marker on). Without a buffer a new one
  // is allocated (the caller frees it with delete[]); a buffer given must
  // hold `capacity` bytes, and a value longer than that gives none with
  // `length` set to what is needed. None for an empty or damaged value.
  uint8_t* GetPictureData(uint32_t* length, uint16_t* kind, uint8_t* buffer = nullptr, uint32_t capacity = 0);
  // Stores the kind, the length and the bytes as the value.
  void SetPictureData(const void* bytes, uint32_t n, uint32_t kind);

  uint16_t GetQuality() const { return quality_; }
  void SetQuality(uint16_t quality) { quality_ = quality; }

 private:
  // Numbers in the value follow the BLOB container.
  bool SwapsNumbers() const;

  uint16_t quality_ = 50;
};
