// One-key SELECT statements: every spelling of the same lookup (keywords in
// any case, bracketed and long names, line breaks, the literal first, other
// forms of the number) finds the same rows, and a long run of lookups mixed
// with record changes, structure changes and reopens always answers what a
// plain reference holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "holx/cursor.h"
#include "holx/fields.h"
#include "kernel/storage/sets.h"
#include "tests/api/sql_fixture.h"

namespace {

using sqltest::ErrorCodeOf;
using sqltest::SqlDataBase;
using Values = std::vector<std::string>;

// The first column of every row of the statement's cursor, sorted, and the
// code it failed with (0 none).
struct Answer {
  int32_t code = 0;
  Values values;
};

// The first column of every row of an open cursor, sorted.
Values ValuesOf(HDK_Cursor* cursor) {
  Values values;
  for (bool row = cursor->FirstRecord(); row; row = cursor->NextRecord()) {
    values.push_back(SqlDataBase::ValueText(cursor->GetField(1)));
  }
  std::sort(values.begin(), values.end());
  return values;
}

Answer Select(SqlDataBase& s, const std::string& sql, int32_t lockType = 2, int32_t direction = 1) {
  Answer answer;
  answer.code = ErrorCodeOf([&] {
    std::unique_ptr<HDK_Cursor> cursor(s.Db()->SqlSelect(sql.c_str(), 1, lockType, direction));
    answer.values = ValuesOf(cursor.get());
  });
  return answer;
}

const std::string kLongTable(70, 'q');  // longer than a short word's room
const std::string kLongField = "f" + std::string(80, 'z');

TEST(SqlLookups, EverySpellingOfALookupFindsTheSameRows) {
  SqlDataBase s;
  s.Exec("CREATE TABLE T (A Long INDEXED, B Long, S String(20) INDEXED)");
  s.Exec("CREATE TABLE " + kLongTable + " (" + kLongField + " Long INDEXED, B Long)");
  for (int i = 1; i <= 40; ++i) {
    const std::string values = std::to_string(i % 7) + ", " + std::to_string(i);
    s.Exec("INSERT INTO T (A, B, S) VALUES (" + values + ", 'w" + std::to_string(i % 5) + "')");
    s.Exec("INSERT INTO " + kLongTable + " (" + kLongField + ", B) VALUES (" + values + ")");
  }
  const Values expected = Select(s, "SELECT B FROM T WHERE A = 3").values;
  ASSERT_EQ(expected.size(), 6u);

  struct Case {
    std::string sql;
    int32_t code;  // 0: the rows of A = 3
  };
  const std::vector<Case> cases = {
      {"select B from t where a = 3", 0},
      {"SeLeCt b FrOm T wHeRe A=3", 0},
      {"SELECT [B] FROM [T] WHERE [A] = 3", 0},
      {"SELECT T.B FROM T WHERE T.A = 3", 0},
      {"SELECT B FROM T x WHERE x.A = 3", 0},
      {"SELECT B\r\nFROM T\r\nWHERE A\n=\n3", 0},
      {"SELECT B FROM T\tWHERE\tA = 3", 0},
      {"SELECT B FROM T WHERE 3 = A", 0},
      {"SELECT B FROM T WHERE A = '3'", 0},
      {"SELECT B FROM T WHERE A = +3", 0},
      {"SELECT B FROM T WHERE A = 003", 0},
      {"SELECT B FROM T WHERE A BETWEEN 3 AND 3", 0},
      {"SELECT B FROM T WHERE A IN (3)", 0},
      {"SELECT B FROM T WHERE (A = 3)", 0},
      {"SELECT B FROM T WHERE NOT A <> 3", 0},
      {"SELECT B FROM " + kLongTable + " WHERE " + kLongField + " = 3", 0},
      {"SELECT [B] FROM [" + kLongTable + "] WHERE [" + kLongField + "] = 3", 0},
      {"SELECT B FROM " + kLongTable + " WHERE " + kLongTable + "." + kLongField + " = 3", 0},
      {"SELECT B FROM " + kLongTable + "x WHERE A = 3", 602},
      {"SELECT B FROM U WHERE A = 3", 602},
      {"SELECT B FROM [T WHERE A = 3", 602},
      {"SELECT B FROM T WHERE " + kLongField + " = 3", 616},
      {"SELECT B FROM T WHERE A = 3 %", 604},
      {"SELECT " + kLongField + " FROM T WHERE A = 3", 603},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Answer answer = Select(s, c.sql);
    EXPECT_EQ(answer.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(answer.values, expected);
    }
  }
}

// ---------------------------------------------------------------- the model

// The spellings of "the B of the records whose A is v" a query picks from.
std::string LookupText(int32_t v, uint32_t form) {
  const std::string n = std::to_string(v);
  switch (form % 8) {
    case 0: return "SELECT B FROM T WHERE A = " + n;
    case 1: return "select b from t where a = " + n;
    case 2: return "SELECT [B] FROM [T] WHERE [A] = '" + n + "'";
    case 3: return "SELECT B\nFROM T\nWHERE " + n + " = A";
    case 4: return "SELECT T.B FROM T WHERE T.A = +" + n;
    case 5: return "SELECT B FROM T WHERE A BETWEEN " + n + " AND " + n;
    case 6: return "SELECT B FROM T WHERE A IN (" + n + ", " + n + ")";
    default: return "SELECT B FROM T WHERE A = 0" + n;
  }
}

void RunLookupModel(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  SqlDataBase s;
  s.Exec("CREATE TABLE T (A Long INDEXED, B Long)");
  // Serial number (the B of its record) -> A.
  std::map<int32_t, int32_t> model;
  int32_t serial = 0;
  uint32_t extraFields = 0;
  const auto pickValue = [&] { return static_cast<int32_t>(random() % 400); };
  const auto pickSerial = [&]() -> int32_t {
    if (model.empty()) return -1;
    auto it = model.begin();
    std::advance(it, random() % model.size());
    return it->first;
  };
  // Cursors left open beside the next lookups (without locks, so that no
  // lookup waits for them), each with the rows it must give; they are
  // walked and closed before anything changes.
  std::vector<std::pair<std::unique_ptr<HDK_Cursor>, Values>> held;
  const auto closeHeld = [&] {
    for (auto& [cursor, expected] : held) EXPECT_EQ(ValuesOf(cursor.get()), expected) << cursor->GetSQLString();
    held.clear();
  };
  const auto insert = [&](int32_t a) {
    ++serial;
    s.Exec("INSERT INTO T (A, B) VALUES (" + std::to_string(a) + ", " + std::to_string(serial) + ")");
    model[serial] = a;
  };
  for (int step = 0; step < 700; ++step) {
    const uint32_t op = random() % 20;
    SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
    if (op <= 10) closeHeld();
    if (op < 4) {
      // A batch, many of one value: keys grow into runs of pages.
      const int32_t a = pickValue();
      const uint32_t count = 1 + random() % 60;
      for (uint32_t i = 0; i < count; ++i) insert(random() % 3 ? a : pickValue());
    } else if (op < 6) {
      insert(pickValue());
    } else if (op == 6) {
      const int32_t victim = pickSerial();
      if (victim < 0) continue;
      EXPECT_EQ(s.Exec("DELETE FROM T WHERE B = " + std::to_string(victim)), 1u);
      model.erase(victim);
    } else if (op == 7) {
      const int32_t a = pickValue();
      uint32_t expected = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (it->second == a) {
          it = model.erase(it);
          ++expected;
        } else {
          ++it;
        }
      }
      EXPECT_EQ(s.Exec("DELETE FROM T WHERE A = " + std::to_string(a)), expected);
    } else if (op == 8) {
      const int32_t target = pickSerial();
      if (target < 0) continue;
      const int32_t a = pickValue();
      EXPECT_EQ(s.Exec("UPDATE T SET A = " + std::to_string(a) + " WHERE B = " + std::to_string(target)), 1u);
      model[target] = a;
    } else if (op == 9) {
      // The structure changes under the statements.
      if (random() % 2) {
        s.Exec("ALTER TABLE T ADD C" + std::to_string(++extraFields) + " Long");
      } else {
        s.Exec("CREATE TABLE U" + std::to_string(step) + " (A Long INDEXED)");
        s.Exec("DROP TABLE U" + std::to_string(step));
      }
    } else if (op == 10) {
      s.Reopen();
    } else {
      const int32_t v = random() % 4 ? (model.empty() ? 0 : model[pickSerial()]) : pickValue();
      Values expected;
      for (const auto& [b, a] : model) {
        if (a == v) expected.push_back(std::to_string(b));
      }
      std::sort(expected.begin(), expected.end());
      const std::string sql = LookupText(v, random());
      if (random() % 4 == 0) {
        std::unique_ptr<HDK_Cursor> cursor(s.Db()->SqlSelect(sql.c_str(), 1, 1, 1 + random() % 2));
        held.emplace_back(std::move(cursor), expected);
        continue;
      }
      const Answer answer = Select(s, sql, 1 + random() % 3, 1 + random() % 2);
      ASSERT_EQ(answer.code, 0) << sql;
      ASSERT_EQ(answer.values, expected) << sql;
      // The same search through the field wrapper.
      auto* a = dynamic_cast<HDK_Long*>(s.Table("T")->GetField("A"));
      ASSERT_NE(a, nullptr);
      std::unique_ptr<KNL_BitSet> found(a->FindValue(&v));
      ASSERT_EQ(found->Count(), expected.size()) << "FindValue " << v;
    }
    if (::testing::Test::HasFailure()) return;
  }
  closeHeld();
  s.ExpectSound();
}

TEST(SqlLookups, LookupsBetweenChangesAnswerWhatTheModelHolds) {
  for (uint32_t seed : {1u, 2u, 3u}) RunLookupModel(seed);
}

}  // namespace
