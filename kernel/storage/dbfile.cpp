#include "kernel/storage/dbfile.h"

#include <algorithm>

#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "kernel/base/utils.h"

KNL_DataBaseFile::KNL_DataBaseFile(KNL_DataFile* host, uint32_t id, int32_t kind, KNL_DataBase* database)
    : KNL_BitSetFile(host, id, static_cast<uint32_t>(kind), KNL_RECORD_FILE_BITS), database_(database) {
  // The live bits say which records' values count: written after the values.
  SetFlushStep(2);
}

KNL_DataBaseFile::~KNL_DataBaseFile() {
  if (!lockFile_) return;
  try {
    DropLockFile();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

// ---------------------------------------------------------------- the header

void KNL_DataBaseFile::ReadHeader() {
  if (GetLength() < KNL_RECORD_FILE_BITS) ThrowError(KNL_ERR_TABLE_CORRUPTED);
  uint8_t bytes[KNL_RECORD_FILE_BITS];
  ReadAt(0, bytes, sizeof bytes);
  const bool swap = IsByteSwapped();
  KNL_TableHeader read;
  read.recordCount = Get32(bytes, swap);
  read.maxRecID = Get32(bytes + 4, swap);
  if (read.recordCount > read.maxRecID) ThrowError(KNL_ERR_TABLE_CORRUPTED);
  // The live bits must agree with the header: a table that trusted a wrong
  // header would hand out RecIDs of live records again or walk past its end.
  KNL_BitSet* bits = ReadBitSet();
  KNL_Deleter<KNL_BitSet> guard(bits);
  uint32_t highest = 0;
  uint32_t live = 0;
  if (!bits->IsEmpty()) {
    KNL_SetIterator* walk = bits->NewIterator();
    highest = walk->LastValue();
    delete walk;
    live = bits->Count();
  }
  if (highest != read.maxRecID || live != read.recordCount) ThrowError(KNL_ERR_TABLE_CORRUPTED);
  header_ = read;
}

void KNL_DataBaseFile::WriteHeader() {
  uint8_t bytes[KNL_RECORD_FILE_BITS];
  const bool swap = IsByteSwapped();
  Put32(bytes, header_.recordCount, swap);
  Put32(bytes + 4, header_.maxRecID, swap);
  WriteAt(0, bytes, sizeof bytes);
}

// ---------------------------------------------------------------- the lock file

KNL_ULongFile* KNL_DataBaseFile::OpenLockFile() {
  if (lockFile_ && lockFile_->IsOpen()) return lockFile_;
  if (!lockFile_) lockFile_ = new KNL_ULongFile(GetHost(), GetFirstID(), GetLockFileKind());
  try {
    taken_.clear();
    ForgetLockBlock();
    if (!lockFile_->Exists()) lockFile_->Create();
    lockFile_->Open();
    // Every lock starts free: a file left over is cleared, and the entries
    // of the records grow in one step as free ones (the clusters a file
    // grows by read as zeros).
    lockFile_->SetLength(0);
    if (header_.maxRecID) lockFile_->SetLength(4ull * header_.maxRecID);
    // The entries are asked for in any order, one at a time: they are held
    // in as few cached blocks as the cache allows, so that finding the
    // block of an entry takes no search.
    lockFile_->SetCacheHint(0, lockFile_->GetLength());
    lockWritable_ = !lockFile_->IsWriteThrough() && !lockFile_->IsReadOnly();
  } catch (...) {
    DropLockFile();
    throw;
  }
  return lockFile_;
}

void KNL_DataBaseFile::DropLockFile() {
  KNL_ULongFile* file = lockFile_;
  lockFile_ = nullptr;
  taken_.clear();
  taken_.shrink_to_fit();
  ForgetLockBlock();
  try {
    if (!file) file = new KNL_ULongFile(GetHost(), GetFirstID(), GetLockFileKind());
    while (file->IsOpen()) file->Close();
    if (!file->IsReadOnly() && file->Exists()) file->Delete();
  } catch (const xKNL_Exception&) {
    // The file is made again, empty, on the next lock.
  }
  delete file;
}

void KNL_DataBaseFile::NoteTakenBeyond(uint32_t recID) {
  const size_t word = (recID - 1) >> 6;
  taken_.resize(std::max<size_t>(word + 1, taken_.size() * 2), 0);
  taken_[word] |= uint64_t{1} << ((recID - 1) & 63);
}

uint32_t KNL_DataBaseFile::ReadLock(uint32_t recID) {
  KNL_LockWalk walk(this);
  return walk.Get(recID);
}

void KNL_DataBaseFile::WriteLock(uint32_t recID, uint32_t value) {
  KNL_LockWalk walk(this);
  walk.Set(recID, value);
  walk.Finish();
}

void KNL_DataBaseFile::PrefetchLock(uint32_t recID) {
  if (!lockFile_ || !lockFile_->IsOpen() || recID == 0) return;
  const size_t word = (recID - 1) >> 6;
  if (word < taken_.size()) __builtin_prefetch(&taken_[word]);
  const uint64_t offset = 4ull * (recID - 1);
  KNL_Cache* cache = lockFile_->GetCache();
  uint64_t start = 0;
  uint32_t size = 0;
  // The block the walks reach, as a rule, without a search for it.
  if (const uint8_t* data = cache && lockBlock_ ? cache->HeldData(lockBlock_, lockFile_, offset, 4, &start, &size) : nullptr) {
    __builtin_prefetch(data + (offset - start));
    return;
  }
  lockFile_->Prefetch(offset);
}

KNL_DataBaseFile::LockPlace KNL_DataBaseFile::RememberedLockPlace(uint32_t recID) {
  LockPlace place;
  if (lockWritable_ <= 0 || recID == 0 || !lockFile_->IsOpen()) return place;
  KNL_Cache* cache = lockFile_->GetCache();
  if (!cache) return place;
  const uint64_t offset = 4ull * (recID - 1);
  uint64_t start = 0;
  uint32_t size = 0;
  uint8_t* data = CachedLockBytes(cache, offset, &start, &size);
  // Bytes of the block past the file's end are not the file's.
  if (!data || offset + 4 > lockFile_->GetLength()) return place;
  cache->TouchBlock(lockBlock_);
  place.offset = static_cast<uint32_t>(offset - start);
  place.bytes = data + place.offset;
  return place;
}

uint8_t* KNL_DataBaseFile::CachedLockBytes(KNL_Cache* cache, uint64_t offset, uint64_t* start, uint32_t* size) {
  uint8_t* data = lockBlock_ ? cache->HeldData(lockBlock_, lockFile_, offset, 4, start, size) : nullptr;
  if (!data) {
    // Another cached block of the lock file may hold the entry.
    const KNL_BlockHandle found = cache->FindBlock(lockFile_, offset);
    data = found ? cache->HeldData(found, lockFile_, offset, 4, start, size) : nullptr;
    if (data) lockBlock_ = found;
  }
  return data;
}

void KNL_DataBaseFile::WriteLockAt(const LockPlace& place, uint32_t recID, uint32_t value) {
  PutLE32(place.bytes, value);
  lockFile_->GetCache()->MarkDirty(lockBlock_, place.offset, place.offset + 4);
  NoteLockEntry(recID, value);
}

void KNL_DataBaseFile::TruncateLocks(uint32_t n) {
  if (!lockFile_ || !lockFile_->IsOpen()) return;
  lockBlock_ = 0;
  lockFile_->Truncate(n);
  // The entries cut off are gone: should the file grow again, they read free.
  const size_t words = (static_cast<size_t>(n) + 63) >> 6;
  if (taken_.size() > words) taken_.resize(words);
  if ((n & 63) && words == taken_.size()) taken_.back() &= (uint64_t{1} << (n & 63)) - 1;
}

// ---------------------------------------------------------------- KNL_LockWalk

KNL_LockWalk::~KNL_LockWalk() {
  try {
    Finish();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

void KNL_LockWalk::Finish() {
  const KNL_BlockHandle block = block_;
  block_ = 0;
  data_ = nullptr;
  if (block && dirtyFrom_ < dirtyTo_) cache_->MarkDirty(block, dirtyFrom_, dirtyTo_);
  dirtyFrom_ = dirtyTo_ = 0;
}

uint8_t* KNL_LockWalk::Entry(uint32_t recID) {
  if (uint8_t* held = Held(recID)) return held;
  const uint64_t offset = 4ull * (recID - 1);
  KNL_ULongFile* file = file_->lockFile_;
  const uint64_t length = file->GetLength();
  if (offset + 4 > length) return nullptr;
  Finish();
  cache_ = file->GetCache();
  if (!cache_) return nullptr;
  // The block an earlier walk reached, while it is still the one over the
  // entry; else the cached block over it, loaded when there is none. The
  // block found is remembered for the next walk.
  uint64_t start = 0;
  uint32_t size = 0;
  uint8_t* data = file_->CachedLockBytes(cache_, offset, &start, &size);
  KNL_BlockHandle block = file_->lockBlock_;
  if (data) {
    cache_->TouchBlock(block);
  } else {
    file_->lockBlock_ = 0;
    block = cache_->GetBlock(file, offset, 4, true);
    data = cache_->HeldData(block, file, offset, 4, &start, &size);
    if (!data) return nullptr;
  }
  file_->lockBlock_ = block;
  block_ = block;
  data_ = data;
  start_ = start;
  // Bytes of the block past the file's end are not the file's.
  end_ = std::min<uint64_t>(start + size, length);
  return data_ + (offset - start_);
}

uint32_t KNL_LockWalk::GetOther(uint32_t recID) {
  KNL_ULongFile* file = file_->lockFile_;
  if (!file || !file->IsOpen()) return 0;
  if (const uint8_t* entry = Entry(recID)) return GetLE32(entry);
  const uint64_t offset = 4ull * (recID - 1);
  if (offset + 4 > file->GetLength()) return 0;
  uint8_t bytes[4];
  file->ReadAt(offset, bytes, 4);
  return GetLE32(bytes);
}

void KNL_LockWalk::SetOther(uint32_t recID, uint32_t value) {
  KNL_ULongFile* file = file_->lockFile_;
  if (!file || recID == 0) return;
  const uint64_t offset = 4ull * (recID - 1);
  const bool open = file->IsOpen();
  // A free entry written free changes nothing.
  if (open && offset + 4 <= file->GetLength() && !value && !file_->IsLockTaken(recID)) return;
  if (writable_ < 0 || !open) writable_ = open && !file->IsWriteThrough() && !file->IsReadOnly();
  if (uint8_t* entry = writable_ ? Entry(recID) : nullptr) {
    PutLE32(entry, value);
    Changed(entry);
  } else {
    // The general write: the file grows with free entries up to the RecID.
    Finish();
    const uint64_t length = file->GetLength();
    if (offset > length) KNL_WriteZeros(file, length, offset);
    uint8_t bytes[4];
    PutLE32(bytes, value);
    file->WriteAt(offset, bytes, 4);
  }
  file_->NoteLockEntry(recID, value);
}
