// The data-file container: the bytes of a new container in both byte orders,
// embedded files, FAT growth, deletion and compaction, unclean ends, cipher
// and identifier changes, bad input, and a model-based random test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/cache.h"
#include "kernel/container.h"
#include "kernel/errors.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
}

int32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const xKNL_Exception& e) {
    return e.GetCode();
  }
  return 0;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 37 + seed * 11 + (i >> 9)) & 0xFF);
  return v;
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { KNL_Cache::Init(1 << 20); }
  void TearDown() override { KNL_Cache::Shutdown(); }
  std::string Path(const std::string& name = "c.dat") { return dir_.File(name); }

  // A created container, opened.
  std::unique_ptr<KNL_DataFile> Make(uint32_t clusterSize = 1024, uint32_t order = 2,
                                     const std::string& name = "c.dat") {
    auto c = std::make_unique<KNL_DataFile>(Path(name).c_str());
    c->Create(clusterSize, 4, order);
    c->Open();
    return c;
  }
  static void Put(KNL_EmbededFile& f, uint64_t at, const Bytes& data) {
    f.SetPosition(at);
    f.Write(data.data(), static_cast<uint32_t>(data.size()));
  }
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
  Add32(b, 1, big);            // FAT[1]: a FAT cluster
  Add32(b, 0xFFFFFFFF, big);   // FAT[2]: the files table, one cluster
  b.resize(1024 + clusterSize, 0);
  Add32(b, 2, big);            // entry 0: first cluster
  Add32(b, 1, big);            //          clusters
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
  EXPECT_EQ(c.GetLength(), 2ull * GetParam().made + 1024);
  c.Close();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ContainerClusterSize,
                         ::testing::Values(ClusterCase{1500, 1024}, ClusterCase{100000, 65536}, ClusterCase{0, 1024},
                                           ClusterCase{2048, 2048}, ClusterCase{4095, 3072},
                                           ClusterCase{65536, 65536}));

TEST_F(ContainerTest, OpenSetsTheOpenFlagOnDiskAndCloseClearsIt) {
  auto c = Make(1024, 1);
  Bytes disk = ReadDisk(Path());
  EXPECT_EQ(Bytes(disk.begin() + 36, disk.begin() + 40), (Bytes{0, 0, 0, 1}));  // big-endian word
  c->Open();  // nested
  c->Close();
  EXPECT_TRUE(c->IsOpen());
  c->Close();
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(ReadDisk(Path()), ExpectedNewContainer(1024, 4, true));
}

// ---------------------------------------------------------------- embedded files

class ContainerOrders : public ContainerTest, public ::testing::WithParamInterface<uint32_t> {};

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
    EXPECT_EQ(c->GetEntryCount(), 3u);
    c->Close();
  }
  KNL_DataFile c(Path().c_str());
  c.Open();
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
  EXPECT_EQ(CodeOf([&] { f.ReadRaw(&x, 0, 1); }), 307);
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
  EXPECT_EQ(CodeOf([&] { f.Read(out, 10); }), -39);
  EXPECT_EQ(f.GetPosition(), 95u);
  f.Close();
}

TEST_F(ContainerTest, ANewFileTakesTheLowestFreeClusterAndDeletingTheLastShortensTheContainer) {
  auto c = Make();
  KNL_EmbededFile a(c.get(), 1, 3), b(c.get(), 2, 3), d(c.get(), 3, 3);
  a.Create();
  b.Create();
  EXPECT_EQ(a.GetEntry().firstCluster, 3u);
  EXPECT_EQ(b.GetEntry().firstCluster, 4u);
  EXPECT_EQ(c->GetLength(), 1024u + 4 * 1024);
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
  EXPECT_EQ(ReadDisk(Path()), ExpectedNewContainer(1024, 4, false));
}

TEST_F(ContainerTest, WhenTheFATIsFullItGrowsAndTheClusterAfterItMovesToTheEnd) {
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
  g.Create();
  EXPECT_EQ(c->GetFATClusterCount(), 2u);
  EXPECT_EQ(c->GetHeader().tableCluster, 257u);  // the files table followed the FAT
  EXPECT_EQ(c->GetFAT(2), 2u);                   // cluster 2 is FAT now
  EXPECT_EQ(g.GetEntry().firstCluster, 258u);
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
    KNL_EmbededFile kept(c.get(), 1, 3), temporary(c.get(), 1, 3 | KNL_TEMPORARY_FILE_BIT);
    kept.Create();
    temporary.Create();
    kept.Open();
    temporary.Open();
    Put(kept, 0, Pattern(3000, 1));
    Put(temporary, 0, Pattern(5000, 2));
    kept.Close();
    temporary.Close();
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
  EXPECT_EQ(c.GetEntryCount(), 2u);
  kept.Open();
  EXPECT_EQ(Get(kept, 0, 3000), Pattern(3000, 1));
  kept.Close();
  c.Close();
  c.Open();
  EXPECT_FALSE(c.WasOpen());
  c.Close();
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
  f.ChangeCipher(nullptr, enc, dec);
  EXPECT_EQ(f.GetLength(), 2048u);
  // On disk the bytes are enciphered; through the file they are plain.
  Bytes disk = ReadDisk(Path());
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
  EXPECT_EQ(CodeOf([&] { f.ChangeCipher(nullptr, nullptr, nullptr); }), 326);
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
  f.SetCipher(testsupport::MakeTestCipher(5, KNL_Encryption::kEncrypt), 0);
  f.SetCipher(testsupport::MakeTestCipher(5, KNL_Encryption::kDecrypt), 1);
  f.Open();
  Put(f, 100, Pattern(3000, 1));  // the first 100 bytes read as zero
  f.SetLength(5000);
  f.Flush();
  f.DropCachedBlocks();
  Bytes expected(100, 0);
  Bytes p = Pattern(3000, 1);
  expected.insert(expected.end(), p.begin(), p.end());
  expected.resize(5000, 0);
  EXPECT_EQ(Get(f, 0, 5000), expected);
  f.SetLength(1500);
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
  EXPECT_FALSE(a.ChangeID(2, 3));
  EXPECT_EQ(a.GetFirstID(), 1u);
  EXPECT_FALSE(missing.ChangeID(8, 8));
  EXPECT_TRUE(a.ChangeID(4, 3));
  EXPECT_EQ(a.GetID(), (uint64_t{3} << 32) | 4u);
  KNL_EmbededFile renamed(c.get(), 4, 3), old(c.get(), 1, 3);
  EXPECT_TRUE(renamed.Exists());
  EXPECT_FALSE(old.Exists());
}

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
  f.Flush();  // on disk
  f.SetLength(100);
  f.Flush();
  f.DropCachedBlocks();
  f.SetLength(900);
  f.DropCachedBlocks();
  EXPECT_EQ(Get(f, 100, 800), Bytes(800, 0));
  f.Close();
}

}  // namespace
