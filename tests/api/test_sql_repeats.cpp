// The same statement texts run again and again, with other bound values,
// between changes of the structure (fields and tables added, dropped,
// renamed, retyped and indexed, above and below the wrappers), closes and
// reopens: every answer must be the one a database that reads each
// statement afresh gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/sql/statementcache.h"
#include "holx/cursor.h"
#include "objects/baseobject.h"
#include "tests/api/sql_fixture.h"

namespace {

using sqltest::Bind;
using sqltest::BindList;
using sqltest::ErrorCodeOf;
using sqltest::SqlDataBase;
using Rows = std::vector<std::string>;

// Runs a call with the statement cache turned off.
template <typename Call>
auto Afresh(Call call) {
  hdksql::EnableStatementCache(false);
  // The destructor turns the cache on again once the result is built, and also when the call
  // throws. It does so whatever the state was before, so an Afresh nested in another would leave
  // the rest of the outer call cached.
  struct On {
    ~On() { hdksql::EnableStatementCache(true); }
  } on;
  return call();
}

// ---------------------------------------------------------------- scenarios

// One structure change between two runs of the same statement.
struct Change {
  const char* what;
  std::function<void(SqlDataBase&)> change;
  // Must succeed on the starting table T (A Long, B String(10)). A third value for its two fields
  // is accepted there, which the surplus value case relies on: the first record reads 1|x|0 once C
  // exists, and the second run puts 7 into C.
  const char* insert;  // run before and after the change
  // A run that fails must add no record, so the rows then show at most what the first run left.
  int32_t code;        // of the run after it
  Rows rows;           // of T afterwards, fields A and B
};

// Each case runs one text, changes the structure and runs the text again with the binds 2 and 3. A
// remembered statement that held on to its old table or fields would write to the wrong place or
// miss an error.
TEST(SqlRepeats, AStatementRunAgainFollowsTheStructure) {
  const std::vector<Change> changes = {
      {"nothing", [](SqlDataBase&) {}, "INSERT INTO T (A, B) VALUES (:1, :2)", 0, {"1|x", "2|3"}},
      {"field renamed", [](SqlDataBase& s) { s.Table("T")->GetField("B")->SetName("C"); },
       "INSERT INTO T (A, B) VALUES (:1, :2)", 603, {"1|x"}},
      {"names swapped",
       [](SqlDataBase& s) {
         // X holds the place so that the two fields never share a name. Afterwards the first field
         // is called B and the second A, so A = 2 and B = 3 give a record that reads 3|2 in field
         // order.
         s.Table("T")->GetField("A")->SetName("X");
         s.Table("T")->GetField("B")->SetName("A");
         s.Table("T")->GetField("X")->SetName("B");
       },
       "INSERT INTO T (A, B) VALUES (:1, :2)", 0, {"1|x", "3|2"}},
      {"field renamed below the wrappers",
       [](SqlDataBase& s) {
         // This rename goes to the kernel object and not through the field wrapper, yet the next
         // run must fail to find B just the same.
         ENT_BaseObject* t = s.Table("T")->GetObject();
         t->RenameField(t->FindField("B"), "C");
       },
       "INSERT INTO T (A, B) VALUES (:1, :2)", 603, {"1|x"}},
      {"field dropped", [](SqlDataBase& s) { s.Exec("ALTER TABLE T DROP B"); }, "INSERT INTO T (A, B) VALUES (:1, :2)",
       603, {"1"}},
      {"field dropped and made again",
       [](SqlDataBase& s) {
         s.Exec("ALTER TABLE T DROP B");
         s.Exec("ALTER TABLE T ADD B String(10)");
       },
       "INSERT INTO T (A, B) VALUES (:1, :2)", 0, {"1|", "2|3"}},
      {"field added for a surplus value", [](SqlDataBase& s) { s.Exec("ALTER TABLE T ADD C Long"); },
       "INSERT INTO T VALUES (:1, :2, 7)", 0, {"1|x|0", "2|3|7"}},
      {"field retyped",
       [](SqlDataBase& s) { s.Table("T")->ChangeFieldType(s.Table("T")->GetField("A"), KNL_TYPE_STRING, 8); },
       "INSERT INTO T VALUES (:1, :2)", 0, {"1|x", "2|3"}},
      {"field made unique", [](SqlDataBase& s) { s.Table("T")->GetField("B")->SetFlag(KNL_FIELD_UNIQUE); },
       "INSERT INTO T (B) VALUES ('same')", KNL_ERR_UNIQUE, {"~|same"}},
      {"table renamed", [](SqlDataBase& s) { s.Table("T")->SetName("U"); }, "INSERT INTO T VALUES (:1, :2)", 602, {}},
      {"table dropped and made again",
       [](SqlDataBase& s) {
         // The fields come back in the opposite order. Values without a name list follow the field
         // order, so 2 now goes to B and 3 to A.
         s.Exec("DROP TABLE T");
         s.Exec("CREATE TABLE T (B String(10), A Long)");
       },
       "INSERT INTO T VALUES (:1, :2)", 0, {"2|3"}},
      {"database reopened", [](SqlDataBase& s) { s.Reopen(); }, "INSERT INTO T (A, B) VALUES (:1, :2)", 0,
       {"1|x", "2|3"}},
      {"database closed and opened",
       [](SqlDataBase& s) {
         s.Db()->Close();
         s.Db()->Open(s.Path().c_str());
       },
       "INSERT INTO T VALUES (:1, :2)", 0, {"1|x", "2|3"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    SqlDataBase s;
    s.Exec("CREATE TABLE T (A Long, B String(10))");
    Bind one("1"), x("x"), two("2"), three("3");
    BindList first({&one, &x}), second({&two, &three});
    EXPECT_EQ(s.Code(c.insert, first.get()), 0);
    c.change(s);
    EXPECT_EQ(s.Code(c.insert, second.get()), c.code);
    EXPECT_EQ(s.Rows("T"), c.rows);
  }
}

TEST(SqlRepeats, BindsAreTakenAnewOnEveryRun) {
  SqlDataBase s;
  s.Exec("CREATE TABLE T (A Long, B String(10))");
  // The number picks the bind, not the place in the text: :2 stands first here and fills B from
  // the second entry of the list.
  const char* insert = "INSERT INTO T (B, A) VALUES (:2, :1)";
  Bind a1("1"), b1("one"), a2("2"), b2("two");
  BindList first({&a1, &b1}), second({&a2, &b2}), short_({&a1});
  EXPECT_EQ(s.Exec(insert, first.get()), 1u);
  EXPECT_EQ(s.Exec(insert, second.get()), 1u);
  // A list of one has no entry for :2, and a run without a list fails the same way. Neither may
  // add a record or keep the text from working again below.
  EXPECT_EQ(s.Code(insert, short_.get()), 628);
  EXPECT_EQ(s.Code(insert), 628);
  // The list was built from the address of b2, so the same list now passes the new text.
  b2 = Bind("again");
  EXPECT_EQ(s.Exec(insert, second.get()), 1u);
  EXPECT_EQ(s.Rows("T"), Rows({"1|one", "2|two", "2|again"}));
}

TEST(SqlRepeats, TwoDatabasesKeepTheirOwnStatements) {
  SqlDataBase s;
  s.Exec("CREATE TABLE T (A Long, B String(10))");
  auto* other = new HDK_DataBase;
  other->Create(s.Dir().File("other").c_str(), 4096, 4, 0);
  // Same names, opposite field order: the identical insert must put 7 into A in the first database
  // and into B in this one.
  other->SqlExecute("CREATE TABLE T (B String(10), A Long)");
  const char* insert = "INSERT INTO T VALUES ('7', 'x')";
  s.Exec(insert);
  uint32_t count = 0;
  other->SqlExecute(insert, &count);
  EXPECT_EQ(count, 1u);
  s.Exec(insert);
  EXPECT_EQ(s.Rows("T"), Rows({"7|x", "7|x"}));
  HDK_BaseObject* t = other->FindBaseObject("T");
  ASSERT_TRUE(t && t->FirstRecord());
  EXPECT_EQ(SqlDataBase::ValueText(t->GetField("B")), "7");
  delete other;
  // The text must still run here after the other database that used it is gone.
  s.Exec(insert);
  EXPECT_EQ(s.Rows("T").size(), 3u);
}

// ---------------------------------------------------------------- against fresh runs

// Names and types the random structure is made of.
const char* const kTables[] = {"T", "U", "V"};
// Calls of Pick give the array lengths by hand, 3 for tables and 4 for fields and types, so they
// must follow a change of these arrays.
const char* const kFields[] = {"A", "B", "C", "D"};
const char* const kTypes[] = {"Long", "String(12)", "Double", "Short"};

// Two databases of the same structure and records: one runs with the cache,
// the other reads every statement afresh.
class Twins {
 public:
  Twins() {
    for (SqlDataBase& s : side_) s.Exec("CREATE TABLE T (A Long, B String(12))");
  }
  // Runs the step on both sides and compares what each answers and holds.
  void Step(const std::string& what, const std::function<std::string(SqlDataBase&)>& step) {
    // The step runs once for each side, so it must not draw random numbers itself, or the sides
    // would do different work. Callers draw first and capture the results.
    const std::string cached = step(side_[0]);
    const std::string fresh = Afresh([&] { return step(side_[1]); });
    ASSERT_EQ(cached, fresh) << what;
    const std::string heldCached = side_[0].Snapshot();
    const std::string heldFresh = Afresh([&] { return side_[1].Snapshot(); });
    ASSERT_EQ(heldCached, heldFresh) << what;
  }

 private:
  SqlDataBase side_[2];
};

// A change of a user field of a table: "none" when the table has no such
// field, else the change's error code.
std::string OnField(SqlDataBase& s, const std::string& table, const std::string& field,
                    const std::function<void(HDK_BaseObject*, HDK_Field*)>& change) {
  HDK_BaseObject* t = s.Table(table.c_str());
  HDK_Field* f = t ? t->GetField(field.c_str()) : nullptr;
  if (!f || f == t->GetRecIDField()) return "none";
  // A refused change is an answer too: its code goes into the text that the two sides must agree
  // on.
  return std::to_string(ErrorCodeOf([&] { change(t, f); }));
}

std::string Pick(std::mt19937& rng, const char* const* names, size_t n) {
  return names[std::uniform_int_distribution<size_t>(0, n - 1)(rng)];
}

// A statement of a few fixed texts, so that texts come again.
std::vector<std::string> InsertTexts(std::mt19937& rng) {
  // Nothing here checks that a table or field exists or that a name is listed only once. A text
  // may fail at first and work after a later change, and both sides must agree on that as well.
  std::vector<std::string> texts;
  std::uniform_int_distribution<int> count(1, 3), bind(1, 4), kind(0, 3);
  for (int i = 0; i < 6; ++i) {
    const std::string table = Pick(rng, kTables, 3);
    const bool withList = kind(rng) > 0;
    std::string names;
    std::string values;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) {
      if (k) names += ", ", values += ", ";
      names += Pick(rng, kFields, 4);
      switch (kind(rng)) {
        case 0: values += "NULL"; break;
        // Gives 15, 25, 35 or 45, the form the DELETE statements of the random run look for.
        case 1: values += "'" + std::to_string(bind(rng)) + "5'"; break;
        default: values += ":" + std::to_string(bind(rng)); break;
      }
    }
    texts.push_back("INSERT INTO " + table + (withList ? " (" + names + ")" : "") + " VALUES (" + values + ")");
  }
  return texts;
}

void RunAgainstFreshRuns(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Twins twins;
  // Made once for the whole run, so the cached side meets the same text again after the structure
  // has moved on.
  const std::vector<std::string> inserts = InsertTexts(rng);
  // Of the 140 values, 95 run an insert and the other 45 are shared among structure changes,
  // reopens and other statements, so a text usually repeats several times between changes.
  std::uniform_int_distribution<int> op(0, 139), digit(0, 9);
  for (int step = 0; step < 400; ++step) {
    const int what = op(rng);
    const std::string table = Pick(rng, kTables, 3);
    const std::string field = Pick(rng, kFields, 4);
    const std::string other = Pick(rng, kFields, 4);
    const std::string label = "step " + std::to_string(step) + " op " + std::to_string(what);
    if (what < 95) {
      const std::string& sql = inserts[std::uniform_int_distribution<size_t>(0, inserts.size() - 1)(rng)];
      // Four binds mostly, two sometimes: ":3" and ":4" then fail.
      std::vector<std::string> texts;
      const int binds = digit(rng) < 8 ? 4 : 2;
      // A digit followed by the step number: 4 at step 37 gives 437. The largest is 9399, which
      // still fits a Short field.
      for (int b = 0; b < binds; ++b) texts.push_back(std::to_string(digit(rng)) + std::to_string(step));
      twins.Step(label + " " + sql, [&](SqlDataBase& s) {
        // Each side makes its own binds. The list holds plain pointers, and the separate
        // allocations keep their addresses while the vector grows.
        std::vector<std::unique_ptr<Bind>> owned;
        std::vector<Bind*> list;
        for (const std::string& t : texts) {
          owned.push_back(std::make_unique<Bind>(t));
          list.push_back(owned.back().get());
        }
        BindList bound(list);
        // Starts at a value other than 0, so the compared answer also shows whether a failing
        // statement left the count alone or reset it.
        uint32_t count = 7;
        const int32_t code = ErrorCodeOf([&] { s.Db()->SqlExecute(sql.c_str(), &count, bound.get()); });
        return std::to_string(code) + "/" + std::to_string(count);
      });
    } else if (what < 103) {
      const std::string sql = "ALTER TABLE " + table + " ADD " + field + " " + Pick(rng, kTypes, 4);
      twins.Step(label + " " + sql, [&](SqlDataBase& s) { return std::to_string(s.Code(sql)); });
    } else if (what < 110) {
      const std::string sql = "ALTER TABLE " + table + " DROP " + field;
      twins.Step(label + " " + sql, [&](SqlDataBase& s) { return std::to_string(s.Code(sql)); });
    } else if (what < 117) {
      // A field renamed through its wrapper or below it.
      const bool below = digit(rng) < 4;
      twins.Step(label + " rename " + table + "." + field + " " + other, [&](SqlDataBase& s) {
        return OnField(s, table, field, [&](HDK_BaseObject* t, HDK_Field* f) {
          // The first way goes straight to the kernel object, the second through the wrapper; the
          // cached side has to notice both.
          if (below) t->GetObject()->RenameField(f->GetKernelField(), other.c_str());
          else f->SetName(other.c_str());
        });
      });
    } else if (what < 119) {
      const std::string name = Pick(rng, kTables, 3);
      twins.Step(label + " rename table " + table + " " + name, [&](SqlDataBase& s) {
        HDK_BaseObject* t = s.Table(table.c_str());
        return t ? std::to_string(ErrorCodeOf([&] { t->SetName(name.c_str()); })) : std::string("none");
      });
    } else if (what < 125) {
      // The text is built once for both sides. Field and other may be the same name, and the table
      // may exist already or be absent; the resulting code is compared like any other.
      const std::string sql = digit(rng) < 3 ? "DROP TABLE " + table
                                             : "CREATE TABLE " + table + " (" + field + " " + Pick(rng, kTypes, 4) +
                                                   ", " + other + " " + Pick(rng, kTypes, 4) + ")";
      twins.Step(label + " " + sql, [&](SqlDataBase& s) { return std::to_string(s.Code(sql)); });
    } else if (what < 129) {
      const uint16_t flag = digit(rng) < 7 ? KNL_FIELD_INDEXED : KNL_FIELD_UNIQUE;
      twins.Step(label + " flag " + table + "." + field, [&](SqlDataBase& s) {
        return OnField(s, table, field, [&](HDK_BaseObject*, HDK_Field* f) { f->SetFlag(flag); });
      });
    } else if (what < 132) {
      const uint8_t type = digit(rng) < 5 ? KNL_TYPE_STRING : KNL_TYPE_LONG;
      twins.Step(label + " retype " + table + "." + field, [&](SqlDataBase& s) {
        return OnField(s, table, field, [&](HDK_BaseObject* t, HDK_Field* f) { t->ChangeFieldType(f, type, 12); });
      });
    } else if (what < 135) {
      const bool anew = digit(rng) < 5;
      twins.Step(label + " reopen", [&](SqlDataBase& s) {
        if (anew) {
          s.Reopen();
        } else {
          s.Db()->Close();
          s.Db()->Open(s.Path().c_str());
        }
        return std::string();
      });
    } else {
      // Other statements and a query between the inserts.
      const std::string sql = digit(rng) < 5 ? "DELETE FROM " + table + " WHERE " + field + " = " +
                                                   std::to_string(digit(rng)) + "5"
                                             : "UPDATE " + table + " SET " + field + " = :1 WHERE " + other + " > 3";
      // Drawn for either statement; the DELETE has no :1 and leaves the bind unused.
      const std::string assigned = std::to_string(digit(rng));
      twins.Step(label + " " + sql, [&](SqlDataBase& s) {
        Bind value(assigned);
        BindList bound({&value});
        uint32_t count = 7;
        const int32_t code = ErrorCodeOf([&] { s.Db()->SqlExecute(sql.c_str(), &count, bound.get()); });
        std::string answer = std::to_string(code) + "/" + std::to_string(count);
        const std::string query = "SELECT RecID FROM " + table + " WHERE " + field + " > 2";
        // The lambda runs before the outer append, so the record count lands ahead of the query's
        // code: 0/2 with five records found becomes 0/25 0. A SELECT that fails adds only its
        // code.
        answer += " " + std::to_string(ErrorCodeOf([&] {
                    std::unique_ptr<HDK_Cursor> cursor(s.Db()->SqlSelect(query.c_str()));
                    answer += std::to_string(cursor->GetRecordCount());
                  }));
        return answer;
      });
    }
    // The assertions in Step leave only Step, so the loop has to stop by itself. Once the sides
    // differ, later steps would differ merely as a consequence.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SqlRepeats, RandomStatementsAndChangesMatchFreshRuns) {
  for (uint32_t seed : {1u, 7u, 42u, 20270101u}) RunAgainstFreshRuns(seed);
}

}  // namespace
