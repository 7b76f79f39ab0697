/*
 * Classifies, case-maps and converts single cp1252 bytes. Case and letter questions are answered
 * from one shared set of 256-entry tables, indexed directly by the byte, so no range check is
 * needed. Unicode conversion uses kHigh alone, since outside 0x80..0x9F byte and code point are
 * equal.
 */
#include "kernel/base/cp1252.h"

#include <array>

namespace cp1252 {

namespace {

// Code points of 0x80..0x9F; the five undefined bytes map to themselves.
constexpr uint16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

struct Tables {
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
  std::array<bool, 256> alpha{};
  Tables() {
    for (int c = 0; c < 256; ++c) {
      upper[c] = lower[c] = static_cast<uint8_t>(c);
    }
    // Keeps both directions and the letter flag in step; bytes never paired keep the identity
    // mapping set above.
    auto pair = [this](int up, int low) {
      upper[low] = static_cast<uint8_t>(up);
      lower[up] = static_cast<uint8_t>(low);
      alpha[up] = alpha[low] = true;
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    pair(0x8A, 0x9A);  // S caron
    pair(0x8C, 0x9C);  // OE
    pair(0x8E, 0x9E);  // Z caron
    pair(0x9F, 0xFF);  // Y diaeresis
    for (int c = 0xC0; c <= 0xDE; ++c) {
      if (c != 0xD7) pair(c, c + 32);  // 0xD7 and 0xF7 are the signs x and /
    }
    // Letters without a case partner in the code page.
    for (int c : {0x83, 0xAA, 0xB5, 0xBA, 0xDF}) alpha[c] = true;
  }
};

const Tables& T() {
  // Built on the first call, so static initialisers elsewhere can use it too.
  static const Tables tables;
  return tables;
}

}  // namespace

uint8_t ToUpper(uint8_t c) { return T().upper[c]; }
uint8_t ToLower(uint8_t c) { return T().lower[c]; }
bool IsAlpha(uint8_t c) { return T().alpha[c]; }
// Upper means that lower-casing changes the letter, so 0xDF is alphabetic but neither upper nor
// lower.
bool IsUpper(uint8_t c) { return T().alpha[c] && T().lower[c] != c; }
bool IsLower(uint8_t c) { return T().alpha[c] && T().upper[c] != c; }
const uint8_t* UpperTable() { return T().upper.data(); }
const uint8_t* LowerTable() { return T().lower.data(); }

uint16_t ToUnicode(uint8_t c) {
  if (c >= 0x80 && c < 0xA0) return kHigh[c - 0x80];
  return c;
}

uint8_t FromUnicode(uint32_t cp, uint8_t fallback) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint8_t>(cp);
  // 0x20AC sits at index 0 and gives 0x80; 0x0080 is in no entry and gives the fallback.
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == cp) return static_cast<uint8_t>(0x80 + i);
  }
  return fallback;
}

}  // namespace cp1252
