// The shared frames of the index pages: searching pages, inserting, splitting,
// removing and merging, and the queries of the pages that hold key entries
// (the sort map's ranks are written in indexranks.cpp).
#include "kernel/index/indexpage.h"

#include <algorithm>
#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/index/keyfield.h"
#include "kernel/base/macroman.h"
#include "kernel/storage/sets.h"
#include "kernel/base/utils.h"

// ================================================================ KNL_PagedIndex

KNL_PagedIndex::KNL_PagedIndex(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, KNL_KeyField* field)
    : KNL_PageFile(host, firstID, secondID, true, KNL_INDEX_PAGE_SIZE, KNL_INDEX_HEADER_AREA), field_(field) {
  // A count of 0 means that the keys are not split into segments; the methods below then treat all
  // pages as one.
  segmentCount_ = field->GetKeyByteInfo().segments;
  segments_.assign(segmentCount_, 0);
}

// For an empty segment this is the place its first page would take: the first page of the next
// segment that has one, or one past the last page. With segments_ holding 1, 0, 4 and six pages,
// segments 0 to 2 give 1, 4 and 4, and segment 3 gives 7.
uint32_t KNL_PagedIndex::SegmentFirstPage(uint32_t segment) {
  if (!segmentCount_) return 1;
  if (segment < segmentCount_ && segments_[segment]) return segments_[segment];
  // Filled from the back in one pass, so later questions about empty segments need no walk. The
  // table 1, 0, 4 becomes 1, 4, 4, 0, where the extra slot says that nothing follows.
  if (!firstFromValid_) {
    firstFrom_.assign(segmentCount_ + 1u, 0);
    for (uint32_t i = segmentCount_; i-- > 0;) firstFrom_[i] = segments_[i] ? segments_[i] : firstFrom_[i + 1];
    firstFromValid_ = true;
  }
  const uint32_t first = segment < segmentCount_ ? firstFrom_[segment] : 0;
  return first ? first : GetLogicalPageCount() + 1;
}

// The same rule worked out from segments_ alone, without firstFrom_.
uint32_t KNL_PagedIndex::SegmentFirstPageByWalk(uint32_t segment) {
  if (!segmentCount_) return 1;
  for (uint32_t i = segment; i < segmentCount_; ++i) {
    if (segments_[i]) return segments_[i];
  }
  return GetLogicalPageCount() + 1;
}

// A segment ends just before the next one starts, so an empty segment gets a last page below its
// first: in the example of SegmentFirstPage, segment 1 has first page 4 and last page 3.
uint32_t KNL_PagedIndex::SegmentLastPage(uint32_t segment) {
  if (segmentCount_ && segment + 1 < segmentCount_) return SegmentFirstPage(segment + 1) - 1;
  return GetLogicalPageCount();
}

namespace {
// One switch for the whole process; when off, the searches probe the pages themselves.
bool g_directorySearch = true;
}

bool KNL_PagedIndex::IsDirectorySearchOn() { return g_directorySearch; }

void KNL_PagedIndex::SetDirectorySearch(bool on) { g_directorySearch = on; }

// A directory made for another page count is reset, since its entries could describe other pages.
// The entries come back one by one through NoteFirstKey.
KNL_PageDirectory& KNL_PagedIndex::UseDirectory() {
  const uint32_t pages = GetLogicalPageCount();
  if (!directory_.IsActive() || directory_.GetPageCount() != pages) directory_.Reset(pages);
  return directory_;
}

bool KNL_PagedIndex::IsSegmentEmpty(uint32_t segment) {
  if (!segmentCount_) return GetLogicalPageCount() == 0;
  return segment >= segmentCount_ || segments_[segment] == 0;
}

// ================================================================ KNL_IndexReport

void KNL_IndexReport::Add(const char* text, uint32_t page) {
  ++problems_;
  if (page) {
    text_.AppendCString("page ");
    text_.AppendULong(page);
    text_.AppendCString(": ");
  }
  text_.AppendCString(text);
  text_.AppendChar('\n');
}

// ================================================================ KNL_IndexPage

KNL_IndexPage::KNL_IndexPage(KNL_PagedIndex* index, uint32_t headerSize)
    : KNL_LogicalPage(index), index_(index), headerSize_(headerSize), keySize_(0) {
  KNL_KeyField* field = index->GetField();
  if (field) keySize_ = field->GetValueSize();
}

KNL_IndexPage::~KNL_IndexPage() = default;

KNL_KeyField* KNL_IndexPage::GetField() const { return index_->GetField(); }

// Sets the segment and the RecID that the next operation works on, so it has to come first. The
// listed entries are dropped because the page may have changed since they were listed.
void KNL_IndexPage::Prepare(const KNL_SegmentPosition& position, uint32_t recID) {
  position_ = position;
  recID_ = recID;
  scratchPage_ = 0;
}

// Keeps the entries of one page. scratchPage_ is 0 while they are being listed, so a listing that
// throws is not taken for a finished one. The reference answered is overwritten when another page
// is asked for.
const std::vector<KNL_PageEntry>& KNL_IndexPage::EntriesOfPage(uint32_t page) {
  GoTo(page);
  if (scratchPage_ != page) {
    scratchPage_ = 0;
    ListEntries(scratch_);
    scratchPage_ = page;
  }
  return scratch_;
}

