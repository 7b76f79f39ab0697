// Example program of the engine: makes a container file on disk, stores embedded
// files in it (one of them enciphered), does the same in a big-endian container,
// deletes a file, compacts, reopens and reads everything back. Then it makes a
// password-protected database with a table of indexed fields, adds records,
// searches and sorts them, exports them as delimited text and reopens it.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/fields/textfields.h"
#include "kernel/storage/cache.h"
#include "kernel/fields/condition.h"
#include "kernel/storage/container.h"
#include "kernel/storage/crypto.h"
#include "kernel/storage/database.h"
#include "kernel/base/datetime.h"
#include "kernel/base/errors.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/storage/sets.h"
#include "kernel/fields/stringfields.h"
#include "kernel/base/strings.h"
#include "kernel/tables/table.h"
#include "kernel/tasks/textio.h"

namespace {

// Byte i is seed + 7i + i/251 modulo 256. As 7 * 256 is 0 modulo 256, the first two terms alone
// would repeat every 256 bytes; i/251 makes neighbouring blocks differ, so a block read from the
// wrong place shows up. With seed 1, bytes 0 and 1 are 1 and 8, and byte 251 is 223.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// Stores bytes as the embedded file (id1, id2) of an open host; a null key leaves it plain. With a
// key, both cipher slots are filled before Create and Open, while ReadBack, which only reads,
// fills slot 1 alone.
void WriteFile(KNL_DataFile& host, uint32_t id1, uint32_t id2, const std::vector<uint8_t>& bytes,
               const KNL_EncryptionKey* key) {
  KNL_EmbededFile file(&host, id1, id2);
  if (key) {
    file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, key, 0), 0);
    file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, key, 1), 1);
  }
  file.Create();
  file.Open();
  file.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
}

// True when the file opens and starts with the expected bytes. The key must be the one given to
// WriteFile, or null for a plain file.
bool ReadBack(KNL_DataFile& host, uint32_t id1, uint32_t id2, const std::vector<uint8_t>& expected,
              const KNL_EncryptionKey* key) {
  KNL_EmbededFile file(&host, id1, id2);
  if (key) file.SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, key, 1), 1);
  file.Open();
  // An enciphered file is kept in whole 1024-byte units: it may be longer.
  if (!file.IsOpen() || file.GetLength() < expected.size()) return false;
  // Only the expected length is read and compared, so padding is ignored: 5000 enciphered bytes
  // fill five units, 5120 bytes.
  std::vector<uint8_t> got(expected.size());
  file.ReadAt(0, got.data(), static_cast<uint32_t>(got.size()));
  file.Close();
  return got == expected;
}

uint64_t DiskSize(const std::string& path) { return std::filesystem::file_size(path); }

// A database without a schema: the kernel's own tables only.
class DemoDataBase : public KNL_DataBase {
 public:
  // Nothing of the schema is kept or restored by these overrides, so TableDemo must build its
  // table and field objects again after each Open, with the same table number and field
  // declaration.
  void LoadStructure() override {}
  void SaveStructure() override {}
  void CreateSystemTables(bool) override {}
};

struct Person {
  const char* name;
  int32_t year, month, day;
  const char* note;
};

// The checks in TableDemo count on these rows: two notes hold "machine" or "engine", two births
// fall before 1910, and one person is named Grace Hopper.
const Person kPeople[] = {
    {"Ada Lovelace", 1815, 12, 10, "wrote the first program for an engine"},
    {"Alan Turing", 1912, 6, 23, "asked whether machines can think"},
    {"Grace Hopper", 1906, 12, 9, "found a moth in a relay"},
    {"Edsger Dijkstra", 1930, 5, 11, "shortest paths and semaphores"},
    {"Barbara Liskov", 1939, 11, 7, "data abstraction"},
};

// Joins the names of the given records in the order of recIDs. It moves the table's current
// record, which replaces the value held by the name field.
std::string Names(KNL_BaseField& name, KNL_Table& table, const std::vector<uint32_t>& recIDs) {
  std::string out;
  for (uint32_t r : recIDs) {
    table.GoToRecord(r);
    KNL_String* text = name.GetString();
    out += (out.empty() ? "" : ", ") + std::string(text->c_str());
    delete text;
  }
  return out;
}

