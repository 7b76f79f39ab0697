// Page files: embedded files made of pages of a fixed size, addressed through
// an inventory of logical pages, so that a page can be inserted between two
// others or removed without moving data. Secondary indexes and VarChar storage
// keep their data in them.
//
// Layout (P the page size, H the header size, both chosen by the owner; I the
// number of inventory pages, kept in the header):
//
//   0          H bytes    header of the owner (the default one holds I as a u16 at 0)
//   H          I x P      inventory: one u32 entry per logical page, entry i at H + 4(i - 1)
//   H + I x P  P each     the other physical pages
//
// Physical page k (from 1) lies at H + (k - 1) x P; pages 1 to I are the
// inventory. An inventory entry holds the physical page of its logical page in
// bits 0 to 29; bit 31 marks every page of a run of pages of one key, bit 30 in
// addition the run's first page. Entries are stored in the container's byte
// order. An entry that names no data page of the file raises 372 for an index
// and 348 for VarChar storage.
//
// KNL_PhysicalPage is a window on one physical page through the page cache,
// KNL_LogicalPage one addressed by its logical number, KNL_InventoryPage reads
// and writes the entries, and KNL_PageOptimiser rewrites a page file with its
// pages in logical order.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/base/task.h"

class KNL_PageFile;

// Bits of an inventory entry.
constexpr uint32_t KNL_INV_PAGE_MASK = 0x3FFFFFFFu;   // the physical page
constexpr uint32_t KNL_INV_RUN_START = 0x40000000u;   // first page of a run
constexpr uint32_t KNL_INV_IN_RUN = 0x80000000u;      // a page of a run
constexpr uint32_t KNL_INV_RUN_BITS = KNL_INV_RUN_START | KNL_INV_IN_RUN;
constexpr uint32_t KNL_PAGE_DEFAULT_SIZE = 1024;
constexpr uint32_t KNL_PAGE_DEFAULT_HEADER = 1024;
// The low 16 bits of the second identifier of the optimiser's copy.
constexpr uint32_t KNL_PAGE_COPY_KIND = 0xFFFF;

// ---------------------------------------------------------------- KNL_PhysicalPage

// A window on one physical page of a page file, held in a pinned cache block.
// The page follows its block: when the cache moves the block the page rebinds
// (SetDataKeepPosition), when the cache removes it the page is released, and
// before the block is written a page in machine order is turned back to file
// order. In a container of the foreign byte order a loaded page is turned to
// machine order (ToNative) and back (ToFileOrder) before it is written or
// released; owners that keep their pages in file order leave both alone.
// Callers that use a page after the cache may have written it call
// EnsureNative first.
class KNL_PhysicalPage : public KNL_BlockLocker {
 public:
  // The page registers with its file, which releases it when the page it
  // shows is moved, cut off or rewritten.
  explicit KNL_PhysicalPage(KNL_PageFile* file, uint32_t kind = 0);
  KNL_PhysicalPage(const KNL_PhysicalPage&) = delete;
  KNL_PhysicalPage& operator=(const KNL_PhysicalPage&) = delete;
  // Unpins the block. A subclass that swaps its pages releases the page in its
  // own destructor, while its ToFileOrder still runs.
  ~KNL_PhysicalPage() override;

  // Turns a page in machine order back to file order, unpins the block and
  // forgets the page.
  virtual void Release();
  // Select, then loads the page when Select did not.
  virtual bool GoTo(uint32_t page);
  virtual bool IsCurrent(uint32_t page) const { return page != 0 && page == physical_; }
  // Where the key being searched lies against this page: 0 on it, negative
  // before it, positive after it.
  virtual int16_t CompareWithKey() { return 0; }
  // False when the page is current already; otherwise makes it current and,
  // when the load flag is set, loads it. A physical page that is no data page
  // of the file throws the file's inventory error.
  virtual bool Select(uint32_t page) { return SelectPhysical(page); }
  // Told that the page's bytes are bound at `bytes` (null: released), for a
  // subclass to set its pointers into the page.
  virtual void SetData(uint8_t* bytes) {}
  // The same after the cache moved the block; positions kept by a subclass
  // stay at their offsets.
  virtual void SetDataKeepPosition(uint8_t* bytes) { SetData(bytes); }
  // Called after a page was loaded.
  virtual void AfterLoad() {}
  virtual void MarkWholeDirty();
  // The subclass's byte swapping of its page's fields, in place.
  virtual void ToNative() {}
  virtual void ToFileOrder() {}
  // Told by the file that logical page `page` was inserted or removed: the
  // logical number of the page shown follows (a removed page is released).
  virtual void OnLogicalInserted(uint32_t page);
  virtual void OnLogicalRemoved(uint32_t page);

