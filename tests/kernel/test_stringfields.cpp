// String, VarChar, FixedBinary and VarBinary fields in tables of a real
// database: column bytes, Mac OS Roman text on big-endian databases, keys and
// searches (equality, begins-with, words, LIKE and REGEX), values longer than
// a key, the hexadecimal forms and conversions between fields.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/textfields.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/base/hex.h"
#include "kernel/index/index.h"
#include "kernel/base/macroman.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/fields/varchar.h"
#include "tests/support/error_code.h"
#include "tests/support/table_fixture.h"

namespace {

using namespace tabletest;

using Ids = std::vector<uint32_t>;
constexpr uint32_t kTableID = 7;

// The stored bytes of a field's column.
std::vector<uint8_t> ColumnOf(Env& env, KNL_BaseField& field) {
  // The bytes are fetched from the container by the file's two IDs, past the field itself, so a
  // test sees what was stored and not what the field converts on reading.
  KNL_EmbededFile* data = field.GetDataFile();
  return env.Bytes(data->GetHost(), data->GetFirstID(), data->GetSecondID());
}

// Adds one record per text (the field's value set through SetText).
void AddTexts(TableOf<>& t, BF_STRING& field, const std::vector<std::string>& texts) {
  // AddRecord stores the field's current value. In a new table the RecIDs follow the order of the
  // texts from 1, which is what the expected lists of the searches rely on.
  for (const std::string& text : texts) {
    field.SetText(text.c_str());
    t->AddRecord(true);
  }
}

// ---------------------------------------------------------------- values and slots

struct SlotCase {
  // A text set into a field of this maximum, and the part of it that the field keeps.
  uint16_t max;
  std::string text;
  std::string held;
};

class StringSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(StringSlotTest, ColumnHoldsTheCutTextAndZeros) {
  const SlotCase& c = GetParam();
  Env env;
  TableOf<> t(env, kTableID, [&](TableOf<>& t) { t.Add<BF_STRING>("s", c.max, 0); });
  auto& s = t.Field<BF_STRING>(0);
  s.SetText(c.text.c_str());
  EXPECT_EQ(std::string(s.GetText()), c.held);
  t->AddRecord(true);
  // A slot is the maximum plus one closing zero. For maximum 5 and "abcdefgh" the column is the
  // five bytes of "abcde" and one 0; for "ab" it is two letters and four zeros.
  std::vector<uint8_t> expected(c.max + 1u, 0);
  std::memcpy(expected.data(), c.held.data(), c.held.size());
  EXPECT_EQ(ColumnOf(env, s), expected);
  t.Reopen();
  // The field is fetched again after Reopen instead of using the earlier reference, and GoToRecord
  // has to load the record before the text can be read.
  auto& again = t.Field<BF_STRING>(0);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(std::string(again.GetText()), c.held);
}

INSTANTIATE_TEST_SUITE_P(Lengths, StringSlotTest,
                         ::testing::Values(SlotCase{5, "abcdefgh", "abcde"}, SlotCase{5, "ab", "ab"},
                                           SlotCase{5, "", ""}, SlotCase{1, "xyz", "x"},
                                           SlotCase{20, "exactly twenty chars", "exactly twenty chars"}));

TEST(StringFieldTest, SetTextAfterALongerTextLeavesNoTail) {
  BF_STRING s("s", 10, 0);
  s.SetText("0123456789");
  s.SetText("ab");
  const uint8_t* buffer = s.GetBuffer();
  // The bytes behind the shorter text must be cleared up to the end of the slot, because the whole
  // slot goes into the column. A tail of "23456789" would be stored with the record.
  for (uint32_t i = 2; i <= 10; ++i) EXPECT_EQ(buffer[i], 0) << i;
  // SetString cuts like SetText: 12 characters go in and 10 remain.
  s.SetString("xyzxyzxyzxyz");
  EXPECT_STREQ(s.GetText(), "xyzxyzxyzx");
}

TEST(StringFieldTest, FactoryGivesTheFamiliesWithTheirLengths) {
  struct Case {
    uint8_t type;
    uint32_t valueSize;
  };
  // A String slot adds one zero to its maximum and a FixedBinary slot adds a two-byte used length,
  // so 21 and 22 both stand for a maximum of 20. The blob kinds have a value of four bytes
  // whatever the length of their content.
  for (const Case& c : {Case{KNL_TYPE_STRING, 21}, Case{KNL_TYPE_VARCHAR, 505}, Case{KNL_TYPE_FIXEDBINARY, 22},
                        Case{KNL_TYPE_VARBINARY, 504}, Case{KNL_TYPE_BLOB, 4}, Case{KNL_TYPE_TEXT, 4},
                        Case{KNL_TYPE_PICTURE, 4}}) {
    std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldByType("f", c.type));
    ASSERT_NE(field, nullptr) << int(c.type);
    EXPECT_EQ(field->GetType(), c.type);
    EXPECT_EQ(field->GetValueSize(), c.valueSize) << int(c.type);
    EXPECT_TRUE(field->IsStored());
  }
}

TEST(StringFieldTest, ParseLiteralTakesTheTextBetweenQuotes) {
  struct Case {
    const char* input;
    const char* text;
    const char* rest;
  };
  BF_STRING s("s", 20, 0);
  // Either kind of quote ends the literal, so 'mixed" closes at the double quote. Without a
  // closing quote the text runs to the end, and an unquoted word is taken as it stands.
  for (const Case& c : {Case{"'abc' and", "abc", " and"}, Case{"\"a b\"x", "a b", "x"}, Case{"plain", "plain", ""},
                        Case{"'open", "open", ""}, Case{"'mixed\" tail", "mixed", " tail"}}) {
    // ParseLiteral moves the cursor past what it took, so afterwards the cursor points at the
    // unread rest of the same input.
    const char* cursor = c.input;
    std::unique_ptr<KNL_String> text(s.ParseLiteral(cursor));
    EXPECT_STREQ(text->c_str(), c.text) << c.input;
    EXPECT_STREQ(cursor, c.rest) << c.input;
  }
}

