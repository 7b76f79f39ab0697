// GROUP BY and joins along an ObjectPtr over random tables, against a plain
// model computed here: random children t (k1 Byte nullable, s String
// nullable, k3 Long, v Double nullable, w Short nullable, p ObjectPtr -> u)
// and parents u (name String nullable), some records deleted, keys indexed
// or not; random statements with one or two GROUP BY keys (of t, or of u
// through the join), COUNT, SUM, AVG, MIN, MAX and DISTINCT, and the rows of
// inner and outer joins in their order. Texts are lower-case words, whose
// order is the same under every language. Seeds are fixed; a failure names
// its seed and statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "objects/link.h"
#include "tests/support/relations.h"
#include "tests/support/select_database.h"

using selecttest::Row;
using selecttest::NormalCell;
using selecttest::NumberText;
using selecttest::Rows;

namespace {

constexpr uint32_t kSeeds = 30;
constexpr uint32_t kStatementsPerSeed = 14;
const char* const kWords[] = {"ash", "ashy", "bay", "cod", "dew"};


// A value of the model: absent (NULL) or a number or a text.
struct Value {
  std::optional<double> number;
  std::optional<std::string> text;
  bool IsNull() const { return !number && !text; }
  std::string Text() const {
    if (text) return *text;
    return number ? NumberText(*number) : "NULL";
  }
  // NULL first, then numbers, then texts, each in their own order.
  bool operator<(const Value& other) const {
    if (IsNull() != other.IsNull()) return IsNull();
    if (number && other.number) return *number < *other.number;
    if (text && other.text) return *text < *other.text;
    return false;
  }
  bool operator==(const Value& other) const { return !(*this < other) && !(other < *this); }
};

struct Child {
  uint32_t recID;
  std::optional<int> k1;
  std::optional<std::string> s;
  int k3;
  std::optional<double> v;
  std::optional<int> w;
  uint32_t p;
};

struct Parent {
  uint32_t recID;
  std::optional<std::string> name;
};

// The tables in the engine and in the model.
class Tables {
 public:
  explicit Tables(std::mt19937& random) : random_(random) {
    ENT_DataBase* db = env_.Db();
    u_ = db->MakeNewBaseObject("u");
    name_ = Nullable(u_->CreateField("name", KNL_TYPE_STRING, 8, 0, nullptr));
    t_ = db->MakeNewBaseObject("t");
    k1_ = Nullable(t_->CreateField("k1", KNL_TYPE_BYTE, 0, 0, nullptr));
    s_ = Nullable(t_->CreateField("s", KNL_TYPE_STRING, 8, 0, nullptr));
    k3_ = t_->CreateField("k3", KNL_TYPE_LONG, 0, 0, nullptr);
    v_ = Nullable(t_->CreateField("v", KNL_TYPE_DOUBLE, 0, 0, nullptr));
    w_ = Nullable(t_->CreateField("w", KNL_TYPE_SHORT, 0, 0, nullptr));
    p_ = objecttest::MakePointer(t_, "p", u_, 0);
    for (KNL_BaseField* field : {k1_, s_, k3_, name_}) {
      if (Below(2)) field->SetFlags(KNL_FIELD_INDEXED, true);
    }
    const uint32_t parents = Below(4) == 0 ? Below(2) : Below(9);
    for (uint32_t i = 0; i < parents; ++i) {
      u_->SetBlank();
      Parent parent{0, Maybe(Word())};
      if (parent.name) name_->SetString(parent.name->c_str());
      parent.recID = u_->AddRecord();
      parents_.push_back(parent);
    }
    const uint32_t children = Below(5) == 0 ? Below(3) : Below(60);
    for (uint32_t i = 0; i < children; ++i) {
      Child child{0, Maybe(static_cast<int>(Below(4))), Maybe(Word()), static_cast<int>(Below(7)) - 2,
                  Maybe(Below(12) / 2.0 - 1), Maybe(static_cast<int>(Below(5)) - 1), 0};
      if (parents && Below(5)) child.p = parents_[Below(parents)].recID;
      t_->SetBlank();
      if (child.k1) k1_->SetString(std::to_string(*child.k1).c_str());
      if (child.s) s_->SetString(child.s->c_str());
      k3_->SetString(std::to_string(child.k3).c_str());
      if (child.v) v_->SetString(std::to_string(*child.v).c_str());
      if (child.w) w_->SetString(std::to_string(*child.w).c_str());
      p_->SetValue(child.p);
      child.recID = t_->AddRecord();
      children_.push_back(child);
    }
    // Some records go: gaps in the RecIDs, pointers at a deleted parent
    // become 0.
    Erase(children_, t_);
    Erase(parents_, u_);
    for (Child& child : children_) {
      if (std::none_of(parents_.begin(), parents_.end(), [&](const Parent& p) { return p.recID == child.p; })) {
        child.p = 0;
      }
    }
  }

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  ENT_DataBase* Db() { return env_.Db(); }
  const std::vector<Child>& Children() const { return children_; }
  const std::vector<Parent>& Parents() const { return parents_; }
  const Parent* ParentOf(const Child& child) const {
    for (const Parent& parent : parents_) {
      if (parent.recID == child.p && child.p) return &parent;
    }
    return nullptr;
  }

