// Field searches: values and ranges through the index (built on the first
// search, the setting stored), NULL searches, condition kinds, sorted
// results, Boolean and RecID searches without an index, record-by-record
// search of binary values, NaN keys, sort maps, read-only databases, and a
// model-based random test against an in-memory reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/index/index.h"
#include "kernel/index/sortmap.h"
#include "tests/support/field_fixture.h"

using namespace fieldtest;

namespace {

// Adds one record per element, so in a table with no records yet element i becomes RecID i + 1,
// the numbering Expected relies on. An empty optional is written as NULL and therefore needs a
// nullable field.
void AddLongs(Harness& h, BF_LONG* field, const std::vector<std::optional<int32_t>>& values) {
  for (const auto& v : values) {
    h.AddRecord([&] {
      if (v) {
        field->SetValue(*v);
      } else {
        field->SetNull();
      }
    });
  }
}

// The RecIDs whose value lies between the bounds, in RecID order or in value order.
std::vector<uint32_t> Expected(const std::vector<std::optional<int32_t>>& values, std::optional<int32_t> low,
                               bool lowInclusive, std::optional<int32_t> high, bool highInclusive, bool byValue) {
  // The value comes first in the pair so that a plain sort orders by value and, among equal
  // values, by RecID. For kValues between 5 and 12 inclusive, RecID order gives 1, 4, 5, 9, 10 and
  // value order gives 1, 5, 10, 4, 9.
  std::vector<std::pair<int32_t, uint32_t>> hits;
  for (uint32_t r = 1; r <= values.size(); ++r) {
    const auto& v = values[r - 1];
    // A NULL record is left out before the bounds are looked at, so it stays out even when both
    // bounds are missing.
    if (!v) continue;
    // The inclusive flag counts only when the bound exists and the value equals it; for a missing
    // bound it has no effect.
    if (low && (*v < *low || (*v == *low && !lowInclusive))) continue;
    if (high && (*v > *high || (*v == *high && !highInclusive))) continue;
    hits.emplace_back(*v, r);
  }
  if (byValue) std::sort(hits.begin(), hits.end());
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

// RecID is the position plus one. The list holds two duplicated values (5 in records 1 and 5, 12
// in records 4 and 9), a NULL in record 3 and the lowest int32_t in record 7, written as a
// subtraction because 2147483648 does not fit an int. Tests below spell out RecIDs taken from this
// order, so a new element belongs at the end and may still change their expected lists.
const std::vector<std::optional<int32_t>> kValues = {5, -3, std::nullopt, 12, 5, 0, -2147483647 - 1, 99, 12, 7};

// One range query against kValues. An empty optional means that side is open.
struct RangeCase {
  const char* what;
  std::optional<int32_t> low;
  bool lowInclusive;
  std::optional<int32_t> high;
  bool highInclusive;
};

// "Empty range" has its bounds in the right order but falls in the gap between 12 and 99, while
// "reversed bounds" has records on both sides and must still find none.
const RangeCase kRanges[] = {
    {"both inclusive", 0, true, 12, true},
    {"both exclusive", 0, false, 12, false},
    {"low exclusive", 5, false, 99, true},
    {"high exclusive", -3, true, 7, false},
    {"one value", 5, true, 5, true},
    {"one value, exclusive", 5, false, 5, true},
    {"no low bound", std::nullopt, false, 5, true},
    {"no high bound", 7, true, std::nullopt, false},
    {"no bound", std::nullopt, false, std::nullopt, false},
    {"the lowest number", -2147483647 - 1, true, -2147483647 - 1, true},
    {"empty range", 13, true, 98, true},
    {"reversed bounds", 12, true, 0, true},
};

// Asks each range in three forms, by raw value in RecID order, by raw value in value order and by
// text, and compares them with the same reference. The field is not flagged as indexed, so the
// first search also has to build the index, once in each byte order.
TEST(FieldSearchTest, RangesThroughTheIndex) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
    AddLongs(h, field, kValues);
    for (const RangeCase& c : kRanges) {
      SCOPED_TRACE(c.what);
      // The 0 is only a filler for a missing bound. The null pointer below is what tells the
      // search that the side is open, so a real bound of 0 stays distinct from no bound.
      const int32_t low = c.low.value_or(0), high = c.high.value_or(0);
      const void* lowPtr = c.low ? &low : nullptr;
      const void* highPtr = c.high ? &high : nullptr;
      EXPECT_EQ(Members(field->FindRange(lowPtr, c.lowInclusive, highPtr, c.highInclusive)),
                Expected(kValues, c.low, c.lowInclusive, c.high, c.highInclusive, false));
      EXPECT_EQ(Members(field->FindRangeSorted(lowPtr, c.lowInclusive, highPtr, c.highInclusive)),
                Expected(kValues, c.low, c.lowInclusive, c.high, c.highInclusive, true));
      const std::string lowText = std::to_string(low), highText = std::to_string(high);
      EXPECT_EQ(Members(field->FindRangeByText(c.low ? lowText.c_str() : nullptr, c.lowInclusive,
                                            c.high ? highText.c_str() : nullptr, c.highInclusive)),
                Expected(kValues, c.low, c.lowInclusive, c.high, c.highInclusive, false));
    }
    int32_t twelve = 12;
    EXPECT_EQ(Members(field->FindValue(&twelve)), (std::vector<uint32_t>{4, 9}));
    EXPECT_EQ(Members(field->FindValueSorted(&twelve)), (std::vector<uint32_t>{4, 9}));
    field->SetValue(5);
    // A null key makes the field search for its own current value, here the 5 set just above and
    // not stored in any record by this test.
    EXPECT_EQ(Members(field->FindValue(nullptr)), (std::vector<uint32_t>{1, 5}));
  }
}