// ---------------------------------------------------------------- byte order and character sets

TEST(StringByteOrderTest, BigEndianStoresMacRomanAndReadsWindowsLatin1) {
  for (uint32_t order : {kLittle, kBig}) {
    Env env(order);
    TableOf<> t(env, kTableID, [](TableOf<>& t) {
      t.Add<BF_STRING>("s", 255, 0);
      t.Add<BF_VarChar>("v", 255, 0);
    });
    auto& s = t.Field<BF_STRING>(0);
    auto& v = t.Field<BF_VarChar>(1);
    std::string all;
    // Byte 0 is left out because it would end the text. The remaining 255 values fill the field to
    // its maximum, and byte c stands at position c - 1.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    s.SetText(all.c_str());
    v.SetText(all.c_str());
    t->AddRecord(true);
    std::vector<uint8_t> stored = ColumnOf(env, s);
    ASSERT_EQ(stored.size(), 256u);
    for (int c = 1; c < 256; ++c) {
      // The conversion is checked for each byte value on its own. On a little-endian database the
      // bytes must go into the column unchanged.
      const uint8_t expected = order == kBig ? macroman::WindowsToMac(static_cast<uint8_t>(c)) : c;
      ASSERT_EQ(stored[c - 1], expected) << "order " << order << " byte " << c;
    }
    // 0xE9 (e acute) is Mac OS Roman 0x8E.
    if (order == kBig) {
      EXPECT_EQ(stored[0xE9 - 1], 0x8E);
    }
    t.Reopen();
    ASSERT_TRUE(t->GoToRecord(1));
    // The round trip holds for all 255 bytes, so no two Windows characters may share one Mac OS
    // Roman byte.
    EXPECT_EQ(std::string(t.Field<BF_STRING>(0).GetText()), all) << order;
    EXPECT_EQ(std::string(t.Field<BF_VarChar>(1).GetText()), all) << order;
  }
}

TEST(StringByteOrderTest, SearchesSeeWindowsLatin1OnBigEndian) {
  Env env(kBig);
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_VarChar>("v", 40, KNL_FIELD_INDEXED); });
  auto& v = t.Field<BF_VarChar>(0);
  AddTexts(t, v, {"caf\xE9", "cafe", "\xC9t\xE9"});
  // Equality is a range whose two bounds are the same text and both inclusive. The search text is
  // given in Windows Latin-1 although the database stores another character set.
  EXPECT_EQ(Members(v.FindRangeByText("caf\xE9", true, "caf\xE9", true)), Ids{1});
  // Records 1 and 3 end with 0xE9. Record 2 ends with a plain e, which must not match.
  EXPECT_EQ(Members(v.FindLike("\xE9$", 1)), (Ids{1, 3}));
}

TEST(BinaryByteOrderTest, UsedLengthFollowsTheDatabaseOrderAndBytesDoNot) {
  struct Case {
    uint32_t order;
    std::vector<uint8_t> slot;
  };
  // The slot is a two-byte used length, the bytes and zeros up to the maximum of 4. Length 2 is
  // stored as 00 02 or 02 00 by the database order, while the bytes 01 02 stay as they are.
  for (const Case& c : {Case{kBig, {0x00, 0x02, 0x01, 0x02, 0x00, 0x00}},
                        Case{kLittle, {0x02, 0x00, 0x01, 0x02, 0x00, 0x00}}}) {
    Env env(c.order);
    TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_FixedBinary>("b", 4, 0); });
    auto& b = t.Field<BF_FixedBinary>(0);
    const uint8_t bytes[] = {0x01, 0x02};
    b.SetBinary(bytes, 2);
    t->AddRecord(true);
    EXPECT_EQ(ColumnOf(env, b), c.slot) << c.order;
    t.Reopen();
    ASSERT_TRUE(t->GoToRecord(1));
    auto& again = t.Field<BF_FixedBinary>(0);
    EXPECT_EQ(again.GetLength(), 2u);
    EXPECT_EQ(std::memcmp(again.GetBytes(), bytes, 2), 0);
  }
}

TEST(BinaryByteOrderTest, VarBinaryBytesAreNeverConverted) {
  Env env(kBig);
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_VarBinary>("b", 16, 0); });
  auto& b = t.Field<BF_VarBinary>(0);
  // A text conversion would change 0xE9 to 0x8E, and the zero in second place would end a text.
  // Four unchanged bytes show that neither happens.
  const uint8_t bytes[] = {0xE9, 0x00, 0x8E, 0xFF};
  b.SetBinary(bytes, 4);
  t->AddRecord(true);
  t.Reopen();
  ASSERT_TRUE(t->GoToRecord(1));
  auto& again = t.Field<BF_VarBinary>(0);
  ASSERT_EQ(again.GetLength(), 4u);
  EXPECT_EQ(std::memcmp(again.GetBytes(), bytes, 4), 0);
}

// ---------------------------------------------------------------- searches

// The three text kinds searched alike.
enum class Kind { kString, kVarChar, kText };

