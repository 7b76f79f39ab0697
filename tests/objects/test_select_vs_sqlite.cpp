// SELECT cursors against SQLite: random small tables filled alike in both,
// random statements of the part of the dialect that means the same in both
// (comparisons, BETWEEN, IN lists, AND, OR and NOT within one table and
// across two, inner and outer joins, ORDER BY, COUNT, SUM, MIN, MAX and AVG with and
// without GROUP BY), and the result multisets compared; with ORDER BY the
// sequence of sort keys as well. Values are never NULL and texts are lower
// case, where the two would differ by design. Seeds are fixed; a failure
// names its seed and statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/select_database.h"

using selecttest::Row;
using selecttest::Rows;

namespace {

constexpr uint32_t kSeeds = 24;
constexpr uint32_t kStatementsPerSeed = 12;
const char* const kWords[] = {"ash", "bay", "cod", "dew", "elm"};

using selecttest::NormalCell;

Rows Normalized(Rows rows) {
  for (Row& row : rows) {
    for (std::string& cell : row) cell = NormalCell(cell);
  }
  return rows;
}

Rows Sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Two tables filled alike in the engine and in SQLite, their field types
// drawn for each seed:
//   t1 (a, b, s)   t2 (a, c, s)
// a a whole number type shared by both tables (0 to 5), b and c a number
// type of each table (0 to 9, halves for Double), s String or VarChar.
class Twin {
 public:
  explicit Twin(std::mt19937& random) {
    if (sqlite3_open(":memory:", &sqlite_) != SQLITE_OK) ADD_FAILURE() << "sqlite";
    static const uint8_t keys[] = {KNL_TYPE_LONG, KNL_TYPE_SHORT, KNL_TYPE_ULONG, KNL_TYPE_LLONG};
    const uint8_t key = keys[random() % std::size(keys)];
    Make(random, "t1", "b", key);
    Make(random, "t2", "c", key);
  }
  ~Twin() { sqlite3_close(sqlite_); }
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;

