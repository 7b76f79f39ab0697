/*
 * Tells web addresses from file paths and brings paths into the form that the system opens. URLs
 * pass through NativePath() and SystemPath() unchanged, because merging separators would spoil
 * their "://". MountPointOf() works on a resolved path and compares device numbers on the way up.
 */
#include "menu/forms/paths.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "platform/casepath.h"

namespace forms {

bool IsUrl(const std::string& text) {
  const size_t at = text.find("://");
  if (at == std::string::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

// The prefix must be given in lower case, since only the text is lowered before the comparison.
static bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string WebAddressOf(const std::string& target) {
  if (IsUrl(target)) return target;
  if (StartsWithNoCase(target, "mailto:")) return target;
  if (StartsWithNoCase(target, "www.") && target.size() > 4) return "http://" + target;
  return std::string();
}

std::string NativePath(const std::string& path) {
  if (IsUrl(path)) return path;
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const char s = c == '\\' ? '/' : c;
    if (s == '/' && !out.empty() && out.back() == '/') continue;
    out += s;
  }
  return out;
}

std::string SystemPath(const std::string& path) {
  if (IsUrl(path)) return path;
  return plat::FindPathIgnoringCase(NativePath(path));
}

static std::string Parent(const std::string& path) {
  const size_t at = path.find_last_of('/');
  if (at == std::string::npos || at == 0) return "/";
  return path.substr(0, at);
}

std::string MountPointOf(const std::string& path) {
  char* real = ::realpath(NativePath(path).c_str(), nullptr);
  if (real == nullptr) return "/";
  std::string current(real);
  std::free(real);
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return "/";
  // Climbs while the parent lies on the same device. For /media/disc/a with a disc mounted at
  // /media/disc, the step to /media meets another device number, so /media/disc is the result.
  while (current != "/") {
    const std::string up = Parent(current);
    struct stat pst {};
    if (::stat(up.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) break;
    current = up;
  }
  return current;
}

}  // namespace forms
