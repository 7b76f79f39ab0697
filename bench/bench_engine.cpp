// The engine through its programming interface beside SQLite, on the same
// data and the same workloads, in one run.
//
// The table of compare_data.h (Long a, Double b, Date d, Byte g with values 0
// to 99, String(40) s; a, d and s indexed) is filled with the same seeded
// records on both sides. The engine side goes through the HDK_ classes: its
// writes through the table and field wrappers or through SqlExecute
// statements, its queries through SqlSelect cursors or through the wrappers'
// own searches, sorts and record moves; each workload's line says which
// ("hdk" or "sql"). SQLite runs prepared statements, the same cache size as
// the engine's, REGEXP through the engine's own Oniguruma search, and the
// same durability: one synced Flush of the engine against one COMMIT of
// SQLite with synchronous FULL, both files synced to disk. Workloads:
//   add       every record added, the three indexes kept up, one Flush;
//   lookup    10^4 equality lookups on a;
//   and3      20 queries: a range AND d > a date AND s begins with a letter;
//   ordered   every RecID in the order of s, s read for each;
//   group     COUNT and SUM(b) grouped by g;
//   regex     a regular expression over s;
//   join      n / 10 parents, n children pointing at them through an
//             ObjectPtr: every child with its parent's name;
//   open      the closed database opened (the mean of five opens);
// and 1,000 BLOB values of 1 MB written (one synced Flush / COMMIT at the
// end) and read back, against write() of the same bytes to a file in the
// same folder with one fsync, and pread() back.
//
// Each side runs in a child process of its own. The results of both sides
// are checked against each other (counts, RecIDs, values, order) and the
// seconds and the ratios engine / SQLite (below 1: the engine is faster)
// printed.
//
//   bench_engine                  10^5 and 10^6 records, then the BLOBs
//   bench_engine --small          10^5 records and 100 BLOBs
//   bench_engine --large          10^5, 10^6 and 10^7 records
//   bench_engine --sizes 10000 --no-blobs
//   bench_engine --engine-only --sizes 100000 --blobs 0   (the engine alone, for profiles)
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/sql/parameter.h"
#include "bench/bench_common.h"
#include "bench/compare_data.h"
#include "bench/hdk_table.h"
#include "holx/hdk.h"

#ifndef HOLX_BENCH_SQLITE
int main() {
  std::printf("bench_engine needs SQLite (libsqlite3-dev)\n");
  return 0;
}
#else

#include "bench/compare_sqlite.h"

namespace {

using namespace bench;

constexpr uint32_t kOpens = 5;

// The engine's rows: each names its SQLite counterpart and its path.
enum EngineWorkload {
  eAddHdk, eAddSql, eLookupHdk, eLookupSql, eAnd3Hdk, eAnd3Sql, eOrderedHdk, eOrderedSql,
  eGroupSql, eRegexSql, eJoinHdk, eJoinSql, eOpen, kEngineWorkloads
};
// SQLite's workloads beyond the table ones of compare_data.h.
enum { sJoin = kTableWorkloads, sOpen, kSqliteWorkloads };

struct Line {
  const char* name;
  const char* path;
  int sqlite;
  const char* title;
};
const Line kLines[kEngineWorkloads] = {
    {"add", "hdk", kAdd, "add every record, three indexes kept up"},
    {"add", "sql", kAdd, "  the same through INSERT statements"},
    {"lookup", "hdk", kLookup, "10^4 equality lookups on a"},
    {"lookup", "sql", kLookup, "  the same through SELECT cursors"},
    {"and3", "hdk", kAnd3, "a range AND d > date AND s prefix (20)"},
    {"and3", "sql", kAnd3, "  the same through SELECT cursors"},
    {"ordered", "hdk", kOrdered, "all RecIDs ordered by s, s read"},
    {"ordered", "sql", kOrdered, "  the same through a SELECT cursor"},
    {"group", "sql", kGroup, "COUNT and SUM(b) grouped by g"},
    {"regex", "sql", kRegex, "a regular expression over s"},
    {"join", "hdk", sJoin, "children with their parent's name"},
    {"join", "sql", sJoin, "  the same through a SELECT cursor"},
    {"open", "hdk", sOpen, "open the closed database (mean of 5)"},
};

struct EngineOutcome {
  double seconds[kEngineWorkloads] = {};
  uint64_t check[kEngineWorkloads] = {};
  bool ok = false;
};

struct SqliteOutcome {
  double seconds[kSqliteWorkloads] = {};
  uint64_t check[kSqliteWorkloads] = {};
  bool ok = false;
};

// ---------------------------------------------------------------- the join's data

uint32_t Parents(uint32_t n) { return std::max(1u, n / 10); }
uint32_t ParentOf(uint32_t child, uint32_t n) { return 1 + static_cast<uint32_t>(Mix(kSeed + child) % Parents(n)); }
std::string ParentName(uint32_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "p%u", i);
  return name;
}

