// The engine and SQLite side by side on the same workloads, in one run.
//
// A table of (Long a, Double b, Date d, Byte g with values 0 to 99, String(40)
// s), with a, d and s indexed, is filled with the same seeded records on both
// sides, then:
//   add      every record added, the three indexes kept up, then one Flush of
//            the engine against one COMMIT of SQLite, both synced to disk;
//   lookup   10^4 equality lookups on a;
//   and3     a range of a AND d > a date AND s begins with a prefix;
//   ordered  every RecID in the order of s, with s read for each;
//   group    COUNT and SUM(b) grouped by g;
//   regex    a regular expression over s (SQLite's REGEXP is the engine's
//            own Oniguruma search);
// and, once, 1,000 BLOB values of 1 MB are written (one synced Flush / COMMIT
// at the end) and read back.
//
// Each side runs in a child process of its own, so that its peak memory is its
// own; both use a 256 MB cache. The results of both sides are checked against
// each other (counts, RecIDs, values, order) and the seconds, the ratios
// engine / SQLite (below 1: the engine is faster) and the peak memory printed.
//
//   bench_compare                 10^5 and 10^6 records, then the BLOBs
//   bench_compare --small         10^4 records and 100 BLOBs
//   bench_compare --sizes 10000,100000 --blobs 200
//   bench_compare --no-blobs
//   bench_compare --large         10^5, 10^6 and 10^7 records
//   bench_compare --engine-only --sizes 100000 --blobs 0   (the engine's side alone, for profiles)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/compare_data.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/regex.h"
#include "kernel/fields/stringfields.h"
#include "kernel/index/sortmap.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"

#ifndef HOLX_BENCH_SQLITE
int main() {
  std::printf("bench_compare needs SQLite (libsqlite3-dev)\n");
  return 0;
}
#else

#include "bench/compare_sqlite.h"

