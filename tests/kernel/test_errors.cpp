/*
 * Checks the kernel's exceptions from three sides: the text a code yields, what copies and
 * assignments keep, and which class a throw arrives as. A text is read by passing a KNL_String to
 * GetErrorText, which fills it from the exception's own text if it has one, else from the table by
 * code. The table tests go through TextOf, while the exception tests build or throw the objects
 * themselves. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/strings.h"

namespace {

// Starts from a fresh string on each call, so a code without a text shows up as "" and not as the
// text of an earlier code. The result is a std::string because s ends with the call.
std::string TextOf(int32_t code) {
  KNL_String s;
  xKNL_Exception(code).GetErrorText(&s);
  return s.c_str();
}

TEST(ErrorTable, EveryCodeHasItsExactText) {
  // The comparison is exact, capitals included: 324 gives "Field not found" but 603 gives "Field
  // Not Found". A changed text must be changed here too.
  const std::vector<std::pair<int32_t, const char*>> rows = {
      {0, "No error"}, {300, "Internal error"}, {301, "DataFile error"}, {302, "Table error"},
      {303, "Field error"}, {304, "Index error"}, {305, "Parser error"}, {306, "Cache not exists"},
      {307, "Assertion fail"}, {308, "Assertion NULL"}, {309, "Cache is small for this database"},
      {310, "Wrong parameter type"}, {311, "Not enough RAM"}, {320, "Can not open a new version"},
      {321, "Can not read domain"}, {322, "File not found"}, {323, "BaseObject not found"},
      {324, "Field not found"}, {325, "Wrong password"}, {326, "Wrong encryption key"},
      {327, "Database is not opened"}, {328, "Wrong structure encryption key"},
      {340, "Field not indexed"}, {341, "Field is constant"}, {342, "Field is method"},
      {343, "Field is composed"}, {344, "Field is unique"}, {345, "Index not sorted"},
      {346, "Field name not unique"}, {347, "Field is not method"},
      {348, "Error of inventory page of VarChar field"}, {349, "Cannot create a field"},
      {350, "Language not found"}, {351, "VarChar field corrupted"}, {360, "Table is empty"},
      {361, "Table is corrupted"}, {362, "Record not found"}, {363, "Cannot Set Record Lock"},
      {370, "Index corrupted"}, {371, "Cannot to build index"},
      {372, "Error of inventory page of Index"}, {380, "Need a value"}, {381, "Need left bound"},
      {382, "Need right bound"}, {390, "Wrong dbRef"}, {391, "Wrong boRef"}, {392, "Wrong fldRef"},
      {393, "Wrong CursorRef"}, {394, "WrongDbInfoRef"}, {395, "WrongClientInfoRef"},
      {500, "ENT internal error"}, {501, "BaseObject error"}, {502, "Relation error"},
      {503, "Database error"}, {510, "Wrong database name"}, {520, "Wrong base number"},
      {521, "Wrong child type"}, {522, "Object is not empty"}, {523, "Corrupted chain"},
      {524, "Expected BaseObject not found"}, {525, "Expected field fot found"},
      {550, "Can not relate"}, {551, "Relation is not empty"}, {600, "Expected key word SELECT"},
      {601, "Expected key word FROM"}, {602, "Table Not Found"}, {603, "Field Not Found"},
      {604, "Syntax error"}, {605, "Can't be updated"}, {606, "Expected key word NULL"},
      {607, "Expected '('"}, {608, "Expected ')'"}, {609, "Expected expression"},
      {610, "Wrong field type"}, {611, "Not string field"}, {612, "Expected value"},
      {613, "Wrong link"}, {614, "Ambiguous link"}, {615, "Missing link"},
      {616, "Wrong expression"}, {617, "Mixed agregate and normal functions"},
      {618, "Expected ','"}, {619, "Not enough parameters"}, {620, "Expected key word TABLE"},
      {621, "Expected key word WHERE"}, {622, "Expected key word INTO"},
      {623, "Expected key word VALUES"}, {624, "Expected key word SET"}, {625, "Expected '='"},
      {626, "Expected '.'"}, {627, "Invalid field length"}, {628, "Invalid field value"},
      {629, "Missing field values"}, {630, "Expected string constant"},
      {640, "ORDER BY field must be from table that has at least one SELECTed field."},
  };
  // Guards the list itself: a row dropped from it would otherwise just go untested.
  ASSERT_EQ(rows.size(), 95u);
  for (const auto& [code, text] : rows) {
    EXPECT_EQ(TextOf(code), text) << "code " << code;
  }
}

TEST(ErrorTable, CodesWithoutARowGiveAnEmptyText) {
  // The codes include neighbours of real rows: 1 follows 0, 312 lies in the gap between 311 and
  // 320, and 641 follows the last row, 640. Negative codes must give an empty text as well.
  for (int32_t code : {999, 5, 2, 38, -39, -3, 1, 312, 641}) {
    EXPECT_EQ(TextOf(code), "") << "code " << code;
  }
}

TEST(ErrorTable, NullOutputIsIgnored) {
  xKNL_Exception e(300);
  e.GetErrorText(nullptr);  // must not fail
  SUCCEED();
}

TEST(Exception, OwnTextIsCopiedIndependently) {
  // On the heap so that it can be destroyed before the copy is read; a copy that shared its text
  // would then point to freed memory.
  auto* original = new xKNL_Exception(300, "custom text");
  xKNL_Exception copy(*original);
  delete original;
  KNL_String s;
  copy.GetErrorText(&s);
  EXPECT_STREQ(s.c_str(), "custom text");
  EXPECT_EQ(copy.GetCode(), 300);

  // Code 5 has no text of its own or in the table, so "custom text" can only reach this object
  // through the assignment.
  xKNL_Exception assigned(5);
  assigned = copy;
  xKNL_Exception plain(301);
  copy = plain;  // the copy drops its text; the assigned one keeps its own
  assigned.GetErrorText(&s);
  EXPECT_STREQ(s.c_str(), "custom text");
  // With its own text gone, the copy falls back to the table's text for its new code, 301. The
  // reused s also shows that GetErrorText replaces the old content and does not append to it.
  copy.GetErrorText(&s);
  EXPECT_STREQ(s.c_str(), "DataFile error");
}

TEST(Exception, ClassTreeIsCaughtAtEveryLevel) {
  // Calls the thrower once per level, since a caught exception is spent. Each catch (...) swallows
  // a mismatch so that the next level still runs. xKNL_InvPage(372) thus passes the first two
  // levels, misses DataFileError and ENT, and ends at KNL.
  auto caughtAs = [](auto thrower) {
    std::vector<std::string> levels;
    try { thrower(); } catch (const xKNL_SXCorrupted&) { levels.push_back("SXCorrupted"); } catch (...) {}
    try { thrower(); } catch (const xKNL_IndexError&) { levels.push_back("IndexError"); } catch (...) {}
    try { thrower(); } catch (const xKNL_DataFileError&) { levels.push_back("DataFileError"); } catch (...) {}
    try { thrower(); } catch (const xENT_Exception&) { levels.push_back("ENT"); } catch (...) {}
    try { thrower(); } catch (const xKNL_Exception&) { levels.push_back("KNL"); } catch (...) {}
    return levels;
  };
  // The parentheses around the vector keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(caughtAs([] { throw xKNL_InvPage(372); }),
            (std::vector<std::string>{"SXCorrupted", "IndexError", "KNL"}));
  EXPECT_EQ(caughtAs([] { throw xENT_ParserError(606, 12); }), (std::vector<std::string>{"ENT", "KNL"}));
  EXPECT_EQ(caughtAs([] { throw xKNL_CantOpenNewVersion(320); }),
            (std::vector<std::string>{"DataFileError", "KNL"}));
  // ThrowKernelError does not choose a class by code: 370 arrives as none of the four derived
  // classes, unlike ThrowError below.
  EXPECT_EQ(caughtAs([] { ThrowKernelError(370); }), (std::vector<std::string>{"KNL"}));
}

TEST(Exception, ThrowErrorPicksTheClassOfTheCode) {
  try {
    // An exception of another class would match no handler, leave the test body and fail the test.
    ThrowError(344);
  } catch (const xKNL_FieldIsUnique& e) {
    EXPECT_EQ(e.GetCode(), 344);
  }
  try {
    ThrowError(372);
  } catch (const xKNL_InvPage& e) {
    EXPECT_EQ(e.GetCode(), 372);
  }
  try {
    ThrowError(325);
  } catch (const xKNL_DataFileError&) {
    // The derived class has to be caught first; after the xKNL_Exception handler this one could
    // not be reached.
    FAIL() << "325 is a plain exception";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), 325);
  }
}

TEST(Exception, ParserErrorKeepsItsPositionWhenCopied) {
  try {
    throw xENT_ParserError(608, 17);
  } catch (const xENT_ParserError& caught) {
    // The position belongs to the derived class, so copying must carry it along with the code,
    // from which the text is then looked up.
    xENT_ParserError e(caught);  // a copy
    EXPECT_EQ(e.GetPosition(), 17);
    EXPECT_EQ(e.GetCode(), 608);
    KNL_String s;
    e.GetErrorText(&s);
    EXPECT_STREQ(s.c_str(), "Expected ')'");
  }
}

}  // namespace
