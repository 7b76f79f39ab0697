// Value conversions of the toolkit and the text helpers of the menu program.
#include "menu/forms/convert.h"

#include <gtest/gtest.h>

#include <cmath>

#include "menu/text.h"

using forms::ConversionError;

// Checks how text turns into numbers, booleans and UTF-8 by comparing results with literal
// expected values. LeadingNumber reads as much of a number as the text starts with and yields 0
// for none, while ParseNumber accepts the whole text or returns an empty optional. IntVal, ToLong,
// ToSingle and ToBool report a value they cannot give by throwing ConversionError. The larger
// tests loop over a local table and stream the input into the message, so a failing row names
// itself.
TEST(Convert, LeadingNumber) {
  struct Case {
    std::string text;
    double value;
  };
  // Spaces inside the digits are skipped, so "1 2 3" reads as 123. Four hex digits form a signed
  // 16-bit value, so &hFFFF is -1, while &H10000 needs more bits and stays 65536.
  const Case cases[] = {
      {"", 0},        {"12", 12},          {"  12abc", 12},  {"1 2 3", 123},      {"\t-4.5x", -4.5},
      {"2.9", 2.9},   {".5", 0.5},         {"1e3", 1000},    {"1D2", 100},        {"1e", 1},
      {"abc", 0},     {"-", 0},            {"+7", 7},        {"&H1F", 31},        {"&hFFFF", -1},
      {"&O17", 15},   {"&H10000", 65536},  {"3,5", 3},       {"\n42", 42},        {"1.2.3", 1.2},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(forms::LeadingNumber(c.text), c.value) << c.text;
}

TEST(Convert, WholeTextNumbers) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  };
  // Spaces around the number are allowed, but a tab, an inner space or an exponent without digits
  // rejects the whole text.
  const Case cases[] = {
      {"12", true, 12},     {" -3.25 ", true, -3.25}, {"1e2", true, 100}, {".5", true, 0.5},
      {"", false, 0},       {" ", false, 0},          {"12a", false, 0},  {"two", false, 0},
      {"1e", false, 0},     {"--1", false, 0},        {"1 2", false, 0},  {"\t1", false, 0},
  };
  for (const Case& c : cases) {
    auto v = forms::ParseNumber(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
  }
}

TEST(Convert, IntValRoundsDownIntoSixteenBits) {
  EXPECT_EQ(forms::IntVal(""), 0);
  EXPECT_EQ(forms::IntVal("3000"), 3000);
  EXPECT_EQ(forms::IntVal("2.9"), 2);
  // Rounding goes toward minus infinity, not toward zero: -1.5 becomes -2.
  EXPECT_EQ(forms::IntVal("-1.5"), -2);
  EXPECT_EQ(forms::IntVal("32767"), 32767);
  EXPECT_EQ(forms::IntVal("-32768"), -32768);
  EXPECT_EQ(forms::IntVal("120 twips"), 120);
  // The first value past each end of -32768 to 32767 must throw instead of wrapping round.
  EXPECT_THROW(forms::IntVal("32768"), ConversionError);
  EXPECT_THROW(forms::IntVal("65535"), ConversionError);
  EXPECT_THROW(forms::IntVal("-32769"), ConversionError);
  EXPECT_THROW(forms::IntVal("1e400"), ConversionError);
}

TEST(Convert, LongSingleAndBoolean) {
  EXPECT_EQ(forms::ToLong("16777215"), 16777215);
  EXPECT_EQ(forms::ToLong("-2147483633"), -2147483633);
  EXPECT_EQ(forms::ToLong("2.5"), 2);  // halves go to the even number
  EXPECT_EQ(forms::ToLong("3.5"), 4);
  EXPECT_EQ(forms::ToLong(" 36 "), 36);
  EXPECT_THROW(forms::ToLong(""), ConversionError);
  EXPECT_THROW(forms::ToLong("red"), ConversionError);
  EXPECT_THROW(forms::ToLong("2147483648"), ConversionError);

  EXPECT_FLOAT_EQ(forms::ToSingle("240.5"), 240.5f);
  EXPECT_THROW(forms::ToSingle(""), ConversionError);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38.
  EXPECT_THROW(forms::ToSingle("1e39"), ConversionError);

  struct Case {
    std::string text;
    int value;  // -1: fails
  };
  // The words match in any case, and any nonzero number counts as true, so 2.5 gives 1.
  const Case cases[] = {{"True", 1}, {"true", 1}, {"TRUE", 1}, {"False", 0}, {"fAlSe", 0}, {" True ", 1},
                        {"0", 0},    {"1", 1},    {"-1", 1},   {"0.0", 0},   {"2.5", 1},   {"", -1},
                        {"yes", -1}, {"no", -1},  {"Tru", -1}};
  for (const Case& c : cases) {
    if (c.value < 0) {
      EXPECT_THROW(forms::ToBool(c.text), ConversionError) << c.text;
    } else {
      EXPECT_EQ(forms::ToBool(c.text), c.value == 1) << c.text;
    }
  }
}

TEST(Text, CharactersOfUtf8) {
  EXPECT_EQ(menu::CharCount("Start"), 5u);
  // The first letter takes two bytes, so these seven bytes count as six characters.
  EXPECT_EQ(menu::CharCount("\xC3\x84lter!"), 6u);
  EXPECT_EQ(menu::DropLastChar("MSGBOX(H\xC3\xA9)"), "MSGBOX(H\xC3\xA9");
  EXPECT_EQ(menu::DropLastChar("H\xC3\xA9"), "H");
  EXPECT_EQ(menu::DropLastChar(""), "");
  EXPECT_EQ(menu::TrimSpaces("  a\tb  "), "a\tb");
  EXPECT_EQ(menu::TrimSpaces("\ta "), "\ta");
  EXPECT_EQ(menu::Split("a||b|", "|"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(menu::ReplaceAll("{CD}\\x{CD}", "{CD}", "/m"), "/m\\x/m");
}

TEST(Text, DataTextIsUtf8OrWindowsLatin1) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  // The rejected rows are a lone Latin-1 byte, cut sequences, an overlong form, a surrogate and a
  // code point above U+10FFFF.
  const Case cases[] = {
      {"plain", true},           {"\xC3\xA9", true},        {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\xE9", false},           {"\xC3", false},           {"\xC0\xAF", false},    {"\xED\xA0\x80", false},
      {"\xE2\x82", false},       {"\xF5\x80\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(menu::IsValidUtf8(c.bytes), c.utf8) << c.bytes;
  EXPECT_EQ(menu::Cp1252ToUtf8("caf\xE9 \x80 \x85 \x9F \xA0\xFF"), "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\xA6 \xC5\xB8 \xC2\xA0\xC3\xBF");
  // Bytes that Windows-1252 leaves unassigned become the control characters of the same number, so
  // no input byte is lost.
  EXPECT_EQ(menu::Cp1252ToUtf8("\x81\x8D"), "\xC2\x81\xC2\x8D");
  EXPECT_EQ(menu::DecodeDataText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(menu::DecodeDataText("caf\xE9"), "caf\xC3\xA9");
}