  // Adds one zeroed physical page at the end of the file, makes it current and
  // returns its number.
  uint32_t AppendNewPage();
  // Makes physical page k current (see Select); its logical number becomes unknown.
  bool SelectPhysical(uint32_t k);
  // Loads the current page, unless it is bound already; then in machine order.
  void Load();
  // Turns a bound page in file order to machine order.
  inline void EnsureNative();
  // Marks n bytes from the offset dirty.
  void MarkDirty(uint32_t offset, uint32_t n);

  KNL_PageFile* GetFile() const { return file_; }
  uint32_t GetKind() const { return kind_; }
  uint32_t GetPhysicalPage() const { return physical_; }
  uint64_t GetPagePosition() const;
  inline uint32_t GetPageSize() const;
  // The page's bytes; null when no page is bound.
  uint8_t* Data() const { return data_; }
  bool IsLoaded() const { return data_ != nullptr; }
  // True while the bytes are in machine order in a container of the foreign order.
  bool IsSwapped() const { return swapped_; }
  bool GetLoadOnSelect() const { return loadOnSelect_; }
  void SetLoadOnSelect(bool load) { loadOnSelect_ = load; }

  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override;

 protected:
  // The logical page shown, 0 when unknown (kept by KNL_LogicalPage).
  uint32_t logical_ = 0;

 private:
  friend class KNL_PageFile;
  void ToFileOrderIfSwapped();
  void Unbind();
  // The file goes away before the page.
  void Detach();

  KNL_PageFile* file_;
  uint32_t kind_;
  uint32_t physical_ = 0;
  KNL_BlockHandle block_ = 0;
  uint8_t* data_ = nullptr;
  bool loadOnSelect_ = true;
  bool swapped_ = false;
  bool blockGone_ = false;  // the cache is removing the block
};

// ---------------------------------------------------------------- KNL_LogicalPage

// A page addressed by its logical number through the file's inventory; the
// base of the index and VarChar pages.
class KNL_LogicalPage : public KNL_PhysicalPage {
 public:
  using KNL_PhysicalPage::KNL_PhysicalPage;

  // Logical page n: false when it is current; otherwise its physical page is
  // taken from the inventory and selected (and OnSelected told its entry).
  bool Select(uint32_t page) override;
  // Told the inventory entry of logical page n after Select made it current.
  virtual void OnSelected(uint32_t page, uint32_t entry) {}
  bool IsCurrent(uint32_t page) const override { return page != 0 && page == logical_; }

  // Inserts a new zeroed logical page at n (with the run bits given) and makes
  // it current; returns its physical page.
  uint32_t InsertPageAt(uint32_t page, uint32_t runBits = 0);
  // Binary search between two logical pages: goes to the middle page and asks
  // it CompareWithKey (0 found, negative go left, positive go right). Returns
  // the page found, or the last page tried, on which the object stays; 0 (not
  // moving) when first > last.
  uint32_t SearchPages(uint32_t first, uint32_t last);

  uint32_t GetLogicalPage() const { return logical_; }
};

// ---------------------------------------------------------------- KNL_InventoryPage

// The inventory of a page file. Each inventory page is loaded into a cache
// block of its own on first use and stays pinned; its entries stay in file
// order in the block and are swapped as they are read and written.
class KNL_InventoryPage : public KNL_BlockLocker {
 public:
  // `indexFlag`: a bad entry raises 372 (index) instead of 348 (VarChar).
  KNL_InventoryPage(KNL_PageFile* file, bool indexFlag);
  KNL_InventoryPage(const KNL_InventoryPage&) = delete;
  KNL_InventoryPage& operator=(const KNL_InventoryPage&) = delete;
  ~KNL_InventoryPage() override;

  // The raw entry of logical page i (1 to the inventory's room).
  uint32_t GetEntry(uint32_t i);
  void SetEntry(uint32_t i, uint32_t value);
  // The physical page of logical page i; a logical page beyond the file or an
  // entry naming page 0, an inventory page or a page beyond the file throws
  // 372 (index) or 348. `entry`, when given, receives the raw entry.
  uint32_t PhysicalOf(uint32_t i, uint32_t* entry = nullptr);
  // The logical page whose entry names the physical page, 0 when none.
  uint32_t FindLogical(uint32_t physical);