TEST(FieldSearchTest, AFieldDeletedWhileItsIndexIsOpenLeavesTheIndexReadable) {
  // The index is written when its last holder lets it go; a field that goes
  // while the index is still open must still give it the keys' type, so that
  // 8-byte keys are stored in the database's byte order.
  const std::vector<double> values = {2.5, -1.0, 1e300, 0.0, 2.5, -7.25};
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    auto* field = h.AddAs<BF_DOUBLE>("Weight", KNL_TYPE_DOUBLE, KNL_FIELD_INDEXED);
    for (double v : values) h.AddRecord([&] { field->SetValue(v); });
    KNL_SecondaryIndex* index = field->OpenIndex();
    ASSERT_NE(index, nullptr);
    index->Open();  // still held when the field goes
    // The old field object is not used after this call. The callback declares the column again,
    // and the new object is fetched through h.Field(0).
    h.Reopen([](Harness& again) { again.Add("Weight", KNL_TYPE_DOUBLE, KNL_FIELD_INDEXED); });
    auto* again = static_cast<BF_DOUBLE*>(h.Field(0));
    double key = 2.5;
    EXPECT_EQ(Members(again->FindValue(&key)), (std::vector<uint32_t>{1, 5}));
    // Value order is -7.25, -1.0, 0.0, 2.5 twice, 1e300. Keys read back in the wrong byte order
    // would upset this order as well as the exact search above.
    EXPECT_EQ(Members(again->FindRangeSorted(nullptr, false, nullptr, false)),
              (std::vector<uint32_t>{6, 2, 4, 1, 5, 3}));
  }
}

TEST(FieldSearchTest, TheFirstSearchBuildsTheIndexAndStoresTheSetting) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  // Saved before any search, so that the field has an item in which the search can record that it
  // is now indexed.
  const uint32_t item = field->SaveProperties();
  AddLongs(h, field, {1, 2, 3});
  // Before the first search there is neither the flag nor an index object; one FindValue has to
  // bring about both, plus the file and the stored property checked below.
  EXPECT_FALSE(field->IsIndexed());
  EXPECT_EQ(field->GetIndex(), nullptr);
  int32_t two = 2;
  EXPECT_EQ(Members(field->FindValue(&two)), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(field->IsIndexed());
  ASSERT_NE(field->GetIndex(), nullptr);
  EXPECT_TRUE(field->GetIndex()->Exists());
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_INDEXED), "1");
  EXPECT_TRUE(h.FileExists(h.DataBase().GetIndexFile(false), FileKind(1, KNL_INDEX_KIND)));
}

TEST(FieldSearchTest, AReadOnlyDatabaseBuildsInTheTemporaryContainerAndStoresNothing) {
  Harness h;
  h.Add("Amount", KNL_TYPE_LONG)->SaveProperties();
  AddLongs(h, static_cast<BF_LONG*>(h.Field(0)), {4, 5, 4});
  // The field is declared anew instead of being read from its item, so it is tied to item 100 by
  // hand; the check of the stored setting further down reads that item. The last argument opens
  // the database read-only.
  h.Reopen([](Harness& again) { again.Add("Amount", KNL_TYPE_LONG)->SetSystemItem(100); }, true);
  ASSERT_TRUE(h.DataBase().IsReadOnly());
  KNL_BaseField* field = h.Field(0);
  // Taken after the reopen and before the search, so that an equal count afterwards shows the
  // search itself stored nothing.
  const int writes = h.Store().writes;
  int32_t four = 4;
  EXPECT_EQ(Members(field->FindValue(&four)), (std::vector<uint32_t>{1, 3}));
  // The flag is on in memory for this session only; the stored property stays "0".
  EXPECT_TRUE(field->IsIndexed());
  EXPECT_EQ(h.Store().writes, writes);
  EXPECT_EQ(h.Store().Get(100, KNL_PROP_FIELD_INDEXED), "0");
  KNL_DataFile* temporary = h.DataBase().GetTemporaryIndexFile();
  ASSERT_NE(temporary, nullptr);
  EXPECT_EQ(field->GetIndex()->GetHost(), temporary);
  EXPECT_TRUE(h.FileExists(temporary, FileKind(1, KNL_INDEX_KIND)));
  // The regular index container must stay without the file, since the index was built in the
  // temporary one.
  EXPECT_FALSE(h.FileExists(h.DataBase().GetIndexFile(false), FileKind(1, KNL_INDEX_KIND)));
  // A sort map goes to the temporary container too.
  KNL_SM* map = field->GetSortMap(true);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->GetHost(), temporary);
}

TEST(FieldSearchTest, NullSearches) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  AddLongs(h, field, kValues);
  EXPECT_EQ(Members(field->FindNulls()), (std::vector<uint32_t>{3}));
  // Nine of the ten records; record 3 is the NULL.
  EXPECT_EQ(Members(field->FindNotNull()), (std::vector<uint32_t>{1, 2, 4, 5, 6, 7, 8, 9, 10}));
  // NULL never matches a comparison.
  EXPECT_EQ(Members(field->FindRange(nullptr, false, nullptr, false)).size(), 9u);
  // A NULL record counts in the index but has no key.
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 10u);
  KNL_IndexReport report;
  // The second argument is the number of NULL records, 1 here. It lets the check reconcile a count
  // of ten with the nine records that do have keys.
  EXPECT_TRUE(field->GetIndex()->Verify(&report, 1)) << report.GetText().c_str();
  // Removing the NULL record must lower the count although there is no key to take out of the
  // index.
  h.Table().Delete(3);
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 9u);
  EXPECT_TRUE(Members(field->FindNulls()).empty());
}

