// KNL_File, the one abstraction through which the kernel reads and writes
// bytes: a file with a length and a current position whose contents are served
// by the page cache. Subclasses say where the bytes really live: KNL_FileWin is
// a file of the operating system; the embedded files of container.h live inside
// a data-file container. Opening and closing nest: each Open adds one to an open
// count, each Close takes one away, and the real file is closed at 0.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kernel/storage/cache.h"
#include "kernel/storage/crypto.h"
#include "kernel/base/strings.h"
#include "platform/platform.h"

class KNL_File : public KNL_CachedFile {
 public:
  // The file is served by the main cache (none while the engine is stopped).
  KNL_File();
  KNL_File(const KNL_File&) = delete;
  KNL_File& operator=(const KNL_File&) = delete;
  // Discards the file's cached blocks without writing and releases the ciphers.
  ~KNL_File() override;

  // Discards the file's cached blocks (subclasses also remove the file).
  virtual void Delete();
  void Open() override = 0;
  void Close() override = 0;
  virtual bool IsOpen() const { return openCount_ != 0; }
  virtual bool IsEmpty() { return GetLength() == 0; }
  // Reads n bytes at the position through the cache and advances the
  // position; a position beyond the length or a short read throws -39 and
  // leaves the position where it was.
  virtual uint32_t Read(void* buffer, uint32_t n);
  // Writes n bytes at the position through the cache, advances the position
  // and lengthens the file when the bytes pass its end; returns n.
  virtual uint32_t Write(const void* buffer, uint32_t n);
  // Straight from and to the real storage, bypassing the cache.
  uint32_t ReadRaw(void* buffer, uint64_t position, uint32_t n) override = 0;
  uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) override = 0;
  virtual void SetLength(uint64_t n) = 0;
  uint64_t GetLength() override = 0;
  // Writes the file's dirty cached blocks.
  virtual void Flush();
  // The longest block the cache may make for this file.
  uint32_t GetMaxBlockSize() override;
  // The window that the cache loads as one block for a position inside it,
  // and the block size (a tenth of the cache when 0).
  void GetCacheHint(uint64_t position, uint64_t* start, uint64_t* end, uint32_t* blockSize) override;
  // Resets the open count, length, position, cache bookkeeping, hint window and
  // write-through flag and lifts the block size limit; cache and ciphers stay.
  virtual void Init();
  // True when the file may not be written (writes then throw 5).
  virtual bool IsReadOnly();
  // True when numbers in the file are stored in the foreign byte order.
  virtual bool IsByteSwapped() const;

  // ---- non-virtual operations
  // Writes n zero bytes at the position through the cache (n is cut to the
  // rest of the file; 0 means up to the end) and flushes; nothing for an empty
  // file or a position beyond its end.
  void FillZeros(uint64_t position, uint64_t n);
  // Reads at the position up to `maximum` bytes, stopping after the first stop
  // byte (a carriage return stop byte takes a following line feed with it);
  // advances the position by the count copied and returns it, less one when
  // the last byte copied is a line feed.
  uint32_t ReadLine(char* buffer, uint32_t maximum, char stopByte);
  void SetCacheHint(uint64_t start, uint64_t end);
  // A value larger than the cache becomes a tenth of the cache.
  void SetHintBlockSize(uint32_t n);
  // Turning it on flushes the file at once.
  void SetWriteThrough(bool flag);
  // A u32 length (in the file's byte order), then the bytes without the
  // terminator; returns length + 4.
  uint32_t WriteString(const char* text);
  // Reads a string written by WriteString into a buffer of `capacity` bytes
  // and terminates it; a length that does not fit the buffer with its
  // terminator, or runs past the end of the file, throws 307 and leaves the
  // position where it was. Returns length + 4.
  uint32_t ReadString(char* buffer, uint32_t capacity);
  uint32_t ReadString(KNL_String* out);
  // Positional forms of Read and Write that leave the position alone.
  // Without read-ahead, a block loaded for the read holds only its bytes.
  uint32_t ReadAt(uint64_t position, void* buffer, uint32_t n, bool readAhead = true);
  uint32_t WriteAt(uint64_t position, const void* buffer, uint32_t n);
  // ReadAt into the pieces one after the other, as into one buffer; returns
  // the bytes read in all.
  uint32_t ReadAtPieces(uint64_t position, const plat::IoPiece* pieces, uint32_t count, bool readAhead = true);
  // A hint that the bytes from the position on (one byte for length 0) are
  // read soon: where the cache holds them, the processor starts fetching
  // them. Changes nothing else.
  void Prefetch(uint64_t position, uint32_t length = 0);

  uint64_t GetPosition() const { return position_; }
  void SetPosition(uint64_t position) { position_ = position; }
  int32_t GetOpenCount() const { return openCount_; }
  KNL_Cache* GetCache() const { return cache_; }
  // Serves the file from another cache; its blocks in the old one are written
  // and dropped first.
  void SetCache(KNL_Cache* cache);
  void SetMaxBlockSize(uint32_t bytes) { maxBlockSize_ = bytes; }
  bool IsWriteThrough() const { return writeThrough_ != 0; }
  uint32_t GetCachedBlockCount() const { return blockCount_; }
  const KNL_EncryptionPtr& GetEncryptor() const { return encryptor_; }
  const KNL_EncryptionPtr& GetDecryptor() const { return decryptor_; }
  // Discards the file's cached blocks without writing them.
  void DropCachedBlocks();

 protected:
  // The cache, throwing 306 when the engine has none.
  KNL_Cache& RequireCache() const;
  // Throws 5 when the file may not be written.
  void RequireWritable();
  void SetEncryptor(KNL_EncryptionPtr cipher) {
    encryptor_ = std::move(cipher);
    ForgetZeros();
  }
  void SetDecryptor(KNL_EncryptionPtr cipher) {
    decryptor_ = std::move(cipher);
    ForgetZeros();
  }

  int32_t openCount_ = 0;
  uint64_t position_ = 0;
  uint32_t maxBlockSize_ = 0xFFFFFFFFu;
  uint32_t hintBlockSize_ = 0;

};

