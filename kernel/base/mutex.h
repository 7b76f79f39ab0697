// The lock objects of a secondary index: a mutex that owns one native system
// mutex (recursive: the thread that holds it may take it again) and a scope
// guard that releases it.
#pragma once

#include <cstdint>

#include "kernel/base/sync.h"

// Base of the engine's lock objects.
class KNL_SyncObject {
 public:
  KNL_SyncObject() = default;
  KNL_SyncObject(const KNL_SyncObject&) = delete;
  KNL_SyncObject& operator=(const KNL_SyncObject&) = delete;
  virtual ~KNL_SyncObject() = default;
  // True when acquired, false on a time-out.
  virtual bool Lock(uint32_t milliseconds = KNL_INFINITE) = 0;
  virtual void Unlock() = 0;
};

// Owns an unnamed system mutex and forwards to it.
class KNL_Mutex : public KNL_SyncObject {
 public:
  KNL_Mutex();
  ~KNL_Mutex() override;
  bool Lock(uint32_t milliseconds = KNL_INFINITE) override;
  void Unlock() override;

 private:
  KNL_MutexNative* native_;
};

// Takes the lock, waiting without a limit, and releases it when the scope ends.
class KNL_StLock {
 public:
  explicit KNL_StLock(KNL_SyncObject& lock) : lock_(lock) { lock_.Lock(KNL_INFINITE); }
  KNL_StLock(const KNL_StLock&) = delete;
  KNL_StLock& operator=(const KNL_StLock&) = delete;
  ~KNL_StLock() {
    try {
      lock_.Unlock();
    } catch (...) {
      // The lock was taken by this guard; a failing release has nobody to tell.
    }
  }

 private:
  KNL_SyncObject& lock_;
};
