// Formula text to value: the operators and their precedence, NULL rules,
// every function of the language, parse errors with their codes and
// positions, integer arithmetic at its limits, and the lengths that the
// nodes report against the texts they write.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "objects/formula.h"

namespace {

// Both values are negative so that 0, the default of TextCase::special, can mean an ordinary text.
// The two differ in kind: a NULL has a tree that evaluates to NULL, while the other has nothing to
// evaluate.
constexpr int kNull = -1;  // expected: the value is NULL
constexpr int kNoTree = -2;  // expected: no tree at all

// A parse error fills only code and position; otherwise code stays 0 and either noTree is set or
// isNull and text are. Check code first, since the defaults of the other members look like an
// empty, non-NULL text.
struct Outcome {
  int code = 0;          // parse error code (0: none)
  int position = -1;     // its position (-1: an error without one)
  bool noTree = false;
  bool isNull = false;
  std::string text;
};

// The parser gets no base object, so a formula has no fields to read and a bare name such as
// "unknown" yields no tree. The whole path is run here, from text to tree to value, and each way
// it can end is kept apart in the Outcome.
Outcome Evaluate(const std::string& formula) {
  Outcome out;
  ENT_MethodParser parser(nullptr);
  std::unique_ptr<ENT_Item> root;
  try {
    root.reset(parser.Parse(formula.c_str(), static_cast<uint32_t>(formula.size())));
  } catch (const xENT_ParserError& e) {
    out.code = e.GetCode();
    out.position = e.GetPosition();
    return out;
  } catch (const xKNL_Exception& e) {
    out.code = e.GetCode();
    return out;
  }
  if (!root) {
    out.noTree = true;
    return out;
  }
  std::vector<char> buffer(4096);
  // GetText returns the end of what it wrote. The text is taken by that length and not up to a
  // zero byte, and IsNull is asked only now because it answers for the evaluation just made.
  char* end = root->GetText(0, buffer.data(), static_cast<uint32_t>(buffer.size()));
  out.isNull = root->IsNull();
  out.text.assign(buffer.data(), static_cast<size_t>(end - buffer.data()));
  return out;
}

struct TextCase {
  const char* formula;
  const char* text;  // expected text; null with `special`
  int special = 0;   // kNull, kNoTree
};

// Formula -> text of the value.
const TextCase kTextCases[] = {
    // operators and precedence
    {"3 + 4", "7"}, {"1/3", "0.3333333333333333"}, {"7 / 2", "3.5"}, {"2 + 3 * 4", "14"},
    {"(2 + 3) * 4", "20"}, {"-2 * 3", "-6"}, {"- -2", "2"}, {"-0", "0"}, {"10 - 2 - 3", "5"},
    {"7 % 3", "1"}, {"-7 % 3", "-1"}, {"5 / 0", "0"}, {"7 % 0", "0"}, {"1 << 4", "16"}, {"-16 >> 2", "-4"},
    {"1 + 2 << 1", "6"}, {"1e5 + 1", "100000"}, {"0x10", "0"}, {"1.2.3", "1.2"}, {".5 * 2", "1"},
    // comparisons and logic
    {"1 < 2", "1"}, {"2 <= 1", "0"}, {"2 >= 2", "1"}, {"1 <> 2", "1"}, {"1 != 1", "0"}, {"3 > 2", "1"},
    {"'abc' < 'abd'", "1"}, {"'B' < 'a'", "1"}, {"'ab' < 'abc'", "1"}, {"'a' = 'a'", "1"}, {"LEFT('some', 4) = 'Some'", "0"}, {"CONCAT('some') = 'Some'", "0"},
    {"NOT 0", "1"}, {"NOT 1 = 0", "1"}, {"NOT (1 = 0)", "1"}, {"NOT 2 + 3", "0"},
    {"1 AND 0", "0"}, {"1 AND 2 AND 3", "1"}, {"0 OR 0 OR 5", "1"}, {"0 OR 0", "0"},
    {"1 = 1 = 0", "1"}, {"1 + 2 )", "3"}, {"1 + 2 3", "3"}, {"1 ! 2", "1"}, {"1 + 2 ; 5", "3"},
    {"0 NOT 1", "0"}, {"5 NOT 0", "1"},
    {"ROUND() IS NULL", "1"}, {"1 IS NULL", "0"}, {"1 IS NOT NULL", "1"}, {"1 = 2 IS NULL", "0"},
    {"[or]", "0"}, {"", nullptr, kNoTree}, {"#", nullptr, kNoTree}, {"unknown", nullptr, kNoTree},
    // NULL rules
    {"+5", nullptr, kNull}, {"ROUND()", nullptr, kNull}, {"ROUND() AND 1", "0"}, {"NOT ROUND()", nullptr, kNull},
    {"IF(ROUND(), 1, 2)", nullptr, kNull}, {"IFNULL(ROUND(), 0)", "0"}, {"IFNULL(3, 0)", "3"},
    {"IF(1, 'a', 'b')", "a"}, {"IF(0, 'a', 'b')", "b"}, {"ROUND() + 1", nullptr, kNull}, {"1 + ROUND()", nullptr, kNull},
    {"ROUND() < 1", nullptr, kNull}, {"1 < ROUND()", nullptr, kNull}, {"- ROUND()", nullptr, kNull},
    // constants
    {"'017' + 0", "17"}, {"'it\\'s'", "it's"}, {"1000000", "1e+06"}, {"1.5", "1.5"},
    // numbers
    {"ABS(-3)", "3"}, {"ABS(-2.5)", "2.5"}, {"SIGN(0)", "1"}, {"SIGN(-0.5)", "1"}, {"SIGN(-1)", "-1"},
    {"SQUARE(3)", "9"}, {"SQRT(16)", "4"}, {"SQRT(-1)", nullptr, kNull}, {"POW(2, 10)", "1024"},
    {"POW(0, 2)", nullptr, kNull}, {"EXP(0)", "1"}, {"LOG(1)", "0"}, {"LOG(0)", nullptr, kNull},
    {"LOG10(1000)", "3"}, {"LOG10(-1)", nullptr, kNull}, {"CEILING(1.2)", "2"}, {"FLOOR(-1.2)", "-2"},
    {"ROUND(2.5)", "3"}, {"ROUND(-2.5)", "-2"}, {"ROUND(1234.5678, 2)", "1234.57"}, {"ROUND(1234, -2)", "1200"},
    {"TRUNCATE(-1.5)", "-2"}, {"TRUNCATE(1.99, 1)", "1.9"}, {"ROUND(1.5, ROUND())", nullptr, kNull},
    {"RADIANS(180)", "3.141592653589793"}, {"SIN(0)", "0"}, {"sin(0)", "0"}, {"[SIN](0)", "0"}, {"COS(0)", "1"},
    {"TAN(0)", "0"}, {"ASIN(1) * 2", "3.141592653589793"}, {"ACOS(1)", "0"}, {"ATAN(1) * 4", "3.141592653589793"},
    {"SINH(0)", "0"}, {"COSH(0)", "1"}, {"TANH(0)", "0"},
    // dates and times (month/day/year text)
    {"TO_DAYS('01/01/2000')", "730485"}, {"FROM_DAYS(730485)", "01/01/2000"}, {"FROM_DAYS(10)", "00/00/0000"},
    {"TO_DAYS(FROM_DAYS(800000))", "800000"}, {"WEEKDAY('01/01/2000')", "5"}, {"DAYOFWEEK('01/01/2000')", "7"},
    {"WEEK('01/01/2000')", "0"}, {"WEEK('01/02/2000')", "1"}, {"WEEK('01/03/2000', 1)", "1"},
    {"WEEK('01/03/2000', ROUND())", nullptr, kNull}, {"QUARTER('11/05/2000')", "4"},
    {"DAYOFYEAR('12/31/2000')", "366"}, {"YEAR('03/04/1999')", "1999"}, {"MONTH('03/04/1999')", "3"},
    {"DAYOFMONTH('03/04/1999')", "4"}, {"YEAR(ROUND())", nullptr, kNull}, {"HOUR('10:20:30')", "10"},
    {"MINUTE('10:20:30')", "20"}, {"SECOND('10:20:30')", "30"}, {"TIME_TO_SEC('01:01:01')", "3661"},
    {"SEC_TO_TIME(3661)", "01:01:01"}, {"SEC_TO_TIME(-59)", "-00:00:59"}, {"SEC_TO_TIME(360000)", "100:00:00"},
    {"PERIOD_ADD(9801, 2)", "199803"}, {"PERIOD_DIFF(9802, 199703)", "11"}, {"PERIOD_ADD(0, 5)", "0"},
    {"PERIOD_ADD(ROUND(), 5)", nullptr, kNull},
    // strings
    {"CONCAT('ab', 12)", "ab12"}, {"CONCAT('a', ROUND(), 'b')", nullptr, kNull}, {"CONCAT()", nullptr, kNull},
    {"CONCAT('1', '2') + 0", "12"}, {"HEAD('aabbc', 'a')", "aa"}, {"HEAD('aabbc', NOT 'b')", "aa"},
    {"TAIL('aabbc', 'a')", "bbc"}, {"TAIL('aabbc', NOT 'c')", "c"}, {"LEFT('abc', -1)", ""},
    {"LEFT('abc', 2)", "ab"}, {"RIGHT('abcdef', 2)", "ef"}, {"LEFT('abc', ROUND())", nullptr, kNull},
    {"SUBSTR('abcdef', 3)", "cdef"}, {"SUBSTR('abcdef', 3, 2)", "cd"}, {"SUBSTR('abc', 5)", ""},
    {"SUBSTR('abc', 0)", ""}, {"SUBSTR('abc', 1, ROUND())", nullptr, kNull},
    {"INSERT('abcd', 2, 2, 'XYZ')", "aXYbcd"}, {"INSERT('abc', 9, 1, 'X')", "abc"},
    {"LOWER('AbC')", "abc"}, {"UPPER('aBc')", "ABC"}, {"LPAD('7', 3, '0')", "007"}, {"RPAD('ab', 5, 'xy')", "abxyx"},
    {"LPAD('abcd', 2, '0')", "abcd"}, {"LPAD('a', 0, '0')", ""}, {"RPAD('a', 3, '')", "a"},
    {"LTRIM('  a ')", "a "}, {"RTRIM(' a  ')", " a"}, {"TRIM('  a b  ')", "a b"}, {"TRIM('\ta ')", "\ta"},
    {"LPAD('ab', 9, 'xyz')", "xyzxyzxab"}, {"RPAD('ab', 10, 'xyz')", "abxyzxyzxy"}, {"LPAD('ab', 3, 'xyz')", "xab"},
    {"REPEAT('abc', 7)", "abcabcabcabcabcabcabc"}, {"REPEAT('x', 5)", "xxxxx"}, {"REPEAT('ab', -2)", ""},
    {"REPEAT('ab', 3)", "ababab"}, {"REPEAT('ab', 0)", ""}, {"REPLACE('aaa', 'aa', 'b')", "ba"},
    {"REPLACE('abc', 'x', 'y')", "abc"}, {"REPLACE('abc', '', 'y')", "abc"}, {"REPLACE('abcb', 'b', 'XY')", "aXYcXY"},
    {"REVERSE('abc')", "cba"}, {"SPACE(3)", "   "}, {"SPACE(-1)", ""}, {"SPACE(ROUND())", nullptr, kNull},
    {"LENGTH('abc')", "3"}, {"LENGTH(12.5)", "4"}, {"LOCATE('b', 'abcb')", "2"}, {"LOCATE('b', 'abcb', 3)", "4"},
    {"LOCATE('b', 'abc', -1)", "0"}, {"LOCATE('x', 'abc')", "0"}, {"LOCATE('b', 'abc', 99)", "0"},
    {"LOCATE('', 'abc', 4)", "4"}, {"STRSPN('aabc', 'ab')", "3"}, {"STRCSPN('aabc', 'c')", "3"},
    {"DECODE(ENCODE('secret text!', 'k'), 'k')", "secret text!"}, {"ENCODE('abc', '')", nullptr, kNull},
    {"RIGHT(ENCODE('12345678tail', 'key'), 4)", "tail"},
};

// In the table, ROUND() without arguments serves as the source of NULL. Text left over after a
// complete expression is dropped: "1 + 2 3" gives 3, and "1 = 1 = 0" gives 1 because comparisons
// do not chain. NOT binds looser than a comparison, so "NOT 1 = 0" is NOT (1 = 0), which is 1.
// Division and remainder by zero give 0, not NULL.
TEST(FormulaTest, FormulaTextGivesItsValue) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.formula);
    const Outcome out = Evaluate(c.formula);
    ASSERT_EQ(out.code, 0);
    if (c.special == kNoTree) {
      EXPECT_TRUE(out.noTree);
      continue;
    }
    ASSERT_FALSE(out.noTree);
    if (c.special == kNull) {
      EXPECT_TRUE(out.isNull);
      // A NULL must write nothing, so a caller who looks at the text alone sees an empty string;
      // only IsNull tells the two apart.
      EXPECT_EQ(out.text, "");
    } else {
      EXPECT_FALSE(out.isNull);
      EXPECT_EQ(out.text, c.text);
    }
  }
}

