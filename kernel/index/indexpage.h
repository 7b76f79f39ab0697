// The pages of a secondary index. Each index kind binds one page class; the
// index keeps one page object that moves over the logical pages of its page
// file and performs search, insert, remove, split, merge, range collection,
// rank writing and set mapping. Every multi-byte word of a page is in the
// container's byte order on disk; while bound the page is in machine order.
//
// Page formats (P the page size, K the field's key size):
//
// KNL_AdressedPage (Byte indexes; the segment is the value):
//   0  u32  RecID count n on the page
//   4  u32  segment total: on the segment's first page the RecIDs of the whole
//           segment, 0 on every other page
//   8  u32  RecIDs, ascending
//
// KNL_CountedPage (fixed-width keys with duplicates):
//   0  u16  key count k
//   2  u16  RecID count r
//   4       entries in key order: key (K bytes) then its RecID count (u32)
//   P - 4r  RecIDs from the end: RecID i (0-based, keys in order, ascending
//           within a key) at P - 4(i + 1)
//
// KNL_StringPage (string keys; a counted page with a longer header):
//   0  u16  key count   2  u16  RecID count
//   4  u16  offset of the last entry, from byte 8
//   6  u16  bytes used by the entries
//   8       entries: length byte L, L key bytes, RecID count (u32)
//   RecIDs from the end as on a counted page
//
// KNL_UniquePage (unique keys):
//   0  u32  entry count n
//   4       entries in key order: key (K bytes) then its RecID (u32)
//
// A key of a counted or string index whose RecIDs outgrow a page continues on
// the following pages, which hold only that key (a run); the inventory marks
// every page of a run (bit 31) and its first page (bit 30 as well). Pages of
// one segment (the key's first byte) are consecutive logical pages.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/index/pagedirectory.h"
#include "kernel/storage/pagefile.h"
#include "kernel/base/strings.h"

class KNL_ArraySet;
class KNL_KeyField;
class KNL_BitSet;
class KNL_File;
class KNL_DataFile;
class KNL_SecondaryIndex;
class KNL_RankWriter;
class KNL_SM;

// The page size of a new index file and the area of its header and segment
// table before the inventory.
constexpr uint32_t KNL_INDEX_PAGE_SIZE = 1024;
// Page offsets are 16-bit words: no page is larger.
constexpr uint32_t KNL_INDEX_MAX_PAGE_SIZE = 65536;
constexpr uint32_t KNL_INDEX_HEADER_AREA = 2048;

// Where one operation works: the segment of the field's current value and its
// pages (both 0 and `empty` set for an empty segment).
struct KNL_SegmentPosition {
  uint8_t segment = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  bool empty = true;
};

// A bound of a range between the index and its page object.
enum KNL_BoundKind : uint8_t {
  KNL_BOUND_BEFORE = 0,  // before the first key
  KNL_BOUND_AT = 1,      // at a key: page and slot
  KNL_BOUND_AFTER = 2,   // after the last key
};

struct KNL_BoundPosition {
  uint8_t kind = KNL_BOUND_BEFORE;
  uint32_t page = 0;
  // The entry on the page (0-based; every entry of a run page is its one
  // key; an addressed page is taken whole).
  uint32_t slot = 0;

  static KNL_BoundPosition Before() { return {KNL_BOUND_BEFORE, 0, 0}; }
  static KNL_BoundPosition After() { return {KNL_BOUND_AFTER, 0xFFFFFFFFu, 0xFFFFFFFFu}; }
  static KNL_BoundPosition At(uint32_t page, uint32_t slot) { return {KNL_BOUND_AT, page, slot}; }
};

// One key entry of a page as the queries see it.
struct KNL_PageEntry {
  uint32_t offset;      // byte offset of the entry on the page
  uint32_t count;       // its RecIDs on this page
  uint32_t firstRecID;  // index of its first RecID among the page's RecIDs
};

