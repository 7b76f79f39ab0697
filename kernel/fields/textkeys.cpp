// The text keys that String, VarChar and Text share.
#include "kernel/fields/textkeys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "kernel/fields/regex.h"
#include "kernel/fields/recordtable.h"
#include "kernel/index/index.h"
#include "kernel/index/indexpage.h"
#include "kernel/index/sorter.h"
#include "kernel/storage/database.h"
#include "kernel/storage/sets.h"

namespace {

// A key this long may stand for a longer text, so Holds and Prepare treat it as undecided until
// the stored text has been compared. A text of exactly 255 bytes takes that path too.
constexpr uint32_t kFullKey = KNL_Language::kMaxKeyLength;

// Points the field's value at a key for the scope.
class KeyPointer {
 public:
  // The index reads its keys from the field it was made for, which a clone
  // of the field shares it with: that field points at the key too.
  KeyPointer(KNL_SecondaryIndex* index, KNL_BaseField* field, uint8_t* key)
      : field_(field), saved_(field->GetValuePointer()) {
    // Without an index, or with an index that has no page, there is no holder and the field alone
    // is pointed at the key.
    KNL_KeyField* holder = index && index->GetPage() ? index->GetPage()->GetField() : nullptr;
    if (holder && holder != field) {
      holder_ = holder;
      savedHolder_ = holder->GetValuePointer();
      holder_->SetValuePointer(key);
    }
    field_->SetValuePointer(key);
  }
  // A copy would put the saved pointers back a second time, possibly in the middle of another
  // scope.
  KeyPointer(const KeyPointer&) = delete;
  KeyPointer& operator=(const KeyPointer&) = delete;
  ~KeyPointer() {
    // The key usually lies in a caller's stack buffer. Restoring here, also when the index call
    // throws, keeps the field from pointing into a frame that is gone.
    field_->SetValuePointer(saved_);
    if (holder_) holder_->SetValuePointer(savedHolder_);
  }

 private:
  KNL_BaseField* field_;
  uint8_t* saved_;
  KNL_KeyField* holder_ = nullptr;
  uint8_t* savedHolder_ = nullptr;
};

}  // namespace

// ================================================================ KNL_TextKeys

