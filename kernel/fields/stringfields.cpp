// The string family: String, VarChar, FixedBinary and VarBinary fields, and
// the text keys that String, VarChar and Text share.
#include "kernel/fields/stringfields.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "kernel/fields/blobfields.h"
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

constexpr uint32_t kFullKey = KNL_Language::kMaxKeyLength;

// Points the field's value at a key for the scope.
class KeyPointer {
 public:
  KeyPointer(KNL_BaseField* field, uint8_t* key) : field_(field), saved_(field->GetValuePointer()) {
    field_->SetValuePointer(key);
  }
  KeyPointer(const KeyPointer&) = delete;
  KeyPointer& operator=(const KeyPointer&) = delete;
  ~KeyPointer() { field_->SetValuePointer(saved_); }

 private:
  KNL_BaseField* field_;
  uint8_t* saved_;
};

size_t BoundedLength(const void* text, size_t limit) {
  const auto* p = static_cast<const uint8_t*>(text);
  const void* end = std::memchr(p, 0, limit);
  return end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : limit;
}

bool IsStringType(uint8_t type) {
  return type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR || type == KNL_TYPE_FIXEDBINARY ||
         type == KNL_TYPE_VARBINARY;
}

bool IsTextType(uint8_t type) { return type == KNL_TYPE_STRING || type == KNL_TYPE_VARCHAR; }

void AppendNumber(KNL_String* report, uint64_t n) {
  KNL_String text;
  text.AssignU64(n);
  report->AppendCString(text.c_str());
}

}  // namespace

KNL_FileOpenScope::KNL_FileOpenScope(KNL_File* file) : file_(file) {
  if (file_) file_->Open();
  if (file_ && !file_->IsOpen()) file_ = nullptr;
}

KNL_FileOpenScope::~KNL_FileOpenScope() {
  try {
    if (file_) file_->Close();
  } catch (...) {
    // A scope end passes nothing on.
  }
}

// ================================================================ KNL_TextKeys

struct KNL_TextKeys::Bounds {
  enum Check { kNone, kEqual, kPrefix };
  uint8_t low[256] = {};
  uint8_t high[256] = {};
  bool hasLow = false;
  bool hasHigh = false;
  bool lowInclusive = false;
  bool highInclusive = false;
  Check check = kNone;
  std::string text;  // the bound the whole stored texts are checked against
};

KNL_TextKeys::KNL_TextKeys(KNL_BaseField* field, uint32_t maxKeyLength)
    : field_(field), language_(KNL_Language::Get(nullptr)), maxKey_(maxKeyLength) {}

void KNL_TextKeys::SetLanguage(KNL_Language* language) {
  if (language) language_ = language;
}

uint8_t KNL_TextKeys::MakeKey(const void* text, uint32_t length, uint8_t* key) const {
  return language_->MakeKey(text, length, key, maxKey_);
}

