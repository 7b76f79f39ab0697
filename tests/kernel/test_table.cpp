// Kernel tables: the record file's bytes, RecID reuse, shrinking, navigation,
// clearing, unique fields, updates that move index keys, adds that fail half
// way and damaged record files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/index/index.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/tables/table.h"
#include "tests/support/failing_field.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 21;
constexpr uint32_t kRecordKind = KNL_TABLE_KIND_DATA;

// Copies the four bytes with memcpy because the offset need not be aligned, then swaps them for a
// big-endian database, which gives the right value on a little-endian host. The caller must make
// sure that at + 4 bytes exist.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at, bool big) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return big ? __builtin_bswap32(v) : v;
}

using testsupport::FailingLong;

// One indexed Long field "n" and a plain Double "d".
void LongAndDouble(TableOf<>& t) {
  // The order matters: N() and D() fetch these fields by positions 0 and 1, and the tests look up
  // their column files under the numbers 1 and 2.
  t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
  t.Add<BF_DOUBLE>("d", 0);
}

BF_LONG& N(TableOf<>& t) { return t.Field<BF_LONG>(0); }
BF_DOUBLE& D(TableOf<>& t) { return t.Field<BF_DOUBLE>(1); }

uint32_t Add(TableOf<>& t, int32_t n, double d = 0) {
  // Both buffers are set each time, so no value is left over from the record that was current
  // before. The RecID given to the new record is returned.
  N(t).SetValue(n);
  D(t).SetValue(d);
  return t->AddRecord(true);
}

void Delete(TableOf<>& t, uint32_t recID) {
  // A failed ASSERT leaves only this helper, not the calling test, and it needs a function that
  // returns void.
  ASSERT_TRUE(t->GoToRecord(recID)) << recID;
  ASSERT_TRUE(t->DeleteRecord(false));
}

// The RecIDs whose "n" equals the value, through the index.
std::vector<uint32_t> WithN(TableOf<>& t, int32_t n) {
  std::string text = std::to_string(n);
  // Both limits are the same text and both are inclusive, which turns the range search into a
  // search for one value.
  return Members(N(t).FindRangeByText(text.c_str(), true, text.c_str(), true));
}

std::vector<uint32_t> Live(TableOf<>& t) { return Members(t->GetLiveRecords()); }

}  // namespace

class TableBytesTest : public ::testing::TestWithParam<uint32_t> {};

// The steps build on each other, so their order matters. After each one the whole record file is
// compared: four bytes of record count, four bytes of highest RecID, then one bit per RecID
// starting with the lowest bit. After record 2 is deleted, 0x05 has bits 0 and 2 set, for RecIDs 1
// and 3.
TEST_P(TableBytesTest, TheRecordFileHoldsTheHeaderInTheDatabasesOrderAndOneLiveBitPerRecID) {
  Env env(GetParam());
  const bool big = GetParam() != kLittle;
  TableOf<> t(env, kID, LongAndDouble);
  KNL_DataFile* data = env.Db()->GetDataFile();
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t records, maxRecID;
    std::vector<uint8_t> bits;
    // Size of the Long column, four bytes for each RecID up to the highest. A hole keeps its slot:
    // deleting record 2 of 3 leaves 12 bytes, while deleting record 12 cuts 48 to 44.
    uint32_t columnBytes;
  } steps[] = {
      {"empty", [] {}, 0, 0, {}, 0},
      {"three added", [&] { Add(t, 10), Add(t, 20), Add(t, 30); }, 3, 3, {0x07}, 12},
      {"2 deleted", [&] { Delete(t, 2); }, 2, 3, {0x05}, 12},
      {"the hole reused", [&] { EXPECT_EQ(Add(t, 40), 2u); }, 3, 3, {0x07}, 12},
      {"nine more", [&] { for (int i = 0; i < 9; ++i) Add(t, i); }, 12, 12, {0xFF, 0x0F}, 48},
      {"the highest deleted", [&] { Delete(t, 12); }, 11, 11, {0xFF, 0x07}, 44},
  };
  for (const Step& s : steps) {
    s.change();
    std::vector<uint8_t> bytes = env.Bytes(data, kID, kRecordKind);
    // This has to be an ASSERT, because Word() below reads the first eight bytes without checking
    // the size.
    ASSERT_EQ(bytes.size(), 8 + s.bits.size()) << s.what;
    EXPECT_EQ(Word(bytes, 0, big), s.records) << s.what;
    EXPECT_EQ(Word(bytes, 4, big), s.maxRecID) << s.what;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), s.bits) << s.what;
    EXPECT_EQ(env.Bytes(data, kID, (1u << 16) | kRecordKind).size(), s.columnBytes) << s.what;
    // The Double column takes eight bytes per RecID, so it is twice as long as the Long column.
    EXPECT_EQ(env.Bytes(data, kID, (2u << 16) | kRecordKind).size(), s.columnBytes * 2) << s.what;
  }
  // The values survive a reopen of the database in either order.
  t.Reopen();
  EXPECT_EQ(t->GetRecordCount(), 11u);
  ASSERT_TRUE(t->GoToRecord(2));
  EXPECT_EQ(N(t).GetValue(), 40);
  EXPECT_EQ(WithN(t, 40), (std::vector<uint32_t>{2}));
}

TEST_P(TableBytesTest, LockEntriesAreLittleEndianWhateverTheDatabasesOrder) {
  Env env(GetParam());
  TableOf<> t(env, kID, LongAndDouble);
  Add(t, 1), Add(t, 2);
  // Entries are four bytes, one per RecID. Record 1 is not locked and reads as zeros; record 2
  // holds 0x40000005, low byte first, with the 5 passed here at the bottom.
  ASSERT_TRUE(t->LockRecord(2, KNL_LOCK_EXCLUSIVE, 5));
  KNL_DataFile* data = env.Db()->GetDataFile();
  std::vector<uint8_t> locks = env.Bytes(data, kID, KNL_LOCK_FILE_KIND);
  EXPECT_EQ(locks, (std::vector<uint8_t>{0, 0, 0, 0, 0x05, 0, 0, 0x40}));
}

