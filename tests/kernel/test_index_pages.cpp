// The pages of the secondary indexes byte by byte: runs of one key, the
// addressed pages of a Byte index, unique pages and their split, counted pages
// of several keys, string pages, the merge thresholds and the byte order of
// pages on a big-endian container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "kernel/index/index.h"
#include "kernel/index/indexpage.h"
#include "kernel/storage/pagefile.h"
#include "kernel/index/sortmap.h"
#include "tests/support/index_fixture.h"

using namespace indextest;

namespace {

constexpr uint32_t P = 1024;
constexpr uint32_t kDataStart = KNL_INDEX_HEADER_AREA + P;  // physical page 2

uint32_t U32(const std::vector<uint8_t>& bytes, size_t offset, bool swap = false) {
  return Get32(bytes.data() + offset, swap);
}
uint32_t U16(const std::vector<uint8_t>& bytes, size_t offset, bool swap = false) {
  return Get16(bytes.data() + offset, swap);
}
// Byte offset of physical page k.
size_t PageAt(uint32_t physical) { return KNL_INDEX_HEADER_AREA + static_cast<size_t>(physical - 1) * P; }
// The inventory entry of logical page i.
uint32_t Entry(const std::vector<uint8_t>& bytes, uint32_t i, bool swap = false) {
  return U32(bytes, KNL_INDEX_HEADER_AREA + 4 * (i - 1), swap);
}
// RecID j (0-based) of a counted page at the offset.
uint32_t CountedRecID(const std::vector<uint8_t>& bytes, size_t page, uint32_t j, bool swap = false) {
  return U32(bytes, page + P - 4 * (j + 1), swap);
}

// An index whose keys go in directly by RecID; the table's header follows the
// keys so that the index agrees with it.
class DirectIndex {
 public:
  explicit DirectIndex(Harness& harness, TestField& field) : harness_(harness), field_(field) {
    index_ = field.GetIndex();
    index_->Open();  // an empty table: an empty index file
    index_->Close();
  }
  KNL_SecondaryIndex* operator->() { return index_; }
  KNL_SecondaryIndex* Get() { return index_; }
  void Insert(uint32_t recID) {
    index_->InsertKey(recID);
    live_.push_back(recID);
    Sync();
  }
  void Remove(uint32_t recID) {
    index_->RemoveKey(recID);
    live_.erase(std::find(live_.begin(), live_.end(), recID));
    Sync();
  }
  std::vector<uint8_t> Bytes(uint32_t fieldNumber = 1) {
    index_->Flush();
    return harness_.FileBytes(IndexKind(fieldNumber));
  }

 private:
  void Sync() {
    uint32_t highest = live_.empty() ? 0 : *std::max_element(live_.begin(), live_.end());
    harness_.Table().SetHeader(static_cast<uint32_t>(live_.size()), highest);
  }
  Harness& harness_;
  TestField& field_;
  KNL_SecondaryIndex* index_;
  std::vector<uint32_t> live_;
};

// ---------------------------------------------------------------- runs of one key

TEST(IndexPagesTest, ThreeHundredEqualLongKeysMakeARunOfTwoPages) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  for (int i = 0; i < 300; ++i) {
    field.Set(7);
    h.Table().AddRecord();
  }
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Flush();
  std::vector<uint8_t> b = h.FileBytes(IndexKind(1));
  ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 3 * P);
  EXPECT_EQ(U16(b, 0), 1u);      // one inventory page
  EXPECT_EQ(U32(b, 4), 300u);    // key count
  EXPECT_EQ(U32(b, 8), P);       // page size
  // Key 7: top byte 0 with the sign bit flipped, segment 128, from page 1.
  for (uint32_t s = 0; s < 256; ++s) EXPECT_EQ(U32(b, 1024 + 4 * s), s == 128 ? 1u : 0u) << s;
  EXPECT_EQ(Entry(b, 1), 2u | KNL_INV_RUN_START | KNL_INV_IN_RUN);
  EXPECT_EQ(Entry(b, 2), 3u | KNL_INV_IN_RUN);

  size_t first = PageAt(2);
  EXPECT_EQ(U16(b, first), 1u);
  EXPECT_EQ(U16(b, first + 2), 253u);  // 4 + 8 + 4 x 253 = 1024
  EXPECT_EQ(U32(b, first + 4), 7u);
  EXPECT_EQ(U32(b, first + 8), 253u);
  for (uint32_t j = 0; j < 253; ++j) EXPECT_EQ(CountedRecID(b, first, j), j + 1);
  size_t second = PageAt(3);
  EXPECT_EQ(U16(b, second), 1u);
  EXPECT_EQ(U16(b, second + 2), 47u);
  EXPECT_EQ(U32(b, second + 4), 7u);
  EXPECT_EQ(U32(b, second + 8), 47u);
  for (uint32_t j = 0; j < 47; ++j) EXPECT_EQ(CountedRecID(b, second, j), 254 + j);
  // Between the entry and the RecIDs the page is zero.
  for (size_t o = second + 12; o < second + P - 4 * 47; ++o) ASSERT_EQ(b[o], 0) << o;

  uint32_t count = 0;
  field.Set(7);
  EXPECT_TRUE(index->GetValueCount(&count));
  EXPECT_EQ(count, 300u);
  ExpectSound(index);
}

