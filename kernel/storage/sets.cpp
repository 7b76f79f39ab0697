// Record sets and their iterators.
#include "kernel/storage/sets.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"

namespace {

// The division rounds up to whole words and then adds one more when the bytes already fill them:
// 24 bits take 3 bytes and give 4, 33 bits take 5 and give 8, and 32 bits take 4 and also give 8.
// ClearTail keeps that spare word zero.
uint32_t ByteLengthFor(uint32_t bitCount) {
  if (bitCount == 0) return 0;
  uint32_t bytes = (bitCount - 1) / 8 + 1;
  return 4 * (bytes / 4) + 4;
}

// Sets of at least this many bits start as a list of members.
constexpr uint32_t kListFromBits = 4096;

// Neither of these two may be given 0, for which the builtins have no defined result. Callers test
// the byte or mask first.
int LowestBit(uint32_t v) { return __builtin_ctz(v); }
int HighestBit(uint32_t v) { return 31 - __builtin_clz(v); }
uint32_t BitsIn(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v)); }

// The bits of the words, counted with the processor's own instruction where
// it has one.
__attribute__((target_clones("popcnt", "default"))) uint64_t BitsInWords(const uint32_t* words, uint32_t n) {
  uint64_t total = 0;
  uint32_t w = 0;
  for (; w + 2 <= n; w += 2) {
    uint64_t pair;
    // The pair is copied out because words is only known to be aligned for 32 bits. An odd last
    // word is left for the line after the loop.
    std::memcpy(&pair, words + w, sizeof pair);
    total += static_cast<uint64_t>(__builtin_popcountll(pair));
  }
  if (w < n) total += static_cast<uint64_t>(__builtin_popcount(words[w]));
  return total;
}

// RecID of bit k of byte b.
uint32_t RecIDOf(uint32_t byte, int bit) { return byte * 8 + static_cast<uint32_t>(bit) + 1; }

}  // namespace

// ---------------------------------------------------------------- KNL_BitSet

KNL_BitSet::KNL_BitSet(uint32_t bitCount) : byteLength_(ByteLengthFor(bitCount)), bitCount_(bitCount) {
  // From 4096 bits on, words_ stays null until Densify runs, so code that touches words_ directly
  // must first make sure that sparse_ is false.
  if (bitCount_ >= kListFromBits) {
    sparse_ = true;
  } else if (byteLength_) {
    words_ = new uint32_t[WordCount()]();
  }
}

KNL_BitSet::KNL_BitSet(uint32_t bitCount, const KNL_ArraySet& members) : KNL_BitSet(bitCount) {
  for (uint32_t i = 1; i <= members.Count(); ++i) Include(members.GetAt(i));
}

KNL_BitSet::~KNL_BitSet() { delete[] words_; }

KNL_SetIterator* KNL_BitSet::NewIterator() const { return new KNL_BitSetIterator(*this); }

// Called from const readers, this may reorder and shorten members_, so a reading call can
// invalidate positions held into the list. Repeats are dropped only after sorting, since
// std::unique sees neighbours alone.
void KNL_BitSet::Normalize() const {
  if (normalized_) return;
  std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
  normalized_ = true;
}

// Repeats and disorder in the list do no harm here, as setting a bit twice changes nothing, so no
// Normalize is needed first. The words are allocated before the list is given up: if that throws,
// the set is still a valid list.
void KNL_BitSet::Densify() const {
  if (!sparse_) return;
  words_ = new uint32_t[WordCount()]();
  // Words and bytes are two views of the same bits, which agree on a little-endian processor.
  // RecID 42 has index 41: word 1, bit 9 here, and byte 5, bit 1 in Include, which is the same
  // bit.
  for (uint32_t recID : members_) words_[(recID - 1) / 32] |= 1u << ((recID - 1) % 32);
  // Swapping with an empty vector gives the memory back, which clear() would not have to do.
  std::vector<uint32_t>().swap(members_);
  sparse_ = false;
  normalized_ = true;
}