// ---------------------------------------------------------------- condition kinds

struct KindCase {
  // The condition's number as FindByKind and KNL_ConditionNode take it.
  uint32_t kind;
  const char* text;
  // Whether the search returns a set at all. A kind the field does not handle gives a null
  // pointer, which differs from a set without members; Members alone would show both as an empty
  // list.
  bool answers;
  std::vector<uint32_t> expected;
};

TEST(FieldSearchTest, ConditionKinds) {
  // The lists follow from kValues. For example, kind 6 with "5" finds -3, 0 and the lowest number
  // (records 2, 6, 7), and kind 8 adds the two fives (1 and 5). Kind 7 with "12" finds only 99 in
  // record 8, and kind 9 adds the twelves in 4 and 9.
  const KindCase cases[] = {
      {5, "12", true, {4, 9}},
      {6, "5", true, {2, 6, 7}},
      {8, "5", true, {1, 2, 5, 6, 7}},
      {7, "12", true, {8}},
      {9, "12", true, {4, 8, 9}},
      {10, "5", true, {2, 3, 4, 6, 7, 8, 9, 10}},  // NULL is among the others
      {11, "1", false, {}},
      {12, "1", false, {}},
      {13, "", true, {3}},
      {14, "", true, {1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {15, "1", false, {}},  // begins-with is for text types
      {2, "1", false, {}},
      {99, "1", false, {}},
  };
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  AddLongs(h, field, kValues);
  for (const KindCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    KNL_BitSet* set = field->FindByKind(c.kind, c.text, 0);
    EXPECT_EQ(set != nullptr, c.answers);
    EXPECT_EQ(Members(set), c.expected);
    // The same through a condition leaf.
    KNL_ConditionNode node(c.kind);
    // A leaf carries the kind, the field and the text, and must answer exactly as the direct call
    // did, including the null result for kinds that are not handled.
    node.SetField(field);
    node.SetValue(c.text);
    set = field->FindByCondition(&node);
    EXPECT_EQ(set != nullptr, c.answers);
    EXPECT_EQ(Members(set), c.expected);
  }
  EXPECT_EQ(field->FindByCondition(nullptr), nullptr);
}

// Query text is used once: each search clears it, whether it succeeds or ends in an error, so the
// next search by example does not repeat it.
TEST(FieldSearchTest, QueryTextIsEvaluatedAndUsedUp) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  AddLongs(h, field, kValues);
  // With no text set there is no question to answer, and the result is a null set, not all
  // records.
  EXPECT_EQ(field->FindByQueryText(), nullptr);
  struct Case {
    const char* text;
    int32_t code;
    std::vector<uint32_t> expected;
  };
  // In the first case 5 is excluded and 12 included, leaving 12, 12 and 7 in records 4, 9 and 10.
  // The last two cases are errors: an operator without a value, and a pair of bounds that starts
  // with the upper one.
  const Case cases[] = {
      {"> 5 AND <= 12", 0, {4, 9, 10}},
      {"12 OR -3", 0, {2, 4, 9}},
      {"NULL", 0, {3}},
      {"NOT NULL", 0, {1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {"=", KNL_ERR_NEED_VALUE, {}},
      {"< 10 AND > 5", KNL_ERR_NEED_LEFT_BOUND, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The string is handed over to the field. The test does not delete it, and after the search
    // the field no longer has it.
    field->SetQueryText(new KNL_String(c.text));
    // Starts as null because a search that throws never assigns it; Members then gives the empty
    // list expected for the error cases.
    KNL_BitSet* set = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] { set = field->FindByQueryText(); }), c.code);
    EXPECT_EQ(Members(set), c.expected);
    EXPECT_EQ(field->GetQueryText(), nullptr);
  }
  // The table's search by example goes through it.
  field->SetQueryText(new KNL_String("5"));
  // The table gathers the query text from its fields, so the 5 set on this field finds records 1
  // and 5.
  EXPECT_EQ(Members(h.Table().FindByExample()), (std::vector<uint32_t>{1, 5}));
}

TEST(FieldSearchTest, NotEqualOnUniformAndEmptyColumns) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  // A table without records must also get through the not-equal search, which has nothing to take
  // a complement of.
  EXPECT_TRUE(Members(field->FindByKind(10, "3", 0)).empty());
  AddLongs(h, field, {3, 3, 3});
  KNL_BitSet* set = field->FindByKind(10, "3", 0);
  ASSERT_NE(set, nullptr);
  // The set spans all three records but has none of them as a member: every record equals 3, so
  // its complement is empty.
  EXPECT_EQ(set->GetBitCount(), 3u);
  EXPECT_TRUE(Members(set).empty());
  // A deleted record never comes back through the complement.
  h.AddRecord([&] { field->SetValue(4); });
  // Record 2 leaves the matches for 3 when it is deleted. A bare complement of the remaining
  // matches 1 and 3 would be 2 and 4, so the result must also be limited to live records.
  h.Table().Delete(2);
  EXPECT_EQ(Members(field->FindByKind(10, "3", 0)), (std::vector<uint32_t>{4}));
}

// ---------------------------------------------------------------- Boolean

class BoolSearchTest : public ::testing::Test {
 protected:
  // Leaves records 1 and 3 true, 2 and 5 false. Record 4 is deleted while true, so a search that
  // trusted the bits alone would wrongly return it.
  void SetUp() override {
    flag_ = h_.AddAs<BF_BOOL>("Flag", KNL_TYPE_BOOLEAN);
    for (bool v : {true, false, true, true, false}) h_.AddRecord([&] { flag_->SetValue(v); });
    h_.Table().Delete(4);  // a deleted true
  }
  Harness h_;
  // Points to the field that h_ made; the fixture does not delete it.
  BF_BOOL* flag_ = nullptr;
};

