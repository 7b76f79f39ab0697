// The String field: text in a fixed-width column.
#include "kernel/fields/stringfields.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/base/hex.h"
#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/fields/methoditem.h"
#include "kernel/fields/regex.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/index/sorter.h"
#include "kernel/fields/recordtable.h"
#include "kernel/base/utils.h"
#include "kernel/base/valuetext.h"
#include "kernel/fields/varchar.h"

namespace {

// Keeps a text in a zero-filled buffer of fixed width and moves it between the column, the index
// and the searches. value_ normally points at that buffer, but it can also point at the old value
// or at a ready key, so code that needs the text first puts it back or checks where it points.
// Keys, comparisons and searches are delegated to keys_, which reads stored texts through a
// callback when it needs them. A change of length converts the column first, and only then resizes
// the buffer and the key limit.
bool IsStringType(uint8_t type) {
  return type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR || type == KNL_TYPE_FIXEDBINARY ||
         type == KNL_TYPE_VARBINARY;
}

}  // namespace

// ================================================================ BF_STRING

BF_STRING::BF_STRING(const char* name, uint16_t maxLength, uint16_t flags)
    : BF_STRING(name, KNL_TYPE_STRING, maxLength, flags, maxLength + 1u) {}

// The stored flag is added whatever the caller passes. bufferSize is separate from maxLength
// because the buffer must also hold what follows the text: a String of 10 asks for 11 bytes, the
// last for the terminating zero.
BF_STRING::BF_STRING(const char* name, uint8_t type, uint16_t maxLength, uint16_t flags, uint32_t bufferSize)
    : KNL_BaseField(name, type, static_cast<uint16_t>(flags | KNL_FIELD_STORED)),
      maxLength_(maxLength),
      keys_(this, maxLength) {
  buffer_ = new uint8_t[std::max<uint32_t>(bufferSize, 1)]();
  value_ = buffer_;
  // A words index holds no unique keys.
  if (descriptor_ && (descriptor_->flags & KNL_FIELD_WORDS)) {
    descriptor_->flags &= static_cast<uint16_t>(~(KNL_FIELD_UNIQUE | KNL_FIELD_UNIQUE_MARK));
  }
}

BF_STRING::~BF_STRING() {
  // value_ may point into the old value or the buffer, so it is cleared before the base destructor
  // runs.
  FreeOldValue();
  value_ = nullptr;
  delete[] buffer_;
  buffer_ = nullptr;
}

// Drops the old value, whose size followed the former length, and starts with a zeroed buffer: the
// current text is not carried over. value_ follows only if it pointed at the old buffer.
void BF_STRING::ReallocBuffer(uint16_t maxLength) {
  FreeOldValue();
  uint8_t* fresh = new uint8_t[std::max<uint32_t>(BufferSizeFor(maxLength), 1)]();
  if (value_ == buffer_) value_ = fresh;
  delete[] buffer_;
  buffer_ = fresh;
}

// Buffer, maxLength_ and key limit must change together, since reads, terminators and keys all
// rely on the same length. Stored data is not touched; ConvertColumnTo does that.
void BF_STRING::ApplyMaxLength(uint16_t length) {
  ReallocBuffer(length);
  maxLength_ = length;
  keys_.SetMaxKeyLength(length);
}

// An open database decides by its own byte order; without one the field's foreign mark is used.
bool BF_STRING::ConvertsText() const {
  KNL_DataBase* database = GetDataBase();
  return database && database->IsOpen() ? database->IsByteSwapped() : IsForeign();
}

uint32_t BF_STRING::TextLength() const {
  const uint8_t* text = value_ ? value_ : buffer_;
  // The bound matters because a text may fill the column without a zero after it.
  return static_cast<uint32_t>(KNL_BoundedLength(text, maxLength_));
}

// Returns a length-prefixed key. If value_ points at neither the buffer nor the old value, it
// already is a key and is returned as it is; otherwise the key is built in key_, so the next call
// may overwrite the result.
const uint8_t* BF_STRING::CurrentKey() {
  bool onText = value_ == buffer_ || (oldHeap_ && (value_ == oldHeap_ || value_ == oldValue_));
  if (!onText && value_) return value_;
  keys_.MakeKey(value_ ? value_ : buffer_, TextLength(), key_);
  return key_;
}