struct ErrorCase {
  const char* formula;
  int code;
  int position;  // -1: no position
};

// Positions count characters from the start of the formula. Text that breaks off fails at its
// length, as "ROUND(1" does at 7, and in "LEFT('a' 1)" the error is placed at 10, just past the 1
// that stands where a comma should. A changed tokenizer can shift these numbers even when the
// codes stay the same.
const ErrorCase kErrorCases[] = {
    {"(1 + 2", 608, 6}, {"FOO(1)", 608, 4}, {"SQR(4)", 608, 4}, {"LEFT()", 619, 6}, {"LEFT('a' 1)", 618, 10},
    {"LEFT('a', 1, 2)", 608, 12}, {"1 IS 2", 606, 6}, {"1 IS NOT 2", 606, 10}, {"1 = NULL", 604, -1},
    {"unknown = 1", 604, -1}, {"1 < ", 604, -1}, {"ROUND(1", 618, 7}, {"CONCAT('a'", 608, 10},
    {"CONCAT('a' 'b')", 618, 14}, {"(1 # 2)", 608, 3}, {"ABS(1, 2)", 608, 6}, {"IF(1, 2)", 619, 8},
};

TEST(FormulaTest, MalformedTextFailsWithItsCodeAndPosition) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.formula);
    const Outcome out = Evaluate(c.formula);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.position, c.position);
  }
}