uint32_t KNL_IndexPage::LastLogicalPage() const { return index_->GetLogicalPageCount(); }

// The page number is read before Release, because it is needed to come back to the page. Pointers
// into the page taken before the call must not be used after it.
uint8_t* KNL_IndexPage::BytesAfterRelease() {
  uint32_t page = GetLogicalPage();
  if (page == 0) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  Release();
  GoTo(page);
  EnsureNative();
  return Data();
}

void KNL_IndexPage::AfterLoad() {
  // A page is checked once while its bytes stay where they are: the engine
  // keeps the pages it changes sound.
  const uint32_t k = GetPhysicalPage();
  if (!Data() || GetFile()->IsPageChecked(k)) return;
  if (!ShapeIsSound()) {
    // Given up before the throw, so the unsound page does not stay the current one.
    Release();
    ThrowError(KNL_ERR_INDEX_CORRUPTED);
  }
  GetFile()->MarkPageChecked(k);
}

// Ends a change to the page's bytes, so it is called after them: the listed entries no longer
// hold, and the first key in the directory may have been replaced.
void KNL_IndexPage::WritePage() {
  scratchPage_ = 0;
  Bytes();
  MarkWholeDirty();
  NoteFirstKey();
}

// A page without keys is entered too, with a null key, so that the directory can tell it from a
// page it has not seen yet.
void KNL_IndexPage::NoteFirstKey() {
  const uint32_t page = GetLogicalPage();
  if (!page || !UsesDirectory()) return;
  KNL_PageDirectory& directory = index_->UseDirectory();
  if (KeyCount() == 0) {
    directory.SetKey(page, nullptr, 0);
  } else {
    directory.SetKey(page, Bytes() + headerSize_, FirstKeyLength());
  }
}

// Null means that the page has no key. A page the directory does not know is loaded to learn its
// key, which changes the current page; the searches therefore go to their result page themselves.
const uint8_t* KNL_IndexPage::DirectoryKey(KNL_PageDirectory& directory, uint32_t page) {
  if (const uint8_t* key = directory.FindKey(page)) return key;
  if (!directory.IsKnown(page)) {
    GoTo(page);
    NoteFirstKey();
  }
  return directory.FindKey(page);
}

// Compares what the directory knows with the page itself: whether there is a key, then its length
// and bytes. It asks GetDirectory and not UseDirectory, which might reset the very entries to be
// checked.
void KNL_IndexPage::CheckDirectoryEntry(KNL_IndexReport& report) {
  const KNL_PageDirectory& directory = index_->GetDirectory();
  const uint32_t page = GetLogicalPage();
  if (!UsesDirectory() || !directory.IsActive() || !directory.IsKnown(page)) return;
  bool same = (KeyCount() != 0) == directory.HasKey(page);
  if (same && directory.HasKey(page)) {
    const uint32_t length = FirstKeyLength();
    same = length == directory.GetKeyLength(page) &&
           std::memcmp(directory.GetKey(page), Bytes() + headerSize_, length) == 0;
  }
  if (!same) report.Add("the page directory holds another first key than the page", page);
}

// Within a RunBitsScope the last answer is kept. It holds for the same page only, and only while
// the inventory's write count stands still, so a page inserted or removed in between makes the
// next call read the entry again.
uint32_t KNL_IndexPage::RunBitsOf(uint32_t page) {
  if (!page) return 0;
  KNL_InventoryPage& inventory = index_->GetInventory();
  if (!keepRunBits_) return inventory.GetEntry(page) & KNL_INV_RUN_BITS;
  if (page != runBitsPage_ || inventory.GetWriteCount() != runBitsWrites_) {
    runBits_ = inventory.GetEntry(page) & KNL_INV_RUN_BITS;
    runBitsPage_ = page;
    runBitsWrites_ = inventory.GetWriteCount();
  }
  return runBits_;
}

// Selecting a page already yields its inventory entry, so the run bits are kept from it and
// RunBitsOf is spared a read.
void KNL_IndexPage::OnSelected(uint32_t page, uint32_t entry) {
  if (!keepRunBits_) return;
  runBits_ = entry & KNL_INV_RUN_BITS;
  runBitsPage_ = page;
  runBitsWrites_ = index_->GetInventory().GetWriteCount();
}

// Nothing kept before the operation counts in it; nothing is kept after it.
class KNL_IndexPage::RunBitsScope {
 public:
  // Page 0 marks that nothing is kept: RunBitsOf answers for page 0 before it looks at the kept
  // bits.
  explicit RunBitsScope(KNL_IndexPage* page) : page_(page) { page_->keepRunBits_ = true, page_->runBitsPage_ = 0; }
  RunBitsScope(const RunBitsScope&) = delete;
  RunBitsScope& operator=(const RunBitsScope&) = delete;
  ~RunBitsScope() { page_->keepRunBits_ = false; }

 private:
  KNL_IndexPage* page_;
};

