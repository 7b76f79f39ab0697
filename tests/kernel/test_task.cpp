// Tasks: names and states, the progress protocol of a pass over records, the
// 100 and 200 of a task that was not stopped, stopping through the sink, the
// task guard and RunTaskAndDelete.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/task.h"

namespace {

// A sink that keeps what it receives and may act on a value.
class RecordingSink : public KNL_ProgressSink {
 public:
  // The flag belongs to the test and must outlive the sink, whose destructor sets it. It lets a
  // test see whether a task deleted its sink.
  explicit RecordingSink(bool* deleted = nullptr) : deleted_(deleted) {}
  ~RecordingSink() override {
    if (deleted_) *deleted_ = true;
  }
  void Progress(uint32_t value) override {
    // The value is kept before the callback runs, so a value on which the callback stops the task
    // is still in the list.
    values.push_back(value);
    if (onValue) onValue(value);
  }
  std::vector<uint32_t> values;
  std::function<void(uint32_t)> onValue;

 private:
  bool* deleted_;
};

// A task as the engine writes them: a pass over its records as its main
// phase, then 100, then a finishing step, then 200.
class RecordTask : public KNL_Task {
 public:
  RecordTask(uint32_t records, double factor = 1.0, bool* deleted = nullptr)
      : KNL_Task("Records"), records_(records), factor_(factor), deleted_(deleted) {}
  ~RecordTask() override {
    if (deleted_) *deleted_ = true;
  }
  // The state must be running before the loop, which asks IsRunning before each record. A stop set
  // by the sink inside pass.Next() thus takes effect at the next check, with the current record
  // already counted in visited.
  void Run() override {
    SetState(KNL_TASK_RUNNING);
    KNL_TaskGuard guard(this);
    KNL_ProgressPass pass(this, records_, factor_);
    for (uint32_t r = 0; r < records_ && IsRunning(); ++r) {
      ++visited;
      // 0 never matches, so it means no failure. The throw comes before pass.Next(), so the
      // failing record adds nothing to the progress.
      if (failAt && visited == failAt) ThrowKernelError(KNL_ERR_TABLE_CORRUPTED);
      pass.Next();
    }
    ReportMainPhaseDone();
    // Read between the two reports, so a stop made while 100 is being reported also leaves
    // finished false.
    finished = IsRunning();
    ReportCompleted();
    if (resultCode) SetResultCode(resultCode);
    // A stopped task gets here too, which takes it from stop requested to finished.
    SetState(KNL_TASK_FINISHED);
  }
  uint32_t visited = 0;
  uint32_t failAt = 0;
  int32_t resultCode = 0;
  bool finished = false;

