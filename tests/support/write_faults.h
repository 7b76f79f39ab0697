// Failing writes on purpose: a test counts the disk writes of an operation,
// then runs it again with each of them failing in turn, alone (the program
// goes on) or with every later change of a file failing too (the program is
// killed at that write), and checks what the disk holds afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/faults.h"
#include "platform/platform.h"

namespace testsupport {

// Clears the fault switches when made and when it goes, so that a test that
// fails halfway leaves none set.
class FaultScope {
 public:
  FaultScope() { PLT_ClearFaults(); }
  ~FaultScope() { PLT_ClearFaults(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

// The disk writes the call makes.
inline uint32_t WritesOf(const std::function<void()>& call) {
  PLT_ClearFaults();
  call();
  const uint32_t writes = PLT_GetWriteCount();
  PLT_ClearFaults();
  return writes;
}

enum class WriteFault {
  kAlone,  // the write fails, the program goes on
  kKill,   // the program is killed at the write: nothing after it reaches the disk
};

inline std::string FaultName(WriteFault fault, uint32_t n) {
  return std::string(fault == WriteFault::kKill ? "killed at write " : "failed write ") + std::to_string(n);
}

// The n-th write from now fails as the fault says, with a full disk.
inline void ArmWriteFault(WriteFault fault, uint32_t n) {
  if (fault == WriteFault::kKill) {
    PLT_FailWritesFrom(n, plat::kErrDiskFull);
  } else {
    PLT_FailNthWrite(n, plat::kErrDiskFull);
  }
}

// From now on nothing reaches the disk: what a program leaves when it is
// killed. Objects deleted afterwards write nothing.
inline void KillNow() { PLT_FailWritesFrom(1, plat::kErrDiskFull); }

}  // namespace testsupport