TEST_P(TableBytesTest, ASortMapBuiltFromTheIndexRanksNullsFirstAndEqualValuesAlike) {
  Env env(GetParam());
  TableOf<> t(env, kID, [](TableOf<>& t) {
    t.Add<BF_DOUBLE>("d", KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
    t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
  });
  auto& d = t.Field<BF_DOUBLE>(0);
  auto& n = t.Field<BF_LONG>(1);
  EXPECT_EQ(t->BuildSortMap(&d), nullptr) << "an empty table has no map";
  const std::optional<double> values[] = {2.5, std::nullopt, 1.0, 2.5, std::nullopt, 3.0, 7.0, 0.5, 9.0, 4.0};
  int32_t i = 0;
  for (const auto& v : values) {
    if (v) {
      d.SetValue(*v);
    } else {
      d.SetNull();
    }
    // Counts down from 100 for record 1 to 10 for record 10, so the ranks run against the RecIDs
    // and cannot be mistaken for them.
    n.SetValue(100 - 10 * i++);
    t->AddRecord(true);
  }
  // Record 3 held the only 1.0, so that value takes no rank: 0.5 is followed directly by 2.5. The
  // record's own entry must be 0.
  Delete(t, 3);
  struct Case {
    KNL_BaseField* field;
    std::vector<uint32_t> ranks;  // entry 0 first
  } cases[] = {
      // NULL 1; 0.5 2; 2.5 3; 3.0 4; 4.0 5; 7.0 6; 9.0 7. Record 3 is gone.
      {&d, {1, 3, 1, 0, 3, 1, 4, 6, 2, 7, 5}},
      // Distinct values 100, 90, ... 10 ranked from the smallest; no ties.
      {&n, {0, 9, 8, 0, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    KNL_SM* map = t->BuildSortMap(c.field);
    ASSERT_NE(map, nullptr);
    // Entry 0 and one entry for each RecID up to 10 make 11, at four bytes each 44.
    ASSERT_EQ(map->GetEntryCount(), 11u);
    EXPECT_EQ(map->GetLength(), 44u);
    std::vector<uint32_t> ranks;
    for (uint32_t r = 0; r <= 10; ++r) ranks.push_back(ReadULong(map, r));
    EXPECT_EQ(ranks, c.ranks) << c.field->GetName().c_str();
    // BuildSortMap leaves the map to the caller. Its file has to be closed and removed while the
    // object still exists, so the delete comes second.
    CloseAndDeleteFile(map);
    delete map;
  }
}

// Runs each TEST_P of this suite once per byte order; a new one is covered for both without
// further work.
INSTANTIATE_TEST_SUITE_P(ByteOrders, TableBytesTest, ::testing::Values(kLittle, kBig));

// ---------------------------------------------------------------- RecIDs

TEST(TableTest, HolesAreReusedLowestFirstThenTheTableGrows) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  for (int i = 1; i <= 6; ++i) Add(t, i);
  // 4 is freed before 2, yet 2 is handed out first: the choice goes by the lowest number, not by
  // the order of deletion. Only when both holes are filled does RecID 7 extend the table.
  Delete(t, 4);
  Delete(t, 2);
  EXPECT_EQ(Add(t, 7), 2u);
  EXPECT_EQ(Add(t, 8), 4u);
  EXPECT_EQ(Add(t, 9), 7u);
  EXPECT_EQ(t->GetRecordCount(), 7u);
  EXPECT_EQ(t->GetMaxRecID(), 7u);
}

TEST(TableTest, DeletingTheHighestRecordCutsColumnsLiveBitsAndLocksToTheHighestLiveRecord) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  for (int i = 1; i <= 10; ++i) Add(t, i);
  // While record 10 lives, these eight deletes only make holes and shorten nothing. The long gap
  // then lets one delete at the end cut everything from ten slots to one.
  for (uint32_t r = 2; r <= 9; ++r) Delete(t, r);
  ASSERT_TRUE(t->LockRecord(10, KNL_LOCK_SHARED, 3));
  ASSERT_TRUE(t->LockRecord(1, KNL_LOCK_SHARED, 3));
  KNL_DataFile* data = env.Db()->GetDataFile();
  // The lock on record 10 stretches the file to ten entries of four bytes.
  EXPECT_EQ(env.Bytes(data, kID, KNL_LOCK_FILE_KIND).size(), 40u);
  ASSERT_TRUE(t->GoToRecord(10));
  ASSERT_TRUE(t->DeleteRecord(true));
  EXPECT_EQ(t->GetMaxRecID(), 1u);
  EXPECT_EQ(t->GetRecordCount(), 1u);
  EXPECT_EQ(t->GetCurrentRecID(), 1u) << "the new highest record is current";
  EXPECT_EQ(N(t).GetValue(), 1);
  EXPECT_EQ(env.Bytes(data, kID, (1u << 16) | kRecordKind).size(), 4u);
  EXPECT_EQ(env.Bytes(data, kID, (2u << 16) | kRecordKind).size(), 8u);
  // Eight header bytes and one byte of live bits are left; the second byte went with RecIDs 9 and
  // 10.
  EXPECT_EQ(env.Bytes(data, kID, kRecordKind).size(), 9u);
  EXPECT_EQ(env.Bytes(data, kID, KNL_LOCK_FILE_KIND).size(), 4u);
  EXPECT_EQ(t->GetLockState(1), KNL_LOCK_EXCLUSIVE_STATE) << "the lock below stays";
}

TEST(TableTest, DeletingTheOnlyRecordEmptiesTheTable) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  Add(t, 5);
  Delete(t, 1);
  EXPECT_EQ(t->GetRecordCount(), 0u);
  EXPECT_EQ(t->GetMaxRecID(), 0u);
  EXPECT_EQ(t->GetCurrentRecID(), 0u);
  EXPECT_FALSE(t->FirstRecord());
  KNL_DataFile* data = env.Db()->GetDataFile();
  // An empty table keeps its eight header bytes but no live bits.
  EXPECT_EQ(env.Bytes(data, kID, kRecordKind).size(), 8u);
  EXPECT_EQ(env.Bytes(data, kID, (1u << 16) | kRecordKind).size(), 0u);
  EXPECT_EQ(WithN(t, 5), std::vector<uint32_t>{});
  // RecIDs start again at 1, since no live record holds the highest one up.
  EXPECT_EQ(Add(t, 6), 1u);
}

