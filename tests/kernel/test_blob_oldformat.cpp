// BLOB, Text and Picture fields over a BLOB file of the oldest format: their
// values move into a BLOB file of today's layout (both byte orders, with and
// without compression, values of one block, of several blocks and empty), and
// a damaged old file leaves the field as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/textfields.h"
#include "kernel/storage/blob.h"
#include "tests/support/old_blob.h"
#include "tests/support/table_fixture.h"

namespace {

using namespace tabletest;
using testsupport::OldBLOBValue;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTableID = 9;
constexpr uint32_t kRecords = 6;
constexpr uint32_t kDeleted = 4;  // a record deleted before the conversion
// Bytes of the values of record r: none for record 2's BLOB, an empty one
// (referred to, length 0), one block just full, one byte more, and several
// blocks.
const uint32_t kSizes[kRecords] = {1, 0, KNL_OLD_BLOB_BLOCK_SIZE - 8, 0, KNL_OLD_BLOB_BLOCK_SIZE - 7, 25000};

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + (i * 7 + seed * 13 + i / 251) % 26);
  return b;
}

// The value of field f for record r as the field gives it back, and as the
// old file stores it: a Text value ends with an e acute, which a big-endian
// database stores in Mac OS Roman.
Bytes Given(uint32_t f, uint32_t r) {
  Bytes b = Pattern(kSizes[r - 1], f * 10 + r);
  if (f == 1 && !b.empty()) b.back() = 0xE9;
  return b;
}
Bytes Stored(uint32_t f, uint32_t r, bool big) {
  Bytes b = Given(f, r);
  if (f == 1 && big && !b.empty()) b.back() = 0x8E;
  return b;
}
OldBLOBValue OldValue(uint32_t f, uint32_t r, bool big) {
  if (f == 0 && r == 2) return std::nullopt;
  return Stored(f, r, big);
}

Bytes ReadAll(BF_BLOB& field) {
  Bytes bytes(field.GetDataSize());
  if (!bytes.empty()) field.ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return bytes;
}

// A table of a BLOB, a Text, a Picture and a Long field whose BLOB-family
// values were written by the oldest format.
class OldBlobTable {
 public:
  // `deletedRef`: what the deleted record's column names (a block that no
  // value begins, unless 0).
  OldBlobTable(Env& env, bool compressed, uint32_t deletedRef = 999) : env_(env), deletedRef_(deletedRef) {
    maker_ = [compressed](TableOf<>& t) {
      auto& b = t.Add<BF_BLOB>("b", 0);
      if (compressed) b.SetFlags(KNL_FIELD_COMPRESSED, false);
      t.Add<BF_TEXT>("t", 0);
      t.Add<BF_Picture>("p", 0);
      t.Add<BF_LONG>("n", 0);
    };
    auto table = std::make_unique<TableOf<>>(env_, kTableID, maker_);
    for (uint32_t r = 1; r <= kRecords; ++r) {
      table->Field<BF_LONG>(3).SetValue(static_cast<int32_t>(r));
      (*table)->AddRecord(true);
    }
    EXPECT_TRUE((*table)->GoToRecord(kDeleted));
    EXPECT_TRUE((*table)->DeleteRecord(true));
    for (uint32_t f = 0; f < 3; ++f) {
      auto& field = table->Field<BF_BLOB>(f);
      column_.push_back({field.GetDataFile()->GetFirstID(), field.GetDataFile()->GetSecondID()});
      blob_.push_back({field.GetBLOBFile()->GetFirstID(), field.GetBLOBFile()->GetSecondID()});
    }
    table.reset();
    for (uint32_t f = 0; f < 3; ++f) WriteOld(f);
  }

  // The old file of field f and its column, made again (the damaged cases
  // change them afterwards).
  void WriteOld(uint32_t f) {
    const bool big = env_.Db()->IsByteSwapped();
    std::vector<OldBLOBValue> values;
    for (uint32_t r = 1; r <= kRecords; ++r) values.push_back(r == kDeleted ? std::nullopt : OldValue(f, r, big));
    std::vector<uint32_t> firsts = testsupport::WriteOldBLOBFile(BLOBHost(), blob_[f].first, OldID(f), values);
    firsts[kDeleted - 1] = deletedRef_;
    testsupport::WriteColumnWords(env_.Db()->GetDataFile(), column_[f].first, column_[f].second, firsts);
  }

  KNL_DataFile* BLOBHost() { return env_.Db()->GetBLOBFile(); }
  uint32_t OldID(uint32_t f) const { return (blob_[f].second & 0xFFFF0000u) | 3; }
  bool OldExists(uint32_t f) { return env_.Exists(BLOBHost(), blob_[f].first, OldID(f)); }
  Bytes ColumnBytes(uint32_t f) { return env_.Bytes(env_.Db()->GetDataFile(), column_[f].first, column_[f].second); }
  Bytes OldBytes(uint32_t f) { return env_.Bytes(BLOBHost(), blob_[f].first, OldID(f)); }
  bool ConvertingFilesLeft(uint32_t f) {
    const uint32_t converting = (blob_[f].second & 0xFFFF0000u) | 0xFFFF;
    return env_.Exists(BLOBHost(), blob_[f].first, converting) ||
           env_.Exists(env_.Db()->GetDataFile(), column_[f].first, converting);
  }
  void Rewrite(uint32_t f, const std::function<void(KNL_FileStream&)>& change) {
    env_.Rewrite(BLOBHost(), blob_[f].first, OldID(f), change);
  }

