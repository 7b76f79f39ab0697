// The engine objects that script instances own and scripts refer to: a
// database or cursor adopted by its instance (the instance's slot is cleared
// when the engine deletes the object, as closing a database deletes its
// cursors), the reference numbers handed to scripts, and the memory buffers
// of BLOB transfers.
#pragma once

#include <cstdint>

#include "xtra/refs.h"
#include "xtra/shell.h"

class HDK_BaseObject;
class HDK_Field;

// The instance takes the object; its destroy notification clears the slot
// and the object's reference number.
void HOLX_AdoptDataBase(HDataBase_Instance* self, HDK_DataBase* database);
void HOLX_AdoptCursor(HCursor_Instance* self, HDK_Cursor* cursor);

// The instance's object, or the reference error of its kind (390, 393).
HDK_DataBase* HOLX_NeedDataBase(HOLX_Call& call);
HDK_Cursor* HOLX_NeedCursor(HOLX_Call& call);

// Reference numbers; a field's number dies with the field wrapper.
uint32_t HOLX_DataBaseRef(HDK_DataBase* database);
uint32_t HOLX_FieldRef(HDK_Field* field);
uint32_t HOLX_TableRef(HDK_BaseObject* table);
HDK_DataBase* HOLX_DataBaseOfRef(int32_t ref);
HDK_BaseObject* HOLX_TableOfRef(int32_t ref);
HDK_Field* HOLX_FieldOfRef(int32_t ref);

// The table whose reference is argument i: 391 for 0, an unknown or dead
// reference, or a table of another database than `db`.
HDK_BaseObject* HOLX_TableArg(HOLX_Call& call, HDK_DataBase* db, int32_t i);
// The field whose reference is argument i: 392 for 0 or an unknown or dead
// reference, 391 for a field of another database's table. A field that is
// to be changed must be a table's own field: a cursor column gives 392.
HDK_Field* HOLX_FieldArg(HOLX_Call& call, HDK_DataBase* db, int32_t i, bool toChange);

// ---------------------------------------------------------------- memory buffers

struct HOLX_MemBuffer {
  uint8_t* bytes;
  uint32_t size;
};

// A new zeroed buffer of n bytes (311 for 0 or less, or when memory runs out)
// and its reference.
int32_t HOLX_AllocateBuffer(int32_t bytes);
// The buffer of a reference; 310 for a reference that is not a live buffer.
HOLX_MemBuffer& HOLX_BufferOfRef(int32_t ref);
void HOLX_FreeBuffer(int32_t ref);
// Bytes [offset, offset + n) of the buffer; 310 when they are not all inside.
uint8_t* HOLX_BufferSpan(int32_t ref, int64_t offset, int64_t n);
