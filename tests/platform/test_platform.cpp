#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(Files, CreateWriteReadSeekTruncate) {
  TempDir dir;
  std::string path = dir.File("a.bin");
  plat::FileHandle h = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
  ASSERT_NE(h, plat::kInvalidFile);
  uint32_t done = 0;
  ASSERT_TRUE(plat::WriteFile(h, "hello world", 11, &done));
  EXPECT_EQ(done, 11u);
  uint64_t pos = 0;
  ASSERT_TRUE(plat::SetFilePointer(h, 0, plat::kSeekEnd, &pos));
  EXPECT_EQ(pos, 11u);
  ASSERT_TRUE(plat::SetFilePointer(h, 6, plat::kSeekBegin, &pos));
  char buf[16] = {};
  ASSERT_TRUE(plat::ReadFile(h, buf, 16, &done));
  EXPECT_EQ(done, 5u) << "short at the end of the file";
  EXPECT_STREQ(buf, "world");
  ASSERT_TRUE(plat::SetFilePointer(h, 5, plat::kSeekBegin, &pos));
  ASSERT_TRUE(plat::SetEndOfFile(h));
  ASSERT_TRUE(plat::SetFilePointer(h, 0, plat::kSeekEnd, &pos));
  EXPECT_EQ(pos, 5u);
  ASSERT_TRUE(plat::CloseHandle(h));

  plat::FindData fd;
  ASSERT_TRUE(plat::FindFirstFile(path.c_str(), &fd));
  EXPECT_EQ(fd.name, "a.bin");
  EXPECT_EQ(fd.size, 5u);
  ASSERT_TRUE(plat::FindFirstFile(dir.File("*.bin").c_str(), &fd));
  EXPECT_EQ(fd.name, "a.bin");
  EXPECT_FALSE(plat::FindFirstFile(dir.File("*.zzz").c_str(), &fd));
}

TEST(Files, MissingFilesAndFoldersGiveTheirCodes) {
  TempDir dir;
  EXPECT_EQ(plat::CreateFile(dir.File("none").c_str(), plat::Access::Read, plat::Disposition::OpenExisting),
            plat::kInvalidFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  EXPECT_EQ(plat::CreateFile(dir.File("no/such/file").c_str(), plat::Access::Read, plat::Disposition::OpenExisting),
            plat::kInvalidFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrPathNotFound);
  EXPECT_EQ(plat::GetFileAttributes(dir.File("none").c_str()), plat::kInvalidAttributes);
  EXPECT_FALSE(plat::DeleteFile(dir.File("none").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  // Backslashes are separators too.
  std::string back = dir.Path().string() + "\\b.txt";
  ASSERT_NE(plat::CreateFile(dir.File("b.txt").c_str(), plat::Access::ReadWrite, plat::Disposition::CreateNew),
            plat::kInvalidFile);
  EXPECT_NE(plat::GetFileAttributes(back.c_str()), plat::kInvalidAttributes);
}

TEST(Files, AWriterExcludesEveryOtherOpen) {
  TempDir dir;
  std::string path = dir.File("db.hdb");
  plat::FileHandle w = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
  ASSERT_NE(w, plat::kInvalidFile);
  plat::WriteFile(w, "data", 4, nullptr);

  EXPECT_EQ(plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenExisting), plat::kInvalidFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
  EXPECT_EQ(plat::CreateFile(path.c_str(), plat::Access::Read, plat::Disposition::OpenExisting), plat::kInvalidFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);
  // Creating it again over the open file neither succeeds nor cuts it.
  EXPECT_EQ(plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways), plat::kInvalidFile);
  EXPECT_FALSE(plat::DeleteFile(path.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::kErrSharingViolation);

  // Another process is refused as well.
  pid_t child = fork();
  if (child == 0) {
    int code = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenExisting) == plat::kInvalidFile &&
                       plat::GetLastError() == plat::kErrSharingViolation
                   ? 0
                   : 1;
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  plat::CloseHandle(w);
  plat::FindData fd;
  ASSERT_TRUE(plat::FindFirstFile(path.c_str(), &fd));
  EXPECT_EQ(fd.size, 4u);

  plat::FileHandle r1 = plat::CreateFile(path.c_str(), plat::Access::Read, plat::Disposition::OpenExisting);
  plat::FileHandle r2 = plat::CreateFile(path.c_str(), plat::Access::Read, plat::Disposition::OpenExisting);
  EXPECT_NE(r1, plat::kInvalidFile);
  EXPECT_NE(r2, plat::kInvalidFile) << "readers share";
  EXPECT_EQ(plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenExisting), plat::kInvalidFile);
  plat::CloseHandle(r1);
  plat::CloseHandle(r2);
  EXPECT_TRUE(plat::DeleteFile(path.c_str()));
}

TEST(Files, ReadOnlyAttribute) {
  TempDir dir;
  std::string path = dir.File("ro.dat");
  plat::CloseHandle(plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways));
  EXPECT_EQ(plat::GetFileAttributes(path.c_str()) & plat::kAttrReadOnly, 0u);
  ASSERT_TRUE(plat::SetFileReadOnly(path.c_str(), true));
  EXPECT_NE(plat::GetFileAttributes(path.c_str()) & plat::kAttrReadOnly, 0u);
  ASSERT_TRUE(plat::SetFileReadOnly(path.c_str(), false));
  EXPECT_EQ(plat::GetFileAttributes(path.c_str()) & plat::kAttrReadOnly, 0u);
  EXPECT_NE(plat::GetFileAttributes(dir.Path().c_str()) & plat::kAttrDirectory, 0u);
}

TEST(Files, TemporaryFilesAreNewAndPrefixed) {
  TempDir dir;
  std::string a, b;
  ASSERT_TRUE(plat::GetTempFileName(dir.Path().string(), "hol", &a));
  ASSERT_TRUE(plat::GetTempFileName(dir.Path().string(), "hol", &b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(dir.Path().string().size() + 1, 3), "hol");
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
  EXPECT_NE(plat::GetFileAttributes(a.c_str()), plat::kInvalidAttributes);
  EXPECT_EQ(plat::GetTempPath().back(), '/');
  EXPECT_FALSE(plat::GetCurrentDirectory().empty());
}

TEST(Memory, GlobalHandles) {
  plat::GlobalHandle h = plat::GlobalAlloc(plat::kGmemZeroInit, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::GlobalSize(h), 100u);
  auto* p = static_cast<unsigned char*>(plat::GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[99], 0);
  p[0] = 7;
  plat::GlobalUnlock(h);
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
  EXPECT_EQ(plat::GlobalSize(nullptr), 0u);
  EXPECT_GT(plat::PhysicalMemorySize(), 1u << 20);
}

TEST(Debugger, OutputGoesToTheSink) {
  std::string seen;
  plat::SetDebugOutputSink([&](const char* t) { seen += t; });
  plat::OutputDebugString("line\n");
  plat::SetDebugOutputSink(nullptr);
  EXPECT_EQ(seen, "line\n");
}

}  // namespace
