// Conversion of text bytes between Mac OS Roman, in which a big-endian
// database stores text, and Windows Latin-1, in which the engine holds it.
// Bytes below 0x80 are the same in both; the two tables are each other's
// inverse.
#pragma once

#include <cstdint>

namespace macroman {

uint8_t ToWindows(uint8_t mac);
uint8_t ToMac(uint8_t windows);
// In place over n bytes.
void BytesToWindows(uint8_t* bytes, uint32_t n);
void BytesToMac(uint8_t* bytes, uint32_t n);

}  // namespace macroman
