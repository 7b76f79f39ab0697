// The statement interpreter's scanning operations, value tokens and field
// definitions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/sql/fielddef.h"
#include "api/sql/parameter.h"
#include "api/sql/sqltokens.h"
#include "kernel/base/fieldtypes.h"
#include "tests/api/sql_fixture.h"
#include "tests/support/error_code.h"

namespace {

using namespace hdksql;
using testsupport::ErrorCodeOf;

// A token is read from the pointer's position and the pointer is moved past it and past the blanks
// that follow, so "Person (a" leaves "(a".
TEST(SqlTokens, ReadTokenKinds) {
  struct Case {
    const char* text;
    uint32_t maximum;
    const char* token;
    const char* rest;
    bool tooLong;
  };
  // The limit counts differently by kind. With a maximum of 4, the bare word abcd fits, but a
  // quoted or bracketed token must stay below it: 'abc' fits and 'abcd' is too long. A token that
  // is too long comes back empty, yet the pointer still moves past it.
  const Case cases[] = {
      {"Person (a", 128, "Person", "(a", false},
      {"'My Table' x", 128, "My Table", "x", false},
      {"\"a,b\"", 128, "a,b", "", false},
      {"[x y]  z", 128, "x y", "z", false},
      {"a.b", 128, "a", ".b", false},
      {"abc;", 128, "abc", ";", false},
      {"(x", 128, "", "(x", false},
      {"'unterminated", 128, "unterminated", "", false},
      {"abcd e", 4, "abcd", "e", false},
      {"abcde e", 4, "", "e", true},
      {"'abc' e", 4, "abc", "e", false},
      {"'abcd' e", 4, "", "e", true},
      {"[abcd] e", 4, "", "e", true},
  };
  for (const Case& c : cases) {
    const char* p = c.text;
    // Starts with a text that no case expects, so a call that left the output untouched would
    // fail, above all where the token is empty.
    KNL_String out("junk");
    TokenResult r = ReadToken(p, &out, c.maximum);
    // Only kTooLong is told apart from the other results; a missing token, as in "(x", shows by
    // its empty text.
    EXPECT_EQ(r == TokenResult::kTooLong, c.tooLong) << c.text;
    EXPECT_STREQ(out.c_str(), c.token) << c.text;
    EXPECT_STREQ(p, c.rest) << c.text;
  }
}

// IsKeyword skips leading blanks, ignores case and on a match leaves the pointer right after the
// word, with the next blank still unread.
TEST(SqlTokens, KeywordsWordsAndClosing) {
  const char* p = "  TABLE x";
  EXPECT_TRUE(IsKeyword(p, "table"));
  EXPECT_STREQ(p, " x");
  p = "tables";
  EXPECT_FALSE(IsKeyword(p, "table"));
  p = "tab";
  EXPECT_FALSE(IsKeyword(p, "table"));
  // Underscores and digits continue a word, so "table_1" is no match, while the parenthesis in
  // "table(" ends it.
  p = "table_1";
  EXPECT_FALSE(IsKeyword(p, "table"));
  p = "table(";
  EXPECT_TRUE(IsKeyword(p, "table"));

  EXPECT_STREQ(SkipWord("ab_1 c", false), " c");
  EXPECT_STREQ(SkipWord("'a b' c", true), " c");
  // A quoted word that is never closed runs to the end of the text.
  EXPECT_STREQ(SkipWord("'a b", true), "");
  // The count limits the comparison: within 3 characters "ab" ends first and sorts lower, while
  // "ABC" and "abd" are equal over the first 2.
  EXPECT_LT(CompareWordNoCase("ab", "abc", 3), 0);
  EXPECT_EQ(CompareWordNoCase("ABC", "abd", 2), 0);

  // The text starts after an opening parenthesis that has already been read. The inner (b) is
  // balanced and the quoted ')' is skipped, so the result points at the parenthesis before " d".
  const char* text = "a (b) ')' c) d";
  EXPECT_STREQ(FindClosing(text, '(', ')'), ") d");
  EXPECT_EQ(FindClosing("a (b", '(', ')'), nullptr);
  EXPECT_EQ(FindClosing("a ')'", '(', ')'), nullptr);
  // The backslash keeps the quote after "it" from ending the string, so the ')' before the second
  // quote still counts as quoted.
  EXPECT_STREQ(FindClosing("'it\\'s)' x) y", '(', ')'), ") y");
}

// Names match in any case. A name that is not a type, including the empty one, gives 0.
TEST(SqlTokens, TypeNames) {
  const std::vector<std::pair<const char*, uint8_t>> types = {
      {"Boolean", 2}, {"Byte", 3}, {"Short", 4}, {"UShort", 5}, {"Medium", 22}, {"UMedium", 23},
      {"Long", 6}, {"ULong", 7}, {"LLong", 27}, {"ULLong", 28}, {"Float", 8}, {"Double", 9},
      {"ObjectPtr", 15}, {"Date", 12}, {"Time", 13}, {"DateTime", 14}, {"String", 10},
      {"VarChar", 26}, {"FixedBinary", 24}, {"VarBinary", 25}, {"BLOB", 21}, {"Text", 17},
      {"Picture", 19}, {"varchar", 26}, {"VARCHAR", 26}, {"Integer", 0}, {"", 0}, {"Sound", 0},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(TypeByName(name), type) << name;
}

TEST(SqlTokens, ValuesInlineAndQuoted) {
  struct Case {
    const char* text;
    const char* value;
    bool null;
    const char* rest;
  };
  // Only a bare NULL, in any case, is null; in quotes it is plain text, and its characters are
  // kept either way. A backslash escapes a quote or another backslash and otherwise stays, so \n
  // remains two characters. A doubled quote is no escape: 'it''s' ends after "it" and leaves 's'
  // unread.
  const Case cases[] = {
      {"42, x", "42", false, ", x"},
      {"-1.5)", "-1.5", false, ")"},
      {"NULL )", "NULL", true, ")"},
      {"null,", "null", true, ","},
      {"'NULL',", "NULL", false, ","},
      {"\"null\"", "null", false, ""},
      {"'O\\'Neil', 1", "O'Neil", false, ", 1"},
      {"'C:\\\\' )", "C:\\", false, ")"},
      {"'x\\\\'", "x\\", false, ""},
      {"'a\\nb'", "a\\nb", false, ""},
      {"'', 2", "", false, ", 2"},
      {"\"say \\\"hi\\\"\"", "say \"hi\"", false, ""},
      {"'it''s'", "it", false, "'s'"},
      {"'open", "open", false, ""},
      {"', 1) --'", ", 1) --", false, ""},
      {"' OR 1=1 --'", " OR 1=1 --", false, ""},
      {"a+b;", "a+b", false, ";"},
  };
  for (const Case& c : cases) {
    const char* p = c.text;
    // The caller owns the value returned. No bind list is needed as long as the text holds no
    // colon reference.
    std::unique_ptr<HDK_Value> v(ReadValue(p, nullptr));
    EXPECT_EQ(std::string(v->Start(), v->Length()), c.value) << c.text;
    EXPECT_EQ(v->IsNull(), c.null) << c.text;
    EXPECT_STREQ(p, c.rest) << c.text;
    EXPECT_FALSE(v->FromBind());
  }
}

// Binds are numbered from 1 in list order, so ":2" takes the second. Its text is used as it
// stands: the single backslash at the end is neither an escape nor removed.
TEST(SqlTokens, BindValues) {
  sqltest::Bind first("NULL"), second("x\\", 77);
  sqltest::BindList list({&first, &second});
  const KNL_Array<HDK_IParameter*>& binds = *list.get();
  const char* p = ":2 , :1)";
  std::unique_ptr<HDK_Value> v(ReadValue(p, &binds));
  EXPECT_EQ(std::string(v->Start(), v->Length()), "x\\");
  EXPECT_EQ(v->Extra(), 77u);
  EXPECT_TRUE(v->FromBind());
  EXPECT_STREQ(p, ", :1)");
  // ReadValue stops at the comma; the test steps over the comma and the blank itself.
  p += 2;
  v.reset(ReadValue(p, &binds));
  EXPECT_FALSE(v->IsNull());  // a bind is never null
  EXPECT_STREQ(p, ")");

  // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, picking the first bind instead of
  // giving 628.
  for (const char* bad : {":3", ":0", ":", ":x", ":4294967297", ":00"}) {
    const char* q = bad;
    EXPECT_EQ(ErrorCodeOf([&] { delete ReadValue(q, &binds); }), 628) << bad;
  }
  const char* q = ":1";
  EXPECT_EQ(ErrorCodeOf([&] { delete ReadValue(q, nullptr); }), 628);
}

// Attributes may follow the type in a row, and reading stops at the comma or parenthesis that ends
// the definition, leaving it for the caller. Without NOT NULL a field is nullable.
TEST(SqlFieldDefinitions, ReadsEveryPart) {
  const char* p = "Name String(40, 'English') NOT NULL INDEXED UNIQUE WORDS COMPRESSED, next";
  std::unique_ptr<fieldInfo> f(ReadFieldDefinition(p));
  EXPECT_STREQ(f->name.c_str(), "Name");
  EXPECT_EQ(f->type, KNL_TYPE_STRING);
  EXPECT_EQ(f->length, 40u);
  EXPECT_STREQ(f->languageName.c_str(), "English");
  EXPECT_NE(f->language, nullptr);
  EXPECT_EQ(f->nullable, 0);
  EXPECT_EQ(f->indexed + f->unique + f->words + f->compressed, 4);
  EXPECT_STREQ(p, ", next");

  p = "Boss ObjectPtr REFERENCES Person ON DELETE CASCADE)";
  f.reset(ReadFieldDefinition(p));
  EXPECT_EQ(f->type, KNL_TYPE_OBJECTPTR);
  EXPECT_STREQ(f->parameter.c_str(), "Person");
  EXPECT_EQ(f->deletionControl, 1);
  EXPECT_EQ(f->nullable, 1);
  EXPECT_STREQ(p, ")");

  p = "B ObjectPtr REFERENCES [P] ON DELETE RESTRICT";
  f.reset(ReadFieldDefinition(p));
  EXPECT_EQ(f->deletionControl, 2);
  // The first NULL belongs to ON DELETE SET; the second is the field's own attribute.
  p = "B ObjectPtr REFERENCES P ON DELETE SET NULL NULL";
  f.reset(ReadFieldDefinition(p));
  EXPECT_EQ(f->deletionControl, 0);

  // The expression is stored without its outer parentheses, and reading resumes after them, so
  // INDEXED is still seen.
  p = "Total Double METHOD(IF(a > 1, ')', (b))) INDEXED";
  f.reset(ReadFieldDefinition(p));
  EXPECT_EQ(f->hasMethod, 1);
  EXPECT_STREQ(f->method.c_str(), "IF(a > 1, ')', (b))");
  EXPECT_EQ(f->indexed, 1);

  // 65536 is accepted for a BLOB, whereas the same number for a String is error 627.
  p = "Photo blob(65536)";
  f.reset(ReadFieldDefinition(p));
  EXPECT_EQ(f->type, KNL_TYPE_BLOB);
  EXPECT_EQ(f->length, 65536u);
}

TEST(SqlFieldDefinitions, Errors) {
  // NOT must be followed by NULL, and REFERENCES is only for ObjectPtr fields. A name of 256
  // characters gives 604, but one of 505 gives 603, the same code as a missing name.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"", 603},
      {"(x", 603},
      {std::string(505, 'n') + " Long", 603},
      {std::string(256, 'n') + " Long", 604},
      {"A Integer", 610},
      {"A", 610},
      {"A String()", 627},
      {"A String(x)", 627},
      {"A String(65536)", 627},
      {"A Long(4, 'English')", 604},
      {"A String(4, )", 604},
      {"A String(4 x", 608},
      {"A String(4, 'English' NOT NULL", 608},
      {"A Long METHOD x", 607},
      {"A Long METHOD (a + (b)", 608},
      {"A Long NOT", 606},
      {"A Long NOT INDEXED", 606},
      {"A Long REFERENCES T", 610},
      {"A ObjectPtr REFERENCES", 602},
      {"A ObjectPtr REFERENCES T ON UPDATE", 604},
      {"A ObjectPtr REFERENCES T ON DELETE SET", 606},
      {"A ObjectPtr REFERENCES T ON DELETE NOTHING", 604},
  };
  for (const auto& [text, code] : cases) {
    const char* p = text.c_str();
    EXPECT_EQ(ErrorCodeOf([&] { delete ReadFieldDefinition(p); }), code) << text;
  }
  // The longest name accepted is 255 characters, one below the case that gives 604. The string
  // must outlive p, which points into it.
  std::string text = std::string(255, 'n') + " Long";
  const char* p = text.c_str();
  std::unique_ptr<fieldInfo> f(ReadFieldDefinition(p));
  EXPECT_EQ(f->name.Length(), 255u);
}

TEST(SqlFieldDefinitions, Lists) {
  // A list may end without its closing parenthesis, but a comma promises another field, so "(A
  // Long," fails with 603. Absent lists are accepted. Names must differ regardless of case, and
  // RecID counts as taken; both give 346.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"(A Long, B Short)", 0}, {"", 0}, {"  ", 0}, {"(A Long,", 603}, {"(A Long", 0},
      {"A Long", 607}, {"(A Long; B Short)", 618}, {"(A Long X)", 618},
      {"(A Long, a Short)", 346}, {"(recid Long)", 346},
  };
  for (const auto& [text, code] : cases) {
    const char* p = text.c_str();
    // A new list for each case, so that the names of one case cannot count as duplicates in the
    // next.
    KNL_Array<fieldInfo*> list(10, true);
    EXPECT_EQ(ErrorCodeOf([&] { ReadFieldList(p, &list); }), code) << text;
  }
}

}  // namespace
