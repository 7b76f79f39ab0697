// The table's and the fields' files damaged one by one: any embedded file of
// a small template database (record file, column and null files, VarChar
// pages, indexes, sort maps, the BLOB file) is patched or replaced by fuzzed
// bytes inside its intact container (db_harness.h gives the changes' form;
// the target picks the file), then the set is opened, searched, walked, added
// to, updated and closed. Every step gives an engine error or succeeds.
#include "fuzz/db_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::vector<fuzzdb::EmbeddedName>& names = fuzzdb::TemplateFiles();
  std::string base = fuzzdb::CopyTemplate(fuzzdb::Template());
  fuzzdb::Reader in(data, size);
  fuzzdb::ChangeEmbedded(base, names, fuzzdb::ReadChanges(in));
  fuzzdb::OpenAndExercise(base);
  return 0;
}
