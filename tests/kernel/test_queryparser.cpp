// The one-field query language: texts and the records they select on a Long
// field and on a text field, and the texts that fail with 380, 381, 382 or
// 305.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/fields/queryparser.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 55;

// A text field (type String) that keeps its values in memory and searches
// them as the text fields do: a range from x inclusive to x exclusive is the
// values that begin with x; a LIKE pattern is a regular expression found
// anywhere in the value, none when the pattern does not compile.
class MemoryTextField : public KNL_BaseField {
 public:
  // The value lives in current_ and values_, so the base class is left without a value buffer.
  explicit MemoryTextField(const char* name) : KNL_BaseField(name, KNL_TYPE_STRING, 0) { value_ = nullptr; }

  // Changes the current record's value only. It reaches the searches when WriteRecord copies it
  // into values_; an empty optional stands for NULL.
  void Set(std::optional<std::string> v) {
    current_ = std::move(v);
    dirty_ = true;
  }

  uint32_t GetValueSize() override { return 0; }
  const KNL_KeyByteInfo& GetKeyByteInfo() override {
    static const KNL_KeyByteInfo info = {nullptr, 0};
    return info;
  }
  // Both comparisons answer "equal" for whatever they get. The searches below read values_
  // themselves and don't depend on them.
  int32_t CompareWithCurrent(const void*) override { return 0; }
  int32_t Compare(const void*, const void*) override { return 0; }
  uint32_t ReadRecord(uint32_t recID, void* buffer) override {
    recID_ = recID;
    // operator[] adds an empty optional for a record not yet in values_, so reading an unknown
    // record makes it NULL there.
    current_ = values_[recID];
    dirty_ = false;
    return 0;
  }
  void WriteRecord(uint32_t recID) override {
    recID_ = recID;
    values_[recID] = current_;
    dirty_ = false;
  }

  // Logs the call before searching, so a test can check which bounds the parser chose as well as
  // what they selected.
  KNL_BitSet* FindRangeByText(const char* low, bool lowInclusive, const char* high, bool highInclusive) override {
    calls.push_back(Describe(low, lowInclusive, high, highInclusive));
    // Taken literally, low inclusive and high exclusive on the same text is an empty range, so it
    // is free to carry the prefix search. "abc" to "abc" then selects "abc" and "abcd".
    const bool prefix = low && high && std::string(low) == high && lowInclusive && !highInclusive;
    return Select([&](const std::string& v) {
      if (prefix) return v.compare(0, std::strlen(low), low) == 0;
      // A null bound leaves its side open. Comparison is by character code, so capitals sort
      // before small letters and "> x" finds "xbyd" and "zz" but not "ABC".
      if (low && (lowInclusive ? v < low : v <= low)) return false;
      if (high && (highInclusive ? v > high : v >= high)) return false;
      return true;
    });
  }
  // Ignores the bounds and selects each live record that has a value, which is what NOT NULL asks
  // for. A test that needs real bounds must go through FindRangeByText.
  KNL_BitSet* FindRange(const void* low, bool, const void* high, bool) override {
    calls.push_back("all");
    return Select([](const std::string&) { return true; });
  }
  KNL_BitSet* FindNulls() override {
    calls.push_back("nulls");
    auto* set = GetTable()->MakeRecordSet();
    for (const auto& [r, v] : values_) {
      // values_ keeps its entries when a record is no longer live, so the table has to be asked.
      if (!v && GetTable()->IsLive(r)) set->Include(r);
    }
    return set;
  }
  // A nonzero option means case-sensitive. A pattern that does not compile gives nullptr, not an
  // empty set, and the parser has to turn that into KNL_ERR_PARSER.
  KNL_BitSet* FindLike(const char* pattern, intptr_t option) override {
    calls.push_back(std::string("like ") + pattern + (option ? " case" : " nocase"));
    std::regex re;
    try {
      // icase alone names no grammar, and std::regex then uses ECMAScript, so both branches read
      // patterns the same way.
      re = std::regex(pattern, option ? std::regex::ECMAScript : std::regex::icase);
    } catch (const std::regex_error&) {
      return nullptr;
    }
    return Select([&](const std::string& v) { return std::regex_search(v, re); });
  }

  std::vector<std::string> calls;

