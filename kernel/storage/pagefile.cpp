#include "kernel/storage/pagefile.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"

// Reads n bytes at the position through the cache; fewer throw -39.
static void ReadExactly(KNL_File& file, uint64_t position, void* buffer, uint32_t n) {
  if (file.ReadAt(position, buffer, n) != n) ThrowKernelError(KNL_ERR_SHORT_READ);
}

// ================================================================ KNL_PhysicalPage

KNL_PhysicalPage::KNL_PhysicalPage(KNL_PageFile* file, uint32_t kind) : file_(file), kind_(kind) {
  KNL_Assert(file_ != nullptr);
  file_->Register(this);
}

KNL_PhysicalPage::~KNL_PhysicalPage() {
  if (!file_) return;
  try {
    Unbind();
  } catch (...) {
    // A destructor passes nothing on.
  }
  file_->Unregister(this);
}

uint64_t KNL_PhysicalPage::GetPagePosition() const { return physical_ ? file_->PagePosition(physical_) : 0; }

void KNL_PhysicalPage::ToFileOrderIfSwapped() {
  if (swapped_ && data_) ToFileOrder();
  swapped_ = false;
}

// Turns the bytes back to file order and lets the block go.
void KNL_PhysicalPage::Unbind() {
  ToFileOrderIfSwapped();
  if (block_ && !blockGone_) {
    KNL_Cache* cache = file_->GetCache();
    if (cache && cache->IsValidBlock(block_)) cache->UnlockBlock(block_, this);
  }
  block_ = 0;
  blockGone_ = false;
  data_ = nullptr;
  physical_ = 0;
  logical_ = 0;
}

void KNL_PhysicalPage::Release() {
  Unbind();
  SetData(nullptr);
}

void KNL_PhysicalPage::Detach() {
  try {
    Release();
  } catch (...) {
    // The file is going away; nothing can be done about it here.
  }
  file_ = nullptr;
}

bool KNL_PhysicalPage::SelectPhysical(uint32_t k) {
  KNL_Assert(file_ != nullptr);
  if (k != 0 && k == physical_) return false;
  if (!file_->IsDataPage(k)) file_->ThrowInventoryError();
  ToFileOrderIfSwapped();
  if (data_) {
    data_ = nullptr;
    SetData(nullptr);
  }
  physical_ = k;
  logical_ = 0;
  if (loadOnSelect_) Load();
  return true;
}

void KNL_PhysicalPage::OnLogicalInserted(uint32_t page) {
  if (logical_ && logical_ >= page) ++logical_;
}

void KNL_PhysicalPage::OnLogicalRemoved(uint32_t page) {
  if (logical_ == page) {
    Release();
  } else if (logical_ > page) {
    --logical_;
  }
}

bool KNL_PhysicalPage::GoTo(uint32_t page) {
  bool moved = Select(page);
  if (!data_) Load();
  return moved;
}

