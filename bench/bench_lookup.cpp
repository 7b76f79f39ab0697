// Equality lookups alone, for profiles of a one-key SELECT: the table of
// compare_data.h (Long a, Double b, Date d, Byte g, String(40) s; a, d and s
// indexed), then 10^4 queries "SELECT RecID FROM t WHERE a = <n>" through
// SqlSelect cursors (a new text each, the default shared lock, walked
// forward) and the same searches through HDK_Long::FindValue. Prints the
// microseconds a query of each path and a check value of the RecIDs found.
//
//   bench_lookup [records]                 makes the table in a temporary folder, then the lookups
//   bench_lookup --make FOLDER [records]   only makes the table in FOLDER (kept)
//   bench_lookup --run FOLDER [queries]    only the lookups over the table made before
//   bench_lookup --run FOLDER [queries] --sql-only
//
// Under callgrind, `--run` with `--toggle-collect='*MeasuredSqlLookups*'` counts the
// statements' work alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_common.h"
#include "bench/compare_data.h"
#include "bench/hdk_table.h"
#include "holx/hdk.h"

namespace {

using namespace bench;

void Make(const std::string& path, uint32_t n) {
  MakeHdkTable(path, n, [](HdkTable& w) {
    // The first search of a builds nothing more later.
    const int32_t value = 0;
    delete w.a->FindValue(&value);
  });
}

// The queries through SELECT cursors; the RecIDs read folded in order.
__attribute__((noinline)) uint64_t SqlLookups(HDK_DataBase* db, uint32_t queries, uint32_t n) {
  uint64_t h = kFnvStart;
  for (uint32_t q = 0; q < queries; ++q) {
    h = CursorIdCheck(db, "SELECT RecID FROM t WHERE a = " + std::to_string(LookupValue(q, n)), h);
  }
  return h;
}

__attribute__((noinline)) uint64_t HdkLookups(HDK_Long* a, uint32_t queries, uint32_t n) {
  uint64_t h = kFnvStart;
  for (uint32_t q = 0; q < queries; ++q) {
    const int32_t value = LookupValue(q, n);
    std::unique_ptr<KNL_BitSet> set(a->FindValue(&value));
    h = SetCheck(*set, h);
  }
  return h;
}

// The measured pass (apart from the warming one, for callgrind's
// --toggle-collect).
__attribute__((noinline)) uint64_t MeasuredSqlLookups(HDK_DataBase* db, uint32_t queries, uint32_t n) {
  return SqlLookups(db, queries, n);
}

void Run(const std::string& path, uint32_t queries, bool sqlOnly) {
  auto* db = new HDK_DataBase;
  HdkTable w;
  db->Open(path.c_str());
  HDK_SetCurrentDataBase(db);
  const uint32_t n = w.t->GetRecordCount();
  // Every query of each path once first: the files and pages they read are
  // open and in the cache, as after the records were just written.
  SqlLookups(db, queries, n);
  HdkLookups(w.a, queries, n);
  uint64_t sqlCheck = 0, hdkCheck = 0;
  const double sql = Seconds([&] { sqlCheck = MeasuredSqlLookups(db, queries, n); });
  std::printf("%u records, %u queries: sql %.3f us a query (check %016llx)\n", n, queries, 1e6 * sql / queries,
              static_cast<unsigned long long>(sqlCheck));
  if (!sqlOnly) {
    const double hdk = Seconds([&] { hdkCheck = HdkLookups(w.a, queries, n); });
    std::printf("%u records, %u queries: hdk %.3f us a query (check %016llx)\n", n, queries, 1e6 * hdk / queries,
                static_cast<unsigned long long>(hdkCheck));
  }
  delete db;
}

}  // namespace

int main(int argc, char** argv) {
  return TableBenchMain(argc, argv, "lookup", Make, [](const std::string& path, const std::vector<const char*>& args) {
    const bool sqlOnly = args.size() > 1 && std::strcmp(args[1], "--sql-only") == 0;
    Run(path, !args.empty() ? std::atoi(args[0]) : kLookups, sqlOnly);
  });
}