 private:
  // Writes "[" before an inclusive bound, "(" before an exclusive one and "-" for an open side, on
  // the high side too: "> a <= c" becomes "range (a [c".
  static std::string Describe(const char* low, bool li, const char* high, bool hi) {
    auto side = [](const char* text, bool inclusive) {
      return text ? std::string(inclusive ? "[" : "(") + text : std::string("-");
    };
    return "range " + side(low, li) + " " + side(high, hi);
  }
  // NULL records are dropped before the predicate runs, so no range or pattern ever selects them.
  template <class Pred>
  KNL_BitSet* Select(Pred pred) {
    auto* set = GetTable()->MakeRecordSet();
    for (const auto& [r, v] : values_) {
      if (v && GetTable()->IsLive(r) && pred(*v)) set->Include(r);
    }
    return set;
  }

  std::optional<std::string> current_;
  std::map<uint32_t, std::optional<std::string>> values_;
};

// Long values of records 1 to 12 (6 is NULL, 11 and 12 hold 5 again); text
// values of the same records.
const std::optional<int32_t> kLongs[] = {1, 2, 3, 4, 5, std::nullopt, 7, 8, 9, 10, 5, 5};
// Index i belongs to record i + 1. Record 7 holds a word of the language itself and record 8 a
// quote, so both need quoting or escaping in a query.
const std::optional<std::string> kTexts[] = {"abc", "abcd", "ab", "b.d", "xbyd", std::nullopt,
                                             "AND", "it's", "ABC", "zz", "abc", "q"};

// The order of the Add calls fixes the field indexes that n() and s() use below.
void Fields(TableOf<>& t) {
  t.Add<BF_LONG>("n", KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  t.Add<MemoryTextField>("s");
}

class QueryParserTest : public ::testing::Test {
 protected:
  // Adds the records in array order to a new table, so they get the numbers 1 to 12 that the
  // expected results name.
  QueryParserTest() : t_(env_, kID, Fields) {
    for (uint32_t i = 0; i < 12; ++i) {
      if (kLongs[i]) {
        n().SetValue(*kLongs[i]);
      } else {
        n().SetNull();
      }
      s().Set(kTexts[i]);
      t_->AddRecord(true);
    }
  }
  BF_LONG& n() { return t_.Field<BF_LONG>(0); }
  MemoryTextField& s() { return t_.Field<MemoryTextField>(1); }

  // The records the text selects on the field; "none" when it gives no set.
  std::string Run(KNL_BaseField& field, const char* text) {
    KNL_QueryParser parser(&field, text, static_cast<uint32_t>(std::strlen(text)));
    KNL_BitSet* set = parser.Parse();
    // A null set and a set without members are different answers: "== 5" on the Long field gives
    // "none", "> 100" gives "empty".
    if (!set) return "none";
    std::string out;
    for (uint32_t r : Members(set)) out += (out.empty() ? "" : " ") + std::to_string(r);
    return out.empty() ? "empty" : out;
  }

  Env env_;
  TableOf<> t_;
};

struct TextCase {
  const char* text;
  const char* records;
};

}  // namespace

