/*
 * Drives KNL_DataBase through real container files in a temporary folder and judges the result
 * from the returned values, the error codes and the bytes on disk. RecordingDataBase stands in for
 * the object layer and logs the hooks the kernel calls, so a test can compare their order;
 * FakePropertyStore does the same for properties and re-enciphering. The DataBaseTest fixture
 * starts the cache and the kernel and redirects TMPDIR, all of it process-wide state that is
 * undone after each test. Most tests close or destroy one database object before reading headers
 * or opening the files with another, because an open set is held and its bytes may still be in the
 * cache.
 */
#include <gtest/gtest.h>

#include "tests/support/error_code.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/storage/dbfile.h"
#include "kernel/base/errors.h"
#include "kernel/base/language.h"
#include "kernel/base/valuetext.h"
#include "tests/support/stored_format.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::PutU32;
using testsupport::ReadBytes;
using testsupport::SetStoredFormat;
using testsupport::TempDir;
using testsupport::U32;
using testsupport::WriteBytes;

namespace {

// ---------------------------------------------------------------- bytes on disk

// The header fields of a container file as stored.
struct Header {
  // Byte 1 of the file. The value 2 marks little-endian content; the tests compare against 2 and
  // treat anything else as the swapped order.
  uint8_t byteOrder;
  // The words at offsets 4, 8, 24, 28, 32, 36 and 40, in this order. HeaderOf fills the struct by
  // position, so a field moved here must be moved there too.
  uint32_t version, cluster, mode, password1, password2, openFlag, structureFlag;
};

// Needs 44 bytes because the last word starts at 40 and takes four. A shorter file fails the test
// and yields an all-zero header instead of reading past the end. The words are decoded the same
// way for both byte orders; the byte-order test relies on this when it reads the mode of a swapped
// file.
Header HeaderOf(const std::string& path) {
  std::string b = ReadBytes(path);
  EXPECT_GE(b.size(), 44u) << path;
  if (b.size() < 44) return {};
  return {static_cast<uint8_t>(b[1]), U32(b, 4), U32(b, 8), U32(b, 24), U32(b, 28), U32(b, 32), U32(b, 36),
          U32(b, 40)};
}

// Rewrites the whole file with one word replaced. The offsets used by the tests match HeaderOf,
// for example 28 and 32 for the two password words and 36 for the open flag.
void PatchU32(const std::string& path, size_t offset, uint32_t value) {
  std::string b = ReadBytes(path);
  PutU32(b, offset, value);
  WriteBytes(path, b);
}


// Every regular file of a folder (not its sub-folders) with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  // Keyed by file name, so two snapshots compare equal exactly when the same names hold the same
  // bytes. Skipping sub-folders keeps the fixture's "tmp" folder out of the comparison.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadBytes(e.path().string());
  }
  return files;
}

