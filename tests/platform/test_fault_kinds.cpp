// The finer switch of the file layer: which call of a kind fails, with which
// code and text, what a short write leaves, how long a fault lasts, the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

// A file open for writing in a fresh folder, closed at the end.
class OpenFile {
 public:
  // The path is built from dir_, and the open can fail without a report here, since a constructor
  // cannot use ASSERT; a test that needs a good handle checks Handle() itself.
  OpenFile() : path_(dir_.File("f.bin")) {
    h_ = plat::CreateFile(path_.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
  }
  ~OpenFile() {
    // Faults and call counts are set through free functions and outlive this object, so they are
    // cleared here to keep them out of the next test. The handle is closed before dir_, a member,
    // is destroyed.
    PLT_ClearFaults();
    if (h_ != plat::kInvalidFile) plat::CloseHandle(h_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  plat::FileHandle Handle() const { return h_; }
  const std::string& Path() const { return path_; }
  uint64_t Size() const {
    plat::FindData fd;
    // The size is looked up by path, so the handle's position stays where the last write left it.
    // A missing file also gives 0.
    return plat::FindFirstFile(path_.c_str(), &fd) ? fd.size : 0;
  }
  bool Write(const char* text) {
    uint32_t done = 0;
    return plat::WriteFile(h_, text, static_cast<uint32_t>(std::strlen(text)), &done);
  }

 private:
  // Must stay declared before path_: members are initialised in this order, and path_ is made from
  // dir_.
  TempDir dir_;
  std::string path_;
  plat::FileHandle h_;
};

// An errno value to inject and the code GetLastError must give for it.
struct MappedError {
  int error;
  uint32_t code;
};

TEST(Faults, TheNthCallOfEachKindFailsWithTheMappedCodeAndTheSystemText) {
  const MappedError errors[] = {{ENOSPC, plat::kErrDiskFull}, {EACCES, plat::kErrAccessDenied},
                                {EIO, plat::kErrIoDevice}};
  for (const MappedError& e : errors) {
    SCOPED_TRACE(std::strerror(e.error));
    OpenFile f;
    ASSERT_NE(f.Handle(), plat::kInvalidFile);
    char buf[4];
    uint32_t done = 0;
    // Makes one call of the given kind and tells whether it succeeded, so that the checks below
    // can count calls by counting uses of this lambda.
    auto calls = [&](PLT_FaultKind kind) -> bool {
      switch (kind) {
        case PLT_FAULT_OPEN: {
          // A second file is opened because f holds its own open for writing. OpenAlways takes the
          // file whether or not an earlier call made it, and the close lets the next open through.
          const std::string other = f.Path() + ".other";
          plat::FileHandle h = plat::CreateFile(other.c_str(), plat::Access::ReadWrite, plat::Disposition::OpenAlways);
          if (h != plat::kInvalidFile) plat::CloseHandle(h);
          return h != plat::kInvalidFile;
        }
        case PLT_FAULT_READ: return plat::ReadFile(f.Handle(), buf, sizeof buf, &done);
        case PLT_FAULT_WRITE: return f.Write("ab");
        case PLT_FAULT_TRUNCATE: return plat::SetEndOfFile(f.Handle());
        case PLT_FAULT_SYNC: return plat::FlushFileData(f.Handle());
        // A kind without a case here returns false and so fails the first EXPECT_TRUE below.
        default: return false;
      }
    };
    for (uint32_t k = 0; k < PLT_FAULT_KINDS; ++k) {
      const auto kind = static_cast<PLT_FaultKind>(k);
      SCOPED_TRACE("kind " + std::to_string(k));
      // Starts the count at zero, so the third call is the third one made below, whatever was
      // called before.
      PLT_ClearFaults();
      PLT_FailNth(kind, 3, e.error);
      EXPECT_TRUE(calls(kind));
      EXPECT_TRUE(calls(kind));
      EXPECT_FALSE(calls(kind));
      EXPECT_EQ(plat::GetLastError(), e.code);
      EXPECT_STREQ(plat::GetLastErrorText(), std::strerror(e.error));
      EXPECT_TRUE(calls(kind)) << "only the third call fails";
      // The failed call is counted too: two good, one failed, one good make 4, with one fault hit.
      EXPECT_EQ(PLT_CallCount(kind), 4u);
      EXPECT_EQ(PLT_FaultsHit(), 1u);
    }
  }
}

TEST(Faults, AScatteredReadAndAGrowthAreCallsOfTheirKinds) {
  OpenFile f;
  ASSERT_TRUE(f.Write("abcdefgh"));
  char a[3], b[3];
  const plat::IoPiece pieces[] = {{a, 3}, {b, 3}};
  struct Case {
    const char* name;
    PLT_FaultKind kind;
    std::function<bool()> call;
  };
  uint32_t done = 0;
  // The lambdas hold references, so f.Size() is read anew at each call: the second growth starts
  // from the size that the failed one left.
  const Case cases[] = {
      {"scattered read", PLT_FAULT_READ, [&] { return plat::ReadFileAtV(f.Handle(), pieces, 2, 1, &done); }},
      {"growth", PLT_FAULT_TRUNCATE, [&] { return plat::ExtendFile(f.Handle(), f.Size(), f.Size() + 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLT_ClearFaults();
    const uint64_t size = f.Size();
    PLT_FailNth(c.kind, 1, EIO);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(plat::GetLastError(), plat::kErrIoDevice);
    EXPECT_EQ(f.Size(), size) << "nothing changed";
    EXPECT_TRUE(c.call()) << "only the first call fails";
    EXPECT_EQ(PLT_CallCount(c.kind), 2u);
  }
  // Six bytes from offset 1 of "abcdefgh": "bcd" goes to a and "efg" to b.
  EXPECT_EQ(std::string(a, 3) + std::string(b, 3), "bcdefg");
}

TEST(Faults, AShortWriteLeavesHalfTheBytesAndAStickyFaultLasts) {
  OpenFile f;
  PLT_ClearFaults();
  PLT_FailNth(PLT_FAULT_WRITE, 1, ENOSPC, PLT_FAULT_SHORT);
  // Starts at a value that no 8-byte write can report, so the 4 below must come from the call.
  uint32_t done = 99;
  EXPECT_FALSE(plat::WriteFile(f.Handle(), "abcdefgh", 8, &done));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(f.Size(), 4u);
  EXPECT_EQ(plat::GetLastError(), plat::kErrDiskFull);

  PLT_ClearFaults();
  // The count was just cleared, so "x" is write 1 and goes through; each "y" from write 2 on
  // fails.
  PLT_FailNth(PLT_FAULT_WRITE, 2, ENOSPC, PLT_FAULT_STICKY);
  EXPECT_TRUE(f.Write("x"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.Write("y"));
  EXPECT_EQ(PLT_FaultsHit(), 3u);
  PLT_ClearFaults();
  EXPECT_TRUE(f.Write("z")) << "a clear disarms every fault";
  // Four bytes of the short write, then "x" and "z"; the three failed writes added nothing.
  EXPECT_EQ(f.Size(), 6u);
}

TEST(Faults, AKillEndsTheProcessAsTheCallBegins) {
  TempDir dir;
  const std::string path = dir.File("k.bin");
  // The kill takes the whole process, so a child makes the calls and the parent looks at what is
  // left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::FileHandle h = plat::CreateFile(path.c_str(), plat::Access::ReadWrite, plat::Disposition::CreateAlways);
    PLT_ClearFaults();
    PLT_FailNth(PLT_FAULT_WRITE, 2, 0, PLT_FAULT_KILL);
    uint32_t done = 0;
    plat::WriteFile(h, "first", 5, &done);
    plat::WriteFile(h, "second", 6, &done);
    // Reached only if the kill did not happen; the normal exit then fails the signal check in the
    // parent. _Exit runs no destructors, so the child leaves the shared folder alone.
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  plat::FindData fd;
  ASSERT_TRUE(plat::FindFirstFile(path.c_str(), &fd));
  EXPECT_EQ(fd.size, 5u) << "the first write is on the disk, the second never began";
}

TEST(Faults, AnIOErrorHasACodeOfItsOwn) {
  EXPECT_EQ(plat::WinErrorFromErrno(EIO), plat::kErrIoDevice);
  EXPECT_NE(plat::WinErrorFromErrno(EIO), plat::kErrInvalidFunction);
}

}  // namespace
