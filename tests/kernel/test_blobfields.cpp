// BLOB, Text and Picture fields in tables of a real database: round trips at
// several segment sizes with and without compression, offsets inside
// compressed values, chains that are reused and never orphaned, Text in Mac
// OS Roman on big-endian databases and its indexes, pictures of every bit
// depth through the field, and refused bitmaps and JPEG data.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/storage/blob.h"
#include "kernel/fields/textfields.h"
#include "kernel/storage/compress.h"
#include "kernel/index/index.h"
#include "kernel/fields/picture.h"
#include "kernel/base/utils.h"
#include "tests/support/dib.h"
#include "tests/support/error_code.h"
#include "tests/support/failing_field.h"
#include "tests/support/table_fixture.h"

namespace {

using namespace tabletest;

using Ids = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;
// Tables made at different times over one Env share this ID. The read-only test relies on that:
// its second TableOf, built after the first is gone, finds the two records the first one added.
constexpr uint32_t kTableID = 9;

// Bytes that compress somewhat: runs of a few values.
Bytes Sample(size_t n, uint32_t seed) {
  // The standard fixes the sequence of mt19937 for a given seed, so a test can call Sample again
  // with the same n and seed instead of keeping the bytes. Taking raw output with % keeps this
  // true on each platform, which a library distribution would not.
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (size_t i = 0; i < n;) {
    const auto value = static_cast<uint8_t>(random() % 7);
    // A run is 1 to 16 bytes long and is cut at n. As it has at least one byte, i moves on in each
    // pass and the outer loop ends. With n = 0 neither loop runs and the result is empty.
    for (size_t run = 1 + random() % 16; run && i < n; --run) bytes[i++] = value;
  }
  return bytes;
}

// Takes the length from the field first, so a wrong GetDataSize shows up as a difference in the
// bytes as well. An empty value makes no ReadData call, because the data pointer of an empty
// vector may be null.
Bytes ReadAll(BF_BLOB& field) {
  Bytes bytes(field.GetDataSize());
  if (!bytes.empty()) field.ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return bytes;
}

// The diagnosis of the field, findings included.
std::string Findings(BF_BLOB& field, bool* sound) {
  KNL_String report;
  *sound = field.Diagnose(&report, true);
  // The return type copies the characters out before the local report is destroyed.
  return report.c_str();
}

// Asks for a good verdict and also searches the report for the word used in the finding about
// unclaimed segments, so that such a finding fails the test whatever the verdict says. The report
// is printed on failure.
void ExpectSound(BF_BLOB& field) {
  bool sound = false;
  std::string report = Findings(field, &sound);
  EXPECT_TRUE(sound) << report;
  EXPECT_EQ(report.find("orphan"), std::string::npos) << report;
}

// ---------------------------------------------------------------- round trips

struct TripCase {
  // Must be above 32, since the test subtracts 32 and 31 from it to get two of its value lengths.
  // A size under 128 would not be used as given, because the field raises it to 128.
  uint32_t segment;
  bool compressed;
  uint32_t order;
};

class BlobRoundTripTest : public ::testing::TestWithParam<TripCase> {};

// Writes one value per record, reopens the table and compares each record with a freshly made
// Sample. Value i has seed i and lives in record i + 1, so a mix-up between records shows even
// where lengths are close.
TEST_P(BlobRoundTripTest, ValuesReadBackAfterReopen) {
  const TripCase& c = GetParam();
  Env env(c.order);
  // c refers to the suite's parameter, which outlives t, so the maker can hold it by reference.
  auto maker = [&c](TableOf<>& t) {
    auto& b = t.Add<BF_BLOB>("b", 0);
    b.SetSegmentSize(c.segment, false);
    if (c.compressed) b.SetFlags(KNL_FIELD_COMPRESSED, false);
  };
  TableOf<> t(env, kTableID, maker);
  auto& b = t.Field<BF_BLOB>(0);
  // The last spans many segments of the smaller sizes even compressed, and is
  // read in runs of them.
  const std::vector<size_t> sizes = {1, 3000, 100, 70000, 0, c.segment - 32, c.segment - 31, 400000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes value = Sample(sizes[i], static_cast<uint32_t>(i));
    b.WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
    // Record numbers must come out as 1, 2, 3 and so on, because the loop after the reopen finds
    // value i in record i + 1.
    EXPECT_EQ(t->AddRecord(true), i + 1);
  }
  t.Reopen();
  auto& again = t.Field<BF_BLOB>(0);
  EXPECT_EQ(again.IsCompressed(), c.compressed);
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(t->GoToRecord(static_cast<uint32_t>(i + 1)));
    EXPECT_EQ(again.GetDataSize(), sizes[i]) << i;
    // Empty and null are the same state for this field: only record 5, written with length 0, may
    // be null here.
    EXPECT_EQ(again.IsNull(), sizes[i] == 0) << i;
    EXPECT_EQ(ReadAll(again), Sample(sizes[i], static_cast<uint32_t>(i))) << "record " << i + 1;
  }
  // The column holds each value's first block.
  ASSERT_TRUE(t->GoToRecord(2));
  uint32_t stored = 0;
  // ReadRecord hands out the raw column of record 2, while GetFirstBlock answers from the field;
  // both must name the same block. Record 2 holds 3000 bytes, so that number cannot be 0, which
  // stands for no value.
  again.ReadRecord(2, &stored);
  EXPECT_EQ(stored, again.GetFirstBlock());
  EXPECT_NE(stored, 0u);
  ExpectSound(again);
}

// Segment size and byte order are not fully crossed: 128 runs only little-endian and 1024 only
// big-endian, while the 4096 pair changes the order together with compression.
INSTANTIATE_TEST_SUITE_P(Segments, BlobRoundTripTest,
                         ::testing::Values(TripCase{128, false, kLittle}, TripCase{128, true, kLittle},
                                           TripCase{1024, false, kBig}, TripCase{1024, true, kBig},
                                           TripCase{4096, false, kLittle}, TripCase{4096, true, kBig},
                                           TripCase{65536, true, kLittle}));

// The default is 1024, and 100 is raised to 128. The 5000 is kept as given, so sizes above the
// floor are not rounded to a power of two.
TEST(BlobFieldTest, SegmentSizeHasAFloor) {
  BF_BLOB b("b", 0);
  EXPECT_EQ(b.GetSegmentSize(), 1024u);
  b.SetSegmentSize(100, false);
  EXPECT_EQ(b.GetSegmentSize(), 128u);
  b.SetSegmentSize(5000, false);
  EXPECT_EQ(b.GetSegmentSize(), 5000u);
}

// The three flags are dropped on both ways in, the constructor and a later SetFlags. The field
// here belongs to no table and still has to answer, as a null value.
TEST(BlobFieldTest, FlagsDropIndexedUniqueAndNullable) {
  BF_BLOB b("b", KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE | KNL_FIELD_NULLABLE);
  EXPECT_EQ(b.GetFlags() & (KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE | KNL_FIELD_NULLABLE), 0);
  EXPECT_TRUE(b.IsStored());
  b.SetFlags(KNL_FIELD_INDEXED, false);
  EXPECT_FALSE(b.IsIndexed());
  EXPECT_TRUE(b.IsNull());
}

// ---------------------------------------------------------------- offsets

class BlobOffsetTest : public ::testing::TestWithParam<bool> {};

