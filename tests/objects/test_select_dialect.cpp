// The SELECT dialect on a small database: statements and the rows they give.
// The dialect is the engine's own (LIKE is a regular expression, a literal
// before the column reads as after it, <> and NOT take NULLs in, declared
// links join tables without a predicate).
#include <gtest/gtest.h>

#include <algorithm>

#include "objects/query/cursortable.h"
#include "tests/support/select_database.h"

namespace {

using selecttest::Rows;
using selecttest::SelectDatabase;

struct Case {
  const char* sql;
  Rows rows;
  bool ordered;  // the rows come in this order (else compared as a multiset)
};

Rows Sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

void RunCases(SelectDatabase& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Rows got = db.Select(c.sql);
    if (c.ordered) EXPECT_EQ(got, c.rows) << c.sql;
    else EXPECT_EQ(Sorted(got), Sorted(c.rows)) << c.sql;
  }
}

TEST(SelectDialect, OneTableConditions) {
  SelectDatabase db;
  RunCases(db, {
      // LIKE and REGEX search for a regular expression anywhere in the value.
      {"SELECT name FROM emp WHERE name LIKE 'a'", {{"Anna"}, {"Carl"}, {"dora"}}, false},
      {"SELECT name FROM emp WHERE name LIKE '^a'", {}, false},
      {"SELECT name FROM emp WHERE name LIKE '^a' NO_CASE", {{"Anna"}}, false},
      {"SELECT name FROM emp WHERE name REGEX 'o.a$'", {{"dora"}}, false},
      {"SELECT name FROM emp WHERE name NOT LIKE 'a'", {{"bob"}}, false},
      // A literal before the column reads as after it.
      {"SELECT name FROM emp WHERE 30 > age", {{"dora"}}, false},
      {"SELECT name FROM emp WHERE 30 <= age", {{"Anna"}, {"Carl"}}, false},
      // Literals take the field's type.
      {"SELECT name FROM emp WHERE code = '10'", {{"Anna"}, {"Carl"}}, false},
      {"SELECT name FROM emp WHERE score = 2", {{"bob"}, {"dora"}}, false},
      {"SELECT name FROM emp WHERE score = '2.0'", {{"bob"}, {"dora"}}, false},
      // <> and NOT include NULL values.
      {"SELECT name FROM emp WHERE age <> 30", {{"bob"}, {"Carl"}, {"dora"}}, false},
      {"SELECT name FROM emp WHERE NOT age = 30", {{"bob"}, {"Carl"}, {"dora"}}, false},
      {"SELECT name FROM emp WHERE NOT (age = 30 OR code = 10)", {{"bob"}, {"dora"}}, false},
      {"SELECT name FROM emp WHERE age IS NULL", {{"bob"}}, false},
      {"SELECT name FROM emp WHERE age IS NOT NULL", {{"Anna"}, {"Carl"}, {"dora"}}, false},
      // IN lists and IN (SELECT ...).
      {"SELECT name FROM emp WHERE name IN ('Anna', 'bob')", {{"Anna"}, {"bob"}}, false},
      {"SELECT name FROM emp WHERE name NOT IN ('Anna', 'bob')", {{"Carl"}, {"dora"}}, false},
      {"SELECT name FROM emp WHERE code IN (SELECT code FROM dept WHERE name = 'Sales')", {{"Anna"}, {"Carl"}}, false},
      {"SELECT name FROM emp WHERE code NOT IN (SELECT code FROM dept)", {{"dora"}}, false},
      {"SELECT name FROM emp WHERE code IN (SELECT MIN(code) FROM dept)", {{"Anna"}, {"Carl"}}, false},
      // BETWEEN, NOT BETWEEN and LEFT(...) =.
      {"SELECT name FROM emp WHERE age BETWEEN 25 AND 30", {{"Anna"}, {"Carl"}}, false},
      {"SELECT name FROM emp WHERE age NOT BETWEEN 26 AND 40", {{"Carl"}}, false},
      {"SELECT name FROM emp WHERE LEFT(name, 1) = 'd'", {{"dora"}}, false},
      {"SELECT name FROM emp WHERE LEFT(name, 2) = 'Ca'", {{"Carl"}}, false},
      // AND, OR.
      {"SELECT name FROM emp WHERE code = 10 AND age > 26", {{"Anna"}}, false},
      {"SELECT name FROM emp WHERE code = 20 OR age > 35", {{"bob"}, {"dora"}}, false},
      // Empty inputs.
      {"SELECT name FROM emp WHERE name = 'nobody'", {}, false},
      {"SELECT name, code FROM emp WHERE code = 10 AND code = 20", {}, false},
  });
}

