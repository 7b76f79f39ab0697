// The handler tables of the two script classes.
#pragma once

#include <cstdint>

#include "xtra/shell.h"

// The handler of a selector; {nullptr, 0} for a selector without one.
HOLX_Handler HOLX_DataBaseHandler(uint32_t selector);
HOLX_Handler HOLX_CursorHandler(uint32_t selector);
// The structure and field-property methods of HDataBase.
HOLX_Handler HOLX_StructureHandler(uint32_t selector);
// The media, picture and binding methods of HCursor.
HOLX_Handler HOLX_MediaHandler(uint32_t selector);

class HDK_Cursor;
class HDK_Field;
class HDK_IParameter;

// The cursor's column that the value names "by conversion": a value the host
// reads as a number is a 1-based index, any other a name; null when none.
HDK_Field* HOLX_FindFieldByConversion(HOLX_Call& call, HDK_Cursor* cursor, MoaMmValue value);

// Bound fields and their members: 0 the record into the members, 1 the
// members into a new record (each bound field NULL first), 2 the members
// into the current record. Failures are stored as the last error; the other
// bindings still follow.
void HOLX_SyncBoundFields(HOLX_Call& call, int32_t direction);
// The instance's bindings go (its cursor is replaced or destroyed).
void HOLX_DeleteBindings(HCursor_Instance* self) noexcept;

// A picture parameter of a script value (a picture or a cast member); its
// data is null for any other value. Host failures throw.
HDK_IParameter* HOLX_NewPictureBind(HOLX_Call& call, MoaMmValue value);
// Reverses in place the byte order of the six numbers of a composite media
// header (the first 30 bytes of the block).
void HOLX_SwapCompositeHeader(uint8_t* block);
