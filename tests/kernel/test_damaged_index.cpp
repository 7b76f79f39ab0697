// Damaged index files: a page whose counts, offsets or lengths do not fit the
// page is "Index corrupted" (370) before any of them is used; the index is
// removed so that its next use builds it from the records again, and a record
// added meanwhile is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/index/index.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 31;
constexpr uint32_t kRecords = 400;
// The first data page of an index file: the header area, then one inventory page.
constexpr uint32_t kFirstPage = KNL_INDEX_HEADER_AREA + KNL_INDEX_PAGE_SIZE;

// An indexed Long "n" (field 1) and an indexed String "s" (field 2).
void LongAndString(TableOf<>& t) {
  t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
  t.Add<BF_STRING>("s", 20, KNL_FIELD_INDEXED);
}

BF_LONG& N(TableOf<>& t) { return t.Field<BF_LONG>(0); }
BF_STRING& S(TableOf<>& t) { return t.Field<BF_STRING>(1); }

std::string Text(uint32_t i) { return "k" + std::to_string(1000 + i % 50); }

uint32_t Add(TableOf<>& t, uint32_t i) {
  N(t).SetValue(static_cast<int32_t>(i % 50));
  S(t).SetString(Text(i).c_str());
  return t->AddRecord(true);
}

std::vector<uint32_t> Expected(uint32_t value, uint32_t records) {
  std::vector<uint32_t> out;
  for (uint32_t r = 1; r <= records; ++r) {
    if (r % 50 == value) out.push_back(r);
  }
  return out;
}

std::vector<uint32_t> Search(TableOf<>& t, size_t field, uint32_t value) {
  if (field == 0) {
    std::string text = std::to_string(value);
    return Members(N(t).FindRangeByText(text.c_str(), true, text.c_str(), true));
  }
  std::string text = Text(value);
  return Members(S(t).FindRangeByText(text.c_str(), true, text.c_str(), true));
}

struct Damage {
  const char* what;
  size_t field;     // 0 the Long index, 1 the String index
  uint32_t offset;  // on the first data page
  std::vector<uint8_t> bytes;
};

class DamagedIndexPageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedIndexPageTest, SearchesAndAddsGive370OrSucceedAndTheIndexIsBuiltAgain) {
  const Damage& damage = GetParam();
  Env env;
  TableOf<> t(env, kID, LongAndString);
  for (uint32_t i = 1; i <= kRecords; ++i) Add(t, i);
  const uint32_t kind = (static_cast<uint32_t>(damage.field + 1) << 16) | KNL_INDEX_KIND;
  t.Remake();
  env.Rewrite(env.Db()->GetIndexFile(false), kID, kind, [&](KNL_FileStream& f) {
    ASSERT_GE(f.GetLength(), kFirstPage + 2 * KNL_INDEX_PAGE_SIZE);
    f.SetPosition(kFirstPage + damage.offset);
    f.Write(damage.bytes.data(), static_cast<uint32_t>(damage.bytes.size()));
  });
  t.Remake();

  // The check of the index reports the page rather than failing.
  KNL_SecondaryIndex* index = damage.field == 0 ? N(t).GetIndex() : S(t).GetIndex();
  ASSERT_NE(index, nullptr);
  KNL_IndexReport report;
  EXPECT_FALSE(index->Verify(&report)) << damage.what;
  EXPECT_NE(std::string(report.GetText().c_str()).find("page 1: counts, offsets or lengths that do not fit the page"),
            std::string::npos)
      << damage.what << "\n" << report.GetText().c_str();

  // Every value's search either finds its records or reports the damage.
  bool reported = false;
  for (uint32_t value = 0; value < 50; ++value) {
    std::vector<uint32_t> found;
    int32_t code = ErrorCodeOf([&] { found = Search(t, damage.field, value); });
    if (code == 0) {
      EXPECT_EQ(found, Expected(value, kRecords)) << damage.what << " value " << value;
      continue;
    }
    EXPECT_EQ(code, KNL_ERR_INDEX_CORRUPTED) << damage.what;
    reported = true;
    // The damaged index is gone: the search builds it again.
    EXPECT_EQ(Search(t, damage.field, value), Expected(value, kRecords)) << damage.what;
    break;
  }
  EXPECT_TRUE(reported) << damage.what;

  // The same damage met by a record's insert keeps the record.
  t.Remake();
  env.Rewrite(env.Db()->GetIndexFile(false), kID, kind, [&](KNL_FileStream& f) {
    f.SetPosition(kFirstPage + damage.offset);
    f.Write(damage.bytes.data(), static_cast<uint32_t>(damage.bytes.size()));
  });
  t.Remake();
  for (uint32_t i = kRecords + 1; i <= kRecords + 50; ++i) {
    EXPECT_EQ(ErrorCodeOf([&] { EXPECT_EQ(Add(t, i), i); }), 0) << damage.what << " record " << i;
  }
  for (uint32_t value = 0; value < 50; ++value) {
    EXPECT_EQ(Search(t, damage.field, value), Expected(value, kRecords + 50)) << damage.what << " " << value;
  }
  EXPECT_EQ(t->GetRecordCount(), kRecords + 50);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DamagedIndexPageTest,
    ::testing::Values(
        // Counted page: key count u16 at 0, RecID count u16 at 2.
        Damage{"RecID count beyond the page", 0, 2, {0xFF, 0xFF}},
        Damage{"RecID count of one byte changed", 0, 3, {0x40}},
        Damage{"RecID count below the key counts", 0, 2, {0x00, 0x00}},
        Damage{"key count beyond the page", 0, 0, {0xFF, 0x7F}},
        Damage{"a key's RecID count beyond the page", 0, 8, {0xFF, 0xFF, 0xFF, 0xFF}},
        // String page: key count, RecID count, last entry at 4, used bytes at 6.
        Damage{"string RecID count beyond the page", 1, 2, {0xFF, 0xFF}},
        Damage{"string used bytes beyond the page", 1, 6, {0xFF, 0xFF}},
        Damage{"string last entry beyond the entries", 1, 4, {0xF0, 0x03}},
        Damage{"string key length beyond the entries", 1, 8, {0xFF}},
        Damage{"string key count beyond the entries", 1, 0, {0xFF, 0x00}}),
    [](const ::testing::TestParamInfo<Damage>& info) { return "Case" + std::to_string(info.index); });

TEST(DamagedIndexHeaderTest, APageSizeBeyondSixteenBitOffsetsIsCorruptAndRebuilt) {
  Env env;
  TableOf<> t(env, kID, LongAndString);
  for (uint32_t i = 1; i <= 60; ++i) Add(t, i);
  t.Remake();
  env.Rewrite(env.Db()->GetIndexFile(false), kID, (1u << 16) | KNL_INDEX_KIND, [&](KNL_FileStream& f) {
    const uint8_t huge[4] = {0, 0, 0, 0x40};
    f.SetPosition(8);
    f.Write(huge, 4);
  });
  t.Remake();
  EXPECT_EQ(Search(t, 0, 7), Expected(7, 60));
  EXPECT_EQ(N(t).GetIndex()->GetPageSize(), KNL_INDEX_PAGE_SIZE);
}

}  // namespace