// A fold of (child, parent's name) pairs that does not depend on their order.
uint64_t JoinTerm(uint32_t child, const char* name) {
  return Mix(Fnv(Fold(kFnvStart, child), name, std::strlen(name)));
}

// ---------------------------------------------------------------- the engine

// The text of a date in the database's default date form (month/day/year).
std::string DateText(int32_t packed) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", (packed >> 5) & 15, packed & 31, packed >> 9);
  return text;
}

// The tables' wrappers, declared before the database is created.
struct Tables {
  HDK_BaseObject* t;
  HDK_Long* a;
  HDK_Double* b;
  HDK_Date* d;
  HDK_Byte* g;
  HDK_String* s;
  HDK_BaseObject* p = nullptr;
  HDK_String* name = nullptr;
  HDK_BaseObject* c = nullptr;
  HDK_Long* k = nullptr;
  HDK_ObjectPtr* parent = nullptr;

  explicit Tables(bool withJoin) {
    t = new HDK_BaseObject("t");
    a = new HDK_Long("a", KNL_FIELD_INDEXED);
    b = new HDK_Double("b", 0);
    d = new HDK_Date("d", KNL_FIELD_INDEXED);
    g = new HDK_Byte("g", 0);
    s = new HDK_String("s", 40, nullptr, KNL_FIELD_INDEXED);
    if (!withJoin) return;
    p = new HDK_BaseObject("p");
    name = new HDK_String("name", 20, nullptr, 0);
    c = new HDK_BaseObject("c");
    k = new HDK_Long("k", 0);
    parent = new HDK_ObjectPtr("parent", p, 0);
  }
};

// A text bind of SqlExecute.
class TextBind : public HDK_IParameter {
 public:
  void Set(std::string text) { text_ = std::move(text); }
  uint32_t GetSize() override { return static_cast<uint32_t>(text_.size()); }
  void* GetData() override { return text_.data(); }
  uint32_t GetQuality() override { return 0; }

 private:
  std::string text_;
};

// The same records through INSERT statements into a database of their own;
// the count of records when the first ones read back right, else 0.
uint64_t AddThroughSql(const std::filesystem::path& folder, uint32_t n) {
  const std::string path = (folder / "inserted").string();
  auto* db = new HDK_DataBase;
  Tables w(false);
  db->Create(path.c_str(), 4096, 4, 0);
  TextBind values[5];
  KNL_Array<HDK_IParameter*> binds(5, false);
  for (TextBind& value : values) binds.Add(&value);
  char number[32];
  for (uint32_t i = 1; i <= n; ++i) {
    const Row row = RowOf(i, n);
    values[0].Set(std::to_string(row.a));
    std::snprintf(number, sizeof number, "%.2f", row.b);
    values[1].Set(number);
    values[2].Set(DateText(row.d));
    values[3].Set(std::to_string(row.g));
    values[4].Set(row.s);
    db->SqlExecute("INSERT INTO t (a, b, d, g, s) VALUES (:1, :2, :3, :4, :5)", nullptr, &binds);
  }
  db->Flush();
  SyncDataBaseFiles(path);
  uint64_t count = w.t->GetRecordCount();
  for (uint32_t i = 1; i <= std::min(n, 3u); ++i) {
    const Row row = RowOf(i, n);
    uint32_t year = 0, month = 0, day = 0;
    w.t->GoToRecord(i);
    w.d->GetValue(&year, &month, &day);
    if (w.a->GetValue() != row.a || w.b->GetValue() != row.b || (year << 9 | month << 5 | day) != uint32_t(row.d) ||
        w.g->GetValue() != row.g || std::strcmp(w.s->GetValue(), row.s) != 0) {
      count = 0;
    }
  }
  delete db;
  return Fold(kFnvStart, count);
}