// A Boolean field answers every search without an index object. With only two values, an exclusive
// bound amounts to choosing the other value: "> false" is the trues and "> true" is nothing.
TEST_F(BoolSearchTest, ValuesAndRangesUseTheBitFile) {
  const std::vector<uint32_t> trues = {1, 3}, falses = {2, 5}, all = {1, 2, 3, 5}, none = {};
  EXPECT_EQ(flag_->GetIndex(), nullptr);
  uint8_t t = 1, f = 0;
  EXPECT_EQ(Members(flag_->FindValue(&t)), trues);
  EXPECT_EQ(Members(flag_->FindValue(&f)), falses);
  struct Case {
    const char* what;
    const uint8_t* low;
    bool li;
    const uint8_t* high;
    bool hi;
    std::vector<uint32_t> expected;
  };
  // A null bound is open, and its inclusive flag is passed as false throughout to show that it
  // plays no part.
  const Case cases[] = {
      {"true..true", &t, true, &t, true, trues},
      {"false..false", &f, true, &f, true, falses},
      {"false..true", &f, true, &t, true, all},
      {"false<..true", &f, false, &t, true, trues},
      {"false..<true", &f, true, &t, false, falses},
      {"false<..<true", &f, false, &t, false, none},
      {">= true", &t, true, nullptr, false, trues},
      {"> true", &t, false, nullptr, false, none},
      {">= false", &f, true, nullptr, false, all},
      {"> false", &f, false, nullptr, false, trues},
      {"<= true", nullptr, false, &t, true, all},
      {"< true", nullptr, false, &t, false, falses},
      {"<= false", nullptr, false, &f, true, falses},
      {"< false", nullptr, false, &f, false, none},
      {"no bounds", nullptr, false, nullptr, false, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Members(flag_->FindRange(c.low, c.li, c.high, c.hi)), c.expected);
    // The sorted form is expected to equal the unsorted one. For "false..true" both give 1, 2, 3,
    // 5, so the sorted search does not group falses before trues.
    EXPECT_EQ(Members(flag_->FindRangeSorted(c.low, c.li, c.high, c.hi)), c.expected);
  }
  EXPECT_EQ(Members(flag_->FindRangeByText("TRUE", true, "true", true)), trues);
  // The text "yes" does not count as true here: with "0" as the upper bound the answer is the
  // falses, the same as for false..false.
  EXPECT_EQ(Members(flag_->FindRangeByText("yes", true, "0", true)), falses);
  EXPECT_EQ(Members(flag_->FindByKind(10, "1", 0)), falses);
  // Succeeds although GetIndex returned null above, because this type needs no index to be
  // searchable. A plain Long field without an index answers false to the same call.
  EXPECT_TRUE(flag_->EnsureIndexBuilt());
}

// Ten one-bit values take two bytes. Cutting the file to one byte leaves bits for records 1 to 8,
// and both the searches and a read of record 10 must treat the lost ones as false instead of
// failing.
TEST(BoolBitFileTest, MissingBitsReadAsFalse) {
  Harness h;
  auto* flag = h.AddAs<BF_BOOL>("Flag", KNL_TYPE_BOOLEAN);
  for (int i = 0; i < 10; ++i) h.AddRecord([&] { flag->SetValue(true); });
  // The bit file lost its second byte: records 9 and 10 have no bit.
  h.Rewrite(flag->GetDataFile(), [](KNL_FileStream& raw) { raw.SetLength(1); });
  uint8_t f = 0, t = 1;
  EXPECT_EQ(Members(flag->FindValue(&f)), (std::vector<uint32_t>{9, 10}));
  EXPECT_EQ(Members(flag->FindValue(&t)).size(), 8u);
  h.Table().GoTo(10);
  EXPECT_FALSE(flag->GetValue());
}

// Entry r is the rank of record r, and entry 0 tells whether live records share a rank, so five
// records make six entries. Record 4 is deleted but keeps the rank 2 of its true bit; it just does
// not count towards entry 0.
TEST_F(BoolSearchTest, TheSortMapRanksFalseThenTrue) {
  KNL_SM* map = flag_->GetSortMap(true);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->GetEntryCount(), 6u);
  std::vector<uint32_t> entries;
  for (uint32_t i = 0; i < 6; ++i) entries.push_back(ReadULong(map, i));
  // Entry 0: two live records share each rank.
  EXPECT_EQ(entries, (std::vector<uint32_t>{1, 2, 1, 2, 2, 1}));
  // Asking without permission to build returns the map already there, so the pointer stays the
  // same.
  EXPECT_EQ(flag_->GetSortMap(false), map);
  // A removal zeroes the record's rank; an insert drops the map.
  flag_->IndexRemove(true, 3);
  EXPECT_EQ(ReadULong(map, 3), 0u);
  flag_->IndexInsert(3, nullptr, nullptr, true);
  // The insert has dropped the map, so the pointer held above must not be read after this point.
  EXPECT_EQ(flag_->GetSortMapFile(), nullptr);
}

// Record 3 was true like record 1, but it is deleted. The live records hold one true and one
// false, so no rank is shared and entry 0 is 0.
TEST(BoolSortMapTest, EntryZeroIsClearWhenNoRankIsShared) {
  Harness h;
  auto* flag = h.AddAs<BF_BOOL>("Flag", KNL_TYPE_BOOLEAN);
  for (bool v : {true, false, true}) h.AddRecord([&] { flag->SetValue(v); });
  h.Table().Delete(3);
  KNL_SM* map = flag->GetSortMap(true);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(ReadULong(map, 0), 0u);
  EXPECT_EQ(ReadULong(map, 1), 2u);
  EXPECT_EQ(ReadULong(map, 2), 1u);
}