// The inventory entries of the logical pages of a walk over all of an
// index's pages in order, each entry read once: while a page is worked on,
// the page a few ahead starts coming into the processor's caches (the pages
// lie apart in memory).
class KNL_PageWalkAhead {
 public:
  KNL_PageWalkAhead(KNL_PageFile* file, uint32_t pages);
  // The inventory entry of logical page `page`, the pages being asked for
  // one after the other from 1 on.
  uint32_t Next(uint32_t page);
  // The one key of a run page after the run's first page continues the key
  // before it.
  static bool ContinuesRun(uint32_t inventoryEntry) {
    return (inventoryEntry & KNL_INV_IN_RUN) && !(inventoryEntry & KNL_INV_RUN_START);
  }

 private:
  static constexpr uint32_t kAhead = 4;
  void Read(uint32_t page);

  KNL_PageFile* file_;
  uint32_t pages_;
  uint32_t entries_[kAhead + 1] = {};  // by page, modulo kAhead + 1
};

// Problems found by the page walk of the index check.
class KNL_IndexReport {
 public:
  void Add(const char* text, uint32_t page = 0);
  bool IsSound() const { return problems_ == 0; }
  uint32_t GetProblemCount() const { return problems_; }
  const KNL_String& GetText() const { return text_; }

 private:
  KNL_String text_;
  uint32_t problems_ = 0;
};

// ================================================================ KNL_PagedIndex

// What an index page sees of its index: the page file, the field whose keys
// it holds, its uniqueness and its segment table (the first logical page of
// each segment, 0 for an empty one). KNL_SecondaryIndex derives from it.
class KNL_PagedIndex : public KNL_PageFile {
 public:
  KNL_PagedIndex(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, KNL_KeyField* field);

  KNL_KeyField* GetField() const { return field_; }
  bool IsUnique() const { return unique_ != 0; }
  uint16_t GetSegmentCount() const { return segmentCount_; }
  uint32_t GetSegmentEntry(uint32_t segment) const { return segment < segmentCount_ ? segments_[segment] : 0; }
  // The first logical page of the segment or of the next one that has pages
  // (1 without a segment table; one past the last page when none follows).
  uint32_t SegmentFirstPage(uint32_t segment);
  // The same found by walking the table, for the index check.
  uint32_t SegmentFirstPageByWalk(uint32_t segment);
  uint32_t SegmentLastPage(uint32_t segment);
  bool IsSegmentEmpty(uint32_t segment);
  // After a page was inserted into (removed from) a segment.
  virtual void OnSegmentPageInserted(uint8_t segment, uint32_t page) = 0;
  virtual void OnSegmentPageRemoved(uint8_t segment, bool segmentNowEmpty) = 0;

  // The first keys of the pages (pagedirectory.h), as it stands.
  const KNL_PageDirectory& GetDirectory() const { return directory_; }
  // The same, made ready for a search: a directory that was forgotten or does
  // not count the file's pages starts again with every entry unknown.
  KNL_PageDirectory& UseDirectory();
  // Whether searches use the directories of all indexes (they do unless
  // switched off; the answers and the files are the same either way).
  static bool IsDirectorySearchOn();
  static void SetDirectorySearch(bool on);
  void OnLogicalPageInserted(uint32_t page) override { directory_.InsertPage(page); }
  void OnLogicalPageRemoved(uint32_t page) override { directory_.RemovePage(page); }

 protected:
  void SetUnique(bool unique) { unique_ = unique ? 1 : 0; }
  // Whatever changed the pages underneath: every first key is forgotten.
  void ForgetDirectory() { directory_.Clear(); }
  // After any change of the segment table.
  void SegmentsChanged() { firstFromValid_ = false; }

  KNL_PageDirectory directory_;
  KNL_KeyField* field_;
  std::vector<uint32_t> segments_;
  // For each segment the first entry of it or a later segment that is not 0
  // (0 when none), made again after the table changed.
  std::vector<uint32_t> firstFrom_;
  bool firstFromValid_ = false;
  uint16_t segmentCount_ = 0;
  uint8_t unique_ = 0;
};

