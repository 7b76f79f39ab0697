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

namespace {

using bench::Seconds;

constexpr uint32_t kCacheBytes = 256u << 20;
constexpr uint64_t kSeed = 0x5EED2026u;
constexpr uint32_t kLookups = 10000;
constexpr uint32_t kAndQueries = 20;
constexpr uint32_t kBlobBytes = 1u << 20;
const char* const kPattern = "^(ab|cd).*[xyz][xyz]";

enum Workload { kAdd, kLookup, kAnd3, kOrdered, kGroup, kRegex, kTableWorkloads };
const char* const kNames[] = {"add", "lookup", "and3", "ordered", "group", "regex"};
const char* const kTitles[] = {
    "add every record, three indexes kept up", "10^4 equality lookups on a",
    "a range AND d > date AND s prefix",        "all RecIDs ordered by s, s read",
    "COUNT and SUM(b) grouped by g",            "a regular expression over s",
};

// What a side sends back to the parent: seconds and a check value per workload.
struct Outcome {
  double seconds[kTableWorkloads] = {};
  uint64_t check[kTableWorkloads] = {};
  bool ok = false;
};

struct BlobOutcome {
  double writeSeconds = 0;
  double readSeconds = 0;
  uint64_t check = 0;
  bool ok = false;
};

// ---------------------------------------------------------------- the data

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Day n of a calendar of twelve 28-day months from 1990 on: valid dates only.
int32_t PackedDate(int32_t day) {
  int32_t year = 1990 + day / 336;
  int32_t month = 1 + (day % 336) / 28;
  int32_t dom = 1 + day % 28;
  return year << 9 | month << 5 | dom;
}

// Record i (from 1) of a table of n records: a of n / 10 values, b a multiple
// of 0.25 (sums stay exact), d over about 30 years, g 0 to 99, s 8 to 24
// lower-case letters (the same order under every collation).
struct Row {
  int32_t a;
  double b;
  int32_t d;
  uint8_t g;
  char s[41];
};

uint32_t AValues(uint32_t n) { return std::max(1u, n / 10); }

Row RowOf(uint32_t i, uint32_t n) {
  Row row;
  const uint64_t h = Mix(kSeed ^ i);
  row.a = static_cast<int32_t>(h % AValues(n));
  row.b = static_cast<double>((h >> 20) % 4000) * 0.25;
  row.d = PackedDate(static_cast<int32_t>((h >> 32) % 10000));
  row.g = static_cast<uint8_t>((h >> 44) % 100);
  uint64_t letters = Mix(h);
  const uint32_t length = 8 + static_cast<uint32_t>((h >> 52) % 17);
  for (uint32_t k = 0; k < length; ++k) {
    if (k == 12) letters = Mix(letters);
    row.s[k] = static_cast<char>('a' + letters % 26);
    letters /= 26;
  }
  row.s[length] = 0;
  return row;
}

// Query q of the three-predicate AND: a in [low, high] (a fifth of the
// values), d after a date, s beginning with one letter.
struct AndQuery {
  int32_t low, high, after;
  char prefix[2];
};

AndQuery AndQueryOf(uint32_t q, uint32_t n) {
  const uint32_t values = AValues(n);
  const uint32_t width = std::max(1u, values / 5);
  AndQuery query;
  query.low = static_cast<int32_t>((q * 7919u) % (values - width + 1));
  query.high = query.low + static_cast<int32_t>(width) - 1;
  query.after = PackedDate(static_cast<int32_t>(3000 + (q * 337u) % 4000));
  query.prefix[0] = static_cast<char>('a' + q % 26);
  query.prefix[1] = 0;
  return query;
}

int32_t LookupValue(uint32_t q, uint32_t n) { return static_cast<int32_t>((q * 7919u) % AValues(n)); }

// Check values both sides compute alike.
uint64_t Fnv(uint64_t h, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 0x100000001B3ull;
  return h;
}
constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;
uint64_t Fold(uint64_t h, uint64_t v) { return Fnv(h, &v, sizeof v); }

uint64_t BlobCheck(const uint8_t* bytes, uint32_t n) {
  uint64_t sum = 0;
  for (uint32_t k = 0; k + 8 <= n; k += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + k, 8);
    sum = sum * 31 + word;
  }
  return sum;
}