// ---------------------------------------------------------------- RecIDs

TEST(FieldSearchTest, RecIDRangesStayWithinTheTable) {
  // The RecID column is searched by number range against the table's live records, so there is no
  // index to build. Record 5 is deleted to leave a hole that ranges must step over.
  Harness h;
  auto* id = h.AddAs<F_ID>("RecID", KNL_TYPE_ID);
  auto* amount = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  for (int i = 0; i < 10; ++i) h.AddRecord([&] { amount->SetValue(i); });
  h.Table().Delete(5);
  struct Case {
    const char* low;
    bool li;
    const char* high;
    bool hi;
    std::vector<uint32_t> expected;
  };
  // The extreme bounds guard the arithmetic. Stepping past 4294967295 for an exclusive lower bound
  // would wrap to 0 in 32 bits, and stepping below 0 for an exclusive upper bound would wrap to
  // the largest number; either would turn an empty range into the whole table. An upper bound of
  // 99999 is cut to the last record, 10.
  const Case cases[] = {
      {"3", false, nullptr, false, {4, 6, 7, 8, 9, 10}},
      {"0", true, "2", true, {1, 2}},
      {"0", false, "1", true, {1}},
      {"8", true, "99999", true, {8, 9, 10}},
      {"4294967295", false, nullptr, false, {}},
      {nullptr, false, "0", false, {}},
      {nullptr, false, "1", false, {}},
      {"7", true, "7", true, {7}},
      {"5", true, "5", true, {}},
      {"9", true, "3", true, {}},
      {nullptr, false, nullptr, false, {1, 2, 3, 4, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.low ? c.low : "-") + " .. " + (c.high ? c.high : "-"));
    EXPECT_EQ(Members(id->FindRangeByText(c.low, c.li, c.high, c.hi)), c.expected);
  }
  uint32_t six = 6;
  EXPECT_EQ(Members(id->FindValue(&six)), (std::vector<uint32_t>{6}));
  EXPECT_EQ(Members(id->FindByKind(8, "3", 0)), (std::vector<uint32_t>{1, 2, 3}));
  // The searches above must not have switched indexing on, as they would for an ordinary Long
  // field.
  EXPECT_FALSE(id->IsIndexed());
  EXPECT_EQ(id->GetIndex(), nullptr);
}

// ---------------------------------------------------------------- binary values

// A fixed-width binary value of three bytes, compared byte by byte; it can
// have no index.
class TestBinary : public KNL_FixedField {
 public:
  explicit TestBinary(const char* name) : KNL_FixedField(name, KNL_TYPE_FIXEDBINARY, KNL_FIELD_STORED, 3, 9, 0) {}
  // Both pointers must lead to three readable bytes. memcmp promises only the sign of its result,
  // so that is reduced to -1, 0 or 1, and it compares bytes as unsigned.
  int32_t Compare(const void* a, const void* b) override {
    int c = std::memcmp(a, b, 3);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // The current value is the first operand, so a negative result means it lies below the key.
  int32_t CompareWithCurrent(const void* key) override { return Compare(value_, key); }
  const KNL_KeyByteInfo& GetKeyByteInfo() override {
    // Static, because the method returns a reference that has to outlive the call.
    static const KNL_KeyByteInfo info{nullptr, 0};
    return info;
  }
  // The mask clears bits 0x0001 and 0x0020 whatever the caller asks for, so a request for 0x0021
  // sets nothing. All other bits reach the base class unchanged.
  void SetFlags(uint16_t bits, bool save) override { KNL_BaseField::SetFlags(bits & 0xFFDE, save); }
  // Takes exactly three bytes and needs no terminator; a shorter text would be read past its end.
  void Set(const char* three) { SetRawValue(three); }
};

TEST(FieldSearchTest, BinaryValuesAreComparedRecordByRecord) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    // The harness takes over the new object, so the test never deletes it.
    auto* field = static_cast<TestBinary*>(h.Adopt(new TestBinary("Code"), KNL_FIELD_NULLABLE));
    const char* values[] = {"abc", "abd", nullptr, "abc", "zzz", "aaa"};
    for (const char* v : values) {
      h.AddRecord([&] {
        if (v) {
          field->Set(v);
        } else {
          field->SetNull();
        }
      });
    }
    h.Table().Delete(6);
    h.Table().GoTo(2);
    // Leaves an unsaved value on record 2. A record-by-record search loads other records into the
    // same field, so it must put back the value, the dirty mark and the RecID; the last checks of
    // the loop look at all three.
    field->Set("xyz");  // the current value survives the search
    // The text 61 62 63 is "abc" in hexadecimal, held by records 1 and 4. Raw searches such as the
    // sorted one below take the bytes themselves.
    EXPECT_EQ(Members(field->FindByKind(5, "61 62 63", 0)), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(Members(field->FindRangeByText("61 62 63", false, nullptr, false)), (std::vector<uint32_t>{2, 5}));
    // Everything below "zzz" in value order: "abc" twice, then "abd". The deleted "aaa" of record
    // 6 would otherwise come first.
    EXPECT_EQ(Members(field->FindRangeSorted(nullptr, false, "zzz", false)), (std::vector<uint32_t>{1, 4, 2}));
    // As for the Long field, not-equal includes the NULL in record 3, while the deleted record 6
    // stays out.
    EXPECT_EQ(Members(field->FindByKind(10, "61 62 63", 0)), (std::vector<uint32_t>{2, 3, 5}));
    // A WHERE on the column finds its matches.
    KNL_ConditionNode node(KNL_COND_EQUAL);
    node.SetField(field);
    node.SetValue("7a 7A 7a");  // binary text is hexadecimal, in either case
    EXPECT_EQ(Members(h.Table().FindByCondition(&node)), (std::vector<uint32_t>{5}));
    EXPECT_FALSE(field->IsIndexed());
    EXPECT_EQ(field->GetIndex(), nullptr);
    char current[3];
    field->GetRawValue(current);
    // The buffer has no terminator, so the string is made with an explicit length.
    EXPECT_EQ(std::string(current, 3), "xyz");
    EXPECT_TRUE(field->IsDirty());
    EXPECT_EQ(field->GetRecID(), 2u);
  }
}

