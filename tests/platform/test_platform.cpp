/*
 * Checks the platform layer's file, memory and debug output calls against real files and the
 * running process. The file tests work in a temporary folder of their own: they make a file, act
 * on it through a handle, and then check bytes, sizes and error codes. PatternFile makes contents
 * that can be computed from the offset, so the scattered read and the extension can be checked
 * byte by byte without a second copy. The last error is read right after the call that failed,
 * before another call can replace it. AddressSpaceKB serves the large block test, which compares
 * readings before and after many rounds.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
  // Zeroed, so the five bytes read are followed by a terminator for the string compare.
  char buf[16] = {};
  ASSERT_TRUE(plat::ReadFile(h, buf, 16, &done));
  EXPECT_EQ(done, 5u) << "short at the end of the file";
  EXPECT_STREQ(buf, "world");
  ASSERT_TRUE(plat::SetFilePointer(h, 5, plat::kSeekBegin, &pos));
  // The file is cut at the handle's current position, here 5, which leaves "hello".
  ASSERT_TRUE(plat::SetEndOfFile(h));
  ASSERT_TRUE(plat::SetFilePointer(h, 0, plat::kSeekEnd, &pos));
  EXPECT_EQ(pos, 5u);
  ASSERT_TRUE(plat::CloseHandle(h));

  plat::FindData fd;
  ASSERT_TRUE(plat::FindFirstFile(path.c_str(), &fd));
  EXPECT_EQ(fd.name, "a.bin");
  EXPECT_EQ(fd.size, 5u);
  // A pattern in the last part gives the first match; the folder holds just one file, so the
  // result is certain.
  ASSERT_TRUE(plat::FindFirstFile(dir.File("*.bin").c_str(), &fd));
  EXPECT_EQ(fd.name, "a.bin");
  EXPECT_FALSE(plat::FindFirstFile(dir.File("*.zzz").c_str(), &fd));
}

// A file of `n` bytes whose byte i is i * 7 + 3 (mod 256).
std::string PatternFile(const TempDir& dir, const char* name, uint32_t n) {
  std::string path = dir.File(name);
  plat::FileHandle h = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
  std::string bytes(n, '\0');
  // The cast keeps the low byte: i = 36 gives 255, and i = 37 gives 262, stored as 6. As 7 is odd,
  // the values repeat only after 256 bytes, so data shifted by less than that shows up.
  for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  uint32_t done = 0;
  EXPECT_TRUE(plat::WriteFile(h, bytes.data(), n, &done));
  // Closed before returning, because an open writer would make the caller's own open fail.
  plat::CloseHandle(h);
  return path;
}

TEST(Files, AScatteredReadFillsThePiecesInTurnAsOneBufferWould) {
  TempDir dir;
  const uint32_t size = 300000;
  std::string path = PatternFile(dir, "v.bin", size);
  plat::FileHandle h = plat::CreateFile(path.c_str(), plat::Access::Read, plat::Disposition::OpenExisting);
  ASSERT_NE(h, plat::kInvalidFile);
  struct Case {
    const char* name;
    uint64_t position;
    std::vector<uint32_t> sizes;
    uint32_t expected;  // bytes read in all
  };
  std::vector<uint32_t> many(2500, 7);  // more pieces than one system call takes
  // One empty piece in the middle of the long list, so 2499 pieces of 7 bytes are filled, 17493 in
  // all.
  many[100] = 0;
  const Case cases[] = {
      {"one piece", 10, {5000}, 5000},
      {"headers and data", 1024, {32, 65504, 32, 65504, 32, 100}, 131204},
      {"empty pieces among them", 3, {0, 10, 0, 0, 20, 0}, 30},
      {"more pieces than a call takes", 5, many, 2499 * 7},
      {"short at the end of the file", size - 50, {30, 30, 30}, 50},
      {"past the end", size + 10, {30}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> buffers;
    // Filled with a marker byte, so that bytes the read must not touch can be told apart.
    for (uint32_t n : c.sizes) buffers.emplace_back(n, '\x5A');
    // Pieces are made only once all buffers exist: a short string may keep its bytes inside
    // itself, so growth of the vector would move them and leave earlier pointers stale.
    std::vector<plat::IoPiece> pieces;
    for (std::string& b : buffers) pieces.push_back({b.data(), static_cast<uint32_t>(b.size())});
    uint32_t done = 99;
    // Reading short or wholly past the end is still a success; only the count tells.
    ASSERT_TRUE(plat::ReadFileAtV(h, pieces.data(), static_cast<uint32_t>(pieces.size()), c.position, &done));
    EXPECT_EQ(done, c.expected);
    uint64_t at = c.position;
    // Counts down the bytes read, across the borders of the pieces. In the case 50 bytes before
    // the end, the first piece takes 30 and the second 20; its last 10 bytes and the whole third
    // piece must still hold the marker.
    uint32_t left = done;
    for (const std::string& b : buffers) {
      for (size_t i = 0; i < b.size(); ++i, ++at) {
        const char want = left ? static_cast<char>(at * 7 + 3) : '\x5A';
        ASSERT_EQ(b[i], want) << "file byte " << at;
        if (left) --left;
      }
    }
  }
  // The handle's own position is left alone.
  uint64_t pos = 99;
  // Moving by 0 from the current position only reports it; it is still 0, as when the file was
  // opened.
  ASSERT_TRUE(plat::SetFilePointer(h, 0, plat::kSeekCurrent, &pos));
  EXPECT_EQ(pos, 0u);
  plat::CloseHandle(h);
}

TEST(Files, ExtendingAFileKeepsItsBytesAndAddsZeros) {
  TempDir dir;
  // Old ends inside a page and on one, grown by less and by more than a page.
  const std::pair<uint32_t, uint32_t> cases[] = {{1024, 66560}, {4096, 8192}, {5000, 5001}, {0, 3000}};
  for (auto [from, to] : cases) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    // The same name is used each round; PatternFile creates it with CreateAlways, so nothing of
    // the longer file before it remains.
    std::string path = PatternFile(dir, "g.bin", from);
    plat::FileHandle h = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenExisting);
    ASSERT_TRUE(plat::ExtendFile(h, from, to));
    uint64_t end = 0;
    ASSERT_TRUE(plat::SetFilePointer(h, 0, plat::kSeekEnd, &end));
    EXPECT_EQ(end, to);
    // Filled with something other than zero, so the zeros checked below must have come from the
    // file.
    std::string bytes(to, '\x5A');
    uint32_t done = 0;
    ASSERT_TRUE(plat::ReadFileAt(h, bytes.data(), to, 0, &done));
    ASSERT_EQ(done, to);
    for (uint32_t i = 0; i < to; ++i) {
      ASSERT_EQ(bytes[i], i < from ? static_cast<char>(i * 7 + 3) : '\0') << "byte " << i;
    }
    plat::CloseHandle(h);
  }
}

TEST(Files, MissingFilesAndFoldersGiveTheirCodes) {
  TempDir dir;
  EXPECT_EQ(plat::CreateFile(dir.File("none").c_str(), plat::Access::Read, plat::Disposition::OpenExisting),
            plat::kInvalidFile);
  EXPECT_EQ(plat::GetLastError(), plat::kErrFileNotFound);
  // Here the folders are missing, not just the file, and that has a code of its own.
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
  // The file was made under a path with a forward slash and is found under one with a backslash.
  EXPECT_NE(plat::GetFileAttributes(back.c_str()), plat::kInvalidAttributes);
}

TEST(Files, AWriterExcludesEveryOtherOpen) {
  TempDir dir;
  std::string path = dir.File("db.hdb");
  plat::FileHandle w = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
  ASSERT_NE(w, plat::kInvalidFile);
  // The count of bytes written may be left out by passing null.
  plat::WriteFile(w, "data", 4, nullptr);

  // The refusal holds within the same process too, for a second writer and for a reader.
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
    // The parent does not see test failures recorded in the child, so the result travels as the
    // exit code: 0 when the open was refused with the sharing code.
    int code = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenExisting) == plat::kInvalidFile &&
                       plat::GetLastError() == plat::kErrSharingViolation
                   ? 0
                   : 1;
    // _exit skips destructors, so the child's copy of the TempDir does not act on the folder the
    // parent still uses.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  plat::CloseHandle(w);
  plat::FindData fd;
  ASSERT_TRUE(plat::FindFirstFile(path.c_str(), &fd));
  // Still the four bytes of "data": the refused CreateAlways did not truncate the file.
  EXPECT_EQ(fd.size, 4u);

  plat::FileHandle r1 = plat::CreateFile(path.c_str(), plat::Access::Read, plat::Disposition::OpenExisting);
  plat::FileHandle r2 = plat::CreateFile(path.c_str(), plat::Access::Read, plat::Disposition::OpenExisting);
  EXPECT_NE(r1, plat::kInvalidFile);
  EXPECT_NE(r2, plat::kInvalidFile) << "readers share";
  // Sharing is among readers only; while they hold the file, a writer is refused.
  EXPECT_EQ(plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenExisting), plat::kInvalidFile);
  plat::CloseHandle(r1);
  plat::CloseHandle(r2);
  // Works now that both readers are closed; the same call was refused while the writer was open.
  EXPECT_TRUE(plat::DeleteFile(path.c_str()));
}

TEST(Files, ReadOnlyAttribute) {
  TempDir dir;
  std::string path = dir.File("ro.dat");
  plat::CloseHandle(plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways));
  // The attributes are a set of bits, so the one of interest is masked out; other bits may be set
  // or not.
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
  // The call also creates the file, as the attributes below show, so the second name has to differ
  // from the first.
  EXPECT_NE(a, b);
  // The offset skips the folder and the separator after it.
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
  // The last byte of the block, to show that the zeroing reaches its end.
  EXPECT_EQ(p[99], 0);
  p[0] = 7;
  plat::GlobalUnlock(h);
  // A null result means the block was freed.
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
  EXPECT_EQ(plat::GlobalSize(nullptr), 0u);
  EXPECT_GT(plat::PhysicalMemorySize(), 1u << 20);
}

// The process's address space in KB (VmSize), 0 when unknown.
size_t AddressSpaceKB() {
  // Linux lists the process's memory figures here, one to a line.
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, status)) {
    // sscanf gives 1 only on the line that starts with this label, so other lines leave kb at 0.
    if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

// Large blocks of every size around the point where they become mappings of
// their own (and sizes that are no whole number of pages): zeroed, every
// byte writable, and given back whole, so that making and freeing them
// again and again leaves no address space behind.
TEST(Memory, LargeBlocksComeZeroedAndGoBackWhole) {
  constexpr size_t kMB = size_t{1} << 20;
  // The sizes go just below, onto and just above 4 MB; 4097 more is one byte over a whole
  // 4096-byte page. Size 0 is included and must still give a block.
  const size_t sizes[] = {0, 1, 4095, 4 * kMB - 1, 4 * kMB, 4 * kMB + 1, 4 * kMB + 4097, 9 * kMB + 3, 64 * kMB + 100};
  for (const size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    auto* block = static_cast<unsigned char*>(plat::AllocateLargeBlock(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    size_t nonZero = 0;
    // Counts the bytes that are not zero instead of checking each, so a bad block gives one
    // failure and not millions.
    for (size_t i = 0; i < size; ++i) nonZero += block[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    // With size 0 there is no last byte, and size - 1 would wrap round.
    if (size) {
      std::memset(block, 0xA5, size);
      EXPECT_EQ(block[size - 1], 0xA5);
    }
    // The block is given back with the same size it was asked for.
    plat::FreeLargeBlock(block, size);
  }
  // Blocks of many megabytes, made and freed again and again (smaller ones
  // are the allocator's, which may keep freed memory for a while).
  const size_t before = AddressSpaceKB();
  // Each round asks for about 81 MB, so blocks that were never given back would add some 1600 MB
  // over the 20 rounds.
  for (int round = 0; round < 20; ++round) {
    for (const size_t size : {8 * kMB + 1, 9 * kMB + 3, 64 * kMB + 100}) {
      void* block = plat::AllocateLargeBlock(size);
      ASSERT_NE(block, nullptr);
      // Touches the last byte, which lies in a page the block only partly fills.
      if (size) static_cast<unsigned char*>(block)[size - 1] = 1;
      plat::FreeLargeBlock(block, size);
    }
  }
  // Both figures are in KB, so the allowance is 8 MB. Where the size is unknown both readings are
  // 0 and the check holds.
  EXPECT_LE(AddressSpaceKB(), before + 8 * 1024);
  plat::FreeLargeBlock(nullptr, 4 * kMB);  // nothing to give back
}

TEST(Debugger, OutputGoesToTheSink) {
  std::string seen;
  // The sink refers to the local string, so it must be taken out again before the test ends; the
  // null below does that.
  plat::SetDebugOutputSink([&](const char* t) { seen += t; });
  plat::OutputDebugString("line\n");
  plat::SetDebugOutputSink(nullptr);
  EXPECT_EQ(seen, "line\n");
}

}  // namespace
