// The SELECT parser: every error code from a statement of its own, and the
// parsed query (select list, FROM items and aliases, links, WHERE trees,
// GROUP BY and ORDER BY) over a small database of three tables:
//   item  (name String, price Long, code Short, xfrom Long, note VarChar,
//          ptr ObjectPtr at dept, twice = price * 2 calculated)
//   dept  (title String, id Long)
//   other (id Long, label VarChar)
// item and dept are linked through item.ptr; other is linked with nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/condition.h"
#include "objects/query/cursor.h"
#include "objects/query/parser.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

using namespace objecttest;

namespace {

// GoogleTest builds a new fixture for each test, so the dept records or the relation that one test
// adds are not seen by the next. The constructor fills item only; dept and other start with no
// records, which is enough for tests that look at the parse alone.
class SelectParserTest : public ::testing::Test {
 protected:
  // dept is made before item because MakePointer needs the target table when it creates the ptr
  // field. The order of the CreateField calls matters too: the star tests expect the select list
  // to expand in exactly this order.
  SelectParserTest() {
    dept_ = env_.Db()->MakeNewBaseObject("dept");
    dept_->CreateField("title", KNL_TYPE_STRING, 20, 0, nullptr);
    dept_->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
    item_ = env_.Db()->MakeNewBaseObject("item");
    // Nullable so that a record can be stored without a name; the IS NULL search relies on one
    // such record.
    item_->CreateField("name", KNL_TYPE_STRING, 30, 0, nullptr)->SetFlags(KNL_FIELD_NULLABLE, true);
    item_->CreateField("price", KNL_TYPE_LONG, 0, 0, nullptr);
    item_->CreateField("code", KNL_TYPE_SHORT, 0, 0, nullptr);
    item_->CreateField("xfrom", KNL_TYPE_LONG, 0, 0, nullptr);
    item_->CreateField("note", KNL_TYPE_VARCHAR, 40, 0, nullptr);
    ptr_ = MakePointer(item_, "ptr", dept_, 0);
    item_->CreateField("twice", KNL_TYPE_LONG, 0, 0, "price * 2");
    other_ = env_.Db()->MakeNewBaseObject("other");
    other_->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
    other_->CreateField("label", KNL_TYPE_VARCHAR, 40, 0, nullptr);
    const char* names[] = {"apple", "Apricot", "banana", "cherry", ""};
    // Record numbers start at 1, so record r gets price r + 4 and code r - 1: record 3 is banana
    // with price 7 and code 2. The expected record lists in the search tests are worked out from
    // this.
    for (int i = 0; i < 5; ++i) {
      item_->SetBlank();
      // An entry without text skips the assignment and leaves the field as SetBlank made it. That
      // is record 5, the one that name IS NULL is expected to find.
      if (*names[i]) Field(item_, "name")->SetString(names[i]);
      Field(item_, "price")->SetString(std::to_string(i + 5).c_str());  // 5 .. 9
      Field(item_, "code")->SetString(std::to_string(i).c_str());       // 0 .. 4
      item_->AddRecord();
    }
  }

  static KNL_BaseField* Field(ENT_BaseObject* t, const char* name) { return t->FindField(name); }

  // A cursor given the statement (its parse error is its error code).
  std::unique_ptr<ENT_Cursor> Select(const std::string& sql) {
    auto cursor = std::make_unique<ENT_Cursor>(env_.Db(), 1, 1, 2);
    // The parse runs inside SetSQL, so the error code can be read straight away; Open is needed
    // only when a test wants rows.
    cursor->SetSQL(sql.c_str());
    return cursor;
  }
  // The cursor is a temporary that is destroyed when the statement ends. The code is returned by
  // value, so use Select or Parse instead when anything else of the query has to be read.
  int32_t ErrorOf(const std::string& sql) { return Select(sql)->GetLastError(); }

  // The parsed query of a statement that must parse.
  struct Parsed {
    // Held here so that the parser reached through the arrow, with its nodes and links, stays
    // usable while the test reads it. Keep the Parsed in a variable when taking pointers out of
    // it.
    std::unique_ptr<ENT_Cursor> cursor;
    ENT_Parser* operator->() const { return cursor->GetParser(); }
  };
  Parsed Parse(const std::string& sql) {
    Parsed parsed{Select(sql)};
    // An EXPECT, since the ASSERT macros need a function returning void. A failed parse is
    // reported with its statement, but the caller goes on with the same cursor.
    EXPECT_EQ(parsed.cursor->GetLastError(), 0) << sql;
    return parsed;
  }

