// The handler tables of the two script classes.
#pragma once

#include <cstdint>

#include "xtra/shell.h"

// The handler of a selector; {nullptr, 0} for a selector without one.
HOLX_Handler HOLX_DataBaseHandler(uint32_t selector);
HOLX_Handler HOLX_CursorHandler(uint32_t selector);
// The structure and field-property methods of HDataBase.
HOLX_Handler HOLX_StructureHandler(uint32_t selector);
