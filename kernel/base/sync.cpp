/*
 * Puts the platform's mutex and critical section behind the native lock interfaces. A mutex needs
 * Create before Lock or Unlock, which otherwise throw KNL_ERR_ASSERT. KNL_Critical builds its
 * section in the constructor and forwards to it.
 */
#include "kernel/base/sync.h"

#include "kernel/base/errors.h"

KNL_MutexWin::~KNL_MutexWin() { delete mutex_; }

void KNL_MutexWin::Create(bool initiallyOwned) {
  delete mutex_;
  mutex_ = new plat::Mutex(initiallyOwned);
}

bool KNL_MutexWin::Lock(uint32_t milliseconds) {
  if (!mutex_) ThrowKernelError(KNL_ERR_ASSERT);
  // KNL_INFINITE is 2147483647, so a larger value such as 4294967295 waits without a limit too.
  switch (mutex_->Lock(milliseconds >= KNL_INFINITE ? plat::kInfinite : milliseconds)) {
    case plat::Mutex::kAcquired: return true;
    case plat::Mutex::kTimeout: return false;
    case plat::Mutex::kAbandoned:
      // The previous owner ended while holding it: what it guarded may be
      // half-changed. Give the mutex back and report the failure.
      mutex_->Unlock();
      ThrowKernelError(KNL_ERR_ASSERT);
    case plat::Mutex::kFailed:
    default: ThrowKernelError(KNL_ERR_ASSERT);
  }
}

void KNL_MutexWin::Unlock() {
  if (!mutex_ || !mutex_->Unlock()) ThrowKernelError(KNL_ERR_ASSERT);
}

KNL_CriticalWin::~KNL_CriticalWin() { delete section_; }

void KNL_CriticalWin::Create() {
  delete section_;
  section_ = new plat::CriticalSection();
}

void KNL_CriticalWin::Enter() {
  if (!section_) Create();
  section_->Enter();
}

void KNL_CriticalWin::Leave() {
  if (section_) section_->Leave();
}

KNL_Critical::KNL_Critical() {
  auto* win = new KNL_CriticalWin();
  // Creating the section here means that Enter finds it present and need not make one.
  win->Create();
  native_ = win;
}

KNL_Critical::~KNL_Critical() { delete native_; }
void KNL_Critical::Enter() { native_->Enter(); }
void KNL_Critical::Leave() { native_->Leave(); }
