// A model-based random test of ordered reads: a table of an indexed, nullable
// String and an indexed Long takes random adds, updates, deletes and reopens,
// and between them record sets (all records or a random part) are put in the
// order of one field through its sort map and walked with every value read
// (announced ahead as a reader of a sorted set does), checked against an
// in-memory model, in both byte orders. A sort map kept from an earlier read
// that a change made stale shows up as a wrong order or value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/index/sortmap.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 67;
constexpr uint32_t kTextLength = 12;
// Records read ahead of the one read.
constexpr uint32_t kAhead = 5;

struct Row {
  std::optional<std::string> s;  // NULL as none
  int32_t k = 0;
};

void Fields(TableOf<>& t) {
  t.Add<BF_STRING>("s", kTextLength, KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  t.Add<BF_LONG>("k", KNL_FIELD_INDEXED);
}

// The same with a String that is never NULL: its sort map keeps every
// record's value, and the order of its keys as the map's build found them.
void FieldsWithoutNulls(TableOf<>& t) {
  t.Add<BF_STRING>("s", kTextLength, KNL_FIELD_INDEXED);
  t.Add<BF_LONG>("k", KNL_FIELD_INDEXED);
}

// What a harness does besides the adds, updates, deletes and reads.
struct Mix {
  bool nulls = true;        // the String may be NULL
  uint32_t deletes = 12;    // in a hundred operations (out of the updates' share)
  bool tamper = false;      // keys of the pairs changed between loading and sorting
};

class Harness {
 public:
  Harness(uint32_t order, uint32_t seed, Mix mix = {})
      : env_(order), t_(env_, kID, mix.nulls ? Fields : FieldsWithoutNulls), random_(seed), mix_(mix) {}

  void Round(int ops) {
    for (int i = 0; i < ops; ++i) {
      const uint32_t pick = random_() % 100;
      if (pick < 45) {
        Add();
      } else if (pick < 72 - mix_.deletes) {
        Update();
      } else if (pick < 72) {
        Delete();
      } else {
        OrderedRead();
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  void AddMany(int count) {
    for (int i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) Add();
  }

  void Reopen() {
    t_.Reopen();
    OrderedRead();
  }

 private:
  BF_STRING& s() { return t_.Field<BF_STRING>(0); }
  BF_LONG& k() { return t_.Field<BF_LONG>(1); }

  Row RandomRow() {
    Row row;
    // Few letters: many ties, the empty text among them, and more than 256
    // distinct values (ranks that take more than one byte).
    if (random_() % 10 || !mix_.nulls) {
      std::string text;
      for (uint32_t n = random_() % 7; n > 0; --n) text += static_cast<char>('a' + random_() % 3);
      row.s = text;
    }
    row.k = static_cast<int32_t>(random_() % 600) - 300;
    return row;
  }

  void Write(const Row& row) {
    if (row.s) {
      s().SetText(row.s->c_str());
    } else {
      s().SetNull();
    }
    k().SetValue(row.k);
  }

  uint32_t RandomLive() {
    auto it = rows_.begin();
    std::advance(it, random_() % rows_.size());
    return it->first;
  }

  void Add() {
    const Row row = RandomRow();
    Write(row);
    uint32_t recID = 0;
    ASSERT_EQ(ErrorCodeOf([&] { recID = t_->AddRecord(false); }), 0);
    rows_[recID] = row;
  }

  void Update() {
    if (rows_.empty()) return;
    const uint32_t r = RandomLive();
    ASSERT_TRUE(t_->GoToRecord(r));
    Row row = rows_[r];
    const Row fresh = RandomRow();
    if (random_() % 3) row.s = fresh.s;
    if (random_() % 2) row.k = fresh.k;
    Write(row);
    ASSERT_TRUE(t_->UpdateRecord(true));
    rows_[r] = row;
  }

  void Delete() {
    if (rows_.empty()) return;
    const uint32_t r = RandomLive();
    ASSERT_TRUE(t_->GoToRecord(r));
    ASSERT_TRUE(t_->DeleteRecord(false));
    rows_.erase(r);
  }

  // The records of a random part of the table (all of them half the time).
  std::vector<uint32_t> RandomMembers() {
    std::vector<uint32_t> members;
    const bool all = random_() % 2;
    for (const auto& [r, row] : rows_) {
      if (all || random_() % 3 == 0) members.push_back(r);
    }
    return members;
  }

  void OrderedRead() {
    const bool byText = random_() % 3 != 0;
    const bool ascending = random_() % 4 != 0;
    const bool intoBuffer = random_() % 4 == 0;
    const std::vector<uint32_t> members = RandomMembers();
    const std::string what = std::string(byText ? "s" : "k") + (ascending ? " up" : " down") + ", " +
                             std::to_string(members.size()) + " of " + std::to_string(rows_.size()) +
                             " records" + (intoBuffer ? ", into a buffer" : "");

    KNL_BitSet set(t_->GetMaxRecID());
    for (uint32_t r : members) set.Include(r);
    KNL_MapSet order(set.Count());
    order.FillFromBitSet(set);
    KNL_BaseField& field = byText ? static_cast<KNL_BaseField&>(s()) : k();
    KNL_SM* map = field.GetSortMap(true);
    if (rows_.empty()) {
      ASSERT_EQ(map, nullptr) << what;
      return;
    }
    ASSERT_NE(map, nullptr) << what;
    order.LoadKeys(map);
    order.SetOrder(ascending);
    // Keys changed after loading: the pairs are sorted by the keys they
    // hold, whatever order the map's keys had.
    const bool tamper = mix_.tamper && order.GetCount() > 1 && random_() % 2;
    std::vector<KNL_MapPair> tampered;
    if (tamper) {
      for (uint32_t n = 1 + random_() % 3; n > 0; --n) {
        const uint32_t i = 1 + random_() % order.GetCount();
        const uint32_t j = 1 + random_() % order.GetCount();
        const KNL_MapPair a = order.GetPair(i);
        const KNL_MapPair b = order.GetPair(j);
        order.SetPair(i, b.key, a.recID);
        order.SetPair(j, a.key, b.recID);
      }
      tampered.assign(order.GetPairs(), order.GetPairs() + order.GetCount());
    }
    std::vector<KNL_MapPair> before(order.GetPairs(), order.GetPairs() + order.GetCount());
    order.Sort();
    // The same pairs, by key in the direction asked.
    std::vector<KNL_MapPair> after(order.GetPairs(), order.GetPairs() + order.GetCount());
    for (size_t i = 1; i < after.size(); ++i) {
      ASSERT_TRUE(ascending ? after[i - 1].key <= after[i].key : after[i - 1].key >= after[i].key)
          << what << ", pair " << i;
    }
    auto byRecID = [](const KNL_MapPair& a, const KNL_MapPair& b) {
      return a.recID != b.recID ? a.recID < b.recID : a.key < b.key;
    };
    std::sort(before.begin(), before.end(), byRecID);
    std::sort(after.begin(), after.end(), byRecID);
    ASSERT_TRUE(std::equal(before.begin(), before.end(), after.begin(), after.end(),
                           [](const KNL_MapPair& a, const KNL_MapPair& b) {
                             return a.key == b.key && a.recID == b.recID;
                           }))
        << what;
    const std::vector<uint32_t> got = Members(order.GetArraySet());

    // NULL first, then the texts byte by byte (the default language) or the
    // numbers; descending reverses that; equal values by ascending RecID.
    std::vector<uint32_t> expected = members;
    auto less = [&](uint32_t x, uint32_t y) {
      const Row& a = rows_[x];
      const Row& b = rows_[y];
      if (byText) {
        if (a.s.has_value() != b.s.has_value()) return !a.s.has_value();
        return a.s.has_value() && *a.s < *b.s;
      }
      return a.k < b.k;
    };
    std::stable_sort(expected.begin(), expected.end(),
                     [&](uint32_t x, uint32_t y) { return ascending ? less(x, y) : less(y, x); });
    if (tamper) {
      // By the changed keys; equal keys by ascending RecID.
      std::stable_sort(tampered.begin(), tampered.end(), [&](const KNL_MapPair& a, const KNL_MapPair& b) {
        return ascending ? a.key < b.key : a.key > b.key;
      });
      expected.clear();
      for (const KNL_MapPair& pair : tampered) expected.push_back(pair.recID);
    }
    ASSERT_EQ(got, expected) << what << (tamper ? ", keys changed before the sort" : "");

    uint8_t buffer[kTextLength + 1];
    for (size_t i = 0; i < got.size(); ++i) {
      if (i + kAhead < got.size()) field.PrefetchRecord(got[i + kAhead]);
      const uint32_t r = got[i];
      const Row& row = rows_[r];
      if (byText) {
        if (intoBuffer) {
          std::memset(buffer, 0xAB, sizeof buffer);
          s().ReadRecord(r, buffer);
          ASSERT_EQ(std::string(reinterpret_cast<const char*>(buffer)), row.s.value_or("")) << what << ", record " << r;
        } else {
          s().ReadRecord(r, nullptr);
          ASSERT_EQ(s().IsNull(), !row.s.has_value()) << what << ", record " << r;
          ASSERT_EQ(std::string(s().GetText()), row.s.value_or("")) << what << ", record " << r;
        }
      } else {
        k().ReadRecord(r, nullptr);
        ASSERT_EQ(k().GetValue(), row.k) << what << ", record " << r;
      }
    }
  }

  Env env_;
  TableOf<> t_;
  std::mt19937 random_;
  Mix mix_;
  std::map<uint32_t, Row> rows_;
};

}  // namespace

class OrderedReadRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OrderedReadRandomTest, OrderedReadsFollowTheModelThroughChangesAndReopens) {
  for (uint32_t seed : {11u, 22u, 33u}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", byte order " + std::to_string(GetParam()));
    Harness h(GetParam(), seed);
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      h.Round(400);
      if (HasFatalFailure()) return;
      h.Reopen();
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(OrderedReadRandomTest, LargeSetsFollowTheModelThroughChanges) {
  // Enough records that the sorts count digits instead of comparing.
  const uint32_t seed = 44;
  SCOPED_TRACE("seed " + std::to_string(seed) + ", byte order " + std::to_string(GetParam()));
  Harness h(GetParam(), seed);
  h.AddMany(9000);
  for (int round = 0; round < 2 && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    h.Round(120);
    if (HasFatalFailure()) return;
    h.Reopen();
  }
}

TEST_P(OrderedReadRandomTest, ValuesKeptInKeyOrderFollowTheModelThroughChanges) {
  // A String without NULLs keeps every value and the key order in its sort
  // map; with few deletes the set of all records is mostly one without
  // gaps. Some reads change keys of the pairs before sorting them.
  for (uint32_t seed : {55u, 66u}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", byte order " + std::to_string(GetParam()));
    Harness h(GetParam(), seed, Mix{false, 1, true});
    h.AddMany(seed == 55u ? 40 : 6000);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      h.Round(seed == 55u ? 300 : 60);
      if (HasFatalFailure()) return;
      h.Reopen();
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, OrderedReadRandomTest, ::testing::Values(kLittle, kBig));

TEST(OrderedReadTest, AValueWrittenAfterTheOrderWasMadeIsReadAsWritten) {
  // The column is written straight through the field (the index keeps the
  // old text): the read that follows the order gives the column's text.
  Env env(kLittle);
  TableOf<> t(env, kID, Fields);
  auto& s = t.Field<BF_STRING>(0);
  const char* texts[] = {"c", "a", "d", "b"};
  for (const char* text : texts) {
    s.SetText(text);
    t->AddRecord(false);
  }
  std::unique_ptr<KNL_BitSet> live(t->GetLiveRecords());
  KNL_MapSet order(live->Count());
  order.FillFromBitSet(*live);
  order.LoadKeys(s.GetSortMap(true));
  order.Sort();
  const std::vector<uint32_t> ids = Members(order.GetArraySet());
  ASSERT_EQ(ids, (std::vector<uint32_t>{2, 4, 1, 3}));
  s.ReadRecord(ids[0], nullptr);
  EXPECT_STREQ(s.GetText(), "a");
  s.SetText("x");
  s.WriteRecord(ids[1]);
  std::vector<std::string> read;
  for (size_t i = 1; i < ids.size(); ++i) {
    s.ReadRecord(ids[i], nullptr);
    read.emplace_back(s.GetText());
  }
  EXPECT_EQ(read, (std::vector<std::string>{"x", "c", "d"}));
}
