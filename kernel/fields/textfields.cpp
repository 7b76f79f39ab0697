// The Text and Picture fields.
#include "kernel/fields/textfields.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <utility>

#include "kernel/storage/blob.h"
#include "kernel/storage/compress.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/base/hex.h"
#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/picture.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/index/sorter.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/utils.h"

// ================================================================ BF_TEXT

BF_TEXT::BF_TEXT(const char* name, uint16_t flags)
    : BF_BLOB(name, KNL_TYPE_TEXT, flags), keys_(this, 0xFFFFFFFFu) {
  keys_.UsePrefixByte(0xFF);
  // The BLOB mask drops indexed; a Text field keeps it, by words or whole.
  const uint16_t index = flags & (KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE | KNL_FIELD_WORDS);
  // A flag request is normalised here before it reaches the base class. By words implies indexed,
  // and by words excludes unique: a request of words and unique ends as words and indexed, while
  // unique alone stays unique.
  if (index && descriptor_) {
    uint16_t bits = static_cast<uint16_t>(index | ((index & KNL_FIELD_WORDS) ? KNL_FIELD_INDEXED : 0));
    if (bits & KNL_FIELD_WORDS) bits &= static_cast<uint16_t>(~KNL_FIELD_UNIQUE);
    // The qualified call skips the steps that the class's own SetFlags puts around it.
    KNL_BaseField::SetFlags(bits, false);
  }
}

// Tells whether value_ refers to the column's own value (current or old) rather than to a
// ready-made key. CurrentKey relies on this to decide if it must build a key.
bool BF_TEXT::PointsAtColumnValue() const { return value_ == storage_ || (oldHeap_ && value_ == oldHeap_); }

// The result says whether there is a value, not whether it has characters. A method field gives
// false for both null and empty, and ignores `first`; a stored field gives false only without a
// first block. A chain of zero bytes therefore gives true with an empty text, which is why callers
// that need a key also test for empty.
bool BF_TEXT::TextOf(uint32_t first, uint32_t recID, std::string* text) {
  text->clear();
  if (IsMethod()) {
    bool isNull = true;
    *text = MethodText(recID, &isNull);
    return !isNull && !text->empty();
  }
  if (!first) return false;
  std::vector<uint8_t> bytes = ReadStoredBytes(first);
  // Converts in place: both character sets use one byte a character, so the length stays the same.
  if (ConvertsText()) macroman::MacToWindows(bytes.data(), bytes.size());
  text->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

std::string BF_TEXT::GetText() {
  std::string text;
  // The result can be ignored because TextOf clears the text first, so a missing value comes back
  // empty.
  TextOf(GetFirstBlock(), recID_, &text);
  return text;
}

bool BF_TEXT::ReadStoredText(uint32_t recID, std::string* text) {
  if (IsMethod()) return TextOf(0, recID, text);
  // The scope object lives until the return, so it covers both finding the first block and reading
  // the chain. Method fields return before it, as they read no chain here.
  KNL_FileOpenScope open(GetDataFile());
  return TextOf(StoredBlock(recID), recID, text);
}

KNL_TextKeys::Reader BF_TEXT::StoredReader() {
  // The reader captures this field by pointer, so it must not be used after the field is gone.
  return [this](uint32_t recID, std::string* text) { return ReadStoredText(recID, text); };
}

// The result may be key_, which the next call overwrites; copy it if it must last longer. Its
// first byte is the length of the key that follows.
const uint8_t* BF_TEXT::CurrentKey() {
  if (!PointsAtColumnValue() && value_) return value_;
  std::string text = GetText();
  keys_.MakeKey(text.data(), static_cast<uint32_t>(text.size()), key_);
  return key_;
}

uint32_t BF_TEXT::ReadData(void* buffer, uint32_t n, uint32_t offset) {
  if (IsMethod()) {
    std::string text;
    TextOf(0, recID_, &text);
    // An offset at or past the end reads nothing and leaves the buffer untouched.
    if (offset >= text.size() || n == 0) return 0;
    const uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(text.size()) - offset);
    std::memcpy(buffer, text.data() + offset, k);
    // A terminator is added only when there is room. For the text "abcdef", offset 4 and n 10, two
    // bytes are copied and buffer[2] becomes zero; with n 2 no terminator is written.
    if (k < n) static_cast<char*>(buffer)[k] = '\0';
    return k;
  }
  const uint32_t k = BF_BLOB::ReadData(buffer, n, offset);
  if (k && ConvertsText()) macroman::MacToWindows(buffer, k);
  return k;
}