// Lists the set's record numbers in ascending order, counting from 1 up to and including
// GetBitCount. It takes ownership of the set and deletes it; a null set gives an empty list.
std::vector<uint32_t> Members(KNL_BitSet* set) {
  std::vector<uint32_t> out;
  for (uint32_t r = 1; set && r <= set->GetBitCount(); ++r) {
    if (set->IsIncluded(r)) out.push_back(r);
  }
  delete set;
  return out;
}

// Attaches a field to a table and makes its files.
void Attach(KNL_IndexedTable& table, KNL_BaseField& field) {
  // The table must already be open. The three calls serve both new fields and the Name field of
  // the reopened database.
  field.AttachToTable(&table, true, true);
  field.CreateFileEntries();
  field.OpenFiles();
}

// Returns the number of failed checks. Each block has its own database object, so the later opens
// start from the files and have to give the password again.
int TableDemo(const std::string& folder) {
  const std::string path = folder + "/people";
  int failures = 0;
  {
    DemoDataBase db;
    db.Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    db.SetPassword(nullptr, "open sesame");
    KNL_IndexedTable table(&db, 1, KNL_TABLE_KIND_DATA);
    table.SetName("People");
    // Declared after the table, the fields are destroyed before it, and the table before db.
    BF_STRING name("Name", 40, KNL_FIELD_INDEXED);
    BF_DATE born("Born", KNL_FIELD_INDEXED);
    BF_TEXT note("Note", 0);
    table.Open();
    for (KNL_BaseField* f : std::initializer_list<KNL_BaseField*>{&name, &born, &note}) Attach(table, *f);
    // AddRecord stores what the fields hold at that moment; every field is set for each person, so
    // nothing carries over from the previous one.
    for (const Person& p : kPeople) {
      name.SetText(p.name);
      born.SetValue(PackDate(p.year, static_cast<uint32_t>(p.month), static_cast<uint32_t>(p.day)));
      note.SetString(p.note);
      table.AddRecord(true);
    }
    std::printf("people.hdb: %u records in table People (Name and Born indexed, Note a text)\n",
                table.GetRecordCount());

    // With no bound at either end the range takes in all five people, earliest birth first: Ada,
    // Grace, Alan, Edsger, Barbara. The caller deletes the result.
    KNL_ArraySet* byBirth = born.FindRangeSorted(nullptr, false, nullptr, false);
    std::vector<uint32_t> order;
    for (uint32_t i = 1; byBirth && i <= byBirth->Count(); ++i) order.push_back(byBirth->GetAt(i));
    delete byBirth;
    std::printf("  sorted by birth: %s\n", Names(name, table, order).c_str());

    // The bar separates alternatives and case is ignored, so "engine" in Ada's note and "machines"
    // in Alan's both match.
    KNL_ConditionNode like(KNL_COND_LIKE);
    like.SetField(&note);
    like.SetValue("MACHINE|ENGINE");
    like.SetOption(0);  // NO_CASE
    std::vector<uint32_t> found = Members(table.FindByCondition(&like));
    std::printf("  Note LIKE 'MACHINE|ENGINE' NO_CASE: %s\n", Names(name, table, found).c_str());
    failures += found.size() != 2;

    KNL_ConditionNode before(KNL_COND_LESS);
    before.SetField(&born);
    // The condition takes its value as text, so the born field serves as a converter from date to
    // text. No record is added or updated afterwards, so this date is not stored.
    born.SetValue(PackDate(1910, 1, 1));
    KNL_String* text = born.GetString();
    before.SetValue(text->c_str());
    delete text;
    found = Members(table.FindByCondition(&before));
    std::printf("  Born before 1910: %s\n", Names(name, table, found).c_str());
    // Ada (1815) and Grace (1906) are the two expected.
    failures += found.size() != 2;

    const std::string csv = folder + "/people.csv";
    KNL_FileWin out(csv.c_str());
    {
      // The inner block ends the exporter before the file size is read below; out is declared
      // outside it because the exporter works through its address.
      KNL_TextExporter exporter(table.GetLiveRecords(), true, &out, false, ',', '\n');
      exporter.AddField(&name);
      exporter.AddField(&born);
      exporter.AddField(&note);
      exporter.Run();
    }
    std::printf("  exported to %s (%llu bytes)\n", csv.c_str(),
                static_cast<unsigned long long>(std::filesystem::file_size(csv)));
    table.Close();
    db.Close();
  }
  {
    DemoDataBase db;
    try {
      db.Open((path + ".hdb").c_str(), "wrong");
      // Reached only if Open accepted the wrong password.
      ++failures;
    } catch (const xKNL_Exception& e) {
      std::printf("  reopening with a wrong password: error %d\n", e.GetCode());
    }
  }
  {
    DemoDataBase db;
    db.Open((path + ".hdb").c_str(), "open sesame");
    KNL_IndexedTable table(&db, 1, KNL_TABLE_KIND_DATA);
    BF_STRING name("Name", 40, KNL_FIELD_INDEXED);
    table.Open();
    Attach(table, name);
    // FindValue searches for the value the field holds, so the name is set first. Only Name is
    // attached here, as the search needs no other field.
    name.SetText("Grace Hopper");
    std::vector<uint32_t> found = Members(name.FindValue(nullptr));
    std::printf("  reopened with the password: %u records, Name = 'Grace Hopper' is record %s\n",
                table.GetRecordCount(), found.size() == 1 ? std::to_string(found[0]).c_str() : "?");
    failures += found.size() != 1;
    table.Close();
    db.Close();
  }
  return failures;
}