// Cuts the text at maxLength_ and zeroes the rest, so no bytes of a longer earlier value remain:
// with length 5, "abcdefg" becomes "abcde". Null gives an empty text, which is not NULL; a caller
// that wants NULL must set null_ afterwards, as CopyFrom does.
void BF_STRING::SetText(const char* text) {
  value_ = buffer_;
  uint32_t n = 0;
  if (text) {
    while (n < maxLength_ && text[n]) ++n;
    std::memcpy(buffer_, text, n);
  }
  std::memset(buffer_ + n, 0, BufferSizeFor(maxLength_) - n);
  null_ = false;
  dirty_ = true;
}

void BF_STRING::SetString(const char* text) { SetText(text); }

void BF_STRING::SetRawValue(const void* bytes) {
  const auto* key = static_cast<const uint8_t*>(bytes);
  value_ = buffer_;
  std::memset(buffer_, 0, BufferSizeFor(maxLength_));
  // The first byte of a key is its length, so the text starts at the second. A key longer than the
  // column is cut.
  if (key) std::memcpy(buffer_, key + 1, std::min<uint32_t>(key[0], maxLength_));
  null_ = false;
  dirty_ = true;
}

// The size counts the length byte: a key whose first byte is 3 takes 4 bytes. With a null out only
// the size is returned.
uint32_t BF_STRING::GetRawValue(void* out) {
  const uint8_t* key = CurrentKey();
  const uint32_t n = key[0] + 1u;
  if (out) std::memcpy(out, key, n);
  return n;
}

uint32_t BF_STRING::GetDataLength(const void* value) {
  // The buffer holds plain text without a length byte, so its key must be made first; another
  // pointer is taken to be a key.
  if (!value || value == buffer_) return CurrentKey()[0] + 1u;
  return static_cast<const uint8_t*>(value)[0] + 1u;
}

const KNL_KeyByteInfo& BF_STRING::GetKeyByteInfo() {
  static const KNL_KeyByteInfo info{nullptr, 0};
  return info;
}

int32_t BF_STRING::Compare(const void* a, const void* b) { return keys_.Compare(a, b); }

int32_t BF_STRING::CompareWithCurrent(const void* key) { return keys_.Compare(CurrentKey(), key); }

// Even when the text goes to out, recID_ and null_ of the field change. out must hold maxLength_ +
// 1 bytes.
void BF_STRING::ComputeMethodValue(uint32_t recID, void* out) {
  recID_ = recID;
  uint8_t* target = out ? static_cast<uint8_t*>(out) : buffer_;
  std::memset(target, 0, maxLength_ + 1u);
  KNL_MethodItem* item = GetMethodItem();
  if (!item) {
    null_ = true;
    return;
  }
  item->GetText(recID, reinterpret_cast<char*>(target), maxLength_ + 1u);
  null_ = item->IsNull();
}

void BF_STRING::CopyProperties(KNL_BaseField* source) {
  if (!source || !IsStringType(source->GetType())) return;
  auto* other = static_cast<BF_STRING*>(source);
  keys_.SetLanguage(other->GetLanguage());
  if (other->maxLength_ != maxLength_) ApplyMaxLength(other->maxLength_);
}

void BF_STRING::CopyFrom(KNL_BaseField* source) {
  KNL_Assert(source != nullptr);
  if (source == this) return;
  // A method field holds no stored value, so it is computed for the source's record before its
  // NULL state is asked.
  if (source->IsMethod() && !source->IsBLOBFamily()) source->ComputeMethodValue(source->GetRecID(), nullptr);
  if (source->IsNull()) {
    SetText("");
    null_ = true;
    return;
  }
  const uint8_t type = source->GetType();
  if (KNL_IsTextType(type)) {
    SetText(static_cast<BF_STRING*>(source)->GetText());
    return;
  }
  // A Text source is read without a limit and SetText does the cutting; other types are asked for
  // no more than fits before the terminator.
  KNL_String* text = source->GetString(type == KNL_TYPE_TEXT ? 0xFFFFFFFFu : GetValueSize() - 1);
  KNL_Deleter<KNL_String> guard(text);
  SetText(text ? text->c_str() : "");
}

