// The page optimiser's copy and swap: a page file is copied page by page into
// a temporary file of its container, which then gives the file its clusters
// in one write of the file's entry. What is tried here: sources with pages
// written but not flushed, with blocks evicted and loaded again on the way
// (a small cache and other traffic), enciphered, of either byte order, with
// pages larger than a cluster; a fault at every call of the file layer during
// one copy and swap (each kind and mode), a kill at every call of it; and a random run of page changes, flushes, reopens and
// defragmentations against a model; a second object of the file open during
// the swap; a page reached through a page file that is closed. After each,
// the container is opened again and must hold every flushed page (or its
// newer value), every other file's bytes, and chains that no two entries
// share.
//
// The sweeps take every call of the copy and swap; HOLX_FAULT_POINT and
// HOLX_SWEEP_GO_ON work as in the other fault tests (fault_sweep.h), and
// HOLX_SHOW_ORPHANS=1 names the fault runs that leave clusters no entry
// holds (space lost until the container is rebuilt, no data).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/pagefile.h"
#include "platform/faults.h"
#include "tests/support/error_code.h"
#include "tests/support/fault_model.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cipher.h"
#include "tests/support/write_faults.h"

namespace {

using testsupport::ErrorCodeOf;
using testsupport::FaultModel;
using testsupport::FaultRun;

constexpr uint32_t kFirstID = 7;
constexpr uint32_t kSecondID = (3u << 16) | 5u;
// A file beside the page file whose clusters lie between the page file's.
constexpr uint32_t kOtherFirstID = 9;
constexpr uint32_t kOtherSecondID = 4;
constexpr uint64_t kKey = 0x5EC12E7Full;
constexpr uint32_t kBigEndian = 1;
constexpr uint32_t kSmallCache = 102400;  // the smallest cache there is

struct SwapCase {
  const char* name;
  uint32_t order = KNL_BYTE_ORDER_LITTLE;
  uint32_t cache = 4u << 20;
  uint32_t cluster = 4096;
  uint32_t pageSize = 1024;
  bool cipher = false;
  uint32_t pages = 40;        // logical pages at the flush
  uint32_t dirty = 0;         // of them rewritten after it
  uint32_t dirtyInserts = 0;  // pages inserted after it
  bool churn = false;         // the other file is read through before the copy
  int extraOpens = 0;         // opens of the page file's owner besides its first
};

std::ostream& operator<<(std::ostream& out, const SwapCase& s) { return out << s.name; }

// ---------------------------------------------------------------- contents

// Word j of a page of value v.
uint32_t WordOf(uint32_t value, uint32_t j) { return value + j * 0x9E3779B1u; }

// The bytes of a page of `size` bytes and value v.
std::vector<uint8_t> PageBytesOf(uint32_t value, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t j = 0; j < size / 4; ++j) {
    const uint32_t word = WordOf(value, j);
    std::memcpy(bytes.data() + 4 * j, &word, 4);
  }
  return bytes;
}

void FillPage(KNL_LogicalPage& page, uint32_t value) {
  const std::vector<uint8_t> bytes = PageBytesOf(value, page.GetPageSize());
  std::memcpy(page.Data(), bytes.data(), bytes.size());
  page.MarkWholeDirty();
}

// The value a page holds in *value; false when its words do not agree.
bool ValueOfPage(const KNL_LogicalPage& page, uint32_t* value) {
  std::memcpy(value, page.Data(), 4);
  for (uint32_t j = 1; j < page.GetPageSize() / 4; ++j) {
    uint32_t word;
    std::memcpy(&word, page.Data() + 4 * j, 4);
    if (word != WordOf(*value, j)) return false;
  }
  return true;
}

uint8_t OtherByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + 17) ^ (i >> 9)); }

// The pages as the test made them: values and run bits by logical page, the
// values through a fault model (logical page = id, value = version) so that
// a page written after the last flush may hold either value.
struct Pages {
  FaultModel values;
  std::vector<uint32_t> bits;
  uint32_t nextValue = 0x1000;
  uint64_t otherLength = 0;

  uint32_t Count() const { return static_cast<uint32_t>(bits.size()); }
};

// ---------------------------------------------------------------- the world

// A started cache for the scope.
template <uint32_t Size>
struct CacheScope {
  CacheScope() { KNL_Cache::Init(Size); }
  ~CacheScope() { KNL_Cache::Shutdown(); }
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;
};