// ================================================================ KNL_IndexPage

// The part every index page class shares: the index, the current RecID, the
// key size, the segment position of the operation, and the frames of the
// search over pages, the insert, the split and the removal with its merge.
class KNL_IndexPage : public KNL_LogicalPage {
 public:
  KNL_IndexPage(KNL_PagedIndex* index, uint32_t headerSize);
  ~KNL_IndexPage() override;

  // Sets the segment position and the RecID of the next operation.
  void Prepare(const KNL_SegmentPosition& position, uint32_t recID);
  const KNL_SegmentPosition& GetPosition() const { return position_; }
  uint32_t GetRecID() const { return recID_; }
  void SetRecID(uint32_t recID) { recID_ = recID; }

  // ---- the frames
  // Inserts the field's current value with the RecID; false when the pair is
  // there already (nothing changes). A unique index refuses a present key (344).
  bool InsertCurrentKey();
  // Whether AppendAscending can take runs of RecIDs of one value.
  virtual bool TakesAscendingRuns() const { return false; }
  // Appends the n RecIDs (strictly ascending, all above the RecIDs the
  // segment holds) of the field's current value at the end of its segment,
  // leaving the pages, the segment table and the inventory as n inserts of
  // them one by one would; answers n, or 0 (nothing done) when the RecIDs
  // do not go there so or the page class does not take runs.
  virtual uint32_t AppendAscending(const uint32_t* recIDs, uint32_t n) { return 0; }
  // Removes the field's current value with the RecID; 370 when the index
  // does not hold that pair. Frees or merges the page afterwards.
  void RemoveCurrentKey();

  // A page just loaded must have a shape its counts, offsets and lengths fit
  // in: a damaged page is "Index corrupted" (370) before any of them is used.
  void AfterLoad() override;
  // Whether the counts, offsets and lengths of the bound page fit the page.
  virtual bool ShapeIsSound() = 0;

