// Disk files through the page cache: nested open and close, reads and writes,
// lines and strings, read-only and exclusive opens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/base/errors.h"
#include "kernel/storage/file.h"
#include "platform/platform.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ErrorCodeOf;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { KNL_Cache::Init(1 << 20); }
  void TearDown() override { KNL_Cache::Shutdown(); }

  // A disk file with the given bytes.
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir dir_;
};

TEST_F(FileTest, OpenAndCloseNest) {
  KNL_FileWin file(MakeFile("a.bin", "hello").c_str());
  file.Close();  // closed: nothing happens
  EXPECT_FALSE(file.IsOpen());
  file.Open();
  file.Open();
  file.Close();
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetOpenCount(), 1);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetOpenCount(), 0);
}

TEST_F(FileTest, AShortReadThrowsAndKeepsThePosition) {
  KNL_FileWin file(MakeFile("a.bin", std::string(100, 'x')).c_str());
  file.Open();
  file.SetPosition(95);
  char buffer[10];
  EXPECT_EQ(ErrorCodeOf([&] { file.Read(buffer, 10); }), -39);
  EXPECT_EQ(file.GetPosition(), 95u);
  file.SetPosition(101);
  EXPECT_EQ(ErrorCodeOf([&] { file.Read(buffer, 0); }), -39);  // beyond the end
  file.SetPosition(90);
  EXPECT_EQ(file.Read(buffer, 10), 10u);
  EXPECT_EQ(file.GetPosition(), 100u);
  file.Close();
}

TEST_F(FileTest, WritingPastTheEndLengthensTheFileAndAReopenSeesIt) {
  std::string path = MakeFile("a.bin", "abc");
  {
    KNL_FileWin file(path.c_str());
    file.Open();
    file.SetPosition(10);
    EXPECT_EQ(file.Write("xyz", 3), 3u);
    EXPECT_EQ(file.GetLength(), 13u);
    EXPECT_EQ(file.Write("", 0), 0u);
    file.Close();
    EXPECT_EQ(file.GetLength(), 13u);  // closed: the size on disk
    file.Open();
    EXPECT_EQ(file.GetLength(), 13u);
    char out[13];
    ASSERT_EQ(file.Read(out, 13), 13u);
    EXPECT_EQ(std::string(out, 13), std::string("abc\0\0\0\0\0\0\0xyz", 13));
    file.Close();
  }
  EXPECT_EQ(Contents(path), std::string("abc\0\0\0\0\0\0\0xyz", 13));
}

struct LineCase {
  const char* text;
  char stop;
  uint32_t maximum;
  uint32_t result;
  uint64_t position;
};

class FileReadLine : public FileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(FileReadLine, StopsAfterTheStopByte) {
  const LineCase& c = GetParam();
  KNL_FileWin file(MakeFile("lines.txt", c.text).c_str());
  file.Open();
  char buffer[32] = {};
  EXPECT_EQ(file.ReadLine(buffer, c.maximum, c.stop), c.result);
  EXPECT_EQ(file.GetPosition(), c.position);
  file.Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, FileReadLine,
                         ::testing::Values(LineCase{"ab\r\ncd", '\n', 32, 3, 4},
                                           LineCase{"ab\r\ncd", '\r', 32, 3, 4},
                                           LineCase{"ab;cd", ';', 32, 3, 3},
                                           LineCase{"abcdef", '\n', 4, 4, 4},
                                           LineCase{"abc", '\n', 32, 3, 3},
                                           LineCase{"\n", '\n', 32, 0, 1}));

TEST_F(FileTest, AReadOnlyFileOpensSharedForReadingAndRefusesWrites) {
  std::string path = MakeFile("ro.bin", "data");
  ASSERT_TRUE(plat::SetFileReadOnly(path.c_str(), true));
  KNL_FileWin a(path.c_str()), b(path.c_str());
  a.Open();
  b.Open();
  EXPECT_TRUE(a.IsReadOnly());
  char out[4];
  EXPECT_EQ(b.Read(out, 4), 4u);
  EXPECT_EQ(ErrorCodeOf([&] { a.Write("x", 1); }), 5);
  EXPECT_EQ(ErrorCodeOf([&] { a.SetLength(1); }), 5);
  a.Close();
  b.Close();
  EXPECT_EQ(Contents(path), "data");
}