TEST(FormulaTest, DeepNestingFailsInsteadOfOverflowingTheStack) {
  // Each unit leads the parser into itself by another route: parentheses, the unary minus and
  // function arguments. The parentheses are left open, so the parser has to give up on the way in,
  // before it could notice a missing close.
  for (const char* unit : {"(", "-", "ABS("}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += unit;
    text += "1";
    const Outcome out = Evaluate(text);
    EXPECT_EQ(out.code, ENT_ERR_WRONG_EXPRESSION) << unit;
  }
  // The limit must still leave room for reasonable formulas: 100 levels have to parse and give
  // their value.
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "(";
  fine += "1";
  for (int i = 0; i < 100; ++i) fine += ")";
  EXPECT_EQ(Evaluate(fine).text, "1");
}

// The formula's root asked in the integer forms.
struct IntCase {
  const char* formula;
  // The two forms are evaluated separately, each in its own width, so the 32-bit result need not
  // be the low half of the 64-bit one.
  int64_t asLong;
  int64_t asLLong;
};

// In the 32-bit form operands are first clamped and the arithmetic then wraps: 3037000500 becomes
// 2147483647, whose square leaves 1 in the low 32 bits. Shift counts there are taken modulo 32, so
// "1 << 33" shifts by 1 and gives 2, while the 64-bit form gives 0 for a count of 64 or more. Text
// constants differ too: '017' is decimal 17 in the first form and octal 15 in the second.
const IntCase kIntCases[] = {
    {"-2147483648 / -1", INT32_MIN, 2147483648LL},
    {"-2147483648 % -1", 0, 0},
    {"-9223372036854775808 / -1", INT32_MIN, INT64_MIN},
    {"-9223372036854775808 % -1", 0, 0},
    {"2147483647 + 1", INT32_MIN, 2147483648LL},
    {"9223372036854775807 + 1", INT32_MIN, INT64_MIN},
    {"-9223372036854775808 - 1", INT32_MAX, INT64_MAX},
    {"3037000500 * 3037000500", 1, static_cast<int64_t>(3037000500ULL * 3037000500ULL)},
    {"1 << 33", 2, 8589934592LL},
    {"1 << 64", 1, 0},
    {"1 << 255", INT32_MIN, 0},
    {"-8 >> 70", -1, -1},
    {"8 >> 300", 0, 0},
    {"1 << 63", INT32_MIN, INT64_MIN},
    {"ABS(-2147483648)", INT32_MIN, 2147483648LL},
    {"ABS(-9223372036854775808)", INT32_MIN, INT64_MIN},
    {"SQUARE(65536)", 0, 4294967296LL},
    {"1e300", INT32_MAX, INT64_MAX},
    {"-1e300", INT32_MIN, INT64_MIN},
    {"ACOS(2)", 0, 0},
    {"'99999999999999999999' + 0", INT32_MAX, INT64_MAX},
    {"'017'", 17, 15},
    {"'0x1F'", 0, 31},
    {"SIGN(-9223372036854775808)", -1, -1},
    {"ROUND(-9223372036854775808)", INT32_MIN, INT64_MIN},
};