// Value i of the BLOB workload: one of eight random megabytes, its first
// eight bytes the number i.
void FillBlob(std::vector<uint8_t>* out, const std::vector<std::vector<uint8_t>>& pool, uint32_t i) {
  *out = pool[i % pool.size()];
  std::memcpy(out->data(), &i, sizeof i);
}

std::vector<std::vector<uint8_t>> BlobPool() {
  std::vector<std::vector<uint8_t>> pool(8, std::vector<uint8_t>(kBlobBytes));
  for (uint32_t p = 0; p < pool.size(); ++p) {
    for (uint32_t k = 0; k < kBlobBytes; k += 8) {
      const uint64_t word = Mix(kSeed + p * 1000003ull + k);
      std::memcpy(pool[p].data() + k, &word, 8);
    }
  }
  return pool;
}

// ---------------------------------------------------------------- the engine

// Walks a set: the number of members and a fold of their RecIDs.
uint64_t SetCheck(const KNL_Set& set, uint64_t h) {
  KNL_SetIterator* it = set.NewIterator();
  uint64_t count = 0;
  for (uint32_t id = it->FirstValue(); id != 0; id = it->NextValue()) {
    h = Fold(h, id);
    ++count;
  }
  delete it;
  return Fold(h, count);
}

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
  BlobOutcome out;
  const std::vector<std::vector<uint8_t>> pool = BlobPool();
  std::vector<uint8_t> value;
  bench::DataBase db(folder, "blobs");
  KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
  table.SetName("blobs");
  BF_BLOB blob("v", 0);
  blob.SetSegmentSize(64u << 10, false);
  blob.AttachToTable(&table, true, true);
  table.Open();
  out.writeSeconds = Seconds([&] {
    for (uint32_t i = 1; i <= count; ++i) {
      FillBlob(&value, pool, i);
      blob.WriteData(value.data(), kBlobBytes, 0);
      table.AddRecord(false);
    }
    db.Get()->Flush();
    db.Sync();
  });
  std::vector<uint8_t> read(kBlobBytes);
  uint64_t h = kFnvStart;
  out.readSeconds = Seconds([&] {
    for (uint32_t i = 1; i <= count; ++i) {
      table.GoToRecord(i);
      const uint32_t got = blob.ReadData(read.data(), kBlobBytes, 0);
      h = Fold(Fold(h, got), BlobCheck(read.data(), got));
    }
  });
  out.check = h;
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------- SQLite

// regexp(pattern, value) through the engine's own regular expressions: the
// pattern compiled once per statement, case-sensitive as the engine's option 1.
void RegexpFunction(sqlite3_context* context, int, sqlite3_value** args) {
  auto* compiled = static_cast<KNL_RegExpr*>(sqlite3_get_auxdata(context, 0));
  if (!compiled) {
    const char* pattern = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    compiled = new KNL_RegExpr(pattern, true, nullptr);
    sqlite3_set_auxdata(context, 0, compiled, [](void* p) { delete static_cast<KNL_RegExpr*>(p); });
    compiled = static_cast<KNL_RegExpr*>(sqlite3_get_auxdata(context, 0));
    if (!compiled) {
      sqlite3_result_error(context, "regexp", -1);
      return;
    }
  }
  const void* text = sqlite3_value_text(args[1]);
  const int bytes = sqlite3_value_bytes(args[1]);
  sqlite3_result_int(context, text && compiled->Search(text, static_cast<size_t>(bytes)) ? 1 : 0);
}

// Steps the statement to its end: the rows and a fold of their first column.
uint64_t IdCheck(sqlite3_stmt* statement, uint64_t h) {
  uint64_t count = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    h = Fold(h, static_cast<uint32_t>(sqlite3_column_int64(statement, 0)));
    ++count;
  }
  sqlite3_reset(statement);
  return Fold(h, count);
}