  bool IsInRun(uint32_t i) { return (GetEntry(i) & KNL_INV_IN_RUN) != 0; }
  bool IsRunStart(uint32_t i) { return (GetEntry(i) & KNL_INV_RUN_START) != 0; }
  void MarkInRun(uint32_t i) { SetEntry(i, GetEntry(i) | KNL_INV_IN_RUN); }
  void MarkRunStart(uint32_t i) { SetEntry(i, GetEntry(i) | KNL_INV_RUN_BITS); }
  void ClearRun(uint32_t i) { SetEntry(i, GetEntry(i) & ~KNL_INV_RUN_BITS); }
  // Replaces the physical page, keeping the run bits.
  void SetPhysical(uint32_t i, uint32_t physical);
  // The highest logical page at or below n that starts a run, 0 when none.
  uint32_t LastRunStart(uint32_t n);
  // The last logical page of the run that continues after page i (the pages
  // after it that are in a run and start none); i itself when none follows.
  uint32_t RunEnd(uint32_t i);

  // Inserts the entry of a new logical page at i; the caller has appended its
  // physical page already. A full inventory first grows by one page.
  void InsertEntry(uint32_t i, uint32_t value);
  // Removes the entry of logical page i, keeping runs consistent; the caller
  // has removed its physical page already. An inventory page left spare is
  // given back (the last physical page moves into it).
  void RemoveEntry(uint32_t i);
  // Steps from logical page j to j + 1 whose physical page goes down, as a
  // whole percentage of the steps; 0 for fewer than two pages.
  uint32_t GetFragmentation();

  // Unpins every inventory page.
  void Release();
  // Entries one inventory page holds.
  uint32_t EntriesPerPage() const;
  bool IsIndex() const { return indexFlag_; }
  int32_t ErrorCode() const;
  [[noreturn]] void ThrowError() const;
  uint32_t GetReadCount() const { return reads_; }
  uint32_t GetWriteCount() const { return writes_; }

  // Event 2 empties the slot of the removed block; it is loaded again on next use.
  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override;

 private:
  friend class KNL_PageFile;
  // The bytes of entry i in its pinned block, valid until the next allocation.
  uint8_t* EntryBytes(uint32_t i);
  // The first entry from `from` to `to` (either way, both included) whose
  // value the test accepts, or 0: each inventory page's bytes are found once
  // for all of its entries walked.
  template <class Test>
  uint32_t FindEntryBetween(uint32_t from, uint32_t to, Test&& accepts);
  // The run that continues after page i among the first n entries.
  uint32_t RunEndWithin(uint32_t i, uint32_t n);
  uint8_t* PageBytes(uint32_t q);
  void Unpin(uint32_t q);
  // Sizes the slots to the file's inventory pages, unpinning those cut off.
  void Resize(uint32_t pages);
  // Copies `count` raw entries from entry `from` to entry `to`.
  void MoveEntries(uint32_t from, uint32_t to, uint32_t count);
  void ShrinkIfSpare();

  KNL_PageFile* file_;
  bool indexFlag_;
  std::vector<KNL_BlockHandle> slots_;  // slot q - 1 pins inventory page q
  // Where inventory page q's bytes were found when slot q - 1 was last
  // bound; good while the slot holds that block and it has not moved.
  struct Bound {
    KNL_BlockHandle block = 0;
    uint8_t* bytes = nullptr;
  };
  std::vector<Bound> bound_;
  // The pages whose slots were empty when they were pinned since the last
  // Release: every slot that holds a block is among them.
  std::vector<uint32_t> pinned_;
  uint32_t reads_ = 0;
  uint32_t writes_ = 0;
};

// ---------------------------------------------------------------- KNL_PageFile

