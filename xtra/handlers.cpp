// The handler tables of the two script classes. The script methods join
// them as they are built; a selector without a handler runs nothing.
#include "xtra/shell.h"

HOLX_Handler HOLX_FindHandler(HOLX_Class, uint32_t) { return {nullptr, 0}; }