EngineOutcome EngineTable(uint32_t n, const std::filesystem::path& folder) {
  EngineOutcome out;
  double* seconds = out.seconds;
  uint64_t* check = out.check;
  const std::string path = (folder / "engine").string();
  auto* db = new HDK_DataBase;
  Tables w(true);
  db->Create(path.c_str(), 4096, 4, 0);

  seconds[eAddHdk] = Seconds([&] {
    AddHdkRows(w, n);
    db->Flush();
    SyncDataBaseFiles(path);
  });
  check[eAddHdk] = Fold(kFnvStart, w.t->GetRecordCount());
  seconds[eAddSql] = Seconds([&] { check[eAddSql] = AddThroughSql(folder, n); });
  HDK_SetCurrentDataBase(db);

  uint64_t h = kFnvStart;
  seconds[eLookupHdk] = Seconds([&] {
    for (uint32_t q = 0; q < kLookups; ++q) {
      const int32_t value = LookupValue(q, n);
      std::unique_ptr<KNL_BitSet> set(w.a->FindValue(&value));
      h = SetCheck(*set, h);
    }
  });
  check[eLookupHdk] = h;
  h = kFnvStart;
  seconds[eLookupSql] = Seconds([&] {
    for (uint32_t q = 0; q < kLookups; ++q) {
      h = CursorIdCheck(db, "SELECT RecID FROM t WHERE a = " + std::to_string(LookupValue(q, n)), h);
    }
  });
  check[eLookupSql] = h;

  h = kFnvStart;
  seconds[eAnd3Hdk] = Seconds([&] {
    for (uint32_t q = 0; q < kAndQueries; ++q) {
      const AndQuery query = AndQueryOf(q, n);
      const char next[2] = {static_cast<char>(query.prefix[0] + 1), 0};
      std::unique_ptr<KNL_BitSet> set(w.a->FindRange(&query.low, true, &query.high, true));
      std::unique_ptr<KNL_BitSet> dates(w.d->FindRange(&query.after, false, nullptr, false));
      std::unique_ptr<KNL_BitSet> prefixed(w.s->FindRange(query.prefix, true, next, false));
      set->Intersect(*dates);
      set->Intersect(*prefixed);
      h = SetCheck(*set, h);
    }
  });
  check[eAnd3Hdk] = h;
  h = kFnvStart;
  seconds[eAnd3Sql] = Seconds([&] {
    for (uint32_t q = 0; q < kAndQueries; ++q) {
      const AndQuery query = AndQueryOf(q, n);
      h = CursorIdCheck(db,
                        "SELECT RecID FROM t WHERE a BETWEEN " + std::to_string(query.low) + " AND " +
                            std::to_string(query.high) + " AND d > '" + DateText(query.after) +
                            "' AND LEFT(s, 1) = '" + query.prefix + "'",
                        h);
    }
  });
  check[eAnd3Sql] = h;

  h = kFnvStart;
  seconds[eOrderedHdk] = Seconds([&] { h = FoldOrderedByS(w, h); });
  check[eOrderedHdk] = h;
  h = kFnvStart;
  seconds[eOrderedSql] = Seconds([&] {
    EachRow(db, "SELECT RecID, s FROM t ORDER BY s", [&](const CursorRow& row) {
      const char* text = row.Text(2);
      h = Fold(Fnv(h, text, std::strlen(text)), row.RecID(1));
    });
  });
  check[eOrderedSql] = h;

  h = kFnvStart;
  seconds[eGroupSql] = Seconds([&] {
    EachRow(db, "SELECT g, COUNT(*), SUM(b) FROM t GROUP BY g", [&](const CursorRow& row) {
      char text[3][64];
      for (uint32_t c = 0; c < 3; ++c) row.Field(c + 1)->GetString(text[c], sizeof text[c]);
      h = Fold(Fold(Fold(h, std::strtoull(text[0], nullptr, 10)), std::strtoull(text[1], nullptr, 10)),
               static_cast<uint64_t>(std::strtod(text[2], nullptr)));
    });
  });
  check[eGroupSql] = h;

  seconds[eRegexSql] = Seconds([&] {
    check[eRegexSql] = CursorIdCheck(db, std::string("SELECT RecID FROM t WHERE s REGEX '") + kPattern + "'", kFnvStart);
  });

  // The join's tables, filled through the wrappers before the clock runs.
  for (uint32_t i = 1; i <= Parents(n); ++i) {
    w.p->SetBlank();
    w.name->SetValue(ParentName(i).c_str());
    w.p->AddRecord();
  }
  for (uint32_t i = 1; i <= n; ++i) {
    w.c->SetBlank();
    w.k->SetValue(static_cast<int32_t>(i));
    w.parent->SetValue(ParentOf(i, n));
    w.c->AddRecord();
  }
  db->Flush();
  uint64_t sum = 0, count = 0;
  seconds[eJoinHdk] = Seconds([&] {
    for (bool row = w.c->FirstRecord(); row; row = w.c->NextRecord()) {
      w.p->GoToRecord(w.parent->GetValue());
      sum += JoinTerm(w.c->GetCurrentRecID(), w.name->GetValue());
      ++count;
    }
  });
  check[eJoinHdk] = Fold(Fold(kFnvStart, sum), count);
  sum = count = 0;
  seconds[eJoinSql] = Seconds([&] {
    EachRow(db, "SELECT c.RecID, p.name FROM c, p WHERE p.RecID = c.parent", [&](const CursorRow& row) {
      sum += JoinTerm(row.RecID(1), row.Text(2));
      ++count;
    });
  });
  check[eJoinSql] = Fold(Fold(kFnvStart, sum), count);

  db->Close();
  for (uint32_t k = 0; k < kOpens; ++k) {
    seconds[eOpen] += Seconds([&] { db->Open(path.c_str()); }) / kOpens;
    check[eOpen] = Fold(kFnvStart, w.t->GetRecordCount());
    db->Close();
  }
  delete db;
  out.ok = true;
  return out;
}

