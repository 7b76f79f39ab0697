// The code of the engine exception a call throws.
#pragma once

#include <cstdint>
#include <functional>

#include "kernel/base/errors.h"

namespace testsupport {

// The code of the engine exception that the call throws; 0 when it throws none.
inline int32_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const xKNL_Exception& e) {
    return e.GetCode();
  }
  return 0;
}

}  // namespace testsupport