// The text is converted in a copy, because the caller's bytes are const. The length does not
// change, so `offset` means the same position in both forms. Null or zero-length writes go to the
// BLOB class as they are.
void BF_TEXT::WriteData(const void* bytes, uint32_t n, uint32_t offset) {
  if (!bytes || n == 0 || !ConvertsText()) {
    BF_BLOB::WriteData(bytes, n, offset);
    return;
  }
  std::vector<uint8_t> stored(n);
  macroman::WindowsToMac(bytes, stored.data(), n);
  BF_BLOB::WriteData(stored.data(), n, offset);
}

KNL_String* BF_TEXT::GetString(uint32_t max) {
  std::string text;
  if (!TextOf(GetFirstBlock(), recID_, &text) && !IsMethod()) return nullptr;
  // TextOf gives false for a null as well as for an empty result of the formula, so the method
  // item is asked which it was. Null gives no string, empty gives a string of length 0.
  if (IsMethod() && text.empty()) {
    KNL_MethodItem* item = GetMethodItem();
    if (!item || item->IsNull()) return nullptr;
  }
  const auto n = static_cast<uint32_t>(std::min<size_t>(max, text.size()));
  return new KNL_String(text.data(), n);
}

void BF_TEXT::SetString(const char* text) {
  WriteData(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, 0);
}

void BF_TEXT::CopyProperties(KNL_BaseField* source) {
  BF_BLOB::CopyProperties(source);
  // The type is tested first because the cast is valid only for a Text source; any other source
  // leaves the language alone.
  if (source && source->GetType() == KNL_TYPE_TEXT) keys_.SetLanguage(static_cast<BF_TEXT*>(source)->GetLanguage());
}

void BF_TEXT::SetRawValue(const void* bytes) { BF_BLOB::SetRawValue(bytes); }

// The raw value is the key, not the whole text: a length byte and that many bytes, so a key of 5
// bytes gives 6. A null `out` only asks for the size; otherwise up to 256 bytes must fit.
uint32_t BF_TEXT::GetRawValue(void* out) {
  const uint8_t* key = CurrentKey();
  const uint32_t n = key[0] + 1u;
  if (out) std::memcpy(out, key, n);
  return n;
}

uint32_t BF_TEXT::GetDataLength(const void* value) {
  // Null or the field's own storage means the current value, whose key is made first. Any other
  // pointer is read as a key with its length in the first byte.
  if (!value || value == storage_) return CurrentKey()[0] + 1u;
  return static_cast<const uint8_t*>(value)[0] + 1u;
}

const KNL_KeyByteInfo& BF_TEXT::GetKeyByteInfo() {
  static const KNL_KeyByteInfo info{nullptr, 0};
  return info;
}

int32_t BF_TEXT::Compare(const void* a, const void* b) { return keys_.Compare(a, b); }

int32_t BF_TEXT::CompareWithCurrent(const void* key) { return keys_.Compare(CurrentKey(), key); }

KNL_SecondaryIndex* BF_TEXT::CreateIndex(bool unique) { return KNL_BaseField::CreateIndex(false); }

KNL_SM* BF_TEXT::GetSortMap(bool build) {
  // In an index by words a record can stand under several keys, so it has no single place in a
  // sort order.
  if (IsByWords()) return nullptr;
  return KNL_BaseField::GetSortMap(build);
}

