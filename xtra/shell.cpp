/*
 * Runs a script method, writes its log lines and turns whatever it throws into a code in
 * HOLX_LastError, so that no exception leaves the handler pattern. Log lines go to the message
 * window if that is enabled and the instance has the service, else to the debugger.
 */
#include "xtra/shell.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/platform.h"

int32_t HOLX_LastError = 0;
uint16_t HOLX_DebugLevel = 0;
bool HOLX_UseMsgWindow = true;

// ---------------------------------------------------------------- calls

HOLX_Services& HOLX_Call::Services() const {
  return cls_ == HOLX_Class::DataBase ? DataBase()->services : Cursor()->services;
}

HOLX_WorkSlots& HOLX_Call::Work() const {
  return cls_ == HOLX_Class::DataBase ? DataBase()->work : Cursor()->work;
}

MoaMmValue HOLX_Call::Arg(int32_t i) const {
  if (!HasArg(i) || !info_->argv) return kMoaMmVoid;
  // An instance method's arguments follow "me".
  return info_->argv[global_ ? i - 1 : i];
}

int32_t HOLX_CodeOfCurrentException() noexcept {
  try {
    // Rethrows the exception being handled to sort it by type, so this function must be called
    // from inside a catch block; elsewhere the throw ends the program.
    throw;
  } catch (const xKNL_Exception& e) {
    // A code of 0 would read as success, so it becomes the internal error.
    return e.GetCode() != 0 ? e.GetCode() : KNL_ERR_INTERNAL;
  } catch (const std::bad_alloc&) {
    return KNL_ERR_NO_RAM;
  } catch (...) {
    return KNL_ERR_INTERNAL;
  }
}

int32_t HOLX_RunHandler(HOLX_Call& call, const char* logName, const HOLX_Handler& handler) {
  const HOLX_Services& services = call.Services();
  if (!(handler.flags & kHolxLogAfterWork)) HOLX_LogEntry(services, logName);
  if (!(handler.flags & kHolxKeepLastError)) HOLX_LastError = 0;
  try {
    handler.work(call);
  } catch (...) {
    HOLX_LastError = HOLX_CodeOfCurrentException();
  }
  if (handler.flags & kHolxLogAfterWork) HOLX_LogEntry(services, logName);
  // With kHolxKeepLastError and no failure, this can still be the code of an earlier call.
  return HOLX_LastError;
}

// ---------------------------------------------------------------- debug log

namespace {

bool ToMsgWindow(const HOLX_Services& services) { return HOLX_UseMsgWindow && services.msgWindow; }

}  // namespace

void HOLX_DebugPrintf(const char* format, ...) noexcept {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters and the closing zero byte.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  plat::OutputDebugString(buffer);
}

void HOLX_LogEntry(const HOLX_Services& services, const char* logName) noexcept {
  if (HOLX_DebugLevel < 2) return;
  if (ToMsgWindow(services)) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "* HOLX *: %s...", logName);
    services.msgWindow->Print(buffer);
  } else {
    HOLX_DebugPrintf("%s...", logName);
  }
}

void HOLX_LogDone(const HOLX_Services& services) noexcept {
  if (HOLX_DebugLevel < 2) return;
  if (ToMsgWindow(services)) {
    services.msgWindow->Print("done\n");
  } else {
    HOLX_DebugPrintf("done\n");
  }
}

void HOLX_LogExit(const HOLX_Services& services, int32_t code) noexcept {
  if (HOLX_DebugLevel < 1) return;
  if (code == 0) {
    // HOLX_LogDone checks the level again, so at level 1 a success writes nothing.
    HOLX_LogDone(services);
  } else if (ToMsgWindow(services)) {
    services.msgWindow->PrintInteger("error %d\n", code);
  } else {
    HOLX_DebugPrintf("error  %d\n", code);
  }
}