struct KNL_TextKeys::Bounds {
  // kNone means that the key range already is the answer. With the other two the range may hold
  // too many records, and Passes sorts them out by their stored texts.
  enum Check { kNone, kEqual, kPrefix };
  // One length byte and up to 255 bytes of text; Prepare may lengthen or alter the high key for a
  // begins-with search.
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
  // Byte 0 of a key is its length and the text starts at byte 1.
  int order = language_->Compare(x + 1, x[0], y + 1, y[0]);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool KNL_TextKeys::SameText(const void* a, size_t countA, const void* b, size_t countB) const {
  // The compare function takes 16-bit counts. Without this test a count of 65536 would be cast to
  // 0 and the text would compare as empty.
  if (countA <= 0xFFFF && countB <= 0xFFFF) {
    return language_->Compare(a, static_cast<uint16_t>(countA), b, static_cast<uint16_t>(countB)) == 0;
  }
  // Beyond what the compare function takes: the bytes decide.
  return countA == countB && std::memcmp(a, b, countA) == 0;
}

// The result is a run of keys with no separators: the words "ab" and "xyz" give the 7 bytes 2 a b
// 3 x y z. Readers step from key to key by the length byte plus one.
std::string KNL_TextKeys::WordKeys(const void* text, uint32_t length) const {
  KNL_WordList words(static_cast<const char*>(text), length, 0);
  // The sort uses the language's order so that words it finds equal stand together; the duplicate
  // removal and the comparison with just the last key below both rely on that.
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
  KeyPointer pointer(index, field_, key);
  if (insert) {
    index->InsertKey(recID);
  } else {
    index->RemoveKey(recID);
  }
}

void KNL_TextKeys::Insert(KNL_SecondaryIndex* index, uint32_t recID, const void* text, uint32_t length, bool words,
                          KNL_FieldSorter* sorter) {
  // The keys one after another: the one key of the whole text in `key`
  // itself, the keys of the words in a string of their own.
  uint8_t key[256];
  std::string wordKeys;
  const uint8_t* keys = key;
  size_t size = 0;
  if (words) {
    wordKeys = WordKeys(text, length);
    keys = reinterpret_cast<const uint8_t*>(wordKeys.data());
    size = wordKeys.size();
  } else {
    size = MakeKey(text, length, key) + 1u;
  }
  // During a build the keys go to the sorter, each with the RecID, and the index itself is not
  // touched.
  if (sorter) {
    // The build sets the index's record count when it is done.
    for (size_t at = 0; at < size; at += keys[at] + 1u) {
      std::memcpy(sorter->GetWritePosition(), keys + at, keys[at] + 1u);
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
  for (size_t at = 0; at < size; at += keys[at] + 1u) {
    // Word keys lie in a const string, while the index needs a writable pointer, so each is copied
    // to the buffer first. The single whole-text key is in the buffer already.
    if (keys != key) std::memcpy(key, keys + at, keys[at] + 1u);
    KeyToIndex(index, recID, key, true);
  }
  const uint32_t added = index->GetKeyCount() - before;
  // The record counts once, whatever number of keys it has. Three words raise the count by 3 and
  // are corrected by -2; a text without words raises it by 0 and is corrected by +1.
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
  // The index stays open over the whole loop, so that the counts before and after belong to the
  // same opening.
  index->Open();
  CloseGuard guard(index);
  const uint32_t before = index->GetKeyCount();
  for (size_t at = 0; at < keys.size(); at += static_cast<uint8_t>(keys[at]) + 1u) {
    std::memcpy(key, keys.data() + at, static_cast<uint8_t>(keys[at]) + 1u);
    KeyToIndex(index, recID, key, false);
  }
  const uint32_t removed = before - index->GetKeyCount();
  // The mirror of Insert: three removed keys are corrected by +2 and no removed key by -1, so the
  // record leaves the count lowered by one.
  if (removed != 1) index->ChangeKeyCount(static_cast<int32_t>(removed) - 1);
}

// Asks the index by key first. A key below 255 bytes settles the answer and the count in `out`; a
// full key leads to a second pass over the stored texts of the records that share it.
bool KNL_TextKeys::Holds(KNL_SecondaryIndex* index, const void* text, uint32_t length, const Reader& read,
                         uint32_t* out) {
  if (out) *out = 0;
  uint8_t key[256];
  MakeKey(text, length, key);
  bool found = false;
  {
    // The inner block ends the pointer's scope before the stored texts are read, so the field has
    // its own value back by then.
    KeyPointer pointer(index, field_, key);
    found = index->GetValueCount(out);
  }
  if (!found || key[0] < kFullKey) return found;
  // The key is cut: the stored texts that share it decide.
  KNL_BitSet* candidates = index->FindRangeAsBitSet(true, key, key, true);
  KNL_Deleter<KNL_BitSet> guard(candidates);
  // The searched text is cut to the maximum length, as the bounds in Prepare are, before it is
  // compared with whole stored texts.
  const size_t n = std::min<size_t>(length, maxKey_);
  uint32_t equal = 0;
  std::string stored;
  KNL_BitSetIterator walk(*candidates);
  for (bool more = walk.First(); more; more = walk.Next()) {
    if (read(walk.GetValue(), &stored) && SameText(stored.data(), stored.size(), text, n)) ++equal;
  }
  // Replaces the index's count, which included records that merely share the first 255 bytes.
  if (out) *out = equal;
  return equal != 0;
}

// Turns text bounds into key bounds and decides whether keys are enough. Just a pair of identical
// texts can ask for a whole-text check; for two different bounds the key range is taken as it is.
void KNL_TextKeys::Prepare(const char* low, bool lowInclusive, const char* high, bool highInclusive,
                           Bounds* b) const {
  b->lowInclusive = lowInclusive;
  b->highInclusive = highInclusive;
  // The scan for the terminating zero stops at the maximum length, so longer bounds are cut to it.
  const size_t lowLength = low ? KNL_BoundedLength(low, maxKey_) : 0;
  const size_t highLength = high ? KNL_BoundedLength(high, maxKey_) : 0;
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
    // With room left the key grows by one byte: "ab" gives the low key 2 a b and, with the prefix
    // byte 0xFF, the high key 3 a b 0xFF.
    if (b->high[0] < kFullKey) {
      b->high[++b->high[0]] = top;
    } else {
      // A full key cannot grow, so its last byte is replaced. The range then also covers texts
      // that differ from the prefix, which the kPrefix check removes.
      b->high[kFullKey] = top;
    }
    b->highInclusive = true;
    // The low key is tested because the high one may just have grown from 254 to 255 bytes without
    // being cut.
    if (b->low[0] == kFullKey) b->check = Bounds::kPrefix;
  } else if (lowInclusive && highInclusive && b->low[0] == kFullKey) {
    b->check = Bounds::kEqual;
  }
  if (b->check != Bounds::kNone) b->text.assign(low, lowLength);
}

// Meant for bounds whose check is not kNone. A record that the reader reports as NULL or empty
// does not pass.
bool KNL_TextKeys::Passes(const Bounds& b, uint32_t recID, const Reader& read) const {
  std::string stored;
  if (!read(recID, &stored)) return false;
  if (b.check == Bounds::kEqual) return SameText(stored.data(), stored.size(), b.text.data(), b.text.size());
  // The size test comes first, so the comparison of the prefix cannot run past the end of a
  // shorter stored text.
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
  // The members are collected before any is excluded, so the iterator does not walk a set that is
  // changing under it.
  for (bool more = walk.First(); more; more = walk.Next()) members.push_back(walk.GetValue());
  for (uint32_t recID : members) {
    if (!Passes(b, recID, read)) set->Exclude(recID);
  }
  // Until here the guard frees the set if a read throws; now it passes to the caller.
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
    // Kept entries move forward in place and stay in index order. `kept` is at most i, so no
    // unread entry is overwritten: 7, 3, 9 with 3 failing becomes 7, 9 and a count of 2.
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
    // A NULL or empty text is left out even when the pattern could match an empty string, because
    // the reader returns false for it.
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
  // The descriptor must not keep a pointer to the deleted object, so it is set to null at once.
  delete descriptor->index;
  descriptor->index = nullptr;
}

}  // namespace

// Has to run before the new bits are stored, since it compares them with the field's present flags
// to recognise a change to words.
uint16_t KNL_TextKeys::BeforeSetFlags(KNL_BaseField* field, uint16_t bits, bool save) {
  const uint16_t flags = field->GetFlags();
  if ((bits & KNL_FIELD_WORDS) && !(flags & KNL_FIELD_WORDS)) {
    // The base's own clear: the index is made again once words is set.
    if (flags & KNL_FIELD_UNIQUE) field->KNL_BaseField::ClearFlags(KNL_FIELD_UNIQUE, save);
    DiscardIndex(field);
  }
  // Applies when words is already set as well as when it is being set now: the unique bits are
  // taken out of the request.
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
  // A field without a store or a system item keeps its language in memory alone, and that is not
  // an error.
  if (!store || !field->GetSystemItem() || !language) return;
  store->SetPropertyText(field->GetSystemItem(), KNL_PROP_FIELD_LANGUAGE, language->GetName().c_str());
  store->Flush();
}

KNL_Language* KNL_TextKeys::LanguageOfProperty(const KNL_String& text) {
  // Looks at the first character alone. The cast matters because isdigit is undefined for negative
  // char values, which bytes above 127 can be.
  if (std::isdigit(static_cast<unsigned char>(text.c_str()[0]))) return KNL_Language::GetDefault();
  return KNL_Language::Get(text.c_str());
}

void KNL_TextKeys::AfterFlags(KNL_BaseField* field) {
  // A field that has an index object is left alone, so calling this after every flag change does
  // not build again.
  if (!field->IsIndexed() || !field->GetTable() || field->GetIndex()) return;
  if (KNL_SecondaryIndex* index = field->OpenIndex()) index->Build();
}

