/*
 * Moves bytes between callers and disk files by way of a block cache. General reads and writes
 * work at the file's own position or at a given one and go to the cache, while the raw calls reach
 * the platform handle directly. Writes past the end lengthen the file first. Opens are counted,
 * and the last close flushes before it gives up the handle. The first failed disk write is kept on
 * the file until ThrowPendingFailure reports it. The guards at the end close or delete a file when
 * a scope is left.
 */
#include "kernel/storage/file.h"

#include <algorithm>
#include <cstring>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"

namespace {
// Zero bytes for writes of zeros through the cache.
const uint8_t kZeros[8 * KNL_CACHE_UNIT] = {};
}  // namespace

// ---------------------------------------------------------------- KNL_File

KNL_File::KNL_File() {
  // Without a main cache the file starts unattached, and until SetCache gives it one, moving any
  // bytes throws KNL_ERR_NO_CACHE.
  if (KNL_Cache* cache = KNL_Cache::GetMainCache()) cache->Attach(this);
}

// Nothing is flushed here: the derived part is already destroyed, so its raw writes can't be
// reached. A derived class must flush in its own destructor, as KNL_FileWin does.
KNL_File::~KNL_File() {
  if (cache_) {
    try {
      cache_->DropFileBlocks(this);
    } catch (...) {
    }
    if (cache_) cache_->Detach(this);
  }
}

KNL_Cache& KNL_File::RequireCache() const {
  if (!cache_) ThrowError(KNL_ERR_NO_CACHE);
  return *cache_;
}

void KNL_File::RequireWritable() {
  if (IsReadOnly()) ThrowKernelError(static_cast<int32_t>(plat::kErrAccessDenied));
}

void KNL_File::SetCache(KNL_Cache* cache) {
  if (cache == cache_) return;
  if (cache_) {
    // Dirty blocks are written out before they are dropped. If the flush throws, the file is still
    // attached to the old cache.
    if (blockCount_) {
      cache_->FlushFile(this);
      cache_->DropFileBlocks(this);
    }
    cache_->Detach(this);
  }
  if (cache) cache->Attach(this);
}

void KNL_File::DropCachedBlocks() {
  if (cache_ && blockCount_) cache_->DropFileBlocks(this);
}

void KNL_File::Delete() { DropCachedBlocks(); }

// All or nothing: the position moves only after a full read. With length 10 and position 8, asking
// for 4 bytes throws and leaves the position at 8. ReadAt hands back the cache's count instead.
uint32_t KNL_File::Read(void* buffer, uint32_t n) {
  if (position_ > GetLength()) ThrowKernelError(KNL_ERR_SHORT_READ);
  if (n == 0) return 0;
  uint32_t got = RequireCache().Read(this, position_, n, buffer);
  if (got < n) ThrowKernelError(KNL_ERR_SHORT_READ);
  position_ += n;
  return n;
}

uint32_t KNL_File::Write(const void* buffer, uint32_t n) {
  if (n == 0) return 0;
  WriteAt(position_, buffer, n);
  position_ += n;
  return n;
}

uint32_t KNL_File::ReadAt(uint64_t position, void* buffer, uint32_t n, bool readAhead) {
  if (n == 0) return 0;
  // The -1 stands where ReadLine passes its stop byte (0 to 255), so no byte value ends this read
  // early.
  return RequireCache().Read(this, position, n, buffer, -1, readAhead);
}

uint32_t KNL_File::ReadAtPieces(uint64_t position, const plat::IoPiece* pieces, uint32_t count, bool readAhead) {
  return RequireCache().ReadPieces(this, position, pieces, count, readAhead);
}

void KNL_File::Prefetch(uint64_t position, uint32_t length) {
  if (cache_) cache_->Prefetch(this, position, length);
}

uint32_t KNL_File::WriteAt(uint64_t position, const void* buffer, uint32_t n) {
  if (n == 0) return 0;
  RequireWritable();
  KNL_Cache& cache = RequireCache();
  uint64_t end = position + n;
  // The file is lengthened before the bytes enter the cache: an embedded
  // file's chain then covers every cached block, so writing one out never has
  // to grow the chain (and with it the FAT) in the middle of other work; an
  // enciphered file grows by enciphered zeros that the bytes then overwrite.
  if (end > GetLength()) SetLength(end);
  cache.Write(this, position, n, buffer);
  return n;
}

void KNL_File::Flush() {
  if (cache_) cache_->FlushFile(this);
}

uint32_t KNL_File::GetMaxBlockSize() { return maxBlockSize_; }