// The container at a path with the page file and the other file open in it.
// The cache is the caller's.
class World {
 public:
  World(const SwapCase& setup, const std::string& path, bool create) : setup_(setup), path_(path) {
    if (create) KNL_DataFile(path_.c_str()).Create(setup.cluster, 0, setup.order);
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
    file_ = std::make_unique<KNL_PageFile>(container_.get(), kFirstID, kSecondID, true, setup.pageSize, 1024);
    if (setup.cipher) {
      file_->SetCipher(testsupport::MakeTestCipher(kKey, KNL_Encryption::kEncrypt), KNL_Encryption::kEncrypt);
      file_->SetCipher(testsupport::MakeTestCipher(kKey, KNL_Encryption::kDecrypt), KNL_Encryption::kDecrypt);
    }
    file_->Create();
    file_->Open();
    for (int i = 0; i < setup.extraOpens; ++i) file_->Open();
    other_ = std::make_unique<KNL_FileStream>(container_.get(), kOtherFirstID, kOtherSecondID);
    other_->Create();
    other_->Open();
  }
  // What is left goes without a close: the destructors write what they can.
  ~World() { Drop(); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  KNL_PageFile& File() { return *file_; }
  KNL_FileStream& Other() { return *other_; }
  KNL_DataFile& Container() { return *container_; }

  // Everything cached reaches the disk; throws the first failure.
  void Flush() {
    file_->Flush();
    other_->Flush();
    container_->GetFilesTable()->Flush();
    container_->Flush();
  }
  // Closes everything; the failure of the close (0 for none).
  int32_t Close() {
    const int32_t code = ErrorCodeOf([&] {
      for (int i = 0; i <= setup_.extraOpens; ++i) file_->Close();
      other_->Close();
      container_->Close();
    });
    Drop();
    return code;
  }

 private:
  void Drop() {
    file_.reset();
    other_.reset();
    container_.reset();
  }

  SwapCase setup_;
  std::string path_;
  std::unique_ptr<KNL_DataFile> container_;
  std::unique_ptr<KNL_PageFile> file_;
  std::unique_ptr<KNL_FileStream> other_;
};

// Appends a cluster's worth of the other file's bytes.
void GrowOther(World& w, Pages& pages, uint32_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint32_t i = 0; i < n; ++i) bytes[i] = OtherByte(pages.otherLength + i);
  w.Other().WriteAt(pages.otherLength, bytes.data(), n);
  pages.otherLength += n;
}

void InsertPageAt(KNL_LogicalPage& page, Pages& pages, uint32_t at, uint32_t bits) {
  page.InsertPageAt(at, bits);
  const uint32_t value = ++pages.nextValue;
  FillPage(page, value);
  // The model's ids are logical pages: those from `at` on move up by one.
  std::vector<int32_t> moved;
  for (uint32_t i = at; i <= pages.Count(); ++i) moved.push_back(pages.values.Current(i));
  pages.values.Set(at, static_cast<int32_t>(value));
  for (uint32_t i = 0; i < moved.size(); ++i) pages.values.Set(at + 1 + i, moved[i]);
  pages.bits.insert(pages.bits.begin() + (at - 1), bits);
}

void InsertPage(KNL_LogicalPage& page, Pages& pages, std::mt19937& random) {
  const uint32_t at = random() % (pages.Count() + 1) + 1;
  InsertPageAt(page, pages, at, random() % 3 == 0 ? KNL_INV_IN_RUN : 0);
}

void RewritePage(KNL_LogicalPage& page, Pages& pages, uint32_t logical) {
  page.GoTo(logical);
  const uint32_t value = ++pages.nextValue;
  FillPage(page, value);
  pages.values.Set(logical, static_cast<int32_t>(value));
}