  // The WHERE tree in a short text form: AND(..), OR(..) with "@item" when
  // marked, leaves as item.field<op>value, "!" before a negated node.
  static std::string Describe(const KNL_ConditionNode* node) {
    // A statement without a WHERE, or one whose tree is empty, has a null root.
    if (!node) return "none";
    // Indexed by the numeric value of the node kind, so the entries must stay in the order of the
    // KNL_COND constants. There is no range check: a kind above 15 has to be returned before the
    // lookups below.
    static const char* const ops[] = {"", "JOIN", "AND", "OR", "", "=", "<", ">", "<=", ">=", "<>",
                                      " LIKE ", " REGEX ", " IS NULL", " IS NOT NULL", " LEFT "};
    std::string out = node->IsNegated() ? "!" : "";
    const uint32_t kind = node->GetKind();
    // A leaf without an alias or a field prints a question mark, so a badly built node shows up as
    // a text mismatch and not as a null dereference.
    auto column = [&] {
      return std::string(node->GetAlias() ? node->GetAlias()->GetName().c_str() : "?") + "." +
             (node->GetField() ? node->GetField()->GetName().c_str() : "?");
    };
    // The OR kind has two uses: a plain OR with two children, and an IN list that carries its
    // values in the node. IsInList tells them apart, and the list form falls through to its own
    // branch below.
    if (kind == KNL_COND_AND || (kind == KNL_COND_OR && !node->IsInList())) {
      out += ops[kind];
      // The mark is the FROM item that the whole subtree belongs to. With conditions on both item
      // and dept, the node has no alias and prints as a bare AND or OR.
      if (node->GetAlias()) out += std::string("@") + node->GetAlias()->GetName().c_str();
      return out + "(" + Describe(node->GetLeft()) + "," + Describe(node->GetRight()) + ")";
    }
    if (kind == KNL_COND_NEUTRAL) return out + "JOIN";
    if (kind == KNL_COND_OR) {
      out += column() + " IN(";
      // Value lists count from 1, and the comma goes before each value but the first: the values
      // 1, 2 and x print as IN(1,2,x).
      for (uint32_t i = 1; i <= node->GetValueList()->Count(); ++i) {
        out += std::string(i > 1 ? "," : "") + node->GetValueList()->GetAt(i)->c_str();
      }
      return out + ")";
    }
    // The nested statement is not described, so a test that cares about it has to go through
    // GetNestedCursor.
    if (kind == KNL_COND_IN_SELECT) return out + column() + " IN(SELECT)";
    // The value is appended for the null tests as well; their expected texts end right after the
    // operator because such a node carries no value.
    out += column() + ops[kind] + node->GetValue().c_str();
    // For these kinds the option is part of the meaning. LIKE and REGEX give 1 by default and 0
    // with NO_CASE, while LEFT gives the number of characters, so LEFT(name, 3) = 'app' prints as
    // LEFT app/3.
    if (kind == KNL_COND_LIKE || kind == KNL_COND_REGEX || kind == KNL_COND_BEGINS_WITH) {
      out += "/" + std::to_string(node->GetOption());
    }
    return out;
  }