void KNL_File::GetCacheHint(uint64_t /*position*/, uint64_t* start, uint64_t* end, uint32_t* blockSize) {
  if (start) *start = hintStart_;
  if (end) *end = hintEnd_;
  // With no hint set, a tenth of the cache size is proposed, or 0 without a cache.
  if (blockSize) *blockSize = hintBlockSize_ ? hintBlockSize_ : (cache_ ? cache_->GetSize() / 10 : 0);
}

// No flush comes first, so this is for a file whose old content is being given up, as in Create.
void KNL_File::Init() {
  DropCachedBlocks();
  ForgetZeros();
  openCount_ = 0;
  length_ = 0;
  position_ = 0;
  hintStart_ = hintEnd_ = 0;
  hintBlockSize_ = 0;
  writeThrough_ = 0;
  maxBlockSize_ = 0xFFFFFFFFu;
}

bool KNL_File::IsReadOnly() { return false; }
bool KNL_File::IsByteSwapped() const { return false; }

// Overwrites existing bytes and never lengthens the file; n = 0 means up to the end. With length
// 100, position 90 and n = 50, ten bytes are cleared.
void KNL_File::FillZeros(uint64_t position, uint64_t n) {
  uint64_t length = GetLength();
  if (length == 0 || position > length) return;
  uint64_t rest = length - position;
  if (n == 0 || n > rest) n = rest;
  if (n == 0) return;
  RequireWritable();
  KNL_Cache& cache = RequireCache();
  while (n > 0) {
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, sizeof kZeros));
    cache.Write(this, position, k, kZeros);
    position += k;
    n -= k;
  }
  Flush();
}

// A final newline is stored in the buffer and passed over, but not counted in the result: "ab" and
// a newline return 2 and move the position by 3. No zero byte is appended. An empty line returns 0
// like the end of the file; the position tells them apart.
uint32_t KNL_File::ReadLine(char* buffer, uint32_t maximum, char stopByte) {
  if (maximum == 0 || !buffer) return 0;
  uint32_t got = RequireCache().Read(this, position_, maximum, buffer, static_cast<uint8_t>(stopByte));
  position_ += got;
  return (got > 0 && buffer[got - 1] == '\n') ? got - 1 : got;
}

void KNL_File::SetCacheHint(uint64_t start, uint64_t end) {
  hintStart_ = start;
  hintEnd_ = end;
}

void KNL_File::SetHintBlockSize(uint32_t n) {
  // A hint above the whole cache falls to a tenth of it, not to its full size: with a cache of
  // 1000, 2000 becomes 100 while 900 is kept.
  if (cache_ && n > cache_->GetSize()) n = cache_->GetSize() / 10;
  hintBlockSize_ = n;
}

void KNL_File::SetWriteThrough(bool flag) {
  writeThrough_ = flag ? 1 : 0;
  // Blocks dirtied before the switch are written now, as they were cached without write-through.
  if (flag) Flush();
}

// Writes a length word in the file's byte order, then the text without its zero byte: "abc" takes
// 7 bytes. A null text is stored as length 0, and Write then returns before it looks at the
// pointer.
uint32_t KNL_File::WriteString(const char* text) {
  uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
  uint8_t word[4];
  Put32(word, n, IsByteSwapped());
  Write(word, 4);
  Write(text, n);
  return n + 4;
}

uint32_t KNL_File::ReadString(char* buffer, uint32_t capacity) {
  uint64_t start = position_;
  uint8_t word[4];
  Read(word, 4);
  uint32_t n = Get32(word, IsByteSwapped());
  // The capacity must also hold the closing zero byte, so a text of 7 needs 8. On a refusal the
  // position returns to the length word, and the caller can retry with a larger buffer.
  if (!buffer || uint64_t{n} >= capacity || position_ + n > GetLength()) {
    position_ = start;
    ThrowKernelError(KNL_ERR_ASSERT);
  }
  try {
    Read(buffer, n);
  } catch (...) {
    position_ = start;
    throw;
  }
  buffer[n] = '\0';
  return n + 4;
}

uint32_t KNL_File::ReadString(KNL_String* out) {
  KNL_Assert(out != nullptr);
  uint64_t start = position_;
  uint8_t word[4];
  Read(word, 4);
  uint32_t n = Get32(word, IsByteSwapped());
  // Checked before the string is made, so a damaged length word can't ask for more memory than the
  // file has bytes left.
  if (position_ + n > GetLength()) {
    position_ = start;
    ThrowKernelError(KNL_ERR_ASSERT);
  }
  // The bytes go into a local string, so the caller's string keeps its old text if the read
  // throws.
  KNL_String text(n);
  try {
    Read(text.Data(), n);
  } catch (...) {
    position_ = start;
    throw;
  }
  text.SetLength(n);
  *out = std::move(text);
  return n + 4;
}