  // ---- the operations of every page class
  int16_t CompareWithKey() override = 0;
  virtual bool GetValueCount(uint32_t* count);
  virtual KNL_ArraySet* FindRangeAsArraySet(const KNL_BoundPosition& left, const KNL_BoundPosition& right);
  virtual KNL_BitSet* FindRangeAsBitSet(const KNL_BoundPosition& left, const KNL_BoundPosition& right,
                                        uint32_t bitCount);
  // For the pages that hold key entries: the RecIDs from the left bound on,
  // in index order, up to the field's current value (included or not) in
  // the segment given, or to the end for none; into `out`. One pass over
  // the pages, each page's entries listed once, in place of a second search
  // for the right bound.
  void CollectFrom(const KNL_BoundPosition& left, const KNL_SegmentPosition* right, bool inclusive,
                   std::vector<uint32_t>& out);
  virtual KNL_ArraySet* FirstRecIDs(uint32_t n);
  virtual KNL_ArraySet* LastRecIDs(uint32_t n);
  // Bounds for the field's current value (a right bound is asked with the
  // RecID 0xFFFFFFFF).
  virtual KNL_BoundPosition LeftPosition(bool inclusive);
  virtual KNL_BoundPosition RightPosition(bool inclusive);
  // The RecIDs of the keys (their first four bytes as u32) that are members
  // of the sorted set, in key order; members without a key are passed over.
  virtual KNL_ArraySet* MapSet(const KNL_ArraySet& set, const KNL_BoundPosition& left,
                               const KNL_BoundPosition& right);
  // False when the index holds no RecID.
  virtual bool FirstRecID(uint32_t* recID);
  virtual bool LastRecID(uint32_t* recID);
  // Gives every RecID the rank of its key (the n-th distinct key from the
  // first rank on) in the sort map; answers the last rank written (first
  // rank - 1 when the index is empty).
  uint32_t WriteRanks(KNL_File* map, uint32_t firstRank);
  // The same into ranks gathered for the map. A map that keeps its values
  // in key order (KNL_RankWriter::GetValueKeeper) is handed each page's
  // entries and RecIDs when the pages hold text keys, and drops its values
  // otherwise.
  virtual uint32_t WriteRanksTo(KNL_RankWriter& ranks, uint32_t firstRank);
  // For keys that are RecIDs of another table: every RecID gets in the second
  // map the first map's value at its key.
  virtual void CopyLinkedRanks(KNL_File* first, KNL_File* second);
  virtual void InsertAtCurrent() = 0;
  // Fills the (new, zeroed) current page with the one key and RecID.
  virtual void StartPage() = 0;
  // Where the current value and RecID lie against the current page.
  virtual int16_t ComparePosition() { return CompareWithKey(); }
  virtual void RemoveCurrent() = 0;
  virtual void RemovePage(uint32_t page);
  virtual bool GoesAfterPage();
  virtual void FindInsertPage();
  virtual void FindSearchPage();
  virtual void FindRemovePage() { FindSearchPage(); }
  virtual uint32_t FreeBytes() = 0;
  virtual uint32_t RoomNeeded() = 0;
  // Appends the entries of `copy` (this page's bytes) to the previous page.
  virtual void AppendTo(const uint8_t* copy, uint32_t previousPage) = 0;
  // With the object on the new page after the full page whose bytes are in
  // `copy`: moves the upper part there and shortens the copy. 1 when the new
  // entry belongs to the old page, 2 when to the new one.
  virtual int SplitInto(uint8_t* copy) = 0;
  virtual bool CanMerge();
  // Finds the current value on the page; answers whether it is there.
  virtual bool FindInPage() = 0;
  virtual void AddEmptyPage();
  virtual void SplitPage();
  // Whether the pair of the current value and RecID is on the page found.
  virtual bool PairPresent() = 0;
  // RecIDs on the current page.
  virtual uint32_t RecIDCount() = 0;
  // Checks the current page and the order of its keys and RecIDs against
  // those of the pages before it.
  virtual void CheckPage(KNL_IndexReport& report) = 0;
  // Checks the pages first .. last of a segment: every key's key byte is
  // the segment.
  virtual void CheckSegment(KNL_IndexReport& report, uint8_t segment, uint32_t first, uint32_t last);

  // ---- key entries, for the pages that hold keys
  virtual uint32_t KeyCount() { return 0; }
  // Whether the index's page directory serves the searches over pages: the
  // pages hold key entries and a search compares with their first keys.
  virtual bool UsesDirectory() { return false; }
  // Bytes of the first key of the current page (it has one).
  virtual uint32_t FirstKeyLength() { return keySize_; }
  // The index check: the directory's entry of the current page, when known,
  // is the page's first key.
  void CheckDirectoryEntry(KNL_IndexReport& report);
  virtual void ListEntries(std::vector<KNL_PageEntry>& entries) { entries.clear(); }
  // The sign of the current value minus the key at the byte offset.
  virtual int32_t CompareKeyAt(uint32_t offset);
  // The RecID with the index (0-based) among the page's RecIDs.
  virtual uint32_t RecIDAt(uint32_t index) = 0;
  // The RecIDs with the indexes from .. to - 1, appended to `out`.
  virtual void AppendRecIDs(uint32_t from, uint32_t to, std::vector<uint32_t>& out);

  // ---- helpers
  KNL_PagedIndex* GetIndex() const { return index_; }
  KNL_KeyField* GetField() const;
  uint32_t GetKeySize() const { return keySize_; }
  uint32_t GetHeaderSize() const { return headerSize_; }
  uint32_t PageSize() const { return GetPageSize(); }
  uint32_t LastLogicalPage() const;
  // The page's bytes in machine order.
  uint8_t* Bytes() {
    if (!Data()) return BytesAfterRelease();
    EnsureNative();
    return Data();
  }
  // The same when the page's block went: the page is bound again.
  uint8_t* BytesAfterRelease();
  // The whole page goes to the cache.
  void WritePage();
  bool IsRunPage(uint32_t page) { return (RunBitsOf(page) & KNL_INV_IN_RUN) != 0; }
  bool IsRunStart(uint32_t page) { return (RunBitsOf(page) & KNL_INV_RUN_START) != 0; }
  // Inserts a new zeroed logical page into the operation's segment and makes
  // it current (the inventory's run bits given).
  void NewPageAt(uint32_t page, uint32_t runBits = 0);
  // The binary search over pages lo .. hi for the last page whose first key
  // does not sort after the current value; stays on the page found.
  void SearchPageRange(uint32_t lo, uint32_t hi);
  // Turns a stored key of the field's type between file and machine order.
  void KeyToNative(uint8_t* key);
  void KeyToFileOrder(uint8_t* key);

