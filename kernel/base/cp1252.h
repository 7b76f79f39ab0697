// Character tables of the engine's single-byte text (Windows Latin-1, cp1252).
// The engine never changes the process-wide C locale; case mapping and
// character classes of its text come from these tables.
#pragma once

#include <cstdint>

namespace cp1252 {

// Upper and lower case over the whole code page (a-z and the accented letters).
uint8_t ToUpper(uint8_t c);
uint8_t ToLower(uint8_t c);
// Upper and lower case of a-z only (the "ASCII" language).
inline uint8_t ToUpperAscii(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }
inline uint8_t ToLowerAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool IsAlpha(uint8_t c);  // letters of the code page, accented ones included
bool IsUpper(uint8_t c);
bool IsLower(uint8_t c);
inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(uint8_t c) { return IsAlpha(c) || IsDigit(c); }
// Blank, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsSpace(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool IsXDigit(uint8_t c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 256-byte upper-case table (index = byte).
const uint8_t* UpperTable();
const uint8_t* LowerTable();

// Unicode code point of a cp1252 byte (undefined bytes map to themselves).
uint16_t ToUnicode(uint8_t c);
// The cp1252 byte of a code point, or `fallback` when the code page lacks it.
uint8_t FromUnicode(uint32_t codePoint, uint8_t fallback = '?');

}  // namespace cp1252
