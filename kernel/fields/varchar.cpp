/*
 * Keeps values of varying length in pages, each holding a run of consecutive RecIDs: value bytes
 * grow from the front, the count and the offsets from the back. A reference file gives the first
 * RecID of each physical page; FindPage searches it, Locate finds a value on its page, and Reserve
 * makes room by appending, splitting or merging. Value operations run inside a Scope, which opens
 * both files and first rebuilds doubtful reference entries. They share one current page, so a byte
 * pointer is stale once that page changes. The record count is cached and forgotten when a change
 * fails.
 */
#include "kernel/fields/varchar.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

namespace {

[[noreturn]] void Corrupted() { ThrowError(KNL_ERR_VARCHAR_CORRUPTED); }

void Require(bool ok) {
  if (!ok) Corrupted();
}

// A page is "mostly free" from this share of its size on.
constexpr double kMergeShare = 0.8;

}  // namespace

// ================================================================ scopes

// Opens the VarChar file and its reference file for the duration of an
// operation; Done closes them and passes failures on, the destructor closes
// them quietly when the operation failed.
class KNL_VarCharFile::Scope {
 public:
  // A constructor that throws gets no destructor call, so each step has to close by itself what
  // the steps before it opened.
  explicit Scope(KNL_VarCharFile* file) : file_(file) {
    file_->Open();
    try {
      if (file_->refFile_) file_->refFile_->Open();
    } catch (...) {
      try {
        file_->Close();
      } catch (...) {
      }
      throw;
    }
    try {
      // Runs with both files open and before the operation looks up its first page, because a
      // stale entry would lead FindPage to the wrong one.
      file_->RebuildRefFileIfSuspect();
    } catch (...) {
      try {
        CloseBoth();
      } catch (...) {
      }
      throw;
    }
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (done_) return;
    // After a failed write the operation may have changed pages without
    // their reference entries.
    if (file_->GetHost() && file_->GetHost()->HadFailedWrite()) file_->refSuspect_ = true;
    try {
      CloseBoth();
    } catch (...) {
      // The failure that ended the operation is the one that matters.
    }
  }
  void Done() {
    // Set before closing: if CloseBoth throws, the destructor must not close the files a second
    // time.
    done_ = true;
    CloseBoth();
  }

