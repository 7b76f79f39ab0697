// The hexadecimal examples of docs/*.md against what the engine writes: the
// example databases of the documentation are made again here, and every
// example line (offset and up to 16 bytes, formatted as the documents show
// them) that a document quotes is formatted from the real files and looked up
// in that document; the XML dump's document quotes a whole dump. A change of
// a file format fails here until its document follows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/fields/blobfields.h"
#include "kernel/storage/blob.h"
#include "kernel/storage/container.h"
#include "kernel/storage/crypto.h"
#include "kernel/storage/dbfile.h"
#include "kernel/tables/table.h"
#include "objects/objecttable.h"
#include "tests/support/container_env.h"
#include "tests/support/embedded_file.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/old_blob.h"
#include "objects/dump/dump.h"

using namespace objecttest;

namespace {

using Bytes = std::vector<uint8_t>;

// Walks three levels up from this source file's path (tests/objects, tests, then the root) to
// reach docs. A document that does not open gives an empty string, which the callers must refuse:
// ExpectQuoted does so by an assertion.
std::string Document(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "0000c0  xx xx ..." for the up to 16 bytes from the offset.
std::string HexLine(const Bytes& bytes, size_t offset) {
  // Eight bytes just hold six hexadecimal digits, a space and the terminator, so offsets up to
  // 0xffffff fit. With the space that leads each byte, offset 0x410 starts its line as "000410
  // xx", two spaces after the offset.
  char text[8];
  std::snprintf(text, sizeof text, "%06zx ", offset);
  std::string line = text;
  // Near the end of the bytes the line comes out shorter: a file of 12 bytes gives 12 pairs from
  // offset 0, without padding.
  for (size_t i = offset; i < std::min(offset + 16, bytes.size()); ++i) {
    std::snprintf(text, sizeof text, " %02x", bytes[i]);
    line += text;
  }
  return line;
}

// Every line of the document quotes the bytes at its offset.
void ExpectQuoted(const std::string& document, const std::string& what, const Bytes& bytes,
                  const std::vector<size_t>& offsets) {
  // An ASSERT here leaves this helper and not the test that called it, so the remaining documents
  // of a test are still checked after one fails.
  const std::string text = Document(document);
  ASSERT_FALSE(text.empty()) << document;
  for (size_t offset : offsets) {
    // An empty file fails here even at offset 0, so a file that could not be found or read does
    // not pass as quoted.
    ASSERT_LT(offset, bytes.size()) << document << ": " << what;
    const std::string line = HexLine(bytes, offset);
    // The newline is part of the search, so a short last line cannot match the beginning of a
    // longer quoted one. The document's line must therefore end right after its last byte, without
    // trailing blanks; its start is not tied, so it may be indented.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << document << ": " << what << " wants\n" << line;
  }
}

// Reads in binary mode so that no byte is translated. A path that does not open gives an empty
// vector, which the offset check of ExpectQuoted then reports.
Bytes DiskBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The end is clipped to the size of the bytes but the start is not: from must not lie beyond
// bytes.size(). Offsets quoted from a slice count from its own start.
Bytes Slice(const Bytes& bytes, size_t from, size_t n) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + n)));
}

// The embedded files of the closed containers of a database, by container
// extension and identifiers.
class StoredFiles {
 public:
  // Opens the containers one after another and copies the embedded files out, so the tests work on
  // plain bytes after the containers are closed again. The database must be closed first, for
  // these are its own files on disk. Free entries of the files table carry no file and are passed
  // over.
  StoredFiles(const std::string& base, std::initializer_list<const char*> extensions) {
    for (const char* ext : extensions) {
      KNL_DataFile file((base + ext).c_str());
      file.Open();
      KNL_FilesTableEmb* table = file.GetFilesTable();
      for (uint32_t j = 1; j < table->GetPhysicalCount(); ++j) {
        KNL_FileEntry e;
        table->ReadEntry(j, &e);
        if (!e.IsFree()) files_[{ext, e.firstID, e.secondID}] = testsupport::EmbeddedFileBytes(&file, e.firstID, e.secondID);
      }
      file.Close();
    }
  }
  // A missing file is a test failure but not a crash: the caller gets a static empty vector, and
  // ExpectQuoted then stops at its first offset. The static is needed because a reference is
  // returned; a found reference lives as long as this object.
  const Bytes& Get(const char* ext, uint32_t first, uint32_t second) const {
    static const Bytes none;
    auto found = files_.find({ext, first, second});
    EXPECT_NE(found, files_.end()) << ext << " (" << first << ", " << second << ")";
    return found == files_.end() ? none : found->second;
  }