int32_t KNL_TextKeys::Compare(const void* a, const void* b) const {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  int order = language_->Compare(x + 1, x[0], y + 1, y[0]);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool KNL_TextKeys::SameText(const void* a, size_t countA, const void* b, size_t countB) const {
  if (countA <= 0xFFFF && countB <= 0xFFFF) {
    return language_->Compare(a, static_cast<uint16_t>(countA), b, static_cast<uint16_t>(countB)) == 0;
  }
  // Beyond what the compare function takes: the bytes decide.
  return countA == countB && std::memcmp(a, b, countA) == 0;
}

std::string KNL_TextKeys::WordKeys(const void* text, uint32_t length) const {
  KNL_WordList words(static_cast<const char*>(text), length, 0);
  words.Sort(language_->GetCompareFunction(), language_);
  words.RemoveDuplicates();
  std::string keys;
  uint8_t key[256];
  uint8_t last[256];
  bool haveLast = false;
  for (uint32_t i = 0; i < words.Count(); ++i) {
    const KNL_Word& word = words.GetWord(i);
    if (!word.text || word.length == 0) continue;
    MakeKey(word.text, word.length, key);
    // Words that the language finds equal (or whose keys are cut alike) are
    // one key of the record.
    if (haveLast && Compare(key, last) == 0) continue;
    std::memcpy(last, key, key[0] + 1u);
    haveLast = true;
    keys.append(reinterpret_cast<const char*>(key), key[0] + 1u);
  }
  return keys;
}

void KNL_TextKeys::KeyToIndex(KNL_SecondaryIndex* index, uint32_t recID, uint8_t* key, bool insert) {
  KeyPointer pointer(field_, key);
  if (insert) {
    index->InsertKey(recID);
  } else {
    index->RemoveKey(recID);
  }
}

void KNL_TextKeys::Insert(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length, bool words,
                          KNL_FieldSorter* sorter) {
  uint8_t key[256];
  std::string keys;
  if (words) {
    keys = WordKeys(text, length);
  } else {
    MakeKey(text, length, key);
    keys.assign(reinterpret_cast<const char*>(key), key[0] + 1u);
  }
  if (sorter) {
    // The build sets the index's record count when it is done.
    for (size_t at = 0; at < keys.size(); at += static_cast<uint8_t>(keys[at]) + 1u) {
      std::memcpy(sorter->GetWritePosition(), keys.data() + at, static_cast<uint8_t>(keys[at]) + 1u);
      sorter->Add(recID);
    }
    return;
  }
  // The index opens (and if need be builds) first: a build holds this
  // record's keys already.
  const uint32_t builds = index->GetBuildCount();
  index->Open();
  CloseGuard guard(index);
  if (builds != index->GetBuildCount()) return;
  const uint32_t before = index->GetKeyCount();
  for (size_t at = 0; at < keys.size(); at += static_cast<uint8_t>(keys[at]) + 1u) {
    std::memcpy(key, keys.data() + at, static_cast<uint8_t>(keys[at]) + 1u);
    KeyToIndex(index, recID, key, true);
  }
  const uint32_t added = index->GetKeyCount() - before;
  if (added != 1) index->ChangeKeyCount(1 - static_cast<int32_t>(added));
}

void KNL_TextKeys::Remove(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length,
                          bool words) {
  uint8_t key[256];
  if (!words) {
    MakeKey(text, length, key);
    KeyToIndex(index, recID, key, false);
    return;
  }
  if (!index->Exists()) return;
  std::string keys = WordKeys(text, length);
  index->Open();
  CloseGuard guard(index);
  const uint32_t before = index->GetKeyCount();
  for (size_t at = 0; at < keys.size(); at += static_cast<uint8_t>(keys[at]) + 1u) {
    std::memcpy(key, keys.data() + at, static_cast<uint8_t>(keys[at]) + 1u);
    KeyToIndex(index, recID, key, false);
  }
  const uint32_t removed = before - index->GetKeyCount();
  if (removed != 1) index->ChangeKeyCount(static_cast<int32_t>(removed) - 1);
}

bool KNL_TextKeys::Holds(KNL_SecondaryIndex* index, const void* text, uint32_t length, const Reader& read,
                         uint32_t* out) {
  if (out) *out = 0;
  uint8_t key[256];
  MakeKey(text, length, key);
  bool found = false;
  {
    KeyPointer pointer(field_, key);
    found = index->GetValueCount(out);
  }
  if (!found || key[0] < kFullKey) return found;
  // The key is cut: the stored texts that share it decide.
  KNL_BitSet* candidates = index->FindRangeAsBitSet(true, key, key, true);
  KNL_Deleter<KNL_BitSet> guard(candidates);
  const size_t n = std::min<size_t>(length, maxKey_);
  uint32_t equal = 0;
  std::string stored;
  KNL_BitSetIterator walk(*candidates);
  for (bool more = walk.First(); more; more = walk.Next()) {
    if (read(walk.GetValue(), &stored) && SameText(stored.data(), stored.size(), text, n)) ++equal;
  }
  if (out) *out = equal;
  return equal != 0;
}

void KNL_TextKeys::Prepare(const char* low, bool lowInclusive, const char* high, bool highInclusive,
                           Bounds* b) const {
  b->lowInclusive = lowInclusive;
  b->highInclusive = highInclusive;
  const size_t lowLength = low ? BoundedLength(low, maxKey_) : 0;
  const size_t highLength = high ? BoundedLength(high, maxKey_) : 0;
  if (low) {
    b->hasLow = true;
    MakeKey(low, static_cast<uint32_t>(lowLength), b->low);
  }
  if (high) {
    b->hasHigh = true;
    MakeKey(high, static_cast<uint32_t>(highLength), b->high);
  }
  if (!low || !high || lowLength != highLength || std::memcmp(low, high, lowLength) != 0) return;
  if (lowInclusive && !highInclusive) {
    // Begins with: the high key ends in the highest-sorting byte.
    const uint8_t top = fixedPrefix_ ? prefixByte_ : language_->GetHighestByte();
    if (b->high[0] < kFullKey) {
      b->high[++b->high[0]] = top;
    } else {
      b->high[kFullKey] = top;
    }
    b->highInclusive = true;
    if (b->low[0] == kFullKey) b->check = Bounds::kPrefix;
  } else if (lowInclusive && highInclusive && b->low[0] == kFullKey) {
    b->check = Bounds::kEqual;
  }
  if (b->check != Bounds::kNone) b->text.assign(low, lowLength);
}

bool KNL_TextKeys::Passes(const Bounds& b, uint32_t recID, const Reader& read) const {
  std::string stored;
  if (!read(recID, &stored)) return false;
  if (b.check == Bounds::kEqual) return SameText(stored.data(), stored.size(), b.text.data(), b.text.size());
  return stored.size() >= b.text.size() && SameText(stored.data(), b.text.size(), b.text.data(), b.text.size());
}

KNL_BitSet* KNL_TextKeys::Range(KNL_SecondaryIndex* index, const char* low, bool lowInclusive, const char* high,
                                bool highInclusive, const Reader& read) {
  KNL_RecordTable* table = field_->GetTable();
  const uint32_t bits = table ? table->GetMaxRecID() : 0;
  if (!index) return new KNL_BitSet(bits);
  Bounds b;
  Prepare(low, lowInclusive, high, highInclusive, &b);
  KNL_BitSet* set = index->FindRangeAsBitSet(b.lowInclusive, b.hasLow ? b.low : nullptr,
                                             b.hasHigh ? b.high : nullptr, b.highInclusive, bits);
  if (b.check == Bounds::kNone) return set;
  KNL_Deleter<KNL_BitSet> guard(set);
  std::vector<uint32_t> members;
  KNL_BitSetIterator walk(*set);
  for (bool more = walk.First(); more; more = walk.Next()) members.push_back(walk.GetValue());
  for (uint32_t recID : members) {
    if (!Passes(b, recID, read)) set->Exclude(recID);
  }
  guard.Release();
  return set;
}

KNL_ArraySet* KNL_TextKeys::RangeSorted(KNL_SecondaryIndex* index, const char* low, bool lowInclusive,
                                        const char* high, bool highInclusive, const Reader& read) {
  if (!index) return new KNL_ArraySet(0);
  Bounds b;
  Prepare(low, lowInclusive, high, highInclusive, &b);
  KNL_ArraySet* set = index->FindRangeAsArraySet(b.lowInclusive, b.hasLow ? b.low : nullptr,
                                                 b.hasHigh ? b.high : nullptr, b.highInclusive);
  if (b.check == Bounds::kNone) return set;
  KNL_Deleter<KNL_ArraySet> guard(set);
  uint32_t kept = 0;
  uint32_t* data = set->GetData();
  for (uint32_t i = 0; i < set->Count(); ++i) {
    if (Passes(b, data[i], read)) data[kept++] = data[i];
  }
  set->SetCount(kept);
  guard.Release();
  return set;
}

KNL_BitSet* KNL_TextKeys::Search(const char* pattern, intptr_t option, const Reader& read) const {
  KNL_RegExpr expression(pattern, option != 0, language_);
  KNL_RecordTable* table = field_->GetTable();
  KNL_BitSet* live = table ? table->GetLiveRecords() : new KNL_BitSet(0);
  KNL_Deleter<KNL_BitSet> liveGuard(live);
  auto* result = new KNL_BitSet(live->GetBitCount());
  KNL_Deleter<KNL_BitSet> guard(result);
  std::string text;
  KNL_BitSetIterator walk(*live);
  for (bool more = walk.First(); more; more = walk.Next()) {
    uint32_t recID = walk.GetValue();
    if (read(recID, &text) && expression.Search(text.data(), text.size())) result->Include(recID);
  }
  guard.Release();
  return result;
}

namespace {

// The index object goes with its file: it is made again for the new keys.
void DiscardIndex(KNL_BaseField* field) {
  KNL_FieldDescriptor* descriptor = field->GetDescriptor();
  field->DropIndex(true);
  delete descriptor->index;
  descriptor->index = nullptr;
}

}  // namespace

uint16_t KNL_TextKeys::BeforeSetFlags(KNL_BaseField* field, uint16_t bits, bool save) {
  const uint16_t flags = field->GetFlags();
  if ((bits & KNL_FIELD_WORDS) && !(flags & KNL_FIELD_WORDS)) {
    // The base's own clear: the index is made again once words is set.
    if (flags & KNL_FIELD_UNIQUE) field->KNL_BaseField::ClearFlags(KNL_FIELD_UNIQUE, save);
    DiscardIndex(field);
  }
  if ((bits | flags) & KNL_FIELD_WORDS) bits &= static_cast<uint16_t>(~(KNL_FIELD_UNIQUE | KNL_FIELD_UNIQUE_MARK));
  return bits;
}

void KNL_TextKeys::BeforeClearFlags(KNL_BaseField* field, uint16_t bits) {
  if ((bits & KNL_FIELD_WORDS) && (field->GetFlags() & KNL_FIELD_WORDS)) DiscardIndex(field);
}

bool KNL_TextKeys::ChangeLanguage(KNL_Language* language) {
  if (!language || language == language_) return false;
  // Two collating languages order alike only when they are one language.
  const bool reorders = !(language->IsBytewise() && language_->IsBytewise());
  if (reorders && field_->IsIndexed() && field_->GetDescriptor() && field_->GetTable()) DiscardIndex(field_);
  language_ = language;
  return true;
}

void KNL_TextKeys::SaveLanguage(KNL_BaseField* field, KNL_PropertyStore* store, const KNL_Language* language) {
  if (!store || !field->GetSystemItem() || !language) return;
  store->SetPropertyText(field->GetSystemItem(), KNL_PROP_FIELD_LANGUAGE, language->GetName().c_str());
  store->Flush();
}

KNL_Language* KNL_TextKeys::LanguageOfProperty(const KNL_String& text) {
  if (std::isdigit(static_cast<unsigned char>(text.c_str()[0]))) return KNL_Language::GetDefault();
  return KNL_Language::Get(text.c_str());
}

void KNL_TextKeys::AfterFlags(KNL_BaseField* field) {
  if (!field->IsIndexed() || !field->GetTable() || field->GetIndex()) return;
  if (KNL_SecondaryIndex* index = field->OpenIndex()) index->Build();
}

// ================================================================ BF_STRING

BF_STRING::BF_STRING(const char* name, uint16_t maxLength, uint16_t flags)
    : BF_STRING(name, KNL_TYPE_STRING, maxLength, flags, maxLength + 1u) {}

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
  FreeOldValue();
  value_ = nullptr;
  delete[] buffer_;
  buffer_ = nullptr;
}

