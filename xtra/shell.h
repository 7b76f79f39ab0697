// The plug-in's shell: the process-wide log settings and last error, the
// script instances and their host services, the handler pattern that every
// script method runs through, and the debug log.
#pragma once

#include <cstdint>
#include <new>

#include "kernel/base/errors.h"
#include "xtra/moa/moa.h"

class HDK_DataBase;
class HDK_Cursor;
class CBindInfo;
template <class T>
class KNL_Array;

// ---------------------------------------------------------------- process-wide state

extern int32_t HOLX_LastError;   // code of the last script method, 0 for none
extern uint16_t HOLX_DebugLevel;  // 0 no log, 1 errors, 2 every call
extern bool HOLX_UseMsgWindow;    // log to the message window (true) or the debugger

// ---------------------------------------------------------------- instances

// The host services an instance takes from its callback at creation; a slot
// is null when the host did not supply that service.
struct HOLX_Services {
  IMoaMmValue* value;
  IMoaMmList* list;
  IMoaMmMsgWindow* msgWindow;
  IMoaHandleMemory* handles;
  IMoaDrPlayer* player;
  IMoaDrMediaUtils* mediaUtils;
  IMoaMmPicture* picture;
};

// Filled and released within one call.
struct HOLX_WorkSlots {
  IMoaDrMovie* movie;
  IMoaDrCastMem* member;
  IMoaDrMediaAccess* memberMedia;
};

// The parts both script classes share, in the order of their instances.
struct HDataBase_Instance {
  MoaObjectHeader header;
  HDK_DataBase* db;  // owned; null until "new" succeeds
  HOLX_Services services;
  HOLX_WorkSlots work;
};

struct HCursor_Instance {
  MoaObjectHeader header;
  HDK_Cursor* cursor;                 // owned; null until "new" succeeds
  KNL_Array<CBindInfo*>* bindings;    // made by the first BindField
  HOLX_Services services;
  HOLX_WorkSlots work;
};

// Registration classes have the host's header only.
struct HOLX_RegisterInstance {
  MoaObjectHeader header;
};

// ---------------------------------------------------------------- host failures

// A failure code of the host (or the plug-in's "not supported" for a service
// the host did not supply), stored as the last error like an engine code.
class xHOLX_HostError : public xKNL_Exception {
 public:
  explicit xHOLX_HostError(MoaError code) : xKNL_Exception(code) {}
};

// The service, or xHOLX_HostError(kMoaErrNotSupported) when the host gave none.
template <class T>
T* HOLX_Need(T* service) {
  if (!service) throw xHOLX_HostError(kMoaErrNotSupported);
  return service;
}

// Throws xHOLX_HostError when a host call failed.
inline void HOLX_Check(MoaError err) {
  if (err != kMoaErrNone) throw xHOLX_HostError(err);
}

// ---------------------------------------------------------------- script calls

enum class HOLX_Class { DataBase, Cursor };

// One script call as a handler sees it.
class HOLX_Call {
 public:
  HOLX_Call(HOLX_Class cls, void* instance, MoaMmCallInfo* info, bool global)
      : cls_(cls), instance_(instance), info_(info), global_(global) {}

  HOLX_Class Class() const { return cls_; }
  HDataBase_Instance* DataBase() const { return static_cast<HDataBase_Instance*>(instance_); }
  HCursor_Instance* Cursor() const { return static_cast<HCursor_Instance*>(instance_); }
  HOLX_Services& Services() const;
  HOLX_WorkSlots& Work() const;

  // Number of arguments, "me" not counted.
  int32_t ArgCount() const { return info_->argc < 0 ? 0 : info_->argc; }
  bool HasArg(int32_t i) const { return i >= 1 && i <= ArgCount(); }
  // Argument i, counted from 1 ("me" not counted); void beyond the last.
  MoaMmValue Arg(int32_t i) const;
  MoaMmValue& Result() const { return info_->result; }
  uint32_t Selector() const { return info_->selector; }

 private:
  HOLX_Class cls_;
  void* instance_;
  MoaMmCallInfo* info_;
  bool global_;
};

// How the handler pattern runs a handler.
enum HOLX_HandlerFlags : uint32_t {
  kHolxKeepLastError = 1,  // the handler reads or keeps the last error: not cleared first
  kHolxLogAfterWork = 2,   // the entry line is written after the work
};

// A handler's work; failures are thrown and stored by the pattern.
using HOLX_Work = void (*)(HOLX_Call& call);

struct HOLX_Handler {
  HOLX_Work work;  // null: the selector has no handler yet
  uint32_t flags;
};

// The handler of a selector of a class (given by the handler tables of the
// plug-in); {nullptr, 0} when the selector has none.
HOLX_Handler HOLX_FindHandler(HOLX_Class cls, uint32_t selector);

// Deletes the engine object the instance owns (its database or cursor);
// given by the plug-in's handler sources, called by the destroy routines.
void HOLX_DeleteOwned(HDataBase_Instance* self) noexcept;
void HOLX_DeleteOwned(HCursor_Instance* self) noexcept;

// Runs the handler pattern: entry log, last error cleared, work, failures
// stored as codes; returns the last error. Never throws.
int32_t HOLX_RunHandler(HOLX_Call& call, const char* logName, const HOLX_Handler& handler);

// The code stored for the exception being handled: the engine's code, 311 for
// memory exhaustion, 300 for any other failure (never 0).
int32_t HOLX_CodeOfCurrentException() noexcept;

// ---------------------------------------------------------------- debug log

// Entry line of a call (level 2 or more): "* HOLX *: NAME..." to the message
// window, else "NAME..." to the debugger.
void HOLX_LogEntry(const HOLX_Services& services, const char* logName) noexcept;
// Exit line (level 1 or more): "error %d\n" (message window) or "error  %d\n"
// (debugger) for a non-zero code, else "done\n" at level 2 or more.
void HOLX_LogExit(const HOLX_Services& services, int32_t code) noexcept;
// "done\n" at level 2 or more.
void HOLX_LogDone(const HOLX_Services& services) noexcept;
// Formats into a 512-byte buffer and writes it to the debugger output.
void HOLX_DebugPrintf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