BlobOutcome EngineBlobs(uint32_t count, const std::filesystem::path& folder) {
  const std::string path = (folder / "blobs").string();
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject("blobs");
  auto* blob = new HDK_BLOB("v", 64u << 10);
  db->Create(path.c_str(), 4096, 4, 0);
  const BlobOutcome out = TimeBlobs(
      count,
      [&](const std::vector<uint8_t>& value, uint32_t) {
        table->SetBlank();
        blob->WriteData(value.data(), kBlobBytes, 0);
        table->AddRecord();
      },
      [&] {
        db->Flush();
        SyncDataBaseFiles(path);
      },
      [&](uint32_t i, uint8_t* buffer) {
        table->GoToRecord(i);
        return blob->ReadData(buffer, kBlobBytes, 0);
      });
  delete db;
  return out;
}

// The same bytes through write() to one file of the folder, one fsync at the
// end, then pread() back.
BlobOutcome RawBlobs(uint32_t count, const std::filesystem::path& folder) {
  const std::string path = (folder / "raw").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return BlobOutcome{};
  bool written = true;
  BlobOutcome out = TimeBlobs(
      count,
      [&](const std::vector<uint8_t>& value, uint32_t) {
        written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size()) && written;
      },
      [&] { ::fsync(fd); },
      [&](uint32_t i, uint8_t* buffer) {
        const ssize_t got = ::pread(fd, buffer, kBlobBytes, static_cast<off_t>(i - 1) * kBlobBytes);
        return got > 0 ? static_cast<uint32_t>(got) : 0u;
      });
  ::close(fd);
  out.ok = written;
  return out;
}

// ---------------------------------------------------------------- SQLite

