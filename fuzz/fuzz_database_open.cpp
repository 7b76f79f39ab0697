// Opening a database whose files are arbitrary bytes: the first byte tells how
// many 64-byte pieces of the rest make the description file, the others make
// the data file. The open must fail with an engine error or succeed, and the
// database must close cleanly either way.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/storage/cache.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"

namespace {

class BareDataBase : public KNL_DataBase {
 public:
  void LoadStructure() override {}
  void SaveStructure() override {}
  void CreateSystemTables(bool) override {}
};

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/holx-fuzz-db-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    setenv("TMPDIR", made, 1);  // the temporary index container goes there too
    KNL_Cache::Init(1u << 20);
    InitKernel();
    return std::string(made);
  }();
  return folder;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = Folder();
  if (size == 0) return 0;
  size_t split = std::min<size_t>(size - 1, size_t{data[0]} * 64);
  std::string base = folder + "/db";
  WriteFile(base + ".hdb", data + 1, split);
  WriteFile(base + ".dat", data + 1 + split, size - 1 - split);
  unlink((base + ".ind").c_str());
  unlink((base + ".blb").c_str());
  {
    BareDataBase db;
    try {
      db.Open(base.c_str(), nullptr);
      db.GetBLOBFile();
      db.GetIndexFile(true);
      db.Close();
    } catch (const xKNL_Exception&) {
    }
  }
  return 0;
}