void KNL_IndexPage::NewPageAt(uint32_t page, uint32_t runBits) {
  scratchPage_ = 0;
  InsertPageAt(page, runBits);
  index_->OnSegmentPageInserted(position_.segment, page);
  if (position_.empty) {
    position_.first = position_.last = page;
  } else {
    ++position_.last;
  }
}

// Positive when the field's current value sorts after the key at the offset, negative when before
// it, 0 when equal. The binary searches rest on this sign.
int32_t KNL_IndexPage::CompareKeyAt(uint32_t offset) { return GetField()->CompareWithCurrent(Bytes() + offset); }

// A page without keys answers 0, as if its key were equal to the value.
int32_t KNL_IndexPage::CompareFirstKey() {
  if (KeyCount() == 0) return 0;
  return CompareKeyAt(headerSize_);
}

// ---------------------------------------------------------------- byte order of keys

namespace {

enum class KeyOrder { kNone, kSwap2, kSwap4, kSwap8, kText };

// Keys of a type without a case here are the same in both orders and stay untouched.
KeyOrder KeyOrderOf(uint8_t type) {
  switch (type) {
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT: return KeyOrder::kSwap2;
    case KNL_TYPE_TABLEPTR:
    case KNL_TYPE_LONG:
    case KNL_TYPE_ULONG:
    case KNL_TYPE_FLOAT:
    case KNL_TYPE_DATE:
    case KNL_TYPE_TIME:
    case KNL_TYPE_OBJECTPTR: return KeyOrder::kSwap4;
    case KNL_TYPE_DOUBLE:
    case KNL_TYPE_DATETIME:
    case KNL_TYPE_LLONG:
    case KNL_TYPE_ULLONG: return KeyOrder::kSwap8;
    case KNL_TYPE_STRING:
    case KNL_TYPE_TEXT:
    case KNL_TYPE_VARCHAR: return KeyOrder::kText;
    default: return KeyOrder::kNone;
  }
}

// Swapping is its own inverse, so numbers need no direction; only text does. A text key starts
// with its length byte, which stays as it is while the characters after it are converted.
void TurnKey(uint8_t* key, uint8_t type, bool toNative) {
  switch (KeyOrderOf(type)) {
    case KeyOrder::kSwap2: SwapU16(key); break;
    case KeyOrder::kSwap4: SwapU32(key); break;
    case KeyOrder::kSwap8: SwapU64(key); break;
    case KeyOrder::kText:
      if (toNative) {
        macroman::MacToWindows(key + 1, key[0]);
      } else {
        macroman::WindowsToMac(key + 1, key[0]);
      }
      break;
    case KeyOrder::kNone: break;
  }
}

}  // namespace

void KNL_IndexPage::KeyToNative(uint8_t* key) { TurnKey(key, GetField()->GetType(), true); }

void KNL_IndexPage::KeyToFileOrder(uint8_t* key) { TurnKey(key, GetField()->GetType(), false); }

// ---------------------------------------------------------------- searching pages

void KNL_IndexPage::SearchPageRange(uint32_t lo, uint32_t hi) {
  // Logical pages count from 1, so a range from 0 or one that runs backwards cannot come from a
  // sound segment.
  if (lo == 0 || hi < lo) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  if (lo == hi) {
    GoTo(lo);
    return;
  }
  if (UsesDirectory() && KNL_PagedIndex::IsDirectorySearchOn()) {
    // Over the directory: the last page whose first key does not sort after
    // the value (lo when none), the page the search below ends on too. A
    // page without a key stops that search where it stands: it runs instead.
    KNL_PageDirectory& directory = index_->UseDirectory();
    KNL_KeyField* field = GetField();
    uint32_t a = lo;
    uint32_t b = hi;
    bool keyed = true;
    while (a < b) {
      // Rounded up, since a = middle must shrink the range: for 4 and 5 the middle is 5, and
      // either outcome ends the loop. Rounded down it would be 4, and a would stay where it is for
      // ever.
      const uint32_t middle = a + (b - a + 1) / 2;
      const uint8_t* key = DirectoryKey(directory, middle);
      if (!key) {
        keyed = false;
        break;
      }
      if (field->CompareWithCurrent(key) >= 0) {
        a = middle;
      } else {
        b = middle - 1;
      }
    }
    if (keyed) {
      GoTo(a);
      return;
    }
  }
  // Each round probes the first page of the upper half. For pages 1 to 4 that is page 3, which
  // leaves 1 to 2 or 3 to 4. An answer of 0 ends the search on the probed page.
  while (lo < hi) {
    uint32_t middle = lo + (hi - lo) / 2;
    GoTo(middle + 1);
    int16_t side = CompareWithKey();
    if (side == 0) return;
    if (side < 0) {
      hi = middle;
    } else {
      lo = middle + 1;
    }
  }
  GoTo(hi);
}

