// Moves through the table wrapper and what the field wrappers then read: a
// random mix of moves, reads of some fields, writes through the wrappers,
// adds, deletes, changes of the same records through a second table object
// of the same files (a child base object's level of the table), sorts with a
// walk in sort order and cursors, checked against a plain model of the
// records and of what each field's buffer holds since the record was loaded.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/objecttable.h"
#include "tests/api/api_fixture.h"

namespace apitest {
namespace {

// The fields of the table, in order.
enum Column { kA, kB, kD, kG, kS, kN, kDT, kV, kF, kColumns };
const char* const kNames[kColumns] = {"a", "b", "d", "g", "s", "n", "dt", "v", "f"};

// One record, or what the fields' buffers hold: each value as the text its
// wrapper's getter gives (NULL for a NULL value of the nullable field).
using Values = std::vector<std::string>;

Values BlankValues() { return {"0", "0", "0", "0", "", "NULL", "0/0", "", "0"}; }

class RecordMoves : public ApiTest {
 public:
  void Build(const std::string& name) {
    db_.reset(CreateWith(name, [&] {
      t_ = new HDK_BaseObject("t");
      new HDK_Long("a", KNL_FIELD_INDEXED);
      new HDK_Double("b", 0);
      new HDK_Date("d", KNL_FIELD_INDEXED);
      new HDK_Byte("g", 0);
      new HDK_String("s", 12, nullptr, KNL_FIELD_INDEXED);
      new HDK_Long("n", KNL_FIELD_NULLABLE);
      new HDK_DateTime("dt", 0);
      new HDK_VarChar("v", 16, nullptr, 0);
      new HDK_Boolean("f", 0);
    }));
    // A child level: its records extend records of t, and its own table of
    // t's level is a second table object over t's files.
    child_ = db_->GetObjectDataBase()->MakeNewBaseObject("c", t_->GetObject(), 2);
    ASSERT_NE(child_, nullptr);
    child_->CreateField("k", KNL_TYPE_LONG, 0, 0, nullptr);
  }
  void TearDown() override {
    db_.reset();
    ApiTest::TearDown();
  }

  HDK_Field* F(int c) { return t_->GetField(kNames[c]); }

  std::string Read(int c) {
    HDK_Field* field = F(c);
    char text[64];
    switch (c) {
      case kA: return std::to_string(dynamic_cast<HDK_Long*>(field)->GetValue());
      case kB:
        std::snprintf(text, sizeof text, "%.17g", dynamic_cast<HDK_Double*>(field)->GetValue());
        return text;
      case kD: {
        uint32_t y = 0, m = 0, d = 0;
        dynamic_cast<HDK_Date*>(field)->GetValue(&y, &m, &d);
        return std::to_string(HDK_PackDate(y, m, d));
      }
      case kG: return std::to_string(dynamic_cast<HDK_Byte*>(field)->GetValue());
      case kS: return dynamic_cast<HDK_String*>(field)->GetValue();
      case kN:
        if (field->IsNull()) return "NULL";
        return std::to_string(dynamic_cast<HDK_Long*>(field)->GetValue());
      case kDT: {
        auto* dt = dynamic_cast<HDK_DateTime*>(field);
        uint32_t y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0;
        dt->GetDate(&y, &m, &d);
        dt->GetTime(&h, &mi, &s);
        return std::to_string(HDK_PackDate(y, m, d)) + "/" + std::to_string(HDK_PackTime(h, mi, s));
      }
      case kV: return dynamic_cast<HDK_VarChar*>(field)->GetValue();
      default: return std::to_string(dynamic_cast<HDK_Boolean*>(field)->GetValue());
    }
  }

  std::string Text(std::mt19937& rng) {
    std::string text(1 + rng() % 5, 'a');
    for (char& ch : text) ch = static_cast<char>('a' + rng() % 3);
    return text;
  }

