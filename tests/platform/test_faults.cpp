// The test-only fault switches of the file layer: the n-th write fails with
// the code given, or everything from it on, as a killed process leaves it.
#include <gtest/gtest.h>

#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("f.bin");
    h_ = plat::CreateFile(path_.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
    ASSERT_NE(h_, plat::kInvalidFile);
  }
  void TearDown() override {
    PLT_ClearFaults();
    plat::CloseHandle(h_);
  }
  // Writes one byte at the end; the error code, 0 when it went through.
  uint32_t Write(char c) {
    uint32_t done = 7;
    plat::SetFilePointer(h_, 0, plat::kSeekEnd, nullptr);
    if (plat::WriteFile(h_, &c, 1, &done)) return 0;
    EXPECT_EQ(done, 0u);
    return plat::GetLastError();
  }
  uint32_t Truncate(int64_t length) {
    plat::SetFilePointer(h_, length, plat::kSeekBegin, nullptr);
    return plat::SetEndOfFile(h_) ? 0 : plat::GetLastError();
  }
  std::string Content() {
    std::string text(64, '\0');
    uint32_t done = 0;
    plat::SetFilePointer(h_, 0, plat::kSeekBegin, nullptr);
    plat::ReadFile(h_, text.data(), 64, &done);
    text.resize(done);
    return text;
  }

  testsupport::TempDir dir_;
  std::string path_;
  plat::FileHandle h_ = plat::kInvalidFile;
};

TEST_F(FaultsTest, TheNthWriteAloneFails) {
  PLT_FailNthWrite(2, plat::kErrDiskFull);
  EXPECT_EQ(Write('a'), 0u);
  EXPECT_EQ(Write('b'), plat::kErrDiskFull);
  EXPECT_EQ(Write('c'), 0u);
  EXPECT_EQ(Truncate(1), 0u);
  EXPECT_EQ(Write('d'), 0u);
  EXPECT_EQ(PLT_GetWriteCount(), 4u);
  EXPECT_EQ(Content(), "ad");
}

TEST_F(FaultsTest, FromTheNthWriteNothingChangesAFile) {
  PLT_FailWritesFrom(3, plat::kErrAccessDenied);
  EXPECT_EQ(Write('a'), 0u);
  EXPECT_EQ(Truncate(0), 0u);  // before the failing write: goes through
  EXPECT_EQ(Write('b'), 0u);
  EXPECT_EQ(Write('c'), plat::kErrAccessDenied);
  EXPECT_EQ(Write('d'), plat::kErrAccessDenied);
  EXPECT_EQ(Truncate(0), plat::kErrAccessDenied);
  EXPECT_EQ(Content(), "b");
  EXPECT_EQ(PLT_GetWriteCount(), 4u);
  // Cleared, the file takes writes again and the count starts anew.
  PLT_ClearFaults();
  EXPECT_EQ(PLT_GetWriteCount(), 0u);
  EXPECT_EQ(Write('e'), 0u);
  EXPECT_EQ(Content(), "be");
  EXPECT_EQ(PLT_GetWriteCount(), 1u);
}

TEST_F(FaultsTest, WritesAreCountedWithoutASwitch) {
  PLT_ClearFaults();
  for (char c : std::string("xyz")) EXPECT_EQ(Write(c), 0u);
  EXPECT_EQ(PLT_GetWriteCount(), 3u);
  EXPECT_EQ(Content(), "xyz");
}

}  // namespace