// Runs the container round trip in both byte orders, then the table demo, and returns 0 only if
// every check passed. The cache is started before the kernel and shut down after it.
int Demo(const std::string& folder) {
  std::filesystem::create_directories(folder);
  KNL_Cache::Init(4u << 20);
  InitKernel();
  const KNL_EncryptionKey key("demo key", 8);

  struct Container {
    const char* name;
    uint32_t byteOrder;  // 2 little-endian, anything else big-endian
  };
  int failures = 0;
  for (Container c : {Container{"little.dat", 2}, Container{"big.dat", 1}}) {
    std::string path = folder + "/" + c.name;
    // Different seeds and lengths keep one file from passing for another. The scratch file is the
    // largest, so that its removal leaves much space for Compact to reclaim.
    auto plain = Pattern(70000, 1);
    auto secret = Pattern(5000, 99);
    auto scratch = Pattern(200000, 7);
    {
      KNL_DataFile host(path.c_str());
      host.Create(4096, 4, c.byteOrder);
      host.Open();
      WriteFile(host, 3, 1, plain, nullptr);
      WriteFile(host, 3, 2, secret, &key);
      WriteFile(host, 3, 3, scratch, nullptr);
      host.Close();
    }
    // The size is taken once the host is closed, so what Close writes is counted.
    std::printf("%s (%s-endian): 3 embedded files written, %llu bytes on disk\n", c.name,
                c.byteOrder == 2 ? "little" : "big", static_cast<unsigned long long>(DiskSize(path)));
    {
      KNL_DataFile host(path.c_str());
      host.Open();
      // Compact follows the delete so that it can reclaim the freed space; the two files left must
      // survive it, which the next block checks.
      KNL_EmbededFile(&host, 3, 3).Delete();
      host.Compact();
      host.Close();
    }
    std::printf("  deleted the 200000-byte file and compacted: %llu bytes on disk\n",
                static_cast<unsigned long long>(DiskSize(path)));
    {
      // No byte order is passed on reopening: it has to come from the container itself.
      KNL_DataFile host(path.c_str());
      host.Open();
      bool ok1 = ReadBack(host, 3, 1, plain, nullptr);
      bool ok2 = ReadBack(host, 3, 2, secret, &key);
      host.Close();
      std::printf("  reopened: plain file %s, enciphered file %s\n", ok1 ? "intact" : "DAMAGED",
                  ok2 ? "intact" : "DAMAGED");
      // Each damaged file adds one.
      failures += !ok1 + !ok2;
    }
  }
  failures += TableDemo(folder);
  ShutdownKernel();
  KNL_Cache::Shutdown();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "holx-demo";
  std::printf("holx demo, work folder %s\n", folder.c_str());
  try {
    return Demo(folder);
  } catch (const xKNL_Exception& e) {
    // An engine error ends with the same exit status, 1, as a failed check, but its code and text
    // are printed.
    KNL_String text;
    e.GetErrorText(&text);
    std::printf("engine error %d: %s\n", e.GetCode(), text.c_str());
    return 1;
  }
}
