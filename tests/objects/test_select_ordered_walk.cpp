// Ordered cursors: the rows of ORDER BY in each direction of the keys, over
// one table and over a join, walked forward only and both ways under every
// lock type, with ties, with records deleted between the open and the walk,
// and against a plain model under random changes of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objects/query/cursortable.h"
#include "tests/support/relations.h"
#include "tests/support/select_database.h"

namespace {

using selecttest::Row;
using selecttest::Rows;
using selecttest::ValueText;

// t (s String(8) indexed, n Long indexed, p ObjectPtr -> u) and
// u (name String(8) indexed).
class OrderedTables {
 public:
  OrderedTables() {
    ENT_DataBase* db = env_.Db();
    t_ = db->MakeNewBaseObject("t");
    s_ = t_->CreateField("s", KNL_TYPE_STRING, 8, 0, nullptr);
    s_->SetFlags(KNL_FIELD_INDEXED, true);
    n_ = t_->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
    n_->SetFlags(KNL_FIELD_INDEXED, true);
    u_ = db->MakeNewBaseObject("u");
    name_ = u_->CreateField("name", KNL_TYPE_STRING, 8, 0, nullptr);
    name_->SetFlags(KNL_FIELD_INDEXED, true);
    p_ = objecttest::MakePointer(t_, "p", u_, 0);
  }

  ENT_DataBase* Db() { return env_.Db(); }
  ENT_BaseObject* T() { return t_; }

  uint32_t AddU(const std::string& name) {
    u_->SetBlank();
    name_->SetString(name.c_str());
    return u_->AddRecord();
  }
  uint32_t Add(const std::string& s, int32_t n, uint32_t p) {
    t_->SetBlank();
    Set(s, n, p);
    return t_->AddRecord();
  }
  void Update(uint32_t recID, const std::string& s, int32_t n, uint32_t p) {
    ASSERT_TRUE(t_->GoToRecord(recID));
    Set(s, n, p);
    t_->UpdateRecord();
  }
  void Delete(uint32_t recID) {
    ASSERT_TRUE(t_->GoToRecord(recID));
    t_->DeleteRecord();
  }

 private:
  void Set(const std::string& s, int32_t n, uint32_t p) {
    s_->SetString(s.c_str());
    n_->SetString(std::to_string(n).c_str());
    p_->SetValue(p);
  }

