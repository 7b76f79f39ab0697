// Builds and queries every kind of secondary index at 10^5 and 10^6 records
// and prints keys per second: the bulk build of an index over a filled table,
// records deleted and added again one at a time (their keys kept up), point
// queries and range scans. With SQLite at hand the same work on an SQLite
// table is timed beside it, both sides' results are compared and the ratio
// printed (above 1: the engine is faster).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"

namespace {

using bench::Seconds;

enum class Kind { kLong, kByte, kUniqueLong, kString };

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kLong: return "counted (Long, 1000 values)";
    case Kind::kByte: return "addressed (Byte)";
    case Kind::kUniqueLong: return "unique (Long)";
    case Kind::kString: return "string (1000 values)";
  }
  return "";
}

// The i-th key of a kind as an integer the SQLite side stores too.
int64_t KeyOf(Kind kind, uint64_t i, uint32_t n) {
  uint64_t mixed = (i * 2654435761ull) % n;
  switch (kind) {
    case Kind::kLong: return static_cast<int64_t>(mixed % 1000);
    case Kind::kByte: return static_cast<int64_t>(mixed % 256);
    case Kind::kUniqueLong: return static_cast<int64_t>(mixed);  // a permutation of 0 .. n - 1
    case Kind::kString: return static_cast<int64_t>(mixed % 1000);
  }
  return 0;
}

std::string TextOf(int64_t key) {
  char text[32];
  std::snprintf(text, sizeof text, "name-%06lld-%s", static_cast<long long>(key), key % 3 ? "x" : "longer tail");
  return text;
}

// Rates per second, and what the queries found (compared between the sides).
struct Figures {
  double build = 0;   // keys built in bulk
  double insert = 0;  // records added one at a time, keys included
  double remove = 0;  // records deleted one at a time, keys included
  double point = 0;   // point queries
  double scan = 0;    // keys returned by range scans
  uint64_t found = 0;    // records the point queries found
  uint64_t scanned = 0;  // records the range scans found
};

void Print(const char* who, const Figures& f) {
  std::printf("  %-7s build %10.0f keys/s  insert %10.0f rec/s  remove %10.0f rec/s  point %9.0f queries/s  "
              "scan %11.0f keys/s\n",
              who, f.build, f.insert, f.remove, f.point, f.scan);
}

// A tenth of the RecIDs 1 .. n, distinct, in random order.
std::vector<uint32_t> Victims(uint32_t n, std::mt19937& rng) {
  std::vector<uint32_t> all(n);
  for (uint32_t r = 0; r < n; ++r) all[r] = r + 1;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(n / 10);
  return all;
}

// The point queries: random present keys.
std::vector<int64_t> PointKeys(Kind kind, uint32_t n, uint32_t points) {
  std::mt19937 rng(11);
  std::vector<int64_t> keys(points);
  for (int64_t& key : keys) key = KeyOf(kind, std::uniform_int_distribution<uint32_t>(1, n)(rng), n);
  return keys;
}

// The bounds of scan s: a tenth of the keys or so.
std::pair<int64_t, int64_t> ScanOf(Kind kind, uint32_t n, int s) {
  int64_t span = kind == Kind::kByte ? 25 : (kind == Kind::kUniqueLong ? n / 10 : 100);
  return {s * span, s * span + span - 1};
}

// A table of one field of the kind; the records are added first, then the
// field is indexed (the bulk build), then records are deleted and added again
// and the index is queried through conditions, as the SELECT parser hands
// them over.
Figures EngineRun(Kind kind, uint32_t n, const std::filesystem::path& folder, uint32_t points) {
  Figures f;
  bench::DataBase db(folder, "bench", 32768);
  KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
  table.SetName("bench");
  BF_LONG number("k", 0);
  BF_BYTE byte("k", 0);
  BF_STRING text("k", 24, 0);
  KNL_BaseField* field = kind == Kind::kByte ? static_cast<KNL_BaseField*>(&byte)
                         : kind == Kind::kString ? static_cast<KNL_BaseField*>(&text)
                                                 : static_cast<KNL_BaseField*>(&number);
  field->AttachToTable(&table, true, true);
  table.Open();
  auto set = [&](int64_t key) {
    switch (kind) {
      case Kind::kLong:
      case Kind::kUniqueLong: number.SetValue(static_cast<int32_t>(key)); break;
      case Kind::kByte: byte.SetValue(static_cast<uint8_t>(key)); break;
      case Kind::kString: text.SetText(TextOf(key).c_str()); break;
    }
  };
  auto literal = [&](int64_t key) { return kind == Kind::kString ? TextOf(key) : std::to_string(key); };
  for (uint32_t r = 1; r <= n; ++r) {
    set(KeyOf(kind, r, n));
    table.AddRecord(false);
  }
  f.build = n / Seconds([&] {
    field->SetFlags(kind == Kind::kUniqueLong ? KNL_FIELD_UNIQUE : KNL_FIELD_INDEXED, false);
  });
  // A tenth of the records deleted and added again one at a time.
  std::mt19937 rng(7);
  std::vector<uint32_t> victims = Victims(n, rng);
  f.remove = victims.size() / Seconds([&] {
    for (uint32_t r : victims) {
      table.GoToRecord(r);
      table.DeleteRecord(true);
    }
  });
  f.insert = victims.size() / Seconds([&] {
    for (uint32_t r : victims) {
      set(KeyOf(kind, r, n));
      table.AddRecord(false);
    }
  });
  const std::vector<int64_t> keys = PointKeys(kind, n, points);
  f.point = points / Seconds([&] {
    for (int64_t key : keys) {
      KNL_ConditionNode leaf(KNL_COND_EQUAL);
      leaf.SetField(field);
      leaf.SetValue(literal(key).c_str());
      KNL_BitSet* found = table.FindByCondition(&leaf);
      f.found += found->Count();
      delete found;
    }
  });
  f.scan = Seconds([&] {
    for (int s = 0; s < 10; ++s) {
      auto [low, high] = ScanOf(kind, n, s);
      KNL_BitSet* found = field->FindRangeByText(literal(low).c_str(), true, literal(high).c_str(), true);
      f.scanned += found->Count();
      delete found;
    }
  });
  f.scan = f.scanned / f.scan;
  return f;
}

