#include "platform/platform.h"

#include "platform/faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace plat {

// ---------------------------------------------------------------- errors

namespace {
thread_local uint32_t t_lastError = 0;
thread_local std::string t_lastErrorText;

bool ParentFolderExists(const char* path) {
  std::string p(path);
  size_t sep = LastSeparator(p);
  if (sep == std::string::npos) return true;  // the current folder
  if (sep == 0) return true;                  // the root
  struct stat st;
  return ::stat(p.substr(0, sep).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Linux paths use '/' only; a '\' from a caller is taken as a separator.
std::string NativePath(const char* path) {
  std::string p(path ? path : "");
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool Fail(int err, const char* path = nullptr) {
  t_lastError = WinErrorFromErrno(err, path);
  t_lastErrorText = err ? std::strerror(err) : "";
  return false;
}

// Counts a call of the kind for the test switch of faults.h; true (with the
// failure recorded as the last error) when the switch makes it fail.
bool Faulted(PLT_FaultKind kind, const char* path = nullptr) {
  int err = 0;
  bool shortWrite = false;
  if (!plat::CheckFault(kind, &err, &shortWrite)) return false;
  Fail(err, path);
  return true;
}
}  // namespace

uint32_t WinErrorFromErrno(int err, const char* path) {
  switch (err) {
    case 0: return kErrNone;
    case ENOENT: return (path && !ParentFolderExists(path)) ? kErrPathNotFound : kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrAccessDenied;
    case EEXIST: return kErrFileExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrDiskFull;
    case EMFILE:
    case ENFILE: return kErrTooManyOpenFiles;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EAGAIN:
    case EBUSY:
    case ETXTBSY: return kErrSharingViolation;
    case ENAMETOOLONG: return kErrFilenameTooLong;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case EINVAL: return kErrInvalidParameter;
    case EIO: return kErrIoDevice;
    default: return kErrInvalidFunction;
  }
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) {
  t_lastError = code;
  t_lastErrorText.clear();
}
const char* GetLastErrorText() { return t_lastErrorText.c_str(); }

// ---------------------------------------------------------------- paths

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string GetCurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      Fail(errno);
      return std::string();
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string GetTempPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string p = (dir && *dir) ? dir : "/tmp";
  if (!IsPathSeparator(p.back())) p += '/';
  return p;
}

bool GetTempFileName(const std::string& dir, const char* prefix, std::string* out) {
  static std::atomic<uint32_t> counter{0};
  std::string folder = dir.empty() ? std::string("./") : NativePath(dir.c_str());
  if (folder.back() != '/') folder.push_back('/');
  uint32_t seed = static_cast<uint32_t>(::getpid()) * 2654435761u ^
                  static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 65536; ++attempt) {
    uint32_t n = (seed + counter.fetch_add(1) * 40503u) & 0xFFFF;
    if (n == 0) continue;
    char name[32];
    std::snprintf(name, sizeof name, "%.3s%X.tmp", prefix ? prefix : "", n);
    std::string path = folder + name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      *out = path;
      return true;
    }
    if (errno != EEXIST) return Fail(errno, path.c_str());
  }
  SetLastError(kErrFileExists);
  return false;
}

// ---------------------------------------------------------------- files

uint32_t GetFileAttributes(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    Fail(errno, p.c_str());
    return kInvalidAttributes;
  }
  uint32_t attrs = S_ISDIR(st.st_mode) ? kAttrDirectory : 0;
  bool noWriteBits = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  if (noWriteBits || ::access(p.c_str(), W_OK) != 0) attrs |= kAttrReadOnly;
  return attrs ? attrs : kAttrNormal;
}

bool SetFileReadOnly(const char* path, bool readOnly) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(errno, p.c_str());
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(p.c_str(), mode) != 0) return Fail(errno, p.c_str());
  return true;
}

namespace {
// Takes a whole-file lock on the open file description: shared for readers,
// exclusive for writers, so that writers exclude every other open.
bool LockWholeFile(int fd, bool exclusive) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when some open of the file (any process) holds a lock on it.
bool FileIsLocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}
}  // namespace