// The join's tables and query, and the opens, on SQLite's filled database.
void SqliteJoinAndOpen(Sqlite& db, uint32_t n, SqliteOutcome* out) {
  db.Exec("CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE c(id INTEGER PRIMARY KEY, k INTEGER, "
          "parent INTEGER); BEGIN");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO p(id, name) VALUES(?, ?)");
  for (uint32_t i = 1; i <= Parents(n); ++i) {
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, ParentName(i).c_str(), -1, SQLITE_TRANSIENT);
    StepAll(insert);
  }
  sqlite3_finalize(insert);
  insert = db.Prepare("INSERT INTO c(id, k, parent) VALUES(?, ?, ?)");
  for (uint32_t i = 1; i <= n; ++i) {
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_int64(insert, 3, ParentOf(i, n));
    StepAll(insert);
  }
  sqlite3_finalize(insert);
  db.Exec("COMMIT");
  sqlite3_stmt* query = db.Prepare("SELECT c.id, p.name FROM c JOIN p ON p.id = c.parent");
  uint64_t sum = 0, count = 0;
  out->seconds[sJoin] = Seconds([&] {
    while (sqlite3_step(query) == SQLITE_ROW) {
      sum += JoinTerm(static_cast<uint32_t>(sqlite3_column_int64(query, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(query, 1)));
      ++count;
    }
    sqlite3_reset(query);
  });
  sqlite3_finalize(query);
  out->check[sJoin] = Fold(Fold(kFnvStart, sum), count);

  // An open reads the schema only when a statement is prepared: the open
  // counted here is the connection, the cache size set and the first query.
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024);
  for (uint32_t k = 0; k < kOpens; ++k) {
    sqlite3* other = nullptr;
    uint64_t records = 0;
    out->seconds[sOpen] += Seconds([&] {
      sqlite3_open_v2(db.Path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_exec(other, cache.c_str(), nullptr, nullptr, nullptr);
      sqlite3_stmt* last = nullptr;
      sqlite3_prepare_v2(other, "SELECT max(id) FROM t", -1, &last, nullptr);
      if (sqlite3_step(last) == SQLITE_ROW) records = static_cast<uint64_t>(sqlite3_column_int64(last, 0));
      sqlite3_finalize(last);
    }) / kOpens;
    sqlite3_close(other);
    out->check[sOpen] = Fold(kFnvStart, records);
  }
}

SqliteOutcome SqliteSide(uint32_t n, const std::filesystem::path& folder) {
  SqliteOutcome out;
  const Outcome table = SqliteTable(n, folder, [&](Sqlite& db) { SqliteJoinAndOpen(db, n, &out); });
  std::copy(table.seconds, table.seconds + kTableWorkloads, out.seconds);
  std::copy(table.check, table.check + kTableWorkloads, out.check);
  out.ok = table.ok;
  return out;
}

// ---------------------------------------------------------------- the runs

std::filesystem::path ChildFolder(const char* side) {
  return std::filesystem::temp_directory_path() / (std::string("holx-engine-") + side + "-" + std::to_string(getpid()));
}

// Runs `work` over a new folder of the child's own, the engine started with
// the benchmark's cache; both go at the end.
template <typename Result, typename Work>
Result InFolder(const char* side, Work work) {
  const std::filesystem::path folder = ChildFolder(side);
  std::filesystem::create_directories(folder);
  Result result{};
  if (HDK_Init(kCacheBytes) != 0) {
    try {
      result = work(folder);
    } catch (const xKNL_Exception& e) {
      std::printf("  %s side failed with %d\n", side, e.GetCode());
    }
  }
  HDK_Shutdown();
  std::filesystem::remove_all(folder);
  return result;
}

// Set by --engine-only (for profiles): the engine's side alone, in this process.
bool g_engineOnly = false;