TEST(IndexPagesTest, EqualKeysInDescendingRecIDOrderSplitFullPagesAndStayAscending) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  DirectIndex index(h, field);
  for (uint32_t r = 300; r >= 1; --r) {
    field.Set(7);
    index.Insert(r);
  }
  ExpectSound(index.Get());
  std::vector<uint8_t> b = index.Bytes();
  uint32_t pages = static_cast<uint32_t>((b.size() - KNL_INDEX_HEADER_AREA) / P) - 1;
  ASSERT_GE(pages, 2u);
  // Every page is in the run, the first one starts it, and the RecIDs run
  // from 1 to 300 across the pages in logical order.
  std::vector<uint32_t> all;
  for (uint32_t i = 1; i <= pages; ++i) {
    uint32_t entry = Entry(b, i);
    EXPECT_TRUE(entry & KNL_INV_IN_RUN) << i;
    EXPECT_EQ((entry & KNL_INV_RUN_START) != 0, i == 1) << i;
    size_t page = PageAt(entry & KNL_INV_PAGE_MASK);
    EXPECT_EQ(U16(b, page), 1u);
    uint32_t r = U16(b, page + 2);
    EXPECT_EQ(U32(b, page + 8), r);
    for (uint32_t j = 0; j < r; ++j) all.push_back(CountedRecID(b, page, j));
  }
  std::vector<uint32_t> expected(300);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(all, expected);
  // The first split of a full page of 253 moved the upper 126 RecIDs.
  field.Set(7);
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, field.Buffer(), field.Buffer(), true)), expected);
}

TEST(IndexPagesTest, KeysAroundARunGetPagesOfTheirOwn) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  DirectIndex index(h, field);
  uint32_t r = 0;
  for (int i = 0; i < 300; ++i) {
    field.Set(100);
    index.Insert(++r);
  }
  field.Set(101);  // after the run, which ends its segment
  index.Insert(++r);
  field.Set(99);   // before the run
  index.Insert(++r);
  ExpectSound(index.Get());
  std::vector<uint8_t> b = index.Bytes();
  ASSERT_EQ((b.size() - KNL_INDEX_HEADER_AREA) / P, 5u);  // inventory and four pages
  auto keyOf = [&](uint32_t logical) { return U32(b, PageAt(Entry(b, logical) & KNL_INV_PAGE_MASK) + 4); };
  EXPECT_EQ(keyOf(1), 99u);
  EXPECT_EQ(keyOf(2), 100u);
  EXPECT_EQ(keyOf(3), 100u);
  EXPECT_EQ(keyOf(4), 101u);
  EXPECT_EQ(Entry(b, 1) & KNL_INV_RUN_BITS, 0u);
  EXPECT_EQ(Entry(b, 2) & KNL_INV_RUN_BITS, KNL_INV_RUN_BITS);
  EXPECT_EQ(Entry(b, 3) & KNL_INV_RUN_BITS, KNL_INV_IN_RUN);
  EXPECT_EQ(Entry(b, 4) & KNL_INV_RUN_BITS, 0u);
}