// Replaces whatever form the set had, also turning a set of fewer than 4096 bits into a list. The
// limit is checked at the end: with 640 bits up to 10 members stay listed, and 11 go back to bits.
void KNL_BitSet::BecomeList(std::vector<uint32_t>&& members) {
  delete[] words_;
  words_ = nullptr;
  members_ = std::move(members);
  sparse_ = true;
  normalized_ = true;
  if (members_.size() > MaxListed()) Densify();
}

bool KNL_BitSet::IsEmpty() const {
  // Repeats cannot make an empty list look filled, so this answer needs no Normalize.
  if (sparse_) return members_.empty();
  for (uint32_t w = 0; w < WordCount(); ++w) {
    if (words_[w]) return false;
  }
  return true;
}

uint32_t KNL_BitSet::Count() const {
  if (sparse_) {
    Normalize();
    return static_cast<uint32_t>(members_.size());
  }
  // The cut to bitCount_ keeps the answer in range if bytes filled through GetData() carry bits
  // above n.
  return static_cast<uint32_t>(std::min<uint64_t>(BitsInWords(words_, WordCount()), bitCount_));
}

void KNL_BitSet::Include(uint32_t recID) {
  if (recID == 0 || recID > bitCount_) return;
  if (sparse_) {
    // Only the last entry is compared, which keeps adding cheap. After 5 and 9, another 9 is
    // dropped at once, 12 would extend the order, and 7 is appended with normalized_ cleared, to
    // be sorted when a reader needs it.
    if (!members_.empty() && recID <= members_.back()) {
      if (recID == members_.back()) return;
      normalized_ = false;
    }
    members_.push_back(recID);
    // Repeats may be what pushed the list over its limit, so they are removed before the set gives
    // up the list form. A set of 4096 bits turns into bits at its 65th distinct member.
    if (members_.size() > MaxListed()) {
      Normalize();
      if (members_.size() > MaxListed()) Densify();
    }
    return;
  }
  GetData()[(recID - 1) / 8] |= static_cast<uint8_t>(1u << ((recID - 1) % 8));
}

void KNL_BitSet::IncludeAll(const uint32_t* recIDs, uint32_t k) {
  if (k == 0) return;
  // The test counts all k entries, repeats and RecIDs out of range included, so this may switch to
  // bits earlier than single calls of Include would. In return the loop over the list below cannot
  // pass the limit and needs no check of its own.
  if (sparse_ && members_.size() + k > MaxListed()) Densify();
  if (!sparse_) {
    uint8_t* bytes = GetData();
    for (uint32_t i = 0; i < k; ++i) {
      const uint32_t recID = recIDs[i];
      if (recID != 0 && recID <= bitCount_) bytes[(recID - 1) / 8] |= static_cast<uint8_t>(1u << ((recID - 1) % 8));
    }
    return;
  }
  // The list grows once for all of them.
  members_.reserve(members_.size() + k);
  for (uint32_t i = 0; i < k; ++i) {
    const uint32_t recID = recIDs[i];
    if (recID == 0 || recID > bitCount_) continue;
    if (!members_.empty() && recID <= members_.back()) {
      if (recID == members_.back()) continue;
      normalized_ = false;
    }
    members_.push_back(recID);
  }
}

void KNL_BitSet::Exclude(uint32_t recID) {
  if (recID == 0 || recID > bitCount_) return;
  if (sparse_) {
    // Once repeats are gone, erasing one entry removes the RecID entirely; otherwise a second copy
    // would keep it a member.
    Normalize();
    auto it = std::lower_bound(members_.begin(), members_.end(), recID);
    if (it != members_.end() && *it == recID) members_.erase(it);
    return;
  }
  GetData()[(recID - 1) / 8] &= static_cast<uint8_t>(~(1u << ((recID - 1) % 8)));
}

