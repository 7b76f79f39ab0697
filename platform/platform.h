// The small operating-system layer under the engine: files, temporary files,
// the current folder, memory size, global memory handles, locks and debugger
// output. Failures are reported with the Windows system error numbers that the
// engine and its callers use as error codes; errno is mapped in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace plat {

// ---------------------------------------------------------------- errors
enum WinError : uint32_t {
  kErrNone = 0,
  kErrInvalidFunction = 1,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrSharingViolation = 32,
  kErrLockViolation = 33,
  kErrHandleEof = 38,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrDiskFull = 112,
  kErrInvalidName = 123,
  kErrDirNotEmpty = 145,
  kErrAlreadyExists = 183,
  kErrFilenameTooLong = 206,
  kErrNotOwner = 288,
  kErrIoDevice = 1117,  // an I/O error of the device
};

// The Windows error number for an errno value. `path`, when given, lets a
// missing file be told apart from a missing folder (2 or 3).
uint32_t WinErrorFromErrno(int err, const char* path = nullptr);

// Thread-local last error, set by every failing call of this layer.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// The operating system's message for the last failure of this layer ("" when
// the failure did not come from the system).
const char* GetLastErrorText();

// ---------------------------------------------------------------- paths
bool IsPathSeparator(char c);
// Position of the last '/' or '\' in the text, or npos.
size_t LastSeparator(const std::string& path);
// Current folder, without a trailing separator.
std::string GetCurrentDirectory();
// Folder for temporary files, with a trailing '/'.
std::string GetTempPath();
// Creates a new empty file named <dir>/<prefix><hex>.tmp that did not exist
// before and gives its path. False (and the last error) on failure.
bool GetTempFileName(const std::string& dir, const char* prefix, std::string* out);

// ---------------------------------------------------------------- files
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrNormal = 0x80;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// Attributes of a path; read-only when the file has no write permission bit
// or cannot be written by this process. kInvalidAttributes when missing.
uint32_t GetFileAttributes(const char* path);
// Gives or takes the write permission bits; false on failure.
bool SetFileReadOnly(const char* path, bool readOnly);

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

enum class Access { Read, ReadWrite };
enum class Disposition { CreateAlways, CreateNew, OpenExisting, OpenAlways };

// Opens or creates a file. A read-write open is exclusive (no other open of
// the file, in this process or another, may exist at the same time); a read
// open shares with other read opens. A conflict fails with 32.
FileHandle CreateFile(const char* path, Access access, Disposition disposition);
bool ReadFile(FileHandle h, void* buf, uint32_t n, uint32_t* done);
// ReadFile at a position, leaving the handle's position where it was.
bool ReadFileAt(FileHandle h, void* buf, uint32_t n, uint64_t position, uint32_t* done);
// One of the buffers that a scattered read fills in turn.
struct IoPiece {
  void* data;
  uint32_t size;
};
// ReadFileAt into the pieces one after the other, as if they were one buffer
// (one system call where the system allows); *done is the bytes read in all,
// short only at the end of the file.
bool ReadFileAtV(FileHandle h, const IoPiece* pieces, uint32_t count, uint64_t position, uint32_t* done);
bool WriteFile(FileHandle h, const void* buf, uint32_t n, uint32_t* done);
enum SeekMethod { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };
bool SetFilePointer(FileHandle h, int64_t distance, int method, uint64_t* newPos);
// Ends the file at the handle's current position.
bool SetEndOfFile(FileHandle h);
// Lengthens the file from `oldLength` (its length now) to `newLength`, as
// SetEndOfFile at that position does, and keeps the system's cache of the
// file in large pieces for the bytes written into the new part later.
bool ExtendFile(FileHandle h, uint64_t oldLength, uint64_t newLength);
bool FlushFileBuffers(FileHandle h);
// Makes the file's written data durable (its size included; other attributes
// may wait).
bool FlushFileData(FileHandle h);
bool CloseHandle(FileHandle h);
bool DeleteFile(const char* path);
bool MoveFile(const char* from, const char* to);
bool CreateDirectory(const char* path);
bool RemoveDirectory(const char* path);

struct FindData {
  std::string name;  // the file's name, without its folder
  uint64_t size = 0;
  uint32_t attributes = 0;
};
// Finds the first file that matches the path; the last component may hold the
// wildcards '*' and '?'. False when nothing matches (last error 2 or 3).
bool FindFirstFile(const char* path, FindData* out);

// ---------------------------------------------------------------- memory
uint64_t PhysicalMemorySize();

// A block of `size` bytes for a large working set that is filled once and
// read soon after (zeroed). Blocks of some megabytes are mapped on their
// own and asked of the system in large pages where it offers them, so that
// filling them takes a fault for every 2 MB instead of every 4 KB. Null
// when the system has no memory for it. FreeLargeBlock takes the same size.
void* AllocateLargeBlock(size_t size);
void FreeLargeBlock(void* block, size_t size);

// Movable-memory stand-in for bitmaps passed between the host and picture
// fields: a block of fixed memory with its size.
using GlobalHandle = void*;
constexpr uint32_t kGmemFixed = 0x0000;
constexpr uint32_t kGmemZeroInit = 0x0040;
GlobalHandle GlobalAlloc(uint32_t flags, size_t size);
void* GlobalLock(GlobalHandle h);
bool GlobalUnlock(GlobalHandle h);
size_t GlobalSize(GlobalHandle h);
GlobalHandle GlobalFree(GlobalHandle h);  // null on success
// The pointer is a live block made by GlobalAlloc (it is never read).
bool IsGlobalHandle(const void* h);

// ---------------------------------------------------------------- locks
constexpr uint32_t kInfinite = 0x7FFFFFFFu;  // wait without a limit

// Recursive mutex with timed waits. When its owning thread ends without
// releasing it, the next waiter acquires it with kAbandoned.
class Mutex {
 public:
  enum WaitResult { kAcquired, kTimeout, kAbandoned, kFailed };
  explicit Mutex(bool initiallyOwned = false);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  WaitResult Lock(uint32_t milliseconds);
  // False when the calling thread does not own the mutex.
  bool Unlock();

  struct State;

 private:
  State* state_;
};

// Recursive critical section.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter();
  void Leave();

 private:
  struct State;
  State* state_;
};

// ---------------------------------------------------------------- debugger
// Debugger output: goes to the installed sink, or to standard error.
void OutputDebugString(const char* text);
void SetDebugOutputSink(std::function<void(const char*)> sink);

}  // namespace plat
