/*
 * Checks KNL_RegExpr as a search over single-byte text, where the language decides which letters
 * fold together and which bytes count as letters. A table of patterns and values covers the
 * syntax, then loops over byte values compare folding and letter classes with the code page's own
 * tables. The rest deals with patterns that fail, null and NUL input, repeated use of one object,
 * long values and backtracking that has to be cut off. The fixture supplies a bytewise language
 * and a code page language, and both exist only between SetUp and TearDown.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/base/cp1252.h"
#include "kernel/base/errors.h"
#include "kernel/base/language.h"
#include "kernel/fields/regex.h"

namespace {

// Shuts the languages down and starts them again for each test. The two pointers belong to the
// language registry, so an expression must not use them after TearDown.
class RegExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShutdownLanguages();
    InitLanguages();
    ascii_ = KNL_Language::Get("ASCII");
    french_ = KNL_Language::Get("French");
    // Many expected results rest on this difference between the two languages. A failed assertion
    // here keeps the test body from running at all.
    ASSERT_TRUE(ascii_->IsBytewise());
    ASSERT_FALSE(french_->IsBytewise());
  }
  void TearDown() override { ShutdownLanguages(); }

  const KNL_Language* Lang(bool french) const { return french ? french_ : ascii_; }

  // Writes a byte as a \xHH escape, so that 0x2A reaches the pattern as a literal star and not as
  // an operator, and 0x00 does not end the pattern text. The result is four characters and a NUL,
  // which fits the buffer.
  static std::string Escaped(uint8_t c) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", c);
    return text;
  }

  const KNL_Language* ascii_ = nullptr;
  const KNL_Language* french_ = nullptr;
};

// Inside the fixture the name Lang means the member function, which hides this enum, so tests pass
// the comparison with kFrench instead of the enum value.
enum Lang { kAscii, kFrench };
enum Case { kInsensitive, kSensitive };

// Pattern and value are NUL-terminated, so a row can't hold a NUL byte; those cases have tests of
// their own.
struct SearchCase {
  const char* pattern;
  const char* value;
  Case caseOption;
  Lang language;
  bool found;
};

// "^" also matches after a line feed, while "." does not match the line feed itself. When adding
// rows, note that a C++ hex escape takes in each hex digit that follows: a byte escape followed by
// a digit or a letter from a to f needs the literal split in two.
const SearchCase kSearches[] = {
    // Anywhere in the value; anchors and the usual operators.
    {"^a.c$", "ABC", kInsensitive, kAscii, true},
    {"^a.c$", "ABC", kSensitive, kAscii, false},
    {"^a.c$", "abc", kSensitive, kAscii, true},
    {"b.d", "abcd", kSensitive, kAscii, true},
    {"abc", "xxabcxx", kSensitive, kAscii, true},
    {"^abc", "xabc", kSensitive, kAscii, false},
    {"abc$", "abcx", kSensitive, kAscii, false},
    {"^b", "a\nb", kSensitive, kAscii, true},
    {"a.b", "a\nb", kSensitive, kAscii, false},
    {"a{2,3}b", "xaab", kSensitive, kAscii, true},
    {"^a{2,3}b", "ab", kSensitive, kAscii, false},
    {"^a{2,3}b", "aaaab", kSensitive, kAscii, false},
    {"(ab)+c", "ababc", kSensitive, kAscii, true},
    {"red|green", "a green door", kSensitive, kAscii, true},
    {"red|green", "a blue door", kSensitive, kAscii, false},
    {"\\.", "a.b", kSensitive, kAscii, true},
    {"\\.", "ab", kSensitive, kAscii, false},
    {"[^0-9]", "123", kSensitive, kAscii, false},
    {"[[:digit:]]+", "abc123", kSensitive, kAscii, true},
    {"[[:digit:]]", "abc", kSensitive, kAscii, false},
    {"[[:space:]]", "a\tb", kSensitive, kAscii, true},
    {"\\s\\d", "x 5", kSensitive, kAscii, true},
    {"\\bcat\\b", "concatenate", kSensitive, kAscii, false},
    {"\\bcat\\b", "a cat here", kSensitive, kAscii, true},
    {"x*", "", kSensitive, kAscii, true},
    {"a", "", kSensitive, kAscii, false},
    {"", "anything", kSensitive, kAscii, true},
    // Inline options win over the condition's option.
    {"(?i)abc", "ABC", kSensitive, kAscii, true},
    {"(?-i)abc", "ABC", kInsensitive, kAscii, false},
    {"(?i:ab)C", "ABC", kSensitive, kAscii, true},
    {"(?i:ab)C", "ABc", kSensitive, kAscii, false},
    {"(?:ab){2}", "abab", kSensitive, kAscii, true},
    {"(?x) a b c ", "abc", kSensitive, kAscii, true},
    // Bytes 0x80-0xFF are characters of their own.
    {"caf\xE9", "un caf\xE9 noir", kSensitive, kAscii, true},
    {"^caf.$", "caf\xE9", kSensitive, kAscii, true},
    {"\\xE9", "caf\xE9", kSensitive, kAscii, true},
    {"[\xE0-\xFF]", "caf\xE9", kSensitive, kAscii, true},
    {"[\xE0-\xFF]", "cafe", kSensitive, kAscii, false},
    {"\xFF+$", "ab\xFF\xFF", kSensitive, kAscii, true},
    // Accented letters fold for a language of the code page, not for "ASCII".
    {"caf\xE9", "CAF\xC9", kInsensitive, kFrench, true},
    {"caf\xE9", "CAF\xC9", kInsensitive, kAscii, false},
    {"caf\xE9", "CAF\xC9", kSensitive, kFrench, false},
    {"CAF\xC9", "caf\xE9", kInsensitive, kFrench, true},
    {"caf\xE9", "CAF\xE9", kInsensitive, kAscii, true},
    {"\\xE9", "\xC9", kInsensitive, kFrench, true},
    {"[\xE0-\xFE]", "\xC9", kInsensitive, kFrench, true},
    {"[\xE0-\xFE]", "\xC9", kInsensitive, kAscii, false},
    {"\xFF", "\x9F", kInsensitive, kFrench, true},   // y diaeresis
    {"\x9A", "\x8A", kInsensitive, kFrench, true},   // s caron
    {"\x9C", "\x8C", kInsensitive, kFrench, true},   // oe
    {"\xD7", "\xF7", kInsensitive, kFrench, false},  // multiplication and division signs
    {"\xDF", "ss", kInsensitive, kFrench, false},    // sharp s is one letter
    {"[[:upper:]]", "a", kInsensitive, kAscii, true},
    {"[[:upper:]]", "a", kSensitive, kAscii, false},
    {"[[:lower:]]", "\xC9", kInsensitive, kFrench, true},
    // Classes count the accented letters only for a language of the code page.
    {"[[:alpha:]]", "\xE9", kSensitive, kFrench, true},
    {"[[:alpha:]]", "\xE9", kSensitive, kAscii, false},
    {"^\\w+$", "na\xEFve", kSensitive, kFrench, true},
    {"^\\w+$", "na\xEFve", kSensitive, kAscii, false},
    {"\\W", "\xE9", kSensitive, kFrench, false},
    {"\\d", "\xB2", kSensitive, kFrench, false},  // superscript two is no digit
    {"\\w", "\xD7", kSensitive, kFrench, false},
    // Escape letters keep their meaning under case-insensitive matching.
    {"\\w+", "ABC", kInsensitive, kFrench, true},
    {"\\W", "ABC", kInsensitive, kFrench, false},
    {"\\D", "123", kInsensitive, kAscii, false},
    {"\\S", "   ", kInsensitive, kAscii, false},
    {"[[:alpha:]]{3}", "A\xC9Z", kInsensitive, kFrench, true},
    // Binary-ish values.
    {"\\x01\\xFF", "\x7F\x01\xFF\x02", kSensitive, kAscii, true},
    {"^[\\x01-\\x1F]+$", "\x01\x02\x1F", kSensitive, kAscii, true},
    {"[[:cntrl:]]", "\x80\x81\xA0", kSensitive, kFrench, false},
};

TEST_F(RegExprTest, PatternsAreFoundAnywhereInTheValue) {
  for (const SearchCase& c : kSearches) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' value '" + c.value + "'" +
                 (c.caseOption == kSensitive ? " case-sensitive" : " case-insensitive") +
                 (c.language == kFrench ? " French" : " ASCII"));
    KNL_RegExpr expr(c.pattern, c.caseOption == kSensitive, Lang(c.language == kFrench));
    EXPECT_EQ(expr.Search(c.value), c.found);
    EXPECT_EQ(expr.IsCaseSensitive(), c.caseOption == kSensitive);
  }
}

// Folding follows the language's case table byte for byte: a one-character
// pattern matches a one-byte value exactly when the table maps both to the
// same byte (case-insensitive) or when they are the same byte.
TEST_F(RegExprTest, FoldingAgreesWithTheLanguagesCaseTable) {
  // Tries each pair of byte values for two languages and two case options, 262144 searches in
  // total. The pattern is compiled once per first byte and reused for the 256 values.
  for (bool french : {false, true}) {
    uint8_t table[256];
    BuildRegexCaseTable(Lang(french), table);
    for (bool sensitive : {false, true}) {
      for (unsigned a = 0; a < 256; ++a) {
        KNL_RegExpr expr(Escaped(static_cast<uint8_t>(a)).c_str(), sensitive, Lang(french));
        for (unsigned b = 0; b < 256; ++b) {
          uint8_t value = static_cast<uint8_t>(b);
          // For example 0xE9 and 0xC9 share a table entry in French and must match without case,
          // but stay apart in ASCII.
          bool expected = sensitive ? a == b : table[a] == table[b];
          // The explicit length of 1 makes byte 0 a one-character value; as a NUL-terminated text
          // it would be empty.
          ASSERT_EQ(expr.Search(&value, 1), expected)
              << (french ? "French" : "ASCII") << (sensitive ? " sensitive " : " insensitive ") << a << " vs " << b;
        }
      }
    }
  }
}

TEST_F(RegExprTest, LetterClassesFollowTheLanguage) {
  for (bool french : {false, true}) {
    KNL_RegExpr alpha("[[:alpha:]]", true, Lang(french));
    KNL_RegExpr word("\\w", true, Lang(french));
    for (unsigned c = 1; c < 256; ++c) {
      auto b = static_cast<uint8_t>(c);
      // Setting bit 0x20 turns a capital into its small letter, 0x41 into 0x61, so one range test
      // covers both cases. Bytes from 0x80 up stay above 'z' and are no letters here.
      bool letter = french ? cp1252::IsAlpha(b) : ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
      bool isWord = letter || cp1252::IsDigit(b) || b == '_';
      EXPECT_EQ(alpha.Search(&b, 1), letter) << (french ? "French " : "ASCII ") << c;
      EXPECT_EQ(word.Search(&b, 1), isWord) << (french ? "French " : "ASCII ") << c;
    }
  }
}

// The constructor itself has to throw, before any search. Both case options are tried because the
// error must not depend on them.
TEST_F(RegExprTest, PatternsThatDoNotCompileThrow305) {
  const char* bad[] = {"(", "(abc", "abc)", "[abc", "*a", "+", "\\", "[z-a]", "x(?",
                       "(?<", "(?z)", "[[:alpha:]"};
  for (const char* pattern : bad) {
    for (bool sensitive : {false, true}) {
      SCOPED_TRACE(pattern);
      try {
        KNL_RegExpr expr(pattern, sensitive, french_);
        ADD_FAILURE() << "compiled";
      } catch (const xKNL_Exception& e) {
        EXPECT_EQ(e.GetCode(), KNL_ERR_PARSER);
      }
    }
  }
}

TEST_F(RegExprTest, NullTextNeverMatchesAndNullPatternMatchesEverything) {
  // The language is null as well, so the expression has to work without one.
  KNL_RegExpr any(nullptr, false, nullptr);
  EXPECT_TRUE(any.Search(""));
  EXPECT_TRUE(any.Search("abc"));
  EXPECT_FALSE(any.Search(nullptr));
  // Pointer and length together describe a value, so a length of 0 is an empty text even at a null
  // pointer. Without a length, null means there is no value to search.
  EXPECT_TRUE(any.Search(nullptr, 0)) << "an empty range is an empty value";
}

TEST_F(RegExprTest, NulBytesCountOnlyWithAnExplicitLength) {
  // The array has no terminator of its own, so sizeof gives exactly the three bytes that count.
  // The one-argument search stops at the NUL in the middle and never sees the "b".
  const char value[] = {'a', '\0', 'b'};
  KNL_RegExpr expr("b", true, ascii_);
  EXPECT_TRUE(expr.Search(value, sizeof value));
  EXPECT_FALSE(expr.Search(value)) << "a NUL-terminated text ends at its NUL";

  const char pattern[] = {'a', '\0', 'b'};
  KNL_RegExpr withNul(pattern, sizeof pattern, true, ascii_);
  EXPECT_TRUE(withNul.Search(value, sizeof value));
  // If the pattern were cut or its NUL dropped, "ab" would match.
  EXPECT_FALSE(withNul.Search("ab", 2));
}

// One compiled pattern serves a whole table scan: every search is
// independent of the ones before it.
TEST_F(RegExprTest, OneCompiledPatternSearchesManyValues) {
  // The final letter is optional and folds in French, so "CAB\xC9" matches, but at least one
  // letter from a to c must come first, so the accented letter alone does not.
  KNL_RegExpr expr("^[a-c]+\xE9?$", false, french_);
  const struct {
    const char* value;
    bool found;
  } values[] = {{"abc", true}, {"abcd", false}, {"CAB\xC9", true}, {"", false}, {"ab\xE9", true}, {"\xE9", false},
                {"ccc", true}};
  // Matches and misses alternate over many rounds, so anything a search left behind in the object
  // would change a later answer.
  for (int round = 0; round < 50; ++round) {
    for (const auto& v : values) ASSERT_EQ(expr.Search(v.value), v.found) << v.value << " round " << round;
  }
}

TEST_F(RegExprTest, LongValues) {
  // One mebibyte of "x" whose last five bytes become "NEEDL". The tail pattern must reach the very
  // end, and the absent letter forces a search of the whole value.
  std::string value(1 << 20, 'x');
  value.replace(value.size() - 5, 5, "NEEDL");
  KNL_RegExpr tail("needl$", false, ascii_);
  EXPECT_TRUE(tail.Search(value.data(), value.size()));
  KNL_RegExpr start("^x{1000}", true, ascii_);
  EXPECT_TRUE(start.Search(value.data(), value.size()));
  KNL_RegExpr absent("y", true, ascii_);
  EXPECT_FALSE(absent.Search(value.data(), value.size()));
  // The first ".*" runs to the end of the value and then has to give characters back until "E" and
  // "L" fit.
  KNL_RegExpr greedy("x.*E.*L", true, ascii_);
  EXPECT_TRUE(greedy.Search(value.data(), value.size()));
}

// A pattern that backtracks without end over a value stops with an error
// instead of hanging the search.
TEST_F(RegExprTest, RunawayBacktrackingStopsWith305) {
  // The final "b" makes the match impossible, but only after each way to split the a's into ones
  // and twos has failed. Five a's already have 8 ways, and the number grows like the Fibonacci
  // numbers, so 4000 can't be searched out.
  std::string value(4000, 'a');
  value += 'b';
  KNL_RegExpr expr("^(a|aa)+$", true, ascii_);
  try {
    expr.Search(value.data(), value.size());
    ADD_FAILURE() << "searched to the end";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), KNL_ERR_PARSER);
  }
  // The error belongs to that one search; the compiled pattern must stay usable after it.
  EXPECT_TRUE(expr.Search("aaaa")) << "the pattern still serves other values";
}

}  // namespace
