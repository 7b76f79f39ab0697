// Sort-map files damaged: the maps of a small template database (a counted
// index's, a Boolean field's, a string index's) are patched or replaced by
// fuzzed bytes (db_harness.h gives the changes' form; the target picks the
// map), then the maps are taken up or found stale, the live records are
// ordered by them one after another, grouped, and records are changed so
// that the maps follow. Every step gives an engine error or succeeds.
#include "fuzz/db_harness.h"

namespace {

const std::vector<fuzzdb::EmbeddedName>& SortMaps() {
  static const std::vector<fuzzdb::EmbeddedName> maps = [] {
    std::vector<fuzzdb::EmbeddedName> out;
    for (const fuzzdb::EmbeddedName& name : fuzzdb::TemplateFiles()) {
      if ((name.secondID & 0xFFFF) == KNL_SORT_MAP_KIND) out.push_back(name);
    }
    return out;
  }();
  return maps;
}

void OrderBy(fuzzdb::Schema& schema, bool build) {
  KNL_SM* first = schema.b->GetSortMap(build);
  KNL_SM* second = schema.n->GetSortMap(build);
  KNL_BitSet* live = schema.table->GetLiveRecords();
  KNL_Deleter<KNL_BitSet> liveGuard(live);
  KNL_MapSet pairs(live->Count());
  pairs.FillFromBitSet(*live);
  if (first) {
    first->Open();
    CloseGuard guard(first->IsOpen() ? first : nullptr);
    pairs.LoadKeys(first);
    pairs.Sort();
  }
  if (second) {
    second->Open();
    CloseGuard guard(second->IsOpen() ? second : nullptr);
    pairs.RefineBy(second, false);
  }
  delete pairs.GetGroupStarts();
  delete pairs.GetArraySet();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string base = fuzzdb::CopyTemplate(fuzzdb::Template());
  fuzzdb::Reader in(data, size);
  fuzzdb::ChangeEmbedded(base, SortMaps(), fuzzdb::ReadChanges(in));
  fuzzdb::BareDataBase db;
  try {
    db.Open(base.c_str(), nullptr);
  } catch (const xKNL_Exception&) {
    return 0;
  }
  fuzzdb::Try([&] {
    fuzzdb::Schema schema(&db);
    fuzzdb::Try([&] { OrderBy(schema, false); });
    fuzzdb::Try([&] { OrderBy(schema, true); });
    fuzzdb::Exercise(schema);
    fuzzdb::Try([&] { OrderBy(schema, true); });
  });
  fuzzdb::Try([&] { db.Close(); });
  return 0;
}
