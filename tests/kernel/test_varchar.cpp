// VarChar storage: page sizes and layouts on disk in both byte orders, values
// that grow and shrink, page splits and merges, the record count, the reference
// file through inventory growth and defragmentation, the conversion of the
// 32-bit layout, corrupt pages and reference files, the diagnosis texts, and a
// model-based random test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "kernel/storage/sets.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/fields/varchar.h"
#include "platform/platform.h"
#include "tests/support/container_env.h"
#include "tests/support/embedded_file.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kTable = 5;
constexpr uint32_t kDataKind = (2u << 16) | 3u;
constexpr uint32_t kRefKind = (2u << 16) | 12u;
constexpr uint8_t kLittle = KNL_BYTE_ORDER_LITTLE;
constexpr uint8_t kBig = 1;

using testsupport::ErrorCodeOf;

std::string Bytes(uint32_t n, char c) { return std::string(n, c); }

struct FileSetup {
  uint8_t order = kLittle;
  uint32_t maxLength = 500;
  bool longOffsets = false;
  uint32_t cluster = 4096;
  uint32_t cache = 4u << 20;
};

// A page as the disk holds it, decoded.
struct DiskPage {
  uint32_t count = 0;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> bytes;
};

// A container in a temporary folder with a VarChar file and its reference file.
class Harness {
 public:
  explicit Harness(const FileSetup& setup) : setup_(setup), env_(setup.order, setup.cache, setup.cluster) {
    OpenAll();
  }
  ~Harness() { DropFiles(); }

  // Makes the file objects (the files when missing) and opens both.
  void OpenAll() {
    ref = std::make_unique<KNL_FileStream>(env_.Container(), kTable, kRefKind);
    file = std::make_unique<KNL_VarCharFile>(env_.Container(), kTable, kDataKind, setup_.maxLength,
                                             setup_.longOffsets);
    file->SetRefFile(ref.get());
    file->Create();
    ref->Open();
    try {
      file->Open();
    } catch (const xKNL_Exception&) {
      // A damaged header: the operations report it when they open the file.
    }
  }
  void CloseFiles() {
    file->Close();
    ref->Close();
  }
  void DropFiles() {
    if (file) {
      width_ = file->GetOffsetWidth();
      pageSize_ = file->GetPageSize();
      if (file->IsOpen()) file->Close();
    }
    if (ref && ref->IsOpen()) ref->Close();
    file.reset();
    ref.reset();
  }
  // Everything to the disk and back, through new objects.
  void Reopen() {
    DropFiles();
    env_.Reopen();
    OpenAll();
  }
  // New file objects for a field that now uses the 16-bit layout.
  void UseShortOffsets() { setup_.longOffsets = false; }

  // The raw bytes of an embedded file, read through an object of its own.
  std::vector<uint8_t> Disk(uint32_t kind) {
    file->Flush();
    KNL_FileStream raw(env_.Container(), kTable, kind);
    raw.Open();
    std::vector<uint8_t> bytes = testsupport::AllBytes(raw);
    raw.Close();
    // Its cached blocks must not outlive it next to the file's own.
    raw.DropCachedBlocks();
    return bytes;
  }
  // Changes the bytes of an embedded file behind the VarChar file's back; the
  // file objects are made again afterwards.
  void Patch(uint32_t kind, const std::function<void(std::vector<uint8_t>&)>& change) {
    DropFiles();
    {
      KNL_FileStream raw(env_.Container(), kTable, kind);
      raw.Open();
      std::vector<uint8_t> bytes = testsupport::AllBytes(raw);
      change(bytes);
      if (bytes.size() < raw.GetLength()) raw.SetLength(bytes.size());
      if (!bytes.empty()) raw.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
      raw.Flush();
      raw.Close();
      raw.DropCachedBlocks();
    }
    OpenAll();
  }

  bool Swap() const { return setup_.order != kLittle; }
  // Of the file, or of the last file objects while there are none.
  uint32_t Width() const { return file ? file->GetOffsetWidth() : width_; }
  uint32_t PageSize() const { return file ? file->GetPageSize() : pageSize_; }

  uint32_t Get(const uint8_t* p) const { return Width() == 2 ? Get16(p, Swap()) : Get32(p, Swap()); }
  void Put(uint8_t* p, uint32_t v) const {
    if (Width() == 2) {
      Put16(p, static_cast<uint16_t>(v), Swap());
    } else {
      Put32(p, v, Swap());
    }
  }
  // Where physical page k lies in the VarChar file.
  size_t PageAt(uint32_t k) const { return KNL_VARCHAR_HEADER_SIZE + size_t{k - 1} * PageSize(); }
  size_t CountAt(uint32_t k) const { return PageAt(k) + PageSize() - Width(); }
  size_t OffsetAt(uint32_t k, uint32_t i) const { return PageAt(k) + PageSize() - Width() * (i + 2); }

  DiskPage Page(const std::vector<uint8_t>& disk, uint32_t physical) const {
    DiskPage page;
    const uint8_t* p = disk.data() + PageAt(physical);
    page.bytes.assign(p, p + PageSize());
    page.count = Get(disk.data() + CountAt(physical));
    for (uint32_t i = 0; i <= page.count && Width() * (i + 2) <= PageSize(); ++i) {
      page.offsets.push_back(Get(disk.data() + OffsetAt(physical, i)));
    }
    return page;
  }
  uint32_t RefEntry(const std::vector<uint8_t>& ref, uint32_t physical) const {
    return Get32(ref.data() + 4 * (physical - 1), Swap());
  }

  void Write(uint32_t recID, const std::string& value) {
    ASSERT_EQ(file->WriteValue(recID, value.data(), static_cast<uint32_t>(value.size())), value.size());
  }
  std::string Read(uint32_t recID) {
    std::vector<char> buffer(PageSize());
    uint32_t n = file->ReadValue(recID, buffer.data(), static_cast<uint32_t>(buffer.size()));
    return std::string(buffer.data(), n);
  }
  bool Sound(const KNL_BitSet* live = nullptr) {
    KNL_String text;
    bool sound = file->Diagnose(&text, true, live);
    EXPECT_EQ(sound, text.IsEmpty()) << text.c_str();
    return sound;
  }
  std::string Report(const KNL_BitSet* live = nullptr) {
    KNL_String text;
    file->Diagnose(&text, true, live);
    return text.c_str();
  }
  KNL_DataFile& Container() { return *env_.Container(); }

  std::unique_ptr<KNL_FileStream> ref;
  std::unique_ptr<KNL_VarCharFile> file;

 private:
  FileSetup setup_;
  testsupport::ContainerEnv env_;
  uint32_t width_ = 2;
  uint32_t pageSize_ = 1024;
};

// The first RecIDs of the logical pages, from the page counts on disk, and
// the reference entries for the pages' physical places.
struct PageWalk {
  std::vector<uint32_t> physical;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> refEntries;
};

PageWalk Walk(Harness& h) {
  PageWalk walk;
  std::vector<uint8_t> disk = h.Disk(kDataKind);
  std::vector<uint8_t> ref = h.Disk(kRefKind);
  KNL_InventoryPage& inventory = h.file->GetInventory();
  for (uint32_t i = 1; i <= h.file->GetLogicalPageCount(); ++i) {
    uint32_t k = inventory.PhysicalOf(i);
    walk.physical.push_back(k);
    walk.counts.push_back(h.Page(disk, k).count);
    walk.refEntries.push_back(4 * k <= ref.size() ? h.RefEntry(ref, k) : 0);
  }
  return walk;
}