TEST(SelectDialect, JoinsThroughEveryLinkKind) {
  SelectDatabase db;
  const Rows inner = {{"Anna", "Sales"}, {"bob", "Dev"}, {"Carl", "Sales"}};
  RunCases(db, {
      // The ObjectPtr field's own link, named by a predicate or declared.
      {"SELECT emp.name, dept.name FROM emp, dept WHERE dept.RecID = emp.dept", inner, false},
      {"SELECT emp.name, dept.name FROM emp, dept", inner, false},
      // A binary relation, declared.
      {"SELECT emp.name, project.title FROM emp, project",
       {{"Anna", "Alpha"}, {"Anna", "Beta"}, {"bob", "Beta"}, {"Carl", "Alpha"}},
       false},
      // A value relation made by the predicate.
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code = dept.code", inner, false},
      {"SELECT e.name, d.name FROM emp e, dept d WHERE e.code = d.code AND d.name = 'Sales'",
       {{"Anna", "Sales"}, {"Carl", "Sales"}},
       false},
      // Three tables: emp - dept by value, emp - project by the relation.
      {"SELECT emp.name, dept.name, project.title FROM emp, dept, project WHERE emp.code = dept.code",
       {{"Anna", "Sales", "Alpha"}, {"Anna", "Sales", "Beta"}, {"bob", "Dev", "Beta"}, {"Carl", "Sales", "Alpha"}},
       false},
      // An OR across tables holds for a row when either side does.
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code = dept.code AND (emp.name = 'Anna' OR "
       "dept.name = 'Dev')",
       {{"Anna", "Sales"}, {"bob", "Dev"}},
       false},
      // A third link between tables already joined filters the tuples.
      {"SELECT a.name, b.name, d.name FROM emp a, emp b, dept d WHERE a.code = d.code AND b.code = d.code AND "
       "a.name = b.name",
       {{"Anna", "Anna", "Sales"}, {"bob", "bob", "Dev"}, {"Carl", "Carl", "Sales"}},
       false},
      // FROM DISTINCT drops equal neighbouring rows of the tables selected.
      {"SELECT dept.name FROM DISTINCT emp, dept WHERE emp.code = dept.code", {{"Sales"}, {"Dev"}}, true},
      {"SELECT dept.name FROM emp, dept WHERE emp.code = dept.code", {{"Sales"}, {"Sales"}, {"Dev"}}, true},
      // A join where one side has no records selected is empty.
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code = dept.code AND dept.name = 'none'", {}, false},
  });
}

TEST(SelectDialect, OuterJoinsKeepUnmatchedRowsWhereTheyBelong) {
  SelectDatabase db;
  // dept (3 records) drives the join of emp (4): its records come in
  // ascending order; unmatched records of the other side follow all pairs.
  RunCases(db, {
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code *= dept.code",
       {{"Anna", "Sales"}, {"Carl", "Sales"}, {"bob", "Dev"}, {"dora", "NULL"}},
       true},
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code =* dept.code",
       {{"Anna", "Sales"}, {"Carl", "Sales"}, {"bob", "Dev"}, {"NULL", "Ops"}},
       true},
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code *=* dept.code",
       {{"Anna", "Sales"}, {"Carl", "Sales"}, {"bob", "Dev"}, {"NULL", "Ops"}, {"dora", "NULL"}},
       true},
      // Rows without a record sort before every real row.
      {"SELECT emp.name, dept.name FROM emp, dept WHERE emp.code *=* dept.code ORDER BY 2",
       {{"dora", "NULL"}, {"bob", "Dev"}, {"NULL", "Ops"}, {"Anna", "Sales"}, {"Carl", "Sales"}},
       true},
  });
}