  // Declared first, so the database exists before the constructor body uses it. The table and
  // field pointers below are plain references into it, and nothing in the fixture deletes them.
  ObjectEnv env_;
  ENT_BaseObject* item_;
  ENT_BaseObject* dept_;
  ENT_BaseObject* other_;
  // The pointer field is also a link: cast to ENT_Link it is the very object expected in the
  // parsed query's link list.
  F_ObjectPTR* ptr_;
};

// ---------------------------------------------------------------- errors

struct ErrorCase {
  const char* sql;
  int32_t code;
};

// Cases are grouped by code, and each statement is meant to fail at one point. When adding one,
// keep the rest of it valid, or an earlier error may be the one that is stored.
TEST_F(SelectParserTest, EveryFailureStoresItsCodeWithTheTableText) {
  // Some rows pin down less obvious rules. A tab does not separate words, though line breaks do. A
  // doubled quote does not escape a quote; a backslash does. An unknown name gives 603 in GROUP BY
  // but 604 in ORDER BY. A predicate between two columns must be an equality of matching types
  // across two different FROM items, otherwise it is 613: price < dept.id, name = dept.id and
  // price = xfrom each break one part of that. Every FROM item must also be reachable through
  // links, so a lone third table gives 615.
  const ErrorCase cases[] = {
      {"SELEC name FROM item", 600},
      {"SELECT\tname FROM item", 600},
      {"", 600},
      {"SELECT name item", 601},
      {"SELECT name FROM\titem", 601},
      {"SELECT name FROM nosuch", 602},
      {"SELECT name FROM", 602},
      {"SELECT name FROM item,", 602},
      {"SELECT name FROM item, , dept", 602},
      {"SELECT name FROM item a b", 602},
      {"SELECT name FROM 'item'", 602},
      {"SELECT name FROM item AS a", 602},
      {"SELECT nosuch.name FROM item", 602},
      {"SELECT name FROM item WHERE nosuch.price = 1", 602},
      {"SELECT nosuch FROM item", 603},
      {"SELECT FROM item", 603},
      {"SELECT name price FROM item", 603},
      {"SELECT name AS n FROM item", 603},
      {"SELECT SUM(*) FROM item", 603},
      {"SELECT MIN(*) FROM item", 603},
      {"SELECT COUNT(nosuch) FROM item", 603},
      {"SELECT COUNT(DISTINCT nosuch) FROM item", 603},
      {"SELECT name FROM item WHERE LEFT(nosuch, 2) = 'a'", 603},
      {"SELECT name FROM item ORDER BY nosuch", 604},
      {"SELECT name FROM item ORDER BY name ASC name", 603},
      {"SELECT name FROM item ORDER BY 0", 603},
      {"SELECT name FROM item ORDER BY 2", 603},
      {"SELECT name FROM item ORDER BY 65536", 603},
      {"SELECT name FROM item ORDER BY 99999999999999999999", 603},
      {"SELECT name FROM item GROUP BY nosuch", 603},
      {"SELECT name FROM item GROUP BY name,", 603},
      {"SELECT name FROM item ORDER BY x1", 604},
      {"SELECT name FROM item ORDER BY 1.5", 604},
      {"SELECT name FROM item ORDER BY -1", 604},
      {"SELECT name FROM item WHERE price = 5;", 604},
      {"SELECT name FROM item WHERE name = a/b", 604},
      {"SELECT name FROM item WHERE name IS 5", 606},
      {"SELECT name FROM item WHERE name IS NOT", 606},
      {"SELECT COUNT * FROM item", 607},
      {"SELECT name FROM item WHERE LEFT name", 607},
      {"SELECT name FROM item WHERE price IN 5", 607},
      {"SELECT COUNT(* FROM item", 608},
      {"SELECT SUM(price FROM item", 608},
      {"SELECT name FROM item WHERE (price = 1", 608},
      {"SELECT name FROM item WHERE LEFT(name, 2 = 'a'", 608},
      {"SELECT name FROM item WHERE price IN (SELECT id FROM dept", 608},
      {"SELECT name FROM item WHERE NOT", 609},
      {"SELECT name FROM item WHERE NOT AND price = 1", 609},
      {"SELECT name FROM item WHERE price BETWEEN AND 5", 612},
      {"SELECT name FROM item WHERE price BETWEEN 1 AND", 612},
      {"SELECT name FROM item WHERE price IN (1, code)", 612},
      {"SELECT name FROM item WHERE price IN ()", 612},
      {"SELECT name FROM item WHERE LEFT(name, x) = 'a'", 612},
      {"SELECT name FROM item WHERE LEFT(name, 2) = price", 612},
      {"SELECT name FROM item, dept WHERE item.price < dept.id", 613},
      {"SELECT name FROM item, dept WHERE item.name = dept.id", 613},
      {"SELECT name FROM item WHERE item.price = item.xfrom", 613},
      {"SELECT name FROM item WHERE price = xfrom", 613},
      {"SELECT name FROM item, other WHERE other.RecID = item.ptr", 613},
      {"SELECT name FROM item, other", 615},
      {"SELECT name FROM item, dept, other WHERE item.ptr = dept.RecID", 615},
      {"SELECT name FROM item WHERE price =", 616},
      {"SELECT name FROM item WHERE price = 1 AND", 616},
      {"SELECT name FROM item WHERE price = 1 OR", 616},
      {"SELECT name FROM item WHERE 5 = 6", 616},
      {"SELECT name FROM item WHERE 5", 616},
      {"SELECT name FROM item WHERE name LIKE", 616},
      {"SELECT name FROM item WHERE name LIKE code", 616},
      {"SELECT name FROM item WHERE price *= 5", 616},
      {"SELECT name FROM item WHERE price NOT = 5", 616},
      {"SELECT name FROM item WHERE price", 616},
      {"SELECT name FROM item WHERE", 616},
      {"SELECT name FROM item WHERE price = 1 code = 2", 616},
      {"SELECT name FROM item WHERE price = 1)", 616},
      {"SELECT name FROM item WHERE name = 'it''s'", 616},
      {"SELECT name FROM item WHERE LEFT(name, 2) 'a'", 616},
      {"SELECT name FROM item WHERE LEFT(name 2) = 'a'", 618},
      {"SELECT name FROM item WHERE price IN (1 2)", 618},
      {"SELECT name FROM item WHERE price BETWEEN 1 5", 631},
      {"SELECT name FROM item WHERE price BETWEEN 1 OR 5", 631},
      {"SELECT name FROM item WHERE price IN (SELECT id, title FROM dept)", 632},
      {"SELECT name FROM item WHERE price IN (SELECT * FROM dept)", 632},
      {"SELECT name FROM item WHERE price IN (SELECT nosuch FROM dept)", 603},
      {"SELECT name FROM item WHERE price IN (SELECT id FROM nosuch)", 602},
  };
  // Checked apart from the statements, because a cursor reports only the number here. A code added
  // to the cases needs its own row in this table to have its text covered.
  const std::pair<int32_t, const char*> texts[] = {
      {600, "Expected key word SELECT"}, {601, "Expected key word FROM"}, {602, "Table Not Found"},
      {603, "Field Not Found"},          {604, "Syntax error"},           {606, "Expected key word NULL"},
      {607, "Expected '('"},             {608, "Expected ')'"},           {609, "Expected expression"},
      {612, "Expected value"},           {613, "Wrong link"},             {615, "Missing link"},
      {616, "Wrong expression"},         {618, "Expected ','"},           {631, ""},
      {632, ""},
  };
  for (const ErrorCase& c : cases) {
    auto cursor = Select(c.sql);
    EXPECT_EQ(cursor->GetLastError(), c.code) << c.sql;
    // The cursor keeps the text exactly as given, whatever the parse made of it.
    EXPECT_STREQ(cursor->GetSQLString().c_str(), c.sql);
  }
  for (const auto& [code, text] : texts) EXPECT_STREQ(KNL_ErrorMessage(code), text) << code;
}

// The stray character decides the code, not the place where it stands. An empty select list alone
// is 603 and a WHERE that ends after AND is 616, but with one of these characters in that spot
// both become 604.
TEST_F(SelectParserTest, SeparatorsThatAreNoTokensEndTheParseWithAnError) {
  // Iterating a std::string and not the literal keeps the terminating zero out of the loop. The 11
  // characters in six positions make 66 statements.
  for (char c : std::string("%;:@#^&{}|/")) {
    for (const std::string& sql :
         {std::string("SELECT ") + c + " FROM item", std::string("SELECT name FROM item ") + c,
          std::string("SELECT name FROM item WHERE name = ") + c,
          std::string("SELECT name FROM item WHERE price = 1 AND ") + c,
          std::string("SELECT name FROM item ORDER BY ") + c, std::string("SELECT name FROM item GROUP BY ") + c}) {
      EXPECT_EQ(ErrorOf(sql), 604) << sql;
    }
  }
}

// Each limit is tried from both sides: the largest permitted input must parse and one step more
// must give 616. A bound that is off by one in either direction therefore fails.
TEST_F(SelectParserTest, NestingBeyondTheBoundsIsAWrongExpression) {
  auto parens = [](int n) {
    return "SELECT name FROM item WHERE " + std::string(n, '(') + "price = 1" + std::string(n, ')');
  };
  EXPECT_EQ(ErrorOf(parens(SQL_MAX_NESTING)), 0);
  EXPECT_EQ(ErrorOf(parens(SQL_MAX_NESTING + 1)), 616);
  // Far past the limit the answer must still be an error code. A parser that recursed first and
  // checked afterwards could run out of stack here.
  EXPECT_EQ(ErrorOf(parens(100000)), 616);

  auto nots = [](int n) {
    std::string sql = "SELECT name FROM item WHERE ";
    for (int i = 0; i < n; ++i) sql += "NOT ";
    return sql + "price = 1";
  };
  EXPECT_EQ(ErrorOf(nots(SQL_MAX_NESTING)), 0);
  EXPECT_EQ(ErrorOf(nots(SQL_MAX_NESTING + 1)), 616);

  // Sub-selects count as levels too, and so do their own conditions.
  auto nested = [](int n) {
    // Built from the inside out, each pass wrapping the statement so far in one more IN. With n =
    // 1 the result is SELECT price FROM item WHERE price IN (SELECT name FROM item WHERE price =
    // 1).
    std::string sql = "SELECT name FROM item WHERE price = 1";
    for (int i = 0; i < n; ++i) sql = "SELECT price FROM item WHERE price IN (" + sql + ")";
    return sql;
  };
  EXPECT_EQ(ErrorOf(nested(SQL_MAX_NESTING)), 0);
  EXPECT_EQ(ErrorOf(nested(SQL_MAX_NESTING + 1)), 616);
  // The same parentheses parse on their own, but the sub-select around them already uses one
  // level, which puts the innermost one past the limit.
  EXPECT_EQ(ErrorOf("SELECT name FROM item WHERE price IN (" + parens(SQL_MAX_NESTING) + ")"), 616);

  // Nodes: n terms joined by OR make 2n - 1 nodes.
  auto terms = [](int n) {
    std::string sql = "SELECT name FROM item WHERE price = 0";
    for (int i = 1; i < n; ++i) sql += " OR price = " + std::to_string(i);
    return sql;
  };
  // The largest n for which 2n - 1 still fits. If the limit were 9, this would give 5 terms and 9
  // nodes, while 6 terms would need 11; an even limit such as 10 also gives 5.
  const int most = (SQL_MAX_NODES + 1) / 2;
  Parsed chain = Parse(terms(most));
  EXPECT_EQ(chain->GetNodeCount(), 2u * most - 1);
  EXPECT_EQ(ErrorOf(terms(most + 1)), 616);
  // The longest chain there may be is evaluated by the table and deleted.
  std::unique_ptr<KNL_BitSet> found(item_->FindByCondition(chain->GetWhere()));
  // The chain asks for the prices 0 up to most - 1, so records 1 to 5 with prices 5 to 9 all match
  // as long as most is at least 10.
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // So is the longest chain across two tables, tested on each joined row;
  // dept has records 1 and 2, item 1 points at 1 and item 2 at 2.
  for (const char* title : {"d1", "d2"}) {
    dept_->SetBlank();
    Field(dept_, "title")->SetString(title);
    dept_->AddRecord();
  }
  // GoToRecord selects the record, SetValue takes the number of the dept record to point at, and
  // UpdateRecord stores the change. Items 3 to 5 are left without a target and so take no part in
  // the join.
  for (uint32_t r = 1; r <= 2; ++r) {
    ASSERT_TRUE(item_->GoToRecord(r));
    ptr_->SetValue(r);
    item_->UpdateRecord();
  }
  std::string across = "SELECT name FROM item, dept WHERE item.ptr = dept.RecID AND (dept.title = 'd2'";
  // These prices start at 101, above any price in the table, so the added terms are all false.
  // Only dept.title = 'd2' can hold, and it does so for the row of item 2, Apricot.
  for (int i = 1; i < most; ++i) across += " OR item.price = " + std::to_string(i + 100);
  auto cursor = Select(across + ")");
  ASSERT_EQ(cursor->GetLastError(), 0);
  // Parsing alone yields no rows; the join is carried out by Open, and the record count is read
  // after it.
  ASSERT_EQ(cursor->Open(), 0);
  ASSERT_EQ(cursor->GetRecordCount(), 1u);
  ASSERT_TRUE(cursor->GoToRecord(1));
  // GetString hands over a new string, which the temporary unique_ptr deletes at the end of the
  // statement. The text is copied into a std::string before that happens.
  EXPECT_EQ(std::string(std::unique_ptr<KNL_String>(cursor->GetField(1)->GetString())->c_str()), "Apricot");
}

// ---------------------------------------------------------------- select list

TEST_F(SelectParserTest, SelectItemsAreColumnsCountStarAndAggregates) {
  // The list mixes plain columns and aggregates without a GROUP BY, which the parser accepts; it
  // just sets both flags. MAX(item.code) must resolve to the same field as the bare code inside
  // AVG.
  Parsed p = Parse("SELECT name, COUNT(*), COUNT(price), SUM(DISTINCT price), AVG(code), MIN(name), MAX(item.code) "
                   "FROM item");
  struct Expected {
    int32_t kind;
    const char* field;
    int32_t distinct;
  };
  const Expected expected[] = {{SQL_TK_COLUMN, "name", 0}, {SQL_TK_COUNT_STAR, nullptr, 0}, {SQL_TK_COUNT, "price", 0},
                               {SQL_TK_SUM, "price", 1},   {SQL_TK_AVG, "code", 0},         {SQL_TK_MIN, "name", 0},
                               {SQL_TK_MAX, "code", 0}};
  // An ASSERT, because the loop indexes the expected array by select position and would run past
  // its end if the parser returned more items.
  ASSERT_EQ(p->GetSelectCount(), std::size(expected));
  for (uint32_t i = 1; i <= p->GetSelectCount(); ++i) {
    const SQL_SelectExpr* expr = p->GetSelectExpr(i);
    const Expected& e = expected[i - 1];
    EXPECT_EQ(expr->kind, e.kind) << i;
    EXPECT_EQ(expr->distinct, e.distinct) << i;
    // Fields are compared by address: the expression must refer to the table's own field object.
    // COUNT(*) names no column, so both its field and its item are null.
    EXPECT_EQ(expr->field, e.field ? Field(item_, e.field) : nullptr) << i;
    EXPECT_EQ(expr->item, e.field ? item_ : nullptr) << i;
  }
  EXPECT_TRUE(p->HasAggregate());
  EXPECT_TRUE(p->HasPlainColumn());
  EXPECT_FALSE(p->IsDistinct());

  Parsed count = Parse("select count(*) from item");
  EXPECT_TRUE(count->HasAggregate());
  EXPECT_FALSE(count->HasPlainColumn());
}

TEST_F(SelectParserTest, StarsExpandToTheFieldsOfTheFromItems) {
  // Prints the name of the FROM item and not of the table, so an alias shows up: with item i the
  // columns come out as i.name and so on.
  auto names = [](const Parsed& p) {
    std::string out;
    for (uint32_t i = 1; i <= p->GetSelectCount(); ++i) {
      const SQL_SelectExpr* expr = p->GetSelectExpr(i);
      EXPECT_EQ(expr->kind, SQL_TK_COLUMN);
      out += std::string(i > 1 ? " " : "") + expr->item->GetName().c_str() + "." + expr->field->GetName().c_str();
    }
    return out;
  };
  // A single star leaves out the calculated field twice, and the double star includes it. Neither
  // lists RecID, which can still be selected by name. Several tables expand in FROM order,
  // whatever order they were created in.
  EXPECT_EQ(names(Parse("SELECT * FROM item")), "item.name item.price item.code item.xfrom item.note item.ptr");
  EXPECT_EQ(names(Parse("SELECT ** FROM item")),
            "item.name item.price item.code item.xfrom item.note item.ptr item.twice");
  EXPECT_EQ(names(Parse("SELECT * FROM dept, item")),
            "dept.title dept.id item.name item.price item.code item.xfrom item.note item.ptr");
  EXPECT_EQ(names(Parse("SELECT dept.*, i.RecID FROM item i, dept")), "dept.title dept.id i.RecID");
  EXPECT_EQ(names(Parse("SELECT ALL i.**, title FROM item i, dept")),
            "i.name i.price i.code i.xfrom i.note i.ptr i.twice dept.title");
  // A bare name is the first FROM item's that has it.
  EXPECT_EQ(names(Parse("SELECT id, label FROM other, dept WHERE other.id = dept.id")), "other.id other.label");
  // DISTINCT after SELECT and DISTINCT after FROM are separate flags; this statement sets the
  // first and must not touch the second.
  Parsed distinct = Parse("SELECT DISTINCT name FROM item");
  EXPECT_TRUE(distinct->IsDistinct());
  EXPECT_FALSE(distinct->IsFromDistinct());
}

// The column xfrom ends in the keyword, so a plain text search for "from" would cut the select
// list in the wrong place.
TEST_F(SelectParserTest, TheFirstFromIsTheKeywordNotAPartOfAName) {
  Parsed p = Parse("SELECT xfrom, [xfrom] FROM item WHERE xfrom = 1");
  ASSERT_EQ(p->GetSelectCount(), 2u);
  EXPECT_EQ(p->GetSelectExpr(1)->field, Field(item_, "xfrom"));
  EXPECT_EQ(p->GetSelectExpr(2)->field, Field(item_, "xfrom"));
  EXPECT_EQ(Describe(p->GetWhere()), "item.xfrom=1");
  EXPECT_EQ(ErrorOf("SELECT item.xfrom FROM item"), 0);
  // The star ends a token by itself, so no blank is needed before the keyword.
  EXPECT_EQ(ErrorOf("SELECT *FROM item"), 0);
  // A from inside brackets is part of a name. The real FROM is still found and the bracketed text
  // is looked up as a column, hence 603 and not a FROM or table error.
  EXPECT_EQ(ErrorOf("SELECT name,xfrom,[from x] FROM item"), 603);
}

// ---------------------------------------------------------------- FROM

TEST_F(SelectParserTest, FromItemsAreTablesAndAliasesInOrder) {
  // item appears twice, so only the aliases tell the two apart. dept has no alias and stands in
  // the list as the table itself, while an aliased item is an ENT_Psevdonim wrapped around its
  // table.
  Parsed p = Parse("SELECT a.name, b.name FROM DISTINCT item a, dept, item b WHERE a.price = b.price");
  const SQL_ObjectsArray& from = p->GetFromList();
  ASSERT_EQ(from.Count(), 3u);
  auto* a = dynamic_cast<ENT_Psevdonim*>(from.GetAt(1));
  auto* b = dynamic_cast<ENT_Psevdonim*>(from.GetAt(3));
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(a->GetName().c_str(), "a");
  EXPECT_EQ(a->GetBaseObject(), item_);
  EXPECT_EQ(from.GetAt(2), dept_);
  EXPECT_EQ(SQL_BaseObjectOf(b), item_);
  EXPECT_EQ(SQL_BaseObjectOf(dept_), dept_);
  // IndexOf counts from 0 although GetAt counts from 1: b is fetched with GetAt(3) and has index
  // 2.
  EXPECT_EQ(from.IndexOf(b), 2);
  EXPECT_EQ(b->FindField("price"), Field(item_, "price"));
  EXPECT_EQ(b->GetFieldCount(ENT_FIELDS_ALL), item_->GetFieldCount(ENT_FIELDS_ALL));
  EXPECT_TRUE(p->IsFromDistinct());
  EXPECT_EQ(p->GetSelectExpr(1)->item, a);
  EXPECT_EQ(p->GetSelectExpr(2)->item, b);
  // An alias hands out the fields of its base table, so a.name and b.name are one field object.
  // Code that has to know the side must look at the expression's item as well.
  EXPECT_EQ(p->GetSelectExpr(1)->field, p->GetSelectExpr(2)->field);
  // Table names and keywords in any case; an alias hides nothing else.
  EXPECT_EQ(ErrorOf("select NAME from ITEM i where I.price = 1 and item.code = 2"), 602)
      << "the table is named through its alias only";
  EXPECT_EQ(ErrorOf("SeLeCt NAME fRoM ITEM I wHeRe i.PRICE = 1 OrDeR bY NaMe"), 0);
}

// ---------------------------------------------------------------- links

TEST_F(SelectParserTest, JoinPredicatesBecomeLinksOfTheirKind) {
  struct Case {
    const char* where;
    int32_t kind;
  };
  const Case cases[] = {{"a.price = b.price", SQL_JOIN_INNER},
                        {"a.price *= b.price", SQL_JOIN_LEFT},
                        {"a.price =* b.price", SQL_JOIN_RIGHT},
                        {"a.price *=* b.price", SQL_JOIN_FULL},
                        {"a.name *= b.note", SQL_JOIN_LEFT}};  // String with VarChar
  // A self-join leaves no declared link to fall back on, so the one link found must come from the
  // predicate.
  for (const Case& c : cases) {
    Parsed p = Parse(std::string("SELECT a.name FROM item a, item b WHERE ") + c.where);
    ASSERT_EQ(p->GetLinks().Count(), 1u) << c.where;
    const SQL_LInfo* link = p->GetLinks().GetAt(1);
    EXPECT_EQ(link->kind, c.kind) << c.where;
    EXPECT_EQ(link->a, p->GetFromList().GetAt(1));
    EXPECT_EQ(link->b, p->GetFromList().GetAt(2));
    // The query made this value relation for itself and so owns it, unlike a link that is borrowed
    // from a pointer field.
    EXPECT_TRUE(link->owned);
    EXPECT_EQ(link->link->GetLinkType(), ENT_LINK_VALUE);
    EXPECT_EQ(link->processed, 0);
    // A join predicate leaves a neutral node behind.
    EXPECT_EQ(Describe(p->GetWhere()), "JOIN") << c.where;
  }
}

TEST_F(SelectParserTest, RecIDWithAPointerAtItsTableUsesThePointersOwnLink) {
  // The predicate is written both ways round, once with RecID on the right and once on the left as
  // an outer join; both must find the pointer's link.
  for (const char* where : {"item.ptr = dept.RecID", "dept.RecID *= item.ptr"}) {
    Parsed p = Parse(std::string("SELECT name, title FROM item, dept WHERE ") + where + " AND dept.id > 2");
    ASSERT_EQ(p->GetLinks().Count(), 1u);
    const SQL_LInfo* link = p->GetLinks().GetAt(1);
    EXPECT_EQ(link->link, static_cast<ENT_Link*>(ptr_));
    // The link is the field of the item table itself. If the query took it for its own and deleted
    // it, the table would lose its field.
    EXPECT_FALSE(link->owned);
    // The AND with the join predicate is its other side.
    EXPECT_EQ(Describe(p->GetWhere()), "dept.id>2");
  }
}

// Four predicates give two links. The three between a and b become one relation with three pairs,
// even though one is written with its sides swapped and the pointer predicate stands between them.
// The merged relation keeps the place of its first predicate.
TEST_F(SelectParserTest, ValueRelationsOfTheSameTwoItemsMergeIntoOne) {
  Parsed p = Parse(
      "SELECT a.name FROM item a, item b, dept "
      "WHERE a.price = b.price AND b.code = a.code AND a.ptr = dept.RecID AND b.name = a.note");
  ASSERT_EQ(p->GetLinks().Count(), 2u);
  auto* merged = dynamic_cast<ENT_RdbRelationMult*>(p->GetLinks().GetAt(1)->link);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->GetPairCount(), 3u);
  EXPECT_EQ(p->GetLinks().GetAt(2)->link, static_cast<ENT_Link*>(ptr_));
}

