// The drivers that the kernel's and the programming interface's fault tests
// share: the sweep that arms one fault per run of the workload, and the kill
// test that runs the workload in a child killed at one call. Each test gives
// the scope its workload runs in (the started kernel or engine), the
// workload, and the check of the reopened database.
//
// Both drivers stop at the first failing run unless HOLX_SWEEP_GO_ON is set.
// The kill test takes HOLX_KILL_RUNS=<n> (the number of runs) and
// HOLX_KILL_SEED=<seed> (one run only).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "platform/faults.h"
#include "tests/support/fault_model.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// Runs the workload once for each of `runs`, the run's fault armed and a
// `Scope` alive around it, then checks the reopened database.
//   label(run)        the trace that names the run
//   work(path, model, run)
//                     runs the workload; returns "" or what it found wrong
//                     on the way. An engine error it lets through is the
//                     fault reported.
//   forgiven()        the fault hits the workload need not report
//   reopen(path, model, &clearError, error)
//                     "" when the reopened database holds what `model`
//                     allows, else the first finding
// Prints the number of runs and of reopens that failed with an engine error.
template <class Scope, class Label, class Work, class Forgiven, class Reopen>
void SweepFaults(const std::vector<FaultRun>& runs, Label label, Work work, Forgiven forgiven, Reopen reopen) {
  int clearErrors = 0;
  for (const FaultRun& run : runs) {
    SCOPED_TRACE(label(run));
    TempDir dir;
    const std::string path = dir.File("db");
    FaultModel model;
    bool reported = false;
    std::string finding;
    {
      Scope scope;
      PLT_ClearFaults();
      PLT_FailNth(run.kind, run.n, run.error, run.mode);
      try {
        finding = work(path, model, run);
      } catch (const xKNL_Exception&) {
        reported = true;
      }
      const bool hit = PLT_FaultsHit() > forgiven();
      PLT_ClearFaults();
      EXPECT_EQ(finding, "") << "in the step: " << model.LastStep();
      if (hit && finding.empty()) {
        EXPECT_TRUE(reported) << "the fault was met but the workload reported success";
      }
    }
    bool clearError = false;
    EXPECT_EQ(reopen(path, model, &clearError, nullptr), "") << "fault met in the step: " << model.LastStep();
    clearErrors += clearError ? 1 : 0;
    if (::testing::Test::HasFailure() && !std::getenv("HOLX_SWEEP_GO_ON")) break;
  }
  std::printf("fault runs: %zu, reopens that failed with an engine error: %d\n", runs.size(), clearErrors);
}

// How a kill test names and counts its runs.
struct KillRuns {
  int runs;             // runs without HOLX_KILL_RUNS
  const char* seedTag;  // put before the seed in the trace
  bool printEach;       // print each run's seed and call as it starts
  const char* notOpen;  // the failure told when a flushed database does not open
};

// The child's part: the workload with a kill armed at one call; the child
// ends with 0 when the workload ran to its end.
template <class Scope, class Work>
[[noreturn]] void RunKilledChild(const std::string& path, const std::string& journal, const FaultRun& kill,
                                 Work& work) {
  int code = 0;
  {
    Scope scope;
    FaultModel model(journal);
    PLT_ClearFaults();
    PLT_FailNth(kill.kind, kill.n, 0, PLT_FAULT_KILL);
    try {
      work(path, model);
    } catch (...) {
      code = 2;
    }
  }
  std::_Exit(code);
}

// Runs the workload in a child killed at one call per run, the call picked
// from the run's seed (`seed` + the run's number): the kind by `pick(random)`,
// its number among the `counts` calls of that kind. The parent replays the
// child's journal and checks the reopened database with
// `reopen(path, model, &clearError, &error)`; once the database was flushed,
// it must open.
template <class Scope, class Work, class Pick, class Reopen>
void KillAtCalls(const std::vector<uint64_t>& counts, uint32_t seed0, const KillRuns& how, Work work, Pick pick,
                 Reopen reopen) {
  const char* runsText = std::getenv("HOLX_KILL_RUNS");
  const int runs = runsText ? std::atoi(runsText) : how.runs;
  const char* seedText = std::getenv("HOLX_KILL_SEED");
  for (int r = 0; r < (seedText ? 1 : runs); ++r) {
    const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                                   : seed0 + static_cast<uint32_t>(r);
    std::mt19937 random(seed);
    const PLT_FaultKind kind = pick(random);
    if (counts[kind] == 0) continue;
    const FaultRun kill{kind, 1 + random() % counts[kind], 0, PLT_FAULT_KILL};
    if (how.printEach) std::printf("kill run: seed %u, kill at %s\n", seed, kill.Name().c_str());
    SCOPED_TRACE(how.seedTag + std::to_string(seed) + ": kill at " + kill.Name());
    TempDir dir;
    const std::string path = dir.File("db");
    const std::string journal = dir.File("journal");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunKilledChild<Scope>(path, journal, kill, work);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child was not killed (status " << status << ")";
    const FaultModel model = FaultModel::Replay(journal);
    bool clearError = false;
    std::string error;
    EXPECT_EQ(reopen(path, model, &clearError, &error), "") << "killed in the step: " << model.LastStep();
    // A database whose creation was cut short may fail to open.
    if (model.Commits() > 0) {
      EXPECT_FALSE(clearError) << how.notOpen << error << " (killed in the step: " << model.LastStep() << ")";
    }
    if (::testing::Test::HasFailure() && !std::getenv("HOLX_SWEEP_GO_ON")) break;
  }
}

}  // namespace testsupport
