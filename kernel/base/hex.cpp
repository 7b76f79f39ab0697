/*
 * Turns bytes into hexadecimal text and back. One helper counts the characters that stand before a
 * byte's digits; the length calculation and the writer both use it, so the string version can
 * allocate exactly and write straight into its buffer. Parsing is separate and accepts looser
 * spacing than the writer produces.
 */
#include "kernel/base/hex.h"

#include <cstring>

#include "kernel/base/cp1252.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr uint32_t kBytesPerLine = 16;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters that byte i adds in front of its two digits.
uint32_t LeadLength(uint32_t i, uint32_t indent) {
  uint32_t tabs = indent ? indent + 1 : 0;
  if (i == 0) return tabs;
  return i % kBytesPerLine == 0 ? 1 + tabs : 1;  // line feed and tabs, or a blank
}

}  // namespace

uint32_t HexDumpLength(uint32_t count, uint32_t indent) {
  uint32_t n = 0;
  // With indent 1, 17 bytes take 54 characters: 2 tabs and 2 digits, then 15 times 3, then a line
  // feed, 2 tabs and 2 digits.
  for (uint32_t i = 0; i < count; ++i) n += LeadLength(i, indent) + 2;
  return n;
}

uint32_t HexDumpTo(char* out, uint32_t size, const uint8_t* bytes, uint32_t count, uint32_t indent) {
  if (size == 0) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The bound keeps one place for the NUL: size 6 holds "AA BB", size 5 only "AA".
    if (n + LeadLength(i, indent) + 2 > size - 1) break;  // whole bytes only
    bool lineStart = i % kBytesPerLine == 0;
    if (i != 0) out[n++] = lineStart ? '\n' : ' ';
    if (lineStart && indent) {
      for (uint32_t t = 0; t <= indent; ++t) out[n++] = '\t';
    }
    out[n++] = kDigits[bytes[i] >> 4];
    out[n++] = kDigits[bytes[i] & 15];
  }
  out[n] = '\0';
  return n;
}

KNL_String HexDump(const uint8_t* bytes, uint32_t count, uint32_t indent) {
  uint32_t length = HexDumpLength(count, indent);
  KNL_String text(length);
  text.SetLength(HexDumpTo(text.Data(), length + 1, bytes, count, indent));
  return text;
}

uint8_t* HexParse(const char* text, uint32_t length, uint32_t* count) {
  *count = 0;
  if (!text) return nullptr;
  length = static_cast<uint32_t>(strnlen(text, length));
  auto isSpace = [&](uint32_t i) { return cp1252::IsSpace(static_cast<uint8_t>(text[i])); };
  // Every byte read uses up two characters, so half the length is always enough room.
  uint8_t* bytes = new uint8_t[length / 2 + 1];
  uint32_t n = 0;
  uint32_t i = 0;
  while (i < length && isSpace(i)) ++i;
  while (i + 1 < length) {
    int high = DigitValue(text[i]);
    int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes[n++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
    // One non-digit is skipped here, so "4A-4B" gives two bytes but "4A--4B" stops after the
    // first.
    if (i < length && DigitValue(text[i]) < 0) ++i;  // the separator
    while (i < length && isSpace(i)) ++i;
  }
  if (n == 0) {
    delete[] bytes;
    return nullptr;
  }
  *count = n;
  return bytes;
}