// Each page's reference entry is the RecID after the pages before it.
void ExpectReferencesFollowCounts(Harness& h) {
  PageWalk walk = Walk(h);
  uint32_t expected = 1;
  for (size_t i = 0; i < walk.counts.size(); ++i) {
    EXPECT_EQ(walk.refEntries[i], expected) << "logical page " << i + 1;
    expected += walk.counts[i];
  }
  EXPECT_EQ(expected - 1, h.file->GetRecordCount());
}

// Writes values of 90 bytes to records 1, 2, ... as long as the first page
// has room for one more; the records written.
uint32_t FillAPageWithNinetyByteValues(Harness& h, const std::function<char(uint32_t)>& fill) {
  const uint32_t size = h.PageSize();
  const uint32_t w = h.Width();
  uint32_t n = 0;
  while (size - w * (n + 2) - 90 * n >= 90 + 4) {
    ++n;
    h.Write(n, Bytes(90, fill(n)));
  }
  return n;
}

// ---------------------------------------------------------------- page sizes

struct SizeCase {
  uint32_t maxLength;
  bool longOffsets;
  uint32_t width;
  uint32_t pageSize;
};

class PageSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PageSizes, FollowTheMaximumLength) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(KNL_VarCharFile::PageSizeFor(c.maxLength, c.width), c.pageSize);
  FileSetup setup;
  setup.maxLength = c.maxLength;
  setup.longOffsets = c.longOffsets;
  Harness h(setup);
  EXPECT_EQ(h.file->GetOffsetWidth(), c.width);
  EXPECT_EQ(h.file->GetPageSize(), c.pageSize);
  EXPECT_EQ(h.file->GetPage().OffsetWidth(), c.width);
  // The header records I, a zero word and P; the inventory page follows.
  std::vector<uint8_t> disk = h.Disk(kDataKind);
  ASSERT_EQ(disk.size(), KNL_VARCHAR_HEADER_SIZE + c.pageSize);
  EXPECT_EQ(Get16(disk.data(), false), 1u);
  EXPECT_EQ(Get16(disk.data() + 2, false), 0u);
  EXPECT_EQ(Get32(disk.data() + 4, false), c.pageSize);
  EXPECT_TRUE(std::all_of(disk.begin() + 8, disk.end(), [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, PageSizes,
                         ::testing::Values(SizeCase{0, false, 2, 1024}, SizeCase{100, false, 2, 1024},
                                           SizeCase{508, false, 2, 1024}, SizeCase{509, false, 2, 2048},
                                           SizeCase{1021, false, 2, 3072}, SizeCase{16383, false, 2, 33792},
                                           SizeCase{16384, false, 4, 33792}, SizeCase{100, true, 4, 1024},
                                           SizeCase{505, true, 4, 2048}, SizeCase{504, true, 4, 1024}));

// The size in an existing file's header wins over the one of the length.
TEST(PageSizes, HeaderOfAnExistingFileWins) {
  FileSetup setup;
  setup.maxLength = 1000;  // 2048-byte pages
  Harness h(setup);
  h.Write(1, "kept");
  h.DropFiles();
  KNL_FileStream ref(&h.Container(), kTable, kRefKind);
  KNL_VarCharFile other(&h.Container(), kTable, kDataKind, 100);
  other.SetRefFile(&ref);
  other.Open();
  ref.Open();
  EXPECT_EQ(other.GetPageSize(), 2048u);
  char buffer[16];
  EXPECT_EQ(other.ReadValue(1, buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "kept");
  other.Close();
  ref.Close();
}

// ---------------------------------------------------------------- layout on disk

struct LayoutCase {
  uint8_t order;
  bool longOffsets;
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {
 protected:
  FileSetup Make(uint32_t maxLength) const {
    FileSetup s;
    s.order = GetParam().order;
    s.longOffsets = GetParam().longOffsets;
    s.maxLength = maxLength;
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Cases, Layouts,
                         ::testing::Values(LayoutCase{kLittle, false}, LayoutCase{kBig, false},
                                           LayoutCase{kLittle, true}, LayoutCase{kBig, true}),
                         [](const auto& info) {
                           return std::string(info.param.order == kLittle ? "Little" : "Big") +
                                  (info.param.longOffsets ? "32" : "16");
                         });

TEST_P(Layouts, ThreeValuesOnOnePage) {
  Harness h(Make(100));
  h.Write(1, "abc");
  h.Write(2, "");
  h.Write(3, "defgh");
  EXPECT_EQ(h.file->GetLogicalPageCount(), 1u);
  EXPECT_EQ(h.file->GetRecordCount(), 3u);
  h.CloseFiles();

  std::vector<uint8_t> disk = h.Disk(kDataKind);
  ASSERT_EQ(disk.size(), 1024u + 2 * 1024u);
  EXPECT_EQ(Get16(disk.data(), h.Swap()), 1u);
  EXPECT_EQ(Get32(disk.data() + 4, h.Swap()), 1024u);
  EXPECT_EQ(Get32(disk.data() + 1024, h.Swap()), 2u);  // logical page 1 on physical page 2
  DiskPage page = h.Page(disk, 2);
  EXPECT_EQ(page.count, 3u);
  EXPECT_EQ(page.offsets, (std::vector<uint32_t>{0, 3, 3, 8}));
  EXPECT_EQ(std::string(page.bytes.begin(), page.bytes.begin() + 8), "abcdefgh");
  // Free space and the unused offset slots are zero.
  const uint32_t tableStart = 1024 - h.Width() * 5;
  EXPECT_TRUE(std::all_of(page.bytes.begin() + 8, page.bytes.begin() + tableStart, [](uint8_t b) { return b == 0; }));

  // One entry per physical page: the inventory's is stale, the data page's is 1.
  std::vector<uint8_t> ref = h.Disk(kRefKind);
  ASSERT_EQ(ref.size(), 8u);
  EXPECT_EQ(h.RefEntry(ref, 2), 1u);

  h.Reopen();
  EXPECT_EQ(h.Read(1), "abc");
  EXPECT_EQ(h.Read(2), "");
  EXPECT_EQ(h.Read(3), "defgh");
  EXPECT_TRUE(h.Sound());
}

// A page stays usable in machine order after the cache wrote it in file order.
TEST_P(Layouts, PagesSurviveFlushesOfTheWholeCache) {
  Harness h(Make(100));
  h.Write(1, "first");
  h.Write(2, "second");
  KNL_Cache::GetMainCache()->FlushAll();
  h.Write(3, "third");
  h.Write(1, "first, longer");
  KNL_Cache::GetMainCache()->FlushAll();
  EXPECT_EQ(h.Read(2), "second");
  std::vector<uint8_t> disk = h.Disk(kDataKind);
  DiskPage page = h.Page(disk, 2);
  EXPECT_EQ(page.count, 3u);
  EXPECT_EQ(page.offsets, (std::vector<uint32_t>{0, 13, 19, 24}));
  EXPECT_EQ(h.Read(1), "first, longer");
  EXPECT_EQ(h.Read(3), "third");
}

// ---------------------------------------------------------------- growing, splitting, merging

// 500 bytes: 1024-byte pages of the 16-bit layout (with 32-bit offsets 2048).
TEST_P(Layouts, AValueThatDoesNotFitStartsANewPage) {
  Harness h(Make(400));
  const uint32_t size = h.PageSize();
  // Fill the first page up to less than one more value.
  uint32_t n = 0;
  uint32_t used = 2 * h.Width();
  while (size - used >= 400 + 4) {
    ++n;
    h.Write(n, Bytes(400, static_cast<char>('a' + n)));
    used += 400 + h.Width();
  }
  ASSERT_EQ(h.file->GetLogicalPageCount(), 1u);
  h.Write(n + 1, Bytes(300, 'z'));
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  PageWalk walk = Walk(h);
  EXPECT_EQ(walk.counts, (std::vector<uint32_t>{n, 1}));
  EXPECT_EQ(walk.refEntries, (std::vector<uint32_t>{1, n + 1}));
  for (uint32_t r = 1; r <= n; ++r) EXPECT_EQ(h.Read(r), Bytes(400, static_cast<char>('a' + r)));
  EXPECT_EQ(h.Read(n + 1), Bytes(300, 'z'));
  EXPECT_TRUE(h.Sound());
}

TEST_P(Layouts, GrowingAValueOnAFullPageSplitsItNearHalf) {
  Harness h(Make(300));
  const uint32_t size = h.PageSize();
  const uint32_t w = h.Width();
  // Values of 90 bytes until the page is full.
  const uint32_t n = FillAPageWithNinetyByteValues(h, [](uint32_t r) { return static_cast<char>('A' + r); });
  ASSERT_EQ(h.file->GetLogicalPageCount(), 1u);
  // Record 3 grows by more than the free space: the split index is the last
  // record whose start and offsets lie within (P - 8) / 2 bytes.
  uint32_t j = 0;
  while (j + 1 < n && 90 * (j + 1) + w * (j + 1) <= (size - 8) / 2) ++j;
  h.Write(3, Bytes(200, '#'));
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  PageWalk walk = Walk(h);
  EXPECT_EQ(walk.counts, (std::vector<uint32_t>{j, n - j}));
  EXPECT_EQ(walk.refEntries, (std::vector<uint32_t>{1, j + 1}));
  std::vector<uint8_t> disk = h.Disk(kDataKind);
  DiskPage second = h.Page(disk, walk.physical[1]);
  EXPECT_EQ(second.offsets.front(), 0u);
  EXPECT_EQ(second.offsets.back(), 90 * (n - j));
  EXPECT_EQ(std::string(second.bytes.begin(), second.bytes.begin() + 90), Bytes(90, static_cast<char>('A' + j + 1)));
  DiskPage firstPage = h.Page(disk, walk.physical[0]);
  EXPECT_EQ(firstPage.offsets.back(), 90 * (j - 1) + 200);
  // What left the first page is zero there.
  const uint32_t end = firstPage.offsets.back();
  EXPECT_TRUE(std::all_of(firstPage.bytes.begin() + end, firstPage.bytes.begin() + size - w * (j + 2),
                          [](uint8_t b) { return b == 0; }));
  for (uint32_t r = 1; r <= n; ++r) {
    EXPECT_EQ(h.Read(r), r == 3 ? Bytes(200, '#') : Bytes(90, static_cast<char>('A' + r))) << r;
  }
  EXPECT_TRUE(h.Sound());
}

// A value behind the split index that grows lands on the new page.
TEST_P(Layouts, TheGrownValueMayGoWithTheNewPage) {
  Harness h(Make(300));
  const uint32_t n = FillAPageWithNinetyByteValues(h, [](uint32_t) { return 'x'; });
  h.Write(n, Bytes(300, 'y'));
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  EXPECT_EQ(h.Read(n), Bytes(300, 'y'));
  EXPECT_EQ(h.Read(n - 1), Bytes(90, 'x'));
  EXPECT_EQ(h.Read(1), Bytes(90, 'x'));
  ExpectReferencesFollowCounts(h);
  EXPECT_TRUE(h.Sound());
}

// A page of exactly 2m + 8 bytes whose first value has the maximum length:
// the split index is 0, and the first record must stay where it is.
TEST(Splits, LeaveTheFirstRecordOnTheOldPage) {
  FileSetup setup;
  setup.maxLength = 508;  // 2 x 508 + 8 = 1024
  Harness h(setup);
  h.Write(1, Bytes(508, 'a'));
  h.Write(2, Bytes(10, 'b'));
  h.Write(3, Bytes(10, 'c'));
  ASSERT_EQ(h.file->GetLogicalPageCount(), 1u);
  h.Write(3, Bytes(508, 'C'));
  PageWalk walk = Walk(h);
  EXPECT_EQ(walk.counts, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(walk.refEntries, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(h.Read(1), Bytes(508, 'a'));
  EXPECT_EQ(h.Read(2), Bytes(10, 'b'));
  EXPECT_EQ(h.Read(3), Bytes(508, 'C'));
  // Two values of the maximum length fill the second page to its last byte.
  h.Write(2, Bytes(508, 'B'));
  EXPECT_EQ(h.Read(2), Bytes(508, 'B'));
  EXPECT_EQ(h.Read(3), Bytes(508, 'C'));
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  DiskPage full = h.Page(h.Disk(kDataKind), Walk(h).physical[1]);
  EXPECT_EQ(full.offsets, (std::vector<uint32_t>{0, 508, 1016}));
  EXPECT_TRUE(h.Sound());
}

// A page that holds the most empty records there is room for splits when one
// of them gets a value.
TEST_P(Layouts, AFullPageOfEmptyRecordsSplits) {
  Harness h(Make(100));
  const uint32_t most = h.file->GetPage().MaxCount();
  EXPECT_EQ(most, h.Width() == 2 ? (1024u - 4) / 2 : (1024u - 8) / 4);
  h.file->SetRecordCount(most);
  ASSERT_EQ(h.file->GetLogicalPageCount(), 1u);
  h.Write(7, "seven");
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  EXPECT_EQ(h.Read(7), "seven");
  EXPECT_EQ(h.Read(most), "");
  EXPECT_EQ(h.file->GetRecordCount(), most);
  ExpectReferencesFollowCounts(h);
  EXPECT_TRUE(h.Sound());
}

TEST_P(Layouts, ShrinkingPagesMergeIntoThePageBefore) {
  Harness h(Make(300));
  const uint32_t n = FillAPageWithNinetyByteValues(h, [](uint32_t) { return 'p'; });
  // Page 2 gets two values that leave it mostly free.
  h.Write(n + 1, Bytes(90, 'q'));
  h.Write(n + 2, Bytes(60, 'r'));
  ASSERT_EQ(h.file->GetLogicalPageCount(), 2u);

  // A shrink on page 2 while page 1 is full merges nothing.
  h.Write(n + 2, Bytes(50, 'r'));
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  // Shrinks on page 1 never merge, even when page 1 ends up all but empty.
  for (uint32_t r = 1; r <= n; ++r) h.Write(r, r % 2 ? "" : "s");
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  // Now both are mostly free: the next shrink on page 2 merges it into page 1.
  h.Write(n + 2, Bytes(40, 'r'));
  EXPECT_EQ(h.file->GetLogicalPageCount(), 1u);
  EXPECT_EQ(h.file->GetPhysicalPageCount(), 2u);
  EXPECT_EQ(h.Disk(kRefKind).size(), 8u);
  for (uint32_t r = 1; r <= n; ++r) EXPECT_EQ(h.Read(r), r % 2 ? "" : "s");
  EXPECT_EQ(h.Read(n + 1), Bytes(90, 'q'));
  EXPECT_EQ(h.Read(n + 2), Bytes(40, 'r'));
  // The write after the merge went to the right place on the joined page.
  h.Write(n + 2, "tail");
  EXPECT_EQ(h.Read(n + 2), "tail");
  EXPECT_EQ(h.Read(n + 1), Bytes(90, 'q'));
  ExpectReferencesFollowCounts(h);
  EXPECT_TRUE(h.Sound());
}

TEST_P(Layouts, ADeletedRecordKeepsItsOffsetEntry) {
  Harness h(Make(100));
  h.Write(1, "one");
  h.Write(2, "two");
  h.Write(3, "three");
  h.Write(2, "");
  EXPECT_EQ(h.Read(2), "");
  EXPECT_EQ(h.Read(3), "three");
  DiskPage page = h.Page(h.Disk(kDataKind), 2);
  EXPECT_EQ(page.count, 3u);
  EXPECT_EQ(page.offsets, (std::vector<uint32_t>{0, 3, 3, 8}));
  EXPECT_EQ(std::string(page.bytes.begin(), page.bytes.begin() + 8), "onethree");
  EXPECT_TRUE(std::all_of(page.bytes.begin() + 8, page.bytes.begin() + 64, [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------- the record count

TEST_P(Layouts, RecordCountDownAndUpLeavesEmptyRecords) {
  Harness h(Make(100));
  for (uint32_t r = 1; r <= 5; ++r) h.Write(r, Bytes(r * 3, static_cast<char>('0' + r)));
  h.file->SetRecordCount(2);
  EXPECT_EQ(h.file->GetRecordCount(), 2u);
  EXPECT_EQ(ErrorCodeOf([&] { h.Read(3); }), KNL_ERR_VARCHAR_CORRUPTED);
  // The cut values and offsets are zero on disk.
  DiskPage page = h.Page(h.Disk(kDataKind), 2);
  EXPECT_EQ(page.count, 2u);
  EXPECT_EQ(page.offsets, (std::vector<uint32_t>{0, 3, 9}));
  EXPECT_TRUE(std::all_of(page.bytes.begin() + 9, page.bytes.end() - h.Width() * 4, [](uint8_t b) { return b == 0; }));

  h.file->SetRecordCount(7);
  EXPECT_EQ(h.file->GetRecordCount(), 7u);
  EXPECT_EQ(h.Read(1), "111");
  EXPECT_EQ(h.Read(2), "222222");
  for (uint32_t r = 3; r <= 7; ++r) EXPECT_EQ(h.Read(r), "") << r;
  h.Write(6, "six");
  EXPECT_EQ(h.Read(6), "six");
  EXPECT_EQ(h.Read(7), "");
  EXPECT_TRUE(h.Sound());
}

TEST_P(Layouts, RecordCountAcrossManyPages) {
  Harness h(Make(100));
  const uint32_t most = h.file->GetPage().MaxCount();
  h.file->SetRecordCount(3 * most + 10);
  PageWalk walk = Walk(h);
  EXPECT_EQ(walk.counts, (std::vector<uint32_t>{most, most, most, 10}));
  EXPECT_EQ(walk.refEntries, (std::vector<uint32_t>{1, most + 1, 2 * most + 1, 3 * most + 1}));
  h.Write(2 * most + 5, "middle");
  h.Write(3 * most + 10, "last");
  h.file->SetRecordCount(most + 3);
  EXPECT_EQ(h.file->GetRecordCount(), most + 3);
  EXPECT_EQ(h.Read(most + 3), "");
  ExpectReferencesFollowCounts(h);
  h.file->SetRecordCount(0);
  EXPECT_EQ(h.file->GetLogicalPageCount(), 0u);
  EXPECT_EQ(h.file->GetPhysicalPageCount(), 1u);
  EXPECT_EQ(h.Disk(kRefKind).size(), 4u);
  EXPECT_EQ(ErrorCodeOf([&] { h.Read(1); }), KNL_ERR_VARCHAR_CORRUPTED);
  h.Write(1, "again");
  EXPECT_EQ(h.Read(1), "again");
  EXPECT_TRUE(h.Sound());
}

TEST_P(Layouts, WritingBeyondTheEndExtendsTheFile) {
  Harness h(Make(100));
  const uint32_t most = h.file->GetPage().MaxCount();
  h.Write(most + 20, "far");
  EXPECT_EQ(h.file->GetRecordCount(), most + 20);
  EXPECT_EQ(h.Read(most + 20), "far");
  for (uint32_t r : {1u, most, most + 1, most + 19}) EXPECT_EQ(h.Read(r), "") << r;
  h.Write(most + 21, "next");
  EXPECT_EQ(h.file->GetRecordCount(), most + 21);
  ExpectReferencesFollowCounts(h);
  EXPECT_TRUE(h.Sound());
}

// ---------------------------------------------------------------- the reference file

TEST_P(Layouts, InventoryGrowthAndShrinkKeepTheReferences) {
  Harness h(Make(508));
  const uint32_t value = h.file->GetPage().MaxValueLength() / 2 + 1;  // one value a page
  const uint32_t perInventoryPage = h.PageSize() / 4;
  const uint32_t n = perInventoryPage + 20;
  for (uint32_t r = 1; r <= n; ++r) h.Write(r, Bytes(value, static_cast<char>('a' + r % 26)));
  EXPECT_EQ(h.file->GetLogicalPageCount(), n);
  EXPECT_EQ(h.file->GetInventoryPageCount(), 2u);
  ExpectReferencesFollowCounts(h);
  EXPECT_EQ(h.Disk(kRefKind).size(), 4u * h.file->GetPhysicalPageCount());
  h.Reopen();
  for (uint32_t r = 1; r <= n; ++r) ASSERT_EQ(h.Read(r), Bytes(value, static_cast<char>('a' + r % 26))) << r;
  EXPECT_TRUE(h.Sound());

  h.file->SetRecordCount(10);
  EXPECT_EQ(h.file->GetInventoryPageCount(), 1u);
  EXPECT_EQ(h.file->GetLogicalPageCount(), 10u);
  EXPECT_EQ(h.Disk(kRefKind).size(), 4u * 11);
  ExpectReferencesFollowCounts(h);
  for (uint32_t r = 1; r <= 10; ++r) EXPECT_EQ(h.Read(r), Bytes(value, static_cast<char>('a' + r % 26)));
}

TEST_P(Layouts, DefragmentationRebuildsTheReferenceFile) {
  Harness h(Make(300));
  std::vector<std::string> model;
  for (uint32_t r = 1; r <= 60; ++r) {
    model.push_back(Bytes(150, static_cast<char>('a' + r % 26)));
    h.Write(r, model.back());
  }
  // Growing values at the front splits early pages: their new halves lie at
  // the end of the file.
  for (uint32_t r = 1; r <= 20; r += 2) {
    model[r - 1] = Bytes(290, static_cast<char>('A' + r % 26));
    h.Write(r, model[r - 1]);
  }
  ASSERT_GT(h.file->GetFragmentation(), 0u);
  const uint32_t pages = h.file->GetLogicalPageCount();

  h.file->DefragmentIfNeeded();
  EXPECT_EQ(h.file->GetFragmentation(), 0u);
  EXPECT_EQ(h.file->GetLogicalPageCount(), pages);
  PageWalk walk = Walk(h);
  for (uint32_t i = 0; i < pages; ++i) EXPECT_EQ(walk.physical[i], i + 2);
  ExpectReferencesFollowCounts(h);
  EXPECT_EQ(h.Disk(kRefKind).size(), 4u * (pages + 1));
  for (uint32_t r = 1; r <= model.size(); ++r) ASSERT_EQ(h.Read(r), model[r - 1]) << r;
  EXPECT_TRUE(h.Sound());

  // And the file goes on working, also after a reopen.
  h.Write(61, "after");
  h.Reopen();
  EXPECT_EQ(h.Read(61), "after");
  for (uint32_t r = 1; r <= model.size(); ++r) ASSERT_EQ(h.Read(r), model[r - 1]) << r;
  EXPECT_TRUE(h.Sound());
}

// The owner may leave both files closed: each operation opens them itself.
TEST_P(Layouts, OperationsOnClosedFiles) {
  Harness h(Make(100));
  h.CloseFiles();
  h.Write(1, "closed");
  h.Write(4, "files");
  EXPECT_EQ(h.file->IsOpen(), false);
  EXPECT_EQ(h.ref->IsOpen(), false);
  EXPECT_EQ(h.Read(1), "closed");
  EXPECT_EQ(h.Read(4), "files");
  EXPECT_EQ(h.file->GetRecordCount(), 4u);
  h.file->SetRecordCount(2);
  EXPECT_EQ(h.file->GetRecordCount(), 2u);
  EXPECT_TRUE(h.Sound());
  EXPECT_EQ(h.file->IsOpen(), false);
}

// ---------------------------------------------------------------- conversion of the 32-bit layout

TEST_P(Layouts, ConversionToShortOffsets) {
  Harness h(Make(300));
  std::vector<std::string> model;
  for (uint32_t r = 1; r <= 40; ++r) {
    model.push_back(r % 5 == 0 ? "" : Bytes(20 + 7 * r, static_cast<char>('a' + r % 26)));
    h.Write(r, model.back());
  }
  const uint32_t pages = h.file->GetLogicalPageCount();
  ASSERT_GT(pages, 1u);
  const std::vector<uint8_t> before = h.Disk(kDataKind);
  const bool wasLong = h.Width() == 4;
  EXPECT_EQ(h.file->ConvertToShortOffsets(), wasLong);
  EXPECT_EQ(h.Width(), 2u);
  if (!wasLong) {
    EXPECT_EQ(h.Disk(kDataKind), before);
    return;
  }
  // The same counts and offsets, now as u16 from the page's end; the old
  // table's bytes are zero.
  const std::vector<uint8_t> after = h.Disk(kDataKind);
  ASSERT_EQ(after.size(), before.size());
  for (uint32_t k = 2; k <= pages + 1; ++k) {
    const uint8_t* old = before.data() + h.PageAt(k);
    const uint8_t* now = after.data() + h.PageAt(k);
    const uint32_t size = h.PageSize();
    const uint32_t n = Get32(old + size - 4, h.Swap());
    ASSERT_EQ(Get16(now + size - 2, h.Swap()), n) << "page " << k;
    for (uint32_t i = 0; i <= n; ++i) {
      ASSERT_EQ(Get16(now + size - 4 - 2 * i, h.Swap()), Get32(old + size - 8 - 4 * i, h.Swap()));
    }
    EXPECT_TRUE(std::all_of(now + size - 4 * (n + 2), now + size - 2 * (n + 2), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(now, old, size - 4 * (n + 2)), 0);
  }
  for (uint32_t r = 1; r <= model.size(); ++r) ASSERT_EQ(h.Read(r), model[r - 1]) << r;
  h.Write(41, "short");
  EXPECT_TRUE(h.Sound());
  // A field that now opens the file reads the 16-bit layout.
  h.UseShortOffsets();
  h.Reopen();
  EXPECT_EQ(h.Width(), 2u);
  for (uint32_t r = 1; r <= model.size(); ++r) ASSERT_EQ(h.Read(r), model[r - 1]) << r;
  EXPECT_EQ(h.Read(41), "short");
  EXPECT_TRUE(h.Sound());
}

TEST(Conversion, ALongFieldKeepsItsLayout) {
  FileSetup setup;
  setup.maxLength = 16384;
  Harness h(setup);
  h.Write(1, "long field");
  EXPECT_FALSE(h.file->ConvertToShortOffsets());
  EXPECT_EQ(h.Width(), 4u);
  EXPECT_EQ(h.Read(1), "long field");
}

TEST(Conversion, ACorruptPageChangesNothing) {
  FileSetup setup;
  setup.maxLength = 300;
  setup.longOffsets = true;
  Harness h(setup);
  for (uint32_t r = 1; r <= 30; ++r) h.Write(r, Bytes(30, 'v'));
  ASSERT_GE(h.file->GetLogicalPageCount(), 2u);
  // The last page's offsets decrease.
  const uint32_t last = h.file->GetInventory().PhysicalOf(h.file->GetLogicalPageCount());
  h.Patch(kDataKind, [&](std::vector<uint8_t>& bytes) { h.Put(bytes.data() + h.OffsetAt(last, 1), 99999); });
  const std::vector<uint8_t> before = h.Disk(kDataKind);
  EXPECT_EQ(ErrorCodeOf([&] { h.file->ConvertToShortOffsets(); }), KNL_ERR_VARCHAR_CORRUPTED);
  EXPECT_EQ(h.Width(), 4u);
  EXPECT_EQ(h.Disk(kDataKind), before);
  EXPECT_EQ(h.Read(1), Bytes(30, 'v'));
}

// ---------------------------------------------------------------- bad input

TEST(BadInput, CallerErrors) {
  Harness h(FileSetup{});
  char buffer[8];
  EXPECT_EQ(ErrorCodeOf([&] { h.file->ReadValue(0, buffer, 8); }), KNL_ERR_ASSERT);
  EXPECT_EQ(ErrorCodeOf([&] { h.file->WriteValue(0, "x", 1); }), KNL_ERR_ASSERT);
  // An empty file holds no RecID.
  EXPECT_EQ(ErrorCodeOf([&] { h.file->ReadValue(1, buffer, 8); }), KNL_ERR_VARCHAR_CORRUPTED);
  h.Write(1, "a");
  h.Write(2, "b");
  EXPECT_EQ(ErrorCodeOf([&] { h.file->ReadValue(3, buffer, 8); }), KNL_ERR_VARCHAR_CORRUPTED);
  // A value longer than a page can hold changes nothing.
  const std::string huge(h.file->GetPage().MaxValueLength() + 1, 'h');
  EXPECT_EQ(ErrorCodeOf([&] { h.file->WriteValue(2, huge.data(), static_cast<uint32_t>(huge.size())); }),
            KNL_ERR_VARCHAR_CORRUPTED);
  EXPECT_EQ(ErrorCodeOf([&] { h.file->WriteValue(9, huge.data(), static_cast<uint32_t>(huge.size())); }),
            KNL_ERR_VARCHAR_CORRUPTED);
  EXPECT_EQ(h.file->GetRecordCount(), 2u);
  EXPECT_EQ(h.Read(2), "b");
  // The longest one that fits fills an empty page of its own.
  const std::string longest(h.file->GetPage().MaxValueLength(), 'L');
  h.Write(3, longest);
  EXPECT_EQ(h.Read(3), longest);
  EXPECT_EQ(h.file->GetLogicalPageCount(), 2u);
  // A short buffer gets the value's first bytes.
  EXPECT_EQ(h.file->ReadValue(3, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "LLLL");
  EXPECT_TRUE(h.Sound());
  // Without a reference file nothing is written.
  KNL_VarCharFile orphan(&h.Container(), kTable, (3u << 16) | 3u, 100);
  EXPECT_EQ(ErrorCodeOf([&] { orphan.WriteValue(1, "x", 1); }), KNL_ERR_ASSERT);
}

// A read-only database is read; every change is refused before anything changes.
TEST(BadInput, AReadOnlyFileRefusesChanges) {
  testsupport::TempDir dir;
  const std::string path = dir.File("readonly.dat");
  KNL_Cache::Init(1u << 20);
  {
    KNL_DataFile container(path.c_str());
    container.Create(4096, 0, kBig);
    container.Open();
    KNL_FileStream ref(&container, kTable, kRefKind);
    KNL_VarCharFile file(&container, kTable, kDataKind, 300, true);
    file.SetRefFile(&ref);
    file.Create();
    for (uint32_t r = 1; r <= 12; ++r) file.WriteValue(r, "value", 5);
    file.Flush();
    container.Close();
  }
  ASSERT_TRUE(plat::SetFileReadOnly(path.c_str(), true));
  {
    KNL_DataFile container(path.c_str());
    container.Open();
    ASSERT_TRUE(container.IsReadOnly());
    KNL_FileStream ref(&container, kTable, kRefKind);
    KNL_VarCharFile file(&container, kTable, kDataKind, 300, true);
    file.SetRefFile(&ref);
    char buffer[8];
    for (uint32_t r = 1; r <= 12; ++r) {
      ASSERT_EQ(file.ReadValue(r, buffer, sizeof buffer), 5u);
      ASSERT_EQ(std::string(buffer, 5), "value");
    }
    KNL_String text;
    EXPECT_TRUE(file.Diagnose(&text, true, nullptr));
    const int32_t denied = static_cast<int32_t>(plat::kErrAccessDenied);
    EXPECT_EQ(ErrorCodeOf([&] { file.WriteValue(3, "other value", 11); }), denied);
    EXPECT_EQ(ErrorCodeOf([&] { file.WriteValue(30, "x", 1); }), denied);
    EXPECT_EQ(ErrorCodeOf([&] { file.SetRecordCount(2); }), denied);
    EXPECT_EQ(ErrorCodeOf([&] { file.ConvertToShortOffsets(); }), denied);
    EXPECT_EQ(file.GetRecordCount(), 12u);
    EXPECT_EQ(file.ReadValue(3, buffer, sizeof buffer), 5u);
    container.Close();
  }
  ASSERT_TRUE(plat::SetFileReadOnly(path.c_str(), false));
  KNL_Cache::Shutdown();
}

// The interpolation search probes first RecIDs from the reference file. A
// last page that claims to begin far too low gives ranges with fewer RecIDs
// than pages: every read then ends in the right value or in 351, never in a
// wrong value or a search that does not end.
TEST(BadInput, AReferenceEntryFarTooLowGivesRightValuesOr351) {
  FileSetup setup;
  setup.maxLength = 300;
  Harness h(setup);
  auto value = [](uint32_t r) { return Bytes(100, static_cast<char>('a' + r % 26)); };
  for (uint32_t r = 1; r <= 60; ++r) h.Write(r, value(r));
  PageWalk walk = Walk(h);
  ASSERT_GE(walk.physical.size(), 6u);
  const uint32_t last = walk.physical.back();
  h.Patch(kRefKind, [&](std::vector<uint8_t>& ref) { Put32(ref.data() + 4 * (last - 1), 3, h.Swap()); });
  // From the last page, where the record count left the page object, down to page 1.
  EXPECT_EQ(h.Read(2), value(2));
  uint32_t right = 0;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint32_t r = 1; r <= 60; ++r) {
      std::string got;
      const int32_t code = ErrorCodeOf([&] { got = h.Read(r); });
      if (code == 0) {
        ASSERT_EQ(got, value(r)) << r;
        ++right;
      } else {
        ASSERT_EQ(code, KNL_ERR_VARCHAR_CORRUPTED) << r;
      }
    }
  }
  EXPECT_GE(right, 2 * 9u);  // at least the first page
  EXPECT_EQ(ErrorCodeOf([&] { h.Read(60); }), KNL_ERR_VARCHAR_CORRUPTED);
  EXPECT_EQ(h.Report(), "(!) RefFile is not correct. Must be rebuilt.\n");
}

// A two-page file in which one number is corrupted at a time.
struct Corruption {
  const char* name;
  std::function<void(Harness&, std::vector<uint8_t>& data, std::vector<uint8_t>& ref)> damage;
  int32_t code;  // of reading every value of the file
};

class Corruptions : public ::testing::TestWithParam<Corruption> {};

TEST_P(Corruptions, GiveAClearErrorAndNoCrash) {
  const Corruption& c = GetParam();
  for (uint8_t order : {kLittle, kBig}) {
    SCOPED_TRACE(order == kLittle ? "little" : "big");
    FileSetup setup;
    setup.order = order;
    setup.maxLength = 300;
    Harness h(setup);
    for (uint32_t r = 1; r <= 12; ++r) h.Write(r, Bytes(100, static_cast<char>('a' + r)));
    ASSERT_EQ(h.file->GetLogicalPageCount(), 2u);
    std::vector<uint8_t> data = h.Disk(kDataKind);
    std::vector<uint8_t> ref = h.Disk(kRefKind);
    c.damage(h, data, ref);
    h.Patch(kRefKind, [&](std::vector<uint8_t>& bytes) { bytes = ref; });
    h.Patch(kDataKind, [&](std::vector<uint8_t>& bytes) { bytes = data; });
    int32_t code = 0;
    for (uint32_t r = 1; r <= 12 && code == 0; ++r) code = ErrorCodeOf([&] { h.Read(r); });
    EXPECT_EQ(code, c.code);
    // Whatever else is asked of the file ends in an error or a result.
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { h.file->Diagnose(nullptr, false, nullptr); }, [&] { h.Write(5, Bytes(250, 'g')); },
             [&] { h.Write(20, "x"); }, [&] { h.file->SetRecordCount(3); }, [&] { h.file->SetRecordCount(30); },
             [&] { h.file->DefragmentIfNeeded(); }}) {
      int32_t got = ErrorCodeOf(step);
      EXPECT_TRUE(got == 0 || got == KNL_ERR_VARCHAR_CORRUPTED || got == KNL_ERR_VARCHAR_INVENTORY) << got;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Corruptions,
    ::testing::Values(
        Corruption{"CountTooLarge",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) { h.Put(d.data() + h.CountAt(2), 9000); },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"OffsetBeyondThePage",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) {
                     h.Put(d.data() + h.OffsetAt(2, 3), 1020);
                   },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"OffsetsDecrease",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) {
                     h.Put(d.data() + h.OffsetAt(2, 2), 50);
                   },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"ReferenceZero",
                   [](Harness&, std::vector<uint8_t>&, std::vector<uint8_t>& r) {
                     std::fill(r.begin(), r.end(), 0);
                   },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"ReferenceFileEmpty", [](Harness&, std::vector<uint8_t>&, std::vector<uint8_t>& r) { r.clear(); },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"ReferenceHuge",
                   [](Harness& h, std::vector<uint8_t>&, std::vector<uint8_t>& r) {
                     Put32(r.data() + 8, 0xFFFFFFF0u, h.Swap());
                   },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"ReferencesDecrease",
                   [](Harness& h, std::vector<uint8_t>&, std::vector<uint8_t>& r) {
                     Put32(r.data() + 4, 7, h.Swap());
                     Put32(r.data() + 8, 2, h.Swap());
                   },
                   KNL_ERR_VARCHAR_CORRUPTED},
        Corruption{"InventoryEntryBeyondTheFile",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) {
                     Put32(d.data() + 1024 + 4, 77, h.Swap());
                   },
                   KNL_ERR_VARCHAR_INVENTORY},
        Corruption{"PageSizeNotAUnit",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) { Put32(d.data() + 4, 1000, h.Swap()); },
                   KNL_ERR_VARCHAR_INVENTORY},
        Corruption{"PageSizeTooLarge",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) {
                     Put32(d.data() + 4, 1u << 20, h.Swap());
                   },
                   KNL_ERR_VARCHAR_INVENTORY},
        Corruption{"InventoryPagesBeyondTheFile",
                   [](Harness& h, std::vector<uint8_t>& d, std::vector<uint8_t>&) { Put16(d.data(), 9, h.Swap()); },
                   KNL_ERR_VARCHAR_INVENTORY}),
    [](const auto& info) { return info.param.name; });

// Random bytes anywhere in the page file or the reference file: every
// operation returns or throws 348 or 351, and never reads or writes outside
// its buffers (the sanitizer build watches that).
TEST(BadInput, RandomDamageNeverCrashes) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    FileSetup setup;
    setup.order = seed % 2 ? kLittle : kBig;
    setup.longOffsets = seed % 3 == 0;
    setup.maxLength = 200;
    Harness h(setup);
    for (uint32_t r = 1; r <= 40; ++r) h.Write(r, Bytes(rng() % 150, static_cast<char>('a' + r % 26)));
    const bool inRef = rng() % 3 == 0;
    const uint32_t kind = inRef ? kRefKind : kDataKind;
    h.Patch(kind, [&](std::vector<uint8_t>& bytes) {
      const size_t from = inRef ? 0 : KNL_VARCHAR_HEADER_SIZE + h.PageSize();  // data pages only
      if (bytes.size() <= from) return;
      for (int i = 0; i < 6; ++i) {
        // Near the ends of pages, where counts and offsets live, most of the time.
        size_t at = from + rng() % (bytes.size() - from);
        if (!inRef && rng() % 4 != 0) at = (at / h.PageSize() + 1) * h.PageSize() - 1 - rng() % 48;
        if (at < bytes.size()) bytes[at] = static_cast<uint8_t>(rng());
      }
    });
    std::vector<std::function<void()>> steps;
    for (uint32_t r = 1; r <= 45; ++r) steps.push_back([&h, r] { h.Read(r); });
    steps.push_back([&] { h.file->Diagnose(nullptr, false, nullptr); });
    for (int i = 0; i < 30; ++i) {
      const uint32_t r = rng() % 50 + 1;
      const uint32_t n = rng() % 200;
      steps.push_back([&h, r, n] { h.Write(r, Bytes(n, 'w')); });
    }
    steps.push_back([&] { h.file->SetRecordCount(10); });
    steps.push_back([&] { h.file->SetRecordCount(60); });
    steps.push_back([&] { h.file->DefragmentIfNeeded(); });
    steps.push_back([&] { h.file->ConvertToShortOffsets(); });
    for (auto& step : steps) {
      const int32_t code = ErrorCodeOf(step);
      ASSERT_TRUE(code == 0 || code == KNL_ERR_VARCHAR_CORRUPTED || code == KNL_ERR_VARCHAR_INVENTORY) << code;
    }
  }
}

// ---------------------------------------------------------------- diagnosis texts

class Diagnosis : public ::testing::Test {
 protected:
  Diagnosis() : h(FileSetup{}) {}
  Harness h;
};

TEST_F(Diagnosis, SoundFilesHaveNoFindings) {
  EXPECT_TRUE(h.Sound());  // no page at all
  h.Write(1, "aaaa");
  h.Write(2, "bb");
  h.Write(3, "cccc");
  KNL_BitSet live(3);
  live.SetRange(1, 3);
  EXPECT_TRUE(h.Sound(&live));
  KNL_String text("kept ");
  EXPECT_TRUE(h.file->Diagnose(&text, false, &live));
  EXPECT_STREQ(text.c_str(), "kept ");
}

TEST_F(Diagnosis, ACountAboveTheMaximum) {
  h.file->SetRecordCount(3);
  h.Patch(kDataKind, [&](std::vector<uint8_t>& d) { h.Put(d.data() + h.CountAt(2), 600); });
  EXPECT_EQ(h.Report(), "...........Page 1\n(!) ItemCount =600 is bigger of max possible value =510\n");
  EXPECT_EQ(ErrorCodeOf([&] { h.Read(1); }), KNL_ERR_VARCHAR_CORRUPTED);
}

TEST_F(Diagnosis, OffsetsThatDecrease) {
  h.Write(1, "aaaa");
  h.Write(2, "bb");
  h.Write(3, "cccc");
  h.Patch(kDataKind, [&](std::vector<uint8_t>& d) { h.Put(d.data() + h.OffsetAt(2, 2), 3); });
  EXPECT_EQ(h.Report(), "...........Page 1\nNext offset must be >=, but it is less. For RecID = 2\n");
  EXPECT_EQ(h.Read(1), "aaaa");
  EXPECT_EQ(ErrorCodeOf([&] { h.Read(2); }), KNL_ERR_VARCHAR_CORRUPTED);
}

TEST_F(Diagnosis, AnOffsetBeyondTheTable) {
  h.Write(1, "aaaa");
  h.Write(2, "bb");
  h.Write(3, "cccc");
  h.Patch(kDataKind, [&](std::vector<uint8_t>& d) { h.Put(d.data() + h.OffsetAt(2, 1), 2000); });
  EXPECT_EQ(h.Report(), "...........Page 1\n(!) Offset of record 2 is wrong. It is = 2000 but can be maximum = 1014\n");
  EXPECT_EQ(ErrorCodeOf([&] { h.Read(1); }), KNL_ERR_VARCHAR_CORRUPTED);
  EXPECT_EQ(h.Read(3), "cccc");
}

TEST_F(Diagnosis, TheEndOfTheLastValueBeyondTheTable) {
  h.Write(1, "aaaa");
  h.Patch(kDataKind, [&](std::vector<uint8_t>& d) { h.Put(d.data() + h.OffsetAt(2, 1), 1020); });
  EXPECT_EQ(h.Report(), "...........Page 1\n(!) Offset of record 2 is wrong. It is = 1020 but can be maximum = 1018\n");
}

TEST_F(Diagnosis, ValuesOfDeletedRecords) {
  h.Write(1, "aaaa");
  h.Write(2, "bb");
  h.Write(3, "");
  KNL_BitSet live(3);
  live.Include(1);  // 3 is deleted and empty, which is right
  EXPECT_EQ(h.Report(&live), "...........Page 1\n(!) Length of deleted 2 record is NOT zero\n");
  KNL_String text;
  EXPECT_FALSE(h.file->Diagnose(&text, false, &live));
  EXPECT_TRUE(text.IsEmpty());
}

TEST_F(Diagnosis, AWrongReferenceEntry) {
  for (uint32_t r = 1; r <= 12; ++r) h.Write(r, Bytes(100, 'r'));
  ASSERT_EQ(h.file->GetLogicalPageCount(), 2u);
  h.Patch(kRefKind, [&](std::vector<uint8_t>& r) { Put32(r.data() + 8, 7, h.Swap()); });
  // The page itself is sound: only the reference file is reported.
  EXPECT_EQ(h.Report(), "(!) RefFile is not correct. Must be rebuilt.\n");
  KNL_String text;
  EXPECT_FALSE(h.file->Diagnose(&text, false, nullptr));
  EXPECT_TRUE(text.IsEmpty());
  // With the page broken too, its text says where its first RecID should be.
  h.Patch(kDataKind, [&](std::vector<uint8_t>& d) { h.Put(d.data() + h.OffsetAt(3, 2), 50); });
  EXPECT_EQ(h.Report(),
            "...........Page 2\n"
            "(!) FirstRecID is not correct Must be 10 but it is 7\n"
            "Next offset must be >=, but it is less. For RecID = 11\n"
            "(!) RefFile is not correct. Must be rebuilt.\n");
}

// ---------------------------------------------------------------- model-based random test

struct RandomCase {
  const char* name;
  uint8_t order;
  uint32_t maxLength;
  bool longOffsets;
  bool convert;  // turn the 32-bit layout into the 16-bit one half way
  uint32_t steps;
};

class RandomValues : public ::testing::TestWithParam<RandomCase> {};

uint32_t RandomLength(std::mt19937& rng, uint32_t maxLength) {
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return maxLength;
    case 2: return maxLength - rng() % 4;
    case 3: case 4: return rng() % (maxLength / 8 + 1);
    default: return rng() % (maxLength + 1);
  }
}

TEST_P(RandomValues, AgainstAModel) {
  const RandomCase& c = GetParam();
  for (uint32_t seed : {11u, 22u, 33u}) {
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    FileSetup setup;
    setup.order = c.order;
    setup.maxLength = c.maxLength;
    setup.longOffsets = c.longOffsets;
    setup.cache = 8u << 20;
    Harness h(setup);
    std::vector<std::string> model;  // RecID r at r - 1
    bool open = true;
    bool converted = false;
    uint32_t counter = 0;
    auto valueOf = [&](uint32_t length) {
      std::string v(length, '\0');
      for (char& ch : v) ch = static_cast<char>(counter * 31 + rng() % 7);
      ++counter;
      return v;
    };
    auto check = [&](uint32_t r) {
      ASSERT_EQ(h.Read(r), model[r - 1]) << "RecID " << r;
    };
    auto checkAll = [&] {
      ASSERT_EQ(h.file->GetRecordCount(), model.size());
      for (uint32_t r = 1; r <= model.size(); ++r) ASSERT_NO_FATAL_FAILURE(check(r));
      KNL_BitSet live(static_cast<uint32_t>(model.size()));
      live.SetRange(1, static_cast<uint32_t>(model.size()));
      ASSERT_TRUE(h.Sound(&live));
    };

    for (uint32_t step = 0; step < c.steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t n = static_cast<uint32_t>(model.size());
      const uint32_t op = rng() % 100;
      if (op < 55) {
        // Write a value of any length, mostly to a RecID the file holds.
        uint32_t r = n == 0 || rng() % 5 == 0 ? n + 1 + rng() % 30 : 1 + rng() % n;
        std::string v = valueOf(RandomLength(rng, c.maxLength));
        h.Write(r, v);
        if (r > model.size()) model.resize(r);
        model[r - 1] = v;
      } else if (op < 62) {
        if (n) {
          uint32_t r = 1 + rng() % n;
          h.Write(r, "");
          model[r - 1].clear();
        }
      } else if (op < 65) {
        // A run of values shrinks to a few bytes: pages empty out and merge.
        if (n) {
          uint32_t from = 1 + rng() % n;
          uint32_t to = std::min<uint32_t>(n, from + rng() % 80);
          for (uint32_t r = from; r <= to; ++r) {
            std::string v = valueOf(rng() % 4);
            h.Write(r, v);
            model[r - 1] = v;
          }
        }
      } else if (op < 80) {
        if (n) {
          ASSERT_NO_FATAL_FAILURE(check(1 + rng() % n));
        }
      } else if (op < 86) {
        // Up by a few pages' worth, or down by up to a quarter.
        uint32_t target = rng() % 3 == 0 ? n + rng() % 600 : n - rng() % (n / 4 + 1);
        if (rng() % 40 == 0) target = 0;
        h.file->SetRecordCount(target);
        model.resize(target);
      } else if (op < 89) {
        if (h.file->GetFragmentation()) printf("DEFRAG %u pages\n", h.file->GetLogicalPageCount());
        h.file->DefragmentIfNeeded();
        EXPECT_EQ(h.file->GetFragmentation(), 0u);
      } else if (op < 92) {
        if (!open) {
          h.file->Open();
          h.ref->Open();
        }
        h.Reopen();
        open = true;
      } else if (op < 95) {
        if (open) {
          h.CloseFiles();
        } else {
          h.file->Open();
          h.ref->Open();
        }
        open = !open;
      } else if (op < 97 && c.convert && !converted && step > c.steps / 2) {
        ASSERT_TRUE(h.file->ConvertToShortOffsets());
        converted = true;
        h.UseShortOffsets();
        if (!open) {
          h.file->Open();
          h.ref->Open();
        }
        h.Reopen();
        open = true;
        ASSERT_EQ(h.Width(), 2u);
      } else {
        ASSERT_NO_FATAL_FAILURE(checkAll());
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_NO_FATAL_FAILURE(checkAll());
    printf("STAT %s seed %u records %zu pages %u inv %u frag %u\n", c.name, seed, model.size(), h.file->GetLogicalPageCount(), h.file->GetInventoryPageCount(), h.file->GetFragmentation());
    if (!open) {
      h.file->Open();
      h.ref->Open();
    }
    h.Reopen();
    ASSERT_NO_FATAL_FAILURE(checkAll());
    if (c.convert) {
      EXPECT_TRUE(converted);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomValues,
                         ::testing::Values(RandomCase{"Short16Little", kLittle, 120, false, false, 2500},
                                           RandomCase{"Short16Big", kBig, 120, false, false, 2500},
                                           RandomCase{"Wide16Little", kLittle, 700, false, false, 2000},
                                           // Pages of exactly twice the maximum length and 8 bytes.
                                           RandomCase{"Exact16Big", kBig, 508, false, false, 2000},
                                           RandomCase{"Old32Little", kLittle, 120, true, false, 2500},
                                           RandomCase{"Old32BigConverted", kBig, 120, true, true, 2500},
                                           RandomCase{"Long32Big", kBig, 16500, false, false, 500},
                                           RandomCase{"Long32Little", kLittle, 16500, false, false, 500}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
