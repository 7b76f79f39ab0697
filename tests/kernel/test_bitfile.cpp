/*
 * Tests bit-set files and number files that live inside a container, with every test run once for
 * each byte order. The fixture owns the container and at most one file of each kind, and it always
 * lets go of the files before the container beneath them. Short tests compare raw bytes and
 * lengths with values worked out by hand. Two longer ones drive the file with random operations
 * and check it against a simple model in memory, one of them in a very small cache. Reopen shows
 * that what was written reaches the disk file.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/storage/bitfile.h"
#include "kernel/storage/sets.h"
#include "tests/support/container_env.h"

namespace {

using testsupport::ContainerEnv;
using testsupport::ErrorCodeOf;

// The byte orders as ContainerEnv takes them; they are also the test parameter.
constexpr uint32_t kLittle = 2;
constexpr uint32_t kBig = 1;

std::string OrderName(const ::testing::TestParamInfo<uint32_t>& info) {
  return info.param == kLittle ? "LittleEndian" : "BigEndian";
}

// Reads the whole file, the owner's header included. An empty file is not read, because the data
// pointer of an empty vector may be null.
std::vector<uint8_t> Bytes(KNL_File& file) {
  std::vector<uint8_t> bytes(file.GetLength());
  if (!bytes.empty()) file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// A container of either byte order with one bit-set file (or number file) in it.
class EmbeddedFileTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { env_ = std::make_unique<ContainerEnv>(GetParam()); }
  // The file objects were made on the container, so they go first and the environment last.
  void TearDown() override {
    bits_.reset();
    numbers_.reset();
    env_.reset();
  }

  // The old object is reset first, because the assignment alone would build the new one while the
  // old still exists on the same file number. The header size is kept for Reopen. Tests that call
  // this in a loop delete the file at the end of each round, so that Create starts afresh.
  KNL_BitSetFile& MakeBits(uint16_t header) {
    header_ = header;
    bits_.reset();
    bits_ = std::make_unique<KNL_BitSetFile>(env_->Container(), 40, 10, header);
    bits_->Create();
    bits_->Open();
    return *bits_;
  }
  // Uses the same file number as MakeBits, so a test works with one kind or the other.
  KNL_ULongFile& MakeNumbers() {
    numbers_.reset();
    numbers_ = std::make_unique<KNL_ULongFile>(env_->Container(), 40, 0xFFFE);
    numbers_->Create();
    numbers_->Open();
    return *numbers_;
  }
  // Closes everything down to the disk file and opens it again.
  void Reopen() {
    // The file objects are replaced, so references returned earlier by MakeBits or MakeNumbers
    // dangle afterwards; go on with bits_ or numbers_. The files are opened without Create, so
    // their contents come from the disk, and a bit-set file's cursor starts anew.
    bool hadBits = bits_ != nullptr, hadNumbers = numbers_ != nullptr;
    bits_.reset();
    numbers_.reset();
    env_->Reopen();
    if (hadBits) {
      bits_ = std::make_unique<KNL_BitSetFile>(env_->Container(), 40, 10, header_);
      bits_->Open();
    }
    if (hadNumbers) {
      numbers_ = std::make_unique<KNL_ULongFile>(env_->Container(), 40, 0xFFFE);
      numbers_->Open();
    }
  }

  std::unique_ptr<ContainerEnv> env_;
  std::unique_ptr<KNL_BitSetFile> bits_;
  std::unique_ptr<KNL_ULongFile> numbers_;
  uint16_t header_ = 0;
};

using BitSetFileTest = EmbeddedFileTest;
using ULongFileTest = EmbeddedFileTest;

// ---------------------------------------------------------------- bit layout

TEST_P(BitSetFileTest, EachRecIdIsOneBitAfterTheHeader) {
  struct Case {
    uint32_t recID;
    uint32_t byte;  // offset in the file
    int bit;
  };
  // The byte is 8 + (RecID - 1) / 8 and the bit is (RecID - 1) % 8, counted from the lowest. RecID
  // 20 gives 8 + 19 / 8 = 10 and 19 % 8 = 3. The pairs 8 and 9, and 64 and 65, lie on either side
  // of a byte boundary.
  const Case cases[] = {{1, 8, 0}, {8, 8, 7}, {9, 9, 0}, {20, 10, 3}, {64, 15, 7}, {65, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("RecID " + std::to_string(c.recID));
    KNL_BitSetFile& file = MakeBits(8);
    file.Set(c.recID, true);
    std::vector<uint8_t> bytes = Bytes(file);
    ASSERT_EQ(bytes.size(), c.byte + 1u) << "the file grows up to and including the bit's byte";
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(bytes[i], i == c.byte ? (1u << c.bit) : 0u) << "byte " << i;
    }
    EXPECT_TRUE(file.IsSet(c.recID));
    EXPECT_FALSE(file.IsSet(c.recID - 1));
    EXPECT_FALSE(file.IsSet(c.recID + 1));
    // The count is the room in whole bytes, not the highest RecID set: for RecID 20 it is (10 + 1
    // - 8) * 8 = 24.
    EXPECT_EQ(file.GetBitCount(), (c.byte + 1 - 8) * 8);
    bits_->Delete();
  }
}

TEST_P(BitSetFileTest, RecIdZeroAndRecIdsBeyondTheFile) {
  KNL_BitSetFile& file = MakeBits(0);
  file.Set(0, true);
  EXPECT_EQ(file.GetLength(), 0u) << "RecID 0 is no record";
  EXPECT_FALSE(file.IsSet(0));
  file.Set(3, true);
  EXPECT_FALSE(file.IsSet(9)) << "beyond the file";
  EXPECT_FALSE(file.IsSet(UINT32_MAX));
  // Clearing a bit beyond the end still makes room for it, with zeros.
  file.Set(30, false);
  // RecID 30 lies in byte 29 / 8 = 3, so the file is four bytes long; 0x04 is the bit of RecID 3.
  EXPECT_EQ(Bytes(file), (std::vector<uint8_t>{0x04, 0, 0, 0}));
}

TEST_P(BitSetFileTest, SettingAndClearingKeepTheOwnersHeader) {
  KNL_BitSetFile& file = MakeBits(8);
  const uint8_t header[8] = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4};
  file.WriteAt(0, header, 8);
  file.Set(3, true);
  file.Set(12, true);
  file.Set(3, false);
  // RecID 12 is still set here and is cut off by the resize. Even a size of 0 leaves the eight
  // header bytes as they were.
  file.Resize(5);
  file.Resize(0);
  std::vector<uint8_t> bytes = Bytes(file);
  EXPECT_EQ(bytes, std::vector<uint8_t>(header, header + 8));
}

TEST_P(BitSetFileTest, ResizeZeroFillsGrowthAndDropsBitsAboveTheSize) {
  KNL_BitSetFile& file = MakeBits(8);
  file.Resize(100);
  // 100 bits need 13 bytes, as 99 / 8 + 1 = 13, on top of the header.
  EXPECT_EQ(file.GetLength(), 8u + 13u);
  EXPECT_EQ(file.First(), 0u) << "growth is zero-filled";
  for (uint32_t id = 1; id <= 40; ++id) file.Set(id, true);
  file.Resize(10);
  EXPECT_EQ(file.GetLength(), 8u + 2u);
  EXPECT_TRUE(file.IsSet(10));
  EXPECT_FALSE(file.IsSet(11)) << "bit 11 lies in the kept byte but above the size";
  // Growing again brings the kept byte's upper bits back into range. Had the cut to 10 left RecIDs
  // 11 to 16 set in that byte, they would show here.
  file.Resize(40);
  for (uint32_t id = 11; id <= 40; ++id) EXPECT_FALSE(file.IsSet(id)) << "RecID " << id << " came back";
  EXPECT_EQ(file.Last(), 10u);
  file.Resize(0);
  EXPECT_EQ(file.GetLength(), 8u);
  EXPECT_EQ(file.Last(), 0u);
}

TEST_P(BitSetFileTest, BitsCutOffDoNotComeBackWhenTheFileGrowsAgain) {
  KNL_BitSetFile& file = MakeBits(0);
  for (uint32_t id = 1; id <= 4000; ++id) file.Set(id, true);
  file.Resize(8);
  // Clearing RecID 4000 grows the file from 1 byte back to 500 without setting anything, so any
  // RecID found above 8 would come from the old bytes.
  file.Set(4000, false);
  EXPECT_EQ(file.GetLength(), 500u);
  EXPECT_EQ(file.Last(), 8u);
  file.Resize(8);
  file.Set(3999, true);
  EXPECT_EQ(file.Last(), 3999u);
  // The walk back from 3999, in byte 499, has to cross 498 zero bytes to reach RecID 8 in byte 0.
  EXPECT_EQ(file.Prev(), 8u);
}

TEST_P(BitSetFileTest, ReadBitSetOfShortAndFullFiles) {
  KNL_BitSetFile& file = MakeBits(8);
  {
    // ReadBitSet hands out a set that the caller owns.
    std::unique_ptr<KNL_BitSet> set(file.ReadBitSet());
    EXPECT_EQ(set->GetBitCount(), 0u) << "an empty file";
  }
  const uint8_t part[3] = {1, 2, 3};
  // Three bytes are fewer than the header of 8, so the count must come out as 0 and not wrap below
  // zero.
  file.WriteAt(0, part, 3);
  {
    std::unique_ptr<KNL_BitSet> set(file.ReadBitSet());
    EXPECT_EQ(set->GetBitCount(), 0u) << "a file shorter than its header";
    EXPECT_TRUE(set->IsEmpty());
  }
  for (uint32_t id : {1u, 7u, 8u, 9u, 77u}) file.Set(id, true);
  std::unique_ptr<KNL_BitSet> set(file.ReadBitSet());
  // RecID 77 lies in the tenth byte of bits, which makes 80.
  EXPECT_EQ(set->GetBitCount(), 80u);
  std::vector<uint32_t> members;
  for (uint32_t id = 1; id <= set->GetBitCount(); ++id) {
    if (set->IsIncluded(id)) members.push_back(id);
  }
  EXPECT_EQ(members, (std::vector<uint32_t>{1, 7, 8, 9, 77}));
}

TEST_P(BitSetFileTest, WalksOfAnEmptyFileAndAFailedWalkKeepTheCursor) {
  KNL_BitSetFile& file = MakeBits(8);
  EXPECT_EQ(file.First(), 0u);
  EXPECT_EQ(file.Last(), 0u);
  EXPECT_EQ(file.Next(), 0u);
  EXPECT_EQ(file.Prev(), 0u);
  file.Resize(50);
  EXPECT_EQ(file.First(), 0u) << "zero bytes hold no RecID";
  for (uint32_t id : {3u, 17u, 40u}) file.Set(id, true);
  EXPECT_EQ(file.Last(), 40u);
  EXPECT_EQ(file.Next(), 0u) << "nothing after the last";
  EXPECT_EQ(file.Prev(), 17u) << "the cursor stayed on the last";
  EXPECT_EQ(file.Prev(), 3u);
  EXPECT_EQ(file.Prev(), 0u);
  EXPECT_EQ(file.Next(), 17u) << "the cursor stayed on the first";
  file.ResetCursor();
  EXPECT_EQ(file.Next(), 3u) << "from the reset the next is the first";
  // The cursor need not stand on a member: from 20 the walk finds 17 below and 40 above. It is set
  // again for Next because Prev has moved it to 17.
  file.SetCursor(20);
  EXPECT_EQ(file.Prev(), 17u);
  file.SetCursor(20);
  EXPECT_EQ(file.Next(), 40u);
}

// A model of the file: its members, its length and the cursor.
struct BitModel {
  std::set<uint32_t> members;
  // In bytes, header included. It starts at 0, since a new file has no header bytes until
  // something is written; after Resize(0) it equals the header size.
  uint64_t length = 0;
  uint32_t cursor = 0;
  uint16_t header = 0;

  // The id must be at least 1, as 0 would wrap around. Set and Resize both deal with 0 before they
  // call this.
  uint64_t ByteOf(uint32_t id) const { return header + (id - 1) / 8; }
  // Clearing a bit makes the file longer just as setting one does, and neither ever shortens it.
  void Set(uint32_t id, bool on) {
    if (!id) return;
    length = std::max(length, ByteOf(id) + 1);
    if (on) members.insert(id); else members.erase(id);
  }
  // Sets the length exactly, up or down, and drops every member above n.
  void Resize(uint32_t n) {
    length = n ? ByteOf(n) + 1 : header;
    members.erase(members.upper_bound(n), members.end());
  }
  // An id of 0 means nothing was found, and then the cursor stays where it was.
  uint32_t Found(uint32_t id) {
    if (id) cursor = id;
    return id;
  }
  uint32_t First() { return Found(members.empty() ? 0 : *members.begin()); }
  uint32_t Last() { return Found(members.empty() ? 0 : *members.rbegin()); }
  uint32_t Next() {
    auto it = members.upper_bound(cursor);
    return Found(it == members.end() ? 0 : *it);
  }
  // lower_bound gives the first member at or above the cursor, so the one before it is strictly
  // below. With members 3, 17 and 40 and the cursor at 20 it stops at 40, and the answer is 17.
  uint32_t Prev() {
    auto it = members.lower_bound(cursor);
    return Found(it == members.begin() ? 0 : *std::prev(it));
  }
};

TEST_P(BitSetFileTest, RandomOperationsAgreeWithAModel) {
  for (uint16_t header : {uint16_t(0), uint16_t(8)}) {
    for (uint32_t seed : {11u, 12u, 13u, 14u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", header " + std::to_string(header));
      std::mt19937 rng(seed);
      // The generator's output is fixed by the standard, so a seed from a failure trace repeats
      // the same steps.
      auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      MakeBits(header);
      BitModel model;
      model.header = header;
      for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        uint32_t op = pick(100);
        // About nine in ten ids are at most 300, which keeps the set dense. The others go up to
        // 5000 and leave long empty stretches for the walks.
        uint32_t id = 1 + pick(pick(10) == 0 ? 5000 : 300);
        if (op < 45) {
          bool on = pick(3) != 0;
          bits_->Set(id, on);
          model.Set(id, on);
        } else if (op < 50) {
          uint32_t n = pick(400);
          bits_->Resize(n);
          model.Resize(n);
        } else if (op < 60) {
          ASSERT_EQ(bits_->IsSet(id), model.members.count(id) == 1) << "RecID " << id;
        } else if (op < 75) {
          uint32_t which = pick(5);
          uint32_t got = 0, want = 0;
          switch (which) {
            case 0: got = bits_->First(); want = model.First(); break;
            case 1: got = bits_->Last(); want = model.Last(); break;
            case 2: got = bits_->Next(); want = model.Next(); break;
            case 3: got = bits_->Prev(); want = model.Prev(); break;
            default:
              bits_->SetCursor(id);
              model.cursor = id;
          }
          ASSERT_EQ(got, want) << "walk " << which;
        } else if (op < 80) {
          std::unique_ptr<KNL_BitSet> set(bits_->ReadBitSet());
          // A new file is shorter than its header, and the unsigned subtraction would wrap without
          // this test.
          uint64_t bits = model.length > header ? 8 * (model.length - header) : 0;
          ASSERT_EQ(set->GetBitCount(), bits);
          ASSERT_EQ(set->Count(), model.members.size());
          for (uint32_t m : model.members) ASSERT_TRUE(set->IsIncluded(m)) << m;
        } else if (op < 82) {
          Reopen();
          // The reopened object knows nothing of the old cursor, so it is given the model's.
          bits_->SetCursor(model.cursor);
        } else {
          // A whole walk each way.
          std::vector<uint32_t> up, down;
          const size_t bound = model.members.size() + 1;  // a walk that does not end fails, not hangs
          for (uint32_t r = bits_->First(); r && up.size() <= bound; r = bits_->Next()) up.push_back(r);
          for (uint32_t r = bits_->Last(); r && down.size() <= bound; r = bits_->Prev()) down.push_back(r);
          ASSERT_EQ(up, std::vector<uint32_t>(model.members.begin(), model.members.end()));
          ASSERT_EQ(down, std::vector<uint32_t>(model.members.rbegin(), model.members.rend()));
          // The walk down ran last. Its final Prev found nothing and left the cursor on the
          // smallest member; with no members neither walk moved it.
          model.cursor = model.members.empty() ? model.cursor : *model.members.begin();
        }
        ASSERT_EQ(bits_->GetLength(), model.length);
      }
      bits_->Delete();
    }
  }
}

// Reads of single bits between changes of every kind, in the smallest cache
// with a file of many blocks: other files' reads evict and move its blocks,
// flushes write them, the file is cut and grown, its blocks are dropped and
// it is closed and opened, and every bit still reads as the model says.
TEST_P(BitSetFileTest, SingleReadsStayTrueWhileTheCacheChangesUnderThem) {
  bits_.reset();
  env_.reset();  // its cache goes with it
  env_ = std::make_unique<ContainerEnv>(GetParam(), 1);  // raised to the smallest main cache
  // A local object, so it is gone before TearDown takes down the container it was made on.
  KNL_EmbededFile other(env_->Container(), 41, 10);
  other.Create();
  other.Open();
  const std::vector<uint8_t> filler(30000, 0x5A);
  other.WriteAt(0, filler.data(), static_cast<uint32_t>(filler.size()));
  constexpr uint32_t kIDs = 120000;  // 15 000 bytes of bits: blocks of up to 10 KiB each
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    MakeBits(8);
    // Indexed by RecID, with entry 0 unused. Entries above bitCount are kept false, so growth
    // never brings an old bit back.
    std::vector<bool> model(kIDs + 1, false);
    uint32_t bitCount = 0;  // RecIDs the file holds
    // A failed ASSERT in a lambda leaves only the lambda, so the loop over the steps asks
    // HasFailure to stop.
    auto check = [&](uint32_t id) {
      const bool want = id <= bitCount && model[id];
      ASSERT_EQ(bits_->IsSet(id), want) << "RecID " << id;
    };
    for (int step = 0; step < 3000 && !HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t op = pick(100);
      const uint32_t id = 1 + pick(kIDs);
      if (op < 50) {
        for (int k = 0; k < 8; ++k) check(1 + pick(kIDs));
        check(id);
      } else if (op < 70) {
        const bool on = pick(3) != 0;
        bits_->Set(id, on);
        if (id > bitCount) {
          for (uint32_t r = bitCount + 1; r <= id; ++r) model[r] = false;
          // Rounds up to whole bytes: setting RecID 20 makes room for (20 + 7) / 8 * 8 = 24.
          bitCount = (id + 7) / 8 * 8;
        }
        model[id] = on;
        check(id);
      } else if (op < 76) {
        // Reads of another file take the room of the cache, in blocks of
        // many sizes (reads without read-ahead make blocks of their bytes),
        // so that blocks go and the arena is compacted.
        uint8_t piece[8192];
        const uint32_t n = 1 + pick(sizeof piece);
        // The start is below filler.size() - n, so the read stays within the other file; with n at
        // most 8192 that bound is never 0.
        other.ReadAt(pick(static_cast<uint32_t>(filler.size() - n)), piece, n, pick(2) == 0);
      } else if (op < 80) {
        bits_->Flush();
      } else if (op < 84) {
        const uint32_t n = pick(kIDs);
        bits_->Resize(n);
        for (uint32_t r = n + 1; r <= std::min(bitCount, kIDs); ++r) model[r] = false;
        bitCount = n == 0 ? 0 : (n + 7) / 8 * 8;
      } else if (op < 88) {
        // Flushed first, so that no unwritten change sits in the blocks that are dropped.
        bits_->Flush();
        bits_->DropCachedBlocks();
      } else if (op < 90) {
        bits_->Close();
        bits_->Open();
      } else {
        // Many reads in a row, as a walk over a sorted set makes.
        for (int k = 0; k < 200; ++k) check(1 + pick(kIDs));
      }
      // Run after every step, so damage to the cache shows at the step that caused it.
      ASSERT_NO_THROW(KNL_Cache::GetMainCache()->CheckIntegrity());
    }
    bits_->Delete();
  }
  other.Close();
  other.Delete();
}

TEST_P(BitSetFileTest, BitsAreTheSameBytesInBothOrdersAndSurviveReopen) {
  KNL_BitSetFile& file = MakeBits(8);
  for (uint32_t id : {2u, 9u, 10u, 24u}) file.Set(id, true);
  Reopen();
  // The header was never written and reads as zeros. RecID 2 is 0x02 in the first byte of bits, 9
  // and 10 make 0x03 in the second, and 24 is the top bit of the third. One expected value serves
  // both orders, because bits are placed byte by byte.
  EXPECT_EQ(Bytes(*bits_), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x03, 0x80}));
}

INSTANTIATE_TEST_SUITE_P(Orders, BitSetFileTest, ::testing::Values(kLittle, kBig), OrderName);

// ---------------------------------------------------------------- number file

TEST_P(ULongFileTest, ValuesRoundTripInTheContainersOrder) {
  KNL_ULongFile& file = MakeNumbers();
  // The highest RecID goes first, so the file grows to five numbers at once and RecID 2 is then
  // written inside it.
  file.SetValue(5, 0x11223344u);
  file.SetValue(2, 7);
  EXPECT_EQ(file.GetCount(), 5u);
  EXPECT_EQ(file.GetValue(1), 0u) << "growth is zero-filled";
  EXPECT_EQ(file.GetValue(2), 7u);
  EXPECT_EQ(file.GetValue(5), 0x11223344u);
  EXPECT_EQ(file.GetValue(0), 0u);
  EXPECT_EQ(file.GetValue(6), 0u) << "beyond the file";
  uint8_t raw[4];
  // Number n starts at byte (n - 1) * 4, so RecID 5 is at 16.
  file.ReadAt(16, raw, 4);
  std::vector<uint8_t> stored(raw, raw + 4);
  if (GetParam() == kLittle) {
    EXPECT_EQ(stored, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  } else {
    EXPECT_EQ(stored, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  }
  Reopen();
  EXPECT_EQ(numbers_->GetValue(5), 0x11223344u);
  EXPECT_EQ(numbers_->GetValue(2), 7u);
  // Reading RecID 0 gives 0, but writing it is an error.
  EXPECT_EQ(ErrorCodeOf([&] { numbers_->SetValue(0, 1); }), KNL_ERR_WRONG_PARAMETER);
}

TEST_P(ULongFileTest, TruncateOnlyShortens) {
  KNL_ULongFile& file = MakeNumbers();
  for (uint32_t id = 1; id <= 5; ++id) file.SetValue(id, id * 10);
  file.Truncate(3);
  EXPECT_EQ(file.GetCount(), 3u);
  EXPECT_EQ(file.GetValue(3), 30u);
  EXPECT_EQ(file.GetValue(4), 0u);
  // Unlike Resize of a bit-set file, a count above the present one changes nothing: three numbers
  // stay, 12 bytes.
  file.Truncate(10);
  EXPECT_EQ(file.GetLength(), 12u);
  file.Truncate(0);
  EXPECT_EQ(file.GetLength(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ULongFileTest, ::testing::Values(kLittle, kBig), OrderName);

}  // namespace