Outcome SqliteTable(uint32_t n, const std::filesystem::path& folder) {
  Outcome out;
  bench::Sqlite db(folder, "compare.sqlite", true, kCacheBytes);
  sqlite3_create_function(db.Get(), "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, RegexpFunction,
                          nullptr, nullptr);
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b REAL, d INTEGER, g INTEGER, s TEXT);"
          "CREATE INDEX ta ON t(a); CREATE INDEX td ON t(d); CREATE INDEX ts ON t(s);");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t(id, a, b, d, g, s) VALUES(?, ?, ?, ?, ?, ?)");
  out.seconds[kAdd] = Seconds([&] {
    db.Exec("BEGIN");
    for (uint32_t i = 1; i <= n; ++i) {
      const Row row = RowOf(i, n);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, row.a);
      sqlite3_bind_double(insert, 3, row.b);
      sqlite3_bind_int64(insert, 4, row.d);
      sqlite3_bind_int64(insert, 5, row.g);
      sqlite3_bind_text(insert, 6, row.s, -1, SQLITE_TRANSIENT);
      bench::StepAll(insert);
    }
    db.Exec("COMMIT");
  });
  sqlite3_finalize(insert);
  {
    sqlite3_stmt* count = db.Prepare("SELECT COUNT(*) FROM t");
    sqlite3_step(count);
    out.check[kAdd] = Fold(kFnvStart, static_cast<uint32_t>(sqlite3_column_int64(count, 0)));
    sqlite3_finalize(count);
  }
  db.Exec("BEGIN");  // the reads share one transaction

  sqlite3_stmt* query = db.Prepare("SELECT id FROM t WHERE a = ?");
  uint64_t h = kFnvStart;
  out.seconds[kLookup] = Seconds([&] {
    for (uint32_t q = 0; q < kLookups; ++q) {
      sqlite3_bind_int64(query, 1, LookupValue(q, n));
      h = IdCheck(query, h);
    }
  });
  out.check[kLookup] = h;
  sqlite3_finalize(query);

  query = db.Prepare("SELECT id FROM t WHERE a BETWEEN ?1 AND ?2 AND d > ?3 AND s >= ?4 AND s < ?5 ORDER BY id");
  h = kFnvStart;
  out.seconds[kAnd3] = Seconds([&] {
    for (uint32_t q = 0; q < kAndQueries; ++q) {
      const AndQuery and3 = AndQueryOf(q, n);
      const char next[2] = {static_cast<char>(and3.prefix[0] + 1), 0};
      sqlite3_bind_int64(query, 1, and3.low);
      sqlite3_bind_int64(query, 2, and3.high);
      sqlite3_bind_int64(query, 3, and3.after);
      sqlite3_bind_text(query, 4, and3.prefix, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(query, 5, next, -1, SQLITE_TRANSIENT);
      h = IdCheck(query, h);
    }
  });
  out.check[kAnd3] = h;
  sqlite3_finalize(query);

  query = db.Prepare("SELECT id, s FROM t ORDER BY s, id");
  h = kFnvStart;
  out.seconds[kOrdered] = Seconds([&] {
    while (sqlite3_step(query) == SQLITE_ROW) {
      const uint32_t id = static_cast<uint32_t>(sqlite3_column_int64(query, 0));
      const unsigned char* text = sqlite3_column_text(query, 1);
      h = Fold(Fnv(h, text, static_cast<size_t>(sqlite3_column_bytes(query, 1))), id);
    }
    sqlite3_reset(query);
  });
  out.check[kOrdered] = h;
  sqlite3_finalize(query);

  query = db.Prepare("SELECT g, COUNT(*), SUM(b) FROM t GROUP BY g ORDER BY g");
  h = kFnvStart;
  out.seconds[kGroup] = Seconds([&] {
    while (sqlite3_step(query) == SQLITE_ROW) {
      h = Fold(Fold(Fold(h, static_cast<uint64_t>(sqlite3_column_int64(query, 0))),
                    static_cast<uint64_t>(sqlite3_column_int64(query, 1))),
               static_cast<uint64_t>(sqlite3_column_double(query, 2)));
    }
    sqlite3_reset(query);
  });
  out.check[kGroup] = h;
  sqlite3_finalize(query);

  query = db.Prepare("SELECT id FROM t WHERE s REGEXP ? ORDER BY id");
  out.seconds[kRegex] = Seconds([&] {
    sqlite3_bind_text(query, 1, kPattern, -1, SQLITE_STATIC);
    out.check[kRegex] = IdCheck(query, kFnvStart);
  });
  sqlite3_finalize(query);
  db.Exec("COMMIT");
  out.ok = true;
  return out;
}