bool KNL_BitSet::IsIncluded(uint32_t recID) const {
  if (recID == 0 || recID > bitCount_) return false;
  if (sparse_) {
    Normalize();
    return std::binary_search(members_.begin(), members_.end(), recID);
  }
  return (GetData()[(recID - 1) / 8] >> ((recID - 1) % 8)) & 1;
}

uint32_t KNL_BitSet::CopyMembers(uint32_t* out) const {
  if (sparse_) {
    Normalize();
    std::copy(members_.begin(), members_.end(), out);
    return static_cast<uint32_t>(members_.size());
  }
  // Word by word: bit b of word w is RecID 32w + b + 1.
  uint32_t n = 0;
  for (uint32_t w = 0; w < WordCount(); ++w) {
    for (uint32_t word = words_[w]; word; word &= word - 1) {
      const uint32_t recID = w * 32 + static_cast<uint32_t>(__builtin_ctz(word)) + 1;
      // Members come out in ascending order, so the first RecID above n means that the rest lie
      // above it too.
      if (recID > bitCount_) return n;
      out[n++] = recID;
    }
  }
  return n;
}

// Skips whole words by their bit counts, then bytes within the word that holds the k-th member,
// then single bits. With byte 0 equal to 0x16 (RecIDs 2, 3 and 5) and k = 2, one pass drops bit 1,
// the lowest bit left is 2, and the answer is RecID 3.
uint32_t KNL_BitSet::GetNth(uint32_t k) const {
  if (k == 0) return 0;
  if (sparse_) {
    Normalize();
    return k <= members_.size() ? members_[k - 1] : 0;
  }
  const uint8_t* bytes = GetData();
  uint32_t seen = 0;
  for (uint32_t w = 0; w < WordCount(); ++w) {
    uint32_t inWord = BitsIn(words_[w]);
    if (seen + inWord < k) {
      seen += inWord;
      continue;
    }
    // No end test is needed: the word is known to bring seen up to k, so one of its four bytes
    // does.
    for (uint32_t b = 4 * w;; ++b) {
      uint32_t inByte = BitsIn(bytes[b]);
      if (seen + inByte < k) {
        seen += inByte;
        continue;
      }
      uint32_t v = bytes[b];
      for (; seen + 1 < k; ++seen) v &= v - 1;  // drop the lower members of the byte
      return RecIDOf(b, LowestBit(v));
    }
  }
  return 0;
}

void KNL_BitSet::SetRange(uint32_t from, uint32_t to) {
  if (from == 0) from = 1;
  if (to < from || from > bitCount_) return;
  to = std::min(to, bitCount_);
  // Asked for after the early return, so that a range that adds nothing leaves a list as it is.
  uint8_t* bytes = GetData();
  uint32_t first = (from - 1) / 8, last = (to - 1) / 8;
  // For 3 to 12, first is 0 and last is 1; lowMask is 0xFC (RecIDs 3 to 8) and highMask is 0x0F
  // (RecIDs 9 to 12). For 3 to 5 both masks fall on byte 0, and 0xFC & 0x1F leaves 0x1C.
  auto lowMask = static_cast<uint8_t>(0xFF << ((from - 1) % 8));
  auto highMask = static_cast<uint8_t>(0xFF >> (7 - (to - 1) % 8));
  if (first == last) {
    bytes[first] |= lowMask & highMask;
    return;
  }
  bytes[first] |= lowMask;
  std::memset(bytes + first + 1, 0xFF, last - first - 1);
  bytes[last] |= highMask;
}

// With 10 bits, last is 1 and the mask 0x03 keeps RecIDs 9 and 10; bytes 2 and 3 are zeroed. A
// list needs none of this, since it takes in no RecID above n.
void KNL_BitSet::ClearTail() {
  if (!bitCount_ || sparse_) return;
  uint8_t* bytes = GetData();
  uint32_t last = (bitCount_ - 1) / 8;
  bytes[last] &= static_cast<uint8_t>(0xFF >> (7 - (bitCount_ - 1) % 8));
  std::memset(bytes + last + 1, 0, byteLength_ - last - 1);
}

