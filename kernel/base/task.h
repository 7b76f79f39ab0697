// Tasks: every long operation of the engine (index build, formula application,
// import, export, record deletion, page defragmentation) runs as a KNL_Task, an
// object with a name, a state, a percentage counter and an optional progress
// sink. A task is made, run once on the calling thread and deleted; nothing runs
// in the background. The state is the only way to stop a running task: its
// loops test it after each record, and a caller (as a rule the sink, the only
// code that runs while a task runs) stops the task by setting state 2 or 3.
//
// Progress goes to the sink as a whole percentage while the task works, then
// 100 when its main phase is done and 200 when it completed; a stopped task
// reports neither 100 nor 200.
#pragma once

#include <cstdint>

#include "kernel/base/strings.h"

// States of a task.
enum KNL_TaskState : uint32_t {
  KNL_TASK_MADE = 0,            // made, not run
  KNL_TASK_RUNNING = 1,         // Run sets it first
  KNL_TASK_FINISHED = 2,        // Run ends with it, also on failure; set by a caller it stops the task
  KNL_TASK_STOP_REQUESTED = 3,  // a caller asks the task to stop; it ends in state 2
};

// Progress values beyond the percentages.
constexpr uint32_t KNL_PROGRESS_MAIN_PHASE_DONE = 100;
constexpr uint32_t KNL_PROGRESS_COMPLETED = 200;

// Receiver of a task's progress; installed by a client.
class KNL_ProgressSink {
 public:
  virtual ~KNL_ProgressSink() = default;
  // 1 to 100 while the task works, 100 when its main phase is done, 200 when
  // it completed.
  virtual void Progress(uint32_t value) = 0;
};

// An object that a client attaches to a task (for instance the data its sink
// works with); the task deletes it when it owns it.
class KNL_TaskCompanion {
 public:
  virtual ~KNL_TaskCompanion() = default;
};

class KNL_Task {
 public:
  // A null name gives an empty name.
  explicit KNL_Task(const char* name);
  KNL_Task(const KNL_Task&) = delete;
  KNL_Task& operator=(const KNL_Task&) = delete;
  // Deletes the sink when owned, then the companion when owned.
  virtual ~KNL_Task();

  // Runs the task once: sets state 1 first (then arms a KNL_TaskGuard) and
  // ends with state 2.
  virtual void Run() = 0;
  virtual void SetState(uint32_t state) { state_ = state; }

  uint32_t GetState() const { return state_; }
  // True while nobody asked the task to stop: the test of a task's loops.
  bool IsRunning() const { return state_ == KNL_TASK_RUNNING; }
  const KNL_String& GetName() const { return name_; }

  // 0 unless the task sets it; RunTaskAndDelete returns it.
  int32_t GetResultCode() const { return resultCode_; }
  void SetResultCode(int32_t code) { resultCode_ = code; }

  // Installs a sink (replacing, and deleting when owned, the one before).
  void SetProgressSink(KNL_ProgressSink* sink, bool owns);
  KNL_ProgressSink* GetProgressSink() const { return sink_; }
  void SetCompanion(KNL_TaskCompanion* companion, bool owns);
  KNL_TaskCompanion* GetCompanion() const { return companion_; }

  // The last percentage reported by a pass that keeps its count in the task.
  uint16_t GetProgress() const { return progress_; }
  void SetProgress(uint16_t percent) { progress_ = percent; }

  // Hands the value to the sink when there is one.
  void ReportProgress(uint32_t value);
  // 100 to the sink, when the task still runs.
  void ReportMainPhaseDone();
  // 200 to the sink, when the task still runs.
  void ReportCompleted();

 private:
  uint16_t progress_ = 0;
  KNL_String name_;
  uint32_t state_ = KNL_TASK_MADE;
  KNL_TaskCompanion* companion_ = nullptr;
  bool ownsCompanion_ = false;
  int32_t resultCode_ = 0;
  KNL_ProgressSink* sink_ = nullptr;
  bool ownsSink_ = false;
};

// One pass of a task over n records. The step is n x 0.01 x factor records (a
// real number); after each record the count rises by one, and when it exceeds
// the threshold the threshold grows by a step, the task's percentage rises by
// one and the sink receives it. A pass over fewer than 100 records (factor 1)
// so reports one step per record. The percentage continues from the task's
// counter, so that two passes of one task can share the range; with a cap the
// percentage never goes beyond it.
class KNL_ProgressPass {
 public:
  KNL_ProgressPass(KNL_Task* task, uint32_t records, double factor = 1.0, uint16_t cap = 0);
  // Counts one record.
  void Next();

 private:
  KNL_Task* task_;
  double step_;
  double threshold_;
  double count_ = 0;
  uint16_t cap_;
};

// Scope guard of a running task: when its scope is left by an exception it
// sets the task's state to 2. Every Run opens one right after setting state 1.
class KNL_TaskGuard {
 public:
  explicit KNL_TaskGuard(KNL_Task* task);
  KNL_TaskGuard(const KNL_TaskGuard&) = delete;
  KNL_TaskGuard& operator=(const KNL_TaskGuard&) = delete;
  ~KNL_TaskGuard();
  void Release() { task_ = nullptr; }

 private:
  KNL_Task* task_;
  int exceptions_;
};

// Runs the task, deletes it and returns its result code. When Run fails the
// task is deleted and the failure passes on. A null task throws 307.
int32_t RunTaskAndDelete(KNL_Task* task);

// Runs the task as RunTaskAndDelete does, reporting to the sink given (not
// owned), and throws a result code other than 0. `running` names the task
// while it runs, so that the sink can reach it to stop it, and none after.
void RunTaskWithSink(KNL_Task* task, KNL_ProgressSink* sink, KNL_Task*& running);