void BF_STRING::ReallocBuffer(uint16_t maxLength) {
  FreeOldValue();
  uint8_t* fresh = new uint8_t[std::max<uint32_t>(BufferSizeFor(maxLength), 1)]();
  if (value_ == buffer_) value_ = fresh;
  delete[] buffer_;
  buffer_ = fresh;
}

void BF_STRING::ApplyMaxLength(uint16_t length) {
  ReallocBuffer(length);
  maxLength_ = length;
  keys_.SetMaxKeyLength(length);
}

bool BF_STRING::ConvertsText() const {
  KNL_DataBase* database = GetDataBase();
  return database && database->IsOpen() ? database->IsByteSwapped() : IsForeign();
}

uint32_t BF_STRING::TextLength() const {
  const uint8_t* text = value_ ? value_ : buffer_;
  return static_cast<uint32_t>(BoundedLength(text, maxLength_));
}

const uint8_t* BF_STRING::CurrentKey() {
  bool onText = value_ == buffer_ || (oldHeap_ && (value_ == oldHeap_ || value_ == oldValue_));
  if (!onText && value_) return value_;
  keys_.MakeKey(value_ ? value_ : buffer_, TextLength(), key_);
  return key_;
}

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
  if (key) std::memcpy(buffer_, key + 1, std::min<uint32_t>(key[0], maxLength_));
  null_ = false;
  dirty_ = true;
}

uint32_t BF_STRING::GetRawValue(void* out) {
  const uint8_t* key = CurrentKey();
  const uint32_t n = key[0] + 1u;
  if (out) std::memcpy(out, key, n);
  return n;
}

uint32_t BF_STRING::GetDataLength(const void* value) {
  if (!value || value == buffer_) return CurrentKey()[0] + 1u;
  return static_cast<const uint8_t*>(value)[0] + 1u;
}

const KNL_KeyByteInfo& BF_STRING::GetKeyByteInfo() {
  static const KNL_KeyByteInfo info{nullptr, 0};
  return info;
}

int32_t BF_STRING::Compare(const void* a, const void* b) { return keys_.Compare(a, b); }

int32_t BF_STRING::CompareWithCurrent(const void* key) { return keys_.Compare(CurrentKey(), key); }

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
  if (source->IsMethod() && !source->IsBLOBFamily()) source->ComputeMethodValue(source->GetRecID(), nullptr);
  if (source->IsNull()) {
    SetText("");
    null_ = true;
    return;
  }
  const uint8_t type = source->GetType();
  if (IsTextType(type)) {
    SetText(static_cast<BF_STRING*>(source)->GetText());
    return;
  }
  KNL_String* text = source->GetString(type == KNL_TYPE_TEXT ? 0xFFFFFFFFu : GetValueSize() - 1);
  KNL_Deleter<KNL_String> guard(text);
  SetText(text ? text->c_str() : "");
}

void BF_STRING::ToNative(void* bytes, uint32_t length) { macroman::MacToWindows(bytes, length); }

void BF_STRING::ToStored(void* bytes, uint32_t length) { macroman::WindowsToMac(bytes, length); }

// ---------------------------------------------------------------- records