// ---------------------------------------------------------------- Byte index

TEST(IndexPagesTest, ByteIndexOfThreeHundredRecIDsFillsAPageAndKeepsTheSegmentTotal) {
  Harness h;
  auto& field = h.Add<ByteField>("Level");
  DirectIndex index(h, field);
  for (uint32_t r = 1; r <= 300; ++r) {
    field.Set(5);
    index.Insert(r);
  }
  std::vector<uint8_t> b = index.Bytes();
  ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 3 * P);
  EXPECT_EQ(U32(b, 1024 + 4 * 5), 1u);
  size_t first = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U32(b, first), 254u);  // 8 + 4 x 254 = 1024
  EXPECT_EQ(U32(b, first + 4), 300u);
  for (uint32_t j = 0; j < 254; ++j) ASSERT_EQ(U32(b, first + 8 + 4 * j), j + 1);
  size_t second = PageAt(Entry(b, 2) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U32(b, second), 46u);
  EXPECT_EQ(U32(b, second + 4), 0u);
  EXPECT_EQ(Entry(b, 1) & KNL_INV_RUN_BITS, 0u);
  ExpectSound(index.Get());

  uint32_t count = 0;
  field.Set(5);
  EXPECT_TRUE(index->GetValueCount(&count));
  EXPECT_EQ(count, 300u);
  field.Set(6);
  EXPECT_FALSE(index->GetValueCount(&count));
  EXPECT_EQ(count, 0u);

  // The first page emptied: the page that takes its place carries the total.
  for (uint32_t r = 1; r <= 254; ++r) {
    field.Set(5);
    index.Remove(r);
  }
  b = index.Bytes();
  ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 2 * P);
  size_t only = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U32(b, only), 46u);
  EXPECT_EQ(U32(b, only + 4), 46u);
  EXPECT_EQ(U32(b, only + 8), 255u);
  ExpectSound(index.Get());
}

TEST(IndexPagesTest, ByteIndexLastAndFirstRecIDs) {
  Harness h;
  auto& field = h.Add<ByteField>("Level");
  for (int i = 0; i < 10; ++i) {
    field.Set(3);
    h.Table().AddRecord();
  }
  KNL_SecondaryIndex* index = field.GetIndex();
  EXPECT_EQ(Members(index->LastRecIDs(3)), (std::vector<uint32_t>{10, 9, 8}));
  std::vector<uint32_t> all(10);
  std::iota(all.begin(), all.end(), 1u);
  EXPECT_EQ(Members(index->FirstRecIDs(20)), all);
}

TEST(IndexPagesTest, ByteIndexRemovingAPagesRecIDsLowersTheLaterSegments) {
  Harness h;
  auto& field = h.Add<ByteField>("Level");
  DirectIndex index(h, field);
  const uint8_t values[] = {2, 4, 9};
  uint32_t r = 0;
  for (uint8_t v : values) {
    field.Set(v);
    index.Insert(++r);
  }
  EXPECT_EQ(index->GetSegmentEntry(2), 1u);
  EXPECT_EQ(index->GetSegmentEntry(4), 2u);
  EXPECT_EQ(index->GetSegmentEntry(9), 3u);
  field.Set(4);
  index.Remove(2);
  EXPECT_EQ(index->GetSegmentEntry(2), 1u);
  EXPECT_EQ(index->GetSegmentEntry(4), 0u);
  EXPECT_EQ(index->GetSegmentEntry(9), 2u);
  std::vector<uint8_t> b = index.Bytes();
  EXPECT_EQ(U32(b, 1024 + 4 * 9), 2u);
  EXPECT_EQ(U32(b, 1024 + 4 * 4), 0u);
  ExpectSound(index.Get());
}