void KNL_PhysicalPage::Load() {
  KNL_Assert(file_ != nullptr && physical_ != 0);
  uint8_t* bytes = file_->BindPage(&block_, physical_, this, true);
  if (bytes == data_) {
    EnsureNative();
    return;
  }
  data_ = bytes;
  swapped_ = false;
  // The page is about to be read: its cache lines are fetched together
  // rather than one after the other as the reading reaches them.
  const uint32_t size = GetPageSize();
  for (uint32_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
  SetData(data_);
  EnsureNative();
  AfterLoad();
}

void KNL_PhysicalPage::MarkDirty(uint32_t offset, uint32_t n) {
  KNL_Assert(data_ != nullptr && offset <= GetPageSize() && n <= GetPageSize() - offset);
  KNL_Cache& cache = file_->PageCache();
  uint32_t start = static_cast<uint32_t>(data_ - cache.GetBlockData(block_)) + offset;
  cache.MarkDirty(block_, start, start + n);
}

void KNL_PhysicalPage::MarkWholeDirty() { MarkDirty(0, GetPageSize()); }

uint32_t KNL_PhysicalPage::AppendNewPage() {
  KNL_Assert(file_ != nullptr);
  uint32_t k = file_->AppendBlankPage();
  SelectPhysical(k);
  if (!data_) Load();
  return k;
}

void KNL_PhysicalPage::OnBlockEvent(int32_t event, KNL_BlockHandle block) {
  if (!file_ || block == 0 || block != block_) return;
  switch (event) {
    case KNL_BLOCK_MOVED:
      if (data_) {
        KNL_Cache& cache = file_->PageCache();
        uint64_t offset = file_->PagePosition(physical_) - cache.GetBlockPosition(block_);
        data_ = cache.GetBlockData(block_) + offset;
        SetDataKeepPosition(data_);
      }
      break;
    case KNL_BLOCK_REMOVED:
      // The bytes are still there; they go to the disk in file order.
      blockGone_ = true;
      Release();
      break;
    case KNL_BLOCK_WRITING:
      ToFileOrderIfSwapped();
      break;
    default:
      break;
  }
}

// ================================================================ KNL_LogicalPage

bool KNL_LogicalPage::Select(uint32_t page) {
  if (page != 0 && page == logical_ && GetPhysicalPage() != 0) return false;
  uint32_t entry = 0;
  uint32_t k = GetFile()->GetInventory().PhysicalOf(page, &entry);
  SelectPhysical(k);
  logical_ = page;
  OnSelected(page, entry);
  return true;
}

uint32_t KNL_LogicalPage::InsertPageAt(uint32_t page, uint32_t runBits) {
  uint32_t k = GetFile()->InsertLogicalPage(page, runBits);
  GoTo(page);
  return k;
}

uint32_t KNL_LogicalPage::SearchPages(uint32_t first, uint32_t last) {
  if (first == 0 || first > last) return 0;
  uint32_t lo = first;
  uint32_t hi = last;
  uint32_t tried = 0;
  while (lo <= hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    GoTo(mid);
    tried = mid;
    int16_t side = CompareWithKey();
    if (side == 0) break;
    if (side < 0) {
      if (mid == lo) break;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return tried;
}

// ================================================================ KNL_InventoryPage

KNL_InventoryPage::KNL_InventoryPage(KNL_PageFile* file, bool indexFlag) : file_(file), indexFlag_(indexFlag) {}

KNL_InventoryPage::~KNL_InventoryPage() {
  try {
    Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

int32_t KNL_InventoryPage::ErrorCode() const {
  return indexFlag_ ? KNL_ERR_INDEX_INVENTORY : KNL_ERR_VARCHAR_INVENTORY;
}

void KNL_InventoryPage::ThrowError() const { ::ThrowError(ErrorCode()); }

uint32_t KNL_InventoryPage::EntriesPerPage() const { return file_->GetPageSize() / 4; }

void KNL_InventoryPage::Unpin(uint32_t q) {
  if (q == 0 || q > slots_.size()) return;
  KNL_BlockHandle h = std::exchange(slots_[q - 1], 0);
  if (!h) return;
  KNL_Cache* cache = file_->GetCache();
  if (cache && cache->IsValidBlock(h)) cache->UnlockBlock(h, this);
}

void KNL_InventoryPage::Release() {
  // Only the pages pinned since the last release hold a block; a list that
  // grew past the slots (pages pinned again after their blocks went) is
  // passed over for the slots themselves.
  if (pinned_.size() > slots_.size()) {
    for (uint32_t q = 1; q <= slots_.size(); ++q) Unpin(q);
  } else {
    for (uint32_t q : pinned_) Unpin(q);
  }
  pinned_.clear();
}

void KNL_InventoryPage::Resize(uint32_t pages) {
  for (uint32_t q = pages + 1; q <= slots_.size(); ++q) Unpin(q);
  slots_.resize(pages, 0);
}

void KNL_InventoryPage::OnBlockEvent(int32_t event, KNL_BlockHandle block) {
  if (event == KNL_BLOCK_MOVED) {
    // The bytes are elsewhere now: found again at the next use.
    for (Bound& bound : bound_) {
      if (bound.block == block) bound = Bound{};
    }
    return;
  }
  if (event != KNL_BLOCK_REMOVED) return;
  for (KNL_BlockHandle& h : slots_) {
    if (h == block) h = 0;
  }
}

uint8_t* KNL_InventoryPage::PageBytes(uint32_t q) {
  uint32_t pages = file_->GetInventoryPageCount();
  if (q == 0 || q > pages) ThrowError();
  if (slots_.size() < pages) slots_.resize(pages, 0);
  // Noted before the bind, which may fail after it pinned the block.
  KNL_BlockHandle& slot = slots_[q - 1];
  if (bound_.size() < slots_.size()) bound_.resize(slots_.size());
  Bound& bound = bound_[q - 1];
  if (slot && bound.block == slot) {
    // Pinned and neither moved nor removed since it was bound: the bytes are
    // where they were; the block is used again as a bind would.
    file_->PageCache().TouchBlock(slot);
    return bound.bytes;
  }
  if (!slot) pinned_.push_back(q);
  bound = Bound{};
  uint8_t* bytes = file_->BindPage(&slot, q, this, false);
  bound = Bound{slot, bytes};
  return bytes;
}

uint8_t* KNL_InventoryPage::EntryBytes(uint32_t i) {
  uint32_t perPage = EntriesPerPage();
  if (i == 0 || perPage == 0 || i > static_cast<uint64_t>(perPage) * file_->GetInventoryPageCount()) ThrowError();
  return PageBytes((i - 1) / perPage + 1) + ((i - 1) % perPage) * 4;
}

uint32_t KNL_InventoryPage::GetEntry(uint32_t i) {
  ++reads_;
  return Get32(EntryBytes(i), file_->IsByteSwapped());
}

void KNL_InventoryPage::SetEntry(uint32_t i, uint32_t value) {
  ++writes_;
  uint8_t* bytes = EntryBytes(i);
  Put32(bytes, value, file_->IsByteSwapped());
  KNL_BlockHandle h = slots_[(i - 1) / EntriesPerPage()];
  KNL_Cache& cache = file_->PageCache();
  uint32_t offset = static_cast<uint32_t>(bytes - cache.GetBlockData(h));
  cache.MarkDirty(h, offset, offset + 4);
}

uint32_t KNL_InventoryPage::PhysicalOf(uint32_t i, uint32_t* entry) {
  if (i == 0 || i > file_->GetLogicalPageCount()) ThrowError();
  const uint32_t raw = GetEntry(i);
  uint32_t k = raw & KNL_INV_PAGE_MASK;
  if (!file_->IsDataPage(k)) ThrowError();
  if (entry) *entry = raw;
  return k;
}

void KNL_InventoryPage::SetPhysical(uint32_t i, uint32_t physical) {
  SetEntry(i, (GetEntry(i) & KNL_INV_RUN_BITS) | (physical & KNL_INV_PAGE_MASK));
}

uint32_t KNL_InventoryPage::FindLogical(uint32_t physical) {
  uint64_t room = static_cast<uint64_t>(EntriesPerPage()) * file_->GetInventoryPageCount();
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(file_->GetLogicalPageCount(), room));
  uint32_t perPage = EntriesPerPage();
  bool swap = file_->IsByteSwapped();
  for (uint32_t first = 1; first <= n; first += perPage) {
    // One page's entries straight from its block: nothing allocates in between.
    const uint8_t* bytes = PageBytes((first - 1) / perPage + 1);
    uint32_t count = std::min(perPage, n - first + 1);
    for (uint32_t j = 0; j < count; ++j) {
      if ((Get32(bytes + 4 * j, swap) & KNL_INV_PAGE_MASK) == physical) return first + j;
    }
    reads_ += count;
  }
  return 0;
}

template <class Test>
uint32_t KNL_InventoryPage::FindEntryBetween(uint32_t from, uint32_t to, Test&& accepts) {
  if (from == 0 || to == 0) return 0;
  const uint32_t perPage = EntriesPerPage();
  const bool swap = file_->IsByteSwapped();
  const bool down = to < from;
  uint32_t j = from;
  for (;;) {
    // The entries from j to the end of its page (or its start) or to `to`.
    const uint8_t* bytes = EntryBytes(j);
    const uint32_t onPage = down ? (j - 1) % perPage + 1 : perPage - (j - 1) % perPage;
    const uint32_t left = (down ? j - to : to - j) + 1;
    const uint32_t n = std::min(onPage, left);
    for (uint32_t k = 0; k < n; ++k) {
      ++reads_;
      const uint32_t entry = j + (down ? -k : k);
      if (accepts(Get32(down ? bytes - 4 * k : bytes + 4 * k, swap))) return entry;
    }
    if (n == left) return 0;
    j = down ? j - n : j + n;
  }
}

uint32_t KNL_InventoryPage::LastRunStart(uint32_t n) {
  n = std::min(n, file_->GetLogicalPageCount());
  return FindEntryBetween(n, 1, [](uint32_t entry) { return (entry & KNL_INV_RUN_START) != 0; });
}

uint32_t KNL_InventoryPage::RunEndWithin(uint32_t i, uint32_t n) {
  if (i >= n) return i;
  // The first later entry that does not continue the run.
  const uint32_t stop = FindEntryBetween(
      i + 1, n, [](uint32_t entry) { return !(entry & KNL_INV_IN_RUN) || (entry & KNL_INV_RUN_START); });
  return stop ? stop - 1 : n;
}

uint32_t KNL_InventoryPage::RunEnd(uint32_t i) { return RunEndWithin(i, file_->GetLogicalPageCount()); }

void KNL_InventoryPage::MoveEntries(uint32_t from, uint32_t to, uint32_t count) {
  if (count == 0 || from == to) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * 4);
  uint32_t perPage = EntriesPerPage();
  // Out, page piece by page piece.
  for (uint32_t done = 0; done < count;) {
    uint32_t i = from + done;
    uint32_t piece = std::min(count - done, perPage - (i - 1) % perPage);
    std::memcpy(bytes.data() + 4 * static_cast<size_t>(done), EntryBytes(i), 4 * piece);
    done += piece;
  }
  // And back in at the new place.
  KNL_Cache& cache = file_->PageCache();
  for (uint32_t done = 0; done < count;) {
    uint32_t i = to + done;
    uint32_t piece = std::min(count - done, perPage - (i - 1) % perPage);
    uint8_t* target = EntryBytes(i);
    std::memcpy(target, bytes.data() + 4 * static_cast<size_t>(done), 4 * piece);
    KNL_BlockHandle h = slots_[(i - 1) / perPage];
    uint32_t offset = static_cast<uint32_t>(target - cache.GetBlockData(h));
    cache.MarkDirty(h, offset, offset + 4 * piece);
    done += piece;
  }
  reads_ += count;
  writes_ += count;
}

void KNL_InventoryPage::InsertEntry(uint32_t i, uint32_t value) {
  uint32_t n = file_->GetLogicalPageCount();
  uint32_t pages = file_->GetInventoryPageCount();
  if (pages == 0 || i == 0 || i > n) ThrowError();
  if (n - 1 >= static_cast<uint64_t>(pages) * EntriesPerPage()) {
    // Every entry is in use: one more inventory page.
    if (pages == 0xFFFF) ThrowError();
    file_->AppendPage();
    file_->SetInventoryPageCount(static_cast<uint16_t>(pages + 1));
    file_->WriteHeader();
    Resize(pages + 1);
  }
  MoveEntries(i, i + 1, n - i);
  SetEntry(i, value);
}

void KNL_InventoryPage::RemoveEntry(uint32_t i) {
  uint32_t n = file_->GetLogicalPageCount() + 1;  // entries before the removal
  if (file_->GetInventoryPageCount() == 0 || i == 0 || i > n ||
      n > static_cast<uint64_t>(EntriesPerPage()) * file_->GetInventoryPageCount()) {
    ThrowError();
  }
  uint32_t entry = GetEntry(i);
  if ((entry & KNL_INV_RUN_START) && i < n) {
    uint32_t next = GetEntry(i + 1);
    if ((next & KNL_INV_IN_RUN) && !(next & KNL_INV_RUN_START)) {
      // The next page takes over the run, or is left alone in it.
      bool alone = RunEndWithin(i, n) == i + 1;
      SetEntry(i + 1, alone ? next & ~KNL_INV_RUN_BITS : next | KNL_INV_RUN_START);
    }
  } else if ((entry & KNL_INV_IN_RUN) && !(entry & KNL_INV_RUN_START) && i > 1) {
    uint32_t previous = GetEntry(i - 1);
    if ((previous & KNL_INV_RUN_START) && RunEndWithin(i, n) == i) {
      SetEntry(i - 1, previous & ~KNL_INV_RUN_BITS);
    }
  }
  MoveEntries(i + 1, i, n - i);
  SetEntry(n, 0);
  ShrinkIfSpare();
}

void KNL_InventoryPage::ShrinkIfSpare() {
  for (;;) {
    uint32_t pages = file_->GetInventoryPageCount();
    uint32_t n = file_->GetLogicalPageCount();
    if (pages <= 1 || static_cast<uint64_t>(pages - 1) * EntriesPerPage() < n) return;
    // The last inventory page holds no entry: the last physical page takes its place.
    Unpin(pages);
    uint32_t last = file_->GetPhysicalPageCount();
    if (last > pages) file_->MovePage(last, pages, false);
    file_->SetInventoryPageCount(static_cast<uint16_t>(pages - 1));
    file_->WriteHeader();
    file_->RemoveLastPage();
    Resize(pages - 1);
  }
}

uint32_t KNL_InventoryPage::GetFragmentation() {
  uint32_t n = file_->GetLogicalPageCount();
  if (n < 2) return 0;
  uint64_t back = 0;
  uint32_t previous = PhysicalOf(1);
  for (uint32_t j = 2; j <= n; ++j) {
    uint32_t current = PhysicalOf(j);
    if (current < previous) ++back;
    previous = current;
  }
  return static_cast<uint32_t>(back * 100 / (n - 1));
}

// ================================================================ KNL_PageFile

KNL_PageFile::KNL_PageFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, bool indexInventory,
                           uint32_t pageSize, uint32_t headerSize)
    : KNL_EmbededFile(host, firstID, secondID),
      inventory_(this, indexInventory),
      pageSize_(pageSize),
      headerSize_(headerSize) {}

KNL_PageFile::~KNL_PageFile() {
  std::vector<KNL_PhysicalPage*> pages;
  pages.swap(pages_);
  for (KNL_PhysicalPage* page : pages) page->Detach();
  try {
    inventory_.Release();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

KNL_Cache& KNL_PageFile::PageCache() const { return RequireCache(); }

void KNL_PageFile::Register(KNL_PhysicalPage* page) { pages_.push_back(page); }

void KNL_PageFile::Unregister(KNL_PhysicalPage* page) {
  pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
}

void KNL_PageFile::ReleasePagesOn(uint32_t k) {
  if (k == 0) {
    checked_.clear();
  } else if (k < checked_.size()) {
    checked_[k] = false;
  }
  for (KNL_PhysicalPage* page : pages_) {
    if (page->GetPhysicalPage() != 0 && (k == 0 || page->GetPhysicalPage() == k)) page->Release();
  }
}

void KNL_PageFile::ReleaseAllPages() { ReleasePagesOn(0); }

void KNL_PageFile::PagesToFileOrder() {
  for (KNL_PhysicalPage* page : pages_) page->ToFileOrderIfSwapped();
}

void KNL_PageFile::PagesToNative() {
  for (KNL_PhysicalPage* page : pages_) page->EnsureNative();
}

void KNL_PageFile::SetInventoryPageCount(uint16_t pages) {
  inventoryPages_ = pages;
  headerChanged_ = 1;
}

uint8_t* KNL_PageFile::BindPage(KNL_BlockHandle* handle, uint32_t k, KNL_BlockLocker* locker, bool readAhead) {
  KNL_Cache& cache = PageCache();
  uint64_t position = PagePosition(k);
  KNL_BlockHandle h = *handle;
  if (h && cache.IsValidBlock(h) && cache.BlockHolds(h, this, position, pageSize_)) {
    cache.TouchBlock(h);
  } else {
    *handle = 0;
    if (h && cache.IsValidBlock(h)) cache.UnlockBlock(h, locker);
    h = cache.GetContiguousBlock(this, position, pageSize_, readAhead);
    cache.LockBlock(h, locker);
    *handle = h;
  }
  uint32_t offset = static_cast<uint32_t>(position - cache.GetBlockPosition(h));
  uint32_t loaded = cache.GetBlockLoaded(h);
  uint8_t* data = cache.GetBlockData(h);
  if (loaded < offset + pageSize_) {
    // Bytes the disk does not hold yet read as zeros.
    uint32_t from = std::max(loaded, offset);
    std::memset(data + from, 0, offset + pageSize_ - from);
    cache.MarkDirty(h, from, offset + pageSize_);
  }
  return data + offset;
}

// ---------------------------------------------------------------- open and close

void KNL_PageFile::Open() {
  // The cache opens a file for each block it loads or writes: only the first
  // open of the object's life (or the first after Reload) reads the header.
  bool first = openCount_ == 0;
  KNL_EmbededFile::Open();
  if (!IsOpen() || !first || headerRead_) return;
  try {
    if (GetLength() == 0) {
      // Made but never given a header: a page file without pages.
      inventoryPages_ = 0;
      physicalPages_ = 0;
    } else {
      if (GetLength() < headerSize_) ThrowInventoryError();
      ReadHeader();
      CheckLayout();
    }
    inventory_.Resize(inventoryPages_);
    headerRead_ = true;
    DropUnmappedTail();
  } catch (...) {
    // Nothing half read stays behind: with the inventory sized but not read,
    // a page reached later through the closed file would open it from inside
    // the load of an inventory block, see that block's bytes as zeros and
    // cut the file's pages off.
    headerRead_ = false;
    inventory_.Resize(0);
    inventoryPages_ = 0;
    physicalPages_ = 0;
    KNL_EmbededFile::Close();
    throw;
  }
}

void KNL_PageFile::DropUnmappedTail() {
  // A flush cut short may have put the file's new length on the disk before
  // the inventory entries of the pages appended at its end: such pages never
  // held anything flushed, and the file ends before them again.
  const uint32_t logical = GetLogicalPageCount();
  uint32_t mapped = logical;
  while (mapped > 0 && (inventory_.GetEntry(mapped) & KNL_INV_PAGE_MASK) == 0) --mapped;
  if (mapped == logical) return;
  // Only when the pages left out are the last ones; anything else is damage
  // that the inventory's own checks report.
  for (uint32_t i = 1; i <= mapped; ++i) {
    const uint32_t k = inventory_.GetEntry(i) & KNL_INV_PAGE_MASK;
    if (k <= inventoryPages_ || k > inventoryPages_ + mapped) return;
  }
  if (!IsReadOnly()) SetLength(headerSize_ + static_cast<uint64_t>(inventoryPages_ + mapped) * pageSize_);
  physicalPages_ = inventoryPages_ + mapped;
}

void KNL_PageFile::CheckLayout() {
  uint64_t length = GetLength();
  if (pageSize_ < 16 || pageSize_ % 4 != 0 || headerSize_ == 0 || inventoryPages_ == 0) ThrowInventoryError();
  if (length < headerSize_) ThrowInventoryError();
  uint64_t pages = (length - headerSize_) / pageSize_;
  if (pages < inventoryPages_ || pages > KNL_INV_PAGE_MASK) ThrowInventoryError();
  physicalPages_ = static_cast<uint32_t>(pages);
}

void KNL_PageFile::Close() {
  if (!IsOpen()) return;
  // Pages stay bound: a page in machine order is turned to file order when
  // the last close writes its block.
  std::exception_ptr failure;
  if (openCount_ == 1) {
    try {
      if (headerChanged_) WriteHeader();
    } catch (...) {
      failure = std::current_exception();
    }
    inventory_.Release();
  }
  KNL_EmbededFile::Close();
  if (failure) std::rethrow_exception(failure);
}

void KNL_PageFile::Flush() {
  if (IsOpen()) {
    PagesToFileOrder();
    if (headerChanged_) WriteHeader();
  }
  try {
    // The pages go before the header and the inventory that point at them:
    // a flush cut short leaves the old inventory, over pages it still finds.
    KNL_Cache* cache = GetCache();
    const uint64_t pagesStart = headerSize_ + static_cast<uint64_t>(inventoryPages_) * pageSize_;
    if (cache && GetCachedBlockCount()) {
      KNL_BlockHandle first = cache->FindBlock(this, pagesStart);
      if (!first) first = cache->FirstBlockAfter(this, pagesStart);
      if (first) cache->FlushFile(this, first, 0);
    }
    KNL_EmbededFile::Flush();
  } catch (...) {
    if (IsOpen()) PagesToNative();
    throw;
  }
  if (IsOpen()) PagesToNative();
}

void KNL_PageFile::Delete() {
  ReleaseAllPages();
  inventory_.Resize(0);
  KNL_EmbededFile::Delete();
  inventoryPages_ = 0;
  physicalPages_ = 0;
  headerChanged_ = 0;
  headerRead_ = false;
}

void KNL_PageFile::Reload() {
  ReleaseAllPages();
  inventory_.Resize(0);
  DropCachedBlocks();
  inventoryPages_ = 0;
  physicalPages_ = 0;
  headerChanged_ = 0;
  headerRead_ = false;
}

void KNL_PageFile::GetCacheHint(uint64_t position, uint64_t* start, uint64_t* end, uint32_t* blockSize) {
  uint64_t inventoryEnd = headerSize_ + static_cast<uint64_t>(inventoryPages_) * pageSize_;
  if (inventoryPages_ && position >= headerSize_ && position < inventoryEnd) {
    // The window of the inventory page that holds the position: the block
    // ends where that page ends.
    *start = headerSize_ + (position - headerSize_) / pageSize_ * pageSize_;
    *end = *start + pageSize_;
    *blockSize = pageSize_;
    return;
  }
  KNL_EmbededFile::GetCacheHint(position, start, end, blockSize);
}

void KNL_PageFile::Create() {
  if (Exists()) return;
  KNL_EmbededFile::Create();
  KNL_EmbededFile::Open();
  CloseGuard guard(this);
  SetLength(headerSize_ + static_cast<uint64_t>(pageSize_));
  SetInventoryPageCount(1);
  WriteZeroPage(1);
  WriteHeader();
  KNL_EmbededFile::Flush();
  inventoryPages_ = 0;
  headerRead_ = false;
}

// ---------------------------------------------------------------- header

void KNL_PageFile::ReadHeader() {
  uint8_t bytes[2];
  ReadExactly(*this, 0, bytes, sizeof bytes);
  inventoryPages_ = Get16(bytes, IsByteSwapped());
}

void KNL_PageFile::WriteHeader() { WriteHeaderWith(nullptr, 0); }

void KNL_PageFile::WriteHeaderWith(const uint8_t* ownerBytes, uint32_t n) {
  uint8_t bytes[64] = {};
  KNL_Assert(n <= sizeof bytes - 4);
  Put16(bytes, inventoryPages_, IsByteSwapped());
  if (n) std::memcpy(bytes + 4, ownerBytes, n);
  WriteAt(0, bytes, 4 + n);
  headerChanged_ = 0;
}

// ---------------------------------------------------------------- pages

void KNL_PageFile::SetPhysicalPageCount(uint32_t count) {
  SetLength(headerSize_ + static_cast<uint64_t>(count) * pageSize_);
  physicalPages_ = count;
}

void KNL_PageFile::WriteZeroPage(uint32_t k) {
  std::vector<uint8_t> zeros(pageSize_, 0);
  WriteAt(PagePosition(k), zeros.data(), pageSize_);
}

uint32_t KNL_PageFile::AppendBlankPage() {
  if (!IsOpen() || inventoryPages_ == 0 || physicalPages_ >= KNL_INV_PAGE_MASK) ThrowInventoryError();
  uint32_t k = physicalPages_ + 1;
  SetPhysicalPageCount(k);
  WriteZeroPage(k);
  return k;
}

void KNL_PageFile::MovePage(uint32_t from, uint32_t to, bool zeroSource) {
  if (from == 0 || to == 0 || from > physicalPages_ || to > KNL_INV_PAGE_MASK) ThrowInventoryError();
  if (from == to) return;
  ReleasePagesOn(from);
  ReleasePagesOn(to);
  std::vector<uint8_t> bytes(pageSize_);
  ReadExactly(*this, PagePosition(from), bytes.data(), pageSize_);
  if (to > physicalPages_) {
    uint32_t oldCount = physicalPages_;
    SetPhysicalPageCount(to);
    for (uint32_t k = oldCount + 1; k < to; ++k) WriteZeroPage(k);
  }
  WriteAt(PagePosition(to), bytes.data(), pageSize_);
  if (zeroSource) WriteZeroPage(from);
  uint32_t logical = inventory_.FindLogical(from);
  if (logical) inventory_.SetPhysical(logical, to);
  OnPageMoved(from, to);
}

void KNL_PageFile::AppendPage() {
  uint32_t last = AppendBlankPage();
  uint32_t firstData = inventoryPages_ + 1u;
  if (firstData < last) MovePage(firstData, last, true);
}

void KNL_PageFile::RemoveLastPage() {
  if (physicalPages_ <= inventoryPages_) ThrowInventoryError();
  uint32_t k = physicalPages_;
  ReleasePagesOn(k);
  WriteZeroPage(k);
  SetPhysicalPageCount(k - 1);
}

uint32_t KNL_PageFile::InsertLogicalPage(uint32_t page, uint32_t runBits) {
  if (page == 0 || page > GetLogicalPageCount() + 1) ThrowInventoryError();
  uint32_t k = AppendBlankPage();
  try {
    inventory_.InsertEntry(page, k | (runBits & KNL_INV_RUN_BITS));
  } catch (...) {
    // Give the unused page back when nothing else moved.
    try {
      if (physicalPages_ == k) RemoveLastPage();
    } catch (...) {
    }
    throw;
  }
  OnLogicalPageInserted(page);
  for (KNL_PhysicalPage* object : pages_) object->OnLogicalInserted(page);
  return k;
}

void KNL_PageFile::RemoveLogicalPage(uint32_t page) {
  uint32_t k = inventory_.PhysicalOf(page);
  uint32_t last = physicalPages_;
  ReleasePagesOn(k);
  if (k != last) MovePage(last, k, false);
  RemoveLastPage();
  inventory_.RemoveEntry(page);
  OnLogicalPageRemoved(page);
  for (KNL_PhysicalPage* object : pages_) object->OnLogicalRemoved(page);
}

uint32_t KNL_PageFile::GetFragmentation() {
  Open();
  CloseGuard guard(this);
  return IsOpen() ? inventory_.GetFragmentation() : 0;
}

void KNL_PageFile::DefragmentIfNeeded(KNL_ProgressSink* sink) {
  Open();
  CloseGuard guard(this);
  if (!IsOpen() || inventory_.GetFragmentation() == 0) return;
  RunTaskWithSink(new KNL_PageOptimiser(this), sink, runningOptimiser_);
}

// ---------------------------------------------------------------- the optimiser's swap

void KNL_PageFile::AdoptCopy(KNL_EmbededFile*& copy, const std::vector<uint32_t>& newOfOld) {
  const uint32_t copyFirst = copy->GetEntry().firstCluster;

  ReleaseAllPages();
  inventory_.Release();
  Flush();
  // What the header told, and the pages it counts: the copy has the same
  // header bytes (copied after the flush that wrote them) and the same length.
  const uint16_t inventoryPages = inventoryPages_;
  const uint32_t physicalPages = physicalPages_;
  std::exception_ptr failure;
  try {
    Host().ReplaceContents(this, copy);
  } catch (...) {
    failure = std::current_exception();
  }
  // Not swapped: the file is as it was and the caller drops the copy.
  if (entry_.firstCluster != copyFirst) {
    if (failure) std::rethrow_exception(failure);
    ThrowKernelError(KNL_ERR_ASSERT);
  }
  delete copy;
  copy = nullptr;

  // From here the file holds the copy's bytes, under the entry the swap gave
  // this object, which stays open as often as it was. What named the old
  // physical pages is forgotten (the owner's Reload included); the header
  // is not read again, so that no failed read can leave the owner with a
  // file it holds open closed or half read.
  Reload();
  inventoryPages_ = inventoryPages;
  physicalPages_ = physicalPages;
  headerRead_ = true;
  inventory_.Resize(inventoryPages_);
  OnPagesReordered(newOfOld);
  if (failure) std::rethrow_exception(failure);
}

// ================================================================ KNL_PageOptimiser

KNL_PageOptimiser::KNL_PageOptimiser(KNL_PageFile* file) : KNL_Task("Page defragmentation"), file_(file) {}

KNL_PageOptimiser::~KNL_PageOptimiser() { DropCopy(); }

void KNL_PageOptimiser::Run() {
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  KNL_Assert(file_ != nullptr);
  KNL_PageFile& file = *file_;
  file.Open();
  if (!file.IsOpen()) {
    SetState(KNL_TASK_FINISHED);
    return;
  }
  try {
    file.ReleaseAllPages();
    file.Flush();
    FlushOtherObjectsOfTheFile();
    std::vector<uint32_t> newOfOld = MapPages();
    MakeCopy();
    file.SetCacheHint(0, file.GetLength());
    CopyInto(copy_);
    ReportMainPhaseDone();
    if (IsRunning()) {
      file.AdoptCopy(copy_, newOfOld);
    } else {
      DropCopy();
    }
    file.SetCacheHint(0, 0);
    file.Flush();
    file.GetHost()->Flush();
  } catch (...) {
    file.SetCacheHint(0, 0);
    DropCopy();
    try {
      file.Close();
    } catch (...) {
      // The first failure is the one that matters.
    }
    throw;
  }
  file.Close();
  ReportCompleted();
  SetState(KNL_TASK_FINISHED);
}

void KNL_PageOptimiser::FlushOtherObjectsOfTheFile() {
  KNL_DataFile* host = file_->GetHost();
  for (uint32_t i = 1; host && i <= host->GetEmbeddedFileCount(); ++i) {
    KNL_EmbededFile* other = host->GetEmbeddedFile(i);
    if (other != file_ && other->GetID() == file_->GetID() && other->GetCachedBlockCount()) other->Flush();
  }
}

std::vector<uint32_t> KNL_PageOptimiser::MapPages() {
  KNL_PageFile& file = *file_;
  KNL_InventoryPage& inventory = file.GetInventory();
  uint32_t pages = file.GetInventoryPageCount();
  uint32_t n = file.GetLogicalPageCount();
  std::vector<uint32_t> newOfOld(static_cast<size_t>(file.GetPhysicalPageCount()) + 1, 0);
  for (uint32_t i = 1; i <= n; ++i) {
    uint32_t k = inventory.PhysicalOf(i);
    // Two logical pages on one physical page: the inventory is corrupt.
    if (newOfOld[k] != 0) file.ThrowInventoryError();
    newOfOld[k] = pages + i;
  }
  return newOfOld;
}

void KNL_PageOptimiser::MakeCopy() {
  KNL_PageFile& file = *file_;
  copy_ = new KNL_FileStream(file.GetHost(), file.GetFirstID(), file.GetSecondID() | KNL_PAGE_COPY_KIND);
  if (copy_->Exists()) copy_->Delete();
  // An enciphered file's copy is enciphered the same way.
  if (file.GetEncryptor()) copy_->SetCipher(file.GetEncryptor(), KNL_Encryption::kEncrypt);
  if (file.GetDecryptor()) copy_->SetCipher(file.GetDecryptor(), KNL_Encryption::kDecrypt);
  copy_->Create();
}

void KNL_PageOptimiser::CopyInto(KNL_EmbededFile* copy) {
  KNL_PageFile& file = *file_;
  KNL_InventoryPage& inventory = file.GetInventory();
  const uint32_t pages = file.GetInventoryPageCount();
  const uint32_t n = file.GetLogicalPageCount();
  const uint32_t size = file.GetPageSize();
  const uint32_t header = file.GetHeaderSize();
  const uint32_t perPage = inventory.EntriesPerPage();
  const bool swap = file.IsByteSwapped();

  copy->Open();
  CloseGuard guard(copy);
  // As long as the file, bytes past its last page included, so that the copy
  // takes its place by a change of clusters alone.
  copy->SetLength(std::max<uint64_t>(header + static_cast<uint64_t>(pages + n) * size, file.GetLength()));

  std::vector<uint8_t> bytes(std::max(header, size));
  ReadExactly(file, 0, bytes.data(), header);
  copy->WriteAt(0, bytes.data(), header);

  // The new inventory: logical page i on physical page I + i, run bits kept.
  for (uint32_t q = 1; q <= pages; ++q) {
    std::fill(bytes.begin(), bytes.end(), 0);
    for (uint32_t j = 0; j < perPage; ++j) {
      uint32_t i = (q - 1) * perPage + j + 1;
      if (i > n) break;
      uint32_t entry = inventory.GetEntry(i);
      Put32(bytes.data() + 4 * j, (entry & KNL_INV_RUN_BITS) | (pages + i), swap);
    }
    copy->WriteAt(file.PagePosition(q), bytes.data(), size);
  }

  // The pages in logical order.
  KNL_ProgressPass progress(this, n);
  for (uint32_t i = 1; i <= n && IsRunning(); ++i) {
    ReadExactly(file, file.PagePosition(inventory.PhysicalOf(i)), bytes.data(), size);
    copy->WriteAt(file.PagePosition(pages + i), bytes.data(), size);
    progress.Next();
  }
  copy->Flush();
  copy->DropCachedBlocks();
}

void KNL_PageOptimiser::DropCopy() {
  if (!copy_) return;
  try {
    copy_->Delete();
  } catch (...) {
    // A copy left behind carries the temporary bit and goes at the next open.
  }
  delete copy_;
  copy_ = nullptr;
}