 private:
  uint32_t records_;
  double factor_;
  bool* deleted_;
};

// Gives an empty list when from is above to, as Ascending(1, 0) does for a pass over no records.
std::vector<uint32_t> Ascending(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(Task, NameStateAndDefaults) {
  RecordTask task(0);
  EXPECT_STREQ(task.GetName().c_str(), "Records");
  EXPECT_EQ(task.GetState(), KNL_TASK_MADE);
  EXPECT_EQ(task.GetResultCode(), 0);
  EXPECT_EQ(task.GetProgressSink(), nullptr);
  EXPECT_EQ(task.GetCompanion(), nullptr);
  EXPECT_EQ(task.GetProgress(), 0);

  // A null name must become an empty one, not a null pointer.
  struct Unnamed : KNL_Task {
    Unnamed() : KNL_Task(nullptr) {}
    void Run() override {}
  } unnamed;
  EXPECT_STREQ(unnamed.GetName().c_str(), "");
}

TEST(Task, NameIsCopied) {
  char name[] = "Import";
  struct Named : KNL_Task {
    explicit Named(const char* n) : KNL_Task(n) {}
    void Run() override {}
  } task(name);
  // Changes the caller's buffer after construction; a task that had kept the pointer would now be
  // called Xmport.
  name[0] = 'X';
  EXPECT_STREQ(task.GetName().c_str(), "Import");
}

// The percentages a pass reports, then 100 and 200, for passes of
// different sizes.
struct PassCase {
  uint32_t records;
  double factor;
  uint32_t lastPercent;  // the percentages are 1, 2, ... up to it
};

// GoogleTest finds this overload by the parameter's type and uses it to print the case in its
// messages.
void PrintTo(const PassCase& c, std::ostream* out) { *out << c.records << " records, factor " << c.factor; }

class ProgressSequence : public ::testing::TestWithParam<PassCase> {};

TEST_P(ProgressSequence, StepsOfOnePercentThenHundredAndTwoHundred) {
  const PassCase& c = GetParam();
  RecordTask task(c.records, c.factor);
  RecordingSink sink;
  task.SetProgressSink(&sink, false);
  task.Run();
  std::vector<uint32_t> expected = Ascending(1, c.lastPercent);
  expected.push_back(100);
  expected.push_back(200);
  EXPECT_EQ(sink.values, expected);
  EXPECT_EQ(task.GetState(), KNL_TASK_FINISHED);
  // The counter holds the percentages of the pass only: the 100 and 200 sent to the sink do not
  // change it.
  EXPECT_EQ(task.GetProgress(), c.lastPercent);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ProgressSequence,
    ::testing::Values(
        // Fewer than 100 records: one step for every record.
        PassCase{1, 1.0, 1}, PassCase{10, 1.0, 10}, PassCase{37, 1.0, 37}, PassCase{99, 1.0, 99},
        // From 100 on: one step each time the count passes another 1%; the
        // last record reaches the threshold without passing it.
        PassCase{100, 1.0, 99}, PassCase{250, 1.0, 99}, PassCase{1000, 1.0, 99},
        // The index build's factor of 2: one step every 2%.
        PassCase{1000, 2.0, 49}, PassCase{0, 1.0, 0}));

TEST(Progress, UnevenStepsStillRiseByOne) {
  for (uint32_t records : {101u, 150u, 333u, 777u, 12345u}) {
    SCOPED_TRACE(records);
    RecordTask task(records);
    RecordingSink sink;
    task.SetProgressSink(&sink, false);
    task.Run();
    // At least one percentage, then 100 and 200. A shorter list would make end() - 2 below
    // meaningless.
    ASSERT_GE(sink.values.size(), 3u);
    std::vector<uint32_t> percentages(sink.values.begin(), sink.values.end() - 2);
    EXPECT_EQ(percentages, Ascending(1, static_cast<uint32_t>(percentages.size())));
    // With sizes that 100 does not divide, rounding may shift the last step, so the count is held
    // to a range instead of one number.
    EXPECT_GE(percentages.size(), 98u);
    EXPECT_LE(percentages.size(), 100u);
  }
}

TEST(Progress, TwoPassesShareTheCounterAndTheCapHolds) {
  struct TwoPasses : KNL_Task {
    TwoPasses() : KNL_Task("two") {}
    void Run() override {
      SetState(KNL_TASK_RUNNING);
      KNL_TaskGuard guard(this);
      for (int pass = 0; pass < 3; ++pass) {
        // The last argument is the cap. The counter belongs to the task, so each pass goes on
        // where the one before ended: 49, then 98, then only two more steps up to 100.
        KNL_ProgressPass p(this, 1000, 2.0, 100);
        for (int r = 0; r < 1000; ++r) p.Next();
      }
      SetState(KNL_TASK_FINISHED);
    }
  } task;
  RecordingSink sink;
  task.SetProgressSink(&sink, false);
  task.Run();
  // 49 steps in each pass, until the cap of 100 holds the third back.
  EXPECT_EQ(sink.values, Ascending(1, 100));
  EXPECT_EQ(task.GetProgress(), 100);
}

TEST(Progress, WithoutSinkNothingIsReportedButTheCounterRuns) {
  RecordTask task(500);
  task.Run();
  // The same 99 steps as with a sink, since 500 records are enough for one step per percent.
  EXPECT_EQ(task.GetProgress(), 99);
  EXPECT_TRUE(task.finished);
}

// A sink stops the task by setting its state; the task ends in state 2 and
// reports neither 100 nor 200.
struct StopCase {
  uint32_t stopState;
  uint32_t stopAt;  // the percentage on which the sink stops the task
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << "state " << c.stopState << " at " << c.stopAt; }

class Stopping : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stopping, StoppedTaskReportsNeitherHundredNorTwoHundred) {
  const StopCase& c = GetParam();
  RecordTask task(1000);
  RecordingSink sink;
  // The sink is called from within Run, so the state changes in the middle of the pass, just as a
  // client would stop a task.
  sink.onValue = [&](uint32_t v) {
    if (v == c.stopAt) task.SetState(c.stopState);
  };
  task.SetProgressSink(&sink, false);
  task.Run();
  EXPECT_EQ(sink.values, Ascending(1, c.stopAt));
  EXPECT_EQ(task.GetState(), KNL_TASK_FINISHED);
  EXPECT_FALSE(task.finished);
  // The loop ended after the record that reported.
  EXPECT_EQ(task.visited, c.stopAt * 10 + 1);
}

// Setting the finished state directly has to stop the pass just as a stop request does. 99 is the
// last percentage of the pass, reported on record 991, so that stop falls just before the 100.
INSTANTIATE_TEST_SUITE_P(States, Stopping,
                         ::testing::Values(StopCase{KNL_TASK_STOP_REQUESTED, 1}, StopCase{KNL_TASK_FINISHED, 1},
                                           StopCase{KNL_TASK_STOP_REQUESTED, 50}, StopCase{KNL_TASK_FINISHED, 99}));

TEST(Stopping, StopOnHundredKeepsTwoHundredBack) {
  RecordTask task(20);
  RecordingSink sink;
  // 20 records give the steps 1 to 20, so the value 100 can only be the report of the main phase.
  // The stop falls between the two final reports.
  sink.onValue = [&](uint32_t v) {
    if (v == 100) task.SetState(KNL_TASK_STOP_REQUESTED);
  };
  task.SetProgressSink(&sink, false);
  task.Run();
  std::vector<uint32_t> expected = Ascending(1, 20);
  expected.push_back(100);
  EXPECT_EQ(sink.values, expected);
  EXPECT_EQ(task.GetState(), KNL_TASK_FINISHED);
}

TEST(TaskGuard, ExceptionLeavesStateFinished) {
  RecordTask task(100);
  task.failAt = 30;
  RecordingSink sink;
  task.SetProgressSink(&sink, false);
  try {
    task.Run();
    FAIL() << "the failure did not pass";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), KNL_ERR_TABLE_CORRUPTED);
  }
  // The exception skips the last line of Run, so the finished state can only come from the guard.
  EXPECT_EQ(task.GetState(), KNL_TASK_FINISHED);
  // No 100 or 200 after a failure.
  EXPECT_EQ(sink.values, Ascending(1, 28));
}