// Each change is made to the field and to a plain vector, and the two are compared after the table
// is reopened. The 256-byte segments make most of the longer writes and reads cross segment
// borders.
TEST_P(BlobOffsetTest, ReadsAndWritesAtOffsetsMatchAModel) {
  Env env;
  const bool compressed = GetParam();
  TableOf<> t(env, kTableID, [compressed](TableOf<>& t) {
    auto& b = t.Add<BF_BLOB>("b", 0);
    b.SetSegmentSize(256, false);
    if (compressed) b.SetFlags(KNL_FIELD_COMPRESSED, false);
  });
  auto& b = t.Field<BF_BLOB>(0);
  Bytes model = Sample(5000, 1);
  b.WriteData(model.data(), 5000, 0);
  struct Write {
    uint32_t offset;
    uint32_t n;
  };
  uint32_t seed = 10;
  // From 5000 bytes, the first write stays inside, the second runs past the end to 5090, the third
  // starts exactly at the end and makes 5097, the fourth crosses many segments and the last
  // changes a single byte. No offset is 0, because that would replace the whole value.
  for (const Write& w : {Write{1000, 200}, Write{4990, 100}, Write{5090, 7}, Write{300, 2000}, Write{1, 1}}) {
    Bytes part = Sample(w.n, seed++);
    b.WriteData(part.data(), w.n, w.offset);
    // The model grows only when a write passes its end. None of the offsets lies beyond the
    // current end, so no gap has to be filled.
    if (model.size() < w.offset + w.n) model.resize(w.offset + w.n);
    std::copy(part.begin(), part.end(), model.begin() + w.offset);
  }
  EXPECT_EQ(b.GetDataSize(), model.size());
  t->AddRecord(true);
  t.Reopen();
  auto& again = t.Field<BF_BLOB>(0);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(ReadAll(again), model);
  for (uint32_t offset : {0u, 1u, 999u, 4000u, 5096u}) {
    // The length is 1 + offset % 50, cut at the end of the value. Offset 999 reads 50 bytes;
    // offset 5096 would ask for 47 but gets 1, the last byte of 5097.
    Bytes part(std::min<size_t>(1 + offset % 50, model.size() - offset));
    ASSERT_EQ(again.ReadData(part.data(), static_cast<uint32_t>(part.size()), offset), part.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), model.begin() + offset)) << offset;
  }
  Bytes beyond(10);
  // Starts 5 bytes before the end and asks for 10. The read must fail as a whole rather than
  // return the 5 bytes that exist.
  EXPECT_EQ(ErrorCodeOf([&] { again.ReadData(beyond.data(), 10, static_cast<uint32_t>(model.size()) - 5); }),
            KNL_ERR_CHAIN_ENDED);
  // An offset equal to the length appends, as the write at 5090 did. One byte further would leave
  // a hole in the value and is refused.
  EXPECT_EQ(ErrorCodeOf([&] { again.WriteData(beyond.data(), 10, static_cast<uint32_t>(model.size()) + 1); }),
            KNL_ERR_CHAIN_ENDED);
  // The cut is compared with the same model, so it also shows that the two refused calls left the
  // value unchanged.
  again.SetLength(100);
  model.resize(100);
  EXPECT_EQ(ReadAll(again), model);
  // The 50 bytes gained must be zeros, not the old bytes 100 to 149 that the cut to 100 dropped.
  again.SetLength(150);
  model.resize(150, 0);
  EXPECT_EQ(ReadAll(again), model);
  EXPECT_TRUE(t->UpdateRecord(true));
  ExpectSound(again);
  // Offset 0 starts the value anew.
  again.WriteData("new", 3, 0);
  // Three bytes must remain of the 150, since a write at offset 0 does not merely overlay the
  // start.
  EXPECT_EQ(ReadAll(again), Bytes({'n', 'e', 'w'}));
  EXPECT_TRUE(t->UpdateRecord(true));
  ExpectSound(again);
}

INSTANTIATE_TEST_SUITE_P(Compression, BlobOffsetTest, ::testing::Bool());

// ---------------------------------------------------------------- compression switches

TEST(BlobCompressionTest, SwitchingRewritesTheStoredValues) {
  Env env;
  auto maker = [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); };
  TableOf<> t(env, kTableID, maker);
  auto& b = t.Field<BF_BLOB>(0);
  for (uint32_t i = 0; i < 6; ++i) {
    Bytes value = Sample(4000 + i, i);
    b.WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
    t->AddRecord(true);
  }
  // A deleted record leaves a gap in the record numbers that the rewrite has to pass over. The
  // loops below therefore leave out index 2, which is record 3.
  ASSERT_TRUE(t->GoToRecord(3));
  ASSERT_TRUE(t->DeleteRecord(true));
  KNL_BLOBFile* blob = b.GetBLOBFile();
  const uint32_t plainBlocks = blob->GetBlockCount();
  // The change of flag on an open table rewrites the stored chains within this call. The loop that
  // follows reads them without any update in between.
  b.SetFlags(KNL_FIELD_COMPRESSED, false);
  EXPECT_TRUE(b.IsCompressed());
  for (uint32_t i : {0u, 1u, 3u, 4u, 5u}) {
    ASSERT_TRUE(t->GoToRecord(i + 1));
    // GetDataSize gives the length of the value as its user sees it, while GetLength on the BLOB
    // file gives the length of the stored chain. The two differ under compression and must be
    // equal again once the flag is cleared.
    EXPECT_EQ(b.GetDataSize(), 4000 + i);
    EXPECT_EQ(ReadAll(b), Sample(4000 + i, i)) << i;
    // The stored chain is the deflate stream, much shorter.
    EXPECT_LT(blob->GetLength(b.GetFirstBlock()), 4000 + i);
  }
  ExpectSound(b);
  EXPECT_LT(blob->GetBlockCount(), plainBlocks);
  b.ClearFlags(KNL_FIELD_COMPRESSED, false);
  EXPECT_FALSE(b.IsCompressed());
  for (uint32_t i : {0u, 1u, 3u, 4u, 5u}) {
    ASSERT_TRUE(t->GoToRecord(i + 1));
    EXPECT_EQ(blob->GetLength(b.GetFirstBlock()), 4000 + i);
    EXPECT_EQ(ReadAll(b), Sample(4000 + i, i)) << i;
  }
  ExpectSound(b);
}

// A value the field made but no record holds yet is rewritten with the
// stored ones, so the record written with it afterwards reads it back.
TEST(BlobCompressionTest, AValueNotYetWrittenSwitchesToo) {
  // Runs both directions of the switch, each with an empty table and with one stored record.
  // Without records there is nothing in the table to rewrite, so the pending value has to be
  // handled on its own account.
  for (bool compressing : {true, false}) {
    for (bool withRecords : {false, true}) {
      SCOPED_TRACE(std::string(compressing ? "compressing" : "expanding") + (withRecords ? ", records" : ""));
      Env env;
      TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
      auto& b = t.Field<BF_BLOB>(0);
      if (!compressing) b.SetFlags(KNL_FIELD_COMPRESSED, false);
      const Bytes stored = Sample(3000, 1);
      if (withRecords) {
        b.WriteData(stored.data(), static_cast<uint32_t>(stored.size()), 0);
        t->AddRecord(true);
      }
      const Bytes pending = Sample(5000, 2);
      // This value is written after the record was added, so its chain is named only by the field
      // when the flag changes. A switch that walked only the records would leave these bytes in
      // the old form.
      b.WriteData(pending.data(), static_cast<uint32_t>(pending.size()), 0);
      if (compressing) {
        b.SetFlags(KNL_FIELD_COMPRESSED, false);
      } else {
        b.ClearFlags(KNL_FIELD_COMPRESSED, false);
      }
      EXPECT_EQ(ReadAll(b), pending);
      // The number is 1 in the empty table and 2 when a record was stored before, hence the use of
      // the returned ID.
      const uint32_t recID = t->AddRecord(true);
      if (withRecords) {
        ASSERT_TRUE(t->GoToRecord(1));
        EXPECT_EQ(ReadAll(b), stored);
      }
      ASSERT_TRUE(t->GoToRecord(recID));
      EXPECT_EQ(ReadAll(b), pending);
      ExpectSound(b);
    }
  }
}

TEST(BlobCompressionTest, AFieldLoadedCompressedIsNotCompressedAgain) {
  Env env;
  // The maker sets the flag as a schema load would, before the table opens.
  auto maker = [](TableOf<>& t) {
    auto& b = t.Add<BF_BLOB>("b", 0);
    b.SetFlags(KNL_FIELD_COMPRESSED, false);
  };
  TableOf<> t(env, kTableID, maker);
  Bytes value = Sample(20000, 3);
  t.Field<BF_BLOB>(0).WriteData(value.data(), 20000, 0);
  t->AddRecord(true);
  // If opening the table took the flag for a change and deflated the stored stream again, ReadAll
  // would no longer give the value. Three rounds also catch an error that builds up with each
  // reopen.
  for (int round = 0; round < 3; ++round) {
    t.Reopen();
    ASSERT_TRUE(t->GoToRecord(1));
    EXPECT_EQ(ReadAll(t.Field<BF_BLOB>(0)), value) << round;
  }
  // A field made with the bit has its compressor at once.
  BF_BLOB made("d", KNL_FIELD_COMPRESSED);
  EXPECT_TRUE(made.IsCompressed());
}

// ---------------------------------------------------------------- chains

