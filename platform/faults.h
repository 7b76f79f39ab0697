// Test-only switches that make the file layer fail on purpose, so that tests
// can see what the engine leaves on the disk when a write fails: the n-th
// write from the moment a switch is set fails with the Windows error code
// given (112 for a full disk, say), and writes are counted, so that a test
// can learn how many writes an operation makes and fail each in turn.
//
// A second, finer switch fails the n-th call of one kind (open, read, write,
// truncate, sync) with an errno value, which the layer maps to its Windows
// code and message text like any real failure (ENOSPC 112, EACCES 5, EIO
// 1117); it can also tear a write in half, keep failing every later call of
// the kind as a full disk does, or kill the process as the call begins.
//
// Nothing of the engine sets these; without a switch every call goes through.
#pragma once

#include <cstdint>

// The n-th write from now (n from 1) fails with the error code, writing
// nothing; the writes before and after it go through. Starts the count at 0.
void PLT_FailNthWrite(uint32_t n, uint32_t errorCode);

// The n-th write from now and everything after it that would change a file
// (every later write and every change of a file's length) fail with the error
// code: the disk stays as a process killed at that write leaves it. Starts
// the count at 0.
void PLT_FailWritesFrom(uint32_t n, uint32_t errorCode);

// No failure any more; the count starts at 0 (the counts of every kind too).
void PLT_ClearFaults();

// Writes made (or failed) since the count last started.
uint32_t PLT_GetWriteCount();

// For the file layer: counts one write and gives the error code it must fail
// with, 0 when it goes through.
uint32_t PLT_CheckWrite();
// For the file layer: the error code a change of a file's length must fail
// with, 0 when it goes through.
uint32_t PLT_CheckLengthChange();

// ---------------------------------------------------------------- calls of a kind

enum PLT_FaultKind : uint32_t {
  PLT_FAULT_OPEN = 0,
  PLT_FAULT_READ = 1,
  PLT_FAULT_WRITE = 2,
  PLT_FAULT_TRUNCATE = 3,  // setting a file's end
  PLT_FAULT_SYNC = 4,
  PLT_FAULT_KINDS = 5
};

enum PLT_FaultMode : uint32_t {
  PLT_FAULT_ONCE = 0,    // only the n-th call fails
  PLT_FAULT_STICKY = 1,  // the n-th call and every later one of the kind fail
  PLT_FAULT_SHORT = 2,   // the n-th call writes half its bytes, then fails (writes only)
  PLT_FAULT_KILL = 3,    // the process is killed (SIGKILL) as the n-th call begins
};

// Fails the n-th call of the kind (n from 1, counted since the last
// PLT_ClearFaults) with the errno value, in the mode given.
void PLT_FailNth(PLT_FaultKind kind, uint64_t n, int errnoValue, PLT_FaultMode mode = PLT_FAULT_ONCE);
// Calls of the kind since the last PLT_ClearFaults.
uint64_t PLT_CallCount(PLT_FaultKind kind);
// Calls that PLT_FailNth made fail since the last PLT_ClearFaults.
uint64_t PLT_FaultsHit();

namespace plat {
// For the file layer: counts one call of the kind and tells whether it is to
// fail; then *errnoValue holds the errno and *shortWrite whether half the
// bytes are to be written first.
bool CheckFault(PLT_FaultKind kind, int* errnoValue, bool* shortWrite);
}  // namespace plat
