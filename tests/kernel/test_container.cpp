// The data-file container: the bytes of a new container in both byte orders,
// embedded files, FAT growth, deletion and compaction, unclean ends, cipher
// and identifier changes, bad input, and a model-based random test.
#include <gtest/gtest.h>

#include "tests/support/error_code.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "platform/platform.h"
#include "tests/support/embedded_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cipher.h"
#include "tests/support/write_faults.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads through a stream of its own, so it shows only what has reached the file and not what a
// cache still holds. A file that cannot be opened gives an empty vector, not an error.
Bytes ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteDisk(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends a 32-bit value in the given order.
void Add32(Bytes& b, uint32_t v, bool big) {
  // The shift picks the byte for position i. For 0x00010190, big-endian shifts 24, 16, 8, 0 give
  // 00 01 01 90, and little-endian shifts 0, 8, 16, 24 give 90 01 01 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
}

using testsupport::ErrorCodeOf;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes v(n);
  // i * 37 alone repeats after 256 bytes, so clusters of 1024 bytes would look the same. The i >>
  // 9 term adds one after 512 bytes: with seed 1, byte 0 is 11, byte 512 is 12 and byte 1024 is
  // 13, which lets a misplaced cluster show. A shorter pattern of the same seed is a prefix of a
  // longer one.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 37 + seed * 11 + (i >> 9)) & 0xFF);
  return v;
}

// Checks the FAT and the files table against each other (below); a killed
// program may leave clusters that no file holds, which `leaksAllowed` lets by.
void CheckContainer(KNL_DataFile& c, bool leaksAllowed = false);

// After a flush the container's header on the disk is the one it holds in
// memory: whatever changed it (the FAT's growth, entries made and deleted,
// the files table moved) was written.
void ExpectHeaderOnDisk(const KNL_DataFile& c, const std::string& path) {
  // The flush has to come before the file is read, or changes still in the cache would look like
  // missing writes.
  KNL_Cache::GetMainCache()->FlushAll();
  uint8_t want[KNL_CONTAINER_HEADER_SIZE];
  c.GetHeader().Encode(want);
  const Bytes disk = ReadDisk(path);
  // Guards the std::equal below, which reads sizeof want bytes from the disk image without a check
  // of its own.
  ASSERT_GE(disk.size(), sizeof want);
  EXPECT_TRUE(std::equal(want, want + sizeof want, disk.begin())) << "the header on the disk";
}

// Gives the tests a cache, a temporary directory and short helpers. The cache is set up before the
// test body and shut down after it, so containers and embedded files that are local to a test are
// gone before the cache is.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { KNL_Cache::Init(1 << 20); }
  void TearDown() override { KNL_Cache::Shutdown(); }
  std::string Path(const std::string& name = "c.dat") { return dir_.File(name); }

  // A created container, opened.
  std::unique_ptr<KNL_DataFile> Make(uint32_t clusterSize = 1024, uint32_t order = 2,
                                     const std::string& name = "c.dat") {
    auto c = std::make_unique<KNL_DataFile>(Path(name).c_str());
    // Create leaves the container closed, hence the Open after it. The third argument is the byte
    // order: 2 makes a little-endian container and 1 a big-endian one.
    c->Create(clusterSize, 4, order);
    c->Open();
    return c;
  }
  // Writing goes on from the current position, so the position is set first. The size is cast to
  // 32 bits, so one call is for less than 4 GiB.
  static void Put(KNL_EmbededFile& f, uint64_t at, const Bytes& data) {
    f.SetPosition(at);
    f.Write(data.data(), static_cast<uint32_t>(data.size()));
  }
  // Makes the file when missing and writes the bytes at its start.
  static void Fill(KNL_EmbededFile& f, const Bytes& data) {
    f.Create();
    f.Open();
    Put(f, 0, data);
    f.Close();
  }
  // Asks for exactly n bytes. A range that passes the end of the file makes Read throw, so callers
  // stay within the length.
  static Bytes Get(KNL_EmbededFile& f, uint64_t at, uint32_t n) {
    Bytes out(n);
    f.SetPosition(at);
    f.Read(out.data(), n);
    return out;
  }

  testsupport::TempDir dir_;
};

// ---------------------------------------------------------------- a new container, byte by byte

Bytes ExpectedNewContainer(uint32_t clusterSize, uint32_t mode, bool big) {
  // Builds the image from the start: header words up to byte 43, zeros to 1024, the FAT cluster,
  // then the files table cluster. Cluster n begins at 1024 + (n - 1) * clusterSize, and the words
  // land at fixed offsets that other tests patch: 8 cluster size, 12 FAT clusters, 16 entries in
  // use, 20 table cluster, 36 open flag.
  Bytes b;
  b.push_back(0);
  b.push_back(big ? 1 : 2);
  if (big) {
    b.push_back(0x00);
    b.push_back(0x20);
  } else {
    b.push_back(0x20);
    b.push_back(0x00);
  }
  Add32(b, 0x00010190, big);   // schema 1, format 400
  Add32(b, clusterSize, big);
  Add32(b, 1, big);            // FAT clusters
  Add32(b, 1, big);            // entries in use
  Add32(b, 2, big);            // files table at cluster 2
  Add32(b, mode, big);
  Add32(b, 0, big);            // password words
  Add32(b, 0, big);
  Add32(b, 0, big);            // open flag: closed again
  Add32(b, 0, big);            // structure not enciphered
  b.resize(1024, 0);
  // The FAT has no slot for cluster 0: the slot of cluster n lies at 1024 + 4 * (n - 1). A FAT
  // cluster is marked by its own number, and the last cluster of a chain by 0xFFFFFFFF.
  Add32(b, 1, big);            // FAT[1]: a FAT cluster
  Add32(b, 0xFFFFFFFF, big);   // FAT[2]: the files table, one cluster
  b.resize(1024 + clusterSize, 0);
  Add32(b, 2, big);            // entry 0: first cluster
  Add32(b, 1, big);            //          clusters
  // The length is one 64-bit value, so the byte order also decides which half comes first. It is
  // 24 because the table holds just its own entry of 24 bytes.
  if (big) {
    Add32(b, 0, true);
    Add32(b, 24, true);
  } else {
    Add32(b, 24, false);
    Add32(b, 0, false);
  }
  Add32(b, 0, big);            //          identifiers (0, 1)
  Add32(b, 1, big);
  b.resize(1024 + 2 * clusterSize, 0);
  return b;
}

TEST_F(ContainerTest, ANewLittleEndianContainerHasTheseBytes) {
  KNL_DataFile c(Path().c_str());
  c.Create(1024, 4, 0);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(ReadDisk(Path()), ExpectedNewContainer(1024, 4, false));
}

// Order 1 stores big-endian words, which the test expects to be foreign to the machine it runs on.
// The getters must still give plain values, so the swap has to happen on reading too.
TEST_F(ContainerTest, ANewBigEndianContainerHasTheseBytes) {
  KNL_DataFile c(Path().c_str());
  c.Create(2048, 3, 1);
  EXPECT_EQ(ReadDisk(Path()), ExpectedNewContainer(2048, 3, true));
  c.Open();
  EXPECT_TRUE(c.IsForeign());
  EXPECT_EQ(c.GetClusterSize(), 2048u);
  EXPECT_EQ(c.GetMode(), 3u);
  EXPECT_EQ(c.GetFAT(1), 1u);
  EXPECT_EQ(c.GetFAT(2), KNL_FAT_END);
  c.Close();
}

// A cluster size passed to Create and the one the container really gets.
struct ClusterCase {
  uint32_t asked;
  uint32_t made;
};

class ContainerClusterSize : public ContainerTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ContainerClusterSize, IsCutToWholeUnitsWithinTheLimits) {
  KNL_DataFile c(Path().c_str());
  c.Create(GetParam().asked, 4, 2);
  c.Open();
  EXPECT_EQ(c.GetClusterSize(), GetParam().made);
  // A new container is 1024 bytes of header plus two clusters, one for the FAT and one for the
  // files table. Asking for 4095 makes clusters of 3072 bytes and so a length of 2 * 3072 + 1024 =
  // 7168.
  EXPECT_EQ(c.GetLength(), 2ull * GetParam().made + 1024);
  c.Close();
}

// The cases round down to a multiple of 1024 and then meet the limits 1024 and 65536: 1500 gives
// 1024, 4095 gives 3072, 0 is raised to 1024 and 100000 is cut to 65536.
INSTANTIATE_TEST_SUITE_P(Sizes, ContainerClusterSize,
                         ::testing::Values(ClusterCase{1500, 1024}, ClusterCase{100000, 65536}, ClusterCase{0, 1024},
                                           ClusterCase{2048, 2048}, ClusterCase{4095, 3072},
                                           ClusterCase{65536, 65536}));

TEST_F(ContainerTest, OpenSetsTheOpenFlagOnDiskAndCloseClearsIt) {
  auto c = Make(1024, 1);
  // Read with no flush in between: Open itself must bring the flag to the disk, or a program
  // killed right afterwards would leave a container that looks cleanly closed.
  Bytes disk = ReadDisk(Path());
  EXPECT_EQ(Bytes(disk.begin() + 36, disk.begin() + 40), (Bytes{0, 0, 0, 1}));  // big-endian word
  // Opens are counted. The first Close only takes back this second Open, and the flag is cleared
  // by the last Close.
  c->Open();  // nested
  c->Close();
  EXPECT_TRUE(c->IsOpen());
  c->Close();
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(ReadDisk(Path()), ExpectedNewContainer(1024, 4, true));
}