void BF_STRING::ToNative(void* bytes, uint32_t length) { macroman::MacToWindows(bytes, length); }

void BF_STRING::ToStored(void* bytes, uint32_t length) { macroman::WindowsToMac(bytes, length); }

// ---------------------------------------------------------------- records

bool BF_STRING::KeysAreWholeTexts() {
  // The last condition ensures that no text of this field can be longer than a key may be.
  KNL_Language* language = keys_.GetLanguage();
  return GetType() == KNL_TYPE_STRING && language && language->IsBytewise() && !IsByWords() && !IsMethod() &&
         maxLength_ <= keys_.GetMaxKeyLength();
}

// A null buffer loads the field itself; a caller's buffer leaves value_ alone and must have room
// for the zero at maxLength_.
uint32_t BF_STRING::ReadRecord(uint32_t recID, void* buffer) {
  if (!buffer) value_ = buffer_;
  // Records read in the order of a sort map that keeps the values take them
  // from the map (every record there holds a text, none is NULL).
  KNL_SM* map = GetSortMapFile();
  // If the map cannot give the value, the normal column read below takes over. A caller's buffer
  // never goes through the map.
  if (!buffer && recID && map && map->TakeValue(recID, buffer_, GetValueSize())) {
    recID_ = recID;
    dirty_ = false;
    null_ = false;
    buffer_[maxLength_] = 0;
    return GetValueSize();
  }
  uint32_t n = ReadFixedRecord(recID, buffer);
  uint8_t* target = buffer ? static_cast<uint8_t*>(buffer) : buffer_;
  target[maxLength_] = 0;
  return n;
}

uint32_t BF_STRING::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  const uint32_t slot = GetValueSize();
  // A size of 0 or above the slot means the whole slot: with a slot of 11, both 0 and 50 copy 11
  // bytes. RecID 0 and method fields give zeros.
  if (size == 0 || size > slot) size = slot;
  std::vector<uint8_t> bytes(slot, 0);
  if (recID && !IsMethod()) ReadColumn(recID, bytes.data(), slot);
  std::memcpy(buffer, bytes.data(), size);
  return size;
}

void BF_STRING::WriteRecord(uint32_t recID) {
  // value_ may still point at a key or the old value, so it returns to the buffer before the
  // write.
  value_ = buffer_;
  WriteFixedRecord(recID);
}

// Returns false for a NULL record, or a method field without its method. The stored text passes
// through a local vector instead of buffer_, one byte longer than the slot so that it ends in a
// zero.
bool BF_STRING::ReadStoredText(uint32_t recID, std::string* text) {
  std::vector<uint8_t> bytes(GetValueSize() + 1u, 0);
  if (IsMethod()) {
    KNL_MethodItem* item = GetMethodItem();
    if (!item) return false;
    item->GetText(recID, reinterpret_cast<char*>(bytes.data()), maxLength_ + 1u);
    if (item->IsNull()) return false;
  } else {
    if (ReadNullBit(recID)) return false;
    ReadColumn(recID, bytes.data(), GetValueSize());
  }
  text->assign(reinterpret_cast<const char*>(bytes.data()), KNL_BoundedLength(bytes.data(), maxLength_));
  return true;
}

KNL_TextKeys::Reader BF_STRING::StoredReader() {
  // The reader captures this, so it must not outlive the field.
  return [this](uint32_t recID, std::string* text) { return ReadStoredText(recID, text); };
}

// ---------------------------------------------------------------- old values

void BF_STRING::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  // The current NULL state is kept aside because the steps below work on the old value's state.
  savedNull_ = null_;
  // The buffer first: a new one starts out NULL.
  AllocOldValue();
  oldNull_ = ReadNullBit(recID_);
  if (!oldNull_) ReadRecord(recID_, oldValue_);
}