// With nothing in WHERE to connect the tables, the parser looks for a link declared in the
// database. Where none exists the statement fails with 615, as item with other does in the error
// cases.
TEST_F(SelectParserTest, ItemsWithoutAPredicateJoinThroughTheDeclaredLinks) {
  Parsed p = Parse("SELECT name, title FROM item, dept WHERE price > 5");
  ASSERT_EQ(p->GetLinks().Count(), 1u);
  const SQL_LInfo* link = p->GetLinks().GetAt(1);
  EXPECT_EQ(link->link, static_cast<ENT_Link*>(ptr_));
  EXPECT_EQ(link->kind, SQL_JOIN_INNER);
  EXPECT_EQ(link->a, item_);
  EXPECT_EQ(link->b, dept_);
  // A stored relation joins too; other is then linked with dept.
  MakeRelation(env_.Db(), "R", {other_, 0, 0}, {dept_, 0, 0});
  Parsed three = Parse("SELECT name FROM item, dept, other");
  EXPECT_EQ(three->GetLinks().Count(), 2u);
  EXPECT_EQ(three->GetWhere(), nullptr);
  // One FROM item needs no link.
  EXPECT_EQ(Parse("SELECT id FROM other")->GetLinks().Count(), 0u);
}

// ---------------------------------------------------------------- WHERE

