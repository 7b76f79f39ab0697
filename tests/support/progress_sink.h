// A progress sink for task tests: it keeps every value it receives and may
// put the task into a stop state when one value arrives.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/base/task.h"

namespace testsupport {

class RecordingSink : public KNL_ProgressSink {
 public:
  void Progress(uint32_t value) override {
    values.push_back(value);
    if (stopOn && value == stopOn && task) task->SetState(stopState);
  }
  std::vector<uint32_t> values;
  uint32_t stopOn = 0;  // 0: never stop
  uint32_t stopState = KNL_TASK_STOP_REQUESTED;
  KNL_Task* task = nullptr;
};

}  // namespace testsupport