uint32_t BF_STRING::ReadRecord(uint32_t recID, void* buffer) {
  if (!buffer) value_ = buffer_;
  uint32_t n = ReadFixedRecord(recID, buffer);
  uint8_t* target = buffer ? static_cast<uint8_t*>(buffer) : buffer_;
  target[maxLength_] = 0;
  return n;
}

uint32_t BF_STRING::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  const uint32_t slot = GetValueSize();
  if (size == 0 || size > slot) size = slot;
  std::vector<uint8_t> bytes(slot, 0);
  if (recID && !IsMethod()) ReadColumn(recID, bytes.data(), slot);
  std::memcpy(buffer, bytes.data(), size);
  return size;
}

void BF_STRING::WriteRecord(uint32_t recID) {
  value_ = buffer_;
  WriteFixedRecord(recID);
}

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
  text->assign(reinterpret_cast<const char*>(bytes.data()), BoundedLength(bytes.data(), maxLength_));
  return true;
}

KNL_TextKeys::Reader BF_STRING::StoredReader() {
  return [this](uint32_t recID, std::string* text) { return ReadStoredText(recID, text); };
}

// ---------------------------------------------------------------- old values

void BF_STRING::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  // The buffer first: a new one starts out NULL.
  AllocOldValue();
  oldNull_ = ReadNullBit(recID_);
  if (!oldNull_) ReadRecord(recID_, oldValue_);
}

uint32_t BF_STRING::SaveOldValue() {
  const uint32_t size = GetValueSize();
  if (!oldHeap_) return size;
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  oldNull_ = IsNull();
  std::memset(oldValue_, 0, size);
  if (!oldNull_) std::memcpy(oldValue_, buffer_, TextLength());
  return size;
}

bool BF_STRING::IsChanged() {
  if (IsMethod()) ComputeMethodValue(recID_, nullptr);
  const bool isNull = IsNull();
  if (isNull != oldNull_) return true;
  if (isNull) return false;
  if (!oldHeap_) return true;
  const size_t a = BoundedLength(value_, maxLength_);
  const size_t b = BoundedLength(oldValue_, maxLength_);
  return a != b || std::memcmp(value_, oldValue_, a) != 0;
}

// ---------------------------------------------------------------- flags

void BF_STRING::SetFlags(uint16_t bits, bool save) {
  if (!descriptor_) return;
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
  if (IsMethod()) ComputeMethodValue(recID, nullptr);
  if (GetNullFile() && null_) {
    // A NULL record counts but has no key (a build counts its records itself).
    if (!sorter) index->ChangeKeyCount(1);
    return;
  }
  const void* text = value ? value : value_;
  const auto length = static_cast<uint32_t>(BoundedLength(text, maxLength_));
  keys_.Insert(index, recID, text, length, IsByWords(), sorter);
}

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
  return KNL_BaseField::CreateIndex(unique && maxLength_ <= KNL_Language::kMaxKeyLength);
}

KNL_SM* BF_STRING::GetSortMap(bool build) {
  if (IsByWords()) return nullptr;
  return KNL_BaseField::GetSortMap(build);
}

KNL_FieldSorter* BF_STRING::CreateSorter(uint32_t recordCount, KNL_Task* task) {
  KNL_FieldSorter* sorter = new KNL_FieldSorterStr(this, recordCount, task);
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

KNL_BitSet* BF_STRING::FindLike(const char* pattern, intptr_t option) {
  return keys_.Search(pattern, option, StoredReader());
}

KNL_BitSet* BF_STRING::FindRegEx(const char* pattern, intptr_t option) {
  return keys_.Search(pattern, option, StoredReader());
}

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
  if (keys_.ChangeLanguage(language) && save) KNL_TextKeys::SaveLanguage(this, Store(true), language);
}

void BF_STRING::SetLanguageByName(const char* name, bool save) { SetLanguage(KNL_Language::Get(name), save); }

void BF_STRING::ConvertColumnTo(uint16_t length) {
  KNL_BaseField* fresh = KNL_BaseField::CreateFieldByType(name_.c_str(), GetType());
  if (!fresh) ThrowError(KNL_ERR_CANNOT_CREATE_FIELD);
  KNL_Deleter<KNL_BaseField> guard(fresh);
  auto* other = static_cast<BF_STRING*>(fresh);
  other->keys_.SetLanguage(GetLanguage());
  other->ApplyMaxLength(length);
  other->SetOwner(owner_);
  other->AttachToTable(table_, false, true);
  other->ConvertFrom(this, length < maxLength_);
  // The new column becomes this field's.
  descriptor_->dataFile = other->descriptor_->dataFile;
  descriptor_->auxFile = other->descriptor_->auxFile;
  other->descriptor_->dataFile = nullptr;
  other->descriptor_->auxFile = nullptr;
  if (length < maxLength_ && descriptor_->index) {
    delete descriptor_->index;
    descriptor_->index = nullptr;
  }
}

void BF_STRING::SetMaxLength(uint16_t length, bool save) {
  if (length == maxLength_) return;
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
  if (!store || !item) return item;
  store->SetPropertyNumber(item, KNL_PROP_FIELD_MAX_LENGTH, maxLength_);
  store->SetPropertyText(item, KNL_PROP_FIELD_LANGUAGE, GetLanguage()->GetName().c_str());
  return item;
}

void BF_STRING::WriteDescription(KNL_File* stream) {
  KNL_BaseField::WriteDescription(stream);
  uint8_t bytes[4];
  Put16(bytes, maxLength_, stream->IsByteSwapped());
  Put16(bytes + 2, 0, stream->IsByteSwapped());  // the language word
  stream->Write(bytes, 4);
}

void BF_STRING::ReadDescription(KNL_File* stream) {
  KNL_BaseField::ReadDescription(stream);
  const uint16_t version = KNL_GetOpeningFormatVersion();
  uint8_t bytes[2] = {};
  uint16_t length = 0;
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

// ================================================================ BF_VarChar

BF_VarChar::BF_VarChar(const char* name, uint16_t maxLength, uint16_t flags)
    : BF_VarChar(name, KNL_TYPE_VARCHAR, maxLength, flags, maxLength + 1u) {}

BF_VarChar::BF_VarChar(const char* name, uint8_t type, uint16_t maxLength, uint16_t flags, uint32_t bufferSize)
    : BF_STRING(name, type, maxLength, flags, bufferSize) {}

KNL_VarCharFile* BF_VarChar::GetVarCharFile() const {
  auto* file = static_cast<KNL_VarCharFile*>(GetDataFile());
  // The reference file goes with it (a conversion makes both anew).
  if (file && file->GetRefFile() != GetAuxFile()) file->SetRefFile(GetAuxFile());
  return file;
}

KNL_EmbededFile* BF_VarChar::NewDataFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  // A database of an old format being opened has its files in the 32-bit
  // layout until UpgradeFile converts them.
  const bool longOffsets = KNL_GetOpeningFormatVersion() <= KNL_VARCHAR_LONG_LAYOUT_FORMAT;
  return new KNL_VarCharFile(host, firstID, secondID, maxLength_, longOffsets);
}

