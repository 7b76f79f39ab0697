/*
 * Creates a native system mutex, forwards each lock and unlock to it, then deletes it.
 */
#include "kernel/base/mutex.h"

KNL_Mutex::KNL_Mutex() {
  auto* native = new KNL_MutexWin();
  native->Create(false);
  native_ = native;
}

KNL_Mutex::~KNL_Mutex() { delete native_; }

bool KNL_Mutex::Lock(uint32_t milliseconds) { return native_->Lock(milliseconds); }

void KNL_Mutex::Unlock() { native_->Unlock(); }