TEST(TableTest, DeletingInTheMiddleMakesTheNextLiveRecordCurrent) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  for (int i = 1; i <= 5; ++i) Add(t, i * 10);
  Delete(t, 3);
  Delete(t, 4);
  // Records 3 and 4 are already gone, so the search for the next live record after 2 has to pass
  // over both and stop at 5.
  Delete(t, 2);
  EXPECT_EQ(t->GetCurrentRecID(), 5u);
  EXPECT_EQ(N(t).GetValue(), 50);
}

// ---------------------------------------------------------------- navigation

TEST(TableTest, NavigationVisitsTheLiveRecordsAndLoadsTheirValues) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  for (int i = 1; i <= 9; ++i) Add(t, i * 10, i / 2.0);
  // Leaves holes of one and of two records, and a cut end: when 9 goes, 8 is already gone, so the
  // highest RecID falls to 7.
  for (uint32_t r : {2u, 5u, 6u, 8u, 9u}) Delete(t, r);
  // Live: 1, 3, 4, 7.
  std::vector<uint32_t> forward;
  for (bool ok = t->FirstRecord(); ok; ok = t->NextRecord()) {
    forward.push_back(t->GetCurrentRecID());
    // Record r was stored with r * 10 and r / 2, so the buffers show whether each move loaded the
    // record it stopped at.
    EXPECT_EQ(N(t).GetValue(), static_cast<int32_t>(t->GetCurrentRecID() * 10));
    EXPECT_EQ(D(t).GetValue(), t->GetCurrentRecID() / 2.0);
  }
  EXPECT_EQ(forward, (std::vector<uint32_t>{1, 3, 4, 7}));
  EXPECT_EQ(t->GetCurrentRecID(), 7u) << "a failed move changes nothing";
  std::vector<uint32_t> backward;
  for (bool ok = t->LastRecord(); ok; ok = t->PrevRecord()) backward.push_back(t->GetCurrentRecID());
  EXPECT_EQ(backward, (std::vector<uint32_t>{7, 4, 3, 1}));

  struct Jump {
    uint32_t to;
    bool ok;
    uint32_t current;
  } jumps[] = {{4, true, 4}, {5, false, 4}, {8, false, 4}, {100, false, 4}, {1, true, 1}, {0, false, 0}};
  for (const Jump& j : jumps) {
    EXPECT_EQ(t->GoToRecord(j.to), j.ok) << j.to;
    EXPECT_EQ(t->GetCurrentRecID(), j.current) << j.to;
  }
  EXPECT_FALSE(t->NextRecord()) << "no move from no record";
  EXPECT_FALSE(t->PrevRecord());
}

TEST(TableTest, AnEmptyTableHasNoFirstOrLastRecord) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  EXPECT_FALSE(t->FirstRecord());
  EXPECT_FALSE(t->LastRecord());
  EXPECT_EQ(t->GetCurrentRecID(), 0u);
  EXPECT_FALSE(t->GoToRecord(1));
}

TEST(TableTest, ClearDropsEveryRecordKeyAndLock) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  // The remainders give three values shared by six or seven records each, so the clearing has to
  // remove keys that hold many RecIDs.
  for (int i = 1; i <= 20; ++i) Add(t, i % 3);
  ASSERT_TRUE(t->LockRecord(4, KNL_LOCK_EXCLUSIVE, 9));
  t->Clear();
  EXPECT_EQ(t->GetRecordCount(), 0u);
  EXPECT_EQ(t->GetMaxRecID(), 0u);
  EXPECT_EQ(t->GetCurrentRecID(), 0u);
  EXPECT_EQ(WithN(t, 1), std::vector<uint32_t>{});
  EXPECT_EQ(t->GetLockState(4), 0u);
  EXPECT_EQ(Add(t, 1), 1u);
  EXPECT_EQ(WithN(t, 1), (std::vector<uint32_t>{1}));
  // Exactly one key shows that nothing from the 20 earlier records is left beside the new one.
  EXPECT_EQ(N(t).GetIndex()->GetKeyCount(), 1u);
}

TEST(TableTest, WithTheOpenIndexesSwitchOffAnOpenLeavesAMissingIndexUnbuiltUntilAsked) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  for (int i = 1; i <= 5; ++i) Add(t, i % 2);
  // The index files must be gone before the table is made again, or the open would find an index
  // and the switch would make no visible difference.
  t->RemoveIndexFiles();
  env.Db()->SetOpenIndexes(false);
  t.Remake();
  // The field has its index object even with the switch off; what is absent is the file behind it,
  // which OpenIndexes() then builds from the five records.
  ASSERT_NE(N(t).GetIndex(), nullptr);
  EXPECT_FALSE(N(t).GetIndex()->Exists());
  EXPECT_EQ(t->GetRecordCount(), 5u);
  t->OpenIndexes();
  ASSERT_TRUE(N(t).GetIndex()->Exists());
  // Five keys for only two distinct values: the count goes by value and record together.
  EXPECT_EQ(N(t).GetIndex()->GetKeyCount(), 5u);
  EXPECT_EQ(WithN(t, 1), (std::vector<uint32_t>{1, 3, 5}));
  t->RemoveIndexFiles();
  env.Db()->SetOpenIndexes(true);
  t.Remake();
  // With the switch on again, making the table is enough to rebuild the removed file, without a
  // call to OpenIndexes().
  EXPECT_TRUE(N(t).GetIndex()->Exists());
}