TEST(IndexPagesTest, InsertingAPresentPairChangesNothing) {
  Harness h;
  auto& counted = h.Add<LongField>("Amount");
  auto& addressed = h.Add<ByteField>("Level");
  DirectIndex a(h, counted);
  DirectIndex b(h, addressed);
  for (uint32_t r = 1; r <= 3; ++r) {
    counted.Set(1);
    a->InsertKey(r);
    addressed.Set(1);
    b->InsertKey(r);
  }
  std::vector<uint8_t> before = a.Bytes(1);
  std::vector<uint8_t> beforeByte = b.Bytes(2);
  counted.Set(1);
  a->InsertKey(2);
  addressed.Set(1);
  b->InsertKey(2);
  EXPECT_EQ(a.Bytes(1), before);
  EXPECT_EQ(b.Bytes(2), beforeByte);
  EXPECT_EQ(a->GetKeyCount(), 3u);
  EXPECT_EQ(b->GetKeyCount(), 3u);
}

// ---------------------------------------------------------------- unique pages

TEST(IndexPagesTest, UniqueLongPageHolds127AndThe128thInsertSplitsIt63And64) {
  struct Case {
    int32_t newKey;
    uint32_t oldCount;  // entries left on page 1 after the insert
    uint32_t newCount;
  };
  // Keys 0, 10, ..., 1260: the 64 moved keys start at 630.
  const Case cases[] = {{625, 64, 64}, {635, 63, 65}, {5, 64, 64}};
  for (const Case& c : cases) {
    Harness h;
    auto& field = h.Add<LongField>("Code", KNL_FIELD_UNIQUE);
    DirectIndex index(h, field);
    for (int32_t i = 0; i < 127; ++i) {
      field.Set(i * 10);
      index.Insert(i + 1);
    }
    std::vector<uint8_t> b = index.Bytes();
    ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 2 * P);
    size_t page = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
    EXPECT_EQ(U32(b, page), 127u);  // (1024 - 4) / 8
    EXPECT_EQ(U32(b, page + 4), 0u);
    EXPECT_EQ(U32(b, page + 8), 1u);

    field.Set(c.newKey);
    index.Insert(500);
    b = index.Bytes();
    ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 3 * P) << c.newKey;
    size_t p1 = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
    size_t p2 = PageAt(Entry(b, 2) & KNL_INV_PAGE_MASK);
    EXPECT_EQ(U32(b, p1), c.oldCount) << c.newKey;
    EXPECT_EQ(U32(b, p2), c.newCount) << c.newKey;
    EXPECT_EQ(static_cast<int32_t>(U32(b, p2 + 4)), c.newKey < 630 ? 630 : 630) << c.newKey;
    ExpectSound(index.Get());
  }
}

TEST(IndexPagesTest, AscendingUniqueInsertsFillPagesWithoutSplitting) {
  Harness h;
  auto& field = h.Add<LongField>("Code", KNL_FIELD_UNIQUE);
  DirectIndex index(h, field);
  for (int32_t i = 0; i < 127 * 3; ++i) {
    field.Set(i);
    index.Insert(i + 1);
  }
  std::vector<uint8_t> b = index.Bytes();
  ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 4 * P);
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(U32(b, PageAt(Entry(b, i) & KNL_INV_PAGE_MASK)), 127u) << i;
  ExpectSound(index.Get());
}