// A fragmented page file beside the other file, flushed; then the changes
// that stay in the cache.
void Build(World& w, const SwapCase& setup, Pages& pages, uint32_t seed) {
  std::mt19937 random(seed);
  {
    KNL_LogicalPage page(&w.File());
    for (uint32_t i = 0; i < setup.pages; ++i) {
      InsertPage(page, pages, random);
      if (i % 5 == 0) GrowOther(w, pages, setup.cluster);
    }
  }
  w.Flush();
  pages.values.Commit();
  KNL_LogicalPage page(&w.File());
  for (uint32_t d = 0; d < setup.dirty; ++d) RewritePage(page, pages, random() % pages.Count() + 1);
  for (uint32_t d = 0; d < setup.dirtyInserts; ++d) InsertPage(page, pages, random);
  page.Release();
  if (setup.churn) {
    std::vector<uint8_t> bytes(static_cast<size_t>(pages.otherLength));
    w.Other().ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
}

// ---------------------------------------------------------------- the checks

// The chains of the container's entries: each within the container, of its
// entry's count, long enough for its length, and no cluster in two of them.
// Clusters taken by no entry are counted in *orphans.
std::string CheckChains(KNL_DataFile& c, uint32_t* orphans) {
  KNL_FilesTableEmb& table = *c.GetFilesTable();
  const uint32_t clusters = c.GetClusterCount();
  std::vector<uint32_t> owner(static_cast<size_t>(clusters) + 1, 0);
  for (uint32_t j = 0; j < table.GetPhysicalCount(); ++j) {
    KNL_FileEntry e;
    table.ReadEntry(j, &e);
    if (j > 0 && e.IsFree()) continue;
    const std::string name = "entry " + std::to_string(j) + " (" + std::to_string(e.firstID) + ", " +
                             std::to_string(e.secondID) + ")";
    if ((e.secondID & KNL_PAGE_COPY_KIND) == KNL_PAGE_COPY_KIND) return name + ": a copy left behind";
    if (e.length > uint64_t{e.clusterCount} * c.GetClusterSize()) return name + ": longer than its clusters";
    uint32_t n = e.firstCluster;
    for (uint32_t k = 1; k <= e.clusterCount; ++k) {
      if (!c.IsChainCluster(n)) return name + ": cluster " + std::to_string(n) + " outside the container";
      if (owner[n]) return name + ": cluster " + std::to_string(n) + " also in entry " + std::to_string(owner[n] - 1);
      owner[n] = j + 1;
      const uint32_t next = c.GetFAT(n);
      if (k < e.clusterCount && (next == KNL_FAT_END || next == 0)) {
        return name + ": chain ends after " + std::to_string(k) + " of " + std::to_string(e.clusterCount);
      }
      if (k == e.clusterCount && next != KNL_FAT_END) return name + ": chain longer than its count";
      n = next;
    }
  }
  *orphans = 0;
  for (uint32_t n = c.GetFATClusterCount() + 1; n <= clusters && n <= c.GetFATReach(); ++n) {
    if (c.GetFAT(n) != 0 && !owner[n]) ++*orphans;
  }
  return "";
}

// What an open world holds against the pages: "" or the first finding.
// `strict`: every page holds its newest value.
std::string CheckWorld(World& w, const Pages& pages, bool strict, uint32_t* orphans = nullptr) {
  KNL_PageFile& file = w.File();
  if (file.GetLogicalPageCount() != pages.Count()) {
    return std::to_string(file.GetLogicalPageCount()) + " logical pages instead of " +
           std::to_string(pages.Count());
  }
  KNL_LogicalPage page(&file);
  for (uint32_t i = 1; i <= pages.Count(); ++i) {
    const std::string name = "logical page " + std::to_string(i);
    page.GoTo(i);
    uint32_t value = 0;
    if (!ValueOfPage(page, &value)) return name + " is garbled (first word " + std::to_string(value) + ")";
    const bool newest = static_cast<int32_t>(value) == pages.values.Current(i);
    if (strict ? !newest : !pages.values.Allowed(i).count(static_cast<int32_t>(value))) {
      return name + " holds value " + std::to_string(value) + " instead of " +
             std::to_string(pages.values.Current(i));
    }
    if ((file.GetInventory().GetEntry(i) & KNL_INV_RUN_BITS) != pages.bits[i - 1]) return name + ": run bits";
  }
  page.Release();
  if (w.Other().GetLength() != pages.otherLength) return "the other file's length";
  std::vector<uint8_t> bytes(static_cast<size_t>(pages.otherLength));
  w.Other().ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != OtherByte(i)) return "the other file's byte " + std::to_string(i);
  }
  uint32_t unowned = 0;
  const std::string chains = CheckChains(w.Container(), &unowned);
  if (orphans) *orphans = unowned;
  return chains;
}

// Opens the container at the path with an empty cache and checks it.
template <uint32_t Size>
std::string CheckReopened(const SwapCase& setup, const std::string& path, const Pages& pages, bool strict,
                          uint32_t* orphans = nullptr) {
  CacheScope<Size> cache;
  std::string finding;
  const int32_t code = ErrorCodeOf([&] {
    World w(setup, path, false);
    finding = CheckWorld(w, pages, strict, orphans);
    const int32_t closed = w.Close();
    if (finding.empty() && closed) finding = "the close fails with " + std::to_string(closed);
  });
  if (code) return "the reopened file fails with " + std::to_string(code);
  return finding;
}

std::string CheckReopened(const SwapCase& setup, const std::string& path, const Pages& pages, bool strict,
                          uint32_t* orphans = nullptr) {
  return setup.cache == kSmallCache ? CheckReopened<kSmallCache>(setup, path, pages, strict, orphans)
                                    : CheckReopened<(4u << 20)>(setup, path, pages, strict, orphans);
}

void StartCache(const SwapCase& setup) { KNL_Cache::Init(setup.cache); }

// ---------------------------------------------------------------- one copy and swap

constexpr uint32_t kBuildSeed = 424242;