// Members are built in the order they are declared: the table needs the environment and the field
// pointer needs the table. They are destroyed the other way round.
struct TextTable {
  Env env;
  TableOf<> t;
  KNL_BaseField* field;
  TextTable(Kind kind, uint16_t flags, uint32_t order = kLittle)
      : env(order), t(env, kTableID, [kind, flags](TableOf<>& t) {
          switch (kind) {
            case Kind::kString: t.Add<BF_STRING>("s", 40, flags); break;
            case Kind::kVarChar: t.Add<BF_VarChar>("s", 200, flags); break;
            case Kind::kText: t.Add<BF_TEXT>("s", flags); break;
          }
        }) {
    // This pointer is taken once, so a test that reopens the table would have to fetch the field
    // again.
    field = &t.Field(0);
  }
  void Add(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      // SetString is called through the base class, so the same helper fills the three kinds, the
      // blob-like text field included.
      field->SetString(text.c_str());
      t->AddRecord(true);
    }
  }
};

class TextSearchTest : public ::testing::TestWithParam<Kind> {};

TEST_P(TextSearchTest, BeginsWithFindsTheTextsThatStartWithIt) {
  TextTable tt(GetParam(), KNL_FIELD_INDEXED);
  tt.Add({"ab", "abc", "abz", "b", "a", "aab"});
  // With the same text as both bounds, an exclusive upper bound means begins-with: "ab", "abc" and
  // "abz" match, "aab" does not.
  EXPECT_EQ(Members(tt.field->FindRangeByText("ab", true, "ab", false)), (Ids{1, 2, 3}));
  EXPECT_EQ(Members(tt.field->FindRangeByText("a", true, "a", false)), (Ids{1, 2, 3, 5, 6}));
  EXPECT_EQ(Members(tt.field->FindRangeByText("abc", true, "abc", true)), Ids{2});
  // With an exclusive lower bound and no upper one, just the exact text "ab" is left out. "abc"
  // and "abz" are greater than "ab" and stay in, as does "b".
  EXPECT_EQ(Members(tt.field->FindRangeByText("ab", false, nullptr, false)), (Ids{2, 3, 4}));
}

TEST_P(TextSearchTest, LikeAndRegexFoldCaseOnlyForNoCase) {
  // The field has no index, so these searches run over the stored values.
  TextTable tt(GetParam(), 0);
  tt.Add({"ABC", "abc", "xabcx", "ab", "aXc"});
  struct Case {
    const char* pattern;
    intptr_t option;
    Ids expected;
  };
  // Option 0 folds case and option 1 does not: "^a.c$" finds ABC, abc and aXc with 0, and abc and
  // aXc with 1. A switch inside the pattern still works with option 1, and a pattern without
  // anchors matches in the middle, as in "xabcx".
  for (const Case& c : {Case{"^a.c$", 0, {1, 2, 5}}, Case{"^a.c$", 1, {2, 5}}, Case{"abc", 0, {1, 2, 3}},
                        Case{"abc", 1, {2, 3}}, Case{"^(?i)ab$", 1, {4}}, Case{"b{2}", 0, {}},
                        Case{"[[:upper:]]{3}", 1, {1}}}) {
    EXPECT_EQ(Members(tt.field->FindLike(c.pattern, c.option)), c.expected) << c.pattern << " " << c.option;
    EXPECT_EQ(Members(tt.field->FindRegEx(c.pattern, c.option)), c.expected) << c.pattern << " " << c.option;
  }
}

TEST_P(TextSearchTest, ABadPatternFailsWith305) {
  TextTable tt(GetParam(), 0);
  tt.Add({"abc"});
  // The first pattern leaves a group open, the second has a range that runs backwards. The delete
  // frees the result should the call return instead of throwing.
  EXPECT_EQ(ErrorCodeOf([&] { delete tt.field->FindLike("a(b", 0); }), KNL_ERR_PARSER);
  EXPECT_EQ(ErrorCodeOf([&] { delete tt.field->FindRegEx("[z-a]", 1); }), KNL_ERR_PARSER);
}

TEST_P(TextSearchTest, WordsIndexFindsEveryWordOnce) {
  TextTable tt(GetParam(), KNL_FIELD_INDEXED | KNL_FIELD_WORDS);
  tt.Add({"red green", "green, green and red", "blue"});
  // Record 2 holds "green" twice, yet it is listed once, and the comma is no part of the word.
  EXPECT_EQ(Members(tt.field->FindRangeByText("green", true, "green", true)), (Ids{1, 2}));
  EXPECT_EQ(Members(tt.field->FindRangeByText("and", true, "and", true)), Ids{2});
  KNL_SecondaryIndex* index = tt.field->GetIndex();
  ASSERT_NE(index, nullptr);
  // The index counts records, not words, and its check knows that.
  EXPECT_EQ(index->GetKeyCount(), 3u);
  EXPECT_TRUE(index->Verify(nullptr));
  // Deleting the record with a repeated word takes each of its keys once.
  ASSERT_TRUE(tt.t->GoToRecord(2));
  ASSERT_TRUE(tt.t->DeleteRecord(true));
  // Record 1 still has its own "green" key: deleting record 2 must take away just the keys that
  // carry its RecID.
  EXPECT_EQ(Members(tt.field->FindRangeByText("green", true, "green", true)), Ids{1});
  EXPECT_EQ(Members(tt.field->FindRangeByText("and", true, "and", true)), Ids{});
  EXPECT_EQ(index->GetKeyCount(), 2u);
  EXPECT_TRUE(index->Verify(nullptr));
  // GetValueCount gives no answer for a field indexed by words.
  EXPECT_FALSE(tt.field->GetValueCount(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TextSearchTest, ::testing::Values(Kind::kString, Kind::kVarChar, Kind::kText),
                         [](const auto& info) {
                           // The names appear in the test output in place of plain numbers; the
                           // default branch stands for the text kind.
                           switch (info.param) {
                             case Kind::kString: return std::string("String");
                             case Kind::kVarChar: return std::string("VarChar");
                             default: return std::string("Text");
                           }
                         });

TEST(TextSearchNoCaseTest, LanguagesFoldAccentedLettersAsciiDoesNot) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_STRING>("s", 20, 0); });
  auto& s = t.Field<BF_STRING>(0);
  AddTexts(t, s, {"\xC9T\xC9", "\xE9t\xE9"});
  // Without a language, folding covers the letter T but not the accented letters, so 0xC9 and 0xE9
  // stay different and record 1 is not found.
  EXPECT_EQ(Members(s.FindLike("^\xE9t\xE9$", 0)), Ids{2});
  s.SetLanguageByName("French", false);
  EXPECT_EQ(Members(s.FindLike("^\xE9t\xE9$", 0)), (Ids{1, 2}));
  // The language matters for searches that fold case. With option 1 the comparison stays exact.
  EXPECT_EQ(Members(s.FindLike("^\xE9t\xE9$", 1)), Ids{2});
}

