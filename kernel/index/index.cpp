/*
 * Keeps a secondary index in a paged file: keys from one field, each leading to RecIDs, found
 * through bounds and a page object that knows the page layout. Opening is also the moment of
 * repair: the first open checks the stored key count against the table, and builds the file anew
 * when it is missing or wrong. Updates and queries then follow one path: open, prepare the page
 * object with a segment and a RecID, work, and close through a guard. The field's value pointer is
 * shared state that selects the segment and key, so searches swap it for their bound and put it
 * back. The kinds at the end differ only in the page object they install and in uniqueness.
 */
#include "kernel/index/index.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "kernel/base/errors.h"
#include "kernel/index/keyfield.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/base/task.h"
#include "kernel/base/utils.h"

namespace {

// Verifications in a row, over the process, that found a wrong key count.
int32_t g_buildAttempts = 0;

uint32_t FirstIDOf(KNL_KeyField* field) {
  KNL_Assert(field != nullptr);
  return field->GetTableFileID();
}

// The file number fills the upper 16 bits and the index kind the lower ones: number 3 gives
// 0x00030000 combined with KNL_INDEX_KIND. Indexes of one table share the first ID, so this one
// tells them apart.
uint32_t SecondIDOf(uint16_t fileNumber) { return (static_cast<uint32_t>(fileNumber) << 16) | KNL_INDEX_KIND; }

uint32_t SecondIDOf(KNL_KeyField* field) {
  KNL_Assert(field != nullptr);
  return SecondIDOf(field->GetFieldNumber());
}

// Points the field's value at a bound for the scope.
class ValueSwap {
 public:
  // Saves the old pointer before setting the new one. The destructor restores it on every way out,
  // an exception included, so a failed search does not leave the field pointing at a caller's
  // buffer.
  ValueSwap(KNL_KeyField* field, const void* value) : field_(field), saved_(field->GetValuePointer()) {
    field_->SetValuePointer(static_cast<uint8_t*>(const_cast<void*>(value)));
  }
  ValueSwap(const ValueSwap&) = delete;
  ValueSwap& operator=(const ValueSwap&) = delete;
  ~ValueSwap() { field_->SetValuePointer(saved_); }

 private:
  KNL_KeyField* field_;
  uint8_t* saved_;
};

}  // namespace

// Reads the whole index ahead while it is searched, when its pages are in order.
class KNL_IndexReadAhead {
 public:
  // When reading ahead is off, the index pointer stays null and both constructor and destructor do
  // nothing. When it is on, the hint covers the whole file and is cleared again at the end of the
  // scope.
  KNL_IndexReadAhead(KNL_SecondaryIndex* index, bool on) : index_(on ? index : nullptr) {
    if (index_) index_->SetCacheHint(0, index_->GetLength());
  }
  KNL_IndexReadAhead(const KNL_IndexReadAhead&) = delete;
  KNL_IndexReadAhead& operator=(const KNL_IndexReadAhead&) = delete;
  ~KNL_IndexReadAhead() {
    if (index_) index_->SetCacheHint(0, 0);
  }

 private:
  KNL_SecondaryIndex* index_;
};

// ================================================================ KNL_SecondaryIndex

KNL_SecondaryIndex::KNL_SecondaryIndex(KNL_DataFile* host, KNL_KeyField* field)
    : KNL_PagedIndex(host, FirstIDOf(field), SecondIDOf(field), field) {
  SetHintBlockSize(KNL_INDEX_READ_CHUNK);
  // Each key operation opens and closes the index: its pages reach the disk
  // with the table's or the database's flush, not at every key.
  deferWrites_ = true;
}

// The file number comes from the caller and not from the field, so a second index over the same
// field can live beside the field's own. IsCurrentIndex is false for it until the field names it
// as its index, and deferWrites_ is not set here.
KNL_SecondaryIndex::KNL_SecondaryIndex(KNL_DataFile* host, KNL_KeyField* field, uint16_t fileNumber)
    : KNL_PagedIndex(host, FirstIDOf(field), SecondIDOf(fileNumber), field) {
  SetHintBlockSize(KNL_INDEX_READ_CHUNK);
}

// The page object belongs to the index: each kind creates one in its constructor and hands it
// over.
KNL_SecondaryIndex::~KNL_SecondaryIndex() {
  delete page_;
  page_ = nullptr;
}

int32_t KNL_SecondaryIndex::GetBuildAttempts() { return g_buildAttempts; }

// Decides whether the key count may be compared with the table's record count. An index that the
// field does not hold as its own is left out of that comparison.
bool KNL_SecondaryIndex::IsCurrentIndex() const { return field_ && field_->GetIndex() == this; }

// Changes the count in memory only and marks the header, which carries it to the file when it is
// next written.
void KNL_SecondaryIndex::SetKeyCount(uint32_t count) {
  keyCount_ = count;
  MarkHeaderChanged();
}

