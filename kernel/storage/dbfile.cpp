#include "kernel/storage/dbfile.h"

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
    if (!lockFile_->Exists()) lockFile_->Create();
    lockFile_->Open();
    // Every lock starts free: a file left over is cleared.
    lockFile_->SetLength(0);
    if (header_.maxRecID) KNL_WriteZeros(lockFile_, 0, 4ull * header_.maxRecID);
  } catch (...) {
    DropLockFile();
    throw;
  }
  return lockFile_;
}

void KNL_DataBaseFile::DropLockFile() {
  KNL_ULongFile* file = lockFile_;
  lockFile_ = nullptr;
  try {
    if (!file) file = new KNL_ULongFile(GetHost(), GetFirstID(), GetLockFileKind());
    while (file->IsOpen()) file->Close();
    if (!file->IsReadOnly() && file->Exists()) file->Delete();
  } catch (const xKNL_Exception&) {
    // The file is made again, empty, on the next lock.
  }
  delete file;
}

uint32_t KNL_DataBaseFile::ReadLock(uint32_t recID) {
  if (!lockFile_ || !lockFile_->IsOpen() || recID == 0) return 0;
  uint64_t offset = 4ull * (recID - 1);
  if (offset + 4 > lockFile_->GetLength()) return 0;
  uint8_t bytes[4];
  lockFile_->ReadAt(offset, bytes, 4);
  return GetLE32(bytes);
}

void KNL_DataBaseFile::PrefetchLock(uint32_t recID) {
  if (lockFile_ && lockFile_->IsOpen() && recID) lockFile_->Prefetch(4ull * (recID - 1));
}

void KNL_DataBaseFile::WriteLock(uint32_t recID, uint32_t value) {
  if (!lockFile_ || recID == 0) return;
  uint64_t offset = 4ull * (recID - 1);
  uint64_t length = lockFile_->GetLength();
  if (offset > length) KNL_WriteZeros(lockFile_, length, offset);
  uint8_t bytes[4];
  PutLE32(bytes, value);
  lockFile_->WriteAt(offset, bytes, 4);
}

void KNL_DataBaseFile::TruncateLocks(uint32_t n) {
  if (lockFile_ && lockFile_->IsOpen()) lockFile_->Truncate(n);
}