// Removes the write bits of owner, group and others and leaves the remaining permissions as they
// are, so the file can still be read.
void MakeReadOnly(const std::string& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

bool Exists(const std::string& path) { return fs::exists(path); }

using testsupport::ErrorCodeOf;

// The extension of a container's path ("hdb", "dat", "ind", "blb").
std::string RoleOf(KNL_DataFile* file) {
  // A null container gives "none", so a comparison with an expected extension fails with a
  // readable value instead of a crash. Otherwise the text after the last dot counts: ".../ro.ind"
  // gives "ind".
  if (file == nullptr) return "none";
  std::string path = file->GetPath().c_str();
  return path.substr(path.rfind('.') + 1);
}

// ---------------------------------------------------------------- a database of the tests

// Records what the kernel asks of the object layer. Its structure is a text in
// the structure stream (1, 2) of the description file; the conversions read it
// in the way their format asks for.
class RecordingDataBase : public KNL_DataBase {
 public:
  // Hook names in the order the kernel reached them. A conversion is logged with its version and
  // suffixes, such as "V393+refresh(ro)", so one string shows which arguments it was given.
  std::vector<std::string> calls;
  std::string structure = "the structure";
  // The text last read by LoadStructure or ReadStructure. It stays as it was when the stream was
  // not open, so comparing it with the structure text proves that a read really took place.
  std::string loaded;
  // Entries must equal the full logged name. "V390" refuses a writable conversion but would not
  // match "V390(ro)".
  std::set<std::string> refused;  // conversions that answer false

  // Opens and closes its own stream, unlike ReadStructure, which is handed one. The IsOpen check
  // leaves the loaded text alone when the stream could not be opened.
  void LoadStructure() override {
    calls.push_back("Load");
    KNL_FileStream stream(GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    stream.Open();
    if (stream.IsOpen()) {
      loaded = ReadText(&stream);
      stream.Close();
    }
  }
  void SaveStructure() override {
    calls.push_back("Save");
    KNL_FileStream stream(GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    stream.Create();
    stream.Open();
    // Cutting the stream to nothing first keeps the tail of a longer, older text from surviving
    // behind a shorter new one.
    stream.SetLength(0);
    stream.SetPosition(0);
    stream.WriteString(structure.c_str());
    stream.Close();
  }
  // The stream belongs to the caller, so it is neither opened nor closed here.
  void ReadStructure(KNL_File* stream) override {
    calls.push_back("Read");
    if (stream->IsOpen()) loaded = ReadText(stream);
  }
  void CreateSystemTables(bool creating) override { calls.push_back(creating ? "Tables(create)" : "Tables(open)"); }

  bool OpenVersion1(bool ro) override { return Convert(1, ro); }
  bool OpenVersion18(bool ro) override { return Convert(18, ro); }
  bool OpenVersion289(bool ro) override { return Convert(289, ro); }
  bool OpenVersion292(bool ro) override { return Convert(292, ro); }
  bool OpenVersion384(bool ro) override { return Convert(384, ro); }
  bool OpenVersion390(bool ro) override { return Convert(390, ro); }
  bool OpenVersion393(bool ro, bool refresh) override { return Convert(393, ro, refresh ? "+refresh" : ""); }

 private:
  // Rewinds first, because a stream handed in by the kernel may stand at any position.
  static std::string ReadText(KNL_File* stream) {
    KNL_String text;
    stream->SetPosition(0);
    stream->ReadString(&text);
    return text.c_str();
  }
  // Reads the structure as the version and answers as told.
  bool Convert(uint16_t version, bool ro, const char* suffix = "") {
    // For version 393 with refresh on a read-only database this gives "V393+refresh(ro)"; for 18
    // on a writable one, "V18".
    std::string name = "V" + std::to_string(version) + suffix + (ro ? "(ro)" : "");
    calls.push_back(name);
    // The opening version is set through a free function, not on this object, and must be in place
    // before OpenStructure, which goes by it: the expected logs show "Read" after the versions up
    // to 390 and "Load" after 393.
    KNL_SetOpeningFormatVersion(version);
    OpenStructure();
    // Put back to the current format so that a structure opened after this conversion is not read
    // as an old one.
    KNL_SetOpeningFormatVersion(KNL_FORMAT_400);
    // The refusal is answered after the structure was read, which is why a refused "V18" is still
    // followed by "Read" in the expected logs.
    return refused.count(name) == 0;
  }
};

using Calls = std::vector<std::string>;

// A property store that records what it is told.
class FakePropertyStore : public KNL_PropertyStore {
 public:
  // Keyed by item and property together, so the same property of two items does not collide.
  std::map<std::pair<uint32_t, int32_t>, int32_t> numbers;
  std::map<std::pair<uint32_t, int32_t>, std::string> texts;
  // What GetStructureCipher answers. ReEncipher does not change it; a test assigns it by hand to
  // play a store whose files now carry the new cipher.
  KNL_EncryptionPtr cipher;
  KNL_EncryptionPtr reOld, reNewEncryptor, reNewDecryptor;
  int reEnciphered = 0;
  int flushes = 0;

  // An unset property reads as 0 and leaves no entry behind, since find is used rather than the
  // inserting index operator.
  int32_t GetPropertyNumber(uint32_t item, int32_t property) override {
    auto it = numbers.find({item, property});
    return it == numbers.end() ? 0 : it->second;
  }
  void SetPropertyNumber(uint32_t item, int32_t property, int32_t value) override {
    numbers[{item, property}] = value;
  }
  KNL_String GetPropertyText(uint32_t item, int32_t property) override {
    auto it = texts.find({item, property});
    return KNL_String(it == texts.end() ? "" : it->second.c_str());
  }
  void SetPropertyText(uint32_t item, int32_t property, const char* text) override {
    texts[{item, property}] = text;
  }
  KNL_EncryptionPtr GetStructureCipher() override { return cipher; }
  // Enciphers nothing. It counts the call and keeps the three ciphers so a test can check which
  // direction of which key was passed.
  void ReEncipher(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                  KNL_EncryptionPtr newDecryptor) override {
    ++reEnciphered;
    reOld = oldDecryptor;
    reNewEncryptor = newEncryptor;
    reNewDecryptor = newDecryptor;
  }
  void Flush() override { ++flushes; }
};

// ---------------------------------------------------------------- fixture

class DataBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cache of 4 MiB (4 << 20 = 4194304 bytes). Create and Open fail with 306 when there is no
    // cache.
    ASSERT_GT(KNL_Cache::Init(4u << 20), 0u);
    InitKernel();
    const char* tmp = std::getenv("TMPDIR");
    hadTmp_ = tmp != nullptr;
    // Copied into a string at once, because the pointer from getenv need not stay valid after the
    // setenv below.
    if (hadTmp_) savedTmp_ = tmp;
    // The temporary folder lies inside the test's own folder but one level down, so Files() never
    // lists what the kernel puts there.
    tmpFolder_ = dir_.Path() / "tmp";
    fs::create_directories(tmpFolder_);
    setenv("TMPDIR", tmpFolder_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", savedTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Extensions are global, so a test that changed one would otherwise rename the files of the
    // tests after it. This runs before the kernel is shut down, and the cache goes last, the
    // reverse of SetUp.
    for (uint32_t role = 0; role < KNL_ROLE_COUNT; ++role) KNL_SetExtension(role, kDefaults[role]);
    ShutdownKernel();
    KNL_Cache::Shutdown();
  }

  std::string P(const std::string& name) const { return dir_.File(name); }
  std::map<std::string, std::string> Files() const { return Snapshot(dir_.Path()); }
  bool TemporaryFolderEmpty() const { return fs::is_empty(tmpFolder_); }

  // A new database of the mode with one table file of the data kind holding
  // a few bytes, closed again.
  void MakeDataBase(const std::string& name, int32_t mode, const char* password = nullptr,
                    bool withBLOB = false, uint32_t byteOrder = 0) {
    RecordingDataBase db;
    db.Create(P(name).c_str(), 8192, mode, byteOrder);
    // The table file is not released afterwards; closing the database drops it together with its
    // user count.
    KNL_DataBaseFile* file = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
    file->Create();
    file->Open();
    file->Write("records", 7);
    file->Close();
    // Asking for the BLOB file is what creates it. In modes without a file of their own for BLOBs
    // this makes no extra file.
    if (withBLOB) db.GetBLOBFile();
    if (password) {
      // A new database has no password, so null is the right old one. ASSERT leaves only this
      // helper on failure; the calling test goes on.
      ASSERT_TRUE(db.SetPassword(nullptr, password));
    }
    db.Close();
  }

  // Indexed by role number in TearDown, so the order must follow the KNL_ROLE values.
  static constexpr const char* kDefaults[4] = {"hdb", "dat", "ind", "blb"};
  TempDir dir_;
  fs::path tmpFolder_;
  bool hadTmp_ = false;
  std::string savedTmp_;
};

// ---------------------------------------------------------------- creation in every mode

struct ModeCase {
  // The mode passed to Create, against the mode that ends up in the headers. They differ for
  // values outside 1 to 8, which are stored as 4.
  int32_t asked;
  uint32_t stored;
  bool dat, ind;  // made at creation
  bool blb;       // made when the BLOB file is first asked for
  // 4096 in the modes that have a separate data file and 8192, the size asked for, in those where
  // the description file also holds the records.
  uint32_t descriptionCluster;
  const char* dataRole;
  const char* indexRole;
  const char* blobRole;
};

// Where a mode has no index or BLOB file of its own, that role falls back to the container of the
// records: mode 2 puts both in "dat", mode 5 puts BLOBs in "hdb". The last three rows show 0, 9
// and -5 all becoming mode 4.
const ModeCase kModes[] = {
    {1, 1, false, false, false, 8192, "hdb", "hdb", "hdb"},
    {2, 2, true, false, false, 4096, "dat", "dat", "dat"},
    {3, 3, true, true, false, 4096, "dat", "ind", "dat"},
    {4, 4, true, true, true, 4096, "dat", "ind", "blb"},
    {5, 5, false, true, false, 8192, "hdb", "ind", "hdb"},
    {6, 6, false, true, true, 8192, "hdb", "ind", "blb"},
    {7, 7, false, false, true, 8192, "hdb", "hdb", "blb"},
    {8, 8, true, false, true, 4096, "dat", "dat", "blb"},
    {0, 4, true, true, true, 4096, "dat", "ind", "blb"},
    {9, 4, true, true, true, 4096, "dat", "ind", "blb"},
    {-5, 4, true, true, true, 4096, "dat", "ind", "blb"},
};

// Creates a database in each mode, checks the object while it is open, then the headers once it is
// closed, and at last opens it again to see the same layout.
TEST_F(DataBaseTest, CreatesTheFilesOfEachMode) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE("mode " + std::to_string(c.asked));
    // Adding 10 keeps the minus sign out of the file name and the names distinct: -5 gives "m5"
    // while 5 gives "m15".
    std::string base = "m" + std::to_string(c.asked + 10);
    auto file = [&](const char* ext) { return P(base + "." + ext); };
    {
      RecordingDataBase db;
      db.Create(P(base).c_str(), 8192, c.asked, 0);
      EXPECT_TRUE(db.IsOpen());
      EXPECT_FALSE(db.IsReadOnly());
      EXPECT_EQ(db.calls, (Calls{"Tables(create)", "Save"}));
      EXPECT_EQ(db.GetMode(), c.stored);
      EXPECT_EQ(db.GetClusterSize(), 8192u);
      EXPECT_EQ(db.GetName(), KNL_String((base + ".hdb").c_str()));
      EXPECT_EQ(RoleOf(db.GetDescriptionFile()), "hdb");
      EXPECT_EQ(RoleOf(db.GetDataFile()), c.dataRole);
      EXPECT_EQ(RoleOf(db.GetIndexFile(false)), c.indexRole);
      // Ready at once when BLOBs share a container that is already open; otherwise not before
      // GetBLOBFile has been called.
      EXPECT_EQ(db.IsBLOBReady(), !c.blb);
      EXPECT_TRUE(Exists(file("hdb")));
      EXPECT_EQ(Exists(file("dat")), c.dat);
      EXPECT_EQ(Exists(file("ind")), c.ind);
      EXPECT_FALSE(Exists(file("blb")));
    }
    Header d = HeaderOf(file("hdb"));
    EXPECT_EQ(d.byteOrder, 2);
    // The low half is the format version, 0x190 = 400, and the high half the schema version, here
    // 1.
    EXPECT_EQ(d.version, 0x00010190u);
    EXPECT_EQ(d.cluster, c.descriptionCluster);
    EXPECT_EQ(d.mode, c.stored);
    // The inner scope has ended, so the destructor has closed the files and the open flag is
    // cleared.
    EXPECT_EQ(d.openFlag, 0u);
    for (const char* ext : {"dat", "ind"}) {
      if (!Exists(file(ext))) continue;
      Header h = HeaderOf(file(ext));
      // The data and index files take the cluster size asked for, even in the modes where the
      // description file uses 4096.
      EXPECT_EQ(h.cluster, 8192u) << ext;
      EXPECT_EQ(h.mode, c.stored) << ext;
      EXPECT_EQ(h.byteOrder, 2) << ext;
    }

    RecordingDataBase db;
    db.Open(P(base).c_str(), nullptr);
    EXPECT_EQ(db.calls, (Calls{"Tables(open)", "Load"}));
    EXPECT_EQ(db.loaded, "the structure");
    EXPECT_EQ(db.GetMode(), c.stored);
    EXPECT_EQ(RoleOf(db.GetDataFile()), c.dataRole);
    EXPECT_EQ(RoleOf(db.GetIndexFile(false)), c.indexRole);
    // This call creates the separate BLOB file in the modes that have one, so the two checks after
    // it depend on it having run.
    EXPECT_EQ(RoleOf(db.GetBLOBFile()), c.blobRole);
    EXPECT_TRUE(db.IsBLOBReady());
    EXPECT_EQ(Exists(file("blb")), c.blb);
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    if (c.blb) {
      Header b = HeaderOf(file("blb"));
      // A BLOB file has its own cluster size of 32768, whatever was passed to Create.
      EXPECT_EQ(b.cluster, 32768u);
      EXPECT_EQ(b.mode, c.stored);
      EXPECT_EQ(b.byteOrder, 2);
    }
  }
}