  objecttest::ObjectEnv env_;
  ENT_BaseObject* t_;
  ENT_BaseObject* u_;
  KNL_BaseField* s_;
  KNL_BaseField* n_;
  KNL_BaseField* name_;
  F_ObjectPTR* p_;
};

Row CurrentRow(ENT_Cursor& cursor) {
  Row row;
  for (uint32_t c = 1; c <= cursor.GetFieldCount(); ++c) row.push_back(ValueText(cursor.GetField(c), cursor.IsNull(c)));
  return row;
}

// The rows met by a walk from the first row with NextRecord; a cursor that
// moves both ways is then walked back with PrevRecord, which must meet the
// same rows, and visited at a few rows by GoToRecord.
Rows Walk(ENT_Cursor& cursor, const std::string& what) {
  Rows rows;
  for (bool more = cursor.FirstRecord(); more; more = cursor.NextRecord()) {
    rows.push_back(CurrentRow(cursor));
    EXPECT_EQ(cursor.GetPosition(), rows.size()) << what;
  }
  EXPECT_EQ(rows.size(), cursor.GetRecordCount()) << what;
  if (!rows.empty()) {
    EXPECT_EQ(CurrentRow(cursor), rows.back()) << what << ": NextRecord past the end keeps the row";
  }
  if (cursor.GetDirection() != ENT_BOTH_WAYS) {
    EXPECT_FALSE(cursor.PrevRecord()) << what;
    return rows;
  }
  for (uint32_t r = static_cast<uint32_t>(rows.size()); r > 1; --r) {
    EXPECT_TRUE(cursor.PrevRecord()) << what;
    EXPECT_EQ(CurrentRow(cursor), rows[r - 2]) << what << ": back at row " << r - 1;
  }
  for (uint32_t r = 1; r <= rows.size(); r += 3) {
    EXPECT_TRUE(cursor.GoToRecord(r)) << what;
    EXPECT_EQ(CurrentRow(cursor), rows[r - 1]) << what << ": GoToRecord " << r;
  }
  return rows;
}

// A walk of every record by s takes the values from memory that the sort
// map kept in key order; a later walk over the map left in place takes
// them from the index again. Between the walks: nothing, a deletion inside
// the table, a deletion of the highest record, a changed value, an added
// record; every walk after reads the rows of the records as they are.
TEST(OrderedWalk, WalksOverASortMapLeftInPlaceReadTheRecordsAsTheyAre) {
  enum Change { kNothing, kDeleteInside, kDeleteHighest, kUpdate, kAdd };
  for (const Change change : {kNothing, kDeleteInside, kDeleteHighest, kUpdate, kAdd}) {
    const std::string what = "change " + std::to_string(change);
    OrderedTables db;
    std::map<uint32_t, std::string> live;
    for (int32_t i = 0; i < 60; ++i) {
      // Ties of s among records far apart.
      const std::string s(1 + i % 3, static_cast<char>('a' + i * 7 % 13));
      live[db.Add(s, i, 0)] = s;
    }
    auto expected = [&] {
      std::vector<std::pair<std::string, uint32_t>> order;
      for (const auto& [recID, s] : live) order.emplace_back(s, recID);
      std::sort(order.begin(), order.end());
      Rows rows;
      for (const auto& [s, recID] : order) rows.push_back({std::to_string(recID), s});
      return rows;
    };
    const char* sql = "SELECT RecID, s FROM t ORDER BY s";
    for (int walk = 0; walk < 3; ++walk) {
      if (walk == 1) {
        if (change == kDeleteInside) {
          db.Delete(17);
          live.erase(17);
        } else if (change == kDeleteHighest) {
          db.Delete(60);
          live.erase(60);
        } else if (change == kUpdate) {
          db.Update(23, "bb", 0, 0);
          live[23] = "bb";
        } else if (change == kAdd) {
          live[db.Add("ccc", 0, 0)] = "ccc";
        }
      }
      ENT_Cursor cursor(db.Db(), 1, ENT_LOCK_SHARED, ENT_FORWARD_ONLY);
      ASSERT_EQ(cursor.SetSQL(sql), 0) << what;
      ASSERT_EQ(cursor.Open(), 0) << what;
      EXPECT_EQ(Walk(cursor, what), expected()) << what << " walk " << walk;
    }
  }
}

constexpr int32_t kLockTypes[] = {ENT_LOCK_NONE, ENT_LOCK_SHARED, ENT_LOCK_EXCLUSIVE};
constexpr int32_t kDirections[] = {ENT_FORWARD_ONLY, ENT_BOTH_WAYS};

// Six records with ties in each key; record 3 points nowhere.
//   RecID  s  n  p
//   1      b  2  1 (y)
//   2      a  5  2 (x)
//   3      b  1  0
//   4      c  2  1 (y)
//   5      a  5  1 (y)
//   6      b  3  2 (x)
TEST(OrderedWalk, RowsComeInKeyOrderWithTiesByRecordInEveryDirection) {
  struct Case {
    const char* sql;
    Rows rows;
  };
  const Case cases[] = {
      {"SELECT RecID, s FROM t ORDER BY s", {{"2", "a"}, {"5", "a"}, {"1", "b"}, {"3", "b"}, {"6", "b"}, {"4", "c"}}},
      {"SELECT RecID, s FROM t ORDER BY s DESC",
       {{"4", "c"}, {"1", "b"}, {"3", "b"}, {"6", "b"}, {"2", "a"}, {"5", "a"}}},
      {"SELECT s, RecID FROM t ORDER BY 1 DESC",
       {{"c", "4"}, {"b", "1"}, {"b", "3"}, {"b", "6"}, {"a", "2"}, {"a", "5"}}},
      {"SELECT RecID, n FROM t ORDER BY n", {{"3", "1"}, {"1", "2"}, {"4", "2"}, {"6", "3"}, {"2", "5"}, {"5", "5"}}},
      {"SELECT RecID, n, s FROM t ORDER BY n DESC, s",
       {{"2", "5", "a"}, {"5", "5", "a"}, {"6", "3", "b"}, {"1", "2", "b"}, {"4", "2", "c"}, {"3", "1", "b"}}},
      {"SELECT RecID, s, n FROM t ORDER BY s, n DESC",
       {{"2", "a", "5"}, {"5", "a", "5"}, {"6", "b", "3"}, {"1", "b", "2"}, {"3", "b", "1"}, {"4", "c", "2"}}},
      {"SELECT RecID, s FROM t WHERE n > 1 ORDER BY s DESC", {{"4", "c"}, {"1", "b"}, {"6", "b"}, {"2", "a"}, {"5", "a"}}},
      {"SELECT RecID, s FROM t WHERE n < 3 ORDER BY s", {{"1", "b"}, {"3", "b"}, {"4", "c"}}},
      {"SELECT RecID FROM t ORDER BY RecID DESC", {{"6"}, {"5"}, {"4"}, {"3"}, {"2"}, {"1"}}},
      // The order of a field that the list does not select.
      {"SELECT RecID FROM t ORDER BY s DESC", {{"4"}, {"1"}, {"3"}, {"6"}, {"2"}, {"5"}}},
      {"SELECT t.RecID, u.name FROM t, u WHERE u.RecID = t.p ORDER BY u.name, t.s",
       {{"2", "x"}, {"6", "x"}, {"5", "y"}, {"1", "y"}, {"4", "y"}}},
      {"SELECT t.RecID, u.name, t.s FROM t, u WHERE u.RecID = t.p ORDER BY u.name DESC, t.RecID DESC",
       {{"5", "y", "a"}, {"4", "y", "c"}, {"1", "y", "b"}, {"6", "x", "b"}, {"2", "x", "a"}}},
      // Ties keep the join's own order: u (the smaller set) drives, y's rows first.
      {"SELECT u.name, t.RecID FROM t, u WHERE u.RecID = t.p ORDER BY t.s DESC",
       {{"y", "4"}, {"y", "1"}, {"x", "6"}, {"y", "5"}, {"x", "2"}}},
  };
  OrderedTables db;
  db.AddU("y");
  db.AddU("x");
  db.Add("b", 2, 1);
  db.Add("a", 5, 2);
  db.Add("b", 1, 0);
  db.Add("c", 2, 1);
  db.Add("a", 5, 1);
  db.Add("b", 3, 2);
  for (const Case& c : cases) {
    for (int32_t lockType : kLockTypes) {
      for (int32_t direction : kDirections) {
        const std::string what =
            std::string(c.sql) + " lock " + std::to_string(lockType) + " direction " + std::to_string(direction);
        ENT_Cursor cursor(db.Db(), 1, lockType, direction);
        ASSERT_EQ(cursor.SetSQL(c.sql), 0) << what;
        ASSERT_EQ(cursor.Open(), 0) << what;
        EXPECT_EQ(Walk(cursor, what), c.rows) << what;
      }
    }
  }
}

// The rows are fixed at the open; each move reads its records as they are
// then: a record changed after the open reads its new values in its old
// place, a deleted one what it last held. Through the cursor, a deleted
// row leaves the rows and the walk goes on from the row that took its place.
TEST(OrderedWalk, RecordsChangedAfterTheOpenReadAsTheyAreAtTheMove) {
  for (const char* order : {"s", "s DESC", "n", "n DESC, s"}) {
    const std::string sql = std::string("SELECT RecID, s, n FROM t ORDER BY ") + order;
    OrderedTables db;
    db.AddU("y");
    // RecID i + 1: s the letter (5i mod 6) after 'a', n = i.
    for (int32_t i = 0; i < 6; ++i) db.Add(std::string(1, static_cast<char>('a' + i * 5 % 6)), i, 1);
    ENT_Cursor cursor(db.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    ASSERT_EQ(cursor.SetSQL(sql.c_str()), 0);
    ASSERT_EQ(cursor.Open(), 0);
    const Rows before = Walk(cursor, sql);
    ASSERT_EQ(before.size(), 6u) << sql;
    ASSERT_TRUE(cursor.FirstRecord());
    db.Update(2, "zz", 7, 1);
    db.Delete(3);
    db.Delete(5);
    Rows expected = before;
    for (Row& row : expected) {
      if (row[0] == "2") row = {"2", "zz", "7"};
    }
    EXPECT_EQ(Walk(cursor, sql), expected) << sql;
  }
}

TEST(OrderedWalk, RowsDeletedThroughTheCursorLeaveTheWalk) {
  for (int32_t direction : kDirections) {
    OrderedTables db;
    db.AddU("y");
    for (int32_t i = 0; i < 8; ++i) db.Add(std::string(1, static_cast<char>('a' + i * 5 % 8)), i, 1);
    ENT_Cursor cursor(db.Db(), 1, ENT_LOCK_EXCLUSIVE, direction);
    ASSERT_EQ(cursor.SetSQL("SELECT RecID, s FROM t ORDER BY s DESC"), 0);
    ASSERT_EQ(cursor.Open(), 0);
    // s by RecID: a f c h e b g d, so DESC: h g f e d c b a = RecIDs 4 7 2 5 8 3 6 1.
    Rows met;
    bool more = cursor.FirstRecord();
    for (uint32_t k = 0; more; ++k) {
      met.push_back(CurrentRow(cursor));
      if (k % 3 == 1) {
        // The row that follows takes the deleted one's place; the last row
        // deleted leaves the walk on the row before it.
        const bool last = cursor.GetPosition() == cursor.GetRecordCount();
        ASSERT_TRUE(cursor.DeleteRecord()) << direction;
        more = !last;
      } else {
        more = cursor.NextRecord();
      }
    }
    EXPECT_EQ(met, (Rows{{"4", "h"}, {"7", "g"}, {"2", "f"}, {"5", "e"}, {"8", "d"}, {"3", "c"}, {"6", "b"}, {"1", "a"}}))
        << direction;
    EXPECT_EQ(cursor.GetRecordCount(), 5u) << direction;
    EXPECT_EQ(objecttest::LiveRecords(db.T()), (std::vector<uint32_t>{2, 3, 4, 5, 6}))
        << direction << ": the second, fifth and last rows went";
  }
}

// A plain model of t and u: records by RecID, the rows of each statement in
// the order a stable sort of the unsorted rows gives (one table: ascending
// RecID; the join's keys end with t's RecID, so that it has no ties).
struct ModelRecord {
  std::string s;
  int32_t n = 0;
  uint32_t p = 0;
};

struct Query {
  std::string sql;
  bool join = false;
  // Keys over a model record (and its u's name): 0 s, 1 n, 2 u.name, 3 RecID; negative descending.
  std::vector<int> keys;
  int32_t below = -1;  // WHERE n < below (none when negative)
};

Query RandomQuery(std::mt19937& random) {
  static const char* const kNames[] = {"s", "n", "u.name", "t.RecID"};
  Query q;
  q.join = random() % 4 == 0;
  const int keyCount = 1 + static_cast<int>(random() % 2);
  for (int k = 0; k < keyCount; ++k) {
    int key = q.join ? static_cast<int>(random() % 3) : static_cast<int>(random() % 2);
    if (q.join && key == 1) key = 2;
    const bool descending = random() % 2 == 0;
    q.keys.push_back(descending ? -(key + 1) : key + 1);
  }
  if (q.join) q.keys.push_back(4);
  if (random() % 3 == 0) q.below = static_cast<int32_t>(random() % 10);
  q.sql = q.join ? "SELECT t.RecID, t.s, t.n, u.name FROM t, u WHERE u.RecID = t.p" : "SELECT RecID, s, n FROM t";
  if (q.below >= 0) q.sql += std::string(q.join ? " AND t.n < " : " WHERE n < ") + std::to_string(q.below);
  q.sql += " ORDER BY ";
  for (size_t k = 0; k < q.keys.size(); ++k) {
    const int key = std::abs(q.keys[k]) - 1;
    q.sql += std::string(k ? ", " : "") + (q.join && key < 2 ? "t." : "") + kNames[key] + (q.keys[k] < 0 ? " DESC" : "");
  }
  return q;
}

class Model {
 public:
  std::map<uint32_t, ModelRecord> live;
  std::vector<std::string> names;  // u's names by RecID - 1

  Rows RowsOf(const Query& q) const {
    std::vector<uint32_t> order;
    for (const auto& [recID, record] : live) {
      if (q.join && (record.p == 0 || record.p > names.size())) continue;
      if (q.below >= 0 && record.n >= q.below) continue;
      order.push_back(recID);
    }
    auto value = [&](uint32_t recID, int key) {
      const ModelRecord& r = live.at(recID);
      switch (key) {
        case 0: return r.s;
        case 1: return std::string(1, static_cast<char>('0' + r.n));
        case 2: return names[r.p - 1];
        default: return std::to_string(recID + 100000000u);
      }
    };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      for (int key : q.keys) {
        const std::string x = value(a, std::abs(key) - 1);
        const std::string y = value(b, std::abs(key) - 1);
        if (x != y) return key < 0 ? x > y : x < y;
      }
      return false;
    });
    Rows rows;
    for (uint32_t recID : order) {
      const ModelRecord& r = live.at(recID);
      Row row{std::to_string(recID), r.s, std::to_string(r.n)};
      if (q.join) row.push_back(names[r.p - 1]);
      rows.push_back(row);
    }
    return rows;
  }
};

