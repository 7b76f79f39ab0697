// The non-virtual part of the cipher base, for test programs built while the
// cipher implementation is not part of the kernel library. Compiled only when
// kernel/crypto.cpp is absent.
#include <cstdio>

#include "kernel/crypto.h"

KNL_Encryption::~KNL_Encryption() { delete[] example_; }

void KNL_Encryption::ProcessBuffer(uint8_t* buffer, uint32_t n) const {
  uint32_t size = GetBlockSize();
  if (size == 0) return;
  for (uint32_t i = 0; i + size <= n; i += size) ProcessBlockInPlace(buffer + i);
}

void KNL_Encryption::MakeExample() {
  if (example_) return;
  uint8_t block[8] = {'e', 'x', 'a', 'm', 'p', 'l', 'e', '!'};
  ProcessBlockInPlace(block);
  example_ = new char[17];
  for (int i = 0; i < 8; ++i) std::snprintf(example_ + 2 * i, 3, "%02X", block[i]);
}