KNL_EmbededFile* BF_VarChar::NewAuxFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID) {
  // The reference file lives beside the VarChar file.
  KNL_DataFile* container = FileContainer();
  return new KNL_FileStream(container ? container : host, firstID, secondID);
}

bool BF_VarChar::CreateFiles(uint16_t fieldNumber) {
  if (!table_ || !descriptor_) return false;
  KNL_DataFile* host = FileContainer();
  if (!host) return false;
  if (IsStored() && !IsMethod()) {
    if (!descriptor_->dataFile) {
      descriptor_->dataFile = NewDataFile(host, table_->GetFileID(), FileID(TableKind(), fieldNumber));
    }
    if (!descriptor_->auxFile) {
      descriptor_->auxFile = NewAuxFile(host, table_->GetFileID(), FileID(AuxKind(), fieldNumber));
    }
    GetVarCharFile();
  }
  return KNL_BaseField::CreateFiles(fieldNumber);
}

uint32_t BF_VarChar::ReadStored(uint32_t recID, void* buffer, uint32_t size) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) ThrowError(KNL_ERR_ASSERT_NULL);
  if (size == 0) return 0;
  return file->ReadValue(recID, buffer, size);
}

void BF_VarChar::WriteStored(uint32_t recID, const void* bytes, uint32_t length, bool convert) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) ThrowError(KNL_ERR_ASSERT_NULL);
  if (!convert || length == 0) {
    file->WriteValue(recID, bytes, length);
    return;
  }
  std::vector<uint8_t> stored(length);
  macroman::WindowsToMac(bytes, stored.data(), length);
  file->WriteValue(recID, stored.data(), length);
}

uint32_t BF_VarChar::ReadRecord(uint32_t recID, void* buffer) {
  const uint32_t size = GetValueSize();
  if (!buffer) {
    value_ = buffer_;
    recID_ = recID;
    if (IsMethod()) return 0;
    dirty_ = false;
    std::memset(buffer_, 0, size);
    null_ = recID == 0 || ReadNullBit(recID);
    if (null_) return 0;
  } else {
    std::memset(buffer, 0, size);
    if (recID == 0 || IsMethod()) return 0;
  }
  auto* target = static_cast<uint8_t*>(buffer ? buffer : buffer_);
  const uint32_t n = ReadStored(recID, target, maxLength_);
  target[n] = 0;
  if (ConvertsText()) ToNative(target, n);
  return n;
}

uint32_t BF_VarChar::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  if (size == 0 || size > maxLength_) size = maxLength_;
  if (recID == 0 || IsMethod()) return 0;
  const uint32_t n = ReadStored(recID, buffer, size);
  if (ConvertsText()) ToNative(buffer, n);
  return n;
}

void BF_VarChar::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  value_ = buffer_;
  recID_ = recID;
  if (GetNullFile()) WriteNullBit(recID, IsNull());
  if (!IsMethod() && IsStored()) WriteStored(recID, buffer_, TextLength(), ConvertsText());
  dirty_ = false;
}

void BF_VarChar::DeleteRecord(uint32_t recID) {
  if (recID == 0) return;
  value_ = buffer_;
  std::memset(buffer_, 0, BufferSizeFor(maxLength_));
  if (IsStored() && !IsMethod() && GetDataFile()) WriteStored(recID, buffer_, 0, false);
  KNL_BaseField::DeleteRecord(recID);
}

bool BF_VarChar::ReadStoredText(uint32_t recID, std::string* text) {
  if (IsMethod()) return BF_STRING::ReadStoredText(recID, text);
  if (ReadNullBit(recID)) return false;
  text->resize(maxLength_);
  const uint32_t n = ReadStored(recID, text->data(), maxLength_);
  text->resize(n);
  if (ConvertsText()) ToNative(text->data(), n);
  return true;
}

void BF_VarChar::SetPhysicalCount(uint32_t count) {
  if (KNL_VarCharFile* file = GetVarCharFile()) {
    KNL_FileOpenScope open(file);
    KNL_FileOpenScope openRef(GetAuxFile());
    if (file->IsOpen() || count) {
      file->SetRecordCount(count);
      file->Flush();
    }
  }
  if (KNL_EmbededFile* nulls = GetNullFile()) {
    KNL_FileOpenScope open(nulls);
    if (nulls->IsOpen()) KNL_ResizeBits(nulls, count);
  }
}

void BF_VarChar::Defragment() {
  KNL_BaseField::Defragment();
  if (KNL_VarCharFile* file = GetVarCharFile()) {
    KNL_FileOpenScope open(file);
    if (file->IsOpen()) file->DefragmentIfNeeded();
  }
}

bool BF_VarChar::DiagnoseEmptyTable(KNL_String* report, bool verbose) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) return true;
  KNL_FileOpenScope open(file);
  const uint32_t pages = file->IsOpen() ? file->GetLogicalPageCount() : 0;
  if (pages == 0) return true;
  if (verbose && report) {
    report->AppendCString("(!) Table is empty but VarChar file has ");
    AppendNumber(report, pages);
    report->AppendCString("logical pages.\n");
  }
  return false;
}

bool BF_VarChar::DiagnoseRecords(KNL_String* report, bool verbose) {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) return true;
  KNL_BitSet* live = LiveRecords();
  KNL_Deleter<KNL_BitSet> guard(live);
  KNL_String findings;
  bool sound = file->Diagnose(&findings, verbose, live);
  if (report) report->AppendCString(findings.c_str());
  return sound;
}

void BF_VarChar::SetMaxLength(uint16_t length, bool save) { BF_STRING::SetMaxLength(length, save); }