// ---------------------------------------------------------------- reals

TEST(FieldSearchTest, NaNKeysSortAboveNumbersAndCanBeRemoved) {
  // NaN compares unequal to everything under the usual floating-point rules, itself included. An
  // index that used them could neither find nor remove such a key, so the field's comparison has
  // to give NaN a fixed place and make it equal to itself.
  for (uint8_t type : {KNL_TYPE_DOUBLE, KNL_TYPE_FLOAT}) {
    SCOPED_TRACE(GetTypeName(type));
    Harness h;
    KNL_BaseField* field = h.Add("X", type, KNL_FIELD_INDEXED);
    const char* values[] = {"1.5", "NAN", "-INF", "NAN", "1e10", "-0"};
    for (const char* v : values) h.AddRecord([&] { field->SetString(v); });
    EXPECT_EQ(field->Compare(field->GetValuePointer(), field->GetValuePointer()), 0);
    // A field attached to no table, used only to turn text into raw key bytes. Sizing the buffers
    // by GetValueSize lets the same code serve both the 8-byte and the 4-byte type.
    std::unique_ptr<KNL_BaseField> probe(KNL_BaseField::CreateFieldByType("P", type));
    probe->SetString("NAN");
    std::vector<uint8_t> nan(probe->GetValueSize());
    probe->GetRawValue(nan.data());
    EXPECT_EQ(Members(field->FindValue(nan.data())), (std::vector<uint32_t>{2, 4}));
    probe->SetString("0");
    std::vector<uint8_t> zero(probe->GetValueSize());
    probe->GetRawValue(zero.data());
    // From zero upwards: -0 in record 6 counts as equal to 0, then come 1.5, 1e10 and the two
    // NaNs. -INF in record 3 is below the bound.
    EXPECT_EQ(Members(field->FindRangeSorted(zero.data(), true, nullptr, false)), (std::vector<uint32_t>{6, 1, 5, 2, 4}));
    h.Table().Delete(2);
    h.Table().Delete(4);
    EXPECT_TRUE(Members(field->FindValue(nan.data())).empty());
    KNL_IndexReport report;
    EXPECT_TRUE(field->GetIndex()->Verify(&report)) << report.GetText().c_str();
    // Six records less the two deleted NaNs. A removal that missed its key would leave a higher
    // count.
    EXPECT_EQ(field->GetIndex()->GetKeyCount(), 4u);
  }
}

// ---------------------------------------------------------------- sort maps and index upkeep

TEST(FieldSortMapTest, BuiltFromTheIndexAndDiscardedWhenStale) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  AddLongs(h, field, {30, 10, std::nullopt, 20, 10});
  // Asking without permission to build is a plain lookup: a missing map gives null and no error.
  EXPECT_EQ(ErrorCodeOf([&] { EXPECT_EQ(field->GetSortMap(false), nullptr); }), 0);
  KNL_SM* map = nullptr;
  EXPECT_EQ(ErrorCodeOf([&] { map = field->GetSortMap(true); }), 0);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->GetEntryCount(), 6u);
  std::vector<uint32_t> ranks;
  for (uint32_t r = 1; r <= 5; ++r) ranks.push_back(ReadULong(map, r));
  // NULL first, then the values.
  EXPECT_EQ(ranks, (std::vector<uint32_t>{4, 2, 1, 3, 2}));
  EXPECT_EQ(ReadULong(map, 0), 1u);
  EXPECT_EQ(field->GetSortMap(false), map);
  // The table grows: the map no longer fits and goes.
  h.AddRecord([&] { field->SetValue(40); });
  EXPECT_EQ(field->GetSortMapFile(), nullptr);  // the insert dropped it
  // The earlier map object went with the insert, so a new pointer is needed; six records plus
  // entry 0 make seven entries.
  KNL_SM* again = field->GetSortMap(true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetEntryCount(), 7u);
  // A removed key zeroes its rank; a map file of the wrong size is discarded.
  h.Table().GoTo(1);
  field->IndexRemove(true, 1);
  EXPECT_EQ(ReadULong(again, 1), 0u);
  // Twelve bytes hold three 4-byte entries, not the seven the table needs. The lookup must notice
  // this and remove the file, after which this pointer is no longer used.
  again->SetLength(12);
  EXPECT_EQ(field->GetSortMap(false), nullptr);
  EXPECT_FALSE(h.FileExists(h.DataBase().GetIndexFile(false), FileKind(1, KNL_SORT_MAP_KIND)));
}

