// The SQL statement interpreter over arbitrary text. Each input starts from a
// copy of a database of two linked tables with a few records and is cut at
// every byte 0x01 into up to four statements, run in turn with two text
// binds and a picture bind; every statement must succeed or end in an
// engine error, and the database must still diagnose and close.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/sql/parameter.h"
#include "holx/database.h"
#include "kernel/base/errors.h"
#include "objects/database.h"
#include "platform/platform.h"

namespace {

class TextBind : public HDK_IParameter {
 public:
  TextBind(void* data, uint32_t size, uint32_t quality) : data_(data), size_(size), quality_(quality) {}
  uint32_t GetSize() override { return size_; }
  void* GetData() override { return data_; }
  uint32_t GetQuality() override { return quality_; }

 private:
  void* data_;
  uint32_t size_;
  uint32_t quality_;
};

const std::string& Folder() {
  static const std::string folder = [] {
    // A memory file system when there is one: every run creates, flushes
    // and closes a database, and disk syncs would take most of the time.
    char memory[] = "/dev/shm/holx-fuzz-sql-XXXXXX";
    char disk[] = "/tmp/holx-fuzz-sql-XXXXXX";
    const char* made = mkdtemp(memory);
    if (!made) made = mkdtemp(disk);
    if (!made) abort();
    setenv("TMPDIR", made, 1);
    HDK_Init(4u << 20);
    return std::string(made);
  }();
  return folder;
}

// A 2 x 2 bitmap of 24 bits in global memory.
plat::GlobalHandle Bitmap() {
  static plat::GlobalHandle dib = [] {
    const uint32_t size = 40 + 2 * 8;
    plat::GlobalHandle h = plat::GlobalAlloc(plat::kGmemZeroInit, size);
    auto* p = static_cast<uint8_t*>(plat::GlobalLock(h));
    const uint32_t header[] = {40, 2, 2};
    std::memcpy(p, header, sizeof header);
    p[12] = 1;   // planes
    p[14] = 24;  // bits
    for (uint32_t i = 40; i < size; ++i) p[i] = static_cast<uint8_t>(i * 37);
    plat::GlobalUnlock(h);
    return h;
  }();
  return dib;
}

void Run(HDK_DataBase* db, const std::string& sql, KNL_Array<HDK_IParameter*>* binds) {
  try {
    uint32_t count = 0;
    db->SqlExecute(sql.c_str(), &count, binds);
  } catch (const xKNL_Exception&) {
  }
}


// The files of the database that every input starts from, made once.
struct Template {
  std::vector<std::string> names;
  std::vector<std::string> bytes;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const Template& Seed() {
  static const Template seed = [] {
    const std::string dir = Folder() + "/template";
    std::filesystem::create_directories(dir);
    auto* db = new HDK_DataBase;
    try {
      db->Create((dir + "/fuzz").c_str(), 4096, 4, 0);
      db->SqlExecute(
          "CREATE TABLE P (Name String(20) INDEXED, Age Short UNIQUE, Boss ObjectPtr REFERENCES P, "
          "Pic Picture, Notes Text, Code FixedBinary(4))");
      db->SqlExecute("CREATE TABLE C (Title VarChar(30), Owner ObjectPtr REFERENCES P ON DELETE CASCADE, "
                     "Twice Long METHOD(Age * 2))");
      db->SqlExecute("INSERT INTO P (Name, Age) VALUES ('ann', 1)");
      db->SqlExecute("INSERT INTO P (Name, Age, Boss) VALUES ('bob', 2, 1)");
      db->SqlExecute("INSERT INTO C (Title, Owner) VALUES ('ann', 1)");
      db->Close();
    } catch (const xKNL_Exception&) {
      std::abort();
    }
    delete db;
    Template t;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      t.names.push_back(entry.path().filename().string());
      t.bytes.push_back(ReadWhole(entry.path().string()));
    }
    return t;
  }();
  return seed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const Template& seed = Seed();
  const std::string dir = Folder() + "/db";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < seed.names.size(); ++i) {
    std::ofstream out(dir + "/" + seed.names[i], std::ios::binary);
    out << seed.bytes[i];
  }
  const std::string path = dir + "/fuzz";

  char text[] = "x\\', 1) --";
  char number[] = "7";
  TextBind first(text, sizeof text - 1, 0), second(number, 1, 0), picture(Bitmap(), 56, 80);
  KNL_Array<HDK_IParameter*> binds(10, false);
  binds.Add(&first);
  binds.Add(&second);
  binds.Add(&picture);

  auto* db = new HDK_DataBase;
  try {
    db->Open(path.c_str());
  } catch (const xKNL_Exception&) {
    std::abort();
  }
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  for (int n = 0; n < 4 && begin <= end; ++n) {
    const char* cut = begin;
    while (cut < end && *cut != '\x01') ++cut;
    Run(db, std::string(begin, cut), &binds);
    begin = cut + 1;
  }
  // Whatever the statements did or refused, the files stay sound.
  try {
    KNL_String report;
    if (!db->GetObjectDataBase()->Diagnose(&report, true)) {
      std::fprintf(stderr, "%s\n", report.c_str());
      std::abort();
    }
    db->SqlExecute("DIAGNOSE DATABASE");
    db->Close();
  } catch (const xKNL_Exception&) {
  }
  delete db;
  return 0;
}
