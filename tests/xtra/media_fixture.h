// Cast members for the media tests: members holding bitmaps, composite
// blocks and texts, and the test bitmaps themselves.
#pragma once

#include <cstring>
#include <string>

#include "tests/support/dib.h"
#include "tests/xtra/script_fixture.h"

namespace xtratest {

class MediaTest : public ScriptTest {
 protected:
  // A member of cast 1 holding the media (label lower case); its reference.
  MoaMmValue Member(MoaLong number, const std::string& label = "", const std::string& bytes = "") {
    host::CastMember& m = h->cast.Member(1, number);
    if (!label.empty()) m.media[label] = bytes;
    return Own(h->values.MemberRef(1, number));
  }
  // The media of the label the member holds; "<none>" when none.
  std::string MediaOf(MoaLong number, const std::string& label) {
    const host::CastMember* m = h->cast.Find(1, number);
    if (!m) return "<no member>";
    auto it = m->media.find(label);
    return it == m->media.end() ? "<none>" : it->second;
  }

  static std::string Bytes(const dibtest::Block& block) {
    return std::string(reinterpret_cast<const char*>(block.bytes()), block.size());
  }
  static dibtest::Block BlockOf(const std::string& bytes) {
    dibtest::Block block(plat::GlobalAlloc(plat::kGmemFixed, bytes.size()));
    std::memcpy(block.bytes(), bytes.data(), bytes.size());
    return block;
  }
  // A 16 x 8 bitmap of the depth: a gradient, through a grey palette for
  // the palette depths.
  static std::string Bitmap(uint16_t bits, int32_t width = 16, int32_t height = 8) {
    dibtest::DibLayout layout;
    layout.width = width;
    layout.height = height;
    layout.bits = bits;
    if (bits <= 8) {
      const int colours = 1 << bits;
      for (int i = 0; i < colours; ++i) {
        const int v = i * 255 / (colours - 1);
        layout.palette.push_back({v, v, v});
      }
      layout.pixel = [bits](int x, int y) { return static_cast<uint32_t>((x + y) % (1 << bits)); };
    } else {
      layout.pixel = [](int x, int y) { return dibtest::Packed({x * 16, y * 32, 128}); };
    }
    return Bytes(dibtest::MakeDib(layout));
  }
  // A bitmap of noise, whose stored size follows the picture quality.
  static std::string Noise(int32_t size = 48) {
    dibtest::DibLayout layout;
    layout.width = size;
    layout.height = size;
    layout.pixel = [](int x, int y) {
      uint32_t v = static_cast<uint32_t>(x * 7919 + y * 104729);
      v ^= v << 13;
      v ^= v >> 17;
      v ^= v << 5;
      return v & 0xFFFFFF;
    };
    return Bytes(dibtest::MakeDib(layout));
  }
  // A composite block: the header's numbers at 8, 12, 16, 18, 22 and 26 as
  // given, every other byte its offset.
  static std::string Composite(size_t size = 40) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i);
    return bytes;
  }
  // The block with the header's numbers in the other byte order.
  static std::string Swapped(std::string bytes) {
    auto swap = [&](size_t at, size_t n) {
      for (size_t i = 0; i < n / 2; ++i) std::swap(bytes[at + i], bytes[at + n - 1 - i]);
    };
    for (size_t at : {8, 12, 18, 22, 26}) swap(at, 4);
    swap(16, 2);
    return bytes;
  }
};

}  // namespace xtratest