// Random adds, changes and deletions of records between ordered cursors of
// random keys, directions, conditions, lock types and directions of
// movement, each walked (in part or whole, some deleting rows as they go)
// against the model.
TEST(OrderedWalk, RandomChangesAndOrderedCursorsAgreeWithAPlainModel) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    OrderedTables db;
    Model model;
    for (const char* name : {"kb", "ka", "kc"}) {
      db.AddU(name);
      model.names.push_back(name);
    }
    auto text = [&] {
      std::string s;
      for (uint32_t k = 0, length = 1 + random() % 3; k < length; ++k) s += static_cast<char>('a' + random() % 4);
      return s;
    };
    auto change = [&](ModelRecord* r) {
      r->s = text();
      r->n = static_cast<int32_t>(random() % 10);
      r->p = random() % 4;
    };
    auto someLive = [&] { return std::next(model.live.begin(), random() % model.live.size())->first; };
    for (int step = 0; step < 90; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const uint32_t op = random() % 10;
      if (op < 4 || model.live.size() < 3) {
        ModelRecord r;
        change(&r);
        const uint32_t recID = db.Add(r.s, r.n, r.p);
        ASSERT_EQ(model.live.count(recID), 0u) << where;
        model.live[recID] = r;
      } else if (op < 6) {
        const uint32_t recID = someLive();
        change(&model.live[recID]);
        const ModelRecord& r = model.live[recID];
        db.Update(recID, r.s, r.n, r.p);
      } else if (op < 7) {
        const uint32_t recID = someLive();
        db.Delete(recID);
        model.live.erase(recID);
      } else {
        const Query q = RandomQuery(random);
        const int32_t lockType = kLockTypes[random() % 3];
        const int32_t direction = kDirections[random() % 2];
        const std::string what = where + ": " + q.sql + " lock " + std::to_string(lockType) + " direction " +
                                 std::to_string(direction);
        ENT_Cursor cursor(db.Db(), 1, lockType, direction);
        ASSERT_EQ(cursor.SetSQL(q.sql.c_str()), 0) << what;
        ASSERT_EQ(cursor.Open(), 0) << what;
        const Rows expected = model.RowsOf(q);
        const uint32_t walk = random() % 4;
        if (walk == 0 && lockType == ENT_LOCK_EXCLUSIVE && !q.join) {
          // Every few rows deleted through the cursor on the way.
          Rows met;
          bool more = cursor.FirstRecord();
          while (more) {
            met.push_back(CurrentRow(cursor));
            if (random() % 3 == 0) {
              const bool last = cursor.GetPosition() == cursor.GetRecordCount();
              ASSERT_TRUE(cursor.DeleteRecord()) << what;
              model.live.erase(static_cast<uint32_t>(std::stoul(met.back()[0])));
              more = !last;
            } else {
              more = cursor.NextRecord();
            }
          }
          ASSERT_EQ(met, expected) << what;
        } else if (walk == 1) {
          // A part of the walk, then the cursor goes.
          const uint32_t part = expected.empty() ? 0 : random() % expected.size();
          bool more = cursor.FirstRecord();
          for (uint32_t r = 0; r < part && more; ++r, more = cursor.NextRecord()) {
            ASSERT_EQ(CurrentRow(cursor), expected[r]) << what << " row " << r + 1;
          }
        } else {
          ASSERT_EQ(Walk(cursor, what), expected) << what;
        }
      }
    }
  }
}

}  // namespace