uint32_t BF_STRING::SaveOldValue() {
  const uint32_t size = GetValueSize();
  // Without an old-value buffer nothing is saved, not even the NULL state; the size is returned
  // all the same.
  if (!oldHeap_) return size;
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  oldNull_ = IsNull();
  std::memset(oldValue_, 0, size);
  if (!oldNull_) std::memcpy(oldValue_, buffer_, TextLength());
  return size;
}

// NULL states are compared first, so two NULLs are equal whatever bytes lie behind them. Texts are
// then compared byte by byte without the language: "abc" to "ABC" is a change. A text with no old
// buffer to compare against counts as changed.
bool BF_STRING::IsChanged() {
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  const bool isNull = IsNull();
  if (isNull != oldNull_) return true;
  if (isNull) return false;
  if (!oldHeap_) return true;
  const size_t a = KNL_BoundedLength(value_, maxLength_);
  const size_t b = KNL_BoundedLength(oldValue_, maxLength_);
  return a != b || std::memcmp(value_, oldValue_, a) != 0;
}

// ---------------------------------------------------------------- flags

void BF_STRING::SetFlags(uint16_t bits, bool save) {
  if (!descriptor_) return;
  // This step may alter the bits, so it must come before the base class applies them; AfterFlags
  // then sees the final flags.
  bits = KNL_TextKeys::BeforeSetFlags(this, bits, save);
  KNL_BaseField::SetFlags(bits, save);
  KNL_TextKeys::AfterFlags(this);
}

void BF_STRING::ClearFlags(uint16_t bits, bool save) {
  if (!descriptor_) return;
  KNL_TextKeys::BeforeClearFlags(this, bits);
  KNL_BaseField::ClearFlags(bits, save);
  KNL_TextKeys::AfterFlags(this);
}

// ---------------------------------------------------------------- index upkeep

void BF_STRING::IndexInsert(uint32_t recID, KNL_FieldSorter* sorter, const void* value, bool dropSortMap) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (recID == 0) recID = recID_;
  if (dropSortMap) DropSortMap();
  // Computing the method also sets null_, which the next test reads.
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (GetNullFile() && null_) {
    // A NULL record counts but has no key (a build counts its records itself).
    if (!sorter) index->ChangeKeyCount(1);
    return;
  }
  // Without an explicit value the current one is indexed, so the caller must have loaded the
  // record.
  const void* text = value ? value : value_;
  const auto length = static_cast<uint32_t>(KNL_BoundedLength(text, maxLength_));
  keys_.Insert(index, recID, text, length, IsByWords(), sorter);
}

// Mirrors IndexInsert: the keys to remove are derived from the current value, so value_ must still
// hold the text under which the record was indexed, not its replacement.
void BF_STRING::IndexRemove(bool updateSortMap, uint32_t recID) {
  KNL_SecondaryIndex* index = GetIndex();
  if (!index) return;
  if (recID == 0) recID = recID_;
  if (updateSortMap) ClearSortMapEntry(recID);
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (GetNullFile() && null_) {
    index->ChangeKeyCount(-1);
    return;
  }
  keys_.Remove(index, recID, value_, TextLength(), IsByWords());
}

// The count is zeroed first, so it is defined on every false return: a words index, a NULL value
// or no index to open.
bool BF_STRING::GetValueCount(uint32_t* out) {
  if (out) *out = 0;
  if (IsByWords()) return false;
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  if (IsNull()) return false;
  KNL_SecondaryIndex* index = GetIndex() ? GetIndex() : OpenIndex();
  if (!index) return false;
  return keys_.Holds(index, value_, TextLength(), StoredReader(), out);
}

KNL_SecondaryIndex* BF_STRING::CreateIndex(bool unique) {
  // Uniqueness is asked for only when the longest possible text fits a key; a longer column gets
  // an ordinary index.
  return KNL_BaseField::CreateIndex(unique && maxLength_ <= KNL_Language::kMaxKeyLength);
}

