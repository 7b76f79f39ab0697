// Fills a table of (Long indexed, Double, Date indexed) at 10^5 and 10^6
// records and times adding the records with their keys, point searches on the
// Long, range searches on the Date and sorting every record by Long, then
// Date through the sort maps; prints records per second. With SQLite at hand
// the same work on an indexed SQLite table is timed beside it and the ratio
// printed (above 1: the engine is faster).
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/tables/table.h"

namespace {

using bench::Seconds;

// The values of record i (from 1): a Long of 10000 distinct values, a Double,
// and a date spread over about 30 years.
int32_t LongOf(uint32_t i, uint32_t n) { return static_cast<int32_t>((i * 2654435761ull) % n % 10000); }
double DoubleOf(uint32_t i) { return i * 0.25; }
int32_t DayOf(uint32_t i, uint32_t n) { return static_cast<int32_t>((i * 40503ull) % n % 10000); }
// Day n of a calendar of twelve 28-day months from 1990 on: valid dates only.
int32_t PackedDate(int32_t day) {
  int32_t year = 1990 + day / 336;
  int32_t month = 1 + (day % 336) / 28;
  int32_t dom = 1 + day % 28;
  return year << 9 | month << 5 | dom;
}

struct Figures {
  double add = 0;     // records added per second, keys included
  double point = 0;   // point searches per second
  double range = 0;   // records found per second by range searches
  double sort = 0;    // records sorted per second
  uint64_t found = 0;  // records the point searches found (checked against SQLite)
  uint64_t ranged = 0;
  uint64_t order = 0;  // a fold of the sorted RecIDs (checked against SQLite)
};

// Folds a RecID into a check value of a sequence.
uint64_t Fold(uint64_t h, uint32_t id) { return (h ^ id) * 0x100000001B3ull; }

void Print(const char* who, const Figures& f) {
  std::printf("  %-7s add %10.0f rec/s  point %9.0f queries/s  range %11.0f rec/s  sort %11.0f rec/s\n", who,
              f.add, f.point, f.range, f.sort);
}

constexpr uint32_t kPoints = 2000;
constexpr uint32_t kRanges = 200;

Figures EngineRun(uint32_t n, const std::filesystem::path& folder) {
  Figures f;
  bench::DataBase db(folder, "bench");
  {
    KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
    table.SetName("bench");
    BF_LONG number("number", KNL_FIELD_INDEXED);
    BF_DOUBLE real("real", 0);
    BF_DATE date("date", KNL_FIELD_INDEXED);
    number.AttachToTable(&table, true, true);
    real.AttachToTable(&table, true, true);
    date.AttachToTable(&table, true, true);
    table.Open();

    double seconds = Seconds([&] {
      for (uint32_t i = 1; i <= n; ++i) {
        number.SetValue(LongOf(i, n));
        real.SetValue(DoubleOf(i));
        date.SetValue(PackedDate(DayOf(i, n)));
        table.AddRecord(false);
      }
      table.Flush();
    });
    f.add = n / seconds;

    // Point searches: number = v, as the SELECT parser hands them over.
    seconds = Seconds([&] {
      for (uint32_t q = 0; q < kPoints; ++q) {
        KNL_ConditionNode leaf(KNL_COND_EQUAL);
        leaf.SetField(&number);
        leaf.SetValue(std::to_string((q * 7919u) % 10000).c_str());
        KNL_BitSet* set = table.FindByCondition(&leaf);
        f.found += set->Count();
        delete set;
      }
    });
    f.point = kPoints / seconds;

    // Range searches: date BETWEEN from AND to, an AND of two bounds written
    // in the database's date format.
    auto dateText = [&](int32_t packed) {
      date.SetValue(packed);
      KNL_String* text = date.GetString();
      std::string out = text ? text->c_str() : "";
      delete text;
      return out;
    };
    std::vector<std::pair<std::string, std::string>> bounds;
    for (uint32_t q = 0; q < kRanges; ++q) {
      bounds.emplace_back(dateText(PackedDate(static_cast<int32_t>((q * 37u) % 9000))),
                          dateText(PackedDate(static_cast<int32_t>((q * 37u) % 9000 + 500))));
    }
    seconds = Seconds([&] {
      for (const auto& [from, to] : bounds) {
        KNL_ConditionNode between(KNL_COND_AND);
        auto* low = new KNL_ConditionNode(KNL_COND_GREATER_EQUAL);
        low->SetField(&date);
        low->SetValue(from.c_str());
        auto* high = new KNL_ConditionNode(KNL_COND_LESS_EQUAL);
        high->SetField(&date);
        high->SetValue(to.c_str());
        between.SetLeft(low);
        between.SetRight(high);
        KNL_BitSet* set = table.FindByCondition(&between);
        f.ranged += set->Count();
        delete set;
      }
    });
    f.range = f.ranged / seconds;

    seconds = Seconds([&] {
      KNL_BitSet* live = table.GetLiveRecords();
      KNL_MapSet order(live->Count());
      order.FillFromBitSet(*live);
      delete live;
      order.LoadKeys(number.GetSortMap(true));
      order.Sort();
      if (order.HasTies()) order.RefineBy(date.GetSortMap(true), true);
      KNL_ArraySet* ids = order.GetArraySet();
      for (uint32_t k = 1; k <= ids->Count(); ++k) f.order = Fold(f.order, ids->GetAt(k));
      delete ids;
    });
    f.sort = n / seconds;
  }
  return f;
}

#ifdef HOLX_BENCH_SQLITE
Figures SqliteRun(uint32_t n, const std::filesystem::path& folder) {
  Figures f;
  bench::Sqlite db(folder, "bench.sqlite");
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, number INTEGER, real REAL, date INTEGER);"
          "CREATE INDEX tn ON t(number); CREATE INDEX td ON t(date);");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t(id, number, real, date) VALUES(?, ?, ?, ?)");
  double seconds = Seconds([&] {
    db.Exec("BEGIN");
    for (uint32_t i = 1; i <= n; ++i) {
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, LongOf(i, n));
      sqlite3_bind_double(insert, 3, DoubleOf(i));
      sqlite3_bind_int64(insert, 4, PackedDate(DayOf(i, n)));
      bench::StepAll(insert);
    }
    db.Exec("COMMIT");
  });
  f.add = n / seconds;
  sqlite3_finalize(insert);

  sqlite3_stmt* query = db.Prepare("SELECT id FROM t WHERE number = ?");
  seconds = Seconds([&] {
    for (uint32_t q = 0; q < kPoints; ++q) {
      sqlite3_bind_int64(query, 1, (q * 7919u) % 10000);
      f.found += bench::StepAll(query);
    }
  });
  f.point = kPoints / seconds;
  sqlite3_finalize(query);

  query = db.Prepare("SELECT id FROM t WHERE date BETWEEN ? AND ?");
  seconds = Seconds([&] {
    for (uint32_t q = 0; q < kRanges; ++q) {
      sqlite3_bind_int64(query, 1, PackedDate(static_cast<int32_t>((q * 37u) % 9000)));
      sqlite3_bind_int64(query, 2, PackedDate(static_cast<int32_t>((q * 37u) % 9000 + 500)));
      f.ranged += bench::StepAll(query);
    }
  });
  f.range = f.ranged / seconds;
  sqlite3_finalize(query);

  query = db.Prepare("SELECT id FROM t ORDER BY number, date, id");
  seconds = Seconds([&] {
    while (sqlite3_step(query) == SQLITE_ROW) f.order = Fold(f.order, static_cast<uint32_t>(sqlite3_column_int64(query, 0)));
    sqlite3_reset(query);
  });
  f.sort = n / seconds;
  sqlite3_finalize(query);
  return f;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // --small: 10^4 records only.
  const bool small = argc > 1 && std::string(argv[1]) == "--small";
  const std::vector<uint32_t> sizes = small ? std::vector<uint32_t>{10000u} : std::vector<uint32_t>{100000u, 1000000u};
  bench::Session session("holx-bench-table", true);
  const std::filesystem::path& folder = session.Folder();
  for (uint32_t n : sizes) {
    std::printf("%u records of (Long indexed, Double, Date indexed)\n", n);
    Figures engine = EngineRun(n, folder);
    Print("engine", engine);
#ifdef HOLX_BENCH_SQLITE
    Figures sqlite = SqliteRun(n, folder);
    Print("sqlite", sqlite);
    std::printf("  ratio   add %6.2f  point %6.2f  range %6.2f  sort %6.2f\n", engine.add / sqlite.add,
                engine.point / sqlite.point, engine.range / sqlite.range, engine.sort / sqlite.sort);
    if (engine.order != sqlite.order) std::printf("  (the sorted orders differ)\n");
    if (engine.found != sqlite.found || engine.ranged != sqlite.ranged) {
      std::printf("  (results differ: %llu/%llu point, %llu/%llu range records)\n",
                  static_cast<unsigned long long>(engine.found), static_cast<unsigned long long>(sqlite.found),
                  static_cast<unsigned long long>(engine.ranged), static_cast<unsigned long long>(sqlite.ranged));
    }
#endif
  }
  return 0;
}