TEST(TableTest, AClonesKeysInTheSharedIndexComeFromTheClonesOwnValue) {
  Env env;
  TableOf<> a(env, kID, [](TableOf<>& t) { t.Add<BF_LONG>("n", KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE); });
  TableOf<> b(env, kID, [](TableOf<>&) {});
  // Table b has the same identity as a but no field of its own; the clone becomes its field and
  // shares the index of a's field. The clone is declared after both tables, so it is destroyed
  // before them.
  std::unique_ptr<KNL_BaseField> clone(KNL_BaseField::CloneField(&a.Field(0), b.Get()));
  auto& n = static_cast<BF_LONG&>(*clone);
  auto& origin = a.Field<BF_LONG>(0);
  // The two buffers differ on purpose: a key of 1 would show that it was taken from the origin's
  // buffer instead of the clone's.
  origin.SetValue(1);
  n.SetValue(7);
  ASSERT_EQ(b->AddRecord(true), 1u);
  auto holders = [&](int32_t v) { return Members(origin.FindValue(&v)); };
  EXPECT_EQ(holders(7), (std::vector<uint32_t>{1}));
  EXPECT_EQ(holders(1), std::vector<uint32_t>{});
  EXPECT_EQ(origin.GetValue(), 1) << "the origin's own value stays";
  // The clone still holds 7, which is stored, while the origin holds 1, which is not. A check that
  // read the origin's buffer would let this add through.
  EXPECT_EQ(ErrorCodeOf([&] { b->AddRecord(true); }), 344) << "the unique check sees the clone's value";
  n.SetValue(8);
  ASSERT_EQ(b->AddRecord(true), 2u);
  ASSERT_TRUE(b->GoToRecord(1));
  // Record 1 was loaded with 7 first, so the update has an old key to take out (7) as well as a
  // new one to put in (9).
  n.SetValue(9);
  ASSERT_TRUE(b->UpdateRecord(true));
  EXPECT_EQ(holders(7), std::vector<uint32_t>{});
  EXPECT_EQ(holders(9), (std::vector<uint32_t>{1}));
  ASSERT_TRUE(b->GoToRecord(2));
  ASSERT_TRUE(b->DeleteRecord(false));
  EXPECT_EQ(holders(8), std::vector<uint32_t>{});
  // Of the records added, only record 1 is left, under 9.
  EXPECT_EQ(origin.GetIndex()->GetKeyCount(), 1u);
}

TEST(TableTest, AStringClonesTextKeysInTheSharedIndexComeFromTheClonesOwnText) {
  Env env;
  TableOf<> a(env, kID, [](TableOf<>& t) { t.Add<BF_STRING>("s", 20, KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE); });
  TableOf<> b(env, kID, [](TableOf<>&) {});
  std::unique_ptr<KNL_BaseField> clone(KNL_BaseField::CloneField(&a.Field(0), b.Get()));
  auto& origin = a.Field<BF_STRING>(0);
  // Lookups go through the origin while writes go through the clone, so a match proves that both
  // use one index.
  auto holders = [&](const char* text) { return Members(origin.FindRangeByText(text, true, text, true)); };
  origin.SetString("origin");
  clone->SetString("apple");
  ASSERT_EQ(b->AddRecord(true), 1u);
  EXPECT_EQ(holders("apple"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(holders("origin"), std::vector<uint32_t>{});
  EXPECT_EQ(ErrorCodeOf([&] { b->AddRecord(true); }), 344) << "the unique check sees the clone's text";
  ASSERT_TRUE(b->GoToRecord(1));
  clone->SetString("pear");
  ASSERT_TRUE(b->UpdateRecord(true));
  EXPECT_EQ(holders("apple"), std::vector<uint32_t>{});
  EXPECT_EQ(holders("pear"), (std::vector<uint32_t>{1}));
  // No move is needed first: record 1 is still current after the update.
  ASSERT_TRUE(b->DeleteRecord(false));
  EXPECT_EQ(holders("pear"), std::vector<uint32_t>{});
  EXPECT_EQ(origin.GetIndex()->GetKeyCount(), 0u);
}

// ---------------------------------------------------------------- writing

TEST(TableTest, UpdatingMovesTheIndexKeyAndWritesOnlyChangedFields) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  Add(t, 5, 1.5);
  Add(t, 6, 2.5);
  ASSERT_TRUE(t->GoToRecord(1));
  N(t).SetValue(9);
  ASSERT_TRUE(t->UpdateRecord(true));
  EXPECT_EQ(WithN(t, 5), std::vector<uint32_t>{});
  EXPECT_EQ(WithN(t, 9), (std::vector<uint32_t>{1}));
  // The count stays at 2: the key for 5 was taken out when the one for 9 went in. A leftover key
  // would make it 3.
  EXPECT_EQ(N(t).GetIndex()->GetKeyCount(), 2u);
  // Reopening makes the checks read what was stored, not what is still in the buffers. The Double
  // was not touched by the update and must still be 1.5.
  t.Reopen();
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(N(t).GetValue(), 9);
  EXPECT_EQ(D(t).GetValue(), 1.5);
  EXPECT_EQ(WithN(t, 9), (std::vector<uint32_t>{1}));
}

TEST(TableTest, UpdatingToAndFromNullIsWritten) {
  // Plain and indexed nullable fields: a value set to NULL, and a NULL given
  // a value, are changes that an update writes and that survive a reopen.
  for (uint16_t flags : {uint16_t(KNL_FIELD_NULLABLE), uint16_t(KNL_FIELD_NULLABLE | KNL_FIELD_INDEXED)}) {
    SCOPED_TRACE(flags);
    Env env;
    TableOf<> t(env, kID, [flags](TableOf<>& t) { t.Add<BF_LONG>("v", flags); });
    auto& v = t.Field<BF_LONG>(0);
    v.SetValue(5);
    t->AddRecord(true);
    v.SetNull();
    t->AddRecord(true);
    ASSERT_TRUE(t->GoToRecord(1));
    // The two records trade roles: record 1 goes from 5 to NULL and record 2 from NULL to 7, so
    // afterwards FindNulls() must give 1 and no longer 2.
    v.SetNull();
    ASSERT_TRUE(t->UpdateRecord(true));
    ASSERT_TRUE(t->GoToRecord(2));
    v.SetValue(7);
    ASSERT_TRUE(t->UpdateRecord(true));
    t.Reopen();
    // The field is fetched again because the reference v dates from before the reopen.
    auto& again = t.Field<BF_LONG>(0);
    ASSERT_TRUE(t->GoToRecord(1));
    EXPECT_TRUE(again.IsNull());
    ASSERT_TRUE(t->GoToRecord(2));
    EXPECT_FALSE(again.IsNull());
    EXPECT_EQ(again.GetValue(), 7);
    EXPECT_EQ(Members(again.FindNulls()), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Members(again.FindRangeByText("7", true, "7", true)), (std::vector<uint32_t>{2}));
  }
}

TEST(TableTest, WithoutACurrentRecordNothingIsWritten) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  Add(t, 5);
  // RecID 0 leaves the table without a current record, while the buffer can still be set. The 77
  // must reach neither the column nor the index.
  t->GoToRecord(0);
  N(t).SetValue(77);
  // Both values of each flag are tried, so the refusal cannot depend on the check being asked for.
  for (bool check : {true, false}) {
    EXPECT_FALSE(t->UpdateRecord(check));
    EXPECT_FALSE(t->DeleteRecord(!check));
  }
  KNL_DataFile* data = env.Db()->GetDataFile();
  EXPECT_EQ(env.Bytes(data, kID, (1u << 16) | kRecordKind).size(), 4u);
  EXPECT_EQ(WithN(t, 77), std::vector<uint32_t>{});
  EXPECT_EQ(t->GetRecordCount(), 1u);
}