TEST(FormulaTest, IntegerArithmeticWrapsAndNeverTraps) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.formula);
    ENT_MethodParser parser(nullptr);
    std::unique_ptr<ENT_Item> root(parser.Parse(c.formula));
    ASSERT_TRUE(root);
    // One tree answers both questions, so asking for the first form must not disturb the second.
    EXPECT_EQ(root->GetLong(0), c.asLong);
    EXPECT_EQ(root->GetLLong(0), c.asLLong);
  }
  // This value has no positive counterpart in 64 signed bits, so the sign cannot simply be flipped
  // before splitting. Its magnitude is 2562047788015215 hours and 1808 seconds, hence 30:08 at the
  // end.
  const Outcome t = Evaluate("SEC_TO_TIME(-9223372036854775808)");
  EXPECT_EQ(t.text, "-2562047788015215:30:08");
}

TEST(FormulaTest, ResultsAreCutAtTheirCeiling) {
  // Uncut, the first formula would need 8 * 2000000000 = 16000000000 bytes, more than a 32-bit
  // length can count. Lengths must therefore be limited before they are multiplied or added, or a
  // wrapped product would pass as a small size.
  for (const char* formula : {"REPEAT('abcdefgh', 2000000000)", "SPACE(2147483647)",
                              "LPAD('a', 2147483647, 'xy')", "RPAD('a', 2147483647, 'x')",
                              "REPLACE(REPEAT('a', 100000000), 'a', 'bbbb')",
                              "CONCAT(SPACE(2147483647), SPACE(2147483647))"}) {
    SCOPED_TRACE(formula);
    ENT_MethodParser parser(nullptr);
    std::unique_ptr<ENT_Item> root(parser.Parse(formula));
    ASSERT_TRUE(root);
    EXPECT_LE(root->GetLength(0), kMaxFormulaText);
    // The largest possible limit is passed, so any cut comes from the formula code and not from
    // the caller.
    std::unique_ptr<KNL_String> s(root->GetString(0, 0xFFFFFFFFu));
    ASSERT_TRUE(s);
    EXPECT_LE(s->Length(), kMaxFormulaText);
    // Callers may size a buffer by GetLength, so it may overstate the text but must not fall short
    // of it.
    EXPECT_GE(root->GetLength(0), s->Length());
    char small[8];
    char* end = root->GetText(0, small, sizeof small);
    // Seven characters and the closing zero fill the eight bytes; the returned end points at that
    // zero.
    EXPECT_EQ(end - small, 7);
  }
}

