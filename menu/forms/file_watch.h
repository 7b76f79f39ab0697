// Tells whether a file may have changed since it was last read, at the cost of one system
// call: the system reports every write to the file, every change of its attributes, and
// every file of its name (in any case) that is made, moved or removed in its folder. Where
// the system cannot watch the file, its identity, size and times are compared instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace forms {

class FileWatch {
 public:
  FileWatch() = default;
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Starts watching the file anew (call it before reading the file, so that a change made
  // while it is read is seen).
  void Start(const std::string& path);
  // True when the file may have changed since Start; also when nothing was started.
  bool Changed();

 private:
  struct Signature {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Signature&) const = default;
  };
  static Signature SignatureOf(const std::string& path);
  void Stop();

  std::string path_;
  std::string name_;  // the file's name in its folder
  bool started_ = false;
  int fd_ = -1;
  int file_watch_ = -1, folder_watch_ = -1;
  Signature signature_;  // where the system cannot watch
};

}  // namespace forms