FileHandle CreateFile(const char* path, Access access, Disposition disposition) {
  std::string p = NativePath(path);
  bool write = access == Access::ReadWrite;
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  switch (disposition) {
    case Disposition::CreateAlways:
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::OpenExisting: break;
  }
  if (Faulted(PLT_FAULT_OPEN, p.c_str())) return kInvalidFile;
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) {
    Fail(errno, p.c_str());
    return kInvalidFile;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(kErrAccessDenied);
    return kInvalidFile;
  }
  if (!LockWholeFile(fd, write)) {
    int err = errno;
    ::close(fd);
    SetLastError((err == EAGAIN || err == EACCES) ? kErrSharingViolation : WinErrorFromErrno(err));
    return kInvalidFile;
  }
  // Truncate only once the lock is held, so that a file in use is never cut.
  if (disposition == Disposition::CreateAlways && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    Fail(err);
    return kInvalidFile;
  }
  return fd;
}

namespace {

// Reads until `n` bytes, the end of the file or an error; `step(p, want,
// offset)` reads once at `offset` bytes into the request.
template <typename Step>
bool ReadFully(void* buf, uint32_t n, uint32_t* done, Step&& step) {
  if (done) *done = 0;
  if (Faulted(PLT_FAULT_READ)) return false;
  uint32_t total = 0;
  auto* p = static_cast<char*>(buf);
  while (total < n) {
    ssize_t r = step(p + total, n - total, total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done) *done = total;
      return Fail(errno);
    }
    if (r == 0) break;
    total += static_cast<uint32_t>(r);
  }
  if (done) *done = total;
  return true;
}

}  // namespace

bool ReadFile(FileHandle h, void* buf, uint32_t n, uint32_t* done) {
  return ReadFully(buf, n, done, [h](char* p, uint32_t want, uint32_t) { return ::read(h, p, want); });
}

bool ReadFileAt(FileHandle h, void* buf, uint32_t n, uint64_t position, uint32_t* done) {
  return ReadFully(buf, n, done, [h, position](char* p, uint32_t want, uint32_t offset) {
    return ::pread(h, p, want, static_cast<off_t>(position + offset));
  });
}

bool ReadFileAtV(FileHandle h, const IoPiece* pieces, uint32_t count, uint64_t position, uint32_t* done) {
  if (done) *done = 0;
  if (Faulted(PLT_FAULT_READ)) return false;
  // The pieces as the system takes them, at most IOV_MAX a call; a short
  // read goes on from where it stopped.
  std::vector<struct iovec> rest;
  rest.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].size) rest.push_back({pieces[i].data, pieces[i].size});
  }
  uint64_t total = 0;
  size_t first = 0;
  while (first < rest.size()) {
    const int n = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t r = ::preadv(h, rest.data() + first, n, static_cast<off_t>(position + total));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done) *done = static_cast<uint32_t>(total);
      return Fail(errno);
    }
    if (r == 0) break;
    total += static_cast<uint64_t>(r);
    for (size_t got = static_cast<size_t>(r); got > 0;) {
      struct iovec& v = rest[first];
      if (got >= v.iov_len) {
        got -= v.iov_len;
        ++first;
      } else {
        v.iov_base = static_cast<char*>(v.iov_base) + got;
        v.iov_len -= got;
        got = 0;
      }
    }
  }
  if (done) *done = static_cast<uint32_t>(total);
  return true;
}

bool WriteFile(FileHandle h, const void* buf, uint32_t n, uint32_t* done) {
  if (uint32_t code = PLT_CheckWrite()) {
    if (done) *done = 0;
    SetLastError(code);
    return false;
  }
  uint32_t total = 0;
  auto* p = static_cast<const char*>(buf);
  if (done) *done = 0;
  int fault = 0;
  bool shortWrite = false;
  if (plat::CheckFault(PLT_FAULT_WRITE, &fault, &shortWrite)) {
    // A torn write: the first half reaches the file before the failure.
    uint32_t part = shortWrite ? n / 2 : 0;
    while (total < part) {
      ssize_t r = ::write(h, p + total, part - total);
      if (r <= 0) break;
      total += static_cast<uint32_t>(r);
    }
    if (done) *done = total;
    return Fail(fault);
  }
  while (total < n) {
    ssize_t r = ::write(h, p + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done) *done = total;
      return Fail(errno);
    }
    total += static_cast<uint32_t>(r);
  }
  if (done) *done = total;
  return true;
}

bool SetFilePointer(FileHandle h, int64_t distance, int method, uint64_t* newPos) {
  int whence = method == kSeekBegin ? SEEK_SET : method == kSeekCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(h, static_cast<off_t>(distance), whence);
  if (r < 0) return Fail(errno);
  if (newPos) *newPos = static_cast<uint64_t>(r);
  return true;
}