TEST(IndexPagesTest, UniqueIndexRefusesAPresentKeyWith344) {
  Harness h;
  auto& field = h.Add<LongField>("Code", KNL_FIELD_UNIQUE);
  DirectIndex index(h, field);
  for (int32_t i = 0; i < 127; ++i) {
    field.Set(i);
    index.Insert(i + 1);
  }
  std::vector<uint8_t> before = index.Bytes();
  // The last key of a full last page, and one in the middle.
  for (int32_t key : {126, 50}) {
    field.Set(key);
    EXPECT_EQ(ErrorCodeOf([&] { index->InsertKey(1000); }), KNL_ERR_UNIQUE) << key;
  }
  EXPECT_EQ(index.Bytes(), before);
  EXPECT_EQ(index->GetKeyCount(), 127u);
  field.Set(200);
  EXPECT_EQ(ErrorCodeOf([&] { index->RemoveKey(5); }), KNL_ERR_INDEX_CORRUPTED);
  field.Set(4);
  EXPECT_EQ(ErrorCodeOf([&] { index->RemoveKey(6); }), KNL_ERR_INDEX_CORRUPTED);  // key of another RecID
}

TEST(IndexPagesTest, BigEndianUniqueDoublePageStoresReversedWords) {
  Harness h(kBig);
  auto& field = h.Add<DoubleField>("Price", KNL_FIELD_UNIQUE);
  DirectIndex index(h, field);
  const double keys[] = {2.5, -1.0, 1e10};
  for (uint32_t i = 0; i < 3; ++i) {
    field.Set(keys[i]);
    index.Insert(i + 1);
  }
  std::vector<uint8_t> b = index.Bytes();
  EXPECT_EQ(U16(b, 0, true), 1u);
  EXPECT_EQ(U32(b, 4, true), 3u);
  EXPECT_EQ(U32(b, 8, true), P);
  EXPECT_EQ(U32(b, 1024, true), 1u);  // one segment
  size_t page = PageAt(Entry(b, 1, true) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U32(b, page, true), 3u);
  const double sorted[] = {-1.0, 2.5, 1e10};
  const uint32_t recIDs[] = {2, 1, 3};
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &sorted[i], 8);
    EXPECT_EQ(Get64(b.data() + page + 4 + 12 * i, true), bits) << i;
    EXPECT_EQ(U32(b, page + 4 + 12 * i + 8, true), recIDs[i]) << i;
  }
  ExpectSound(index.Get());
}

TEST(IndexPagesTest, BigEndianFourByteKeysAreReversedRecordPointersIncluded) {
  for (uint8_t type : {KNL_TYPE_LONG, KNL_TYPE_TABLEPTR, KNL_TYPE_OBJECTPTR}) {
    Harness h(kBig);
    auto& field = h.Add<LongField>("Link", KNL_FIELD_INDEXED, type);
    DirectIndex index(h, field);
    field.Set(0x01020304);
    index.Insert(7);
    std::vector<uint8_t> b = index.Bytes();
    size_t page = PageAt(Entry(b, 1, true) & KNL_INV_PAGE_MASK);
    EXPECT_EQ(U16(b, page, true), 1u) << int(type);
    EXPECT_EQ(U16(b, page + 2, true), 1u) << int(type);
    EXPECT_EQ(b[page + 4], 0x01) << int(type);  // the key's top byte first
    EXPECT_EQ(U32(b, page + 4, true), 0x01020304u) << int(type);
    EXPECT_EQ(U32(b, page + 8, true), 1u) << int(type);
    EXPECT_EQ(CountedRecID(b, page, 0, true), 7u) << int(type);
    field.Set(0x01020304);
    uint32_t count = 0;
    EXPECT_TRUE(index->GetValueCount(&count)) << int(type);
  }
}

// ---------------------------------------------------------------- counted pages of several keys

