// What the fault and kill tests expect to find after a fault: the states
// each record may be in (the state of the last flush that succeeded and
// every state it was given since), followed through a workload, optionally
// journalled to a file so that a parent process can follow a child that is
// killed; and the fault points of a sweep over the calls of the file layer
// (platform/faults.h).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/faults.h"

namespace testsupport {

constexpr int32_t kAbsent = -1;

// Values that follow from a record's version number, so that a state is one
// integer: a short text of `tag`, the version and a run of one letter whose
// length is version * factor % modulus, and a long text of mixed letters
// (mostly kept in BLOB blocks).
inline std::string LettersOf(char tag, int32_t version, int32_t factor, int32_t modulus) {
  std::string text = tag + std::to_string(version) + "-";
  text.append(static_cast<size_t>(version * factor % modulus), static_cast<char>('a' + version % 26));
  return text;
}

inline std::string LongTextOf(int32_t version) {
  std::string text = "t" + std::to_string(version) + ":";
  const size_t n = static_cast<size_t>(version * 977 % 3000);
  for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('A' + (i * 7 + version) % 26));
  return text;
}

// Records by a number (a RecID, a key) and their states by a version number.
// A journal file, when named, gets one line per change ("s <id> <version>"),
// per successful flush ("c") and per step ("# <name>").
class FaultModel {
 public:
  explicit FaultModel(std::string journal = std::string()) : journal_(std::move(journal)) {}

  // Called before the operation that gives the record the state.
  void Set(uint32_t id, int32_t version) {
    auto& allowed = since_[id];
    if (allowed.empty()) allowed.insert(Current(id));
    allowed.insert(version);
    current_[id] = version;
    Log("s " + std::to_string(id) + " " + std::to_string(version));
  }
  // Called after a flush succeeded.
  void Commit() {
    since_.clear();
    commits_++;
    Log("c");
  }
  // Names the workload's step that begins (shown when a check fails).
  void Step(const std::string& name) {
    step_ = name;
    Log("# " + name);
  }
  const std::string& LastStep() const { return step_; }
  int Commits() const { return commits_; }

  int32_t Current(uint32_t id) const {
    auto it = current_.find(id);
    return it == current_.end() ? kAbsent : it->second;
  }
  std::set<int32_t> Allowed(uint32_t id) const {
    auto it = since_.find(id);
    return it == since_.end() ? std::set<int32_t>{Current(id)} : it->second;
  }
  std::set<uint32_t> Ids() const {
    std::set<uint32_t> ids;
    for (const auto& [id, v] : current_) ids.insert(id);
    for (const auto& [id, v] : since_) ids.insert(id);
    return ids;
  }
  std::vector<uint32_t> Live() const {
    std::vector<uint32_t> ids;
    for (const auto& [id, v] : current_) {
      if (v != kAbsent) ids.push_back(id);
    }
    return ids;
  }
  // The lowest number that no live record has (from 1): the RecID a table
  // gives its next record.
  uint32_t NextFree() const {
    uint32_t id = 1;
    while (Current(id) != kAbsent) ++id;
    return id;
  }

  // The model as a journal left it.
  static FaultModel Replay(const std::string& path) {
    FaultModel model;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string op;
      words >> op;
      if (op == "c") {
        model.Commit();
      } else if (op == "#") {
        model.step_ = line.substr(2);
      } else if (op == "s") {
        uint32_t id = 0;
        int32_t version = 0;
        if (words >> id >> version) model.Set(id, version);
      }
    }
    return model;
  }

 private:
  void Log(const std::string& line) {
    if (journal_.empty()) return;
    // Written straight, not through the file layer: the journal is no part
    // of the calls that are counted or failed.
    std::FILE* f = std::fopen(journal_.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }

  std::string journal_;
  std::map<uint32_t, int32_t> current_;
  std::map<uint32_t, std::set<int32_t>> since_;
  std::string step_;
  int commits_ = 0;
};

// ---------------------------------------------------------------- fault points

struct FaultRun {
  PLT_FaultKind kind;
  uint64_t n;
  int error;
  PLT_FaultMode mode;
  std::string Name() const {
    static const char* kinds[] = {"open", "read", "write", "truncate", "sync"};
    std::string text = std::string(kinds[kind]) + " #" + std::to_string(n) + " errno " + std::to_string(error);
    if (mode == PLT_FAULT_SHORT) text += " (short write)";
    if (mode == PLT_FAULT_STICKY) text += " (from then on)";
    return text;
  }
  // The numbers that HOLX_FAULT_POINT takes to repeat the run.
  std::string Point() const {
    return std::to_string(kind) + " " + std::to_string(n) + " " + std::to_string(error) + " " + std::to_string(mode);
  }
};

// Calls of each kind since the last PLT_ClearFaults.
inline std::vector<uint64_t> CallCounts() {
  std::vector<uint64_t> counts;
  for (uint32_t k = 0; k < PLT_FAULT_KINDS; ++k) counts.push_back(PLT_CallCount(static_cast<PLT_FaultKind>(k)));
  return counts;
}

// The fault points of a sweep over a workload that makes `counts` calls of
// each kind: every call of every kind for the full sweep, else a sample
// spread over each kind's calls (up to `writeSamples` writes, `otherSamples`
// calls of each other kind). Each point fails with one of the mapped errors
// in turn; writes also fail short, and from then on.
//
// HOLX_FAULT_POINT="<kind> <n> <errno> <mode>" (numbers as printed by a
// finding: kinds open 0, read 1, write 2, truncate 3, sync 4; modes once 0,
// from then on 1, short write 2) gives that one run.
inline std::vector<FaultRun> FaultPoints(const std::vector<uint64_t>& counts, bool full, uint32_t seed,
                                         uint64_t writeSamples = 40, uint64_t otherSamples = 12) {
  std::vector<FaultRun> runs;
  if (const char* point = std::getenv("HOLX_FAULT_POINT")) {
    unsigned kind = 0, mode = 0;
    unsigned long long n = 0;
    int error = 0;
    if (std::sscanf(point, "%u %llu %d %u", &kind, &n, &error, &mode) == 4 && kind < PLT_FAULT_KINDS) {
      runs.push_back({static_cast<PLT_FaultKind>(kind), n, error, static_cast<PLT_FaultMode>(mode)});
    }
    return runs;
  }
  std::mt19937 random(seed);
  const int errors[] = {ENOSPC, EACCES, EIO};
  for (uint32_t k = 0; k < PLT_FAULT_KINDS; ++k) {
    const auto kind = static_cast<PLT_FaultKind>(k);
    const uint64_t calls = counts[k];
    if (calls == 0) continue;
    const uint64_t samples = full ? calls : std::min<uint64_t>(calls, kind == PLT_FAULT_WRITE ? writeSamples : otherSamples);
    for (uint64_t i = 0; i < samples; ++i) {
      const uint64_t n = full ? i + 1 : 1 + (calls * i + random() % std::max<uint64_t>(1, calls / samples)) / samples;
      const int error = errors[(k + i) % 3];
      runs.push_back({kind, n, error, PLT_FAULT_ONCE});
      if (kind == PLT_FAULT_WRITE) {
        runs.push_back({kind, n, ENOSPC, PLT_FAULT_SHORT});
        if (full || i % 4 == 0) runs.push_back({kind, n, ENOSPC, PLT_FAULT_STICKY});
      }
    }
  }
  return runs;
}

}  // namespace testsupport