bool SetEndOfFile(FileHandle h) {
  if (uint32_t code = PLT_CheckLengthChange()) {
    SetLastError(code);
    return false;
  }
  if (Faulted(PLT_FAULT_TRUNCATE)) return false;
  off_t pos = ::lseek(h, 0, SEEK_CUR);
  if (pos < 0) return Fail(errno);
  if (::ftruncate(h, pos) != 0) return Fail(errno);
  return true;
}

namespace {

// The system's count of a file range's cached pages (Linux 6.5 and later):
// how many are cached, dirty and under writeback. False when the system
// cannot tell.
struct CachedPages {
  uint64_t cache = 0, dirty = 0, writeback = 0, evicted = 0, recentlyEvicted = 0;
};
bool CountCachedPages(FileHandle h, uint64_t offset, uint64_t length, CachedPages* out) {
#if defined(__linux__)
  // The call's number is the same on every architecture that has it.
  constexpr long kCacheStat = 451;
  struct {
    uint64_t offset, length;
  } range = {offset, length};
  return ::syscall(kCacheStat, h, &range, out, 0u) == 0;
#else
  (void)h, (void)offset, (void)length, (void)out;
  return false;
#endif
}

}  // namespace

// Growth from which the page at the old end is dropped (see ExtendFile).
constexpr uint64_t kLargeGrowth = 32768;

bool ExtendFile(FileHandle h, uint64_t oldLength, uint64_t newLength) {
  if (uint32_t code = PLT_CheckLengthChange()) {
    SetLastError(code);
    return false;
  }
  if (Faulted(PLT_FAULT_TRUNCATE)) return false;
  if (::ftruncate(h, static_cast<off_t>(newLength)) != 0) return Fail(errno);
  // Lengthening the file puts the page that holds the old end into the
  // system's cache as a piece of its own (its bytes past the old end are
  // cleared), and the pages that later writes of the new part make must
  // then be cut around it into small ones, which reads walk one by one. A
  // clean page holds nothing the disk does not: it is dropped again, when
  // the file grows by enough for large pieces to matter.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = oldLength - oldLength % page;
  CachedPages pages;
  if (oldLength % page != 0 && newLength - std::min(newLength, oldLength) >= kLargeGrowth &&
      CountCachedPages(h, start, page, &pages) &&
      pages.cache != 0 && pages.dirty == 0 && pages.writeback == 0) {
    ::posix_fadvise(h, static_cast<off_t>(start), static_cast<off_t>(page), POSIX_FADV_DONTNEED);
  }
  return true;
}

bool FlushFileBuffers(FileHandle h) {
  if (Faulted(PLT_FAULT_SYNC)) return false;
  if (::fsync(h) != 0 && errno != EINVAL && errno != EROFS) return Fail(errno);
  return true;
}

bool FlushFileData(FileHandle h) {
  if (Faulted(PLT_FAULT_SYNC)) return false;
  int r;
  do {
    r = ::fdatasync(h);
  } while (r != 0 && errno == EINTR);
  // A file system that cannot sync (a pipe, a special file) has nothing to lose.
  if (r != 0 && errno != EINVAL && errno != EROFS) return Fail(errno);
  return true;
}

bool CloseHandle(FileHandle h) {
  if (h < 0) {
    SetLastError(kErrInvalidHandle);
    return false;
  }
  if (::close(h) != 0 && errno != EINTR) return Fail(errno);
  return true;
}

bool DeleteFile(const char* path) {
  std::string p = NativePath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(errno, p.c_str());
  if (S_ISDIR(st.st_mode)) {
    SetLastError(kErrAccessDenied);
    return false;
  }
  // A file that is open elsewhere cannot be deleted, as on Windows.
  if (FileIsLocked(p)) {
    SetLastError(kErrSharingViolation);
    return false;
  }
  if (::unlink(p.c_str()) != 0) return Fail(errno, p.c_str());
  return true;
}

bool MoveFile(const char* from, const char* to) {
  std::string a = NativePath(from), b = NativePath(to);
  struct stat st;
  if (::stat(b.c_str(), &st) == 0) {
    SetLastError(kErrAlreadyExists);
    return false;
  }
  if (::rename(a.c_str(), b.c_str()) != 0) return Fail(errno, a.c_str());
  return true;
}

