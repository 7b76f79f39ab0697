// The unique page: entries of a key and its one RecID, in key order.
#include <algorithm>
#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/index/keyfield.h"
#include "kernel/index/indexpage.h"
#include "kernel/base/utils.h"

namespace {
// A page starts with its u32 entry count. Entry i follows at 4 + i * EntryBytes(), with the key
// first and the RecID at keySize_ within the entry.
constexpr uint32_t kUniqueHeader = 4;
}

KNL_UniquePage::KNL_UniquePage(KNL_PagedIndex* index) : KNL_IndexPage(index, kUniqueHeader) {}

KNL_UniquePage::~KNL_UniquePage() {
  try {
    Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

void KNL_UniquePage::SetData(uint8_t* bytes) {
  KNL_IndexPage::SetData(bytes);
  // A position found among the old bytes says nothing about the new ones, so a new search is
  // needed before current_ is used.
  current_ = 0;
  found_ = false;
}

// Leaves current_ and found_ alone, so they stay meaningful only if the new bytes hold the same
// entries in the same places.
void KNL_UniquePage::SetDataKeepPosition(uint8_t* bytes) { KNL_IndexPage::SetData(bytes); }

// The stored count is capped at what the page can hold, which keeps loops over a damaged page
// inside its bytes.
uint32_t KNL_UniquePage::Count() {
  uint32_t most = (GetPageSize() - kUniqueHeader) / EntryBytes();
  return std::min(GetLE32(Bytes()), most);
}

// Tests the stored count itself, since the capped Count() would pass on every page. The product is
// taken in 64 bits because a huge count could wrap in 32 and look small.
bool KNL_UniquePage::ShapeIsSound() {
  return kUniqueHeader + static_cast<uint64_t>(EntryBytes()) * GetLE32(Data()) <= GetPageSize();
}

void KNL_UniquePage::SetCount(uint32_t n) { PutLE32(Bytes(), n); }

// Cannot go below zero, because Count() is capped at the entries that fit.
uint32_t KNL_UniquePage::FreeBytes() { return GetPageSize() - kUniqueHeader - EntryBytes() * Count(); }

// The index counts from 0 and is not checked here; callers keep it below Count().
uint32_t KNL_UniquePage::RecIDAt(uint32_t index) {
  return GetLE32(Bytes() + kUniqueHeader + index * EntryBytes() + keySize_);
}

void KNL_UniquePage::ListEntries(std::vector<KNL_PageEntry>& entries) {
  uint32_t n = Count();
  entries.resize(n);
  for (uint32_t i = 0; i < n; ++i) entries[i] = {kUniqueHeader + i * EntryBytes(), 1, i};
}

// ---------------------------------------------------------------- byte order

void KNL_UniquePage::ToNative() {
  uint8_t* page = Data();
  if (!page) return;
  // The count is turned first because the loop bound is read from it in machine order.
  SwapU32(page);
  uint32_t n = std::min(GetLE32(page), (GetPageSize() - kUniqueHeader) / EntryBytes());
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* entry = page + kUniqueHeader + i * EntryBytes();
    KeyToNative(entry);
    SwapU32(entry + keySize_);
  }
}

void KNL_UniquePage::ToFileOrder() {
  uint8_t* page = Data();
  if (!page) return;
  uint32_t n = std::min(GetLE32(page), (GetPageSize() - kUniqueHeader) / EntryBytes());
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* entry = page + kUniqueHeader + i * EntryBytes();
    KeyToFileOrder(entry);
    SwapU32(entry + keySize_);
  }
  // The count is turned last, as the loop above still needed it in machine order.
  SwapU32(page);
}

// ---------------------------------------------------------------- search

int16_t KNL_UniquePage::CompareWithKey() {
  // CompareKeyAt is negative when the searched key sorts before the entry. The result is -1 for a
  // key before the first entry, 1 for one after the last, and 0 for one in between or for an empty
  // page.
  uint32_t n = Count();
  if (n == 0) return 0;
  if (CompareKeyAt(kUniqueHeader) < 0) return -1;
  if (CompareKeyAt(kUniqueHeader + (n - 1) * EntryBytes()) > 0) return 1;
  return 0;
}

// Finds the first entry not below the key, which is also the slot where a missing key belongs.
// With keys 10, 20, 30 and a search for 25, lo becomes 2 after comparing with 20 and hi becomes 2
// after comparing with 30, so current_ is 2 and found_ is false. A key above all entries gives
// current_ = n.
bool KNL_UniquePage::FindInPage() {
  uint32_t n = Count();
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    uint32_t middle = lo + (hi - lo) / 2;
    if (CompareKeyAt(kUniqueHeader + middle * EntryBytes()) <= 0) {
      hi = middle;
    } else {
      lo = middle + 1;
    }
  }
  current_ = lo;
  found_ = lo < n && CompareKeyAt(kUniqueHeader + lo * EntryBytes()) == 0;
  return found_;
}

// ---------------------------------------------------------------- insert and remove