TEST(TaskGuard, NormalExitLeavesStateAlone) {
  struct Plain : KNL_Task {
    Plain() : KNL_Task("plain") {}
    void Run() override {
      SetState(KNL_TASK_RUNNING);
      KNL_TaskGuard guard(this);
    }
  } task;
  task.Run();
  // Run never sets the finished state here, so a guard that acted on a normal exit would show.
  EXPECT_EQ(task.GetState(), KNL_TASK_RUNNING);
}

TEST(TaskGuard, ReleasedGuardDoesNothing) {
  struct Released : KNL_Task {
    Released() : KNL_Task("released") {}
    void Run() override {
      SetState(KNL_TASK_RUNNING);
      KNL_TaskGuard guard(this);
      // Once released, the guard must ignore even an exception that leaves its own scope, so the
      // state stays running.
      guard.Release();
      throw std::runtime_error("x");
    }
  } task;
  EXPECT_THROW(task.Run(), std::runtime_error);
  EXPECT_EQ(task.GetState(), KNL_TASK_RUNNING);
}

TEST(TaskGuard, InsideAnUnwindingScopeOnlyItsOwnExceptionCounts) {
  // A guard made while another exception unwinds (in a destructor) must not
  // take that exception for its own.
  struct Inner : KNL_Task {
    Inner() : KNL_Task("inner") {}
    void Run() override {
      SetState(KNL_TASK_RUNNING);
      KNL_TaskGuard guard(this);
    }
  } inner;
  struct RunsInDestructor {
    KNL_Task* task;
    // A destructor is noexcept by default, so an exception leaving Run here would end the program.
    ~RunsInDestructor() { task->Run(); }
  };
  try {
    // r is destroyed while the exception thrown next unwinds, so the inner guard is both made and
    // destroyed with an exception in flight. A guard that asked only whether any exception is
    // active would wrongly set the finished state.
    RunsInDestructor r{&inner};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(inner.GetState(), KNL_TASK_RUNNING);
}

struct ResultCase {
  int32_t code;
};

void PrintTo(const ResultCase& c, std::ostream* out) { *out << "code " << c.code; }

class RunAndDelete : public ::testing::TestWithParam<ResultCase> {};

TEST_P(RunAndDelete, ReturnsTheResultCodeAndDeletesTheTask) {
  bool deleted = false;
  // The task has to come from new, because RunTaskAndDelete deletes it. The pointer is dangling
  // afterwards, so the result is seen through the flag in the test.
  auto* task = new RecordTask(10, 1.0, &deleted);
  task->resultCode = GetParam().code;
  EXPECT_EQ(RunTaskAndDelete(task), GetParam().code);
  EXPECT_TRUE(deleted);
}

INSTANTIATE_TEST_SUITE_P(Codes, RunAndDelete,
                         ::testing::Values(ResultCase{0}, ResultCase{KNL_ERR_UNIQUE}, ResultCase{-39}));

TEST(RunTaskAndDelete, FailureDeletesTheTaskAndPasses) {
  bool deleted = false;
  bool sinkDeleted = false;
  auto* task = new RecordTask(10, 1.0, &deleted);
  task->failAt = 5;
  // Passing true hands the sink to the task, so deleting the task after the failure must delete
  // the sink as well.
  task->SetProgressSink(new RecordingSink(&sinkDeleted), true);
  try {
    RunTaskAndDelete(task);
    FAIL() << "the failure did not pass";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), KNL_ERR_TABLE_CORRUPTED);
  }
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(sinkDeleted);
}