 protected:
  // The shared frame: tries the current page first with the comparison
  // given, then searches. Answers whether a binary search ran.
  bool FramedSearch(bool withPosition);
  // Removes the current page when it has no RecID left, or merges it into
  // the previous page when both are empty enough.
  void AfterRemoval();
  bool MergeThresholdsMet(uint32_t previousPage);
  // The first page p of the segment (or of lo .. hi) whose first key is not
  // below (inclusive) or above (exclusive) the value; hi + 1 when none. With
  // `settle` the object ends on the page probed last, as a search over the
  // pages themselves does; without it a search over the directory may leave
  // it anywhere.
  uint32_t FirstPageWithKeyFrom(uint32_t lo, uint32_t hi, bool atOrAbove, bool settle = true);
  // The entries of logical page n (made current) in scratch_: a page's
  // entries are listed once while one operation works on it.
  const std::vector<KNL_PageEntry>& EntriesOfPage(uint32_t page);
  // Whether the key at the offset lies beyond the field's current value as a
  // right bound (above it, or not below it when the bound is exclusive).
  bool IsBeyond(uint32_t offset, bool inclusive) {
    const int32_t side = CompareKeyAt(offset);
    return inclusive ? side < 0 : side <= 0;
  }
  // Sign of the current value minus the first key of the current page.
  int32_t CompareFirstKey();
  // Renews the directory's entry of the current page from its bytes.
  void NoteFirstKey();
  // The first key of logical page n from the directory, the page read first
  // when its entry is unknown; none when the page has no key.
  const uint8_t* DirectoryKey(KNL_PageDirectory& directory, uint32_t page);
  // Collection of the RecIDs between two bounds (pages with key entries).
  template <class Sink>
  void CollectRange(const KNL_BoundPosition& left, const KNL_BoundPosition& right, Sink&& sink);
  bool ResolveSpan(const KNL_BoundPosition& left, const KNL_BoundPosition& right, uint32_t* firstPage,
                   uint32_t* firstSlot, uint32_t* lastPage, uint32_t* lastSlot);
  uint32_t RangeCapacity(uint32_t pages);
  // Every RecID of the keys of the page from entry a to entry b to the sink.
  void AddRecIDsOfEntries(const std::vector<KNL_PageEntry>& entries, uint32_t a, uint32_t b,
                          std::vector<uint32_t>& out);
  // Shared checks: keys ascending across pages, runs marked, RecIDs ascending
  // within a key; `keys` and `recIDs` describe the page.
  void CheckOrder(KNL_IndexReport& report, const std::vector<KNL_PageEntry>& entries);

  // The run bits of a logical page (0 for page 0). While a key is inserted
  // or removed the bits of the page asked last are kept: the operation asks
  // for them again and again, and every change of the inventory raises its
  // write count, which tells when they have to be read anew.
  uint32_t RunBitsOf(uint32_t page);
  // A page selected while a key operation runs keeps the run bits its
  // inventory entry holds.
  void OnSelected(uint32_t page, uint32_t entry) override;
  // Keeps the run bits for the scope of one key operation.
  class RunBitsScope;

