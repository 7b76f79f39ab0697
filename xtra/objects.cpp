/*
 * Ties engine objects to the script instances that own them and to the numbers that scripts hold.
 * Adopting an object sets its destroy callback, remembers which instance slot points to it and
 * fills that slot. When the engine destroys the object, the callback drops its number and nulls
 * the slot, so a later call gets a reference error rather than a dangling pointer. Fields and
 * tables have a number but no slot. Memory buffers are owned here, in a static table, and reach
 * scripts by number alone.
 */
#include "xtra/objects.h"

#include <map>
#include <memory>
#include <new>

#include "holx/baseobject.h"
#include "holx/database.h"
#include "kernel/base/errors.h"
#include "xtra/values.h"

namespace {

// The instance slot that holds each adopted object.
template <class T>
std::map<T*, T**>& Slots() {
  static std::map<T*, T**> slots;
  return slots;
}

template <class T>
void Gone(T* object, HOLX_RefKind kind) {
  HOLX_Refs().Forget(kind, object);
  auto& slots = Slots<T>();
  auto found = slots.find(object);
  if (found == slots.end()) return;
  // The slot may already hold a later object: if A and then B were adopted into one slot, the end
  // of A must leave B in place.
  if (*found->second == object) *found->second = nullptr;
  slots.erase(found);
}

void DataBaseGone(HDK_DataBase* database) { Gone(database, HOLX_RefKind::DataBase); }
void CursorGone(HDK_Cursor* cursor) { Gone(cursor, HOLX_RefKind::Cursor); }
void FieldGone(HDK_Field* field) { HOLX_Refs().Forget(HOLX_RefKind::Field, field); }
void TableGone(HDK_BaseObject* table) { HOLX_Refs().Forget(HOLX_RefKind::Table, table); }

template <class T>
void Adopt(T** slot, T* object) {
  // The map keeps the slot's address, so the instance must not move or be freed while the object
  // lives. The entry is made first: if the insertion throws, the slot is unchanged.
  Slots<T>()[object] = slot;
  *slot = object;
}

// Buffers live until freed or until the plug-in is unloaded.
struct BufferTable {
  std::map<HOLX_MemBuffer*, std::unique_ptr<HOLX_MemBuffer>> buffers;
  ~BufferTable() {
    for (auto& [buffer, owned] : buffers) {
      // HOLX_AllocateBuffer calls HOLX_Refs before it first calls TheBuffers, so the reference
      // table is built earlier and destroyed later, and still exists here.
      HOLX_Refs().Forget(HOLX_RefKind::MemBuffer, buffer);
      delete[] buffer->bytes;
    }
  }
};

BufferTable& TheBuffers() {
  static BufferTable table;
  return table;
}

}  // namespace

void HOLX_AdoptDataBase(HDataBase_Instance* self, HDK_DataBase* database) {
  database->SetDestroyCallback(DataBaseGone);
  Adopt(&self->db, database);
}

void HOLX_AdoptCursor(HCursor_Instance* self, HDK_Cursor* cursor) {
  cursor->SetDestroyCallback(CursorGone);
  Adopt(&self->cursor, cursor);
}

HDK_DataBase* HOLX_NeedDataBase(HOLX_Call& call) {
  HDK_DataBase* database = call.DataBase()->db;
  if (!database) throw xKNL_Exception(HOLX_RefError(HOLX_RefKind::DataBase));
  return database;
}

HDK_Cursor* HOLX_NeedCursor(HOLX_Call& call) {
  HDK_Cursor* cursor = call.Cursor()->cursor;
  if (!cursor) throw xKNL_Exception(HOLX_RefError(HOLX_RefKind::Cursor));
  return cursor;
}

uint32_t HOLX_DataBaseRef(HDK_DataBase* database) { return HOLX_Refs().RefOf(HOLX_RefKind::DataBase, database); }

uint32_t HOLX_FieldRef(HDK_Field* field) {
  field->SetDestroyCallback(FieldGone);
  return HOLX_Refs().RefOf(HOLX_RefKind::Field, field);
}

