/*
 * Carries a task from its run to its deletion and its progress to the sink. RunTaskWithSink
 * installs the sink, publishes the task through `running` and calls RunTaskAndDelete. During the
 * run a KNL_ProgressPass turns counted records into percentages kept in the task.
 */
#include "kernel/base/task.h"

#include <exception>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"

KNL_Task::KNL_Task(const char* name) : name_(name ? name : "") {}

KNL_Task::~KNL_Task() {
  if (ownsSink_) delete sink_;
  if (ownsCompanion_) delete companion_;
}

void KNL_Task::SetProgressSink(KNL_ProgressSink* sink, bool owns) {
  // Installing the same sink again changes only its ownership, so it must survive this line.
  if (ownsSink_ && sink_ != sink) delete sink_;
  sink_ = sink;
  ownsSink_ = owns && sink;
}

void KNL_Task::SetCompanion(KNL_TaskCompanion* companion, bool owns) {
  if (ownsCompanion_ && companion_ != companion) delete companion_;
  companion_ = companion;
  ownsCompanion_ = owns && companion;
}

void KNL_Task::ReportProgress(uint32_t value) {
  if (sink_) sink_->Progress(value);
}

void KNL_Task::ReportMainPhaseDone() {
  if (IsRunning()) ReportProgress(KNL_PROGRESS_MAIN_PHASE_DONE);
}

void KNL_Task::ReportCompleted() {
  if (IsRunning()) ReportProgress(KNL_PROGRESS_COMPLETED);
}

// ---------------------------------------------------------------- KNL_ProgressPass

KNL_ProgressPass::KNL_ProgressPass(KNL_Task* task, uint32_t records, double factor, uint16_t cap)
    : task_(task), step_(records * 0.01 * factor), threshold_(step_), cap_(cap) {}

void KNL_ProgressPass::Next() {
  count_ += 1;
  // With 250 records and factor 1 the step is 2.5: the sink hears after records 3, 6 and 8.
  if (count_ <= threshold_) return;
  threshold_ += step_;
  uint16_t percent = task_->GetProgress();
  if (cap_ && percent >= cap_) return;
  task_->SetProgress(++percent);
  task_->ReportProgress(percent);
}

// ---------------------------------------------------------------- KNL_TaskGuard

KNL_TaskGuard::KNL_TaskGuard(KNL_Task* task) : task_(task), exceptions_(std::uncaught_exceptions()) {}

KNL_TaskGuard::~KNL_TaskGuard() {
  // Comparing counts lets a guard made while another exception is already unwinding react only to
  // a new one.
  if (!task_ || std::uncaught_exceptions() <= exceptions_) return;
  try {
    task_->SetState(KNL_TASK_FINISHED);
  } catch (...) {
    // The failure that is passing matters more than this one.
  }
}

// ---------------------------------------------------------------- RunTaskAndDelete

int32_t RunTaskAndDelete(KNL_Task* task) {
  KNL_Assert(task != nullptr);
  KNL_Deleter<KNL_Task> guard(task);
  task->Run();
  // The guard watches the local `task`, which stays non-null after the delete below; still armed,
  // it would delete the task twice.
  guard.Release();
  int32_t code = task->GetResultCode();
  delete task;
  return code;
}

void RunTaskWithSink(KNL_Task* task, KNL_ProgressSink* sink, KNL_Task*& running) {
  KNL_Assert(task != nullptr);
  task->SetProgressSink(sink, false);
  running = task;
  int32_t code = 0;
  try {
    code = RunTaskAndDelete(task);
  } catch (...) {
    // RunTaskAndDelete has already deleted the task, so the caller's pointer would dangle.
    running = nullptr;
    throw;
  }
  running = nullptr;
  if (code != 0) ThrowKernelError(code);
}
