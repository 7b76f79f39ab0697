// SELECT cursors of the engine beside SQLite's statements on the same data.
//
// Two tables are filled with the same seeded records on both sides:
//   cust  name String(20), region Long                      (n / 10 records)
//   ord   a, b, c Long (indexed), s String(20) (indexed), g Byte (0..99),
//         v Long, cust ObjectPtr -> cust                      (n records)
// Each query's cursor is built and walked, every selected column read for
// every row; SQLite steps its statement through every row and reads the same
// columns:
//   where1   SELECT a FROM ord WHERE a < n/4
//   where2   ... AND b >= n/8
//   where3   ... AND c < 3n/4
//   order    SELECT s FROM ord ORDER BY s
//   join     SELECT ord.a, cust.name FROM ord, cust WHERE cust.RecID = ord.cust
//   group    SELECT g, COUNT(*), SUM(v) FROM ord GROUP BY g
// The row counts of both sides are checked against each other; the seconds
// and the ratio engine / SQLite (below 1: the engine is faster) are printed.
//
//   bench_select               10^6 records
//   bench_select --size 100000
//   bench_select --only order --engine-only   (one query of the engine, for profiles)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/query/cursor.h"

namespace {

using bench::Seconds;

// The same question in the wording each side accepts. The two texts have to select the same rows,
// since the row counts are compared, and name is what --only matches exactly.
struct Query {
  const char* name;
  std::string engine;
  std::string sqlite;
};

// The seeded values of record i (1-based) of n.
uint32_t Mix(uint32_t i) {
  // The product wraps modulo 2^32. Multiplying by an odd number and folding the high bits down
  // both keep distinct inputs distinct, so repeated column values come only from the remainders
  // taken later. Mix(1) is 2654356959.
  uint32_t x = i * 2654435761u;
  x ^= x >> 15;
  return x;
}
// Lies in 0..n-1; with n = 1000000 record 1 gets 356959, which "a < 250000" leaves out. An n of 0
// never reaches the division, because the filling loops then run no turn.
int32_t ValueA(uint32_t i, uint32_t n) { return static_cast<int32_t>(Mix(i) % n); }
// The added constants give each column the same sequence at another offset: b of record 1 is a of
// record 8. Both sides call these functions with the same i, which is what makes their tables
// equal.
int32_t ValueB(uint32_t i, uint32_t n) { return static_cast<int32_t>(Mix(i + 7) % n); }
int32_t ValueC(uint32_t i, uint32_t n) { return static_cast<int32_t>(Mix(i + 13) % n); }
std::string ValueS(uint32_t i) {
  char text[24];
  // Padding to eight digits makes text order equal number order and keeps each value at nine
  // characters, within the String(20) field.
  std::snprintf(text, sizeof text, "k%08u", Mix(i + 29) % 100000000u);
  return text;
}
uint8_t ValueG(uint32_t i) { return static_cast<uint8_t>(Mix(i + 31) % 100); }
// At most 999, so SUM(v) over 10^6 records stays below 10^9 even if they all fell in one group.
int32_t ValueV(uint32_t i) { return static_cast<int32_t>(Mix(i + 37) % 1000); }

std::string CustomerName(uint32_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "c%u", i);
  return text;
}