TEST(StringFlagsTest, WordsClearUniqueAndUniqueStaysOffWhileWordsIsSet) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_STRING>("s", 20, KNL_FIELD_UNIQUE); });
  auto& s = t.Field<BF_STRING>(0);
  EXPECT_TRUE(s.IsUnique());
  AddTexts(t, s, {"one two", "two three"});
  // Words and unique exclude each other, since two records may well share a word. Setting words
  // drops unique and keeps the field indexed.
  s.SetFlags(KNL_FIELD_WORDS, false);
  EXPECT_FALSE(s.IsUnique());
  EXPECT_TRUE(s.IsIndexed());
  EXPECT_TRUE(s.IsByWords());
  // The request is ignored without an error. Both records contain "two", which a unique index of
  // words could not hold.
  s.SetFlags(KNL_FIELD_UNIQUE, false);
  EXPECT_FALSE(s.IsUnique());
  EXPECT_EQ(Members(s.FindRangeByText("two", true, "two", true)), (Ids{1, 2}));
  // Without words the whole values are the keys again.
  s.ClearFlags(KNL_FIELD_WORDS, false);
  // The index is built anew from the whole texts, so a single word no longer finds anything.
  EXPECT_EQ(Members(s.FindRangeByText("two", true, "two", true)), Ids{});
  EXPECT_EQ(Members(s.FindRangeByText("one two", true, "one two", true)), Ids{1});
}

TEST(StringUniqueTest, DuplicateValuesAreRefusedOnAddAndUpdate) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_STRING>("s", 20, KNL_FIELD_UNIQUE); });
  auto& s = t.Field<BF_STRING>(0);
  AddTexts(t, s, {"a", "b"});
  s.SetText("a");
  // AddRecord refuses the value by throwing.
  EXPECT_EQ(ErrorCodeOf([&] { t->AddRecord(true); }), KNL_ERR_UNIQUE);
  ASSERT_TRUE(t->GoToRecord(2));
  s.SetText("a");
  // Record 2 would get the value of record 1. After the refusal it is still the current record, so
  // another value can be set and the update tried again.
  EXPECT_EQ(ErrorCodeOf([&] { t->UpdateRecord(true); }), KNL_ERR_UNIQUE);
  s.SetText("c");
  EXPECT_TRUE(t->UpdateRecord(true));
  // The successful update removed the old key "b" along with adding "c".
  EXPECT_EQ(Members(s.FindRangeByText("b", true, "b", true)), Ids{});
  EXPECT_EQ(Members(s.FindRangeByText("c", true, "c", true)), Ids{2});
}

// ---------------------------------------------------------------- values longer than a key

TEST(LongValueTest, EqualityAndUniqueCompareWholeValues) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_VarChar>("v", 400, KNL_FIELD_UNIQUE); });
  auto& v = t.Field<BF_VarChar>(0);
  // These 255 characters fill a whole key, so a, b and head have the same key in the index. What
  // tells them apart lies behind it and has to be read from the stored values.
  const std::string head(255, 'h');
  const std::string a = head + std::string(45, 'a');  // 300 bytes
  const std::string b = head + std::string(45, 'b');
  AddTexts(t, v, {a, b, head});
  // The key alone would give records 1, 2 and 3; the comparison of the whole texts leaves record
  // 1.
  EXPECT_EQ(Members(v.FindRangeByText(a.c_str(), true, a.c_str(), true)), Ids{1});
  EXPECT_EQ(Members(v.FindRangeByText(b.c_str(), true, b.c_str(), true)), Ids{2});
  EXPECT_EQ(Members(v.FindRangeByText(head.c_str(), true, head.c_str(), true)), Ids{3});
  EXPECT_EQ(Members(v.FindValueSorted(a.c_str())), Ids{1});
  // Begins-with beyond the key's length also looks at the whole texts.
  const std::string prefix = head + "a";
  // The prefix has 256 characters, one more than a key holds. Its last character rules out record
  // 2, which goes on with b, and record 3, which ends before it.
  EXPECT_EQ(Members(v.FindRangeByText(prefix.c_str(), true, prefix.c_str(), false)), Ids{1});
  EXPECT_EQ(Members(v.FindRangeByText(head.c_str(), true, head.c_str(), false)), (Ids{1, 2, 3}));
  v.SetText(a.c_str());
  // Unique goes by the whole value: a second copy of a is refused, while c below is accepted
  // although its key is already there three times.
  EXPECT_EQ(ErrorCodeOf([&] { t->AddRecord(true); }), KNL_ERR_UNIQUE);
  const std::string c = head + std::string(45, 'c');
  v.SetText(c.c_str());
  EXPECT_EQ(t->AddRecord(true), 4u);
  // An update to a value that shares only the key with the record's own.
  ASSERT_TRUE(t->GoToRecord(1));
  const std::string d = head + std::string(45, 'd');
  v.SetText(d.c_str());
  EXPECT_TRUE(t->UpdateRecord(true));
  t.Reopen();
  auto& again = t.Field<BF_VarChar>(0);
  EXPECT_EQ(Members(again.FindRangeByText(d.c_str(), true, d.c_str(), true)), Ids{1});
  // The old value must be gone although its key looks the same as that of the new one.
  EXPECT_EQ(Members(again.FindRangeByText(a.c_str(), true, a.c_str(), true)), Ids{});
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(std::string(again.GetText()), d);
}

