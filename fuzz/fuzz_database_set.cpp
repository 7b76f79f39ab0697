// A whole database set whose files are damaged: the description, data, index
// and BLOB files of a small template database are each patched or replaced by
// fuzzed bytes (db_harness.h gives the changes' form; the target's low bits
// choose the file), then the set is opened, searched, walked, added to,
// updated and closed. Every step gives an engine error or succeeds.
#include "fuzz/db_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<std::vector<uint8_t>> files = fuzzdb::Template();
  fuzzdb::Reader in(data, size);
  for (const fuzzdb::Change& change : fuzzdb::ReadChanges(in)) {
    fuzzdb::Apply(change, files[change.target % fuzzdb::kFileCount]);
  }
  fuzzdb::OpenAndExercise(fuzzdb::CopyTemplate(files));
  return 0;
}