void KNL_BitSet::Invert() {
  Densify();
  for (uint32_t w = 0; w < WordCount(); ++w) words_[w] = ~words_[w];
  // The complement has also set the unused bits up to the end of the last word. Left there, they
  // would be counted and found as members.
  ClearTail();
}

void KNL_BitSet::Unite(const KNL_BitSet& other) {
  if (other.sparse_) {
    other.Normalize();
    if (sparse_) {
      Normalize();
      std::vector<uint32_t> both;
      both.reserve(members_.size() + other.members_.size());
      // The other set may be larger, so its members are cut off at this set's n. Both lists must
      // be normalized before this search and the merge.
      auto end = std::upper_bound(other.members_.begin(), other.members_.end(), bitCount_);
      std::set_union(members_.begin(), members_.end(), other.members_.begin(), end, std::back_inserter(both));
      BecomeList(std::move(both));
      return;
    }
    for (uint32_t recID : other.members_) {
      if (recID > bitCount_) break;
      words_[(recID - 1) / 32] |= 1u << ((recID - 1) % 32);
    }
    return;
  }
  Densify();
  uint32_t n = std::min(WordCount(), other.WordCount());
  for (uint32_t w = 0; w < n; ++w) words_[w] |= other.words_[w];
  // The last shared word of a larger set can hold members above this set's n.
  ClearTail();
}

// When either set is a list, the work follows the length of that list, and the result is built as
// a list even if this set held bits before. BecomeList comes last because list may be this very
// set.
void KNL_BitSet::Intersect(const KNL_BitSet& other) {
  if (sparse_ || other.sparse_) {
    // The members of the list side that the other side holds.
    const KNL_BitSet& list = sparse_ ? *this : other;
    const KNL_BitSet& probe = sparse_ ? other : *this;
    list.Normalize();
    std::vector<uint32_t> both;
    for (uint32_t recID : list.members_) {
      if (recID <= bitCount_ && probe.IsIncluded(recID)) both.push_back(recID);
    }
    BecomeList(std::move(both));
    return;
  }
  uint32_t n = std::min(WordCount(), other.WordCount());
  for (uint32_t w = 0; w < n; ++w) words_[w] &= other.words_[w];
  // Words that the shorter set does not have count as empty, so nothing in them can be common to
  // both.
  for (uint32_t w = n; w < WordCount(); ++w) words_[w] = 0;
}

void KNL_BitSet::Subtract(const KNL_BitSet& other) {
  // A set subtracted from itself is settled first: the list branch below searches other.members_
  // while remove_if is moving entries, which must not be the same vector.
  if (&other == this) {
    BecomeList({});
    if (!sparse_) std::memset(words_, 0, byteLength_);
    return;
  }
  if (sparse_) {
    Normalize();
    members_.erase(std::remove_if(members_.begin(), members_.end(),
                                  [&other](uint32_t recID) { return other.IsIncluded(recID); }),
                   members_.end());
    return;
  }
  if (other.sparse_) {
    other.Normalize();
    for (uint32_t recID : other.members_) {
      if (recID > bitCount_) break;
      words_[(recID - 1) / 32] &= ~(1u << ((recID - 1) % 32));
    }
    return;
  }
  uint32_t n = std::min(WordCount(), other.WordCount());
  for (uint32_t w = 0; w < n; ++w) words_[w] &= ~other.words_[w];
}

// Reads words_ directly, so the set must not be in list form; both callers see to that.
void KNL_BitSet::NonZeroWords(uint32_t& first, uint32_t& end) const {
  first = end = 0;
  uint32_t w = 0;
  while (w < WordCount() && !words_[w]) ++w;
  if (w == WordCount()) return;
  first = w;
  end = WordCount();
  while (!words_[end - 1]) --end;
}