const SwapCase kSetups[] = {
    {.name = "Clean"},
    {.name = "DirtyPages", .dirty = 12},
    {.name = "DirtyPagesAndInventory", .dirty = 6, .dirtyInserts = 9},
    {.name = "OwnerOpenTwice", .dirty = 5, .extraOpens = 1},
    {.name = "BigEndian", .order = kBigEndian, .dirty = 8, .dirtyInserts = 3},
    {.name = "SmallCacheEvictsAndReloads",
     .cache = kSmallCache,
     .cluster = 1024,
     .pages = 150,
     .dirty = 30,
     .dirtyInserts = 5,
     .churn = true},
    {.name = "Enciphered", .cipher = true, .dirty = 10, .dirtyInserts = 2},
    {.name = "EncipheredSmallCache",
     .cache = kSmallCache,
     .cluster = 1024,
     .cipher = true,
     .pages = 120,
     .dirty = 25,
     .churn = true},
    {.name = "PagesLargerThanClusters", .cluster = 1024, .pageSize = 4096, .pages = 30, .dirty = 7},
    {.name = "EncipheredBigEndianLargePages",
     .order = kBigEndian,
     .cluster = 2048,
     .pageSize = 3072,
     .cipher = true,
     .pages = 25,
     .dirty = 6,
     .dirtyInserts = 2},
};

class CopySwap : public ::testing::TestWithParam<SwapCase> {};