// A null task must end in an assertion error that the caller can catch, not in a call through the
// null pointer.
TEST(RunTaskAndDelete, NullTaskIsRefused) {
  try {
    RunTaskAndDelete(nullptr);
    FAIL();
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), KNL_ERR_ASSERT);
  }
}

TEST(Task, DeletesOnlyWhatItOwns) {
  struct Companion : KNL_TaskCompanion {
    explicit Companion(bool* d) : deleted(d) {}
    ~Companion() override { *deleted = true; }
    bool* deleted;
  };
  // The flags are declared before the borrowed objects, so they still exist when the destructors
  // of those objects write to them at the end of the test.
  bool ownedSink = false, borrowedSink = false, ownedCompanion = false, borrowedCompanion = false;
  RecordingSink borrowed(&borrowedSink);
  Companion borrowedC(&borrowedCompanion);
  {
    RecordTask task(0);
    task.SetProgressSink(new RecordingSink(&ownedSink), true);
    task.SetCompanion(new Companion(&ownedCompanion), true);
  }
  EXPECT_TRUE(ownedSink);
  EXPECT_TRUE(ownedCompanion);
  {
    RecordTask task(0);
    task.SetProgressSink(&borrowed, false);
    task.SetCompanion(&borrowedC, false);
  }
  // Checked while the borrowed objects are still alive, so a set flag could only mean that the
  // task deleted them.
  EXPECT_FALSE(borrowedSink);
  EXPECT_FALSE(borrowedCompanion);
}

TEST(Task, ReplacingAnOwnedSinkDeletesTheOldOne) {
  bool first = false, second = false;
  RecordTask task(0);
  task.SetProgressSink(new RecordingSink(&first), true);
  task.SetProgressSink(new RecordingSink(&second), true);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  // Setting no sink counts as a replacement too: the owned one is deleted at once, not first when
  // the task is destroyed.
  task.SetProgressSink(nullptr, false);
  EXPECT_TRUE(second);
}

}  // namespace
