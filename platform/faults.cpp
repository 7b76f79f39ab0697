#include "platform/faults.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace {
void ClearKinds();

// The write that fails first (0: none), its error code, and whether every
// change after it fails too.
std::atomic<uint32_t> g_writes{0};
std::atomic<uint32_t> g_failAt{0};
std::atomic<uint32_t> g_code{0};
std::atomic<bool> g_sticky{false};
std::atomic<bool> g_dead{false};

void Arm(uint32_t n, uint32_t errorCode, bool sticky) {
  g_failAt = 0;
  g_dead = false;
  g_writes = 0;
  g_code = errorCode;
  g_sticky = sticky;
  g_failAt = n;
}
}  // namespace

void PLT_FailNthWrite(uint32_t n, uint32_t errorCode) { Arm(n, errorCode, false); }

void PLT_FailWritesFrom(uint32_t n, uint32_t errorCode) { Arm(n, errorCode, true); }

void PLT_ClearFaults() {
  Arm(0, 0, false);
  ClearKinds();
}

uint32_t PLT_GetWriteCount() { return g_writes; }

uint32_t PLT_CheckWrite() {
  const uint32_t n = ++g_writes;
  if (g_dead) return g_code;
  const uint32_t at = g_failAt;
  if (at == 0 || n != at) return 0;
  if (g_sticky) g_dead = true;
  return g_code;
}

uint32_t PLT_CheckLengthChange() { return g_dead ? g_code.load() : 0; }

// ---------------------------------------------------------------- calls of a kind

namespace {

struct Fault {
  uint64_t at = 0;  // the call that fails first (0: none armed)
  int error = 0;
  PLT_FaultMode mode = PLT_FAULT_ONCE;
};

std::mutex g_lock;
Fault g_faults[PLT_FAULT_KINDS];
uint64_t g_counts[PLT_FAULT_KINDS] = {};
uint64_t g_hits = 0;
// Lets the file layer skip the lock until a test uses the switch.
std::atomic<bool> g_counting{false};

void ClearKinds() {
  std::lock_guard<std::mutex> g(g_lock);
  for (Fault& f : g_faults) f = Fault();
  for (uint64_t& c : g_counts) c = 0;
  g_hits = 0;
  // Counting goes on after a clear, so that a test can measure a workload.
  g_counting = true;
}

}  // namespace

void PLT_FailNth(PLT_FaultKind kind, uint64_t n, int errnoValue, PLT_FaultMode mode) {
  if (kind >= PLT_FAULT_KINDS) return;
  std::lock_guard<std::mutex> g(g_lock);
  g_faults[kind].at = n;
  g_faults[kind].error = errnoValue;
  g_faults[kind].mode = mode;
  g_counting = true;
}

uint64_t PLT_CallCount(PLT_FaultKind kind) {
  if (kind >= PLT_FAULT_KINDS) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  return g_counts[kind];
}

uint64_t PLT_FaultsHit() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hits;
}

namespace plat {

bool CheckFault(PLT_FaultKind kind, int* errnoValue, bool* shortWrite) {
  if (!g_counting.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> g(g_lock);
  const uint64_t call = ++g_counts[kind];
  const Fault& f = g_faults[kind];
  if (f.at == 0 || call < f.at) return false;
  if (call > f.at && f.mode != PLT_FAULT_STICKY) return false;
  ++g_hits;
  if (f.mode == PLT_FAULT_KILL) ::raise(SIGKILL);
  *errnoValue = f.error;
  *shortWrite = f.mode == PLT_FAULT_SHORT && kind == PLT_FAULT_WRITE;
  return true;
}

}  // namespace plat
