// Page files: the layout on disk, the inventory growing and shrinking, runs
// and their bits, fragmentation and the page optimiser, bad and truncated
// inventories, and a model-based random test in both byte orders.
#include <gtest/gtest.h>

#include "tests/support/error_code.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/crypto.h"
#include "kernel/base/errors.h"
#include "kernel/storage/pagefile.h"
#include "kernel/base/utils.h"
#include "tests/support/progress_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_faults.h"

namespace {

constexpr uint32_t S = KNL_INV_RUN_BITS;  // first page of a run
constexpr uint32_t R = KNL_INV_IN_RUN;    // a later page of a run
constexpr uint32_t kFirstID = 7;
constexpr uint32_t kSecondID = (3u << 16) | 5u;
constexpr uint8_t kLittle = KNL_BYTE_ORDER_LITTLE;
constexpr uint8_t kBig = 1;

using testsupport::ErrorCodeOf;

uint32_t GetWord(const uint8_t* bytes, uint32_t i) {
  uint32_t v;
  std::memcpy(&v, bytes + 4 * i, 4);
  return v;
}

void SetWord(uint8_t* bytes, uint32_t i, uint32_t v) { std::memcpy(bytes + 4 * i, &v, 4); }

// A page of u32 words that it turns to machine order and back, as the index
// and VarChar pages do with their fields.
class WordPage : public KNL_LogicalPage {
 public:
  using KNL_LogicalPage::KNL_LogicalPage;
  ~WordPage() override { Release(); }
  void ToNative() override { SwapWords(); }
  void ToFileOrder() override { SwapWords(); }
  void OnBlockEvent(int32_t event, KNL_BlockHandle block) override {
    if (block && event >= 1 && event <= 3) ++events[event];
    KNL_LogicalPage::OnBlockEvent(event, block);
  }
  uint32_t Word(uint32_t i) const { return GetWord(Data(), i); }
  uint32_t events[4] = {0, 0, 0, 0};  // counted by event number
  void SetWordAt(uint32_t i, uint32_t v) {
    SetWord(Data(), i, v);
    MarkDirty(4 * i, 4);
  }

 private:
  void SwapWords() {
    for (uint32_t i = 0; i < GetPageSize() / 4; ++i) SwapU32(Data() + 4 * i);
  }
};

// A page file that keeps, like the VarChar reference file, one tag per
// physical page, and follows the page moves and the optimiser's renumbering.
class TagPageFile : public KNL_PageFile {
 public:
  TagPageFile(KNL_DataFile* host, bool index, uint32_t pageSize, uint32_t headerSize, std::vector<uint32_t>* tags)
      : KNL_PageFile(host, kFirstID, kSecondID, index, pageSize, headerSize), tags_(tags) {}

  void OnPageMoved(uint32_t from, uint32_t to) override {
    moves.emplace_back(from, to);
    if (!tags_) return;
    if (tags_->size() <= std::max(from, to)) tags_->resize(std::max(from, to) + 1, 0);
    (*tags_)[to] = (*tags_)[from];
    (*tags_)[from] = 0;
  }
  void OnPagesReordered(const std::vector<uint32_t>& newOfOld) override {
    ++reorders;
    lastMap = newOfOld;
    if (!tags_) return;
    std::vector<uint32_t> fresh(tags_->size() + newOfOld.size(), 0);
    for (uint32_t k = 0; k < newOfOld.size() && k < tags_->size(); ++k) {
      if (newOfOld[k]) fresh[newOfOld[k]] = (*tags_)[k];
    }
    *tags_ = std::move(fresh);
  }
  void SetTag(uint32_t physical, uint32_t tag) {
    if (tags_->size() <= physical) tags_->resize(physical + 1, 0);
    (*tags_)[physical] = tag;
  }
  uint32_t Tag(uint32_t physical) const { return physical < tags_->size() ? (*tags_)[physical] : 0; }

  std::vector<std::pair<uint32_t, uint32_t>> moves;
  std::vector<uint32_t> lastMap;
  int reorders = 0;

 private:
  std::vector<uint32_t>* tags_;
};

struct FileSetup {
  uint8_t order = kLittle;
  uint32_t pageSize = 1024;
  uint32_t headerSize = 1024;
  uint32_t cluster = 4096;
  uint32_t cache = 1u << 20;
};

// A container in a temporary folder and the page file in it.
class Harness {
 public:
  explicit Harness(const FileSetup& setup) : setup_(setup) {
    KNL_Cache::Init(setup.cache);
    path_ = dir_.File("pages.dat");
    KNL_DataFile container(path_.c_str());
    container.Create(setup.cluster, 0, setup.order);
  }
  ~Harness() {
    file.reset();
    container_.reset();
    KNL_Cache::Shutdown();
  }

  void OpenContainer() {
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
  }
  void CloseContainer() {
    file.reset();
    container_->Close();
    container_.reset();
  }
  // A new page file object (the file is created when missing) and opened.
  TagPageFile& MakeFile(bool index = true) {
    file = std::make_unique<TagPageFile>(container_.get(), index, setup_.pageSize, setup_.headerSize, &tags);
    file->Create();
    file->Open();
    return *file;
  }
  KNL_DataFile& Container() { return *container_; }
  bool Swap() const { return setup_.order != kLittle; }
  // The container's disk file, copied aside and back (the container closed).
  void SaveImage(const std::string& name) { std::filesystem::copy_file(path_, path_ + name); }
  void RestoreImage(const std::string& name) {
    std::filesystem::copy_file(path_ + name, path_, std::filesystem::copy_options::overwrite_existing);
  }
  // Forgets the file and the container without closing them, as a program
  // killed meanwhile leaves them: nothing more reaches the disk.
  void Kill() {
    testsupport::KillNow();
    file.reset();
    container_.reset();
    PLT_ClearFaults();
  }