// Fills in only the directions that have no cipher yet, so calling it again is harmless. It must
// run before the file is first created or read.
void KNL_SecondaryIndex::TakeFieldCipher() {
  if (!GetEncryptor()) {
    KNL_EncryptionPtr cipher = field_->GetDataFileCipher(KNL_Encryption::kEncrypt);
    if (cipher) SetCipher(cipher, KNL_Encryption::kEncrypt);
  }
  if (!GetDecryptor()) {
    KNL_EncryptionPtr cipher = field_->GetDataFileCipher(KNL_Encryption::kDecrypt);
    if (cipher) SetCipher(cipher, KNL_Encryption::kDecrypt);
  }
}

// ---------------------------------------------------------------- header and segment table

void KNL_SecondaryIndex::ReadHeader() {
  KNL_PageFile::ReadHeader();
  uint8_t bytes[KNL_INDEX_HEADER_BYTES];
  ReadAt(0, bytes, sizeof bytes);
  const bool swap = IsByteSwapped();
  // WriteHeader hands these two numbers to the base as eight bytes, and they are read back here at
  // offsets 4 and 8.
  keyCount_ = Get32(bytes + 4, swap);
  uint32_t pageSize = Get32(bytes + 8, swap);
  // Page offsets are 16-bit words: a larger page is a damaged header.
  if (pageSize > KNL_INDEX_MAX_PAGE_SIZE) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  // A smaller stored size, zero included, is raised to the standard page size.
  SetPageSize(std::max(pageSize, KNL_INDEX_PAGE_SIZE));
  ReadSegmentTable();
  // From here on Open takes its short way and skips the verification, until Delete or MarkStale
  // clears the flag.
  headerRead_ = true;
  fragmentation_ = -1;
  ForgetDirectory();
}

void KNL_SecondaryIndex::WriteHeader() {
  const bool swap = IsByteSwapped();
  if (creating_) {
    // A new file: the rest of the header area (and the segment table) is zero.
    std::vector<uint8_t> zeros(KNL_INDEX_HEADER_AREA - 4, 0);
    // Starts at offset 4, so the first four bytes are not touched by the zeroing.
    WriteAt(4, zeros.data(), static_cast<uint32_t>(zeros.size()));
  }
  uint8_t bytes[8];
  Put32(bytes, keyCount_, swap);
  Put32(bytes + 4, GetPageSize(), swap);
  WriteHeaderWith(bytes, sizeof bytes);
}