// The bounds scale with n, so the filters keep about the same share of the records at any size.
// For n = 1000000 they are 250000, 125000 and 750000.
std::vector<Query> QueriesFor(uint32_t n) {
  const std::string quarter = std::to_string(n / 4);
  const std::string eighth = std::to_string(n / 8);
  // The 64-bit factor keeps 3 * n from wrapping once n passes about 1.43 * 10^9.
  const std::string threeQuarters = std::to_string(3ull * n / 4);
  return {
      {"where1", "SELECT a FROM ord WHERE a < " + quarter, "SELECT a FROM ord WHERE a < " + quarter},
      {"where2", "SELECT a FROM ord WHERE a < " + quarter + " AND b >= " + eighth,
       "SELECT a FROM ord WHERE a < " + quarter + " AND b >= " + eighth},
      {"where3", "SELECT a FROM ord WHERE a < " + quarter + " AND b >= " + eighth + " AND c < " + threeQuarters,
       "SELECT a FROM ord WHERE a < " + quarter + " AND b >= " + eighth + " AND c < " + threeQuarters},
      {"order", "SELECT s FROM ord ORDER BY s", "SELECT s FROM ord ORDER BY s"},
      {"join", "SELECT ord.a, cust.name FROM ord, cust WHERE cust.RecID = ord.cust",
       "SELECT ord.a, cust.name FROM ord JOIN cust ON cust.id = ord.cust"},
      {"group", "SELECT g, COUNT(*), SUM(v) FROM ord GROUP BY g",
       "SELECT g, COUNT(*), SUM(v) FROM ord GROUP BY g ORDER BY g"},
  };
}

// One timed run of one query. build is a part of seconds, not an addition to it, and stays 0 for
// SQLite; rows stays 0 when the engine's query fails.
struct Result {
  double seconds = 0;
  double build = 0;  // of which the cursor's Open
  uint64_t rows = 0;
};

// ---------------------------------------------------------------- engine

class EngineSide {
 public:
  EngineSide(const std::filesystem::path& folder, uint32_t n) : path_((folder / "select").string()) {
    db_ = std::make_unique<ENT_DataBase>();
    db_->Create(path_.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    // The fill time covers the records, the index builds and the flush, but not the creation of
    // the database.
    fill_ = Seconds([&] { Fill(n); });
  }
  ~EngineSide() {
    db_->Close();
    db_.reset();
  }

  double FillSeconds() const { return fill_; }

  Result Run(const std::string& sql) {
    Result result;
    result.seconds = Seconds([&] {
      // The cursor lives inside the timed block, so its destruction counts too, and it is gone
      // before the database can be closed.
      ENT_Cursor cursor(db_.get(), 1, ENT_LOCK_NONE, ENT_FORWARD_ONLY);
      int32_t failed = 0;
      // A nonzero result from SetSQL skips Open and takes the cursor's last error instead, so one
      // value tells whether either step failed.
      result.build = Seconds([&] { failed = cursor.SetSQL(sql.c_str()) ? cursor.GetLastError() : cursor.Open(); });
      if (failed) {
        std::printf("engine: %s failed with %d\n", sql.c_str(), cursor.GetLastError());
        // Leaves only the timed block: Run still returns, with no rows, and the comparison with
        // SQLite then shows the difference.
        return;
      }
      // The widest text the queries select is a name or s value of at most eleven characters, so
      // nothing is cut short.
      char buffer[64];
      const uint32_t columns = cursor.GetFieldCount();
      // The first row is current as soon as the cursor is open, so NextRecord comes after the
      // reading; calling it first would lose a row. The count guards an empty result, which has no
      // row to read.
      for (bool more = cursor.GetRecordCount() > 0; more; more = cursor.NextRecord()) {
        for (uint32_t c = 1; c <= columns; ++c) cursor.GetField(c)->GetStringTo(buffer, sizeof buffer);
        ++result.rows;
      }
    });
    return result;
  }

 private:
  void Fill(uint32_t n) {
    // At least one customer, because the pointers below take a remainder by this count: n = 5
    // gives 1, n = 1000000 gives 100000.
    const uint32_t customers = n / 10 ? n / 10 : 1;
    ENT_BaseObject* cust = db_->MakeNewBaseObject("cust");
    auto* name = static_cast<BF_STRING*>(cust->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr));
    auto* region = static_cast<BF_LONG*>(cust->CreateField("region", KNL_TYPE_LONG, 0, 0, nullptr));
    for (uint32_t i = 1; i <= customers; ++i) {
      cust->SetBlank();
      name->SetString(CustomerName(i).c_str());
      region->SetValue(static_cast<int32_t>(i % 17));
      cust->AddRecord();
    }
    ENT_BaseObject* ord = db_->MakeNewBaseObject("ord");
    auto* a = static_cast<BF_LONG*>(ord->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr));
    auto* b = static_cast<BF_LONG*>(ord->CreateField("b", KNL_TYPE_LONG, 0, 0, nullptr));
    auto* c = static_cast<BF_LONG*>(ord->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr));
    auto* s = static_cast<BF_STRING*>(ord->CreateField("s", KNL_TYPE_STRING, 20, 0, nullptr));
    auto* g = static_cast<BF_BYTE*>(ord->CreateField("g", KNL_TYPE_BYTE, 0, 0, nullptr));
    auto* v = static_cast<BF_LONG*>(ord->CreateField("v", KNL_TYPE_LONG, 0, 0, nullptr));
    // The field is created with its target object as the parameter, so cust has to exist before
    // this line.
    auto* pointer = static_cast<F_ObjectPTR*>(
        ord->CreateField("cust", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(cust), 0, nullptr));
    for (uint32_t i = 1; i <= n; ++i) {
      ord->SetBlank();
      a->SetValue(ValueA(i, n));
      b->SetValue(ValueB(i, n));
      c->SetValue(ValueC(i, n));
      s->SetString(ValueS(i).c_str());
      g->SetValue(ValueG(i));
      v->SetValue(ValueV(i));
      // Gives a number in 1..customers. It is a RecID, so it relies on the cust records being
      // numbered from 1 in the order they were added; the SQLite side stores the same number
      // against an explicit id.
      pointer->SetValue(1 + Mix(i + 41) % customers);
      ord->AddRecord();
    }
    // The indexes are built once over the records.
    for (KNL_BaseField* field : {static_cast<KNL_BaseField*>(a), static_cast<KNL_BaseField*>(b),
                                 static_cast<KNL_BaseField*>(c), static_cast<KNL_BaseField*>(s)}) {
      field->SetFlags(KNL_FIELD_INDEXED, true);
    }
    // Inside the timed fill, as the COMMIT is on the SQLite side.
    db_->Flush();
  }

  std::string path_;
  std::unique_ptr<ENT_DataBase> db_;
  double fill_ = 0;
};

