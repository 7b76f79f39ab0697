#include "kernel/index/sortmap.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "kernel/index/keyfield.h"
#include "kernel/storage/sets.h"
#include "kernel/base/utils.h"

namespace {

uint32_t FirstIDOf(KNL_KeyField* field) {
  return field ? field->GetTableFileID() : 0;
}

uint32_t SecondIDOf(KNL_KeyField* field) {
  uint32_t number = field ? field->GetFieldNumber() : 0;
  return (number << 16) | KNL_SORT_MAP_KIND;
}

// Entries of a map that may be held in memory while ranks are written.
constexpr uint64_t kHeldEntriesLimit = 1u << 24;

}  // namespace

KNL_SM::KNL_SM(KNL_DataFile* host, uint32_t entryCount, KNL_KeyField* field, KNL_DataFile* writeHost)
    : KNL_EmbededFile(host, FirstIDOf(field), SecondIDOf(field)),
      field_(field),
      entryCount_(entryCount),
      writeHost_(writeHost) {
  SetHintBlockSize(KNL_SORT_MAP_HINT_BLOCK);
}

KNL_SM::~KNL_SM() {
  if (field_) return;
  try {
    if (IsOpen()) Close();
    Delete();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

void KNL_SM::Create() { CreateSized(true); }

void KNL_SM::CreateHeld() { CreateSized(false); }

void KNL_SM::CreateSized(bool zeros) {
  held_.reset();
  values_.reset();
  if (writeHost_ && writeHost_ != GetHost() && !Exists()) MoveToHost(writeHost_);
  KNL_EmbededFile::Create();
  KNL_EmbededFile::Open();
  CloseGuard guard(this);
  SetLength(static_cast<uint64_t>(entryCount_) * 4);
  if (zeros || entryCount_ > kHeldEntriesLimit) {
    FillZeros(0, 0);
  } else if (entryCount_) {
    WriteULong(this, 0, 0);
    held_ = NewLargeBlock<uint32_t>(entryCount_);
    heldCount_ = entryCount_;
  }
  SetHintBlockSize(KNL_SORT_MAP_HINT_BLOCK);
}

template <typename T>
KNL_SM::LargeBlock<T> KNL_SM::NewLargeBlock(size_t count) {
  const size_t size = (count ? count : 1) * sizeof(T);
  T* block = static_cast<T*>(plat::AllocateLargeBlock(size));
  if (!block) throw std::bad_alloc();
  return LargeBlock<T>(block, FreeLarge{size});
}

void KNL_SM::KeepValues(uint64_t entryBytes) {
  values_ = std::make_unique<OrderedValues>();
  OrderedValues& v = *values_;
  // Only the bytes filled are ever read.
  v.recIDRoom = entryCount_;
  v.recIDs = NewLargeBlock<uint32_t>(v.recIDRoom);
  v.entryRoom = static_cast<size_t>(std::min<uint64_t>(entryBytes, SIZE_MAX / 2));
  v.entries = NewLargeBlock<uint8_t>(v.entryRoom);
}

namespace {

// The RecID count of the key entry at `entry` (a length byte, its text, the
// count in machine order).
uint32_t EntryCountAt(const uint8_t* entry) {
  uint32_t count;
  std::memcpy(&count, entry + 1 + entry[0], sizeof count);
  return count;
}

constexpr uint32_t kEntryOverhead = 5;  // the length byte and the count
// Copies n bytes of a kept text into `out` and zeros the rest of its `size`
// bytes, word by word: texts are short, and a copy or a fill of a length
// known only here costs more to start than to run.
inline void CopyShortText(uint8_t* out, const uint8_t* text, uint32_t n, uint32_t size) {
  const uint64_t zero = 0;
  if (size < 8) {
    std::memset(out, 0, size);
  } else {
    for (uint32_t i = 0; i + 8 <= size; i += 8) std::memcpy(out + i, &zero, 8);
    std::memcpy(out + size - 8, &zero, 8);
  }
  if (n < 8) {
    for (uint32_t i = 0; i < n; ++i) out[i] = text[i];
    return;
  }
  // The last word overlaps the one before: every byte written is the text's.
  for (uint32_t i = 0; i + 8 <= n; i += 8) std::memcpy(out + i, text + i, 8);
  std::memcpy(out + n - 8, text + n - 8, 8);
}

// How far ahead of the entry taken the kept entries are fetched: a reader
// takes them one after the other.
constexpr uint32_t kEntryPrefetch = 512;
constexpr uint32_t kRecIDPrefetch = 128;

}  // namespace

void KNL_SM::AddEntries(const uint8_t* entries, uint32_t bytes, const uint32_t* recIDs, uint32_t count) {
  if (!values_ || (bytes == 0 && count == 0)) return;
  OrderedValues& v = *values_;
  // The entries must account for exactly the RecIDs given, and the RecIDs
  // fit the map: otherwise the index is not the table's, and nothing is kept.
  uint64_t counted = 0;
  for (uint32_t at = 0; at < bytes;) {
    if (bytes - at < kEntryOverhead || bytes - at - kEntryOverhead < entries[at]) {
      counted = UINT64_MAX;
      break;
    }
    counted += EntryCountAt(entries + at);
    at += entries[at] + kEntryOverhead;
  }
  if (counted != count || count > v.recIDRoom - v.count) {
    values_.reset();
    return;
  }
  if (bytes > v.entryRoom - v.used) {
    // More than the pages promised: a larger block takes the entries so far.
    const size_t room = std::max(v.entryRoom * 2, v.used + bytes);
    LargeBlock<uint8_t> larger = NewLargeBlock<uint8_t>(room);
    std::memcpy(larger.get(), v.entries.get(), v.used);
    v.entries = std::move(larger);
    v.entryRoom = room;
  }
  std::memcpy(v.entries.get() + v.used, entries, bytes);
  v.used += bytes;
  std::memcpy(v.recIDs.get() + v.count, recIDs, count * sizeof(uint32_t));
  v.count += count;
}

std::shared_ptr<const uint32_t[]> KNL_SM::GetKeyOrder(size_t* count) const {
  *count = values_ ? values_->count : 0;
  return values_ ? values_->recIDs : nullptr;
}

bool KNL_SM::TakeValue(uint32_t recID, uint8_t* out, uint32_t size) {
  // A reader that passes over some records (a part of the set) is followed
  // as long as it skips only a few.
  constexpr uint32_t kLookAhead = 8;
  if (!values_) return false;
  OrderedValues& v = *values_;
  const uint8_t* entries = v.entries.get();
  size_t at = v.at;
  uint32_t taken = v.taken;
  for (size_t i = v.next, end = std::min<size_t>(v.count, v.next + kLookAhead); i < end; ++i, ++taken) {
    // On to the entry that holds RecID i (the RecIDs given are those the
    // entries count).
    while (taken >= EntryCountAt(entries + at)) {
      at += entries[at] + kEntryOverhead;
      taken = 0;
    }
    if (v.recIDs[i] != recID) continue;
    const uint8_t* key = entries + at;
    const uint32_t length = std::min<uint32_t>(key[0], size);
    __builtin_prefetch(key + kEntryPrefetch);
    __builtin_prefetch(&v.recIDs[i] + kRecIDPrefetch);
    CopyShortText(out, key + 1, length, size);
    v.next = i + 1;
    v.at = at;
    v.taken = taken + 1;
    if (v.next == v.count) values_.reset();
    return true;
  }
  return false;
}

void KNL_SM::Open() {
  KNL_EmbededFile::Open();
  if (IsOpen()) entryCount_ = static_cast<uint32_t>(GetLength() / 4);
}

bool KNL_SM::WriteHeld() {
  if (!held_) return false;
  const LargeBlock<uint32_t> entries = std::move(held_);
  if (heldCount_ > 1) {
    const uint32_t n = heldCount_ - 1;
    if (IsByteSwapped()) {
      for (uint32_t i = 1; i <= n; ++i) entries[i] = ByteSwap32(entries[i]);
    }
    KNL_EmbededFile::Open();
    CloseGuard guard(this);
    WriteAt(4, entries.get() + 1, n * 4);
  }
  return true;
}

uint32_t ReadULong(KNL_File* file, uint32_t index) {
  uint8_t bytes[4];
  file->ReadAt(static_cast<uint64_t>(index) * 4, bytes, 4);
  return Get32(bytes, file->IsByteSwapped());
}

void WriteULong(KNL_File* file, uint32_t index, uint32_t value) {
  uint8_t bytes[4];
  Put32(bytes, value, file->IsByteSwapped());
  file->WriteAt(static_cast<uint64_t>(index) * 4, bytes, 4);
}

void CloseAndDeleteFile(KNL_File* file) {
  if (!file) return;
  file->Close();
  file->Delete();
}

// ================================================================ KNL_RankWriter

namespace {
constexpr uint64_t kRankWriterLimit = kHeldEntriesLimit;
}  // namespace

KNL_RankWriter::KNL_RankWriter(KNL_File* map) : map_(map) {
  if (auto* sortMap = dynamic_cast<KNL_SM*>(map)) {
    if (uint32_t* held = sortMap->GetHeldEntries()) {
      held_ = true;
      data_ = held;
      size_ = sortMap->GetEntryCount();
      if (sortMap->KeepsValues()) keeper_ = sortMap;
      return;
    }
  }
  const uint64_t entries = map->GetLength() / 4;
  if (entries > kRankWriterLimit) {
    direct_ = true;
    return;
  }
  entries_.resize(entries);
  if (entries) {
    map_->ReadAt(0, entries_.data(), static_cast<uint32_t>(entries * 4));
    if (map_->IsByteSwapped()) {
      for (uint32_t& e : entries_) e = ByteSwap32(e);
    }
  }
  data_ = entries_.data();
  size_ = static_cast<uint32_t>(entries_.size());
}

KNL_RankWriter::KNL_RankWriter(KNL_SM* keeper, ValuesOnly) : map_(nullptr), keeper_(keeper) {}

void KNL_RankWriter::PutBeyond(uint32_t index, uint32_t value) {
  if (!map_) return;
  if (held_ || direct_ || index >= kRankWriterLimit) {
    WriteULong(map_, index, value);
    return;
  }
  entries_.resize(static_cast<size_t>(index) + 1, 0);
  data_ = entries_.data();
  size_ = static_cast<uint32_t>(entries_.size());
  Put(index, value);
}

void KNL_RankWriter::Finish() {
  if (!map_) return;
  if (held_) {
    static_cast<KNL_SM*>(map_)->WriteHeld();
    return;
  }
  if (direct_ || low_ > high_) return;
  const uint32_t n = high_ - low_ + 1;
  if (map_->IsByteSwapped()) {
    std::vector<uint32_t> swapped(entries_.begin() + low_, entries_.begin() + high_ + 1);
    for (uint32_t& e : swapped) e = ByteSwap32(e);
    map_->WriteAt(static_cast<uint64_t>(low_) * 4, swapped.data(), n * 4);
  } else {
    map_->WriteAt(static_cast<uint64_t>(low_) * 4, entries_.data() + low_, n * 4);
  }
  low_ = UINT32_MAX;
  high_ = 0;
}

// ================================================================ KNL_MapSet

namespace {

// Below this many pairs the library sort is as quick as counting.
constexpr uint32_t kRadixSortFrom = 4096;

// Pairs in ascending RecID order (as a set gives them) sorted by key alone
// with a stable radix sort: equal keys keep their RecID order. The keys'
// significant bits are split into as few digits of at most 11 bits as
// possible, so that the counts and the places being filled stay in the
// processor's caches.
void RadixSortPairs(KNL_MapPair* a, uint32_t n, bool ascending) {
  uint32_t highest = 0;
  for (uint32_t i = 0; i < n; ++i) highest |= a[i].key;
  const uint32_t bits = highest ? 32 - static_cast<uint32_t>(__builtin_clz(highest)) : 1;
  const uint32_t passes = (bits + 10) / 11;
  const uint32_t width = (bits + passes - 1) / passes;
  const uint32_t mask = (1u << width) - 1;
  std::vector<KNL_MapPair> spare(n);
  KNL_MapPair* from = a;
  KNL_MapPair* to = spare.data();
  std::vector<uint32_t> starts(mask + 2);
  for (uint32_t pass = 0; pass < passes; ++pass) {
    const uint32_t shift = pass * width;
    // Descending order counts the digits from the top.
    const uint32_t flip = ascending ? 0 : mask;
    std::fill(starts.begin(), starts.end(), 0);
    for (uint32_t i = 0; i < n; ++i) ++starts[(((from[i].key >> shift) & mask) ^ flip) + 1];
    if (std::find(starts.begin(), starts.end(), n) != starts.end()) continue;
    for (uint32_t d = 1; d <= mask + 1; ++d) starts[d] += starts[d - 1];
    for (uint32_t i = 0; i < n; ++i) to[starts[((from[i].key >> shift) & mask) ^ flip]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

// Pairs by key in either direction; equal keys by RecID, ascending, so that
// the order of ties is the one GetArraySet gives them anyway.
void SortPairs(KNL_MapPair* a, uint32_t n, bool ascending) {
  if (n < 2) return;
  if (n >= kRadixSortFrom &&
      std::is_sorted(a, a + n, [](const KNL_MapPair& x, const KNL_MapPair& y) { return x.recID < y.recID; })) {
    RadixSortPairs(a, n, ascending);
    return;
  }
  if (ascending) {
    std::sort(a, a + n, [](const KNL_MapPair& x, const KNL_MapPair& y) {
      return x.key != y.key ? x.key < y.key : x.recID < y.recID;
    });
  } else {
    std::sort(a, a + n, [](const KNL_MapPair& x, const KNL_MapPair& y) {
      return x.key != y.key ? x.key > y.key : x.recID < y.recID;
    });
  }
}

// Entries of a map that may be read into memory at once (1 GiB).
constexpr uint32_t kWholeMapLimit = 1u << 28;

// The ranks of a sort-map file: read whole when the pairs to rank are many
// for its size, else entry by entry through the cache with the whole file as
// the hint window.
class RankReader {
 public:
  RankReader(KNL_File* map, uint32_t wanted) : map_(map) {
    entries_ = static_cast<uint32_t>(std::min<uint64_t>(map->GetLength() / 4, UINT32_MAX));
    map_->SetCacheHint(0, map->GetLength());
    if (entries_ && entries_ <= kWholeMapLimit && static_cast<uint64_t>(wanted) * 16 >= entries_) {
      ranks_.resize(entries_);
      map_->ReadAt(0, ranks_.data(), entries_ * 4);
      if (map_->IsByteSwapped()) {
        for (uint32_t& r : ranks_) r = ByteSwap32(r);
      }
    }
  }
  ~RankReader() { map_->SetCacheHint(0, 0); }
  RankReader(const RankReader&) = delete;
  RankReader& operator=(const RankReader&) = delete;

  // The rank of a RecID; 0 beyond the map.
  uint32_t Get(uint32_t recID) {
    if (recID >= entries_) return 0;
    return ranks_.empty() ? ReadULong(map_, recID) : ranks_[recID];
  }

 private:
  KNL_File* map_;
  uint32_t entries_ = 0;
  std::vector<uint32_t> ranks_;
};

bool RecIDLess(const KNL_MapPair& a, const KNL_MapPair& b) { return a.recID < b.recID; }

}  // namespace

KNL_MapSet::KNL_MapSet(uint32_t count) : count_(count) {
  if (count_) pairs_ = new KNL_MapPair[count_]();
}

KNL_MapSet::~KNL_MapSet() { delete[] pairs_; }

void KNL_MapSet::FillFromBitSet(const KNL_BitSet& set) {
  // Word by word: bit b of byte k is RecID 8k + b + 1, and no bit above the
  // set's bit count is set.
  const uint8_t* bytes = set.GetData();
  const uint32_t length = set.GetByteLength();
  uint32_t i = 0;
  for (uint32_t at = 0; at < length && i < count_; at += 4) {
    uint32_t word = GetLE32(bytes + at);
    while (word && i < count_) {
      pairs_[i++] = {0, at * 8 + static_cast<uint32_t>(__builtin_ctz(word)) + 1};
      word &= word - 1;
    }
  }
}

void KNL_MapSet::LoadKeys(KNL_File* map) {
  if (!count_ || !map) return;
  RankReader ranks(map, count_);
  for (uint32_t i = 0; i < count_; ++i) pairs_[i].key = ranks.Get(pairs_[i].recID);
  likelyOrder_.reset();
  if (auto* sortMap = dynamic_cast<KNL_SM*>(map)) {
    size_t n = 0;
    std::shared_ptr<const uint32_t[]> order = sortMap->GetKeyOrder(&n);
    if (order && n == count_) {
      likelyOrder_ = std::move(order);
      likelyCount_ = n;
    }
  }
}

void KNL_MapSet::Sort() {
  const std::shared_ptr<const uint32_t[]> order = std::move(likelyOrder_);
  likelyOrder_.reset();
  if (!order || !SortInOrderOf(order.get(), likelyCount_)) SortPairs(pairs_, count_, ascending_ != 0);
  UpdateHasTies();
}

bool KNL_MapSet::SortInOrderOf(const uint32_t* order, size_t n) {
  // Pairs of consecutive RecIDs (a whole table without gaps, as a set
  // gives them): pair i holds the first RecID + i, so that its RecID word
  // can hold its key while the keys are put in order in place.
  if (n != count_ || count_ < 2) return false;
  const uint32_t base = pairs_[0].recID;
  if (count_ - 1 > UINT32_MAX - base) return false;
  uint32_t i = 0;
  for (; i < count_ && pairs_[i].recID == base + i; ++i) pairs_[i].recID = pairs_[i].key;
  if (i < count_) {
    for (uint32_t k = 0; k < i; ++k) pairs_[k].recID = base + k;
    return false;
  }
  // The order is taken only when it is the one a sort gives: keys
  // ascending, equal keys by ascending RecID. Each pair strictly after the
  // one before also means that no RecID was taken twice, so that all were.
  bool sorted = true;
  for (i = 0; i < count_ && sorted; ++i) {
    const uint32_t at = order[i] - base;
    if (at >= count_) {
      sorted = false;
      break;
    }
    const uint32_t key = pairs_[at].recID;
    if (i > 0) {
      const uint32_t previous = pairs_[i - 1].key;
      sorted = previous < key || (previous == key && order[i - 1] < order[i]);
    }
    pairs_[i].key = key;
  }
  if (!sorted) {
    for (uint32_t k = 0; k < count_; ++k) pairs_[k] = {pairs_[k].recID, base + k};
    return false;
  }
  for (i = 0; i < count_; ++i) pairs_[i].recID = order[i];
  if (!ascending_) {
    // Keys descending, equal keys still by ascending RecID.
    std::reverse(pairs_, pairs_ + count_);
    for (i = 0; i < count_;) {
      uint32_t end = i + 1;
      while (end < count_ && pairs_[end].key == pairs_[i].key) ++end;
      std::reverse(pairs_ + i, pairs_ + end);
      i = end;
    }
  }
  return true;
}

void KNL_MapSet::SortPairsAscending(KNL_MapPair* first, KNL_MapPair* last) {
  if (first && last >= first) SortPairs(first, static_cast<uint32_t>(last - first + 1), true);
}

void KNL_MapSet::SortPairsDescending(KNL_MapPair* first, KNL_MapPair* last) {
  if (first && last >= first) SortPairs(first, static_cast<uint32_t>(last - first + 1), false);
}

void KNL_MapSet::UpdateHasTies() {
  hasTies_ = 0;
  for (uint32_t i = 1; i < count_; ++i) {
    if (pairs_[i].key == pairs_[i - 1].key) {
      hasTies_ = 1;
      return;
    }
  }
}

uint32_t KNL_MapSet::RunEnd(uint32_t i) const {
  uint32_t j = i + 1;
  while (j < count_ && pairs_[j].key == pairs_[i].key) ++j;
  return j;
}

void KNL_MapSet::RefineBy(KNL_File* map, bool ascending) {
  if (!count_ || !map) return;
  ascending_ = ascending ? 1 : 0;
  RankReader ranks(map, count_);
  uint32_t rank = 1;
  for (uint32_t i = 0; i < count_;) {
    const uint32_t end = RunEnd(i);
    if (end - i == 1) {
      pairs_[i].key = rank;
    } else {
      for (uint32_t k = i; k < end; ++k) pairs_[k].key = ranks.Get(pairs_[k].recID);
      if (ascending) {
        SortPairsAscending(pairs_ + i, pairs_ + end - 1);
      } else {
        SortPairsDescending(pairs_ + i, pairs_ + end - 1);
      }
      uint32_t previous = pairs_[i].key;
      pairs_[i].key = rank;
      for (uint32_t k = i + 1; k < end; ++k) {
        if (pairs_[k].key != previous) {
          previous = pairs_[k].key;
          ++rank;
        }
        pairs_[k].key = rank;
      }
    }
    ++rank;
    i = end;
  }
  hasTies_ = (rank - 1 != count_) ? 1 : 0;
}

KNL_BitSet* KNL_MapSet::GetGroupStarts() const {
  auto* starts = new KNL_BitSet(count_);
  if (!hasTies_) {
    starts->SetRange(1, count_);
    return starts;
  }
  for (uint32_t i = 0; i < count_; i = RunEnd(i)) starts->Include(i + 1);
  return starts;
}

void KNL_MapSet::OrderTiesByRecID() {
  if (!hasTies_) return;
  for (uint32_t i = 0; i < count_;) {
    uint32_t end = RunEnd(i);
    if (end - i > 1 && !std::is_sorted(pairs_ + i, pairs_ + end, RecIDLess)) {
      std::sort(pairs_ + i, pairs_ + end, RecIDLess);
    }
    i = end;
  }
}

KNL_ArraySet* KNL_MapSet::GetArraySet() {
  OrderTiesByRecID();
  auto* set = new KNL_ArraySet(count_);
  for (uint32_t i = 0; i < count_; ++i) set->GetData()[i] = pairs_[i].recID;
  set->SetCount(count_);
  return set;
}
