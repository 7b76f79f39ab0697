/*
 * Owns and releases the nodes of a search-condition tree. Child links own their subtrees while the
 * parent link just points back, so a subtree moves by being taken from one node and set on
 * another. Setters delete what they replace and return early for the pointer already held, which
 * would otherwise be freed yet kept.
 */
#include "kernel/fields/condition.h"

#include <vector>

KNL_ConditionNode::KNL_ConditionNode(uint32_t kind) : kind_(kind), value_("") {}

KNL_ConditionNode::~KNL_ConditionNode() {
  delete valueList_;
  delete nested_;
  // The subtrees go without recursion, however deep they are: each node is
  // deleted only once its children have been taken from it.
  std::vector<KNL_ConditionNode*> pending;
  if (left_) pending.push_back(left_);
  if (right_) pending.push_back(right_);
  left_ = right_ = nullptr;
  while (!pending.empty()) {
    KNL_ConditionNode* node = pending.back();
    pending.pop_back();
    if (node->left_) pending.push_back(node->left_);
    if (node->right_) pending.push_back(node->right_);
    // Otherwise the node's own destructor would delete the children queued above a second time.
    node->left_ = node->right_ = nullptr;
    delete node;
  }
}

void KNL_ConditionNode::SetLeft(KNL_ConditionNode* child) {
  if (child == left_) return;
  // A child still inside the old left subtree must be taken out beforehand, or it is freed here.
  delete left_;
  left_ = child;
  if (child) child->parent_ = this;
}

void KNL_ConditionNode::SetRight(KNL_ConditionNode* child) {
  if (child == right_) return;
  delete right_;
  right_ = child;
  if (child) child->parent_ = this;
}

void KNL_ConditionNode::Reset(uint32_t kind) {
  delete TakeLeft();
  delete TakeRight();
  SetValueList(nullptr);
  SetNestedCursor(nullptr);
  // A former parent's child pointer stays as it was.
  parent_ = nullptr;
  negated_ = 0;
  kind_ = kind;
  alias_ = nullptr;
  field_ = nullptr;
  value_.Truncate(0);
  option_ = 0;
}

KNL_ConditionNode* KNL_ConditionNode::TakeLeft() {
  KNL_ConditionNode* child = left_;
  left_ = nullptr;
  if (child) child->parent_ = nullptr;
  return child;
}

KNL_ConditionNode* KNL_ConditionNode::TakeRight() {
  KNL_ConditionNode* child = right_;
  right_ = nullptr;
  if (child) child->parent_ = nullptr;
  return child;
}

void KNL_ConditionNode::SetValueList(KNL_ValueList* list) {
  if (list == valueList_) return;
  delete valueList_;
  valueList_ = list;
  // The list now deletes its strings, so nothing else may free them.
  if (valueList_) valueList_->SetOwns(true);
}

void KNL_ConditionNode::SetNestedCursor(KNL_NestedCursor* cursor) {
  if (cursor == nested_) return;
  delete nested_;
  nested_ = cursor;
}
