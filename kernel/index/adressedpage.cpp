// The addressed page of Byte indexes: the segment is the value, so a page
// holds RecIDs only, ascending, and the segment's first page carries the
// number of RecIDs of the whole segment.
#include <algorithm>
#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/index/keyfield.h"
#include "kernel/index/indexpage.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/base/utils.h"

namespace {
// Stores the RecIDs of one Byte value per segment as sorted 32-bit words behind an eight-byte
// header, whose first word counts the RecIDs of the page itself. The methods act on the page that
// GoTo made current, on recID_ and on the segment's page range in position_. For a change,
// FindInsertPage picks the page, LowerBoundOfRecID finds the slot, the words are shifted, and
// ChangeSegmentTotal writes the page and then corrects the total on the first page. Range queries
// compare no values: they turn two bounds into a span of pages and take everything on them.
constexpr uint32_t kAdressedHeader = 8;
}

KNL_AdressedPage::KNL_AdressedPage(KNL_PagedIndex* index) : KNL_IndexPage(index, kAdressedHeader) {}

KNL_AdressedPage::~KNL_AdressedPage() {
  try {
    Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

// A page of 4096 bytes has room for (4096 - 8) / 4 = 1022 RecIDs.
uint32_t KNL_AdressedPage::MaxRecIDs() const { return (GetPageSize() - kAdressedHeader) / 4; }

// The stored count is capped, so that loops and slot arithmetic stay inside the page even when the
// word is damaged.
uint32_t KNL_AdressedPage::Count() { return std::min(GetLE32(Bytes()), MaxRecIDs()); }

// Reads the raw word, since Count() would hide a number that is too large.
bool KNL_AdressedPage::ShapeIsSound() { return GetLE32(Data()) <= MaxRecIDs(); }

// Meaningful on the first page of a segment only; on its other pages the word has to be 0, which
// CheckSegment verifies.
uint32_t KNL_AdressedPage::SegmentTotal() { return GetLE32(Bytes() + 4); }

void KNL_AdressedPage::SetCount(uint32_t n) { PutLE32(Bytes(), n); }

void KNL_AdressedPage::SetSegmentTotal(uint32_t total) { PutLE32(Bytes() + 4, total); }

uint32_t KNL_AdressedPage::RecIDAt(uint32_t index) { return GetLE32(Bytes() + kAdressedHeader + 4 * index); }

// The subtraction cannot wrap below zero, because Count() is capped at MaxRecIDs().
uint32_t KNL_AdressedPage::FreeBytes() { return GetPageSize() - kAdressedHeader - 4 * Count(); }

// ---------------------------------------------------------------- byte order

void KNL_AdressedPage::ToNative() {
  uint8_t* page = Data();
  if (!page) return;
  // The header is swapped first: the loop below needs the count in machine order.
  SwapU32(page);
  SwapU32(page + 4);
  uint32_t n = std::min(GetLE32(page), MaxRecIDs());
  for (uint32_t i = 0; i < n; ++i) SwapU32(page + kAdressedHeader + 4 * i);
}

void KNL_AdressedPage::ToFileOrder() {
  uint8_t* page = Data();
  if (!page) return;
  // The count is read while it is still in machine order, and the header is swapped last for the
  // same reason.
  uint32_t n = std::min(GetLE32(page), MaxRecIDs());
  for (uint32_t i = 0; i < n; ++i) SwapU32(page + kAdressedHeader + 4 * i);
  SwapU32(page + 4);
  SwapU32(page);
}

// ---------------------------------------------------------------- search

int16_t KNL_AdressedPage::CompareWithKey() {
  // Tells on which side of the page recID_ lies. With RecIDs from 10 to 50, 7 gives -1 and 60
  // gives 1, while 30 gives 0 whether or not it is present. An empty page gives 0 as well.
  uint32_t n = Count();
  if (n == 0) return 0;
  if (recID_ < RecIDAt(0)) return -1;
  if (recID_ > RecIDAt(n - 1)) return 1;
  return 0;
}

// Returns the slot of the first RecID that is not below recID_, or the count if there is none.
// With 10, 20, 30 the RecID 20 gives slot 1, 25 gives slot 2 and 40 gives slot 3. The slot is
// therefore also the place for an insert, and callers must compare the RecID there before taking
// it as a match.
uint32_t KNL_AdressedPage::LowerBoundOfRecID() {
  const uint8_t* words = Bytes() + kAdressedHeader;
  const uint32_t n = Count();
  // RecIDs mostly arrive in ascending order: past the last one at once.
  if (n && GetLE32(words + 4 * (n - 1)) < recID_) return n;
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    uint32_t middle = lo + (hi - lo) / 2;
    if (GetLE32(words + 4 * middle) < recID_) {
      lo = middle + 1;
    } else {
      hi = middle;
    }
  }
  return lo;
}

void KNL_AdressedPage::FindInsertPage() {
  // RecIDs appended to a value never search.
  GoTo(position_.last);
  // Earlier pages hold smaller RecIDs, so the last page is right for any RecID that is not below
  // its first one. An empty last page tells nothing and leads to the search.
  if (Count() && recID_ >= RecIDAt(0)) return;
  SearchPageRange(position_.first, position_.last);
}

// Looks at the current page only, so the page that would hold recID_ must have been made current
// before.
bool KNL_AdressedPage::PairPresent() {
  uint32_t slot = LowerBoundOfRecID();
  return slot < Count() && RecIDAt(slot) == recID_;
}

// True only for a RecID above everything in the segment, and never for an empty page, which has no
// last RecID to compare with.
bool KNL_AdressedPage::GoesAfterPage() {
  uint32_t n = Count();
  return GetLogicalPage() == position_.last && n && recID_ > RecIDAt(n - 1);
}

// ---------------------------------------------------------------- insert and remove

void KNL_AdressedPage::StartPage() {
  // The page is the first of its segment, so its own count and the segment's total both start at
  // 1.
  SetCount(1);
  SetSegmentTotal(1);
  PutLE32(Bytes() + kAdressedHeader, recID_);
  WritePage();
}

// Finishes a change of the current page: writes it, adds delta to the total on the segment's first
// page and makes the same page current again. A delta of -1 works through unsigned wraparound: 5 +
// 0xFFFFFFFF gives 4.
void KNL_AdressedPage::ChangeSegmentTotal(int32_t delta) {
  const uint32_t page = GetLogicalPage();
  if (page == position_.first) {
    SetSegmentTotal(SegmentTotal() + delta);
    WritePage();
    return;
  }
  // The changed page is written before GoTo leaves it for the first page.
  WritePage();
  GoTo(position_.first);
  SetSegmentTotal(SegmentTotal() + delta);
  MarkDirty(0, kAdressedHeader);
  GoTo(page);
}

// Needs four free bytes on the page, since the shift below moves the last RecID one word up. A
// RecID that is already there changes neither the page nor the total.
void KNL_AdressedPage::InsertAtCurrent() {
  uint32_t n = Count();
  uint32_t slot = LowerBoundOfRecID();
  if (slot < n && RecIDAt(slot) == recID_) return;
  uint8_t* words = Bytes() + kAdressedHeader;
  // With 10, 30 and the new RecID 20 the slot is 1, and the one word from there on moves to index
  // 2.
  std::memmove(words + 4 * (slot + 1), words + 4 * slot, 4 * (n - slot));
  PutLE32(words + 4 * slot, recID_);
  SetCount(n + 1);
  ChangeSegmentTotal(1);
}

// Appends a whole ascending list behind the segment's last RecID. Returns n if all were stored; 0
// means that no page was changed, either because the list is empty or because it does not fit
// behind what is there.
uint32_t KNL_AdressedPage::AppendAscending(const uint32_t* recIDs, uint32_t n) {
  if (n == 0) return 0;
  for (uint32_t i = 1; i < n; ++i) {
    // Equal neighbours are refused too, as a page holds each RecID once.
    if (recIDs[i - 1] >= recIDs[i]) return 0;
  }
  if (position_.empty) {
    // The first insert of an empty segment starts its first page.
    NewPageAt(position_.first ? position_.first : 1);
    position_.empty = false;
  } else {
    // Each insert would append to the last page: its RecIDs lie below.
    GoTo(position_.last);
    const uint32_t count = Count();
    // This test comes before the first write, so a refusal leaves the segment as it was.
    if (count == 0 || recIDs[0] <= RecIDAt(count - 1)) return 0;
  }
  const uint32_t room = MaxRecIDs();
  uint32_t added = 0;
  uint32_t elsewhere = 0;  // RecIDs for the total of a first page left behind
  // Each round fills one page and writes it. With room for 1022, a last page of 1000 and 50 new
  // RecIDs, the first round takes 22 and the second 28 on a new page.
  while (added < n) {
    uint32_t count = Count();
    if (count == room) {
      // A full last page is continued with an empty page, as the insert
      // of a RecID above its last one does.
      NewPageAt(GetLogicalPage() + 1);
      count = 0;
    }
    const uint32_t take = std::min(room - count, n - added);
    uint8_t* words = Bytes() + kAdressedHeader + 4 * count;
    for (uint32_t i = 0; i < take; ++i) PutLE32(words + 4 * i, recIDs[added + i]);
    SetCount(count + take);
    // On the first page the total is at hand and goes out with the same write; amounts stored on
    // later pages are summed up for one correction after the loop.
    if (GetLogicalPage() == position_.first) {
      SetSegmentTotal(SegmentTotal() + take);
    } else {
      elsewhere += take;
    }
    WritePage();
    added += take;
  }
  if (elsewhere) {
    const uint32_t page = GetLogicalPage();
    GoTo(position_.first);
    SetSegmentTotal(SegmentTotal() + elsewhere);
    MarkDirty(0, kAdressedHeader);
    GoTo(page);
  }
  return n;
}

// The RecID must be on the current page; otherwise the error is thrown before anything is changed.
void KNL_AdressedPage::RemoveCurrent() {
  uint32_t n = Count();
  uint32_t slot = LowerBoundOfRecID();
  if (slot >= n || RecIDAt(slot) != recID_) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  uint8_t* words = Bytes() + kAdressedHeader;
  // Closes the gap: with 10, 20, 30 and slot 1, one word moves down, and the unused third word is
  // then cleared.
  std::memmove(words + 4 * slot, words + 4 * (slot + 1), 4 * (n - slot - 1));
  PutLE32(words + 4 * (n - 1), 0);
  SetCount(n - 1);
  ChangeSegmentTotal(-1);
}

// Only the first page of a segment with further pages needs care, because the total stands there
// and would be lost with it. A segment's only page takes its total along.
void KNL_AdressedPage::RemovePage(uint32_t page) {
  if (page != position_.first || position_.last <= page) {
    KNL_IndexPage::RemovePage(page);
    return;
  }
  // The segment's first page goes: the next page takes over the total.
  GoTo(page);
  uint32_t total = SegmentTotal();
  KNL_IndexPage::RemovePage(page);
  // The page that followed now has the removed page's number.
  GoTo(page);
  SetSegmentTotal(total);
  MarkDirty(0, kAdressedHeader);
}

void KNL_AdressedPage::AddEmptyPage() { NewPageAt(GetLogicalPage() + 1); }

// Leaves the lower half in copy and puts the upper half on the current page: of 5 RecIDs 2 stay
// and 3 move. Returns 1 if recID_ belongs to the half in copy and 2 if it belongs to the current
// page.
int KNL_AdressedPage::SplitInto(uint8_t* copy) {
  uint32_t n = std::min(GetLE32(copy), MaxRecIDs());
  uint32_t keep = n / 2;
  uint32_t moved = n - keep;
  uint8_t* page = Bytes();
  PutLE32(page, moved);
  // The current page does not start the segment. The total in copy is left alone, since a split
  // does not change the number of RecIDs.
  PutLE32(page + 4, 0);
  std::memcpy(page + kAdressedHeader, copy + kAdressedHeader + 4 * keep, 4 * moved);
  PutLE32(copy, keep);
  std::memset(copy + kAdressedHeader + 4 * keep, 0, 4 * moved);
  return recID_ < GetLE32(page + kAdressedHeader) ? 1 : 2;
}

// Joins a page's RecIDs to the page before it. They are all larger than those already there, so
// copying them behind keeps the order, and the segment's total stays the same.
void KNL_AdressedPage::AppendTo(const uint8_t* copy, uint32_t previousPage) {
  uint32_t added = std::min(GetLE32(copy), MaxRecIDs());
  GoTo(previousPage);
  uint32_t n = Count();
  if (n + added > MaxRecIDs()) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  std::memcpy(Bytes() + kAdressedHeader + 4 * n, copy + kAdressedHeader, 4 * added);
  SetCount(n + added);
  WritePage();
}

// ---------------------------------------------------------------- queries

bool KNL_AdressedPage::GetValueCount(uint32_t* count) {
  // The pointer may be null if only the presence of the value matters.
  if (count) *count = 0;
  if (position_.empty) return false;
  GoTo(position_.first);
  if (count) *count = SegmentTotal();
  return true;
}

// The lower bound of a range is the segment's first page, or, if the value itself is excluded, the
// first page of the next segment. Page 0 or a page beyond the last one means that nothing lies at
// or after the bound.
KNL_BoundPosition KNL_AdressedPage::LeftPosition(bool inclusive) {
  const uint32_t pages = LastLogicalPage();
  uint32_t page = position_.first;
  if (!inclusive) {
    // 255 is the highest Byte value and has no next segment; pages + 1 then leads to After().
    page = position_.segment == 255 ? pages + 1 : index_->SegmentFirstPage(position_.segment + 1u);
  }
  if (page == 0 || page > pages) return KNL_BoundPosition::After();
  return KNL_BoundPosition::At(page, 0);
}

KNL_BoundPosition KNL_AdressedPage::RightPosition(bool inclusive) {
  // An excluded or absent value ends the range on the page before position_.first. If that is 1,
  // the result is 0 and gives Before(); if it is 0, the subtraction wraps and the min makes it the
  // last page.
  uint32_t page = inclusive && !position_.empty ? position_.last : position_.first - 1;
  page = std::min(page, LastLogicalPage());
  if (page == 0) return KNL_BoundPosition::Before();
  return KNL_BoundPosition::At(page, 0);
}

// Turns two bounds into the pages first to last, both included: left page 3 and right page 5 give
// 3 pages. On the first return the two outputs are not written, so they count only when the result
// is not 0.
uint32_t KNL_AdressedPage::PagesBetween(const KNL_BoundPosition& left, const KNL_BoundPosition& right,
                                        uint32_t* first, uint32_t* last) {
  if (left.kind == KNL_BOUND_AFTER || right.kind == KNL_BOUND_BEFORE) return 0;
  const uint32_t pages = LastLogicalPage();
  *first = left.kind == KNL_BOUND_BEFORE ? 1 : left.page;
  *last = right.kind == KNL_BOUND_AFTER ? pages : std::min(right.page, pages);
  if (*first == 0 || *last < *first) return 0;
  return *last - *first + 1;
}

// The RecIDs come page by page: ascending within a value, but not across several values. The
// caller owns the set; the guard deletes it if reading a page throws.
KNL_ArraySet* KNL_AdressedPage::FindRangeAsArraySet(const KNL_BoundPosition& left,
                                                    const KNL_BoundPosition& right) {
  uint32_t first = 0, last = 0;
  uint32_t pages = PagesBetween(left, right, &first, &last);
  if (!pages) return new KNL_ArraySet(0);
  auto* set = new KNL_ArraySet(RangeCapacity(pages));
  KNL_Deleter<KNL_ArraySet> guard(set);
  for (uint32_t page = first; page <= last; ++page) {
    GoTo(page);
    uint32_t n = Count();
    for (uint32_t i = 0; i < n; ++i) set->Push(RecIDAt(i));
  }
  guard.Release();
  return set;
}

KNL_BitSet* KNL_AdressedPage::FindRangeAsBitSet(const KNL_BoundPosition& left, const KNL_BoundPosition& right,
                                                uint32_t bitCount) {
  auto* set = new KNL_BitSet(bitCount);
  KNL_Deleter<KNL_BitSet> guard(set);
  uint32_t first = 0, last = 0;
  // An empty range still returns a set, not null.
  if (PagesBetween(left, right, &first, &last)) {
    for (uint32_t page = first; page <= last; ++page) {
      GoTo(page);
      uint32_t n = Count();
      for (uint32_t i = 0; i < n; ++i) set->Include(RecIDAt(i));
    }
  }
  guard.Release();
  return set;
}

// Always answers null, so a caller needs another way to combine a set with a range.
KNL_ArraySet* KNL_AdressedPage::MapSet(const KNL_ArraySet&, const KNL_BoundPosition&, const KNL_BoundPosition&) {
  return nullptr;
}

uint32_t KNL_AdressedPage::WriteRanksTo(KNL_RankWriter& ranks, uint32_t firstRank) {
  // A new value starts on the first page of each segment.
  std::vector<uint32_t> starts;
  for (uint32_t segment = 0; segment < index_->GetSegmentCount(); ++segment) {
    // An entry of 0 stands for a segment without pages and must not count as a value.
    if (uint32_t entry = index_->GetSegmentEntry(segment)) starts.push_back(entry);
  }
  std::sort(starts.begin(), starts.end());
  // Ranks are dense and rise on each page that starts a segment. With starts 1 and 4, five pages
  // and firstRank 1, pages 1 to 3 get rank 1 and pages 4 and 5 rank 2. Without pages the result is
  // firstRank - 1.
  uint32_t rank = firstRank - 1;
  const uint32_t pages = LastLogicalPage();
  std::vector<uint32_t> recIDs;
  for (uint32_t page = 1; page <= pages; ++page) {
    if (std::binary_search(starts.begin(), starts.end(), page)) ++rank;
    GoTo(page);
    uint32_t n = Count();
    // The RecIDs are copied off the page before the first Put, since writing ranks may move the
    // page's block.
    recIDs.resize(n);
    for (uint32_t i = 0; i < n; ++i) recIDs[i] = RecIDAt(i);
    for (uint32_t recID : recIDs) ranks.Put(recID, rank);
  }
  return rank;
}

// ---------------------------------------------------------------- the check

void KNL_AdressedPage::CheckPage(KNL_IndexReport& report) {
  const uint32_t page = GetLogicalPage();
  // The raw word is tested here; the loop below uses the capped Count().
  uint32_t stored = GetLE32(Bytes());
  if (stored > MaxRecIDs()) report.Add("RecID count beyond the page", page);
  if (IsRunPage(page)) report.Add("an addressed page marked as a run page", page);
  uint32_t n = Count();
  if (n == 0) report.Add("a page without RecIDs", page);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t recID = RecIDAt(i);
    if (recID == 0) report.Add("RecID 0", page);
    if (i > 0 && recID <= RecIDAt(i - 1)) report.Add("RecIDs not ascending", page);
  }
}

void KNL_AdressedPage::CheckSegment(KNL_IndexReport& report, uint8_t segment, uint32_t first, uint32_t last) {
  // Checks what a single page cannot show: that RecIDs keep rising from page to page and that the
  // total on the first page equals the sum of the page counts.
  uint64_t sum = 0;
  uint32_t previous = 0;
  uint32_t total = 0;
  for (uint32_t page = first; page <= last; ++page) {
    GoTo(page);
    if (page == first) {
      total = SegmentTotal();
    } else if (SegmentTotal() != 0) {
      report.Add("a segment total on a page that does not start its segment", page);
    }
    uint32_t n = Count();
    if (n && page > first && RecIDAt(0) <= previous) report.Add("RecIDs of a value not ascending", page);
    // An empty page keeps the earlier value, so the next filled page is still compared with the
    // last RecID seen.
    if (n) previous = RecIDAt(n - 1);
    sum += n;
  }
  if (sum != total) report.Add("the segment total differs from the RecIDs of the segment", first);
}