TEST(FormulaTest, NamesWithAKeywordsOrAFunctionsHashAreReadAsNames) {
  // "JWP" has the weighted sum of NOT, "F8X" that of ABS.
  ASSERT_EQ(NameHash("JWP", 3), NameHash("NOT", 3));
  // Both asserts are preconditions: if NameHash changes, these names no longer collide and the
  // checks below prove nothing, so new names must be found.
  ASSERT_EQ(NameHash("F8X", 3), NameHash("ABS", 3));
  // Taken for the keyword, JWP would give 1, as "5 NOT 0" does. The parser must therefore compare
  // the name itself after its hash matches.
  EXPECT_EQ(Evaluate("2 JWP 0").text, "2");  // a name: it ends the formula
  EXPECT_EQ(Evaluate("F8X(-3)").code, 608);  // no function of that name
}

TEST(FormulaTest, EncodedValuesKeepTheirZeroBytesAndTheirTail) {
  // Some key gives a zero byte in the enciphered text of the first block.
  bool sawZero = false;
  // The keys key0, key1 and so on are tried until one yields a zero byte; each key tried on the
  // way also has its round trip checked.
  for (int k = 0; k < 400 && !sawZero; ++k) {
    const std::string key = "key" + std::to_string(k);
    ENT_MethodParser parser(nullptr);
    const std::string plain = "0123456789abcdefXYZ";
    std::unique_ptr<ENT_Item> enc(parser.Parse(("ENCODE('" + plain + "', '" + key + "')").c_str()));
    std::unique_ptr<KNL_String> cipher(enc->GetString(0, 0xFFFFFFFFu));
    // The cipher must be as long as its plain text. A length found by searching for the first zero
    // byte would come out short for just the keys this test is after.
    ASSERT_EQ(cipher->Length(), plain.size());
    // The text has 19 bytes. The first 16 fill whole blocks, and the three left over are passed
    // through unchanged.
    EXPECT_EQ(std::string(cipher->Data() + 16, 3), "XYZ");
    sawZero = std::string(cipher->Data(), cipher->Length()).find('\0') != std::string::npos;
    std::unique_ptr<ENT_Item> dec(
        parser.Parse(("DECODE(ENCODE('" + plain + "', '" + key + "'), '" + key + "')").c_str()));
    // Here the cipher goes straight from the inner node to the outer one, so its zero bytes must
    // survive that step as well.
    std::unique_ptr<KNL_String> back(dec->GetString(0, 0xFFFFFFFFu));
    EXPECT_EQ(std::string(back->Data(), back->Length()), plain) << key;
  }
  // Without this check the test would pass even if no key had produced a zero byte, and the case
  // it is meant for would go untried.
  EXPECT_TRUE(sawZero);
}