// Conditions combine from left to right without precedence: "1 or 2 AND 2" is {1, 2} cut with {2},
// so 2. NOT is a full complement, so "NOT 5" includes the NULL record 6. A connective with no
// condition on one side behaves as if that side held each record with a value, and a side that
// gives no set leaves the other's result, as in "== 5 OR 7".
TEST_F(QueryParserTest, TextsOnALongField) {
  const TextCase cases[] = {
      {"", "none"},
      {"   ", "none"},
      {"5", "5 11 12"},
      {"'5'", "5 11 12"},
      {"= 5", "5 11 12"},
      {"=5", "5 11 12"},
      {"5 7", "5 11 12"},
      {"= NULL", "6"},
      {"NULL", "6"},
      {"null", "6"},
      {"NOT NULL", "1 2 3 4 5 7 8 9 10 11 12"},
      {"NOT 5", "1 2 3 4 6 7 8 9 10"},
      {"not '5' and not 1", "2 3 4 6 7 8 9 10"},
      {"> 5 AND < 10", "7 8 9"},
      {"> 5 <= 9", "7 8 9"},
      {"<= 9 > 5", "7 8 9"},
      {">5 and <10", "7 8 9"},
      {">= 9", "9 10"},
      {"< 3", "1 2"},
      {"< 3 > 0", "1 2"},
      {"> 8 = 3", "9 10"},
      {"> 8 3", "9 10"},
      {"> 5 NULL", "6"},
      {"> 5 = NULL", "6"},
      {"> 5 NOT 9", "1 2 3 4 5 6 7 8 10 11 12"},
      {"1 OR 2", "1 2"},
      {"1 or 2 AND 2", "2"},
      {"NOT 1 AND NOT 2 AND 3", "3"},
      {"NOT 1 AND NOT 2 AND 1", "empty"},
      {"OR 4", "1 2 3 4 5 7 8 9 10 11 12"},
      {"4 OR", "1 2 3 4 5 7 8 9 10 11 12"},
      {"== 5", "none"},
      {"== 5 OR 7", "7"},
      {"NOT 99", "1 2 3 4 5 6 7 8 9 10 11 12"},
      {"> 100", "empty"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Run(n(), c.text), c.records) << "'" << c.text << "'";
}

TEST_F(QueryParserTest, NotOfAValueEveryRecordHoldsIsEmpty) {
  for (uint32_t r = 1; r <= 12; ++r) {
    ASSERT_TRUE(t_->GoToRecord(r));
    // Record 6 was NULL until now. If it stayed so, it would turn up in NOT '3' and be missing
    // from "3".
    n().SetValue(3);
    ASSERT_TRUE(t_->UpdateRecord(true));
  }
  EXPECT_EQ(Run(n(), "NOT '3'"), "empty");
  EXPECT_EQ(Run(n(), "3"), "1 2 3 4 5 6 7 8 9 10 11 12");
}

// A bare word selects by prefix, "=" by the whole value and "==" by a case-sensitive pattern,
// where "b.d" also finds "abcd" and "xbyd". NOT before a word takes away equal values only: "NOT
// abc" drops records 1 and 11 but keeps "abcd" in record 2.
TEST_F(QueryParserTest, TextsOnATextField) {
  const TextCase cases[] = {
      {"abc", "1 2 11"},
      {"= abc", "1 11"},
      {"'abc'", "1 2 11"},
      {"ab", "1 2 3 11"},
      {"== 'b.d'", "2 4 5"},
      {"== b.d", "2 4 5"},
      {"== 'B.D'", "empty"},
      {"== '^a' AND == 'd$'", "2"},
      {"'AND'", "7"},
      {"AND", "1 2 3 4 5 7 8 9 10 11 12"},
      {"'it\\'s'", "8"},
      {"NOT abc", "2 3 4 5 6 7 8 9 10 12"},
      {"NULL", "6"},
      {"> x", "5 10"},
      {"> ab AND < abd", "1 2 11"},
      {"q OR zz", "10 12"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Run(s(), c.text), c.records) << "'" << c.text << "'";
}

TEST_F(QueryParserTest, ABareWordOnATextFieldIsAPrefixRangeAndOnANumberAnEqualRange) {
  s().calls.clear();
  Run(s(), "abc");
  EXPECT_EQ(s().calls, (std::vector<std::string>{"range [abc (abc"}));
  s().calls.clear();
  Run(s(), "= abc");
  Run(s(), "> a <= c");
  Run(s(), "NOT NULL");
  Run(s(), "== x");
  EXPECT_EQ(s().calls, (std::vector<std::string>{"range [abc [abc", "range (a [c", "all", "like x case"}));
}

// A lower bound followed by AND must get an upper bound, and an upper bound followed by AND is
// refused whatever comes next, even the end of the text. Without AND the two bounds may come in
// either order.
TEST_F(QueryParserTest, MalformedTextsFailWithTheirCodes) {
  struct Case {
    const char* text;
    int32_t code;
  } cases[] = {
      {"=", KNL_ERR_NEED_VALUE},
      {"= ", KNL_ERR_NEED_VALUE},
      {"= >", KNL_ERR_NEED_VALUE},
      {">", KNL_ERR_NEED_VALUE},
      {">= AND", KNL_ERR_NEED_VALUE},
      {"<", KNL_ERR_NEED_VALUE},
      {"==", KNL_ERR_NEED_VALUE},
      {"NOT", KNL_ERR_NEED_VALUE},
      {"NOT <", KNL_ERR_NEED_VALUE},
      {"> 5 AND <", KNL_ERR_NEED_VALUE},
      {"< 10 AND > 5", KNL_ERR_NEED_LEFT_BOUND},
      {"<= 10 AND", KNL_ERR_NEED_LEFT_BOUND},
      {"> 5 AND = 7", KNL_ERR_NEED_RIGHT_BOUND},
      {"> 5 AND", KNL_ERR_NEED_RIGHT_BOUND},
      {"> 5 AND > 7", KNL_ERR_NEED_RIGHT_BOUND},
      {"(5)", KNL_ERR_PARSER},
      {"5,6", KNL_ERR_PARSER},
      {"5)", KNL_ERR_PARSER},
      {"1 OR (2 AND 3)", KNL_ERR_PARSER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeOf([&] { Run(n(), c.text); }), c.code) << "'" << c.text << "'";
  }
  EXPECT_EQ(ErrorCodeOf([&] { Run(s(), "== '('"); }), KNL_ERR_PARSER) << "a pattern that does not compile";
  // The left side has already given a set here; the bad pattern on the right still fails the whole
  // text.
  EXPECT_EQ(ErrorCodeOf([&] { Run(s(), "abc OR == '[a'"); }), KNL_ERR_PARSER);
}

TEST_F(QueryParserTest, ErrorsAreThrownAsTheParserClasses) {
  auto parse = [&](const char* text) {
    KNL_QueryParser parser(&n(), text, static_cast<uint32_t>(std::strlen(text)));
    // Parse hands its set to the caller, so a text that unexpectedly parses must not leak it.
    delete parser.Parse();
  };
  EXPECT_THROW(parse("="), xKNL_NeedValue);
  EXPECT_THROW(parse("< 1 AND"), xKNL_NeedLeftBound);
  EXPECT_THROW(parse("> 1 AND 2"), xKNL_NeedRightBound);
  EXPECT_THROW(parse("(1)"), xKNL_ParserError);
}

TEST_F(QueryParserTest, TheTextIsReadOnlyUpToItsLength) {
  const char text[] = "5 OR 7";
  // A length of 1 stops the parser after "5". Had it read on, record 7 would be selected too.
  KNL_QueryParser parser(&n(), text, 1);
  EXPECT_EQ(Members(parser.Parse()), (std::vector<uint32_t>{5, 11, 12}));
  KNL_QueryParser none(&n(), nullptr, 0);
  EXPECT_EQ(none.Parse(), nullptr);
  KNL_String owned("NULL");
  KNL_QueryParser fromString(&n(), &owned);
  EXPECT_EQ(Members(fromString.Parse()), (std::vector<uint32_t>{6}));
}

// The two-character operators must be read whole: "<=" is one token, not "<" and then "=".
// Keywords are accepted in any mix of cases.
TEST_F(QueryParserTest, TokensAreReadAsTheLanguageWritesThem) {
  const char text[] = "'a\\'b' <= < >= > == = and OR Not nUlL word";
  KNL_QueryParser parser(&n(), text, static_cast<uint32_t>(std::strlen(text)));
  const uint32_t expected[] = {KNL_QT_VALUE, KNL_QT_LESS_EQUAL, KNL_QT_LESS, KNL_QT_GREATER_EQUAL,
                               KNL_QT_GREATER, KNL_QT_MATCH, KNL_QT_EQUAL, KNL_QT_AND,
                               KNL_QT_OR, KNL_QT_NOT, KNL_QT_NULL, KNL_QT_VALUE, KNL_QT_END};
  for (uint32_t token : expected) {
    EXPECT_EQ(parser.NextToken(), token);
    if (token == KNL_QT_VALUE) {
      ASSERT_NE(parser.GetTokenText(), nullptr);
    }
  }
  // The first parser has been read to its end, so a second one fetches the quoted value. Its
  // quotes are gone and the escaped quote inside is a plain one.
  KNL_QueryParser first(&n(), text, static_cast<uint32_t>(std::strlen(text)));
  first.NextToken();
  EXPECT_STREQ(first.GetTokenText()->c_str(), "a'b");
}