bool CreateDirectory(const char* path) {
  std::string p = NativePath(path);
  if (::mkdir(p.c_str(), 0755) != 0) {
    if (errno == EEXIST) {
      SetLastError(kErrAlreadyExists);
      return false;
    }
    return Fail(errno, p.c_str());
  }
  return true;
}

bool RemoveDirectory(const char* path) {
  std::string p = NativePath(path);
  if (::rmdir(p.c_str()) != 0) return Fail(errno, p.c_str());
  return true;
}

bool FindFirstFile(const char* path, FindData* out) {
  std::string p = NativePath(path);
  size_t sep = p.rfind('/');
  std::string dir = sep == std::string::npos ? "." : (sep == 0 ? "/" : p.substr(0, sep));
  std::string pattern = sep == std::string::npos ? p : p.substr(sep + 1);
  if (pattern.empty()) {
    SetLastError(kErrFileNotFound);
    return false;
  }
  auto fill = [&](const std::string& name) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) return false;
    if (out) {
      out->name = name;
      out->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      uint32_t attrs = GetFileAttributes(full.c_str());
      out->attributes = attrs == kInvalidAttributes ? kAttrNormal : attrs;
    }
    return true;
  };
  if (pattern.find_first_of("*?") == std::string::npos) {
    if (fill(pattern)) return true;
    return Fail(errno, p.c_str());
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(errno == ENOENT ? ENOTDIR : errno);
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0 && fill(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) SetLastError(kErrFileNotFound);
  return found;
}

// ---------------------------------------------------------------- memory

uint64_t PhysicalMemorySize() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 256ull << 20;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

namespace {
// From this size a block is a mapping of its own, aligned to the large
// page size; below it the allocator's own blocks serve.
constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kLargeBlockFrom = 2 * kLargePage;

// The system's page size, to which a mapping's length is rounded.
size_t SystemPageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The bytes a large block of `size` maps: whole system pages.
size_t MappedLength(size_t size) {
  const size_t page = SystemPageSize();
  return (size + page - 1) / page * page;
}
}  // namespace

void* AllocateLargeBlock(size_t size) {
  if (size < kLargeBlockFrom) return std::calloc(size ? size : 1, 1);
  if (size > SIZE_MAX - 2 * kLargePage) return nullptr;
  // Mapped with a large page's room to spare, then cut to an aligned start;
  // the system's mappings come zeroed.
  const size_t length = MappedLength(size);
  const size_t mapped = length + kLargePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargePage - 1) & ~(uintptr_t{kLargePage} - 1);
  const uintptr_t end = aligned + length;
  if (aligned > start) ::munmap(raw, aligned - start);
  if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
#ifdef MADV_HUGEPAGE
  // Advice only: where the system has no large pages the block is as good.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void FreeLargeBlock(void* block, size_t size) {
  if (!block) return;
  if (size < kLargeBlockFrom) {
    std::free(block);
    return;
  }
  ::munmap(block, MappedLength(size));
}

namespace {
struct GlobalBlock {
  uint64_t magic;
  size_t size;
  int locks;
};
constexpr uint64_t kGlobalMagic = 0x484F4C58474D454Dull;  // marks a live block
constexpr size_t kGlobalHeader = (sizeof(GlobalBlock) + 15) & ~size_t{15};

GlobalBlock* BlockOf(GlobalHandle h) {
  auto* b = static_cast<GlobalBlock*>(h);
  return (b && b->magic == kGlobalMagic) ? b : nullptr;
}

// The live blocks, so that a pointer can be recognised as a handle without
// reading memory it may not point into.
std::mutex g_globalMutex;
std::unordered_set<const void*>& LiveGlobals() {
  static auto* live = new std::unordered_set<const void*>;
  return *live;
}
}  // namespace

bool IsGlobalHandle(const void* h) {
  std::lock_guard<std::mutex> lock(g_globalMutex);
  return h && LiveGlobals().count(h) != 0;
}

GlobalHandle GlobalAlloc(uint32_t flags, size_t size) {
  void* mem = (flags & kGmemZeroInit) ? std::calloc(1, kGlobalHeader + size) : std::malloc(kGlobalHeader + size);
  if (!mem) {
    SetLastError(kErrNotEnoughMemory);
    return nullptr;
  }
  auto* b = static_cast<GlobalBlock*>(mem);
  b->magic = kGlobalMagic;
  b->size = size;
  b->locks = 0;
  std::lock_guard<std::mutex> lock(g_globalMutex);
  LiveGlobals().insert(b);
  return b;
}

