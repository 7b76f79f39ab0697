// Lock objects of the engine: the native mutex and critical section that the
// index's lock wrappers own, the critical section holder and its scope guard.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The value that waits without a limit.
constexpr uint32_t KNL_INFINITE = 2147483647u;

class KNL_SyncObjectNative {
 public:
  virtual ~KNL_SyncObjectNative() = default;
  // True when acquired, false on a time-out.
  virtual bool Lock(uint32_t milliseconds) = 0;
  virtual void Unlock() = 0;
};

class KNL_MutexNative : public KNL_SyncObjectNative {};

// A recursive system mutex. An abandoned or failed wait and a failed release
// throw 307.
class KNL_MutexWin : public KNL_MutexNative {
 public:
  KNL_MutexWin() = default;
  ~KNL_MutexWin() override;
  void Create(bool initiallyOwned);
  bool Lock(uint32_t milliseconds) override;
  void Unlock() override;

 private:
  plat::Mutex* mutex_ = nullptr;
};

class KNL_CriticalNative {
 public:
  virtual ~KNL_CriticalNative() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};

class KNL_CriticalWin : public KNL_CriticalNative {
 public:
  KNL_CriticalWin() = default;
  ~KNL_CriticalWin() override;
  void Create();
  void Enter() override;
  void Leave() override;

 private:
  plat::CriticalSection* section_ = nullptr;
};

// Owns one native critical section and forwards to it.
class KNL_Critical {
 public:
  KNL_Critical();
  KNL_Critical(const KNL_Critical&) = delete;
  KNL_Critical& operator=(const KNL_Critical&) = delete;
  virtual ~KNL_Critical();
  virtual void Enter();
  virtual void Leave();

 private:
  KNL_CriticalNative* native_;
};

// Leaves the critical section when the scope ends (it must have been entered).
class KNL_StCritical {
 public:
  explicit KNL_StCritical(KNL_Critical& critical) : critical_(critical) {}
  KNL_StCritical(const KNL_StCritical&) = delete;
  KNL_StCritical& operator=(const KNL_StCritical&) = delete;
  ~KNL_StCritical() { critical_.Leave(); }

 private:
  KNL_Critical& critical_;
};
