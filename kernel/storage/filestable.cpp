// KNL_FilesTableEmb: the container's files table, an embedded file of
// 24-byte entries (20-byte ones in old containers) that names every other.
#include "kernel/storage/container.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kernel/base/errors.h"

// Keeps the table's entries, with entry 0 describing the table itself. Attach takes over that
// description and leaves the table open; entries are then read and written by number through the
// cache. length_ is the current length and storedLength_ the one last put into entry 0, and Flush
// uses the difference to bring entry 0 up to date.
KNL_FilesTableEmb::KNL_FilesTableEmb(KNL_DataFile* host)
    : KNL_EmbededFile(host, KNL_FILES_TABLE_ID1, KNL_FILES_TABLE_ID2, false) {
  SetCache(KNL_Cache::GetSystemCache());
  SetMaxBlockSize(KNL_CACHE_UNIT);
  tableIndex_ = 0;
}

void KNL_FilesTableEmb::Attach(const KNL_FileEntry& self) {
  DropCachedBlocks();
  entry_ = self;
  tableIndex_ = 0;
  length_ = self.length;
  storedLength_ = self.length;
  position_ = 0;
  ResetWalk();
  openCount_ = 1;
  SetMaxBlockSize(KNL_CACHE_UNIT);
}

void KNL_FilesTableEmb::Open() {
  // The container opens and closes its table; a nested open only counts.
  if (openCount_ == 0) ThrowKernelError(KNL_ERR_ASSERT);
  ++openCount_;
}

// The count stays at 1 after the last nested close, so the table remains open.
void KNL_FilesTableEmb::Close() {
  if (openCount_ > 1) --openCount_;
}

void KNL_FilesTableEmb::StoreSelf() {
  entry_.length = length_;
  WriteEntry(0, entry_);
}

void KNL_FilesTableEmb::Flush() {
  KNL_File::Flush();
  // The entries go out before the length that covers them; the second flush is needed because
  // StoreSelf writes only into the cache.
  if (length_ != storedLength_) {
    StoreSelf();
    KNL_File::Flush();
  }
}

uint32_t KNL_FilesTableEmb::WriteRaw(const void* buffer, uint64_t position, uint32_t n) {
  RequireOpen();
  if (n == 0) return 0;
  RequireWritable();
  WriteRawCore(buffer, position, n);
  return n;
}

uint32_t KNL_FilesTableEmb::GetPhysicalCount() const { return static_cast<uint32_t>(length_ / entrySize_); }

void KNL_FilesTableEmb::ReadEntry(uint32_t j, KNL_FileEntry* entry) {
  uint8_t bytes[KNL_FILES_TABLE_ENTRY_SIZE];
  uint64_t at = uint64_t{j} * entrySize_;
  // With 24-byte entries and a length of 240, entry 9 ends exactly at 240 and passes, while entry
  // 10 throws.
  if (at + entrySize_ > length_) ThrowError(KNL_ERR_DATAFILE);
  if (RequireCache().Read(this, at, entrySize_, bytes) != entrySize_) ThrowError(KNL_ERR_DATAFILE);
  entry->Decode(bytes, Host().IsForeign(), entrySize_ == KNL_OLD_FILES_TABLE_ENTRY_SIZE);
}

void KNL_FilesTableEmb::WriteEntry(uint32_t j, const KNL_FileEntry& entry) {
  KNL_Assert(entrySize_ == KNL_FILES_TABLE_ENTRY_SIZE);
  uint8_t bytes[KNL_FILES_TABLE_ENTRY_SIZE];
  entry.Encode(bytes, Host().IsForeign());
  if (j == 0) storedLength_ = entry.length;
  WriteAt(uint64_t{j} * KNL_FILES_TABLE_ENTRY_SIZE, bytes, KNL_FILES_TABLE_ENTRY_SIZE);
}

void KNL_FilesTableEmb::FlushOrRestore(std::initializer_list<std::pair<uint32_t, KNL_FileEntry>> before) {
  try {
    Flush();
  } catch (...) {
    try {
      // The old entries return to the cache only; a failure here is swallowed so that the flush's
      // own error is rethrown.
      for (const auto& [j, entry] : before) WriteEntry(j, entry);
    } catch (...) {
    }
    throw;
  }
}

int32_t KNL_FilesTableEmb::FindEntry(uint32_t firstID, uint32_t secondID, KNL_FileEntry* entry) {
  uint32_t n = GetPhysicalCount();
  uint32_t inUse = Host().GetEntryCount();
  uint32_t counted = 0;
  // Stops once all entries in use were seen: with three, at 0, 1 and 4, nothing after 4 is read.
  for (uint32_t j = 0; j < n && counted < inUse; ++j) {
    KNL_FileEntry e;
    ReadEntry(j, &e);
    if (e.IsFree()) continue;
    ++counted;
    if (e.firstID == firstID && e.secondID == secondID) {
      if (entry) *entry = e;
      return static_cast<int32_t>(j);
    }
  }
  if (entry) *entry = KNL_FileEntry();
  return -1;
}

uint32_t KNL_FilesTableEmb::FindFreeIndex() {
  uint32_t n = GetPhysicalCount();
  for (uint32_t j = 1; j < n; ++j) {
    KNL_FileEntry e;
    ReadEntry(j, &e);
    if (e.IsFree()) return j;
  }
  // No gap: n is the index just past the end, where WriteEntry lengthens the table.
  return n;
}

void KNL_FilesTableEmb::DropLastEntry() {
  if (GetPhysicalCount() > 1) SetLength(length_ - KNL_FILES_TABLE_ENTRY_SIZE);
}