bool RunTable(uint32_t n) {
  long enginePeak = 0, sqlitePeak = 0;
  if (g_engineOnly) {
    const EngineOutcome engine = InFolder<EngineOutcome>("engine", [n](auto& f) { return EngineTable(n, f); });
    for (int w = 0; w < kEngineWorkloads; ++w) {
      std::printf("  %-8s %-4s %10.4f s\n", kLines[w].name, kLines[w].path, engine.seconds[w]);
    }
    return engine.ok;
  }
  const EngineOutcome engine = InChild<EngineOutcome>(
      [n] { return InFolder<EngineOutcome>("engine", [n](auto& f) { return EngineTable(n, f); }); }, &enginePeak);
  const SqliteOutcome lite = InChild<SqliteOutcome>(
      [n] { return InFolder<SqliteOutcome>("sqlite", [n](auto& f) { return SqliteSide(n, f); }); }, &sqlitePeak);
  std::printf("\n%u records of (Long a, Double b, Date d, Byte g, String(40) s), a d s indexed; join %u parents\n", n,
              Parents(n));
  if (!engine.ok || !lite.ok) {
    std::printf("  a side failed (engine %s, SQLite %s)\n", engine.ok ? "ran" : "failed", lite.ok ? "ran" : "failed");
    return false;
  }
  bool same = true;
  std::printf("  %-8s %-4s %-40s %10s %10s %8s  %s\n", "workload", "via", "", "engine s", "SQLite s", "ratio",
              "results");
  for (int w = 0; w < kEngineWorkloads; ++w) {
    const Line& line = kLines[w];
    const bool match = engine.check[w] == lite.check[line.sqlite];
    same = same && match;
    std::printf("  %-8s %-4s %-40s %10.4f %10.4f %8.2f  %s\n", line.name, line.path, line.title, engine.seconds[w],
                lite.seconds[line.sqlite], engine.seconds[w] / lite.seconds[line.sqlite], match ? "same" : "DIFFER");
  }
  std::printf("  peak memory: engine %.1f MB, SQLite %.1f MB\n", enginePeak / 1024.0, sqlitePeak / 1024.0);
  return same;
}

bool RunBlobs(uint32_t count) {
  std::printf("\n%u BLOB values of 1 MB (hdk)\n", count);
  long peak = 0;
  const BlobOutcome raw =
      InChild<BlobOutcome>([count] { return InFolder<BlobOutcome>("raw", [count](auto& f) { return RawBlobs(count, f); }); }, &peak);
  const BlobOutcome engine = InChild<BlobOutcome>(
      [count] { return InFolder<BlobOutcome>("engine", [count](auto& f) { return EngineBlobs(count, f); }); }, &peak);
  const BlobOutcome lite = InChild<BlobOutcome>(
      [count] { return InFolder<BlobOutcome>("sqlite", [count](auto& f) { return SqliteBlobs(count, f); }); }, &peak);
  if (!raw.ok || !engine.ok || !lite.ok) {
    std::printf("  a side failed\n");
    return false;
  }
  const bool same = engine.check == raw.check && lite.check == raw.check;
  const auto show = [count, &raw](const char* what, double seconds, double rawSeconds, double liteSeconds) {
    std::printf("  %-5s plain file %7.3f s (%6.0f MB/s), engine %7.3f s (%6.0f MB/s, %3.0f%% of plain), "
                "SQLite %7.3f s (%6.0f MB/s), engine/SQLite %.2f\n",
                what, rawSeconds, count / rawSeconds, seconds, count / seconds, 100.0 * rawSeconds / seconds,
                liteSeconds, count / liteSeconds, seconds / liteSeconds);
  };
  show("write", engine.writeSeconds, raw.writeSeconds, lite.writeSeconds);
  show("read", engine.readSeconds, raw.readSeconds, lite.readSeconds);
  std::printf("  results %s\n", same ? "same" : "DIFFER");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  if (!ParseRunOptions(argc, argv, {100000u}, &options)) return 2;
  g_engineOnly = options.engineOnly;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("engine (HDK_ interface) and SQLite %s, caches of %u MB, one synced Flush / COMMIT per write phase\n",
              sqlite3_libversion(), kCacheBytes >> 20);
  bool same = true;
  for (uint32_t n : options.sizes) same = RunTable(n) && same;
  if (options.blobs > 0 && !g_engineOnly) same = RunBlobs(options.blobs) && same;
  if (!same) std::printf("\nthe two sides' results differ\n");
  return same ? 0 : 1;
}
#endif
