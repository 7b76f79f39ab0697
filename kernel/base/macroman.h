// Text bytes of big-endian databases: their bytes of 0x80 and above are kept
// in the Mac OS Roman character set on disk and in Windows Latin-1 in memory.
// The two tables below are each other's inverse, so every byte survives a
// trip either way; bytes below 0x80 are the same in both sets and pass as
// they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace macroman {

// The Windows Latin-1 byte of Mac OS Roman byte 0x80 + i, and back.
extern const uint8_t kMacToWindows[128];
extern const uint8_t kWindowsToMac[128];

inline uint8_t MacToWindows(uint8_t c) { return c < 0x80 ? c : kMacToWindows[c - 0x80]; }
inline uint8_t WindowsToMac(uint8_t c) { return c < 0x80 ? c : kWindowsToMac[c - 0x80]; }

// In-place conversion of `count` bytes (a text read from, or about to be
// written to, a big-endian database). Null with a count of 0 is allowed.
void MacToWindows(void* bytes, size_t count);
void WindowsToMac(void* bytes, size_t count);

// The converted copy of `count` bytes from `source` into `target` (the two may
// be the same block, not otherwise overlapping), for writing a value without
// changing the field's own buffer.
void WindowsToMac(const void* source, void* target, size_t count);

}  // namespace macroman