// ---------------------------------------------------------------- SQLite

#ifdef HOLX_BENCH_SQLITE
class SqliteSide {
 public:
  SqliteSide(const std::filesystem::path& folder, uint32_t n) : db_(folder, "select.sqlite") {
    fill_ = Seconds([&] { Fill(n); });
  }
  double FillSeconds() const { return fill_; }

  Result Run(const std::string& sql) {
    Result result;
    result.seconds = Seconds([&] {
      // Preparing and finalizing are timed as well, matching the engine's SetSQL, Open and cursor
      // destruction.
      sqlite3_stmt* statement = db_.Prepare(sql.c_str());
      const int columns = sqlite3_column_count(statement);
      // Any result other than a row ends the loop, an error included, so a failed statement shows
      // up as a smaller row count.
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // Asking for text makes SQLite convert numbers, as GetStringTo does for the engine.
        // Columns count from 0 here and from 1 there.
        for (int c = 0; c < columns; ++c) sqlite3_column_text(statement, c);
        ++result.rows;
      }
      sqlite3_finalize(statement);
    });
    return result;
  }

 private:
  void Fill(uint32_t n) {
    const uint32_t customers = n / 10 ? n / 10 : 1;
    db_.Exec("CREATE TABLE cust (id INTEGER PRIMARY KEY, name TEXT, region INTEGER);");
    db_.Exec("CREATE TABLE ord (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, s TEXT, g INTEGER, "
             "v INTEGER, cust INTEGER);");
    // One transaction around all inserts; otherwise each would commit on its own and the fill
    // would mostly measure commits.
    db_.Exec("BEGIN;");
    sqlite3_stmt* addCust = db_.Prepare("INSERT INTO cust VALUES (?, ?, ?);");
    for (uint32_t i = 1; i <= customers; ++i) {
      const std::string name = CustomerName(i);
      sqlite3_bind_int(addCust, 1, static_cast<int>(i));
      sqlite3_bind_text(addCust, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(addCust, 3, static_cast<int>(i % 17));
      sqlite3_step(addCust);
      // A stepped statement must be reset before its parameters can be bound again.
      sqlite3_reset(addCust);
    }
    sqlite3_finalize(addCust);
    sqlite3_stmt* addOrd = db_.Prepare("INSERT INTO ord VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
    for (uint32_t i = 1; i <= n; ++i) {
      const std::string s = ValueS(i);
      sqlite3_bind_int(addOrd, 1, static_cast<int>(i));
      sqlite3_bind_int(addOrd, 2, ValueA(i, n));
      sqlite3_bind_int(addOrd, 3, ValueB(i, n));
      sqlite3_bind_int(addOrd, 4, ValueC(i, n));
      sqlite3_bind_text(addOrd, 5, s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(addOrd, 6, ValueG(i));
      sqlite3_bind_int(addOrd, 7, ValueV(i));
      sqlite3_bind_int(addOrd, 8, static_cast<int>(1 + Mix(i + 41) % customers));
      sqlite3_step(addOrd);
      sqlite3_reset(addOrd);
    }
    sqlite3_finalize(addOrd);
    // The indexes come after the records, as on the engine side, and ANALYZE gives SQLite's
    // planner statistics about them.
    db_.Exec("CREATE INDEX ord_a ON ord(a); CREATE INDEX ord_b ON ord(b); CREATE INDEX ord_c ON ord(c); "
             "CREATE INDEX ord_s ON ord(s); COMMIT; ANALYZE;");
  }

  bench::Sqlite db_;
  double fill_ = 0;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = 1000000;
  std::string only;
  bool engineOnly = false;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value is ignored when it is the last argument, and so are unknown
    // words.
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) n = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else if (std::strcmp(argv[i], "--engine-only") == 0) engineOnly = true;
  }
  // Declared before both sides, so it is destroyed after them: the databases in its folder are
  // closed first.
  bench::Session session("holx_bench_select", true, 256u << 20);
  std::printf("SELECT cursors over %u records (ord) and %u (cust)\n", n, n / 10);
  EngineSide engine(session.Folder(), n);
  std::printf("%-8s engine %8.3f s", "fill", engine.FillSeconds());
#ifdef HOLX_BENCH_SQLITE
  // Stays null with --engine-only, which the query loop tests before it runs the SQLite side.
  std::unique_ptr<SqliteSide> sqlite;
  if (!engineOnly) {
    sqlite = std::make_unique<SqliteSide>(session.Folder(), n);
    std::printf("   sqlite %8.3f s", sqlite->FillSeconds());
  }
#endif
  std::printf("\n");
  for (const Query& query : QueriesFor(n)) {
    if (!only.empty() && only != query.name) continue;
    const Result mine = engine.Run(query.engine);
    std::printf("%-8s engine %8.3f s (open %6.3f)  %9llu rows", query.name, mine.seconds, mine.build,
                static_cast<unsigned long long>(mine.rows));
#ifdef HOLX_BENCH_SQLITE
    if (!sqlite) {
      std::printf("\n");
      continue;
    }
    const Result theirs = sqlite->Run(query.sqlite);
    // An engine time of 0.2 s against 0.5 s prints 0.40; a SQLite time of zero prints 0.00 rather
    // than dividing by it.
    std::printf("   sqlite %8.3f s  %9llu rows   ratio %6.2f%s", theirs.seconds,
                static_cast<unsigned long long>(theirs.rows), theirs.seconds > 0 ? mine.seconds / theirs.seconds : 0.0,
                mine.rows == theirs.rows ? "" : "   ROWS DIFFER");
#endif
    std::printf("\n");
  }
  return 0;
}