// With byte order 1 the description file is swapped and the BLOB file stays little-endian. The
// index file follows the request in mode 4 but not in mode 6.
TEST_F(DataBaseTest, ByteOrderIsChosenPerFile) {
  struct Case {
    int32_t mode;
    uint8_t ind;
  };
  for (Case c : {Case{4, 1}, Case{6, 2}}) {
    SCOPED_TRACE(c.mode);
    std::string base = "be" + std::to_string(c.mode);
    {
      RecordingDataBase db;
      db.Create(P(base).c_str(), 8192, c.mode, 1);
      EXPECT_TRUE(db.IsByteSwapped());
      db.GetBLOBFile();
    }
    EXPECT_NE(HeaderOf(P(base + ".hdb")).byteOrder, 2);
    EXPECT_EQ(HeaderOf(P(base + ".hdb")).mode, uint32_t(c.mode));
    // Compares only "is it 2" on both sides, so the exact byte of a swapped file does not matter.
    EXPECT_EQ(HeaderOf(P(base + ".ind")).byteOrder != 2, c.ind != 2);
    EXPECT_EQ(HeaderOf(P(base + ".blb")).byteOrder, 2);
    RecordingDataBase db;
    db.Open(P(base).c_str(), nullptr);
    EXPECT_EQ(db.loaded, "the structure");
    EXPECT_EQ(db.GetMode(), uint32_t(c.mode));
  }
}

// One trailing extension is cut and the lower-case one appended. "Twice.hdb.hdb" therefore has the
// base "Twice.hdb" and lands in "Twice.hdb.hdb", while "Short.hd" becomes "Short.hd.hdb".
TEST_F(DataBaseTest, NamesCutTheDescriptionExtensionInAnyCase) {
  struct Case {
    const char* given;
    const char* base;
  };
  const Case cases[] = {{"Test.HDB", "Test"}, {"Low.hdb", "Low"}, {"Plain", "Plain"},
                        {"Twice.hdb.hdb", "Twice.hdb"}, {"Short.hd", "Short.hd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    {
      RecordingDataBase db;
      db.Create(P(c.given).c_str(), 4096, 4, 0);
      EXPECT_EQ(db.GetName(), KNL_String((std::string(c.base) + ".hdb").c_str()));
      EXPECT_EQ(db.GetPath(), KNL_String(P(std::string(c.base) + ".hdb").c_str()));
    }
    EXPECT_TRUE(Exists(P(std::string(c.base) + ".hdb")));
    EXPECT_TRUE(Exists(P(std::string(c.base) + ".dat")));
    EXPECT_TRUE(Exists(P(std::string(c.base) + ".ind")));
    RecordingDataBase db;
    db.Open(P(c.given).c_str(), nullptr);
    EXPECT_TRUE(db.IsOpen());
  }
  // The file on disk is "Test.hdb". This check needs a file system that tells upper and lower case
  // apart.
  EXPECT_FALSE(Exists(P("Test.HDB")));
  EXPECT_FALSE(Exists(P("Test.HDB.hdb")));
}

// Getters answer empty, zero or null and the calls at the end do nothing, without raising and
// without reaching the object layer. GetTableFile and ChangeStructureKey behave differently on a
// closed database: they raise 327.
TEST_F(DataBaseTest, ClosedDataBaseAnswersDefaults) {
  RecordingDataBase db;
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetName(), KNL_String(""));
  EXPECT_EQ(db.GetPath(), KNL_String(""));
  EXPECT_EQ(db.GetMode(), 0u);
  EXPECT_EQ(db.GetClusterSize(), 0u);
  EXPECT_EQ(db.GetSchemaVersion(), 0u);
  EXPECT_EQ(db.GetDescriptionFile(), nullptr);
  EXPECT_EQ(db.GetBLOBFile(), nullptr);
  EXPECT_EQ(db.GetIndexFile(true), nullptr);
  EXPECT_FALSE(db.CheckPassword(nullptr));
  EXPECT_FALSE(db.SetPassword(nullptr, "x"));
  db.SetSchemaVersion(3);
  db.Flush();
  db.Compact();
  db.Close();
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(DataBaseTest, CreatingAgainClosesTheFirstSet) {
  RecordingDataBase db;
  db.Create(P("first").c_str(), 4096, 3, 0);
  db.Create(P("second").c_str(), 4096, 3, 0);
  EXPECT_EQ(db.GetName(), KNL_String("second.hdb"));
  RecordingDataBase other;
  other.Open(P("first").c_str(), nullptr);  // the first set is no longer held
  EXPECT_TRUE(other.IsOpen());
  // The second set is still held by db, so another open of it ends in a sharing error, 32. The
  // open of "first" above succeeds because the second Create let go of it.
  EXPECT_EQ(ErrorCodeOf([&] { RecordingDataBase third; third.Open(P("second").c_str(), nullptr); }), 32);
}

TEST_F(DataBaseTest, CreateOverADataBaseInUseIsRefused) {
  MakeDataBase("busy", 4, nullptr, true);
  RecordingDataBase holder;
  holder.Open(P("busy").c_str(), nullptr);
  holder.GetBLOBFile();
  // Taken after the holder has opened the set, because opening can itself change a header. The
  // comparison then shows that the refused Create touched none of the files, the BLOB file
  // included.
  auto before = Files();
  RecordingDataBase other;
  EXPECT_EQ(ErrorCodeOf([&] { other.Create(P("busy").c_str(), 4096, 4, 0); }), 32);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(holder.IsOpen());
}

TEST_F(DataBaseTest, FlushWritesPendingBytes) {
  RecordingDataBase db;
  db.Create(P("flush").c_str(), 4096, 3, 0);
  KNL_DataBaseFile* file = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
  file->Create();
  file->Open();
  file->Write("pending marker", 14);
  // Proves the bytes are still only in the cache; without this the check after Flush would show
  // nothing.
  EXPECT_EQ(ReadBytes(P("flush.dat")).find("pending marker"), std::string::npos);
  db.Flush();
  EXPECT_NE(ReadBytes(P("flush.dat")).find("pending marker"), std::string::npos);
  file->Close();
}

// ---------------------------------------------------------------- extensions

TEST_F(DataBaseTest, RefusesExtensionsThatLeaveTheFolder) {
  // The text with an embedded zero needs its explicit length of 3, or it would be cut to "a". 31
  // characters is one more than allowed; 30 are accepted below.
  const std::string refused[] = {"a/b", "a\\b", "..", "x..y", std::string("a\0b", 3),
                                 std::string(31, 'e')};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorCodeOf([&] { KNL_SetExtension(KNL_ROLE_DATA, text.data(), uint32_t(text.size())); }), 310);
    // A refused call leaves the former extension in place. The getter returns it with the leading
    // dot, though it is set without one.
    EXPECT_STREQ(KNL_GetExtension(KNL_ROLE_DATA), ".dat");
  }
  EXPECT_EQ(ErrorCodeOf([] { KNL_SetExtension(KNL_ROLE_DATA, nullptr); }), 310);
  EXPECT_EQ(ErrorCodeOf([] { KNL_SetExtension(KNL_ROLE_COUNT, "x"); }), 310);
  KNL_SetExtension(KNL_ROLE_INDEX, std::string(30, 'i').c_str());
  EXPECT_EQ(std::string(KNL_GetExtension(KNL_ROLE_INDEX)), "." + std::string(30, 'i'));
  // A single dot inside is accepted; two in a row are refused.
  KNL_SetExtension(KNL_ROLE_BLOB, "b.lob");
  EXPECT_STREQ(KNL_GetExtension(KNL_ROLE_BLOB), ".b.lob");
}

// The name is cut by the extension set at that moment, in any case: with "xdb" set, "Ext.XDB"
// gives the base "Ext".
TEST_F(DataBaseTest, FilesTakeTheSetExtensions) {
  KNL_SetExtension(KNL_ROLE_DESCRIPTION, "xdb");
  KNL_SetExtension(KNL_ROLE_DATA, "xdt");
  KNL_SetExtension(KNL_ROLE_INDEX, "xix");
  KNL_SetExtension(KNL_ROLE_BLOB, "xbl");
  {
    RecordingDataBase db;
    db.Create(P("Ext.XDB").c_str(), 4096, 4, 0);
    db.GetBLOBFile();
  }
  for (const char* ext : {"xdb", "xdt", "xix", "xbl"}) EXPECT_TRUE(Exists(P(std::string("Ext.") + ext))) << ext;
  EXPECT_FALSE(Exists(P("Ext.hdb")));
}

// In mode 4 the description and data files would both be "Same.hdb". The clash has to be found
// before anything is created, so the folder stays empty.
TEST_F(DataBaseTest, RoleExtensionsThatCoincideAreRefused) {
  KNL_SetExtension(KNL_ROLE_DATA, "hdb");
  RecordingDataBase db;
  EXPECT_EQ(ErrorCodeOf([&] { db.Create(P("Same").c_str(), 4096, 4, 0); }), 310);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(Files().empty());
  // Mode 1 keeps everything in the description file: no clash.
  db.Create(P("Same").c_str(), 4096, 1, 0);
  EXPECT_TRUE(db.IsOpen());
}