TEST(SelectDialect, DistinctAndOrderBy) {
  SelectDatabase db;
  RunCases(db, {
      {"SELECT DISTINCT code FROM emp", {{"10"}, {"20"}, {"99"}}, true},
      {"SELECT DISTINCT code FROM emp ORDER BY code DESC", {{"99"}, {"20"}, {"10"}}, true},
      {"SELECT DISTINCT dept.name FROM emp, dept WHERE emp.code = dept.code", {{"Dev"}, {"Sales"}}, true},
      {"SELECT name, code FROM emp ORDER BY 2 DESC, name",
       {{"dora", "99"}, {"bob", "20"}, {"Anna", "10"}, {"Carl", "10"}},
       true},
      {"SELECT name, code FROM emp ORDER BY code, 1 DESC",
       {{"Carl", "10"}, {"Anna", "10"}, {"bob", "20"}, {"dora", "99"}},
       true},
      // A key that is not selected, and RecID.
      {"SELECT name FROM emp ORDER BY age DESC", {{"dora"}, {"Anna"}, {"Carl"}, {"bob"}}, true},
      {"SELECT name FROM emp ORDER BY RecID DESC", {{"dora"}, {"Carl"}, {"bob"}, {"Anna"}}, true},
      // A self-join sorts by the column of the alias named.
      {"SELECT a.name, b.name FROM emp a, emp b WHERE a.code = b.code AND a.name = 'Anna' ORDER BY 2 DESC",
       {{"Anna", "Carl"}, {"Anna", "Anna"}},
       true},
      // Positions that name no column.
      {"SELECT name FROM emp ORDER BY 2", {{"error 603"}}, true},
      {"SELECT name FROM emp ORDER BY 0", {{"error 603"}}, true},
  });
}

TEST(SelectDialect, AggregatesAndGrouping) {
  SelectDatabase db;
  RunCases(db, {
      {"SELECT code, COUNT(*), COUNT(age), SUM(b), AVG(score), MIN(name), MAX(age) FROM emp GROUP BY code",
       {{"10", "2", "2", "201", "1", "Anna", "30"},
        {"20", "1", "NULL", "100", "2", "bob", "NULL"},
        {"99", "1", "1", "1", "2", "dora", "40"}},
       true},
      // Byte sums widen to 64 bits; the average of 1 and 2 is 1.5.
      {"SELECT SUM(b), AVG(score) FROM emp WHERE name IN ('Anna', 'bob')", {{"300", "1.5"}}, true},
      // COUNT(DISTINCT) skips NULL; several DISTINCT aggregates each count their own values.
      {"SELECT COUNT(DISTINCT score), COUNT(DISTINCT code), SUM(DISTINCT code) FROM emp", {{"2", "3", "129"}}, true},
      {"SELECT code, COUNT(DISTINCT b), COUNT(DISTINCT score) FROM emp GROUP BY code",
       {{"10", "2", "1"}, {"20", "1", "1"}, {"99", "1", "1"}},
       true},
      {"SELECT MIN(age), MAX(score), MIN(score) FROM emp", {{"25", "2", "1"}}, true},
      // Without GROUP BY a plain column stays null.
      {"SELECT name, MAX(age) FROM emp", {{"NULL", "40"}}, true},
      // Empty inputs: counts 0, everything else null.
      {"SELECT COUNT(*), COUNT(age), SUM(b), MIN(name) FROM emp WHERE name = 'nobody'", {{"0", "0", "NULL", "NULL"}}, true},
      {"SELECT code, COUNT(*) FROM emp WHERE name = 'nobody' GROUP BY code", {{"NULL", "0"}}, true},
      // Grouping over a join, ordered by the count.
      {"SELECT dept.name, COUNT(*) FROM emp, dept WHERE emp.code = dept.code GROUP BY dept.name ORDER BY 2 DESC",
       {{"Sales", "2"}, {"Dev", "1"}},
       true},
      // Type rules of the aggregates.
      {"SELECT SUM(name) FROM emp", {{"error 603"}}, true},
      {"SELECT AVG(name) FROM emp", {{"error 603"}}, true},
  });
}

