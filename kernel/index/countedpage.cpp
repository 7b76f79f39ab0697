// The counted page of indexes with duplicate keys and the string page that
// reuses it with entries of variable length.
#include <algorithm>
#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/index/keyfield.h"
#include "kernel/index/indexpage.h"
#include "kernel/index/sortmap.h"
#include "kernel/base/utils.h"

namespace {

// Stores each key once per page with the number of its RecIDs: entries grow upwards from the
// header, RecIDs downwards from the page's end. An entry does not say where its RecIDs start; the
// counts before it add up to that index. A key that outgrows its page becomes a run, pages holding
// this one key and marked in the inventory, and most steps treat those apart. Finding a page and
// then a key sets current_ and found_, on which the presence test and the insert rely. String
// pages reuse all this but keep the entries' size in the header.
constexpr uint32_t kCountedHeader = 4;
// Behind the key count and the RecID count, the string header has two more 16-bit words: the last
// entry's offset, counted from the header's end, and the bytes used by all entries.
constexpr uint32_t kStringHeader = 8;
// Bytes of the string key at the offset: its length byte and its text.
inline uint32_t StringKeyLength(const uint8_t* page, uint32_t offset) { return page[offset] + 1u; }

uint32_t Get16Of(const uint8_t* page, uint32_t offset) { return GetLE16(page + offset); }
// Only the low 16 bits are stored, so counts and offsets must stay below 65536.
void Put16Of(uint8_t* page, uint32_t offset, uint32_t value) {
  PutLE16(page + offset, static_cast<uint16_t>(value));
}

}  // namespace

// ================================================================ KNL_CountedPage

KNL_CountedPage::KNL_CountedPage(KNL_PagedIndex* index, uint32_t headerSize)
    : KNL_IndexPage(index, headerSize), current_(headerSize) {}

