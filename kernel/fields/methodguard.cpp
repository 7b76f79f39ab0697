// The guard that keeps the record buffers a formula's evaluation moves.
#include "kernel/fields/methodguard.h"

#include <algorithm>
#include <cstring>

#include "kernel/fields/field.h"
#include "kernel/fields/methoditem.h"

void KNL_MethodBuffersGuard::Add(KNL_BaseField* methodField) {
  if (!methodField || !methodField->IsMethod()) return;
  KNL_MethodItem* item = methodField->GetMethodItem();
  if (!item) return;
  std::vector<KNL_BaseField*> fields;
  item->CollectFields(fields, 64);
  for (KNL_BaseField* field : fields) {
    if (!field || field->IsBLOBFamily()) continue;
    // A field read by several formulas is kept once, in its state at the first Add, so a later Add
    // cannot record values already moved.
    if (std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.field == field; })) continue;
    Kept k{field, field->GetValuePointer(), {}, field->GetNullFlag(), field->IsDirty(), field->GetRecID()};
    // Address and bytes are both kept, as the field may be pointed elsewhere or its buffer
    // overwritten; with a null pointer, bytes stays empty.
    if (k.pointer) k.bytes.assign(k.pointer, k.pointer + field->GetValueSize());
    kept_.push_back(std::move(k));
  }
}

KNL_MethodBuffersGuard::~KNL_MethodBuffersGuard() {
  for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
    k->field->SetValuePointer(k->pointer);
    // The bytes return to the buffer held at Add time, so that buffer and the field must outlive
    // the guard.
    if (k->pointer && !k->bytes.empty()) std::memcpy(k->pointer, k->bytes.data(), k->bytes.size());
    k->field->SetNullFlag(k->isNull);
    k->field->SetDirty(k->dirty);
    k->field->SetRecID(k->recID);
  }
}
