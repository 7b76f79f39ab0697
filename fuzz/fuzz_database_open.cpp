// Opening a database whose files are arbitrary bytes: the first byte tells how
// many 64-byte pieces of the rest make the description file, the others make
// the data file. The open must fail with an engine error or succeed, and the
// database must close cleanly either way.
#include <unistd.h>

#include <string>

#include "fuzz/db_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = fuzzdb::Folder();
  if (size == 0) return 0;
  size_t split = std::min<size_t>(size - 1, size_t{data[0]} * 64);
  std::string base = folder + "/db";
  fuzzdb::WriteWhole(base + ".hdb", std::vector<uint8_t>(data + 1, data + 1 + split));
  fuzzdb::WriteWhole(base + ".dat", std::vector<uint8_t>(data + 1 + split, data + size));
  unlink((base + ".ind").c_str());
  unlink((base + ".blb").c_str());
  {
    fuzzdb::BareDataBase db;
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