KNL_CountedPage::~KNL_CountedPage() {
  try {
    Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

// Another page's bytes make the old position meaningless, so it goes back to the first entry with
// nothing found.
void KNL_CountedPage::SetData(uint8_t* bytes) {
  KNL_IndexPage::SetData(bytes);
  current_ = headerSize_;
  found_ = false;
}

// current_ is an offset and not an address, so it stays usable when the same page's bytes lie
// elsewhere.
void KNL_CountedPage::SetDataKeepPosition(uint8_t* bytes) { KNL_IndexPage::SetData(bytes); }

uint32_t KNL_CountedPage::Get16At(uint32_t offset) { return Get16Of(Bytes(), offset); }

void KNL_CountedPage::Put16At(uint32_t offset, uint32_t value) { Put16Of(Bytes(), offset, value); }

// Index 0 is the last word of the page: with 4096 bytes it lies at 4092, and index 2 at 4084.
uint32_t KNL_CountedPage::RecIDWordAt(const uint8_t* page, uint32_t index) const {
  return GetLE32(page + GetPageSize() - 4 * (index + 1));
}

void KNL_CountedPage::PutRecIDWordAt(uint8_t* page, uint32_t index, uint32_t value) const {
  PutLE32(page + GetPageSize() - 4 * (index + 1), value);
}

uint32_t KNL_CountedPage::RecIDAt(uint32_t index) { return RecIDWordAt(Bytes(), index); }

void KNL_CountedPage::AppendRecIDs(uint32_t from, uint32_t to, std::vector<uint32_t>& out) {
  // The RecIDs lie from the page's end backwards: the words are read in a row.
  const uint32_t recIDs = RecIDWords();
  // The range from (included) to (excluded) is cut to the RecIDs the page has, and an empty range
  // leaves the vector alone.
  to = std::min(to, recIDs);
  if (from >= to) return;
  const uint8_t* page = Bytes();
  const size_t at = out.size();
  out.resize(at + (to - from));
  for (uint32_t i = from; i < to; ++i) out[at + (i - from)] = RecIDWordAt(page, i);
}

// Capped by the space behind the header, so a damaged count cannot lead to words in front of it.
uint32_t KNL_CountedPage::RecIDWordsOf(const uint8_t* page) const {
  return std::min(Get16Of(page, 2), (GetPageSize() - headerSize_) / 4);
}

// Calls visit with the offset and key length of each entry in page order. It ends silently at the
// first entry that would run into the RecIDs, so a caller may see fewer entries than the header
// claims; CheckPage compares the two.
template <class Visit>
void KNL_CountedPage::WalkEntries(const uint8_t* page, Visit&& visit) {
  const uint32_t keys = Get16Of(page, 0);
  const uint32_t limit = GetPageSize() - 4 * RecIDWordsOf(page);
  uint32_t offset = headerSize_;
  for (uint32_t i = 0; i < keys; ++i) {
    // The smallest entry has one key byte and four count bytes. Testing for five makes sure that a
    // string's length byte may be read.
    if (offset + 5 > limit) break;
    // The only pages of keys of their own lengths are those of string keys.
    const uint32_t keyLength = fixedKeys_ ? keySize_ : StringKeyLength(page, offset);
    const uint32_t entrySize = keyLength + 4;
    if (offset + entrySize > limit) break;
    visit(offset, keyLength);
    offset += entrySize;
  }
}

// ---------------------------------------------------------------- ranks

uint32_t KNL_CountedPage::WriteRanksTo(KNL_RankWriter& ranks, uint32_t firstRank) {
  // next is the rank for the next new key and written the last one given; firstRank - 1 means that
  // none has been given yet, and is returned if there are no entries.
  uint32_t next = firstRank;
  uint32_t written = firstRank - 1;
  const uint32_t pages = LastLogicalPage();
  KNL_SM* const keeper = ranks.GetValueKeeper();
  std::vector<uint32_t> recIDs;
  std::vector<uint32_t> counts;
  KNL_PageWalkAhead ahead(GetFile(), pages);
  for (uint32_t page = 1; page <= pages; ++page) {
    // A page that continues a run repeats the key of the page before, so its first entry must not
    // get a rank of its own.
    const bool continues = KNL_PageWalkAhead::ContinuesRun(ahead.Next(page));
    GoTo(page);
    const uint8_t* bytes = Bytes();
    // The entries as far as they lie within the page (a loaded page is
    // sound, so that is all of them).
    counts.clear();
    uint64_t total = 0;
    uint32_t end = headerSize_;  // past the last entry
    WalkEntries(bytes, [&](uint32_t offset, uint32_t keyLength) {
      const uint32_t count = GetLE32(bytes + offset + keyLength);
      counts.push_back(count);
      total += count;
      end = offset + keyLength + 4;
    });
    if (counts.empty()) continue;
    // The counts must not ask for more RecIDs than the page has, or the copy below would read
    // entry bytes as RecIDs.
    if (total > RecIDWordsOf(bytes)) ThrowError(KNL_ERR_INDEX_CORRUPTED);
    // The page's RecIDs at once, in index order (they lie from the page's
    // end backwards): writing the ranks may move the page's block.
    recIDs.resize(total);
    for (uint32_t i = 0; i < total; ++i) {
      recIDs[i] = RecIDWordAt(bytes, i);
      // The RecIDs' ranks lie apart: their places come in while the entries
      // are handed on.
      ranks.Prefetch(recIDs[i]);
    }
    // A map that keeps values takes a page of text keys' entries, which lie
    // one after the other, in one piece.
    if (keeper && fixedKeys_) keeper->DropValues();
    if (keeper && !fixedKeys_) {
      keeper->AddEntries(bytes + headerSize_, end - headerSize_, recIDs.data(), static_cast<uint32_t>(total));
    }
    const uint32_t* ids = recIDs.data();
    for (uint32_t i = 0; i < counts.size(); ++i) {
      // With A and B on page 1, C starting a run on page 2 and continuing on page 3, the ranks
      // from 1 are A 1, B 2, C 3, and page 3 stays at 3. The second condition gives a rank even if
      // the very first entry is marked as a continuation.
      if (!(continues && i == 0) || written < firstRank) written = next++;
      // Ranks are counted even if none are taken, so the returned number is right in both cases.
      if (!ranks.TakesRanks()) continue;
      for (uint32_t j = 0; j < counts[i]; ++j) ranks.Put(*ids++, written);
    }
  }
  return written;
}

// ---------------------------------------------------------------- the shape of an entry

uint32_t KNL_CountedPage::KeyLength(const uint8_t*, uint32_t) { return keySize_; }

// Keys of one length need no walk: ten keys of 8 bytes take 10 * (8 + 4) = 120 bytes.
uint32_t KNL_CountedPage::EntriesBytes(const uint8_t* page) { return (keySize_ + 4) * Get16Of(page, 0); }

// Offset from the start of the page; without keys it is the place where the first entry would go.
uint32_t KNL_CountedPage::LastEntry(const uint8_t* page) {
  uint32_t keys = Get16Of(page, 0);
  return keys ? headerSize_ + (keys - 1) * (keySize_ + 4) : headerSize_;
}

uint32_t KNL_CountedPage::NewKeyLength() { return keySize_; }

// The count follows the key directly. For strings the key's length byte must already be in place,
// which holds for SetCountOf as well.
uint32_t KNL_CountedPage::CountOf(const uint8_t* page, uint32_t offset) {
  return GetLE32(page + offset + KeyLength(page, offset));
}

void KNL_CountedPage::SetCountOf(uint8_t* page, uint32_t offset, uint32_t count) {
  PutLE32(page + offset + KeyLength(page, offset), count);
}

void KNL_CountedPage::SwapHeader(uint8_t* page) {
  SwapU16(page);
  SwapU16(page + 2);
}

// Opens a cleared gap for a key and its count at current_. It takes the end of the entries from
// the header, so the caller raises the key count only afterwards.
void KNL_CountedPage::OpenKeySlot(uint32_t keyBytes) {
  uint8_t* page = Bytes();
  uint32_t room = keyBytes + 4;
  uint32_t end = headerSize_ + EntriesBytes(page);
  std::memmove(page + current_ + room, page + current_, end - current_);
  std::memset(page + current_, 0, room);
}

// Removes the entry at current_ and clears the bytes left over at the end. It must run before the
// key count is lowered, because the old end is computed from it.
void KNL_CountedPage::CloseKeySlot() {
  uint8_t* page = Bytes();
  uint32_t size = EntrySize(page, current_);
  uint32_t end = headerSize_ + EntriesBytes(page);
  std::memmove(page + current_, page + current_ + size, end - current_ - size);
  std::memset(page + end - size, 0, size);
}

// Notes for each entry the index of its first RecID, the sum of the counts before it: counts 3, 1,
// 2 give 0, 3, 4.
void KNL_CountedPage::ListEntriesOf(const uint8_t* page, std::vector<KNL_PageEntry>& entries) {
  entries.clear();
  uint32_t first = 0;
  WalkEntries(page, [&](uint32_t offset, uint32_t keyLength) {
    const uint32_t count = GetLE32(page + offset + keyLength);
    entries.push_back({offset, count, first});
    first += count;
  });
}

void KNL_CountedPage::ListEntries(std::vector<KNL_PageEntry>& entries) { ListEntriesOf(Bytes(), entries); }

bool KNL_CountedPage::ShapeIsSound() {
  // Uses the uncapped header values with 64-bit sums, so that large damaged numbers cannot wrap
  // into range. The entries must end exactly where the header says, their counts must add up to
  // the RecID count, and the last entry must be where LastEntry puts it.
  const uint8_t* page = Data();
  const uint32_t size = GetPageSize();
  const uint32_t keys = Get16Of(page, 0);
  const uint32_t recIDs = Get16Of(page, 2);
  if (headerSize_ + 4ull * recIDs > size) return false;
  const uint64_t end = headerSize_ + static_cast<uint64_t>(EntriesBytes(page));
  if (end > size - 4ull * recIDs) return false;
  uint64_t offset = headerSize_;
  uint64_t last = headerSize_;
  uint64_t total = 0;
  for (uint32_t i = 0; i < keys; ++i) {
    // The length byte of a string key must lie inside the entries first.
    if (offset >= end) return false;
    const uint32_t at = static_cast<uint32_t>(offset);
    const uint64_t next = offset + EntrySize(page, at);
    // The entry must end within the entries before its count is read.
    if (next > end) return false;
    total += CountOf(page, at);
    last = offset;
    offset = next;
  }
  return offset == end && total == recIDs && LastEntry(page) == last;
}

uint32_t KNL_CountedPage::FreeBytes() {
  uint8_t* page = Bytes();
  // Entries and RecIDs grow towards each other; if they already overlap, the answer is 0 and not a
  // wrapped number.
  uint64_t used = headerSize_ + static_cast<uint64_t>(EntriesBytes(page)) + 4ull * Get16Of(page, 2);
  return used >= GetPageSize() ? 0 : static_cast<uint32_t>(GetPageSize() - used);
}

// A key already on the page needs only the four bytes of a RecID; a new one needs its bytes, a
// count and a RecID, so 16 for a key of 8 bytes. Since found_ decides, the search must have run
// first.
uint32_t KNL_CountedPage::RoomNeeded() {
  if (IsRunPage(GetLogicalPage()) || found_) return 4;
  return NewKeyLength() + 8;
}

void KNL_CountedPage::CopyFirstKey(std::vector<uint8_t>& key) {
  uint8_t* page = Bytes();
  uint32_t length = KeyLength(page, headerSize_);
  key.assign(page + headerSize_, page + headerSize_ + length);
}

// ---------------------------------------------------------------- byte order

void KNL_CountedPage::ToNative() {
  uint8_t* page = Data();
  if (!page) return;
  SwapHeader(page);  // the counts must be readable before the entries are walked
  SwapEntries(page, true);
}

void KNL_CountedPage::ToFileOrder() {
  uint8_t* page = Data();
  if (!page) return;
  // The reverse order of ToNative: the header stays readable until the entries are done.
  SwapEntries(page, false);
  SwapHeader(page);
}

// Swaps each entry's key and RecID count and the RecIDs at the end of the
// page; the header must be in machine order. Entries that run into the RecIDs
// (a damaged page) are left as they are.
void KNL_CountedPage::SwapEntries(uint8_t* page, bool toNative) {
  const uint32_t size = GetPageSize();
  const uint32_t keys = Get16Of(page, 0);
  const uint32_t recIDs = std::min(Get16Of(page, 2), (size - headerSize_) / 4);
  uint32_t offset = headerSize_;
  for (uint32_t i = 0; i < keys; ++i) {
    if (offset + 5 > size - 4 * recIDs) break;
    uint32_t length = KeyLength(page, offset);
    if (offset + length + 4 > size - 4 * recIDs) break;
    if (toNative) {
      KeyToNative(page + offset);
    } else {
      KeyToFileOrder(page + offset);
    }
    SwapU32(page + offset + length);
    offset += length + 4;
  }
  // The RecIDs are swapped even if the walk over the entries ended early, as their place depends
  // on the header alone.
  for (uint32_t i = 0; i < recIDs; ++i) SwapU32(page + size - 4 * (i + 1));
}

// ---------------------------------------------------------------- comparisons

int16_t KNL_CountedPage::CompareWithKey() {
  uint8_t* page = Bytes();
  if (Get16Of(page, 0) == 0) return 0;
  // A negative comparison means that the value sorts before the key at that offset.
  int32_t first = CompareKeyAt(headerSize_);
  // A search for a run's key ends on the run's last page.
  if (IsRunPage(GetLogicalPage())) return first < 0 ? -1 : 1;
  if (first <= 0) return first < 0 ? -1 : 0;
  // A value between the first and last key belongs to this page even if no entry has it.
  return CompareKeyAt(LastEntry(Bytes())) > 0 ? 1 : 0;
}

int16_t KNL_CountedPage::ComparePosition() {
  // Places key and RecID together. -10 and 10 mean that the value sorts before or after the page's
  // keys; -1 and 1 mean that the only key matches but recID_ lies before or after its RecIDs; 0
  // means that the pair belongs here.
  uint8_t* page = Bytes();
  uint32_t keys = Get16Of(page, 0);
  if (keys == 0) return 0;
  int32_t first = CompareKeyAt(headerSize_);
  if (first < 0) return -10;
  if (keys == 1) {
    if (first > 0) return 10;
    uint32_t recIDs = Get16Of(Bytes(), 2);
    // The page has the key but no RecIDs to compare with, so it takes any RecID.
    if (recIDs == 0) return 0;
    if (recID_ > RecIDAt(recIDs - 1)) return 1;
    // Only a later page of a run sends a smaller RecID back: the key's
    // RecIDs start on the run's first page or on this page of one key.
    const uint32_t current = GetLogicalPage();
    if (recID_ < RecIDAt(0) && IsRunPage(current) && !IsRunStart(current)) return -1;
    return 0;
  }
  if (first == 0) return 0;
  return CompareKeyAt(LastEntry(Bytes())) > 0 ? 10 : 0;
}

// ---------------------------------------------------------------- finding pages and keys

void KNL_CountedPage::MoveBackInRun() {
  // Expects the current page to be in a run of the searched key and goes to the page of that run,
  // between its start and the current page, whose RecIDs enclose recID_.
  const uint32_t page = GetLogicalPage();
  uint32_t start = index_->GetInventory().LastRunStart(page);
  // Without a usable start only the current page is considered.
  if (start == 0 || start > page) start = page;
  // The last page of the run whose first RecID is not above the RecID.
  uint32_t lo = start;
  uint32_t hi = page;
  while (lo < hi) {
    // Rounded up because lo is set to middle: with lo 4 and hi 5, rounding down would try page 4
    // again and again.
    uint32_t middle = lo + (hi - lo + 1) / 2;
    GoTo(middle);
    // A page without RecIDs has no first one to read and counts as not above.
    if (Get16At(2) == 0 || RecIDAt(0) <= recID_) {
      lo = middle;
    } else {
      hi = middle - 1;
    }
  }
  // The last page tried need not be the answer, so the result is made current here.
  GoTo(lo);
}

void KNL_CountedPage::SettleAtRun() {
  // Called when a search ended on a run page. If the run has the searched key, nothing changes;
  // otherwise the value gets the next page if that can take it, or a fresh page beside the run.
  const uint32_t page = GetLogicalPage();
  int32_t side = CompareFirstKey();
  if (side == 0) return;
  // A run's pages never take another key: a fresh page before or after it.
  if (side < 0) {
    NewPageAt(page);
  } else if (page == position_.last) {
    NewPageAt(page + 1);
  } else {
    GoTo(page + 1);
    // Only a following run whose key lies above the value bars the way; then the fresh page goes
    // between the two runs.
    if (!IsRunPage(page + 1) || CompareFirstKey() >= 0) return;
    NewPageAt(page + 1);
  }
  found_ = false;
  current_ = headerSize_;
}

void KNL_CountedPage::FindInsertPage() {
  // Tries the current page first, so inserts that stay close together need no search. Where the
  // page does not fit, the side found by ComparePosition narrows the range to be searched.
  const uint32_t first = position_.first;
  const uint32_t last = position_.last;
  const uint32_t current = GetLogicalPage();
  bool searched = true;
  if (first < last && current >= first && current <= last) {
    GoTo(current);
    int16_t side = ComparePosition();
    if (side == 10 && IsRunPage(current)) {
      // The value sorts after the run's key.
      if (current == last) {
        // A run at the end of the segment has no page behind it that could take a larger key.
        NewPageAt(last + 1);
        found_ = false;
        current_ = headerSize_;
        return;
      }
      SearchPageRange(std::min(current + 1, last), last);
    } else if (side == 0 || (side > 0 && current == last)) {
      searched = false;
    } else if (side < 0) {
      // The max keeps the range from ending before the segment's first page.
      SearchPageRange(first, std::max(first, current - 1));
    } else {
      SearchPageRange(current, last);
    }
  } else {
    SearchPageRange(first, last);
  }
  // Only a search can end on a run of another key. Without one, a run page was kept because its
  // key matched.
  if (searched && IsRunPage(GetLogicalPage())) SettleAtRun();
  if (IsRunPage(GetLogicalPage())) {
    // The RecID belongs on one particular page of the run, and a pair that exists already is
    // noticed only there.
    MoveBackInRun();
    found_ = true;
    current_ = headerSize_;
  }
}

void KNL_CountedPage::FindSearchPage() {
  FramedSearch(false);
  // Outside a run the entry is left for FindInPage to find.
  if (!IsRunPage(GetLogicalPage())) return;
  if (CompareFirstKey() == 0) {
    MoveBackInRun();
    found_ = true;
  } else {
    found_ = false;
  }
  current_ = headerSize_;
}

// Finds the first key not below the value. With 4-byte keys 10, 20, 30 and a header of 4, the
// value 20 gives lo 1 and current_ 4 + 1 * 8 = 12; the value 40 gives lo 3 and current_ 28, the
// end of the entries, where it would be inserted.
bool KNL_CountedPage::FindInPageByBinarySearch() {
  uint8_t* page = Bytes();
  const uint32_t keys = Get16Of(page, 0);
  const uint32_t entrySize = keySize_ + 4;
  uint32_t lo = 0;
  uint32_t hi = keys;
  while (lo < hi) {
    uint32_t middle = lo + (hi - lo) / 2;
    if (CompareKeyAt(headerSize_ + middle * entrySize) <= 0) {
      hi = middle;
    } else {
      lo = middle + 1;
    }
  }
  current_ = headerSize_ + lo * entrySize;
  // Behind the last entry there is no key, so lo is tested before the comparison.
  found_ = lo < keys && CompareKeyAt(current_) == 0;
  return found_;
}

// On a run page no key is compared: the page must already have been chosen for the value's key.
bool KNL_CountedPage::FindInPage() {
  if (IsRunPage(GetLogicalPage())) {
    found_ = true;
    current_ = headerSize_;
    return true;
  }
  if (Get16At(0) == 0) {
    found_ = false;
    current_ = headerSize_;
    return false;
  }
  return FindInPageByBinarySearch();
}

// Adds up the counts of the entries before current_. With counts 3, 1, 2 and current_ at the third
// entry the result is 4.
uint32_t KNL_CountedPage::RecIDIndexOfCurrent() {
  const uint8_t* page = Bytes();
  const uint32_t keys = Get16Of(page, 0);
  const uint32_t end = headerSize_ + EntriesBytes(page);
  uint32_t offset = headerSize_;
  uint32_t index = 0;
  for (uint32_t i = 0; i < keys && offset < current_ && offset < end; ++i) {
    const uint32_t keyLength = fixedKeys_ ? keySize_ : KeyLength(page, offset);
    index += GetLE32(page + offset + keyLength);
    offset += keyLength + 4;
  }
  // If the entries end before current_ is reached, the index behind the last RecID is returned.
  return offset < current_ ? RecIDWords() : index;
}

// Finds the place for recID_ among the RecIDs of one key, which are ascending. A RecID above the
// last one is answered without a search, and a count of 0 is tested first because there is no last
// one to read.
uint32_t KNL_CountedPage::FindRecIDSlot(uint32_t first, uint32_t count) {
  if (count == 0 || RecIDAt(first + count - 1) < recID_) return first + count;
  uint32_t lo = first;
  uint32_t hi = first + count;
  while (lo < hi) {
    uint32_t middle = lo + (hi - lo) / 2;
    if (RecIDAt(middle) < recID_) {
      lo = middle + 1;
    } else {
      hi = middle;
    }
  }
  return lo;
}

// Not found is reported as first + count, the index behind the key's RecIDs.
uint32_t KNL_CountedPage::FindRecID(uint32_t first, uint32_t count) {
  uint32_t slot = FindRecIDSlot(first, count);
  return slot < first + count && RecIDAt(slot) == recID_ ? slot : first + count;
}

// Relies on the page and on found_ and current_ as the search left them.
bool KNL_CountedPage::PairPresent() {
  if (IsRunPage(GetLogicalPage())) {
    uint32_t recIDs = RecIDWords();
    return FindRecID(0, recIDs) < recIDs;
  }
  if (!found_) return false;
  // A unique string index refuses a key it holds already.
  if (index_->IsUnique()) ThrowError(KNL_ERR_UNIQUE);
  uint32_t first = RecIDIndexOfCurrent();
  uint32_t count = CountOf(Bytes(), current_);
  return FindRecID(first, count) < first + count;
}

// ---------------------------------------------------------------- insert and remove

void KNL_CountedPage::InsertRecIDAt(uint32_t index) {
  uint8_t* page = Bytes();
  const uint32_t size = GetPageSize();
  const uint32_t recIDs = Get16Of(page, 2);
  // RecIDs from index on move towards the front of the page, as they are stored backwards. With
  // five RecIDs and index 2, the three words from size - 20 move to size - 24 and free the word at
  // size - 12.
  std::memmove(page + size - 4 * (recIDs + 1), page + size - 4 * recIDs, 4 * (recIDs - index));
  PutRecIDWordAt(page, index, recID_);
  Put16Of(page, 2, recIDs + 1);
}

void KNL_CountedPage::RemoveRecIDAt(uint32_t index) {
  uint8_t* page = Bytes();
  const uint32_t size = GetPageSize();
  const uint32_t recIDs = Get16Of(page, 2);
  // The reverse move: with five RecIDs and index 2, the two words from size - 20 move to size -
  // 16, and the word at size - 20 is cleared.
  std::memmove(page + size - 4 * (recIDs - 1), page + size - 4 * recIDs, 4 * (recIDs - 1 - index));
  PutLE32(page + size - 4 * recIDs, 0);
  Put16Of(page, 2, recIDs - 1);
}

void KNL_CountedPage::StartPage() {
  uint8_t* page = Bytes();
  Put16Of(page, 0, 1);
  Put16Of(page, 2, 1);
  current_ = headerSize_;
  uint32_t length = NewKeyLength();
  GetField()->GetRawValue(page + headerSize_);
  // The key must be written first, because a string's length, and with it the place of the count,
  // is read from the page.
  SetCountOf(page, headerSize_, 1);
  SetEntriesInfo(page, length + 4, 0);
  PutRecIDWordAt(page, 0, recID_);
  found_ = true;
  WritePage();
}

// Needs the position set by the search and enough room on the page. A pair that is already there
// returns before anything is changed; otherwise the key's count, the RecID words and the header's
// RecID count all grow by one.
void KNL_CountedPage::InsertAtCurrent() {
  uint32_t index = 0;
  if (IsRunPage(GetLogicalPage())) {
    uint32_t recIDs = RecIDWords();
    index = FindRecIDSlot(0, recIDs);
    if (index < recIDs && RecIDAt(index) == recID_) return;
    SetCountOf(Bytes(), headerSize_, CountOf(Bytes(), headerSize_) + 1);
  } else if (found_) {
    if (index_->IsUnique()) ThrowError(KNL_ERR_UNIQUE);
    uint32_t first = RecIDIndexOfCurrent();
    uint32_t count = CountOf(Bytes(), current_);
    index = FindRecIDSlot(first, count);
    if (index < first + count && RecIDAt(index) == recID_) return;
    SetCountOf(Bytes(), current_, count + 1);
  } else {
    index = RecIDIndexOfCurrent();
    uint32_t length = NewKeyLength();
    // The gap is opened while the header still has the old key count, from which the end of fixed
    // entries is computed.
    OpenKeySlot(length);
    uint8_t* page = Bytes();
    GetField()->GetRawValue(page + current_);
    SetCountOf(page, current_, 1);
    Put16Of(page, 0, Get16Of(page, 0) + 1);
    found_ = true;
  }
  InsertRecIDAt(index);
  WritePage();
}

void KNL_CountedPage::RemoveCurrent() {
  uint32_t index = 0;
  if (IsRunPage(GetLogicalPage())) {
    uint32_t recIDs = RecIDWords();
    // A run page is taken without comparing keys, so the key is verified here.
    if (CompareFirstKey() != 0) ThrowError(KNL_ERR_INDEX_CORRUPTED);
    index = FindRecID(0, recIDs);
    if (index >= recIDs) ThrowError(KNL_ERR_INDEX_CORRUPTED);
    // On a run page the entry stays even if its count falls to 0; only its RecIDs go.
    SetCountOf(Bytes(), headerSize_, CountOf(Bytes(), headerSize_) - 1);
  } else {
    // Searches the entry again instead of relying on an earlier position. Everything that can fail
    // comes before the first change.
    if (!FindInPage()) ThrowError(KNL_ERR_INDEX_CORRUPTED);
    uint32_t first = RecIDIndexOfCurrent();
    uint32_t count = CountOf(Bytes(), current_);
    index = FindRecID(first, count);
    if (index >= first + count) ThrowError(KNL_ERR_INDEX_CORRUPTED);
    if (count == 1) {
      // A key's last RecID takes the entry along. The slot is closed before the key count is
      // lowered, and index stays valid because the RecIDs have not moved yet.
      CloseKeySlot();
      Put16At(0, Get16At(0) - 1);
      found_ = false;
    } else {
      SetCountOf(Bytes(), current_, count - 1);
    }
  }
  RemoveRecIDAt(index);
  if (Get16At(2) == 0 && Get16At(0) == 0) SetEntriesInfo(Bytes(), 0, 0);
  WritePage();
}

// ---------------------------------------------------------------- split and merge

bool KNL_CountedPage::GoesAfterPage() {
  // Decides whether the value may go to a page behind this one: it must sort after the page, and
  // the page must be the segment's last, part of a run or hold a single key.
  const uint32_t page = GetLogicalPage();
  if (ComparePosition() <= 0) return false;
  return page == position_.last || IsRunPage(page) || Get16At(0) == 1;
}

void KNL_CountedPage::AddEmptyPage() {
  const uint32_t page = GetLogicalPage();
  if (Get16At(0) == 1) {
    // The key continues as a run.
    std::vector<uint8_t> key;
    // The key is copied out first, since NewPageAt makes another page current.
    CopyFirstKey(key);
    // A page that was alone until now becomes the start of the run; a page already in a run keeps
    // its mark.
    if (!IsRunPage(page)) index_->GetInventory().MarkRunStart(page);
    NewPageAt(page + 1, KNL_INV_IN_RUN);
    uint8_t* bytes = Bytes();
    Put16Of(bytes, 0, 1);
    Put16Of(bytes, 2, 0);
    std::memcpy(bytes + headerSize_, key.data(), key.size());
    // The new page repeats the key with a count of 0, so its entry is complete before any RecID
    // arrives.
    SetCountOf(bytes, headerSize_, 0);
    SetEntriesInfo(bytes, static_cast<uint32_t>(key.size()) + 4, 0);
    found_ = true;
  } else {
    NewPageAt(page + 1);
    found_ = false;
  }
  current_ = headerSize_;
  WritePage();
}

void KNL_CountedPage::SplitPage() {
  const uint32_t page = GetLogicalPage();
  if (Get16At(0) == 1 && !IsRunPage(page)) {
    int32_t side = CompareFirstKey();
    if (side != 0) {
      // A full page of another key gets a fresh page before or after it.
      NewPageAt(side < 0 ? page : page + 1);
      found_ = false;
      current_ = headerSize_;
      return;
    }
  }
  KNL_IndexPage::SplitPage();
}

// Returns how many entries stay, stopping once entries and RecIDs fill half a page. With 4096
// bytes, entries of 12 bytes and 100 RecIDs each, five entries reach 2060 of 2048 and stay. The
// loop leaves out the last entry, so at least one moves.
uint32_t KNL_CountedPage::ChooseSplit(const uint8_t* page, const std::vector<KNL_PageEntry>& entries) {
  uint32_t counts = 0;
  uint32_t bytes = 0;
  uint32_t passed = 0;
  const uint32_t half = GetPageSize() >> 1;
  for (uint32_t i = 0; i + 1 < entries.size(); ++i) {
    counts += entries[i].count;
    bytes += EntrySize(page, entries[i].offset);
    passed = i + 1;
    if (4 * counts + bytes >= half) break;
  }
  return passed;
}

int KNL_CountedPage::SplitInto(uint8_t* copy) {
  // copy holds the page being split and the current page takes the upper part. The result is 1 if
  // the value belongs to copy and 2 if it belongs to the current page.
  const uint32_t size = GetPageSize();
  const uint32_t newPage = GetLogicalPage();
  const uint32_t keys = Get16Of(copy, 0);
  const uint32_t recIDs = Get16Of(copy, 2);
  uint8_t* page = Bytes();
  if (keys == 1) {
    // Half of the RecIDs, the largest, move on; the two pages form a run.
    uint32_t moved = recIDs / 2;
    uint32_t keep = recIDs - moved;
    uint32_t length = KeyLength(copy, headerSize_);
    Put16Of(page, 0, 1);
    Put16Of(page, 2, moved);
    std::memcpy(page + headerSize_, copy + headerSize_, length);
    SetCountOf(page, headerSize_, moved);
    SetEntriesInfo(page, length + 4, 0);
    // The largest RecIDs lie at the lowest addresses, so the block can be copied in one piece to
    // the new page's end: old index keep becomes index 0.
    std::memcpy(page + size - 4 * moved, copy + size - 4 * recIDs, 4 * moved);
    SetCountOf(copy, headerSize_, keep);
    Put16Of(copy, 2, keep);
    std::memset(copy + size - 4 * recIDs, 0, 4 * moved);
    const int answer = recID_ < RecIDWordAt(page, 0) ? 1 : 2;
    // The inventory may load a block: the page's address is not used after this.
    KNL_InventoryPage& inventory = index_->GetInventory();
    // The page before the new one is the split page; it becomes a run's start unless it was in a
    // run before.
    if (!inventory.IsInRun(newPage - 1)) inventory.MarkRunStart(newPage - 1);
    inventory.MarkInRun(newPage);
    return answer;
  }
  std::vector<KNL_PageEntry> entries;
  ListEntriesOf(copy, entries);
  if (entries.size() < 2) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  // At least one entry stays and one moves, so both entries[stay] and entries[stay - 1] exist
  // below.
  uint32_t stay = ChooseSplit(copy, entries);
  uint32_t stayRecIDs = entries[stay].firstRecID;
  uint32_t from = entries[stay].offset;
  uint32_t end = headerSize_ + EntriesBytes(copy);
  uint32_t movedRecIDs = recIDs - stayRecIDs;
  // The later keys with their RecIDs go to the new page.
  std::memcpy(page + headerSize_, copy + from, end - from);
  Put16Of(page, 0, keys - stay);
  Put16Of(page, 2, movedRecIDs);
  // The moved entries start at the header's end again, so the last one's offset is counted from
  // the first moved entry.
  SetEntriesInfo(page, end - from, entries.back().offset - from);
  std::memcpy(page + size - 4 * movedRecIDs, copy + size - 4 * recIDs, 4 * movedRecIDs);
  std::memset(copy + from, 0, end - from);
  std::memset(copy + size - 4 * recIDs, 0, 4 * movedRecIDs);
  Put16Of(copy, 0, stay);
  Put16Of(copy, 2, stayRecIDs);
  SetEntriesInfo(copy, from - headerSize_, entries[stay - 1].offset - headerSize_);
  return CompareKeyAt(headerSize_) >= 0 ? 2 : 1;
}

bool KNL_CountedPage::CanMerge() {
  const uint32_t page = GetLogicalPage();
  if (page == position_.first) return false;
  // Merging needs more than four fifths of the page free: of 4096 bytes at least 3277.
  if (FreeBytes() * 5 <= GetPageSize() * 4) return false;
  // The page before a run's start holds another key, which must not get into the run's pages.
  if (IsRunStart(page)) return false;
  // A page outside a run must not be joined to a run page. Page 1 is tested first, as no page
  // comes before it.
  return page == 1 || IsRunPage(page) || !IsRunPage(page - 1);
}

void KNL_CountedPage::AppendTo(const uint8_t* copy, uint32_t previousPage) {
  const uint32_t size = GetPageSize();
  // copy is the content of the page behind previousPage, so that page's mark tells whether both
  // belong to one run.
  const bool run = IsRunPage(previousPage + 1);
  const uint32_t copyKeys = Get16Of(copy, 0);
  const uint32_t copyRecIDs = Get16Of(copy, 2);
  GoTo(previousPage);
  uint8_t* page = Bytes();
  const uint32_t keys = Get16Of(page, 0);
  const uint32_t recIDs = Get16Of(page, 2);
  if (run) {
    // Both pages hold the same key, so no entry is added and only its count grows.
    SetCountOf(page, headerSize_, CountOf(page, headerSize_) + copyRecIDs);
  } else {
    uint32_t used = EntriesBytes(page);
    uint32_t added = EntriesBytes(copy);
    std::memcpy(page + headerSize_ + used, copy + headerSize_, added);
    Put16Of(page, 0, keys + copyKeys);
    // The copied entries start behind the used bytes: with 40 bytes used and the copy's last entry
    // at 24 behind its header, the new offset is 64.
    SetEntriesInfo(page, used + added, used + LastEntry(copy) - headerSize_);
  }
  // The added RecIDs follow in index order, which on the page means directly in front of those
  // already there.
  std::memcpy(page + size - 4 * (recIDs + copyRecIDs), copy + size - 4 * copyRecIDs, 4 * copyRecIDs);
  Put16Of(page, 2, recIDs + copyRecIDs);
  WritePage();
}

// ---------------------------------------------------------------- the check

void KNL_CountedPage::CheckPage(KNL_IndexReport& report) {
  const uint32_t page = GetLogicalPage();
  uint8_t* bytes = Bytes();
  const uint32_t keys = Get16Of(bytes, 0);
  const uint32_t recIDs = Get16Of(bytes, 2);
  if (headerSize_ + static_cast<uint64_t>(EntriesBytes(bytes)) + 4ull * recIDs > GetPageSize()) {
    report.Add("entries and RecIDs overlap", page);
  }
  std::vector<KNL_PageEntry> entries;
  ListEntries(entries);
  // The walk ends at an entry that runs into the RecIDs, so a shorter list reveals a damaged
  // entry.
  if (entries.size() != keys) report.Add("key count does not match the entries", page);
  uint32_t total = 0;
  for (const KNL_PageEntry& entry : entries) total += entry.count;
  if (total != recIDs) report.Add("RecID count does not match the key counts", page);
  if (recIDs == 0) report.Add("a page without RecIDs", page);
  CheckOrder(report, entries);
}

// ================================================================ KNL_StringPage

KNL_StringPage::KNL_StringPage(KNL_PagedIndex* index) : KNL_CountedPage(index, kStringHeader) {
  // Makes the walks read each key's length from the page instead of using keySize_.
  fixedKeys_ = false;
}

KNL_StringPage::~KNL_StringPage() {
  try {
    Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

uint32_t KNL_StringPage::KeyLength(const uint8_t* page, uint32_t offset) { return StringKeyLength(page, offset); }

// Taken from the header, because the sum of varying lengths could only be found by a walk.
uint32_t KNL_StringPage::EntriesBytes(const uint8_t* page) { return Get16Of(page, 6); }

uint32_t KNL_StringPage::LastEntry(const uint8_t* page) { return kStringHeader + Get16Of(page, 4); }

void KNL_StringPage::SetEntriesInfo(uint8_t* page, uint32_t usedBytes, uint32_t lastOffset) {
  Put16Of(page, 4, lastOffset);
  Put16Of(page, 6, usedBytes);
}

uint32_t KNL_StringPage::NewKeyLength() {
  KNL_KeyField* field = GetField();
  return field->GetDataLength(field->GetValuePointer());
}

void KNL_StringPage::SwapHeader(uint8_t* page) {
  for (uint32_t offset = 0; offset < kStringHeader; offset += 2) SwapU16(page + offset);
}

uint32_t KNL_StringPage::RoomNeeded() { return KNL_CountedPage::RoomNeeded(); }

bool KNL_StringPage::FindInPage() {
  if (IsRunPage(GetLogicalPage())) {
    found_ = true;
    current_ = kStringHeader;
    return true;
  }
  // The first entry whose key is not below the value, by a binary search
  // over the entries' offsets (the entries are in key order).
  offsets_.clear();
  // Entries of varying length cannot be reached by number, so a walk collects their offsets for
  // the binary search.
  WalkEntries(Bytes(), [&](uint32_t offset, uint32_t) { offsets_.push_back(offset); });
  uint32_t lo = 0;
  uint32_t hi = static_cast<uint32_t>(offsets_.size());
  while (lo < hi) {
    const uint32_t middle = lo + (hi - lo) / 2;
    if (CompareKeyAt(offsets_[middle]) <= 0) {
      hi = middle;
    } else {
      lo = middle + 1;
    }
  }
  if (lo < offsets_.size()) {
    current_ = offsets_[lo];
    found_ = CompareKeyAt(current_) == 0;
    return found_;
  }
  // The value sorts after every key, so its entry would go behind the used bytes.
  current_ = kStringHeader + UsedBytes();
  found_ = false;
  return false;
}

// Unlike the fixed page's version, this one also updates the header: used bytes grow by the new
// entry, and the last-entry offset is either the new slot or moves along with the shifted entries.
// With 30 bytes used, the last entry at 18 and 10 bytes inserted before it, they become 40 and 28.
void KNL_StringPage::OpenKeySlot(uint32_t keyBytes) {
  uint8_t* page = Bytes();
  const uint32_t room = keyBytes + 4;
  const uint32_t used = Get16Of(page, 6);
  const uint32_t end = kStringHeader + used;
  if (current_ >= end) {
    Put16Of(page, 4, current_ - kStringHeader);
  } else {
    std::memmove(page + current_ + room, page + current_, end - current_);
    Put16Of(page, 4, Get16Of(page, 4) + room);
  }
  std::memset(page + current_, 0, room);
  Put16Of(page, 6, used + room);
}

void KNL_StringPage::CloseKeySlot() {
  uint8_t* page = Bytes();
  const uint32_t size = EntrySize(page, current_);
  const uint32_t used = Get16Of(page, 6);
  const uint32_t end = kStringHeader + used;
  // If entries follow, the last one moves down by the removed size and its offset shrinks with it.
  if (current_ + size < end) {
    std::memmove(page + current_, page + current_ + size, end - current_ - size);
    Put16Of(page, 4, Get16Of(page, 4) - size);
  } else {
    // The last entry goes: the one before it becomes the last.
    uint32_t previous = 0;
    std::vector<KNL_PageEntry> entries;
    ListEntries(entries);
    // Entries cannot be walked backwards, so the predecessor is found from the front. If the
    // removed entry was the only one, the offset becomes 0.
    for (const KNL_PageEntry& entry : entries) {
      if (entry.offset >= current_) break;
      previous = entry.offset - kStringHeader;
    }
    Put16Of(page, 4, previous);
  }
  Put16Of(page, 6, used - size);
  std::memset(page + end - size, 0, size);
}

void KNL_StringPage::CheckPage(KNL_IndexReport& report) {
  KNL_CountedPage::CheckPage(report);
  const uint32_t page = GetLogicalPage();
  std::vector<KNL_PageEntry> entries;
  ListEntries(entries);
  uint32_t bytes = 0;
  // Adds up the real entry sizes to test the two header words that the string page keeps in
  // addition; an empty page must have 0 in both.
  for (const KNL_PageEntry& entry : entries) bytes += EntrySize(Bytes(), entry.offset);
  if (bytes != UsedBytes()) report.Add("used bytes do not match the entries", page);
  uint32_t last = entries.empty() ? 0 : entries.back().offset - kStringHeader;
  if (last != LastEntryOffset()) report.Add("last-entry offset does not match the entries", page);
}

