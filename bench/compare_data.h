// The data of the side-by-side benchmarks (bench_compare, bench_engine): the
// seeded records of a table of (Long a, Double b, Date d, Byte g, String(40)
// s), the queries over them, the BLOB values, the check values both sides
// compute alike, and a child process per side.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/storage/sets.h"

namespace bench {

inline constexpr uint32_t kCacheBytes = 256u << 20;
inline constexpr uint64_t kSeed = 0x5EED2026u;
inline constexpr uint32_t kLookups = 10000;
inline constexpr uint32_t kAndQueries = 20;
inline constexpr uint32_t kBlobBytes = 1u << 20;
inline const char* const kPattern = "^(ab|cd).*[xyz][xyz]";

enum Workload { kAdd, kLookup, kAnd3, kOrdered, kGroup, kRegex, kTableWorkloads };
inline const char* const kNames[] = {"add", "lookup", "and3", "ordered", "group", "regex"};
inline const char* const kTitles[] = {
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

inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Day n of a calendar of twelve 28-day months from 1990 on: valid dates only.
inline int32_t PackedDate(int32_t day) {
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

inline uint32_t AValues(uint32_t n) { return std::max(1u, n / 10); }

inline Row RowOf(uint32_t i, uint32_t n) {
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

inline AndQuery AndQueryOf(uint32_t q, uint32_t n) {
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

inline int32_t LookupValue(uint32_t q, uint32_t n) { return static_cast<int32_t>((q * 7919u) % AValues(n)); }

inline uint64_t BlobCheck(const uint8_t* bytes, uint32_t n) {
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
inline void FillBlob(std::vector<uint8_t>* out, const std::vector<std::vector<uint8_t>>& pool, uint32_t i) {
  *out = pool[i % pool.size()];
  std::memcpy(out->data(), &i, sizeof i);
}

inline std::vector<std::vector<uint8_t>> BlobPool() {
  std::vector<std::vector<uint8_t>> pool(8, std::vector<uint8_t>(kBlobBytes));
  for (uint32_t p = 0; p < pool.size(); ++p) {
    for (uint32_t k = 0; k < kBlobBytes; k += 8) {
      const uint64_t word = Mix(kSeed + p * 1000003ull + k);
      std::memcpy(pool[p].data() + k, &word, 8);
    }
  }
  return pool;
}



// Walks a set: the number of members and a fold of their RecIDs.
inline uint64_t SetCheck(const KNL_Set& set, uint64_t h) {
  KNL_SetIterator* it = set.NewIterator();
  uint64_t count = 0;
  for (uint32_t id = it->FirstValue(); id != 0; id = it->NextValue()) {
    h = Fold(h, id);
    ++count;
  }
  delete it;
  return Fold(h, count);
}

// Times `count` BLOB values: `write(value, i)` for each value i from 1 and
// then `flush()` make the write; `read(i, buffer)` for each, answering the
// bytes it put into the buffer of kBlobBytes, and then `readDone()` (when
// given) make the read. The check folds what was read.
inline BlobOutcome TimeBlobs(uint32_t count, const std::function<void(const std::vector<uint8_t>&, uint32_t)>& write,
                             const std::function<void()>& flush, const std::function<uint32_t(uint32_t, uint8_t*)>& read,
                             const std::function<void()>& readDone = nullptr) {
  BlobOutcome out;
  const std::vector<std::vector<uint8_t>> pool = BlobPool();
  std::vector<uint8_t> value;
  out.writeSeconds = Seconds([&] {
    for (uint32_t i = 1; i <= count; ++i) {
      FillBlob(&value, pool, i);
      write(value, i);
    }
    flush();
  });
  std::vector<uint8_t> buffer(kBlobBytes);
  uint64_t h = kFnvStart;
  out.readSeconds = Seconds([&] {
    for (uint32_t i = 1; i <= count; ++i) {
      const uint32_t got = read(i, buffer.data());
      h = Fold(Fold(h, got), BlobCheck(buffer.data(), got));
    }
    if (readDone) readDone();
  });
  out.check = h;
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------- the runs

// Runs `work` in a child process; its result and its peak memory in KB.
template <typename Result, typename Work>
inline Result InChild(Work work, long* peakKB) {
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

// The numbers of a list such as "10000,100000".
inline std::vector<uint32_t> ParseSizes(const char* text) {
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

// What a run of a side-by-side program does.
struct RunOptions {
  std::vector<uint32_t> sizes = {100000u, 1000000u};
  uint32_t blobs = 1000;
  bool engineOnly = false;
};

// Reads the options the side-by-side programs share: --small (the sizes
// given and 100 BLOBs), --large (10^7 records as well), --sizes N,N,...,
// --blobs N, --no-blobs and --engine-only (the engine's side alone, for
// profiles). Anything else prints the usage and answers false.
inline bool ParseRunOptions(int argc, char** argv, const std::vector<uint32_t>& small, RunOptions* options) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--small") {
      options->sizes = small;
      options->blobs = 100;
    } else if (arg == "--large") {
      options->sizes = {100000u, 1000000u, 10000000u};
    } else if (arg == "--sizes" && k + 1 < argc) {
      options->sizes = ParseSizes(argv[++k]);
    } else if (arg == "--blobs" && k + 1 < argc) {
      options->blobs = static_cast<uint32_t>(std::strtoul(argv[++k], nullptr, 10));
    } else if (arg == "--no-blobs") {
      options->blobs = 0;
    } else if (arg == "--engine-only") {
      options->engineOnly = true;
    } else {
      std::printf("usage: %s [--small] [--large] [--sizes N,N,...] [--blobs N] [--no-blobs] [--engine-only]\n",
                  argv[0]);
      return false;
    }
  }
  return true;
}

}  // namespace bench