void* GlobalLock(GlobalHandle h) {
  GlobalBlock* b = BlockOf(h);
  if (!b) {
    SetLastError(kErrInvalidHandle);
    return nullptr;
  }
  ++b->locks;
  return reinterpret_cast<char*>(b) + kGlobalHeader;
}

bool GlobalUnlock(GlobalHandle h) {
  GlobalBlock* b = BlockOf(h);
  if (!b || b->locks == 0) return false;
  return --b->locks > 0;
}

size_t GlobalSize(GlobalHandle h) {
  GlobalBlock* b = BlockOf(h);
  return b ? b->size : 0;
}

GlobalHandle GlobalFree(GlobalHandle h) {
  GlobalBlock* b = BlockOf(h);
  if (!b) {
    SetLastError(kErrInvalidHandle);
    return h;
  }
  b->magic = 0;
  {
    std::lock_guard<std::mutex> lock(g_globalMutex);
    LiveGlobals().erase(b);
  }
  std::free(b);
  return nullptr;
}

// ---------------------------------------------------------------- locks

struct Mutex::State {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  uint32_t depth = 0;
  bool abandoned = false;
};

namespace {
// Mutexes that the current thread holds, released as abandoned when it ends.
struct HeldMutexes {
  std::vector<Mutex::State*> held;
  ~HeldMutexes() {
    for (Mutex::State* s : held) {
      std::lock_guard<std::mutex> g(s->m);
      if (s->owner == std::this_thread::get_id()) {
        s->owner = std::thread::id();
        s->depth = 0;
        s->abandoned = true;
        s->cv.notify_one();
      }
    }
  }
};
thread_local HeldMutexes t_held;

void ForgetHeld(Mutex::State* s) {
  auto& v = t_held.held;
  auto it = std::find(v.begin(), v.end(), s);
  if (it != v.end()) v.erase(it);
}
}  // namespace

Mutex::Mutex(bool initiallyOwned) : state_(new State) {
  if (initiallyOwned) {
    state_->owner = std::this_thread::get_id();
    state_->depth = 1;
    t_held.held.push_back(state_);
  }
}

Mutex::~Mutex() {
  ForgetHeld(state_);
  delete state_;
}

Mutex::WaitResult Mutex::Lock(uint32_t milliseconds) {
  std::unique_lock<std::mutex> g(state_->m);
  auto self = std::this_thread::get_id();
  if (state_->owner == self) {
    ++state_->depth;
    return kAcquired;
  }
  auto free = [this] { return state_->depth == 0; };
  if (milliseconds >= kInfinite) {
    state_->cv.wait(g, free);
  } else if (!state_->cv.wait_for(g, std::chrono::milliseconds(milliseconds), free)) {
    return kTimeout;
  }
  state_->owner = self;
  state_->depth = 1;
  t_held.held.push_back(state_);
  if (state_->abandoned) {
    state_->abandoned = false;
    return kAbandoned;
  }
  return kAcquired;
}

bool Mutex::Unlock() {
  std::lock_guard<std::mutex> g(state_->m);
  if (state_->owner != std::this_thread::get_id() || state_->depth == 0) {
    SetLastError(kErrNotOwner);
    return false;
  }
  if (--state_->depth == 0) {
    state_->owner = std::thread::id();
    ForgetHeld(state_);
    state_->cv.notify_one();
  }
  return true;
}

struct CriticalSection::State {
  std::recursive_mutex m;
};

CriticalSection::CriticalSection() : state_(new State) {}
CriticalSection::~CriticalSection() { delete state_; }
void CriticalSection::Enter() { state_->m.lock(); }
void CriticalSection::Leave() { state_->m.unlock(); }

// ---------------------------------------------------------------- debugger

namespace {
std::mutex g_sinkLock;
std::function<void(const char*)>& Sink() {
  static std::function<void(const char*)> sink;
  return sink;
}
}  // namespace

void OutputDebugString(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> g(g_sinkLock);
  if (Sink()) {
    Sink()(text);
  } else {
    std::fputs(text, stderr);
  }
}

void SetDebugOutputSink(std::function<void(const char*)> sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  Sink() = std::move(sink);
}

}  // namespace plat
