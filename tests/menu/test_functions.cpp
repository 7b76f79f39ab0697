// File and folder routines, paths, the writable-folder probe and the single-copy lock.
#include "menu/functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "menu/forms/instance_lock.h"
#include "menu/forms/paths.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// Tests the path, file and folder helpers and the lock that lets one copy of the program run per
// folder. Text helpers are checked against tables, while the file checks work on real entries in
// temporary folders that each test makes for itself. Some expectations rest on the running Linux
// system, such as /proc being a separate mount that refuses new files. The last test changes an
// environment variable of the whole process and has to put it back.
TEST(Functions, Backslashes) {
  struct Case {
    std::string text, added, removed;
  };
  // A separator is added only to a text that is neither empty nor already ends in a slash or
  // backslash. Removal takes off a single one, so two backslashes leave one, and a text of one
  // character comes back empty whatever it is.
  const Case cases[] = {
      {"", "", ""},          {"a", "a/", ""},         {"/", "/", ""},        {"ab", "ab/", "ab"},
      {"/cd/", "/cd/", "/cd"}, {"D:\\", "D:\\", "D:"}, {"x\\\\", "x\\\\", "x\\"}, {"/media/disc", "/media/disc/", "/media/disc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu::AddBackslash(c.text), c.added) << c.text;
    EXPECT_EQ(menu::RemoveBackslash(c.text), c.removed) << c.text;
  }
}

TEST(Functions, InStrReverse) {
  struct Case {
    std::string text, find;
    int start;
    bool text_compare;
    int pos;
  };
  // Positions count from 1 and 0 means not found. In abcabc a start of 1 finds the last bc at 5, a
  // start of 3 passes over it and gives 2, and a start beyond the text gives 0.
  const Case cases[] = {
      {"a\\b\\c", "\\", 1, false, 4}, {"abcabc", "bc", 1, false, 5}, {"abcabc", "bc", 3, false, 2},
      {"abc", "x", 1, false, 0},      {"ABCabc", "AB", 1, true, 4},   {"ABCabc", "ab", 1, false, 4},
      {"abc", "abcd", 1, false, 0},   {"abc", "a", 9, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menu::InStrReverse(c.text, c.find, c.start, c.text_compare), c.pos) << c.text << " " << c.find;
  }
}

TEST(Functions, FilesAndFolders) {
  testsupport::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the checks.
  std::ofstream(dir.File("a.txt")) << "x";
  fs::create_directory(dir.Path() / "sub");
  EXPECT_TRUE(menu::FileExists(dir.File("a.txt")));
  EXPECT_TRUE(menu::FileExists(dir.Path().string() + "\\a.txt"));  // either separator
  EXPECT_FALSE(menu::FileExists(dir.File("b.txt")));
  EXPECT_FALSE(menu::FileExists(dir.File("sub")));  // a folder is no file
  EXPECT_FALSE(menu::FileExists(""));
  EXPECT_TRUE(menu::FolderExists(dir.File("sub")));
  EXPECT_TRUE(menu::FolderExists(dir.File("a.txt")));  // the listing finds files too
  EXPECT_FALSE(menu::FolderExists(dir.File("none")));
  EXPECT_FALSE(menu::FolderExists(""));
  EXPECT_TRUE(menu::PlainFileExists(dir.File("a.txt")));
  EXPECT_FALSE(menu::PlainFileExists(dir.File("sub")));
}

TEST(Functions, WritableProbeLeavesTheFolderAsItWas) {
  testsupport::TempDir dir;
  // A file of the name that a careless probe would use must survive.
  std::ofstream(dir.File("test.txt")) << "keep me";
  EXPECT_TRUE(menu::IsFolderWritable(dir.Path().string()));
  EXPECT_TRUE(menu::IsFolderWritable(dir.Path().string() + "/"));
  // Counting the entries shows whether the probe left a file of its own behind; only test.txt may
  // be there.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  std::ifstream in(dir.File("test.txt"));
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "keep me");

  EXPECT_FALSE(menu::IsFolderWritable(""));
  EXPECT_FALSE(menu::IsFolderWritable(dir.File("none")));
  EXPECT_FALSE(menu::IsFolderWritable(dir.File("test.txt")));  // a file, not a folder
  EXPECT_FALSE(menu::IsFolderWritable("/proc"));               // not writable even for root
}