TEST_F(SelectParserTest, WhereTreesFollowPrecedenceNegationAndMarks) {
  struct Case {
    const char* where;
    const char* tree;
  };
  // AND binds tighter than OR, and equal operators group to the left. BETWEEN turns into two
  // comparisons, so its negation is an OR of the two outside ranges. A bare word that is compared
  // with a column is taken as a value, even item.nosuch. A join predicate drops out of its AND,
  // leaving the other side; in the last row the remaining conditions, on dept and on item, are
  // joined by an unmarked AND.
  const Case cases[] = {
      {"price = 1", "item.price=1"},
      {"5 < price", "item.price<5"},
      {"'x' <> name", "item.name<>x"},
      {"price != 2", "item.price<>2"},
      {"price = 1 OR code = 2 AND name = 'a'", "OR@item(item.price=1,AND@item(item.code=2,item.name=a))"},
      {"price = 1 OR code = 2 OR name = 'a'", "OR@item(OR@item(item.price=1,item.code=2),item.name=a)"},
      {"(price = 1 OR code = 2) AND name = 'a'", "AND@item(OR@item(item.price=1,item.code=2),item.name=a)"},
      {"NOT (price = 1 AND code < 2)", "OR@item(item.price<>1,item.code>=2)"},
      {"NOT (price > 1 OR NOT code <= 2)", "AND@item(item.price<=1,item.code<=2)"},
      {"NOT price >= 3", "item.price<3"},
      {"price BETWEEN 1 AND 5", "AND@item(item.price>=1,item.price<=5)"},
      {"price NOT BETWEEN 1 AND 5", "OR@item(item.price<1,item.price>5)"},
      {"name LIKE '^a'", "item.name LIKE ^a/1"},
      {"name LIKE '^a' NO_CASE", "item.name LIKE ^a/0"},
      {"name NOT REGEX 'b+' NO_CASE", "!item.name REGEX b+/0"},
      {"NOT name LIKE 'a'", "!item.name LIKE a/1"},
      {"name IS NULL", "item.name IS NULL"},
      {"name IS NOT NULL", "item.name IS NOT NULL"},
      {"NOT name IS NULL", "!item.name IS NULL"},
      {"LEFT(name, 3) = 'app'", "item.name LEFT app/3"},
      {"price IN (1, '2', x)", "item.price IN(1,2,x)"},
      {"price NOT IN (1)", "!item.price IN(1)"},
      {"price IN (SELECT id FROM dept)", "item.price IN(SELECT)"},
      {"price NOT IN (SELECT id FROM dept WHERE title = ')' OR id IN (SELECT id FROM other))",
       "!item.price IN(SELECT)"},
      {"name = John", "item.name=John"},
      {"name = item.nosuch", "item.name=item.nosuch"},
      {"price = 1-2", "item.price=1-2"},
      {"[name] = 'x'", "item.name=x"},
      {"name = 'it\\'s'", "item.name=it's"},
      {"price = 1 AND dept.id = 2", "AND(item.price=1,dept.id=2)"},
      {"price = 1 OR dept.id = 2", "OR(item.price=1,dept.id=2)"},
      {"item.ptr = dept.RecID AND (dept.id = 1 OR dept.title = 'x')", "OR@dept(dept.id=1,dept.title=x)"},
      {"dept.id = 1 AND item.ptr = dept.RecID AND price = 3", "AND(dept.id=1,item.price=3)"},
  };
  for (const Case& c : cases) {
    // Both tables are always in FROM, so conditions may name either. Rows without a join predicate
    // still parse, because item and dept are linked through ptr.
    auto cursor = Select(std::string("SELECT name FROM item, dept WHERE ") + c.where);
    EXPECT_EQ(cursor->GetLastError(), 0) << c.where;
    // The tree is read only after a clean parse, so one bad row does not stop the others from
    // being checked.
    if (cursor->GetLastError() == 0) {
      EXPECT_EQ(Describe(cursor->GetParser()->GetWhere()), c.tree) << c.where;
    }
  }
}