TEST(BlobChainTest, ReplacedEmptiedAndDeletedValuesLeaveNoOrphans) {
  for (bool compressed : {false, true}) {
    Env env;
    TableOf<> t(env, kTableID, [compressed](TableOf<>& t) {
      auto& b = t.Add<BF_BLOB>("b", 0);
      b.SetSegmentSize(128, false);
      if (compressed) b.SetFlags(KNL_FIELD_COMPRESSED, false);
    });
    auto& b = t.Field<BF_BLOB>(0);
    std::mt19937 random(77);
    std::vector<Bytes> model(20);
    for (uint32_t i = 0; i < 20; ++i) {
      // C++ leaves the order of the two random() calls open, so lengths and seeds may differ
      // between compilers. The model keeps the bytes themselves and is right in either case. A
      // length of 0 is possible, so some records may start empty.
      model[i] = Sample(random() % 3000, random());
      b.WriteData(model[i].data(), static_cast<uint32_t>(model[i].size()), 0);
      t->AddRecord(true);
    }
    for (int step = 0; step < 300; ++step) {
      const uint32_t r = 1 + random() % 20;
      ASSERT_TRUE(t->GoToRecord(r));
      switch (random() % 5) {
        case 0:  // replaced, twice before the update
          model[r - 1] = Sample(random() % 3000, random());
          // This one-byte value is replaced before any update, so no record ever takes its chain.
          // The field itself has to free it.
          b.WriteData("x", 1, 0);
          b.WriteData(model[r - 1].data(), static_cast<uint32_t>(model[r - 1].size()), 0);
          break;
        case 1:  // emptied
          model[r - 1].clear();
          b.SetNull();
          break;
        case 2: {  // grown at its end
          Bytes tail = Sample(1 + random() % 500, random());
          if (model[r - 1].empty()) {
            b.WriteData(tail.data(), static_cast<uint32_t>(tail.size()), 0);
          } else {
            // An offset equal to the length appends to the value in place, unlike offset 0, which
            // starts a new one.
            b.WriteData(tail.data(), static_cast<uint32_t>(tail.size()), static_cast<uint32_t>(model[r - 1].size()));
          }
          model[r - 1].insert(model[r - 1].end(), tail.begin(), tail.end());
          break;
        }
        case 3: {  // copied from another record
          const uint32_t from = 1 + random() % 20;
          // A second field reads record from, so that b and the table stay on record r. CopyFrom
          // then has to give b a chain of its own. Since from may equal r, copying a record's
          // value onto itself is covered too.
          BF_BLOB other(nullptr, 0);
          other.CloneFrom(&b, nullptr);
          other.ReadRecord(from, nullptr);
          b.CopyFrom(&other);
          model[r - 1] = model[from - 1];
          break;
        }
        default:  // marked and written again
          if (!model[r - 1].empty()) {
            // The bytes are read out before the chain is marked as deleted. The same bytes then go
            // into a new value, so the record reads as before and the model needs no change.
            Bytes keep = ReadAll(b);
            b.MarkDeleted();
            b.WriteData(keep.data(), static_cast<uint32_t>(keep.size()), 0);
          }
          break;
      }
      ASSERT_TRUE(t->UpdateRecord(true));
    }
    t.Reopen();
    auto& again = t.Field<BF_BLOB>(0);
    for (uint32_t r = 1; r <= 20; ++r) {
      ASSERT_TRUE(t->GoToRecord(r));
      ASSERT_EQ(ReadAll(again), model[r - 1]) << "record " << r << " compressed " << compressed;
    }
    ExpectSound(again);
    // Deleting every record frees every block: the chains that the disk
    // still points at go once the records' deletion is flushed.
    while (t->GetRecordCount()) {
      ASSERT_TRUE(t->FirstRecord());
      ASSERT_TRUE(t->DeleteRecord(true));
    }
    // Chains of deleted records may still be waiting for the flush at this point, and the
    // diagnosis must not take them for orphans. Only after the flush is the count of blocks
    // expected to be 0.
    ExpectSound(again);
    env.Db()->Flush();
    EXPECT_EQ(again.GetBLOBFile()->GetBlockCount(), 0u) << compressed;
    ExpectSound(again);
  }
}

TEST(BlobChainTest, RewrittenValuesReuseTheFreedBlocks) {
  for (bool compressed : {false, true}) {
    Env env;
    TableOf<> t(env, kTableID, [compressed](TableOf<>& t) {
      auto& b = t.Add<BF_BLOB>("b", 0);
      if (compressed) b.SetFlags(KNL_FIELD_COMPRESSED, false);
    });
    auto& b = t.Field<BF_BLOB>(0);
    Bytes value = Sample(4000, 2);
    b.WriteData(value.data(), 4000, 0);
    t->AddRecord(true);
    // The cost of one value in blocks, taken as the unit for the limit below, so the test needs no
    // knowledge of how many segments 4000 bytes take with or without compression.
    const uint32_t blocks = b.GetBLOBFile()->GetBlockCount();
    for (uint32_t round = 0; round < 50; ++round) {
      Bytes next = Sample(4000, round);
      // The added record stays current, so all 50 rounds rewrite this one record. If freed blocks
      // were not used again, the file would grow by about one value per round.
      b.WriteData(next.data(), 4000, 0);
      ASSERT_TRUE(t->UpdateRecord(true));
    }
    // Twice the blocks of one value at most: a new chain is made before the
    // old one is freed, and the freed blocks serve the next.
    EXPECT_LE(b.GetBLOBFile()->GetBlockCount(), 2 * blocks) << compressed;
    ExpectSound(b);
  }
}

// Copies record 1 into record 2 through a second field, deletes record 1 and reads record 2. If
// both records named one chain, the deletion would take the bytes of the copy with it.
TEST(BlobChainTest, CopiesBetweenRecordsHaveChainsOfTheirOwn) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  Bytes value = Sample(5000, 5);
  b.WriteData(value.data(), 5000, 0);
  t->AddRecord(true);
  // The clone gets its name and settings from CloneFrom and is then pointed at record 1 by
  // ReadRecord, so b can receive a value from a field other than itself.
  BF_BLOB clone(nullptr, 0);
  clone.CloneFrom(&b, nullptr);
  clone.ReadRecord(1, nullptr);
  b.CopyFrom(&clone);
  EXPECT_NE(b.GetFirstBlock(), clone.GetFirstBlock());
  t->AddRecord(true);
  ASSERT_TRUE(t->GoToRecord(1));
  ASSERT_TRUE(t->DeleteRecord(true));
  ASSERT_TRUE(t->GoToRecord(2));
  EXPECT_EQ(ReadAll(b), value);
  ExpectSound(b);
}

// A block number that reaches a record from elsewhere (given raw, or left in
// the buffer from the record added before) never makes two records share a
// chain: the record gets a copy, and a change at an offset never reaches the
// chain the number came from.
TEST(BlobChainTest, BlockNumbersOfOtherValuesAreCopied) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Env env;
    TableOf<> t(env, kTableID, [compressed](TableOf<>& t) {
      auto& b = t.Add<BF_BLOB>("b", 0);
      if (compressed) b.SetFlags(KNL_FIELD_COMPRESSED, false);
    });
    auto& b = t.Field<BF_BLOB>(0);
    const Bytes one = Sample(3000, 1);
    const Bytes two = Sample(2000, 2);
    b.WriteData(one.data(), 3000, 0);
    t->AddRecord(true);
    t->AddRecord(true);  // the buffer still names record 1's chain
    b.WriteData(two.data(), 2000, 0);
    t->AddRecord(true);
    ASSERT_TRUE(t->GoToRecord(1));
    // Takes the block number of record 1 for planting in the buffer of record 3 below.
    const uint32_t first = b.GetFirstBlock();
    ASSERT_TRUE(t->GoToRecord(3));
    b.SetRawValue(&first);
    // The buffer now names record 1's chain, and a write at an offset normally changes a chain in
    // place. The field has to notice that the chain is not its own and copy it first: record 3
    // ends as value one with byte 10 changed, and record 1 keeps its byte.
    b.WriteData("Z", 1, 10);
    ASSERT_TRUE(t->UpdateRecord(true));
    Bytes changed = one;
    changed[10] = 'Z';
    ASSERT_TRUE(t->GoToRecord(1));
    EXPECT_EQ(ReadAll(b), one);
    // Once record 1 is gone, its chain may be freed. Records 2 and 3 still have to read correctly,
    // which proves that neither depended on it.
    ASSERT_TRUE(t->DeleteRecord(true));
    ASSERT_TRUE(t->GoToRecord(2));
    EXPECT_EQ(ReadAll(b), one);
    ASSERT_TRUE(t->GoToRecord(3));
    EXPECT_EQ(ReadAll(b), changed);
    ExpectSound(b);
  }
}