// ---------------------------------------------------------------- KNL_FileWin

namespace {
bool HasSeparator(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (plat::IsPathSeparator(*p)) return true;
  }
  return false;
}
}  // namespace

KNL_FileWin::KNL_FileWin(const char* path) {
  const char* text = path ? path : "";
  // A bare name is tied to the directory current at this moment; a path with any separator is kept
  // as given, even a relative one.
  if (HasSeparator(text)) {
    path_ = text;
  } else {
    std::string folder = plat::GetCurrentDirectory();
    if (folder.size() > 1024) folder.resize(1024);
    folder += '/';
    folder += text;
    path_ = folder.c_str();
  }
  name_ = FileNameOfPath(path_.c_str());
}

// The flush needs the handle, so it precedes the close. Its errors are lost here; a caller who
// must know of them closes the file beforehand.
KNL_FileWin::~KNL_FileWin() {
  try {
    Flush();
  } catch (...) {
  }
  CloseHandleQuietly();
}

// Ends all nested opens at once and writes no dirty blocks.
void KNL_FileWin::CloseHandleQuietly() {
  if (handle_ != plat::kInvalidFile) plat::CloseHandle(handle_);
  handle_ = plat::kInvalidFile;
  openCount_ = 0;
}

// Replaces any file at the path and leaves the new one closed, so Open must follow.
void KNL_FileWin::Create() {
  CloseHandleQuietly();
  Init();
  if (Exists()) Delete();
  plat::FileHandle h = plat::CreateFile(path_.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
  if (h == plat::kInvalidFile) ThrowSystemError();
  handle_ = h;
  readOnly_ = 0;
  length_ = 0;
  position_ = 0;
  // Counted as one open so that Close takes its last-close path and releases the handle.
  openCount_ = 1;
  Close();
}

bool KNL_FileWin::Exists() {
  plat::FindData found;
  return plat::FindFirstFile(path_.c_str(), &found);
}

void KNL_FileWin::Delete() {
  // The handle goes first: an open file cannot be removed.
  CloseHandleQuietly();
  if (!plat::DeleteFile(path_.c_str())) ThrowSystemError();
  DropCachedBlocks();
}

void KNL_FileWin::Open() {
  if (openCount_ > 0) {
    ++openCount_;
    return;
  }
  uint32_t attributes = plat::GetFileAttributes(path_.c_str());
  // A missing file has no valid attributes and counts as writable here; opening it below then
  // fails and throws.
  readOnly_ = (attributes != plat::kInvalidAttributes && (attributes & plat::kAttrReadOnly)) ? 1 : 0;
  plat::FileHandle h = plat::CreateFile(path_.c_str(), readOnly_ ? plat::Access::Read : plat::Access::ReadWrite,
                                        plat::Disposition::OpenExisting);
  if (h == plat::kInvalidFile) ThrowSystemError();
  handle_ = h;
  try {
    length_ = Seek(0, plat::kSeekEnd);
    Seek(0, plat::kSeekBegin);
  } catch (...) {
    CloseHandleQuietly();
    throw;
  }
  position_ = 0;
  openCount_ = 1;
}

// A surplus call does nothing. If the flush throws, the count stays 1 and the handle stays open,
// so the close can be tried again.
void KNL_FileWin::Close() {
  if (openCount_ == 0) return;
  if (openCount_ == 1) {
    // The last close writes the dirty blocks while the file is still open, so
    // that a later open never reads a stale length.
    Flush();
    bool closed = plat::CloseHandle(handle_);
    // The handle is forgotten even when closing it failed, so it is never closed twice.
    handle_ = plat::kInvalidFile;
    openCount_ = 0;
    if (!closed) ThrowSystemError();
    return;
  }
  --openCount_;
}

uint32_t KNL_FileWin::ReadRaw(void* buffer, uint64_t position, uint32_t n) {
  if (n == 0) return 0;
  uint32_t done = 0;
  if (!plat::ReadFileAt(handle_, buffer, n, position, &done)) {
    // An operation cut short by a failed read may have left work half done.
    failedWrite_ = 1;
    ThrowSystemError();
  }
  return done;
}

uint64_t KNL_FileWin::ReadRawPieces(const plat::IoPiece* pieces, uint32_t count, uint64_t position) {
  uint32_t done = 0;
  if (!plat::ReadFileAtV(handle_, pieces, count, position, &done)) {
    // An operation cut short by a failed read may have left work half done.
    failedWrite_ = 1;
    ThrowSystemError();
  }
  return done;
}

uint32_t KNL_FileWin::WriteRaw(const void* buffer, uint64_t position, uint32_t n) {
  if (n == 0) return 0;
  RequireWritable();
  if (position + n > length_) SetLength(position + n);
  Seek(static_cast<int64_t>(position), plat::kSeekBegin);
  uint32_t done = 0;
  // Set before the write, since a write that fails may still have changed part of the file.
  unsynced_ = 1;
  NoteDiskWrite(position, n);
  if (!plat::WriteFile(handle_, buffer, n, &done)) FailWrite();
  // The platform can report success for a partial write. It is turned into a disk-full error, set
  // first so that FailWrite records that code.
  if (done < n) {
    plat::SetLastError(plat::kErrDiskFull);
    FailWrite();
  }
  return done;
}

void KNL_FileWin::FailWrite() {
  failedWrite_ = 1;
  // Only the first failure is kept; later ones are thrown but don't replace it. Code 0 would read
  // as nothing pending, so KNL_ERR_INTERNAL takes its place.
  if (!pendingFailure_) {
    pendingFailure_ = static_cast<int32_t>(plat::GetLastError());
    if (pendingFailure_ == 0) pendingFailure_ = KNL_ERR_INTERNAL;
    pendingText_ = plat::GetLastErrorText();
  }
  ThrowSystemError();
}

void KNL_FileWin::ThrowPendingFailure() {
  if (!pendingFailure_) return;
  xKNL_Exception failure(pendingFailure_, pendingText_.empty() ? nullptr : pendingText_.c_str());
  // Cleared before the throw, so one failure is reported once. failedWrite_ is left set.
  pendingFailure_ = 0;
  pendingText_.clear();
  throw failure;
}

void KNL_FileWin::Sync() {
  if (!unsynced_ || handle_ == plat::kInvalidFile || readOnly_) return;
  if (!plat::FlushFileData(handle_)) FailWrite();
  // Reached only on success: after a failure the next Sync tries again.
  unsynced_ = 0;
}

void KNL_FileWin::SetLength(uint64_t n) {
  RequireWritable();
  // SetEndOfFile cuts the file at the handle's pointer, so the pointer must stand at n first.
  Seek(static_cast<int64_t>(n), plat::kSeekBegin);
  unsynced_ = 1;
  if (!(n > length_ ? plat::ExtendFile(handle_, length_, n) : plat::SetEndOfFile(handle_))) FailWrite();
  bool shrank = n < length_;
  if (n > length_) NoteGrowth(length_);
  // Changed only once the platform call succeeded, and after NoteGrowth got the old length.
  // TrimPastEnd is passed no length, so it runs when the new one is in place.
  length_ = n;
  if (shrank && GetCache()) GetCache()->TrimPastEnd(this);
}

uint64_t KNL_FileWin::GetLength() {
  // While open, the kept length answers; a closed file is looked up on disk, and a missing one has
  // length 0.
  if (openCount_ > 0) return length_;
  plat::FindData found;
  return plat::FindFirstFile(path_.c_str(), &found) ? found.size : 0;
}

void KNL_FileWin::Flush() { KNL_File::Flush(); }

KNL_String KNL_FileWin::GetName() { return name_; }

const KNL_String& KNL_FileWin::GetPath() { return path_; }

// Moves the platform handle's pointer, which is separate from the position_ that Read and Write
// use.
uint64_t KNL_FileWin::Seek(int64_t distance, int method) {
  uint64_t position = 0;
  if (!plat::SetFilePointer(handle_, distance, method, &position)) ThrowSystemError();
  return position;
}

// ---------------------------------------------------------------- guards

CloseGuard::~CloseGuard() {
  if (!file_) return;
  try {
    file_->Close();
  } catch (...) {
  }
}

CloseOrDeleteGuard::~CloseOrDeleteGuard() {
  if (!file_) return;
  try {
    // Delete stands in for Close here: for a KNL_FileWin it closes the handle itself.
    if (delete_) {
      file_->Delete();
    } else {
      file_->Close();
    }
  } catch (...) {
  }
}

KNL_FileOpenScope::KNL_FileOpenScope(KNL_File* file) : file_(file) {
  if (file_) file_->Open();
  // If Open returned without opening the file, it is forgotten, so the destructor makes no
  // unmatched Close. If Open throws, the destructor doesn't run at all.
  if (file_ && !file_->IsOpen()) file_ = nullptr;
}

KNL_FileOpenScope::~KNL_FileOpenScope() {
  try {
    if (file_) file_->Close();
  } catch (...) {
    // A scope end passes nothing on.
  }
}