// ---------------------------------------------------------------- hexadecimal forms

TEST(HexFormTest, BinaryTextIsHexadecimalBothWays) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  // Spaces may be there or not and the case of the digits is free. A single digit at the end gives
  // no byte, so "0A F" is one byte; text without hexadecimal digits gives none. Five bytes are cut
  // to the maximum of four.
  for (const Case& c : {Case{"0A FF 00", {0x0A, 0xFF, 0x00}}, Case{"0a ff 00", {0x0A, 0xFF, 0x00}},
                        Case{"  01 02", {0x01, 0x02}}, Case{"0A F", {0x0A}}, Case{"", {}},
                        Case{"zz", {}}, Case{"0102030405", {0x01, 0x02, 0x03, 0x04}}}) {
    BF_FixedBinary f("f", 4, 0);
    f.SetString(c.text);
    ASSERT_EQ(f.GetLength(), c.bytes.size()) << c.text;
    // An empty vector may return a null pointer from data(), which memcmp must not be given even
    // for a length of 0.
    if (!c.bytes.empty()) {
      EXPECT_EQ(std::memcmp(f.GetBytes(), c.bytes.data(), c.bytes.size()), 0) << c.text;
    }
    BF_VarBinary v("v", 4, 0);
    v.SetString(c.text);
    ASSERT_EQ(v.GetLength(), c.bytes.size()) << c.text;
  }
  BF_FixedBinary f("f", 20, 0);
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  f.SetBinary(bytes, 3);
  std::unique_ptr<KNL_String> text(f.GetString());
  EXPECT_STREQ(text->c_str(), "0A FF 00");
  // The argument limits the text to the first two bytes.
  text.reset(f.GetString(2));
  EXPECT_STREQ(text->c_str(), "0A FF");
  f.SetString("0A FF 00");
  EXPECT_EQ(f.GetLength(), 3u);
  char raw[8] = {};
  // GetStringTo writes the raw bytes, not their hexadecimal form, and returns the position after
  // the last one, so the difference is the length 3.
  EXPECT_EQ(f.GetStringTo(raw, sizeof raw) - raw, 3);
  EXPECT_EQ(std::memcmp(raw, bytes, 3), 0);
}

TEST(HexFormTest, DumpStringReadsBack) {
  BF_VarBinary v("v", 40, 0);
  std::vector<uint8_t> bytes(20);
  // The values run from 0 to 19 * 13 = 247, so they fit a byte without wrapping and differ from
  // each other. A swapped or lost byte would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  v.SetBinary(bytes.data(), 20);
  std::unique_ptr<KNL_String> dump(v.GetDumpString(1));
  // The dump is set between line breaks and ends with a tab; SetFromDumpString has to skip this
  // white space when it reads the text back.
  EXPECT_EQ(std::string(dump->c_str()), "\n" + std::string(HexDump(bytes.data(), 20, 1).c_str()) + "\n\t");
  BF_VarBinary back("b", 40, 0);
  back.SetFromDumpString(dump->c_str());
  ASSERT_EQ(back.GetLength(), 20u);
  EXPECT_EQ(std::memcmp(back.GetBytes(), bytes.data(), 20), 0);
  // A null value gives an empty text in both forms, and GetString still returns an object, not a
  // null pointer.
  v.SetNull();
  dump.reset(v.GetDumpString(1));
  EXPECT_STREQ(dump->c_str(), "");
  std::unique_ptr<KNL_String> none(v.GetString());
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none->c_str(), "");
}

TEST(BinarySearchTest, EqualityAndRangesCompareTheStoredBytes) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) {
    // Both flags are asked for on purpose: the field drops them, as the two checks below show, so
    // the searches here work without an index.
    t.Add<BF_FixedBinary>("f", 8, KNL_FIELD_INDEXED | KNL_FIELD_WORDS);
    t.Add<BF_VarBinary>("v", 8, 0);
  });
  auto& f = t.Field<BF_FixedBinary>(0);
  auto& v = t.Field<BF_VarBinary>(1);
  EXPECT_FALSE(f.IsIndexed());
  EXPECT_FALSE(f.GetFlags() & KNL_FIELD_WORDS);
  for (const char* hex : {"01 02", "01", "01 02 03", "FF"}) {
    f.SetString(hex);
    v.SetString(hex);
    t->AddRecord(true);
  }
  // Both kinds must behave alike when they are called through the base class. The bounds are given
  // as hexadecimal text and compared as bytes.
  for (KNL_BaseField* field : {static_cast<KNL_BaseField*>(&f), static_cast<KNL_BaseField*>(&v)}) {
    EXPECT_EQ(Members(field->FindRangeByText("01 02", true, "01 02", true)), Ids{1});
    EXPECT_EQ(Members(field->FindRangeByText("01 02", false, nullptr, false)), (Ids{3, 4}));
    // The order is 01, 01 02, 01 02 03, FF: a value that begins another one comes first, and 0xFF
    // counts as 255, not as -1.
    EXPECT_EQ(Members(field->FindRangeSorted(nullptr, false, nullptr, false)), (Ids{2, 1, 3, 4}));
    // For binary fields the result is a null pointer and not an empty set, so a caller has to test
    // it.
    EXPECT_EQ(field->FindLike("01", 0), nullptr);
  }
}