  KNL_PagedIndex* index_;
  uint32_t headerSize_;
  uint32_t keySize_;
  uint32_t recID_ = 0;
  KNL_SegmentPosition position_;
  // The entries of a page while a bound or a range is worked out, and the
  // logical page they are of (0: none; forgotten at every Prepare).
  std::vector<KNL_PageEntry> scratch_;
  uint32_t scratchPage_ = 0;
  // The kept run bits: page (0: none kept), the inventory's write count when
  // they were read, the bits; `keepRunBits_` while a key operation runs.
  uint32_t runBitsPage_ = 0;
  uint32_t runBitsWrites_ = 0;
  uint32_t runBits_ = 0;
  bool keepRunBits_ = false;
  // State of the index check's walk: the last key and RecID seen.
  std::vector<uint8_t> checkKey_;
  uint32_t checkRecID_ = 0;
  bool checkHasKey_ = false;
  bool checkLastWasRun_ = false;

  friend class KNL_SecondaryIndex;
};

// ================================================================ KNL_AdressedPage

class KNL_AdressedPage : public KNL_IndexPage {
 public:
  explicit KNL_AdressedPage(KNL_PagedIndex* index);
  ~KNL_AdressedPage() override;

  int16_t CompareWithKey() override;
  void ToNative() override;
  void ToFileOrder() override;
  bool GetValueCount(uint32_t* count) override;
  KNL_ArraySet* FindRangeAsArraySet(const KNL_BoundPosition& left, const KNL_BoundPosition& right) override;
  KNL_BitSet* FindRangeAsBitSet(const KNL_BoundPosition& left, const KNL_BoundPosition& right,
                                uint32_t bitCount) override;
  KNL_BoundPosition LeftPosition(bool inclusive) override;
  KNL_BoundPosition RightPosition(bool inclusive) override;
  // An addressed index gives no set.
  KNL_ArraySet* MapSet(const KNL_ArraySet& set, const KNL_BoundPosition& left,
                       const KNL_BoundPosition& right) override;
  uint32_t WriteRanksTo(KNL_RankWriter& ranks, uint32_t firstRank) override;
  void CopyLinkedRanks(KNL_File* first, KNL_File* second) override {}
  bool TakesAscendingRuns() const override { return true; }
  // Fills the segment's last page and the pages added after it page by page.
  uint32_t AppendAscending(const uint32_t* recIDs, uint32_t n) override;
  void InsertAtCurrent() override;
  void StartPage() override;
  void RemoveCurrent() override;
  void RemovePage(uint32_t page) override;
  bool GoesAfterPage() override;
  void FindInsertPage() override;
  void FindSearchPage() override { FindInsertPage(); }
  void FindRemovePage() override { FindInsertPage(); }
  uint32_t FreeBytes() override;
  uint32_t RoomNeeded() override { return 4; }
  void AppendTo(const uint8_t* copy, uint32_t previousPage) override;
  int SplitInto(uint8_t* copy) override;
  bool FindInPage() override { return false; }
  void AddEmptyPage() override;
  bool PairPresent() override;
  uint32_t RecIDCount() override { return Count(); }
  void CheckPage(KNL_IndexReport& report) override;
  // The segment total on its first page, 0 on the others, RecIDs ascending
  // over the segment.
  void CheckSegment(KNL_IndexReport& report, uint8_t segment, uint32_t first, uint32_t last) override;
  uint32_t RecIDAt(uint32_t index) override;
  bool ShapeIsSound() override;

  // Header words of the current page.
  uint32_t Count();
  uint32_t SegmentTotal();

 private:
  void SetCount(uint32_t n);
  void SetSegmentTotal(uint32_t total);
  // Raises or lowers the segment total on the segment's first page.
  void ChangeSegmentTotal(int32_t delta);
  // Index of the first RecID not below the current one.
  uint32_t LowerBoundOfRecID();
  uint32_t MaxRecIDs() const;
  uint32_t PagesBetween(const KNL_BoundPosition& left, const KNL_BoundPosition& right, uint32_t* first,
                        uint32_t* last);
};

// ================================================================ KNL_CountedPage

