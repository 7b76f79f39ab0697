#include "platform/faults.h"

#include <atomic>

namespace {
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

void PLT_ClearFaults() { Arm(0, 0, false); }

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