// A value the field made and no record took is freed when the field makes
// the next one, also after the buffer showed other records; one made before
// the table was cleared is never freed in the new file.
TEST(BlobChainTest, UnwrittenValuesAreFreedOnceAndOnlyInTheirFile) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  const Bytes big = Sample(5000, 3);
  for (int i = 0; i < 3; ++i) {
    b.WriteData(big.data(), 5000, 0);
    t->AddRecord(true);
  }
  // No record takes this 3000-byte value, because the move to record 1 puts another value in the
  // buffer. The field has to remember the chain and free it when it makes the value "abc".
  b.WriteData(big.data(), 3000, 0);
  ASSERT_TRUE(t->GoToRecord(1));
  b.WriteData("abc", 3, 0);
  ASSERT_TRUE(t->UpdateRecord(true));
  ExpectSound(b);
  b.WriteData(big.data(), 4000, 0);  // not written into any record
  // Clearing the table starts a new BLOB file, in which the block number of the pending value
  // means nothing or belongs to someone else. The first write below is where a remembered number
  // would do harm, by freeing a block of the new file.
  t->Clear();
  for (int i = 0; i < 5; ++i) {
    b.WriteData("abc", 3, 0);
    t->AddRecord(true);
  }
  EXPECT_EQ(t->GetRecordCount(), 5u);
  ExpectSound(b);
}

// The text of a BLOB value is its hexadecimal form, and SetString reads that
// text back into the bytes: it never takes the text for a block number.
TEST(BlobChainTest, TextOfAValueReadsBackIntoTheSameBytes) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  Bytes value = Sample(2500, 9);
  b.WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
  t->AddRecord(true);
  b.WriteData("other", 5, 0);
  t->AddRecord(true);

  std::unique_ptr<KNL_String> text(b.GetString());
  ASSERT_TRUE(text);
  // The five bytes of "other" as pairs of hexadecimal digits with a space between them. The added
  // record is still in the buffer, so no move is needed to read it.
  EXPECT_STREQ(text->c_str(), "6F 74 68 65 72");
  ASSERT_TRUE(t->GoToRecord(1));
  std::unique_ptr<KNL_String> first(b.GetString());
  ASSERT_TRUE(first);
  ASSERT_TRUE(t->GoToRecord(2));
  b.SetString(first->c_str());
  ASSERT_TRUE(t->UpdateRecord(true));
  ASSERT_TRUE(t->GoToRecord(2));
  EXPECT_EQ(ReadAll(b), value);
  // Taken as a number, this text could name a block of another value. It is also the start of a
  // byte with its second digit lacking, so it gives no bytes at all.
  b.SetString("2");  // no pair of digits: an empty value
  EXPECT_EQ(b.GetDataSize(), 0u);
  ASSERT_TRUE(t->UpdateRecord(true));
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(ReadAll(b), value) << "the first record's chain is untouched";
  ExpectSound(b);
}

// A record refused by a unique field, or by any other failure, frees the
// BLOB and Text values made for it: no orphan segments, and the stored
// records keep their values.
class RefusedRecordTest : public ::testing::TestWithParam<bool> {};

// Each refused record carries a new BLOB and a new Text, and both fields are diagnosed right after
// the refusal. The table has two such fields because both have to clean up when a third one causes
// the failure.
TEST_P(RefusedRecordTest, FreesTheValuesItCarried) {
  const bool compressed = GetParam();
  Env env;
  TableOf<> t(env, kTableID, [&](TableOf<>& t) {
    auto& b = t.Add<BF_BLOB>("b", 0);
    auto& x = t.Add<BF_TEXT>("x", KNL_FIELD_INDEXED);
    if (compressed) {
      b.SetFlags(KNL_FIELD_COMPRESSED, false);
      x.SetFlags(KNL_FIELD_COMPRESSED, false);
    }
    t.Add<BF_LONG>("u", KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE);
  });
  auto& b = t.Field<BF_BLOB>(0);
  auto& x = t.Field<BF_TEXT>(1);
  auto& u = t.Field<BF_LONG>(2);
  const Bytes kept = Sample(2500, 1);
  // Fills all three fields, since the order of the Add calls makes b, x and u fields 0, 1 and 2.
  // The unique number decides whether the record is accepted: 1 and 2 are taken after the first
  // loop.
  auto set = [&](const Bytes& bytes, const std::string& text, int32_t unique) {
    b.WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    x.SetString(text.c_str());
    u.SetValue(unique);
  };
  for (int32_t i = 1; i <= 2; ++i) {
    set(kept, "kept " + std::to_string(i), i);
    t->AddRecord(true);
  }
  // Refused adds, with and without the unique check asked for.
  for (bool check : {true, false}) {
    set(Sample(4000, 2), std::string(3000, 'r'), 1);
    EXPECT_EQ(ErrorCodeOf([&] { t->AddRecord(check); }), KNL_ERR_UNIQUE) << check;
    // Being null shows that the fields have also let go of the block numbers. A number kept after
    // its chain was freed could later lead to blocks of another value.
    EXPECT_TRUE(b.IsNull());
    EXPECT_TRUE(x.IsNull());
    ExpectSound(b);
    ExpectSound(x);
  }
  // A refused update.
  ASSERT_TRUE(t->GoToRecord(2));
  set(Sample(4000, 3), std::string(3000, 'q'), 1);
  // Record 2 asks for the number 1, which record 1 holds. The new chains must go while the old
  // ones stay, so the loop below still finds the first values in both records.
  EXPECT_EQ(ErrorCodeOf([&] { t->UpdateRecord(true); }), KNL_ERR_UNIQUE);
  ExpectSound(b);
  ExpectSound(x);
  EXPECT_EQ(t->GetRecordCount(), 2u);
  for (uint32_t r = 1; r <= 2; ++r) {
    ASSERT_TRUE(t->GoToRecord(r));
    EXPECT_EQ(ReadAll(b), kept) << r;
    EXPECT_EQ(x.GetText(), "kept " + std::to_string(r));
  }
  // The field makes values again afterwards.
  set(Sample(100, 4), "new", 3);
  // The refused adds used up no record number, so the next record is the third.
  EXPECT_EQ(t->AddRecord(true), 3u);
  EXPECT_EQ(ReadAll(b), Sample(100, 4));
  ExpectSound(b);
  ExpectSound(x);
}

INSTANTIATE_TEST_SUITE_P(Compression, RefusedRecordTest, ::testing::Bool());

using testsupport::FailingLong;

TEST(RefusedRecordTest, AFailingWriteOfAnotherFieldFreesTheValuesToo) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) {
    t.Add<FailingLong>("f", 0);
    t.Add<BF_BLOB>("b", 0);
    t.Add<BF_TEXT>("x", 0);
  });
  auto& f = t.Field<FailingLong>(0);
  auto& b = t.Field<BF_BLOB>(1);
  auto& x = t.Field<BF_TEXT>(2);
  b.WriteData("kept", 4, 0);
  t->AddRecord(true);
  // The failure is switched on only after record 1 is stored, so there is a good value to protect.
  // It is switched off again before that value is read.
  f.fail = true;
  for (bool add : {true, false}) {
    if (!add) {
      ASSERT_TRUE(t->GoToRecord(1));
    }
    const Bytes bytes = Sample(3000, 5);
    b.WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    x.SetString(std::string(2000, 't').c_str());
    // The update gets a new number in f, so that it has something of this field to write and the
    // failure can occur.
    if (!add) f.SetValue(9);
    // The casts to void give both arms of the conditional the same type, as the two calls return
    // different ones.
    EXPECT_EQ(ErrorCodeOf([&] { add ? (void)t->AddRecord(true) : (void)t->UpdateRecord(true); }), KNL_ERR_DATAFILE);
    ExpectSound(b);
    ExpectSound(x);
  }
  f.fail = false;
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(ReadAll(b), Bytes({'k', 'e', 'p', 't'}));
}

TEST(BlobChainTest, UnfreedChainsAreReportedAsOrphans) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  b.WriteData("abc", 3, 0);
  t->AddRecord(true);
  // A chain that no record holds.
  KNL_BLOBFile* blob = b.GetBLOBFile();
  blob->Open();
  // The 0 in third place names no existing chain, so a new one is made. Its first block is stored
  // in no record. Four bytes fit in one segment, which explains the 1 in the expected message.
  blob->Write("lost", 4, 0, 0);
  blob->Close();
  bool sound = true;
  std::string report = Findings(b, &sound);
  EXPECT_FALSE(sound);
  EXPECT_NE(report.find("(!) Minor problem: exists 1 orphan segments.(indicate mistake in algorithm.)\n"),
            std::string::npos)
      << report;
}

TEST(BlobChainTest, EmptyTableWithBlocksIsReported) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  // The BLOB file comes with a first value; its record goes again.
  b.WriteData("first", 5, 0);
  t->AddRecord(true);
  ASSERT_TRUE(t->DeleteRecord(true));
  KNL_BLOBFile* blob = b.GetBLOBFile();
  blob->Open();
  blob->Write("stray", 5, 0, 0);
  blob->Close();
  KNL_String report;
  // The record count is 0 here, yet the file holds the chain of "stray", which no record will ever
  // lead to.
  EXPECT_FALSE(b.DiagnoseEmptyTable(&report, true));
  EXPECT_NE(std::string(report.c_str()).find("(!) Table is empty but BLOB file is not.\n"), std::string::npos);
}

