// A model-based random test of an indexed table of fixed-width fields: random
// adds (also of taken unique values), updates, deletes, searches of every
// condition kind and sorts by two keys, checked against an in-memory model,
// with the database reopened between rounds, in both byte orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 66;

// One record of the model.
struct Row {
  int32_t a = 0;                // Long, indexed, few values
  int32_t u = 0;                // Long, unique
  // An empty optional stands for NULL, which is a different value from 0.0.
  std::optional<double> d;      // Double, indexed, nullable
  int32_t t = 0;                // Date, indexed
  int16_t s = 0;                // Short, not indexed
  // Exact comparison of d is sound because RandomRow draws quarters, which a double holds without
  // rounding. Two empty optionals are equal, and an empty one differs from any number.
  bool operator==(const Row& o) const { return a == o.a && u == o.u && d == o.d && t == o.t && s == o.s; }
};

// The order of these calls fixes the positions 0 to 4 by which the accessors a() to s() of Harness
// fetch the fields. A field put in between would shift those behind it.
void Fields(TableOf<>& t) {
  t.Add<BF_LONG>("a", KNL_FIELD_INDEXED);
  t.Add<BF_LONG>("u", KNL_FIELD_UNIQUE);
  t.Add<BF_DOUBLE>("d", KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  t.Add<BF_DATE>("t", KNL_FIELD_INDEXED);
  t.Add<BF_SHORT>("s", 0);
}

// Packs a date with the day in the low 5 bits, the month in the next 4 and the year above them. 4
// March 2001 becomes 2001 * 512 + 3 * 32 + 4 = 1024612. Later dates give larger numbers, so the
// model can compare dates as plain numbers.
int32_t Date(int32_t year, int32_t month, int32_t day) { return year << 9 | month << 5 | day; }

// The reference the table is measured against. rows is keyed by RecID, and maxRecID equals its
// highest key, or 0 when there are no rows.
class Model {
 public:
  std::map<uint32_t, Row> rows;
  uint32_t maxRecID = 0;

  uint32_t NextRecID() const {
    // As many rows as the highest RecID means that 1 to maxRecID has no gap, so the next record is
    // appended. Otherwise the lowest gap is reused: with rows 1, 2 and 4 the size is 3, the
    // maximum 4, and the loop returns 3. Such a gap must exist there, so the loop ends.
    if (rows.size() == maxRecID) return maxRecID + 1;
    for (uint32_t r = 1;; ++r) {
      if (!rows.count(r)) return r;
    }
  }
  // RecIDs start at 1, so the default of 0 for except leaves no row out.
  bool UniqueTaken(int32_t u, uint32_t except = 0) const {
    for (const auto& [r, row] : rows) {
      if (row.u == u && r != except) return true;
    }
    return false;
  }
  // The current RecID after deleting r.
  uint32_t Delete(uint32_t r) {
    rows.erase(r);
    if (rows.empty()) {
      maxRecID = 0;
      return 0;
    }
    // Deleting the last record moves back to the new last one; deleting any other moves forward.
    // With rows 2, 5 and 9, deleting 9 gives 5, while deleting 5 gives 9.
    if (r == maxRecID) {
      maxRecID = rows.rbegin()->first;
      return maxRecID;
    }
    // r lies below maxRecID here, so a higher row exists and the iterator is never the end.
    return rows.upper_bound(r)->first;
  }
  // The map iterates by key, so the RecIDs come out ascending. The comparisons with the table's
  // sets and with the walk in CheckAll depend on that order.
  std::vector<uint32_t> Where(const std::function<bool(const Row&)>& pred) const {
    std::vector<uint32_t> out;
    for (const auto& [r, row] : rows) {
      if (pred(row)) out.push_back(r);
    }
    return out;
  }
};

// Applies each random operation to the table and to the model and compares the two straight away.
// The model changes only after the table has given the expected answer, except in Delete, where
// the model's new current record is itself the expected answer.
class Harness {
 public:
  Harness(uint32_t order, uint32_t seed) : env_(order), t_(env_, kID, Fields), random_(seed) {}

  void Round(int ops) {
    for (int i = 0; i < ops; ++i) {
      // Of 100 draws, 45 add, 15 update, 15 delete, 20 search and 5 sort. Adds outnumber deletes,
      // so the table tends to grow while deletes keep leaving gaps to refill.
      uint32_t pick = random_() % 100;
      if (pick < 45) {
        Add();
      } else if (pick < 60) {
        Update();
      } else if (pick < 75) {
        Delete();
      } else if (pick < 95) {
        Search();
      } else {
        Sort();
      }
      // A failed ASSERT returns only from the operation it stands in. Without this check the round
      // would go on with a table and a model that no longer agree.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  void Reopen() {
    t_.Reopen();
    CheckAll();
  }

  // Walks the whole table and compares each record's buffers with the model. The walk moves the
  // current record, so an operation that follows has to position itself again.
  void CheckAll() {
    ASSERT_EQ(t_->GetRecordCount(), model_.rows.size());
    ASSERT_EQ(t_->GetMaxRecID(), model_.maxRecID);
    std::vector<uint32_t> seen;
    for (bool ok = t_->FirstRecord(); ok; ok = t_->NextRecord()) {
      uint32_t r = t_->GetCurrentRecID();
      seen.push_back(r);
      auto it = model_.rows.find(r);
      ASSERT_NE(it, model_.rows.end()) << r;
      ASSERT_EQ(Read(), it->second) << "record " << r;
    }
    // The checks in the loop cannot notice a record that was skipped, visited twice or visited out
    // of order; comparing the full list does.
    ASSERT_EQ(seen, model_.Where([](const Row&) { return true; }));
  }

 private:
  BF_LONG& a() { return t_.Field<BF_LONG>(0); }
  BF_LONG& u() { return t_.Field<BF_LONG>(1); }
  BF_DOUBLE& d() { return t_.Field<BF_DOUBLE>(2); }
  BF_DATE& t() { return t_.Field<BF_DATE>(3); }
  BF_SHORT& s() { return t_.Field<BF_SHORT>(4); }

  // The ranges are narrow on purpose of the checks: nine values of a give long runs of equal keys,
  // and 400 values of u make taken unique values common. Days stop at 28, so each date exists in
  // every month.
  Row RandomRow() {
    Row row;
    row.a = static_cast<int32_t>(random_() % 9) - 4;
    row.u = static_cast<int32_t>(random_() % 400);
    // One draw in five leaves d NULL. The cast to signed comes before the subtraction, because 0 -
    // 20 in unsigned arithmetic would wrap to a huge number. A draw of 3 gives (3 - 20) / 4 =
    // -4.25.
    if (random_() % 5) row.d = (static_cast<int32_t>(random_() % 41) - 20) / 4.0;
    row.t = Date(2000 + static_cast<int32_t>(random_() % 3), 1 + static_cast<int32_t>(random_() % 12),
                 1 + static_cast<int32_t>(random_() % 28));
    row.s = static_cast<int16_t>(static_cast<int32_t>(random_() % 2001) - 1000);
    return row;
  }

  // Fills the field buffers only; the record is stored by a later AddRecord or UpdateRecord. Every
  // field is set, NULL included, so no value of an earlier record remains in the buffers.
  void Write(const Row& row) {
    a().SetValue(row.a);
    u().SetValue(row.u);
    if (row.d) {
      d().SetValue(*row.d);
    } else {
      d().SetNull();
    }
    t().SetValue(row.t);
    s().SetValue(row.s);
  }

  Row Read() {
    Row row;
    row.a = a().GetValue();
    row.u = u().GetValue();
    if (!d().IsNull()) row.d = d().GetValue();
    row.t = t().GetValue();
    row.s = s().GetValue();
    return row;
  }

  // The model must not be empty, or the modulo would divide by zero; Update and Delete return
  // early for that case.
  uint32_t RandomLive() {
    auto it = model_.rows.begin();
    std::advance(it, random_() % model_.rows.size());
    return it->first;
  }

  void Add() {
    Row row = RandomRow();
    // The flag is drawn at random because the outcome must be the same either way, including the
    // refusal of a taken unique value.
    const bool check = random_() % 2;
    Write(row);
    if (model_.UniqueTaken(row.u)) {
      ASSERT_EQ(ErrorCodeOf([&] { t_->AddRecord(check); }), KNL_ERR_UNIQUE) << "u " << row.u;
      return;
    }
    // Taken before the model gains the row, since NextRecID would otherwise name the following
    // record.
    const uint32_t expected = model_.NextRecID();
    uint32_t recID = 0;
    ASSERT_EQ(ErrorCodeOf([&] { recID = t_->AddRecord(check); }), 0);
    ASSERT_EQ(recID, expected);
    ASSERT_EQ(t_->GetCurrentRecID(), recID);
    model_.rows[recID] = row;
    // A record that refills a gap leaves the maximum alone: RecID 3 added below a maximum of 4
    // keeps it at 4.
    model_.maxRecID = std::max(model_.maxRecID, recID);
  }

  void Update() {
    if (model_.rows.empty()) return;
    const uint32_t r = RandomLive();
    ASSERT_TRUE(t_->GoToRecord(r));
    ASSERT_EQ(Read(), model_.rows[r]);
    Row row = model_.rows[r];
    Row fresh = RandomRow();
    // Some fields change, others keep their value.
    if (random_() % 2) row.a = fresh.a;
    if (random_() % 3 == 0) row.u = fresh.u;
    if (random_() % 2) row.d = fresh.d;
    if (random_() % 2) row.t = fresh.t;
    if (random_() % 2) row.s = fresh.s;
    Write(row);
    // Record r is left out of the search, so a row that keeps its own u does not collide with
    // itself.
    if (row.u != model_.rows[r].u && model_.UniqueTaken(row.u, r)) {
      ASSERT_EQ(ErrorCodeOf([&] { t_->UpdateRecord(true); }), KNL_ERR_UNIQUE);
      // The buffers still hold the refused values, so the record is loaded again before Read can
      // show what is stored.
      ASSERT_TRUE(t_->GoToRecord(r));
      ASSERT_EQ(Read(), model_.rows[r]) << "a refused update writes nothing";
      return;
    }
    ASSERT_TRUE(t_->UpdateRecord(true));
    model_.rows[r] = row;
  }

  void Delete() {
    if (model_.rows.empty()) return;
    const uint32_t r = RandomLive();
    ASSERT_TRUE(t_->GoToRecord(r));
    // Sometimes the buffers hold other values than the stored ones.
    if (random_() % 3 == 0) Write(RandomRow());
    ASSERT_TRUE(t_->DeleteRecord(false));
    const uint32_t current = model_.Delete(r);
    ASSERT_EQ(t_->GetCurrentRecID(), current);
    ASSERT_EQ(t_->GetMaxRecID(), model_.maxRecID);
    // 0 means that the last record is gone and there is nothing to read. Otherwise the buffers
    // must already hold the new current record, as no GoToRecord comes in between.
    if (current) {
      ASSERT_EQ(Read(), model_.rows[current]);
    }
  }

  // ---- searches

  std::string Text(double v) {
    char text[40];
    // 17 significant digits are enough for a double to survive the way to text and back, so the
    // condition compares with the same number as the model.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
  }
  // The text of a date in the database's date settings, as the field writes it.
  std::string Text(BF_DATE& field, int32_t packed) {
    // This overwrites the date field's buffer. Operations that use the buffers first load a record
    // or write all fields, so they do not depend on the old content.
    field.SetValue(packed);
    KNL_String* text = field.GetString();
    std::string out = text ? text->c_str() : "";
    delete text;
    return out;
  }

  // An int32_t fits into a double exactly, so one comparison serves long, date and double fields
  // alike.
  static bool Compare(uint32_t kind, double v, double x) {
    switch (kind) {
      case KNL_COND_EQUAL: return v == x;
      case KNL_COND_LESS: return v < x;
      case KNL_COND_GREATER: return v > x;
      case KNL_COND_LESS_EQUAL: return v <= x;
      case KNL_COND_GREATER_EQUAL: return v >= x;
      case KNL_COND_NOT_EQUAL: return v != x;
    }
    return false;
  }

  // A random leaf with the predicate the model applies.
  struct Leaf {
    std::unique_ptr<KNL_ConditionNode> node;
    std::function<bool(const Row&)> pred;
    std::string what;
  };

  // Draws a condition kind, a field and its values, then builds the table's condition node and the
  // model's predicate from the same draws.
  Leaf RandomLeaf() {
    static const uint32_t kinds[] = {KNL_COND_EQUAL,      KNL_COND_LESS,         KNL_COND_GREATER,
                                     KNL_COND_LESS_EQUAL, KNL_COND_GREATER_EQUAL, KNL_COND_NOT_EQUAL,
                                     KNL_COND_IS_NULL,    KNL_COND_IS_NOT_NULL,   KNL_COND_OR};
    // The 9 is the number of entries in kinds and must change with it. KNL_COND_OR in a leaf
    // carries a value list and acts as IN.
    const uint32_t kind = kinds[random_() % 9];
    const uint32_t which = random_() % 4;
    Leaf leaf;
    leaf.node = std::make_unique<KNL_ConditionNode>(kind);
    const Row sample = RandomRow();
    // The field's value of a row, NULL as none.
    std::function<std::optional<double>(const Row&)> value;
    std::vector<double> xs;
    std::vector<std::string> texts;
    // Keeps the two lists in step: xs[i] is the number the model compares with, texts[i] the same
    // value as the condition receives it.
    auto addValue = [&](double x, const std::string& text) {
      xs.push_back(x);
      texts.push_back(text);
    };
    // A list has 0 to 3 values, and an empty one matches no record. The other kinds get exactly
    // one value, so texts[0] and xs[0] exist below.
    const int listLength = kind == KNL_COND_OR ? static_cast<int>(random_() % 4) : 1;
    for (int i = 0; i < listLength; ++i) {
      const Row r = i == 0 ? sample : RandomRow();
      switch (which) {
        case 0: addValue(r.a, std::to_string(r.a)); break;
        case 1: addValue(r.u, std::to_string(r.u)); break;
        case 2: addValue(r.d.value_or(1.25), Text(r.d.value_or(1.25))); break;
        default: addValue(r.t, Text(t(), r.t)); break;
      }
    }
    switch (which) {
      case 0:
        leaf.node->SetField(&a());
        value = [](const Row& r) { return std::optional<double>(r.a); };
        break;
      case 1:
        leaf.node->SetField(&u());
        value = [](const Row& r) { return std::optional<double>(r.u); };
        break;
      case 2:
        leaf.node->SetField(&d());
        value = [](const Row& r) { return r.d; };
        break;
      default:
        leaf.node->SetField(&t());
        value = [](const Row& r) { return std::optional<double>(r.t); };
        break;
    }
    const bool negated = random_() % 4 == 0;
    leaf.node->SetNegated(negated);
    leaf.what = leaf.node->GetField()->GetName().c_str();
    std::function<bool(const Row&)> pred;
    if (kind == KNL_COND_OR) {
      auto* list = new KNL_ValueList(10, true);
      for (const std::string& text : texts) list->Add(new KNL_String(text.c_str()));
      leaf.node->SetValueList(list);
      leaf.what += " IN (" + std::to_string(texts.size()) + " values)";
      // NULL is in no list. The captures are copies, because the predicate is called after this
      // method has returned.
      pred = [value, xs](const Row& r) {
        std::optional<double> v = value(r);
        return v && std::find(xs.begin(), xs.end(), *v) != xs.end();
      };
    } else if (kind == KNL_COND_IS_NULL || kind == KNL_COND_IS_NOT_NULL) {
      leaf.what += kind == KNL_COND_IS_NULL ? " IS NULL" : " IS NOT NULL";
      pred = [value, kind](const Row& r) { return value(r).has_value() == (kind == KNL_COND_IS_NOT_NULL); };
    } else {
      leaf.node->SetValue(texts[0].c_str());
      leaf.what += " op" + std::to_string(kind) + " " + texts[0];
      const double x = xs[0];
      pred = [value, kind, x](const Row& r) {
        std::optional<double> v = value(r);
        // A NULL field counts as not equal to any value and fails the other comparisons.
        if (!v) return kind == KNL_COND_NOT_EQUAL;
        return Compare(kind, *v, x);
      };
    }
    if (negated) {
      leaf.what = "NOT " + leaf.what;
      // Negation is a plain complement without a third truth value, so NULL rows that fail d <
      // 1.25 do match NOT d < 1.25.
      leaf.pred = [pred](const Row& r) { return !pred(r); };
    } else {
      leaf.pred = pred;
    }
    return leaf;
  }

  void Search() {
    Leaf left = RandomLeaf();
    Leaf tree;
    if (random_() % 3 == 0) {
      Leaf right = RandomLeaf();
      const bool isAnd = random_() % 2;
      tree.node = std::make_unique<KNL_ConditionNode>(isAnd ? KNL_COND_AND : KNL_COND_OR);
      tree.what = "(" + left.what + (isAnd ? ") AND (" : ") OR (") + right.what + ")";
      auto lp = left.pred;
      auto rp = right.pred;
      // The two lambdas have different types, so both are wrapped in std::function to give the
      // conditional one common type.
      tree.pred = isAnd ? std::function<bool(const Row&)>([lp, rp](const Row& r) { return lp(r) && rp(r); })
                        : std::function<bool(const Row&)>([lp, rp](const Row& r) { return lp(r) || rp(r); });
      // The tree node keeps raw pointers to its children. Without release, right would delete its
      // node at the end of this block, before the search runs.
      tree.node->SetLeft(left.node.release());
      tree.node->SetRight(right.node.release());
    } else {
      tree = std::move(left);
    }
    KNL_BitSet* set = t_->FindByCondition(tree.node.get());
    ASSERT_NE(set, nullptr) << tree.what;
    ASSERT_EQ(Members(set), model_.Where(tree.pred)) << tree.what;
  }

  // ---- sorts

  void Sort() {
    if (model_.rows.empty()) return;
    const bool upA = random_() % 2;
    const bool upD = random_() % 2;
    KNL_BitSet* live = t_->GetLiveRecords();
    KNL_MapSet set(live->Count());
    set.FillFromBitSet(*live);
    delete live;
    KNL_SM* first = a().GetSortMap(true);
    ASSERT_NE(first, nullptr);
    set.LoadKeys(first);
    set.SetOrder(upA);
    set.Sort();
    KNL_SM* second = d().GetSortMap(true);
    ASSERT_NE(second, nullptr);
    // Sorting by a leaves records with equal a as ties, and only those are put in order by d.
    if (set.HasTies()) set.RefineBy(second, upD);
    std::vector<uint32_t> got = Members(set.GetArraySet());

    std::vector<uint32_t> expected = model_.Where([](const Row&) { return true; });
    // NULL ranks below every number: (0, 0.0) is less than (1, -5.0). NULLs therefore come first
    // in ascending order and last in descending order.
    auto rank = [](const std::optional<double>& v) { return v ? std::make_pair(1, *v) : std::make_pair(0, 0.0); };
    // The list starts in RecID order and the sort is stable, so records equal in both keys stay in
    // ascending RecID order, whichever way the keys run. The table's sort is held to the same
    // rule.
    std::stable_sort(expected.begin(), expected.end(), [&](uint32_t x, uint32_t y) {
      const Row& rx = model_.rows[x];
      const Row& ry = model_.rows[y];
      if (rx.a != ry.a) return upA ? rx.a < ry.a : rx.a > ry.a;
      auto kx = rank(rx.d), ky = rank(ry.d);
      if (kx != ky) return upD ? kx < ky : kx > ky;
      return false;
    });
    ASSERT_EQ(got, expected) << "a " << (upA ? "up" : "down") << ", d " << (upD ? "up" : "down");
  }

  // Members are constructed in the order of declaration, and t_ takes env_, so env_ has to stand
  // first.
  Env env_;
  TableOf<> t_;
  std::mt19937 random_;
  Model model_;
};

}  // namespace

class TableRandomTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TableRandomTest, ATableBehavesAsItsModelAcrossReopens) {
  for (uint32_t seed : {101u, 202u, 303u, 404u}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", byte order " + std::to_string(GetParam()));
    // Each seed starts with a new table and an empty model, then runs 6 rounds of 600 operations,
    // 3600 in all, with a reopen after each round.
    Harness h(GetParam(), seed);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      h.Round(600);
      if (HasFatalFailure()) return;
      h.Reopen();
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TableRandomTest, ::testing::Values(kLittle, kBig));
