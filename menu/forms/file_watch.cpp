/*
 * Answers whether a file may have changed by draining an inotify queue fed by two watches, one on
 * the file and one on its folder. If either watch cannot be set, both are dropped and Changed
 * compares stat signatures. Draining uses the events up, so a caller should act on a true result
 * and call Start again.
 */
#include "menu/forms/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/casepath.h"

namespace forms {

FileWatch::~FileWatch() { Stop(); }

void FileWatch::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = file_watch_ = folder_watch_ = -1;
  started_ = false;
}

FileWatch::Signature FileWatch::SignatureOf(const std::string& path) {
  Signature s;
  struct stat st {};
  // A missing file keeps the default signature, so absent twice counts as unchanged and appearing
  // counts as a change.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.changed_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

void FileWatch::Start(const std::string& path) {
  Stop();
  path_ = path;
  const size_t slash = path.find_last_of('/');
  // "a.txt" watches ".", "/a.txt" watches "/" and "/x/a.txt" watches "/x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  started_ = true;
  signature_ = SignatureOf(path);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // This watch follows the inode, not the name; a new file moved over the old one is noticed
  // through the folder watch.
  file_watch_ = ::inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                                            IN_DELETE_SELF);
  folder_watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                               IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
  if (file_watch_ < 0 || folder_watch_ < 0) {
    ::close(fd_);
    fd_ = file_watch_ = folder_watch_ = -1;
  }
}

bool FileWatch::Changed() {
  if (!started_) return true;
  if (fd_ < 0) return !(SignatureOf(path_) == signature_);
  bool changed = false;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // An empty queue gives EAGAIN; any other error leaves the state unknown and counts as a
      // change.
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) changed = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      // An overflow means that events were lost, perhaps ones about this file.
      if (event->mask & IN_Q_OVERFLOW) changed = true;
      if (event->wd == file_watch_) changed = true;
      if (event->wd == folder_watch_) {
        // The folder itself went, or a file of the name came or went.
        if (event->len == 0 || plat::SameNameIgnoringCase(event->name, name_)) changed = true;
      }
    }
  }
  return changed;
}

}  // namespace forms