TEST(TableTest, AFailedFieldWriteTakesTheWholeAddBack) {
  Env env;
  TableOf<> t(env, kID, [](TableOf<>& t) {
    t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
    // The failing field stands after the indexed one, so the add has to undo work on "n" as well
    // as on the record file.
    t.Add<FailingLong>("f", 0);
  });
  auto& n = t.Field<BF_LONG>(0);
  auto& f = t.Field<FailingLong>(1);
  for (int i = 1; i <= 3; ++i) {
    n.SetValue(i);
    f.SetValue(i);
    t->AddRecord(true);
  }
  Delete(t, 2);
  KNL_DataFile* data = env.Db()->GetDataFile();
  std::vector<uint8_t> before = env.Bytes(data, kID, kRecordKind);
  // In round 0 the failing add aims at hole 2. The good add at the end of that round fills it, so
  // round 1 aims at RecID 4 and must leave the column at 12 bytes, for three records.
  for (uint32_t round = 0; round < 2; ++round) {
    // First into the hole, then (the hole filled) at the end.
    f.fail = true;
    n.SetValue(50);
    EXPECT_EQ(ErrorCodeOf([&] { t->AddRecord(true); }), KNL_ERR_DATAFILE);
    f.fail = false;
    EXPECT_EQ(env.Bytes(data, kID, kRecordKind), before) << round;
    EXPECT_EQ(env.Bytes(data, kID, (1u << 16) | kRecordKind).size(), 4u * t->GetMaxRecID()) << round;
    EXPECT_EQ(WithN(t, 50), std::vector<uint32_t>{}) << round;
    EXPECT_EQ(n.GetIndex()->GetKeyCount(), t->GetRecordCount()) << round;
    n.SetValue(60 + round);
    t->AddRecord(true);
    // The good add changed the record file, so the next round needs a new picture to compare with.
    before = env.Bytes(data, kID, kRecordKind);
  }
  EXPECT_EQ(Live(t), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(TableTest, AUniqueValueTakenTwiceIs344AndTheIndexStays) {
  Env env;
  // The plain index comes first: its key goes in before the unique one fails.
  TableOf<> t(env, kID, [](TableOf<>& t) {
    t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
    t.Add<BF_LONG>("u", KNL_FIELD_UNIQUE);
  });
  auto& n = t.Field<BF_LONG>(0);
  auto& u = t.Field<BF_LONG>(1);
  for (int i = 1; i <= 3; ++i) {
    u.SetValue(i * 100);
    n.SetValue(i);
    t->AddRecord(true);
  }
  KNL_DataFile* index = env.Db()->GetIndexFile(false);
  // The duplicate is refused with and without the check asked for, and both ways have to leave the
  // table and its two indexes as they were.
  for (bool check : {true, false}) {
    u.SetValue(200);
    n.SetValue(99);
    EXPECT_EQ(ErrorCodeOf([&] { t->AddRecord(check); }), KNL_ERR_UNIQUE) << check;
    EXPECT_EQ(t->GetRecordCount(), 3u);
    EXPECT_EQ(t->GetMaxRecID(), 3u);
    EXPECT_TRUE(env.Exists(index, kID, (2u << 16) | KNL_INDEX_KIND)) << "the unique index is kept";
    EXPECT_EQ(u.GetIndex()->GetKeyCount(), 3u);
    EXPECT_EQ(n.GetIndex()->GetKeyCount(), 3u) << "the other index lost the key again";
    EXPECT_EQ(Members(n.FindRangeByText("99", true, "99", true)), std::vector<uint32_t>{});
  }
  // An update to a taken value is refused before anything is written.
  ASSERT_TRUE(t->GoToRecord(1));
  u.SetValue(300);
  n.SetValue(42);
  EXPECT_EQ(ErrorCodeOf([&] { t->UpdateRecord(true); }), KNL_ERR_UNIQUE);
  // Loads the stored values over the refused 300 and 42, so the next lines read what is on file.
  t->GoToRecord(1);
  EXPECT_EQ(u.GetValue(), 100);
  EXPECT_EQ(n.GetValue(), 1);
  EXPECT_EQ(Members(u.FindRangeByText("100", true, "100", true)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Members(n.FindRangeByText("42", true, "42", true)), std::vector<uint32_t>{});
  // A free value goes through.
  u.SetValue(400);
  EXPECT_TRUE(t->UpdateRecord(true));
  EXPECT_EQ(Members(u.FindRangeByText("400", true, "400", true)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Members(u.FindRangeByText("100", true, "100", true)), std::vector<uint32_t>{});
  // An update that keeps the unique value (set again, or not touched) is no duplicate.
  ASSERT_TRUE(t->GoToRecord(2));
  // 200 is already in the index, but the record holding it is the one being updated, so it must
  // not count as taken.
  u.SetValue(200);
  n.SetValue(7);
  // ErrorCodeOf gives 0 when nothing was thrown; the inner check makes sure that the update also
  // reported success.
  EXPECT_EQ(ErrorCodeOf([&] { EXPECT_TRUE(t->UpdateRecord(true)); }), 0);
  ASSERT_TRUE(t->GoToRecord(2));
  n.SetValue(8);
  EXPECT_EQ(ErrorCodeOf([&] { EXPECT_TRUE(t->UpdateRecord(true)); }), 0);
  ASSERT_TRUE(t->GoToRecord(2));
  EXPECT_EQ(u.GetValue(), 200);
  EXPECT_EQ(n.GetValue(), 8);
  EXPECT_EQ(Members(u.FindRangeByText("200", true, "200", true)), (std::vector<uint32_t>{2}));
}

TEST(TableTest, DeletingRemovesTheStoredKeyEvenWhenTheBufferWasChanged) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  Add(t, 5), Add(t, 6);
  ASSERT_TRUE(t->GoToRecord(1));
  // The buffer now says 6 while the record is stored under 5. A delete that went by the buffer
  // would look under 6 and leave the key for 5 pointing at a record that is gone.
  N(t).SetValue(6);
  ASSERT_TRUE(t->DeleteRecord(false));
  EXPECT_EQ(WithN(t, 5), std::vector<uint32_t>{});
  EXPECT_EQ(WithN(t, 6), (std::vector<uint32_t>{2}));
}

// ---------------------------------------------------------------- damaged record files

TEST(TableTest, ARecordFileThatContradictsItselfIsRefusedWith361) {
  // Each entry breaks one rule between the header and the bits. For example, a count of 2 beside
  // 0x07 contradicts the three bits set, and a highest RecID of 40 would need five bytes of bits
  // where one is given.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"shorter than its header", {3, 0, 0}},
      {"more records than RecIDs", {4, 0, 0, 0, 3, 0, 0, 0, 0x07}},
      {"a count the bits do not show", {2, 0, 0, 0, 3, 0, 0, 0, 0x07}},
      {"a highest RecID that is not live", {2, 0, 0, 0, 3, 0, 0, 0, 0x03}},
      {"a live bit above the highest RecID", {2, 0, 0, 0, 2, 0, 0, 0, 0x07}},
      {"a highest RecID beyond the bits", {1, 0, 0, 0, 40, 0, 0, 0, 0x01}},
  };
  for (const Case& c : cases) {
    Env env;
    { TableOf<> t(env, kID, LongAndDouble); Add(t, 1), Add(t, 2), Add(t, 3); }
    // The table that wrote the records has left its scope by now, so the file is changed while
    // that table is not using it.
    env.Rewrite(env.Db()->GetDataFile(), kID, kRecordKind, [&](KNL_FileStream& f) {
      f.SetLength(0);
      f.WriteAt(0, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    });
    // The table is put together by hand so that Open() runs inside ErrorCodeOf and its error can
    // be compared.
    KNL_IndexedTable table(env.Db(), kID, kRecordKind);
    BF_LONG n("n", KNL_FIELD_INDEXED);
    n.AttachToTable(&table, true, true);
    EXPECT_EQ(ErrorCodeOf([&] { table.Open(); }), KNL_ERR_TABLE_CORRUPTED) << c.what;
    EXPECT_FALSE(table.IsLoaded());
    // A refused open leaves the table unloaded: adding fails with its own code, and moving just
    // returns false.
    EXPECT_EQ(ErrorCodeOf([&] { table.AddRecord(true); }), KNL_ERR_TABLE) << c.what;
    EXPECT_FALSE(table.FirstRecord());
  }
}

TEST(TableTest, ARecordFileOfRandomBytesIsRefusedOrReadConsistently) {
  Env env;
  { TableOf<> t(env, kID, LongAndDouble); for (int i = 1; i <= 40; ++i) Add(t, i); }
  // The standard fixes the output of mt19937 for a given seed, so a failing round can be repeated
  // from its number.
  std::mt19937 random(17);
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed 17");
    // 0 to 15 bytes: about half of the files are shorter than the eight-byte header, the others
    // carry up to seven bytes of bits.
    std::vector<uint8_t> bytes(random() % 16);
    // Three bytes in four are all ones or all zeros, which gives long runs of live or deleted
    // records more often than plain random bytes would.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 4 == 0 ? random() : (random() % 2 ? 0xFF : 0));
    // Half of the rounds carry a header that the bits may agree with.
    if (bytes.size() >= 8 && round % 2) {
      uint32_t live = 0, highest = 0;
      for (size_t i = 8; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
          // Bits are visited from low to high, so the last one set decides the highest RecID. If
          // the first byte after the header is 0x05 and the rest are zero, live is 2 and highest
          // is 3.
          if (bytes[i] >> bit & 1) ++live, highest = static_cast<uint32_t>((i - 8) * 8 + bit + 1);
        }
      }
      PutLE32(bytes.data(), live);
      PutLE32(bytes.data() + 4, highest);
    }
    env.Rewrite(env.Db()->GetDataFile(), kID, kRecordKind, [&](KNL_FileStream& f) {
      f.SetLength(0);
      if (!bytes.empty()) f.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
    KNL_IndexedTable table(env.Db(), kID, kRecordKind);
    BF_LONG n("n", KNL_FIELD_INDEXED);
    n.AttachToTable(&table, true, true);
    int32_t code = ErrorCodeOf([&] { table.Open(); });
    if (code) {
      EXPECT_EQ(code, KNL_ERR_TABLE_CORRUPTED);
      ++refused;
      continue;
    }
    EXPECT_LE(table.GetRecordCount(), table.GetMaxRecID());
    // Records beyond the column read as a clear error too.
    uint32_t visited = 0;
    code = ErrorCodeOf([&] {
      // Seven bytes of bits can name RecIDs up to 56, but the column holds 40 values, so even an
      // accepted header can lead to a record without a value.
      for (bool ok = table.FirstRecord(); ok; ok = table.NextRecord()) ++visited;
    });
    if (code) {
      EXPECT_EQ(code, KNL_ERR_TABLE_CORRUPTED);
      continue;
    }
    EXPECT_EQ(visited, table.GetRecordCount());
    EXPECT_EQ(Members(table.GetLiveRecords()).size(), table.GetRecordCount());
  }
  // Guards the test itself: if all the files were refused, or none, one of the two paths above
  // would never have been tried.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 150);
}

TEST(TableTest, APlainTableKeepsRecordsAndWritesOnlyChangedFields) {
  Env env;
  TableOf<KNL_Table> t(env, kID, [](TableOf<KNL_Table>& t) {
    t.Add<BF_LONG>("n", 0);
    t.Add<BF_DOUBLE>("d", 0);
  });
  auto& n = t.Field<BF_LONG>(0);
  auto& d = t.Field<BF_DOUBLE>(1);
  for (int i = 1; i <= 4; ++i) {
    n.SetValue(i);
    d.SetValue(i / 2.0);
    EXPECT_EQ(t->AddRecord(true), static_cast<uint32_t>(i));
  }
  ASSERT_TRUE(t->GoToRecord(2));
  n.SetValue(20);
  ASSERT_TRUE(t->UpdateRecord(true));
  ASSERT_TRUE(t->GoToRecord(4));
  ASSERT_TRUE(t->DeleteRecord(false));
  // Record 4 was the highest and no live record follows it, so the new highest one, 3, becomes
  // current.
  EXPECT_EQ(t->GetCurrentRecID(), 3u);
  t.Reopen();
  std::vector<std::pair<int32_t, double>> rows;
  for (bool ok = t->FirstRecord(); ok; ok = t->NextRecord()) {
    rows.emplace_back(t.Field<BF_LONG>(0).GetValue(), t.Field<BF_DOUBLE>(1).GetValue());
  }
  // Record 2 was updated in "n" only; its "d" is still the 1.0 from 2 / 2.
  EXPECT_EQ(rows, (std::vector<std::pair<int32_t, double>>{{1, 0.5}, {20, 1.0}, {3, 1.5}}));
  EXPECT_EQ(t->GetMaxRecID(), 3u);
}

TEST(TableTest, EachKindKeepsItsRecordFileInItsContainer) {
  Env env;
  struct Case {
    int32_t kind;
    std::function<KNL_DataFile*()> container;
    // Temporary tables keep their lock entries under a number of their own; the other two kinds
    // share one, each in its own container.
    uint32_t lockKind;
  } cases[] = {
      {KNL_TABLE_KIND_DATA, [&] { return env.Db()->GetDataFile(); }, 0x0000FFFEu},
      {KNL_TABLE_KIND_DESCRIPTION, [&] { return env.Db()->GetDescriptionFile(); }, 0x0000FFFEu},
      {KNL_TABLE_KIND_TEMPORARY, [&] { return env.Db()->GetIndexFile(true); }, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    TableOf<> t(env, 70, LongAndDouble, c.kind);
    Add(t, 1), Add(t, 2);
    ASSERT_TRUE(t->LockRecord(2, KNL_LOCK_SHARED, 1));
    EXPECT_EQ(t->GetKind(), c.kind);
    EXPECT_EQ(t->GetDataBaseFile()->GetHost(), c.container()) << c.kind;
    std::vector<uint8_t> bytes = env.Bytes(c.container(), 70, static_cast<uint32_t>(c.kind));
    // Eight header bytes and one byte of bits, 0x03 for the two records.
    ASSERT_EQ(bytes.size(), 9u) << c.kind;
    EXPECT_EQ(bytes[8], 0x03);
    EXPECT_EQ(env.Bytes(c.container(), 70, c.lockKind).size(), 8u) << c.kind;
    EXPECT_EQ(WithN(t, 2), (std::vector<uint32_t>{2})) << c.kind;
    t->Clear();
  }
}

TEST(TableTest, ATableOfAnUnknownKindIs308) {
  Env env;
  // A kind of 4 and a null database are both refused in the constructor, with the same code.
  EXPECT_EQ(ErrorCodeOf([&] { KNL_Table table(env.Db(), kID, 4); }), KNL_ERR_ASSERT_NULL);
  EXPECT_EQ(ErrorCodeOf([&] { KNL_Table table(nullptr, kID, 3); }), KNL_ERR_ASSERT_NULL);
}

TEST(TableTest, TablesOfOneIdentityShareTheRecordFile) {
  Env env;
  TableOf<> t(env, kID, LongAndDouble);
  Add(t, 1);
  KNL_IndexedTable other(env.Db(), kID, kRecordKind);
  // Equal pointers: the second table gets the same file object instead of a second one for the
  // same bytes, and the object counts both as users.
  EXPECT_EQ(other.GetDataBaseFile(), t->GetDataBaseFile());
  EXPECT_EQ(t->GetDataBaseFile()->GetUserCount(), 2u);
  other.Open();
  EXPECT_EQ(other.GetRecordCount(), 1u);
  Add(t, 2);
  // The add went through the first table, and this one sees it without being opened again.
  EXPECT_EQ(other.GetRecordCount(), 2u) << "one header for both";
}

TEST(TableTest, FieldsWithAnOrderNumberTakeTheirPlace) {
  Env env;
  KNL_Table table(env.Db(), kID, kRecordKind);
  BF_LONG a("a", 0), b("b", 0), c("c", 0), d("d", 0);
  // AddField returns the position taken, counted from 1. The numbers 5, 3 and 1 come in falling
  // order, so "c" and then "d" each go in at 2 and push the larger ones back. "a" with 0 stays
  // first.
  a.GetDescriptor()->orderNumber = 0;
  b.GetDescriptor()->orderNumber = 5;
  c.GetDescriptor()->orderNumber = 3;
  d.GetDescriptor()->orderNumber = 1;
  EXPECT_EQ(table.AddField(&a), 1u);
  EXPECT_EQ(table.AddField(&b), 2u);
  EXPECT_EQ(table.AddField(&c), 2u);
  EXPECT_EQ(table.AddField(&d), 2u);
  EXPECT_EQ(table.GetField(1), &a);
  EXPECT_EQ(table.GetField(2), &d);
  EXPECT_EQ(table.GetField(3), &c);
  EXPECT_EQ(table.GetField(4), &b);
  EXPECT_EQ(ErrorCodeOf([&] { table.AddField(nullptr); }), KNL_ERR_ASSERT_NULL);
  // Removing closes the gap: "b" moves from position 4 to 3.
  table.RemoveField(&c);
  EXPECT_EQ(table.GetFieldCount(), 3u);
  EXPECT_EQ(table.FindFieldPosition(&b), 3u);
}

// A Boolean field's sort map follows deletes and adds: a deleted RecID's
// entry is cleared and a record added in its place gets the rank of its own
// value, also when the map was made in an earlier session; entry 0 says that
// ranks are shared.
TEST(TableTest, ABooleanSortMapFollowsDeletesAndAdds) {
  Env env;
  auto maker = [](TableOf<>& t) {
    t.Add<BF_BOOL>("b", 0);
    t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
  };
  TableOf<> t(env, kID, maker);
  auto add = [&](bool value) {
    t.Field<BF_BOOL>(0).SetValue(value);
    t.Field<BF_LONG>(1).SetValue(value ? 1 : 0);
    return t->AddRecord(true);
  };
  auto entries = [&] {
    // Asked with false, the field hands over the map it has, or null. An empty list therefore
    // stands for no map, which none of the expected lists can match.
    KNL_SM* map = t.Field<BF_BOOL>(0).GetSortMap(false);
    std::vector<uint32_t> out;
    if (!map) return out;
    map->Open();
    for (uint32_t i = 0; i < map->GetEntryCount(); ++i) out.push_back(ReadULong(map, i));
    map->Close();
    return out;
  };
  // False ranks 1 and true ranks 2, so the entries for records 1 to 4 are 2, 1, 2, 1. Entry 0 is 1
  // because each rank is held twice.
  for (bool value : {true, false, true, false}) add(value);
  ASSERT_NE(t.Field<BF_BOOL>(0).GetSortMap(true), nullptr);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 2, 1, 2, 1}));
  Delete(t, 1);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 0, 1, 2, 1}));
  EXPECT_EQ(add(false), 1u);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 1, 1, 2, 1})) << "the false record ranks among the false ones";
  // The map on disk is taken up by the fields of a later session.
  t.Reopen();
  // The map is used here without asking for a build after the reopen, so the delete has to find
  // the stored one and clear entry 3 in it.
  Delete(t, 3);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 1, 1, 0, 1}));
  EXPECT_EQ(add(true), 3u);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 1, 1, 2, 1}));
  // An update moves the record's rank (the map is built again).
  ASSERT_TRUE(t->GoToRecord(2));
  t.Field<BF_BOOL>(0).SetValue(true);
  ASSERT_TRUE(t->UpdateRecord(true));
  ASSERT_NE(t.Field<BF_BOOL>(0).GetSortMap(true), nullptr);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 1, 2, 2, 1}));
  // A record beyond the map leaves it stale: it is built anew, whole.
  add(false);
  ASSERT_NE(t.Field<BF_BOOL>(0).GetSortMap(true), nullptr);
  EXPECT_EQ(entries(), (std::vector<uint32_t>{1, 1, 2, 2, 1, 1}));
}

