// One running copy per program folder: a lock file in the user's runtime folder
// ($XDG_RUNTIME_DIR, else the temp folder) whose name is made from the folder. The lock is
// held while the object lives and is released by the system when the process ends.
#pragma once

#include <string>

namespace forms {

class InstanceLock {
 public:
  InstanceLock(const std::string& program_folder, const std::string& lock_folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Another holder has the lock of the same folder. A lock file that cannot be made at all
  // does not count: the program then runs.
  bool Busy() const { return busy_; }
  const std::string& Path() const { return path_; }

  static std::string DefaultLockFolder();
  static std::string LockFileName(const std::string& program_folder);

 private:
  std::string path_;
  int fd_ = -1;
  bool busy_ = false;
};

}  // namespace forms