INSTANTIATE_TEST_SUITE_P(Setups, CopySwap, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

// The file's newest pages survive the copy and swap, in the session and
// after a reopen, and the other file and the container with them.
TEST_P(CopySwap, KeepsEveryPageWrittenBeforeIt) {
  const SwapCase& setup = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.File("pages.dat");
  Pages pages;
  StartCache(setup);
  {
    World w(setup, path, true);
    Build(w, setup, pages, kBuildSeed);
    ASSERT_GT(w.File().GetFragmentation(), 0u);
    w.File().DefragmentIfNeeded();
    EXPECT_EQ(w.File().GetFragmentation(), 0u);
    EXPECT_EQ(w.File().GetOpenCount(), 1 + setup.extraOpens);
    for (uint32_t i = 1; i <= pages.Count(); ++i) {
      ASSERT_EQ(w.File().GetInventory().PhysicalOf(i), w.File().GetInventoryPageCount() + i);
    }
    uint32_t orphans = 0;
    EXPECT_EQ(CheckWorld(w, pages, true, &orphans), "");
    EXPECT_EQ(orphans, 0u);
    // The file goes on working: a page more, another rewritten.
    std::mt19937 random(7);
    KNL_LogicalPage page(&w.File());
    InsertPage(page, pages, random);
    RewritePage(page, pages, 1);
    page.Release();
    EXPECT_EQ(w.Close(), 0);
  }
  KNL_Cache::Shutdown();
  uint32_t orphans = 0;
  EXPECT_EQ(CheckReopened(setup, path, pages, true, &orphans), "");
  EXPECT_EQ(orphans, 0u);
}

// ---------------------------------------------------------------- faults

// A run of the copy and swap with one fault armed after the build; the
// finding in the session after it (the program goes on), with the fault's
// error passed on.
std::string DefragWithFault(const SwapCase& setup, const std::string& path, Pages& pages, const FaultRun& run) {
  PLT_ClearFaults();
  World w(setup, path, true);
  Build(w, setup, pages, kBuildSeed);
  PLT_ClearFaults();
  PLT_FailNth(run.kind, run.n, run.error, run.mode);
  int32_t code = ErrorCodeOf([&] { w.File().DefragmentIfNeeded(); });
  std::string finding;
  if (run.mode != PLT_FAULT_STICKY && PLT_FaultsHit() > 0) {
    // The disk works again: the session still reads every newest page, and
    // a flush takes them to the disk (or tells a failure met before).
    PLT_ClearFaults();
    finding = CheckWorld(w, pages, true);
    const int32_t flushed = ErrorCodeOf([&] { w.Flush(); });
    if (flushed == 0) pages.values.Commit();
    if (code == 0) code = flushed;
  }
  const int32_t closed = w.Close();
  if (closed == 0) pages.values.Commit();
  if (code == 0) code = closed;
  if (code) ThrowKernelError(code);
  return finding;
}

// The calls of each kind that one copy and swap makes after the build.
std::vector<uint64_t> CallsOfOneCopySwap(const SwapCase& setup) {
  testsupport::TempDir dir;
  StartCache(setup);
  World w(setup, dir.File("pages.dat"), true);
  Pages pages;
  Build(w, setup, pages, kBuildSeed);
  PLT_ClearFaults();
  w.File().DefragmentIfNeeded();
  std::vector<uint64_t> counts = testsupport::CallCounts();
  PLT_ClearFaults();
  EXPECT_EQ(w.Close(), 0);
  KNL_Cache::Shutdown();
  return counts;
}

const SwapCase kFaultSetups[] = {
    {.name = "DirtyPages", .dirty = 10},
    {.name = "Enciphered", .cipher = true, .dirty = 8},
    {.name = "SmallCacheBigEndian",
     .order = kBigEndian,
     .cache = kSmallCache,
     .cluster = 1024,
     .pages = 110,
     .dirty = 20,
     .churn = true},
};

class CopySwapFaults : public ::testing::TestWithParam<SwapCase> {};

INSTANTIATE_TEST_SUITE_P(Setups, CopySwapFaults, ::testing::ValuesIn(kFaultSetups),
                         [](const auto& info) { return std::string(info.param.name); });

template <uint32_t Size>
void SweepOneCopySwap(const SwapCase& setup, const std::vector<FaultRun>& runs) {
  uint32_t orphanRuns = 0;
  Pages last;  // the pages of the run, its values as the sweep's model
  std::string lastRun;
  testsupport::SweepFaults<CacheScope<Size>>(
      runs, [](const FaultRun& run) { return run.Name() + " (HOLX_FAULT_POINT=\"" + run.Point() + "\")"; },
      [&](const std::string& path, FaultModel& model, const FaultRun& run) {
        last = Pages();
        lastRun = run.Name();
        struct Out {
          FaultModel& model;
          const Pages& pages;
          ~Out() { model = pages.values; }
        } out{model, last};
        return DefragWithFault(setup, path, last, run);
      },
      [] { return uint64_t{0}; },
      [&](const std::string& path, const FaultModel& model, bool* clearError, std::string*) {
        *clearError = false;
        last.values = model;
        uint32_t orphans = 0;
        const std::string finding = CheckReopened<Size>(setup, path, last, false, &orphans);
        orphanRuns += orphans ? 1 : 0;
        if (orphans && std::getenv("HOLX_SHOW_ORPHANS")) std::printf("%s: %u clusters of no entry\n", lastRun.c_str(), orphans);
        return finding;
      });
  std::printf("%s: runs that left clusters of no entry: %u\n", setup.name, orphanRuns);
}

// A fault at every call of the file layer during one copy and swap: it is
// reported, the session goes on with every page, and the reopened container
// holds every flushed page with chains intact.
TEST_P(CopySwapFaults, AFaultAtAnyCallLosesNothing) {
  const SwapCase& setup = GetParam();
  const std::vector<uint64_t> counts = CallsOfOneCopySwap(setup);
  ASSERT_GT(counts[PLT_FAULT_WRITE], 0u);
  const std::vector<FaultRun> runs = testsupport::FaultPoints(counts, true, kBuildSeed);
  std::printf("%s: %zu fault points\n", setup.name, runs.size());
  if (setup.cache == kSmallCache) {
    SweepOneCopySwap<kSmallCache>(setup, runs);
  } else {
    SweepOneCopySwap<(4u << 20)>(setup, runs);
  }
}

// ---------------------------------------------------------------- kills

// The build and one copy and swap, then the close: what the killed child runs.
void BuildAndDefragment(const SwapCase& setup, const std::string& path, Pages& pages) {
  World w(setup, path, true);
  Build(w, setup, pages, kBuildSeed);
  w.File().DefragmentIfNeeded();
  if (w.Close() == 0) pages.values.Commit();
}

// The calls of each kind the build makes, and the pages it leaves.
std::vector<uint64_t> CallsOfTheBuild(const SwapCase& setup, Pages* pages) {
  testsupport::TempDir dir;
  StartCache(setup);
  PLT_ClearFaults();
  std::vector<uint64_t> counts;
  {
    World w(setup, dir.File("pages.dat"), true);
    Build(w, setup, *pages, kBuildSeed);
    counts = testsupport::CallCounts();
    PLT_ClearFaults();
    EXPECT_EQ(w.Close(), 0);
  }
  KNL_Cache::Shutdown();
  return counts;
}

template <uint32_t Size>
void KillAtEveryCall(const SwapCase& setup) {
  Pages built;
  const std::vector<uint64_t> before = CallsOfTheBuild(setup, &built);
  const std::vector<uint64_t> during = CallsOfOneCopySwap(setup);
  uint32_t runs = 0, orphanRuns = 0;
  for (uint32_t k = 0; k < PLT_FAULT_KINDS; ++k) {
    const auto kind = static_cast<PLT_FaultKind>(k);
    for (uint64_t n = 1; n <= during[k]; ++n) {
      const FaultRun kill{kind, before[k] + n, 0, PLT_FAULT_KILL};
      SCOPED_TRACE("killed at " + kill.Name() + ", call " + std::to_string(n) + " of the copy and swap");
      testsupport::TempDir dir;
      const std::string path = dir.File("pages.dat");
      const std::string journal = dir.File("journal");
      auto work = [&](const std::string& at, FaultModel& model) {
        Pages pages;
        pages.values = model;  // journalled as the child goes
        BuildAndDefragment(setup, at, pages);
      };
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) testsupport::RunKilledChild<CacheScope<Size>>(path, journal, kill, work);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed (status " << status << ")";
      Pages pages = built;
      pages.values = FaultModel::Replay(journal);
      uint32_t orphans = 0;
      EXPECT_EQ(CheckReopened<Size>(setup, path, pages, false, &orphans), "");
      orphanRuns += orphans ? 1 : 0;
      ++runs;
      if (::testing::Test::HasFailure() && !std::getenv("HOLX_SWEEP_GO_ON")) return;
    }
  }
  std::printf("%s: %u kills, %u left clusters of no entry\n", setup.name, runs, orphanRuns);
}