  std::unique_ptr<TableOf<>> Open() { return std::make_unique<TableOf<>>(env_, kTableID, maker_); }

 private:
  Env& env_;
  uint32_t deletedRef_;
  TableOf<>::Maker maker_;
  std::vector<std::pair<uint32_t, uint32_t>> column_, blob_;
};

void ExpectConverted(TableOf<>& t) {
  for (uint32_t r = 1; r <= kRecords; ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    if (r == kDeleted) {
      EXPECT_FALSE(t->GoToRecord(r));
      continue;
    }
    ASSERT_TRUE(t->GoToRecord(r));
    EXPECT_EQ(t.Field<BF_LONG>(3).GetValue(), static_cast<int32_t>(r));
    for (uint32_t f = 0; f < 3; ++f) {
      SCOPED_TRACE("field " + std::to_string(f));
      auto& field = t.Field<BF_BLOB>(f);
      EXPECT_EQ(field.IsNull(), kSizes[r - 1] == 0);
      EXPECT_EQ(field.GetDataSize(), kSizes[r - 1]);
      EXPECT_EQ(ReadAll(field), Given(f, r));
    }
  }
  for (uint32_t f = 0; f < 3; ++f) {
    auto& field = t.Field<BF_BLOB>(f);
    EXPECT_EQ(field.GetBLOBFile()->GetBlockSize(), KNL_OLD_BLOB_BLOCK_SIZE);
    KNL_String report;
    EXPECT_TRUE(field.Diagnose(&report, true)) << report.c_str();
  }
}

struct ConvertCase {
  uint32_t order;
  bool compressed;
};

class OldBlobConversionTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(OldBlobConversionTest, EveryFieldOfTheFamilyMovesItsValuesIntoTodaysLayout) {
  const ConvertCase& c = GetParam();
  Env env(c.order);
  OldBlobTable old(env, c.compressed);
  {
    auto t = old.Open();
    for (uint32_t f = 0; f < 3; ++f) {
      SCOPED_TRACE("field " + std::to_string(f));
      EXPECT_TRUE(t->Field<BF_BLOB>(f).ConvertOldBLOBFile());
      EXPECT_TRUE(t->Field<BF_BLOB>(f).GetBLOBFile()->IsOpen()) << "held open with the loaded table";
      EXPECT_EQ(t->Field<BF_BLOB>(f).GetBLOBFile()->GetOpenCount(), t->Field<BF_BLOB>(f).GetDataFile()->GetOpenCount());
      EXPECT_FALSE(old.OldExists(f));
      EXPECT_FALSE(old.ConvertingFilesLeft(f));
      EXPECT_FALSE(t->Field<BF_BLOB>(f).ConvertOldBLOBFile()) << "nothing is left to convert";
    }
    EXPECT_EQ(t->Field<BF_BLOB>(0).IsCompressed(), c.compressed);
    ExpectConverted(*t);
    // The converted field takes new values as any other.
    ASSERT_TRUE((*t)->GoToRecord(1));
    const Bytes more = Pattern(3000, 99);
    t->Field<BF_BLOB>(0).WriteData(more.data(), 3000, 0);
    (*t)->UpdateRecord(true);
    t->Field<BF_BLOB>(0).WriteData(Given(0, 1).data(), kSizes[0], 0);
    (*t)->UpdateRecord(true);
    t->Reopen();
    ExpectConverted(*t);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, OldBlobConversionTest,
                         ::testing::Values(ConvertCase{kLittle, false}, ConvertCase{kBig, false},
                                           ConvertCase{kLittle, true}, ConvertCase{kBig, true}));

TEST(OldBlobConversionTest, AFieldWithoutAnOldFileHasNothingToConvert) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  const Bytes value = Pattern(5000, 1);
  b.WriteData(value.data(), 5000, 0);
  t->AddRecord(true);
  EXPECT_FALSE(b.ConvertOldBLOBFile());
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(ReadAll(b), value);
}