 private:
  // The extension belongs to the key because the identifiers are looked up per container. It is
  // kept as std::string, so a lookup with a literal compares the text and not the pointer.
  std::map<std::tuple<std::string, uint32_t, uint32_t>, Bytes> files_;
};

// First identifiers of the embedded files: the files of "T", then those of the two schema tables.
// In the second identifiers used below, the upper 16 bits are the field's place in its table,
// counted from 1: 0x30003 belongs to "g", the third field of "T", and 0x50003 to "v", the fifth.
constexpr uint32_t kT = 1;
constexpr uint32_t kCatalogue = 0x7FFFFFFF;
constexpr uint32_t kItems = 0x7FFFFFFE;

// The example database of the documents: table "T" of eight fields and
// three records. Returns the lock file's bytes while RecID 2 is locked
// exclusively by owner 5 and RecID 3 shared by owner 7.
Bytes MakeExampleDatabase(ObjectEnv& env) {
  // The order of the CreateField calls fixes the file identifiers the tests look up. A field put
  // in the middle would move the later ones, so that 0x40003 would no longer be the column of "s".
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  t->CreateField("u", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_UNIQUE, true);
  t->CreateField("g", KNL_TYPE_BYTE, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  t->CreateField("s", KNL_TYPE_STRING, 8, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  t->CreateField("v", KNL_TYPE_VARCHAR, 20, 0, nullptr);
  // "b" and "z" are made alike except for the compression flag and get the same value, so their
  // quoted files show the plain and the compressed form of one input.
  t->CreateField("b", KNL_TYPE_BLOB, 128, 0, nullptr);
  t->CreateField("z", KNL_TYPE_BLOB, 128, 0, nullptr)->SetFlags(KNL_FIELD_COMPRESSED, true);
  t->CreateField("x", KNL_TYPE_STRING, 4, 0, nullptr)->SetFlags(KNL_FIELD_NULLABLE, true);
  // Records 1 and 3 share "bob", which gives the string index a key with two records; the empty
  // VarChar of record 2 puts a value without text between two that have one.
  const char* names[] = {"bob", "al", "bob"};
  const char* varchars[] = {"vc1", "", "vc3"};
  const std::string blob(150, 'x');
  for (int32_t i = 1; i <= 3; ++i) {
    t->SetBlank();
    // Gives 10, 20, 10: key 10 of the index stands for records 1 and 3. The unique field next to
    // it must differ in each record and gets 101, 102, 103.
    LongField(t, "n")->SetValue(i == 3 ? 10 : i * 10);
    LongField(t, "u")->SetValue(100 + i);
    t->FindField("g")->SetString(i == 2 ? "7" : "5");
    t->FindField("s")->SetString(names[i - 1]);
    t->FindField("v")->SetString(varchars[i - 1]);
    if (i == 1) {
      static_cast<BF_BLOB*>(t->FindField("b"))->WriteData(blob.data(), 150, 0);
      static_cast<BF_BLOB*>(t->FindField("z"))->WriteData(blob.data(), 150, 0);
    }
    if (i == 2) {
      t->FindField("x")->SetNull();
    } else {
      t->FindField("x")->SetString("ab");
    }
    // The RecIDs must come out as 1, 2 and 3, since the locks below and the quoted bytes name
    // records by them.
    EXPECT_EQ(t->AddRecord(), static_cast<uint32_t>(i));
  }
  KNL_IndexedTable* table = t->GetMainTable();
  EXPECT_TRUE(table->LockRecord(2, KNL_LOCK_EXCLUSIVE, 5));
  EXPECT_TRUE(table->LockRecord(3, KNL_LOCK_SHARED, 7));
  KNL_ULongFile* locks = table->GetDataBaseFile()->GetLockFile();
  EXPECT_NE(locks, nullptr);
  Bytes lockBytes;
  // ASSERT cannot be used in a function that returns a value, hence the test for null. Without a
  // lock file the returned bytes stay empty, and the test that quotes them fails there.
  if (locks) {
    EXPECT_EQ(locks->GetFirstID(), kT);
    EXPECT_EQ(locks->GetSecondID(), 0xFFFEu);
    lockBytes = testsupport::AllBytes(*locks);
  }
  // The lock bytes were copied while both locks stood. Closing comes last and must come before the
  // return, because the tests go on to read the containers from disk.
  env.Db()->Close();
  return lockBytes;
}

}  // namespace

TEST(DocsExamples, TheExampleDatabase) {
  ObjectEnv env;
  const Bytes locks = MakeExampleDatabase(env);
  const std::string base = env.Path();
  const Bytes dat = DiskBytes(base + ".dat");
  const Bytes ind = DiskBytes(base + ".ind");
  const StoredFiles files(base, {".hdb", ".dat", ".ind", ".blb"});

  // The container: header, FAT and files table of the data file; a chain of
  // two clusters in the index file.
  ExpectQuoted("container.md", "data file header", dat, {0x0, 0x10, 0x400, 0x410, 0x420, 0x430});
  // The slice starts at 1024 + 4096 = 0x1400, so the document's offset 0x10 for the files table is
  // 0x1410 in the data file.
  ExpectQuoted("container.md", "files table", Slice(dat, 1024 + 4096, 0x120), {0x0, 0x10, 0x20, 0x30, 0x40});
  ExpectQuoted("container.md", "index file FAT", ind, {0x420});

  // Record file, columns, NULL file and lock file.
  ExpectQuoted("records-and-locks.md", "record file", files.Get(".dat", kT, 3), {0});
  ExpectQuoted("records-and-locks.md", "Long column", files.Get(".dat", kT, 0x10003), {0});
  ExpectQuoted("records-and-locks.md", "Byte column", files.Get(".dat", kT, 0x30003), {0});
  ExpectQuoted("records-and-locks.md", "String column", files.Get(".dat", kT, 0x40003), {0, 0x10});
  ExpectQuoted("records-and-locks.md", "nullable String column", files.Get(".dat", kT, 0x80003), {0});
  ExpectQuoted("records-and-locks.md", "NULL file", files.Get(".dat", kT, 0x8000a), {0});
  // These bytes come from MakeExampleDatabase and not from the containers: they show the locks as
  // they stood before the database was closed.
  ExpectQuoted("records-and-locks.md", "lock file", locks, {0});

  // Index pages of the four kinds.
  ExpectQuoted("index-pages.md", "counted index", files.Get(".ind", kT, 0x10005),
               {0x0, 0x600, 0x800, 0xc00, 0xc10, 0xff0});
  ExpectQuoted("index-pages.md", "unique index", files.Get(".ind", kT, 0x20005), {0xc00, 0xc10});
  ExpectQuoted("index-pages.md", "addressed index", files.Get(".ind", kT, 0x30005),
               {0x0, 0x410, 0x800, 0xc00, 0x1000});
  ExpectQuoted("index-pages.md", "string index", files.Get(".ind", kT, 0x40005), {0xc00, 0xc10, 0xff0});

  // VarChar file and its reference file.
  ExpectQuoted("varchar-pages.md", "VarChar file", files.Get(".dat", kT, 0x50003), {0x0, 0x400, 0x800, 0xbf0});
  ExpectQuoted("varchar-pages.md", "reference file", files.Get(".dat", kT, 0x5000c), {0});

  // BLOB chains, plain and compressed.
  ExpectQuoted("blobs.md", "BLOB column", files.Get(".dat", kT, 0x60003), {0});
  ExpectQuoted("blobs.md", "BLOB file", files.Get(".blb", kT, 0x60007),
               {0x0, 0x400, 0x410, 0x420, 0x480, 0x490, 0x4a0, 0x4d0});
  ExpectQuoted("blobs.md", "compressed BLOB file", files.Get(".blb", kT, 0x70007), {0x400, 0x410, 0x420});

  // The schema tables.
  ExpectQuoted("schema.md", "Kind", files.Get(".hdb", kCatalogue, 0x1000d), {0});
  ExpectQuoted("schema.md", "ColumnType", files.Get(".hdb", kCatalogue, 0x4000d), {0});
  ExpectQuoted("schema.md", "ItemDescrPtr", files.Get(".hdb", kItems, 0x1000d), {0x0, 0x10, 0x20});
  ExpectQuoted("schema.md", "ParentPtr", files.Get(".hdb", kItems, 0x4000d), {0x0, 0x10, 0x20});
  ExpectQuoted("schema.md", "Value", files.Get(".hdb", kItems, 0x2000d), {0x800, 0xbe0, 0xbf0});
}

// Makes the same example once more in the other byte order and compares places where the order
// shows, the container's header and a column of Long values. The returned lock bytes are not
// needed here.
TEST(DocsExamples, BigEndianDatabase) {
  ObjectEnv env(1);
  MakeExampleDatabase(env);
  ExpectQuoted("container.md", "big-endian header", DiskBytes(env.Path() + ".dat"), {0x0, 0x10});
  const StoredFiles files(env.Path(), {".dat"});
  ExpectQuoted("records-and-locks.md", "big-endian Long column", files.Get(".dat", kT, 0x10003), {0});
}

TEST(DocsExamples, OldestBLOBLayout) {
  testsupport::ContainerEnv env(KNL_BYTE_ORDER_LITTLE);
  const std::string value = "ABCDEFGHIJKLMNOPQRST";
  const std::vector<uint32_t> firsts = testsupport::WriteOldBLOBFile(
      env.Container(), kT, 0x60003, {Bytes(value.begin(), value.end())}, 16);
  // The reading below starts from 1, so the helper must have put the value there.
  ASSERT_EQ(firsts, std::vector<uint32_t>{1});
  KNL_oldBLOBFile old(env.Container(), kT, 0x60003);
  old.Open();
  std::string read(value.size(), '\0');
  // The 20 bytes are more than the 16 passed to the helper. Reading them back through
  // KNL_oldBLOBFile first shows that the helper's file is one the engine understands; only then
  // are its bytes held against the document.
  EXPECT_EQ(old.Read(1, read.data(), static_cast<uint32_t>(read.size())), value.size());
  EXPECT_EQ(read, value);
  old.Close();
  const Bytes bytes = testsupport::EmbeddedFileBytes(env.Container(), kT, 0x60003);
  ExpectQuoted("blobs.md", "oldest BLOB layout", bytes, {0x0, 0x400, 0x410});
}

TEST(DocsExamples, EncipheredFile) {
  testsupport::ContainerEnv env(KNL_BYTE_ORDER_LITTLE);
  const KNL_EncryptionKey key("secret", 6);
  const std::string text = "HOLX-KEY0123456789abcdef0123456789abcdef";
  // Forty bytes are five cipher blocks of 8, so the zero bytes that fill the rest of the unit
  // start on a block boundary, at byte 40. The comparison of blocks below depends on this.
  ASSERT_EQ(text.size(), 40u);
  KNL_EncryptionPtr encryptor = MakeCipher(KNL_CIPHER_BLOWFISH, &key, KNL_Encryption::kEncrypt);
  {
    KNL_FileStream file(env.Container(), 1, 0x10003);
    file.SetCipher(encryptor, KNL_Encryption::kEncrypt);
    file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, &key, KNL_Encryption::kDecrypt), KNL_Encryption::kDecrypt);
    file.Create();
    file.Open();
    file.WriteAt(0, text.data(), static_cast<uint32_t>(text.size()));
    file.Flush();
    // Flush has put the enciphered bytes into the container; with the cached blocks dropped,
    // ReadAt has to fetch and decipher them. Without the drop it could return the plain text still
    // in memory, and the decrypting cipher would go untested.
    file.DropCachedBlocks();
    std::string back(text.size(), '\0');
    file.ReadAt(0, back.data(), static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, text);
    file.Close();
  }
  const Bytes stored = testsupport::EmbeddedFileBytes(env.Container(), 1, 0x10003);
  // Forty bytes were written, but a whole encryption unit is stored.
  ASSERT_EQ(stored.size(), KNL_ENCRYPTION_UNIT);
  // The first block is the key's example; every block from the zero bytes on is alike.
  char first[17];
  // Two digits per byte make 16 characters and the terminator. Every call writes its own
  // terminator, which the next one overwrites.
  for (int i = 0; i < 8; ++i) std::snprintf(first + 2 * i, 3, "%02X", stored[i]);
  EXPECT_STREQ(first, encryptor->GetExample());
  // Equal plain blocks give equal enciphered blocks here, so the zero block at byte 40 serves as
  // the pattern for those from 48 to the end.
  for (size_t at = 48; at < stored.size(); at += 8) {
    ASSERT_TRUE(std::equal(stored.begin() + 40, stored.begin() + 48, stored.begin() + static_cast<std::ptrdiff_t>(at)))
        << at;
  }
  const std::string document = Document("encryption-and-compression.md");
  EXPECT_NE(document.find(std::string("\"") + encryptor->GetExample() + "\""), std::string::npos)
      << encryptor->GetExample();
  ExpectQuoted("encryption-and-compression.md", "enciphered file", stored, {0x0, 0x10, 0x20});
}

