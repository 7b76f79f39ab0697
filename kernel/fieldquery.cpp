// Searches of a field by a condition node and by its pending query text.
#include "kernel/errors.h"
#include "kernel/field.h"
#include "kernel/sets.h"

KNL_BitSet* KNL_BaseField::FindByCondition(KNL_ConditionNode* node) { return nullptr; }

KNL_BitSet* KNL_BaseField::FindByQueryText() {
  KNL_String* text = queryText_;
  queryText_ = nullptr;
  delete text;
  return nullptr;
}