namespace {

using bench::Seconds;
using namespace bench;

// Records read ahead of the one read in the ordered and grouped reads.
constexpr uint32_t kAhead = 16;

KNL_ConditionNode* Leaf(int kind, KNL_BaseField* field, const std::string& value) {
  auto* node = new KNL_ConditionNode(kind);
  node->SetField(field);
  node->SetValue(value.c_str());
  return node;
}

KNL_ConditionNode* Both(KNL_ConditionNode* left, KNL_ConditionNode* right) {
  auto* node = new KNL_ConditionNode(KNL_COND_AND);
  node->SetLeft(left);
  node->SetRight(right);
  return node;
}

Outcome EngineTable(uint32_t n, const std::filesystem::path& folder) {
  Outcome out;
  bench::DataBase db(folder, "compare");
  KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
  table.SetName("t");
  BF_LONG a("a", KNL_FIELD_INDEXED);
  BF_DOUBLE b("b", 0);
  BF_DATE d("d", KNL_FIELD_INDEXED);
  BF_BYTE g("g", 0);
  BF_STRING s("s", 40, KNL_FIELD_INDEXED);
  for (KNL_BaseField* field : std::initializer_list<KNL_BaseField*>{&a, &b, &d, &g, &s}) {
    field->AttachToTable(&table, true, true);
  }
  table.Open();

  out.seconds[kAdd] = Seconds([&] {
    for (uint32_t i = 1; i <= n; ++i) {
      const Row row = RowOf(i, n);
      a.SetValue(row.a);
      b.SetValue(row.b);
      d.SetValue(row.d);
      g.SetValue(row.g);
      s.SetText(row.s);
      table.AddRecord(false);
    }
    db.Get()->Flush();
    db.Sync();
  });
  out.check[kAdd] = Fold(kFnvStart, table.GetRecordCount());

  uint64_t h = kFnvStart;
  out.seconds[kLookup] = Seconds([&] {
    for (uint32_t q = 0; q < kLookups; ++q) {
      KNL_ConditionNode leaf(KNL_COND_EQUAL);
      leaf.SetField(&a);
      leaf.SetValue(std::to_string(LookupValue(q, n)).c_str());
      KNL_BitSet* set = table.FindByCondition(&leaf);
      h = SetCheck(*set, h);
      delete set;
    }
  });
  out.check[kLookup] = h;

  // Date bounds in the database's date text, made before the clock runs.
  std::vector<std::string> dates;
  for (uint32_t q = 0; q < kAndQueries; ++q) {
    d.SetValue(AndQueryOf(q, n).after);
    KNL_String* text = d.GetString();
    dates.emplace_back(text ? text->c_str() : "");
    delete text;
  }
  h = kFnvStart;
  out.seconds[kAnd3] = Seconds([&] {
    for (uint32_t q = 0; q < kAndQueries; ++q) {
      const AndQuery query = AndQueryOf(q, n);
      KNL_ConditionNode* range = Both(Leaf(KNL_COND_GREATER_EQUAL, &a, std::to_string(query.low)),
                                      Leaf(KNL_COND_LESS_EQUAL, &a, std::to_string(query.high)));
      KNL_ConditionNode* root =
          Both(Both(range, Leaf(KNL_COND_GREATER, &d, dates[q])), Leaf(KNL_COND_BEGINS_WITH, &s, query.prefix));
      KNL_BitSet* set = table.FindByCondition(root);
      h = SetCheck(*set, h);
      delete set;
      delete root;
    }
  });
  out.check[kAnd3] = h;

  h = kFnvStart;
  out.seconds[kOrdered] = Seconds([&] {
    KNL_BitSet* live = table.GetLiveRecords();
    KNL_MapSet order(live->Count());
    order.FillFromBitSet(*live);
    delete live;
    order.LoadKeys(s.GetSortMap(true));
    order.Sort();
    KNL_ArraySet* ids = order.GetArraySet();
    for (uint32_t k = 1; k <= ids->Count(); ++k) {
      const uint32_t id = ids->GetAt(k);
      if (k + kAhead <= ids->Count()) s.PrefetchRecord(ids->GetAt(k + kAhead));
      s.ReadRecord(id, nullptr);
      h = Fold(Fnv(h, s.GetText(), std::strlen(s.GetText())), id);
    }
    delete ids;
  });
  out.check[kOrdered] = h;

  h = kFnvStart;
  out.seconds[kGroup] = Seconds([&] {
    KNL_BitSet* live = table.GetLiveRecords();
    KNL_MapSet order(live->Count());
    order.FillFromBitSet(*live);
    delete live;
    order.LoadKeys(g.GetSortMap(true));
    order.Sort();
    KNL_BitSet* starts = order.GetGroupStarts();
    KNL_ArraySet* ids = order.GetArraySet();
    uint64_t count = 0;
    double sum = 0;
    int32_t key = -1;
    for (uint32_t k = 1; k <= ids->Count(); ++k) {
      const uint32_t id = ids->GetAt(k);
      if (starts->IsIncluded(k)) {
        if (key >= 0) h = Fold(Fold(Fold(h, key), count), static_cast<uint64_t>(sum));
        g.ReadRecord(id, nullptr);
        key = g.GetValue();
        count = 0;
        sum = 0;
      }
      if (k + kAhead <= ids->Count()) b.PrefetchRecord(ids->GetAt(k + kAhead));
      b.ReadRecord(id, nullptr);
      sum += b.GetValue();
      ++count;
    }
    if (key >= 0) h = Fold(Fold(Fold(h, key), count), static_cast<uint64_t>(sum));
    delete ids;
    delete starts;
  });
  out.check[kGroup] = h;

  out.seconds[kRegex] = Seconds([&] {
    KNL_ConditionNode leaf(KNL_COND_REGEX);
    leaf.SetField(&s);
    leaf.SetValue(kPattern);
    leaf.SetOption(1);  // case-sensitive
    KNL_BitSet* set = table.FindByCondition(&leaf);
    out.check[kRegex] = SetCheck(*set, kFnvStart);
    delete set;
  });
  out.ok = true;
  return out;
}

BlobOutcome EngineBlobs(uint32_t count, const std::filesystem::path& folder) {
  bench::DataBase db(folder, "blobs");
  KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
  table.SetName("blobs");
  BF_BLOB blob("v", 0);
  blob.SetSegmentSize(64u << 10, false);
  blob.AttachToTable(&table, true, true);
  table.Open();
  return TimeBlobs(
      count,
      [&](const std::vector<uint8_t>& value, uint32_t) {
        blob.WriteData(value.data(), kBlobBytes, 0);
        table.AddRecord(false);
      },
      [&] {
        db.Get()->Flush();
        db.Sync();
      },
      [&](uint32_t i, uint8_t* buffer) {
        table.GoToRecord(i);
        return blob.ReadData(buffer, kBlobBytes, 0);
      });
}

// ---------------------------------------------------------------- the runs

// A folder of the child's own under the temporary folder.
std::string ChildFolder(const char* side) { return std::string("holx-compare-") + side + "-" + std::to_string(getpid()); }

// MB/s of writing `megabytes` to a plain file and syncing it.
double SyncedWriteSpeed(uint32_t megabytes) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("holx-compare-raw-" + std::to_string(getpid()));
  const std::vector<std::vector<uint8_t>> pool = BlobPool();
  const double seconds = Seconds([&] {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    for (uint32_t i = 0; i < megabytes; ++i) std::fwrite(pool[i % pool.size()].data(), 1, kBlobBytes, file);
    std::fflush(file);
    fsync(fileno(file));
    std::fclose(file);
  });
  std::filesystem::remove(path);
  return megabytes / seconds;
}

// Set by --engine-only (for profiles): SQLite's side is not run.
bool g_engineOnly = false;