// A file of the operating system.
class KNL_FileWin : public KNL_File {
 public:
  // A path without a folder names a file in the current folder.
  explicit KNL_FileWin(const char* path);
  // Flushes (failures are swallowed) and closes the file.
  ~KNL_FileWin() override;

  // Removes the disk file (closing it first when open); a failure throws the
  // system's error code.
  void Delete() override;
  void Open() override;
  void Close() override;
  uint32_t ReadRaw(void* buffer, uint64_t position, uint32_t n) override;
  uint64_t ReadRawPieces(const plat::IoPiece* pieces, uint32_t count, uint64_t position) override;
  uint32_t WriteRaw(const void* buffer, uint64_t position, uint32_t n) override;
  void SetLength(uint64_t n) override;
  // The kept length while open; the size on disk while closed (0 when missing).
  uint64_t GetLength() override;
  void Flush() override;
  bool IsReadOnly() override { return readOnly_ != 0; }

  // Makes an empty disk file (an existing one is deleted) and leaves it closed.
  virtual void Create();
  virtual bool Exists();
  virtual KNL_String GetName();
  virtual const KNL_String& GetPath();
  // Moves the system position (plat::kSeekBegin, kSeekCurrent, kSeekEnd) and
  // returns the new position.
  virtual uint64_t Seek(int64_t distance, int method);

  // Makes what was written since the last sync durable (fdatasync); nothing
  // when nothing was written. Called on flushes and closes only, never per
  // write.
  void Sync();
  // True once a read, write, truncate or sync of this file failed: what the
  // file holds on disk may then be behind what its users believe.
  bool HadFailedWrite() const { return failedWrite_ != 0; }
  // Throws, once, the first write failure since the last call: a failure
  // that an operation met but did not pass on (an index build left for
  // later, a clean-up) is then reported by the next flush or close.
  void ThrowPendingFailure();

 protected:
  // Closes the handle without the nested count; failures are swallowed.
  void CloseHandleQuietly();
  // Records a failed write, truncate or sync and throws the system's error.
  [[noreturn]] void FailWrite();

  KNL_String path_;
  KNL_String name_;
  plat::FileHandle handle_ = plat::kInvalidFile;
  uint8_t readOnly_ = 0;
  uint8_t unsynced_ = 0;     // written since the last sync
  uint8_t failedWrite_ = 0;  // a read, write, truncate or sync failed
  int32_t pendingFailure_ = 0;  // code of a failure not yet reported by a flush
  std::string pendingText_;
};

// Closes the file when the scope ends, unless released.
class CloseGuard {
 public:
  explicit CloseGuard(KNL_File* file) : file_(file) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard();
  void Release() { file_ = nullptr; }

 private:
  KNL_File* file_;
};

// At scope end deletes the file when the flag is set, otherwise closes it.
class CloseOrDeleteGuard {
 public:
  CloseOrDeleteGuard(KNL_File* file, bool deleteIt) : file_(file), delete_(deleteIt) {}
  CloseOrDeleteGuard(const CloseOrDeleteGuard&) = delete;
  CloseOrDeleteGuard& operator=(const CloseOrDeleteGuard&) = delete;
  ~CloseOrDeleteGuard();
  void SetDelete(bool deleteIt) { delete_ = deleteIt; }
  void Release() { file_ = nullptr; }

 private:
  KNL_File* file_;
  bool delete_;
};

// Opens a file for a scope when it exists and closes it again at the end
// (failures of the close are swallowed).
class KNL_FileOpenScope {
 public:
  explicit KNL_FileOpenScope(KNL_File* file);
  KNL_FileOpenScope(const KNL_FileOpenScope&) = delete;
  KNL_FileOpenScope& operator=(const KNL_FileOpenScope&) = delete;
  ~KNL_FileOpenScope();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  KNL_File* file_;
};
