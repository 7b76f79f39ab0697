// Secondary indexes. Every indexed field owns one: a page file embedded in the
// database's index container that keeps the field's keys in order with the
// RecIDs that carry them, one RecID per record. KNL_SecondaryIndex holds the
// file and its header, the key count, the segment table that splits the key
// space by the key's first byte, the two mutexes, verification and rebuilding,
// the build through a task, and the entry points that fields call. Each index
// kind binds one page class (indexpage.h), which does the page work.
//
// Index file (words in the container's byte order):
//   0     u16  inventory page count
//   2     u16  reserved, zero
//   4     u32  key count
//   8     u32  page size (a stored value below 1024 reads as 1024)
//   12         zero up to 1024
//   1024  u32  x S  segment table: the first logical page of each segment, 0 = empty
//   2048       inventory pages, then the pages
//
// The file's identifiers are the table's file identifier and
// (field number << 16) | 5; an index that holds something other than the
// field's own keys (pairs of RecIDs, say) is given a file number of its own
// in place of the field number.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/index/indexpage.h"
#include "kernel/base/mutex.h"
#include "kernel/storage/pagefile.h"

class KNL_ArraySet;
class KNL_KeyField;
class KNL_BitSet;
class KNL_ProgressSink;
class KNL_Set;
class KNL_SM;
class KNL_Task;

constexpr uint32_t KNL_INDEX_HEADER_BYTES = 12;
constexpr uint32_t KNL_INDEX_SEGMENT_TABLE = 1024;
constexpr uint32_t KNL_INDEX_READ_CHUNK = 10240;
constexpr uint32_t KNL_INDEX_KIND = 5;
// An index whose pages are no more out of order than this is read ahead whole
// while it is searched.
constexpr uint32_t KNL_INDEX_READ_AHEAD_FRAGMENTATION = 20;
// Verifications in a row that may find a wrong key count before 371.
constexpr int32_t KNL_INDEX_BUILD_ATTEMPTS = 3;
// RecIDs of a range whose room the index keeps for the next query.
constexpr size_t KNL_INDEX_KEPT_FOUND = 65536;

class KNL_SecondaryIndex : public KNL_PagedIndex {
 public:
  ~KNL_SecondaryIndex() override;

  // ---- the file
  // The page object follows its own block; nothing to do here.
  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override {}
  // Deletes the index file, marks the header unread, and removes the field's
  // sort map when there is one.
  virtual void Remove();
  // For an index that could not be removed after a failed change: its
  // cached blocks go, its container stays marked open, and the next open
  // removes the file and builds the index anew from the field's data.
  void MarkStale();
  // The first open of the object's life verifies (and if need be builds) the
  // index; later opens count a reference.
  void Open() override;
  // True for a file of length 0 or of the header area and one page; a
  // length in between is "Index corrupted" (370).
  bool IsEmpty() override;
  // When the file does not exist: an empty index (header, zeroed segment
  // table, one inventory page), left closed.
  void Create() override;
  void ReadHeader() override;
  void WriteHeader() override;
  // The page file's deletion; the header is unread afterwards.
  void Delete() override;
  KNL_PhysicalPage* GetCurrentPage() override { return page_; }
  void Reload() override;
  // Forgets the pages: inventory page count and key count 0, cached blocks dropped.
  virtual void Clear();
  virtual void OpenAndVerify();

  // ---- building
  // Under the build mutex: nothing when the file exists; an empty index for
  // a table without records; otherwise the indexing task builds it.
  void Build();
  // Deletes the file when it exists, then builds.
  void Rebuild();
  // The name of the build's task: "Indexing: " + table name + ":" + field name.
  KNL_String GetBuildTaskName() const;

  // ---- keys (the field's current value is the key)
  void InsertKey(uint32_t recID);
  // Inserts the keys of the field's current value with the n RecIDs
  // (ascending) in one step where the page class appends them at the end of
  // the value's segment; answers how many it took: n, or 0 when they are to
  // be inserted one by one.
  uint32_t AppendKeys(const uint32_t* recIDs, uint32_t n);
  void RemoveKey(uint32_t recID);
  // Raises or lowers the key count for a record that has no key (a NULL value).
  void ChangeKeyCount(int32_t delta);

