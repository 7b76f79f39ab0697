/*
 * Resolves a path one part at a time against the disk, going to a folder listing only for a part
 * that lstat does not find. Two names match when their folded forms, upper-cased code points, are
 * equal; this works across encodings, as each name is decoded as UTF-8 or, failing that, as
 * cp1252. Each part is looked up in the folder built from the parts before it, so they must be
 * handled left to right. No state is kept between calls.
 */
#include "platform/casepath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

namespace plat {

namespace {

// Code points of the bytes 0x80 to 0x9F.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The upper case of a letter of the code page; any other code point stays.
char32_t UpperCp1252(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;  // 0xF7 is the division sign
  // These lie outside the range where upper case is 32 below: 0xFF - 32 would give 0xDF, the sharp
  // s.
  switch (c) {
    case 0x0161: return 0x0160;  // s caron
    case 0x0153: return 0x0152;  // oe
    case 0x017E: return 0x017D;  // z caron
    case 0x00FF: return 0x0178;  // y diaeresis
    default: return c;
  }
}

std::u32string Folded(std::string_view name) {
  std::u32string points;
  if (!DecodeUtf8(name, &points)) {
    // A failed decode leaves the code points before the bad byte, and the whole name is read
    // again. The single byte E9 becomes U+00E9 and so equals the UTF-8 pair C3 A9.
    points.clear();
    for (char c : name) points.push_back(Cp1252CodePoint(static_cast<unsigned char>(c)));
  }
  for (char32_t& c : points) c = UpperCp1252(c);
  return points;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The name in `folder` that differs from `part` only in case, the first in byte order;
// empty when there is none.
std::string MatchInFolder(const std::string& folder, const std::string& part) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return {};
  const std::u32string wanted = Folded(part);
  std::string best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // readdir gives no fixed order; keeping the smallest name makes the result independent of it.
    if ((best.empty() || name < best) && Folded(name) == wanted) best = name;
  }
  ::closedir(dir);
  return best;
}

}  // namespace

uint32_t Cp1252CodePoint(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : byte;
}

bool DecodeUtf8(std::string_view bytes, std::u32string* out) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    char32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || !IsContinuation(static_cast<unsigned char>(bytes[i + k]))) return false;
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (out != nullptr) out->push_back(cp);
    i += extra + 1;
  }
  return true;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

std::string FindPathIgnoringCase(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one past the end to cut the last part; empty parts, as in "a//b", are dropped.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string found = IsSeparator(path[0]) ? "/" : "";
  for (const std::string& part : parts) {
    // Taken before the slash is added; empty here means the current folder.
    const std::string folder = found;
    if (!found.empty() && found.back() != '/') found += '/';
    if (part == "." || part == ".." || Exists(found + part)) {
      found += part;
      continue;
    }
    const std::string match = MatchInFolder(folder, part);
    if (match.empty()) return path;
    found += match;
  }
  if (IsSeparator(path.back()) && found.back() != '/') found += '/';
  return found;
}

}  // namespace plat