KNL_BitSet* KNL_BitSet::UnionOfSets(const KNL_BitSet& a, const KNL_BitSet& b) {
  auto* result = new KNL_BitSet(std::max(a.bitCount_, b.bitCount_));
  // A result of 4096 bits or more starts as a list without words, so it goes through Unite even
  // when both sources hold bits. The loop over words below thus serves small sets only.
  if (a.sparse_ || b.sparse_ || result->sparse_) {
    try {
      result->Unite(a);
      result->Unite(b);
    } catch (...) {
      delete result;
      throw;
    }
    return result;
  }
  uint32_t firstA, endA, firstB, endB;
  a.NonZeroWords(firstA, endA);
  b.NonZeroWords(firstB, endB);
  // An empty set reports 0 for both ends, and its 0 must not pull the start down: with a empty and
  // b spanning words 5 to 9, the loop begins at 5.
  uint32_t first = endA == 0 ? firstB : (endB == 0 ? firstA : std::min(firstA, firstB));
  uint32_t end = std::max(endA, endB);
  for (uint32_t w = first; w < end; ++w) {
    result->words_[w] = (w < a.WordCount() ? a.words_[w] : 0) | (w < b.WordCount() ? b.words_[w] : 0);
  }
  return result;
}

KNL_BitSet* KNL_BitSet::IntersectionOfSets(const KNL_BitSet& a, const KNL_BitSet& b) {
  auto* result = new KNL_BitSet(std::min(a.bitCount_, b.bitCount_));
  if (a.sparse_ || b.sparse_) {
    const KNL_BitSet& list = a.sparse_ ? a : b;
    const KNL_BitSet& probe = a.sparse_ ? b : a;
    list.Normalize();
    for (uint32_t recID : list.members_) {
      // Ascending order allows the stop here, and it also lets Include append to a listed result
      // without unsettling its order.
      if (recID > result->bitCount_) break;
      if (probe.IsIncluded(recID)) result->Include(recID);
    }
    return result;
  }
  // The loop below writes words_ directly, which a large new result does not have yet.
  if (result->sparse_) result->Densify();
  uint32_t firstA, endA, firstB, endB;
  a.NonZeroWords(firstA, endA);
  b.NonZeroWords(firstB, endB);
  uint32_t end = std::min({endA, endB, result->WordCount()});
  // No ClearTail is needed: above the smaller n one of the two sources has no bits, so the AND
  // leaves none.
  for (uint32_t w = std::max(firstA, firstB); w < end; ++w) result->words_[w] = a.words_[w] & b.words_[w];
  return result;
}

uint32_t KNL_BitSet::FindUpFrom(uint32_t from) const {
  if (from == 0) from = 1;
  if (from > bitCount_) return 0;
  if (sparse_) {
    Normalize();
    auto it = std::lower_bound(members_.begin(), members_.end(), from);
    return it == members_.end() ? 0 : *it;
  }
  const uint8_t* bytes = GetData();
  uint32_t b = (from - 1) / 8;
  uint32_t v = bytes[b] & (0xFFu << ((from - 1) % 8));
  if (v) return RecIDOf(b, LowestBit(v));
  // Starts after the byte that was masked for from. At b = 4 with word 1 zero, b becomes 7 and the
  // loop's own step takes it to 8. Found bits are not compared with n, which relies on the tail
  // being clear.
  for (++b; b < byteLength_; ++b) {
    if (b % 4 == 0 && !words_[b / 4]) {
      b += 3;  // a zero word is skipped whole
      continue;
    }
    if (bytes[b]) return RecIDOf(b, LowestBit(bytes[b]));
  }
  return 0;
}