// A kill at any call of the file layer during one copy and swap: the
// reopened container holds every page at its flushed or its newer value,
// with chains intact.
TEST_P(CopySwapFaults, AKillAtAnyCallLosesNothing) {
  const SwapCase& setup = GetParam();
  if (setup.cache == kSmallCache) {
    KillAtEveryCall<kSmallCache>(setup);
  } else {
    KillAtEveryCall<(4u << 20)>(setup);
  }
}

// ---------------------------------------------------------------- closed page files

// Goes to logical page 1: it holds its newest value, or the engine error
// that the access ended with is given.
int32_t GoToFirstPage(KNL_LogicalPage& page, const Pages& pages) {
  const int32_t code = ErrorCodeOf([&] { page.GoTo(1); });
  if (code == 0) {
    uint32_t value = 0;
    EXPECT_TRUE(ValueOfPage(page, &value));
    EXPECT_EQ(static_cast<int32_t>(value), pages.values.Current(1));
  }
  return code;
}

// A page reached through a page file its owner has closed (and made forget
// its header, as an owner does whose file went stale): the page is read or a
// clear error comes, and the file on the disk stays as it was.
TEST(ClosedPageFile, APageAccessReadsOrFailsButChangesNothing) {
  const SwapCase setup{.name = "Closed", .dirty = 0};
  testsupport::TempDir dir;
  const std::string path = dir.File("pages.dat");
  Pages pages;
  StartCache(setup);
  {
    World w(setup, path, true);
    Build(w, setup, pages, kBuildSeed);
    w.Flush();
    w.File().Close();
    ASSERT_FALSE(w.File().IsOpen());
    w.File().Reload();
    KNL_LogicalPage page(&w.File());
    const int32_t code = GoToFirstPage(page, pages);
    page.Release();
    w.File().Open();  // the close below closes it once more
    EXPECT_EQ(CheckWorld(w, pages, true), "") << "after the access, which gave " << code;
    EXPECT_EQ(w.Close(), 0);
  }
  KNL_Cache::Shutdown();
  EXPECT_EQ(CheckReopened(setup, path, pages, true), "");
}

// A first open of a page file whose reads fail: the open fails clearly, a
// page access afterwards reads the page or fails clearly, and the file on the
// disk stays as it was.
TEST(ClosedPageFile, AFailedFirstOpenLeavesNothingHalfRead) {
  const SwapCase setup{.name = "FailedOpen"};
  testsupport::TempDir dir;
  const std::string path = dir.File("pages.dat");
  Pages pages;
  StartCache(setup);
  {
    World w(setup, path, true);
    Build(w, setup, pages, kBuildSeed);
    EXPECT_EQ(w.Close(), 0);
  }
  KNL_Cache::Shutdown();
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of the open fails");
    StartCache(setup);
    bool hit = false;
    {
      KNL_DataFile container(path.c_str());
      container.Open();
      KNL_PageFile file(&container, kFirstID, kSecondID, true, setup.pageSize, 1024);
      PLT_ClearFaults();
      PLT_FailNth(PLT_FAULT_READ, n, EIO);
      const int32_t opened = ErrorCodeOf([&] { file.Open(); });
      hit = PLT_FaultsHit() > 0;
      PLT_ClearFaults();
      if (hit) {
        EXPECT_NE(opened, 0);
        EXPECT_FALSE(file.IsOpen());
        KNL_LogicalPage page(&file);
        GoToFirstPage(page, pages);
      }
      if (file.IsOpen()) file.Close();
    }
    KNL_Cache::Shutdown();
    if (hit) {
      EXPECT_EQ(CheckReopened(setup, path, pages, true), "");
    }
    if (!hit || ::testing::Test::HasFailure()) break;
  }
}

// ---------------------------------------------------------------- random runs

void RemovePage(KNL_PageFile& file, Pages& pages, uint32_t at) {
  file.RemoveLogicalPage(at);
  const uint32_t n = pages.Count();
  for (uint32_t i = at; i < n; ++i) pages.values.Set(i, pages.values.Current(i + 1));
  pages.values.Set(n, testsupport::kAbsent);
  pages.bits.erase(pages.bits.begin() + (at - 1));
}

class RandomCopySwap : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCopySwap, ::testing::Range(1u, 13u));