uint32_t HOLX_TableRef(HDK_BaseObject* table) {
  table->SetDestroyCallback(TableGone);
  return HOLX_Refs().RefOf(HOLX_RefKind::Table, table);
}

HDK_DataBase* HOLX_DataBaseOfRef(int32_t ref) {
  return HOLX_Refs().Get<HDK_DataBase>(HOLX_RefKind::DataBase, static_cast<uint32_t>(ref));
}

HDK_BaseObject* HOLX_TableOfRef(int32_t ref) {
  return HOLX_Refs().Get<HDK_BaseObject>(HOLX_RefKind::Table, static_cast<uint32_t>(ref));
}

HDK_Field* HOLX_FieldOfRef(int32_t ref) {
  return HOLX_Refs().Get<HDK_Field>(HOLX_RefKind::Field, static_cast<uint32_t>(ref));
}

HDK_BaseObject* HOLX_TableArg(HOLX_Call& call, HDK_DataBase* db, int32_t i) {
  HDK_BaseObject* table = HOLX_TableOfRef(HOLX_IntArg(call, i, KNL_ERR_WRONG_BO_REF));
  if (table->GetDataBase() != db) throw xKNL_Exception(KNL_ERR_WRONG_BO_REF);
  return table;
}

HDK_Field* HOLX_FieldArg(HOLX_Call& call, HDK_DataBase* db, int32_t i, bool toChange) {
  HDK_Field* field = HOLX_FieldOfRef(HOLX_IntArg(call, i, KNL_ERR_WRONG_FIELD_REF));
  HDK_BaseObject* owner = field->GetOwner();
  // A field without an owner is refused like one of another database.
  if (!owner || owner->GetDataBase() != db) throw xKNL_Exception(KNL_ERR_WRONG_BO_REF);
  if (toChange && field->IsCursorColumn()) throw xKNL_Exception(KNL_ERR_WRONG_FIELD_REF);
  return field;
}

// ---------------------------------------------------------------- memory buffers

int32_t HOLX_AllocateBuffer(int32_t bytes) {
  if (bytes <= 0) throw xKNL_Exception(KNL_ERR_NO_RAM);
  auto buffer = std::make_unique<HOLX_MemBuffer>();
  std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[static_cast<uint32_t>(bytes)]());
  if (!memory) throw xKNL_Exception(KNL_ERR_NO_RAM);
  buffer->size = static_cast<uint32_t>(bytes);
  buffer->bytes = memory.get();
  HOLX_MemBuffer* key = buffer.get();
  const uint32_t ref = HOLX_Refs().RefOf(HOLX_RefKind::MemBuffer, key);
  try {
    TheBuffers().buffers.emplace(key, std::move(buffer));
  } catch (...) {
    HOLX_Refs().Forget(HOLX_RefKind::MemBuffer, key);
    throw;
  }
  // From here HOLX_FreeBuffer or the table's destructor frees the bytes; released any earlier,
  // they would leak if the insertion threw.
  memory.release();
  return static_cast<int32_t>(ref);
}

HOLX_MemBuffer& HOLX_BufferOfRef(int32_t ref) {
  return *HOLX_Refs().Get<HOLX_MemBuffer>(HOLX_RefKind::MemBuffer, static_cast<uint32_t>(ref));
}

void HOLX_FreeBuffer(int32_t ref) {
  HOLX_MemBuffer* buffer = &HOLX_BufferOfRef(ref);
  HOLX_Refs().Forget(HOLX_RefKind::MemBuffer, buffer);
  // The struct has no destructor for its bytes, and the erase below frees the struct, so the bytes
  // must go first.
  delete[] buffer->bytes;
  TheBuffers().buffers.erase(buffer);
}

uint8_t* HOLX_BufferSpan(int32_t ref, int64_t offset, int64_t n) {
  HOLX_MemBuffer& buffer = HOLX_BufferOfRef(ref);
  // In a buffer of 10 bytes, offset 4 with n 6 ends at 10 and passes, while n 7 throws. Offset 10
  // with n 0 passes too and gives the address one past the end, which must not be read.
  if (offset < 0 || n < 0 || offset + n > static_cast<int64_t>(buffer.size)) {
    throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  }
  return buffer.bytes + offset;
}
