// The method-table texts of the two script classes, as the host reads them
// from the registry, and the log name of each selector.
#pragma once

#include <cstdint>

extern const char* const HOLX_CursorMsgTable;
extern const char* const HOLX_DataBaseMsgTable;

constexpr uint32_t kHolxCursorMethods = 45;
constexpr uint32_t kHolxDataBaseMethods = 59;

// Log name of a selector; null beyond the class's last method.
const char* HOLX_CursorLogName(uint32_t selector);
const char* HOLX_DataBaseLogName(uint32_t selector);

// True for the global functions of the database class (no "me").
bool HOLX_DataBaseIsGlobal(uint32_t selector);
