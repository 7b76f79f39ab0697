// Builds and queries every kind of secondary index at 10^5 and 10^6 keys and
// prints keys per second: the bulk build through the indexing task, inserts
// and removals one key at a time, point queries and range scans. With SQLite
// at hand the same work on an indexed SQLite table is timed beside it and the
// ratio printed (above 1: the engine is faster).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/storage/container.h"
#include "kernel/index/index.h"
#include "kernel/storage/sets.h"
#include "tests/support/index_fields.h"

using namespace indextest;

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

// Rates per second.
struct Figures {
  double build = 0;   // keys built in bulk
  double insert = 0;  // keys inserted one at a time
  double remove = 0;  // keys removed one at a time
  double point = 0;   // point queries
  double scan = 0;    // keys returned by range scans
};

void Print(const char* who, const Figures& f) {
  std::printf("  %-7s build %10.0f keys/s  insert %10.0f keys/s  remove %10.0f keys/s  point %9.0f queries/s  "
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

class EngineRun {
 public:
  EngineRun(Kind kind, uint32_t n, const std::filesystem::path& folder) : kind_(kind), n_(n) {
    path_ = (folder / "bench.dat").string();
    std::filesystem::remove(path_);
    KNL_DataFile maker(path_.c_str());
    maker.Create(32768, 1, KNL_BYTE_ORDER_LITTLE);
    container_ = std::make_unique<KNL_DataFile>(path_.c_str());
    container_->Open();
    table_ = std::make_unique<TestTable>(container_.get(), "Bench");
    switch (kind) {
      case Kind::kLong: field_ = std::make_unique<LongField>("Key"); break;
      case Kind::kByte: field_ = std::make_unique<ByteField>("Key"); break;
      case Kind::kUniqueLong: field_ = std::make_unique<LongField>("Key", KNL_FIELD_UNIQUE); break;
      case Kind::kString: field_ = std::make_unique<StringField>("Key", KNL_FIELD_INDEXED, 24); break;
    }
    field_->Attach(table_.get(), container_.get());
  }
  ~EngineRun() {
    field_.reset();
    table_.reset();
    container_.reset();
    std::filesystem::remove(path_);
  }

  void SetKey(int64_t key) {
    switch (kind_) {
      case Kind::kLong:
      case Kind::kUniqueLong: static_cast<LongField&>(*field_).Set(static_cast<int32_t>(key)); break;
      case Kind::kByte: static_cast<ByteField&>(*field_).Set(static_cast<uint8_t>(key)); break;
      case Kind::kString: static_cast<StringField&>(*field_).Set(TextOf(key)); break;
    }
  }
  std::vector<uint8_t> KeyBytes(int64_t key) {
    SetKey(key);
    std::vector<uint8_t> bytes(field_->GetValueSize() + 1);
    field_->GetRawValue(bytes.data());
    return bytes;
  }

  Figures Run(uint32_t points, uint64_t* scanned) {
    Figures f;
    KNL_SecondaryIndex* index = field_->GetIndex();
    // The column written as a table import would, then one bulk build.
    const uint32_t size = field_->GetValueSize();
    std::vector<uint8_t> column(static_cast<size_t>(n_) * size);
    for (uint32_t r = 1; r <= n_; ++r) {
      SetKey(KeyOf(kind_, r, n_));
      std::memcpy(column.data() + static_cast<size_t>(r - 1) * size, field_->GetValuePointer(), size);
    }
    field_->GetDataFile()->WriteAt(0, column.data(), static_cast<uint32_t>(column.size()));
    std::vector<uint8_t> bits((n_ + 7) / 8, 0xFF);
    if (n_ % 8) bits.back() = static_cast<uint8_t>((1u << (n_ % 8)) - 1);
    table_->WriteLiveBits(bits);
    table_->SetHeader(n_, n_);
    f.build = n_ / Seconds([&] {
      index->Open();
      index->Close();
    });
    // A tenth of the records removed and added again one key at a time.
    std::mt19937 rng(7);
    std::vector<uint32_t> victims = Victims(n_, rng);
    index->Open();
    f.remove = victims.size() / Seconds([&] {
      for (uint32_t r : victims) {
        SetKey(KeyOf(kind_, r, n_));
        index->RemoveKey(r);
      }
    });
    f.insert = victims.size() / Seconds([&] {
      for (uint32_t r : victims) {
        SetKey(KeyOf(kind_, r, n_));
        index->InsertKey(r);
      }
    });
    // Point queries of random present keys, then scans of a tenth of the keys.
    double point = Seconds([&] {
      for (uint32_t q = 0; q < points; ++q) {
        std::vector<uint8_t> key = KeyBytes(KeyOf(kind_, std::uniform_int_distribution<uint32_t>(1, n_)(rng), n_));
        delete index->FindRangeAsArraySet(true, key.data(), key.data(), true);
      }
    });
    f.point = points / point;
    *scanned = 0;
    double scan = Seconds([&] {
      for (int s = 0; s < 10; ++s) {
        int64_t span = kind_ == Kind::kByte ? 25 : (kind_ == Kind::kUniqueLong ? n_ / 10 : 100);
        int64_t low = s * span;
        std::vector<uint8_t> a = KeyBytes(low);
        std::vector<uint8_t> b = KeyBytes(low + span - 1);
        KNL_ArraySet* set = index->FindRangeAsArraySet(true, a.data(), b.data(), true);
        *scanned += set->Count();
        delete set;
      }
    });
    f.scan = *scanned / scan;
    index->Close();
    return f;
  }

 private:
  Kind kind_;
  uint32_t n_;
  std::string path_;
  std::unique_ptr<KNL_DataFile> container_;
  std::unique_ptr<TestTable> table_;
  std::unique_ptr<TestField> field_;
};

#ifdef HOLX_BENCH_SQLITE
Figures SqliteRun(Kind kind, uint32_t n, const std::filesystem::path& folder, uint32_t points, uint64_t scanned) {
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
  sqlite3_stmt* query = db.Prepare("SELECT id FROM t WHERE k >= ? AND k <= ?");
  f.point = points / Seconds([&] {
    for (uint32_t q = 0; q < points; ++q) {
      int64_t key = KeyOf(kind, std::uniform_int_distribution<uint32_t>(1, n)(rng), n);
      bind(query, 1, key);
      bind(query, 2, key);
      bench::StepAll(query);
    }
  });
  f.scan = scanned / Seconds([&] {
    for (int s = 0; s < 10; ++s) {
      int64_t span = kind == Kind::kByte ? 25 : (kind == Kind::kUniqueLong ? n / 10 : 100);
      bind(query, 1, s * span);
      bind(query, 2, s * span + span - 1);
      bench::StepAll(query);
    }
  });
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_finalize(query);
  return f;
}
#endif

}  // namespace

int main() {
  bench::Session session("holx-bench-index", false);
  const std::filesystem::path& folder = session.Folder();
  for (uint32_t n : {100000u, 1000000u}) {
    std::printf("%u keys\n", n);
    for (Kind kind : {Kind::kLong, Kind::kByte, Kind::kUniqueLong, Kind::kString}) {
      std::printf(" %s\n", NameOf(kind));
      // Point queries of a counted key return n / 1000 RecIDs each: fewer of them.
      const uint32_t points = kind == Kind::kUniqueLong ? 20000 : 2000;
      uint64_t scanned = 0;
      Figures engine;
      {
        EngineRun run(kind, n, folder);
        engine = run.Run(points, &scanned);
      }
      Print("engine", engine);
#ifdef HOLX_BENCH_SQLITE
      Figures sqlite = SqliteRun(kind, n, folder, points, scanned);
      Print("sqlite", sqlite);
      std::printf("  ratio   build %6.2f  insert %6.2f  remove %6.2f  point %6.2f  scan %6.2f\n",
                  engine.build / sqlite.build, engine.insert / sqlite.insert, engine.remove / sqlite.remove,
                  engine.point / sqlite.point, engine.scan / sqlite.scan);
#endif
    }
  }
  return 0;
}
