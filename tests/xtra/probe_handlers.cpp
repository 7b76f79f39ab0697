// Handler tables of the probe plug-in: the shell of HOLX with a few handlers
// that stand in for the script methods, so that the tests can drive the
// handler pattern, the debug log, the services and the reference table
// through the host before the real handlers exist.
//
// Database class:
//   0 new                   result: the argument count
//   3 HolmiraError          keeps the last error; result: the last error
//   5 HolmiraDebugLevel     level [, use message window]; logged after the change
//   8 CreateDatabase        code: fails with that engine code (0 succeeds)
//   9 OpenDatabase          kind: 1 bad_alloc, 2 std::runtime_error, 3 int, 4 engine code 0
//  12 SqlExecute            text: result its byte count through the value service
//  26 MakeNewBaseObject     kind: a new stand-in object; result its reference
//  27 RemoveBaseObject      kind, ref: the object is destroyed
//  28 ChangeBaseObjectName  kind, ref: result the object's reference again
//  37 GetBaseObjectCount    result: the live references
//  56 MemBuffer_Allocate    (global) result: 100 * argument count + first argument
// Cursor class:
//   1 GetDataBaseRef        result: the argument count
//  34 GetMedia              result: 1 when a movie was fetched
#include <stdexcept>

#include "xtra/refs.h"
#include "xtra/shell.h"

namespace {

struct StandIn {
  HOLX_RefKind kind;
};

MoaLong IntArg(HOLX_Call& call, int32_t i) {
  MoaLong n = 0;
  HOLX_Check(HOLX_Need(call.Services().value)->ValueToInteger(call.Arg(i), &n));
  return n;
}

void SetInt(HOLX_Call& call, MoaLong n) {
  HOLX_Check(HOLX_Need(call.Services().value)->IntegerToValue(n, &call.Result()));
}

HOLX_RefKind KindArg(HOLX_Call& call) { return static_cast<HOLX_RefKind>(IntArg(call, 1)); }

void ArgCount(HOLX_Call& call) { SetInt(call, call.ArgCount()); }
void LastError(HOLX_Call& call) { SetInt(call, HOLX_LastError); }

void DebugLevel(HOLX_Call& call) {
  HOLX_DebugLevel = static_cast<uint16_t>(IntArg(call, 1));
  if (call.HasArg(2)) HOLX_UseMsgWindow = IntArg(call, 2) != 0;
}

void FailWith(HOLX_Call& call) {
  if (MoaLong code = IntArg(call, 1)) throw xKNL_Exception(code);
}

void ThrowKind(HOLX_Call& call) {
  switch (IntArg(call, 1)) {
    case 1: throw std::bad_alloc();
    case 2: throw std::runtime_error("probe");
    case 3: throw 7;
    default: throw xKNL_Exception(0);
  }
}

void TextLength(HOLX_Call& call) {
  IMoaMmValue* values = HOLX_Need(call.Services().value);
  const char* text = nullptr;
  HOLX_Check(values->ValueStringLock(call.Arg(1), &text));
  MoaLong length = 0;
  MoaError err = values->ValueStringLength(call.Arg(1), &length);
  values->ValueStringUnlock(call.Arg(1));
  HOLX_Check(err);
  SetInt(call, length);
}

void MakeObject(HOLX_Call& call) {
  auto* object = new StandIn{KindArg(call)};
  try {
    SetInt(call, static_cast<MoaLong>(HOLX_Refs().RefOf(object->kind, object)));
  } catch (...) {
    HOLX_Refs().Forget(object->kind, object);
    delete object;
    throw;
  }
}

void RemoveObject(HOLX_Call& call) {
  HOLX_RefKind kind = KindArg(call);
  auto* object = HOLX_Refs().Get<StandIn>(kind, static_cast<uint32_t>(IntArg(call, 2)));
  HOLX_Refs().Forget(kind, object);  // the object's destroy notification
  delete object;
}

void ObjectRef(HOLX_Call& call) {
  HOLX_RefKind kind = KindArg(call);
  void* object = HOLX_Refs().Get(kind, static_cast<uint32_t>(IntArg(call, 2)));
  SetInt(call, static_cast<MoaLong>(HOLX_Refs().RefOf(kind, object)));
}

void LiveRefs(HOLX_Call& call) { SetInt(call, static_cast<MoaLong>(HOLX_Refs().LiveCount())); }

void GlobalArgs(HOLX_Call& call) { SetInt(call, 100 * call.ArgCount() + IntArg(call, 1)); }

void MovieFetched(HOLX_Call& call) { SetInt(call, call.Work().movie != nullptr); }

}  // namespace

// The probe's instances own no engine objects.
void HOLX_DeleteOwned(HDataBase_Instance*) noexcept {}
void HOLX_DeleteOwned(HCursor_Instance*) noexcept {}

HOLX_Handler HOLX_FindHandler(HOLX_Class cls, uint32_t selector) {
  if (cls == HOLX_Class::Cursor) {
    switch (selector) {
      case 1: return {ArgCount, 0};
      case 34: return {MovieFetched, 0};
      default: return {nullptr, 0};
    }
  }
  switch (selector) {
    case 0: return {ArgCount, 0};
    case 3: return {LastError, kHolxKeepLastError};
    case 5: return {DebugLevel, kHolxLogAfterWork};
    case 8: return {FailWith, 0};
    case 9: return {ThrowKind, 0};
    case 12: return {TextLength, 0};
    case 26: return {MakeObject, 0};
    case 27: return {RemoveObject, 0};
    case 28: return {ObjectRef, 0};
    case 37: return {LiveRefs, 0};
    case 56: return {GlobalArgs, kHolxKeepLastError};
    default: return {nullptr, 0};
  }
}