  // The file's bytes as the disk holds them, read through an object of its own.
  std::vector<uint8_t> DiskBytes() {
    KNL_FileStream raw(container_.get(), kFirstID, kSecondID);
    raw.Open();
    std::vector<uint8_t> bytes(raw.GetLength());
    if (!bytes.empty()) {
      EXPECT_EQ(raw.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    }
    raw.Close();
    return bytes;
  }
  bool HasEntry(uint32_t second) {
    KNL_FileEntry entry;
    return container_->GetFilesTable()->FindEntry(kFirstID, second, &entry) >= 0;
  }
  // Cuts the file's length or changes its bytes behind the page file's back.
  void Rewrite(const std::function<void(KNL_FileStream&)>& change) {
    KNL_FileStream raw(container_.get(), kFirstID, kSecondID);
    raw.Open();
    change(raw);
    raw.Flush();
    raw.Close();
  }

  std::unique_ptr<TagPageFile> file;
  std::vector<uint32_t> tags;

 private:
  FileSetup setup_;
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<KNL_DataFile> container_;
};

// Appends `count` logical pages whose first word is their logical number
// and whose tag is the same number.
void AppendPages(TagPageFile& file, KNL_LogicalPage& page, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j) {
    uint32_t n = file.GetLogicalPageCount() + 1;
    uint32_t k = page.InsertPageAt(n);
    SetWord(page.Data(), 0, n);
    page.MarkDirty(0, 4);
    file.SetTag(k, n);
  }
}

uint32_t FirstWordOf(KNL_LogicalPage& page, uint32_t logical) {
  page.GoTo(logical);
  return GetWord(page.Data(), 0);
}

// ---------------------------------------------------------------- layout

class ByteOrder : public ::testing::TestWithParam<uint8_t> {
 protected:
  FileSetup Make() const {
    FileSetup s;
    s.order = GetParam();
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Orders, ByteOrder, ::testing::Values(kLittle, kBig),
                         [](const auto& info) { return info.param == kLittle ? "Little" : "Big"; });

TEST_P(ByteOrder, NewFileLayout) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  EXPECT_EQ(file.GetLength(), 2048u);
  EXPECT_EQ(file.GetInventoryPageCount(), 1u);
  EXPECT_EQ(file.GetPhysicalPageCount(), 1u);
  EXPECT_EQ(file.GetLogicalPageCount(), 0u);
  EXPECT_EQ(file.PagePosition(1), 1024u);
  EXPECT_EQ(file.PagePosition(2), 2048u);

  {
    KNL_LogicalPage page(&file);
    EXPECT_EQ(page.InsertPageAt(1), 2u);
    EXPECT_EQ(page.GetPagePosition(), 2048u);
    std::memcpy(page.Data(), "first page", 10);
    page.MarkDirty(0, 10);
  }
  EXPECT_EQ(file.GetLength(), 3072u);
  file.Close();

  std::vector<uint8_t> disk = h.DiskBytes();
  ASSERT_EQ(disk.size(), 3072u);
  // Header: I = 1 as a u16 in the file's order.
  EXPECT_EQ(Get16(disk.data(), h.Swap()), 1u);
  // Entry 1 at 1024 names physical page 2; the rest of the inventory is zero.
  EXPECT_EQ(Get32(disk.data() + 1024, h.Swap()), 2u);
  EXPECT_TRUE(std::all_of(disk.begin() + 1028, disk.begin() + 2048, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk.data()) + 2048, 10), "first page");
  EXPECT_TRUE(std::all_of(disk.begin() + 2058, disk.end(), [](uint8_t b) { return b == 0; }));
}

TEST_P(ByteOrder, InventoryGrowsPast256PagesAndShrinksBack) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  KNL_LogicalPage page(&file);
  AppendPages(file, page, 256);
  EXPECT_EQ(file.GetInventoryPageCount(), 1u);
  EXPECT_EQ(file.GetLength(), 1024u + 257u * 1024u);
  EXPECT_TRUE(file.moves.empty());

  // Logical page 257 takes physical 258; the inventory needs a second page,
  // so physical 2 (logical page 1) moves to the new end, 259.
  AppendPages(file, page, 1);
  EXPECT_EQ(file.GetInventoryPageCount(), 2u);
  EXPECT_EQ(file.GetPhysicalPageCount(), 259u);
  EXPECT_EQ(file.GetLength(), 1024u + 259u * 1024u);
  ASSERT_EQ(file.moves.size(), 1u);
  EXPECT_EQ(file.moves[0], std::make_pair(2u, 259u));
  EXPECT_EQ(file.GetInventory().PhysicalOf(1), 259u);
  EXPECT_EQ(file.GetInventory().PhysicalOf(257), 258u);
  for (uint32_t i = 1; i <= 257; ++i) {
    ASSERT_EQ(FirstWordOf(page, i), i) << "logical page " << i;
    ASSERT_EQ(file.Tag(file.GetInventory().PhysicalOf(i)), i) << "tag of logical page " << i;
  }
  page.Release();
  file.Close();
  {
    std::vector<uint8_t> disk = h.DiskBytes();
    EXPECT_EQ(Get16(disk.data(), h.Swap()), 2u);
    // Entry 257 opens the second inventory page, which is physical page 2.
    EXPECT_EQ(Get32(disk.data() + 2048, h.Swap()), 258u);
    EXPECT_EQ(Get32(disk.data() + 1024, h.Swap()), 259u);
  }

  // Removing page 257 leaves the second inventory page spare: the last
  // physical page (259, logical page 1) moves into it and the file shrinks.
  file.Open();
  file.moves.clear();
  file.RemoveLogicalPage(257);
  EXPECT_EQ(file.GetInventoryPageCount(), 1u);
  EXPECT_EQ(file.GetLength(), 1024u + 257u * 1024u);
  ASSERT_EQ(file.moves.size(), 2u);
  EXPECT_EQ(file.moves[0], std::make_pair(259u, 258u));  // the last page into the hole
  EXPECT_EQ(file.moves[1], std::make_pair(258u, 2u));    // and on into the spare inventory page
  EXPECT_EQ(file.GetInventory().PhysicalOf(1), 2u);
  for (uint32_t i = 1; i <= 256; ++i) {
    ASSERT_EQ(FirstWordOf(page, i), i);
    ASSERT_EQ(file.Tag(file.GetInventory().PhysicalOf(i)), i);
  }
}

TEST_P(ByteOrder, InsertAtTheFrontOfAFullInventoryShiftsAcrossPages) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  KNL_LogicalPage page(&file);
  AppendPages(file, page, 256);
  uint32_t k = page.InsertPageAt(1);
  SetWord(page.Data(), 0, 1000);
  page.MarkDirty(0, 4);
  EXPECT_EQ(file.GetInventoryPageCount(), 2u);
  EXPECT_EQ(file.GetInventory().PhysicalOf(1), k);
  EXPECT_EQ(FirstWordOf(page, 1), 1000u);
  for (uint32_t i = 2; i <= 257; ++i) ASSERT_EQ(FirstWordOf(page, i), i - 1);
  // Entries 256 and 257 sit on either side of the inventory pages' border.
  EXPECT_EQ(FirstWordOf(page, 256), 255u);
  EXPECT_EQ(FirstWordOf(page, 257), 256u);
}

TEST_P(ByteOrder, MovePageExtendsZeroesRepointsAndNotifies) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  KNL_LogicalPage page(&file);
  file.InsertLogicalPage(1, S);
  file.InsertLogicalPage(2, R);
  page.GoTo(2);
  std::memcpy(page.Data(), "moving", 6);
  page.MarkDirty(0, 6);
  uint32_t from = file.GetInventory().PhysicalOf(2);
  file.MovePage(from, 6, true);
  EXPECT_FALSE(page.IsLoaded());  // the page shown was moved away
  EXPECT_EQ(file.GetPhysicalPageCount(), 6u);
  EXPECT_EQ(file.GetInventory().GetEntry(2), R | 6u);
  ASSERT_EQ(file.moves.size(), 1u);
  EXPECT_EQ(file.moves[0], std::make_pair(from, 6u));
  page.GoTo(2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.Data()), 6), "moving");
  page.Release();
  file.Close();
  std::vector<uint8_t> disk = h.DiskBytes();
  ASSERT_EQ(disk.size(), 1024u + 6u * 1024u);
  // The source and the pages between the old end and the target are zero.
  EXPECT_TRUE(std::all_of(disk.begin() + 1024 + (from - 1) * 1024, disk.begin() + 1024 + 5 * 1024,
                          [](uint8_t b) { return b == 0; }));
}