  // The engine's rows; a failure gives one row "error <code>".
  Rows Engine(const std::string& sql) {
    ENT_Cursor cursor(env_.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    if (cursor.SetSQL(sql.c_str()) == 0) cursor.Open();
    if (cursor.GetLastError()) return {{"error " + std::to_string(cursor.GetLastError())}};
    Rows rows = selecttest::RowsOf(cursor);
    for (Row& row : rows) {
      for (std::string& cell : row) cell = NormalCell(cell);
    }
    return rows;
  }

 private:
  static KNL_BaseField* Nullable(KNL_BaseField* field) {
    field->SetFlags(KNL_FIELD_NULLABLE, true);
    return field;
  }
  std::string Word() { return kWords[Below(std::size(kWords))]; }
  template <typename T>
  std::optional<T> Maybe(T value) {
    return Below(4) == 0 ? std::nullopt : std::optional<T>(value);
  }
  template <typename Record>
  void Erase(std::vector<Record>& records, ENT_BaseObject* table) {
    for (size_t i = records.size(); i > 0; --i) {
      if (Below(6) != 0) continue;
      ASSERT_TRUE(table->GoToRecord(records[i - 1].recID));
      ASSERT_TRUE(table->DeleteRecord());
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }

  std::mt19937& random_;
  objecttest::ObjectEnv env_;
  ENT_BaseObject* t_;
  ENT_BaseObject* u_;
  KNL_BaseField* name_;
  KNL_BaseField* k1_;
  KNL_BaseField* s_;
  KNL_BaseField* k3_;
  KNL_BaseField* v_;
  KNL_BaseField* w_;
  F_ObjectPTR* p_;
  std::vector<Child> children_;
  std::vector<Parent> parents_;
};

// One row of the model's join: a child and its parent (none for a query of
// t alone).
struct JoinedRow {
  const Child* child;
  const Parent* parent;
};

Value ColumnOf(const JoinedRow& row, const std::string& column) {
  const Child& c = *row.child;
  auto number = [](auto v) { return v ? Value{static_cast<double>(*v), {}} : Value{}; };
  if (column == "t.k1") return number(c.k1);
  if (column == "t.s") return c.s ? Value{{}, c.s} : Value{};
  if (column == "t.k3") return Value{static_cast<double>(c.k3), {}};
  if (column == "t.v") return number(c.v);
  if (column == "t.w") return number(c.w);
  if (column == "u.name") return row.parent && row.parent->name ? Value{{}, row.parent->name} : Value{};
  ADD_FAILURE() << column;
  return {};
}

// An aggregate item: its kind ("COUNT", "SUM", ...), DISTINCT, its column
// ("" for Count(*)).
struct Aggregate {
  std::string kind;
  bool distinct;
  std::string column;
  std::string Sql() const {
    if (column.empty()) return "COUNT(*)";
    return kind + "(" + (distinct ? "DISTINCT " : "") + column + ")";
  }
};

// The model's value of an aggregate over the rows of one group.
std::string Compute(const Aggregate& item, const std::vector<JoinedRow>& rows) {
  if (item.column.empty()) return std::to_string(rows.size());
  std::vector<Value> values;
  std::set<Value> seen;
  for (const JoinedRow& row : rows) {
    Value value = ColumnOf(row, item.column);
    if (value.IsNull()) continue;
    if (item.distinct && !seen.insert(value).second) continue;
    values.push_back(value);
  }
  if (values.empty()) return "NULL";
  if (item.kind == "COUNT") return std::to_string(values.size());
  if (item.kind == "MIN") return std::min_element(values.begin(), values.end())->Text();
  if (item.kind == "MAX") return std::max_element(values.begin(), values.end())->Text();
  double sum = 0;
  for (const Value& value : values) sum += *value.number;
  return NumberText(item.kind == "SUM" ? sum : sum / values.size());
}

// The model's rows of `SELECT keys..., aggregates... FROM ... GROUP BY keys`
// (no GROUP BY when `keys` is empty): one row per group in the order of the
// keys' values, or one row for no rows at all.
Rows GroupRows(const std::vector<JoinedRow>& rows, const std::vector<std::string>& keys,
               const std::vector<std::string>& selectedKeys, const std::vector<Aggregate>& items) {
  std::map<std::vector<Value>, std::vector<JoinedRow>> groups;
  for (const JoinedRow& row : rows) {
    std::vector<Value> key;
    for (const std::string& column : keys) key.push_back(ColumnOf(row, column));
    groups[key].push_back(row);
  }
  Rows out;
  if (rows.empty()) {
    Row row(selectedKeys.size(), "NULL");
    for (const Aggregate& item : items) row.push_back(item.kind == "COUNT" ? "0" : "NULL");
    return {row};
  }
  for (const auto& [key, members] : groups) {
    Row row;
    for (const std::string& column : selectedKeys) {
      row.push_back(keys.empty() ? "NULL" : ColumnOf(members.front(), column).Text());
    }
    for (const Aggregate& item : items) row.push_back(Compute(item, members));
    out.push_back(row);
  }
  return out;
}

Aggregate RandomAggregate(Tables& tables, bool join) {
  static const char* const kinds[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  const std::string kind = kinds[tables.Below(std::size(kinds))];
  std::vector<std::string> columns = {"t.v", "t.w", "t.k1", "t.k3"};
  if (kind == "COUNT" || kind == "MIN" || kind == "MAX") columns.push_back("t.s");
  if (join && (kind == "COUNT" || kind == "MIN" || kind == "MAX")) columns.push_back("u.name");
  if (kind == "COUNT" && tables.Below(4) == 0) return {"COUNT", false, ""};
  return {kind, tables.Below(3) == 0, columns[tables.Below(static_cast<uint32_t>(columns.size()))]};
}

TEST(SelectGroupsRandom, GroupsAndAggregatesMatchThePlainModel) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Tables tables(random);
    for (uint32_t q = 0; q < kStatementsPerSeed; ++q) {
      const bool join = tables.Below(3) == 0;
      std::vector<std::string> pool = {"t.k1", "t.s", "t.k3"};
      if (join) pool.push_back("u.name");
      std::shuffle(pool.begin(), pool.end(), random);
      const uint32_t keyCount = tables.Below(5) == 0 ? 0 : 1 + tables.Below(2);
      const std::vector<std::string> keys(pool.begin(), pool.begin() + keyCount);
      // Keys are selected, sometimes all but the last; without GROUP BY a
      // plain column stays null.
      std::vector<std::string> selected = keys;
      if (keyCount == 0 && tables.Below(2)) selected.push_back(pool.front());
      if (keyCount == 2 && tables.Below(3) == 0) selected.pop_back();
      std::vector<Aggregate> items;
      for (uint32_t i = 0, n = 1 + tables.Below(3); i < n; ++i) items.push_back(RandomAggregate(tables, join));
      const int bound = static_cast<int>(tables.Below(7)) - 2;
      const bool filtered = tables.Below(3) == 0;

      std::string sql = "SELECT ";
      for (size_t i = 0; i < selected.size(); ++i) sql += selected[i] + ", ";
      for (size_t i = 0; i < items.size(); ++i) sql += (i ? ", " : "") + items[i].Sql();
      sql += join ? " FROM t, u WHERE u.RecID = t.p" : " FROM t";
      if (filtered) sql += std::string(join ? " AND" : " WHERE") + " t.k3 < " + std::to_string(bound);
      if (!keys.empty()) {
        sql += " GROUP BY ";
        for (size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + keys[i];
      }
      SCOPED_TRACE(sql);

      std::vector<JoinedRow> rows;
      for (const Child& child : tables.Children()) {
        if (filtered && child.k3 >= bound) continue;
        const Parent* parent = tables.ParentOf(child);
        if (join && !parent) continue;
        rows.push_back({&child, parent});
      }
      EXPECT_EQ(tables.Engine(sql), GroupRows(rows, keys, selected, items));
    }
  }
}

// The rows of `SELECT t.RecID, u.RecID FROM t, u WHERE u.RecID <op> t.p`
// with a filter on each side: the smaller side drives, each of its records
// (ascending) with its partners (ascending) or alone when kept; records
// of the other side that are kept and met no partner follow, ascending.
TEST(SelectGroupsRandom, JoinsAlongAPointerGiveTheirRowsInTheDriversOrder) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed + 1000);
    Tables tables(random);
    for (uint32_t q = 0; q < kStatementsPerSeed; ++q) {
      static const char* const ops[] = {"=", "*=", "=*", "*=*"};
      const uint32_t op = tables.Below(std::size(ops));
      const int bound = static_cast<int>(tables.Below(8)) - 2;
      const uint32_t above = tables.Below(4);
      const std::string sql = std::string("SELECT t.RecID, u.RecID FROM t, u WHERE u.RecID ") + ops[op] +
                              " t.p AND t.k3 < " + std::to_string(bound) + " AND u.RecID > " + std::to_string(above);
      SCOPED_TRACE(sql);
      std::vector<uint32_t> us;
      std::vector<uint32_t> ts;
      for (const Parent& parent : tables.Parents()) {
        if (parent.recID > above) us.push_back(parent.recID);
      }
      for (const Child& child : tables.Children()) {
        if (child.k3 < bound) ts.push_back(child.recID);
      }
      const bool keepU = op == 1 || op == 3;
      const bool keepT = op == 2 || op == 3;
      auto pointsAt = [&](uint32_t child, uint32_t parent) {
        for (const Child& c : tables.Children()) {
          if (c.recID == child) return c.p == parent;
        }
        return false;
      };
      Rows expected;
      auto add = [&](uint32_t t, uint32_t u) {
        expected.push_back({t ? std::to_string(t) : "NULL", u ? std::to_string(u) : "NULL"});
      };
      // Inner joins with an empty side give nothing; u is the first side.
      if (!(op == 0 && (us.empty() || ts.empty()))) {
        const bool uDrives = us.size() <= ts.size();
        const std::vector<uint32_t>& driver = uDrives ? us : ts;
        const std::vector<uint32_t>& other = uDrives ? ts : us;
        const bool keepDriver = uDrives ? keepU : keepT;
        const bool keepOther = uDrives ? keepT : keepU;
        std::set<uint32_t> reached;
        for (uint32_t r : driver) {
          bool matched = false;
          for (uint32_t c : other) {
            if (!(uDrives ? pointsAt(c, r) : pointsAt(r, c))) continue;
            uDrives ? add(c, r) : add(r, c);
            reached.insert(c);
            matched = true;
          }
          if (!matched && keepDriver) uDrives ? add(0, r) : add(r, 0);
        }
        for (uint32_t c : other) {
          if (keepOther && !reached.count(c)) uDrives ? add(c, 0) : add(0, c);
        }
      }
      EXPECT_EQ(tables.Engine(sql), expected);
    }
  }
}

}  // namespace