void BF_VarChar::UpgradeFile() {
  KNL_VarCharFile* file = GetVarCharFile();
  if (!file) return;
  const bool encrypted = IsKeyValid();
  if (encrypted && !file->GetDecryptor()) return;
  KNL_FileOpenScope open(file);
  KNL_FileOpenScope openRef(GetAuxFile());
  if (file->IsOpen()) file->ConvertToShortOffsets();
}

// ================================================================ binary fields

template <class Storage>
void KNL_BinaryField<Storage>::SetNull() {
  this->value_ = this->buffer_;
  std::memset(this->buffer_, 0, this->BufferSizeFor(this->maxLength_));
  this->null_ = true;
  this->dirty_ = true;
  used_ = 0;
}

template <class Storage>
void KNL_BinaryField<Storage>::SetBinary(const void* bytes, uint32_t n) {
  this->value_ = this->buffer_;
  n = std::min<uint32_t>(n, this->maxLength_);
  std::memset(this->buffer_, 0, this->BufferSizeFor(this->maxLength_));
  if (n && bytes) std::memcpy(this->buffer_, bytes, n);
  used_ = static_cast<uint16_t>(n);
  this->null_ = false;
  this->dirty_ = true;
}

template <class Storage>
uint32_t KNL_BinaryField<Storage>::GetData(void* buffer, uint32_t n) {
  if (buffer) std::memcpy(buffer, this->buffer_, std::min<uint32_t>(used_, n));
  return used_;
}

template <class Storage>
uint32_t KNL_BinaryField<Storage>::GetLength() {
  if (this->IsMethod()) {
    // The computed text's own length (the item's length is an upper bound).
    this->ComputeMethodValue(this->recID_, nullptr);
    return used_;
  }
  return used_;
}