  // Sets the field through its wrapper to a random value; returns the value
  // its getter gives from then on.
  std::string Set(int c, std::mt19937& rng, const std::string& before) {
    HDK_Field* field = F(c);
    switch (c) {
      case kA: {
        const int32_t v = static_cast<int32_t>(rng() % 101) - 50;
        dynamic_cast<HDK_Long*>(field)->SetValue(v);
        return std::to_string(v);
      }
      case kB: {
        const double v = static_cast<double>(rng() % 2001) / 8.0 - 100.0;
        dynamic_cast<HDK_Double*>(field)->SetValue(v);
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", v);
        return text;
      }
      case kD: {
        const uint32_t y = 1990 + rng() % 40, m = 1 + rng() % 12, d = 1 + rng() % 28;
        dynamic_cast<HDK_Date*>(field)->SetValue(y, m, d);
        return std::to_string(HDK_PackDate(y, m, d));
      }
      case kG: {
        const uint8_t v = static_cast<uint8_t>(rng() % 100);
        dynamic_cast<HDK_Byte*>(field)->SetValue(v);
        return std::to_string(v);
      }
      case kS: {
        const std::string v = Text(rng);
        dynamic_cast<HDK_String*>(field)->SetValue(v.c_str());
        return v;
      }
      case kN: {
        if (rng() % 3 == 0) {
          field->SetNull();
          return "NULL";
        }
        const int32_t v = static_cast<int32_t>(rng() % 1000);
        dynamic_cast<HDK_Long*>(field)->SetValue(v);
        return std::to_string(v);
      }
      case kDT: {
        // One half of the value at a time: the other half stays.
        auto* dt = dynamic_cast<HDK_DateTime*>(field);
        const size_t slash = before.find('/');
        std::string date = before.substr(0, slash), time = before.substr(slash + 1);
        if (rng() % 2) {
          const uint32_t y = 2000 + rng() % 20, m = 1 + rng() % 12, d = 1 + rng() % 28;
          dt->SetDate(y, m, d);
          date = std::to_string(HDK_PackDate(y, m, d));
        } else {
          const uint32_t h = rng() % 24, mi = rng() % 60, s = rng() % 60;
          dt->SetTime(h, mi, s);
          time = std::to_string(HDK_PackTime(h, mi, s));
        }
        return date + "/" + time;
      }
      case kV: {
        const std::string v = Text(rng) + Text(rng);
        dynamic_cast<HDK_VarChar*>(field)->SetValue(v.c_str());
        return v;
      }
      default: {
        const uint8_t v = static_cast<uint8_t>(rng() % 2);
        dynamic_cast<HDK_Boolean*>(field)->SetValue(v);
        return std::to_string(v);
      }
    }
  }

  std::unique_ptr<HDK_DataBase> db_;
  HDK_BaseObject* t_ = nullptr;
  ENT_BaseObject* child_ = nullptr;
};

// The model: the records of t, which of them a child record extends, the
// current record and what each field's buffer holds (and whether a setter
// changed it since it was loaded or written).
struct Model {
  std::map<uint32_t, Values> rows;
  std::map<uint32_t, uint32_t> children;  // child RecID -> RecID in t
  std::set<uint32_t> extended;
  uint32_t current = 0;
  Values buffers = BlankValues();
  std::vector<bool> dirty = std::vector<bool>(kColumns, false);