bool RunTable(uint32_t n) {
  long enginePeak = 0, sqlitePeak = 0;
  if (g_engineOnly) {
    const Outcome engine = EngineTable(n, std::filesystem::temp_directory_path() / ChildFolder("engine"));
    for (int w = 0; w < kTableWorkloads; ++w) std::printf("  %-8s %10.4f s\n", kNames[w], engine.seconds[w]);
    return engine.ok;
  }
  const Outcome engine = InChild<Outcome>(
      [n] {
        bench::Session session(ChildFolder("engine").c_str(), true, kCacheBytes);
        return EngineTable(n, session.Folder());
      },
      &enginePeak);
  const Outcome lite = InChild<Outcome>(
      [n] {
        bench::Session session(ChildFolder("sqlite").c_str(), true, kCacheBytes);
        return SqliteTable(n, session.Folder());
      },
      &sqlitePeak);
  std::printf("\n%u records of (Long a, Double b, Date d, Byte g, String(40) s), a d s indexed\n", n);
  if (!engine.ok || !lite.ok) {
    std::printf("  a side failed (engine %s, SQLite %s)\n", engine.ok ? "ran" : "failed", lite.ok ? "ran" : "failed");
    return false;
  }
  bool same = true;
  std::printf("  %-8s %-42s %10s %10s %8s  %s\n", "workload", "", "engine s", "SQLite s", "ratio", "results");
  for (int w = 0; w < kTableWorkloads; ++w) {
    const bool match = engine.check[w] == lite.check[w];
    same = same && match;
    std::printf("  %-8s %-42s %10.4f %10.4f %8.2f  %s\n", kNames[w], kTitles[w], engine.seconds[w], lite.seconds[w],
                engine.seconds[w] / lite.seconds[w], match ? "same" : "DIFFER");
  }
  std::printf("  per record: add %.2f us (SQLite %.2f us), ordered read %.2f us (SQLite %.2f us)\n",
              engine.seconds[kAdd] * 1e6 / n, lite.seconds[kAdd] * 1e6 / n, engine.seconds[kOrdered] * 1e6 / n,
              lite.seconds[kOrdered] * 1e6 / n);
  std::printf("  peak memory: engine %.1f MB, SQLite %.1f MB, ratio %.2f\n", enginePeak / 1024.0,
              sqlitePeak / 1024.0, static_cast<double>(enginePeak) / sqlitePeak);
  return same;
}

bool RunBlobs(uint32_t count) {
  std::printf("\n%u BLOB values of 1 MB\n", count);
  const double disk = SyncedWriteSpeed(count);
  long enginePeak = 0, sqlitePeak = 0;
  const BlobOutcome engine = InChild<BlobOutcome>(
      [count] {
        bench::Session session(ChildFolder("engine").c_str(), true, kCacheBytes);
        return EngineBlobs(count, session.Folder());
      },
      &enginePeak);
  const BlobOutcome lite = InChild<BlobOutcome>(
      [count] {
        bench::Session session(ChildFolder("sqlite").c_str(), true, kCacheBytes);
        return SqliteBlobs(count, session.Folder());
      },
      &sqlitePeak);
  if (!engine.ok || !lite.ok) {
    std::printf("  a side failed (engine %s, SQLite %s)\n", engine.ok ? "ran" : "failed", lite.ok ? "ran" : "failed");
    return false;
  }
  const bool same = engine.check == lite.check;
  std::printf("  plain file, written and synced: %.1f MB/s\n", disk);
  std::printf("  write: engine %.3f s (%.1f MB/s, %.0f%% of the disk), SQLite %.3f s (%.1f MB/s), ratio %.2f\n",
              engine.writeSeconds, count / engine.writeSeconds, 100.0 * count / engine.writeSeconds / disk,
              lite.writeSeconds, count / lite.writeSeconds, engine.writeSeconds / lite.writeSeconds);
  std::printf("  read:  engine %.3f s (%.1f MB/s), SQLite %.3f s (%.1f MB/s), ratio %.2f  results %s\n",
              engine.readSeconds, count / engine.readSeconds, lite.readSeconds, count / lite.readSeconds,
              engine.readSeconds / lite.readSeconds, same ? "same" : "DIFFER");
  std::printf("  peak memory: engine %.1f MB, SQLite %.1f MB, ratio %.2f\n", enginePeak / 1024.0,
              sqlitePeak / 1024.0, static_cast<double>(enginePeak) / sqlitePeak);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  if (!ParseRunOptions(argc, argv, {10000u}, &options)) return 2;
  g_engineOnly = options.engineOnly;
  std::printf("engine and SQLite %s, caches of %u MB, one synced Flush / COMMIT per write phase\n",
              sqlite3_libversion(), kCacheBytes >> 20);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool same = true;
  if (g_engineOnly) {
    bench::Session session(ChildFolder("engine").c_str(), true, kCacheBytes);
    for (uint32_t n : options.sizes) same = RunTable(n) && same;
    if (options.blobs > 0) {
      const BlobOutcome engine = EngineBlobs(options.blobs, session.Folder());
      std::printf("  BLOB write %10.4f s, read %10.4f s\n", engine.writeSeconds, engine.readSeconds);
      same = engine.ok && same;
    }
    return same ? 0 : 1;
  }
  for (uint32_t n : options.sizes) same = RunTable(n) && same;
  if (options.blobs > 0) same = RunBlobs(options.blobs) && same;
  if (!same) std::printf("\nthe two sides' results differ\n");
  return same ? 0 : 1;
}
#endif