// ---------------------------------------------------------------- conversions

TEST(StringCopyTest, TextTargetsTakeEveryTypeAsText) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) {
    t.Add<BF_LONG>("l", 0);
    t.Add<BF_DOUBLE>("d", 0);
    t.Add<BF_BOOL>("b", 0);
    t.Add<BF_ULLong>("u", 0);
    t.Add<BF_FixedBinary>("fb", 4, 0);
    t.Add<BF_TEXT>("x", 0);
    t.Add<BF_VarChar>("v", 50, 0);
    t.Add<BF_STRING>("s", 6, 0);
  });
  t.Field<BF_LONG>(0).SetValue(-5);
  t.Field<BF_DOUBLE>(1).SetValue(2.5);
  t.Field<BF_BOOL>(2).SetValue(true);
  t.Field<BF_ULLong>(3).SetValue(18446744073709551615ull);
  const uint8_t bin[] = {0x0A, 0xFF};
  t.Field<BF_FixedBinary>(4).SetBinary(bin, 2);
  t.Field<BF_TEXT>(5).SetString("a text longer than six");
  t.Field<BF_VarChar>(6).SetText("varchar value");
  auto& s = t.Field<BF_STRING>(7);
  struct Case {
    size_t source;
    const char* text;
  };
  // The target holds six characters, so the largest 64-bit number becomes "184467". A binary
  // source comes as hexadecimal text, and a true value as "1".
  for (const Case& c : {Case{0, "-5"}, Case{1, "2.5"}, Case{2, "1"}, Case{3, "184467"}, Case{4, "0A FF"},
                        Case{5, "a text"}, Case{6, "varcha"}}) {
    // The old text shows up in the check if a copy does nothing.
    s.SetText("junk");
    s.CopyFrom(&t.Field(c.source));
    EXPECT_STREQ(s.GetText(), c.text) << c.source;
  }
  // Into a wider text field the whole text comes.
  BF_VarChar& v = t.Field<BF_VarChar>(6);
  v.CopyFrom(&t.Field(5));
  EXPECT_STREQ(v.GetText(), "a text longer than six");
}

TEST(StringCopyTest, DatesAndTimesGoThroughTheirTextAndBack) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) {
    t.Add<BF_DATE>("d", 0);
    t.Add<BF_TIME>("h", 0);
    t.Add<BF_DateTime>("dt", 0);
    t.Add<BF_STRING>("s", 30, 0);
    t.Add<BF_DATE>("d2", 0);
    t.Add<BF_TIME>("h2", 0);
  });
  auto& d = t.Field<BF_DATE>(0);
  auto& h = t.Field<BF_TIME>(1);
  auto& dt = t.Field<BF_DateTime>(2);
  auto& s = t.Field<BF_STRING>(3);
  auto& d2 = t.Field<BF_DATE>(4);
  auto& h2 = t.Field<BF_TIME>(5);
  // A date is packed as year, four bits of month and five bits of day; a time as hour, six bits of
  // minute and six of second. SetWords takes the time first, here 7:00:00, and then the date, 3
  // February 1999.
  d.SetValue(2026 << 9 | 12 << 5 | 31);
  h.SetValue(23u << 12 | 59u << 6 | 58u);
  dt.SetWords(7u << 12, 1999 << 9 | 2 << 5 | 3);
  s.CopyFrom(&d);
  // Just the year is looked for, so this check does not depend on how the text arranges the parts.
  // The way back must give the same packed number.
  EXPECT_NE(std::string(s.GetText()).find("2026"), std::string::npos) << s.GetText();
  d2.CopyFrom(&s);
  EXPECT_EQ(d2.GetValue(), d.GetValue()) << s.GetText();
  s.CopyFrom(&h);
  h2.CopyFrom(&s);
  EXPECT_EQ(h2.GetValue(), h.GetValue()) << s.GetText();
  s.CopyFrom(&dt);
  EXPECT_NE(std::string(s.GetText()).find("1999"), std::string::npos) << s.GetText();
}