class KNL_CountedPage : public KNL_IndexPage {
 public:
  explicit KNL_CountedPage(KNL_PagedIndex* index, uint32_t headerSize = 4);
  ~KNL_CountedPage() override;

  int16_t CompareWithKey() override;
  void SetData(uint8_t* bytes) override;
  void SetDataKeepPosition(uint8_t* bytes) override;
  void ToNative() override;
  void ToFileOrder() override;
  void InsertAtCurrent() override;
  void StartPage() override;
  int16_t ComparePosition() override;
  void RemoveCurrent() override;
  bool GoesAfterPage() override;
  void FindInsertPage() override;
  void FindSearchPage() override;
  uint32_t FreeBytes() override;
  uint32_t RoomNeeded() override;
  void AppendTo(const uint8_t* copy, uint32_t previousPage) override;
  int SplitInto(uint8_t* copy) override;
  bool CanMerge() override;
  bool FindInPage() override;
  void AddEmptyPage() override;
  void SplitPage() override;
  bool PairPresent() override;
  uint32_t RecIDCount() override { return RecIDWords(); }
  // Reads each page's entries and RecIDs straight from its bytes.
  uint32_t WriteRanksTo(KNL_RankWriter& ranks, uint32_t firstRank) override;
  void CheckPage(KNL_IndexReport& report) override;
  uint32_t KeyCount() override { return Keys(); }
  bool UsesDirectory() override { return true; }
  uint32_t FirstKeyLength() override { return KeyLength(Bytes(), headerSize_); }
  void ListEntries(std::vector<KNL_PageEntry>& entries) override;
  uint32_t RecIDAt(uint32_t index) override;
  void AppendRecIDs(uint32_t from, uint32_t to, std::vector<uint32_t>& out) override;
  // The RecIDs and the entries fit the page without overlapping, the entries
  // fill exactly the bytes the header gives them, the last entry is where the
  // header says, and the key counts add up to the page's RecIDs.
  bool ShapeIsSound() override;

  // ---- the shape of an entry (the string page replaces these)
  virtual void SwapHeader(uint8_t* page);
  // Makes room for a new entry at the current position.
  virtual void OpenKeySlot(uint32_t keyBytes);
  // Removes the entry at the current position.
  virtual void CloseKeySlot();
  // Bytes of the key of the entry at the offset (K; L + 1 for a string).
  virtual uint32_t KeyLength(const uint8_t* page, uint32_t offset);
  // Offset of the last entry (the first entry's when there is none).
  virtual uint32_t LastEntry(const uint8_t* page);
  // Bytes the entries use.
  virtual uint32_t EntriesBytes(const uint8_t* page);
  // The header words of the entry area (the string page keeps them).
  virtual void SetEntriesInfo(uint8_t* page, uint32_t usedBytes, uint32_t lastOffset) {}
  // Bytes of the key the field's current value makes.
  virtual uint32_t NewKeyLength();

  uint32_t Keys() { return Get16At(0); }
  uint32_t RecIDWords() { return Get16At(2); }
  uint32_t EntrySize(const uint8_t* page, uint32_t offset) { return KeyLength(page, offset) + 4; }
  uint32_t CountOf(const uint8_t* page, uint32_t offset);
  void SetCountOf(uint8_t* page, uint32_t offset, uint32_t count);