uint32_t KNL_BitSet::FindDownFrom(uint32_t from) const {
  if (from == 0 || bitCount_ == 0) return 0;
  from = std::min(from, bitCount_);
  if (sparse_) {
    Normalize();
    auto it = std::upper_bound(members_.begin(), members_.end(), from);
    return it == members_.begin() ? 0 : *(it - 1);
  }
  const uint8_t* bytes = GetData();
  uint32_t b = (from - 1) / 8;
  uint32_t v = bytes[b] & (0xFFu >> (7 - (from - 1) % 8));
  if (v) return RecIDOf(b, HighestBit(v));
  // The test comes before the decrement, so byte 0 is still looked at and the unsigned b ends the
  // loop properly. At b = 7 with word 1 zero, b drops to 4 and the next round looks at byte 3.
  while (b-- > 0) {
    if (b % 4 == 3 && !words_[b / 4]) {
      b -= 3;  // a zero word is skipped whole
      continue;
    }
    if (bytes[b]) return RecIDOf(b, HighestBit(bytes[b]));
  }
  return 0;
}

// ---------------------------------------------------------------- KNL_ArraySet

KNL_ArraySet::KNL_ArraySet(uint32_t capacity) {
  if (capacity) Reallocate(capacity);
}

KNL_ArraySet::KNL_ArraySet(const KNL_BitSet& members) {
  const uint32_t n = members.Count();
  if (n == 0) return;
  // Every entry is written: no zeros first.
  data_ = new uint32_t[n];
  capacity_ = n;
  count_ = members.CopyMembers(data_);
  // CopyMembers can write fewer entries than Count() announced if bits above n were set; the rest
  // must read as 0 for SetCount.
  std::fill(data_ + count_, data_ + capacity_, 0u);
  sorted_ = count_ > 0;
}

KNL_ArraySet::~KNL_ArraySet() { delete[] data_; }

KNL_SetIterator* KNL_ArraySet::NewIterator() const { return new KNL_ArraySetIterator(*this); }

// The new array is filled before the old one is freed, so a failed allocation leaves the set
// unchanged. A smaller capacity cuts the count, and sorted_ may stay, since the front part of a
// sorted array is sorted.
void KNL_ArraySet::Reallocate(uint32_t capacity) {
  auto* fresh = new uint32_t[capacity]();
  uint32_t keep = std::min(count_, capacity);
  if (keep) std::memcpy(fresh, data_, keep * sizeof(uint32_t));
  delete[] data_;
  data_ = fresh;
  capacity_ = capacity;
  count_ = keep;
}

// Computed in 64 bits so that doubling cannot wrap; the result is cut to UINT32_MAX at the end. A
// capacity of 100 with 350 needed goes through 200 to 400.
void KNL_ArraySet::Grow(uint64_t needed) {
  if (needed <= capacity_) return;
  if (needed > UINT32_MAX) ThrowKernelError(KNL_ERR_NO_RAM);
  uint64_t capacity = capacity_ ? capacity_ : 100;
  while (capacity < needed) capacity *= 2;
  Reallocate(static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX)));
}

void KNL_ArraySet::Push(uint32_t recID) {
  Grow(uint64_t{count_} + 1);
  data_[count_++] = recID;
  // The flag is dropped without comparing, even when the new entry happens to keep the order. Sort
  // sets it again.
  sorted_ = false;
}

// recIDs must not point into this set's own array, which Grow may free before the copy is made.
void KNL_ArraySet::Append(const uint32_t* recIDs, uint32_t k) {
  if (!recIDs || k == 0) return;
  Grow(uint64_t{count_} + k);
  std::memcpy(data_ + count_, recIDs, k * sizeof(uint32_t));
  count_ += k;
  sorted_ = false;
}

void KNL_ArraySet::AppendReversed(const uint32_t* recIDs, uint32_t k) {
  if (!recIDs || k == 0) return;
  Grow(uint64_t{count_} + k);
  for (uint32_t i = 0; i < k; ++i) data_[count_ + i] = recIDs[k - 1 - i];
  count_ += k;
  sorted_ = false;
}