KNL_SM* BF_STRING::GetSortMap(bool build) {
  if (IsByWords()) return nullptr;
  return KNL_BaseField::GetSortMap(build);
}

KNL_FieldSorter* BF_STRING::CreateSorter(uint32_t recordCount, KNL_Task* task) {
  KNL_FieldSorter* sorter = new KNL_FieldSorterStr(this, recordCount, task);
  // The guard deletes the sorter if Start throws; afterwards the caller owns it.
  KNL_Deleter<KNL_FieldSorter> guard(sorter);
  sorter->Start();
  guard.Release();
  return sorter;
}

// ---------------------------------------------------------------- searches

KNL_BitSet* BF_STRING::FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) {
  return FindRange(low, lowInclusive, high, highInclusive);
}

KNL_BitSet* BF_STRING::FindRange(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  KNL_SecondaryIndex* index = IndexForSearch();
  return keys_.Range(index, static_cast<const char*>(low), lowInclusive, static_cast<const char*>(high),
                     highInclusive, StoredReader());
}

KNL_BitSet* BF_STRING::FindValue(const void* value) {
  // Null searches for the field's current text. The text serves as both inclusive bounds, so
  // equality follows the keys' comparison rules.
  std::string text = value ? static_cast<const char*>(value) : std::string(GetText(), TextLength());
  return FindRange(text.c_str(), true, text.c_str(), true);
}

KNL_ArraySet* BF_STRING::FindRangeSorted(const void* low, bool lowInclusive, const void* high, bool highInclusive) {
  KNL_SecondaryIndex* index = IndexForSearch();
  return keys_.RangeSorted(index, static_cast<const char*>(low), lowInclusive, static_cast<const char*>(high),
                           highInclusive, StoredReader());
}

KNL_ArraySet* BF_STRING::FindValueSorted(const void* value) {
  std::string text = value ? static_cast<const char*>(value) : std::string(GetText(), TextLength());
  return FindRangeSorted(text.c_str(), true, text.c_str(), true);
}

// LIKE and REGEX take the same path here; only the option sets them apart from call to call.
KNL_BitSet* BF_STRING::FindLike(const char* pattern, intptr_t option) {
  return keys_.Search(pattern, option, StoredReader());
}

KNL_BitSet* BF_STRING::FindRegEx(const char* pattern, intptr_t option) {
  return keys_.Search(pattern, option, StoredReader());
}

// Takes the text up to the next quote or the end and leaves the cursor after that quote: from
// 'abc' AND it returns abc and stops at the blank. A null cursor reads as empty text. The caller
// owns the result.
KNL_String* BF_STRING::ParseLiteral(const char*& cursor) {
  const char* p = cursor ? cursor : "";
  if (*p == '\'' || *p == '"') ++p;
  const char* start = p;
  while (*p && *p != '\'' && *p != '"') ++p;
  auto* text = new KNL_String(start, static_cast<uint32_t>(p - start));
  if (*p) ++p;
  cursor = p;
  return text;
}

// ---------------------------------------------------------------- language and length

void BF_STRING::SetLanguage(KNL_Language* language, bool save) {
  // The property is written only if the change took effect.
  if (keys_.ChangeLanguage(language) && save) KNL_TextKeys::SaveLanguage(this, Store(true), language);
}

void BF_STRING::SetLanguageByName(const char* name, bool save) { SetLanguage(KNL_Language::Get(name), save); }

// Builds a blank field with the same language and the new length, copies the records into it and
// takes over its files. maxLength_ must still be the old length meanwhile, because this field is
// the source being read.
void BF_STRING::ConvertColumnTo(uint16_t length) {
  BF_STRING* other = NewBlank(name_.c_str());
  KNL_Deleter<BF_STRING> guard(other);
  other->keys_.SetLanguage(GetLanguage());
  other->ApplyMaxLength(length);
  other->SetOwner(owner_);
  other->AttachToTable(table_, false, true);
  other->ConvertFrom(this, length < maxLength_);
  // The new column becomes this field's.
  descriptor_->dataFile = other->descriptor_->dataFile;
  descriptor_->auxFile = other->descriptor_->auxFile;
  // Cleared so that the temporary field no longer refers to files that now belong to this one when
  // the guard deletes it.
  other->descriptor_->dataFile = nullptr;
  other->descriptor_->auxFile = nullptr;
  // Shortening can cut texts, so their old keys no longer hold; SetMaxLength opens an index again.
  if (length < maxLength_ && descriptor_->index) {
    delete descriptor_->index;
    descriptor_->index = nullptr;
  }
}

