/*
 * Exercises the string class, the Windows-1252 case tables and the free functions that escape,
 * read and split text. S() turns a result into a std::string by its stored length, so text and
 * length are checked together. EscapeString and ReadQuotedLiteral are tested as a pair: Escaped()
 * produces a literal's body, ReadBack() quotes and reads it, and the original text must come out.
 * The two readers take their cursor by reference and move it, so their tests check both the value
 * and the place where reading stopped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel/base/cp1252.h"
#include "kernel/base/strings.h"

namespace {

std::string S(const KNL_String& s) { return std::string(s.c_str(), s.Length()); }

TEST(KNL_String, ConstructorsKeepTheInvariant) {
  KNL_String empty;
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_STREQ(empty.c_str(), "");

  // The cast selects the const char* constructor. A null source gives an empty string with a
  // one-byte buffer for the terminator, whereas the default constructor leaves Data() null.
  KNL_String fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull.Capacity(), 1u);
  EXPECT_EQ(fromNull.Length(), 0u);

  // Capacity includes the terminator, so room for 5 characters is reported as 6.
  KNL_String cap(5u);
  EXPECT_EQ(cap.Capacity(), 6u);
  EXPECT_EQ(cap.Length(), 0u);

  KNL_String fill(3u, 'x');
  EXPECT_EQ(S(fill), "xxx");

  // The bounded constructor never reads past n bytes, even without a NUL.
  char raw[4] = {'a', 'b', 'c', 'd'};
  KNL_String bounded(raw, 3);
  EXPECT_EQ(S(bounded), "abc");
  KNL_String shorter("ab", 10);
  EXPECT_EQ(S(shorter), "ab");

  KNL_String copy(bounded);
  EXPECT_EQ(copy.Capacity(), 4u);
  EXPECT_EQ(S(copy), "abc");
}

TEST(KNL_String, AssignAppendInsertDelete) {
  KNL_String s("hello");
  uint32_t cap = s.Capacity();
  s.AssignChars("abc", 3);
  EXPECT_EQ(s.Capacity(), cap) << "buffer kept when the text fits";
  EXPECT_EQ(S(s), "abc");
  s.AssignChars(nullptr, 2);
  EXPECT_EQ(S(s), "abc") << "a null source changes nothing";

  s.Append("def", 3);
  EXPECT_EQ(S(s), "abcdef");
  // Growth is exact here: six characters and the terminator make 7.
  EXPECT_EQ(s.Capacity(), 7u);
  s.AppendCString(nullptr);
  EXPECT_EQ(S(s), "abcdef");
  // The source lies in the buffer that the append may have to replace, so the old bytes must stay
  // readable until they are copied.
  s.Append(s.c_str(), 3);  // appending its own text
  EXPECT_EQ(S(s), "abcdefabc");

  // A position past the end is cut to the length, so the text lands after the ninth character.
  s.Insert("XY", 100);
  EXPECT_EQ(S(s), "abcdefabcXY");
  s.Insert("--", 0);
  EXPECT_EQ(S(s), "--abcdefabcXY");
  s.Insert("", 3);
  EXPECT_EQ(S(s), "--abcdefabcXY");

  s.Delete(0, 2);
  EXPECT_EQ(S(s), "abcdefabcXY");
  // Only two characters follow position 9, so the count of 100 is cut to 2.
  s.Delete(9, 100);
  EXPECT_EQ(S(s), "abcdefabc");
  s.Delete(50, 1);
  s.Delete(1, 0);
  EXPECT_EQ(S(s), "abcdefabc");
  s.Truncate(3);
  EXPECT_EQ(S(s), "abc");
  s.Truncate(10);
  EXPECT_EQ(S(s), "abc");
}

TEST(KNL_String, FindAndSubstrings) {
  KNL_String s("abcabc");
  EXPECT_EQ(s.Find("bc"), 1);
  EXPECT_EQ(s.Find("bc", 2), 4);
  EXPECT_EQ(s.Find("zz"), -1);
  KNL_String three("abc");
  EXPECT_EQ(three.Find("x", 100), -1);
  // The start is cut to the length, and an empty pattern matches there, at 3.
  EXPECT_EQ(three.Find("", 100), 3);

  KNL_String out;
  // The arguments are count 2, position 4 and 5 spare bytes; with the terminator that makes the
  // capacity of 8 checked below.
  s.SubString(&out, 2, 4, 5);
  EXPECT_EQ(S(out), "bc");
  EXPECT_EQ(out.Capacity(), 8u);
  s.SubString(&out, 100, 4);  // cut to the text
  EXPECT_EQ(S(out), "bc");
  s.SubString(&out, 3, 100);  // a position past the end gives nothing
  EXPECT_EQ(S(out), "");

  EXPECT_EQ(S(s.Left(2)), "ab");
  EXPECT_EQ(S(s.Left(99)), "abcabc");
  EXPECT_EQ(S(s.Right(2)), "bc");
  EXPECT_EQ(S(s.Right(99)), "abcabc");
  EXPECT_EQ(S(KNL_String::Concat("ab", 2, "cde", 2)), "abcd");
}

TEST(KNL_String, NumberText) {
  KNL_String s;
  s.AssignLong(-42);
  EXPECT_EQ(S(s), "-42");
  s.AppendULong(4294967295u);
  EXPECT_EQ(S(s), "-424294967295");
  // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
  // a signed long long literal.
  s.AssignI64(-9223372036854775807LL - 1);
  EXPECT_EQ(S(s), "-9223372036854775808");
  s.AssignU64(18446744073709551615ull);
  EXPECT_EQ(S(s), "18446744073709551615");
  s.AssignDouble(0.5);
  EXPECT_EQ(S(s), "0.5");
  s.AssignDouble(1e20);
  EXPECT_EQ(S(s), "1e+20");
}

TEST(KNL_String, XmlEscapeAndUtf8) {
  KNL_String s("a<b>&c");
  s.XmlEscape();
  EXPECT_EQ(S(s), "a&lt;b&gt;&amp;c");

  KNL_String u;
  u.AssignUTF8("\xC3\xA9", 2);
  EXPECT_EQ(S(u), "\xE9");
  u.AssignUTF8("caf\xC3\xA9");
  EXPECT_EQ(S(u), "caf\xE9");
  // A null source means the string's own text is converted in place: the pair C3 BC becomes the
  // single byte FC.
  KNL_String own("\xC3\xBC!");
  own.AssignUTF8(nullptr);
  EXPECT_EQ(S(own), "\xFC!");
  KNL_String small(2u);
  small.AssignUTF8("abcdef\xC3");  // a lead byte at the end is kept as it is
  EXPECT_EQ(S(small), "abcdef\xC3");
}

TEST(CompareNoCase, UsesTheEngineUpperCase) {
  EXPECT_EQ(KNL_String("Name").Compare("NAME"), 0);
  EXPECT_LT(KNL_String("a").Compare("B"), 0);
  EXPECT_GT(KNL_String("b").Compare("A"), 0);
  EXPECT_EQ(CompareNoCase("\xE9t\xE9", "\xC9T\xC9"), 0) << "accented letters fold too";
  EXPECT_EQ(CompareNoCase(nullptr, ""), 0);
  EXPECT_EQ(CompareNoCase("abcX", "ABCy", 3), 0);
  // As a signed char 0x80 would be -128 and sort below the letter; unsigned it is 128 and sorts
  // above.
  EXPECT_EQ(CompareNoCase("\x80", "a"), 1) << "bytes compare unsigned";
}

TEST(Cp1252, CaseTables) {
  struct Case { uint8_t lower, upper; };
  // Most pairs lie 0x20 apart, but 0xFF pairs with 0x9F, since 0xDF is a letter without a partner
  // here.
  for (Case c : {Case{'a', 'A'}, Case{'z', 'Z'}, Case{0xE9, 0xC9}, Case{0x9A, 0x8A}, Case{0x9C, 0x8C},
                 Case{0x9E, 0x8E}, Case{0xFF, 0x9F}, Case{0xE0, 0xC0}, Case{0xFE, 0xDE}}) {
    EXPECT_EQ(cp1252::ToUpper(c.lower), c.upper);
    EXPECT_EQ(cp1252::ToLower(c.upper), c.lower);
    EXPECT_TRUE(cp1252::IsAlpha(c.lower));
  }
  // These bytes have no case partner in the tables, so both directions must return them unchanged.
  for (uint8_t same : {uint8_t(0xF7), uint8_t(0xD7), uint8_t(0xDF), uint8_t(0xB5), uint8_t('1'), uint8_t(0x80)}) {
    EXPECT_EQ(cp1252::ToUpper(same), same);
    EXPECT_EQ(cp1252::ToLower(same), same);
  }
  EXPECT_FALSE(cp1252::IsAlpha(0xD7));
  EXPECT_EQ(cp1252::ToUpperAscii(0xE9), 0xE9);
  EXPECT_EQ(cp1252::ToUnicode(0x80), 0x20AC);
  EXPECT_EQ(cp1252::FromUnicode(0x20AC), 0x80);
  EXPECT_EQ(cp1252::FromUnicode(0x4E00), '?');
}

std::string Escaped(const char* text, bool forRegex) {
  // The unique_ptr frees the returned array. A null result is mapped to a marker, since a
  // std::string must not be built from null.
  std::unique_ptr<char[]> p(EscapeString(text, forRegex));
  return p ? std::string(p.get()) : std::string("<null>");
}

std::string ReadBack(const std::string& literalBody) {
  std::string quoted = "'" + literalBody + "'";
  const char* cursor = quoted.c_str();
  // The returned string belongs to the caller. The cursor points into quoted, which therefore has
  // to outlive the read.
  std::unique_ptr<KNL_String> value(ReadQuotedLiteral(cursor, quoted.c_str() + quoted.size()));
  EXPECT_EQ(cursor, quoted.c_str() + quoted.size()) << "cursor after the closing quote";
  return S(*value);
}

TEST(EscapeString, QuotesBackslashesAndPatterns) {
  EXPECT_EQ(Escaped("it's (a).", false), "it\\'s (a).");
  EXPECT_EQ(Escaped("it's (a).", true), "it\\'s \\(a\\)\\.");
  EXPECT_EQ(Escaped("a\\b", false), "a\\\\b");
  EXPECT_EQ(Escaped("^$|?*+[]{}", true), "\\^\\$\\|\\?\\*\\+\\[\\]\\{\\}");
  EXPECT_EQ(Escaped(nullptr, true), "<null>");
}

TEST(EscapeString, EscapedTextReadsBackExactly) {
  // These texts put quotes and backslashes at the ends and next to each other, where a wrongly
  // paired escape would end the literal early or late.
  for (const char* text : {"plain", "it's", "ends with \\", "\\'", "''", "\\\\", "a\\'b\\", ""}) {
    EXPECT_EQ(ReadBack(Escaped(text, false)), text) << text;
  }
}

TEST(EscapeString, TrailingBackslashCannotSwallowTheQuote) {
  // A value ending in a backslash, put into a statement: the literal must end
  // at its own closing quote, so the rest of the statement stays outside it.
  std::string stmt = "'" + Escaped("x\\", false) + "' OR '1'='1'";
  const char* cursor = stmt.c_str();
  std::unique_ptr<KNL_String> value(ReadQuotedLiteral(cursor, stmt.c_str() + stmt.size()));
  EXPECT_EQ(S(*value), "x\\");
  EXPECT_STREQ(cursor, " OR '1'='1'");
}

TEST(ReadQuotedLiteral, EscapesAndUnterminatedLiterals) {
  EXPECT_EQ(ReadBack("a\\'b"), "a'b");
  EXPECT_EQ(ReadBack("a\\.b"), "a\\.b") << "other escapes are kept for patterns";
  // With no closing quote, the final backslash has nothing to escape: it is kept, and the cursor
  // stops at the end instead of stepping past it.
  std::string open = "'never closed\\";
  const char* cursor = open.c_str();
  std::unique_ptr<KNL_String> value(ReadQuotedLiteral(cursor, open.c_str() + open.size()));
  EXPECT_EQ(S(*value), "never closed\\");
  EXPECT_EQ(cursor, open.c_str() + open.size());
}

TEST(ReadIdentifier, NamesAndBrackets) {
  struct Case { const char* text; const char* name; const char* rest; };
  // Leading blanks are skipped. Brackets are dropped and protect the blank inside them; a plain
  // name ends before the separator, which stays unread. An unclosed bracket takes everything up to
  // the end.
  for (Case c : {Case{"  [my table] where", "my table", " where"}, Case{"name.field", "name", ".field"},
                 Case{"\tabc,def", "abc", ",def"}, Case{"x>=1", "x", ">=1"}, Case{"[open", "open", ""},
                 Case{"", "", ""}, Case{"a:b", "a", ":b"}}) {
    const char* cursor = c.text;
    KNL_String name = ReadIdentifier(cursor, c.text + std::strlen(c.text));
    EXPECT_EQ(S(name), c.name) << c.text;
    EXPECT_STREQ(cursor, c.rest) << c.text;
  }
}

TEST(PathHelpers, SplitOnBothSeparators) {
  EXPECT_STREQ(FileNameOfPath("C:\\data\\Test.hdb"), "Test.hdb");
  EXPECT_STREQ(FileNameOfPath("/tmp/x/Test.hdb"), "Test.hdb");
  EXPECT_STREQ(FileNameOfPath("Test.hdb"), "Test.hdb");
  KNL_String out;
  ReplaceFileName("/tmp/x/Test.hdb", &out, "Test.dat");
  EXPECT_EQ(S(out), "/tmp/x/Test.dat");
  ReplaceFileName("C:\\db\\a.hdb", &out, "a.ind");
  EXPECT_EQ(S(out), "C:\\db\\a.ind");
  ReplaceFileName("a.hdb", &out, "b.dat");
  EXPECT_EQ(S(out), "b.dat");

  uint8_t pascal[300];
  std::string longText(400, 'q');
  // Byte 0 holds the length, so 255 is the most it can say, whatever the limit. The limit counts
  // characters without that byte: 2 stores "ab".
  ToPascalString(longText.c_str(), pascal, 1000);
  EXPECT_EQ(pascal[0], 255);
  ToPascalString("abc", pascal, 2);
  EXPECT_EQ(pascal[0], 2);
  EXPECT_EQ(pascal[1], 'a');
  EXPECT_EQ(pascal[2], 'b');
}

}  // namespace
