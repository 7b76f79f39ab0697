// The hexadecimal text form of binary values: two upper-case digits a byte,
// bytes separated by a blank, 16 bytes a line.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"

// Writes the hexadecimal text of `count` bytes: lines of up to 16 bytes
// separated by a line feed (the last line has none); with indent n > 0 every
// line starts with n + 1 tabs. Only whole bytes are written: at most
// size - 1 characters and a NUL. Returns the length.
uint32_t HexDumpTo(char* out, uint32_t size, const uint8_t* bytes, uint32_t count, uint32_t indent = 0);
// The same text as a string.
KNL_String HexDump(const uint8_t* bytes, uint32_t count, uint32_t indent = 0);
// Length of the text HexDump gives for `count` bytes.
uint32_t HexDumpLength(uint32_t count, uint32_t indent = 0);

// Reads hexadecimal text back into bytes: white space is skipped, then pairs
// of digits (either case) are read, each pair followed by at most one other
// separator character and any white space. Reading stops at the end of the
// `length` bytes, at a NUL, or at the first place where no pair of digits
// stands (a lone last digit is ignored). Returns a new array (free with
// delete[]) or null when no byte was read; `count` receives the bytes read.
uint8_t* HexParse(const char* text, uint32_t length, uint32_t* count);