 private:
  // Closes both files even when the first close fails, so that open counts stay balanced, and then
  // passes on the first failure.
  void CloseBoth() {
    std::exception_ptr failure;
    if (file_->refFile_) {
      try {
        file_->refFile_->Close();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    try {
      file_->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }

  KNL_VarCharFile* file_;
  bool done_ = false;
};

// Opens the reference file for one access (a nested open when it is open
// already), creating it first when asked and missing.
class KNL_VarCharFile::RefScope {
 public:
  RefScope(KNL_EmbededFile* ref, bool create) : ref_(ref) {
    if (create && !ref_->Exists()) ref_->Create();
    ref_->Open();
    // The file may still be closed after Open when it does not exist. Users therefore test IsOpen,
    // and the destructor closes just what was opened here.
    opened_ = ref_->IsOpen();
  }
  RefScope(const RefScope&) = delete;
  RefScope& operator=(const RefScope&) = delete;
  ~RefScope() {
    if (!opened_) return;
    try {
      ref_->Close();
    } catch (...) {
      // Dirty blocks stay in the cache and go out with the next flush.
    }
  }

 private:
  KNL_EmbededFile* ref_;
  bool opened_ = false;
};

// Forgets the record count of the file when an operation that changes it fails.
namespace {
// Ok is called once the operation is complete. Any earlier exit marks the cached count unknown,
// and Held then works it out again from the last page.
class HeldGuard {
 public:
  explicit HeldGuard(bool* known) : known_(known) {}
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;
  ~HeldGuard() {
    if (!ok_) *known_ = false;
  }
  void Ok() { ok_ = true; }

 private:
  bool* known_;
  bool ok_ = false;
};
}  // namespace

// ================================================================ KNL_VarCharPage

KNL_VarCharPage::KNL_VarCharPage(KNL_VarCharFile* file) : KNL_LogicalPage(file), vfile_(file) {}

void KNL_VarCharPage::Release() {
  KNL_LogicalPage::Release();
  // 0 is no valid first RecID, so CheckFirstRecID refuses a page object that was released and not
  // moved since.
  firstRecID_ = 0;
}

bool KNL_VarCharPage::Select(uint32_t page) {
  bool moved = KNL_LogicalPage::Select(page);
  // The first RecID is not on the page itself but in the reference file, under the physical page
  // number. It is read again just when the page really changed.
  if (moved) firstRecID_ = vfile_->GetRefEntry(GetPhysicalPage());
  return moved;
}

// Gives the bytes in native order. Fetch the pointer again after GoTo, InsertPage or Merge, which
// may put another page in its place.
uint8_t* KNL_VarCharPage::Bytes() {
  if (!IsLoaded()) ThrowKernelError(KNL_ERR_ASSERT);
  EnsureNative();
  return Data();
}

// One value alone on a page needs the count and two offsets: a 1024-byte page with 2-byte fields
// takes a value of up to 1018 bytes.
uint32_t KNL_VarCharPage::MaxValueLength() const { return GetPageSize() - 3 * OffsetWidth(); }

void KNL_VarCharPage::CheckFirstRecID() const {
  Require(firstRecID_ != 0 && (GetLogicalPage() != 1 || firstRecID_ == 1));
}

bool KNL_VarCharPage::IsLastPage() const { return GetLogicalPage() == vfile_->GetLogicalPageCount(); }

// An interpolation search for the last page whose first RecID is not above recID. The range [lo,
// hi] keeps that page inside, with `a` the first RecID of lo and `b` a bound above hi. A RecID one
// past the last record ends on the last page, which is what appending needs.
void KNL_VarCharPage::FindPage(uint32_t recID) {
  const uint32_t pages = vfile_->GetLogicalPageCount();
  Require(pages != 0);
  const uint64_t maxRecID = vfile_->SearchBound();

  uint32_t lo = 1;
  uint32_t hi = pages;
  uint64_t a = 1;
  uint64_t b = maxRecID;
  const uint32_t current = GetLogicalPage();
  if (current != 0 && IsLoaded()) {
    const uint64_t first = firstRecID_;
    // Neighbouring RecIDs are mostly on the current page, and then no reference entry has to be
    // read.
    if (first <= recID && recID < first + GetCount()) return;
    if (recID < first) {
      hi = current - 1;
      b = first;
    } else {
      lo = current;
      a = first;
    }
  }
  if (hi < lo) {
    // Below the first RecID of page 1: only a corrupt page 1 gets here.
    GoTo(std::min(lo, pages));
    return;
  }

  KNL_InventoryPage& inventory = vfile_->GetInventory();
  // How many pages the last probe went too far (positive) or fell short (negative). With 100
  // RecIDs per page, a probe that finds 850 while looking for 600 gives 2, and the next estimate
  // is moved back by that.
  int64_t correction = 0;
  while (lo < hi) {
    // Pages per RecID of the range; a range with fewer RecIDs than pages (only
    // a corrupt reference file has one) puts the estimate at the top.
    const uint64_t span = b > a ? b - a : 0;
    // Example: pages 1 to 5 with a = 1 and b = 1001 give 250 RecIDs per page. For RecID 600 the
    // step is 599 / 250 = 2, so page 1 + 1 + 2 = 4 is probed first.
    const uint64_t perPage = span / (hi - lo);
    double x = 0;
    uint32_t s = hi;
    if (perPage != 0) {
      x = 1.0 / static_cast<double>(perPage);
      int64_t step = recID >= a ? static_cast<int64_t>(static_cast<double>(recID - a) * x)
                                : -static_cast<int64_t>(static_cast<double>(a - recID) * x);
      int64_t estimate = static_cast<int64_t>(lo) + 1 + step - correction;
      // Always strictly inside (lo, hi], so that every probe narrows the range.
      s = static_cast<uint32_t>(std::clamp<int64_t>(estimate, static_cast<int64_t>(lo) + 1, hi));
    }
    const uint32_t f = vfile_->GetRefEntry(inventory.PhysicalOf(s));
    if (f == recID) {
      GoTo(s);
      return;
    }
    // The probed page starts too late and drops out together with all pages after it. In the other
    // case it stays in the range as the new lower end, since the record may be on it.
    if (recID < f) {
      hi = s - 1;
      b = f;
      correction = perPage ? static_cast<int64_t>(static_cast<double>(f - recID) * x) : 0;
    } else {
      lo = s;
      a = f;
      correction = perPage ? -static_cast<int64_t>(static_cast<double>(recID - f) * x) : 0;
    }
  }
  GoTo(lo);
}

// The inserted page becomes the current one. Its first RecID is stored both in the object and in
// the reference file, which must agree for later checks.
void KNL_VarCharPage::InsertPage(uint32_t page, uint32_t firstRecID) {
  InsertPageAt(page);
  firstRecID_ = firstRecID;
  vfile_->SetRefEntry(GetPhysicalPage(), firstRecID);
}

// Afterwards no page is current, so callers must go to another page before they use the object
// again. Entries beyond the remaining physical pages are cut off.
void KNL_VarCharPage::RemovePage(uint32_t page) {
  vfile_->RemoveLogicalPage(page);
  Release();
  vfile_->TrimRefFile();
}

// Adds pages of empty records behind the current page, or at the end when none is current. With
// 510 records per page, 1200 records become pages of 510, 510 and 180.
void KNL_VarCharPage::AppendPages(uint32_t count, uint32_t nextRecID) {
  while (count > 0) {
    const uint32_t records = std::min(MaxCount(), count);
    const uint32_t at = GetLogicalPage() ? GetLogicalPage() + 1 : vfile_->GetLogicalPageCount() + 1;
    InsertPage(at, nextRecID);
    // A zeroed page: every offset is 0 already.
    SetCount(records);
    MarkWholeDirty();
    nextRecID += records;
    count -= records;
  }
}

KNL_VarCharPage* KNL_MakeVarCharPage(KNL_VarCharFile* file, uint32_t width) {
  switch (width) {
    case 2: return new KNL_VarCharPage_2(file);
    case 4: return new KNL_VarCharPage_4(file);
    default: return nullptr;
  }
}

// ================================================================ the two layouts

template <class TCount, class TOffset>
KNL_VarCharPage_T<TCount, TOffset>::~KNL_VarCharPage_T() {
  try {
    Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::PageSizeFor(uint32_t maxLength) {
  return KNL_VarCharFile::PageSizeFor(maxLength, kWidth);
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::MaxCount() const {
  // A page with n records has n + 1 offsets and the count, n + 2 fields in all. A 1024-byte page
  // of 2-byte fields has 512 fields and so at most 510 records.
  return (Size() - 2 * kWidth) / kWidth;
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::CountOf(const uint8_t* d) const {
  TCount value;
  std::memcpy(&value, d + Size() - kWidth, kWidth);
  return value;
}

template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::PutCount(uint8_t* d, uint32_t n) const {
  // A wrong count or offset about to be written is an error of the calling code and trips an
  // assertion; one that was read from a page is reported as corrupt data.
  KNL_Assert(n <= MaxCount());
  TCount value = static_cast<TCount>(n);
  std::memcpy(d + Size() - kWidth, &value, kWidth);
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::Off(const uint8_t* d, uint32_t k) const {
  Require(k <= MaxCount());
  TOffset value;
  // Offsets run backwards from the count. On a 1024-byte page with 2-byte fields the count is at
  // 1022, offset 0 at 1020 and offset 1 at 1018.
  std::memcpy(&value, d + Size() - kWidth * (k + 2), kWidth);
  return value;
}

template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::PutOff(uint8_t* d, uint32_t k, uint32_t value) const {
  KNL_Assert(k <= MaxCount() && value <= std::numeric_limits<TOffset>::max());
  TOffset v = static_cast<TOffset>(value);
  std::memcpy(d + Size() - kWidth * (k + 2), &v, kWidth);
}

namespace {
template <uint32_t W>
void SwapField(uint8_t* p) {
  if constexpr (W == 2) {
    SwapU16(p);
  } else {
    SwapU32(p);
  }
}

template <uint32_t W>
uint32_t DecodeField(const uint8_t* p, bool swap) {
  if constexpr (W == 2) {
    return Get16(p, swap);
  } else {
    return Get32(p, swap);
  }
}
}  // namespace

// The count first, then offsets 0 to n; a count beyond the page's room swaps
// only the offsets the page has room for, the same ones ToFileOrder swaps back.
template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::ToNative() {
  uint8_t* d = Data();
  if (!d) return;
  const uint32_t size = Size();
  SwapField<kWidth>(d + size - kWidth);
  const uint32_t n = std::min(CountOf(d), MaxCount());
  for (uint32_t k = 0; k <= n; ++k) SwapField<kWidth>(d + size - kWidth * (k + 2));
}

template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::ToFileOrder() {
  uint8_t* d = Data();
  if (!d) return;
  const uint32_t size = Size();
  const uint32_t n = std::min(CountOf(d), MaxCount());
  // The count is swapped last, because CountOf needs it in native order to tell how many offsets
  // there are. The loop covers n + 1 offsets, from n down to 0.
  for (uint32_t k = n + 1; k-- > 0;) SwapField<kWidth>(d + size - kWidth * (k + 2));
  SwapField<kWidth>(d + size - kWidth);
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::GetCount() {
  return CountOf(Bytes());
}

template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::SetCount(uint32_t n) {
  PutCount(Bytes(), n);
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::CheckedCount(const uint8_t* d) const {
  const uint32_t n = CountOf(d);
  // Limit(n) is the position of offset n, where the value area has to end. The count is tested
  // first, since an impossible count would give a meaningless limit.
  Require(n <= MaxCount() && Off(d, n) <= Limit(n));
  return n;
}

// Equal neighbours are allowed: they are an empty value. A check from offset 0 also demands that
// the values begin at the front of the page.
template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::CheckOrder(const uint8_t* d, uint32_t n, uint32_t from) const {
  if (from == 0) Require(Off(d, 0) == 0);
  uint32_t previous = Off(d, from);
  for (uint32_t i = from + 1; i <= n; ++i) {
    const uint32_t next = Off(d, i);
    Require(next >= previous);
    previous = next;
  }
}

template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::Locate(uint32_t recID, uint32_t* length) {
  CheckFirstRecID();
  const uint8_t* d = Bytes();
  const uint32_t n = CountOf(d);
  // The order of the tests matters: recID must not be below the first RecID, or the unsigned
  // subtraction would wrap to a huge index.
  Require(n <= MaxCount() && recID >= firstRecID_ && recID - firstRecID_ < n);
  const uint32_t k = recID - firstRecID_;
  const uint32_t start = Off(d, k);
  // A value ends where the next one starts. Offsets 0, 5, 5 describe a first record of 5 bytes and
  // a second, empty one.
  const uint32_t end = Off(d, k + 1);
  Require(start <= end && end <= Limit(n));
  *length = end - start;
  return start;
}

// Makes the record exactly `length` bytes long and returns where they start on the page that is
// then current. The caller copies the bytes and marks the page dirty.
template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::Reserve(uint32_t recID, uint32_t length) {
  Require(length <= MaxValueLength());
  // Each split leaves the RecID on a page with fewer records, and a value
  // alone on a page always fits, so a few steps always do.
  const uint32_t steps = MaxCount() + 3;
  uint32_t position = 0;
  for (uint32_t step = 0; step < steps; ++step) {
    // False means that the pages were rearranged and another may be current, so the next step
    // reads count, offsets and free space afresh.
    if (ReserveStep(recID, length, &position)) return position;
  }
  Corrupted();
}

// Handles three cases: the first record of an empty page, a new record behind the last one, and a
// new length for an existing record.
template <class TCount, class TOffset>
bool KNL_VarCharPage_T<TCount, TOffset>::ReserveStep(uint32_t recID, uint32_t length, uint32_t* position) {
  CheckFirstRecID();
  uint8_t* d = Bytes();
  const uint32_t n = CheckedCount(d);
  const uint32_t free = Limit(n) - Off(d, n);
  Require(recID >= firstRecID_);
  const uint32_t k = recID - firstRecID_;

  if (n == 0) {
    // A page of its own for the first record.
    Require(k == 0);
    PutOff(d, 0, 0);
    PutOff(d, 1, length);
    PutCount(d, 1);
    *position = 0;
    return true;
  }
  Require(k <= n);

  if (k == n) {
    // One past the last record of the file.
    Require(IsLastPage());
    // The 4 bytes leave room for one more offset of either width. With 10 bytes free a value of 6
    // still fits, while one of 7 gets a new page. The 64-bit sum cannot overflow.
    if (free < uint64_t{length} + 4) {
      // The new page is current and has no records, so the next step takes the branch for n == 0.
      InsertPage(GetLogicalPage() + 1, recID);
      return false;
    }
    const uint32_t end = Off(d, n);
    PutOff(d, n + 1, end + length);
    PutCount(d, n + 1);
    *position = end;
    return true;
  }

  const uint32_t start = Off(d, k);
  const uint32_t end = Off(d, k + 1);
  const uint32_t last = Off(d, n);
  Require(start <= end && end <= last);
  // The offsets that move must be in order for the moved values to stay on the page.
  CheckOrder(d, n, k + 1);
  // Signed, because the value may shrink: going from 10 bytes to 4 gives -6.
  const int64_t change = static_cast<int64_t>(length) - (end - start);
  if (change == 0) {
    *position = start;
    return true;
  }
  if (change > 0) {
    const auto grow = static_cast<uint32_t>(change);
    if (free < grow) {
      Split(recID);
      return false;
    }
    // The values behind this one move first, then every offset after its start shifts by the same
    // amount. The ranges may overlap, hence memmove.
    std::memmove(d + end + grow, d + end, last - end);
    for (uint32_t i = k + 1; i <= n; ++i) PutOff(d, i, Off(d, i) + grow);
    *position = start;
    return true;
  }
  const auto cut = static_cast<uint32_t>(-change);
  std::memmove(d + end - cut, d + end, last - end);
  // Free space is kept zeroed, so no remains of old values stay on the page.
  std::memset(d + last - cut, 0, cut);
  for (uint32_t i = k + 1; i <= n; ++i) PutOff(d, i, Off(d, i) - cut);
  // Marked before Merge, which may leave this page. Merge returns how far the values moved: a
  // value at 40 that lands behind 300 bytes of the previous page is then at 340.
  MarkWholeDirty();
  *position = start + Merge();
  return true;
}

// Moves the later records to a new page behind this one and leaves the page that covers recID
// current, ready for the next step of Reserve.
template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::Split(uint32_t recID) {
  const uint32_t size = Size();
  uint8_t* d = Bytes();
  const uint32_t n = CheckedCount(d);
  CheckOrder(d, n, 0);
  // Both pages must receive at least one record, which a page with a single record cannot provide.
  Require(n >= 2);

  // The split index: the last record whose start, counted with the offsets
  // before it, lies within half the page; at least one record stays.
  const uint32_t half = (size - 8) / 2;
  auto within = [&](uint32_t j) { return uint64_t{Off(d, j)} + uint64_t{kWidth} * j <= half; };
  // Example: ten 100-byte values on a 1024-byte page with 2-byte offsets, so half is 508. Record 5
  // counts 500 + 10 = 510 and is too far, record 4 counts 408, so four records stay and six move.
  uint32_t j = n / 2;
  if (within(j)) {
    while (j + 1 < n && within(j + 1)) ++j;
  } else {
    while (j > 0 && !within(j)) --j;
  }
  j = std::max(j, 1u);

  const uint32_t first = firstRecID_;
  const uint32_t from = Off(d, j);
  const uint32_t last = Off(d, n);
  const uint32_t moved = n - j;
  // The new page is composed in memory, since inserting it replaces the current page that the
  // records come from.
  std::vector<uint8_t> tail(size, 0);
  std::memcpy(tail.data(), d + from, last - from);
  // The offsets are made relative to the first moved value, so the new page starts at offset 0.
  // One more offset than records is copied, for the end of the last value.
  for (uint32_t i = 0; i <= moved; ++i) PutOff(tail.data(), i, Off(d, j + i) - from);
  PutCount(tail.data(), moved);

  // The new page is complete before the old one gives its records up.
  const uint32_t oldPage = GetLogicalPage();
  InsertPage(oldPage + 1, first + j);
  std::memcpy(Bytes(), tail.data(), size);
  MarkWholeDirty();

  GoTo(oldPage);
  // The old page was left and reached again, so its pointer is fetched anew; the check after it
  // makes sure it is still the same page with the same count.
  d = Bytes();
  Require(CountOf(d) == n);
  std::memset(d + from, 0, last - from);
  for (uint32_t i = j + 1; i <= n; ++i) PutOff(d, i, 0);
  PutCount(d, j);
  MarkWholeDirty();
  if (recID >= first + j) GoTo(oldPage + 1);
}

// Tells the free space of a page without making it current: for another page just the count and
// the last offset are read from the file.
template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::FreeOfPage(uint32_t page) {
  if (IsCurrent(page)) {
    const uint8_t* d = Bytes();
    const uint32_t n = CountOf(d);
    // A damaged page reports no free space, so Merge leaves it alone instead of moving records
    // onto it.
    if (n > MaxCount() || Off(d, n) > Limit(n)) return 0;
    return Limit(n) - Off(d, n);
  }
  // Pages that are not current are in file order in the cache.
  KNL_PageFile* file = GetFile();
  const uint64_t at = file->PagePosition(file->GetInventory().PhysicalOf(page));
  const bool swap = file->IsByteSwapped();
  uint8_t bytes[4];
  if (file->ReadAt(at + Size() - kWidth, bytes, kWidth) != kWidth) return 0;
  const uint32_t n = DecodeField<kWidth>(bytes, swap);
  if (n > MaxCount()) return 0;
  // Offset n lies exactly at Limit(n), so this reads where the used value bytes end.
  if (file->ReadAt(at + Limit(n), bytes, kWidth) != kWidth) return 0;
  const uint32_t end = DecodeField<kWidth>(bytes, swap);
  return end > Limit(n) ? 0 : Limit(n) - end;
}

// Joins the current page with the one before it when both are mostly free. Returns the distance
// the record values moved, 0 if nothing was joined.
template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::Merge() {
  uint8_t* d = Bytes();
  const uint32_t n = CheckedCount(d);
  const uint32_t current = GetLogicalPage();
  if (n == 0) {
    RemovePage(current);
    if (current > 1) GoTo(current - 1);
    return 0;
  }
  if (current <= 1) return 0;
  // For a page of 1024 bytes both pages need at least 820 free bytes, so the joined page is still
  // more than half empty.
  const double mostlyFree = kMergeShare * Size();
  if (static_cast<double>(Limit(n) - Off(d, n)) < mostlyFree) return 0;
  if (static_cast<double>(FreeOfPage(current - 1)) < mostlyFree) return 0;

  d = Bytes();
  CheckOrder(d, n, 0);
  // A copy, because going to the previous page replaces the bytes that `d` points at.
  const std::vector<uint8_t> moving(d, d + Size());
  const uint32_t used = Off(moving.data(), n);

  // The records join the page before first; then their own page goes.
  GoTo(current - 1);
  uint8_t* p = Bytes();
  const uint32_t m = CheckedCount(p);
  const uint32_t base = Off(p, m);
  Require(m + n <= MaxCount() && uint64_t{base} + used <= Limit(m + n));
  std::memcpy(p + base, moving.data(), used);
  // Starts at 1: offset m of the earlier page is already `base`, which is also where the first
  // joined value begins.
  for (uint32_t i = 1; i <= n; ++i) PutOff(p, m + i, Off(moving.data(), i) + base);
  PutCount(p, m + n);
  MarkWholeDirty();

  // The records are on the earlier page by now, whose first RecID does not change; later pages
  // keep theirs too. Removing releases the page object, so the earlier page is selected again.
  RemovePage(current);
  GoTo(current - 1);
  return base;
}

// Removes the last `count` records of the file and expects the last page to be current. Cutting 5
// records when that page holds 3 removes the page and cuts 2 from the one before.
template <class TCount, class TOffset>
void KNL_VarCharPage_T<TCount, TOffset>::TruncateTail(uint32_t count) {
  while (count > 0) {
    uint8_t* d = Bytes();
    const uint32_t n = CheckedCount(d);
    // When count equals n the whole page goes, so no page without records is left at the end.
    if (count < n) {
      const uint32_t keep = n - count;
      CheckOrder(d, n, keep);
      const uint32_t from = Off(d, keep);
      const uint32_t to = Off(d, n);
      // The cut values and offsets are zeroed, as free space always is.
      std::memset(d + from, 0, to - from);
      for (uint32_t i = keep + 1; i <= n; ++i) PutOff(d, i, 0);
      PutCount(d, keep);
      MarkWholeDirty();
      return;
    }
    count -= n;
    const uint32_t current = GetLogicalPage();
    RemovePage(current);
    // Page 1 was the last one left, so the file now has no pages and there is nothing to go to.
    if (current <= 1) return;
    GoTo(current - 1);
  }
}

// Fills the free space of the page with empty records and returns how many fitted; the caller puts
// the rest on new pages.
template <class TCount, class TOffset>
uint32_t KNL_VarCharPage_T<TCount, TOffset>::AddEmptyRecords(uint32_t count) {
  uint8_t* d = Bytes();
  uint32_t n = CheckedCount(d);
  const uint32_t end = Off(d, n);
  uint32_t free = Limit(n) - end;
  uint32_t added = 0;
  // An empty record costs one offset and no value bytes, and its offset repeats the end of the
  // last value. With 7 bytes free and 2-byte offsets three records fit.
  while (added < count && free >= kWidth) {
    ++n;
    PutOff(d, n, end);
    free -= kWidth;
    ++added;
  }
  if (added) {
    PutCount(d, n);
    MarkWholeDirty();
  }
  return added;
}

namespace {
void AppendOffsetFinding(KNL_String* text, uint32_t recID, uint32_t offset, uint32_t limit) {
  text->AppendCString("(!) Offset of record ");
  text->AppendULong(recID);
  text->AppendCString(" is wrong. It is = ");
  text->AppendULong(offset);
  text->AppendCString(" but can be maximum = ");
  text->AppendULong(limit);
  text->AppendChar('\n');
}
}  // namespace

// Goes on after a finding instead of throwing, so one pass reports everything wrong with the page.
// Without `verbose` or a text just the result is given.
template <class TCount, class TOffset>
bool KNL_VarCharPage_T<TCount, TOffset>::DiagnosePage(KNL_String* text, bool verbose, const KNL_BitSet* live,
                                                      uint32_t firstRecID) {
  const uint8_t* d = Bytes();
  const bool say = verbose && text;
  bool sound = true;
  // Read without CheckedCount, which would throw on the very damage that is to be described here.
  uint32_t n = CountOf(d);
  if (n > MaxCount()) {
    sound = false;
    if (say) {
      text->AppendCString("(!) ItemCount =");
      text->AppendULong(n);
      text->AppendCString(" is bigger of max possible value =");
      text->AppendULong(MaxCount());
      text->AppendChar('\n');
    }
    // Only the offsets the page has room for can be looked at.
    n = MaxCount();
  }
  const uint32_t limit = Limit(n);
  // The tests exclude one another, so a record gives at most one finding. The test for deleted
  // records with a length is skipped when no set of live records is given.
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t recID = firstRecID + k;
    const uint32_t start = Off(d, k);
    const uint32_t end = Off(d, k + 1);
    if (start > limit) {
      sound = false;
      if (say) AppendOffsetFinding(text, recID, start, limit);
    } else if (end < start) {
      sound = false;
      if (say) {
        text->AppendCString("Next offset must be >=, but it is less. For RecID = ");
        text->AppendULong(recID);
        text->AppendChar('\n');
      }
    } else if (live && end > start && !live->IsIncluded(recID)) {
      sound = false;
      if (say) {
        text->AppendCString("(!) Length of deleted ");
        text->AppendULong(recID);
        text->AppendCString(" record is NOT zero\n");
      }
    }
  }
  // Where the free space begins: the offset that follows the last record.
  if (Off(d, n) > limit) {
    sound = false;
    if (say) AppendOffsetFinding(text, firstRecID + n, Off(d, n), limit);
  }
  return sound;
}

// The template bodies are in this source file, so both layouts have to be instantiated here for
// other files to link with them.
template class KNL_VarCharPage_T<uint16_t, uint16_t>;
template class KNL_VarCharPage_T<uint32_t, uint32_t>;

// ================================================================ KNL_VarCharFile

uint32_t KNL_VarCharFile::OffsetWidthFor(uint32_t maxLength) {
  return maxLength < KNL_VARCHAR_LONG_OFFSETS_FROM ? 2 : 4;
}

uint32_t KNL_VarCharFile::PageSizeFor(uint32_t maxLength, uint32_t width) {
  // Room for two values of the maximum length with their three offsets and the count. A maximum of
  // 1000 with 2-byte fields needs 2008 bytes, which is rounded up to 2048.
  const uint64_t bytes = 2 * uint64_t{maxLength} + 4 * uint64_t{width};
  if (bytes < KNL_VARCHAR_MIN_PAGE_SIZE) return KNL_VARCHAR_MIN_PAGE_SIZE;
  const uint64_t rounded = (bytes + KNL_VARCHAR_MIN_PAGE_SIZE - 1) / KNL_VARCHAR_MIN_PAGE_SIZE * KNL_VARCHAR_MIN_PAGE_SIZE;
  KNL_Assert(rounded <= std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(rounded);
}

namespace {
uint32_t WidthOf(uint32_t maxLength, bool longOffsets) {
  return longOffsets ? 4 : KNL_VarCharFile::OffsetWidthFor(maxLength);
}
}  // namespace

KNL_VarCharFile::KNL_VarCharFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, uint32_t maxLength,
                                 bool longOffsets)
    : KNL_PageFile(host, firstID, secondID, false,
                   PageSizeFor(maxLength, WidthOf(maxLength, longOffsets)), KNL_VARCHAR_HEADER_SIZE),
      maxLength_(maxLength),
      width_(WidthOf(maxLength, longOffsets)),
      page_(KNL_MakeVarCharPage(this, width_)) {}

KNL_VarCharFile::~KNL_VarCharFile() {
  if (!page_) return;
  try {
    // The page refers back to this file, so it is released while the file object is still whole.
    page_->Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
  page_.reset();
}

void KNL_VarCharFile::RequireRefFile() const { KNL_Assert(refFile_ != nullptr); }

// ---------------------------------------------------------------- the reference file

uint32_t KNL_VarCharFile::GetRefEntry(uint32_t physical) {
  // A missing file, page or entry gives 0, which CheckFirstRecID later turns into the corrupted
  // error.
  if (!refFile_ || physical == 0) return 0;
  RefScope scope(refFile_, false);
  if (!refFile_->IsOpen()) return 0;
  // Entries are 4 bytes each and physical pages count from 1, so the entry of page 3 is at byte 8.
  const uint64_t at = 4 * uint64_t{physical - 1};
  if (at + 4 > refFile_->GetLength()) return 0;
  uint8_t bytes[4];
  if (refFile_->ReadAt(at, bytes, 4) != 4) return 0;
  return Get32(bytes, refFile_->IsByteSwapped());
}

void KNL_VarCharFile::SetRefEntry(uint32_t physical, uint32_t firstRecID) {
  RequireRefFile();
  KNL_Assert(physical != 0);
  RefScope scope(refFile_, true);
  KNL_Assert(refFile_->IsOpen());
  uint8_t bytes[4];
  Put32(bytes, firstRecID, refFile_->IsByteSwapped());
  refFile_->WriteAt(4 * uint64_t{physical - 1}, bytes, 4);
}

void KNL_VarCharFile::RebuildRefFileIfSuspect() {
  // A read-only file cannot be repaired, so its doubtful state is left as it is.
  if (!refFile_ || !IsOpen() || IsReadOnly()) return;
  // After an end without Close the reference file may be behind the pages.
  if (GetHost() && GetHost()->TakeUncleanEnd(GetID())) refSuspect_ = true;
  if (!refSuspect_) return;
  RebuildRefFile();
  // Cleared after the rebuild has succeeded; if that throws, the next scope tries again.
  refSuspect_ = false;
}

void KNL_VarCharFile::RebuildRefFile() {
  RequireRefFile();
  RefScope scope(refFile_, true);
  KNL_Assert(refFile_->IsOpen());
  // Each page's first RecID follows from the counts of the pages before it.
  const uint32_t pages = GetLogicalPageCount();
  KNL_InventoryPage& inventory = GetInventory();
  // Pages holding 10, 7 and 5 records must start at RecIDs 1, 11 and 18.
  uint32_t expected = 1;
  for (uint32_t i = 1; i <= pages; ++i) {
    const uint32_t physical = inventory.PhysicalOf(i);
    // Corrected before the page is selected, because selecting reads this entry as the page's
    // first RecID. Right entries are not written again.
    if (GetRefEntry(physical) != expected) SetRefEntry(physical, expected);
    page_->GoTo(i);
    expected += page_->GetCount();
  }
  page_->Release();
  // The count may have been worked out from a wrong entry of the last page, so it is forgotten.
  heldKnown_ = false;
  TrimRefFile();
}

void KNL_VarCharFile::TrimRefFile() {
  if (!refFile_) return;
  RefScope scope(refFile_, false);
  if (!refFile_->IsOpen()) return;
  const uint64_t wanted = 4 * uint64_t{GetPhysicalPageCount()};
  if (refFile_->GetLength() > wanted) refFile_->SetLength(wanted);
}

void KNL_VarCharFile::OnPageMoved(uint32_t from, uint32_t to) {
  if (!refFile_ || from == to) return;
  // The entry is copied before the old place is cleared. Its value stays the same, since a page
  // that moves physically keeps its records.
  SetRefEntry(to, GetRefEntry(from));
  SetRefEntry(from, 0);
}

void KNL_VarCharFile::OnPagesReordered(const std::vector<uint32_t>& newOfOld) {
  if (!refFile_) return;
  RefScope scope(refFile_, true);
  KNL_Assert(refFile_->IsOpen());
  const uint32_t physical = GetPhysicalPageCount();
  const uint64_t oldLength = refFile_->GetLength();
  // The table is indexed by old page number from 1, with element 0 unused, hence the size minus
  // one. Entries beyond the end of the reference file do not exist and are not read.
  const uint64_t oldEntries = std::min<uint64_t>(oldLength / 4, newOfOld.empty() ? 0 : newOfOld.size() - 1);
  std::vector<uint8_t> old(static_cast<size_t>(oldEntries) * 4);
  if (!old.empty()) refFile_->ReadAt(0, old.data(), static_cast<uint32_t>(old.size()));
  // Entries stay in file order: they are only moved.
  std::vector<uint8_t> fresh(static_cast<size_t>(physical) * 4, 0);
  for (uint64_t k = 1; k <= oldEntries; ++k) {
    // 0 stands for a page that has no new place. A 1 in element 3 moves the entry at bytes 8 to 11
    // to bytes 0 to 3.
    const uint32_t to = newOfOld[k];
    if (to != 0 && to <= physical) std::memcpy(fresh.data() + 4 * (to - 1), old.data() + 4 * (k - 1), 4);
  }
  if (!fresh.empty()) refFile_->WriteAt(0, fresh.data(), static_cast<uint32_t>(fresh.size()));
  // Fewer pages than before leave old entries behind the new ones, and these are cut off.
  if (refFile_->GetLength() > fresh.size()) refFile_->SetLength(fresh.size());
}

// ---------------------------------------------------------------- header, open, close

void KNL_VarCharFile::ReadHeader() {
  KNL_PageFile::ReadHeader();
  uint8_t bytes[4];
  if (ReadAt(4, bytes, 4) != 4) ThrowInventoryError();
  const uint32_t size = Get32(bytes, IsByteSwapped());
  // Whole units of 1024 bytes, and offsets of the layout must reach every byte.
  if (size < KNL_VARCHAR_MIN_PAGE_SIZE || size % KNL_VARCHAR_MIN_PAGE_SIZE != 0 ||
      (width_ == 2 && size > 65536)) {
    ThrowInventoryError();
  }
  // The size stored in the file replaces the one the constructor worked out from the maximum
  // length.
  SetPageSize(size);
}

void KNL_VarCharFile::WriteHeader() {
  uint8_t bytes[4];
  Put32(bytes, GetPageSize(), IsByteSwapped());
  WriteHeaderWith(bytes, sizeof bytes);
}

void KNL_VarCharFile::Create() {
  KNL_PageFile::Create();
  if (refFile_ && !refFile_->Exists()) refFile_->Create();
}

void KNL_VarCharFile::Close() {
  // On the last close the cached count is dropped, because the file may be different when it is
  // opened again.
  if (openCount_ == 1) heldKnown_ = false;
  KNL_PageFile::Close();
}

void KNL_VarCharFile::Delete() {
  heldKnown_ = false;
  KNL_PageFile::Delete();
}

void KNL_VarCharFile::Flush() {
  KNL_PageFile::Flush();
  if (refFile_ && refFile_->IsOpen()) refFile_->Flush();
}

void KNL_VarCharFile::Reload() {
  heldKnown_ = false;
  KNL_PageFile::Reload();
}

void KNL_VarCharFile::DefragmentIfNeeded(KNL_ProgressSink* sink) {
  RequireRefFile();
  Scope scope(this);
  KNL_PageFile::DefragmentIfNeeded(sink);
  scope.Done();
}

// Called before the Scope is made, so that it finds both files in place to open.
void KNL_VarCharFile::EnsureFiles() {
  RequireRefFile();
  if (!IsOpen()) {
    // A file that was given an entry but never its header is made again.
    if (Exists() && GetLength() == 0) Delete();
    if (!Exists()) Create();
  }
  if (!refFile_->Exists()) refFile_->Create();
}

// ---------------------------------------------------------------- record count

uint32_t KNL_VarCharFile::Held() {
  if (heldKnown_) return held_;
  const uint32_t pages = GetLogicalPageCount();
  uint32_t held = 0;
  if (pages != 0) {
    // Makes the last page the current one as a side effect when the count is not cached, so
    // callers must select their own page afterwards.
    page_->GoTo(pages);
    page_->CheckFirstRecID();
    const uint64_t first = page_->GetFirstRecID();
    const uint32_t n = page_->GetCount();
    Require(n <= page_->MaxCount() && first + n - 1 <= std::numeric_limits<uint32_t>::max());
    // The last page's first RecID plus its records: a start at 18 with 5 records gives 22. The
    // check before it is done in 64 bits, so a damaged sum cannot wrap.
    held = static_cast<uint32_t>(first + n - 1);
  }
  held_ = held;
  heldKnown_ = true;
  return held;
}

uint32_t KNL_VarCharFile::SearchBound() {
  try {
    return Held();
  } catch (const xKNL_Exception& e) {
    // A corrupt last page only makes the search slower; the page the search
    // ends on is checked by whoever uses it.
    if (e.GetCode() != KNL_ERR_VARCHAR_CORRUPTED && e.GetCode() != KNL_ERR_VARCHAR_INVENTORY) throw;
    return std::numeric_limits<uint32_t>::max();
  }
}

uint32_t KNL_VarCharFile::GetRecordCount() {
  Scope scope(this);
  const uint32_t held = IsOpen() ? Held() : 0;
  scope.Done();
  return held;
}

// Expects open, writable files and a HeldGuard in the caller. Shrinking cuts records from the end;
// growing appends empty ones.
void KNL_VarCharFile::SetRecordCountOpen(uint32_t n) {
  const uint32_t pages = GetLogicalPageCount();
  // Has to be read before the cache is marked unknown, since both branches work with the old
  // count.
  const uint32_t held = Held();
  // Unknown until the change is complete.
  heldKnown_ = false;
  if (n < held) {
    page_->GoTo(pages);
    page_->TruncateTail(held - n);
  } else if (n > held) {
    uint32_t left = n - held;
    if (pages != 0) {
      page_->GoTo(pages);
      left -= page_->AddEmptyRecords(left);
    }
    // Example: going from 10 to 1200 records with room for 400 on the last page leaves 790, and
    // the first new page starts at 1200 - 790 + 1 = 411.
    if (left != 0) page_->AppendPages(left, n - left + 1);
  }
  held_ = n;
  heldKnown_ = true;
}

void KNL_VarCharFile::SetRecordCount(uint32_t n) {
  // Comes before EnsureFiles, so a file that may not be written does not get new files created
  // either.
  RequireWritable();
  EnsureFiles();
  Scope scope(this);
  KNL_Assert(IsOpen());
  HeldGuard guard(&heldKnown_);
  SetRecordCountOpen(n);
  guard.Ok();
  scope.Done();
}

// ---------------------------------------------------------------- values

uint32_t KNL_VarCharFile::ReadValue(uint32_t recID, void* buffer, uint32_t size) {
  KNL_Assert(recID != 0 && (buffer != nullptr || size == 0));
  Scope scope(this);
  // Without pages there is no record to read, and the call ends in the corrupted error instead of
  // returning 0.
  Require(GetLogicalPageCount() != 0);
  page_->FindPage(recID);
  uint32_t length = 0;
  const uint32_t position = page_->Locate(recID, &length);
  // A buffer that is too small gets the beginning of the value; the result is the number of bytes
  // copied, not the full length.
  const uint32_t n = std::min(length, size);
  if (n) std::memcpy(buffer, page_->Bytes() + position, n);
  scope.Done();
  return n;
}

uint32_t KNL_VarCharFile::WriteValue(uint32_t recID, const void* bytes, uint32_t length) {
  KNL_Assert(recID != 0 && (bytes != nullptr || length == 0));
  // Pages change in the cache; a read-only file must refuse before that.
  RequireWritable();
  EnsureFiles();
  Scope scope(this);
  KNL_Assert(IsOpen());
  // Checked before the first change, so a value that is too long does not leave new empty records
  // behind.
  Require(length <= page_->MaxValueLength());
  HeldGuard guard(&heldKnown_);

  uint32_t held = Held();
  // In 64 bits, as held + 1 would wrap at the highest RecID. Writing RecID 8 to a file of 4
  // records first makes 5 to 7 empty, then 8 is appended.
  if (recID > uint64_t{held} + 1) {
    // The RecIDs before it are made first, empty.
    SetRecordCountOpen(recID - 1);
    held = recID - 1;
  }
  if (GetLogicalPageCount() == 0) {
    // Without pages held is 0, and a RecID above 1 would have created pages just before. So this
    // is RecID 1.
    page_->InsertPage(1, 1);
  } else {
    page_->FindPage(recID);
  }
  // The position belongs to the page that is current after the call, which may differ from the one
  // FindPage chose.
  const uint32_t position = page_->Reserve(recID, length);
  if (length != 0) {
    Require(position < GetPageSize() && uint64_t{position} + length < GetPageSize());
    std::memcpy(page_->Bytes() + position, bytes, length);
  }
  page_->MarkWholeDirty();
  // An appended record raises the cached count; a changed one leaves it.
  if (recID > held) held_ = recID;
  guard.Ok();
  scope.Done();
  return length;
}

// ---------------------------------------------------------------- layout conversion

namespace {
struct LongPage {
  uint32_t count = 0;
  std::vector<uint32_t> offsets;
};

// Reads the count and offsets of a page of the 32-bit layout; 351 when they
// make no sense.
LongPage ReadLongPage(const uint8_t* bytes, uint32_t size, bool swap) {
  LongPage page;
  page.count = Get32(bytes + size - 4, swap);
  // Tested before the offsets are sized and read, since a damaged count would lead outside the
  // page.
  Require(page.count <= (size - 8) / 4);
  const uint32_t limit = size - 4 * (page.count + 2);
  page.offsets.resize(page.count + 1);
  for (uint32_t k = 0; k <= page.count; ++k) {
    page.offsets[k] = Get32(bytes + size - 8 - 4 * k, swap);
    Require(k == 0 ? page.offsets[0] == 0 : page.offsets[k] >= page.offsets[k - 1]);
  }
  Require(page.offsets[page.count] <= limit);
  return page;
}
}  // namespace

// Rewrites each page in place with 2-byte fields. The values stay where they are; just the count
// and offsets at the end shrink. False means that nothing was converted.
bool KNL_VarCharFile::ConvertToShortOffsets() {
  if (width_ == 2 || OffsetWidthFor(maxLength_) != 2) return false;
  RequireWritable();
  Scope scope(this);
  const uint32_t size = GetPageSize();
  // 16-bit offsets cannot reach all of a larger page.
  if (size > 65536) {
    scope.Done();
    return false;
  }
  if (IsOpen()) {
    // The pages are edited as raw bytes below, so no copy in native order may stay loaded
    // meanwhile.
    page_->Release();
    const bool swap = IsByteSwapped();
    const uint32_t pages = GetLogicalPageCount();
    std::vector<uint8_t> bytes(size);
    auto readPage = [&](uint32_t logical) {
      const uint64_t at = PagePosition(GetInventory().PhysicalOf(logical));
      Require(ReadAt(at, bytes.data(), size) == size);
      return at;
    };
    // Every page is checked before the first one changes.
    for (uint32_t i = 1; i <= pages; ++i) {
      readPage(i);
      ReadLongPage(bytes.data(), size, swap);
    }
    for (uint32_t i = 1; i <= pages; ++i) {
      const uint64_t at = readPage(i);
      const LongPage page = ReadLongPage(bytes.data(), size, swap);
      // The old fields are cleared first because the new ones take half the room: with 3 records
      // 20 bytes are zeroed and the last 10 written again, and the rest becomes free space.
      std::memset(bytes.data() + size - 4 * (page.count + 2), 0, 4 * (page.count + 2));
      Put16(bytes.data() + size - 2, static_cast<uint16_t>(page.count), swap);
      for (uint32_t k = 0; k <= page.count; ++k) {
        Put16(bytes.data() + size - 4 - 2 * k, static_cast<uint16_t>(page.offsets[k] & 0xFFFF), swap);
      }
      WriteAt(at, bytes.data(), size);
    }
    Flush();
  }
  // The page object follows the layout of the file, so it is exchanged once all pages are
  // rewritten. A file that is not open has no pages to convert and just changes its layout.
  page_.reset(KNL_MakeVarCharPage(this, 2));
  width_ = 2;
  scope.Done();
  return true;
}

// ---------------------------------------------------------------- diagnosis

bool KNL_VarCharFile::Diagnose(KNL_String* text, bool verbose, const KNL_BitSet* live) {
  Scope scope(this);
  const uint32_t pages = IsOpen() ? GetLogicalPageCount() : 0;
  const bool say = verbose && text;
  bool sound = true;
  bool refBad = false;
  // The first RecID a page should have, worked out from the counts of the pages before it and so
  // independent of the reference file being tested.
  uint32_t expected = 1;
  for (uint32_t i = 1; i <= pages; ++i) {
    KNL_String pageText;
    page_->GoTo(i);
    const uint32_t first = page_->GetFirstRecID();
    if (first != expected && verbose) {
      pageText.AppendCString("(!) FirstRecID is not correct");
      pageText.AppendCString(" Must be ");
      pageText.AppendULong(expected);
      pageText.AppendCString(" but it is ");
      pageText.AppendULong(first);
      pageText.AppendChar('\n');
    }
    if (GetRefEntry(page_->GetPhysicalPage()) != expected) {
      sound = false;
      refBad = true;
    }
    if (!page_->DiagnosePage(&pageText, verbose, live, expected)) {
      sound = false;
      if (say) {
        text->AppendCString("...........Page ");
        text->AppendULong(i);
        text->AppendChar('\n');
        text->Append(pageText.c_str(), pageText.Length());
      }
    }
    // Uses the count as stored, so one wrong count makes the entries of all later pages look wrong
    // as well.
    expected += page_->GetCount();
  }
  if (refBad && say) text->AppendCString("(!) RefFile is not correct. Must be rebuilt.\n");
  scope.Done();
  return sound;
}