TEST(FieldSortMapTest, DroppingTheIndexRemovesALeftoverMapFile) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  AddLongs(h, field, {1, 2});
  ASSERT_NE(field->GetSortMap(true), nullptr);
  // The descriptor forgets its map; the file stays in the container.
  KNL_DataFile* index = h.DataBase().GetIndexFile(true);
  // Fetched before the descriptor is cleared, because afterwards nothing else leads to the object.
  // From then on the test owns the map and has to close and delete it.
  KNL_SM* map = field->GetSortMapFile();
  field->GetDescriptor()->sortMap = nullptr;
  while (map->IsOpen()) map->Close();
  delete map;
  // Deleting the object leaves its file in place, the state DropIndex must cope with: it has to
  // look in the container, since the descriptor no longer mentions a map.
  EXPECT_TRUE(h.FileExists(index, FileKind(1, KNL_SORT_MAP_KIND)));
  field->DropIndex(true);
  EXPECT_FALSE(h.FileExists(index, FileKind(1, KNL_SORT_MAP_KIND)));
  // Only the file is gone. The index object stays usable, and EnsureIndexBuilt fills it again from
  // the two records.
  EXPECT_FALSE(field->GetIndex()->Exists());
  EXPECT_TRUE(field->EnsureIndexBuilt());
  EXPECT_TRUE(field->GetIndex()->Exists());
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 2u);
}

TEST(FieldIndexTest, UpkeepOperations) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  // A field that is not flagged as indexed builds nothing and reports false.
  EXPECT_EQ(h.Add("Plain", KNL_TYPE_LONG)->EnsureIndexBuilt(), false);
  AddLongs(h, field, {3, 1, 2});
  // The count is asked for the field's current value, so setting it is enough and no record is
  // changed. The value 1 is held by record 2; the 4 tried next is held by none.
  field->SetValue(1);
  uint32_t holders = 0;
  EXPECT_TRUE(field->GetValueCount(&holders));
  field->SetValue(4);
  EXPECT_FALSE(field->GetValueCount(&holders));
  // Built again from the stored records, so the unsaved 4 in the field must not become a key.
  field->RebuildIndex();
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 3u);
  field->Defragment();
  field->FlushIndex();
  KNL_IndexReport report;
  EXPECT_TRUE(field->GetIndex()->Verify(&report)) << report.GetText().c_str();
  // A NULL value is never a key.
  auto* nullable = h.AddAs<BF_LONG>("N", KNL_TYPE_LONG, KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  nullable->SetNull();
  // The value is NULL, so there is nothing to look up; the caller may also pass no place for the
  // count.
  EXPECT_FALSE(nullable->GetValueCount(nullptr));
}

