// Every record in the order of s, alone, for profiles and A/B runs: the table
// of compare_data.h (Long a, Double b, Date d, Byte g, String(40) s; a, d and
// s indexed), then rounds of the two paths of bench_engine's "ordered"
// workload: `hdk` sorts the live records by s (HDK_BaseObject::Sort) and goes
// to each RecID in turn reading s; `sql` walks "SELECT RecID, s FROM t ORDER
// BY s" forward with the default shared lock. As in bench_engine, each hdk
// round starts with s's sort map gone, as after the records were written, and
// each sql round with the map in place as the hdk path's walk leaves it.
// A third path, `map`, builds s's sort map alone (the part of either path
// before the first row). Prints every round's seconds, the median of each path and a check value of
// the RecIDs and texts read in order.
//
//   bench_ordered [records]                      makes the table in a temporary folder, then 5 rounds of each
//   bench_ordered --make FOLDER [records]        only makes the table in FOLDER (kept)
//   bench_ordered --run FOLDER [rounds] [hdk|sql|map]  only the rounds over the table made before
//
// Under callgrind, `--toggle-collect='*MeasuredRound*'` counts the rounds'
// work alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/compare_data.h"
#include "bench/hdk_table.h"
#include "holx/hdk.h"
#include "kernel/fields/field.h"
#include "kernel/index/sortmap.h"

namespace {

using namespace bench;

void Make(const std::string& path, uint32_t n) {
  MakeHdkTable(path, n, [](HdkTable&) {});
}

uint64_t HdkRound(HdkTable& w) { return FoldOrderedByS(w, kFnvStart); }

uint64_t SqlRound(HDK_DataBase* db) {
  uint64_t h = kFnvStart;
  const bool read = EachRow(db, "SELECT RecID, s FROM t ORDER BY s", [&](const CursorRow& row) {
    const char* value = row.Text(2);
    h = Fold(Fnv(h, value, std::strlen(value)), row.RecID(1));
  });
  return read ? h : 0;
}

// The map's entry count.
uint64_t MapRound(HdkTable& w) {
  KNL_SM* map = w.s->GetKernelField()->GetSortMap(true);
  return map ? map->GetEntryCount() : 0;
}

enum Path { kHdk, kSql, kMap };
const char* const kPathNames[] = {"hdk", "sql", "map"};

__attribute__((noinline)) uint64_t MeasuredRound(HDK_DataBase* db, HdkTable& w, Path path) {
  return path == kSql ? SqlRound(db) : path == kHdk ? HdkRound(w) : MapRound(w);
}

void Run(const std::string& path, uint32_t rounds, const std::string& only) {
  auto* db = new HDK_DataBase;
  HdkTable w;
  db->Open(path.c_str());
  HDK_SetCurrentDataBase(db);
  // One unmeasured round of each path: the files and pages they read are open
  // and in the cache, as after the records were just written.
  HdkRound(w);
  SqlRound(db);
  for (const Path path : {kHdk, kSql, kMap}) {
    const char* name = kPathNames[path];
    if (only.empty() ? path == kMap : only != name) continue;
    std::vector<double> times;
    uint64_t check = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
      KNL_BaseField* s = w.s->GetKernelField();
      s->DropSortMap();
      if (path == kSql) {
        // As after the hdk path's walk, which took every value the new map
        // kept: the map in place, without values.
        if (KNL_SM* map = s->GetSortMap(true)) map->DropValues();
      }
      times.push_back(Seconds([&] { check = MeasuredRound(db, w, path); }));
      std::printf("  %s round %u: %.4f s\n", name, r + 1, times.back());
    }
    std::printf("%s: %u records, median of %u rounds %.4f s, least %.4f s (check %016llx)\n", name,
                w.t->GetRecordCount(), rounds, Median(times), *std::min_element(times.begin(), times.end()),
                static_cast<unsigned long long>(check));
  }
  delete db;
}

}  // namespace

int main(int argc, char** argv) {
  return TableBenchMain(argc, argv, "ordered", Make, [](const std::string& path, const std::vector<const char*>& args) {
    const uint32_t rounds = !args.empty() ? std::max(1, std::atoi(args[0])) : 5;
    Run(path, rounds, args.size() > 1 ? args[1] : "");
  });
}