// Tries the current page first when it lies in a segment of several pages, so neighbouring values
// often need no search or a shorter one. Answers false when the current page is kept, true when a
// range was searched.
bool KNL_IndexPage::FramedSearch(bool withPosition) {
  const uint32_t first = position_.first;
  const uint32_t last = position_.last;
  const uint32_t current = GetLogicalPage();
  uint32_t lo = first;
  uint32_t hi = last;
  if (first < last && current >= first && current <= last) {
    GoTo(current);
    int16_t side = withPosition ? ComparePosition() : CompareWithKey();
    if (side == 0) return false;
    if (side < 0) {
      // On the segment's first page there is nothing before it, so the range becomes that page
      // alone.
      hi = std::max(first, current - 1);
    } else {
      // Past the last page the search cannot go further. Otherwise the current page stays in the
      // range, because the value may fall between its last key and the first key of the next page.
      if (current == last) return false;
      lo = current;
    }
  }
  SearchPageRange(lo, hi);
  return true;
}

void KNL_IndexPage::FindInsertPage() { FramedSearch(true); }

void KNL_IndexPage::FindSearchPage() { FramedSearch(false); }

// ---------------------------------------------------------------- insert

bool KNL_IndexPage::InsertCurrentKey() {
  RunBitsScope keep(this);
  if (position_.empty) {
    // For an empty segment, first is the place where its page belongs between its neighbours; 0
    // stands for an index without such a place and gives page 1.
    NewPageAt(position_.first ? position_.first : 1);
    StartPage();
    position_.empty = false;
    return true;
  }
  FindInsertPage();
  FindInPage();
  if (PairPresent()) return false;
  // One split need not free enough room, so the room is measured again each time. The place is
  // looked up anew because a split moves entries and may change the current page.
  while (FreeBytes() < RoomNeeded()) {
    SplitPage();
    FindInPage();
  }
  InsertAtCurrent();
  return true;
}

bool KNL_IndexPage::GoesAfterPage() { return ComparePosition() > 0 && GetLogicalPage() == position_.last; }

void KNL_IndexPage::AddEmptyPage() { NewPageAt(GetLogicalPage() + 1); }

// A pair that sorts after everything in the segment gets a fresh page and the full page stays
// whole, so ascending inserts do not leave a trail of half-filled pages. Elsewhere the entries are
// divided between the page and a new one after it.
void KNL_IndexPage::SplitPage() {
  if (GoesAfterPage()) {
    AddEmptyPage();
    return;
  }
  const uint32_t page = GetLogicalPage();
  const uint32_t size = PageSize();
  // NewPageAt makes the new page current, so the old content is divided from a copy: SplitInto
  // fills the new page and leaves in the copy what is written back to the old one.
  std::vector<uint8_t> copy(Bytes(), Bytes() + size);
  NewPageAt(page + 1);
  int answer = SplitInto(copy.data());
  WritePage();
  GoTo(page);
  std::memcpy(Bytes(), copy.data(), size);
  WritePage();
  // Answer 2 sends the pending insertion to the new page; with another answer the old page stays
  // current.
  if (answer == 2) GoTo(page + 1);
}

// ---------------------------------------------------------------- removal

void KNL_IndexPage::RemoveCurrentKey() {
  RunBitsScope keep(this);
  // A key to be removed must lie in a segment that has pages.
  if (position_.empty) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  FindRemovePage();
  RemoveCurrent();
  AfterRemoval();
}

// Whether the segment becomes empty is settled before the page goes, while position_ still
// describes the old pages. An emptied segment keeps its first page number and ends one before it,
// the form that SegmentLastPage gives an empty segment.
void KNL_IndexPage::RemovePage(uint32_t page) {
  scratchPage_ = 0;
  bool nowEmpty = position_.first == page && position_.last == page;
  index_->RemoveLogicalPage(page);
  index_->OnSegmentPageRemoved(position_.segment, nowEmpty);
  if (nowEmpty) {
    position_.empty = true;
    position_.last = page - 1;
  } else if (position_.last) {
    --position_.last;
  }
}

// A page is merged into the one before it, so the segment's first page stays: the page before
// belongs to another segment. More than four fifths must be free; of 1000 bytes, 801 free will do
// and 800 will not.
bool KNL_IndexPage::CanMerge() {
  uint32_t page = GetLogicalPage();
  return page != position_.first && FreeBytes() * 5 > PageSize() * 4;
}

// Two fifths of the previous page must be free, 400 bytes of 1000, while the page to be merged
// uses less than one fifth; the gap leaves room for later inserts. The previous page is current
// afterwards.
bool KNL_IndexPage::MergeThresholdsMet(uint32_t previousPage) {
  GoTo(previousPage);
  return FreeBytes() * 5 >= PageSize() * 2;
}

void KNL_IndexPage::AfterRemoval() {
  const uint32_t page = GetLogicalPage();
  if (RecIDCount() == 0) {
    RemovePage(page);
    return;
  }
  if (!CanMerge()) return;
  const uint32_t size = PageSize();
  // Copied now, because MergeThresholdsMet moves to the previous page.
  std::vector<uint8_t> copy(Bytes(), Bytes() + size);
  if (!MergeThresholdsMet(page - 1)) return;
  // The entries arrive in the previous page before their own page is removed. That page lies in
  // front, so the removal does not change its number.
  AppendTo(copy.data(), page - 1);
  RemovePage(page);
}

// ---------------------------------------------------------------- queries of key entries

