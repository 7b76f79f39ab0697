// What the benchmarks share: a stopwatch, the engine started over a folder of
// their own, a schema-less database whose files go with it, and, with SQLite at
// hand, an SQLite file tuned for bulk work and helpers to run statements.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/storage/database.h"
#include "tests/support/test_database.h"

#ifdef HOLX_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace bench {

// The seconds the work takes.
inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Check values (FNV-1a) that both sides of a comparison compute alike.
inline uint64_t Fnv(uint64_t h, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 0x100000001B3ull;
  return h;
}
inline constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;
inline uint64_t Fold(uint64_t h, uint64_t v) { return Fnv(h, &v, sizeof v); }

// The middle value of some timings (the upper one of two middles).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes what the system holds of the file to disk (nothing when it is missing).
inline void SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the files of the database at `path` (without extension) to disk.
inline void SyncDataBaseFiles(const std::string& path) {
  for (const char* ext : {".hdb", ".dat", ".ind", ".blb"}) SyncPath(path + ext);
}

// A cache of the size given (64 MB unless told), the kernel started when
// asked, and a folder in the temporary folder; everything goes again at the
// end of the run.
class Session {
 public:
  Session(const char* folderName, bool startKernel, uint32_t cacheBytes = 64u << 20)
      : folder_(std::filesystem::temp_directory_path() / folderName), kernel_(startKernel) {
    KNL_Cache::Init(cacheBytes);
    if (kernel_) InitKernel();
    std::filesystem::create_directories(folder_);
  }
  ~Session() {
    std::filesystem::remove_all(folder_);
    if (kernel_) ShutdownKernel();
    KNL_Cache::Shutdown();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool kernel_;
};

// A new little-endian database of mode 4 in the folder; it is closed and its
// files are removed when it goes (after the tables made over it).
class DataBase {
 public:
  DataBase(const std::filesystem::path& folder, const char* name, uint32_t clusterSize = 4096)
      : path_((folder / name).string()) {
    db_.Create(path_.c_str(), clusterSize, 4, KNL_BYTE_ORDER_LITTLE);
  }
  ~DataBase() {
    db_.Close();
    for (const char* ext : kExtensions) std::filesystem::remove(path_ + ext);
  }
  DataBase(const DataBase&) = delete;
  DataBase& operator=(const DataBase&) = delete;

  KNL_DataBase* Get() { return &db_; }
  // Writes the database's files through to disk (after a Flush).
  void Sync() { SyncDataBaseFiles(path_); }

 private:
  static constexpr const char* kExtensions[] = {".hdb", ".dat", ".ind", ".blb"};
  std::string path_;
  testsupport::TestDataBase db_;
};

#ifdef HOLX_BENCH_SQLITE
// A new SQLite file in the folder, closed and removed when it goes. Without
// `durable`: no journal, no syncing, a 64 MB page cache. With it: the default
// rollback journal, every commit synced (synchronous FULL), and a page cache
// of the bytes given.
class Sqlite {
 public:
  Sqlite(const std::filesystem::path& folder, const char* name, bool durable = false,
         uint32_t cacheBytes = 64u << 20)
      : path_((folder / name).string()) {
    std::filesystem::remove(path_);
    sqlite3_open(path_.c_str(), &db_);
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024) + ";";
    Exec(cache.c_str());
    if (durable) {
      Exec("PRAGMA synchronous=FULL;");
    } else {
      Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    }
  }
  ~Sqlite() {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-journal");
  }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  sqlite3* Get() { return db_; }
  const std::string& Path() const { return path_; }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    return statement;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Runs the bound statement to its end and resets it; the rows it returned.
inline uint64_t StepAll(sqlite3_stmt* statement) {
  uint64_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
  sqlite3_reset(statement);
  return rows;
}
#endif

}  // namespace bench