// ---------------------------------------------------------------- the database's BLOB file

std::map<std::string, std::string> FilesIn(const std::filesystem::path& folder) {
  // Maps each file name to its whole content. Comparing two such maps shows files that were added,
  // removed or changed, all in one check.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The tests fetch these fields by position, so the order matters: 0 is the BLOB, 1 the Text and 2
// the number.
void BlobTextAndNumber(TableOf<>& t) {
  t.Add<BF_BLOB>("b", 0);
  t.Add<BF_TEXT>("x", KNL_FIELD_INDEXED);
  t.Add<BF_LONG>("n", 0);
}

// A database that keeps its BLOB values in a file of their own (mode 4) makes
// that file with the first value, not when a field is attached or opened.
TEST(BlobFileTest, TheSeparateBLOBFileComesWithTheFirstValue) {
  Env env;
  const std::string blb = env.Path() + ".blb";
  TableOf<> t(env, kTableID, BlobTextAndNumber);
  t.Field<BF_LONG>(2).SetValue(7);
  // Only the number is set, so the record is added with null BLOB and Text values, and these alone
  // must not bring the file into being.
  t->AddRecord(true);
  EXPECT_FALSE(std::filesystem::exists(blb));
  t.Reopen();
  EXPECT_FALSE(std::filesystem::exists(blb));
  auto& b = t.Field<BF_BLOB>(0);
  auto& x = t.Field<BF_TEXT>(1);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.GetDataSize(), 0u);
  EXPECT_EQ(x.GetText(), "");
  // The search for null values has to work while there is no BLOB file to look into.
  EXPECT_EQ(Members(b.FindNulls()), Ids{1});
  ExpectSound(b);
  b.WriteData("first", 5, 0);
  ASSERT_TRUE(t->UpdateRecord(true));
  EXPECT_TRUE(std::filesystem::exists(blb));
  // The buffer still names the chain of "first". Without blanking it, the new record would get a
  // copy of that value along with its text.
  t->SetBlank();
  x.SetString("text");
  t->AddRecord(true);
  t.Reopen();
  auto& b2 = t.Field<BF_BLOB>(0);
  auto& x2 = t.Field<BF_TEXT>(1);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(ReadAll(b2), Bytes({'f', 'i', 'r', 's', 't'}));
  ASSERT_TRUE(t->GoToRecord(2));
  EXPECT_EQ(x2.GetText(), "text");
  EXPECT_EQ(Members(x2.FindRangeByText("text", true, "text", true)), Ids{2});
  ExpectSound(b2);
  ExpectSound(x2);
}

// A read-only database without its BLOB file opens its tables, reads empty
// values and makes no file.
TEST(BlobFileTest, AReadOnlyDataBaseWithoutBLOBFileReadsEmptyValues) {
  Env env;
  {
    TableOf<> t(env, kTableID, BlobTextAndNumber);
    for (int32_t n : {7, 8}) {
      t.Field<BF_LONG>(2).SetValue(n);
      t->AddRecord(true);
    }
  }
  env.Close();
  // These three are the files of a database that has never stored a BLOB value. Taking away the
  // write permission, after the database is closed, is what makes the next opening read-only.
  for (const char* ext : {".hdb", ".dat", ".ind"}) {
    std::filesystem::permissions(env.Path() + ext, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
  }
  // Taken between closing and opening again, so the comparison at the end covers opening the
  // tables, searching, the refused write and closing.
  const auto before = FilesIn(env.Dir().Path());
  env.Reopen();
  ASSERT_TRUE(env.Db()->IsReadOnly());
  {
    TableOf<> t(env, kTableID, BlobTextAndNumber);
    auto& b = t.Field<BF_BLOB>(0);
    auto& x = t.Field<BF_TEXT>(1);
    EXPECT_EQ(t->GetRecordCount(), 2u);
    for (uint32_t r : {1u, 2u}) {
      ASSERT_TRUE(t->GoToRecord(r));
      EXPECT_EQ(t.Field<BF_LONG>(2).GetValue(), static_cast<int32_t>(r + 6));
      EXPECT_TRUE(b.IsNull());
      EXPECT_EQ(ReadAll(b), Bytes{});
      EXPECT_EQ(x.GetText(), "");
      std::unique_ptr<KNL_String> text(x.GetString());
      // For an empty text GetString returns a null pointer, while GetText returns an empty string.
      // Callers of GetString have to test the result.
      EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(Members(b.FindNulls()), (Ids{1, 2}));
    // Empty texts have their place in the index, so a range from "" to "" finds both records.
    EXPECT_EQ(Members(x.FindRangeByText("", true, "", true)), (Ids{1, 2}));
    EXPECT_EQ(ErrorCodeOf([&] { b.WriteData("v", 1, 0); }), 5);
    // The refused write must leave the field without a value, not with one that was half made.
    EXPECT_TRUE(b.IsNull());
  }
  env.Close();
  EXPECT_EQ(FilesIn(env.Dir().Path()), before);
}

TEST(BlobFieldTest, CopiesAndTextForms) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) {
    t.Add<BF_BLOB>("b", 0);
    t.Add<BF_LONG>("l", 0);
    t.Add<BF_TEXT>("x", 0);
  });
  auto& b = t.Field<BF_BLOB>(0);
  auto& l = t.Field<BF_LONG>(1);
  auto& x = t.Field<BF_TEXT>(2);
  l.SetValue(-42);
  // A BLOB takes the text of another kind of field, here the three characters of -42, and not the
  // four bytes of the number.
  b.CopyFrom(&l);
  EXPECT_EQ(ReadAll(b), Bytes({'-', '4', '2'}));
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  b.WriteData(bytes, 3, 0);
  std::unique_ptr<KNL_String> text(b.GetString());
  EXPECT_STREQ(text->c_str(), "0A FF 00");
  text.reset(b.GetDumpString(2));
  // The argument 2 gives two tabs on the closing line and one more in front of the bytes.
  // SetFromDumpString below has to skip this white space.
  EXPECT_STREQ(text->c_str(), "\n\t\t\t0A FF 00\n\t\t");
  BF_BLOB back("c", 0);
  back.CloneFrom(&b, nullptr);
  back.SetFromDumpString(text->c_str());
  EXPECT_EQ(ReadAll(back), Bytes(bytes, bytes + 3));
  x.CopyFrom(&b);
  // The length 3 is given because the string holds a zero byte, at which a construction from the
  // bare literal would stop. The copy into a Text field must not stop there either.
  EXPECT_EQ(x.GetText(), std::string("\x0A\xFF\x00", 3));
  b.SetNull();
  x.CopyFrom(&b);
  EXPECT_TRUE(x.IsNull());
  EXPECT_EQ(b.GetString(), nullptr);
  // A BLOB gives numbers nothing.
  l.CopyFrom(&back);
  // The field held -42 before, so 0 shows that the copy set it and did not just leave it alone.
  EXPECT_EQ(l.GetValue(), 0);
  t->AddRecord(true);
  EXPECT_EQ(Members(b.FindNulls()), Ids{1});
}

TEST(BlobFieldTest, ReadAndSizeFailuresAreReported) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_BLOB>("b", 0); });
  auto& b = t.Field<BF_BLOB>(0);
  b.WriteData("abcdef", 6, 0);
  t->AddRecord(true);
  // A block number the BLOB file does not hold.
  const uint32_t wrong = 5000;
  b.SetRawValue(&wrong);
  char out[6];
  // Only the fact of an error counts in these two checks, whatever its code. The reads below then
  // show that the failures did no lasting damage: with the right block number the value is whole
  // again.
  EXPECT_NE(ErrorCodeOf([&] { b.ReadData(out, 6, 0); }), 0);
  EXPECT_NE(ErrorCodeOf([&] { b.GetDataSize(); }), 0);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(b.ReadData(out, 6, 0), 6u);
  EXPECT_EQ(std::string(out, 6), "abcdef");
}

// A stored length that the value's chain cannot hold is damage: sizes, reads
// and texts of the value fail before any buffer is sized from it, with 307
// for a value length beyond the BLOB file's blocks and 38 for an
// uncompressed length that the compressed chain cannot give.
struct LengthDamage {
  bool text;
  bool compressed;
  uint32_t word;  // offset in the first block's header: 16 length, 20 uncompressed length
  int32_t code;
};

class BlobLengthDamageTest : public ::testing::TestWithParam<LengthDamage> {};