uint32_t KNL_IndexPage::FirstPageWithKeyFrom(uint32_t lo, uint32_t hi, bool atOrAbove, bool settle) {
  // Smallest page in lo .. hi whose first key is not below (above) the value.
  uint32_t end = hi + 1;
  if (UsesDirectory() && KNL_PagedIndex::IsDirectorySearchOn() && lo < end) {
    // The same steps over the directory, ending on the page probed last; a
    // page without a key (it compares equal) leaves it to the pages.
    KNL_PageDirectory& directory = index_->UseDirectory();
    KNL_KeyField* field = GetField();
    uint32_t a = lo;
    uint32_t b = end;
    // The range has at least one page here, so at least one probe is made and a keyed search ends
    // with a real page number.
    uint32_t probed = 0;
    bool keyed = true;
    while (a < b) {
      const uint32_t middle = a + (b - a) / 2;
      const uint8_t* key = DirectoryKey(directory, middle);
      if (!key) {
        keyed = false;
        break;
      }
      probed = middle;
      const int32_t side = field->CompareWithCurrent(key);
      // With first keys 10, 20, 20, 30 on pages 1 to 4 and the value 20, atOrAbove gives page 2,
      // and without it page 4. The value 40 gives 5, one past the range.
      if (atOrAbove ? side <= 0 : side < 0) {
        b = middle;
      } else {
        a = middle + 1;
      }
    }
    if (keyed) {
      // A caller that goes on to a page of its own passes settle as false and saves this load.
      if (settle) GoTo(probed);
      return a;
    }
  }
  while (lo < end) {
    uint32_t middle = lo + (end - lo) / 2;
    GoTo(middle);
    int32_t side = CompareFirstKey();
    bool hit = atOrAbove ? side <= 0 : side < 0;
    if (hit) {
      end = middle;
    } else {
      lo = middle + 1;
    }
  }
  return lo;
}

// Finds the first entry at or above the value, or strictly above it when not inclusive. First keys
// alone do not settle this: with pages starting at 10 and 30, the value 20 leads to the second
// page, yet the first may hold 20 or 25, so it is searched as well.
KNL_BoundPosition KNL_IndexPage::LeftPosition(bool inclusive) {
  const uint32_t pages = LastLogicalPage();
  if (pages == 0) return KNL_BoundPosition::After();
  // For an empty segment this is the first page of a later one, whose keys all sort after the
  // value, or one past the last page, which becomes After below.
  uint32_t page = position_.first;
  if (!position_.empty) {
    page = FirstPageWithKeyFrom(position_.first, position_.last, inclusive, false);
    if (page > position_.first) {
      // The bound may lie inside the page before; its entries stay listed
      // for a collection that starts there.
      const std::vector<KNL_PageEntry>& entries = EntriesOfPage(page - 1);
      // The first entry whose key is not below (above) the value.
      uint32_t lo = 0;
      uint32_t hi = static_cast<uint32_t>(entries.size());
      while (lo < hi) {
        const uint32_t middle = lo + (hi - lo) / 2;
        const int32_t side = CompareKeyAt(entries[middle].offset);
        if (inclusive ? side <= 0 : side < 0) {
          hi = middle;
        } else {
          lo = middle + 1;
        }
      }
      if (lo < entries.size()) return KNL_BoundPosition::At(page - 1, lo);
    }
  }
  if (page == 0 || page > pages) return KNL_BoundPosition::After();
  return KNL_BoundPosition::At(page, 0);
}

// The mirror of LeftPosition: finds the first page that starts beyond the bound, then the last
// fitting entry on the page before it.
KNL_BoundPosition KNL_IndexPage::RightPosition(bool inclusive) {
  const uint32_t pages = LastLogicalPage();
  if (pages == 0) return KNL_BoundPosition::Before();
  uint32_t page = position_.first;
  if (!position_.empty) page = FirstPageWithKeyFrom(position_.first, position_.last, !inclusive);
  // When page 1 already starts beyond the bound, no entry can fit.
  if (page <= 1) return KNL_BoundPosition::Before();
  // This page may belong to an earlier segment. Its keys then all sort before the value, and the
  // search ends on its last entry.
  const uint32_t last = std::min(page - 1, pages);
  const std::vector<KNL_PageEntry>& entries = EntriesOfPage(last);
  // The last entry whose key is not above (below) the value, else the first.
  uint32_t lo = 0;
  uint32_t hi = static_cast<uint32_t>(entries.size());
  while (lo < hi) {
    const uint32_t middle = lo + (hi - lo) / 2;
    const int32_t side = CompareKeyAt(entries[middle].offset);
    if (inclusive ? side >= 0 : side > 0) {
      lo = middle + 1;
    } else {
      hi = middle;
    }
  }
  // lo is the number of entries that fit, so the last of them is at lo - 1.
  return KNL_BoundPosition::At(last, lo > 0 ? lo - 1 : 0);
}