BlobOutcome SqliteBlobs(uint32_t count, const std::filesystem::path& folder) {
  BlobOutcome out;
  const std::vector<std::vector<uint8_t>> pool = BlobPool();
  std::vector<uint8_t> value;
  bench::Sqlite db(folder, "blobs.sqlite", true, kCacheBytes);
  db.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, v BLOB)");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO blobs(id, v) VALUES(?, ?)");
  out.writeSeconds = Seconds([&] {
    db.Exec("BEGIN");
    for (uint32_t i = 1; i <= count; ++i) {
      FillBlob(&value, pool, i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(kBlobBytes), SQLITE_STATIC);
      bench::StepAll(insert);
    }
    db.Exec("COMMIT");
  });
  sqlite3_finalize(insert);
  sqlite3_stmt* query = db.Prepare("SELECT v FROM blobs WHERE id = ?");
  std::vector<uint8_t> read(kBlobBytes);
  uint64_t h = kFnvStart;
  out.readSeconds = Seconds([&] {
    db.Exec("BEGIN");
    for (uint32_t i = 1; i <= count; ++i) {
      sqlite3_bind_int64(query, 1, i);
      uint32_t got = 0;
      if (sqlite3_step(query) == SQLITE_ROW) {
        got = static_cast<uint32_t>(std::min(sqlite3_column_bytes(query, 0), static_cast<int>(kBlobBytes)));
        std::memcpy(read.data(), sqlite3_column_blob(query, 0), got);
      }
      sqlite3_reset(query);
      h = Fold(Fold(h, got), BlobCheck(read.data(), got));
    }
    db.Exec("COMMIT");
  });
  sqlite3_finalize(query);
  out.check = h;
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------- the runs

// Runs `work` in a child process; its result and its peak memory in KB.
template <typename Result, typename Work>
Result InChild(Work work, long* peakKB) {
  Result result{};
  int channel[2];
  if (pipe(channel) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    Result mine{};
    try {
      mine = work();
    } catch (...) {
      mine.ok = false;
    }
    ssize_t written = write(channel[1], &mine, sizeof mine);
    _exit(written == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  close(channel[1]);
  ssize_t got = read(channel[0], &result, sizeof result);
  close(channel[0]);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  *peakKB = usage.ru_maxrss;
  if (got != static_cast<ssize_t>(sizeof result)) result.ok = false;
  return result;
}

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

std::vector<uint32_t> ParseSizes(const char* text) {
  std::vector<uint32_t> sizes;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (value > 0) sizes.push_back(static_cast<uint32_t>(value));
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {100000u, 1000000u};
  uint32_t blobs = 1000;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--small") {
      sizes = {10000u};
      blobs = 100;
    } else if (arg == "--sizes" && k + 1 < argc) {
      sizes = ParseSizes(argv[++k]);
    } else if (arg == "--blobs" && k + 1 < argc) {
      blobs = static_cast<uint32_t>(std::strtoul(argv[++k], nullptr, 10));
    } else if (arg == "--no-blobs") {
      blobs = 0;
    } else if (arg == "--engine-only") {
      g_engineOnly = true;
    } else {
      std::printf("usage: %s [--small] [--sizes N,N,...] [--blobs N] [--no-blobs]\n", argv[0]);
      return 2;
    }
  }
  std::printf("engine and SQLite %s, caches of %u MB, one synced Flush / COMMIT per write phase\n",
              sqlite3_libversion(), kCacheBytes >> 20);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool same = true;
  if (g_engineOnly) {
    bench::Session session(ChildFolder("engine").c_str(), true, kCacheBytes);
    for (uint32_t n : sizes) same = RunTable(n) && same;
    if (blobs > 0) {
      const BlobOutcome engine = EngineBlobs(blobs, session.Folder());
      std::printf("  BLOB write %10.4f s, read %10.4f s\n", engine.writeSeconds, engine.readSeconds);
      same = engine.ok && same;
    }
    return same ? 0 : 1;
  }
  for (uint32_t n : sizes) same = RunTable(n) && same;
  if (blobs > 0) same = RunBlobs(blobs) && same;
  if (!same) std::printf("\nthe two sides' results differ\n");
  return same ? 0 : 1;
}
#endif