TEST(IndexPagesTest, FullPageOfSeveralKeysSplitsWhereTheLeadingKeysReachHalfThePage) {
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;  // RecIDs per key 1, 2, ...
    uint32_t staying;              // keys left on the old page
  };
  // A full Long page holds 4 + 8k + 4r = 1024 bytes at most.
  const Case cases[] = {
      {"two keys: the first stays", {200, 50}, 1},
      {"reaches 512 with the second key", {100, 40, 60}, 2},     // 4 x 100 + 8 = 408, 4 x 140 + 16 = 576
      {"many small keys", std::vector<uint32_t>(50, 3), 26},    // 20 bytes a key: 25 x 20 = 500, 26 x 20 = 520
  };
  for (const Case& c : cases) {
    Harness h;
    auto& field = h.Add<LongField>("Amount");
    DirectIndex index(h, field);
    uint32_t r = 0;
    uint32_t bytes = 4;
    for (size_t k = 0; k < c.counts.size(); ++k) {
      for (uint32_t j = 0; j < c.counts[k]; ++j) {
        field.Set(static_cast<int32_t>(10 * (k + 1)));
        index.Insert(++r);
      }
      bytes += 8 + 4 * c.counts[k];
    }
    // Fill the page to the last byte with the last key.
    while (bytes + 4 <= P) {
      field.Set(static_cast<int32_t>(10 * c.counts.size()));
      index.Insert(++r);
      bytes += 4;
    }
    std::vector<uint8_t> b = index.Bytes();
    ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 2 * P) << c.name;
    // One more RecID of the first key splits the full page.
    field.Set(10);
    index.Insert(++r);
    b = index.Bytes();
    ASSERT_EQ(b.size(), KNL_INDEX_HEADER_AREA + 3 * P) << c.name;
    size_t p1 = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
    EXPECT_EQ(U16(b, p1), c.staying) << c.name;
    ExpectSound(index.Get(), 0, c.name);
  }
}

// ---------------------------------------------------------------- merging

TEST(IndexPagesTest, PagesMergeExactlyAtTheThresholds) {
  // Page 2 keeps n RecIDs of key 2 after a removal; page 1 holds m RecIDs of
  // key 1. Page 2 merges when more than 80% of it is free (1024 - 12 - 4n >
  // 819.2) and page 1 has at least 40% free (1024 - 12 - 4m >= 409.6).
  struct Case {
    uint32_t secondKeeps;
    uint32_t firstHolds;
    bool merges;
  };
  const Case cases[] = {
      {48, 150, true},   // 820 free and 412 free
      {49, 150, false},  // 816 free
      {48, 151, false},  // 408 free before
      {1, 150, true},
  };
  for (const Case& c : cases) {
    Harness h;
    auto& field = h.Add<LongField>("Amount");
    DirectIndex index(h, field);
    uint32_t r = 0;
    for (uint32_t j = 0; j < c.firstHolds; ++j) {
      field.Set(1);
      index.Insert(++r);
    }
    // Key 2 starts a page of its own when page 1 is full: fill page 1 with a
    // third key first, then take those RecIDs out again.
    std::vector<uint32_t> fillers;
    while (4 + 8 * 2 + 4 * (c.firstHolds + fillers.size() + 1) <= P) {
      field.Set(0);
      index.Insert(++r);
      fillers.push_back(r);
    }
    std::vector<uint32_t> seconds;
    for (uint32_t j = 0; j < c.secondKeeps + 1; ++j) {
      field.Set(2);
      index.Insert(++r);
      seconds.push_back(r);
    }
    for (uint32_t filler : fillers) {
      field.Set(0);
      index.Remove(filler);
    }
    ASSERT_EQ(index->GetLogicalPageCount(), 2u);
    // The removal that leaves page 2 with `secondKeeps` RecIDs decides.
    field.Set(2);
    index.Remove(seconds.back());
    EXPECT_EQ(index->GetLogicalPageCount(), c.merges ? 1u : 2u) << c.secondKeeps << " " << c.firstHolds;
    ExpectSound(index.Get());
  }
}

TEST(IndexPagesTest, ASegmentsFirstPageNeverMergesIntoThePreviousSegment) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  DirectIndex index(h, field);
  field.Set(1);
  index.Insert(1);
  field.Set(1 << 24);  // another segment
  index.Insert(2);
  index.Insert(3);
  index.Remove(3);
  EXPECT_EQ(index->GetLogicalPageCount(), 2u);
  ExpectSound(index.Get());
}

// ---------------------------------------------------------------- string pages