  // ---- queries (the field's current value and the bounds given are keys)
  // Whether the current value is a key; `count` receives its RecIDs.
  bool GetValueCount(uint32_t* count);
  // The RecIDs whose key lies between the bounds (a null bound is open), in
  // key order.
  KNL_ArraySet* FindRangeAsArraySet(bool leftInclusive, const void* leftValue, const void* rightValue,
                                    bool rightInclusive);
  // The same as a bit set of `bitCount` bits (0: the table's MaxRecID).
  KNL_BitSet* FindRangeAsBitSet(bool leftInclusive, const void* leftValue, const void* rightValue,
                                bool rightInclusive, uint32_t bitCount = 0);
  // For keys that are RecIDs of another table: the RecIDs of this index's
  // table whose key is a member of the set (sorted first), in index order;
  // none when the index is empty.
  KNL_ArraySet* SortSet(KNL_ArraySet* set);
  // The same as a new bit set of the table's MaxRecID bits; empty for an empty
  // index or set. The caller keeps (and deletes) the set it gave.
  KNL_BitSet* FilterSet(const KNL_Set& set);
  // For keys that are RecIDs of another table: every RecID gets in the second
  // map the first map's value at its key.
  void FillSortMaps(KNL_File* first, KNL_File* second);
  // Writes the ranks from the first rank (nothing for an empty index), then
  // entry 0 (1 when the last rank written differs from the table's
  // RecordCount), then flushes the map and its container.
  void WriteSortMap(KNL_SM* map, uint32_t firstRank);
  // Hands the entries of every page to a map made from this index that
  // keeps its values in key order (KNL_SM::KeepValues), its ranks left as
  // they are.
  void KeepSortValues(KNL_SM* map);
  // The RecIDs of the first or last n keys (the last ones from the end).
  KNL_ArraySet* FirstRecIDs(uint32_t n);
  KNL_ArraySet* LastRecIDs(uint32_t n);
  // The first (last) RecID in index order; false when the index has none.
  bool FirstRecID(uint32_t* recID);
  bool LastRecID(uint32_t* recID);

  // Walks every page and checks the index: keys in order, RecIDs ascending
  // within a key, counts and free space matching, runs marked, the segment
  // table consistent, the key count equal to the RecIDs held plus
  // `keylessRecords` and to the table's RecordCount. Problems go to the
  // report; answers whether the index is sound. Opens the file for the walk.
  bool Verify(KNL_IndexReport* report, uint32_t keylessRecords = 0);

  // ---- the segment table
  // The segment of the field's current value with its pages; 370 when the
  // segment's last page lies before its first.
  KNL_SegmentPosition MakeSegmentPosition();
  void OnSegmentPageInserted(uint8_t segment, uint32_t page) override;
  void OnSegmentPageRemoved(uint8_t segment, bool segmentNowEmpty) override;

  // ---- state
  KNL_IndexPage* GetPage() const { return page_; }
  uint32_t GetKeyCount() const { return keyCount_; }
  void SetKeyCount(uint32_t count);
  // The field's descriptor holds this index.
  bool IsCurrentIndex() const;
  bool IsHeaderRead() const { return headerRead_; }
  // The page file's own open, without verification (the build opens the
  // index file so).
  void OpenFile();
  // Builds completed by this object.
  uint32_t GetBuildCount() const { return buildCount_; }
  KNL_Mutex& GetKeyMutex() { return keyMutex_; }
  KNL_Mutex& GetBuildMutex() { return buildMutex_; }
  // A sink (not owned) handed to the indexing task of the builds.
  void SetBuildSink(KNL_ProgressSink* sink) { buildSink_ = sink; }
  // The indexing task while a build runs (a sink may stop it), else none.
  KNL_Task* GetRunningBuild() const { return runningBuild_; }
  // The process-wide count of verifications in a row that found a wrong key count.
  static int32_t GetBuildAttempts();