// Turns two bounds into a span of pages and slots. An open right bound gives slot 0xFFFFFFFF,
// which the callers cut to the entries of the page. False means an empty range, such as page 3
// slot 5 up to page 3 slot 4, and the outputs may then be unset.
bool KNL_IndexPage::ResolveSpan(const KNL_BoundPosition& left, const KNL_BoundPosition& right,
                                uint32_t* firstPage, uint32_t* firstSlot, uint32_t* lastPage,
                                uint32_t* lastSlot) {
  if (left.kind == KNL_BOUND_AFTER || right.kind == KNL_BOUND_BEFORE) return false;
  const uint32_t pages = LastLogicalPage();
  *firstPage = left.kind == KNL_BOUND_BEFORE ? 1 : left.page;
  *firstSlot = left.kind == KNL_BOUND_BEFORE ? 0 : left.slot;
  *lastPage = right.kind == KNL_BOUND_AFTER ? pages : right.page;
  *lastSlot = right.kind == KNL_BOUND_AFTER ? 0xFFFFFFFFu : right.slot;
  if (pages == 0 || *firstPage == 0 || *firstPage > pages || *lastPage == 0) return false;
  if (*lastPage > pages) *lastPage = pages;
  if (*lastPage < *firstPage) return false;
  if (*lastPage == *firstPage && *lastSlot < *firstSlot) return false;
  return true;
}

// Sizes a set as if the pages held nothing but 4-byte RecIDs, capped by the table's record count.
// A page of 4096 bytes with a 16-byte header counts as 1020, so three pages give 3060. The product
// is taken in 64 bits to avoid overflow.
uint32_t KNL_IndexPage::RangeCapacity(uint32_t pages) {
  uint64_t perPage = (PageSize() - headerSize_) / 4;
  uint64_t capacity = perPage * pages;
  KNL_KeyField* field = GetField();
  uint64_t records = field->HasTable() ? field->GetTableRecordCount() : capacity;
  return static_cast<uint32_t>(std::min(capacity, records));
}

void KNL_IndexPage::AddRecIDsOfEntries(const std::vector<KNL_PageEntry>& entries, uint32_t a, uint32_t b,
                                       std::vector<uint32_t>& out) {
  out.clear();
  if (entries.empty() || a >= entries.size()) return;
  b = std::min<uint32_t>(b, static_cast<uint32_t>(entries.size()) - 1);
  if (b < a) return;
  // The RecIDs of neighbouring entries adjoin, so a .. b is one stretch. If a starts at 3 and b
  // starts at 7 with two RecIDs, places 3 to 8 are read.
  uint32_t from = entries[a].firstRecID;
  uint32_t to = entries[b].firstRecID + entries[b].count;
  for (uint32_t i = from; i < to; ++i) out.push_back(RecIDAt(i));
}

// Passes the RecIDs to the sink in index order; the slots limit only the first and last page.
// RecIDAt reads the current page, so the sink must not move to another.
template <class Sink>
void KNL_IndexPage::CollectRange(const KNL_BoundPosition& left, const KNL_BoundPosition& right, Sink&& sink) {
  uint32_t firstPage, firstSlot, lastPage, lastSlot;
  if (!ResolveSpan(left, right, &firstPage, &firstSlot, &lastPage, &lastSlot)) return;
  for (uint32_t page = firstPage; page <= lastPage; ++page) {
    const std::vector<KNL_PageEntry>& entries = EntriesOfPage(page);
    uint32_t a = page == firstPage ? firstSlot : 0;
    uint32_t b = page == lastPage ? lastSlot : 0xFFFFFFFFu;
    if (entries.empty() || a >= entries.size()) continue;
    b = std::min<uint32_t>(b, static_cast<uint32_t>(entries.size()) - 1);
    if (b < a) continue;
    const uint32_t to = entries[b].firstRecID + entries[b].count;
    for (uint32_t i = entries[a].firstRecID; i < to; ++i) sink(RecIDAt(i));
  }
}

KNL_ArraySet* KNL_IndexPage::FindRangeAsArraySet(const KNL_BoundPosition& left, const KNL_BoundPosition& right) {
  uint32_t firstPage, firstSlot, lastPage, lastSlot;
  if (!ResolveSpan(left, right, &firstPage, &firstSlot, &lastPage, &lastSlot)) return new KNL_ArraySet(0);
  auto* set = new KNL_ArraySet(RangeCapacity(lastPage - firstPage + 1));
  // Deletes the set when collecting throws; Release leaves it to the caller.
  KNL_Deleter<KNL_ArraySet> guard(set);
  CollectRange(left, right, [set](uint32_t recID) { set->Push(recID); });
  guard.Release();
  return set;
}

KNL_BitSet* KNL_IndexPage::FindRangeAsBitSet(const KNL_BoundPosition& left, const KNL_BoundPosition& right,
                                             uint32_t bitCount) {
  auto* set = new KNL_BitSet(bitCount);
  KNL_Deleter<KNL_BitSet> guard(set);
  CollectRange(left, right, [set](uint32_t recID) { set->Include(recID); });
  guard.Release();
  return set;
}

