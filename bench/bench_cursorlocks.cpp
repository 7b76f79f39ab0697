// The record locks of SELECT cursors, alone: equality lookups through
// SqlSelect (one row each, shared locks) and a forward walk of every row in
// the order of s, each with shared locks and without locks, so that the
// locks' share of either is the difference of the two lines. Small enough to
// run under callgrind.
//
//   bench_cursorlocks [--records N] [--lookups K] [--runs R] [--only lookup|ordered]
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
#include "holx/hdk.h"

namespace {

using namespace bench;

struct Options {
  uint32_t records = 100000;
  uint32_t lookups = kLookups;
  uint32_t runs = 3;
  std::string only;
};

// The RecIDs of the rows folded in order.
uint64_t Walk(HDK_DataBase* db, const std::string& sql, int32_t lockType, uint64_t h) {
  std::unique_ptr<HDK_Cursor> cursor(db->SqlSelect(sql.c_str(), 1, lockType, 1));
  if (!cursor) return h;
  for (bool row = cursor->FirstRecord(); row; row = cursor->NextRecord()) {
    h = Fold(h, cursor->GetPosition());
  }
  return h;
}

void Run(const Options& o, const std::filesystem::path& folder) {
  const std::string path = (folder / "locks").string();
  auto* db = new HDK_DataBase;
  auto* t = new HDK_BaseObject("t");
  auto* a = new HDK_Long("a", KNL_FIELD_INDEXED);
  auto* s = new HDK_String("s", 40, nullptr, KNL_FIELD_INDEXED);
  db->Create(path.c_str(), 4096, 4, 0);
  for (uint32_t i = 1; i <= o.records; ++i) {
    const Row row = RowOf(i, o.records);
    t->SetBlank();
    a->SetValue(row.a);
    s->SetValue(row.s);
    t->AddRecord();
  }
  db->Flush();
  HDK_SetCurrentDataBase(db);
  for (int32_t lockType : {2, 1}) {
    if (o.only.empty() || o.only == "lookup") {
      std::vector<double> times;
      uint64_t h = kFnvStart;
      for (uint32_t run = 0; run < o.runs; ++run) {
        times.push_back(Seconds([&] {
          for (uint32_t q = 0; q < o.lookups; ++q) {
            h = Walk(db, "SELECT RecID FROM t WHERE a = " + std::to_string(LookupValue(q, o.records)), lockType, h);
          }
        }));
      }
      std::printf("lookup  lock %d  %u queries  %.4f s  %.2f us/query  (%016llx)\n", lockType, o.lookups,
                  Median(times), 1e6 * Median(times) / o.lookups, static_cast<unsigned long long>(h));
    }
    if (o.only.empty() || o.only == "ordered") {
      std::vector<double> times;
      uint64_t h = kFnvStart;
      for (uint32_t run = 0; run < o.runs; ++run) {
        times.push_back(Seconds([&] { h = Walk(db, "SELECT RecID, s FROM t ORDER BY s", lockType, h); }));
      }
      std::printf("ordered lock %d  %u rows  %.4f s  (%016llx)\n", lockType, o.records, Median(times),
                  static_cast<unsigned long long>(h));
    }
  }
  delete db;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--records") o.records = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else if (flag == "--lookups") o.lookups = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else if (flag == "--runs") o.runs = std::max(1u, static_cast<uint32_t>(std::strtoul(value, nullptr, 10)));
    else if (flag == "--only") o.only = value;
    else {
      std::printf("unknown flag %s\n", argv[i]);
      return 1;
    }
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("holx-cursorlocks-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  if (HDK_Init(kCacheBytes) == 0) {
    std::printf("the engine did not start\n");
    return 1;
  }
  try {
    Run(o, folder);
  } catch (const xKNL_Exception& e) {
    std::printf("failed with %d\n", e.GetCode());
  }
  HDK_Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