TEST(DocsExamples, XmlDump) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("Person");
  t->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  t->CreateField("age", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_NULLABLE, true);
  t->CreateField("photo", KNL_TYPE_BLOB, 0, 0, nullptr);
  const uint8_t photo[] = {0x00, 0x01, 0xff, 0x3c};
  // The values need care in XML: an ampersand, angle brackets and a control character. The last
  // name is split into two literals because "\x01B" would be read as the single escape 0x1B. An
  // age of 0 means NULL here, so a real zero cannot be put in this table.
  const struct {
    const char* name;
    int32_t age;  // 0: NULL
    bool photo;
  } records[] = {{"Smith & Co", 42, true}, {"<Jones>", 0, false}, {"A\x01" "B", 7, false}};
  for (const auto& record : records) {
    t->SetBlank();
    t->FindField("name")->SetString(record.name);
    if (record.age) LongField(t, "age")->SetValue(record.age);
    else t->FindField("age")->SetNull();
    if (record.photo) static_cast<BF_BLOB*>(t->FindField("photo"))->WriteData(photo, sizeof photo, 0);
    t->AddRecord();
  }
  const std::string path = env.Path() + ".xml";
  env.Db()->Dump(path.c_str(), ENT_DUMP_XML);
  const Bytes bytes = DiskBytes(path);
  const std::string dump(bytes.begin(), bytes.end());
  // An empty string is found in any text, so without this check a dump that wrote nothing would
  // pass the search below.
  ASSERT_FALSE(dump.empty());
  // The whole document is quoted, and its first bytes in hexadecimal.
  EXPECT_NE(Document("xml-dump.md").find(dump), std::string::npos) << dump;
  ExpectQuoted("xml-dump.md", "XML dump", bytes, {0x0, 0x10});
}