#ifdef HOLX_BENCH_SQLITE
Figures SqliteRun(Kind kind, uint32_t n, const std::filesystem::path& folder, uint32_t points) {
  Figures f;
  bench::Sqlite db(folder, "bench.sqlite");
  const bool text = kind == Kind::kString;
  db.Exec(text ? "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT)" : "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER)");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t(id, k) VALUES(?, ?)");
  auto bind = [&](sqlite3_stmt* s, int column, int64_t key) {
    if (text) {
      std::string t = TextOf(key);
      sqlite3_bind_text(s, column, t.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(s, column, key);
    }
  };
  db.Exec("BEGIN");
  for (uint32_t r = 1; r <= n; ++r) {
    sqlite3_bind_int64(insert, 1, r);
    bind(insert, 2, KeyOf(kind, r, n));
    bench::StepAll(insert);
  }
  db.Exec("COMMIT");
  f.build = n / Seconds([&] {
    db.Exec(kind == Kind::kUniqueLong ? "CREATE UNIQUE INDEX ti ON t(k)" : "CREATE INDEX ti ON t(k)");
  });
  std::mt19937 rng(7);
  std::vector<uint32_t> victims = Victims(n, rng);
  sqlite3_stmt* remove = db.Prepare("DELETE FROM t WHERE id = ?");
  db.Exec("BEGIN");
  f.remove = victims.size() / Seconds([&] {
    for (uint32_t r : victims) {
      sqlite3_bind_int64(remove, 1, r);
      bench::StepAll(remove);
    }
  });
  f.insert = victims.size() / Seconds([&] {
    for (uint32_t r : victims) {
      sqlite3_bind_int64(insert, 1, r);
      bind(insert, 2, KeyOf(kind, r, n));
      bench::StepAll(insert);
    }
  });
  db.Exec("COMMIT");
  sqlite3_stmt* query = db.Prepare("SELECT id FROM t WHERE k = ?");
  const std::vector<int64_t> keys = PointKeys(kind, n, points);
  f.point = points / Seconds([&] {
    for (int64_t key : keys) {
      bind(query, 1, key);
      f.found += bench::StepAll(query);
    }
  });
  sqlite3_finalize(query);
  query = db.Prepare("SELECT id FROM t WHERE k BETWEEN ? AND ?");
  f.scan = Seconds([&] {
    for (int s = 0; s < 10; ++s) {
      auto [low, high] = ScanOf(kind, n, s);
      bind(query, 1, low);
      bind(query, 2, high);
      f.scanned += bench::StepAll(query);
    }
  });
  f.scan = f.scanned / f.scan;
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_finalize(query);
  return f;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  bench::Session session("holx-bench-index", true);
  const std::filesystem::path& folder = session.Folder();
  // --small: 10^4 records only.
  const bool small = argc > 1 && std::string(argv[1]) == "--small";
  const std::vector<uint32_t> sizes = small ? std::vector<uint32_t>{10000u} : std::vector<uint32_t>{100000u, 1000000u};
  bool same = true;
  for (uint32_t n : sizes) {
    std::printf("%u records\n", n);
    for (Kind kind : {Kind::kLong, Kind::kByte, Kind::kUniqueLong, Kind::kString}) {
      std::printf(" %s\n", NameOf(kind));
      // Point queries of a counted key return n / 1000 RecIDs each: fewer of them.
      const uint32_t points = kind == Kind::kUniqueLong ? 20000 : 2000;
      Figures engine = EngineRun(kind, n, folder, points);
      Print("engine", engine);
#ifdef HOLX_BENCH_SQLITE
      Figures sqlite = SqliteRun(kind, n, folder, points);
      Print("sqlite", sqlite);
      std::printf("  ratio   build %6.2f  insert %6.2f  remove %6.2f  point %6.2f  scan %6.2f\n",
                  engine.build / sqlite.build, engine.insert / sqlite.insert, engine.remove / sqlite.remove,
                  engine.point / sqlite.point, engine.scan / sqlite.scan);
      if (engine.found != sqlite.found || engine.scanned != sqlite.scanned) {
        same = false;
        std::printf("  (results differ: %llu/%llu point, %llu/%llu scanned records)\n",
                    static_cast<unsigned long long>(engine.found), static_cast<unsigned long long>(sqlite.found),
                    static_cast<unsigned long long>(engine.scanned), static_cast<unsigned long long>(sqlite.scanned));
      }
#endif
    }
  }
  return same ? 0 : 1;
}