template <class Storage>
void KNL_BinaryField<Storage>::SetText(const char* text) {
  SetBinary(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

template <class Storage>
void KNL_BinaryField<Storage>::SetFlags(uint16_t bits, bool save) {
  KNL_BaseField::SetFlags(static_cast<uint16_t>(bits & KNL_BINARY_FLAG_MASK), save);
}

template <class Storage>
void KNL_BinaryField<Storage>::SetString(const char* text) {
  uint32_t count = 0;
  uint8_t* bytes = HexParse(text ? text : "", text ? static_cast<uint32_t>(std::strlen(text)) : 0, &count);
  SetBinary(bytes, count);
  delete[] bytes;
}

template <class Storage>
void KNL_BinaryField<Storage>::SetFromDumpString(const char* text) {
  SetString(text);
}

template <class Storage>
KNL_String* KNL_BinaryField<Storage>::GetString(uint32_t max) {
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  if (this->IsNull()) return new KNL_String("");
  return new KNL_String(HexDump(this->buffer_, std::min<uint32_t>(max, used_)));
}

template <class Storage>
char* KNL_BinaryField<Storage>::GetStringTo(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return buffer;
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  const uint32_t n = this->IsNull() ? 0 : std::min<uint32_t>(used_, size);
  std::memcpy(buffer, this->buffer_, n);
  if (n < size) buffer[n] = '\0';
  return buffer + n;
}

template <class Storage>
KNL_String* KNL_BinaryField<Storage>::GetDumpString(uint32_t indent) {
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  auto* text = new KNL_String("");
  if (this->IsNull() || used_ == 0) return text;
  text->AppendChar('\n');
  KNL_String hex = HexDump(this->buffer_, used_, indent);
  text->Append(hex.c_str(), hex.Length());
  text->AppendChar('\n');
  for (uint32_t i = 0; i < indent; ++i) text->AppendChar('\t');
  return text;
}

template <class Storage>
uint32_t KNL_BinaryField<Storage>::GetRawValue(void* out) {
  const uint32_t size = this->GetValueSize();
  if (out) std::memcpy(out, this->buffer_, size);
  return size;
}

template <class Storage>
void KNL_BinaryField<Storage>::SetRawValue(const void* bytes) {
  SetBinary(bytes, this->maxLength_);
}

template <class Storage>
void KNL_BinaryField<Storage>::CopyFrom(KNL_BaseField* source) {
  KNL_Assert(source != nullptr);
  if (source == this) return;
  if (source->IsMethod() && !source->IsBLOBFamily()) source->ComputeMethodValue(source->GetRecID(), nullptr);
  if (source->IsNull()) {
    SetNull();
    return;
  }
  const uint8_t type = source->GetType();
  if (IsTextType(type)) {
    auto* text = static_cast<BF_STRING*>(source);
    SetBinary(text->GetText(), static_cast<uint32_t>(BoundedLength(text->GetText(), text->GetMaxLength())));
  } else if (source->IsBLOBFamily()) {
    auto* blob = static_cast<BF_BLOB*>(source);
    const uint32_t n = std::min<uint32_t>(blob->GetDataSize(), this->maxLength_);
    std::vector<uint8_t> bytes(n + 1u, 0);
    if (n) blob->ReadData(bytes.data(), n, 0);
    SetBinary(bytes.data(), n);
  } else if (type == KNL_TYPE_FIXEDBINARY) {
    auto* other = static_cast<BF_FixedBinary*>(source);
    SetBinary(other->GetBytes(), other->GetLength());
  } else if (type == KNL_TYPE_VARBINARY) {
    auto* other = static_cast<BF_VarBinary*>(source);
    SetBinary(other->GetBytes(), other->GetLength());
  } else {
    const uint32_t size = source->GetValueSize();
    std::vector<uint8_t> raw(size + 1u, 0);
    if (source->GetValuePointer()) std::memcpy(raw.data(), source->GetValuePointer(), size);
    SetBinary(raw.data(), size);
  }
}

template <class Storage>
void KNL_BinaryField<Storage>::ComputeMethodValue(uint32_t recID, void* out) {
  this->recID_ = recID;
  const uint32_t size = this->GetValueSize();
  auto* target = static_cast<uint8_t*>(out ? out : this->buffer_);
  std::vector<char> text(size + 1u, 0);
  KNL_MethodItem* item = this->GetMethodItem();
  if (!item) {
    this->null_ = true;
    return;
  }
  item->GetText(recID, text.data(), size + 1u);
  this->null_ = item->IsNull();
  const auto n = static_cast<uint32_t>(std::min<size_t>(std::strlen(text.data()), this->maxLength_));
  std::memset(target, 0, size);
  std::memcpy(target, text.data(), n);
  if (!out) used_ = static_cast<uint16_t>(n);
}

template <class Storage>
std::string KNL_BinaryField<Storage>::Packed() const {
  std::string packed(2, '\0');
  packed[0] = static_cast<char>(used_ & 0xFF);
  packed[1] = static_cast<char>(used_ >> 8);
  packed.append(reinterpret_cast<const char*>(this->buffer_), used_);
  return packed;
}

template <class Storage>
int32_t KNL_BinaryField<Storage>::Compare(const void* a, const void* b) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  const uint32_t nx = x[0] | (x[1] << 8);
  const uint32_t ny = y[0] | (y[1] << 8);
  int order = std::memcmp(x + 2, y + 2, std::min(nx, ny));
  if (order == 0) order = nx < ny ? -1 : (nx > ny ? 1 : 0);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

template <class Storage>
int32_t KNL_BinaryField<Storage>::CompareWithCurrent(const void* key) {
  std::string packed = Packed();
  return Compare(packed.data(), key);
}

template <class Storage>
KNL_ArraySet* KNL_BinaryField<Storage>::ScanSorted(const void* low, bool lowInclusive, const void* high,
                                                  bool highInclusive) {
  KNL_BitSet* live = this->LiveRecords();
  KNL_Deleter<KNL_BitSet> guard(live);
  std::vector<std::pair<std::string, uint32_t>> matches;
  std::string bytes;
  KNL_BitSetIterator walk(*live);
  for (bool more = walk.First(); more; more = walk.Next()) {
    const uint32_t recID = walk.GetValue();
    if (!ReadStoredBytes(recID, &bytes)) continue;
    std::string packed(2, '\0');
    packed[0] = static_cast<char>(bytes.size() & 0xFF);
    packed[1] = static_cast<char>(bytes.size() >> 8);
    packed += bytes;
    if (low) {
      int32_t order = Compare(packed.data(), low);
      if (order < 0 || (order == 0 && !lowInclusive)) continue;
    }
    if (high) {
      int32_t order = Compare(packed.data(), high);
      if (order > 0 || (order == 0 && !highInclusive)) continue;
    }
    matches.emplace_back(std::move(packed), recID);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [this](const auto& a, const auto& b) { return Compare(a.first.data(), b.first.data()) < 0; });
  auto* sorted = new KNL_ArraySet(static_cast<uint32_t>(matches.size()));
  for (const auto& m : matches) sorted->Push(m.second);
  return sorted;
}

template <class Storage>
KNL_ArraySet* KNL_BinaryField<Storage>::FindRangeSorted(const void* low, bool lowInclusive, const void* high,
                                                       bool highInclusive) {
  return ScanSorted(low, lowInclusive, high, highInclusive);
}

template <class Storage>
KNL_BitSet* KNL_BinaryField<Storage>::FindRange(const void* low, bool lowInclusive, const void* high,
                                               bool highInclusive) {
  KNL_ArraySet* sorted = ScanSorted(low, lowInclusive, high, highInclusive);
  KNL_Deleter<KNL_ArraySet> guard(sorted);
  auto* set = new KNL_BitSet(this->PhysicalCount());
  for (uint32_t i = 1; i <= sorted->Count(); ++i) set->Include(sorted->GetAt(i));
  return set;
}

template <class Storage>
KNL_BitSet* KNL_BinaryField<Storage>::FindValue(const void* value) {
  if (value) return FindRange(value, true, value, true);
  std::string packed = Packed();
  return FindRange(packed.data(), true, packed.data(), true);
}

template <class Storage>
KNL_ArraySet* KNL_BinaryField<Storage>::FindValueSorted(const void* value) {
  if (value) return FindRangeSorted(value, true, value, true);
  std::string packed = Packed();
  return FindRangeSorted(packed.data(), true, packed.data(), true);
}

template <class Storage>
KNL_BitSet* KNL_BinaryField<Storage>::FindRangeByText(const char* low, bool lowInclusive, const char* high,
                                                     bool highInclusive) {
  // The bounds are hexadecimal texts, as GetString gives them.
  auto pack = [](const char* text) {
    uint32_t count = 0;
    uint8_t* bytes = HexParse(text, static_cast<uint32_t>(std::strlen(text)), &count);
    count = std::min<uint32_t>(count, 0xFFFF);
    std::string packed(2, '\0');
    packed[0] = static_cast<char>(count & 0xFF);
    packed[1] = static_cast<char>(count >> 8);
    if (bytes) packed.append(reinterpret_cast<const char*>(bytes), count);
    delete[] bytes;
    return packed;
  };
  std::string a = low ? pack(low) : std::string();
  std::string b = high ? pack(high) : std::string();
  return FindRange(low ? a.data() : nullptr, lowInclusive, high ? b.data() : nullptr, highInclusive);
}

template <class Storage>
uint32_t KNL_BinaryField<Storage>::SaveOldValue() {
  const uint32_t size = this->GetValueSize();
  if (!this->oldHeap_) return size;
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  this->oldNull_ = this->IsNull();
  std::memcpy(this->oldValue_, this->buffer_, size);
  oldUsed_ = used_;
  return size;
}

template <class Storage>
bool KNL_BinaryField<Storage>::IsChanged() {
  if (this->IsMethod()) this->ComputeMethodValue(this->recID_, nullptr);
  const bool isNull = this->IsNull();
  if (isNull != this->oldNull_) return true;
  if (isNull) return false;
  if (!this->oldHeap_) return true;
  return used_ != oldUsed_ || std::memcmp(this->value_, this->oldValue_, used_) != 0;
}

template <class Storage>
void KNL_BinaryField<Storage>::SwapToOldValue() {
  if (!this->dirty_) return;
  KNL_BaseField::SwapToOldValue();
  savedUsed_ = used_;
  used_ = oldUsed_;
}

template <class Storage>
void KNL_BinaryField<Storage>::RestoreNewValue() {
  if (!this->dirty_ || !this->oldHeap_) return;
  KNL_BaseField::RestoreNewValue();
  used_ = savedUsed_;
}

template class KNL_BinaryField<BF_STRING>;
template class KNL_BinaryField<BF_VarChar>;

// ---------------------------------------------------------------- BF_FixedBinary

BF_FixedBinary::BF_FixedBinary(const char* name, uint16_t maxLength, uint16_t flags)
    : KNL_BinaryField<BF_STRING>(name, KNL_TYPE_FIXEDBINARY, maxLength,
                                 static_cast<uint16_t>(flags & KNL_BINARY_FLAG_MASK), maxLength + 2u) {}

uint16_t BF_FixedBinary::ReadSlot(uint32_t recID, uint8_t* data) {
  const uint32_t slot = maxLength_ + 2u;
  std::vector<uint8_t> bytes(slot, 0);
  ReadColumn(recID, bytes.data(), slot);
  const uint16_t used = std::min<uint16_t>(Get16(bytes.data(), IsForeign()), maxLength_);
  std::memset(data, 0, slot);
  std::memcpy(data, bytes.data() + 2, used);
  return used;
}

uint32_t BF_FixedBinary::ReadRecord(uint32_t recID, void* buffer) {
  if (buffer) {
    std::memset(buffer, 0, GetValueSize());
    if (recID == 0 || IsMethod()) return 0;
    return ReadSlot(recID, static_cast<uint8_t*>(buffer));
  }
  value_ = buffer_;
  recID_ = recID;
  if (IsMethod()) return 0;
  dirty_ = false;
  std::memset(buffer_, 0, GetValueSize());
  used_ = 0;
  null_ = recID == 0 || ReadNullBit(recID);
  if (null_) return 0;
  used_ = ReadSlot(recID, buffer_);
  return used_;
}

uint32_t BF_FixedBinary::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  std::vector<uint8_t> data(GetValueSize(), 0);
  const uint16_t used = recID && !IsMethod() ? ReadSlot(recID, data.data()) : 0;
  const uint32_t n = size == 0 ? used : std::min<uint32_t>(size, used);
  std::memcpy(buffer, data.data(), n);
  return n;
}

void BF_FixedBinary::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  value_ = buffer_;
  recID_ = recID;
  if (GetNullFile()) {
    if (IsMethod()) ComputeMethodValue(recID, nullptr);
    WriteNullBit(recID, IsNull());
  }
  if (!IsMethod() && IsStored()) {
    std::vector<uint8_t> slot(GetValueSize(), 0);
    Put16(slot.data(), used_, IsForeign());
    std::memcpy(slot.data() + 2, buffer_, maxLength_);
    WriteColumn(recID, slot.data(), GetValueSize());
  }
  dirty_ = false;
}