TEST(Paths, NativeFormAndMountPoint) {
  EXPECT_EQ(forms::NativePath("/media/disc\\docs\\a.pdf"), "/media/disc/docs/a.pdf");
  EXPECT_EQ(forms::NativePath("/\\readme.txt"), "/readme.txt");
  EXPECT_EQ(forms::NativePath("a//b"), "a/b");
  // An address keeps its double slash and its backslash, since changing either could point it
  // elsewhere.
  EXPECT_EQ(forms::NativePath("https://example.com/a\\b"), "https://example.com/a\\b");
  EXPECT_TRUE(forms::IsUrl("http://x"));
  EXPECT_TRUE(forms::IsUrl("mailto+x://y"));
  // What stands before :// must look like a scheme, so neither a path nor an empty text will do.
  EXPECT_FALSE(forms::IsUrl("/a://b"));
  EXPECT_FALSE(forms::IsUrl("://x"));
  // What the shell opens as a web address.
  const std::pair<const char*, const char*> addresses[] = {
      {"http://example.com/a", "http://example.com/a"},
      {"www.example.com", "http://www.example.com"},
      {"WWW.Example.com/x", "http://WWW.Example.com/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"www.", ""},
      {"readme.txt", ""},
      {"D:\\setup.exe", ""},
      {"/media/disc/www.txt", ""},
  };
  // An empty result means that the target is no web address and is to be treated as something
  // else, such as a file.
  for (const auto& [target, address] : addresses) EXPECT_EQ(forms::WebAddressOf(target), address) << target;

  EXPECT_EQ(forms::MountPointOf("/"), "/");
  EXPECT_EQ(forms::MountPointOf("/proc/1"), "/proc");
  EXPECT_EQ(forms::MountPointOf("/proc/1/"), "/proc");
  // A path that does not exist still gets an answer, here the root.
  EXPECT_EQ(forms::MountPointOf("/no/such/folder"), "/");
  // Whatever holds the temp folder: a folder on the same file system whose parent is not.
  testsupport::TempDir dir;
  const std::string root = forms::MountPointOf(dir.Path().string());
  // The temporary folder may be reached through a symbolic link, so the mount point is compared
  // with the resolved path.
  const std::string canon = fs::canonical(dir.Path()).string();
  EXPECT_EQ(canon.compare(0, root.size(), root), 0) << root;
  struct stat a {}, b {};
  ASSERT_EQ(stat(root.c_str(), &a), 0);
  ASSERT_EQ(stat(canon.c_str(), &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  // The root has no parent on another file system, so the last check applies only to other mount
  // points.
  if (root != "/") {
    struct stat p {};
    ASSERT_EQ(stat(fs::path(root).parent_path().c_str(), &p), 0);
    EXPECT_NE(p.st_dev, a.st_dev);
  }
}

TEST(InstanceLock, OneHolderPerProgramFolder) {
  testsupport::TempDir locks;
  const std::string where = locks.Path().string();
  {
    forms::InstanceLock first("/media/disc/menu", where);
    EXPECT_TRUE(first.Held());
    EXPECT_FALSE(first.Busy());
    // Made while the first lock is alive, so the lock must also exclude a second holder within the
    // same process.
    forms::InstanceLock second("/media/disc/menu", where);
    EXPECT_FALSE(second.Held());
    EXPECT_TRUE(second.Busy());
    forms::InstanceLock other("/media/other/menu", where);
    EXPECT_TRUE(other.Held());
    EXPECT_NE(first.Path(), other.Path());
  }
  // Both locks on this folder ended with the block above, so the folder must be free again.
  forms::InstanceLock again("/media/disc/menu", where);
  EXPECT_TRUE(again.Held());
  // A lock folder that cannot hold the file does not stop the program.
  forms::InstanceLock nowhere("/media/disc/menu", locks.File("none"));
  // Neither held nor busy sets this case apart from another copy running, which reports busy.
  EXPECT_FALSE(nowhere.Held());
  EXPECT_FALSE(nowhere.Busy());
}

TEST(InstanceLock, LockFolderFollowsTheRuntimeFolder) {
  testsupport::TempDir run;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the text that getenv returned; afterwards the pointer
  // serves only to tell whether the variable was set.
  const std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", run.Path().c_str(), 1);
  EXPECT_EQ(forms::InstanceLock::DefaultLockFolder(), run.Path().string());
  setenv("XDG_RUNTIME_DIR", run.File("missing").c_str(), 1);
  // A runtime folder that does not exist is passed over for another one.
  EXPECT_NE(forms::InstanceLock::DefaultLockFolder(), run.File("missing"));
  // The checks above are EXPECT, not ASSERT, so this restoring runs even after a failure. An unset
  // variable is removed again, not left empty.
  if (saved) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}