TEST_P(BlobLengthDamageTest, ALengthBeyondTheChainIsAnError) {
  const LengthDamage damage = GetParam();
  Env env;
  TableOf<> t(env, kTableID, [&](TableOf<>& t) {
    // Both kinds of field are handled through the BLOB base, so one body serves Text and BLOB
    // cases alike.
    BF_BLOB& field = damage.text ? t.Add<BF_TEXT>("x", 0) : t.Add<BF_BLOB>("b", 0);
    if (damage.compressed) field.SetFlags(KNL_FIELD_COMPRESSED, false);
  });
  const std::string text(3000, 'q');
  t.Field<BF_BLOB>(0).WriteData(text.data(), static_cast<uint32_t>(text.size()), 0);
  t->AddRecord(true);
  KNL_BLOBFile* file = t.Field<BF_BLOB>(0).GetBLOBFile();
  ASSERT_NE(file, nullptr);
  // The host and the two IDs are read while the field's file object is at hand. Rewrite needs them
  // later to find the bytes of the BLOB file again.
  KNL_DataFile* host = file->GetHost();
  const uint32_t first = file->GetFirstID();
  const uint32_t second = file->GetSecondID();
  t.Remake();
  env.Rewrite(host, first, second, [&](KNL_FileStream& f) {
    // In little-endian order these bytes read 0x9E9F0000, or 2,661,220,352. This is far more than
    // the chain of a 3000-byte value can give, and it would be negative if taken as a signed
    // 32-bit number.
    const uint8_t huge[4] = {0x00, 0x00, 0x9F, 0x9E};  // 2.66 GB
    // The table has a single value, so its first block follows directly on the header area, and
    // the damaged word lies at its offset within that block's header.
    f.SetPosition(KNL_BLOB_HEADER_AREA + damage.word);
    f.Write(huge, 4);
  });
  t.Remake();
  auto& field = t.Field<BF_BLOB>(0);
  ASSERT_TRUE(t->GoToRecord(1));
  char out[16];
  EXPECT_EQ(ErrorCodeOf([&] { field.GetDataSize(); }), damage.code);
  EXPECT_EQ(ErrorCodeOf([&] { field.ReadData(out, sizeof out, 0); }), damage.code);
  // The delete matters only if the call wrongly succeeds: the string would then be freed instead
  // of leaking.
  EXPECT_EQ(ErrorCodeOf([&] { delete field.GetString(); }), damage.code);
  // A new value replaces the damaged one.
  field.WriteData("fine", 4, 0);
  ASSERT_TRUE(t->UpdateRecord(true));
  EXPECT_EQ(ReadAll(field), Bytes({'f', 'i', 'n', 'e'}));
}

// Offset 20 is tried only with compression, because only there does the uncompressed length count.
INSTANTIATE_TEST_SUITE_P(Words, BlobLengthDamageTest,
                         ::testing::Values(LengthDamage{false, false, 16, KNL_ERR_ASSERT},
                                           LengthDamage{true, false, 16, KNL_ERR_ASSERT},
                                           LengthDamage{false, true, 16, KNL_ERR_ASSERT},
                                           LengthDamage{false, true, 20, KNL_ERR_CHAIN_ENDED},
                                           LengthDamage{true, true, 20, KNL_ERR_CHAIN_ENDED}));

TEST(PictureFieldTest, HeaderNumbersFollowTheBLOBContainer) {
  // Mode 2 keeps the BLOB file in the big-endian data file; mode 4 makes a
  // BLOB file of its own, which is little-endian.
  for (int32_t mode : {2, 4}) {
    testsupport::TempDir dir;
    // The test sets up the cache and the kernel itself, since it chooses the database mode. The
    // inner block ends first, so the table and the database are gone before the kernel and then
    // the cache are shut down.
    KNL_Cache::Init(8u << 20);
    InitKernel();
    {
      tabletest::TestDataBase db;
      const std::string path = dir.File("pictures");
      db.Create(path.c_str(), 4096, mode, kBig);
      KNL_IndexedTable table(&db, 1, KNL_TABLE_KIND_DATA);
      BF_Picture p("p", 0);
      p.AttachToTable(&table, true, true);
      table.Open();
      const uint8_t data[] = {1, 2, 3};
      p.SetPictureData(data, 3, 7);
      uint8_t head[8];
      p.ReadData(head, 8, 0);
      // The value starts with two 32-bit numbers, the kind and the length of the data. The kind 7
      // is stored as 00 00 00 07 in mode 2 and as 07 00 00 00 in mode 4.
      EXPECT_EQ(Get32(head, mode == 2), 7u) << mode;
      EXPECT_EQ(Get32(head + 4, mode == 2), 3u) << mode;
      uint32_t length = 0;
      uint16_t kind = 0;
      std::unique_ptr<uint8_t[]> back(p.GetPictureData(&length, &kind));
      EXPECT_EQ(kind, 7);
      EXPECT_EQ(length, 3u);
      table.Close();
    }
    ShutdownKernel();
    KNL_Cache::Shutdown();
  }
}

// ---------------------------------------------------------------- Text

TEST(TextFieldTest, BigEndianStoresMacRomanAndReturnsWindowsLatin1) {
  for (uint32_t order : {kLittle, kBig}) {
    Env env(order);
    TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_TEXT>("x", 0); });
    auto& x = t.Field<BF_TEXT>(0);
    x.SetString("caf\xE9");
    t->AddRecord(true);
    KNL_BLOBFile* blob = x.GetBLOBFile();
    // Reads the stored bytes straight from the BLOB file, past the conversion that the field
    // makes. The accented letter is the fourth byte: 0xE9 in Windows Latin-1 and 0x8E in Mac OS
    // Roman.
    blob->Open();
    uint8_t raw[4] = {};
    blob->Read(raw, 4, x.GetFirstBlock(), 0);
    blob->Close();
    EXPECT_EQ(raw[3], order == kBig ? 0x8E : 0xE9) << order;
    t.Reopen();
    ASSERT_TRUE(t->GoToRecord(1));
    auto& again = t.Field<BF_TEXT>(0);
    EXPECT_EQ(again.GetText(), "caf\xE9") << order;
    char part[3] = {};
    // A read in the middle of the text must be converted as well, not only a read of the whole.
    EXPECT_EQ(again.ReadData(part, 2, 2), 2u);
    EXPECT_EQ(std::string(part, 2), "f\xE9");
    std::unique_ptr<KNL_String> text(again.GetString(3));
    EXPECT_STREQ(text->c_str(), "caf");
  }
}

TEST(TextFieldTest, IndexedWithoutWordsIndexesTheWholeText) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_TEXT>("x", KNL_FIELD_INDEXED); });
  auto& x = t.Field<BF_TEXT>(0);
  EXPECT_TRUE(x.IsIndexed());
  EXPECT_FALSE(x.IsByWords());
  ASSERT_NE(x.GetIndex(), nullptr);
  for (const char* text : {"red green", "green", "", "greenery"}) {
    x.SetString(text);
    t->AddRecord(true);
  }
  // The last argument decides how the upper end is taken: true asks for exactly this text, false
  // for texts that begin with it. "red green" is found by neither, because without word indexing
  // its key starts with "red".
  EXPECT_EQ(Members(x.FindRangeByText("green", true, "green", true)), Ids{2});
  EXPECT_EQ(Members(x.FindRangeByText("green", true, "green", false)), (Ids{2, 4}));
  EXPECT_EQ(Members(x.FindRangeByText("", true, "", true)), Ids{3});
  EXPECT_EQ(x.GetIndex()->GetKeyCount(), 4u);
  // Begins-with on a Text field ends its range with 0xFF.
  x.SetString("green\xF0");
  t->AddRecord(true);
  EXPECT_EQ(Members(x.FindRangeByText("green", true, "green", false)), (Ids{2, 4, 5}));
}

TEST(TextFieldTest, UniqueTextsCompareWholeTexts) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_TEXT>("x", KNL_FIELD_UNIQUE); });
  auto& x = t.Field<BF_TEXT>(0);
  // The texts below differ only in their 301st character. If uniqueness were judged by a shortened
  // key, the second text would be refused as a copy of the first.
  const std::string head(300, 'q');
  x.SetString((head + "1").c_str());
  t->AddRecord(true);
  x.SetString((head + "2").c_str());
  EXPECT_EQ(t->AddRecord(true), 2u);
  x.SetString((head + "1").c_str());
  EXPECT_EQ(ErrorCodeOf([&] { t->AddRecord(true); }), KNL_ERR_UNIQUE);
  const std::string two = head + "2";
  EXPECT_EQ(Members(x.FindRangeByText(two.c_str(), true, two.c_str(), true)), Ids{2});
}