// With two records of different values no rank is shared; a record added
// in a hole that shares a rank sets entry 0.
TEST(TableTest, ABooleanSortMapMarksSharedRanksAfterAnAdd) {
  Env env;
  TableOf<> t(env, kID, [](TableOf<>& t) { t.Add<BF_BOOL>("b", 0); });
  auto& b = t.Field<BF_BOOL>(0);
  for (bool value : {true, true, false}) {
    b.SetValue(value);
    t->AddRecord(true);
  }
  // Leaves record 2 true and record 3 false, so the map built next gives each its own rank and
  // entry 0 is 0.
  Delete(t, 1);
  KNL_SM* map = b.GetSortMap(true);
  ASSERT_NE(map, nullptr);
  auto entry = [&](uint32_t i) {
    KNL_SM* now = b.GetSortMap(false);
    // A value that no expected entry has, so a map that is gone shows as a failure and not as an
    // entry of 0.
    if (!now) return 0xFFFFFFFFu;
    now->Open();
    uint32_t value = ReadULong(now, i);
    now->Close();
    return value;
  };
  EXPECT_EQ(entry(0), 0u);
  b.SetValue(false);
  EXPECT_EQ(t->AddRecord(true), 1u);
  EXPECT_EQ(entry(0), 1u) << "records 1 and 3 are both false";
  EXPECT_EQ(entry(1), 1u);
}