// ---------------------------------------------------------------- embedded files

class ContainerOrders : public ContainerTest, public ::testing::WithParamInterface<uint32_t> {};

// Runs once for each byte order. With 1024-byte clusters the two files take 5 and 69 clusters, so
// the chains are followed well past the first cluster, and the second half reads them through new
// objects after a reopen.
TEST_P(ContainerOrders, EmbeddedFilesKeepTheirBytesAcrossAReopen) {
  Bytes a = Pattern(5000, 1), b = Pattern(70000, 2);
  {
    auto c = Make(1024, GetParam());
    KNL_EmbededFile fa(c.get(), 3, 0x10003), fb(c.get(), 3, 0x20003);
    EXPECT_FALSE(fa.Exists());
    fa.Create();
    fb.Create();
    EXPECT_TRUE(fa.Exists());
    fa.Open();
    fb.Open();
    Put(fa, 0, a);
    Put(fb, 0, b);
    EXPECT_EQ(fb.GetLength(), 70000u);
    fa.Close();
    fb.Close();
    EXPECT_EQ(fa.GetLength(), 5000u);  // closed: the length of its entry
    // The files table has an entry for itself, so two files make three entries in use.
    EXPECT_EQ(c->GetEntryCount(), 3u);
    c->Close();
  }
  KNL_DataFile c(Path().c_str());
  c.Open();
  // Only order 2 is the machine's own here; the big-endian container must report itself foreign
  // after a reopen as well.
  EXPECT_EQ(c.IsForeign(), GetParam() != 2);
  KNL_EmbededFile fa(&c, 3, 0x10003), fb(&c, 3, 0x20003);
  fa.Open();
  fb.Open();
  EXPECT_EQ(fa.GetLength(), 5000u);
  EXPECT_EQ(Get(fa, 0, 5000), a);
  EXPECT_EQ(Get(fb, 0, 70000), b);
  fa.Close();
  fb.Close();
  c.Close();
}