 protected:
  KNL_SecondaryIndex(KNL_DataFile* host, KNL_KeyField* field);
  // The file named by the number given instead of the field's number.
  KNL_SecondaryIndex(KNL_DataFile* host, KNL_KeyField* field, uint16_t fileNumber);
  // The kind's page object (owned).
  void SetPageObject(KNL_IndexPage* page) { page_ = page; }

 private:
  // Gives the file the field's data-file ciphers when it has none.
  void TakeFieldCipher();
  void WriteSegmentTable(uint32_t from);
  void ReadSegmentTable();
  // Opens the index for a query; false (closed again) when it is empty and
  // need not be rebuilt.
  bool OpenForQuery();
  // Read-ahead of the whole file during a search when it is in order.
  void StartReadAhead();
  void StopReadAhead();
  uint32_t Fragmentation();
  // A bound position for a value given (null: open).
  KNL_BoundPosition LeftBound(bool inclusive, const void* value);
  KNL_BoundPosition RightBound(bool inclusive, const void* value, const KNL_BoundPosition& left);
  // The RecIDs from the left bound (found for `leftValue`) up to the right
  // value (null: open), in index order, into found_ (pages with key entries).
  void CollectFrom(const KNL_BoundPosition& left, const void* leftValue, bool rightInclusive,
                   const void* rightValue);
  void ForgetFound();
  KNL_ArraySet* MapSortedSet(const KNL_ArraySet& sorted);
  // Runs a query; a damaged index ("Index corrupted" or a bad inventory)
  // is removed so that its next use builds it anew, and the failure goes on.
  template <class Query>
  auto RemovingWhenDamaged(Query&& query) -> decltype(query());
  void RemoveDamaged() noexcept;
  void CheckSegments(KNL_IndexReport& report);

  uint32_t keyCount_ = 0;
  KNL_Mutex buildMutex_;
  KNL_Mutex keyMutex_;
  KNL_IndexPage* page_ = nullptr;
  bool headerRead_ = false;
  bool stale_ = false;  // to be removed and built anew at the next open
  bool creating_ = false;
  uint32_t buildCount_ = 0;
  int32_t fragmentation_ = -1;  // -1: not known
  KNL_ProgressSink* buildSink_ = nullptr;
  KNL_Task* runningBuild_ = nullptr;
  std::vector<uint32_t> found_;  // RecIDs of the range being collected
};

// Byte fields: one segment per value, addressed pages.
class KNL_SXOnBYTE : public KNL_SecondaryIndex {
 public:
  KNL_SXOnBYTE(KNL_DataFile* host, KNL_KeyField* field);
};

// Fixed-width keys with duplicates: counted pages.
class KNL_SXNotUnique : public KNL_SecondaryIndex {
 public:
  KNL_SXNotUnique(KNL_DataFile* host, KNL_KeyField* field);
  KNL_SXNotUnique(KNL_DataFile* host, KNL_KeyField* field, uint16_t fileNumber);
};

// Unique fixed-width keys: unique pages; the index is unique.
class KNL_SXUnique : public KNL_SecondaryIndex {
 public:
  KNL_SXUnique(KNL_DataFile* host, KNL_KeyField* field);
  KNL_SXUnique(KNL_DataFile* host, KNL_KeyField* field, uint16_t fileNumber);
};

// String keys (String, FixedBinary, VarChar, VarBinary, Text by words):
// string pages; unique when asked.
class KNL_SXString : public KNL_SecondaryIndex {
 public:
  KNL_SXString(KNL_DataFile* host, KNL_KeyField* field, bool unique);
};

// The index object a field of its type needs, in the container given: none
// for Boolean; the string family and Text a string index (unique as asked);
// a unique Byte field a unique index, another Byte field an addressed one;
// every other type a unique or a counted index.
KNL_SecondaryIndex* KNL_MakeIndex(KNL_DataFile* host, KNL_KeyField* field, bool unique);
