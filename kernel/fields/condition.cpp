#include "kernel/fields/condition.h"

KNL_ConditionNode::KNL_ConditionNode(uint32_t kind) : kind_(kind), value_("") {}

KNL_ConditionNode::~KNL_ConditionNode() {
  delete left_;
  delete right_;
  delete valueList_;
  delete nested_;
}

void KNL_ConditionNode::SetLeft(KNL_ConditionNode* child) {
  if (child == left_) return;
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
  if (valueList_) valueList_->SetOwns(true);
}

void KNL_ConditionNode::SetNestedCursor(KNL_NestedCursor* cursor) {
  if (cursor == nested_) return;
  delete nested_;
  nested_ = cursor;
}