TEST(IndexPagesTest, StringEntriesTakeTheirLengthAndFiveBytes) {
  Harness h;
  auto& field = h.Add<StringField>("Name");
  DirectIndex index(h, field);
  field.Set("abcdefghij");  // 10 bytes: an entry of 15
  index.Insert(1);
  std::vector<uint8_t> b = index.Bytes();
  size_t page = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U16(b, page), 1u);
  EXPECT_EQ(U16(b, page + 2), 1u);
  EXPECT_EQ(U16(b, page + 4), 0u);   // last entry at 0
  EXPECT_EQ(U16(b, page + 6), 15u);  // used bytes
  EXPECT_EQ(b[page + 8], 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[page + 9]), 10), "abcdefghij");
  EXPECT_EQ(U32(b, page + 19), 1u);
  EXPECT_EQ(U32(b, page + P - 4), 1u);

  // The room a page needs: 19 for a new key, 4 for a RecID of a present key.
  KNL_StringPage* pageObject = dynamic_cast<KNL_StringPage*>(index->GetPage());
  ASSERT_NE(pageObject, nullptr);
  index->Open();
  index->GetPage()->Prepare(index->MakeSegmentPosition(), 2);
  pageObject->GoTo(1);
  field.Set("abcdefghij");
  pageObject->FindInPage();
  EXPECT_EQ(pageObject->RoomNeeded(), 4u);
  field.Set("klmnopqrst");
  pageObject->FindInPage();
  EXPECT_EQ(pageObject->RoomNeeded(), 19u);
  EXPECT_EQ(pageObject->FreeBytes(), P - 8 - 15 - 4);
  index->Close();

  field.Set("b");
  index.Insert(2);
  field.Set("a");
  index.Insert(3);
  b = index.Bytes();
  EXPECT_EQ(U16(b, page), 3u);
  EXPECT_EQ(U16(b, page + 6), 15u + 6 + 6);
  EXPECT_EQ(U16(b, page + 4), 21u);  // "a", "abcdefghij", "b": the last at 6 + 15
  // Removing the last entry points the header at the one before and zeroes it.
  field.Set("b");
  index.Remove(2);
  b = index.Bytes();
  EXPECT_EQ(U16(b, page), 2u);
  EXPECT_EQ(U16(b, page + 4), 6u);
  EXPECT_EQ(U16(b, page + 6), 21u);
  for (size_t o = page + 8 + 21; o < page + 8 + 27; ++o) EXPECT_EQ(b[o], 0) << o;
  ExpectSound(index.Get());
}

TEST(IndexPagesTest, AStringPageOfSeveralKeysSplitsWithBothHeadersRewritten) {
  Harness h;
  auto& field = h.Add<StringField>("Name", KNL_FIELD_INDEXED, 60);
  DirectIndex index(h, field);
  // Keys of 50 bytes (entries of 55) with one RecID each: 18 fill 8 + 18 x 59 = 1070
  // bytes no more; the 18th insert splits.
  uint32_t r = 0;
  for (char c = 'a'; c < 'a' + 17; ++c) {
    field.Set(std::string(50, c));
    index.Insert(++r);
  }
  ASSERT_EQ(index->GetLogicalPageCount(), 1u);
  field.Set(std::string(50, 'a') + "b");
  index.Insert(++r);
  ASSERT_EQ(index->GetLogicalPageCount(), 2u);
  std::vector<uint8_t> b = index.Bytes();
  // 4 x n + 55 x n reaches 512 at n = 9: nine keys stay.
  size_t p1 = PageAt(Entry(b, 1) & KNL_INV_PAGE_MASK);
  size_t p2 = PageAt(Entry(b, 2) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U16(b, p1), 10u);  // nine and the new key, which sorts second
  EXPECT_EQ(U16(b, p1 + 6), 9u * 55 + 56);
  EXPECT_EQ(U16(b, p1 + 4), 8u * 55 + 56);
  EXPECT_EQ(U16(b, p2), 8u);
  EXPECT_EQ(U16(b, p2 + 2), 8u);
  EXPECT_EQ(U16(b, p2 + 6), 8u * 55);
  EXPECT_EQ(U16(b, p2 + 4), 7u * 55);
  EXPECT_EQ(b[p2 + 9], 'a' + 9);
  ExpectSound(index.Get());
}