void KNL_ArraySet::RemoveAt(uint32_t position, uint32_t k) {
  if (position == 0 || position > count_ || k == 0) return;
  // With 5 entries, position 2 and k = 10, k becomes 4 and one entry stays. With k = 2, the last
  // two entries move down. Closing the gap keeps the order, so sorted_ still holds.
  k = std::min(k, count_ - position + 1);
  std::memmove(data_ + position - 1, data_ + position - 1 + k, (count_ - (position - 1) - k) * sizeof(uint32_t));
  count_ -= k;
}

void KNL_ArraySet::Reserve(uint32_t capacity) {
  if (capacity) {
    Reallocate(capacity);
    return;
  }
  delete[] data_;
  data_ = nullptr;
  count_ = capacity_ = 0;
}

void KNL_ArraySet::SetCount(uint32_t k) {
  k = std::min(k, capacity_);
  // Entries newly taken in may be in any order, while a cut leaves the order intact.
  if (k > count_) sorted_ = false;
  count_ = k;
}

void KNL_ArraySet::Sort() {
  if (sorted_ || count_ == 0) return;
  // The second argument is the last entry itself, not one past it, which is why an empty set must
  // have returned already.
  SortRecordNumbers(data_, data_ + count_ - 1);
  sorted_ = true;
}

bool KNL_ArraySet::Contains(uint32_t recID) const {
  if (count_ == 0) return false;
  if (sorted_) {
    uint32_t at = LowerBound(recID, data_, count_);
    return at < count_ && data_[at] == recID;
  }
  return std::find(data_, data_ + count_, recID) != data_ + count_;
}

// Answers the array itself when it is sorted or has fewer than two entries, with copy null.
// Otherwise the result is copy, which the caller must delete[]; callers hand it to a unique_ptr at
// once, before anything else can throw.
const uint32_t* KNL_ArraySet::SortedEntries(uint32_t*& copy) const {
  copy = nullptr;
  if (sorted_ || count_ < 2) return data_;
  copy = new uint32_t[count_];
  std::memcpy(copy, data_, count_ * sizeof(uint32_t));
  SortRecordNumbers(copy, copy + count_ - 1);
  return copy;
}

KNL_ArraySet* KNL_ArraySet::Intersection(const KNL_ArraySet* other) const {
  if (!other) return nullptr;
  uint32_t *copyA, *copyB;
  const uint32_t* a = SortedEntries(copyA);
  std::unique_ptr<uint32_t[]> ownA(copyA);
  const uint32_t* b = other->SortedEntries(copyB);
  std::unique_ptr<uint32_t[]> ownB(copyB);
  // The smaller count is room enough, because each match uses up one entry on both sides. The loop
  // can therefore write data_ without Grow.
  auto result = std::make_unique<KNL_ArraySet>(std::min(count_, other->count_));
  uint32_t i = 0, j = 0;
  while (i < count_ && j < other->count_) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      // Equal entries are matched in pairs: {3, 3, 5} and {3, 5} give {3, 5}, while {3, 3} with
      // itself gives {3, 3}.
      result->data_[result->count_++] = a[i];
      ++i, ++j;
    }
  }
  result->sorted_ = true;
  return result.release();
}

KNL_ArraySet* KNL_ArraySet::Union(const KNL_ArraySet* other) const {
  if (!other) return nullptr;
  uint64_t capacity = uint64_t{count_} + other->count_;
  if (capacity > UINT32_MAX) ThrowKernelError(KNL_ERR_NO_RAM);
  uint32_t *copyA, *copyB;
  const uint32_t* a = SortedEntries(copyA);
  std::unique_ptr<uint32_t[]> ownA(copyA);
  const uint32_t* b = other->SortedEntries(copyB);
  std::unique_ptr<uint32_t[]> ownB(copyB);
  auto result = std::make_unique<KNL_ArraySet>(static_cast<uint32_t>(capacity));
  uint32_t i = 0, j = 0;
  while (i < count_ || j < other->count_) {
    uint32_t next;
    // The order of the tests keeps both indexes in range: b[j] is read only while j is below its
    // count, and a[i] likewise. {1, 4} and {4, 6} give 1, then 4 once for both sides, then 6.
    if (j == other->count_ || (i < count_ && a[i] < b[j])) {
      next = a[i++];
    } else if (i == count_ || b[j] < a[i]) {
      next = b[j++];
    } else {
      next = a[i];
      ++i, ++j;
    }
    result->data_[result->count_++] = next;
  }
  result->sorted_ = true;
  return result.release();
}