// ---------------------------------------------------------------- passwords

TEST(PasswordHash, WordsIgnoreBlanksAndTabs) {
  auto words = [](const char* p) {
    // Starts from 1 so that a result of 0 proves the function wrote it.
    uint32_t a = 1, b = 1;
    PasswordHash(p, &a, &b);
    return std::pair<uint32_t, uint32_t>(a, b);
  };
  EXPECT_EQ(words(nullptr), std::make_pair(0u, 0u));
  EXPECT_EQ(words(""), std::make_pair(0u, 0u));
  EXPECT_EQ(words(" \t "), std::make_pair(0u, 0u));
  EXPECT_EQ(words("se cr\tet"), words("secret"));
  EXPECT_EQ(words("secret"), words("secret"));
  EXPECT_NE(words("secret"), words("Secret"));
  EXPECT_NE(words("ab"), words("ba"));
  // Two zero words stand for "no password" in a header, so a real password must not hash to them.
  EXPECT_NE(words("a"), std::make_pair(0u, 0u));
  // The bytes 0xFF and 0xFE are negative where char is signed; the words must stay within 31 bits
  // for them too.
  for (const char* p : {"a", "secret", "\xFF\xFE", "a much longer password than most people use"}) {
    auto w = words(p);
    EXPECT_LT(w.first, 0x80000000u) << p;
    EXPECT_LT(w.second, 0x80000000u) << p;
  }
}

// The password words are stored in the description, data and BLOB headers. A wrong password raises
// 325 before any hook is called or any byte is written.
TEST_F(DataBaseTest, PasswordGuardsTheOpen) {
  MakeDataBase("pw", 4, "secret", true);
  uint32_t w1 = 0, w2 = 0;
  PasswordHash("secret", &w1, &w2);
  for (const char* ext : {"hdb", "dat", "blb"}) {
    Header h = HeaderOf(P(std::string("pw.") + ext));
    EXPECT_EQ(h.password1, w1) << ext;
    EXPECT_EQ(h.password2, w2) << ext;
  }
  // SetPassword leaves the index header alone. An index file that is made again on opening does
  // carry the words.
  EXPECT_EQ(HeaderOf(P("pw.ind")).password1, 0u);

  auto before = Files();
  for (const char* wrong : {"wrong", "", "secre", "Secret"}) {
    SCOPED_TRACE(wrong);
    RecordingDataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(P("pw").c_str(), wrong); }), 325);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(db.calls.empty());
    EXPECT_EQ(Files(), before);
  }
  RecordingDataBase none;
  EXPECT_EQ(ErrorCodeOf([&] { none.Open(P("pw").c_str(), nullptr); }), 325);
  EXPECT_EQ(Files(), before);

  RecordingDataBase db;
  // Opens because blanks and tabs do not count in the hash; this is the same password as "secret".
  db.Open(P("pw").c_str(), " se cret\t");
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(db.CheckPassword("secret"));
  EXPECT_FALSE(db.CheckPassword(nullptr));
}

// Spoils the second password word in one file at a time. A mismatch in the description, data or
// BLOB file refuses the open, while the index file's word is not compared.
TEST_F(DataBaseTest, EveryHeaderButTheIndexCarriesThePassword) {
  struct Case {
    const char* ext;
    bool opens;
  };
  int n = 0;
  for (Case c : {Case{"hdb", false}, Case{"dat", false}, Case{"blb", false}, Case{"ind", true}}) {
    SCOPED_TRACE(c.ext);
    std::string name = "words" + std::to_string(n++);
    MakeDataBase(name, 4, "pw", true);
    PatchU32(P(name + "." + c.ext), 32, 12345);
    auto before = Files();
    RecordingDataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(P(name).c_str(), "pw"); }), c.opens ? 0 : 325);
    if (!c.opens) {
      EXPECT_EQ(Files(), before);
      continue;
    }
    // The BLOB file is checked on disk while it is only named.
    EXPECT_FALSE(db.IsBLOBReady());
    // Reached only for the index case, where the open succeeded. Patching the BLOB file underneath
    // the open database changes the answer, so its header is read again from disk at each check.
    EXPECT_TRUE(db.CheckPassword("pw"));
    PatchU32(P(name + ".blb"), 28, 12345);
    EXPECT_FALSE(db.CheckPassword("pw"));
  }
}

// The password has to be compared before anything that follows from the open flags, such as
// clearing them, or a refused open would alter the files.
TEST_F(DataBaseTest, WrongPasswordChangesNothingAfterAnUncleanEnd) {
  MakeDataBase("unclean", 4, "secret", true);
  // A program that ended without closing left the open flags set.
  for (const char* ext : {"hdb", "dat", "ind", "blb"}) PatchU32(P(std::string("unclean.") + ext), 36, 1);
  auto before = Files();
  RecordingDataBase db;
  EXPECT_EQ(ErrorCodeOf([&] { db.Open(P("unclean").c_str(), "wrong"); }), 325);
  EXPECT_EQ(Files(), before);
}

// Null, an empty text and blanks all hash to two zero words and so match a header without a
// password. The reverse holds as well: a database without a password refuses a real one.
TEST_F(DataBaseTest, EmptyPasswordOpensWithoutOne) {
  MakeDataBase("open", 3);
  for (const char* p : {static_cast<const char*>(nullptr), "", "  \t"}) {
    RecordingDataBase db;
    db.Open(P("open").c_str(), p);
    EXPECT_TRUE(db.IsOpen());
  }
  RecordingDataBase db;
  EXPECT_EQ(ErrorCodeOf([&] { db.Open(P("open").c_str(), "something"); }), 325);
}

TEST_F(DataBaseTest, SetPasswordNeedsTheOldOne) {
  MakeDataBase("change", 4, "old", true);
  RecordingDataBase db;
  db.Open(P("change").c_str(), "old");
  // Writes out what opening left pending, so the snapshot is not changed later by a write that has
  // nothing to do with SetPassword.
  db.Flush();
  auto before = Files();
  EXPECT_FALSE(db.SetPassword("wrong", "new"));
  EXPECT_FALSE(db.SetPassword(nullptr, "new"));
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(db.CheckPassword("old"));

  EXPECT_TRUE(db.SetPassword("old", "new"));
  EXPECT_TRUE(db.CheckPassword("new"));
  db.Close();
  // The same object is used for the failed open and the one after it; a refused password leaves it
  // closed and ready for another try.
  EXPECT_EQ(ErrorCodeOf([&] { db.Open(P("change").c_str(), "old"); }), 325);
  db.Open(P("change").c_str(), "new");

  // An empty new password takes the protection off: the words go back to zero and the database
  // opens with null.
  EXPECT_TRUE(db.SetPassword("new", ""));
  db.Close();
  for (const char* ext : {"hdb", "dat", "blb"}) {
    Header h = HeaderOf(P(std::string("change.") + ext));
    EXPECT_EQ(h.password1, 0u) << ext;
    EXPECT_EQ(h.password2, 0u) << ext;
  }
  db.Open(P("change").c_str(), nullptr);
  EXPECT_TRUE(db.IsOpen());
}

// Runs over the four modes with a BLOB file of their own. The password is set while that file does
// not exist, so it must be copied into the header on creation, or the next open with the password
// would fail with 325.
TEST_F(DataBaseTest, ContainersMadeLaterTakeThePassword) {
  for (int32_t mode : {4, 6, 7, 8}) {
    SCOPED_TRACE(mode);
    std::string name = "later" + std::to_string(mode);
    {
      RecordingDataBase db;
      db.Create(P(name).c_str(), 4096, mode, 0);
      ASSERT_TRUE(db.SetPassword(nullptr, "pw"));
      ASSERT_FALSE(Exists(P(name + ".blb")));
      db.GetBLOBFile();
    }
    uint32_t w1 = 0, w2 = 0;
    PasswordHash("pw", &w1, &w2);
    EXPECT_EQ(HeaderOf(P(name + ".blb")).password1, w1);
    EXPECT_EQ(HeaderOf(P(name + ".blb")).password2, w2);
    RecordingDataBase db;
    db.Open(P(name).c_str(), "pw");
    EXPECT_TRUE(db.IsOpen());
  }
}

// The BLOB file exists but has only been named. SetPassword must still write its header, since
// opening compares that file too.
TEST_F(DataBaseTest, SetPasswordReachesABLOBFileNotYetOpened) {
  MakeDataBase("blobpw", 4, nullptr, true);
  {
    RecordingDataBase db;
    db.Open(P("blobpw").c_str(), nullptr);
    EXPECT_FALSE(db.IsBLOBReady());
    ASSERT_TRUE(db.SetPassword(nullptr, "pw"));
  }
  uint32_t w1 = 0, w2 = 0;
  PasswordHash("pw", &w1, &w2);
  EXPECT_EQ(HeaderOf(P("blobpw.blb")).password1, w1);
  RecordingDataBase db;
  db.Open(P("blobpw").c_str(), "pw");
  EXPECT_TRUE(db.IsOpen());
}