 protected:
  // Swaps the entries and RecIDs of a page whose header is in machine order.
  void SwapEntries(uint8_t* page, bool toNative);
  uint32_t Get16At(uint32_t offset);
  void Put16At(uint32_t offset, uint32_t value);
  uint32_t RecIDWordAt(const uint8_t* page, uint32_t index) const;
  void PutRecIDWordAt(uint8_t* page, uint32_t index, uint32_t value) const;
  // Offsets and RecID indexes of the entries of a page's bytes.
  void ListEntriesOf(const uint8_t* page, std::vector<KNL_PageEntry>& entries);
  // The RecID words a page's bytes give, as many as fit after its header.
  uint32_t RecIDWordsOf(const uint8_t* page) const;
  // visit(offset, key length) for each entry of a page's bytes that lies
  // whole before its RecIDs, in order.
  template <class Visit>
  void WalkEntries(const uint8_t* page, Visit&& visit);
  // The RecID index of the current entry (all RecIDs when past the entries).
  uint32_t RecIDIndexOfCurrent();
  // Where the RecID goes among `count` ascending RecIDs from index `first`.
  uint32_t FindRecIDSlot(uint32_t first, uint32_t count);
  // Index of the RecID among `count` RecIDs from `first`; count when absent.
  uint32_t FindRecID(uint32_t first, uint32_t count);
  void InsertRecIDAt(uint32_t index);
  void RemoveRecIDAt(uint32_t index);
  // Moves the object back over the run's pages to the one where the RecID lies.
  void MoveBackInRun();
  void SettleAtRun();
  // Entries that stay on the old page when a page of several keys splits.
  uint32_t ChooseSplit(const uint8_t* page, const std::vector<KNL_PageEntry>& entries);
  // Entries after the binary search for the first key not below the value.
  bool FindInPageByBinarySearch();
  // The key of the first entry (K or L + 1 bytes).
  void CopyFirstKey(std::vector<uint8_t>& key);

  uint32_t current_ = 0;  // offset of the current entry
  bool found_ = false;
  bool fixedKeys_ = true;  // every key takes K bytes (not so on a string page)
};

// ================================================================ KNL_StringPage

class KNL_StringPage : public KNL_CountedPage {
 public:
  explicit KNL_StringPage(KNL_PagedIndex* index);
  ~KNL_StringPage() override;

  uint32_t RoomNeeded() override;
  bool FindInPage() override;
  void SwapHeader(uint8_t* page) override;
  void OpenKeySlot(uint32_t keyBytes) override;
  void CloseKeySlot() override;
  uint32_t KeyLength(const uint8_t* page, uint32_t offset) override;
  uint32_t LastEntry(const uint8_t* page) override;
  uint32_t EntriesBytes(const uint8_t* page) override;
  void SetEntriesInfo(uint8_t* page, uint32_t usedBytes, uint32_t lastOffset) override;
  uint32_t NewKeyLength() override;
  void CheckPage(KNL_IndexReport& report) override;

  // The header extension of the current page.
  uint32_t LastEntryOffset() { return Get16At(4); }
  uint32_t UsedBytes() { return Get16At(6); }

 private:
  std::vector<uint32_t> offsets_;  // of the current page's entries, for FindInPage
};

// ================================================================ KNL_UniquePage

class KNL_UniquePage : public KNL_IndexPage {
 public:
  explicit KNL_UniquePage(KNL_PagedIndex* index);
  ~KNL_UniquePage() override;

  int16_t CompareWithKey() override;
  void SetData(uint8_t* bytes) override;
  void SetDataKeepPosition(uint8_t* bytes) override;
  void ToNative() override;
  void ToFileOrder() override;
  bool GetValueCount(uint32_t* count) override;
  void InsertAtCurrent() override;
  void StartPage() override;
  void RemoveCurrent() override;
  uint32_t FreeBytes() override;
  uint32_t RoomNeeded() override { return EntryBytes(); }
  void AppendTo(const uint8_t* copy, uint32_t previousPage) override;
  int SplitInto(uint8_t* copy) override;
  bool FindInPage() override;
  // Refuses a key that is on the page (344).
  bool PairPresent() override;
  uint32_t RecIDCount() override { return Count(); }
  void CheckPage(KNL_IndexReport& report) override;
  uint32_t KeyCount() override { return Count(); }
  bool UsesDirectory() override { return true; }
  void ListEntries(std::vector<KNL_PageEntry>& entries) override;
  uint32_t RecIDAt(uint32_t index) override;
  bool ShapeIsSound() override;

  uint32_t Count();
  uint32_t EntryBytes() const { return keySize_ + 4; }

 private:
  void SetCount(uint32_t n);
  uint32_t current_ = 0;  // index of the current entry
  bool found_ = false;
};