TEST(IndexPagesTest, BigEndianStringKeysAreStoredInMacRoman) {
  Harness h(kBig);
  auto& field = h.Add<StringField>("Name");
  DirectIndex index(h, field);
  field.Set("caf\xE9");  // e acute: Mac OS Roman 0x8E
  index.Insert(1);
  std::vector<uint8_t> b = index.Bytes();
  size_t page = PageAt(Entry(b, 1, true) & KNL_INV_PAGE_MASK);
  EXPECT_EQ(U16(b, page, true), 1u);
  EXPECT_EQ(U16(b, page + 6, true), 9u);
  EXPECT_EQ(b[page + 8], 4);
  EXPECT_EQ(b[page + 12], 0x8E);
  EXPECT_EQ(U32(b, page + 13, true), 1u);
  field.Set("caf\xE9");
  uint32_t count = 0;
  EXPECT_TRUE(index->GetValueCount(&count));
  EXPECT_EQ(count, 1u);
}

// ---------------------------------------------------------------- queries on pages

TEST(IndexPagesTest, RanksOfFiveFiveSevenFromTwo) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  for (int32_t v : {5, 5, 7}) {
    field.Set(v);
    h.Table().AddRecord();
  }
  KNL_SecondaryIndex* index = field.GetIndex();
  KNL_SM map(h.Container(), 4, &field);
  map.Create();
  map.Open();
  index->Open();
  EXPECT_EQ(index->GetPage()->WriteRanks(&map, 2), 3u);
  index->Close();
  EXPECT_EQ(ReadULong(&map, 1), 2u);
  EXPECT_EQ(ReadULong(&map, 2), 2u);
  EXPECT_EQ(ReadULong(&map, 3), 3u);
  map.Close();
}

TEST(IndexPagesTest, RanksOfAnIndexThatEndsWithARunAnswerTheLastRankWritten) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  field.Set(1);
  h.Table().AddRecord();
  for (int i = 0; i < 400; ++i) {
    field.Set(9);
    h.Table().AddRecord();
  }
  KNL_SecondaryIndex* index = field.GetIndex();
  KNL_SM map(h.Container(), 402, &field);
  map.Create();
  map.Open();
  index->Open();
  ASSERT_TRUE(index->GetInventory().IsInRun(index->GetLogicalPageCount()));
  EXPECT_EQ(index->GetPage()->WriteRanks(&map, 1), 2u);
  index->Close();
  EXPECT_EQ(ReadULong(&map, 1), 1u);
  for (uint32_t r = 2; r <= 401; ++r) ASSERT_EQ(ReadULong(&map, r), 2u) << r;
  map.Close();
}

TEST(IndexPagesTest, RightBoundsBelowEveryKeyAreBeforeTheFirst) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  for (int32_t v : {10, 20, 30}) {
    field.Set(v);
    h.Table().AddRecord();
  }
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Open();
  KNL_IndexPage* page = index->GetPage();
  struct Case {
    int32_t value;
    bool inclusive;
    uint8_t kind;
  };
  const Case cases[] = {{10, false, KNL_BOUND_BEFORE}, {5, true, KNL_BOUND_BEFORE}, {10, true, KNL_BOUND_AT}};
  for (const Case& c : cases) {
    field.Set(c.value);
    page->Prepare(index->MakeSegmentPosition(), 0xFFFFFFFFu);
    EXPECT_EQ(page->RightPosition(c.inclusive).kind, c.kind) << c.value;
  }
  index->Close();
  int32_t low = 0, high = 10;
  EXPECT_TRUE(Members(index->FindRangeAsArraySet(true, &low, &high, false)).empty());
  high = 5;
  EXPECT_TRUE(Members(index->FindRangeAsArraySet(false, nullptr, &high, true)).empty());
}

}  // namespace