// A page in machine order is written to the disk in file order by a flush of
// the page file and by a flush of the whole cache, and stays usable after.
TEST_P(ByteOrder, PagesReachTheDiskInFileOrder) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  WordPage page(&file);
  page.InsertPageAt(1);
  page.SetWordAt(0, 0x01020304);
  page.SetWordAt(1, 0xA0B0C0D0);
  file.Flush();
  EXPECT_EQ(page.Word(0), 0x01020304u);  // back in machine order
  {
    std::vector<uint8_t> disk = h.DiskBytes();
    EXPECT_EQ(Get32(disk.data() + 2048, h.Swap()), 0x01020304u);
    EXPECT_EQ(Get32(disk.data() + 2052, h.Swap()), 0xA0B0C0D0u);
  }
  page.SetWordAt(1, 0x11223344);
  KNL_Cache& cache = *KNL_Cache::GetMainCache();
  cache.FlushAll();
  page.EnsureNative();
  EXPECT_EQ(page.Word(1), 0x11223344u);
  {
    std::vector<uint8_t> disk = h.DiskBytes();
    EXPECT_EQ(Get32(disk.data() + 2052, h.Swap()), 0x11223344u);
  }
  // The cache removes the pinned block: the page is written in file order
  // and released; the next use loads it again.
  page.SetWordAt(2, 0x55667788);
  cache.RemoveBlock(cache.FindBlock(&file, page.GetPagePosition()));
  EXPECT_FALSE(page.IsLoaded());
  EXPECT_EQ(page.events[KNL_BLOCK_REMOVED], 1u);
  std::vector<uint8_t> disk = h.DiskBytes();
  EXPECT_EQ(Get32(disk.data() + 2056, h.Swap()), 0x55667788u);
  page.GoTo(1);
  EXPECT_EQ(page.Word(2), 0x55667788u);
  EXPECT_EQ(page.Word(0), 0x01020304u);
  // A page stays bound over the file's last close, which writes it in file
  // order; after the next open it is in machine order again.
  page.SetWordAt(3, 0x99AABBCC);
  file.Close();
  EXPECT_EQ(Get32(h.DiskBytes().data() + 2060, h.Swap()), 0x99AABBCCu);
  file.Open();
  page.GoTo(1);
  EXPECT_EQ(page.Word(3), 0x99AABBCCu);
  EXPECT_EQ(page.Word(0), 0x01020304u);
}

// With a hint window over the whole file, the cache still holds each
// inventory page in a block of its own, and the data pages in long blocks.
TEST(CacheHint, InventoryPagesGetBlocksOfOnePage) {
  FileSetup setup;
  setup.pageSize = 2048;
  Harness h(setup);
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  for (uint32_t i = 1; i <= 600; ++i) file.InsertLogicalPage(i);
  ASSERT_EQ(file.GetInventoryPageCount(), 2u);
  file.Flush();
  KNL_Cache& cache = *KNL_Cache::GetMainCache();
  file.GetInventory().Release();
  cache.DropFileBlocks(&file);
  file.SetCacheHint(0, file.GetLength());
  uint8_t bytes[8];
  for (uint32_t q = 1; q <= 2; ++q) {
    ASSERT_EQ(file.ReadAt(file.PagePosition(q) + 100, bytes, 8), 8u);
    KNL_BlockHandle b = cache.FindBlock(&file, file.PagePosition(q));
    ASSERT_NE(b, 0u);
    EXPECT_EQ(cache.GetBlockPosition(b), file.PagePosition(q));
    EXPECT_EQ(cache.GetBlockLength(b), 2048u);
  }
  ASSERT_EQ(file.ReadAt(file.PagePosition(3), bytes, 8), 8u);
  EXPECT_EQ(cache.GetBlockLength(cache.FindBlock(&file, file.PagePosition(3))), cache.GetMaxBlockLength());
  file.SetCacheHint(0, 0);
}

// While the cache evicts, merges and moves blocks around a pinned page, the
// page's bytes stay the bytes the cache holds for it.
TEST_P(ByteOrder, PageFollowsItsBlockThroughCacheChurn) {
  FileSetup setup = Make();
  setup.cache = 102400;
  setup.cluster = 1024;
  Harness h(setup);
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  KNL_FileStream filler(&h.Container(), 99, 1);
  filler.Create();
  filler.Open();
  filler.SetLength(300 * 1024);
  KNL_Cache& cache = *KNL_Cache::GetMainCache();
  std::mt19937 rng(17);
  std::vector<uint8_t> buffer(12 * 1024);
  WordPage page(&file);
  AppendPages(file, page, 3);
  page.Release();
  for (uint32_t step = 0; step < 600; ++step) {
    // Now and then the page is bound again, wherever the cache puts it.
    if (step % 100 == 50) {
      page.Release();
      file.Flush();
      cache.DropFileBlocks(&file);
    }
    page.GoTo(1 + step / 100 % 3);
    uint64_t position = (rng() % 280) * 1024 + rng() % 1024;
    uint32_t length = 1 + rng() % (10 * 1024);
    filler.ReadAt(position, buffer.data(), length);
    if (rng() % 3 == 0) {
      if (KNL_BlockHandle b = cache.FindBlock(&filler, (rng() % 280) * 1024)) cache.RemoveBlock(b);
    }
    if (rng() % 5 == 0) filler.WriteAt((rng() % 280) * 1024, buffer.data(), 1 + rng() % 4096);
    uint32_t word = step % (file.GetPageSize() / 4);
    page.SetWordAt(word, step * 7919u);
    uint32_t seen = 0;
    ASSERT_EQ(file.ReadAt(page.GetPagePosition() + 4 * word, &seen, 4), 4u);
    ASSERT_EQ(seen, step * 7919u) << "step " << step;
    ASSERT_TRUE(page.IsLoaded());
  }
  cache.CheckIntegrity();
  EXPECT_GT(page.events[KNL_BLOCK_MOVED], 0u);  // the churn did move the page's block
  page.Release();
  filler.Close();
}

// ---------------------------------------------------------------- runs

struct RunRemoval {
  std::vector<uint32_t> bits;
  uint32_t remove;
  std::vector<uint32_t> expected;
};

