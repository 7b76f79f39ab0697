// Device-independent bitmaps in global memory for the picture tests: a
// block that frees itself, a bitmap made from a description of its header,
// palette and pixels, and the pixels of a decoded 24-bit bitmap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "kernel/base/utils.h"
#include "platform/platform.h"

namespace dibtest {

struct Rgb {
  int r, g, b;
};

// A global memory block freed at the end of the test.
class Block {
 public:
  Block() = default;
  explicit Block(plat::GlobalHandle h) : h_(h) {}
  Block(Block&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Block& operator=(Block&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~Block() {
    if (h_) plat::GlobalFree(h_);
  }
  plat::GlobalHandle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(plat::GlobalLock(h_)); }  // fixed memory
  size_t size() const { return plat::GlobalSize(h_); }

 private:
  plat::GlobalHandle h_ = nullptr;
};

// What a test bitmap looks like; `pixel` gives the raw value of the pixel at
// (x, y), y counted from the top.
struct DibLayout {
  int32_t width = 4;
  int32_t height = 4;
  uint16_t bits = 24;
  uint32_t compression = 0;
  std::vector<Rgb> palette = {};
  uint32_t colorsUsed = 0;
  std::vector<uint32_t> masks = {};  // red, green, blue, written after the header
  uint32_t headerSize = 40;
  int64_t extraBytes = 0;  // added to (or, negative, taken from) the handle's size
  std::function<uint32_t(int x, int y)> pixel = [](int, int) { return 0u; };
  bool fill = true;  // false leaves the rows zero
};

// The bytes of a bitmap row: whole 32-bit words.
inline uint64_t RowBytes(uint32_t bits, int32_t width) { return ((uint64_t{bits} * uint32_t(width) + 31) >> 5) * 4; }

// Ors the raw value of pixel x into the row; deeper pixels are little-endian.
inline void PutPixel(uint8_t* row, uint32_t bits, int x, uint32_t value) {
  switch (bits) {
    case 1: row[x / 8] |= static_cast<uint8_t>((value & 1) << (7 - x % 8)); break;
    case 4: row[x / 2] |= static_cast<uint8_t>((value & 15) << (x % 2 ? 0 : 4)); break;
    default:
      for (uint32_t i = 0; i < bits / 8 && i < 4; ++i) row[x * (bits / 8) + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline Block MakeDib(const DibLayout& s) {
  uint64_t stride = s.width > 0 ? RowBytes(s.bits, s.width) : 0;
  uint64_t rows = s.height > 0 ? uint64_t(s.height) : 0;
  uint64_t paletteEntries = s.colorsUsed ? s.colorsUsed : s.palette.size();
  uint64_t size = std::max<uint64_t>(s.headerSize, 40) + s.masks.size() * 4 + paletteEntries * 4 + stride * rows;
  size = uint64_t(int64_t(size) + s.extraBytes);
  Block block(plat::GlobalAlloc(plat::kGmemZeroInit, size));
  uint8_t* p = block.bytes();
  PutLE32(p, s.headerSize);
  PutLE32(p + 4, uint32_t(s.width));
  PutLE32(p + 8, uint32_t(s.height));
  PutLE16(p + 12, 1);
  PutLE16(p + 14, s.bits);
  PutLE32(p + 16, s.compression);
  PutLE32(p + 20, uint32_t(stride * rows));
  PutLE32(p + 32, s.colorsUsed);
  uint8_t* q = p + std::max<uint32_t>(s.headerSize, 40);
  auto room = [&](uint64_t n) { return uint64_t(q - p) + n <= size; };
  for (uint32_t mask : s.masks) {
    if (room(4)) PutLE32(q, mask);
    q += 4;
  }
  for (uint64_t i = 0; i < paletteEntries; ++i, q += 4) {
    if (i < s.palette.size() && room(4)) {
      q[0] = uint8_t(s.palette[i].b);
      q[1] = uint8_t(s.palette[i].g);
      q[2] = uint8_t(s.palette[i].r);
    }
  }
  for (int y = 0; s.fill && y < s.height && s.width > 0; ++y) {
    uint8_t* row = q + (rows - 1 - uint64_t(y)) * stride;
    if (uint64_t(row - p) + stride > size) continue;  // rows the handle lacks
    for (int x = 0; x < s.width; ++x) PutPixel(row, s.bits, x, s.pixel(x, y));
  }
  plat::GlobalUnlock(block.get());
  return block;
}

// The decoded bitmap's pixel (x, y from the top) as RGB.
inline Rgb PixelOf(const Block& dib, int x, int y) {
  const uint8_t* p = dib.bytes();
  int32_t width = int32_t(GetLE32(p + 4));
  int32_t height = int32_t(GetLE32(p + 8));
  const uint8_t* px = p + 40 + RowBytes(24, width) * uint64_t(height - 1 - y) + x * 3;
  return {px[2], px[1], px[0]};
}

// The largest difference of one colour channel.
inline int Distance(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// A 24- or 32-bit pixel's raw value: red, green, blue from the high byte down.
inline uint32_t Packed(const Rgb& c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b); }

}  // namespace dibtest