TEST_F(FileTest, ASecondWriterIsRefused) {
  std::string path = MakeFile("w.bin", "data");
  KNL_FileWin a(path.c_str()), b(path.c_str());
  a.Open();
  EXPECT_EQ(ErrorCodeOf([&] { b.Open(); }), 32);
  EXPECT_FALSE(b.IsOpen());
  a.Close();
  b.Open();
  b.Close();
}

TEST_F(FileTest, AMissingFileGivesTheSystemCode) {
  KNL_FileWin file(dir_.File("none.bin").c_str());
  EXPECT_EQ(ErrorCodeOf([&] { file.Open(); }), 2);
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(file.GetLength(), 0u);
  KNL_FileWin deeper(dir_.File("no/such/folder.bin").c_str());
  EXPECT_EQ(ErrorCodeOf([&] { deeper.Open(); }), 3);
}

TEST_F(FileTest, CreateReplacesAFileAndLeavesItClosedAndEmpty) {
  std::string path = MakeFile("c.bin", "old contents");
  KNL_FileWin file(path.c_str());
  file.Create();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Exists());
  EXPECT_EQ(file.GetLength(), 0u);
  EXPECT_EQ(Contents(path), "");
}

TEST_F(FileTest, DeleteRemovesTheFileEvenWhenOpen) {
  std::string path = MakeFile("d.bin", "abc");
  KNL_FileWin file(path.c_str());
  file.Open();
  file.Write("zz", 2);
  file.Delete();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(file.GetCachedBlockCount(), 0u);
  EXPECT_EQ(ErrorCodeOf([&] { file.Delete(); }), 2);
}

TEST_F(FileTest, APathWithoutAFolderNamesAFileInTheCurrentFolder) {
  std::string before = plat::GetCurrentDirectory();
  ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
  KNL_FileWin file("plain.bin");
  std::string expected = plat::GetCurrentDirectory() + "/plain.bin";
  EXPECT_EQ(std::string(file.GetPath().c_str()), expected);
  EXPECT_EQ(std::string(file.GetName().c_str()), "plain.bin");
  file.Create();
  EXPECT_TRUE(std::filesystem::exists(dir_.File("plain.bin")));
  ASSERT_EQ(::chdir(before.c_str()), 0);
  KNL_FileWin backslashed((dir_.Path().string() + "\\sub\\name.bin").c_str());
  EXPECT_EQ(std::string(backslashed.GetName().c_str()), "name.bin");
}

TEST_F(FileTest, StringsRoundTripAndBadLengthsThrow307) {
  std::string path = dir_.File("s.bin");
  KNL_FileWin file(path.c_str());
  file.Create();
  file.Open();
  EXPECT_EQ(file.WriteString("hello"), 9u);
  EXPECT_EQ(file.WriteString(""), 4u);
  EXPECT_EQ(file.WriteString(nullptr), 4u);
  file.SetPosition(0);
  char buffer[6];
  EXPECT_EQ(file.ReadString(buffer, sizeof buffer), 9u);
  EXPECT_STREQ(buffer, "hello");
  KNL_String text;
  EXPECT_EQ(file.ReadString(&text), 4u);
  EXPECT_TRUE(text.IsEmpty());
  // Too small a buffer: 307 and the position stays.
  file.SetPosition(0);
  char small[5];
  EXPECT_EQ(ErrorCodeOf([&] { file.ReadString(small, sizeof small); }), 307);
  EXPECT_EQ(file.GetPosition(), 0u);
  // A length that runs past the end.
  file.SetPosition(file.GetLength());
  uint8_t huge[4] = {0xFF, 0xFF, 0, 0};
  file.Write(huge, 4);
  file.SetPosition(file.GetLength() - 4);
  char big[100000];
  EXPECT_EQ(ErrorCodeOf([&] { file.ReadString(big, sizeof big); }), 307);
  EXPECT_EQ(ErrorCodeOf([&] { file.ReadString(&text); }), 307);
  file.Close();
  EXPECT_EQ(Contents(path).substr(0, 9), std::string("\x05\0\0\0hello", 9));
}