// Pages inserted, rewritten and removed, the other file grown, flushes,
// defragmentations and reopens in a random order: after each
// defragmentation and each reopen every page holds its newest value.
TEST_P(RandomCopySwap, AgainstAModel) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  SwapCase setup{.name = "Random"};
  setup.cipher = seed % 2 == 0;
  setup.order = seed % 4 == 1 ? kBigEndian : KNL_BYTE_ORDER_LITTLE;
  if (seed % 3 == 0) {
    setup.cache = kSmallCache;
    setup.cluster = 1024;
  }
  if (seed % 5 == 4) setup.pageSize = 2048;
  testsupport::TempDir dir;
  const std::string path = dir.File("pages.dat");
  std::mt19937 random(seed);
  Pages pages;
  StartCache(setup);
  auto w = std::make_unique<World>(setup, path, true);
  uint32_t defragmented = 0;
  for (int step = 0; step < 400 && !HasFailure(); ++step) {
    const uint32_t op = random() % 100;
    const uint32_t n = pages.Count();
    if (op < 35 || n == 0) {
      KNL_LogicalPage page(&w->File());
      InsertPage(page, pages, random);
    } else if (op < 55) {
      KNL_LogicalPage page(&w->File());
      RewritePage(page, pages, random() % n + 1);
    } else if (op < 67) {
      RemovePage(w->File(), pages, random() % n + 1);
    } else if (op < 75) {
      GrowOther(*w, pages, 1000 + random() % 3000);
    } else if (op < 85) {
      w->Flush();
      pages.values.Commit();
    } else if (op < 95) {
      const bool fragmented = w->File().GetFragmentation() > 0;
      w->File().DefragmentIfNeeded();
      defragmented += fragmented ? 1 : 0;
      ASSERT_EQ(w->File().GetFragmentation(), 0u) << "step " << step;
      ASSERT_EQ(CheckWorld(*w, pages, true), "") << "after the defragmentation of step " << step;
    } else {
      ASSERT_EQ(w->Close(), 0);
      pages.values.Commit();
      KNL_Cache::Shutdown();
      StartCache(setup);
      w = std::make_unique<World>(setup, path, false);
      ASSERT_EQ(CheckWorld(*w, pages, true), "") << "after the reopen of step " << step;
    }
  }
  EXPECT_GT(defragmented, 3u);
  EXPECT_EQ(w->Close(), 0);
  w.reset();
  KNL_Cache::Shutdown();
  uint32_t orphans = 0;
  EXPECT_EQ(CheckReopened(setup, path, pages, true, &orphans), "");
  EXPECT_EQ(orphans, 0u);
}

// ---------------------------------------------------------------- other objects of the file