// Record 1 changes from "alpha beta" to "beta delta". The key of the dropped word has to go, the
// new word needs one, and the word in both texts must still be found once.
TEST(TextFieldTest, UpdatesMoveTheWordKeys) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_TEXT>("x", KNL_FIELD_WORDS); });
  auto& x = t.Field<BF_TEXT>(0);
  EXPECT_TRUE(x.IsIndexed());
  x.SetString("alpha beta");
  t->AddRecord(true);
  x.SetString("gamma");
  t->AddRecord(true);
  ASSERT_TRUE(t->GoToRecord(1));
  x.SetString("beta delta");
  ASSERT_TRUE(t->UpdateRecord(true));
  EXPECT_EQ(Members(x.FindRangeByText("alpha", true, "alpha", true)), Ids{});
  EXPECT_EQ(Members(x.FindRangeByText("delta", true, "delta", true)), Ids{1});
  EXPECT_EQ(Members(x.FindRangeByText("beta", true, "beta", true)), Ids{1});
  EXPECT_EQ(x.GetIndex()->GetKeyCount(), 2u);
  t.Reopen();
  auto& again = t.Field<BF_TEXT>(0);
  EXPECT_EQ(Members(again.FindRangeByText("gamma", true, "gamma", true)), Ids{2});
  ExpectSound(again);
}

// A change inside a stored text (a write at an offset, a cut) moves its keys
// at the update: the old keys come from the text as the record held it.
struct OffsetKeyCase {
  const char* name;
  uint16_t flags;
  bool compressed;
  // Found and no longer found after "hello world" became "hallo world", and
  // after it was cut to "hallo".
  const char* written[2];
  const char* cut[2];
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Test output then shows the case's name instead of its raw bytes.
void PrintTo(const OffsetKeyCase& c, std::ostream* out) { *out << c.name; }

class TextOffsetKeyTest : public ::testing::TestWithParam<OffsetKeyCase> {};

TEST_P(TextOffsetKeyTest, ChangesInsideTheTextMoveTheKeys) {
  const OffsetKeyCase& c = GetParam();
  Env env;
  TableOf<> t(env, kTableID, [&c](TableOf<>& t) {
    auto& x = t.Add<BF_TEXT>("x", c.flags);
    if (c.compressed) x.SetFlags(KNL_FIELD_COMPRESSED, false);
  });
  auto& x = t.Field<BF_TEXT>(0);
  x.SetString("hello world");
  t->AddRecord(true);
  x.SetString("other text");
  t->AddRecord(true);
  auto holders = [&x](const char* text) { return Members(x.FindRangeByText(text, true, text, true)); };
  auto expect = [&](const char* const found[2]) {
    EXPECT_EQ(holders(found[0]), Ids{1}) << found[0];
    EXPECT_EQ(holders(found[1]), Ids{}) << found[1];
    // Record 2 serves as a check that changes to record 1 leave other keys alone. Its text is
    // "other text", so "other" is a key only when words are indexed; as a whole text it matches
    // nothing.
    EXPECT_EQ(holders("other"), c.flags & KNL_FIELD_WORDS ? Ids{2} : Ids{});
  };
  ASSERT_TRUE(t->GoToRecord(1));
  // Replaces the e of "hello" within the stored text. Nothing hands the field the old text here,
  // so the update has to get it from elsewhere to remove its keys.
  x.WriteData("a", 1, 1);
  ASSERT_TRUE(t->UpdateRecord(true));
  EXPECT_EQ(x.GetText(), "hallo world");
  expect(c.written);
  ASSERT_TRUE(t->GoToRecord(1));
  x.SetLength(5);
  ASSERT_TRUE(t->UpdateRecord(true));
  EXPECT_EQ(x.GetText(), "hallo");
  expect(c.cut);
  ExpectSound(x);
  t.Reopen();
  auto& again = t.Field<BF_TEXT>(0);
  EXPECT_EQ(Members(again.FindRangeByText(c.cut[0], true, c.cut[0], true)), Ids{1});
  ExpectSound(again);
}

// With whole texts the cut moves the key from "hallo world" to "hallo". With words "hallo" stays
// and only "world" disappears, which is why the second pairs differ.
INSTANTIATE_TEST_SUITE_P(
    Indexes, TextOffsetKeyTest,
    ::testing::Values(
        OffsetKeyCase{"Whole", KNL_FIELD_INDEXED, false, {"hallo world", "hello world"}, {"hallo", "hallo world"}},
        OffsetKeyCase{"WholeCompressed", KNL_FIELD_INDEXED, true, {"hallo world", "hello world"},
                      {"hallo", "hallo world"}},
        OffsetKeyCase{"Words", KNL_FIELD_WORDS, false, {"hallo", "hello"}, {"hallo", "world"}},
        OffsetKeyCase{"WordsCompressed", KNL_FIELD_WORDS, true, {"hallo", "hello"}, {"hallo", "world"}}));

// The cursor is passed by reference and stops on the closing quote, not behind it, so the caller
// has to consume the quote itself.
TEST(TextFieldTest, ParseLiteralStopsOnTheQuote) {
  BF_TEXT x("x", 0);
  const char* cursor = "abc' rest";
  std::unique_ptr<KNL_String> text(x.ParseLiteral(cursor));
  EXPECT_STREQ(text->c_str(), "abc");
  EXPECT_STREQ(cursor, "' rest");
}

// ---------------------------------------------------------------- pictures

using namespace dibtest;

// A bitmap of two halves: the left one colour 0, the right colour 1 (the
// palette's entries, or the colours in the pixel format of the depth).
Block HalvesDib(uint32_t bits, uint32_t width, uint32_t height, Rgb left, Rgb right) {
  DibLayout layout;
  layout.width = static_cast<int32_t>(width);
  layout.height = static_cast<int32_t>(height);
  layout.bits = static_cast<uint16_t>(bits);
  if (bits <= 8) {
    // The palette has as many entries as the depth can address, 2 for 1 bit and 256 for 8 bits, so
    // entry 1 exists even at the smallest depth.
    layout.palette.assign(size_t{1} << bits, Rgb{0, 0, 0});
    layout.palette[0] = left;
    layout.palette[1] = right;
  }
  layout.pixel = [=](int x, int) {
    const bool second = static_cast<uint32_t>(x) >= width / 2;
    const Rgb& c = second ? right : left;
    if (bits <= 8) return second ? 1u : 0u;
    // Keeps the top five bits of each colour. For {200, 40, 40} the parts are 25, 5 and 5, which
    // gives 25 * 1024 + 5 * 32 + 5 = 25765.
    if (bits == 16) return uint32_t((c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3));
    return Packed(c);
  };
  return MakeDib(layout);
}

class PictureDepthTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PictureDepthTest, BitmapsGoToJpegAndBackThroughTheField) {
  const uint32_t bits = GetParam();
  for (uint32_t order : {kLittle, kBig}) {
    Env env(order);
    TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_Picture>("p", 0); });
    auto& p = t.Field<BF_Picture>(0);
    const Rgb left{200, 40, 40}, right{40, 40, 200};
    Block dib = HalvesDib(bits, 32, 16, left, right);
    ASSERT_TRUE(p.SetPictureHandle(dib.get(), 90)) << bits;
    t->AddRecord(true);
    t.Reopen();
    ASSERT_TRUE(t->GoToRecord(1));
    auto& again = t.Field<BF_Picture>(0);
    uint32_t length = 0;
    uint16_t kind = 0;
    std::unique_ptr<uint8_t[]> data(again.GetPictureData(&length, &kind));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(kind, KNL_PICTURE_KIND_JPEG);
    // 0xFF 0xD8 is the marker that opens each JPEG stream.
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[1], 0xD8);
    // The length covers the JPEG data alone; the field's own header and picture information come
    // on top of it in the stored value.
    EXPECT_EQ(length + KNL_PICTURE_HEADER_SIZE + KNL_PICTURE_INFO_SIZE, again.GetDataSize());
    // The value's header is in the BLOB container's byte order (little-endian).
    uint8_t head[8];
    again.ReadData(head, 8, 0);
    EXPECT_EQ(GetLE32(head), KNL_PICTURE_KIND_JPEG);
    Block back(again.GetPictureHandle());
    ASSERT_NE(back.get(), nullptr) << bits;
    const uint8_t* header = back.bytes();
    EXPECT_EQ(GetLE32(header + 4), 32u);
    EXPECT_EQ(GetLE32(header + 8), 16u);
    // The decoded bitmap has 24 bits per pixel whatever depth went in. The offsets 4, 8 and 14 are
    // the width, height and bit count of a Windows bitmap header.
    EXPECT_EQ(GetLE16(header + 14), 24u);
    // 16-bit colours lose their low bits (x << 3 | 7).
    const int tolerance = bits == 16 ? 24 : 16;
    // The colours change at column 16, so columns 4 and 27 lie well inside their halves, where
    // JPEG loss along the edge does not reach them. At 16 bits 200 has already become 207 and 40
    // become 47, hence the wider tolerance.
    EXPECT_LE(Distance(PixelOf(back, 4, 8), left), tolerance) << bits;
    EXPECT_LE(Distance(PixelOf(back, 27, 8), right), tolerance) << bits;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, PictureDepthTest, ::testing::Values(1u, 4u, 8u, 16u, 24u, 32u));