// A BLOB file left from an older database of the same name still carries its password, which would
// make the new database refuse to open. Create therefore removes it at once, not when a new one is
// needed.
TEST_F(DataBaseTest, CreateRemovesAStaleBLOBFile) {
  MakeDataBase("stale", 4, "pw", true);
  ASSERT_TRUE(Exists(P("stale.blb")));
  {
    RecordingDataBase db;
    db.Create(P("stale").c_str(), 4096, 4, 0);
    EXPECT_FALSE(Exists(P("stale.blb")));
    db.GetBLOBFile();
  }
  RecordingDataBase db;
  db.Open(P("stale").c_str(), nullptr);  // the new BLOB file carries no password
  EXPECT_TRUE(db.IsOpen());
}

// ---------------------------------------------------------------- missing files

TEST_F(DataBaseTest, MissingDataFileIsAnError) {
  for (int32_t mode : {2, 3, 4, 8}) {
    SCOPED_TRACE(mode);
    std::string name = "nodata" + std::to_string(mode);
    MakeDataBase(name, mode);
    fs::remove(P(name + ".dat"));
    auto before = Files();
    RecordingDataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(P(name).c_str(), nullptr); }), 322);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Files(), before);
  }
}

// An index can be built again from the records, so a missing file is replaced during Open rather
// than reported.
TEST_F(DataBaseTest, MissingIndexFileIsMadeAgain) {
  struct Case {
    int32_t mode;
    uint32_t byteOrder;
    // The mode written into the new index header. Modes 3 and 4 keep their own; 5 and 6 get 3.
    uint32_t headerMode;
    bool littleEndian;
  };
  const Case cases[] = {{3, 0, 3, true}, {4, 0, 4, true}, {5, 0, 3, true},
                        {6, 0, 3, true}, {4, 1, 4, false}, {6, 1, 3, true}};
  uint32_t w1 = 0, w2 = 0;
  PasswordHash("pw", &w1, &w2);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.byteOrder));
    std::string name = "noindex" + std::to_string(n++);
    MakeDataBase(name, c.mode, "pw", false, c.byteOrder);
    fs::remove(P(name + ".ind"));
    {
      RecordingDataBase db;
      db.Open(P(name).c_str(), "pw");
      EXPECT_TRUE(Exists(P(name + ".ind")));
      EXPECT_EQ(RoleOf(db.GetIndexFile(true)), "ind");
    }
    Header h = HeaderOf(P(name + ".ind"));
    // The replacement uses clusters of 32768, not the 8192 the database was created with.
    EXPECT_EQ(h.cluster, 32768u);
    EXPECT_EQ(h.mode, c.headerMode);
    EXPECT_EQ(h.byteOrder == 2, c.littleEndian);
    EXPECT_EQ(h.password1, w1);
    EXPECT_EQ(h.password2, w2);
    RecordingDataBase db;
    db.Open(P(name).c_str(), "pw");
    EXPECT_TRUE(db.IsOpen());
  }
}

// ---------------------------------------------------------------- read-only databases

TEST_F(DataBaseTest, ReadOnlyFileMakesTheDataBaseReadOnly) {
  struct Case {
    const char* ext;
    bool readOnly;
  };
  int n = 0;
  for (Case c : {Case{"hdb", true}, Case{"dat", true}, Case{"blb", true}, Case{"ind", false}}) {
    SCOPED_TRACE(c.ext);
    std::string name = "ro" + std::to_string(n++);
    MakeDataBase(name, 4, nullptr, true);
    MakeReadOnly(P(name + "." + c.ext));
    RecordingDataBase db;
    db.Open(P(name).c_str(), nullptr);
    EXPECT_EQ(db.IsReadOnly(), c.readOnly);
  }
}

// Indexes for a read-only database go into a container in the temporary folder, made on the first
// GetIndexFile(true) and removed on Close. The original files must be byte for byte the same
// afterwards.
TEST_F(DataBaseTest, ReadOnlyDataBaseBuildsIndexesInATemporaryContainer) {
  MakeDataBase("ro", 4, "pw", true);
  for (const char* ext : {"hdb", "dat", "ind", "blb"}) MakeReadOnly(P(std::string("ro.") + ext));
  auto before = Files();
  {
    RecordingDataBase db;
    db.Open(P("ro").c_str(), "pw");
    EXPECT_TRUE(db.IsReadOnly());
    EXPECT_EQ(db.calls, (Calls{"Tables(open)", "Load"}));
    // With false the caller gets the stored index file and no temporary container comes into
    // being; the next check confirms that.
    EXPECT_EQ(RoleOf(db.GetIndexFile(false)), "ind");
    EXPECT_EQ(db.GetTemporaryIndexFile(), nullptr);
    KNL_DataFile* temporary = db.GetIndexFile(true);
    ASSERT_NE(temporary, nullptr);
    EXPECT_EQ(db.GetTemporaryIndexFile(), temporary);
    EXPECT_EQ(db.GetIndexFile(true), temporary);  // made once
    fs::path path(temporary->GetPath().c_str());
    EXPECT_EQ(path.parent_path(), tmpFolder_);
    EXPECT_EQ(path.filename().string().substr(0, 3), "hol");
    EXPECT_EQ(temporary->GetHeader().byteOrder, 2);
    EXPECT_EQ(temporary->GetClusterSize(), 32768u);
    EXPECT_EQ(temporary->GetMode(), 4u);

    // An index and a temporary table are built there.
    KNL_FileStream index(temporary, 5, (1u << 16) | 5);
    index.Create();
    index.Open();
    index.Write("keys", 4);
    index.Close();
    KNL_DataBaseFile* table = db.GetTableFile(9, KNL_TABLE_KIND_TEMPORARY);
    EXPECT_EQ(table->GetHost(), temporary);

    // Two ways of refusing a change: SetSchemaVersion and ChangeStructureKey raise 5, while
    // SetPassword answers false. Flush and Compact below must pass without an error and without
    // writing.
    EXPECT_EQ(ErrorCodeOf([&] { db.SetSchemaVersion(7); }), 5);
    EXPECT_FALSE(db.SetPassword("pw", "other"));
    EXPECT_EQ(ErrorCodeOf([&] { db.ChangeStructureKey(nullptr, nullptr); }), 5);
    db.Flush();
    db.Compact();
    db.Close();
  }
  EXPECT_TRUE(TemporaryFolderEmpty());
  EXPECT_EQ(Files(), before);
}

TEST_F(DataBaseTest, ReadOnlyDataBaseWithoutIndexFileUsesTheTemporaryContainer) {
  MakeDataBase("roi", 3);
  fs::remove(P("roi.ind"));
  MakeReadOnly(P("roi.hdb"));
  MakeReadOnly(P("roi.dat"));
  auto before = Files();
  {
    RecordingDataBase db;
    db.Open(P("roi").c_str(), nullptr);
    EXPECT_TRUE(db.IsReadOnly());
    // With no stored index file to fall back on, the temporary container is returned even when it
    // was not asked for with true.
    KNL_DataFile* index = db.GetIndexFile(false);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index, db.GetTemporaryIndexFile());
    EXPECT_EQ(db.GetIndexFile(true), index);
    EXPECT_FALSE(TemporaryFolderEmpty());
  }
  EXPECT_TRUE(TemporaryFolderEmpty());
  EXPECT_EQ(Files(), before);
}

// The BLOB container is named but never created. Asking for it opened raises 5, and the failure
// leaves the same closed container object in place.
TEST_F(DataBaseTest, ReadOnlyDataBaseMakesNoBLOBFile) {
  MakeDataBase("rob", 4);
  for (const char* ext : {"hdb", "dat", "ind"}) MakeReadOnly(P(std::string("rob.") + ext));
  auto before = Files();
  {
    RecordingDataBase db;
    db.Open(P("rob").c_str(), nullptr);
    EXPECT_TRUE(db.IsReadOnly());
    KNL_DataFile* named = db.GetBLOBContainer();
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(RoleOf(named), "blb");
    EXPECT_FALSE(named->IsOpen());
    EXPECT_EQ(ErrorCodeOf([&] { db.GetBLOBFile(); }), 5);
    EXPECT_FALSE(db.IsBLOBReady());
    EXPECT_EQ(db.GetBLOBContainer(), named);
  }
  EXPECT_FALSE(Exists(P("rob.blb")));
  EXPECT_EQ(Files(), before);
}

// ---------------------------------------------------------------- format versions

struct FormatCase {
  uint16_t version;
  Calls calls;  // after "Tables(open)"
};