TEST(SelectDialect, AggregateColumnsAreNamedAfterTheirItemsAndNeverClash) {
  SelectDatabase db;
  // User tables named as temporary tables would be.
  for (uint32_t k = 1; k <= 40; ++k) ASSERT_NE(db.Db()->MakeNewBaseObject(("tmp" + std::to_string(k)).c_str()), nullptr);
  auto cursor = db.Open("SELECT name, COUNT(*), SUM(DISTINCT b), name FROM emp GROUP BY name");
  ASSERT_EQ(cursor->GetLastError(), 0);
  ASSERT_EQ(cursor->GetFieldCount(), 4u);
  EXPECT_STREQ(cursor->GetField(1)->GetName().c_str(), "name");
  EXPECT_STREQ(cursor->GetField(2)->GetName().c_str(), "Count(*)");
  EXPECT_STREQ(cursor->GetField(3)->GetName().c_str(), "Sum(DISTINCT b)");
  EXPECT_STREQ(cursor->GetField(4)->GetName().c_str(), "name_2");
  EXPECT_EQ(cursor->GetField(3)->GetType(), KNL_TYPE_LLONG);
  EXPECT_TRUE(cursor->GetIsReadOnly());
  EXPECT_FALSE(cursor->AddRecord());
  EXPECT_EQ(cursor->GetLastError(), 605);
  // The temporary tables take names no user table has, and go with their cursors.
  auto second = db.Open("SELECT COUNT(*) FROM emp");
  auto third = db.Open("SELECT COUNT(*) FROM dept");
  ASSERT_EQ(db.Db()->GetTemporaryCount(), 3u);
  EXPECT_EQ(db.Select("SELECT COUNT(*) FROM emp"), (Rows{{"4"}}));
  auto* table2 = dynamic_cast<ENT_CursorTable_Tmp*>(second->GetTable());
  auto* table3 = dynamic_cast<ENT_CursorTable_Tmp*>(third->GetTable());
  ASSERT_TRUE(table2 && table3);
  EXPECT_NE(table2->GetBaseObject()->GetName(), table3->GetBaseObject()->GetName());
  EXPECT_LT(table2->GetBaseObject()->GetID(), 0);
  for (auto* table : {table2, table3}) {
    const std::string name = table->GetBaseObject()->GetName().c_str();
    EXPECT_EQ(name.rfind("tmp", 0), 0u) << name;
    EXPECT_EQ(db.Db()->FindBaseObject(name.c_str()), nullptr) << name;
  }
  cursor.reset();
  second.reset();
  third.reset();
  EXPECT_EQ(db.Db()->GetTemporaryCount(), 0u);
}

}  // namespace

namespace {

TEST(SelectDialect, ALongOrAcrossTablesIsTestedOnEveryRowWithoutRecursion) {
  SelectDatabase db;
  std::string sql = "SELECT emp.name, dept.name FROM emp, dept WHERE emp.code = dept.code AND (emp.name = 'Anna'";
  for (int k = 0; k < 1500; ++k) sql += " OR dept.name = 'none" + std::to_string(k) + "' OR emp.name = 'x'";
  sql += " OR dept.name = 'Dev')";
  EXPECT_EQ(Sorted(db.Select(sql.c_str())), (Rows{{"Anna", "Sales"}, {"bob", "Dev"}}));
}

}  // namespace
