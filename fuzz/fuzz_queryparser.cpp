// The one-field query parser over arbitrary text: the first byte picks a
// field of a small template database (Long, unique Long, String, Boolean,
// VarChar, Text, BLOB), the rest is the field's query text. Parsing gives a
// record set or an engine error, never a crash.
#include "fuzz/db_harness.h"
#include "kernel/fields/queryparser.h"

namespace {

fuzzdb::Schema& OpenSchema() {
  static fuzzdb::Schema* schema = [] {
    std::string base = fuzzdb::CopyTemplate(fuzzdb::Template());
    auto* db = new fuzzdb::BareDataBase;
    db->Open(base.c_str(), nullptr);
    return new fuzzdb::Schema(db);
  }();
  return *schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  fuzzdb::Schema& schema = OpenSchema();
  KNL_BaseField* field = schema.fields[data[0] % schema.fields.size()].get();
  fuzzdb::Try([&] {
    KNL_QueryParser parser(field, reinterpret_cast<const char*>(data + 1), static_cast<uint32_t>(size - 1));
    delete parser.Parse();
  });
  return 0;
}