  uint32_t MaxRecID() const { return rows.empty() ? 0 : rows.rbegin()->first; }
  uint32_t NextNewRecID() const {
    for (uint32_t id = 1; id <= MaxRecID(); ++id) {
      if (!rows.count(id)) return id;
    }
    return MaxRecID() + 1;
  }
  void Load(uint32_t id) {
    current = id;
    buffers = rows.at(id);
    dirty.assign(kColumns, false);
  }
  // A move to record 0: the buffers keep what they hold.
  void Leave() { current = 0; }
};

void RunRound(RecordMoves& test, uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  Model model;
  HDK_BaseObject* t = test.t_;
  auto check = [&](int c, const char* where) {
    EXPECT_EQ(test.Read(c), model.buffers[c]) << "field " << kNames[c] << " after " << where << ", record "
                                               << model.current;
  };
  auto readSome = [&](const char* where) {
    for (int c = 0; c < kColumns; ++c) {
      if (rng() % 3 == 0) check(c, where);
    }
  };
  auto add = [&] {
    const uint32_t expected = model.NextNewRecID();
    ASSERT_EQ(t->AddRecord(), expected);
    model.rows[expected] = model.buffers;
    model.current = expected;
    model.dirty.assign(kColumns, false);
  };
  // A few records to start with.
  for (int i = 0; i < 8; ++i) {
    t->SetBlank();
    model.buffers = BlankValues();
    for (int c = 0; c < kColumns; ++c) model.buffers[c] = test.Set(c, rng, model.buffers[c]);
    add();
  }

  for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t op = rng() % 100;
    if (op < 25) {
      // A move.
      const uint32_t kind = rng() % 5;
      if (kind == 0) {
        const uint32_t id = rng() % (model.MaxRecID() + 3);
        const bool live = model.rows.count(id) != 0;
        ASSERT_EQ(t->GoToRecord(id), live) << "GoToRecord " << id;
        if (live) model.Load(id);
        if (id == 0) model.Leave();
      } else if (kind == 1 || kind == 2) {
        const bool moved = kind == 1 ? t->FirstRecord() : t->LastRecord();
        ASSERT_EQ(moved, !model.rows.empty());
        if (moved) model.Load(kind == 1 ? model.rows.begin()->first : model.rows.rbegin()->first);
      } else {
        uint32_t target = 0;
        if (model.current) {
          auto it = model.rows.find(model.current);
          if (kind == 3 && std::next(it) != model.rows.end()) target = std::next(it)->first;
          if (kind == 4 && it != model.rows.begin()) target = std::prev(it)->first;
        }
        ASSERT_EQ(kind == 3 ? t->NextRecord() : t->PrevRecord(), target != 0);
        if (target) model.Load(target);
      }
      ASSERT_EQ(t->GetCurrentRecID(), model.current);
    } else if (op < 50) {
      readSome("a move");
    } else if (op < 62) {
      for (uint32_t n = 1 + rng() % 3; n > 0; --n) {
        const int c = static_cast<int>(rng() % kColumns);
        if ((c == kA || c == kG || c == kS) && rng() % 3 == 0) {
          // Straight into the table's own field, as the statements do.
          const std::string value = c == kS ? test.Text(rng) : std::to_string(rng() % 100);
          test.F(c)->GetKernelField()->SetString(value.c_str());
          model.buffers[c] = value;
        } else {
          model.buffers[c] = test.Set(c, rng, model.buffers[c]);
        }
        model.dirty[c] = true;
      }
    } else if (op < 68) {
      t->UpdateRecord();
      if (model.current) {
        for (int c = 0; c < kColumns; ++c) {
          if (model.dirty[c]) model.rows[model.current][c] = model.buffers[c];
        }
        model.dirty.assign(kColumns, false);
      }
    } else if (op < 74) {
      if (rng() % 2) {
        t->SetBlank();
        model.buffers = BlankValues();
        for (int c = 0; c < kColumns; ++c) {
          if (rng() % 2) model.buffers[c] = test.Set(c, rng, model.buffers[c]);
        }
      }
      add();
    } else if (op < 78) {
      // Delete the current record (not one a child record extends).
      if (!model.current || model.extended.count(model.current)) continue;
      const uint32_t gone = model.current;
      ASSERT_TRUE(t->DeleteRecord());
      model.rows.erase(gone);
      uint32_t next = 0;
      if (!model.rows.empty()) {
        auto it = model.rows.upper_bound(gone);
        next = it == model.rows.end() ? model.rows.rbegin()->first : it->first;
      }
      if (next) {
        model.Load(next);
      } else {
        model.Leave();
      }
      ASSERT_EQ(t->GetCurrentRecID(), model.current);
    } else if (op < 80 && rng() % 2) {
      // A record of t deleted through the child's table of t's level (a
      // second table object over t's files), or everything flushed.
      if (rng() % 3 == 0) {
        test.db_->Flush();
        continue;
      }
      std::vector<uint32_t> candidates;
      for (const auto& [id, row] : model.rows) {
        if (id != model.current && !model.extended.count(id)) candidates.push_back(id);
      }
      if (candidates.empty()) continue;
      const uint32_t gone = candidates[rng() % candidates.size()];
      ENT_ObjectTable* level = test.child_->GetTable(1);
      ASSERT_TRUE(level->GoToRecord(gone));
      ASSERT_TRUE(level->DeleteRecord(true));
      model.rows.erase(gone);
    } else if (op < 82) {
      // A record added through the child: a new record of t.
      const uint32_t expected = model.NextNewRecID();
      Values row = BlankValues();
      test.child_->SetBlank();
      const int32_t a = static_cast<int32_t>(rng() % 101) - 50;
      const std::string s = test.Text(rng);
      static_cast<BF_LONG*>(test.child_->FindField("a"))->SetValue(a);
      static_cast<BF_STRING*>(test.child_->FindField("s"))->SetText(s.c_str());
      static_cast<BF_LONG*>(test.child_->FindField("k"))->SetValue(step);
      const uint32_t childID = test.child_->AddRecord();
      const uint32_t parentID = test.child_->GetTable(1)->GetCurrentRecID();
      ASSERT_EQ(parentID, expected);
      row[kA] = std::to_string(a);
      row[kS] = s;
      model.rows[parentID] = row;
      model.children[childID] = parentID;
      model.extended.insert(parentID);
    } else if (op < 90) {
      // A record of t changed through the child's table of t's level.
      if (model.children.empty()) continue;
      auto it = model.children.begin();
      std::advance(it, rng() % model.children.size());
      ASSERT_TRUE(test.child_->GoToRecord(it->first));
      Values& row = model.rows.at(it->second);
      switch (rng() % 4) {
        case 0: {
          const int32_t a = static_cast<int32_t>(rng() % 101) - 50;
          static_cast<BF_LONG*>(test.child_->FindField("a"))->SetValue(a);
          row[kA] = std::to_string(a);
          break;
        }
        case 1: {
          const std::string s = test.Text(rng);
          static_cast<BF_STRING*>(test.child_->FindField("s"))->SetText(s.c_str());
          row[kS] = s;
          break;
        }
        case 2: {
          const int32_t g = static_cast<int32_t>(rng() % 100);
          test.child_->FindField("g")->SetString(std::to_string(g).c_str());
          row[kG] = std::to_string(g);
          break;
        }
        default: {
          const int32_t n = static_cast<int32_t>(rng() % 1000);
          static_cast<BF_LONG*>(test.child_->FindField("n"))->SetValue(n);
          row[kN] = std::to_string(n);
          break;
        }
      }
      test.child_->UpdateRecord();
    } else if (op < 95) {
      // Sorted by s, then every record of the order visited and read.
      const bool ascending = rng() % 2;
      std::unique_ptr<KNL_BitSet> all(t->GetAllRecords());
      std::unique_ptr<KNL_ArraySet> ids(t->Sort(all.get(), test.F(kS), ascending));
      ASSERT_EQ(ids->Count(), model.rows.size());
      std::set<uint32_t> seen;
      std::string last;
      for (uint32_t k = 1; k <= ids->Count(); ++k) {
        const uint32_t id = ids->GetAt(k);
        ASSERT_TRUE(model.rows.count(id)) << "sorted RecID " << id;
        seen.insert(id);
        ASSERT_TRUE(t->GoToRecord(id));
        model.Load(id);
        check(kS, "a move in sort order");
        const std::string s = model.buffers[kS];
        if (k > 1) {
          EXPECT_TRUE(ascending ? last <= s : s <= last) << "order at " << k;
        }
        last = s;
        if (rng() % 4 == 0) check(static_cast<int>(rng() % kColumns), "a move in sort order");
      }
      EXPECT_EQ(seen.size(), model.rows.size());
    } else {
      if (rng() % 3 == 0) {
        // A search through a statement; its first one on a field gives the
        // field an index, which is built from the field's values.
        const int c = rng() % 2 ? kG : kB;
        const std::string value = model.buffers[c];
        const std::string sql = std::string("SELECT RecID FROM t WHERE ") + kNames[c] + " = " + value;
        std::unique_ptr<HDK_Cursor> cursor(test.db_->SqlSelect(sql.c_str(), 1, 1, 1));
        ASSERT_NE(cursor, nullptr);
        std::vector<uint32_t> expected, found;
        for (const auto& [id, row] : model.rows) {
          if (std::strtod(row[c].c_str(), nullptr) == std::strtod(value.c_str(), nullptr)) expected.push_back(id);
        }
        for (bool row = cursor->FirstRecord(); row; row = cursor->NextRecord()) {
          char id[16];
          cursor->GetField(1)->GetString(id, sizeof id);
          found.push_back(static_cast<uint32_t>(std::strtoul(id, nullptr, 10)));
        }
        EXPECT_EQ(found, expected) << sql;
        continue;
      }
      // A cursor over t in the order of s (equal values in RecID order),
      // read part way or whole, between the wrapper's moves and reads.
      const bool ascending = rng() % 2;
      const std::string sql = std::string("SELECT RecID, s FROM t ORDER BY s") + (ascending ? "" : " DESC");
      std::unique_ptr<HDK_Cursor> cursor(test.db_->SqlSelect(sql.c_str(), 1, 1, 1));
      ASSERT_NE(cursor, nullptr);
      std::vector<std::pair<std::string, uint32_t>> expected;
      for (const auto& [id, row] : model.rows) expected.emplace_back(row[kS], id);
      std::stable_sort(expected.begin(), expected.end(), [&](const auto& x, const auto& y) {
        return ascending ? x.first < y.first : y.first < x.first;
      });
      ASSERT_EQ(cursor->GetRecordCount(), expected.size());
      const size_t rows = rng() % 2 ? expected.size() : std::min<size_t>(expected.size(), 1 + rng() % 6);
      size_t at = 0;
      for (bool row = cursor->FirstRecord(); row && at < rows; row = cursor->NextRecord(), ++at) {
        char id[16];
        cursor->GetField(1)->GetString(id, sizeof id);
        EXPECT_EQ(std::strtoul(id, nullptr, 10), expected[at].second) << "cursor row " << at + 1;
        EXPECT_EQ(std::string(dynamic_cast<HDK_String*>(cursor->GetField(2))->GetValue()), expected[at].first)
            << "cursor row " << at + 1;
      }
    }
  }
}

// One round per seed, each in a database of its own; stops at the first failure.
void RunSeeds(RecordMoves& test, const char* name, std::initializer_list<uint32_t> seeds, int steps) {
  for (uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test.Build(name + std::to_string(seed));
    ASSERT_FALSE(::testing::Test::HasFailure());
    RunRound(test, seed, steps);
    test.db_.reset();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(RecordMoves, FieldsReadWhatTheRecordHeldWhenTheWrapperMovedToIt) {
  RunSeeds(*this, "moves", {1u, 2u, 3u, 4u, 5u, 6u}, 700);
}

// The same in a small cache, where the blocks of the record file and
// of the columns go and come back between the moves.
TEST_F(RecordMoves, FieldsReadWhatTheRecordHeldInASmallCache) {
  HDK_Shutdown();
  ASSERT_NE(HDK_Init(1u << 20), 0u);
  RunSeeds(*this, "small", {11u, 12u}, 500);
}

// Operations that work on a field's values as a whole between a move and
// the reads of the record: each read still gives the record's values.
TEST_F(RecordMoves, ReadsAfterAMoveSeeTheRecordWhateverRanBetween) {
  Build("between");
  std::mt19937 rng(7);
  std::vector<Values> rows;
  for (int i = 0; i < 40; ++i) {
    t_->SetBlank();
    Values row = BlankValues();
    for (int c = 0; c < kColumns; ++c) row[c] = Set(c, rng, row[c]);
    t_->AddRecord();
    rows.push_back(row);
  }
  const std::vector<std::function<void()>> between = {
      [&] { std::unique_ptr<HDK_Cursor>(db_->SqlSelect("SELECT RecID FROM t WHERE g = 7", 1, 1, 1)); },
      [&] { std::unique_ptr<HDK_Cursor>(db_->SqlSelect("SELECT RecID FROM t WHERE b > 0", 1, 1, 1)); },
      [&] { std::unique_ptr<KNL_BitSet>(F(kN)->FindNulls()); },
      [&] { db_->SqlExecute("UPDATE t SET g = 1 WHERE RecID = 40"); rows[39][kG] = "1"; },
      [&] { db_->Flush(); },
  };
  for (size_t k = 0; k < between.size(); ++k) {
    SCOPED_TRACE("operation " + std::to_string(k));
    const uint32_t id = static_cast<uint32_t>(3 + k);
    ASSERT_TRUE(t_->GoToRecord(id));
    between[k]();
    // A statement that changes records moves the table to the records it
    // writes: the fields then hold the record the table stands on.
    const uint32_t at = t_->GetCurrentRecID();
    ASSERT_TRUE(at == id || k == 3) << at;
    for (int c = 0; c < kColumns; ++c) EXPECT_EQ(Read(c), rows[at - 1][c]) << kNames[c];
  }
}

}  // namespace
}  // namespace apitest