// Old formats are converted in a chain. 1 goes through 18 to 289, and 390 goes on to 393 without
// the refresh that a file stored as 393 gets. 289, 292 and 384 stop after their own step.
TEST_F(DataBaseTest, OpenDispatchesOnTheFormatVersion) {
  const FormatCase cases[] = {
      {400, {"Load"}},
      {393, {"V393+refresh", "Load"}},
      {390, {"V390", "Read", "V393", "Load"}},
      {384, {"V384", "Read"}},
      {292, {"V292", "Read"}},
      {289, {"V289", "Read"}},
      {18, {"V18", "Read", "V289", "Read"}},
      {1, {"V1", "Read", "V18", "Read", "V289", "Read"}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.version);
    std::string name = "f" + std::to_string(c.version);
    // Mode 1 keeps everything in one file, so a single header has to be set to the old format.
    MakeDataBase(name, 1);
    SetStoredFormat(P(name + ".hdb"), c.version);
    RecordingDataBase db;
    db.Open(P(name).c_str(), nullptr);
    Calls expected{"Tables(open)"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(db.calls, expected);
    EXPECT_EQ(db.loaded, "the structure");
    // Opening converts the structure but still reports the stored format; it becomes 400 when the
    // schema version is set.
    EXPECT_EQ(db.GetFormatVersion(), c.version);
  }
}

// A format newer than 400 gives 320 and an unknown older one 321. A conversion that answers false
// also gives 321 and ends the chain: refusing "V18" from version 1 means 289 is never tried.
TEST_F(DataBaseTest, UnknownFormatOrRefusedConversionFails) {
  struct Case {
    uint16_t version;
    const char* refused;
    int32_t code;
    Calls calls;
  };
  const Case cases[] = {
      {2, "", 321, {}},
      {200, "", 321, {}},
      {391, "", 321, {}},
      {399, "", 321, {}},
      {401, "", 320, {}},
      {18, "V18", 321, {"V18", "Read"}},
      {1, "V18", 321, {"V1", "Read", "V18", "Read"}},
      {390, "V390", 321, {"V390", "Read"}},
      {390, "V393", 321, {"V390", "Read", "V393", "Load"}},
      {289, "V289", 321, {"V289", "Read"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.refused);
    std::string name = "u" + std::to_string(n++);
    MakeDataBase(name, 1);
    SetStoredFormat(P(name + ".hdb"), c.version);
    RecordingDataBase db;
    if (*c.refused) db.refused.insert(c.refused);
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(P(name).c_str(), nullptr); }), c.code);
    EXPECT_FALSE(db.IsOpen());
    // 320 is raised before the system tables are made, 321 after, so the expected log starts
    // differently.
    Calls expected = c.code == 320 ? Calls{} : Calls{"Tables(open)"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(db.calls, expected);
  }
}

// The "(ro)" suffix shows that the flag reached the conversion, and the snapshot that the old file
// was not upgraded in place.
TEST_F(DataBaseTest, ConversionsAreToldTheDataBaseIsReadOnly) {
  MakeDataBase("f393ro", 1);
  SetStoredFormat(P("f393ro.hdb"), 393);
  MakeReadOnly(P("f393ro.hdb"));
  auto before = Files();
  {
    RecordingDataBase db;
    db.Open(P("f393ro").c_str(), nullptr);
    EXPECT_EQ(db.calls, (Calls{"Tables(open)", "V393+refresh(ro)", "Load"}));
  }
  EXPECT_EQ(Files(), before);
}

TEST_F(DataBaseTest, SchemaVersionIsWrittenIntoEveryHeader) {
  MakeDataBase("schema", 4, nullptr, true);
  for (const char* ext : {"hdb", "dat", "ind", "blb"}) SetStoredFormat(P(std::string("schema.") + ext), 393);
  {
    RecordingDataBase db;
    db.Open(P("schema").c_str(), nullptr);
    EXPECT_EQ(db.GetFormatVersion(), 393u);
    EXPECT_EQ(db.GetSchemaVersion(), 1u);
    // Setting the schema version also lifts the format from 393 to 400, which is why the next open
    // runs no conversion.
    db.SetSchemaVersion(7);
    EXPECT_EQ(db.GetSchemaVersion(), 7u);
    EXPECT_EQ(db.GetFormatVersion(), 400u);
  }
  for (const char* ext : {"hdb", "dat", "ind", "blb"}) {
    // 7 in the high half and 0x190 = 400 in the low half. The BLOB header has it too, although
    // this test never asks for the BLOB file.
    EXPECT_EQ(HeaderOf(P(std::string("schema.") + ext)).version, 0x00070190u) << ext;
  }
  RecordingDataBase db;
  db.Open(P("schema").c_str(), nullptr);
  EXPECT_EQ(db.calls, (Calls{"Tables(open)", "Load"}));
  EXPECT_EQ(db.GetSchemaVersion(), 7u);
}

// ---------------------------------------------------------------- table files

TEST_F(DataBaseTest, TableFilesAreSharedAndCounted) {
  RecordingDataBase db;
  EXPECT_EQ(ErrorCodeOf([&] { db.GetTableFile(1, KNL_TABLE_KIND_DATA); }), 327);
  // The kind is checked before the open state: 99 gives 308 even on a closed database, while a
  // valid kind gives 327.
  EXPECT_EQ(ErrorCodeOf([&] { db.GetTableFile(1, 99); }), 308);
  db.Create(P("tables").c_str(), 4096, 4, 0);

  KNL_DataBaseFile* a = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
  // A second request returns the same object and raises its user count, so each request needs its
  // own release.
  KNL_DataBaseFile* b = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->GetUserCount(), 2u);
  EXPECT_EQ(a->GetDataBase(), &db);
  EXPECT_EQ(a->GetHost(), db.GetDataFile());
  KNL_DataBaseFile* description = db.GetTableFile(5, KNL_TABLE_KIND_DESCRIPTION);
  EXPECT_NE(description, a);
  EXPECT_EQ(description->GetHost(), db.GetDescriptionFile());
  KNL_DataBaseFile* temporary = db.GetTableFile(5, KNL_TABLE_KIND_TEMPORARY);
  EXPECT_EQ(temporary->GetHost(), db.GetIndexFile(true));
  EXPECT_EQ(temporary->GetSecondID(), 0xFFFFFFFDu);
  EXPECT_NE(db.GetTableFile(6, KNL_TABLE_KIND_DATA), a);
  EXPECT_EQ(ErrorCodeOf([&] { db.GetTableFile(5, 99); }), 308);
  // Three kinds for table 5 and one for table 6. The second request for the same file and the
  // refused kind 99 add nothing.
  EXPECT_EQ(db.GetTableFileCount(), 4u);

  // a and b are the same object. The first release brings its count from 2 to 1, the second
  // removes it from the list, and neither pointer is used after that.
  db.ReleaseTableFile(a);
  EXPECT_EQ(db.GetTableFileCount(), 4u);
  EXPECT_EQ(b->GetUserCount(), 1u);
  db.ReleaseTableFile(b);
  EXPECT_EQ(db.GetTableFileCount(), 3u);
  db.ReleaseTableFile(nullptr);
  EXPECT_EQ(db.GetTableFileCount(), 3u);

  KNL_DataBaseFile* records = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
  EXPECT_EQ(records->GetUserCount(), 1u);
  records->Create();
  records->Open();
  records->Write("twelve bytes", 12);
  records->Close();
  db.Close();
  EXPECT_EQ(db.GetTableFileCount(), 0u);

  db.Open(P("tables").c_str(), nullptr);
  KNL_DataBaseFile* again = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
  again->Open();
  // One byte more than is read and filled with zeros, so the text is terminated for the
  // comparison.
  char text[13] = {};
  again->Read(text, 12);
  again->Close();
  EXPECT_STREQ(text, "twelve bytes");
  KNL_FileStream inDescription(db.GetDescriptionFile(), 5, KNL_TABLE_KIND_DATA);
  // The same two identifiers looked up in the description file find nothing, which proves the
  // records went to the data file.
  EXPECT_FALSE(inDescription.Exists());
}

