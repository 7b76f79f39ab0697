/*
 * Keeps the numbers in two maps that must agree: one finds the object for a script's number, the
 * other finds the number an object already has and lets Forget remove both entries. Numbers rise
 * from 1, so 0 finds nothing.
 */
#include "xtra/refs.h"

#include "kernel/base/errors.h"

int32_t HOLX_RefError(HOLX_RefKind kind) {
  switch (kind) {
    case HOLX_RefKind::DataBase: return KNL_ERR_WRONG_DB_REF;
    case HOLX_RefKind::Table: return KNL_ERR_WRONG_BO_REF;
    case HOLX_RefKind::Field: return KNL_ERR_WRONG_FIELD_REF;
    case HOLX_RefKind::Cursor: return KNL_ERR_WRONG_CURSOR_REF;
    case HOLX_RefKind::MemBuffer: return KNL_ERR_WRONG_PARAMETER;
  }
  return KNL_ERR_WRONG_PARAMETER;
}

uint32_t HOLX_RefTable::RefOf(HOLX_RefKind kind, void* object) {
  if (!object) throw xKNL_Exception(KNL_ERR_ASSERT_NULL);
  auto found = byObject_.find({object, kind});
  if (found != byObject_.end()) return found->second;
  // Numbers are never given out twice: when they run out, no new object
  // can get one.
  if (last_ == UINT32_MAX) throw xKNL_Exception(KNL_ERR_INTERNAL);
  uint32_t ref = last_ + 1;
  byRef_.emplace(ref, Entry{kind, object});
  // If the second insertion fails, the first is undone and last_ stays as it was, so the maps
  // still agree and the number remains free.
  try {
    byObject_.emplace(std::make_pair(object, kind), ref);
  } catch (...) {
    byRef_.erase(ref);
    throw;
  }
  last_ = ref;
  return ref;
}

void* HOLX_RefTable::Find(HOLX_RefKind kind, uint32_t ref) const {
  auto found = byRef_.find(ref);
  if (found == byRef_.end() || found->second.kind != kind) return nullptr;
  return found->second.object;
}

void* HOLX_RefTable::Get(HOLX_RefKind kind, uint32_t ref) const {
  void* object = Find(kind, ref);
  if (!object) throw xKNL_Exception(HOLX_RefError(kind));
  return object;
}

void HOLX_RefTable::Forget(HOLX_RefKind kind, void* object) {
  auto found = byObject_.find({object, kind});
  if (found == byObject_.end()) return;
  // The number is read through found, so that entry is erased last.
  byRef_.erase(found->second);
  byObject_.erase(found);
}

HOLX_RefTable& HOLX_Refs() {
  static HOLX_RefTable table;
  return table;
}