void PrintTo(const RunRemoval& c, std::ostream* out) {
  *out << "remove " << c.remove << " of";
  for (uint32_t b : c.bits) *out << (b == S ? " S" : b == R ? " R" : " -");
}

class Runs : public ::testing::TestWithParam<RunRemoval> {};

std::vector<uint32_t> RunBitsOf(TagPageFile& file) {
  std::vector<uint32_t> bits;
  for (uint32_t i = 1; i <= file.GetLogicalPageCount(); ++i) bits.push_back(file.GetInventory().GetEntry(i) & S);
  return bits;
}

TEST_P(Runs, RemovalKeepsRunsConsistent) {
  const RunRemoval& c = GetParam();
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  for (uint32_t i = 0; i < c.bits.size(); ++i) file.InsertLogicalPage(i + 1, c.bits[i]);
  ASSERT_EQ(RunBitsOf(file), c.bits);
  file.RemoveLogicalPage(c.remove);
  EXPECT_EQ(RunBitsOf(file), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Runs,
    ::testing::Values(
        // The start of a two-page run goes: the other page has neither bit.
        RunRemoval{{S, R}, 1, {0}},
        // Its second page goes: the start is alone and loses both bits.
        RunRemoval{{S, R}, 2, {0}},
        // Longer runs: the next page takes over the start, or the run shrinks.
        RunRemoval{{S, R, R}, 1, {S, R}}, RunRemoval{{S, R, R}, 2, {S, R}}, RunRemoval{{S, R, R}, 3, {S, R}},
        // Neighbouring pages outside the run are untouched.
        RunRemoval{{0, S, R, 0}, 2, {0, 0, 0}}, RunRemoval{{0, S, R, 0}, 3, {0, 0, 0}},
        RunRemoval{{0, S, R, 0}, 1, {S, R, 0}}, RunRemoval{{0, S, R, 0}, 4, {0, S, R}},
        // Two runs side by side stay apart.
        RunRemoval{{S, R, S, R}, 1, {0, S, R}}, RunRemoval{{S, R, S, R}, 2, {0, S, R}},
        RunRemoval{{S, R, S, R}, 3, {S, R, 0}}, RunRemoval{{S, R, S, R}, 4, {S, R, 0}},
        RunRemoval{{S, R, R, S, R}, 4, {S, R, R, 0}}, RunRemoval{{S, S, R}, 1, {S, R}},
        // A run of one page simply goes.
        RunRemoval{{0, S, 0}, 2, {0, 0}}));

TEST(RunQueries, LastRunStartAndRunEnd) {
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  const std::vector<uint32_t> bits = {0, S, R, R, 0, S, R, 0};
  for (uint32_t i = 0; i < bits.size(); ++i) file.InsertLogicalPage(i + 1, bits[i]);
  KNL_InventoryPage& inv = file.GetInventory();
  const std::vector<std::pair<uint32_t, uint32_t>> lastStart = {{1, 0}, {2, 2}, {4, 2}, {5, 2}, {6, 6}, {8, 6}, {20, 6}};
  for (auto [n, expected] : lastStart) EXPECT_EQ(inv.LastRunStart(n), expected) << "LastRunStart " << n;
  const std::vector<std::pair<uint32_t, uint32_t>> runEnd = {{1, 1}, {2, 4}, {3, 4}, {4, 4}, {5, 5}, {6, 7}, {8, 8}};
  for (auto [i, expected] : runEnd) EXPECT_EQ(inv.RunEnd(i), expected) << "RunEnd " << i;
  EXPECT_TRUE(inv.IsInRun(3));
  EXPECT_FALSE(inv.IsRunStart(3));
  inv.MarkRunStart(8);
  EXPECT_EQ(inv.GetEntry(8) & S, S);
  inv.ClearRun(8);
  inv.MarkInRun(5);
  EXPECT_EQ(inv.RunEnd(2), 5u);
  uint32_t physical = inv.PhysicalOf(3);
  inv.SetPhysical(3, physical);
  EXPECT_EQ(inv.GetEntry(3), R | physical);
  EXPECT_EQ(inv.FindLogical(physical), 3u);
  EXPECT_EQ(inv.FindLogical(500), 0u);
}

// ---------------------------------------------------------------- fragmentation

struct FragmentationCase {
  const char* name;
  std::vector<uint32_t> insertAt;  // logical position of each new page, in turn
  uint32_t expected;
};

void PrintTo(const FragmentationCase& c, std::ostream* out) { *out << c.name; }

class Fragmentation : public ::testing::TestWithParam<FragmentationCase> {};

std::vector<uint32_t> Appending(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

TEST_P(Fragmentation, Figure) {
  const FragmentationCase& c = GetParam();
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  for (uint32_t at : c.insertAt) file.InsertLogicalPage(at);
  EXPECT_EQ(file.GetFragmentation(), c.expected);
  EXPECT_EQ(file.GetInventory().GetFragmentation(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fragmentation,
    ::testing::Values(FragmentationCase{"Empty", {}, 0}, FragmentationCase{"OnePage", {1}, 0},
                      FragmentationCase{"InOrder", Appending(10), 0},
                      FragmentationCase{"Reversed", std::vector<uint32_t>(10, 1), 100},
                      // Ten pages in order, then an eleventh (the highest
                      // physical page) put in at logical page 5: 2 3 4 5 12 6 ...
                      FragmentationCase{"OneStepBackAmongEleven", [] {
                                          auto v = Appending(10);
                                          v.push_back(5);
                                          return v;
                                        }(),
                                        10},
                      FragmentationCase{"HalfOfTwoSteps", {1, 2, 2}, 50}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- defragmentation

// Fills a file with pages in a scrambled order; returns the model contents
// (first word and run bits per logical page).
std::vector<std::pair<uint32_t, uint32_t>> Scramble(TagPageFile& file, KNL_LogicalPage& page, uint32_t count,
                                                    uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<uint32_t, uint32_t>> model;
  for (uint32_t j = 0; j < count; ++j) {
    uint32_t at = rng() % (model.size() + 1) + 1;
    uint32_t bits = (rng() % 3 == 0) ? R : 0;
    uint32_t value = 0xC0DE0000u + j;
    uint32_t k = page.InsertPageAt(at, bits);
    SetWord(page.Data(), 0, value);
    SetWord(page.Data(), file.GetPageSize() / 4 - 1, ~value);
    page.MarkWholeDirty();
    file.SetTag(k, value);
    model.insert(model.begin() + (at - 1), {value, bits});
  }
  return model;
}

void ExpectContents(TagPageFile& file, KNL_LogicalPage& page, const std::vector<std::pair<uint32_t, uint32_t>>& model) {
  ASSERT_EQ(file.GetLogicalPageCount(), model.size());
  for (uint32_t i = 1; i <= model.size(); ++i) {
    page.GoTo(i);
    ASSERT_EQ(GetWord(page.Data(), 0), model[i - 1].first) << "logical page " << i;
    ASSERT_EQ(GetWord(page.Data(), file.GetPageSize() / 4 - 1), ~model[i - 1].first) << "logical page " << i;
    ASSERT_EQ(file.GetInventory().GetEntry(i) & S, model[i - 1].second) << "run bits of " << i;
    ASSERT_EQ(file.Tag(page.GetPhysicalPage()), model[i - 1].first) << "tag of logical page " << i;
  }
}

TEST_P(ByteOrder, DefragmentationPutsPagesInLogicalOrder) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  file.Open();  // the owner's own open stays counted
  auto model = [&] {
    KNL_LogicalPage page(&file);
    return Scramble(file, page, 300, 11);
  }();
  ASSERT_GT(file.GetFragmentation(), 0u);
  ASSERT_EQ(file.GetInventoryPageCount(), 2u);

  file.DefragmentIfNeeded();
  EXPECT_EQ(file.GetOpenCount(), 2);
  EXPECT_EQ(file.reorders, 1);
  EXPECT_EQ(file.GetFragmentation(), 0u);
  for (uint32_t i = 1; i <= model.size(); ++i) ASSERT_EQ(file.GetInventory().PhysicalOf(i), 2u + i);
  {
    KNL_LogicalPage page(&file);
    ExpectContents(file, page, model);
  }
  EXPECT_FALSE(h.HasEntry(kSecondID | KNL_PAGE_COPY_KIND));
  EXPECT_EQ(h.Container().GetEntryCount(), 2u);  // the files table and the file, nothing left over

  // Not fragmented any more: nothing to do.
  file.DefragmentIfNeeded();
  EXPECT_EQ(file.reorders, 1);

  // And so it is on the disk.
  file.Close();
  file.Close();
  h.CloseContainer();
  h.OpenContainer();
  TagPageFile& again = h.MakeFile();
  EXPECT_EQ(again.GetFragmentation(), 0u);
  KNL_LogicalPage page(&again);
  ExpectContents(again, page, model);
}

TEST(Defragmentation, EncipheredFileStaysEnciphered) {
  Harness h(FileSetup{});
  h.OpenContainer();
  const char secret[] = "page key";
  KNL_EncryptionKey key(secret, sizeof secret - 1);
  auto cipher = [&](KNL_PageFile& f) {
    f.SetCipher(KNL_EncryptionPtr(new KNL_Blowfish(key, KNL_Encryption::kEncrypt)), 0);
    f.SetCipher(KNL_EncryptionPtr(new KNL_Blowfish(key, KNL_Encryption::kDecrypt)), 1);
  };
  h.file = std::make_unique<TagPageFile>(&h.Container(), true, 1024, 1024, &h.tags);
  cipher(*h.file);
  h.file->Create();
  h.file->Open();
  auto model = [&] {
    KNL_LogicalPage page(h.file.get());
    return Scramble(*h.file, page, 40, 5);
  }();
  h.file->DefragmentIfNeeded();
  EXPECT_EQ(h.file->reorders, 1);
  h.file->Close();
  // The disk holds no page in the clear.
  std::vector<uint8_t> disk = h.DiskBytes();
  for (size_t p = 2048; p + 4 <= disk.size(); p += 1024) ASSERT_NE(GetLE32(disk.data() + p) >> 16, 0xC0DEu);
  h.CloseContainer();
  h.OpenContainer();
  h.file = std::make_unique<TagPageFile>(&h.Container(), true, 1024, 1024, &h.tags);
  cipher(*h.file);
  h.file->Open();
  EXPECT_EQ(h.file->GetFragmentation(), 0u);
  KNL_LogicalPage page(h.file.get());
  ExpectContents(*h.file, page, model);
}

// An optimiser whose caller asked it to stop as soon as it started.
class StoppedOptimiser : public KNL_PageOptimiser {
 public:
  using KNL_PageOptimiser::KNL_PageOptimiser;
  void SetState(uint32_t state) override {
    KNL_PageOptimiser::SetState(state == KNL_TASK_RUNNING ? KNL_TASK_STOP_REQUESTED : state);
  }
};

TEST_P(ByteOrder, StoppedOptimiserLeavesTheFileUnchanged) {
  Harness h(Make());
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  {
    KNL_LogicalPage page(&file);
    Scramble(file, page, 60, 3);
  }
  file.Flush();
  std::vector<uint8_t> before = h.DiskBytes();
  uint32_t fragmentation = file.GetFragmentation();
  StoppedOptimiser optimiser(&file);
  optimiser.Run();
  EXPECT_EQ(optimiser.GetState(), KNL_TASK_FINISHED);
  EXPECT_EQ(file.reorders, 0);
  EXPECT_EQ(file.GetFragmentation(), fragmentation);
  EXPECT_EQ(file.GetOpenCount(), 1);
  EXPECT_FALSE(h.HasEntry(kSecondID | KNL_PAGE_COPY_KIND));
  file.Close();
  EXPECT_EQ(h.DiskBytes(), before);
}

// Whichever write of a defragmentation fails, alone or with the program
// killed there, the file keeps all its pages in their logical order: the
// original or the complete copy takes its name, never neither.
TEST_P(ByteOrder, AFailingWriteOfTheOptimiserLeavesTheOriginalOrTheCopy) {
  testsupport::FaultScope faults;
  Harness h(Make());
  h.OpenContainer();
  std::vector<std::pair<uint32_t, uint32_t>> model;
  {
    TagPageFile& file = h.MakeFile();
    KNL_LogicalPage page(&file);
    model = Scramble(file, page, 70, 9);
  }
  const std::vector<uint32_t> tags = h.tags;
  h.CloseContainer();
  h.SaveImage(".before");
  // A run of the optimiser on the prepared file; the writes it made.
  auto run = [&](const std::function<void()>& arm, int32_t* code) {
    h.RestoreImage(".before");
    h.tags = tags;
    h.OpenContainer();
    TagPageFile& file = h.MakeFile();
    arm();
    *code = ErrorCodeOf([&] { file.DefragmentIfNeeded(); });
    return PLT_GetWriteCount();
  };
  int32_t code = 0;
  const uint32_t writes = run(PLT_ClearFaults, &code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(h.file->reorders, 1);
  h.CloseContainer();
  for (testsupport::WriteFault fault : {testsupport::WriteFault::kAlone, testsupport::WriteFault::kKill}) {
    for (uint32_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(testsupport::FaultName(fault, n));
      run([&] { testsupport::ArmWriteFault(fault, n); }, &code);
      EXPECT_TRUE(code == 0 || code == static_cast<int32_t>(plat::kErrDiskFull)) << code;
      if (fault == testsupport::WriteFault::kAlone) {
        // The program goes on with the file open and every page readable.
        TagPageFile& file = *h.file;
        EXPECT_EQ(file.GetOpenCount(), 1);
        EXPECT_EQ(file.GetFragmentation() == 0, file.reorders == 1);
        {
          KNL_LogicalPage page(&file);
          ExpectContents(file, page, model);
        }
        if (HasFatalFailure()) return;
        h.CloseContainer();
      } else {
        h.Kill();
      }
      h.OpenContainer();
      TagPageFile& again = h.MakeFile();
      KNL_LogicalPage page(&again);
      ExpectContents(again, page, model);
      if (HasFatalFailure()) return;
      h.CloseContainer();
    }
  }
}

// A sink for DefragmentIfNeeded: it stops the optimiser the file runs.
class OptimiserSink : public testsupport::RecordingSink {
 public:
  explicit OptimiserSink(KNL_PageFile* file) : file_(file) {}
  void Progress(uint32_t value) override {
    task = file_->GetRunningOptimiser();
    EXPECT_NE(task, nullptr);
    RecordingSink::Progress(value);
  }

 private:
  KNL_PageFile* file_;
};

struct OptimiserStop {
  const char* name;
  uint32_t stopOn;  // 0: never
  uint32_t stopState;
};

class OptimiserProgress : public ::testing::TestWithParam<OptimiserStop> {};

TEST_P(OptimiserProgress, ReportsToTheSinkAndStopsWhenAsked) {
  const OptimiserStop& c = GetParam();
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  auto model = [&] {
    KNL_LogicalPage page(&file);
    return Scramble(file, page, 300, 4);
  }();
  file.Flush();
  const std::vector<uint8_t> before = h.DiskBytes();
  const uint32_t fragmentation = file.GetFragmentation();
  OptimiserSink sink(&file);
  sink.stopOn = c.stopOn;
  sink.stopState = c.stopState;
  EXPECT_EQ(ErrorCodeOf([&] { file.DefragmentIfNeeded(&sink); }), 0);
  EXPECT_EQ(file.GetRunningOptimiser(), nullptr);
  // One step for each 1% of the pages copied, each percentage once.
  const auto steps = std::find_if(sink.values.begin(), sink.values.end(), [](uint32_t v) { return v >= 100; });
  for (auto it = sink.values.begin(); it != steps; ++it) ASSERT_EQ(*it, static_cast<uint32_t>(it - sink.values.begin()) + 1);
  const std::vector<uint32_t> tail(steps, sink.values.end());
  if (c.stopOn == 0) {
    EXPECT_GE(steps - sink.values.begin(), 90);
    EXPECT_EQ(tail, (std::vector<uint32_t>{100, 200}));
    EXPECT_EQ(file.GetFragmentation(), 0u);
    EXPECT_EQ(file.reorders, 1);
  } else {
    // Stopped: neither the copy nor any change is left.
    EXPECT_EQ(sink.values.back(), c.stopOn);
    EXPECT_EQ(std::count(sink.values.begin(), sink.values.end(), 200u), 0);
    EXPECT_EQ(file.reorders, 0);
    EXPECT_EQ(file.GetFragmentation(), fragmentation);
    EXPECT_FALSE(h.HasEntry(kSecondID | KNL_PAGE_COPY_KIND));
    file.Flush();
    EXPECT_EQ(h.DiskBytes(), before);
  }
  KNL_LogicalPage page(&file);
  ExpectContents(file, page, model);
}

INSTANTIATE_TEST_SUITE_P(Stops, OptimiserProgress,
                         ::testing::Values(OptimiserStop{"ToTheEnd", 0, KNL_TASK_STOP_REQUESTED},
                                           OptimiserStop{"StopRequestedWhileCopying", 30, KNL_TASK_STOP_REQUESTED},
                                           OptimiserStop{"FinishedWhileCopying", 30, KNL_TASK_FINISHED},
                                           OptimiserStop{"StopRequestedWhenTheCopyIsDone", 100,
                                                         KNL_TASK_STOP_REQUESTED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Defragmentation, OptimiserNameAndResult) {
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  file.InsertLogicalPage(1);
  file.InsertLogicalPage(1);
  auto* optimiser = new KNL_PageOptimiser(&file);
  EXPECT_STREQ(optimiser->GetName().c_str(), "Page defragmentation");
  EXPECT_EQ(RunTaskAndDelete(optimiser), 0);
  EXPECT_EQ(file.GetFragmentation(), 0u);
  // Logical page 1 was physical 3, logical page 2 physical 2.
  EXPECT_EQ(file.lastMap, (std::vector<uint32_t>{0, 0, 3, 2}));
}

// ---------------------------------------------------------------- bad input

struct BadEntry {
  bool index;
  uint32_t value;  // written over the entry of logical page 2 (of 3)
};

void PrintTo(const BadEntry& c, std::ostream* out) {
  *out << (c.index ? "index" : "VarChar") << " entry " << std::hex << c.value;
}

class BadEntries : public ::testing::TestWithParam<BadEntry> {};

TEST_P(BadEntries, RaiseTheInventoryError) {
  const BadEntry& c = GetParam();
  const int32_t code = c.index ? KNL_ERR_INDEX_INVENTORY : KNL_ERR_VARCHAR_INVENTORY;
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile(c.index);
  AppendPages(file, *std::make_unique<KNL_LogicalPage>(&file), 3);
  file.GetInventory().SetEntry(2, c.value);
  file.Flush();
  std::vector<uint8_t> before = h.DiskBytes();

  EXPECT_EQ(ErrorCodeOf([&] { file.GetInventory().PhysicalOf(2); }), code);
  KNL_LogicalPage page(&file);
  EXPECT_EQ(ErrorCodeOf([&] { page.GoTo(2); }), code);
  EXPECT_EQ(ErrorCodeOf([&] { file.GetFragmentation(); }), code);
  EXPECT_EQ(ErrorCodeOf([&] { file.RemoveLogicalPage(2); }), code);
  EXPECT_EQ(ErrorCodeOf([&] { file.DefragmentIfNeeded(); }), code);
  EXPECT_EQ(ErrorCodeOf([&] { KNL_PageOptimiser(&file).Run(); }), code);
  // The exception is of the class the engine uses for the code.
  if (c.index) {
    EXPECT_THROW(file.GetInventory().PhysicalOf(2), xKNL_InvPage);
  } else {
    EXPECT_THROW(file.GetInventory().PhysicalOf(2), xKNL_InvPageVarChar);
  }
  // The good pages still read, and nothing was changed or left behind.
  EXPECT_EQ(FirstWordOf(page, 1), 1u);
  EXPECT_EQ(FirstWordOf(page, 3), 3u);
  page.Release();
  EXPECT_EQ(file.GetOpenCount(), 1);
  EXPECT_FALSE(h.HasEntry(kSecondID | KNL_PAGE_COPY_KIND));
  file.Flush();
  EXPECT_EQ(h.DiskBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Values, BadEntries,
                         ::testing::Values(BadEntry{true, 0}, BadEntry{false, 0},
                                           // An inventory page is no data page.
                                           BadEntry{true, 1}, BadEntry{false, 1},
                                           // Beyond the file's four physical pages.
                                           BadEntry{true, 5}, BadEntry{false, 6}, BadEntry{true, KNL_INV_PAGE_MASK},
                                           BadEntry{false, R | 0x12345}));

TEST(BadInput, LogicalPagesOutsideTheFile) {
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile(false);
  file.InsertLogicalPage(1);
  KNL_InventoryPage& inv = file.GetInventory();
  for (uint32_t i : {0u, 2u, 256u, 257u, 100000u}) {
    EXPECT_EQ(ErrorCodeOf([&] { inv.PhysicalOf(i); }), KNL_ERR_VARCHAR_INVENTORY) << i;
  }
  EXPECT_EQ(ErrorCodeOf([&] { inv.GetEntry(257); }), KNL_ERR_VARCHAR_INVENTORY);
  EXPECT_EQ(ErrorCodeOf([&] { file.InsertLogicalPage(3); }), KNL_ERR_VARCHAR_INVENTORY);
  EXPECT_EQ(ErrorCodeOf([&] { file.RemoveLogicalPage(2); }), KNL_ERR_VARCHAR_INVENTORY);
  EXPECT_EQ(file.GetLogicalPageCount(), 1u);
}

TEST(BadInput, TwoLogicalPagesOnOnePhysicalPage) {
  Harness h(FileSetup{});
  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  for (uint32_t i = 1; i <= 4; ++i) file.InsertLogicalPage(1);
  file.GetInventory().SetEntry(3, file.GetInventory().GetEntry(1));
  EXPECT_EQ(ErrorCodeOf([&] { file.DefragmentIfNeeded(); }), KNL_ERR_INDEX_INVENTORY);
  EXPECT_FALSE(h.HasEntry(kSecondID | KNL_PAGE_COPY_KIND));
}

struct Damage {
  const char* name;
  std::function<void(KNL_FileStream&)> change;
  bool opens;  // the damage shows only when a page is used
};

void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

class Truncated : public ::testing::TestWithParam<Damage> {};

TEST_P(Truncated, GivesAClearError) {
  Harness h(FileSetup{});
  h.OpenContainer();
  {
    TagPageFile& file = h.MakeFile();
    AppendPages(file, *std::make_unique<KNL_LogicalPage>(&file), 6);
    file.Close();
  }
  h.file.reset();
  h.Rewrite(GetParam().change);
  h.file = std::make_unique<TagPageFile>(&h.Container(), true, 1024, 1024, &h.tags);
  TagPageFile& file = *h.file;
  if (!GetParam().opens) {
    EXPECT_EQ(ErrorCodeOf([&] { file.Open(); }), KNL_ERR_INDEX_INVENTORY);
    EXPECT_FALSE(file.IsOpen());
    return;
  }
  file.Open();
  KNL_LogicalPage page(&file);
  int32_t failures = 0;
  for (uint32_t i = 1; i <= 6; ++i) {
    int32_t code = ErrorCodeOf([&] { page.GoTo(i); });
    if (code) {
      EXPECT_EQ(code, KNL_ERR_INDEX_INVENTORY) << "logical page " << i;
      ++failures;
    } else {
      EXPECT_EQ(GetWord(page.Data(), 0), i);
    }
  }
  EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Truncated,
    ::testing::Values(
        // Six data pages, physical 2 to 7: the last two cut off.
        Damage{"DataPagesCut", [](KNL_FileStream& f) { f.SetLength(1024 + 5 * 1024); }, true},
        // Half a page is left of the last one: it does not count.
        Damage{"HalfAPage", [](KNL_FileStream& f) { f.SetLength(1024 + 6 * 1024 + 512); }, true},
        // Into the inventory, into the header.
        Damage{"InsideTheInventory", [](KNL_FileStream& f) { f.SetLength(1024 + 100); }, false},
        Damage{"InsideTheHeader", [](KNL_FileStream& f) { f.SetLength(500); }, false},
        // A header that claims no inventory page, or more than the file holds.
        Damage{"NoInventoryPage",
               [](KNL_FileStream& f) {
                 uint8_t zero[2] = {0, 0};
                 f.WriteAt(0, zero, 2);
               },
               false},
        Damage{"MoreInventoryPagesThanPages",
               [](KNL_FileStream& f) {
                 uint8_t many[2] = {9, 0};
                 f.WriteAt(0, many, 2);
               },
               false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- model-based random test

struct ModelPage {
  std::vector<uint32_t> words;
  uint32_t bits;
  uint32_t tag;
};

struct RandomCase {
  const char* name;
  FileSetup setup;
  uint32_t seed;
  uint32_t rounds;
  uint32_t operations;
  uint32_t inventoryGrowsTo;  // at least this many inventory pages on the way
};

void PrintTo(const RandomCase& c, std::ostream* out) { *out << c.name << " (seed " << c.seed << ")"; }

class RandomPages : public ::testing::TestWithParam<RandomCase> {
 protected:
  // The inventory rule a removal follows, applied to the model.
  static void RemoveFromModel(std::vector<ModelPage>& model, uint32_t i) {
    auto continues = [&](uint32_t j) { return j <= model.size() && (model[j - 1].bits & S) == R; };
    auto runEnd = [&](uint32_t j) {
      while (continues(j + 1)) ++j;
      return j;
    };
    uint32_t bits = model[i - 1].bits;
    if ((bits & KNL_INV_RUN_START) && continues(i + 1)) {
      model[i].bits = runEnd(i) == i + 1 ? 0 : S;
    } else if ((bits & S) == R && i > 1 && (model[i - 2].bits & KNL_INV_RUN_START) && runEnd(i) == i) {
      model[i - 2].bits = 0;
    }
    model.erase(model.begin() + (i - 1));
  }

  void Check(TagPageFile& file, WordPage& page, const std::vector<ModelPage>& model) {
    const uint32_t n = static_cast<uint32_t>(model.size());
    const uint32_t perPage = file.GetPageSize() / 4;
    const uint32_t expectedI = std::max<uint32_t>(1, (n + perPage - 1) / perPage);
    ASSERT_EQ(file.GetLogicalPageCount(), n);
    ASSERT_EQ(file.GetInventoryPageCount(), expectedI);
    ASSERT_EQ(file.GetLength(), file.GetHeaderSize() + uint64_t(expectedI + n) * file.GetPageSize());
    std::vector<bool> used(file.GetPhysicalPageCount() + 1, false);
    for (uint32_t i = 1; i <= n; ++i) {
      uint32_t k = file.GetInventory().PhysicalOf(i);
      ASSERT_FALSE(used[k]) << "physical page " << k << " named twice";
      used[k] = true;
      ASSERT_EQ(file.GetInventory().GetEntry(i) & S, model[i - 1].bits) << "run bits of " << i;
      ASSERT_EQ(file.Tag(k), model[i - 1].tag) << "tag of logical page " << i;
      page.GoTo(i);
      for (uint32_t w = 0; w < perPage; ++w) {
        ASSERT_EQ(page.Word(w), model[i - 1].words[w]) << "logical page " << i << " word " << w;
      }
    }
    // The inventory beyond the last entry is zero.
    for (uint32_t i = n + 1; i <= expectedI * perPage; ++i) ASSERT_EQ(file.GetInventory().GetEntry(i), 0u) << i;
  }

  // The same, from the bytes on disk, in the file's byte order.
  void CheckDisk(Harness& h, const FileSetup& setup, const std::vector<ModelPage>& model) {
    std::vector<uint8_t> disk = h.DiskBytes();
    const uint32_t n = static_cast<uint32_t>(model.size());
    const uint32_t perPage = setup.pageSize / 4;
    const uint32_t inventoryPages = Get16(disk.data(), h.Swap());
    ASSERT_EQ(inventoryPages, std::max<uint32_t>(1, (n + perPage - 1) / perPage));
    for (uint32_t i = 1; i <= n; ++i) {
      uint32_t entry = Get32(disk.data() + setup.headerSize + 4 * (i - 1), h.Swap());
      ASSERT_EQ(entry & S, model[i - 1].bits);
      uint64_t at = setup.headerSize + uint64_t((entry & KNL_INV_PAGE_MASK) - 1) * setup.pageSize;
      ASSERT_LE(at + setup.pageSize, disk.size());
      for (uint32_t w = 0; w < perPage; ++w) {
        ASSERT_EQ(Get32(disk.data() + at + 4 * w, h.Swap()), model[i - 1].words[w]) << "logical page " << i;
      }
    }
  }
};

TEST_P(RandomPages, AgainstAModel) {
  const RandomCase& c = GetParam();
  SCOPED_TRACE(std::string("seed ") + std::to_string(c.seed) + " of case " + c.name);
  std::mt19937 rng(c.seed);
  Harness h(c.setup);
  const uint32_t perPage = c.setup.pageSize / 4;
  std::vector<ModelPage> model;
  uint32_t nextTag = 1;
  uint32_t mostInventoryPages = 0;
  uint32_t fewestAfterGrowth = 0xFFFF;

  for (uint32_t round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    h.OpenContainer();
    TagPageFile& file = h.MakeFile(round % 2 == 0);
    {
      WordPage page(&file);
      // Early rounds mostly insert, later ones mostly remove, so that the
      // inventory grows past a page and shrinks back.
      const bool growing = round < c.rounds / 2;
      const uint32_t insertShare = growing ? 65 : 20;
      const uint32_t removeShare = growing ? 20 : 60;
      for (uint32_t op = 0; op < c.operations; ++op) {
        uint32_t roll = rng() % 100;
        if (model.empty() || roll < insertShare) {
          uint32_t at = rng() % (model.size() + 1) + 1;
          static const uint32_t kBits[] = {0, 0, R, S};
          ModelPage fresh{std::vector<uint32_t>(perPage), kBits[rng() % 4], nextTag++};
          uint32_t k = page.InsertPageAt(at, fresh.bits);
          for (uint32_t w = 0; w < perPage; ++w) {
            fresh.words[w] = rng();
            SetWord(page.Data(), w, fresh.words[w]);
          }
          page.MarkWholeDirty();
          file.SetTag(k, fresh.tag);
          model.insert(model.begin() + (at - 1), std::move(fresh));
        } else if (roll < insertShare + removeShare) {
          uint32_t i = rng() % model.size() + 1;
          file.RemoveLogicalPage(i);
          RemoveFromModel(model, i);
        } else {
          uint32_t i = rng() % model.size() + 1;
          page.GoTo(i);
          for (int changes = 0; changes < 4; ++changes) {
            uint32_t w = rng() % perPage;
            model[i - 1].words[w] = rng();
            page.SetWordAt(w, model[i - 1].words[w]);
          }
        }
      }
      Check(file, page, model);
      if (HasFatalFailure()) return;
      mostInventoryPages = std::max<uint32_t>(mostInventoryPages, file.GetInventoryPageCount());
      fewestAfterGrowth = mostInventoryPages > 1 ? std::min<uint32_t>(fewestAfterGrowth, file.GetInventoryPageCount())
                                                 : fewestAfterGrowth;
    }
    file.Close();
    CheckDisk(h, c.setup, model);
    if (HasFatalFailure()) return;
    h.CloseContainer();
  }

  // The inventory grew and shrank back to one page on the way.
  EXPECT_GE(mostInventoryPages, c.inventoryGrowsTo);
  EXPECT_EQ(fewestAfterGrowth, 1u);

  h.OpenContainer();
  TagPageFile& file = h.MakeFile();
  file.DefragmentIfNeeded();
  EXPECT_EQ(file.GetFragmentation(), 0u);
  for (uint32_t i = 1; i <= model.size(); ++i) {
    ASSERT_EQ(file.GetInventory().PhysicalOf(i), file.GetInventoryPageCount() + i);
  }
  {
    WordPage page(&file);
    Check(file, page, model);
    if (HasFatalFailure()) return;
  }
  file.Close();
  CheckDisk(h, c.setup, model);
}

FileSetup MakeSetup(uint8_t order, uint32_t pageSize, uint32_t headerSize, uint32_t cluster, uint32_t cache) {
  FileSetup s;
  s.order = order;
  s.pageSize = pageSize;
  s.headerSize = headerSize;
  s.cluster = cluster;
  s.cache = cache;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, RandomPages,
    ::testing::Values(
        RandomCase{"LittleEndian", MakeSetup(kLittle, 1024, 1024, 4096, 1u << 20), 1, 8, 500, 3},
        RandomCase{"BigEndian", MakeSetup(kBig, 1024, 1024, 4096, 1u << 20), 2, 8, 500, 3},
        RandomCase{"LittleEndianAgain", MakeSetup(kLittle, 1024, 1024, 4096, 1u << 20), 11, 8, 500, 3},
        RandomCase{"BigEndianAgain", MakeSetup(kBig, 1024, 1024, 4096, 1u << 20), 12, 8, 500, 3},
        // The smallest cache: blocks are evicted and moved while pages are pinned.
        RandomCase{"SmallCacheLittle", MakeSetup(kLittle, 1024, 1024, 1024, 102400), 3, 8, 500, 3},
        RandomCase{"SmallCacheBig", MakeSetup(kBig, 1024, 1024, 1024, 102400), 4, 8, 500, 3},
        // Pages that span clusters, and the index's 2048-byte header.
        RandomCase{"WidePagesBig", MakeSetup(kBig, 2048, 2048, 1024, 1u << 20), 5, 8, 600, 2},
        RandomCase{"WidePagesSmallCacheLittle", MakeSetup(kLittle, 2048, 1024, 1024, 102400), 6, 8, 600, 2}),
    [](const auto& info) { return info.param.name; });

}  // namespace
