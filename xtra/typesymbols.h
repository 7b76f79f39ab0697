// The symbols by which scripts name field types, and the script's field
// flag bits.
#pragma once

#include <cstdint>

// The field type code of the symbol text (compared without case); 0 when none.
uint8_t TypeFromSymbolName(const char* text);
// The symbol text of the type; null for a type without a symbol.
const char* SymbolNameOfType(uint8_t type);
// The engine's field flag word of the script's flag bits: 1 indexed, 2 unique,
// 4 nullable, 8 indexed by words, 16 method, 32 compressed; others dropped.
uint16_t MapFieldFlags(int32_t scriptFlags);

