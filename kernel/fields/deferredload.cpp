// Deferred loads: a move that leaves the values of its fields unread until
// they are asked for (see KNL_BaseField::DeferLoad).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/container.h"

namespace {

// The fields whose read is pending. Few at a time: the fields of the tables a
// program moved last. The engine is used from one thread at a time.
std::vector<KNL_BaseField*>& PendingFields() {
  static std::vector<KNL_BaseField*> fields;
  return fields;
}

bool g_anyPending = false;

}  // namespace

uint64_t g_knlFieldChanges = 0;

bool KNL_PendingLoadsExist() { return g_anyPending; }

void KNL_CompleteAllPendingLoads() {
  std::exception_ptr first;
  std::vector<KNL_BaseField*>& fields = PendingFields();
  while (!fields.empty()) {
    KNL_BaseField* field = fields.back();
    try {
      field->CompleteLoad();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

uint32_t KNL_BaseField::GetDeferLimit() {
  if (!descriptor_) return 0;
  // One value of fixed width at the record's place in the column: the
  // numbers (not the bit column of Boolean, nor the RecID, which has no
  // column), dates, times and String.
  const uint8_t type = descriptor_->type;
  const bool fixedWidth = (KNL_IsNumberType(type) && type != KNL_TYPE_BOOLEAN && type != KNL_TYPE_ID) ||
                          type == KNL_TYPE_STRING || type == KNL_TYPE_DATE || type == KNL_TYPE_TIME ||
                          type == KNL_TYPE_DATETIME;
  if (!fixedWidth) return 0;
  if ((descriptor_->flags & (KNL_FIELD_METHOD | KNL_FIELD_STORED)) != KNL_FIELD_STORED) return 0;
  KNL_EmbededFile* data = descriptor_->dataFile;
  if (!data || !data->IsOpen()) return 0;
  // A column that ends before the record fails the read: at once, as before.
  const uint32_t size = GetValueSize();
  return size ? static_cast<uint32_t>(std::min<uint64_t>(data->GetLength() / size, UINT32_MAX)) : 0;
}

void KNL_BaseField::DeferLoad(uint32_t recID, bool tolerant) {
  recID_ = recID;
  dirty_ = false;
  loadTolerant_ = tolerant;
  if (loadPending_) return;
  loadPending_ = true;
  PendingFields().push_back(this);
  g_anyPending = true;
}

void KNL_BaseField::ForgetPendingLoad() {
  loadPending_ = false;
  std::vector<KNL_BaseField*>& fields = PendingFields();
  for (size_t i = fields.size(); i-- > 0;) {
    if (fields[i] != this) continue;
    fields[i] = fields.back();
    fields.pop_back();
    break;
  }
  g_anyPending = !fields.empty();
}

void KNL_BaseField::DropPendingLoad() {
  if (loadPending_) ForgetPendingLoad();
}

void KNL_BaseField::FinishDeferredLoad() {
  ForgetPendingLoad();
  // A setter replaced the whole value since the move: it stands.
  if (dirty_) return;
  if (!loadTolerant_) {
    ReadRecord(recID_, nullptr);
    return;
  }
  try {
    ReadRecord(recID_, nullptr);
  } catch (const xKNL_Exception&) {
    SetNull();
    dirty_ = false;
  }
}