// A replaced text shorter than its own bound: the result's bound still holds.
TEST(FormulaTest, ReplaceBoundsItsTextWhateverTheReplacedTextsLength) {
  // A bound on the number of replacements must not rest on the longest text the second argument
  // could have. The IF in the first case may give six characters but gives three: 3 / 6 would
  // allow no replacement, yet the result has eight characters. In the second, -'aa' is the number
  // 0, written as "0", so three characters are replaced and the result has 3 + 3 * 6 = 21.
  const struct {
    const char* formula;
    const char* text;
  } cases[] = {
      {"REPLACE('abc', IF(1, 'abc', 'defghi'), REPEAT('xy', 4))", "xyxyxyxy"},
      {"REPLACE('a0b0c0', -'aa', 'LONGER')", "aLONGERbLONGERcLONGER"},
      {"REPLACE('aaaa', IF(1, 'a', 'bbbbbbbb'), 'xyz')", "xyzxyzxyzxyz"},
      {"REPLACE('abab', 'ab', 'xyz')", "xyzxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    const Outcome o = Evaluate(c.formula);
    EXPECT_EQ(o.text, c.text);
    ENT_MethodParser parser(nullptr);
    std::unique_ptr<ENT_Item> root(parser.Parse(c.formula));
    ASSERT_TRUE(root);
    EXPECT_GE(root->GetLength(0), strlen(c.text));
  }
}

// Random arguments for every function: the reported length bounds the text.
TEST(FormulaTest, EveryFunctionsLengthBoundsItsText) {
  const uint32_t seed = 20261231;
  // The standard fixes the sequence of mt19937 for a given seed, and pick uses a plain remainder
  // instead of a library distribution, whose mapping may differ. A failure thus comes back with
  // the same arguments on every platform.
  std::mt19937 random(seed);
  // Some entries are calls themselves, because a nested result can be shorter than its reported
  // bound, as with IF(1, 'abc', 'defghi'); constants alone would not show a function that confuses
  // the two.
  const char* texts[] = {"''", "'a'", "'abc'", "'  pad  '", "'aabbcc'", "'01/02/2003'", "'10:20:30'", "'12.5'",
                         "SPACE(3)", "REPEAT('xy', 4)", "CONCAT('a', 'bcd')", "IF(1, 'abc', 'defghi')"};
  const char* numbers[] = {"-5", "-1", "0", "1", "2", "3", "7", "40", "730485", "3661", "9801", "2.5",
                           "IF(1, 3, 9)", "ABS(-4)"};
  auto pick = [&](int kind) -> std::string {
    if (kind == 0) return texts[random() % (sizeof texts / sizeof *texts)];
    return numbers[random() % (sizeof numbers / sizeof *numbers)];
  };
  struct Shape {
    const char* name;
    std::vector<int> kinds;  // 0 text, 1 number
  };
  // The kinds give both the number and the sort of arguments, and each shape must be one the
  // parser accepts. A new function of the language is tried only once it has a row here.
  const std::vector<Shape> shapes = {
      {"ABS", {1}}, {"SIGN", {1}}, {"SQUARE", {1}}, {"SQRT", {1}}, {"POW", {1, 1}}, {"EXP", {1}}, {"LOG", {1}},
      {"LOG10", {1}}, {"CEILING", {1}}, {"FLOOR", {1}}, {"ROUND", {1, 1}}, {"TRUNCATE", {1, 1}},
      {"RADIANS", {1}}, {"SIN", {1}}, {"COS", {1}}, {"TAN", {1}}, {"ASIN", {1}}, {"ACOS", {1}}, {"ATAN", {1}},
      {"SINH", {1}}, {"COSH", {1}}, {"TANH", {1}}, {"YEAR", {0}}, {"MONTH", {0}}, {"DAYOFMONTH", {0}},
      {"DAYOFYEAR", {0}}, {"WEEKDAY", {0}}, {"DAYOFWEEK", {0}}, {"QUARTER", {0}}, {"WEEK", {0, 1}},
      {"TO_DAYS", {0}}, {"FROM_DAYS", {1}}, {"HOUR", {0}}, {"MINUTE", {0}}, {"SECOND", {0}},
      {"TIME_TO_SEC", {0}}, {"SEC_TO_TIME", {1}}, {"PERIOD_ADD", {1, 1}}, {"PERIOD_DIFF", {1, 1}},
      {"LENGTH", {0}}, {"LOCATE", {0, 0, 1}}, {"STRSPN", {0, 0}}, {"STRCSPN", {0, 0}}, {"CONCAT", {0, 1, 0}},
      {"HEAD", {0, 0}}, {"TAIL", {0, 0}}, {"INSERT", {0, 1, 1, 0}}, {"LEFT", {0, 1}}, {"RIGHT", {0, 1}},
      {"SUBSTR", {0, 1, 1}}, {"LOWER", {0}}, {"UPPER", {0}}, {"LPAD", {0, 1, 0}}, {"RPAD", {0, 1, 0}},
      {"LTRIM", {0}}, {"RTRIM", {0}}, {"TRIM", {0}}, {"REPEAT", {0, 1}}, {"REPLACE", {0, 0, 0}},
      {"REVERSE", {0}}, {"SPACE", {1}}, {"ENCODE", {0, 0}}, {"DECODE", {0, 0}}, {"IF", {1, 0, 0}},
      {"IFNULL", {0, 1}}};
  for (int round = 0; round < 40; ++round) {
    for (const Shape& shape : shapes) {
      std::string formula = std::string(shape.name) + "(";
      // For LEFT with kinds 0 and 1 this builds, for example, "LEFT('abc', 2)". The arguments are
      // drawn anew in each round.
      for (size_t i = 0; i < shape.kinds.size(); ++i) formula += (i ? ", " : "") + pick(shape.kinds[i]);
      formula += ")";
      SCOPED_TRACE(formula + " seed " + std::to_string(seed));
      ENT_MethodParser parser(nullptr);
      std::unique_ptr<ENT_Item> root(parser.Parse(formula.c_str()));
      ASSERT_TRUE(root);
      std::unique_ptr<KNL_String> s(root->GetString(0, 0xFFFFFFFFu));
      std::vector<char> buffer(1 << 16);
      char* end = root->GetText(0, buffer.data(), static_cast<uint32_t>(buffer.size()));
      // Asked after both text forms have run, since the bound has to cover what each of them
      // delivered for the same tree.
      const uint32_t bound = root->GetCachedLength(0);
      EXPECT_GE(bound, static_cast<uint32_t>(end - buffer.data()));
      // Without a string object there is nothing more to measure; the buffer form has been checked
      // in either case.
      if (s) {
        EXPECT_GE(bound, s->Length());
      }
    }
  }
}

}  // namespace