void BF_STRING::SetMaxLength(uint16_t length, bool save) {
  if (length == maxLength_) return;
  KNL_CompletePendingLoads();
  // Must precede ApplyMaxLength, which changes the length used to read the old column. Going from
  // 20 to 10 converts, resizes and then reopens the dropped index; from 20 to 30 the index stays.
  if (table_ && !IsMethod() && GetDataFile()) ConvertColumnTo(length);
  ApplyMaxLength(length);
  if (IsIndexed() && table_ && !GetIndex()) OpenIndex();
  if (!save) return;
  KNL_PropertyStore* store = Store(true);
  if (!store || !GetSystemItem()) return;
  store->SetPropertyNumber(GetSystemItem(), KNL_PROP_FIELD_MAX_LENGTH, maxLength_);
  store->Flush();
}

void BF_STRING::ReadLengthAndLanguage(KNL_PropertyStore* store) {
  const uint32_t item = GetSystemItem();
  const int32_t length = store->GetPropertyNumber(item, KNL_PROP_FIELD_MAX_LENGTH);
  // A missing or out-of-range length leaves the present one, and an equal one is skipped because
  // applying it would clear the buffer.
  if (length > 0 && length <= 0xFFFF && length != maxLength_) ApplyMaxLength(static_cast<uint16_t>(length));
  KNL_String language = store->GetPropertyText(item, KNL_PROP_FIELD_LANGUAGE);
  if (!language.IsEmpty()) keys_.SetLanguage(KNL_TextKeys::LanguageOfProperty(language));
}

void BF_STRING::LoadProperties(KNL_PropertyStore* store) {
  KNL_BaseField::LoadProperties(store);
  if (store && descriptor_) ReadLengthAndLanguage(store);
}

uint32_t BF_STRING::SaveProperties() {
  const uint32_t item = KNL_BaseField::SaveProperties();
  KNL_PropertyStore* store = Store(true);
  // Without a store or an item the base class's result is returned and neither length nor language
  // is saved.
  if (!store || !item) return item;
  store->SetPropertyNumber(item, KNL_PROP_FIELD_MAX_LENGTH, maxLength_);
  store->SetPropertyText(item, KNL_PROP_FIELD_LANGUAGE, GetLanguage()->GetName().c_str());
  return item;
}

void BF_STRING::WriteDescription(KNL_File* stream) {
  KNL_BaseField::WriteDescription(stream);
  uint8_t bytes[4];
  Put16(bytes, maxLength_, stream->IsByteSwapped());
  // The language is not carried by this word: reading skips it and sets the default language.
  Put16(bytes + 2, 0, stream->IsByteSwapped());  // the language word
  stream->Write(bytes, 4);
}

void BF_STRING::ReadDescription(KNL_File* stream) {
  KNL_BaseField::ReadDescription(stream);
  const uint16_t version = KNL_GetOpeningFormatVersion();
  uint8_t bytes[2] = {};
  uint16_t length = 0;
  // The layout depends on the version: version 1 has one length byte and no language word, 200 has
  // one length byte and the word, 300 has two length bytes and the word. Reading a wrong number
  // would shift whatever follows in the stream.
  if (version <= 291) {
    stream->Read(bytes, 1);
    length = bytes[0];
  } else {
    stream->Read(bytes, 2);
    length = Get16(bytes, stream->IsByteSwapped());
  }
  if (version > 1) {
    stream->Read(bytes, 2);
    keys_.SetLanguage(KNL_Language::GetDefault());
  }
  ApplyMaxLength(length);
}

