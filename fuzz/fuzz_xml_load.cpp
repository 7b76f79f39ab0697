// The XML dump loader over arbitrary documents: each input is written to a
// file and loaded, in turn into a database object that is closed (the load
// makes the database) and into one that is open and already holds a base
// object with records and a pointer field (the load adds to it). Every load
// ends in an engine error or a report; the database then closes cleanly.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel/base/errors.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/database.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/holx-fuzz-xml-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    setenv("TMPDIR", made, 1);
    KNL_Cache::Init(4u << 20);
    InitKernel();
    return std::string(made);
  }();
  return folder;
}

void Load(ENT_DataBase& db, const std::string& dump, const std::string& location) {
  try {
    db.LoadDump(dump.c_str(), location.c_str(), 2);
  } catch (const xKNL_Exception&) {
  }
  try {
    db.Close();
  } catch (const xKNL_Exception&) {
  }
}

// An open database with a base object "T" of two records: a Long "n" and a
// pointer "p" at itself.
void MakeExisting(ENT_DataBase& db, const std::string& location) {
  db.Create(location.c_str(), 1024, 4, 0);
  ENT_BaseObject* t = db.MakeNewBaseObject("T");
  auto* n = static_cast<BF_LONG*>(t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr));
  auto* p = static_cast<F_ObjectPTR*>(t->CreateField("p", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(t), 0, nullptr));
  for (int32_t i = 1; i <= 2; ++i) {
    t->SetBlank();
    n->SetValue(i);
    p->SetValue(static_cast<uint32_t>(3 - i));
    t->AddRecord();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  const std::string& folder = Folder();
  const std::string dump = folder + "/in.xml";
  FILE* f = std::fopen(dump.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    ENT_DataBase fresh;
    Load(fresh, dump, folder + "/made");
  }
  {
    ENT_DataBase existing;
    try {
      MakeExisting(existing, folder + "/existing");
    } catch (const xKNL_Exception&) {
      abort();
    }
    Load(existing, dump, folder + "/unused");
  }
  return 0;
}