// A string is stored as a 32-bit length in the container's order, followed by its characters
// without a terminator. "abc" takes 4 + 3 = 7 bytes, which is what ReadString returns, while the
// buffer it fills is terminated.
TEST_P(ContainerOrders, StringsFollowTheContainersByteOrder) {
  auto c = Make(1024, GetParam());
  KNL_FileStream s(c.get(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
  s.Create();
  s.Open();
  s.WriteString("abc");
  Bytes word = Get(s, 0, 4);
  EXPECT_EQ(word, GetParam() == 2 ? (Bytes{3, 0, 0, 0}) : (Bytes{0, 0, 0, 3}));
  s.SetPosition(0);
  char out[8];
  EXPECT_EQ(s.ReadString(out, sizeof out), 7u);
  EXPECT_STREQ(out, "abc");
  s.Close();
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ContainerOrders, ::testing::Values(2u, 1u));

TEST_F(ContainerTest, OpeningAFileThatDoesNotExistLeavesItClosed) {
  auto c = Make();
  KNL_EmbededFile f(c.get(), 9, 9);
  f.Open();
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.GetLength(), 0u);
  char x;
  // Opening a missing file does not throw, so the error comes at the first read. A caller that
  // needs the file has to ask IsOpen or Exists.
  EXPECT_EQ(ErrorCodeOf([&] { f.ReadRaw(&x, 0, 1); }), 307);
  f.Create();
  f.Open();
  f.Open();
  f.Close();
  EXPECT_TRUE(f.IsOpen());
  f.Close();
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(ContainerTest, AShortReadOfAnEmbeddedFileThrows39) {
  auto c = Make();
  KNL_EmbededFile f(c.get(), 1, 3);
  f.Create();
  f.Open();
  Put(f, 0, Pattern(100, 1));
  f.SetPosition(95);
  uint8_t out[10];
  // Bytes 95 to 104 are asked for and the file ends at 100. The read fails as a whole and the
  // position stays at 95, so the caller can try again with a smaller count.
  EXPECT_EQ(ErrorCodeOf([&] { f.Read(out, 10); }), -39);
  EXPECT_EQ(f.GetPosition(), 95u);
  f.Close();
}

// The FAT has cluster 1 and the files table cluster 2, so new files start at cluster 3. Freeing a
// cluster in the middle leaves a hole, and only free clusters at the end shorten the container.
TEST_F(ContainerTest, ANewFileTakesTheLowestFreeClusterAndDeletingTheLastShortensTheContainer) {
  auto c = Make();
  KNL_EmbededFile a(c.get(), 1, 3), b(c.get(), 2, 3), d(c.get(), 3, 3);
  a.Create();
  b.Create();
  EXPECT_EQ(a.GetEntry().firstCluster, 3u);
  EXPECT_EQ(b.GetEntry().firstCluster, 4u);
  EXPECT_EQ(c->GetLength(), 1024u + 4 * 1024);
  // Cluster 4 is still in use behind it, so cluster 3 becomes a hole with a FAT value of 0, and
  // table entry 1 becomes free.
  a.Delete();
  EXPECT_FALSE(a.Exists());
  EXPECT_EQ(c->GetFAT(3), 0u);
  d.Create();
  EXPECT_EQ(d.GetEntry().firstCluster, 3u);  // the freed one
  EXPECT_EQ(d.GetTableIndex(), 1);           // and the freed entry
  b.Delete();  // the last entry: the table gets shorter
  d.Delete();
  EXPECT_EQ(c->GetLength(), 1024u + 2 * 1024);
  EXPECT_EQ(c->GetEntryCount(), 1u);
  c->Close();
  // Comparing whole images also proves that the freed entries and FAT slots were set back to zero,
  // not merely left out of the counts.
  EXPECT_EQ(ReadDisk(Path()), ExpectedNewContainer(1024, 4, false));
}

TEST_F(ContainerTest, WhenTheFATIsFullItGrowsAndTheClusterAfterItMovesToTheEnd) {
  // A FAT cluster of 1024 bytes holds 256 slots of 4 bytes. The FAT must lie in one run from
  // cluster 1, so to grow it takes the cluster right after it and whatever lives there has to
  // move.
  auto c = Make(1024, 1);  // one FAT cluster reaches 256 clusters
  KNL_EmbededFile f(c.get(), 5, 3);
  f.Create();
  f.Open();
  Bytes data = Pattern(254 * 1024, 3);  // clusters 3 to 256: every cluster the FAT reaches
  Put(f, 0, data);
  f.Flush();
  EXPECT_EQ(c->GetFATClusterCount(), 1u);
  EXPECT_EQ(c->GetClusterCount(), 256u);
  KNL_EmbededFile g(c.get(), 6, 3);
  // No cluster is free, so making this file forces the growth. Cluster 2 becomes FAT, the files
  // table moves from there to 257, and the new file gets 258.
  g.Create();
  EXPECT_EQ(c->GetFATClusterCount(), 2u);
  EXPECT_EQ(c->GetHeader().tableCluster, 257u);  // the files table followed the FAT
  EXPECT_EQ(c->GetFAT(2), 2u);                   // cluster 2 is FAT now
  EXPECT_EQ(g.GetEntry().firstCluster, 258u);
  // The file ends exactly at cluster 256, so these bytes need clusters whose slots are in the
  // second FAT cluster.
  Put(f, data.size(), Pattern(3000, 4));  // and the first file grows past the old reach
  f.Close();
  c->Close();
  KNL_DataFile again(Path().c_str());
  again.Open();
  KNL_EmbededFile f2(&again, 5, 3);
  f2.Open();
  EXPECT_EQ(Get(f2, 0, static_cast<uint32_t>(data.size())), data);
  EXPECT_EQ(Get(f2, data.size(), 3000), Pattern(3000, 4));
  f2.Close();
  again.Close();
}

TEST_F(ContainerTest, AfterAnUncleanEndTheTemporaryFilesAreRemoved) {
  std::string copy = Path("copy.dat");
  {
    auto c = Make();
    // A file is temporary when its second identifier carries the temporary bit. The bit is part of
    // the identifier, so (1, 3) and (1, 3 with the bit) are two files, and the removal must tell
    // them apart.
    KNL_EmbededFile t1(c.get(), 2, 3 | KNL_TEMPORARY_FILE_BIT), t2(c.get(), 3, 3 | KNL_TEMPORARY_FILE_BIT);
    KNL_EmbededFile kept(c.get(), 1, 3), temporary(c.get(), 1, 3 | KNL_TEMPORARY_FILE_BIT);
    t1.Create();  // temporaries before and after the kept file
    t2.Create();
    kept.Create();
    temporary.Create();
    kept.Open();
    temporary.Open();
    Put(kept, 0, Pattern(3000, 1));
    Put(temporary, 0, Pattern(5000, 2));
    kept.Close();
    temporary.Close();
    // The copy has to hold the files' data and the table, so these are flushed first. The open
    // flag is set on the disk at this point, which is what makes the copy look like the work of a
    // killed program.
    c->Flush();
    WriteDisk(copy, ReadDisk(Path()));  // as the disk was while still open
    c->Close();
  }
  KNL_DataFile c(copy.c_str());
  c.Open();
  EXPECT_TRUE(c.WasOpen());
  KNL_EmbededFile kept(&c, 1, 3), temporary(&c, 1, 3 | KNL_TEMPORARY_FILE_BIT);
  EXPECT_TRUE(kept.Exists());
  EXPECT_FALSE(temporary.Exists());
  EXPECT_FALSE(KNL_EmbededFile(&c, 2, 3 | KNL_TEMPORARY_FILE_BIT).Exists());
  EXPECT_FALSE(KNL_EmbededFile(&c, 3, 3 | KNL_TEMPORARY_FILE_BIT).Exists());
  // The files table and the kept file. The three temporary entries, two before the kept one and
  // one after it, no longer count.
  EXPECT_EQ(c.GetEntryCount(), 2u);
  CheckContainer(c);
  kept.Open();
  EXPECT_EQ(Get(kept, 0, 3000), Pattern(3000, 1));
  kept.Close();
  c.Close();
  // The open above repaired the container and closed it cleanly, so this one must not see an
  // unclean end again.
  c.Open();
  EXPECT_FALSE(c.WasOpen());
  c.Close();
}

// A file that was flushed and is not touched again is found after a program
// is killed while it creates or deletes another file, at any of its writes,
// or after one of those writes failed and the program went on.
class ContainerEntryFaults : public ContainerTest {
 protected:
  static constexpr uint32_t kKeptSize = 5000;

  // A closed container whose files table holds, in this order, the file
  // (1, 3) or a free entry, and the kept file (2, 3), which is the last entry.
  Bytes Prepared(bool firstEntryFree) {
    {
      auto c = Make();
      KNL_EmbededFile first(c.get(), 1, 3), kept(c.get(), 2, 3);
      Fill(first, Pattern(2500, 1));
      Fill(kept, Pattern(kKeptSize, 2));
      // The kept file has the last entry, so the table cannot get shorter and entry 1 stays behind
      // as a free one. That is the place where a new file will go.
      if (firstEntryFree) first.Delete();
      c->Close();
    }
    return ReadDisk(Path());
  }

  // The header's count of entries in use against the entries of a files
  // table of one cluster, read straight from a little-endian container.
  static void ExpectCountCoversTheTable(const Bytes& disk) {
    auto u32 = [&](size_t at) { return GetLE32(disk.data() + at); };
    const uint32_t clusterSize = u32(8);
    // Cluster numbers start at 1 and the header takes 1024 bytes. For table cluster 2 and
    // 1024-byte clusters this gives 1024 + 1 * 1024 = 2048.
    const size_t table = 1024 + size_t{u32(20) - 1} * clusterSize;
    ASSERT_EQ(u32(table + 4), 1u) << "a files table of one cluster";
    const uint32_t entries = static_cast<uint32_t>(GetLE64(disk.data() + table + 8) / KNL_FILES_TABLE_ENTRY_SIZE);
    uint32_t inUse = 0;
    for (uint32_t j = 0; j < entries; ++j) {
      // An entry is free when both its identifiers are zero; they are the words at 16 and 20
      // within its 24 bytes.
      if (j == 0 || u32(table + 24 * j + 16) != 0 || u32(table + 24 * j + 20) != 0) ++inUse;
    }
    // A count that is too high is allowed, as the writes of the count and of the entry can be
    // parted by a kill. To keep the count from being too low, making a file has to write the count
    // first, and deleting one has to write it last.
    EXPECT_GE(u32(16), inUse);
  }

  // Runs the change on the prepared container at every write in turn, with
  // the write failing alone and with the program killed there; each time the
  // container is opened again after the kill and must show the kept file.
  void ExpectKeptFileSurvives(const Bytes& prepared, const std::function<void(KNL_DataFile&)>& change) {
    testsupport::FaultScope faults;
    // The writes of the change, counted from the switch that `arm` sets.
    auto run = [&](const std::function<void()>& arm) {
      // Starts from the same bytes in every run, so that write number n is the same write each
      // time and one run's damage does not reach the next.
      WriteDisk(Path(), prepared);
      auto c = std::make_unique<KNL_DataFile>(Path().c_str());
      c->Open();
      arm();
      try {
        change(*c);
      } catch (const xKNL_Exception&) {
        // The failure of the write; what the disk holds is checked below.
      }
      // The count is taken before the container object goes away, so that nothing its destructor
      // does is added. The kill comes before reset because a normal close would clear the open
      // flag, and the check below needs a container that was left open. The faults are cleared
      // last, so that the container can be opened and written again.
      const uint32_t writes = PLT_GetWriteCount();
      testsupport::KillNow();
      c.reset();
      PLT_ClearFaults();
      return writes;
    };
    // A first run without faults only measures how many writes the change makes; the loops below
    // then fail each of them in turn.
    const uint32_t writes = run(PLT_ClearFaults);
    // With no writes the loops would do nothing and the test would pass without checking anything.
    ASSERT_GT(writes, 0u);
    for (testsupport::WriteFault fault : {testsupport::WriteFault::kAlone, testsupport::WriteFault::kKill}) {
      for (uint32_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(testsupport::FaultName(fault, n));
        run([&] { testsupport::ArmWriteFault(fault, n); });
        // Whatever was cut off, the count of entries in use on the disk
        // never trails the entries the table holds.
        ExpectCountCoversTheTable(ReadDisk(Path()));
        KNL_DataFile c(Path().c_str());
        c.Open();
        EXPECT_TRUE(c.WasOpen());
        ASSERT_TRUE(KNL_EmbededFile(&c, 2, 3).Exists());
        EXPECT_EQ(testsupport::EmbeddedFileBytes(&c, 2, 3), Pattern(kKeptSize, 2));
        // Clusters that no file holds are accepted here, since a kill can come between taking a
        // cluster and recording it. Broken or shared chains and a wrong count of entries are not.
        CheckContainer(c, true);
        // An ASSERT inside CheckContainer leaves only that function, so the failure has to be
        // looked for here to stop the loops.
        if (HasFatalFailure()) return;
        c.Close();
      }
    }
  }
};

TEST_F(ContainerEntryFaults, CreatingAFileInAFreeEntryBeforeAnother) {
  ExpectKeptFileSurvives(Prepared(true), [](KNL_DataFile& c) {
    KNL_EmbededFile made(&c, 3, 3);
    Fill(made, Pattern(4000, 3));
    // Index 1 shows that the free entry was used. With an entry appended at the end, the test
    // would not cover the case it is for.
    EXPECT_EQ(made.GetTableIndex(), 1);
    c.Flush();
  });
}

TEST_F(ContainerEntryFaults, DeletingAFileBeforeAnother) {
  ExpectKeptFileSurvives(Prepared(false), [](KNL_DataFile& c) {
    KNL_EmbededFile first(&c, 1, 3);
    first.Delete();
    c.Flush();
  });
}

TEST_F(ContainerTest, AnUncleanOpenCountsTheEntriesInUseFromTheTable) {
  {
    auto c = Make();
    KNL_EmbededFile a(c.get(), 1, 3), b(c.get(), 2, 3), d(c.get(), 3, 3);
    for (KNL_EmbededFile* f : {&a, &b, &d}) f->Create();
    a.Delete();  // a free entry before the other two
    c->Close();
  }
  // A count that trails the table, left by a program that did not close.
  Bytes disk = ReadDisk(Path());
  // Byte 16 is the low byte of the little-endian count, which is really 3: the table, b and d.
  // Byte 36 is the open flag; without it the container would count as cleanly closed.
  disk[16] = 2;
  disk[36] = 1;
  WriteDisk(Path(), disk);
  {
    KNL_DataFile c(Path().c_str());
    c.Open();
    EXPECT_EQ(c.GetEntryCount(), 3u);
    EXPECT_TRUE(KNL_EmbededFile(&c, 3, 3).Exists());
    c.Close();
  }
  EXPECT_EQ(ReadDisk(Path())[16], 3u);  // and the header says so
}

TEST_F(ContainerTest, ChangingTheCipherReciphersTheFileInWholeUnits) {
  auto c = Make();
  KNL_EmbededFile f(c.get(), 1, 3);
  f.Create();
  f.Open();
  Bytes data = Pattern(1500, 5);
  Put(f, 0, data);
  f.Close();
  auto enc = testsupport::MakeTestCipher(77, KNL_Encryption::kEncrypt);
  auto dec = testsupport::MakeTestCipher(77, KNL_Encryption::kDecrypt);
  // The arguments are the decryptor for the present contents, then the new encryptor and
  // decryptor. A null old decryptor says that the file is plain now.
  f.ChangeCipher(nullptr, enc, dec);
  // Enciphering works on units of 1024 bytes, so 1500 bytes are filled up with zeros to 2048 and
  // the length of the file grows with them.
  EXPECT_EQ(f.GetLength(), 2048u);
  // On disk the bytes are enciphered; through the file they are plain.
  Bytes disk = ReadDisk(Path());
  // The 1500 bytes took clusters 3 and 4, which lie side by side, so the file can be read from the
  // disk image as one run starting at 1024 + 2 * 1024 = 3072.
  uint64_t at = c->ClusterPosition(f.GetEntry().firstCluster);
  EXPECT_NE(Bytes(disk.begin() + at, disk.begin() + at + 1500), data);
  f.Open();
  Bytes expected = data;
  expected.resize(2048, 0);
  EXPECT_EQ(Get(f, 0, 2048), expected);
  f.Close();
  // A wrong old decryptor changes nothing.
  auto other = testsupport::MakeTestCipher(78, KNL_Encryption::kDecrypt);
  try {
    f.ChangeCipher(other, nullptr, nullptr);
    FAIL();
  } catch (const xKNL_WrongEncryptionKey& e) {
    EXPECT_EQ(e.GetCode(), 326);
  }
  // A null old decryptor claims that the file is plain, which is as wrong here as a wrong key.
  // Both must be refused before anything is written, as the comparison of the whole disk image
  // shows.
  EXPECT_EQ(ErrorCodeOf([&] { f.ChangeCipher(nullptr, nullptr, nullptr); }), 326);
  EXPECT_EQ(ReadDisk(Path()), disk);
  // Back to plain.
  f.ChangeCipher(dec, nullptr, nullptr);
  disk = ReadDisk(Path());
  EXPECT_EQ(Bytes(disk.begin() + at, disk.begin() + at + 2048), expected);
}

TEST_F(ContainerTest, AnEncipheredFileGrowsWithEncipheredZerosAndShrinksToAWholeUnit) {
  auto c = Make();
  KNL_EmbededFile f(c.get(), 1, 3);
  f.Create();
  // Slot 0 takes the encryptor and slot 1 the decryptor. Both are set before the file is opened,
  // so its first bytes are already written enciphered.
  f.SetCipher(testsupport::MakeTestCipher(5, KNL_Encryption::kEncrypt), 0);
  f.SetCipher(testsupport::MakeTestCipher(5, KNL_Encryption::kDecrypt), 1);
  f.Open();
  Put(f, 100, Pattern(3000, 1));  // the first 100 bytes read as zero
  f.SetLength(5000);
  f.Flush();
  // With the blocks dropped, the read below has to fetch and decipher what is on the disk. Gaps
  // stored as plain zeros would come out as noise.
  f.DropCachedBlocks();
  Bytes expected(100, 0);
  Bytes p = Pattern(3000, 1);
  expected.insert(expected.end(), p.begin(), p.end());
  expected.resize(5000, 0);
  EXPECT_EQ(Get(f, 0, 5000), expected);
  f.SetLength(1500);
  // 1500 is rounded up to the next whole unit of 1024. The 548 bytes between the two lengths must
  // read as zero, not as the data that was cut off.
  EXPECT_EQ(f.GetLength(), 2048u);
  Bytes tail = Get(f, 1500, 548);
  EXPECT_EQ(tail, Bytes(548, 0));
  EXPECT_EQ(Get(f, 0, 1500), Bytes(expected.begin(), expected.begin() + 1500));
  f.Close();
}

TEST_F(ContainerTest, ChangeIDRefusesIdentifiersInUse) {
  auto c = Make();
  KNL_EmbededFile a(c.get(), 1, 3), b(c.get(), 2, 3), missing(c.get(), 7, 7);
  a.Create();
  b.Create();
  // The pair (2, 3) belongs to b, so the change is refused with false, not with an exception, and
  // the object keeps its old identifiers.
  EXPECT_FALSE(a.ChangeID(2, 3));
  EXPECT_EQ(a.GetFirstID(), 1u);
  EXPECT_FALSE(missing.ChangeID(8, 8));
  EXPECT_TRUE(a.ChangeID(4, 3));
  // The 64-bit identifier has the second one in its high half and the first in its low half.
  EXPECT_EQ(a.GetID(), (uint64_t{3} << 32) | 4u);
  KNL_EmbededFile renamed(c.get(), 4, 3), old(c.get(), 1, 3);
  EXPECT_TRUE(renamed.Exists());
  EXPECT_FALSE(old.Exists());
}

TEST_F(ContainerTest, ChangeIDWhoseWriteFailsKeepsTheOldIdentifiers) {
  testsupport::FaultScope faults;
  {
    auto c = Make();
    KNL_EmbededFile f(c.get(), 1, 3);
    Fill(f, Pattern(1500, 7));
    // Writes out what is still waiting, so that the first write after this, the one set to fail,
    // is the one ChangeID makes for the entry.
    c->Flush();
    PLT_FailNthWrite(1, plat::kErrDiskFull);
    EXPECT_FALSE(f.ChangeID(1, 4));
    PLT_ClearFaults();
    EXPECT_EQ(f.GetSecondID(), 3u);
    EXPECT_TRUE(f.Exists());
    EXPECT_FALSE(KNL_EmbededFile(c.get(), 1, 4).Exists());
    c->Close();
  }
  // Nothing renamed it on the way out either.
  KNL_DataFile c(Path().c_str());
  c.Open();
  EXPECT_EQ(testsupport::EmbeddedFileBytes(&c, 1, 3), Pattern(1500, 7));
  EXPECT_FALSE(KNL_EmbededFile(&c, 1, 4).Exists());
  c.Close();
}

TEST_F(ContainerTest, TheIdentifiersOfAFreeEntryAreRefused) {
  auto c = Make();
  KNL_EmbededFile free(c.get(), 0, 0), a(c.get(), 1, 3);
  // Two zero identifiers mark a free entry, so a file with them could not be told from an empty
  // slot. Creating such a file and renaming one to them are both refused.
  EXPECT_EQ(ErrorCodeOf([&] { free.Create(); }), KNL_ERR_WRONG_PARAMETER);
  EXPECT_FALSE(free.Exists());
  EXPECT_EQ(c->GetEntryCount(), 1u) << "no entry was taken";
  a.Create();
  EXPECT_EQ(ErrorCodeOf([&] { a.ChangeID(0, 0); }), KNL_ERR_WRONG_PARAMETER);
  EXPECT_EQ(a.GetID(), (uint64_t{3} << 32) | 1u);
  KNL_EmbededFile again(c.get(), 1, 3);
  EXPECT_TRUE(again.Exists());
  a.Open();
  Put(a, 0, Pattern(10, 1));
  EXPECT_EQ(Get(a, 0, 10), Pattern(10, 1));
  a.Close();
}

// The four files take 3, 5, 8 and 10 clusters of 1024 bytes. Deleting the first two frees clusters
// 3 to 10, and Compact fills them from the end and cuts 8 * 1024 bytes off the container.
TEST_F(ContainerTest, CompactMovesClustersFromTheEndIntoHoles) {
  auto c = Make();
  std::vector<std::unique_ptr<KNL_EmbededFile>> files;
  for (uint32_t i = 1; i <= 4; ++i) {
    files.push_back(std::make_unique<KNL_EmbededFile>(c.get(), i, 3));
    files.back()->Create();
    files.back()->Open();
    Put(*files.back(), 0, Pattern(2500 * i, i));
    files.back()->Close();
  }
  uint64_t before = c->GetLength();
  files[0]->Delete();
  files[1]->Delete();
  EXPECT_EQ(c->GetLength(), before);  // the holes are in the middle
  c->Compact();
  EXPECT_EQ(c->GetLength(), before - (3 + 5) * 1024);
  for (uint32_t i = 3; i <= 4; ++i) {
    KNL_EmbededFile& f = *files[i - 1];
    // The file objects were made before Compact moved their clusters, so this also checks that
    // living objects find the new places.
    f.Open();
    EXPECT_EQ(Get(f, 0, 2500 * i), Pattern(2500 * i, i));
    f.Close();
  }
  c->Close();
  KNL_DataFile again(Path().c_str());
  again.Open();
  KNL_EmbededFile f4(&again, 4, 3);
  f4.Open();
  EXPECT_EQ(Get(f4, 0, 10000), Pattern(10000, 4));
  f4.Close();
  again.Close();
}

TEST_F(ContainerTest, BytesCutOffDoNotComeBackWhenTheFileGrowsAgain) {
  auto c = Make();
  KNL_EmbededFile f(c.get(), 1, 3);
  f.Create();
  f.Open();
  Put(f, 0, Pattern(900, 1));
  // The old bytes have to be on the disk, or there would be nothing that could come back. The
  // blocks are dropped later so that zeros in memory cannot hide old bytes in the cluster.
  f.Flush();  // on disk
  f.SetLength(100);
  f.Flush();
  f.DropCachedBlocks();
  f.SetLength(900);
  f.DropCachedBlocks();
  EXPECT_EQ(Get(f, 100, 800), Bytes(800, 0));
  f.Close();
}

TEST_F(ContainerTest, CompactRepointsAChainWhoseFirstClusterFollowsTheFAT) {
  auto c = Make();
  std::vector<std::unique_ptr<KNL_EmbededFile>> files;
  // Entry 0 and 42 files make 43 entries of 24 bytes, 1032 in all, which is just over one cluster
  // of 1024.
  for (uint32_t i = 1; i <= 42; ++i) {  // the 42nd entry gives the files table a second cluster
    files.push_back(std::make_unique<KNL_EmbededFile>(c.get(), i, 3));
    files.back()->Create();
  }
  EXPECT_EQ(c->GetFilesTable()->GetEntry().clusterCount, 2u);
  EXPECT_EQ(c->GetFAT(2), c->GetClusterCount());  // cluster 2 leads to the last cluster
  // Frees cluster 3 only. The table keeps its length, as the freed entry is not the last, so
  // Compact has to move the table's second cluster from the end into the hole and make cluster 2
  // point to 3.
  files[0]->Delete();
  c->Compact();
  EXPECT_EQ(c->GetFAT(2), 3u);
  CheckContainer(*c);
  c->Close();
  files.clear();
  KNL_DataFile again(Path().c_str());
  again.Open();
  for (uint32_t i = 2; i <= 42; ++i) EXPECT_TRUE(KNL_EmbededFile(&again, i, 3).Exists()) << i;
  CheckContainer(again);
  again.Close();
}

TEST_F(ContainerTest, AChainStaysWholeWhenGrowingTheFATMovesItsLastCluster) {
  auto c = Make();
  KNL_EmbededFile first(c.get(), 1, 3), filler(c.get(), 2, 3), second(c.get(), 3, 3);
  first.Create();
  filler.Create();
  filler.Open();
  // The first file has cluster 3, so 253 clusters from 4 to 256 fill the reach of the first FAT
  // cluster.
  Put(filler, 0, Pattern(253 * 1024, 1));  // every cluster the first FAT cluster reaches
  second.Create();                          // the FAT grows: cluster 2 is FAT now
  ASSERT_EQ(c->GetFATClusterCount(), 2u);
  ASSERT_EQ(first.GetEntry().firstCluster, 3u);  // now the cluster after the FAT
  // After the growth 258 clusters are in use, the table at 257 and the second file at 258. Another
  // 254 bring the container to 512, so the next request finds the FAT full again.
  Put(filler, filler.GetLength(), Pattern((512 - 258) * 1024, 2));
  filler.Flush();
  ASSERT_EQ(c->GetClusterCount(), 512u);  // all that two FAT clusters reach
  // The first file's only cluster moves away when it asks for a second one.
  first.Open();
  Bytes data = Pattern(1800, 3);
  // 1800 bytes need a second cluster, and the FAT must grow into cluster 3, the only one this file
  // has. The file is extended while its own last cluster moves, so a cluster number remembered
  // from before the growth would link the new cluster to the FAT.
  Put(first, 0, data);
  first.Close();
  EXPECT_EQ(c->GetFATClusterCount(), 3u);
  EXPECT_EQ(c->GetFAT(3), 3u);
  ExpectHeaderOnDisk(*c, Path());
  CheckContainer(*c);
  filler.Close();
  c->Close();
  KNL_DataFile again(Path().c_str());
  again.Open();
  KNL_EmbededFile f(&again, 1, 3), g(&again, 2, 3);
  f.Open();
  g.Open();
  EXPECT_EQ(Get(f, 0, 1800), data);
  EXPECT_EQ(Get(g, 0, 253 * 1024), Pattern(253 * 1024, 1));
  f.Close();
  g.Close();
  CheckContainer(again);
  again.Close();
}

// The files table needs a second cluster exactly when the FAT has no free
// cluster left: the table, the FAT and every file stay whole.
TEST_F(ContainerTest, TheFilesTableGrowsWhileTheFATIsFull) {
  auto c = Make();
  // 41 entries of 24 bytes fill the table's first cluster.
  std::vector<std::unique_ptr<KNL_EmbededFile>> files;
  for (uint32_t i = 1; i <= 40; ++i) {
    files.push_back(std::make_unique<KNL_EmbededFile>(c.get(), i, 3));
    files.back()->Create();
  }
  ASSERT_EQ(c->GetFilesTable()->GetEntry().clusterCount, 1u);
  KNL_EmbededFile shrinking(c.get(), 100, 3);
  shrinking.Create();
  shrinking.Open();
  Put(shrinking, 0, Pattern(2000, 1));
  shrinking.Flush();
  // One file takes every cluster the first FAT cluster reaches ...
  KNL_EmbededFile& big = *files[0];
  big.Open();
  // The file already has one cluster, hence the + 1. With 44 clusters in use it gets 256 - 44 + 1
  // = 213 in all, of which 212 are new, and the container ends at 256.
  const Bytes fill = Pattern(uint64_t{256 - c->GetClusterCount() + 1} * 1024, 2);
  Put(big, 0, fill);
  big.Flush();
  ASSERT_EQ(c->GetClusterCount(), 256u);
  ASSERT_EQ(c->GetFATClusterCount(), 1u);
  // ... and the one free cluster left inside is not at the table's end.
  shrinking.SetLength(1000);
  shrinking.Flush();
  KNL_EmbededFile added(c.get(), 200, 3);
  // This is entry number 43, so the table needs 43 * 24 = 1032 bytes and a second cluster, and the
  // file needs one of its own. Only one cluster is free, so the FAT has to grow in the middle of
  // the operation and move the table's first cluster.
  added.Create();
  EXPECT_EQ(c->GetFilesTable()->GetEntry().clusterCount, 2u);
  EXPECT_EQ(c->GetFATClusterCount(), 2u);
  CheckContainer(*c);
  big.Close();
  shrinking.Close();
  files.clear();
  c->Close();

  KNL_DataFile again(Path().c_str());
  again.Open();
  for (uint32_t i = 1; i <= 40; ++i) EXPECT_TRUE(KNL_EmbededFile(&again, i, 3).Exists()) << i;
  EXPECT_TRUE(KNL_EmbededFile(&again, 200, 3).Exists());
  KNL_EmbededFile f(&again, 1, 3), g(&again, 100, 3);
  f.Open();
  g.Open();
  // Compared inside EXPECT_TRUE so that a failure does not print both buffers of 213 * 1024 bytes.
  EXPECT_TRUE(Get(f, 0, static_cast<uint32_t>(fill.size())) == fill);
  const Bytes kept = Pattern(2000, 1);
  EXPECT_EQ(Get(g, 0, 1000), Bytes(kept.begin(), kept.begin() + 1000));
  f.Close();
  g.Close();
  CheckContainer(again);
  again.Close();
}

TEST_F(ContainerTest, AFilesTableThatCannotBeReadIsAnErrorNotAMissingFile) {
  {
    auto c = Make();
    std::vector<std::unique_ptr<KNL_EmbededFile>> files;
    for (uint32_t i = 1; i <= 45; ++i) {
      files.push_back(std::make_unique<KNL_EmbededFile>(c.get(), i, 3));
      files.back()->Create();
    }
    files.clear();
    // 46 entries take 1104 bytes, so the table has two clusters. Entry 2 lies in the first, while
    // entry 45 starts at byte 1080, behind the cut.
    c->SetFAT(c->GetHeader().tableCluster, KNL_FAT_END);  // the table's chain ends after one cluster
    c->Close();
  }
  KNL_DataFile c(Path().c_str());
  c.Open();
  KNL_EmbededFile early(&c, 2, 3), late(&c, 45, 3);
  EXPECT_TRUE(early.Exists());
  // Answering false would let a caller create the file a second time, so a search that runs into
  // the damage has to throw.
  EXPECT_EQ(ErrorCodeOf([&] { late.Exists(); }), 301);
  EXPECT_EQ(ErrorCodeOf([&] { late.Open(); }), 301);
  c.Close();
}

TEST_F(ContainerTest, MoveToHostTakesAFileToAnotherContainer) {
  auto a = Make(1024, 2, "a.dat");
  auto b = Make(2048, 1, "b.dat");
  KNL_EmbededFile f(a.get(), 1, 6);
  // The count is of the objects attached to the container, not of files on the disk: this file has
  // not been created yet.
  EXPECT_EQ(a->GetEmbeddedFileCount(), 1u);
  f.MoveToHost(b.get());
  EXPECT_EQ(a->GetEmbeddedFileCount(), 0u);
  EXPECT_EQ(b->GetEmbeddedFile(1), &f);
  f.Create();
  f.Open();
  Put(f, 0, Pattern(5000, 1));
  f.Close();
  KNL_EmbededFile inA(a.get(), 1, 6), inB(b.get(), 1, 6);
  EXPECT_FALSE(inA.Exists());
  EXPECT_TRUE(inB.Exists());
  // The second container is big-endian, so the file has to take on the byte order of its new host.
  EXPECT_TRUE(f.IsByteSwapped());
}

// ---------------------------------------------------------------- bad input

TEST_F(ContainerTest, AFileThatIsNotAContainerGives301AndStaysAsItWas) {
  Bytes text(5000, 'x');
  WriteDisk(Path(), text);
  KNL_DataFile c(Path().c_str());
  try {
    c.Open();
    FAIL();
  } catch (const xKNL_DataFileError& e) {
    EXPECT_EQ(e.GetCode(), 301);
  }
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(ReadDisk(Path()), text);
  WriteDisk(Path(), Bytes(10, 0));  // shorter than a header
  EXPECT_EQ(ErrorCodeOf([&] { c.Open(); }), 301);
  // Random bytes that happen to start with a zero byte and read as a high
  // format number are still no container.
  Bytes noise = Pattern(4096, 3);
  noise[0] = 0;
  noise[4] = 0xF4;
  noise[5] = 0x01;
  WriteDisk(Path(), noise);
  EXPECT_EQ(ErrorCodeOf([&] { c.Open(); }), 301);
  EXPECT_EQ(ReadDisk(Path()), noise);
}

// One patch to a good container's header or to the files table's own entry, with the error code
// that Open must then throw.
struct HeaderDamage {
  const char* what;
  size_t offset;
  uint32_t value;  // written little-endian
  int32_t code;
};

class ContainerBadHeader : public ContainerTest, public ::testing::WithParamInterface<HeaderDamage> {};

TEST_P(ContainerBadHeader, IsRefusedBeforeAnythingIsWritten) {
  { Make()->Close(); }
  Bytes disk = ReadDisk(Path());
  const HeaderDamage& d = GetParam();
  // The first byte is patched alone, because a 32-bit write would also destroy the byte-order mark
  // next to it and the case would no longer test one fault.
  if (d.offset == 0) {
    disk[0] = static_cast<uint8_t>(d.value);
  } else {
    for (int i = 0; i < 4; ++i) disk[d.offset + i] = static_cast<uint8_t>(d.value >> (8 * i));
  }
  WriteDisk(Path(), disk);
  KNL_DataFile c(Path().c_str());
  EXPECT_EQ(ErrorCodeOf([&] { c.Open(); }), d.code) << d.what;
  EXPECT_FALSE(c.IsOpen());
  // Opening normally sets the open flag on the disk, so an unchanged image shows that all the
  // checks ran before that write.
  EXPECT_EQ(ReadDisk(Path()), disk) << d.what;
}

// The header words are patched by their offsets. The files table is at 1024 + 1024 = 2048, so 2048
// + 16 is the first identifier of its own entry and 2048 + 8 the low word of its length, where
// 5000 bytes do not fit one cluster of 1024. Format 0x00010191 is 401, one above the 400 of a new
// container.
INSTANTIATE_TEST_SUITE_P(
    Damage, ContainerBadHeader,
    ::testing::Values(HeaderDamage{"first byte", 0, 7, 301}, HeaderDamage{"newer format", 4, 0x00010191, 320},
                      HeaderDamage{"cluster size not whole units", 8, 1500, 301},
                      HeaderDamage{"cluster size too small", 8, 512, 301},
                      HeaderDamage{"cluster size too large", 8, 131072, 301},
                      HeaderDamage{"no FAT cluster", 12, 0, 301},
                      HeaderDamage{"more FAT clusters than the file holds", 12, 5, 301},
                      HeaderDamage{"no entry in use", 16, 0, 301},
                      HeaderDamage{"files table in the FAT", 20, 1, 301},
                      HeaderDamage{"files table beyond the file", 20, 40, 301},
                      HeaderDamage{"files table entry of another file", 2048 + 16, 9, 301},
                      HeaderDamage{"files table longer than its clusters", 2048 + 8, 5000, 301}));

// The exception has a type of its own, so a caller can tell a container that is too new from a
// damaged one.
TEST_F(ContainerTest, ANewerFormatIsItsOwnError) {
  { Make()->Close(); }
  Bytes disk = ReadDisk(Path());
  disk[4] = 0xF4;  // format 500
  disk[5] = 0x01;
  WriteDisk(Path(), disk);
  KNL_DataFile c(Path().c_str());
  EXPECT_THROW(c.Open(), xKNL_CantOpenNewVersion);
}

TEST_F(ContainerTest, ATruncatedContainerGives301) {
  {
    auto c = Make();
    KNL_EmbededFile f(c.get(), 1, 3);
    Fill(f, Pattern(20000, 1));
    c->Close();
  }
  Bytes disk = ReadDisk(Path());
  // The file has 20 clusters from byte 3072 on. After the cut the header, the FAT and the files
  // table are complete, so the container still opens, and the loss is found only when the file is
  // read.
  disk.resize(disk.size() - 5000);
  WriteDisk(Path(), disk);
  KNL_DataFile c(Path().c_str());
  c.Open();
  KNL_EmbededFile f(&c, 1, 3);
  f.Open();
  Bytes out(20000);
  EXPECT_EQ(ErrorCodeOf([&] { f.Read(out.data(), 20000); }), 301);
  f.Close();
  c.Close();
  // The FAT takes bytes 1024 to 2047, so at 1500 it is incomplete and the files table is gone. Now
  // Open itself must fail.
  disk.resize(1500);  // the FAT is cut
  WriteDisk(Path(), disk);
  EXPECT_EQ(ErrorCodeOf([&] { c.Open(); }), 301);
}

TEST_F(ContainerTest, ABrokenChainGives301) {
  {
    auto c = Make();
    KNL_EmbededFile f(c.get(), 1, 3);
    f.Create();
    f.Open();
    Put(f, 0, Pattern(3000, 1));
    f.Close();
    // The first cluster holds 1024 of the 3000 bytes, so the read has to follow this link. Without
    // a check it would return FAT words as the file's data.
    c->SetFAT(f.GetEntry().firstCluster, 1);  // points into the FAT
    c->Close();
  }
  KNL_DataFile c(Path().c_str());
  c.Open();
  KNL_EmbededFile f(&c, 1, 3);
  f.Open();
  Bytes out(3000);
  EXPECT_EQ(ErrorCodeOf([&] { f.Read(out.data(), 3000); }), 301);
  f.Close();
  c.Close();
}

// A files-table entry whose first cluster is none, a FAT cluster or one
// beyond the container is damaged: every way into the file gives 301, for
// enciphered files too, and neither the FAT nor the container's length
// changes.
struct FirstClusterDamage {
  const char* what;
  uint32_t firstCluster;
  bool enciphered;
};

class ContainerBadFirstCluster : public ContainerTest, public ::testing::WithParamInterface<FirstClusterDamage> {};

TEST_P(ContainerBadFirstCluster, EveryPathGives301AndNothingIsWritten) {
  const FirstClusterDamage damage = GetParam();
  auto cipher = [&](KNL_EmbededFile& f) {
    if (!damage.enciphered) return;
    f.SetCipher(testsupport::MakeTestCipher(5, KNL_Encryption::kEncrypt), 0);
    f.SetCipher(testsupport::MakeTestCipher(5, KNL_Encryption::kDecrypt), 1);
  };
  {
    auto c = Make();
    KNL_EmbededFile f(c.get(), 1, 3);
    f.Create();
    cipher(f);
    f.Open();
    Put(f, 0, Pattern(3000, 1));
    f.Close();
    // The entry is rewritten with the damaged first cluster.
    KNL_FileEntry entry;
    // The entry is changed through the container's own table, so the damage is in one field only.
    // Index 0 is the table's own entry, and a missing file gives no positive index, hence the
    // check.
    const int32_t index = c->GetFilesTable()->FindEntry(1, 3, &entry);
    ASSERT_GT(index, 0);
    entry.firstCluster = damage.firstCluster;
    c->GetFilesTable()->WriteEntry(static_cast<uint32_t>(index), entry);
    c->GetFilesTable()->Flush();
    c->Close();
  }
  const auto length = std::filesystem::file_size(Path());
  // The first 2048 bytes are the header and the one FAT cluster, the parts that must not change
  // when the file is used.
  const Bytes fatBefore = [&] {
    std::ifstream in(Path(), std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Bytes(all.begin(), all.begin() + 2048);
  }();
  {
    KNL_DataFile c(Path().c_str());
    c.Open();
    // Each path gets a new file object on the same open container. They include a write far beyond
    // the end and a growth, which ask for new clusters, and a shrink, which gives some back, so a
    // bad start cluster could spoil the FAT in both directions.
    const std::vector<std::pair<const char*, std::function<void(KNL_EmbededFile&)>>> paths = {
        {"open", [](KNL_EmbededFile& f) { f.Open(); }},
        {"read", [](KNL_EmbededFile& f) {
           f.Open();
           Bytes out(100);
           f.Read(out.data(), 100);
         }},
        {"write", [](KNL_EmbededFile& f) {
           f.Open();
           Put(f, 0, Pattern(100, 2));
           f.Flush();
         }},
        {"write far", [](KNL_EmbededFile& f) {
           f.Open();
           Put(f, 200000, Pattern(100, 2));
           f.Flush();
         }},
        {"grow", [](KNL_EmbededFile& f) {
           f.Open();
           f.SetLength(100000);
           f.Flush();
         }},
        {"shrink", [](KNL_EmbededFile& f) {
           f.Open();
           f.SetLength(10);
           f.Flush();
         }},
    };
    for (const auto& [name, path] : paths) {
      KNL_EmbededFile f(&c, 1, 3);
      cipher(f);
      EXPECT_EQ(ErrorCodeOf([&] { path(f); }), KNL_ERR_DATAFILE) << damage.what << ": " << name;
      while (f.IsOpen()) f.Close();
    }
    c.Close();
  }
  EXPECT_EQ(std::filesystem::file_size(Path()), length) << damage.what;
  std::ifstream in(Path(), std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes fatAfter(all.begin(), all.begin() + 2048);
  fatAfter[36] = fatBefore[36];  // the open flag
  EXPECT_EQ(fatAfter, fatBefore) << damage.what << ": the header and the FAT stay as they were";
}

// The values stand for the ways a cluster number can be invalid: none at all, one inside the FAT,
// one past the container's end, and one so large that its FAT slot would lie far outside the FAT.
INSTANTIATE_TEST_SUITE_P(Entries, ContainerBadFirstCluster,
                         ::testing::Values(FirstClusterDamage{"no first cluster", 0, false},
                                           FirstClusterDamage{"the FAT cluster", 1, false},
                                           FirstClusterDamage{"beyond the container", 100000, false},
                                           FirstClusterDamage{"beyond the FAT", 0x7FFFFFFF, false},
                                           FirstClusterDamage{"no first cluster, enciphered", 0, true},
                                           FirstClusterDamage{"the FAT cluster, enciphered", 1, true},
                                           FirstClusterDamage{"beyond the container, enciphered", 100000, true}));

TEST_F(ContainerTest, ASecondWriterIsRefused) {
  auto c = Make();
  KNL_DataFile other(Path().c_str());
  EXPECT_EQ(ErrorCodeOf([&] { other.Open(); }), 32);
  c->Close();
  // The same object is used again: the refused Open must leave it closed and fit for another try.
  other.Open();
  other.Close();
}

TEST_F(ContainerTest, AReadOnlyContainerIsReadAndLeftByteIdentical) {
  {
    auto c = Make(1024, 1);
    KNL_EmbededFile f(c.get(), 1, 3), t(c.get(), 2, 3 | KNL_TEMPORARY_FILE_BIT);
    f.Create();
    t.Create();
    f.Open();
    Put(f, 0, Pattern(5000, 3));
    f.Close();
    c->Flush();
    // This copy has the open flag set and holds a temporary file. A writable open would repair
    // both, so it shows that a read-only open leaves even that undone.
    WriteDisk(Path("left-open.dat"), ReadDisk(Path()));  // an unclean end with a temporary file
    c->Close();
  }
  for (const std::string name : {"c.dat", "left-open.dat"}) {
    std::string path = Path(name);
    ASSERT_TRUE(plat::SetFileReadOnly(path.c_str(), true));
    Bytes before = ReadDisk(path);
    {
      KNL_DataFile c(path.c_str());
      c.Open();
      EXPECT_TRUE(c.IsReadOnly());
      KNL_EmbededFile f(&c, 1, 3), fresh(&c, 9, 9), t(&c, 2, 3 | KNL_TEMPORARY_FILE_BIT);
      EXPECT_TRUE(f.IsReadOnly());
      f.Open();
      EXPECT_EQ(Get(f, 0, 5000), Pattern(5000, 3));
      // Changing calls differ in how they refuse: Write, SetLength and Create throw 5, ChangeID
      // returns false, and Delete and Compact do nothing without a word.
      EXPECT_EQ(ErrorCodeOf([&] { f.Write("x", 1); }), 5);
      EXPECT_EQ(ErrorCodeOf([&] { f.SetLength(10); }), 5);
      EXPECT_EQ(ErrorCodeOf([&] { fresh.Create(); }), 5);
      EXPECT_FALSE(f.ChangeID(5, 5));
      f.Delete();  // nothing
      t.Delete();
      c.Compact();
      f.Close();
      c.Close();
    }
    EXPECT_EQ(ReadDisk(path), before) << name;
  }
}

// ---------------------------------------------------------------- the old files table

// A container of format 393 with 20-byte entries: the files table and one
// file (7, 8) holding "hello".
Bytes OldContainer() {
  Bytes b = {0, 2, 32, 0};
  Add32(b, 0x00010189, false);  // format 393
  Add32(b, 1024, false);
  Add32(b, 1, false);
  Add32(b, 2, false);
  Add32(b, 2, false);
  Add32(b, 4, false);
  b.resize(1024, 0);
  Add32(b, 1, false);
  Add32(b, 0xFFFFFFFF, false);
  Add32(b, 0xFFFFFFFF, false);
  b.resize(2048, 0);
  // Ten words make two entries of 20 bytes: first cluster, cluster count, a 32-bit length and two
  // identifiers. The newer entry has a 64-bit length and so 24 bytes; the table's own length is 40
  // here and becomes 48.
  for (uint32_t v : {2u, 1u, 40u, 0u, 1u, 3u, 1u, 5u, 7u, 8u}) Add32(b, v, false);
  b.resize(3072, 0);
  for (char ch : std::string("hello")) b.push_back(static_cast<uint8_t>(ch));
  b.resize(4096, 0);
  return b;
}

TEST_F(ContainerTest, AnOldFilesTableIsConvertedOnce) {
  WriteDisk(Path(), OldContainer());
  // The first round converts the table and the second opens the result. If it were taken for an
  // old table again, its 24-byte entries would be read as 20-byte ones and the file would not be
  // found.
  for (int round = 0; round < 2; ++round) {
    KNL_DataFile c(Path().c_str());
    c.Open();
    EXPECT_EQ(c.GetHeader().tableWord, 64u);
    EXPECT_EQ(c.GetFormatVersion(), 393u);  // the database sets 400 afterwards
    EXPECT_EQ(c.GetFilesTable()->GetLength(), 48u);
    KNL_EmbededFile f(&c, 7, 8);
    f.Open();
    EXPECT_EQ(f.GetLength(), 5u);
    EXPECT_EQ(Get(f, 0, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    f.Close();
    c.Close();
  }
  Bytes disk = ReadDisk(Path());
  Bytes entry1;
  for (uint32_t v : {3u, 1u, 5u, 0u, 7u, 8u}) Add32(entry1, v, false);
  EXPECT_EQ(Bytes(disk.begin() + 2048 + 24, disk.begin() + 2048 + 48), entry1);
}

TEST_F(ContainerTest, AReadOnlyOldContainerIsReadWithoutConversion) {
  Bytes old = OldContainer();
  WriteDisk(Path(), old);
  ASSERT_TRUE(plat::SetFileReadOnly(Path().c_str(), true));
  {
    KNL_DataFile c(Path().c_str());
    c.Open();
    KNL_EmbededFile f(&c, 7, 8);
    f.Open();
    EXPECT_EQ(Get(f, 0, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    f.Close();
    c.Close();
  }
  EXPECT_EQ(ReadDisk(Path()), old);
}

// ---------------------------------------------------------------- model-based random test

// Checks the FAT and the files table against each other: every chain is
// whole, no cluster belongs to two chains or none, and the clusters beyond
// the container are free.
void CheckContainer(KNL_DataFile& c, bool leaksAllowed) {
  uint32_t f = c.GetFATClusterCount();
  uint32_t count = c.GetClusterCount();
  uint32_t reach = c.GetFATReach();
  uint32_t s = c.GetClusterSize();
  ASSERT_GE(count, f);
  for (uint32_t n = 1; n <= f; ++n) ASSERT_EQ(c.GetFAT(n), n);
  KNL_FilesTableEmb* table = c.GetFilesTable();
  std::vector<int> owner(count + 1, -1);
  uint32_t used = 0;
  for (uint32_t j = 0; j < table->GetPhysicalCount(); ++j) {
    KNL_FileEntry e;
    table->ReadEntry(j, &e);
    if (e.IsFree()) continue;
    ++used;
    // An empty file still holds one cluster. Otherwise the length is rounded up: with 1024-byte
    // clusters a length of 1024 needs 1023 / 1024 + 1 = 1, and 1025 needs 1024 / 1024 + 1 = 2.
    uint64_t clusters = e.length == 0 ? 1 : (e.length - 1) / s + 1;
    if (leaksAllowed) {
      // Clusters added before the length grew are the file's all the same.
      ASSERT_GE(e.clusterCount, clusters) << "entry " << j;
    } else {
      ASSERT_EQ(e.clusterCount, clusters) << "entry " << j;
    }
    uint32_t cl = e.firstCluster;
    for (uint32_t k = 1; k <= e.clusterCount; ++k) {
      // Checked before cl is used as an index into owner. The walk is bounded by the cluster count
      // of the entry, so a chain that forms a ring ends as well, and the owner check reports it.
      ASSERT_TRUE(cl > f && cl <= count) << "entry " << j << " cluster " << cl;
      ASSERT_EQ(owner[cl], -1) << "cluster " << cl << " in two chains";
      owner[cl] = static_cast<int>(j);
      uint32_t next = c.GetFAT(cl);
      if (k == e.clusterCount) {
        // A kill while a chain grew may leave clusters linked after the
        // last one the entry counts; they belong to nobody.
        if (leaksAllowed) {
          ASSERT_NE(next, 0u) << "entry " << j;
        } else {
          ASSERT_EQ(next, KNL_FAT_END) << "entry " << j;
        }
      } else {
        cl = next;
      }
    }
  }
  // Holds even when leaks are allowed, because an unclean open counts the entries again.
  ASSERT_EQ(used, c.GetEntryCount());
  for (uint32_t cl = f + 1; cl <= count && !leaksAllowed; ++cl) {
    if (owner[cl] == -1) {
      ASSERT_EQ(c.GetFAT(cl), 0u) << "cluster " << cl << " leaked";
    }
  }
  if (count > f && !leaksAllowed) {
    // Free clusters at the end should have been cut off, so the last cluster of the container has
    // to be in use.
    ASSERT_NE(c.GetFAT(count), 0u) << "free clusters at the end";
  }
  // A slot beyond the container that is not zero would make a cluster look taken as soon as the
  // container grows to it.
  for (uint32_t cl = count + 1; cl <= reach; ++cl) ASSERT_EQ(c.GetFAT(cl), 0u);
}

struct ModelEntry {
  Bytes data;
  uint64_t key = 0;  // 0: plain
};

// Keeps the expected contents of each file in memory beside a real container and applies the same
// random operation to both. The two maps share their keys, the 64-bit identifier with the second
// one in the high half. The seed fixes the cluster size, the byte order and the operations, so a
// failure can be repeated.
class ContainerModel {
 public:
  ContainerModel(const std::string& path, uint32_t seed) : path_(path), rng_(seed) {
    static const uint32_t sizes[] = {1024, 1024, 4096};
    uint32_t order = (seed % 2) ? 1 : 2;
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Create(sizes[seed % 3], 4, order);
    container_->Open();
  }

  uint64_t Pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }

  KNL_EmbededFile& Object(uint64_t id) { return *objects_.at(id); }

  // Needs the entry in model_ to be there already, since its key decides the cipher. The cipher is
  // set before Open, and the object stays open until it is erased or replaced.
  void Attach(uint64_t id) {
    auto f = std::make_unique<KNL_EmbededFile>(container_.get(), static_cast<uint32_t>(id),
                                               static_cast<uint32_t>(id >> 32));
    const ModelEntry& m = model_[id];
    if (m.key) {
      f->SetCipher(testsupport::MakeTestCipher(m.key, KNL_Encryption::kEncrypt), 0);
      f->SetCipher(testsupport::MakeTestCipher(m.key, KNL_Encryption::kDecrypt), 1);
    }
    f->Open();
    ASSERT_TRUE(f->IsOpen());
    objects_[id] = std::move(f);
  }

  uint64_t AnyFile() {
    // The model must not be empty, or size() - 1 would wrap round. Step sees to that by creating a
    // file when there is none.
    auto it = model_.begin();
    std::advance(it, Pick(0, model_.size() - 1));
    return it->first;
  }

  void Verify(uint64_t id) {
    // The file may have been rounded up to a whole unit since the last step, so the model is
    // brought to the same length before the two are compared.
    SyncLengths();
    KNL_EmbededFile& f = Object(id);
    const Bytes& want = model_[id].data;
    ASSERT_EQ(f.GetLength(), want.size()) << "file " << id;
    Bytes out(want.size());
    f.SetPosition(0);
    if (!want.empty()) f.Read(out.data(), static_cast<uint32_t>(out.size()));
    auto diff = std::mismatch(out.begin(), out.end(), want.begin());
    ASSERT_TRUE(diff.first == out.end()) << "file " << id << " differs at " << (diff.first - out.begin())
                                         << " of " << want.size();
  }

  // Enciphered files end on whole units once written out.
  void SyncLengths() {
    for (auto& [id, m] : model_) {
      if (!m.key) continue;
      uint64_t len = Object(id).GetLength();
      if (len > m.data.size()) {
        // The file may be longer than the model only by the rounding, for example 2048 for 1500.
        // The model then gets zeros, so a later comparison also proves that the filling is zero.
        ASSERT_LE(len, (m.data.size() + 1023) / 1024 * 1024);
        m.data.resize(len, 0);
      }
    }
  }

  void Reopen() {
    KNL_Cache::GetMainCache()->FlushAll();
    // The file objects point to the container, so they go first. A new container object is made
    // afterwards, so that its state has to come from the disk.
    objects_.clear();
    container_->Close();
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
    ASSERT_FALSE(container_->WasOpen());
    for (auto& [id, m] : model_) {
      Attach(id);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  void Step() {
    // The number is a weight: below 40 mostly writes, then reads, length changes, deletion,
    // compaction, new ciphers, new identifiers, a header check, a reopen and a full comparison.
    // Files are made below 8 while there are fewer than 14, and whenever there is none.
    int op = static_cast<int>(Pick(0, 99));
    SCOPED_TRACE("op " + std::to_string(op));
    if (model_.empty() || (op < 8 && model_.size() < 14)) {
      uint64_t id = (Pick(1, 3) << 32) | Pick(1, 40);
      if (model_.count(id)) return;
      KNL_EmbededFile probe(container_.get(), static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32));
      ASSERT_FALSE(probe.Exists());
      probe.Create();
      model_[id] = ModelEntry();
      if (Pick(0, 3) == 0) model_[id].key = Pick(1, 1u << 30);
      Attach(id);
      return;
    }
    uint64_t id = AnyFile();
    KNL_EmbededFile& f = Object(id);
    ModelEntry& m = model_[id];
    uint64_t len = m.data.size();
    if (op < 40) {
      // A position up to 2000 past the end leaves a gap, which the file must fill with zeros as
      // the resize of the model does.
      uint64_t pos = Pick(0, std::min<uint64_t>(len + 2000, 150000));
      Bytes data(Pick(1, 24000));
      for (auto& b : data) b = static_cast<uint8_t>(rng_());
      f.SetPosition(pos);
      f.Write(data.data(), static_cast<uint32_t>(data.size()));
      if (pos + data.size() > m.data.size()) m.data.resize(pos + data.size(), 0);
      std::copy(data.begin(), data.end(), m.data.begin() + pos);
    } else if (op < 60) {
      if (len == 0) return;
      uint64_t pos = Pick(0, len - 1);
      uint32_t n = static_cast<uint32_t>(Pick(1, len - pos));
      Bytes out(n);
      f.SetPosition(pos);
      f.Read(out.data(), n);
      ASSERT_TRUE(std::equal(out.begin(), out.end(), m.data.begin() + pos)) << "file " << id << " at " << pos;
    } else if (op < 70) {
      uint64_t n = Pick(0, len + 16000);
      f.SetLength(n);
      // Cutting to n first throws the old bytes away, so that the filling added below is zero.
      // With 3000 bytes cut to 1500 the model ends at 2048; with 1800 cut to 1500 it ends at 1800,
      // since the filling stops at the old length.
      m.data.resize(n, 0);
      // An enciphered file ends on a whole unit, the bytes after n zero.
      if (m.key && n < len) m.data.resize(std::min<uint64_t>((n + 1023) / 1024 * 1024, len), 0);
    } else if (op < 75) {
      // After the two erases f and m refer to nothing, so this branch must not touch them again.
      f.Delete();
      objects_.erase(id);
      model_.erase(id);
    } else if (op < 78) {
      container_->Compact();
    } else if (op < 82) {  // a new cipher, or none
      uint64_t key = Pick(0, 1) ? Pick(1, 1u << 30) : 0;
      KNL_EncryptionPtr oldDec = m.key ? testsupport::MakeTestCipher(m.key, KNL_Encryption::kDecrypt) : nullptr;
      if (Pick(0, 4) == 0) {  // a wrong old key changes nothing
        // For a plain file this is key 1, so a decryptor for a file that has no cipher must be
        // refused as well.
        KNL_EncryptionPtr wrong = testsupport::MakeTestCipher(m.key + 1, KNL_Encryption::kDecrypt);
        ASSERT_EQ(ErrorCodeOf([&] { f.ChangeCipher(wrong, nullptr, nullptr); }), 326);
        return;
      }
      f.ChangeCipher(oldDec, key ? testsupport::MakeTestCipher(key, KNL_Encryption::kEncrypt) : nullptr,
                     key ? testsupport::MakeTestCipher(key, KNL_Encryption::kDecrypt) : nullptr);
      // ChangeCipher rounds up to whole units even when the new cipher is none, so the model is
      // rounded for both outcomes.
      if (!m.data.empty()) m.data.resize((m.data.size() + 1023) / 1024 * 1024, 0);
      m.key = key;
    } else if (op < 85) {
      // New names come from 41 to 80 and created files from 1 to 40, so a renamed file can collide
      // only with another renamed one.
      uint64_t to = (Pick(1, 3) << 32) | Pick(41, 80);
      bool taken = model_.count(to) != 0;
      ASSERT_EQ(f.ChangeID(static_cast<uint32_t>(to), static_cast<uint32_t>(to >> 32)), !taken);
      if (!taken) {
        // m stays valid while the new key is added, because std::map does not move its elements.
        // The old element may be erased only after its contents are copied.
        model_[to] = m;
        objects_[to] = std::move(objects_[id]);
        objects_.erase(id);
        model_.erase(id);
      }
    } else if (op < 90) {
      ExpectHeaderOnDisk(*container_, path_);
    } else if (op < 94) {
      Reopen();
    } else {
      Verify(id);
    }
  }

  void Finish() {
    Reopen();
    if (::testing::Test::HasFatalFailure()) return;
    for (auto& [id, m] : model_) {
      Verify(id);
      if (::testing::Test::HasFatalFailure()) return;
    }
    CheckContainer(*container_);
    objects_.clear();
    container_->Close();
  }

  std::string path_;
  std::mt19937_64 rng_;
  std::unique_ptr<KNL_DataFile> container_;
  std::map<uint64_t, ModelEntry> model_;
  // Declared after container_, so the objects are destroyed before the container they point to.
  std::map<uint64_t, std::unique_ptr<KNL_EmbededFile>> objects_;
  uint32_t maxFAT = 1;
};

TEST_F(ContainerTest, RandomOperationsAgreeWithAModel) {
  // Replaces the cache from SetUp, and TearDown shuts this one down. No container is open at this
  // point, so no block is held in the old cache.
  KNL_Cache::Shutdown();
  KNL_Cache::Init(102400);  // a small main cache: blocks come and go
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ContainerModel model(Path("model" + std::to_string(seed) + ".dat"), seed);
    for (int step = 0; step < 900; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      model.Step();
      if (HasFatalFailure()) return;
      model.SyncLengths();
      if (HasFatalFailure()) return;
      model.maxFAT = std::max(model.maxFAT, model.container_->GetFATClusterCount());
      // The full check reads the whole FAT and table, so it runs after every 50th step, 18 times
      // for each seed.
      if (step % 50 == 49) {
        CheckContainer(*model.container_);
        if (HasFatalFailure()) return;
      }
    }
    model.Finish();
    if (HasFatalFailure()) return;
    // Seeds 2, 5 and 8 use 4096-byte clusters, where one FAT cluster reaches 1024 clusters or 4
    // MiB, which a run need not fill. With 1024-byte clusters it reaches only 256 KiB, so the FAT
    // has to grow, and a run without growth would have missed that code.
    if (seed % 3 != 2) {
      EXPECT_GT(model.maxFAT, 1u) << "the FAT never grew";
    }
  }
}

}  // namespace
