// Text and BLOB fields at 10^5 and 10^6 records: a table of (String(40)
// indexed, VarChar(200)) is filled, then searched for equal values, prefixes
// and LIKE patterns and sorted by the String through its sort map; records,
// queries or values per second are printed. With SQLite at hand the same work
// on an indexed SQLite table is timed beside it and the ratio printed (above
// 1: the engine is faster). Then BLOB values are written and read with and
// without compression, in MB/s beside the speed of writing a plain file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/fields/blobfields.h"
#include "kernel/storage/sets.h"
#include "kernel/index/sortmap.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/tables/table.h"

namespace {

using bench::Seconds;

// The String of record i: a name of 12 letters from a hash of i, so that
// prefixes of three letters pick a few hundredths of the records.
std::string NameOf(uint64_t i) {
  // The hash is taken apart as a base-26 number, one letter per step with the lowest digit first,
  // so the same i gives the same name on both sides of the comparison.
  uint64_t h = (i * 0x9E3779B97F4A7C15ull) ^ (i >> 7);
  std::string name;
  for (int k = 0; k < 12; ++k) {
    name.push_back(static_cast<char>('a' + h % 26));
    h /= 26;
    // A hash that runs out of digits is seeded again from i and k; otherwise the rest of the name
    // would be a run of 'a'.
    if (h == 0) h = i * 2654435761ull + static_cast<uint64_t>(k);
  }
  return name;
}

// The VarChar of record i: about 120 bytes of words.
std::string NoteOf(uint64_t i) {
  // The list holds 14 words, the modulus used in the loop; the two must change together.
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                       "hotel", "india",  "juliet", "kilo",  "lima", "mike",    "november"};
  std::string note;
  // A linear congruential step modulo 2^64. Its low bits repeat with short periods, so the word is
  // chosen from bit 33 upward.
  uint64_t h = i * 6364136223846793005ull + 1442695040888963407ull;
  // Stops at the first length of 110 or more. The longest word with its space is 9 bytes, so a
  // note has 110 to 118 bytes and fits the VarChar(200).
  while (note.size() < 110) {
    note += kWords[(h >> 33) % 14];
    note.push_back(' ');
    h = h * 6364136223846793005ull + 1442695040888963407ull;
  }
  return note;
}

constexpr uint32_t kPoints = 2000;
constexpr uint32_t kPrefixes = 200;
// Paired by position with kSqlPatterns: entry k of both lists must select the same notes, or the
// LIKE counts of the two sides part.
const char* const kPatterns[] = {"juliet kilo", "^alpha", "(?i)NOVEMBER MIKE"};
const char* const kSqlPatterns[] = {"%juliet kilo%", "alpha%", "%november mike%"};

// The rates are for printing; the four integers are results that main compares between the two
// sides, to show that both did the same work.
struct Figures {
  double add = 0;     // records added per second, keys included
  double point = 0;   // equality searches per second
  double prefix = 0;  // records found per second by prefix searches
  double like = 0;    // records scanned per second by LIKE searches
  double sort = 0;    // records sorted per second
  uint64_t found = 0;
  uint64_t prefixed = 0;
  uint64_t liked = 0;
  uint64_t order = 0;  // a fold of the sorted RecIDs
};

// Folds a RecID into a check value of a sequence.
uint64_t Fold(uint64_t h, uint32_t id) { return (h ^ id) * 0x100000001B3ull; }

void Print(const char* who, const Figures& f) {
  std::printf("  %-7s add %9.0f rec/s  equal %8.0f q/s  prefix %10.0f rec/s  LIKE %10.0f rec/s  sort %10.0f rec/s\n",
              who, f.add, f.point, f.prefix, f.like, f.sort);
}

