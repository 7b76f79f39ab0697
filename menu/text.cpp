/*
 * Byte-level helpers for UTF-8 text: trimming, ASCII case, splitting, replacing, counting
 * characters and decoding. DecodeDataText checks the bytes first and converts them through
 * Cp1252ToUtf8 when they are not valid UTF-8.
 */
#include "menu/text.h"

#include <cstdint>

#include "platform/casepath.h"

namespace menu {

std::string TrimSpaces(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Upper-casing keeps the length, so texts of different sizes are told apart without making
  // copies.
  return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The separator must not be empty: an empty one is found at `start` again and again and the loop
// would not end. An empty text gives one empty piece.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string ReplaceAll(std::string text, std::string_view find, std::string_view with) {
  if (find.empty()) return text;
  size_t at = 0;
  while ((at = text.find(find, at)) != std::string::npos) {
    text.replace(at, find.size(), with);
    // The search goes on behind the inserted text, so a replacement that contains `find` is not
    // replaced again.
    at += with.size();
  }
  return text;
}

static bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (!IsContinuation(c)) ++n;
  }
  return n;
}

std::string DropLastChar(std::string_view text) {
  if (text.empty()) return {};
  // Steps back over continuation bytes to the character's first byte: for "a" followed by the two
  // bytes C3 A9, `end` goes from 2 to 1 and "a" remains.
  size_t end = text.size() - 1;
  while (end > 0 && IsContinuation(text[end])) --end;
  return std::string(text.substr(0, end));
}

bool IsValidUtf8(std::string_view bytes) { return plat::DecodeUtf8(bytes); }

namespace {
// Three bytes are the longest form written, enough for code points up to FFFF; 20AC becomes E2 82
// AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) AppendUtf8(out, plat::Cp1252CodePoint(static_cast<unsigned char>(ch)));
  return out;
}

std::string DecodeDataText(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Cp1252ToUtf8(bytes);
}

}  // namespace menu