TEST(StringCopyTest, NumbersAndBinariesTakeText) {
  BF_STRING s("s", 20, 0);
  BF_LONG l("l", 0);
  BF_DOUBLE d("d", 0);
  BF_FixedBinary fb("fb", 4, 0);
  BF_VarBinary vb("vb", 8, 0);
  struct Case {
    const char* text;
    int32_t asLong;
    double asDouble;
  };
  // A number is read as far as the text allows: "12abc" gives 12 and "abc" gives 0. The fraction
  // of -7.5 is cut towards zero, so the Long gets -7, not -8.
  for (const Case& c : {Case{"12abc", 12, 12.0}, Case{"abc", 0, 0.0}, Case{"-7.5", -7, -7.5}}) {
    s.SetText(c.text);
    l.CopyFrom(&s);
    d.CopyFrom(&s);
    EXPECT_EQ(l.GetValue(), c.asLong) << c.text;
    EXPECT_DOUBLE_EQ(d.GetValue(), c.asDouble) << c.text;
  }
  s.SetText("abcdef");
  // Copying from a text field takes its characters as bytes, cut to four. SetString would read the
  // same text as hexadecimal and give AB CD EF, three bytes.
  fb.CopyFrom(&s);
  ASSERT_EQ(fb.GetLength(), 4u);
  EXPECT_EQ(std::memcmp(fb.GetBytes(), "abcd", 4), 0);
  l.SetValue(0x01020304);
  // A number goes into a binary field as its own bytes, lowest first.
  vb.CopyFrom(&l);
  ASSERT_EQ(vb.GetLength(), 4u);
  const uint8_t le[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(vb.GetBytes(), le, 4), 0);
  fb.CopyFrom(&vb);
  ASSERT_EQ(fb.GetLength(), 4u);
  EXPECT_EQ(std::memcmp(fb.GetBytes(), le, 4), 0);
  // A binary source gives numbers nothing.
  l.CopyFrom(&fb);
  EXPECT_EQ(l.GetValue(), 0);
}

TEST(StringCopyTest, ANullSourceGivesANullOrEmptyTarget) {
  BF_LONG l("l", KNL_FIELD_NULLABLE);
  l.SetNull();
  BF_STRING plain("p", 10, 0);
  BF_STRING nullable("n", 10, KNL_FIELD_NULLABLE);
  BF_FixedBinary fb("fb", 4, 0);
  // The targets start with a value, so a copy that skipped the null source would leave it behind.
  plain.SetText("x");
  nullable.SetText("x");
  plain.CopyFrom(&l);
  nullable.CopyFrom(&l);
  fb.SetString("01");
  fb.CopyFrom(&l);
  // A field that cannot be null becomes empty instead, and IsNull stays false for it.
  EXPECT_STREQ(plain.GetText(), "");
  EXPECT_FALSE(plain.IsNull());
  EXPECT_TRUE(nullable.IsNull());
  EXPECT_EQ(fb.GetLength(), 0u);
}

// ---------------------------------------------------------------- length changes and files

TEST(StringLengthTest, ShorterMaximumCutsTheStoredValues) {
  for (bool varChar : {false, true}) {
    Env env;
    TableOf<> t(env, kTableID, [varChar](TableOf<>& t) {
      if (varChar) {
        t.Add<BF_VarChar>("s", 20, KNL_FIELD_INDEXED);
      } else {
        t.Add<BF_STRING>("s", 20, KNL_FIELD_INDEXED);
      }
    });
    // BF_VarChar derives from BF_STRING, so one reference type serves both rounds.
    auto& s = t.Field<BF_STRING>(0);
    AddTexts(t, s, {"abcdefgh", "xyz", "abcdzzzz"});
    // The stored values are cut to "abcd", "xyz" and "abcd", and the index has to follow: records
    // 1 and 3, which differed before, now share one key.
    s.SetMaxLength(4, false);
    EXPECT_EQ(s.GetMaxLength(), 4);
    EXPECT_EQ(s.GetValueSize(), 5u);
    ASSERT_TRUE(t->GoToRecord(1));
    EXPECT_STREQ(s.GetText(), "abcd") << varChar;
    ASSERT_TRUE(t->GoToRecord(2));
    EXPECT_STREQ(s.GetText(), "xyz") << varChar;
    EXPECT_EQ(Members(s.FindRangeByText("abcd", true, "abcd", true)), (Ids{1, 3})) << varChar;
    // Widening the field does not bring back the characters that were cut; record 3 stays "abcd".
    s.SetMaxLength(30, false);
    ASSERT_TRUE(t->GoToRecord(3));
    EXPECT_STREQ(s.GetText(), "abcd") << varChar;
    // This text has exactly 30 characters, the new maximum, so the widened slot is used to its
    // end.
    s.SetText("a value of thirty characters!!");
    EXPECT_TRUE(t->UpdateRecord(true));
    KNL_String report;
    EXPECT_TRUE(s.Diagnose(&report, true)) << report.c_str();
  }
}

TEST(StringConversionTest, ColumnsConvertIntoAndOutOfVarChar) {
  for (uint32_t order : {kLittle, kBig}) {
    Env env(order);
    TableOf<> t(env, kTableID, [](TableOf<>& t) {
      t.Add<BF_LONG>("n", 0);
      t.Add<BF_VarChar>("v", 30, 0);
    });
    auto& n = t.Field<BF_LONG>(0);
    auto& v = t.Field<BF_VarChar>(1);
    const std::vector<int32_t> numbers = {-5, 0, 123456, 42};
    const std::vector<std::string> texts = {"caf\xE9", "", "12abc", "a longer text of words"};
    for (size_t i = 0; i < numbers.size(); ++i) {
      n.SetValue(numbers[i]);
      v.SetText(texts[i].c_str());
      t->AddRecord(true);
    }
    // Record 3 is deleted before the conversion, so the converters meet a gap. The loop below
    // skips it, and the lists keep an entry for it so that r - 1 stays the right index.
    ASSERT_TRUE(t->GoToRecord(3));
    ASSERT_TRUE(t->DeleteRecord(true));
    // Long into VarChar and VarChar into String(8), as a change of type does.
    BF_VarChar asText("n", 12, 0);
    asText.AttachToTable(t.Get(), false, true);
    asText.ConvertFrom(&n, false);
    BF_STRING cut("v", 8, 0);
    cut.AttachToTable(t.Get(), false, true);
    cut.ConvertFrom(&v, false);
    const std::vector<std::string> numberTexts = {"-5", "0", "", "42"};
    for (uint32_t r : {1u, 2u, 4u}) {
      // With a null target the value goes into the field's own buffer, where GetText finds it.
      asText.ReadRecord(r, nullptr);
      EXPECT_EQ(std::string(asText.GetText()), numberTexts[r - 1]) << order << " " << r;
      cut.ReadRecord(r, nullptr);
      EXPECT_EQ(std::string(cut.GetText()), texts[r - 1].substr(0, 8)) << order << " " << r;
    }
    // The conversion takes the old column away: afterwards the source fields have no data file.
    EXPECT_EQ(n.GetDataFile(), nullptr);
    EXPECT_EQ(v.GetDataFile(), nullptr);
  }
}