bool KNL_UniquePage::PairPresent() {
  // A present key is refused before any page changes.
  if (found_) ThrowError(KNL_ERR_UNIQUE);
  // found_ comes from the last search and the RecID is not compared, so giving the same pair again
  // is an error too.
  return false;
}

void KNL_UniquePage::StartPage() {
  uint8_t* page = Bytes();
  PutLE32(page, 1);
  GetField()->GetRawValue(page + kUniqueHeader);
  PutLE32(page + kUniqueHeader + keySize_, recID_);
  current_ = 0;
  found_ = true;
  WritePage();
}

// Needs a FindInPage for this same key beforehand, so that current_ keeps the order, and room for
// one more entry.
void KNL_UniquePage::InsertAtCurrent() {
  if (found_) ThrowError(KNL_ERR_UNIQUE);
  uint32_t n = Count();
  uint8_t* page = Bytes();
  uint8_t* slot = page + kUniqueHeader + current_ * EntryBytes();
  // The ranges overlap, hence memmove. With 3 entries and current_ = 1, two entries move up; with
  // current_ = 3 none do.
  std::memmove(slot + EntryBytes(), slot, (n - current_) * EntryBytes());
  // The slot still holds the bytes of the entry that moved up; clearing it keeps them from showing
  // wherever the field's value leaves bytes unwritten.
  std::memset(slot, 0, EntryBytes());
  GetField()->GetRawValue(slot);
  PutLE32(slot + keySize_, recID_);
  SetCount(n + 1);
  found_ = true;
  WritePage();
}

void KNL_UniquePage::RemoveCurrent() {
  // Searches again instead of relying on an earlier position. A missing key, or one held by
  // another RecID, means the index disagrees with the record being removed.
  if (!FindInPage() || RecIDAt(current_) != recID_) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  uint32_t n = Count();
  uint8_t* page = Bytes();
  uint8_t* slot = page + kUniqueHeader + current_ * EntryBytes();
  std::memmove(slot, slot + EntryBytes(), (n - current_ - 1) * EntryBytes());
  // After the shift the last entry stands twice, so its old slot is cleared.
  std::memset(page + kUniqueHeader + (n - 1) * EntryBytes(), 0, EntryBytes());
  SetCount(n - 1);
  found_ = false;
  WritePage();
}

// ---------------------------------------------------------------- split and merge

int KNL_UniquePage::SplitInto(uint8_t* copy) {
  const uint32_t most = (GetPageSize() - kUniqueHeader) / EntryBytes();
  uint32_t n = std::min(GetLE32(copy), most);
  // The lower half stays in the copy and the upper half goes to this page: 5 entries give keep = 2
  // and moved = 3.
  uint32_t keep = n / 2;
  uint32_t moved = n - keep;
  uint8_t* page = Bytes();
  PutLE32(page, moved);
  std::memcpy(page + kUniqueHeader, copy + kUniqueHeader + keep * EntryBytes(), moved * EntryBytes());
  PutLE32(copy, keep);
  std::memset(copy + kUniqueHeader + keep * EntryBytes(), 0, moved * EntryBytes());
  // 1 means the key sorts before the upper half and belongs with the copy, 2 that it belongs on
  // this page. Neither half has been written by WritePage at this point.
  return CompareKeyAt(kUniqueHeader) < 0 ? 1 : 2;
}

// The copy's entries are placed behind those of the previous page without comparing keys, so they
// must all sort after them.
void KNL_UniquePage::AppendTo(const uint8_t* copy, uint32_t previousPage) {
  const uint32_t most = (GetPageSize() - kUniqueHeader) / EntryBytes();
  uint32_t added = std::min(GetLE32(copy), most);
  GoTo(previousPage);
  uint32_t n = Count();
  // Tested before the copying, which would otherwise run past the end of the page.
  if (n + added > most) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  std::memcpy(Bytes() + kUniqueHeader + n * EntryBytes(), copy + kUniqueHeader, added * EntryBytes());
  SetCount(n + added);
  WritePage();
}

// ---------------------------------------------------------------- queries

bool KNL_UniquePage::GetValueCount(uint32_t* count) {
  // Set before any return, so an empty index or a missing key leaves 0.
  if (count) *count = 0;
  if (position_.empty) return false;
  FindInsertPage();
  if (!FindInPage()) return false;
  if (count) *count = 1;
  return true;
}

// ---------------------------------------------------------------- the check

void KNL_UniquePage::CheckPage(KNL_IndexReport& report) {
  const uint32_t page = GetLogicalPage();
  // Read directly, because Count() would hide a number that is too large.
  uint32_t stored = GetLE32(Bytes());
  if (stored > (GetPageSize() - kUniqueHeader) / EntryBytes()) report.Add("entry count beyond the page", page);
  if (IsRunPage(page)) report.Add("a unique page marked as a run page", page);
  if (Count() == 0) report.Add("a page without entries", page);
  std::vector<KNL_PageEntry> entries;
  ListEntries(entries);
  CheckOrder(report, entries);
}