TEST_F(FileTest, FillZerosStaysInsideTheFile) {
  std::string path = MakeFile("z.bin", std::string(5000, 'a'));
  KNL_FileWin file(path.c_str());
  file.Open();
  file.FillZeros(1000, 10);
  file.FillZeros(4990, 100);  // cut to the rest
  file.FillZeros(6000, 10);   // beyond the end: nothing
  EXPECT_EQ(file.GetLength(), 5000u);
  file.Close();
  std::string expected(5000, 'a');
  for (int i = 1000; i < 1010; ++i) expected[i] = '\0';
  for (int i = 4990; i < 5000; ++i) expected[i] = '\0';
  EXPECT_EQ(Contents(path), expected);
}

TEST_F(FileTest, ShorteningDropsCachedBytesBeyondTheEnd) {
  std::string path = dir_.File("t.bin");
  KNL_FileWin file(path.c_str());
  file.Create();
  file.Open();
  std::vector<char> data(200000, 'q');
  file.Write(data.data(), static_cast<uint32_t>(data.size()));
  file.SetLength(100);
  file.SetLength(300);
  file.Close();
  std::string contents = Contents(path);
  ASSERT_EQ(contents.size(), 300u);
  EXPECT_EQ(contents.substr(0, 100), std::string(100, 'q'));
  EXPECT_EQ(contents.substr(100), std::string(200, '\0'));
}

TEST_F(FileTest, WriteThroughReachesTheDiskAtOnce) {
  std::string path = dir_.File("wt.bin");
  KNL_FileWin file(path.c_str());
  file.Create();
  file.Open();
  file.Write("abc", 3);
  EXPECT_EQ(std::filesystem::file_size(path), 3u);  // lengthened on disk
  EXPECT_EQ(Contents(path), std::string(3, '\0'));  // the bytes wait in the cache
  file.SetWriteThrough(true);
  EXPECT_EQ(Contents(path), "abc");
  file.Write("def", 3);
  EXPECT_EQ(Contents(path), "abcdef");
  file.Close();
}

TEST_F(FileTest, GuardsCloseOrDelete) {
  std::string path = MakeFile("g.bin", "abc");
  KNL_FileWin file(path.c_str());
  {
    file.Open();
    CloseGuard guard(&file);
  }
  EXPECT_FALSE(file.IsOpen());
  {
    file.Open();
    CloseGuard guard(&file);
    guard.Release();
  }
  EXPECT_TRUE(file.IsOpen());
  file.Close();
  {
    file.Open();
    CloseOrDeleteGuard guard(&file, false);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  {
    file.Open();
    CloseOrDeleteGuard guard(&file, true);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileTest, SeekMovesTheSystemPosition) {
  KNL_FileWin file(MakeFile("k.bin", std::string(50, 'x')).c_str());
  file.Open();
  EXPECT_EQ(file.Seek(0, plat::kSeekEnd), 50u);
  EXPECT_EQ(file.Seek(10, plat::kSeekBegin), 10u);
  EXPECT_EQ(file.Seek(5, plat::kSeekCurrent), 15u);
  file.Close();
}

TEST_F(FileTest, WithoutCachesFileOperationsThrow306) {
  std::string path = MakeFile("n.bin", "abc");
  KNL_Cache::Shutdown();
  KNL_FileWin file(path.c_str());
  file.Open();
  char out[3];
  EXPECT_EQ(ErrorCodeOf([&] { file.Read(out, 3); }), 306);
  file.Close();
}

}  // namespace