TEST_F(DataBaseTest, CompactShortensTheDataFile) {
  RecordingDataBase db;
  db.Create(P("compact").c_str(), 4096, 3, 0);
  std::string bytes(20000, 'x');
  for (uint32_t id = 1; id <= 5; ++id) {
    KNL_DataBaseFile* f = db.GetTableFile(id, KNL_TABLE_KIND_DATA);
    f->Create();
    f->Open();
    // The first byte tells the five contents apart: table 1 starts with '1', table 5 with '5'.
    bytes[0] = char('0' + id);
    f->Write(bytes.data(), uint32_t(bytes.size()));
    f->Close();
  }
  // Brings the file on disk to its full size, about 100000 bytes of records, so that the later
  // comparison is a fair one.
  db.Flush();
  uint64_t full = fs::file_size(P("compact.dat"));
  for (uint32_t id = 1; id <= 4; ++id) {
    KNL_DataBaseFile* f = db.GetTableFile(id, KNL_TABLE_KIND_DATA);
    f->Delete();
    // Released twice because this loop's request is the second one; the first loop never released
    // its own.
    db.ReleaseTableFile(f);
    db.ReleaseTableFile(f);
  }
  db.Compact();
  db.Close();
  EXPECT_LT(fs::file_size(P("compact.dat")), full);
  db.Open(P("compact").c_str(), nullptr);
  KNL_DataBaseFile* last = db.GetTableFile(5, KNL_TABLE_KIND_DATA);
  last->Open();
  std::string back(bytes.size(), '\0');
  last->Read(back.data(), uint32_t(back.size()));
  // Table 5 lies behind the four deleted ones, so shortening the file is likely to have moved it.
  // Reading it back checks that its content survived.
  EXPECT_EQ(back[0], '5');
  EXPECT_EQ(back.substr(1), bytes.substr(1));
}

// ---------------------------------------------------------------- encryption keys

struct Keys {
  KNL_EncryptionKey one{"first key", 9};
  KNL_EncryptionKey two{"second key", 10};
  KNL_EncryptionKey empty{"", 0};
};

// Builds a cipher from the key and compares. Direction 0 is the encryptor and 1 the decryptor. A
// null cipher never matches, whatever the key.
bool SameCipher(const KNL_EncryptionPtr& a, const KNL_EncryptionKey& key, int32_t direction) {
  KNL_EncryptionPtr b = MakeCipher(KNL_CIPHER_BLOWFISH, &key, direction);
  return a && a->IsEqual(b);
}

// The header flag alone is enough to refuse an open without the key, with 328, before any hook is
// called. The key must therefore be set on the object before Open.
TEST_F(DataBaseTest, EncipheredStructureNeedsItsKey) {
  Keys keys;
  MakeDataBase("skey", 4);
  {
    RecordingDataBase db;
    db.Open(P("skey").c_str(), nullptr);
    EXPECT_FALSE(db.IsStructureEncrypted());
    db.ChangeStructureKey(nullptr, &keys.one);
    EXPECT_TRUE(db.IsStructureEncrypted());
    EXPECT_TRUE(SameCipher(db.GetStructureEncryptor(), keys.one, 0));
  }
  EXPECT_EQ(HeaderOf(P("skey.hdb")).structureFlag, 1u);
  auto before = Files();
  {
    RecordingDataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(P("skey").c_str(), nullptr); }), 328);
    EXPECT_TRUE(db.calls.empty());
  }
  EXPECT_EQ(Files(), before);

  RecordingDataBase db;
  db.SetStructureKey(&keys.one);
  db.Open(P("skey").c_str(), nullptr);
  // A change needs the right old key; a wrong one and a missing one both raise 328 and leave the
  // structure enciphered as it was.
  EXPECT_EQ(ErrorCodeOf([&] { db.ChangeStructureKey(&keys.two, nullptr); }), 328);
  EXPECT_EQ(ErrorCodeOf([&] { db.ChangeStructureKey(nullptr, nullptr); }), 328);
  EXPECT_TRUE(db.IsStructureEncrypted());
  db.ChangeStructureKey(&keys.one, &keys.empty);  // a key of no bytes counts as none
  EXPECT_FALSE(db.IsStructureEncrypted());
  EXPECT_FALSE(db.GetStructureEncryptor());
  db.Close();
  EXPECT_EQ(HeaderOf(P("skey.hdb")).structureFlag, 0u);
  RecordingDataBase plain;
  plain.Open(P("skey").c_str(), nullptr);
  EXPECT_TRUE(plain.IsOpen());
  EXPECT_EQ(ErrorCodeOf([] { RecordingDataBase closed; closed.ChangeStructureKey(nullptr, nullptr); }), 327);
}

TEST_F(DataBaseTest, StructureKeyChangeGoesThroughThePropertyStore) {
  Keys keys;
  // Declared before db so that it outlives it, since the database is given only its address.
  FakePropertyStore store;
  RecordingDataBase db;
  db.Create(P("store").c_str(), 4096, 4, 0);
  db.SetPropertyStore(&store, 17);

  db.ChangeStructureKey(nullptr, &keys.one);
  EXPECT_EQ(store.reEnciphered, 1);
  // There was no key before, so there is nothing to decipher with and the old decryptor is null.
  EXPECT_FALSE(store.reOld);
  EXPECT_TRUE(SameCipher(store.reNewEncryptor, keys.one, 0));
  EXPECT_TRUE(SameCipher(store.reNewDecryptor, keys.one, 1));
  EXPECT_EQ(store.GetPropertyNumber(17, KNL_PROP_STRUCTURE_ENCRYPTED), 1);
  EXPECT_EQ(store.flushes, 1);

  // The store records the cipher its files are now enciphered with.
  store.cipher = store.reNewEncryptor;
  // The wrong old key is refused before the store is touched: the count stays at 1 and the
  // database keeps its present encryptor.
  EXPECT_EQ(ErrorCodeOf([&] { db.ChangeStructureKey(&keys.two, &keys.one); }), 328);
  EXPECT_EQ(store.reEnciphered, 1);
  EXPECT_TRUE(SameCipher(db.GetStructureEncryptor(), keys.one, 0));

  db.ChangeStructureKey(&keys.one, &keys.two);
  EXPECT_EQ(store.reEnciphered, 2);
  // The old key's decryptor reads the store; its encryptor would not.
  EXPECT_TRUE(SameCipher(store.reOld, keys.one, 1));
  EXPECT_FALSE(SameCipher(store.reOld, keys.one, 0));
  EXPECT_TRUE(SameCipher(store.reNewEncryptor, keys.two, 0));
  EXPECT_TRUE(SameCipher(db.GetStructureDecryptor(), keys.two, 1));

  store.cipher = store.reNewEncryptor;
  db.ChangeStructureKey(&keys.two, nullptr);
  EXPECT_TRUE(SameCipher(store.reOld, keys.two, 1));
  // Removing the key passes a null encryptor, meaning the store is written plain, and the property
  // goes back to 0.
  EXPECT_FALSE(store.reNewEncryptor);
  EXPECT_EQ(store.GetPropertyNumber(17, KNL_PROP_STRUCTURE_ENCRYPTED), 0);
  db.SetPropertyStore(nullptr, 0);
}

// Several sources can each set a flag. The two properties are tried first, then the store's cipher
// alone, then a data key with no store attached.
TEST_F(DataBaseTest, EncryptionFlagsComeFromKeysHeaderAndProperties) {
  Keys keys;
  FakePropertyStore store;
  RecordingDataBase db;
  db.Create(P("flags").c_str(), 4096, 4, 0);
  EXPECT_FALSE(db.IsEncrypted());
  EXPECT_FALSE(db.IsStructureEncrypted());
  db.SetPropertyStore(&store, 3);
  store.numbers[{3, KNL_PROP_ENCRYPTED}] = 1;
  store.numbers[{3, KNL_PROP_STRUCTURE_ENCRYPTED}] = 1;
  EXPECT_TRUE(db.IsEncrypted());
  EXPECT_TRUE(db.IsStructureEncrypted());
  // Clears the properties so that the cipher set next is the sole reason for the structure flag.
  store.numbers.clear();
  store.cipher = MakeCipher(KNL_CIPHER_BLOWFISH, &keys.one, 0);
  EXPECT_FALSE(db.IsEncrypted());
  EXPECT_TRUE(db.IsStructureEncrypted());
  db.SetPropertyStore(nullptr, 0);

  db.SetDataKey(&keys.one);
  EXPECT_TRUE(db.IsEncrypted());
  EXPECT_TRUE(SameCipher(db.GetDataEncryptor(), keys.one, 0));
  EXPECT_TRUE(SameCipher(db.GetDataDecryptor(), keys.one, 1));
  db.SetDataKey(&keys.empty);
  EXPECT_FALSE(db.IsEncrypted());
  db.SetDataKey(nullptr);
  EXPECT_FALSE(db.GetDataDecryptor());
}

// ---------------------------------------------------------------- date settings