TEST(VarCharDiagnosisTest, EmptyTableWithPagesIsReported) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_VarChar>("v", 20, 0); });
  auto& v = t.Field<BF_VarChar>(0);
  v.SetText("abc");
  t->AddRecord(true);
  KNL_String report;
  EXPECT_TRUE(v.Diagnose(&report, true)) << report.c_str();
  // Pages left behind by a table that lost its records.
  KNL_VarCharFile* file = v.GetVarCharFile();
  ASSERT_NE(file, nullptr);
  // The record just added is still the current one, so it can be deleted without going to it
  // first.
  ASSERT_TRUE(t->DeleteRecord(true));
  // The value is written into the file directly and not through the table, so the table stays
  // empty while the file gets a page.
  file->WriteValue(1, "abc", 3);
  KNL_String findings;
  // False means that something was found; the finding itself is appended to the text.
  EXPECT_FALSE(v.DiagnoseEmptyTable(&findings, true));
  EXPECT_STREQ(findings.c_str(), "(!) Table is empty but VarChar file has 1logical pages.\n");
}

TEST(VarCharRecordTest, DeletingAndShrinkingKeepTheFileInStep) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_VarChar>("v", 100, KNL_FIELD_NULLABLE); });
  auto& v = t.Field<BF_VarChar>(0);
  AddTexts(t, v, {"one", "two", "three"});
  v.SetNull();
  t->AddRecord(true);
  ASSERT_TRUE(t->GoToRecord(4));
  EXPECT_TRUE(v.IsNull());
  ASSERT_TRUE(t->GoToRecord(2));
  ASSERT_TRUE(t->DeleteRecord(true));
  ASSERT_TRUE(t->GoToRecord(4));
  ASSERT_TRUE(t->DeleteRecord(true));
  // Record 4 was the last one, so the file shrinks by it. Record 2 lies in the middle and keeps
  // its place, which leaves three records in the file and not two.
  EXPECT_EQ(v.GetVarCharFile()->GetRecordCount(), 3u);
  KNL_String report;
  EXPECT_TRUE(v.Diagnose(&report, true)) << report.c_str();
  v.SetText("new");
  // The new record takes the free place 2 instead of being added at the end, and its neighbour 3
  // must keep its value.
  EXPECT_EQ(t->AddRecord(true), 2u);
  ASSERT_TRUE(t->GoToRecord(3));
  EXPECT_STREQ(v.GetText(), "three");
}

// A VarChar file of a database of an old format is read in the 32-bit layout
// and converted to the short one, its values unchanged.
TEST(VarCharRecordTest, AnOldFormatsFileIsReadInTheLongLayoutAndUpgraded) {
  Env env;
  // The format version is a global setting. The destructor puts it back even if an assertion
  // leaves the test early, so that later tests are not affected.
  struct FormatScope {
    FormatScope() { KNL_SetOpeningFormatVersion(393); }
    ~FormatScope() { KNL_SetOpeningFormatVersion(KNL_FORMAT_400); }
  };
  // The old version must be set before the table is created, since that is when the file gets its
  // offset width. The pointer lets the test end the scope before the upgrade.
  auto format = std::make_unique<FormatScope>();
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_VarChar>("v", 100, 0); });
  auto& v = t.Field<BF_VarChar>(0);
  ASSERT_EQ(v.GetVarCharFile()->GetOffsetWidth(), 4u);
  // An empty text and one of the full 100 characters are the two ends of the lengths whose offsets
  // have to be converted.
  const std::vector<std::string> texts = {"one", "", "three", std::string(100, 'x')};
  AddTexts(t, v, texts);
  format.reset();
  v.UpgradeFile();
  EXPECT_EQ(v.GetVarCharFile()->GetOffsetWidth(), 2u);
  for (uint32_t r = 1; r <= texts.size(); ++r) {
    ASSERT_TRUE(t->GoToRecord(r));
    EXPECT_EQ(std::string(v.GetText()), texts[r - 1]) << r;
  }
  KNL_String report;
  EXPECT_TRUE(v.Diagnose(&report, true)) << report.c_str();
}

TEST(StringMethodTest, SortMapFollowsTheLanguage) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_STRING>("s", 20, KNL_FIELD_INDEXED); });
  auto& s = t.Field<BF_STRING>(0);
  AddTexts(t, s, {"b", "a", "C"});
  // Bytes: "C" < "a" < "b".
  EXPECT_EQ(Members(s.FindRangeSorted(nullptr, false, nullptr, false)), (Ids{3, 2, 1}));
  s.SetLanguageByName("English", false);
  // English order puts "C" after "b" whatever its case. The search before had used byte order, so
  // changing the language must also renew the order used for sorted results.
  EXPECT_EQ(Members(s.FindRangeSorted(nullptr, false, nullptr, false)), (Ids{2, 1, 3}));
}

}  // namespace