TEST(FieldIndexTest, AnEmptyTableGetsAnEmptyIndexFile) {
  Harness h;
  KNL_BaseField* field = h.Add("A", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  // The flag alone creates no file; CreateEmptyIndex writes it even though the table has no
  // records.
  EXPECT_FALSE(field->GetIndex()->Exists());
  field->CreateEmptyIndex();
  EXPECT_TRUE(field->GetIndex()->Exists());
  // The full length of an index without keys. A change to what an empty index file contains shows
  // up here.
  EXPECT_EQ(field->GetIndex()->GetLength(), 3072u);
}

TEST(FieldIndexTest, AnIndexOfEveryIndexableType) {
  const uint8_t types[] = {KNL_TYPE_BYTE, KNL_TYPE_SHORT, KNL_TYPE_USHORT, KNL_TYPE_MEDIUM, KNL_TYPE_UMEDIUM,
                           KNL_TYPE_LONG, KNL_TYPE_ULONG, KNL_TYPE_LLONG, KNL_TYPE_ULLONG, KNL_TYPE_FLOAT,
                           KNL_TYPE_DOUBLE, KNL_TYPE_DATE, KNL_TYPE_TIME, KNL_TYPE_DATETIME};
  // The repeated "-5" makes one search return several records. Some texts do not suit every type,
  // such as a negative number in an unsigned one, which is why the expectations are built from
  // what the field gives back and not from this list.
  const char* texts[] = {"1", "200", "-5", "70", "0", "3", "-5", "255"};
  for (uint32_t order : {kLittle, kBig}) {
    for (uint8_t type : types) {
      SCOPED_TRACE(OrderName(order) + " " + GetTypeName(type));
      Harness h(order);
      KNL_BaseField* field = h.Add("F", type, KNL_FIELD_INDEXED);
      std::vector<std::string> stored;
      for (const char* t : texts) {
        // Date and time types use one fixed text for all eight records, so each of their searches
        // must return all eight: a run of equal keys.
        const char* text = type == KNL_TYPE_DATE       ? "01/02/2003"
                           : type == KNL_TYPE_TIME     ? "01:02:03"
                           : type == KNL_TYPE_DATETIME ? "01/02/2003 01:02:03"
                                                       : t;
        h.AddRecord([&] { field->SetString(text); });
        stored.push_back(TextOf(field->GetString()));
      }
      // Every record is found by its own value.
      for (uint32_t r = 1; r <= stored.size(); ++r) {
        std::vector<uint32_t> expected;
        for (uint32_t s = 1; s <= stored.size(); ++s) {
          // Records belong together when their read-back texts match, so two inputs that a type
          // turns into the same value count as equal.
          if (stored[s - 1] == stored[r - 1]) expected.push_back(s);
        }
        EXPECT_EQ(Members(field->FindByKind(5, stored[r - 1].c_str(), 0)), expected) << stored[r - 1];
      }
      KNL_IndexReport report;
      EXPECT_TRUE(field->GetIndex()->Verify(&report)) << report.GetText().c_str();
    }
  }
}

// ---------------------------------------------------------------- model-based random test

// Adds, updates and deletes records of a nullable indexed Long field (and a
// ULong Long one) with random values, closing and opening the database
// between rounds, and checks every search against a map of the values.
class FieldModelTest : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(FieldModelTest, SearchesAgreeWithTheModel) {
  const uint32_t order = GetParam().first;
  const uint32_t seed = GetParam().second;
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + OrderName(order));
  // The generator's sequence is fixed by the C++ standard, so a seed from a failure message
  // repeats the same steps. Adding or removing a random() call changes everything drawn after it.
  std::mt19937 random(seed);
  Harness h(order);
  // Serves both the first set-up and every reopen, so the columns always come back the same. The
  // order matters: A must be Field(0) and B Field(1).
  auto make = [](Harness& again) {
    again.Add("A", KNL_TYPE_LONG, KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
    again.Add("B", KNL_TYPE_ULLONG, KNL_FIELD_INDEXED);
  };
  make(h);
  // Keyed by RecID in an ordered map, so lists collected by walking it are already in the
  // ascending order that searches return.
  std::map<uint32_t, std::pair<std::optional<int32_t>, uint64_t>> model;
  auto value = [&]() -> std::optional<int32_t> {
    // About one value in six is NULL; the rest lie from -20 to 20, a narrow span chosen so that
    // duplicates are frequent.
    if (random() % 6 == 0) return std::nullopt;
    return static_cast<int32_t>(random() % 41) - 20;
  };
  auto set = [&](std::optional<int32_t> a, uint64_t b) {
    // Looked up on each call because a reopen replaces the field objects.
    auto* fa = static_cast<BF_LONG*>(h.Field(0));
    auto* fb = static_cast<BF_ULLong*>(h.Field(1));
    if (a) {
      fa->SetValue(*a);
    } else {
      fa->SetNull();
    }
    fb->SetValue(b);
  };
  for (int round = 0; round < 4; ++round) {
    for (int step = 0; step < 150; ++step) {
      uint32_t op = random() % 10;
      // Of ten outcomes, 0 to 4 add, 5 to 7 update and 8 to 9 delete. An empty model always adds,
      // as there is no record to pick and the modulo by its size below would divide by zero.
      if (op < 5 || model.empty()) {
        auto a = value();
        uint64_t b = (random() % 3) << 62 | (random() % 5);
        set(a, b);
        uint32_t recID = h.Table().Add();
        // Uses the RecID the table returned, so the model assumes nothing about how numbers are
        // given out.
        model[recID] = {a, b};
      } else {
        auto it = model.begin();
        std::advance(it, random() % model.size());
        if (op < 8) {
          // The record has to be current before new values are set, since Update writes to the
          // current one.
          h.Table().GoTo(it->first);
          auto a = value();
          // Flipping the lowest bit always changes B, for example 4 to 5, so its index has a key
          // to move even when A happens to draw the same value. The top bits, on which the range
          // check below relies, stay the same.
          uint64_t b = it->second.second ^ 1;
          set(a, b);
          h.Table().Update();
          it->second = {a, b};
        } else {
          // The table goes first because the iterator still supplies the RecID; erasing it from
          // the model makes it invalid.
          h.Table().Delete(it->first);
          model.erase(it);
        }
      }
    }
    // Every search against the model.
    auto* fa = h.Field(0);
    auto* fb = h.Field(1);
    for (int q = 0; q < 20; ++q) {
      // Lower bounds run from -22 to 22 and upper ones up to 14 higher, so some ranges reach past
      // the stored values on either side. Equal bounds occur too, and match nothing unless both
      // are inclusive.
      int32_t low = static_cast<int32_t>(random() % 45) - 22;
      int32_t high = low + static_cast<int32_t>(random() % 15);
      bool li = random() % 2, hi = random() % 2;
      std::vector<uint32_t> expected;
      for (const auto& [r, v] : model) {
        if (!v.first) continue;
        int32_t x = *v.first;
        if ((x > low || (li && x == low)) && (x < high || (hi && x == high))) expected.push_back(r);
      }
      ASSERT_EQ(Members(fa->FindRange(&low, li, &high, hi)), expected) << "round " << round << " query " << q;
    }
    std::vector<uint32_t> nulls, big;
    for (const auto& [r, v] : model) {
      if (!v.first) nulls.push_back(r);
      // Picks the values whose highest bit is set. They are above the signed 64-bit maximum, so an
      // index that compared them as signed would put them below all others.
      if (v.second >> 62 == 2) big.push_back(r);
    }
    ASSERT_EQ(Members(fa->FindNulls()), nulls) << "round " << round;
    // The low part of B never exceeds 5, so a range up to 0xFFFF above the base covers the whole
    // group. The braces make the shift a 64-bit one.
    uint64_t from = uint64_t{2} << 62, to = (uint64_t{2} << 62) | 0xFFFF;
    ASSERT_EQ(Members(fb->FindRange(&from, true, &to, true)), big) << "round " << round;
    KNL_IndexReport report;
    // The model supplies the number of NULL records, which the index counts without holding keys
    // for them.
    ASSERT_TRUE(fa->GetIndex()->Verify(&report, static_cast<uint32_t>(nulls.size()))) << report.GetText().c_str();
    // Closes the database so that the next round works on indexes read back from disk. The
    // pointers fa and fb are not used after this and are fetched again in each round.
    h.Reopen(make);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FieldModelTest,
                         ::testing::Values(std::make_pair(kLittle, 11u), std::make_pair(kBig, 12u),
                                           std::make_pair(kLittle, 13u), std::make_pair(kBig, 14u)),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "big-endian" cannot be used as it is. Adding the seed keeps
                           // the names apart, as in Big12 and Big14.
                           return OrderName(info.param.first) == "big-endian"
                                      ? "Big" + std::to_string(info.param.second)
                                      : "Little" + std::to_string(info.param.second);
                         });

}  // namespace