  // The engine's rows; a failure gives one row "error <code>".
  Rows Engine(const std::string& sql) {
    ENT_Cursor cursor(env_.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    if (cursor.SetSQL(sql.c_str()) == 0) cursor.Open();
    if (cursor.GetLastError()) return {{"error " + std::to_string(cursor.GetLastError())}};
    return Normalized(selecttest::RowsOf(cursor));
  }

  Rows Sqlite(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(sqlite_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return {{std::string("sqlite error ") + sqlite3_errmsg(sqlite_)}};
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return Normalized(rows);
  }

 private:
  void Make(std::mt19937& random, const char* name, const char* second, uint8_t keyType) {
    static const uint8_t values[] = {KNL_TYPE_LONG, KNL_TYPE_SHORT, KNL_TYPE_BYTE, KNL_TYPE_LLONG, KNL_TYPE_DOUBLE};
    const uint8_t valueType = values[random() % std::size(values)];
    const uint8_t textType = random() % 2 ? KNL_TYPE_STRING : KNL_TYPE_VARCHAR;
    ENT_BaseObject* table = env_.Db()->MakeNewBaseObject(name);
    KNL_BaseField* a = table->CreateField("a", keyType, 0, 0, nullptr);
    KNL_BaseField* b = table->CreateField(second, valueType, 0, 0, nullptr);
    KNL_BaseField* s = table->CreateField("s", textType, 12, 0, nullptr);
    if (random() % 2) a->SetFlags(KNL_FIELD_INDEXED, true);
    if (random() % 2) s->SetFlags(KNL_FIELD_INDEXED, true);
    const bool real = valueType == KNL_TYPE_DOUBLE;
    Exec(std::string("CREATE TABLE ") + name + " (a INTEGER, " + second + (real ? " REAL" : " INTEGER") + ", s TEXT)");
    const uint32_t rows = random() % 4 == 0 ? random() % 3 : random() % 25;
    for (uint32_t r = 0; r < rows; ++r) {
      const std::string va = std::to_string(random() % 6);
      const uint32_t number = random() % 20;
      const std::string vb = real ? std::to_string(number / 2) + (number % 2 ? ".5" : "") : std::to_string(number / 2);
      const std::string vs = kWords[random() % std::size(kWords)];
      table->SetBlank();
      a->SetString(va.c_str());
      b->SetString(vb.c_str());
      s->SetString(vs.c_str());
      table->AddRecord();
      Exec(std::string("INSERT INTO ") + name + " VALUES (" + va + ", " + vb + ", '" + vs + "')");
    }
  }
  void Exec(const std::string& sql) {
    if (sqlite3_exec(sqlite_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ADD_FAILURE() << sql;
  }

  objecttest::ObjectEnv env_;
  sqlite3* sqlite_ = nullptr;
};

// Random statement parts.
class Generator {
 public:
  explicit Generator(std::mt19937& random) : random_(random) {}

  uint32_t Below(uint32_t n) { return random_() % n; }

  // One comparison, BETWEEN or IN list on a column of the table.
  std::string Atom(const std::string& table) {
    const uint32_t column = Below(3);
    const std::string name = table + "." + (column == 0 ? "a" : column == 1 ? Second(table) : "s");
    auto literal = [&] {
      return column == 2 ? "'" + std::string(kWords[Below(std::size(kWords))]) + "'" : std::to_string(Below(10));
    };
    static const char* const ops[] = {"=", "<", ">", "<=", ">=", "<>"};
    switch (Below(5)) {
      case 0: return name + " BETWEEN " + literal() + " AND " + literal();
      case 1: return name + " IN (" + literal() + ", " + literal() + ")";
      default: return name + " " + ops[Below(std::size(ops))] + " " + literal();
    }
  }

  // Up to three atoms of the tables joined by AND and OR, some negated.
  std::string Condition(const std::vector<std::string>& tables) {
    std::string out = Atom(tables[Below(tables.size())]);
    const uint32_t more = Below(3);
    for (uint32_t i = 0; i < more; ++i) {
      std::string atom = Atom(tables[Below(tables.size())]);
      if (Below(4) == 0) atom = "NOT (" + atom + ")";
      out = (Below(3) == 0 ? "(" + out + ")" : out) + (Below(2) ? " AND " : " OR ") + atom;
    }
    return Below(5) == 0 ? "NOT (" + out + ")" : out;
  }

  static std::string Second(const std::string& table) { return table == "t1" ? "b" : "c"; }

 private:
  std::mt19937& random_;
};

// The statements (one text for both, or the engine's and SQLite's) give
// the same rows; with ORDER BY keys at the 1-based select positions given,
// the same sequence of keys.
void ExpectSame(Twin& twin, const std::string& sql, const std::string& sqliteSql,
                const std::vector<uint32_t>& orderKeys = {}) {
  SCOPED_TRACE(sql);
  const Rows engine = twin.Engine(sql);
  const Rows sqlite = twin.Sqlite(sqliteSql);
  EXPECT_EQ(Sorted(engine), Sorted(sqlite));
  if (orderKeys.empty() || engine.size() != sqlite.size()) return;
  auto keys = [&](const Rows& rows) {
    Rows out;
    for (const Row& row : rows) {
      Row key;
      for (uint32_t k : orderKeys) key.push_back(row.at(k - 1));
      out.push_back(key);
    }
    return out;
  };
  EXPECT_EQ(keys(engine), keys(sqlite));
}

void ExpectSame(Twin& twin, const std::string& sql, const std::vector<uint32_t>& orderKeys = {}) {
  ExpectSame(twin, sql, sql, orderKeys);
}

// ORDER BY of one to three select positions out of `columns`, each with a
// random direction; the positions go to `keys`.
std::string OrderBy(Generator& g, uint32_t columns, std::vector<uint32_t>* keys) {
  std::string out = " ORDER BY ";
  const uint32_t count = 1 + g.Below(std::min<uint32_t>(columns, 3));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t position = 1 + g.Below(columns);
    while (std::find(keys->begin(), keys->end(), position) != keys->end()) position = position % columns + 1;
    keys->push_back(position);
    out += (i ? ", " : "") + std::to_string(position) + (g.Below(2) ? " DESC" : "");
  }
  return out;
}

template <typename Make>
void ForEachSeed(Make make) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Twin twin(random);
    Generator g(random);
    for (uint32_t n = 0; n < kStatementsPerSeed; ++n) make(twin, g);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SelectVsSqlite, OneTableConditionsAndOrder) {
  ForEachSeed([](Twin& twin, Generator& g) {
    const std::string table = g.Below(2) ? "t1" : "t2";
    std::string sql = "SELECT " + table + ".a, " + table + "." + Generator::Second(table) + ", " + table + ".s FROM " +
                      table + " WHERE " + g.Condition({table});
    std::vector<uint32_t> keys;
    if (g.Below(2)) sql += OrderBy(g, 3, &keys);
    ExpectSame(twin, sql, keys);
  });
}

TEST(SelectVsSqlite, InnerJoinsWithConditionsOnEitherTableAndAcross) {
  ForEachSeed([](Twin& twin, Generator& g) {
    std::string sql = "SELECT t1.a, t1.b, t2.c, t2.s FROM t1, t2 WHERE ";
    sql += g.Below(3) ? "t1.a = t2.a" : "t1.s = t2.s";
    if (g.Below(3)) sql += " AND " + g.Atom("t1");
    if (g.Below(3)) sql += " AND " + g.Atom("t2");
    if (g.Below(2)) sql += " AND (" + g.Condition({"t1", "t2"}) + ")";
    std::vector<uint32_t> keys;
    if (g.Below(2)) sql += OrderBy(g, 4, &keys);
    ExpectSame(twin, sql, keys);
  });
}

TEST(SelectVsSqlite, OuterJoinsKeepTheUnmatchedRecordsOfTheirSide) {
  // Each table's own condition restricts its records before the join: in
  // SQLite a derived table of each.
  ForEachSeed([](Twin& twin, Generator& g) {
    static const char* const engineOperators[] = {"=", "*=", "=*", "*=*"};
    static const char* const sqliteJoins[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
    const uint32_t kind = g.Below(4);
    const std::string key = g.Below(3) ? "a" : "s";
    const std::string first = g.Below(2) ? g.Atom("t1") : "";
    const std::string second = g.Below(2) ? g.Atom("t2") : "";
    const std::string columns = "SELECT t1.a, t1.b, t2.c, t2.s FROM ";
    std::string sql = columns + "t1, t2 WHERE t1." + key + " " + engineOperators[kind] + " t2." + key;
    if (!first.empty()) sql += " AND " + first;
    if (!second.empty()) sql += " AND " + second;
    auto derived = [](const char* table, const std::string& condition) {
      return std::string("(SELECT * FROM ") + table + (condition.empty() ? "" : " WHERE " + condition) + ") " + table;
    };
    const std::string sqlite = columns + derived("t1", first) + " " + sqliteJoins[kind] + " " + derived("t2", second) +
                               " ON t1." + key + " = t2." + key;
    ExpectSame(twin, sql, sqlite);
  });
}

TEST(SelectVsSqlite, AggregatesWithAndWithoutGroups) {
  ForEachSeed([](Twin& twin, Generator& g) {
    const std::string table = g.Below(2) ? "t1" : "t2";
    const std::string value = table + "." + Generator::Second(table);
    const std::string aggregates = "COUNT(*), COUNT(" + value + "), SUM(" + value + "), MIN(" + value + "), MAX(" +
                                   value + "), AVG(" + value + ")";
    const bool join = g.Below(3) == 0;
    const std::string from = join ? " FROM t1, t2 WHERE t1.a = t2.a" : " FROM " + table;
    std::string where = g.Below(2) ? g.Condition({table}) : "";
    if (!where.empty()) where = (join ? " AND (" : " WHERE ") + where + (join ? ")" : "");
    if (g.Below(3) == 0) {
      ExpectSame(twin, "SELECT " + aggregates + from + where);
      return;
    }
    const std::string group = table + (g.Below(2) ? ".a" : ".s");
    const std::string sql = "SELECT " + group + ", " + aggregates + from + where + " GROUP BY " + group;
    SCOPED_TRACE(sql);
    // Over no rows at all the engine still makes its one row of counts 0,
    // where SQLite gives no group.
    Rows engine = twin.Engine(sql);
    const Rows sqlite = twin.Sqlite(sql);
    if (sqlite.empty() && engine.size() == 1 && engine[0].size() > 1 && engine[0][1] == "0") engine.clear();
    EXPECT_EQ(Sorted(engine), Sorted(sqlite));
  });
}

}  // namespace
