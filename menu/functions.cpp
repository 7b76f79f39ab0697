/*
 * Tests files and folders and does small text work on paths. FileExists() opens the file and so
 * needs read permission, while the other two existence tests only ask for its status; an empty
 * path counts as missing in all three. IsFolderWritable() finds its answer by really writing a
 * file, not by reading permission bits.
 */
#include "menu/functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "menu/forms/paths.h"
#include "menu/text.h"

namespace menu {

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const int fd = ::open(forms::SystemPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return ok;
}

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(forms::SystemPath(path).c_str(), &st) == 0;
}

bool PlainFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(forms::SystemPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

static bool EndsInSeparator(const std::string& text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

std::string AddBackslash(const std::string& text) {
  if (text.empty() || EndsInSeparator(text)) return text;
  return text + "/";
}

std::string RemoveBackslash(const std::string& text) {
  if (CharCount(text) < 2) return {};
  return EndsInSeparator(text) ? text.substr(0, text.size() - 1) : text;
}

bool IsFolderWritable(const std::string& folder) {
  if (folder.empty() || !FolderExists(folder)) return false;
  std::string name = forms::SystemPath(AddBackslash(folder)) + ".pellmark-probe-XXXXXX";
  // mkstemp() writes the name it picks over the X's, so it needs a writable buffer with a closing
  // zero. The same buffer later names the file to remove.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return false;
  static const char kLine[] = "This is a test to see if this folder is writeable.\r\n";
  const ssize_t want = static_cast<ssize_t>(sizeof kLine - 1);
  bool ok = ::write(fd, kLine, sizeof kLine - 1) == want;
  // The calls stand left of && so that they run even after a failed write; otherwise the probe
  // would stay open or be left in the folder.
  ok = (::close(fd) == 0) && ok;
  ok = (::unlink(buf.data()) == 0) && ok;
  return ok;
}

int InStrReverse(std::string_view text, std::string_view find, int start, bool text_compare) {
  std::string t(text.rbegin(), text.rend());
  std::string f(find.rbegin(), find.rend());
  if (text_compare) {
    t = UpperAscii(t);
    f = UpperAscii(f);
  }
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > t.size() + 1) return 0;
  const size_t at = t.find(f, static_cast<size_t>(start - 1));
  if (at == std::string::npos) return 0;
  const int found = static_cast<int>(at) + 1;
  // Turns the position in the reversed text back into one from the front. For "/" in "a/b/c" the
  // reversed text is "c/b/a" and found is 2, so 5 - 2 - 1 + 2 gives 4. `start` likewise counts
  // from the end of the text.
  return static_cast<int>(text.size()) - found - static_cast<int>(find.size()) + 2;
}

}  // namespace menu