class KNL_PageFile : public KNL_EmbededFile {
 public:
  // `indexInventory`: a bad inventory entry raises 372 (index) or 348 (VarChar).
  KNL_PageFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, bool indexInventory,
               uint32_t pageSize = KNL_PAGE_DEFAULT_SIZE, uint32_t headerSize = KNL_PAGE_DEFAULT_HEADER);
  // Releases the inventory and detaches the pages still registered.
  ~KNL_PageFile() override;

  // Nested. The first open of the object's life (and the first after Reload)
  // reads the header (ReadHeader), checks that the header, the inventory and
  // the page size agree with the file's length (else the inventory error) and
  // counts the physical pages.
  void Open() override;
  // The last close writes the header when it changed and releases the
  // inventory; pages stay bound (their blocks are written in file order).
  void Close() override;
  // Pages in machine order are written in file order; the header is written
  // when it changed; then the cached blocks.
  void Flush() override;
  // Releases the pages and the inventory, then deletes the file.
  void Delete() override;
  // Inside the inventory the window is the inventory page that holds the
  // position, so that the cache holds each inventory page in one block.
  void GetCacheHint(uint64_t position, uint64_t* start, uint64_t* end, uint32_t* blockSize) override;
  // When the file does not exist: a header with one inventory page and the
  // empty inventory page (H + P bytes); leaves the file closed.
  void Create() override;

  // ---- operations for the owner
  // Told after physical page `from` was moved to `to` (MovePage, AppendPage,
  // the inventory's shrinking, the removal of a logical page).
  virtual void OnPageMoved(uint32_t from, uint32_t to) {}
  // Told after logical page n was inserted (removed) and the inventory holds
  // the change; the later logical pages moved up (down) by one.
  virtual void OnLogicalPageInserted(uint32_t page) {}
  virtual void OnLogicalPageRemoved(uint32_t page) {}
  // Makes room for one more inventory page: a page is appended and the first
  // data page (I + 1) moves to it, its old place zeroed.
  virtual void AppendPage();
  // Runs a KNL_PageOptimiser when the file is fragmented, reporting to the
  // sink given (not owned); a result code of the task is thrown.
  virtual void DefragmentIfNeeded(KNL_ProgressSink* sink = nullptr);
  // The optimiser while DefragmentIfNeeded runs it (a sink may stop it), else none.
  KNL_Task* GetRunningOptimiser() const { return runningOptimiser_; }
  // The header: the default holds I as a u16 at offset 0 (in the file's byte
  // order) and leaves the rest of the header area alone.
  virtual void ReadHeader();
  virtual void WriteHeader();
  // The owner's page object, if it has one.
  virtual KNL_PhysicalPage* GetCurrentPage() { return nullptr; }
  // Forgets what was read: the pages and the inventory are released and the
  // cached blocks dropped unwritten; the next first open reads the header again.
  virtual void Reload();
  // Told after the optimiser rewrote the file: newOfOld[k] is the new physical
  // page of what was physical page k (0 for the inventory pages). The file is
  // open; owners that keep data per physical page rewrite it here.
  virtual void OnPagesReordered(const std::vector<uint32_t>& newOfOld) {}

  // Copies physical page `from` to `to` (extending the file with zeros when
  // `to` lies beyond it), optionally zeroing the source, repoints the entry
  // that named `from` (keeping its run bits) and calls OnPageMoved.
  void MovePage(uint32_t from, uint32_t to, bool zeroSource);
  // Zeroes the last physical page and cuts it off.
  void RemoveLastPage();
  // Adds one zeroed physical page at the end and returns its number.
  uint32_t AppendBlankPage();
  // Inserts a new zeroed logical page at n (1 to pages + 1) with the run bits
  // given and returns its physical page.
  uint32_t InsertLogicalPage(uint32_t page, uint32_t runBits = 0);
  // Removes logical page n: the last physical page moves into its place, the
  // file loses its last page and the entry is removed.
  void RemoveLogicalPage(uint32_t page);
  // Opens the file for the duration.
  uint32_t GetFragmentation();

  KNL_InventoryPage& GetInventory() { return inventory_; }
  uint32_t GetPageSize() const { return pageSize_; }
  uint32_t GetHeaderSize() const { return headerSize_; }
  uint16_t GetInventoryPageCount() const { return inventoryPages_; }
  uint32_t GetPhysicalPageCount() const { return physicalPages_; }
  uint32_t GetLogicalPageCount() const {
    return physicalPages_ > inventoryPages_ ? physicalPages_ - inventoryPages_ : 0;
  }
  // Whether physical page k was found sound by its page class since its bytes
  // last came from the disk or moved: a page's check then runs once.
  bool IsPageChecked(uint32_t k) const { return k < checked_.size() && checked_[k]; }
  void MarkPageChecked(uint32_t k) {
    if (k >= checked_.size()) checked_.resize(k + 1, false);
    checked_[k] = true;
  }
  uint64_t PagePosition(uint32_t physical) const {
    KNL_Assert(physical != 0);
    return headerSize_ + static_cast<uint64_t>(physical - 1) * pageSize_;
  }
  bool IsHeaderChanged() const { return headerChanged_ != 0; }
  void MarkHeaderChanged() { headerChanged_ = 1; }
  // True when physical page k is a data page of the file.
  bool IsDataPage(uint32_t k) const { return k > inventoryPages_ && k <= physicalPages_; }
  int32_t InventoryErrorCode() const { return inventory_.ErrorCode(); }
  [[noreturn]] void ThrowInventoryError() const { inventory_.ThrowError(); }

 protected:
  // For ReadHeader of an owner that keeps the page size in its header.
  void SetPageSize(uint32_t bytes) { pageSize_ = bytes; }
  void SetHeaderSize(uint32_t bytes) { headerSize_ = bytes; }
  // Sets I and marks the header changed.
  void SetInventoryPageCount(uint16_t pages);
  // The default header (I and the zero word after it) followed by the
  // owner's `n` header bytes from offset 4, in one write; the header is then
  // unchanged.
  void WriteHeaderWith(const uint8_t* ownerBytes, uint32_t n);

 private:
  friend class KNL_PhysicalPage;
  friend class KNL_InventoryPage;
  friend class KNL_PageOptimiser;

  void Register(KNL_PhysicalPage* page);
  void Unregister(KNL_PhysicalPage* page);
  // Releases the pages that show physical page k (every page for 0).
  // Releases the page objects on physical page k (0: on every page); the
  // page's check (IsPageChecked) is forgotten with them.
  void ReleasePagesOn(uint32_t k);
  void ReleaseAllPages();
  void PagesToFileOrder();
  void PagesToNative();
  void CheckLayout();
  // Leaves out pages at the end that the inventory does not map.
  void DropUnmappedTail();
  void SetPhysicalPageCount(uint32_t count);
  void WriteZeroPage(uint32_t k);
  KNL_Cache& PageCache() const;
  // Pins a block that holds physical page k for the locker (reusing the one in
  // *handle when it still does) and returns the page's bytes; bytes the file
  // does not hold yet are zeroed.
  uint8_t* BindPage(KNL_BlockHandle* handle, uint32_t k, KNL_BlockLocker* locker, bool readAhead);
  // The optimiser's copy takes the file's place in one write of the file's
  // entry (KNL_DataFile::ReplaceContents); this object stays open as often as
  // it was, now over the copy's bytes, without reading its header again, and
  // tells its owner where the pages went. The copy object is deleted (and
  // null) once the file holds its bytes. A failure before leaves the file as
  // it was, one after leaves it the copy; both pass on.
  void AdoptCopy(KNL_EmbededFile*& copy, const std::vector<uint32_t>& newOfOld);

  KNL_InventoryPage inventory_;
  uint32_t pageSize_;
  uint32_t headerSize_;
  uint16_t inventoryPages_ = 0;
  uint8_t headerChanged_ = 0;
  uint32_t physicalPages_ = 0;
  bool headerRead_ = false;
  std::vector<bool> checked_;  // physical pages whose bytes a page class found sound
  std::vector<KNL_PhysicalPage*> pages_;  // page objects on this file (not owned)
  KNL_Task* runningOptimiser_ = nullptr;
};

