// SQLite's side of the side-by-side benchmarks: the table workloads of
// compare_data.h as prepared statements (every record added in one
// transaction, the reads in another) and the BLOB values; REGEXP runs the
// engine's own Oniguruma search.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "bench/bench_common.h"
#include "bench/compare_data.h"
#include "kernel/fields/regex.h"

namespace bench {

// regexp(pattern, value) through the engine's own regular expressions: the
// pattern compiled once per statement, case-sensitive as the engine's option 1.
inline void RegexpFunction(sqlite3_context* context, int, sqlite3_value** args) {
  // SQLite turns "s REGEXP p" into regexp(p, s), so argument 0 is the pattern. The compiled
  // expression is kept as auxiliary data of that argument and found again on the next row.
  auto* compiled = static_cast<KNL_RegExpr*>(sqlite3_get_auxdata(context, 0));
  if (!compiled) {
    const char* pattern = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    compiled = new KNL_RegExpr(pattern, true, nullptr);
    // Ownership passes to SQLite, which calls the deleter when it drops the data. It may do so at
    // once, even within this call, so the pointer is fetched again instead of being used directly.
    sqlite3_set_auxdata(context, 0, compiled, [](void* p) { delete static_cast<KNL_RegExpr*>(p); });
    compiled = static_cast<KNL_RegExpr*>(sqlite3_get_auxdata(context, 0));
    if (!compiled) {
      sqlite3_result_error(context, "regexp", -1);
      return;
    }
  }
  // The text is fetched before its byte count, since fetching may convert the value. A NULL value
  // gives a null pointer and the answer 0.
  const void* text = sqlite3_value_text(args[1]);
  const int bytes = sqlite3_value_bytes(args[1]);
  sqlite3_result_int(context, text && compiled->Search(text, static_cast<size_t>(bytes)) ? 1 : 0);
}

// Steps the statement to its end: the rows and a fold of their first column.
inline uint64_t IdCheck(sqlite3_stmt* statement, uint64_t h) {
  // The rows are folded in the order they arrive, so a query needs a defined order to give a
  // comparable check. Folding the count last makes an empty result change h too.
  uint64_t count = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    h = Fold(h, static_cast<uint32_t>(sqlite3_column_int64(statement, 0)));
    ++count;
  }
  // Lets the caller bind new values and run the same statement again.
  sqlite3_reset(statement);
  return Fold(h, count);
}

// `more` (when given) runs on the filled database after the workloads, before
// it goes.
inline Outcome SqliteTable(uint32_t n, const std::filesystem::path& folder,
                           const std::function<void(Sqlite&)>& more = nullptr) {
  // Runs the workloads in turn on one database, storing seconds and a check value under each
  // workload's index. Apart from the add, whose check is the row count, each check starts from
  // kFnvStart.
  Outcome out;
  Sqlite db(folder, "compare.sqlite", true, kCacheBytes);
  // Registered before the REGEXP query is prepared, since SQLite rejects a statement that names an
  // unknown function.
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
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the loop's
      // local row.
      sqlite3_bind_text(insert, 6, row.s, -1, SQLITE_TRANSIENT);
      StepAll(insert);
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
  // Without an open transaction each SELECT would take and release its own read lock, 10000 times
  // for the lookups.
  db.Exec("BEGIN");  // the reads share one transaction

  sqlite3_stmt* query = db.Prepare("SELECT id FROM t WHERE a = ?");
  uint64_t h = kFnvStart;
  out.seconds[kLookup] = Seconds([&] {
    // At n = 100000 there are 10000 values of a, and 7919 shares no factor with 10000, so each
    // value is looked up once.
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
      // The upper bound is the next letter: for prefix "c" the range is s >= "c" and s < "d",
      // which takes in every string beginning with c.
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
      // Both the text and the id enter the check, so s really is read for every row.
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
      // The sum is cut to a whole number before folding, 12.75 becoming 12. As b is a multiple of
      // 0.25 the sum is exact whatever the order of addition, so the cut gives a stable value.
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
    // Bound inside the timed part, where the first row also compiles the pattern, so that cost is
    // included.
    sqlite3_bind_text(query, 1, kPattern, -1, SQLITE_STATIC);
    out.check[kRegex] = IdCheck(query, kFnvStart);
  });
  sqlite3_finalize(query);
  // Ends the read transaction first, so the callback can begin one of its own.
  db.Exec("COMMIT");
  if (more) more(db);
  out.ok = true;
  return out;
}

// Supplies the SQLite steps as callbacks; TimeBlobs makes the values, keeps the time and computes
// the check.
inline BlobOutcome SqliteBlobs(uint32_t count, const std::filesystem::path& folder) {
  Sqlite db(folder, "blobs.sqlite", true, kCacheBytes);
  db.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, v BLOB)");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO blobs(id, v) VALUES(?, ?)");
  sqlite3_stmt* query = db.Prepare("SELECT v FROM blobs WHERE id = ?");
  // The writes share one transaction, and the reads another.
  const BlobOutcome out = TimeBlobs(
      count,
      [&](const std::vector<uint8_t>& value, uint32_t i) {
        // Opened by the first write, so that BEGIN falls within the time measured; the flush
        // callback commits.
        if (i == 1) db.Exec("BEGIN");
        sqlite3_bind_int64(insert, 1, i);
        // SQLITE_STATIC avoids copying a megabyte. It holds because the value stays unchanged
        // until the insert is done; TimeBlobs refills it for the next i.
        sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        StepAll(insert);
      },
      [&] { db.Exec("COMMIT"); },
      [&](uint32_t i, uint8_t* buffer) {
        if (i == 1) db.Exec("BEGIN");
        sqlite3_bind_int64(query, 1, i);
        uint32_t got = 0;
        if (sqlite3_step(query) == SQLITE_ROW) {
          // Capped at kBlobBytes, the size of the buffer TimeBlobs passes in. With no row, got
          // stays 0 and nothing is copied.
          got = static_cast<uint32_t>(std::min(sqlite3_column_bytes(query, 0), static_cast<int>(kBlobBytes)));
          std::memcpy(buffer, sqlite3_column_blob(query, 0), got);
        }
        // Comes after the copy, because the reset ends the life of the pointer from
        // sqlite3_column_blob.
        sqlite3_reset(query);
        return got;
      },
      [&] { db.Exec("COMMIT"); });
  // Both statements are finalized before db goes out of scope.
  sqlite3_finalize(insert);
  sqlite3_finalize(query);
  return out;
}

}  // namespace bench
