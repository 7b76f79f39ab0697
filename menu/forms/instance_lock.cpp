/*
 * Turns a program folder into a lock file path and takes an exclusive flock on it without waiting,
 * so a second holder for the same folder learns at once that it is busy. The constructor does the
 * work; the descriptor it keeps open is the lock until the destructor closes it.
 */
#include "menu/forms/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace forms {

std::string InstanceLock::DefaultLockFolder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && *run != '\0' && ::access(run, W_OK) == 0) return run;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::string InstanceLock::LockFileName(const std::string& program_folder) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : program_folder) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "pellmark-runtime-%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

InstanceLock::InstanceLock(const std::string& program_folder, const std::string& lock_folder) {
  path_ = lock_folder;
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_ += LockFileName(program_folder);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close() can change it. EWOULDBLOCK means another holder; a different
    // flock error leaves both Busy() and Held() false.
    busy_ = errno == EWOULDBLOCK;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace forms