KNL_FieldSorter* BF_TEXT::CreateSorter(uint32_t recordCount, KNL_Task* task) {
  KNL_FieldSorter* sorter = new KNL_FieldSorterStr(this, recordCount, task);
  // The guard frees the sorter if Start throws; after Release the caller owns it.
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  sorter->Start();
  guard.Release();
  return sorter;
}

// The base class is called past BF_BLOB, whose mask would drop indexed, so the compression step is
// done here. The old flags must be read before the change, since that step compares against them.
void BF_TEXT::SetFlags(uint16_t bits, bool save) {
  if (!descriptor_) return;
  bits = KNL_TextKeys::BeforeSetFlags(this, bits, save);
  const uint16_t old = GetFlags();
  // Text keeps indexed, unique and words, never nullable.
  KNL_BaseField::SetFlags(static_cast<uint16_t>(bits & ~KNL_FIELD_NULLABLE), save);
  CompressAsFlagsSay(old, save);
  KNL_TextKeys::AfterFlags(this);
}

void BF_TEXT::ClearFlags(uint16_t bits, bool save) {
  if (!descriptor_) return;
  KNL_TextKeys::BeforeClearFlags(this, bits);
  BF_BLOB::ClearFlags(bits, save);
  KNL_TextKeys::AfterFlags(this);
}

void BF_TEXT::IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  // RecID 0 stands for the current record, here and in IndexRemove.
  if (recID == 0) recID = recID_;
  if (dropSortMap) DropSortMap();
  std::string text;
  // Without `value` the text comes from the current first block, whatever RecID is given.
  const uint32_t first = value ? KNL_LoadFirstBlock(value) : GetFirstBlock();
  if (!TextOf(first, recID, &text) || text.empty()) {
    // An empty text counts the record but has no key.
    if (!sorter) index->ChangeKeyCount(1);
    return;
  }
  keys_.Insert(index, recID, text.data(), static_cast<uint32_t>(text.size()), IsByWords(), sorter);
}

// The keys to remove are worked out from the text the field holds now. Call this before the value
// is replaced, or the keys of the wrong text would be looked for.
void BF_TEXT::IndexRemove(bool updateSortMap, uint32_t recID) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (recID == 0) recID = recID_;
  if (updateSortMap) ClearSortMapEntry(recID);
  std::string text;
  if (!TextOf(GetFirstBlock(), recID, &text) || text.empty()) {
    // Balances the count that IndexInsert added for an empty text, which has no key to remove.
    index->ChangeKeyCount(-1);
    return;
  }
  keys_.Remove(index, recID, text.data(), static_cast<uint32_t>(text.size()), IsByWords());
}

// False, with a count of 0, means no answer from the index: the field is by words, the current
// text is empty or there is no index.
bool BF_TEXT::GetValueCount(uint32_t* out) {
  if (out) *out = 0;
  if (IsByWords()) return false;
  std::string text;
  if (!TextOf(GetFirstBlock(), recID_, &text) || text.empty()) return false;
  KNL_SecondaryIndex* index = GetIndex() ? GetIndex() : OpenIndex();
  if (!index) return false;
  return keys_.Holds(index, text.data(), static_cast<uint32_t>(text.size()), StoredReader(), out);
}

KNL_BitSet* BF_TEXT::FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) {
  return FindRange(low, lowInclusive, high, highInclusive);
}

// The bounds are zero-terminated texts, not keys, and null leaves that side open. Empty texts have
// no key, so a search from "" to "" cannot be answered by the index and goes to FindNulls.
KNL_BitSet* BF_TEXT::FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  const auto* a = static_cast<const char*>(low);
  const auto* b = static_cast<const char*>(high);
  // Both bounds empty texts: the empty values.
  if (a && b && !*a && !*b) return FindNulls();
  KNL_SecondaryIndex* index = IndexForSearch();
  return keys_.Range(index, a, lowInclusive, b, highInclusive, StoredReader());
}