void KNL_IndexPage::CollectFrom(const KNL_BoundPosition& left, const KNL_SegmentPosition* right, bool inclusive,
                                std::vector<uint32_t>& out) {
  out.clear();
  const uint32_t pages = LastLogicalPage();
  if (left.kind == KNL_BOUND_AFTER || pages == 0) return;
  uint32_t page = left.kind == KNL_BOUND_BEFORE ? 1 : left.page;
  uint32_t slot = left.kind == KNL_BOUND_BEFORE ? 0 : left.slot;
  // The pages before the right value's segment lie below it whole; in the
  // segment the keys are compared, a page's last key first. An empty segment
  // ends the range before its place.
  uint32_t lastPage = pages;
  uint32_t compareFrom = pages + 1;
  if (right) {
    // An empty segment at page 1 makes the last page 0, and the loop below takes nothing.
    lastPage = std::min(pages, right->empty ? right->first - 1 : right->last);
    compareFrom = right->first;
  }
  // The slot of the left bound counts for the first page only.
  for (; page != 0 && page <= lastPage; ++page, slot = 0) {
    const std::vector<KNL_PageEntry>& entries = EntriesOfPage(page);
    uint32_t end = static_cast<uint32_t>(entries.size());
    bool stop = false;
    // When the last key of a page is within the bound, one comparison takes the whole page.
    // Otherwise the entries are walked up to the first one beyond it, and the collection ends
    // there.
    if (page >= compareFrom && slot < end && IsBeyond(entries[end - 1].offset, inclusive)) {
      end = slot;
      while (end < entries.size() && !IsBeyond(entries[end].offset, inclusive)) ++end;
      stop = true;
    }
    if (slot < end) AppendRecIDs(entries[slot].firstRecID, entries[end - 1].firstRecID + entries[end - 1].count, out);
    if (stop) return;
  }
}

void KNL_IndexPage::AppendRecIDs(uint32_t from, uint32_t to, std::vector<uint32_t>& out) {
  for (uint32_t i = from; i < to; ++i) out.push_back(RecIDAt(i));
}

bool KNL_IndexPage::GetValueCount(uint32_t* count) {
  if (count) *count = 0;
  if (position_.empty) return false;
  KNL_BoundPosition left = LeftPosition(true);
  if (left.kind != KNL_BOUND_AT) return false;
  GoTo(left.page);
  std::vector<KNL_PageEntry> entries;
  ListEntries(entries);
  // LeftPosition finds the first key not below the value, which may be a greater one, so equality
  // is tested here.
  if (left.slot >= entries.size() || CompareKeyAt(entries[left.slot].offset) != 0) return false;
  uint32_t total = entries[left.slot].count;
  if (IsRunPage(left.page)) {
    // The key's RecIDs lie on every page of its run.
    uint32_t end = index_->GetInventory().RunEnd(left.page);
    for (uint32_t page = left.page + 1; page <= end; ++page) {
      GoTo(page);
      total += RecIDCount();
    }
  }
  if (count) *count = total;
  return true;
}

KNL_ArraySet* KNL_IndexPage::FirstRecIDs(uint32_t n) {
  auto* set = new KNL_ArraySet(n);
  KNL_Deleter<KNL_ArraySet> guard(set);
  const uint32_t pages = LastLogicalPage();
  for (uint32_t page = 1; page <= pages && set->Count() < n; ++page) {
    GoTo(page);
    // Limited to what is still wanted: for n = 5 and pages of three RecIDs, 3 are taken and then
    // 2.
    uint32_t take = std::min(RecIDCount(), n - set->Count());
    for (uint32_t i = 0; i < take; ++i) set->Push(RecIDAt(i));
  }
  guard.Release();
  return set;
}

// The result starts with the last RecID of the index and runs backwards.
KNL_ArraySet* KNL_IndexPage::LastRecIDs(uint32_t n) {
  auto* set = new KNL_ArraySet(n);
  KNL_Deleter<KNL_ArraySet> guard(set);
  // The test for page 1 ends the loop before the unsigned number could wrap below 0, also for an
  // index without pages.
  for (uint32_t page = LastLogicalPage(); page >= 1 && set->Count() < n; --page) {
    GoTo(page);
    uint32_t count = RecIDCount();
    uint32_t take = std::min(count, n - set->Count());
    for (uint32_t i = 0; i < take; ++i) set->Push(RecIDAt(count - 1 - i));
  }
  guard.Release();
  return set;
}

bool KNL_IndexPage::FirstRecID(uint32_t* recID) {
  const uint32_t pages = LastLogicalPage();
  for (uint32_t page = 1; page <= pages; ++page) {
    GoTo(page);
    // Pages without RecIDs are passed over.
    if (RecIDCount()) {
      *recID = RecIDAt(0);
      return true;
    }
  }
  *recID = 0;
  return false;
}

bool KNL_IndexPage::LastRecID(uint32_t* recID) {
  for (uint32_t page = LastLogicalPage(); page >= 1; --page) {
    GoTo(page);
    if (uint32_t count = RecIDCount()) {
      *recID = RecIDAt(count - 1);
      return true;
    }
  }
  *recID = 0;
  return false;
}