TEST(PictureFieldTest, CompressedPicturesAndQualities) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) {
    auto& p = t.Add<BF_Picture>("p", 0);
    p.SetFlags(KNL_FIELD_COMPRESSED, false);
  });
  auto& p = t.Field<BF_Picture>(0);
  Block dib = HalvesDib(24, 64, 64, {10, 200, 10}, {250, 250, 0});
  p.SetQuality(100);
  // 150 lies above the top of the JPEG quality scale, which is 100, and must not cause a refusal.
  // The same bitmap at quality 5 then has to give a smaller value.
  ASSERT_TRUE(p.SetPictureHandle(dib.get(), 150));
  const uint32_t best = p.GetDataSize();
  ASSERT_TRUE(p.SetPictureHandle(dib.get(), 5));
  EXPECT_LT(p.GetDataSize(), best);
  t->AddRecord(true);
  t.Reopen();
  ASSERT_TRUE(t->GoToRecord(1));
  Block back(t.Field<BF_Picture>(0).GetPictureHandle());
  ASSERT_NE(back.get(), nullptr);
  // The picture stored last is the one of quality 5, so its colours may be further off than in the
  // depth test.
  EXPECT_LE(Distance(PixelOf(back, 5, 5), {10, 200, 10}), 40);
  ExpectSound(t.Field<BF_Picture>(0));
}

TEST(PictureFieldTest, RefusedBitmapsLeaveTheValueAlone) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_Picture>("p", 0); });
  auto& p = t.Field<BF_Picture>(0);
  Block good = HalvesDib(24, 8, 8, {1, 2, 3}, {4, 5, 6});
  ASSERT_TRUE(p.SetPictureHandle(good.get(), 50));
  // An unchanged first block proves more than equal bytes would: the refusal came before the old
  // value was given up for a new one.
  const uint32_t first = p.GetFirstBlock();
  struct Damage {
    const char* what;
    uint32_t offset;
    uint32_t value;
  };
  // The offsets are those of a Windows bitmap header. 0x80000000 is the one negative height whose
  // sign cannot be turned in 32 bits. A width of 1 << 20 asks for far more row data than the block
  // holds.
  for (const Damage& d : {Damage{"header size", 0, 12}, Damage{"width", 4, 0}, Damage{"height", 8, 0x80000000u},
                          Damage{"bit count", 14, 7}, Damage{"compression", 16, 1}, Damage{"huge width", 4, 1u << 20},
                          Damage{"colours used", 32, 300}}) {
    Block bad = HalvesDib(24, 8, 8, {1, 2, 3}, {4, 5, 6});
    uint8_t* bytes = bad.bytes();
    // The bit count is a 16-bit word. Writing 32 bits at offset 14 would also overwrite the start
    // of the compression field at 16, and the case would no longer test the bit count alone.
    if (d.offset == 14) {
      PutLE16(bytes + 14, static_cast<uint16_t>(d.value));
    } else {
      PutLE32(bytes + d.offset, d.value);
    }
    // 300 colours are too many for a palette depth of 8 bits, which can address 256. The bit count
    // is changed as well so that the case concerns a palette bitmap.
    if (d.offset == 32) PutLE16(bytes + 14, 8);
    plat::GlobalUnlock(bad.get());
    EXPECT_FALSE(p.SetPictureHandle(bad.get(), 50)) << d.what;
    EXPECT_EQ(p.GetFirstBlock(), first) << d.what;
  }
  EXPECT_FALSE(p.SetPictureHandle(nullptr, 50));
  // A handle too small for the rows it declares.
  Block shortBlock(plat::GlobalAlloc(plat::kGmemZeroInit, 60));
  std::memcpy(shortBlock.bytes(), good.bytes(), 40);
  plat::GlobalUnlock(shortBlock.get());
  EXPECT_FALSE(p.SetPictureHandle(shortBlock.get(), 50));
  EXPECT_EQ(p.GetFirstBlock(), first);
}

TEST(PictureFieldTest, DamagedOrForeignValuesGiveNoBitmap) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_Picture>("p", 0); });
  auto& p = t.Field<BF_Picture>(0);
  EXPECT_EQ(p.GetPictureHandle(), nullptr);
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a'};
  p.SetPictureData(gif, sizeof gif, 7);
  // Data of a kind other than JPEG is stored and returned unchanged by GetPictureData, but no
  // bitmap is made from it.
  EXPECT_EQ(p.GetPictureHandle(), nullptr);
  uint32_t length = 0;
  uint16_t kind = 0;
  std::unique_ptr<uint8_t[]> data(p.GetPictureData(&length, &kind));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(kind, 7);
  ASSERT_EQ(length, sizeof gif);
  EXPECT_EQ(std::memcmp(data.get(), gif, sizeof gif), 0);
  uint8_t small[3];
  // A buffer that is too small gives a null result, yet length is still set to the 6 bytes needed,
  // so a caller can try again with enough room.
  EXPECT_EQ(p.GetPictureData(&length, &kind, small, sizeof small), nullptr);
  EXPECT_EQ(length, sizeof gif);
  // JPEG kind with data that is no JPEG, or a cut one.
  const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34, 0x56};
  p.SetPictureData(junk, sizeof junk, KNL_PICTURE_KIND_JPEG);
  EXPECT_EQ(p.GetPictureHandle(), nullptr);
  // A stored length beyond the value's end is not believed.
  uint8_t lying[12] = {};
  PutLE32(lying, KNL_PICTURE_KIND_JPEG);
  PutLE32(lying + 4, 0x7FFFFFF0u);
  // WriteData stores a hand-made header, which SetPictureData would not produce. Only 4 bytes
  // follow the 8 of the header, against a declared length of about 2 GB, so a reader that trusted
  // it would ask for a huge buffer.
  p.WriteData(lying, sizeof lying, 0);
  EXPECT_EQ(p.GetPictureHandle(), nullptr);
  EXPECT_EQ(p.GetPictureData(&length, &kind), nullptr);
  // A kind-20 value of length 0.
  uint8_t empty[8] = {};
  PutLE32(empty, KNL_PICTURE_KIND_JPEG);
  p.WriteData(empty, sizeof empty, 0);
  EXPECT_EQ(p.GetPictureHandle(), nullptr);
}

// A grayscale JPEG made with libjpeg: a level rising from left to right.
Bytes GrayJpeg(int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // libjpeg reports errors through this manager, so it has to be in place before
  // jpeg_create_compress is called.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and size 0 the library allocates the buffer itself. The caller owns it
  // afterwards and releases it with free, as is done at the end.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that must be set before this call, and the
  // quality after it, or the defaults would replace it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(width);
  // Spreads the levels from 0 to 255 over the row, so width must be at least 2. At width 64,
  // column 1 has level 4 and column 62 has level 250.
  for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x * 255 / (width - 1));
  // jpeg_write_scanlines advances next_scanline, which ends the loop. The same row is written for
  // each line, so the level depends on the column only.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The bytes are copied once the stream is finished, as out and size are final only then, and
  // before the buffer is released.
  Bytes jpeg(out, out + size);
  jpeg_destroy_compress(&cinfo);
  free(out);
  return jpeg;
}

TEST(PictureFieldTest, GrayscaleJpegDecodesToRgb) {
  Env env;
  TableOf<> t(env, kTableID, [](TableOf<>& t) { t.Add<BF_Picture>("p", 0); });
  auto& p = t.Field<BF_Picture>(0);
  Bytes jpeg = GrayJpeg(64, 8);
  p.SetPictureData(jpeg.data(), static_cast<uint32_t>(jpeg.size()), KNL_PICTURE_KIND_JPEG);
  Block back(p.GetPictureHandle());
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(GetLE16(back.bytes() + 14), 24);
  Rgb dark = PixelOf(back, 1, 4);
  Rgb light = PixelOf(back, 62, 4);
  // Compares the pixel with a grey made from its own red part, so it tests that the three channels
  // agree, whatever the level. The levels follow below: about 4 at column 1 and 250 at column 62,
  // with room for JPEG loss.
  EXPECT_LE(Distance(dark, {dark.r, dark.r, dark.r}), 2);
  EXPECT_LT(dark.r, 30);
  EXPECT_GT(light.r, 220);
}

}  // namespace