KNL_BitSet* BF_TEXT::FindValue(const void* value) {
  // Null searches for the current value. The equal, inclusive bounds also send an empty text to
  // FindNulls through FindRange.
  std::string text = value ? static_cast<const char*>(value) : GetText();
  return FindRange(text.c_str(), true, text.c_str(), true);
}

KNL_ArraySet* BF_TEXT::FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  const auto* a = static_cast<const char*>(low);
  const auto* b = static_cast<const char*>(high);
  if (a && b && !*a && !*b) {
    KNL_BitSet* nulls = FindNulls();
    // The array set is built from the bit set's contents, and the guard then frees the bit set.
    KNL_Deleter<KNL_BitSet> guard(nulls);
    return new KNL_ArraySet(*nulls);
  }
  KNL_SecondaryIndex* index = IndexForSearch();
  return keys_.RangeSorted(index, a, lowInclusive, b, highInclusive, StoredReader());
}

KNL_ArraySet* BF_TEXT::FindValueSorted(const void* value) {
  std::string text = value ? static_cast<const char*>(value) : GetText();
  return FindRangeSorted(text.c_str(), true, text.c_str(), true);
}

KNL_BitSet* BF_TEXT::FindLike(const char* pattern, intptr_t option) {
  return keys_.Search(pattern, option, StoredReader());
}

KNL_BitSet* BF_TEXT::FindRegEx(const char* pattern, intptr_t option) {
  return keys_.Search(pattern, option, StoredReader());
}

KNL_String* BF_TEXT::ParseLiteral(const char*& cursor) {
  const char* p = cursor ? cursor : "";
  const char* start = p;
  while (*p && *p != '\'' && *p != '"') ++p;
  // The cursor is left on the closing quote, not behind it: from abc'x the literal is abc and the
  // cursor points at the quote. A null cursor gives an empty literal and ends up pointing at an
  // empty string.
  cursor = p;
  return new KNL_String(start, static_cast<uint32_t>(p - start));
}

void BF_TEXT::SetLanguage(KNL_Language* language, bool save) {
  // The property is written only when ChangeLanguage reports success; the language in memory
  // changes even without `save`.
  if (keys_.ChangeLanguage(language) && save) KNL_TextKeys::SaveLanguage(this, Store(true), language);
}

void BF_TEXT::SetLanguageByName(const char* name, bool save) { SetLanguage(KNL_Language::Get(name), save); }

void BF_TEXT::LoadProperties(KNL_PropertyStore* store) {
  BF_BLOB::LoadProperties(store);
  if (!store || !descriptor_) return;
  KNL_String language = store->GetPropertyText(GetSystemItem(), KNL_PROP_FIELD_LANGUAGE);
  // A missing or empty property keeps the language the field already has.
  if (!language.IsEmpty()) keys_.SetLanguage(KNL_TextKeys::LanguageOfProperty(language));
}

uint32_t BF_TEXT::SaveProperties() {
  const uint32_t item = BF_BLOB::SaveProperties();
  KNL_PropertyStore* store = Store(true);
  if (store && item) store->SetPropertyText(item, KNL_PROP_FIELD_LANGUAGE, GetLanguage()->GetName().c_str());
  return item;
}

void BF_TEXT::WriteDescription(KNL_File* stream) {
  BF_BLOB::WriteDescription(stream);
  uint8_t bytes[2];
  // These two zero bytes belong to the description's layout. ReadDescription must consume them
  // too, or whatever follows in the stream would be read two bytes early.
  Put16(bytes, 0, stream->IsByteSwapped());
  stream->Write(bytes, 2);
}

void BF_TEXT::ReadDescription(KNL_File* stream) {
  BF_BLOB::ReadDescription(stream);
  uint8_t bytes[2];
  stream->Read(bytes, 2);
  keys_.SetLanguage(KNL_Language::GetDefault());
}

// ================================================================ BF_Picture

BF_Picture::BF_Picture(const char* name, uint16_t flags) : BF_BLOB(name, KNL_TYPE_PICTURE, flags) {}