TEST_F(SelectParserTest, AnInSelectOwnsANestedStatementOfOneColumn) {
  // The parentheses inside the quoted 'a)(b' must not count when the end of the sub-select is
  // sought, or the statement would be cut off there and AND price = 5 lost.
  Parsed p = Parse("SELECT name FROM item WHERE code IN (SELECT [id] FROM dept WHERE title = 'a)(b') AND price = 5");
  EXPECT_EQ(Describe(p->GetWhere()), "AND@item(item.code IN(SELECT),item.price=5)");
  EXPECT_NE(p->GetWhere()->GetLeft()->GetNestedCursor(), nullptr);
  // A statement without a sub-select is level 0, so one IN (SELECT ...) makes 1.
  EXPECT_EQ(p->GetNesting(), 1u);
}

// The parser keeps literals as text and the conversion comes with the search, so '7' in quotes
// finds the Long price 7 in record 3, and quoted and unquoted values can share one IN list or
// BETWEEN.
TEST_F(SelectParserTest, LiteralsConvertToTheFieldsTypeWhenTheTableSearches) {
  struct Case {
    const char* where;
    std::vector<uint32_t> records;
  };
  const Case cases[] = {
      {"price = '7'", {3}},
      {"7 = price", {3}},
      {"8 <= price", {1, 2, 3, 4}},
      {"code >= 3", {4, 5}},
      {"code BETWEEN '1' AND 2", {2, 3}},
      {"price IN ('5', 9, 100)", {1, 5}},
      {"name = banana", {3}},
      {"name LIKE '^ap' NO_CASE", {1, 2}},
      {"name LIKE '^ap'", {1}},
      {"name LIKE 'rr'", {4}},
      {"LEFT(name, 2) = 'ch'", {4}},
      {"name IS NULL", {5}},
      {"NOT (price = 5 OR code = 4)", {2, 3, 4}},
      {"price NOT BETWEEN 6 AND 8", {1, 5}},
  };
  // Expected records follow from price = record + 4. NOT BETWEEN 6 AND 8 leaves the prices 5 and
  // 9, which are records 1 and 5. A LIKE pattern matches anywhere unless it is anchored: 'rr'
  // finds cherry, while '^ap' needs NO_CASE to find Apricot too.
  for (const Case& c : cases) {
    Parsed p = Parse(std::string("SELECT name FROM item WHERE ") + c.where);
    ASSERT_NE(p->GetWhere(), nullptr) << c.where;
    // FindByCondition returns a bit set that the caller must delete, with one member for each
    // matching record number.
    std::unique_ptr<KNL_BitSet> found(item_->FindByCondition(p->GetWhere()));
    EXPECT_EQ(MembersOf(found.get()), c.records) << c.where;
  }
}

