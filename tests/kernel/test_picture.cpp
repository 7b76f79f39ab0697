/*
 * Checks the conversion of packed device-independent bitmaps to JPEG and back, and the stored
 * picture value that wraps such a JPEG. Most tests describe a bitmap with a DibLayout, build it
 * with MakeDib, pass its handle to the encoder and compare the decoded pixels or header fields
 * with what the layout promised. JPEG is lossy, so decoded colours are held to a distance, while
 * direct bitmap reads must match exactly. Damaged and oversized input must give no bitmap, or one
 * whose header agrees with its size. Random input comes from fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "kernel/fields/picture.h"
#include "kernel/base/utils.h"
#include "platform/platform.h"
#include "tests/support/dib.h"

namespace {

using namespace dibtest;

std::string Text(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Has the reader unpack one row into red, green, blue bytes, three per pixel, then groups them.
// Row 0 is the top row whatever the order in memory, and Begin must have succeeded, since the
// width sizes the buffer.
std::vector<Rgb> RowOf(const KNL_Dib& dib, uint32_t y) {
  std::vector<uint8_t> rgb(dib.Width() * 3);
  dib.RowToRgb(y, rgb.data());
  std::vector<Rgb> out;
  for (uint32_t x = 0; x < dib.Width(); ++x) out.push_back({rgb[x * 3], rgb[x * 3 + 1], rgb[x * 3 + 2]});
  return out;
}

// ---------------------------------------------------------------- reading bitmaps exactly

std::vector<Rgb> Ramp16() {
  // Entry 0 is (0,255,0) and entry 15 is (240,15,15). No two entries are equal, so a swapped
  // nibble shows up as a wrong colour.
  std::vector<Rgb> p;
  for (int i = 0; i < 16; ++i) p.push_back({i * 16, 255 - i * 16, i});
  return p;
}

// The layout supplies raw pixel values through its pixel function; rows holds the RGB the reader
// must make of them, with no tolerance.
struct ExactCase {
  const char* name;
  DibLayout layout;
  std::vector<std::vector<Rgb>> rows;  // top row first
};

// The numbers show how narrow fields widen: the low bits are filled with ones, so a 5-bit 0
// becomes 7 and 31 becomes 31 << 3 | 7 = 255. In 0x8421 the top bit is ignored and each field is
// 1, giving 15. Six-bit green fills only two bits, so its 0 becomes 3. In the 32-bit cases the
// 0x99 byte must not reach any colour.
std::vector<ExactCase> ExactCases() {
  const Rgb a{10, 20, 30}, b{200, 100, 50};
  const std::vector<Rgb> ramp = Ramp16();
  // Makes a pixel function for a one-row bitmap. The inner lambda keeps its own copy of the
  // values, because it is called long after this argument is gone.
  auto row = [](std::vector<uint32_t> raw) { return [raw](int x, int) { return raw[x]; }; };
  return {
      {"1 bit, most significant bit first, two rows",
       {.width = 10, .height = 2, .bits = 1, .palette = {a, b},
        .pixel = [](int x, int y) { return y == 0 ? 1u : std::vector<uint32_t>{1, 0, 1, 1, 0, 0, 0, 0, 0, 1}[x]; }},
       {std::vector<Rgb>(10, b), {b, a, b, b, a, a, a, a, a, b}}},
      {"4 bits, high nibble first",
       {.width = 3, .height = 1, .bits = 4, .palette = ramp, .pixel = row({1, 15, 7})},
       {{ramp[1], ramp[15], ramp[7]}}},
      {"8 bits with a short palette: an index past it is black",
       {.width = 3, .height = 1, .bits = 8, .palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, .colorsUsed = 3,
        .pixel = row({2, 5, 0})},
       {{{7, 8, 9}, {0, 0, 0}, {1, 2, 3}}}},
      {"16 bits 5-5-5, x << 3 | 7",
       {.width = 4, .height = 1, .bits = 16, .pixel = row({0x7C00, 0x03E0, 0x0000, 0x8421})},
       {{{255, 7, 7}, {7, 255, 7}, {7, 7, 7}, {15, 15, 15}}}},
      {"16 bits with 5-6-5 bit fields",
       {.width = 3, .height = 1, .bits = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F},
        .pixel = row({0xF800, 0x07E0, 0x001F})},
       {{{255, 3, 7}, {7, 255, 7}, {7, 3, 255}}}},
      {"24 bits blue green red, bottom row first",
       {.width = 1, .height = 2, .bits = 24, .pixel = [](int, int y) { return y == 0 ? 0x060504u : 0x030201u; }},
       {{{6, 5, 4}}, {{3, 2, 1}}}},
      {"32 bits blue green red and a reserved byte",
       {.width = 2, .height = 1, .bits = 32, .pixel = row({0x99030201u, 0x99060504u})},
       {{{3, 2, 1}, {6, 5, 4}}}},
      {"32 bits with bit fields in red green blue order",
       {.width = 1, .height = 1, .bits = 32, .compression = 3, .masks = {0x0000FF, 0x00FF00, 0xFF0000},
        .pixel = row({0x99030201u})},
       {{{1, 2, 3}}}},
      {"8 bits after a 108-byte header: the colour table follows the header",
       {.width = 2, .height = 1, .bits = 8, .palette = {{11, 12, 13}, {21, 22, 23}}, .colorsUsed = 2,
        .headerSize = 108, .pixel = row({0, 1})},
       {{{11, 12, 13}, {21, 22, 23}}}},
  };
}

TEST(PictureTest, BitmapRowsAreReadAsRgbTopRowFirst) {
  for (const ExactCase& c : ExactCases()) {
    SCOPED_TRACE(c.name);
    Block dib = MakeDib(c.layout);
    KNL_Dib reader;
    ASSERT_TRUE(reader.Begin(dib.get()));
    ASSERT_EQ(reader.Width(), uint32_t(c.layout.width));
    ASSERT_EQ(reader.Height(), uint32_t(c.layout.height));
    for (size_t y = 0; y < c.rows.size(); ++y) {
      std::vector<Rgb> row = RowOf(reader, uint32_t(y));
      for (size_t x = 0; x < row.size(); ++x) {
        EXPECT_EQ(Distance(row[x], c.rows[y][x]), 0)
            << "row " << y << " pixel " << x << ": " << Text(row[x]) << " not " << Text(c.rows[y][x]);
      }
    }
  }
}

// A count of 0 means the full table for 1, 4 and 8 bits (2, 16, 256) and no table above that; any
// other count is taken as it stands, even for 24 bits.
TEST(PictureTest, ColourCountFollowsTheHeader) {
  struct {
    uint16_t bits;
    uint32_t used;
    uint32_t expected;
  } cases[] = {{1, 0, 2}, {4, 0, 16}, {8, 0, 256}, {16, 0, 0}, {24, 0, 0}, {32, 0, 0}, {8, 7, 7}, {24, 5, 5}};
  for (const auto& c : cases) {
    // Only the bit count at offset 14 and the colour count at offset 32 are filled in. The
    // header's own size field stays 0, so the result must not depend on it.
    uint8_t header[40] = {};
    PutLE16(header + 14, c.bits);
    PutLE32(header + 32, c.used);
    EXPECT_EQ(ColorCount(header, sizeof header), c.expected) << c.bits << " bits, " << c.used << " used";
  }
  uint8_t header[40] = {};
  PutLE16(header + 14, 8);
  EXPECT_EQ(ColorCount(header, 39), 0u) << "a header that is not all there";
  EXPECT_EQ(ColorCount(nullptr, 40), 0u);
}

// ---------------------------------------------------------------- JPEG and back

const Rgb kColours[6] = {{200, 30, 30}, {30, 190, 40}, {40, 40, 210}, {220, 220, 40}, {40, 200, 200}, {128, 128, 128}};

// raw and expected describe the same block colour k, from 0 to colours - 1: one as it is stored in
// the bitmap, the other as the reader should see it once the format has dropped its low bits.
struct FormatCase {
  const char* name;
  uint16_t bits;
  uint32_t compression;
  std::vector<uint32_t> masks;
  std::vector<Rgb> palette;
  int colours;                             // block colours used
  std::function<uint32_t(int k)> raw;      // raw pixel of block colour k
  std::function<Rgb(int k)> expected;      // its RGB
};

// Widens 5-bit levels as the reader does: 200 is stored as 200 >> 3 = 25 and comes back as 25 << 3
// | 7 = 207.
Rgb FiveBit(int r, int g, int b) { return {r << 3 | 7, g << 3 | 7, b << 3 | 7}; }

std::vector<FormatCase> Formats() {
  std::vector<FormatCase> f;
  // With only two palette entries, k = 0 and 1 stand for kColours[0] and kColours[2], hence the k
  // * 2 in the expected colour.
  f.push_back({"1 bit", 1, 0, {}, {kColours[0], kColours[2]}, 2, [](int k) { return uint32_t(k); },
               [](int k) { return kColours[k * 2]; }});
  std::vector<Rgb> p16(16, Rgb{0, 0, 0});
  // The colours sit at indices 15 down to 10 and the other entries are black, so a wrongly read
  // index lands on a visibly different colour.
  for (int k = 0; k < 6; ++k) p16[15 - k] = kColours[k];
  f.push_back({"4 bits", 4, 0, {}, p16, 6, [](int k) { return uint32_t(15 - k); }, [](int k) { return kColours[k]; }});
  std::vector<Rgb> p256(256, Rgb{255, 255, 255});
  // Spreads the colours over indices 5, 42, 79, 116, 153 and 190, leaving white between them, so
  // that high bits of the index matter too.
  for (int k = 0; k < 6; ++k) p256[37 * k + 5] = kColours[k];
  f.push_back({"8 bits", 8, 0, {}, p256, 6, [](int k) { return uint32_t(37 * k + 5); },
               [](int k) { return kColours[k]; }});
  f.push_back({"16 bits 5-5-5", 16, 0, {}, {}, 6,
               [](int k) { return uint32_t((kColours[k].r >> 3) << 10 | (kColours[k].g >> 3) << 5 | kColours[k].b >> 3); },
               [](int k) { return FiveBit(kColours[k].r >> 3, kColours[k].g >> 3, kColours[k].b >> 3); }});
  f.push_back({"16 bits 5-6-5 bit fields", 16, 3, {0xF800, 0x07E0, 0x001F}, {}, 6,
               [](int k) { return uint32_t((kColours[k].r >> 3) << 11 | (kColours[k].g >> 2) << 5 | kColours[k].b >> 3); },
               [](int k) {
                 // Green keeps six bits and so fills two: 30 >> 2 = 7 becomes 7 << 2 | 3 = 31. Red
                 // and blue widen from five bits.
                 return Rgb{(kColours[k].r >> 3) << 3 | 7, (kColours[k].g >> 2) << 2 | 3, (kColours[k].b >> 3) << 3 | 7};
               }});
  f.push_back({"24 bits", 24, 0, {}, {}, 6, [](int k) { return Packed(kColours[k]); },
               [](int k) { return kColours[k]; }});
  // The reserved top byte is set to 0xEE, and the expected colour leaves it out.
  f.push_back({"32 bits", 32, 0, {}, {}, 6, [](int k) { return 0xEE000000u | Packed(kColours[k]); },
               [](int k) { return kColours[k]; }});
  f.push_back({"32 bits bit fields", 32, 3, {0x0000FF, 0x00FF00, 0xFF0000}, {}, 6,
               [](int k) {
                 // The masks put red in the lowest byte, the reverse of the plain 32-bit layout,
                 // so the pixel is packed with blue on top.
                 const Rgb& c = kColours[k];
                 return uint32_t(c.b) << 16 | uint32_t(c.g) << 8 | uint32_t(c.r);
               },
               [](int k) { return kColours[k]; }});
  return f;
}

// JPEG transforms 8x8 squares, and 16x16 pixels when chroma is halved both ways. A block of this
// size therefore holds one flat colour per coding unit, which keeps the loss small inside it.
constexpr int kBlock = 16;

// Neighbours differ by 1 across and 2 down, modulo the number of colours: pixel (20,35) lies in
// block (1,2) and gets (1 + 4) % 6 = 5. With two colours the row term vanishes and the picture is
// vertical stripes.
int BlockColour(int x, int y, int colours) { return (x / kBlock + 2 * (y / kBlock)) % colours; }

// Pixels away from the edges between blocks of different colour.
bool AwayFromEdges(int v, int size) {
  // Leaves out four pixels on either side of a block border, but not at the picture's own border,
  // where no other colour can bleed in. For size 40, v = 14 and v = 18 are near an edge, while v =
  // 2 and v = 39 are not, being in the first and last block.
  int inBlock = v % kBlock;
  bool nearLow = inBlock < 4 && v >= kBlock;
  bool nearHigh = inBlock >= kBlock - 4 && v / kBlock < (size - 1) / kBlock;
  return !nearLow && !nearHigh;
}

TEST(PictureTest, EveryBitCountSurvivesJpegAndBack) {
  // One-pixel sides and sizes that are no multiple of 16 make the encoder pad its last blocks, and
  // the bitmap rows need padding as well.
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 40}, {40, 1}, {17, 9}, {31, 33}, {64, 48}};
  for (const FormatCase& format : Formats()) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(std::string(format.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      DibLayout layout;
      layout.width = w;
      layout.height = h;
      layout.bits = format.bits;
      layout.compression = format.compression;
      layout.masks = format.masks;
      layout.palette = format.palette;
      layout.pixel = [&](int x, int y) { return format.raw(BlockColour(x, y, format.colours)); };
      Block dib = MakeDib(layout);

      std::vector<uint8_t> jpeg;
      ASSERT_TRUE(DibToJpeg(dib.get(), 95, &jpeg));
      ASSERT_GE(jpeg.size(), 4u);
      // A complete stream opens with the start-of-image marker FF D8 and closes with the
      // end-of-image marker FF D9.
      EXPECT_EQ(jpeg[0], 0xFF);
      EXPECT_EQ(jpeg[1], 0xD8);
      EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
      EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

      Block back(JpegToDib(jpeg.data(), jpeg.size()));
      ASSERT_TRUE(back);
      const uint8_t* header = back.bytes();
      ASSERT_EQ(GetLE32(header + 4), uint32_t(w));
      ASSERT_EQ(GetLE32(header + 8), uint32_t(h));
      ASSERT_EQ(GetLE16(header + 14), 24);
      long total = 0;
      int worst = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          Rgb want = format.expected(BlockColour(x, y, format.colours));
          int d = Distance(PixelOf(back, x, y), want);
          total += d;
          // Pixels near a colour change count only towards the mean below; all others must also
          // stay within 24 on their own.
          if (AwayFromEdges(x, w) && AwayFromEdges(y, h)) {
            worst = std::max(worst, d);
            ASSERT_LE(d, 24) << "pixel " << x << "," << y << " " << Text(PixelOf(back, x, y)) << " not " << Text(want);
          }
        }
      }
      EXPECT_LE(double(total) / (w * h), 12.0) << "mean difference";
    }
  }
}

TEST(PictureTest, DecodedBitmapIsA24BitBottomUpDib) {
  DibLayout layout;
  layout.width = 5;
  layout.height = 32;
  layout.bits = 24;
  // y counts from the top here, so red fills the upper 16 rows and blue the lower 16. The checks
  // on memory below expect the opposite order.
  layout.pixel = [](int, int y) { return y < 16 ? 0xE01010u : 0x1010E0u; };  // red over blue
  Block dib = MakeDib(layout);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(DibToJpeg(dib.get(), KNL_DEFAULT_PICTURE_QUALITY, &jpeg));
  Block back(JpegToDib(jpeg.data(), jpeg.size()));
  ASSERT_TRUE(back);

  const uint8_t* h = back.bytes();
  // 5 pixels take 15 bytes and one byte of padding, so the whole bitmap is 40 + 16 * 32 = 552
  // bytes.
  const uint32_t stride = 16;  // 5 pixels of 3 bytes, padded to 4
  EXPECT_EQ(back.size(), 40u + stride * 32);
  EXPECT_EQ(GetLE32(h), 40u);
  EXPECT_EQ(GetLE32(h + 4), 5u);
  EXPECT_EQ(GetLE32(h + 8), 32u);
  EXPECT_EQ(GetLE16(h + 12), 1);
  EXPECT_EQ(GetLE16(h + 14), 24);
  EXPECT_EQ(GetLE32(h + 16), 0u);
  EXPECT_EQ(GetLE32(h + 20), stride * 32);
  EXPECT_EQ(GetLE32(h + 24), 2953u);
  EXPECT_EQ(GetLE32(h + 28), 2953u);
  EXPECT_EQ(GetLE32(h + 32), 0u);
  EXPECT_EQ(GetLE32(h + 36), 0u);
  // The first row in memory is the bottom (blue) one, blue byte first.
  const uint8_t* first = h + 40;
  // Bytes run blue, green, red. The bounds are loose because the default quality shifts the
  // colours a little; they only need to tell blue from red.
  EXPECT_GT(first[0], 150);
  EXPECT_LT(first[2], 80);
  const uint8_t* last = h + 40 + stride * 31;
  EXPECT_LT(last[0], 80);
  EXPECT_GT(last[2], 150);
  for (int y = 0; y < 32; ++y) {
    // Offset 15 is the one byte after the fifth pixel. It must be zero rather than whatever the
    // memory held.
    EXPECT_EQ(h[40 + stride * y + 15], 0) << "padding of row " << y;
  }
}

TEST(PictureTest, JpegLargerThanThePixelDataFitsTheGrowingBuffer) {
  std::mt19937 random(1234);
  DibLayout layout;
  layout.width = 128;
  layout.height = 128;
  layout.bits = 1;
  layout.palette = {{0, 0, 0}, {255, 255, 255}};
  std::vector<uint32_t> noise(128 * 128);
  // Black and white noise at quality 100 hardly compresses. One bit per pixel makes only 16 * 128
  // = 2048 bytes of pixel data, while the JPEG must exceed 8192, so an output buffer sized from
  // the bitmap alone would be too small.
  for (auto& v : noise) v = random() & 1;
  layout.pixel = [&](int x, int y) { return noise[y * 128 + x]; };
  Block dib = MakeDib(layout);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(DibToJpeg(dib.get(), 100, &jpeg));
  EXPECT_GT(jpeg.size(), 4u * 16 * 128) << "several times the 2048 bytes of pixel data";
  Block back(JpegToDib(jpeg.data(), jpeg.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(GetLE32(back.bytes() + 4), 128u);
}

TEST(PictureTest, QualityDecidesTheSize) {
  std::mt19937 random(99);
  DibLayout layout;
  layout.width = 64;
  layout.height = 64;
  layout.bits = 24;
  std::vector<uint32_t> noise(64 * 64);
  // Noise is full of fine detail, which is what a lower quality throws away, so the sizes come out
  // in a clear order.
  for (auto& v : noise) v = random() & 0xFFFFFF;
  layout.pixel = [&](int x, int y) { return noise[y * 64 + x]; };
  Block dib = MakeDib(layout);
  std::vector<uint8_t> low, mid, high, below, above;
  ASSERT_TRUE(DibToJpeg(dib.get(), 10, &low));
  ASSERT_TRUE(DibToJpeg(dib.get(), KNL_DEFAULT_PICTURE_QUALITY, &mid));
  ASSERT_TRUE(DibToJpeg(dib.get(), 95, &high));
  EXPECT_LT(low.size(), mid.size());
  EXPECT_LT(mid.size(), high.size());
  // libjpeg clamps quality to the range 1 to 100, so -5 acts as 1 and 150 as 100. The comparisons
  // with 10 and 95 allow equality.
  ASSERT_TRUE(DibToJpeg(dib.get(), -5, &below)) << "libjpeg takes it as the lowest quality";
  ASSERT_TRUE(DibToJpeg(dib.get(), 150, &above)) << "libjpeg takes it as the highest quality";
  EXPECT_LE(below.size(), low.size());
  EXPECT_GE(above.size(), high.size());
}

// ---------------------------------------------------------------- malformed bitmaps

DibLayout ValidLayout() {
  // The starting point for the malformed cases. Each changes it and must then be refused, while
  // RowsThatExactlyFillTheHandleAreAccepted shows that it is accepted unchanged. Rows are 4 bytes,
  // 16 in all, and x + y reaches only 6, well inside the palette.
  DibLayout s;
  s.width = 4;
  s.height = 4;
  s.bits = 8;
  s.palette = std::vector<Rgb>(256, Rgb{1, 2, 3});
  s.pixel = [](int x, int y) { return uint32_t(x + y); };
  return s;
}

struct BadDib {
  const char* name;
  std::function<void(DibLayout&)> change;
};

TEST(PictureTest, MalformedBitmapsAreRefusedBeforeAnyPixelIsRead) {
  // A negative extraBytes cuts the block at its end: -1 leaves 15 of the 16 row bytes and -16
  // leaves none. In the last case 4 pixels of 16 bits make 8 bytes a row, so -4 * 8 - 12 removes
  // the four rows and the three masks. Width 65501 is one above the largest side libjpeg takes.
  const BadDib cases[] = {
      {"header size below 40", [](DibLayout& s) { s.headerSize = 39; }},
      {"header size past the handle", [](DibLayout& s) { s.headerSize = 5000; s.extraBytes = -4000; }},
      {"bit count 0", [](DibLayout& s) { s.bits = 0; }},
      {"bit count 2", [](DibLayout& s) { s.bits = 2; }},
      {"bit count 7", [](DibLayout& s) { s.bits = 7; }},
      {"bit count 12", [](DibLayout& s) { s.bits = 12; }},
      {"bit count 48", [](DibLayout& s) { s.bits = 48; s.palette.clear(); }},
      {"width 0", [](DibLayout& s) { s.width = 0; }},
      {"negative width", [](DibLayout& s) { s.width = -4; }},
      {"height 0", [](DibLayout& s) { s.height = 0; }},
      {"negative height (top-down rows)", [](DibLayout& s) { s.height = -4; }},
      {"width above the largest side", [](DibLayout& s) { s.width = 65501; s.height = 1; }},
      {"height above the largest side", [](DibLayout& s) { s.bits = 1; s.palette.resize(2); s.width = 1; s.height = 70000; }},
      {"run-length compressed rows", [](DibLayout& s) { s.compression = 1; }},
      {"JPEG compressed rows", [](DibLayout& s) { s.compression = 4; }},
      {"bit fields on 8 bits", [](DibLayout& s) { s.compression = 3; s.masks = {0xE0, 0x1C, 0x03}; }},
      {"bit fields on 24 bits", [](DibLayout& s) { s.bits = 24; s.palette.clear(); s.compression = 3; s.masks = {0xFF0000, 0xFF00, 0xFF}; }},
      {"bit fields in a 44-byte header", [](DibLayout& s) { s.bits = 16; s.palette.clear(); s.compression = 3; s.headerSize = 44; s.masks = {0x7C00, 0x3E0, 0x1F}; }},
      {"more colours than 8 bits index", [](DibLayout& s) { s.colorsUsed = 257; }},
      {"three colours for 1 bit", [](DibLayout& s) { s.bits = 1; s.palette.resize(3); s.colorsUsed = 3; }},
      {"palette past the end", [](DibLayout& s) { s.bits = 24; s.palette.clear(); s.colorsUsed = 200; s.extraBytes = -400; }},
      {"rows one byte short", [](DibLayout& s) { s.extraBytes = -1; }},
      {"no rows at all", [](DibLayout& s) { s.extraBytes = -16; }},
      {"bit masks past the end", [](DibLayout& s) { s.bits = 16; s.palette.clear(); s.compression = 3; s.masks = {0x7C00, 0x3E0, 0x1F}; s.extraBytes = -4 * 8 - 12; }},
  };
  for (const BadDib& c : cases) {
    SCOPED_TRACE(c.name);
    DibLayout layout = ValidLayout();
    c.change(layout);
    Block dib = MakeDib(layout);
    ASSERT_TRUE(dib);
    KNL_Dib reader;
    EXPECT_FALSE(reader.Begin(dib.get()));
    // The output starts with seven bytes, so finding it empty proves that a failed conversion
    // clears it instead of leaving old data behind.
    std::vector<uint8_t> out(7, 0xAA);
    EXPECT_FALSE(DibToJpeg(dib.get(), 50, &out));
    EXPECT_TRUE(out.empty());
    out.assign(7, 0xAA);
    EXPECT_FALSE(MakePictureValue(dib.get(), 50, false, &out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(PictureTest, MoreThanTheLargestPixelCountIsRefusedEvenWhenTheRowsFit) {
  DibLayout layout;
  layout.bits = 1;
  layout.palette = {{0, 0, 0}, {255, 255, 255}};
  // Both sides are far below the side limit and the rows are really there, 1128 bytes each, so
  // only the limit on the product of the sides can refuse this bitmap.
  layout.width = 9000;
  layout.height = 9000;  // 81 million pixels, 10 MB of rows
  // No pixel function is set, and none is needed: the refusal has to come from the header alone.
  layout.fill = false;
  Block dib = MakeDib(layout);
  ASSERT_TRUE(dib);
  KNL_Dib reader;
  EXPECT_FALSE(reader.Begin(dib.get()));
}

TEST(PictureTest, HandlesThatAreNoBitmapAreRefused) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(DibToJpeg(nullptr, 50, &out));
  // One byte less than the 40-byte header, so not even its fields may be read.
  Block tiny(plat::GlobalAlloc(plat::kGmemZeroInit, 39));
  EXPECT_FALSE(DibToJpeg(tiny.get(), 50, &out));
  // There is plenty of room, but every field is 0, including the header size, which must be at
  // least 40.
  Block zeros(plat::GlobalAlloc(plat::kGmemZeroInit, 4096));
  EXPECT_FALSE(DibToJpeg(zeros.get(), 50, &out));
}

TEST(PictureTest, RowsThatExactlyFillTheHandleAreAccepted) {
  // The counterpart of the case that is one byte short: 0 spare bytes is the exact limit, and
  // surplus bytes after the rows do no harm.
  for (int64_t extra : {0, 1, 100}) {
    DibLayout layout = ValidLayout();
    layout.extraBytes = extra;
    Block dib = MakeDib(layout);
    std::vector<uint8_t> out;
    EXPECT_TRUE(DibToJpeg(dib.get(), 50, &out)) << extra << " bytes to spare";
  }
}

// ---------------------------------------------------------------- malformed JPEG data

std::vector<uint8_t> SampleJpeg(int width = 48, int height = 40, int quality = 75) {
  DibLayout layout;
  layout.width = width;
  layout.height = height;
  layout.bits = 24;
  // The slopes keep each channel within a byte at the default size: 47 * 5 = 235, 39 * 6 = 234 and
  // 86 * 2 = 172. A larger picture would let one channel spill into the next.
  layout.pixel = [](int x, int y) { return uint32_t(x * 5) << 16 | uint32_t(y * 6) << 8 | uint32_t((x + y) * 2); };
  Block dib = MakeDib(layout);
  std::vector<uint8_t> jpeg;
  // An ASSERT macro returns without a value, so it cannot be used in a function that returns the
  // JPEG.
  EXPECT_TRUE(DibToJpeg(dib.get(), quality, &jpeg));
  return jpeg;
}

// A decoded bitmap whose header agrees with its handle.
void ExpectSaneDib(const Block& dib) {
  // A failed ASSERT here leaves only this helper, not the calling test. For 48x40 the size must be
  // 40 + 144 * 40 = 5800 bytes.
  const uint8_t* h = dib.bytes();
  uint32_t w = GetLE32(h + 4), hgt = GetLE32(h + 8);
  ASSERT_GE(w, 1u);
  ASSERT_GE(hgt, 1u);
  EXPECT_EQ(dib.size(), 40 + RowBytes(24, int32_t(w)) * hgt);
  EXPECT_EQ(GetLE16(h + 14), 24);
}

TEST(PictureTest, DataThatIsNoJpegGivesNoBitmap) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0xFF},
      {0xFF, 0xD8},
      {0xFF, 0xD8, 0xFF, 0xD9},
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0},
      {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0},
      std::vector<uint8_t>(1000, 0),
      std::vector<uint8_t>(1000, 0xFF),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Block dib(JpegToDib(cases[i].data(), cases[i].size()));
    EXPECT_FALSE(dib) << "case " << i;
  }
  // A null pointer must be refused even when the length claims there is data.
  EXPECT_FALSE(Block(JpegToDib(nullptr, 10)));
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> bytes(random() % 3000);
    for (auto& b : bytes) b = uint8_t(random());
    Block dib(JpegToDib(bytes.data(), bytes.size()));
    EXPECT_FALSE(dib) << "random bytes, seed 7, round " << round;
  }
}

// A stream cut anywhere never reads past its end: cut before its scan header
// it gives nothing; cut in its scan data, the missing part is filled in and
// the bitmap has the full size.
TEST(PictureTest, TruncatedJpegIsHandledSafely) {
  std::vector<uint8_t> jpeg = SampleJpeg();
  // Finds the first start-of-scan marker, FF DA; the loop stops as soon as sos is set.
  size_t sos = 0;
  for (size_t i = 0; i + 3 < jpeg.size() && !sos; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
  }
  ASSERT_GT(sos, 0u);
  // The two bytes after the marker are the segment's length, high byte first, and they count
  // themselves. With three components the length is 12, so the scan data begins at sos + 14.
  size_t scanData = sos + 2 + (size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
  for (size_t n = 0; n < jpeg.size(); ++n) {
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + long(n));  // exact size, so ASan sees overreads
    Block dib(JpegToDib(cut.data(), cut.size()));
    // Cuts inside the scan header may go either way and are only checked for a consistent bitmap.
    // Up to sos the marker is missing and nothing may come out; from scanData on there must be a
    // bitmap.
    if (n <= sos || n >= scanData) {
      ASSERT_EQ(bool(dib), n >= scanData) << "cut after " << n << " of " << jpeg.size() << " bytes";
    }
    if (!dib) continue;
    ExpectSaneDib(dib);
    EXPECT_EQ(GetLE32(dib.bytes() + 4), 48u);
    EXPECT_EQ(GetLE32(dib.bytes() + 8), 40u);
  }
}

TEST(PictureTest, DamagedJpegNeverCrashes) {
  std::vector<uint8_t> jpeg = SampleJpeg();
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> damaged = jpeg;
    int flips = 1 + int(random() % 8);
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] ^= uint8_t(1 + random() % 255);
    // The value for the exclusive or is 1 to 255, never 0, so each step really changes the byte it
    // hits. Both no bitmap and a consistent one are acceptable results.
    Block dib(JpegToDib(damaged.data(), damaged.size()));
    if (dib) ExpectSaneDib(dib);
  }
}

// The height and width of a baseline frame header (FF C0).
void PatchFrameSize(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height) {
  // After the two marker bytes come the segment length (2) and the sample precision (1), so the
  // height is at offset 5 and the width at offset 7, both high byte first.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      return;
    }
  }
  FAIL() << "no frame header";
}

TEST(PictureTest, JpegSizesBeyondTheLimitsGiveNoBitmap) {
  // The first three have sides libjpeg allows but too many pixels, 65500 * 2000 being 131 million;
  // the last two have an empty side. The scan data still covers only 48x40, but a decoder that
  // fills in missing data would not fail for that, so the size itself must be refused.
  const std::pair<uint16_t, uint16_t> sizes[] = {{9000, 9000}, {65500, 65500}, {65500, 2000}, {0, 40}, {48, 0}};
  for (auto [w, h] : sizes) {
    std::vector<uint8_t> jpeg = SampleJpeg();
    PatchFrameSize(jpeg, w, h);
    EXPECT_FALSE(Block(JpegToDib(jpeg.data(), jpeg.size()))) << w << "x" << h;
  }
}

// ---------------------------------------------------------------- JPEG made here with libjpeg

struct MemoryDestination {
  // Must stay the first member: libjpeg holds only a pointer to pub, and the callbacks cast it
  // back to the whole struct to reach out and buffer.
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
  uint8_t buffer[4096];
};

// Marks the whole buffer as free. libjpeg calls it once at the start, and MemoryEmpty calls it
// again after each flush.
void MemoryInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = sizeof d->buffer;
}
// Runs when the buffer is full, so all 4096 bytes are written whatever free_in_buffer says. TRUE
// tells libjpeg to go on; FALSE would suspend the compression.
boolean MemoryEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  d->out->insert(d->out->end(), d->buffer, d->buffer + sizeof d->buffer);
  MemoryInit(cinfo);
  return TRUE;
}
// Writes the part left in the buffer at the end: with 1000 bytes free, the first 3096. Without it
// the stream would lose its tail and end marker.
void MemoryTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  d->out->insert(d->out->end(), d->buffer, d->buffer + (sizeof d->buffer - d->pub.free_in_buffer));
}

// A JPEG whose level rises from left to right: one gray component, or three
// (RGB) in progressive scans.
std::vector<uint8_t> LibjpegImage(int width, int height, bool gray, bool progressive) {
  std::vector<uint8_t> out;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it.
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  MemoryDestination dest;
  dest.out = &out;
  dest.pub.init_destination = MemoryInit;
  dest.pub.empty_output_buffer = MemoryEmpty;
  dest.pub.term_destination = MemoryTerm;
  cinfo.dest = &dest.pub;
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = gray ? 1 : 3;
  cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space, so that has to be set first. Quality and progression come afterwards
  // because this call would reset them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(size_t(width) * size_t(cinfo.input_components));
  // Every sample of a pixel gets the same level, from 0 at the left to 255 at the right: for width
  // 33, column 16 gives 16 * 255 / 32 = 127. The width must be at least 2, or the division is by
  // zero.
  for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE((i / size_t(cinfo.input_components)) * 255 / size_t(width - 1));
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return out;
}

// A progressive JPEG whose last scan is repeated: every scan is valid, but
// far more of them than any encoder writes make the decoder give up.
TEST(PictureTest, EndlessScansAreCutOff) {
  std::vector<uint8_t> jpeg = LibjpegImage(16, 16, false, true);
  ASSERT_TRUE(Block(JpegToDib(jpeg.data(), jpeg.size())));
  size_t lastScan = 0;
  // Unlike the search in the truncation test, this one runs to the end, so the last FF DA wins.
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) lastScan = i;
  }
  ASSERT_GT(lastScan, 0u);
  // Drops the two-byte end marker, appends the last scan the given number of times and puts the
  // marker back, so the stream stays well formed and only its number of scans grows.
  auto repeated = [&](int times) {
    std::vector<uint8_t> v(jpeg.begin(), jpeg.end() - 2);
    for (int i = 0; i < times; ++i) v.insert(v.end(), jpeg.begin() + long(lastScan), jpeg.end() - 2);
    v.push_back(0xFF);
    v.push_back(0xD9);
    return v;
  };
  std::vector<uint8_t> few = repeated(5);
  EXPECT_TRUE(Block(JpegToDib(few.data(), few.size()))) << "a few extra scans are taken";
  std::vector<uint8_t> many = repeated(150);
  EXPECT_FALSE(Block(JpegToDib(many.data(), many.size())));
}

TEST(PictureTest, GrayscaleJpegDecodesTo24BitGray) {
  std::vector<uint8_t> jpeg = LibjpegImage(33, 7, true, false);
  Block dib(JpegToDib(jpeg.data(), jpeg.size()));
  ASSERT_TRUE(dib);
  ExpectSaneDib(dib);
  EXPECT_EQ(GetLE32(dib.bytes() + 4), 33u);
  EXPECT_EQ(GetLE32(dib.bytes() + 8), 7u);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 33; ++x) {
      Rgb c = PixelOf(dib, x, y);
      EXPECT_EQ(c.r, c.g);
      EXPECT_EQ(c.g, c.b);
      // The same formula as in LibjpegImage with width 33; the tolerance covers the compression
      // loss.
      EXPECT_NEAR(c.r, x * 255 / 32, 12) << x << "," << y;
    }
  }
}

// ---------------------------------------------------------------- stored picture values

Block SampleBitmap(int width, int height) {
  DibLayout layout;
  layout.width = width;
  layout.height = height;
  layout.bits = 24;
  // The top left 16x16 block is always red, which lets a test check the pixel at (8,8) without
  // caring about the size.
  layout.pixel = [](int x, int y) { return BlockColour(x, y, 6) == 0 ? 0xC01010u : 0x1010C0u; };
  return MakeDib(layout);
}

TEST(PictureTest, PictureValueHoldsKindLengthInformationAndJpeg) {
  Block dib = SampleBitmap(300, 200);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(DibToJpeg(dib.get(), KNL_DEFAULT_PICTURE_QUALITY, &jpeg));
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "big-endian" : "little-endian");
    std::vector<uint8_t> value;
    ASSERT_TRUE(MakePictureValue(dib.get(), KNL_DEFAULT_PICTURE_QUALITY, swap, &value));
    // The value is 8 bytes of header, 10 information bytes and the JPEG, so the JPEG starts at 18.
    // The stored length leaves out the header and is therefore the JPEG's size plus 10. Byte order
    // affects only the header.
    ASSERT_EQ(value.size(), 18 + jpeg.size());
    EXPECT_EQ(Get32(value.data(), swap), 20u);
    EXPECT_EQ(Get32(value.data() + 4, swap), jpeg.size() + 10);
    EXPECT_EQ(value[swap ? 3 : 0], 20) << "the kind's low byte";
    // Only the low 16 bits of the JPEG's length are kept here; height and width follow at offsets
    // 14 and 16, in that order.
    EXPECT_EQ(GetLE16(value.data() + 8), uint16_t(jpeg.size())) << "information bytes are little-endian";
    EXPECT_EQ(GetLE16(value.data() + 10), 0);
    EXPECT_EQ(GetLE16(value.data() + 12), 0);
    EXPECT_EQ(GetLE16(value.data() + 14), 200);
    EXPECT_EQ(GetLE16(value.data() + 16), 300);
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), value.begin() + 18)) << "the same JPEG";

    KNL_PictureHeader header;
    ASSERT_TRUE(GetPictureHeader(value.data(), value.size(), swap, &header));
    EXPECT_EQ(header.kind, KNL_PICTURE_KIND_JPEG);
    EXPECT_EQ(header.length, jpeg.size() + 10);
    EXPECT_EQ(FindJpegStart(value.data() + 8, header.length), 10u);

    Block back(PictureValueToDib(value.data(), value.size(), swap));
    ASSERT_TRUE(back);
    EXPECT_EQ(GetLE32(back.bytes() + 4), 300u);
    EXPECT_EQ(GetLE32(back.bytes() + 8), 200u);
    EXPECT_LE(Distance(PixelOf(back, 8, 8), {0xC0, 0x10, 0x10}), 24);
  }
}

TEST(PictureTest, HeaderRoundTripsAndItsLengthMustFitTheValue) {
  for (bool swap : {false, true}) {
    uint8_t bytes[8];
    PutPictureHeader(bytes, {20, 1234}, swap);
    EXPECT_EQ(bytes[swap ? 3 : 0], 20);
    KNL_PictureHeader h;
    EXPECT_TRUE(GetPictureHeader(bytes, 8 + 1234, swap, &h));
    EXPECT_EQ(h.kind, 20u);
    EXPECT_EQ(h.length, 1234u);
    EXPECT_TRUE(GetPictureHeader(bytes, 8 + 5000, swap, &h)) << "the value may hold more";
    EXPECT_FALSE(GetPictureHeader(bytes, 8 + 1233, swap, &h)) << "a length past the value's end";
    EXPECT_FALSE(GetPictureHeader(bytes, 7, swap, &h)) << "shorter than the header";
    // 8 + 0xFFFFFFFF wraps to 7 in 32 bits and would seem to fit into 100 bytes, so the length
    // check must not add that way.
    PutPictureHeader(bytes, {20, 0xFFFFFFFFu}, swap);
    EXPECT_FALSE(GetPictureHeader(bytes, 100, swap, &h));
  }
}

TEST(PictureTest, ValuesThatHoldNoDecodableJpegGiveNoBitmap) {
  Block dib = SampleBitmap(20, 20);
  std::vector<uint8_t> good;
  ASSERT_TRUE(MakePictureValue(dib.get(), 50, false, &good));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      {"another kind", [](std::vector<uint8_t>& v) { PutLE32(v.data(), 7); }},
      {"length 0", [](std::vector<uint8_t>& v) { PutLE32(v.data() + 4, 0); }},
      {"length past the end", [](std::vector<uint8_t>& v) { PutLE32(v.data() + 4, uint32_t(v.size())); }},
      {"shorter than the header", [](std::vector<uint8_t>& v) { v.resize(6); }},
      {"no start-of-image marker", [](std::vector<uint8_t>& v) {
         // Changes every D8 after the 8-byte header, so no FF D8 pair is left for the search to
         // find.
         for (size_t i = 8; i < v.size(); ++i) if (v[i] == 0xD8) v[i] = 0xD7;
       }},
      {"data cut before the frame", [](std::vector<uint8_t>& v) { v.resize(30); PutLE32(v.data() + 4, 22); }},
  };
  // Each change works on a fresh copy of the good value, which is itself shown to decode after the
  // loop.
  for (const Case& c : cases) {
    std::vector<uint8_t> value = good;
    c.change(value);
    EXPECT_FALSE(Block(PictureValueToDib(value.data(), value.size(), false))) << c.name;
  }
  EXPECT_TRUE(Block(PictureValueToDib(good.data(), good.size(), false)));
  EXPECT_FALSE(Block(PictureValueToDib(good.data(), good.size(), true))) << "read in the other byte order";
}

// The information bytes hold FF D8 when the JPEG's length ends in 0xD8FF;
// the JPEG is still found after them. Data stored without information bytes
// (raw JPEG) is found at its start.
TEST(PictureTest, JpegIsFoundBehindInformationBytesThatLookLikeAMarker) {
  std::vector<uint8_t> jpeg = SampleJpeg();
  // A JPEG length ending in 0xD8FF is stored low byte first and so reads FF D8. The search must
  // pass over it to offset 10. The 40 and 48 are the sample's height and width.
  std::vector<uint8_t> data = {0xFF, 0xD8, 0, 0, 0, 0, 40, 0, 48, 0};
  data.insert(data.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(FindJpegStart(data.data(), data.size()), 10u);
  Block dib(PictureDataToDib(data.data(), data.size()));
  ASSERT_TRUE(dib);
  EXPECT_EQ(GetLE32(dib.bytes() + 4), 48u);

  EXPECT_EQ(FindJpegStart(jpeg.data(), jpeg.size()), 0u);
  EXPECT_TRUE(Block(PictureDataToDib(jpeg.data(), jpeg.size())));

  // The pair stands at the very end with nothing after it, so it does not count as a start; the
  // search reports that by returning the full size.
  const uint8_t none[] = {1, 2, 0xFF, 0xD8};
  EXPECT_EQ(FindJpegStart(none, sizeof none), sizeof none);
  EXPECT_FALSE(Block(PictureDataToDib(none, sizeof none)));
}

// ---------------------------------------------------------------- re-entrancy

// Conversions keep their state in the call: several at once on different
// threads give what each gives alone.
TEST(PictureTest, ConversionsRunSideBySide) {
  constexpr int kThreads = 4;
  std::vector<Block> bitmaps;
  // Results made one at a time before any thread starts. The threads then only read them and the
  // bitmaps.
  std::vector<std::vector<uint8_t>> alone(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    bitmaps.push_back(SampleBitmap(40 + t * 13, 30 + t * 7));
    ASSERT_TRUE(DibToJpeg(bitmaps.back().get(), 60, &alone[size_t(t)]));
  }
  // Each thread counts in its own element, so no lock is needed. The counts are read only after
  // every thread has been joined.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads through the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> jpeg;
        if (!DibToJpeg(bitmaps[size_t(t)].get(), 60, &jpeg) || jpeg != alone[size_t(t)]) ++mismatches[size_t(t)];
        // This handle is held directly rather than in a Block, so each round has to free it
        // itself.
        plat::GlobalHandle back = JpegToDib(jpeg.data(), jpeg.size());
        if (!back || GetLE32(static_cast<uint8_t*>(plat::GlobalLock(back)) + 4) != uint32_t(40 + t * 13)) {
          ++mismatches[size_t(t)];
        }
        if (back) plat::GlobalFree(back);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

}  // namespace