// Clears the table first, so an index without segments, or a file too short to hold the table,
// ends with every segment empty instead of keeping old page numbers.
void KNL_SecondaryIndex::ReadSegmentTable() {
  std::fill(segments_.begin(), segments_.end(), 0);
  SegmentsChanged();
  if (!segmentCount_ || GetLength() < KNL_INDEX_SEGMENT_TABLE + 4ull * segmentCount_) return;
  std::vector<uint8_t> bytes(4u * segmentCount_);
  ReadAt(KNL_INDEX_SEGMENT_TABLE, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const bool swap = IsByteSwapped();
  for (uint32_t i = 0; i < segmentCount_; ++i) segments_[i] = Get32(bytes.data() + 4 * i, swap);
  // Called after each change of segments_, because first pages are also remembered apart from the
  // table and would otherwise be out of date.
  SegmentsChanged();
}

// Writes only the entries from the given segment on, since a page change never moves the segments
// before it. With 5 segments and from = 3, it writes 8 bytes at 12 bytes into the table.
void KNL_SecondaryIndex::WriteSegmentTable(uint32_t from) {
  if (from >= segmentCount_) return;
  std::vector<uint8_t> bytes(4u * (segmentCount_ - from));
  const bool swap = IsByteSwapped();
  for (uint32_t i = from; i < segmentCount_; ++i) Put32(bytes.data() + 4 * (i - from), segments_[i], swap);
  WriteAt(KNL_INDEX_SEGMENT_TABLE + 4ull * from, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Turns the field's current value into a range of logical pages, so the value pointer must be set
// before the call. Without segments, everything counts as segment 0.
KNL_SegmentPosition KNL_SecondaryIndex::MakeSegmentPosition() {
  KNL_SegmentPosition position;
  uint32_t segment = 0;
  if (segmentCount_) {
    segment = field_->GetKeyByte(field_->GetValuePointer());
    // Key bytes beyond the table share the last segment: with 27 segments, a key byte of 200 goes
    // to segment 26.
    if (segment >= segmentCount_) segment = segmentCount_ - 1u;
  }
  position.segment = static_cast<uint8_t>(segment);
  position.first = SegmentFirstPage(segment);
  position.empty = IsSegmentEmpty(segment);
  // Pages count from 1. One past the last page is allowed, because an empty segment at the end
  // starts where its first page would be inserted.
  if (position.first == 0 || position.first > GetLogicalPageCount() + 1) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  if (position.empty) {
    // Gives a range of no pages: an empty segment that would start at page 4 has first 4 and last
    // 3.
    position.last = position.first - 1;
  } else {
    position.last = SegmentLastPage(segment);
    if (position.last < position.first || position.last > GetLogicalPageCount()) {
      ThrowError(KNL_ERR_INDEX_CORRUPTED);
    }
  }
  return position;
}

// Keeps first pages right after an insert. With first pages {1, 0, 4}, a page 4 inserted into the
// empty segment 1 gives {1, 4, 5}. A segment that had pages keeps its start, and a zero stays zero
// because it means empty and not a page number.
void KNL_SecondaryIndex::OnSegmentPageInserted(uint8_t segment, uint32_t page) {
  fragmentation_ = -1;
  if (!segmentCount_) return;
  if (segments_[segment] == 0) segments_[segment] = page;
  for (uint32_t i = segment + 1u; i < segmentCount_; ++i) {
    if (segments_[i]) ++segments_[i];
  }
  SegmentsChanged();
  WriteSegmentTable(segment);
}

// The reverse of the insert: when segment 1 of {1, 4, 5} loses its only page, the table becomes
// {1, 0, 4}. Fragmentation is forgotten even without segments, as the page order changed.
void KNL_SecondaryIndex::OnSegmentPageRemoved(uint8_t segment, bool segmentNowEmpty) {
  fragmentation_ = -1;
  if (!segmentCount_) return;
  if (segmentNowEmpty) segments_[segment] = 0;
  for (uint32_t i = segment + 1u; i < segmentCount_; ++i) {
    if (segments_[i]) --segments_[i];
  }
  SegmentsChanged();
  WriteSegmentTable(segment);
}

// ---------------------------------------------------------------- the file

void KNL_SecondaryIndex::OpenFile() {
  KNL_PageFile::Open();
  SetHintBlockSize(KNL_INDEX_READ_CHUNK);
}

void KNL_SecondaryIndex::MarkStale() {
  // Everything in memory goes unwritten (a close could fail on the same full
  // disk): pages, inventory, cached blocks, references.
  Reload();
  // Every open reference is dropped at once. With headerRead_ cleared as well, the next Open
  // cannot take its short way; it finds stale_ set, deletes the file and builds it again.
  openCount_ = 0;
  headerRead_ = false;
  stale_ = true;
  if (GetHost()) GetHost()->KeepMarkedOpen();
}

void KNL_SecondaryIndex::Open() {
  if (stale_ && !IsOpen()) {
    // Nothing of it is cached any more: the file goes before anything else.
    Delete();
    // The sort map is derived from the index, so it goes whenever the index file is thrown away.
    field_->DropSortMap();
    stale_ = false;
  }
  // The cache opens the file around each block it loads or writes: an open
  // file, or one whose header was read, only counts the reference.
  if (IsOpen() || headerRead_) {
    OpenFile();
    return;
  }
  OpenAndVerify();
}

// A file of no length, or of exactly the header area and one page, holds no keys, since that one
// page is the inventory. Any length between those two cannot come from a complete file and counts
// as damage.
bool KNL_SecondaryIndex::IsEmpty() {
  uint64_t length = GetLength();
  uint64_t oneDataPage = KNL_INDEX_HEADER_AREA + static_cast<uint64_t>(GetPageSize());
  if (length == 0 || length == oneDataPage) return true;
  if (length < oneDataPage) ThrowError(KNL_ERR_INDEX_CORRUPTED);
  return false;
}

void KNL_SecondaryIndex::Create() {
  if (Exists()) return;
  TakeFieldCipher();
  keyCount_ = 0;
  SetPageSize(KNL_INDEX_PAGE_SIZE);
  std::fill(segments_.begin(), segments_.end(), 0);
  SegmentsChanged();
  // Tells WriteHeader to zero the header area. It must be cleared on failure too: a later header
  // write with the flag still set would wipe the segment table.
  creating_ = true;
  try {
    KNL_PageFile::Create();
  } catch (...) {
    creating_ = false;
    throw;
  }
  creating_ = false;
  fragmentation_ = -1;
  ForgetDirectory();
  SetHintBlockSize(KNL_INDEX_READ_CHUNK);
}

// Does not close the file itself, so callers drop their references first. Clearing headerRead_
// sends the next Open through the full verification.
void KNL_SecondaryIndex::Delete() {
  KNL_PageFile::Delete();
  headerRead_ = false;
  keyCount_ = 0;
  std::fill(segments_.begin(), segments_.end(), 0);
  SegmentsChanged();
  fragmentation_ = -1;
  ForgetDirectory();
}

void KNL_SecondaryIndex::Remove() {
  while (IsOpen()) KNL_PageFile::Close();
  Delete();
  field_->DropSortMap();
}

// Drops what is cached but keeps the key count and the segment table in memory; Clear resets those
// two as well.
void KNL_SecondaryIndex::Reload() {
  KNL_PageFile::Reload();
  fragmentation_ = -1;
  ForgetDirectory();
}

void KNL_SecondaryIndex::Clear() {
  KNL_PageFile::Reload();
  keyCount_ = 0;
  std::fill(segments_.begin(), segments_.end(), 0);
  SegmentsChanged();
  fragmentation_ = -1;
  ForgetDirectory();
}

// Each pass brings the index to an open state and compares its key count with the table. A match
// returns with one reference held for the caller; a mismatch deletes the file and loops, so that
// the next pass builds it. The process-wide counter ends this once KNL_INDEX_BUILD_ATTEMPTS is
// reached, and is reset on success and on any exception.
void KNL_SecondaryIndex::OpenAndVerify() {
  for (;;) {
    ++g_buildAttempts;
    try {
      TakeFieldCipher();
      // A file made but never given its header counts as missing; so does
      // one in a container that was not closed cleanly: its keys may be
      // behind the field's data, and it is built anew from the data.
      if (Exists() && (GetLength() == 0 || (GetHost() && GetHost()->TakeUncleanEnd(GetID())))) {
        // Once deleted, the file no longer exists, and the test below builds it in the same pass.
        Delete();
        field_->DropSortMap();
      }
      if (!Exists()) Build();
      uint64_t length = GetLength();
      // Checked before the file is opened, so that a truncated file is reported before its header
      // is read.
      if (length > 0 && length < KNL_INDEX_HEADER_AREA + static_cast<uint64_t>(KNL_INDEX_PAGE_SIZE)) {
        ThrowError(KNL_ERR_INDEX_CORRUPTED);
      }
      if (Exists()) OpenFile();
      uint32_t records = field_->GetTableRecordCount();
      if (!IsOpen() || (IsCurrentIndex() && keyCount_ != records)) {
        // Wrong: the file goes and the index is built again.
        while (IsOpen()) KNL_PageFile::Close();
        Delete();
        if (g_buildAttempts >= KNL_INDEX_BUILD_ATTEMPTS) {
          g_buildAttempts = 0;
          ThrowError(KNL_ERR_BUILD_INDEX);
        }
        continue;
      }
      g_buildAttempts = 0;
      return;
    } catch (...) {
      g_buildAttempts = 0;
      throw;
    }
  }
}

// ---------------------------------------------------------------- building

void KNL_SecondaryIndex::Build() {
  // The second of two threads waits here, then finds the file made by the first and returns
  // without building.
  KNL_StLock lock(buildMutex_);
  if (Exists()) return;
  if (!field_->HasTable() || field_->GetTableRecordCount() == 0) {
    Create();
    // InsertKey and AppendKeys compare this count before and after their Open to learn whether a
    // build has already taken in their records.
    ++buildCount_;
    return;
  }
  RunTaskWithSink(field_->NewIndexBuild(GetBuildTaskName().c_str(), this), buildSink_, runningBuild_);
  if (Exists()) ++buildCount_;
}

// Gives, for a table Orders and a field City, the name "Indexing: Orders:City". The table part
// stays blank when the field has no table.
KNL_String KNL_SecondaryIndex::GetBuildTaskName() const {
  KNL_String name("Indexing: ");
  if (field_->HasTable()) name.AppendCString(field_->GetTableName());
  name.AppendChar(':');
  name.AppendCString(field_->GetName().c_str());
  return name;
}

// The old file must go first, because Build returns at once when a file exists.
void KNL_SecondaryIndex::Rebuild() {
  if (Exists()) {
    while (IsOpen()) KNL_PageFile::Close();
    Delete();
  }
  Build();
}

// ---------------------------------------------------------------- keys

void KNL_SecondaryIndex::InsertKey(uint32_t recID) {
  KNL_StLock lock(keyMutex_);
  // Read before Open, which may build the whole index from the table. Without the comparison, the
  // record would be inserted a second time and counted twice.
  const uint32_t builds = buildCount_;
  Open();
  CloseGuard guard(this);
  // An index built by this open holds the record's key already.
  if (builds != buildCount_) return;
  // The field must hold the record's value by now: the segment is taken from it, and the RecID
  // completes the key.
  page_->Prepare(MakeSegmentPosition(), recID);
  if (page_->InsertCurrentKey()) SetKeyCount(keyCount_ + 1);
}

// Adds a run of RecIDs under the field's one current value and returns how many were taken. Zero
// means an empty run, a page kind that does not take runs, or nothing added. The position is made
// once, from the first RecID.
uint32_t KNL_SecondaryIndex::AppendKeys(const uint32_t* recIDs, uint32_t n) {
  if (n == 0 || !page_->TakesAscendingRuns()) return 0;
  KNL_StLock lock(keyMutex_);
  const uint32_t builds = buildCount_;
  Open();
  CloseGuard guard(this);
  // An index built by this open holds the records' keys already.
  if (builds != buildCount_) return n;
  page_->Prepare(MakeSegmentPosition(), recIDs[0]);
  const uint32_t added = page_->AppendAscending(recIDs, n);
  if (added) SetKeyCount(keyCount_ + added);
  return added;
}

void KNL_SecondaryIndex::RemoveKey(uint32_t recID) {
  KNL_StLock lock(keyMutex_);
  // A missing index has nothing to remove. Without this test, Open would build the whole index
  // just to take one key out.
  if (!Exists()) return;
  Open();
  CloseGuard guard(this);
  page_->Prepare(MakeSegmentPosition(), recID);
  page_->RemoveCurrentKey();
  SetKeyCount(keyCount_ - 1);
}

void KNL_SecondaryIndex::ChangeKeyCount(int32_t delta) {
  KNL_StLock lock(keyMutex_);
  Open();
  CloseGuard guard(this);
  // A negative delta works through unsigned wraparound: a count of 10 and a delta of -1 give 10 +
  // 0xFFFFFFFF, which is 9.
  SetKeyCount(keyCount_ + static_cast<uint32_t>(delta));
}

// ---------------------------------------------------------------- queries

uint32_t KNL_SecondaryIndex::Fragmentation() {
  // A negative value means not known. It is computed from the inventory on first use and forgotten
  // whenever pages are added or removed.
  if (fragmentation_ < 0) fragmentation_ = static_cast<int32_t>(GetInventory().GetFragmentation());
  return static_cast<uint32_t>(fragmentation_);
}

// Returns true with the index open, and the caller must close it; returns false with the reference
// already given back. The two ways must stay different, as callers set their CloseGuard only after
// true.
bool KNL_SecondaryIndex::OpenForQuery() {
  Open();
  if (!IsEmpty()) return true;
  uint32_t records = field_->GetTableRecordCount();
  if (IsCurrentIndex() && records != keyCount_) {
    // An empty index of a table with records is built again.
    Remove();
    Build();
    Open();
    if (!IsEmpty()) return true;
  }
  Close();
  return false;
}

template <class Query>
auto KNL_SecondaryIndex::RemovingWhenDamaged(Query&& query) -> decltype(query()) {
  // By the time the handler runs, the query's own guards have been unwound, so the value pointer
  // is restored and the query's reference closed before the file is removed. The error still
  // reaches the caller, and the next open builds the index again.
  try {
    return query();
  } catch (const xKNL_SXCorrupted&) {
    RemoveDamaged();
    throw;
  }
}

// Must not throw: a second exception from Remove would take the place of the damage report that is
// about to be passed on.
void KNL_SecondaryIndex::RemoveDamaged() noexcept {
  try {
    Remove();
  } catch (...) {
    // Left as it is: its verification at the next open finds it.
  }
}

KNL_BoundPosition KNL_SecondaryIndex::LeftBound(bool inclusive, const void* value) {
  // Every search lists its pages anew: they may have changed since the last.
  page_->scratchPage_ = 0;
  if (!value) return KNL_BoundPosition::Before();
  ValueSwap swap(field_, value);
  // RecID 0 is the lowest, so the search lands before every record that has this value. RightBound
  // uses the highest RecID for the opposite reason.
  page_->Prepare(MakeSegmentPosition(), 0);
  return page_->LeftPosition(inclusive);
}

KNL_BoundPosition KNL_SecondaryIndex::RightBound(bool inclusive, const void* value,
                                                 const KNL_BoundPosition& left) {
  // With no upper value the range runs to the end. A left bound already past the last key makes
  // the range empty, so no search is needed.
  if (!value || left.kind == KNL_BOUND_AFTER) return KNL_BoundPosition::After();
  ValueSwap swap(field_, value);
  page_->Prepare(MakeSegmentPosition(), 0xFFFFFFFFu);
  return page_->RightPosition(inclusive);
}

void KNL_SecondaryIndex::CollectFrom(const KNL_BoundPosition& left, const void* leftValue, bool rightInclusive,
                                     const void* rightValue) {
  if (!rightValue || left.kind == KNL_BOUND_AFTER) {
    page_->CollectFrom(left, nullptr, rightInclusive, found_);
    return;
  }
  // Bounds of one segment (an equality above all) share the segment the left
  // bound was found in.
  const bool sameSegment =
      leftValue && (!segmentCount_ || leftValue == rightValue ||
                    std::min<uint32_t>(field_->GetKeyByte(leftValue), segmentCount_ - 1u) ==
                        std::min<uint32_t>(field_->GetKeyByte(rightValue), segmentCount_ - 1u));
  // Must come before MakeSegmentPosition, which reads the segment from the field's value.
  ValueSwap swap(field_, rightValue);
  // Reuses the position LeftBound prepared, and saves working it out again. Key bytes are compared
  // after limiting them to the last segment: with 27 segments, bytes 30 and 200 both fall in
  // segment 26 and count as the same.
  const KNL_SegmentPosition segment = sameSegment ? page_->GetPosition() : MakeSegmentPosition();
  page_->CollectFrom(left, &segment, rightInclusive, found_);
}

void KNL_SecondaryIndex::ForgetFound() {
  // A large answer does not keep its room after the query.
  if (found_.capacity() > KNL_INDEX_KEPT_FOUND) std::vector<uint32_t>().swap(found_);
}

// Returns a new set that the caller owns, empty when nothing matches. Page kinds with a directory
// collect RecIDs in one pass from the left bound; the others find both bounds first and let the
// page object build the set.
KNL_ArraySet* KNL_SecondaryIndex::FindRangeAsArraySet(bool leftInclusive, const void* leftValue,
                                                      const void* rightValue, bool rightInclusive) {
  return RemovingWhenDamaged([&]() -> KNL_ArraySet* {
    if (!OpenForQuery()) return new KNL_ArraySet(0);
    CloseGuard guard(this);
    // Declared after the close guard, so it is destroyed first and clears its hint while the index
    // is still open. Reading ahead pays only while logical neighbours also lie close together in
    // the file, hence the fragmentation limit.
    KNL_IndexReadAhead readAhead(this, Fragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
    KNL_BoundPosition left = LeftBound(leftInclusive, leftValue);
    if (page_->UsesDirectory()) {
      CollectFrom(left, leftValue, rightInclusive, rightValue);
      const auto count = static_cast<uint32_t>(found_.size());
      auto* set = new KNL_ArraySet(count);
      set->Append(found_.data(), count);
      ForgetFound();
      return set;
    }
    KNL_BoundPosition right = RightBound(rightInclusive, rightValue, left);
    return page_->FindRangeAsArraySet(left, right);
  });
}

KNL_BitSet* KNL_SecondaryIndex::FindRangeAsBitSet(bool leftInclusive, const void* leftValue,
                                                  const void* rightValue, bool rightInclusive,
                                                  uint32_t bitCount) {
  return RemovingWhenDamaged([&]() -> KNL_BitSet* {
    // Zero asks for the default size, the table's highest RecID.
    if (bitCount == 0 && field_->HasTable()) bitCount = field_->GetTableMaxRecID();
    if (!OpenForQuery()) return new KNL_BitSet(bitCount);
    CloseGuard guard(this);
    KNL_IndexReadAhead readAhead(this, Fragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
    KNL_BoundPosition left = LeftBound(leftInclusive, leftValue);
    if (page_->UsesDirectory()) {
      CollectFrom(left, leftValue, rightInclusive, rightValue);
      auto* set = new KNL_BitSet(bitCount);
      set->IncludeAll(found_.data(), static_cast<uint32_t>(found_.size()));
      ForgetFound();
      return set;
    }
    KNL_BoundPosition right = RightBound(rightInclusive, rightValue, left);
    return page_->FindRangeAsBitSet(left, right, bitCount);
  });
}

// The count is zeroed first, so an empty index returns false and leaves 0. A null pointer is
// accepted by this method.
bool KNL_SecondaryIndex::GetValueCount(uint32_t* count) {
  return RemovingWhenDamaged([&]() -> bool {
    if (count) *count = 0;
    Open();
    CloseGuard guard(this);
    if (IsEmpty()) return false;
    page_->Prepare(MakeSegmentPosition(), 0);
    return page_->GetValueCount(count);
  });
}

// Treats the set's members as key values and looks up the records that hold them. The set must be
// ascending, since its first and last members become the bounds, and the caller must have the
// index open. GetAt counts from 1.
KNL_ArraySet* KNL_SecondaryIndex::MapSortedSet(const KNL_ArraySet& sorted) {
  if (sorted.Count() == 0) return new KNL_ArraySet(0);
  // At least 4 bytes, because PutLE32 writes four even when the key is shorter: a 2-byte key still
  // gets a 4-byte buffer.
  std::vector<uint8_t> low(std::max<uint32_t>(page_->GetKeySize(), 4), 0);
  std::vector<uint8_t> high(low.size(), 0);
  PutLE32(low.data(), sorted.GetAt(1));
  PutLE32(high.data(), sorted.GetAt(sorted.Count()));
  KNL_IndexReadAhead readAhead(this, Fragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
  KNL_BoundPosition left = LeftBound(true, low.data());
  KNL_BoundPosition right = RightBound(true, high.data(), left);
  return page_->MapSet(sorted, left, right);
}

// Sorts the caller's own set in place. A null set and an empty index both give null, while an
// empty set on a filled index gives an empty set.
KNL_ArraySet* KNL_SecondaryIndex::SortSet(KNL_ArraySet* set) {
  return RemovingWhenDamaged([&]() -> KNL_ArraySet* {
    if (!set) return nullptr;
    set->Sort();
    Open();
    CloseGuard guard(this);
    if (IsEmpty()) return nullptr;
    return MapSortedSet(*set);
  });
}

KNL_BitSet* KNL_SecondaryIndex::FilterSet(const KNL_Set& set) {
  return RemovingWhenDamaged([&]() -> KNL_BitSet* {
    const uint32_t bits = field_->GetTableMaxRecID();
    auto* result = new KNL_BitSet(bits);
    KNL_Deleter<KNL_BitSet> guard(result);
    if (!set.IsEmpty()) {
      // The set may be of any kind, so its members are copied through an iterator into an array
      // that can be sorted for MapSortedSet.
      KNL_ArraySet sorted(set.Count());
      KNL_SetIterator* iterator = set.NewIterator();
      KNL_Deleter<KNL_SetIterator> iteratorGuard(iterator);
      for (bool more = iterator->First(); more; more = iterator->Next()) sorted.Push(iterator->GetValue());
      sorted.Sort();
      Open();
      CloseGuard closeGuard(this);
      if (!IsEmpty()) {
        KNL_ArraySet* mapped = MapSortedSet(sorted);
        KNL_Deleter<KNL_ArraySet> mappedGuard(mapped);
        if (mapped) {
          for (uint32_t i = 1; i <= mapped->Count(); ++i) result->Include(mapped->GetAt(i));
        }
        delete mapped;
        mapped = nullptr;
      }
    }
    // Until this point the guard frees the result if anything throws; now it passes to the caller.
    guard.Release();
    return result;
  });
}

void KNL_SecondaryIndex::FillSortMaps(KNL_File* first, KNL_File* second) {
  return RemovingWhenDamaged([&]() -> void {
    Open();
    CloseGuard guard(this);
    if (IsEmpty()) return;
    KNL_IndexReadAhead readAhead(this, Fragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
    page_->CopyLinkedRanks(first, second);
  });
}

void KNL_SecondaryIndex::WriteSortMap(KNL_SM* map, uint32_t firstRank) {
  KNL_Assert(map != nullptr);
  Open();
  CloseGuard guard(this);
  // The rank before the first one, which stands for no ranks written when the index is empty.
  uint32_t last = firstRank - 1;
  if (keyCount_ && !IsEmpty()) {
    KNL_IndexReadAhead readAhead(this, Fragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
    last = page_->WriteRanks(map, firstRank);
  }
  uint32_t records = field_->GetTableRecordCount();
  // The first word of the map tells whether it is incomplete. With firstRank 1 and 100 records, a
  // last rank of 100 stores 0 and a last rank of 98 stores 1. An empty index over an empty table
  // gives 0 on both sides and stores 0.
  WriteULong(map, 0, last != records ? 1 : 0);
  map->Flush();
  if (map->GetHost()) map->GetHost()->Flush();
}

void KNL_SecondaryIndex::KeepSortValues(KNL_SM* map) {
  KNL_Assert(map != nullptr);
  Open();
  CloseGuard guard(this);
  if (!keyCount_ || IsEmpty()) return;
  KNL_IndexReadAhead readAhead(this, Fragmentation() <= KNL_INDEX_READ_AHEAD_FRAGMENTATION);
  // The writer is made for values only, so this walk over the ranks does not store the ranks
  // themselves.
  KNL_RankWriter values(map, KNL_RankWriter::ValuesOnly{});
  page_->WriteRanksTo(values, 1);
}

KNL_ArraySet* KNL_SecondaryIndex::FirstRecIDs(uint32_t n) {
  Open();
  CloseGuard guard(this);
  if (IsEmpty()) return new KNL_ArraySet(0);
  return page_->FirstRecIDs(n);
}

KNL_ArraySet* KNL_SecondaryIndex::LastRecIDs(uint32_t n) {
  Open();
  CloseGuard guard(this);
  if (IsEmpty()) return new KNL_ArraySet(0);
  return page_->LastRecIDs(n);
}

// Sets the RecID to zero before opening, so an empty index returns false with 0.
bool KNL_SecondaryIndex::FirstRecID(uint32_t* recID) {
  *recID = 0;
  Open();
  CloseGuard guard(this);
  return !IsEmpty() && page_->FirstRecID(recID);
}

bool KNL_SecondaryIndex::LastRecID(uint32_t* recID) {
  *recID = 0;
  Open();
  CloseGuard guard(this);
  return !IsEmpty() && page_->LastRecID(recID);
}

// ---------------------------------------------------------------- the check

void KNL_SecondaryIndex::CheckSegments(KNL_IndexReport& report) {
  const uint32_t pages = GetLogicalPageCount();
  if (!segmentCount_) return;
  // The page where the next segment in use must start. If segment 0 covers pages 1 to 3, this
  // becomes 4, and empty segments are passed over without moving it. The walk stops at the first
  // break, since later page numbers could not be judged.
  uint32_t expected = 1;
  for (uint32_t segment = 0; segment < segmentCount_; ++segment) {
    uint32_t first = segments_[segment];
    if (!first) continue;
    if (first != expected || first > pages) {
      report.Add("segment table: a segment does not start after the one before");
      return;
    }
    uint32_t last = SegmentLastPage(segment);
    if (last < first || last > pages) {
      report.Add("segment table: a segment's last page lies before its first");
      return;
    }
    page_->CheckSegment(report, static_cast<uint8_t>(segment), first, last);
    expected = last + 1;
  }
  for (uint32_t segment = 0; segment < segmentCount_; ++segment) {
    if (SegmentFirstPage(segment) != SegmentFirstPageByWalk(segment)) {
      report.Add("segment table: a remembered first page differs from the table");
      break;
    }
  }
  // All pages must belong to some segment. With no pages at all, expected is still 1 and the test
  // holds.
  if (expected != pages + 1) report.Add("segment table: pages after the last segment");
}

// Adds each problem to the report and goes on where it can. The result covers this call alone, so
// a report that already holds problems can be passed in; null is allowed when only the answer
// matters.
bool KNL_SecondaryIndex::Verify(KNL_IndexReport* report, uint32_t keylessRecords) {
  KNL_IndexReport local;
  KNL_IndexReport& out = report ? *report : local;
  const uint32_t before = out.GetProblemCount();
  if (!Exists()) {
    out.Add("the index file does not exist");
    return false;
  }
  uint64_t length = GetLength();
  if (length < KNL_INDEX_HEADER_AREA + static_cast<uint64_t>(KNL_INDEX_PAGE_SIZE)) {
    out.Add("the index file is shorter than its header and inventory");
    return false;
  }
  // Uses OpenFile and not Open, which could delete and rebuild the very file being checked.
  OpenFile();
  CloseGuard guard(this);
  const uint32_t pages = GetLogicalPageCount();
  if (GetDirectory().IsActive() && GetDirectory().GetPageCount() != pages) {
    out.Add("the page directory does not count the index's pages");
  }
  KNL_InventoryPage& inventory = GetInventory();
  // One more than the page count, because physical pages are numbered from 1.
  std::vector<uint8_t> used(static_cast<size_t>(GetPhysicalPageCount()) + 1, 0);
  for (uint32_t page = 1; page <= pages; ++page) {
    uint32_t physical = inventory.PhysicalOf(page);
    if (used[physical]) out.Add("two logical pages on one physical page", page);
    used[physical] = 1;
  }
  // The page object carries these from one page to the next during the check, so what an earlier
  // run left must be cleared before page 1.
  page_->checkHasKey_ = false;
  page_->checkLastWasRun_ = false;
  page_->checkRecID_ = 0;
  uint64_t total = 0;
  bool damaged = false;
  for (uint32_t page = 1; page <= pages; ++page) {
    try {
      page_->GoTo(page);
    } catch (const xKNL_SXCorrupted&) {
      out.Add("counts, offsets or lengths that do not fit the page", page);
      damaged = true;
      continue;
    }
    page_->CheckPage(out);
    page_->CheckDirectoryEntry(out);
    total += page_->RecIDCount();
  }
  // The segments are walked over sound pages only.
  if (!damaged) CheckSegments(out);
  // A words index holds one RecID per distinct word of a record but counts
  // records, so only a whole-value index can be checked this way.
  const bool byWords = (field_->GetFlags() & KNL_FIELD_WORDS) != 0;
  // Keyless records are counted in the header but have no RecID in the pages: 95 RecIDs and 5
  // keyless records agree with a key count of 100.
  if (!byWords && total + keylessRecords != keyCount_) out.Add("the key count differs from the RecIDs held");
  if (IsCurrentIndex() && field_->HasTable() && keyCount_ != field_->GetTableRecordCount()) {
    out.Add("the key count differs from the table's record count");
  }
  return out.GetProblemCount() == before;
}

// ================================================================ the kinds

KNL_SXOnBYTE::KNL_SXOnBYTE(KNL_DataFile* host, KNL_KeyField* field) : KNL_SecondaryIndex(host, field) {
  // The page object is made here and not in the base constructor, because each kind needs its own
  // layout. The base takes ownership.
  SetPageObject(new KNL_AdressedPage(this));
}

KNL_SXNotUnique::KNL_SXNotUnique(KNL_DataFile* host, KNL_KeyField* field) : KNL_SecondaryIndex(host, field) {
  SetPageObject(new KNL_CountedPage(this));
}

KNL_SXNotUnique::KNL_SXNotUnique(KNL_DataFile* host, KNL_KeyField* field, uint16_t fileNumber)
    : KNL_SecondaryIndex(host, field, fileNumber) {
  SetPageObject(new KNL_CountedPage(this));
}

KNL_SXUnique::KNL_SXUnique(KNL_DataFile* host, KNL_KeyField* field) : KNL_SecondaryIndex(host, field) {
  SetUnique(true);
  SetPageObject(new KNL_UniquePage(this));
}

KNL_SXUnique::KNL_SXUnique(KNL_DataFile* host, KNL_KeyField* field, uint16_t fileNumber)
    : KNL_SecondaryIndex(host, field, fileNumber) {
  SetUnique(true);
  SetPageObject(new KNL_UniquePage(this));
}

KNL_SXString::KNL_SXString(KNL_DataFile* host, KNL_KeyField* field, bool unique)
    : KNL_SecondaryIndex(host, field) {
  // Strings use one page class for both cases, so only this flag separates a unique string index
  // from one with duplicates.
  SetUnique(unique);
  SetPageObject(new KNL_StringPage(this));
}

// Picks the kind from the field type and uniqueness, and the caller owns the result. Booleans get
// no index, so callers must expect null.
KNL_SecondaryIndex* KNL_MakeIndex(KNL_DataFile* host, KNL_KeyField* field, bool unique) {
  KNL_Assert(field != nullptr);
  switch (field->GetType()) {
    case KNL_TYPE_BOOLEAN: return nullptr;
    case KNL_TYPE_STRING:
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARCHAR:
    case KNL_TYPE_VARBINARY:
    case KNL_TYPE_TEXT: return new KNL_SXString(host, field, unique);
    case KNL_TYPE_BYTE:
      // Uniqueness is tested first: a unique byte field uses the same kind as other unique
      // fixed-size values, and only one with duplicates gets the byte index.
      if (unique) return new KNL_SXUnique(host, field);
      return new KNL_SXOnBYTE(host, field);
    default:
      if (unique) return new KNL_SXUnique(host, field);
      return new KNL_SXNotUnique(host, field);
  }
}