TEST_F(SelectParserTest, LineBreaksAreBlanksOutsideQuotesAndTheTextIsKeptAsGiven) {
  // Carries each kind of line break: CR LF, a lone LF and a lone CR between words, and a CR LF
  // inside quotes, which belongs to the value and must survive.
  const std::string sql = "SELECT name\r\nFROM item\nWHERE name = 'a\r\nb'\nOR\rprice = 1";
  auto cursor = Select(sql);
  ASSERT_EQ(cursor->GetLastError(), 0);
  EXPECT_EQ(Describe(cursor->GetParser()->GetWhere()), "OR@item(item.name=a\r\nb,item.price=1)");
  EXPECT_EQ(std::string(cursor->GetSQLString().c_str()), sql);
  // GetSQLText differs from GetSQLString by one blank added at the end, so the two cannot be used
  // for each other where the exact text matters.
  EXPECT_EQ(std::string(cursor->GetSQLText().c_str()), sql + " ");
  // A second statement replaces the first.
  cursor->SetSQL("SELECT nosuch FROM item");
  // The failure in between shows that neither the old query nor the old error sticks: the next
  // valid statement must bring the code back to 0.
  EXPECT_EQ(cursor->GetLastError(), 603);
  cursor->SetSQL("SELECT id FROM dept");
  EXPECT_EQ(cursor->GetLastError(), 0);
  EXPECT_EQ(cursor->GetParser()->GetFromList().GetAt(1), dept_);
}

