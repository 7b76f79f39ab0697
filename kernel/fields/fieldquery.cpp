// Searches of a field by a condition leaf and by its pending query text.
#include <memory>

#include "kernel/fields/condition.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/fields/queryparser.h"
#include "kernel/storage/sets.h"

KNL_BitSet* KNL_BaseField::FindByCondition(KNL_ConditionNode* node) {
  if (!node) return nullptr;
  return FindByKind(node->GetKind(), node->GetValue().c_str(), node->GetOption());
}

KNL_BitSet* KNL_BaseField::FindByQueryText() {
  if (!queryText_) return nullptr;
  // The text is used up, also when the parser fails.
  std::unique_ptr<KNL_String> text(queryText_);
  queryText_ = nullptr;
  KNL_QueryParser parser(this, text.get());
  return parser.Parse();
}