void BF_FixedBinary::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  AllocOldValue();
  oldNull_ = ReadNullBit(recID_);
  oldUsed_ = oldNull_ ? 0 : ReadSlot(recID_, oldValue_);
}

bool BF_FixedBinary::ReadStoredBytes(uint32_t recID, std::string* bytes) {
  if (IsMethod() || ReadNullBit(recID)) return false;
  std::vector<uint8_t> data(GetValueSize(), 0);
  const uint16_t used = ReadSlot(recID, data.data());
  bytes->assign(reinterpret_cast<const char*>(data.data()), used);
  return true;
}

void BF_FixedBinary::SetMaxLength(uint16_t length, bool save) {
  const uint16_t used = std::min(used_, length);
  BF_STRING::SetMaxLength(length, save);
  used_ = used;
}

// ---------------------------------------------------------------- BF_VarBinary

BF_VarBinary::BF_VarBinary(const char* name, uint16_t maxLength, uint16_t flags)
    : KNL_BinaryField<BF_VarChar>(name, KNL_TYPE_VARBINARY, maxLength,
                                  static_cast<uint16_t>(flags & KNL_BINARY_FLAG_MASK),
                                  maxLength ? maxLength : 1u) {}

uint32_t BF_VarBinary::ReadRecord(uint32_t recID, void* buffer) {
  if (buffer) {
    std::memset(buffer, 0, GetValueSize());
    if (recID == 0 || IsMethod()) return 0;
    return ReadStored(recID, buffer, maxLength_);
  }
  value_ = buffer_;
  recID_ = recID;
  if (IsMethod()) return 0;
  dirty_ = false;
  std::memset(buffer_, 0, BufferSizeFor(maxLength_));
  used_ = 0;
  null_ = recID == 0 || ReadNullBit(recID);
  if (null_) return 0;
  used_ = static_cast<uint16_t>(ReadStored(recID, buffer_, maxLength_));
  return used_;
}

uint32_t BF_VarBinary::ReadRecordPart(uint32_t recID, void* buffer, uint32_t size) {
  if (size == 0 || size > maxLength_) size = maxLength_;
  if (recID == 0 || IsMethod()) return 0;
  return ReadStored(recID, buffer, size);
}

void BF_VarBinary::WriteRecord(uint32_t recID) {
  if (recID == 0) ThrowError(KNL_ERR_RECORD_NOT_FOUND);
  value_ = buffer_;
  recID_ = recID;
  if (GetNullFile()) {
    if (IsMethod()) ComputeMethodValue(recID, nullptr);
    WriteNullBit(recID, IsNull());
  }
  if (!IsMethod() && IsStored()) WriteStored(recID, buffer_, IsNull() ? 0 : used_, false);
  dirty_ = false;
}

void BF_VarBinary::DeleteRecord(uint32_t recID) {
  used_ = 0;
  BF_VarChar::DeleteRecord(recID);
}

void BF_VarBinary::LoadOldValue() {
  if (!IsStored() || IsMethod()) return;
  savedNull_ = null_;
  AllocOldValue();
  oldNull_ = ReadNullBit(recID_);
  oldUsed_ = oldNull_ ? 0 : static_cast<uint16_t>(ReadStored(recID_, oldValue_, maxLength_));
}

bool BF_VarBinary::ReadStoredBytes(uint32_t recID, std::string* bytes) {
  if (IsMethod() || ReadNullBit(recID)) return false;
  bytes->resize(maxLength_);
  bytes->resize(ReadStored(recID, bytes->data(), maxLength_));
  return true;
}

void BF_VarBinary::SetMaxLength(uint16_t length, bool save) {
  const uint16_t used = std::min(used_, length);
  BF_STRING::SetMaxLength(length, save);
  used_ = used;
}