inline uint32_t KNL_PhysicalPage::GetPageSize() const { return file_ ? file_->GetPageSize() : 0; }

inline void KNL_PhysicalPage::EnsureNative() {
  if (data_ && !swapped_ && file_->IsByteSwapped()) {
    ToNative();
    swapped_ = true;
  }
}

// ---------------------------------------------------------------- KNL_PageOptimiser

// Rewrites a page file with its pages in logical order. The pages are copied
// into a temporary embedded file of the same container; only when the copy is
// complete does the file take the copy's clusters, in one write of its entry,
// so that the original or the whole copy holds the file's name whichever write
// fails. The owner is then told the new physical page of every old one
// (OnPagesReordered). A stopped run deletes the copy and leaves the file as it
// was; so does a failure before the swap, which passes on.
//
// Progress: one step for every 1% of the pages copied, 100 when the copy is
// complete and 200 when the file took it. A sink that stops the task before
// the swap leaves the file as it was.
class KNL_PageOptimiser : public KNL_Task {
 public:
  explicit KNL_PageOptimiser(KNL_PageFile* file);
  ~KNL_PageOptimiser() override;

  void Run() override;

 private:
  // Other objects of the file (a tool's, a test's) write what they hold
  // before the copy is made: after the swap their blocks are dropped.
  void FlushOtherObjectsOfTheFile();
  // The new physical page of each old one; checks every entry.
  std::vector<uint32_t> MapPages();
  void MakeCopy();
  // Header, new inventory and the pages in logical order; stops early when
  // the task is stopped.
  void CopyInto(KNL_EmbededFile* copy);
  void DropCopy();

  KNL_PageFile* file_;
  KNL_EmbededFile* copy_ = nullptr;
};