TEST(OldBlobConversionTest, ADamagedOldFileIsRefusedAndLeavesTheFieldAsItWas) {
  // Record 6's value (25000 bytes: its first block and two listed ones) is
  // damaged in place; words are counted from the start of its first block.
  const uint32_t k = testsupport::OldBLOBListedBlocks(kSizes[5], KNL_OLD_BLOB_BLOCK_SIZE);
  ASSERT_EQ(k, 2u);
  struct Case {
    const char* name;
    uint32_t word;  // 0 length, 1 listed count, 2... the listed blocks
    uint32_t value;
    bool cut;  // the file loses the end of its last block instead
    int32_t code;
  };
  const Case cases[] = {
      {"length beyond every block of the file", 0, 0x7FFFFFFF, false, KNL_ERR_ASSERT},
      {"more listed blocks than the block holds", 1, 5000, false, KNL_ERR_ASSERT},
      {"a listed block past the end of the file", 2, 77, false, KNL_ERR_ASSERT},
      {"a listed block 0", 3, 0, false, KNL_ERR_ASSERT},
      {"fewer listed blocks than the length needs", 1, 1, false, KNL_ERR_CHAIN_ENDED},
      {"the file cut inside the last block", 0, 0, true, KNL_ERR_CHAIN_ENDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    OldBlobTable old(env, false);
    // The values of records 1 to 5 come first: record 6's first block
    // follows their blocks.
    uint32_t head = 1;
    for (uint32_t r = 1; r < kRecords; ++r) {
      if (r == kDeleted || !OldValue(0, r, false)) continue;
      head += 1 + testsupport::OldBLOBListedBlocks(kSizes[r - 1], KNL_OLD_BLOB_BLOCK_SIZE);
    }
    old.Rewrite(0, [&](KNL_FileStream& file) {
      if (c.cut) {
        file.SetLength(file.GetLength() - 100);
        return;
      }
      uint8_t word[4];
      PutLE32(word, c.value);
      file.WriteAt(KNL_BLOB_HEADER_AREA + uint64_t(head - 1) * KNL_OLD_BLOB_BLOCK_SIZE + 4 * c.word, word, 4);
    });
    const Bytes column = old.ColumnBytes(0), file = old.OldBytes(0);
    auto t = old.Open();
    const int32_t code = ErrorCodeOf([&] { t->Field<BF_BLOB>(0).ConvertOldBLOBFile(); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(old.ColumnBytes(0), column);
    EXPECT_EQ(old.OldBytes(0), file);
    EXPECT_FALSE(old.ConvertingFilesLeft(0));
    // Mended, the file converts.
    t.reset();
    old.WriteOld(0);
    t = old.Open();
    EXPECT_TRUE(t->Field<BF_BLOB>(0).ConvertOldBLOBFile());
    ASSERT_TRUE((*t)->GoToRecord(6));
    EXPECT_EQ(ReadAll(t->Field<BF_BLOB>(0)), Given(0, 6));
  }
}

}  // namespace

namespace {

TEST(OldBlobConversionTest, ValuesInBothLayoutsAreRefusedAndBothFilesStay) {
  Env env;
  OldBlobTable old(env, false, 0);
  auto t = old.Open();
  // A record added since has its value in today's BLOB file.
  const Bytes value = Pattern(2000, 5);
  t->Field<BF_BLOB>(0).WriteData(value.data(), 2000, 0);
  (*t)->AddRecord(true);
  const Bytes column = old.ColumnBytes(0), file = old.OldBytes(0);
  EXPECT_EQ(ErrorCodeOf([&] { t->Field<BF_BLOB>(0).ConvertOldBLOBFile(); }), KNL_ERR_READ_DOMAIN);
  EXPECT_EQ(old.ColumnBytes(0), column);
  EXPECT_EQ(old.OldBytes(0), file);
  ASSERT_TRUE((*t)->GoToRecord(kDeleted)) << "the deleted record's number is used again";
  EXPECT_EQ(ReadAll(t->Field<BF_BLOB>(0)), value);
}

}  // namespace

namespace {

// Where the BLOB container is the data file (mode 3), an old BLOB file
// would have the column's identity: the field's values are read from its
// BLOB file as they are, and records that name values without one are
// refused.
TEST(OldBlobConversionTest, InADataFileThatKeepsTheBLOBsTheColumnIsNoOldFile) {
  Env env(kLittle, 16u << 20, 3);
  auto maker = [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); };
  uint32_t first = 0, second = 0;
  const Bytes value = Pattern(3000, 2);
  {
    TableOf<> t(env, kTableID, maker);
    auto& b = t.Field<BF_BLOB>(0);
    ASSERT_EQ(b.GetBLOBFile()->GetHost(), b.GetDataFile()->GetHost());
    b.WriteData(value.data(), 3000, 0);
    t->AddRecord(true);
    EXPECT_FALSE(b.ConvertOldBLOBFile());
    ASSERT_TRUE(t->GoToRecord(1));
    EXPECT_EQ(ReadAll(b), value);
    first = b.GetBLOBFile()->GetFirstID();
    second = b.GetBLOBFile()->GetSecondID();
  }
  // Without the BLOB file the record names a value nobody can read.
  {
    KNL_FileStream blob(env.Db()->GetDataFile(), first, second);
    blob.Delete();
  }
  TableOf<> t(env, kTableID, maker);
  const Bytes column = env.Bytes(env.Db()->GetDataFile(), first, (second & 0xFFFF0000u) | 3);
  EXPECT_EQ(ErrorCodeOf([&] { t.Field<BF_BLOB>(0).ConvertOldBLOBFile(); }), KNL_ERR_READ_DOMAIN);
  EXPECT_EQ(env.Bytes(env.Db()->GetDataFile(), first, (second & 0xFFFF0000u) | 3), column);
}

}  // namespace