// Merges members and keys in a single pass, so the members must ascend and the keys must be 4-byte
// RecIDs. With members 2, 5, 9 and keys 1, 5, 7, the cursor moves to 5 at key 5, takes that key's
// RecIDs, and stands on 9 after key 7.
KNL_ArraySet* KNL_IndexPage::MapSet(const KNL_ArraySet& set, const KNL_BoundPosition& left,
                                    const KNL_BoundPosition& right) {
  auto* result = new KNL_ArraySet(set.Count());
  KNL_Deleter<KNL_ArraySet> guard(result);
  uint32_t firstPage, firstSlot, lastPage, lastSlot;
  if (set.Count() && ResolveSpan(left, right, &firstPage, &firstSlot, &lastPage, &lastSlot)) {
    const uint32_t* members = set.GetData();
    const uint32_t n = set.Count();
    uint32_t cursor = 0;
    std::vector<KNL_PageEntry> entries;
    std::vector<uint32_t> recIDs;
    for (uint32_t page = firstPage; page <= lastPage && cursor < n; ++page) {
      GoTo(page);
      ListEntries(entries);
      uint32_t a = page == firstPage ? firstSlot : 0;
      // Without entries, size - 1 wraps to 0xFFFFFFFF; the test i < entries.size() still keeps the
      // loop from running.
      uint32_t b = page == lastPage ? std::min<uint32_t>(lastSlot, static_cast<uint32_t>(entries.size()) - 1)
                                    : static_cast<uint32_t>(entries.size()) - 1;
      for (uint32_t i = a; i <= b && i < entries.size() && cursor < n; ++i) {
        uint32_t key = GetLE32(Bytes() + entries[i].offset);
        // Members that no key matches are passed over; the cursor stays on a
        // matched member until the keys pass it, so a key's run is taken whole.
        while (cursor < n && members[cursor] < key) ++cursor;
        if (cursor < n && members[cursor] == key) {
          AddRecIDsOfEntries(entries, i, i, recIDs);
          for (uint32_t recID : recIDs) result->Push(recID);
        }
      }
    }
  }
  guard.Release();
  return result;
}

// ---------------------------------------------------------------- the check

void KNL_IndexPage::CheckOrder(KNL_IndexReport& report, const std::vector<KNL_PageEntry>& entries) {
  // Pages must be given in index order, because the last key, its last RecID and the run state are
  // carried from each page to the next.
  const uint32_t page = GetLogicalPage();
  KNL_KeyField* field = GetField();
  const bool inRun = IsRunPage(page);
  const bool runStart = IsRunStart(page);
  // A run is one key whose RecIDs spread over several pages; this page goes on with the key of the
  // page before.
  const bool continues = inRun && !runStart;
  if (inRun && entries.size() != 1) report.Add("a run page holds more than one key", page);
  if (continues && !checkLastWasRun_) report.Add("a run continues after a page that is no run page", page);
  // A run start must be followed by a page that continues it, not by the end of the index, an
  // ordinary page or another start.
  if (runStart && (page == LastLogicalPage() || !IsRunPage(page + 1) || IsRunStart(page + 1))) {
    report.Add("a run of a single page", page);
  }
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const uint8_t* key = Bytes() + entries[i].offset;
    uint32_t length = field->GetDataLength(key);
    if (checkHasKey_) {
      // The previous key must sort before this one. The one exception is the first key of a
      // continuing run page, which must equal it.
      int32_t order = field->Compare(checkKey_.data(), key);
      if (order > 0) {
        report.Add("keys out of order", page);
      } else if (order == 0 && !(continues && i == 0)) {
        report.Add("a key on two pages outside a run", page);
      } else if (order < 0 && continues && i == 0) {
        report.Add("a run page holds another key than the run", page);
      }
    }
    bool sameKey = checkHasKey_ && continues && i == 0;
    // RecIDs ascend across the pages of a run too: after a page that ends with 40, the next must
    // start at 41 or higher.
    uint32_t previous = sameKey ? checkRecID_ : 0;
    for (uint32_t j = 0; j < entries[i].count; ++j) {
      uint32_t recID = RecIDAt(entries[i].firstRecID + j);
      if (recID == 0) report.Add("RecID 0", page);
      if ((j > 0 || sameKey) && recID <= previous) report.Add("RecIDs of a key not ascending", page);
      previous = recID;
    }
    if (entries[i].count == 0) report.Add("a key without RecIDs", page);
    // Copied, because the key's bytes are gone once the next page is loaded.
    checkKey_.assign(key, key + length);
    checkHasKey_ = true;
    checkRecID_ = previous;
  }
  checkLastWasRun_ = inRun;
}

// Checks that the key byte of each entry names the segment whose pages hold it. An empty segment
// has its last page below its first, so nothing is walked.
void KNL_IndexPage::CheckSegment(KNL_IndexReport& report, uint8_t segment, uint32_t first, uint32_t last) {
  KNL_KeyField* field = GetField();
  std::vector<KNL_PageEntry> entries;
  for (uint32_t page = first; page <= last; ++page) {
    GoTo(page);
    ListEntries(entries);
    for (const KNL_PageEntry& entry : entries) {
      // One problem per page is enough; the walk goes on with the next page.
      if (field->GetKeyByte(Bytes() + entry.offset) != segment) {
        report.Add("a key outside its segment", page);
        break;
      }
    }
  }
}