// ---------------------------------------------------------------- GROUP BY, ORDER BY

TEST_F(SelectParserTest, GroupByListsItsFieldsAndOrderByItsKeys) {
  Parsed p = Parse("SELECT name, code, COUNT(*) FROM item GROUP BY name, item.code ORDER BY 2 DESC, name, price ASC, "
                   "3 desc");
  ASSERT_EQ(p->GetGroupBy().Count(), 2u);
  EXPECT_EQ(p->GetGroupBy().GetAt(1), Field(item_, "name"));
  EXPECT_EQ(p->GetGroupBy().GetAt(2), Field(item_, "code"));
  struct Key {
    uint16_t position;
    bool ascending;
    KNL_BaseField* field;
  };
  // A key that is in the select list gets its position there, whether given by number or by name:
  // name becomes 1. price is not selected, so its position is 0 and the field alone identifies it.
  // Position 3 is COUNT(*), which has no field. The direction is ascending unless DESC is given.
  const Key keys[] = {{2, false, Field(item_, "code")},
                      {1, true, Field(item_, "name")},
                      {0, true, Field(item_, "price")},
                      {3, false, nullptr}};
  const ENT_SortOrder& order = p->GetOrderBy();
  ASSERT_EQ(order.Count(), std::size(keys));
  for (uint32_t i = 1; i <= order.Count(); ++i) {
    EXPECT_EQ(order.GetAt(i)->position, keys[i - 1].position) << i;
    EXPECT_EQ(order.GetAt(i)->ascending != 0, keys[i - 1].ascending) << i;
    EXPECT_EQ(order.GetAt(i)->field, keys[i - 1].field) << i;
  }
  // Anything after GROUP BY that is no ORDER BY is left alone.
  EXPECT_EQ(ErrorOf("SELECT name FROM item GROUP BY name whatever"), 0);
}

// Both sides share the same field objects, so matching a key to the select list by field alone
// would give b.name position 1. The item has to be compared as well, and it is also what separates
// b.price, which is not selected, from a.price.
TEST_F(SelectParserTest, OrderByTellsTheSidesOfASelfJoinApart) {
  Parsed p = Parse("SELECT a.name, b.name FROM item a, item b WHERE a.price = b.price ORDER BY b.name, a.name DESC, "
                   "b.price");
  const ENT_SortOrder& order = p->GetOrderBy();
  ASSERT_EQ(order.Count(), 3u);
  EXPECT_EQ(order.GetAt(1)->position, 2);
  EXPECT_EQ(order.GetAt(1)->item, p->GetFromList().GetAt(2));
  EXPECT_EQ(order.GetAt(2)->position, 1);
  EXPECT_EQ(order.GetAt(2)->item, p->GetFromList().GetAt(1));
  EXPECT_EQ(order.GetAt(3)->position, 0);
  EXPECT_EQ(order.GetAt(3)->item, p->GetFromList().GetAt(2));
  EXPECT_EQ(order.GetAt(3)->field, Field(item_, "price"));
}

// The select list has 70001 items, more than a 16-bit position can hold. Position 65536 would wrap
// to 0 and 70001 to 4465, a valid item, so an unchecked narrowing would sort by another column
// without an error. 65535 is the last position accepted.
TEST_F(SelectParserTest, OrderByPositionsMustNameASelectItem) {
  std::string many = "SELECT name";
  for (int i = 0; i < 70000; ++i) many += ", price";
  many += " FROM item ORDER BY ";
  EXPECT_EQ(ErrorOf(many + "65535 DESC"), 0);
  EXPECT_EQ(ErrorOf(many + "65536"), 603);
  EXPECT_EQ(ErrorOf(many + "70001"), 603);
  EXPECT_EQ(ErrorOf(many + "0"), 603);
  Parsed p = Parse(many + "price");
  // price occurs 70000 times in the list; the key takes the first occurrence, right after name.
  EXPECT_EQ(p->GetOrderBy().GetAt(1)->position, 2);
}

}  // namespace