// Fills the table, then times the searches and the sort on it. Its probes and prefixes use the
// same formulas as SqliteRun, so a change to one must be made in the other.
Figures EngineRun(uint32_t n, const std::filesystem::path& folder) {
  Figures f;
  bench::DataBase db(folder, "strings");
  {
    KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
    table.SetName("strings");
    BF_STRING name("name", 40, KNL_FIELD_INDEXED);
    BF_VarChar note("note", 200, 0);
    name.AttachToTable(&table, true, true);
    note.AttachToTable(&table, true, true);
    table.Open();
    // Building the strings is inside the timed part here and in SqliteRun, so both add rates carry
    // that cost.
    double seconds = Seconds([&] {
      for (uint32_t i = 1; i <= n; ++i) {
        name.SetText(NameOf(i).c_str());
        note.SetText(NoteOf(i).c_str());
        table.AddRecord(false);
      }
      // Timed with the additions, as the COMMIT is on the SQLite side.
      table.Flush();
    });
    f.add = n / seconds;

    seconds = Seconds([&] {
      for (uint32_t q = 0; q < kPoints; ++q) {
        // The probe is the name of an existing record: q = 3 with n = 10000 gives 23757 % 10000 +
        // 1 = 3758. The product stays below 2^32 for all 2000 queries.
        std::string probe = NameOf(1 + (q * 7919u) % n);
        // Equality is a range whose two bounds are the same text. The caller owns the returned set
        // and deletes it after counting.
        KNL_BitSet* set = name.FindRangeByText(probe.c_str(), true, probe.c_str(), true);
        f.found += set->Count();
        delete set;
      }
    });
    f.point = kPoints / seconds;

    seconds = Seconds([&] {
      for (uint32_t q = 0; q < kPrefixes; ++q) {
        // Three letters allow 26^3 = 17576 prefixes, so with evenly spread names one prefix
        // matches about 57 of 10^6 records.
        std::string prefix = NameOf(1 + (q * 104729u) % n).substr(0, 3);
        // The last argument is false here and true in the equality search: names that go on past
        // the three letters have to count, as they do in SQLite's range.
        KNL_BitSet* set = name.FindRangeByText(prefix.c_str(), true, prefix.c_str(), false);
        f.prefixed += set->Count();
        delete set;
      }
    });
    // Divides the records found, not the number of queries, so the figure depends on how many
    // records the prefixes match.
    f.prefix = f.prefixed / seconds;

    seconds = Seconds([&] {
      for (const char* pattern : kPatterns) {
        KNL_BitSet* set = note.FindLike(pattern, 1);
        f.liked += set->Count();
        delete set;
      }
    });
    // Each pattern counts as a pass over all n records: three patterns at n = 100000 make 300000
    // records.
    f.like = n * (sizeof kPatterns / sizeof kPatterns[0]) / seconds;

    seconds = Seconds([&] {
      // The live set is copied into the map set and can be deleted before the keys are loaded.
      // Sorting then works on the keys from the name's sort map.
      KNL_BitSet* live = table.GetLiveRecords();
      KNL_MapSet order(live->Count());
      order.FillFromBitSet(*live);
      delete live;
      order.LoadKeys(name.GetSortMap(true));
      order.Sort();
      KNL_ArraySet* ids = order.GetArraySet();
      // Positions in the array set run from 1 to Count(). Fold depends on the order, so two RecIDs
      // changing places alter the check value.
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
  bench::Sqlite db(folder, "strings.sqlite");
  // The index exists before the first insert, so keeping it up is part of the add time, as with
  // the engine's indexed field.
  db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, note TEXT); CREATE INDEX tn ON t(name);");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t(id, name, note) VALUES(?, ?, ?)");
  double seconds = Seconds([&] {
    // One transaction spans all inserts; without it SQLite would commit after every row and the
    // figure would mostly measure commits.
    db.Exec("BEGIN");
    for (uint32_t i = 1; i <= n; ++i) {
      std::string a = NameOf(i), b = NoteOf(i);
      // The id is set to i so that ids can be folded and compared with the engine's RecIDs.
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, a.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, b.c_str(), -1, SQLITE_TRANSIENT);
      bench::StepAll(insert);
    }
    db.Exec("COMMIT");
  });
  f.add = n / seconds;
  sqlite3_finalize(insert);

  sqlite3_stmt* query = db.Prepare("SELECT id FROM t WHERE name = ?");
  seconds = Seconds([&] {
    for (uint32_t q = 0; q < kPoints; ++q) {
      std::string probe = NameOf(1 + (q * 7919u) % n);
      sqlite3_bind_text(query, 1, probe.c_str(), -1, SQLITE_TRANSIENT);
      f.found += bench::StepAll(query);
    }
  });
  f.point = kPoints / seconds;
  sqlite3_finalize(query);

  // In SQL || binds tighter than <, so the upper bound is the prefix followed by '~'. That
  // character sorts after 'z', so for "abc" the name "abczzz" is below "abc~" and is found.
  query = db.Prepare("SELECT id FROM t WHERE name >= ?1 AND name < ?1 || '~'");
  seconds = Seconds([&] {
    for (uint32_t q = 0; q < kPrefixes; ++q) {
      std::string prefix = NameOf(1 + (q * 104729u) % n).substr(0, 3);
      sqlite3_bind_text(query, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
      f.prefixed += bench::StepAll(query);
    }
  });
  f.prefix = f.prefixed / seconds;
  sqlite3_finalize(query);

  // SQLite's LIKE ignores ASCII case by default, which lets the lower-case third pattern stand for
  // the engine's (?i) one.
  query = db.Prepare("SELECT id FROM t WHERE note LIKE ?");
  seconds = Seconds([&] {
    for (const char* pattern : kSqlPatterns) {
      sqlite3_bind_text(query, 1, pattern, -1, SQLITE_STATIC);
      f.liked += bench::StepAll(query);
    }
  });
  f.like = n * (sizeof kSqlPatterns / sizeof kSqlPatterns[0]) / seconds;
  sqlite3_finalize(query);

  // The id breaks ties between equal names, giving one defined order to fold.
  query = db.Prepare("SELECT id FROM t ORDER BY name, id");
  seconds = Seconds([&] {
    while (sqlite3_step(query) == SQLITE_ROW) f.order = Fold(f.order, static_cast<uint32_t>(sqlite3_column_int64(query, 0)));
    sqlite3_reset(query);
  });
  f.sort = n / seconds;
  sqlite3_finalize(query);
  return f;
}
#endif

// ---------------------------------------------------------------- BLOB throughput

constexpr uint32_t kBlobValue = 64 * 1024;
constexpr uint32_t kBlobCount = 512;  // 32 MB

// The bytes depend on i alone. One 32-bit state serves eight bytes, each shifted three bits
// further: k = 10 uses h >> 6. The remainder by 20 keeps them within 'a' to 't'.
std::vector<uint8_t> BlobBytes(uint32_t i) {
  std::vector<uint8_t> bytes(kBlobValue);
  uint32_t h = i * 2654435761u + 1;
  for (uint32_t k = 0; k < kBlobValue; ++k) {
    // Text-like bytes: compressible, not trivially so.
    if (k % 8 == 0) h = h * 1664525u + 1013904223u;
    bytes[k] = static_cast<uint8_t>('a' + (h >> (k % 8 * 3)) % 20);
  }
  return bytes;
}

// Writes kBlobCount records of one BLOB each, reads them back by record number, and returns both
// speeds in MB/s through the pointers.
void BlobRun(const std::filesystem::path& folder, bool compressed, uint32_t segment, double* write, double* read) {
  bench::DataBase db(folder, "blobs", 32768);
  const double megabytes = double(kBlobValue) * kBlobCount / (1024.0 * 1024.0);
  std::vector<std::vector<uint8_t>> values;
  // Sixteen values are built before the clock starts and used in turn, so generating them does not
  // count as write time.
  for (uint32_t i = 0; i < 16; ++i) values.push_back(BlobBytes(i));
  {
    KNL_IndexedTable table(db.Get(), 1, KNL_TABLE_KIND_DATA);
    table.SetName("blobs");
    BF_BLOB blob("blob", 0);
    // Segment size and compression are set before the field is attached and the table opened.
    blob.SetSegmentSize(segment, false);
    if (compressed) blob.SetFlags(KNL_FIELD_COMPRESSED, false);
    blob.AttachToTable(&table, true, true);
    table.Open();
    double seconds = Seconds([&] {
      for (uint32_t i = 0; i < kBlobCount; ++i) {
        const std::vector<uint8_t>& v = values[i % values.size()];
        blob.WriteData(v.data(), kBlobValue, 0);
        table.AddRecord(false);
      }
      table.Flush();
    });
    *write = megabytes / seconds;
    std::vector<uint8_t> out(kBlobValue);
    uint64_t check = 0;
    seconds = Seconds([&] {
      for (uint32_t i = 1; i <= kBlobCount; ++i) {
        table.GoToRecord(i);
        blob.ReadData(out.data(), kBlobValue, 0);
        // Adds one byte of each value so that the data read is used. The bytes written are
        // letters, 97 or more, so a sum of zero means the zero-filled buffer never changed.
        check += out[i % kBlobValue];
      }
    });
    *read = megabytes / seconds;
    if (check == 0) std::printf("  (nothing read)\n");
  }
}

// The yardstick for the BLOB figures: the same number of bytes written to an ordinary file,
// repeating one value.
double RawWriteSpeed(const std::filesystem::path& folder) {
  const std::string path = (folder / "raw.bin").string();
  std::vector<uint8_t> bytes = BlobBytes(1);
  double seconds = Seconds([&] {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t i = 0; i < kBlobCount; ++i) out.write(reinterpret_cast<const char*>(bytes.data()), kBlobValue);
    // Hands the buffered bytes to the operating system without forcing them to the disk. The
    // stream also closes inside the timed part, before the file is removed.
    out.flush();
  });
  std::filesystem::remove(path);
  return double(kBlobValue) * kBlobCount / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // --small: 10^4 records only.
  const bool small = argc > 1 && std::string(argv[1]) == "--small";
  const std::vector<uint32_t> sizes = small ? std::vector<uint32_t>{10000u} : std::vector<uint32_t>{100000u, 1000000u};
  bench::Session session("holx_bench_strfields", true);
  const std::filesystem::path& folder = session.Folder();
  for (uint32_t n : sizes) {
    std::printf("%u records: String(40) indexed, VarChar(200)\n", n);
    Figures engine = EngineRun(n, folder);
    Print("engine", engine);
#ifdef HOLX_BENCH_SQLITE
    Figures lite = SqliteRun(n, folder);
    Print("sqlite", lite);
    std::printf("  ratio   add %.2f  equal %.2f  prefix %.2f  LIKE %.2f  sort %.2f\n", engine.add / lite.add,
                engine.point / lite.point, engine.prefix / lite.prefix, engine.like / lite.like,
                engine.sort / lite.sort);
    // Differing counts mean the two sides did not answer the same queries, so their ratio does not
    // compare like with like.
    if (engine.found != lite.found || engine.prefixed != lite.prefixed || engine.liked != lite.liked) {
      std::printf("  (counts differ: equal %llu/%llu prefix %llu/%llu LIKE %llu/%llu)\n",
                  static_cast<unsigned long long>(engine.found), static_cast<unsigned long long>(lite.found),
                  static_cast<unsigned long long>(engine.prefixed), static_cast<unsigned long long>(lite.prefixed),
                  static_cast<unsigned long long>(engine.liked), static_cast<unsigned long long>(lite.liked));
    }
    if (engine.order != lite.order) std::printf("  (the sorted orders differ)\n");
#endif
  }
  std::printf("BLOB values of %u KB, %u MB in all\n", kBlobValue / 1024, kBlobValue / 1024 * kBlobCount / 1024);
  std::printf("  plain file write %8.1f MB/s\n", RawWriteSpeed(folder));
  for (bool compressed : {false, true}) {
    // Each segment size runs with and without compression, in four separate BlobRun calls.
    for (uint32_t segment : {1024u, 16384u}) {
      double write = 0, read = 0;
      BlobRun(folder, compressed, segment, &write, &read);
      std::printf("  %-12s segment %5u  write %8.1f MB/s  read %8.1f MB/s\n", compressed ? "compressed" : "plain",
                  segment, write, read);
    }
  }
  return 0;
}