TEST_F(DataBaseTest, DateSettingsAreTheDataBasesOwn) {
  KNL_DateSettings* defaults = KNL_DateSettings::GetDefault();
  ASSERT_NE(defaults, nullptr);
  // Changed before the database is made, so the checks below show that a new database starts from
  // the defaults in force at that time.
  defaults->order = KNL_DateSettings::kYearMonthDay;
  defaults->dateSeparator = '-';
  auto db = std::make_unique<RecordingDataBase>();
  EXPECT_EQ(db->GetDateFormat(), KNL_DateSettings::kYearMonthDay);
  EXPECT_EQ(db->GetDateSeparator(), '-');

  FakePropertyStore store;
  db->SetPropertyStore(&store, 8);
  db->SetDateFormat(KNL_DateSettings::kDayMonthYear);
  db->SetDateSeparator('.');
  db->SetTimeSeparator('h');
  EXPECT_EQ(db->GetDateFormat(), KNL_DateSettings::kDayMonthYear);
  // The day-month-year order is stored as the number 1. The separators are stored as one-character
  // texts.
  EXPECT_EQ(store.GetPropertyNumber(8, KNL_PROP_DATE_FORMAT), 1);
  EXPECT_EQ(store.GetPropertyText(8, KNL_PROP_DATE_SEPARATOR), KNL_String("."));
  EXPECT_EQ(store.GetPropertyText(8, KNL_PROP_TIME_SEPARATOR), KNL_String("h"));
  EXPECT_EQ(defaults->order, KNL_DateSettings::kYearMonthDay);  // the default is untouched

  // Refused values raise 310 and leave the earlier settings in place, which the following checks
  // confirm.
  EXPECT_EQ(ErrorCodeOf([&] { db->SetDateFormat(3); }), 310);
  EXPECT_EQ(ErrorCodeOf([&] { db->SetDateSeparator('\0'); }), 310);
  EXPECT_EQ(ErrorCodeOf([&] { db->SetTimeSeparator('\0'); }), 310);
  EXPECT_EQ(db->GetDateFormat(), KNL_DateSettings::kDayMonthYear);
  EXPECT_EQ(db->GetDateSeparator(), '.');
  EXPECT_EQ(db->GetTimeSeparator(), 'h');

  db->GetDateSettings().MakeCurrent();
  EXPECT_EQ(&KNL_DateSettings::Current(), &db->GetDateSettings());
  // The current settings live inside the database, so destroying it must make the defaults current
  // again; otherwise Current() would refer to freed memory.
  db.reset();
  EXPECT_EQ(&KNL_DateSettings::Current(), defaults);
}

// ---------------------------------------------------------------- bad files

struct Damage {
  const char* ext;
  int64_t truncateTo;  // -1: keep the length
  // Offset 0 is a special case that replaces just the first byte. Other offsets replace a whole
  // word. Both fields are ignored when the file is cut to a length.
  size_t offset;
  uint32_t value;
  int32_t code;  // 0: any failure
};

TEST_F(DataBaseTest, DamagedFilesGiveAClearError) {
  // At offset 24, the mode, the values 0 and 9 give 301, although Create accepts both and stores
  // 4. The version 0x00010191 has 0x191 = 401 in its low half, a newer format, hence 320.
  const Damage damages[] = {
      {"hdb", 0, 0, 0, 0},          {"hdb", 20, 0, 0, 0},         {"hdb", 1024, 0, 0, 0},
      {"hdb", 3000, 0, 0, 0},       {"hdb", -1, 0, 0xFF, 0},      {"hdb", -1, 8, 0, 0},
      {"hdb", -1, 8, 1000, 0},      {"hdb", -1, 8, 0xFFFFFFFF, 0}, {"hdb", -1, 12, 0, 0},
      {"hdb", -1, 12, 0xFFFFFFFF, 0}, {"hdb", -1, 20, 0, 0},       {"hdb", -1, 20, 0xFFFFFFFF, 0},
      {"hdb", -1, 24, 0, 301},      {"hdb", -1, 24, 9, 301},      {"hdb", -1, 24, 0xFFFFFFFF, 301},
      {"hdb", -1, 4, 0x00010191, 320}, {"dat", 0, 0, 0, 0},       {"dat", 100, 0, 0, 0},
      {"dat", -1, 8, 0, 0},         {"dat", -1, 20, 9999, 0},     {"ind", 0, 0, 0, 0},
      {"ind", -1, 12, 0, 0},
  };
  MakeDataBase("pristine", 4);
  const std::string exts[] = {"hdb", "dat", "ind"};
  std::map<std::string, std::string> pristine;
  for (const std::string& e : exts) pristine[e] = ReadBytes(P("pristine." + e));
  int n = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(std::string(d.ext) + " #" + std::to_string(n));
    std::string name = "bad" + std::to_string(n++);
    // Each case gets its own copy of all three files and differs from the intact set in one place
    // only.
    for (const std::string& e : exts) WriteBytes(P(name + "." + e), pristine[e]);
    std::string path = P(name + "." + d.ext);
    if (d.truncateTo >= 0) {
      fs::resize_file(path, uint64_t(d.truncateTo));
    } else if (d.offset == 0) {
      std::string b = ReadBytes(path);
      b[0] = char(d.value);
      WriteBytes(path, b);
    } else {
      PatchU32(path, d.offset, d.value);
    }
    RecordingDataBase db;
    int32_t code = ErrorCodeOf([&] { db.Open(P(name).c_str(), nullptr); });
    EXPECT_NE(code, 0);
    if (d.code) {
      EXPECT_EQ(code, d.code);
    }
    EXPECT_FALSE(db.IsOpen());
    // The object stays usable.
    db.Open(P("pristine").c_str(), nullptr);
    EXPECT_TRUE(db.IsOpen());
  }
}

// A damaged set may open or fail, since a changed byte can fall where it has no effect. The rule
// tested is that a failure comes as xKNL_Exception with a code other than 0 and leaves the
// database closed.
TEST_F(DataBaseTest, RandomDamageNeverCrashes) {
  MakeDataBase("seed", 4, "pw", true);
  const std::string exts[] = {"hdb", "dat", "ind", "blb"};
  std::map<std::string, std::string> pristine;
  for (const std::string& e : exts) pristine[e] = ReadBytes(P("seed." + e));
  // Fixed and printed with the round, so a failing round can be repeated.
  const uint32_t seed = 20240611;
  std::mt19937 random(seed);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    // All four files are restored, not just the one damaged last, because an earlier open may have
    // written to the others.
    for (const std::string& e : exts) WriteBytes(P("seed." + e), pristine[e]);
    const std::string& e = exts[random() % 4];
    std::string b = pristine[e];
    int flips = 1 + int(random() % 8);
    // Up to eight bytes change within the first 4096, so the damage falls near the start of the
    // file. About every fourth round also cuts the file to a shorter length, possibly to nothing.
    for (int i = 0; i < flips; ++i) b[random() % std::min<size_t>(b.size(), 4096)] = char(random());
    if (random() % 4 == 0) b.resize(random() % b.size());
    WriteBytes(P("seed." + e), b);
    RecordingDataBase db;
    auto attempt = [](const std::function<void()>& step) {
      try {
        step();
        return true;
      } catch (const xKNL_Exception& x) {
        EXPECT_NE(x.GetCode(), 0);
      } catch (...) {
        ADD_FAILURE() << "a failure that is not an engine error";
      }
      return false;
    };
    if (attempt([&] { db.Open(P("seed").c_str(), "pw"); })) {
      attempt([&] { db.GetBLOBFile(); });
      // Closed inside attempt because writing out a damaged set may raise an error, which is
      // allowed here.
      attempt([&] { db.Close(); });
    } else {
      EXPECT_FALSE(db.IsOpen());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- engine start and stop

TEST(KernelStart, InitAndShutdownMakeAndFreeTheSettings) {
  InitKernel();
  InitKernel();
  EXPECT_EQ(LanguageCount(), 1u);
  KNL_DateSettings* defaults = KNL_DateSettings::GetDefault();
  ASSERT_NE(defaults, nullptr);
  InitKernel();
  EXPECT_EQ(KNL_DateSettings::GetDefault(), defaults);
  ShutdownKernel();
  EXPECT_EQ(LanguageCount(), 0u);
  EXPECT_EQ(KNL_DateSettings::GetDefault(), nullptr);
  ShutdownKernel();
  InitKernel();
  EXPECT_NE(KNL_DateSettings::GetDefault(), nullptr);
  // The last power checked is 31, so the table must be filled at least that far by the start.
  EXPECT_EQ(KNL_PowersOfTen[31], 1e31);
  ShutdownKernel();
}

// Does not use the fixture, which would set up a cache. Create and Open must both raise 306 before
// a file is made or a hook is called.
TEST(KernelStart, NoDataBaseWithoutCache) {
  TempDir dir;
  InitKernel();
  // A precondition rather than a result: a cache left over from another test would make the checks
  // below meaningless.
  ASSERT_EQ(KNL_Cache::GetMainCache(), nullptr);
  RecordingDataBase db;
  EXPECT_EQ(ErrorCodeOf([&] { db.Create(dir.File("nocache").c_str(), 4096, 4, 0); }), 306);
  EXPECT_EQ(ErrorCodeOf([&] { db.Open(dir.File("nocache").c_str(), nullptr); }), 306);
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_TRUE(db.calls.empty());
  ShutdownKernel();
}