// The bytes of an open file, read through it.
std::vector<uint8_t> BytesOf(KNL_EmbededFile& file) {
  std::vector<uint8_t> bytes(static_cast<size_t>(file.GetLength()));
  if (!bytes.empty()) file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// A second object of the page file, open with blocks cached (and pages of
// its own written) while the file is copied and swapped: its pages are in
// the copy, it reads the file's new bytes afterwards, and what it writes
// then goes into the file, not into the clusters the file gave up.
TEST(OtherObjectOfTheFile, FollowsTheSwap) {
  const SwapCase setup{.name = "View", .dirty = 6};
  testsupport::TempDir dir;
  const std::string path = dir.File("pages.dat");
  Pages pages;
  StartCache(setup);
  {
    World w(setup, path, true);
    Build(w, setup, pages, kBuildSeed);
    KNL_PageFile& file = w.File();
    KNL_FileStream view(&w.Container(), kFirstID, kSecondID);
    view.Open();
    BytesOf(view);
    // The view rewrites the last logical page; the file keeps no block of it.
    const uint32_t last = pages.Count();
    const uint64_t at = file.PagePosition(file.GetInventory().PhysicalOf(last));
    file.Flush();
    file.DropCachedBlocks();
    const uint32_t value = ++pages.nextValue;
    std::vector<uint8_t> bytes = PageBytesOf(value, file.GetPageSize());
    view.WriteAt(at, bytes.data(), static_cast<uint32_t>(bytes.size()));
    pages.values.Set(last, static_cast<int32_t>(value));

    file.DefragmentIfNeeded();
    ASSERT_EQ(file.GetFragmentation(), 0u);
    EXPECT_EQ(view.GetEntry().firstCluster, file.GetEntry().firstCluster);
    {
      KNL_FileStream fresh(&w.Container(), kFirstID, kSecondID);
      fresh.Open();
      EXPECT_EQ(BytesOf(view), BytesOf(fresh));
      fresh.Close();
    }
    EXPECT_EQ(CheckWorld(w, pages, true), "");
    // The view writes the first logical page anew.
    file.Flush();
    file.DropCachedBlocks();
    const uint32_t first = ++pages.nextValue;
    bytes = PageBytesOf(first, file.GetPageSize());
    view.WriteAt(file.PagePosition(file.GetInventory().PhysicalOf(1)), bytes.data(),
                 static_cast<uint32_t>(bytes.size()));
    pages.values.Set(1, static_cast<int32_t>(first));
    view.Close();
    EXPECT_EQ(w.Close(), 0);
  }
  KNL_Cache::Shutdown();
  uint32_t orphans = 0;
  EXPECT_EQ(CheckReopened(setup, path, pages, true, &orphans), "");
  EXPECT_EQ(orphans, 0u);
}

// ---------------------------------------------------------------- pages in machine order

// A page that its owner keeps in machine order while it is bound, as the
// index and VarChar pages do in a container of the foreign byte order.
class MachineOrderPage : public KNL_LogicalPage {
 public:
  using KNL_LogicalPage::KNL_LogicalPage;
  ~MachineOrderPage() override { Release(); }
  void ToNative() override { Swap(); }
  void ToFileOrder() override { Swap(); }

 private:
  void Swap() {
    for (uint32_t j = 0; j < GetPageSize() / 4; ++j) SwapU32(Data() + 4 * j);
  }
};

// Pages bound in machine order when the copy is made, one of them changed
// there: the copy holds every page in file order.
TEST(MachineOrderPages, ReachTheCopyInFileOrder) {
  const SwapCase setup{.name = "MachineOrder", .order = kBigEndian, .dirty = 4};
  testsupport::TempDir dir;
  const std::string path = dir.File("pages.dat");
  Pages pages;
  StartCache(setup);
  {
    World w(setup, path, true);
    Build(w, setup, pages, kBuildSeed);
    MachineOrderPage held(&w.File());
    held.GoTo(2);
    MachineOrderPage changed(&w.File());
    changed.GoTo(3);
    const uint32_t value = ++pages.nextValue;
    std::vector<uint8_t> bytes = PageBytesOf(value, w.File().GetPageSize());
    for (uint32_t j = 0; j < bytes.size() / 4; ++j) SwapU32(bytes.data() + 4 * j);
    std::memcpy(changed.Data(), bytes.data(), bytes.size());
    changed.MarkWholeDirty();
    pages.values.Set(3, static_cast<int32_t>(value));

    w.File().DefragmentIfNeeded();
    ASSERT_EQ(w.File().GetFragmentation(), 0u);
    EXPECT_EQ(CheckWorld(w, pages, true), "");
    EXPECT_EQ(w.Close(), 0);
  }
  KNL_Cache::Shutdown();
  EXPECT_EQ(CheckReopened(setup, path, pages, true), "");
}

// ---------------------------------------------------------------- flush order

// One cache block that holds inventory entries and data pages (made while a
// cache hint window covered the file and more), a page inserted at the front
// and so appended inside that block: a kill at any write of the flush should
// leave the pages as they were before it or as they are after it.
//
// Not run: the block is written in pieces of whole clusters in file order,
// so a kill after the first piece leaves new inventory entries that name a
// page neither written nor counted by the file's length on the disk (the
// reopen fails with the inventory error). Writing the new pages first, or
// the length first, trades that for pages that read wrong after a kill in
// other places: the page file needs an order of its own for the inventory
// against pages moved in place, which is more than a change of write order.
TEST(InventoryAndPagesInOneBlock, DISABLED_AKillAtAnyWriteOfTheFlushLeavesTheOldOrTheNewPages) {
  const SwapCase setup{.name = "OneBlock", .pages = 8};
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n) + " of the flush");
    testsupport::TempDir dir;
    const std::string path = dir.File("pages.dat");
    Pages pages;
    Pages before;
    bool hit = false;
    StartCache(setup);
    {
      World w(setup, path, true);
      Build(w, setup, pages, kBuildSeed);
      before = pages;
      KNL_PageFile& file = w.File();
      file.SetCacheHint(0, 64 * 1024);
      std::vector<uint8_t> bytes(static_cast<size_t>(file.GetLength()));
      file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
      file.SetCacheHint(0, 0);
      {
        KNL_LogicalPage page(&file);
        InsertPageAt(page, pages, 2, 0);
      }
      PLT_ClearFaults();
      testsupport::ArmWriteFault(testsupport::WriteFault::kKill, n);
      ErrorCodeOf([&] { w.Flush(); });
      hit = PLT_GetWriteCount() >= n;
    }
    KNL_Cache::Shutdown();
    PLT_ClearFaults();
    const std::string old = CheckReopened(setup, path, before, true);
    if (!old.empty()) {
      EXPECT_EQ(CheckReopened(setup, path, pages, true), "") << "and the old pages: " << old;
    }
    if (!hit || ::testing::Test::HasFailure()) break;
  }
}

}  // namespace