// ---------------------------------------------------------------- iterators

bool KNL_BitSetIterator::OnListed() const {
  if (!set_.IsSparse()) return false;
  set_.Normalize();
  return listed_ < set_.members_.size() && set_.members_[listed_] == current_;
}

uint32_t KNL_BitSetIterator::GetValue() const {
  if (OnListed()) return current_;
  return set_.IsIncluded(current_) ? current_ : 0;
}

// Callers must have normalized the list, or entry k would not be the k-th member.
bool KNL_BitSetIterator::MoveToListed(size_t k) {
  if (k >= set_.members_.size()) return false;
  listed_ = k;
  current_ = set_.members_[k];
  return true;
}

bool KNL_BitSetIterator::MoveTo(uint32_t recID) {
  // The searches answer 0 for no member, which becomes false here with the position untouched.
  if (recID == 0) return false;
  current_ = recID;
  return true;
}

bool KNL_BitSetIterator::First() {
  if (set_.IsSparse()) {
    set_.Normalize();
    return MoveToListed(0);
  }
  return MoveTo(set_.FindUpFrom(1));
}

bool KNL_BitSetIterator::Last() {
  if (set_.IsSparse()) {
    set_.Normalize();
    return !set_.members_.empty() && MoveToListed(set_.members_.size() - 1);
  }
  return MoveTo(set_.FindDownFrom(set_.GetBitCount()));
}

bool KNL_BitSetIterator::Next() {
  // Also keeps current_ + 1 from wrapping to 0, which FindUpFrom would take as a search from RecID
  // 1.
  if (current_ >= set_.GetBitCount()) return false;
  // In the list form the next member follows the one the walk stands on.
  if (OnListed()) return MoveToListed(listed_ + 1);
  return MoveTo(set_.FindUpFrom(current_ + 1));
}

bool KNL_BitSetIterator::Prev() {
  if (current_ <= 1) return false;
  if (OnListed()) return listed_ > 0 && MoveToListed(listed_ - 1);
  return MoveTo(set_.FindDownFrom(current_ - 1));
}

// Sets current_ but not listed_, so in the list form later steps may go by search until First or
// Last sets the shortcut again.
bool KNL_BitSetIterator::GoToNth(uint32_t k) { return MoveTo(set_.GetNth(k)); }

bool KNL_BitSetIterator::GoTo(uint32_t recID) {
  if (recID > set_.GetBitCount()) return false;
  return MoveTo(recID);
}

uint32_t KNL_ArraySetIterator::GetValue() const { return set_.GetAt(position_); }

bool KNL_ArraySetIterator::MoveTo(uint32_t position) {
  // Refusing 0 covers Prev from the first entry and Last on an empty set, both of which arrive
  // here as position 0.
  if (position == 0 || position > set_.Count()) return false;
  position_ = position;
  return true;
}

bool KNL_ArraySetIterator::First() { return MoveTo(1); }

bool KNL_ArraySetIterator::Last() { return MoveTo(set_.Count()); }

bool KNL_ArraySetIterator::Next() { return MoveTo(position_ + 1); }

bool KNL_ArraySetIterator::Prev() { return MoveTo(position_ - 1); }

bool KNL_ArraySetIterator::GoToNth(uint32_t k) { return MoveTo(k); }