// Reading and writing the header both ask here, so they agree on the byte order. Without a BLOB
// container nothing is swapped.
bool BF_Picture::SwapsNumbers() const {
  KNL_EmbededFile* blob = GetAuxFile();
  return blob && blob->IsByteSwapped();
}

plat::GlobalHandle BF_Picture::GetPictureHandle() {
  const uint32_t size = GetDataSize();
  if (size < KNL_PICTURE_HEADER_SIZE) return nullptr;
  uint8_t head[KNL_PICTURE_HEADER_SIZE];
  ReadData(head, KNL_PICTURE_HEADER_SIZE, 0);
  KNL_PictureHeader header;
  if (!GetPictureHeader(head, size, SwapsNumbers(), &header)) return nullptr;
  // Only JPEG data can be turned into a bitmap here; other kinds remain available through
  // GetPictureData.
  if (header.kind != KNL_PICTURE_KIND_JPEG || header.length == 0) return nullptr;
  std::vector<uint8_t> data(header.length);
  ReadData(data.data(), header.length, KNL_PICTURE_HEADER_SIZE);
  return PictureDataToDib(data.data(), data.size());
}

bool BF_Picture::SetPictureHandle(plat::GlobalHandle handle, uint16_t quality) {
  if (!handle) return false;
  // Anything above 100 selects the field's own quality, 50 unless SetQuality changed it.
  if (quality > 100) quality = quality_;
  std::vector<uint8_t> value;
  try {
    // The complete value is built in memory first, so a bitmap that is refused never reaches the
    // stored value.
    if (!MakePictureValue(handle, quality, SwapsNumbers(), &value)) return false;
    WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
  } catch (const xKNL_Exception&) {
    return false;
  }
  return true;
}

uint8_t* BF_Picture::GetPictureData(uint32_t* length, uint16_t* kind, uint8_t* buffer, uint32_t capacity) {
  if (length) *length = 0;
  if (kind) *kind = 0;
  const uint32_t size = GetDataSize();
  if (size < KNL_PICTURE_HEADER_SIZE) return nullptr;
  uint8_t head[KNL_PICTURE_HEADER_SIZE];
  ReadData(head, KNL_PICTURE_HEADER_SIZE, 0);
  KNL_PictureHeader header;
  // The stored length is believed only when the value holds that many bytes.
  if (!GetPictureHeader(head, size, SwapsNumbers(), &header)) return nullptr;
  if (kind) *kind = static_cast<uint16_t>(header.kind);
  std::vector<uint8_t> data(header.length);
  if (header.length) ReadData(data.data(), header.length, KNL_PICTURE_HEADER_SIZE);
  size_t start = 0;
  if (header.kind == KNL_PICTURE_KIND_JPEG) {
    start = FindJpegStart(data.data(), data.size());
    // No marker found: the data is returned whole instead of as nothing. With 100 bytes and a
    // marker at 4, the caller gets 96 bytes.
    if (start == data.size()) start = 0;
  }
  const auto n = static_cast<uint32_t>(data.size() - start);
  if (length) *length = n;
  // The length is already set at this point, so the caller can retry with a buffer that is large
  // enough.
  if (buffer && n > capacity) return nullptr;
  // At least one byte is allocated, so a valid value without data still gives a pointer distinct
  // from the null that means failure.
  uint8_t* out = buffer ? buffer : new uint8_t[std::max<uint32_t>(n, 1)];
  if (n) std::memcpy(out, data.data() + start, n);
  return out;
}

// Header and data are joined in one buffer and stored by a single write at offset 0. With the
// 8-byte header, 5 bytes of data make a value of 13. `bytes` may be null only when n is 0.
void BF_Picture::SetPictureData(const void* bytes, uint32_t n, uint32_t kind) {
  std::vector<uint8_t> value(KNL_PICTURE_HEADER_SIZE + static_cast<size_t>(n));
  PutPictureHeader(value.data(), KNL_PictureHeader{kind, n}, SwapsNumbers());
  if (n) std::memcpy(value.data() + KNL_PICTURE_HEADER_SIZE, bytes, n);
  WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
}
