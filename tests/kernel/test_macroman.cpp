/*
 * Checks the byte conversions between the Mac and Windows character sets from three sides: chosen
 * pairs, the whole byte range, and buffers converted in place or by copy. The conversions must be
 * exact inverses, so text stored in one set and read back in the other loses nothing, even for
 * characters that only one set has.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kernel/base/macroman.h"

namespace {

// One row is asserted in both directions, so a code may stand only once in each column; `what`
// just labels a failure.
struct Pair {
  uint8_t mac;
  uint8_t windows;
  const char* what;
};

// Characters both sets have, and the pairings of codes the other set lacks.
const Pair kPairs[] = {
    {0x8E, 0xE9, "e acute"},
    {0x80, 0xC4, "A diaeresis"},
    {0x87, 0xE1, "a acute"},
    {0x9F, 0xFC, "u diaeresis"},
    {0xA7, 0xDF, "sharp s"},
    {0xA5, 0x95, "bullet"},
    {0xA9, 0xA9, "copyright"},
    {0xAA, 0x99, "trade mark"},
    {0xCA, 0xA0, "no-break space"},
    {0xCE, 0x8C, "OE"},
    {0xD2, 0x93, "left double quote"},
    {0xD9, 0x9F, "Y diaeresis"},
    {0xDB, 0xA4, "currency sign"},
    {0xD0, 0xAD, "en dash paired with the soft hyphen"},
    {0xDE, 0x80, "fi ligature paired with the euro sign"},
    {0xF0, 0x9D, "apple paired with an undefined code"},
    {0xF5, 0xA6, "dotless i paired with the broken bar"},
    {0xFF, 0xB9, "caron paired with superscript one"},
};

TEST(MacRomanTest, KnownCharactersConvertBothWays) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(macroman::MacToWindows(p.mac), p.windows);
    EXPECT_EQ(macroman::WindowsToMac(p.windows), p.mac);
  }
}

TEST(MacRomanTest, BytesBelow0x80PassUnchanged) {
  for (unsigned c = 0; c < 0x80; ++c) {
    EXPECT_EQ(macroman::MacToWindows(static_cast<uint8_t>(c)), c);
    EXPECT_EQ(macroman::WindowsToMac(static_cast<uint8_t>(c)), c);
  }
}

TEST(MacRomanTest, EveryHighByteRoundTripsAndTheTablesArePermutations) {
  std::set<uint8_t> toWindows, toMac;
  // The counter is wider than a byte: a uint8_t would wrap from 0xFF to 0 and never end the loop.
  for (unsigned c = 0x80; c < 0x100; ++c) {
    auto b = static_cast<uint8_t>(c);
    uint8_t w = macroman::MacToWindows(b);
    uint8_t m = macroman::WindowsToMac(b);
    EXPECT_GE(w, 0x80) << "a high byte stays high: " << c;
    EXPECT_GE(m, 0x80) << "a high byte stays high: " << c;
    EXPECT_EQ(macroman::WindowsToMac(w), b) << "Mac byte " << c;
    EXPECT_EQ(macroman::MacToWindows(m), b) << "Windows byte " << c;
    toWindows.insert(w);
    toMac.insert(m);
  }
  // 128 distinct results, all at least 0x80, fill the upper half exactly, so no two bytes share a
  // target.
  EXPECT_EQ(toWindows.size(), 128u);
  EXPECT_EQ(toMac.size(), 128u);
}

TEST(MacRomanTest, RangesConvertInPlaceAndByCopy) {
  const std::string windows = "caf\xE9 \x80 na\xEFve \xC4-\xFF!";
  std::string stored = windows;
  macroman::WindowsToMac(stored.data(), stored.size());
  EXPECT_EQ(stored, "caf\x8E \xDE na\x95ve \x80-\xD8!");

  // Sized beforehand, because the copying overload gets only a pointer and a length and cannot
  // grow the string.
  std::string copy(windows.size(), '\0');
  macroman::WindowsToMac(windows.data(), copy.data(), windows.size());
  EXPECT_EQ(copy, stored) << "the copy converts the same way";
  EXPECT_EQ(windows, "caf\xE9 \x80 na\xEFve \xC4-\xFF!") << "the source is untouched";

  macroman::MacToWindows(stored.data(), stored.size());
  EXPECT_EQ(stored, windows);

  // An empty range may come with a null pointer; nothing is asserted, the calls just have to
  // return.
  macroman::MacToWindows(nullptr, 0);
  macroman::WindowsToMac(nullptr, 0);
}

TEST(MacRomanTest, AllBytesOfABufferRoundTrip) {
  std::vector<uint8_t> bytes(512);
  // 7 is odd, so the 512 steps give each byte value exactly twice, wrapping at 256: i = 37 gives
  // 262, stored as 6.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> original = bytes;
  macroman::WindowsToMac(bytes.data(), bytes.size());
  // Without this, conversions that do nothing would pass the round trip.
  EXPECT_NE(bytes, original);
  macroman::MacToWindows(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, original);
}

}  // namespace
