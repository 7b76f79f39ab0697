// Search-condition trees. The SELECT parser of the object layer builds a tree
// of KNL_ConditionNode for the WHERE clause; an indexed table evaluates it into
// a bit set of RecIDs (KNL_IndexedTable::FindByCondition), each leaf through
// its field's own search (KNL_BaseField::FindByCondition).
//
// Node kinds are the SELECT token codes: 2 AND, 3 OR (with a value list: an
// IN list), 5 =, 6 <, 7 >, 8 <=, 9 >=, 10 <>, 11 LIKE, 12 REGEX, 13 IS NULL,
// 14 IS NOT NULL, 15 begins-with (LEFT), 19 IN (SELECT ...), 1 a neutral node
// left by a join predicate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class ENT_Object;
class KNL_BaseField;

enum KNL_ConditionKind : uint32_t {
  KNL_COND_NEUTRAL = 1,
  KNL_COND_AND = 2,
  KNL_COND_OR = 3,  // with a value list: IN (value, ...)
  KNL_COND_EQUAL = 5,
  KNL_COND_LESS = 6,
  KNL_COND_GREATER = 7,
  KNL_COND_LESS_EQUAL = 8,
  KNL_COND_GREATER_EQUAL = 9,
  KNL_COND_NOT_EQUAL = 10,
  KNL_COND_LIKE = 11,
  KNL_COND_REGEX = 12,
  KNL_COND_IS_NULL = 13,
  KNL_COND_IS_NOT_NULL = 14,
  KNL_COND_BEGINS_WITH = 15,
  KNL_COND_IN_SELECT = 19,
};

// The nested query of an IN (SELECT ...) condition, as the kernel sees it:
// the object layer wraps its cursor in this interface. The condition node
// owns it.
class KNL_NestedCursor {
 public:
  virtual ~KNL_NestedCursor() = default;
  // Runs (opens) the query; a failure throws the query's error code.
  virtual void Run() = 0;
  // Moves to the first or the next row; false when there is none.
  virtual bool FirstRow() = 0;
  virtual bool NextRow() = 0;
  // The first column's value of the current row as text; false for NULL.
  virtual bool GetFirstColumnText(KNL_String* out) = 0;
};

// The value list of an IN list: the literals as written.
using KNL_ValueList = KNL_Array<KNL_String*>;

class KNL_ConditionNode {
 public:
  // A node of the kind with no children, no field and an empty value text.
  explicit KNL_ConditionNode(uint32_t kind = 0);
  KNL_ConditionNode(const KNL_ConditionNode&) = delete;
  KNL_ConditionNode& operator=(const KNL_ConditionNode&) = delete;
  // Deletes both subtrees (without recursion, so a tree of any depth goes),
  // the value list and the nested cursor.
  ~KNL_ConditionNode();
  // The node as a new one of the kind: its subtrees, value list and nested
  // query deleted, no field, alias, option or negation, an empty value text
  // (whose room stays), no parent.
  void Reset(uint32_t kind);

  // Replace a child (the old one is deleted); the new child's parent becomes
  // this node.
  void SetLeft(KNL_ConditionNode* child);
  void SetRight(KNL_ConditionNode* child);
  // Hands a child to the caller: the node forgets it.
  KNL_ConditionNode* TakeLeft();
  KNL_ConditionNode* TakeRight();
  KNL_ConditionNode* GetLeft() const { return left_; }
  KNL_ConditionNode* GetRight() const { return right_; }
  KNL_ConditionNode* GetParent() const { return parent_; }

  uint32_t GetKind() const { return kind_; }
  void SetKind(uint32_t kind) { kind_ = kind; }
  bool IsNegated() const { return negated_ != 0; }
  void SetNegated(bool negated) { negated_ = negated ? 1 : 0; }
  void ToggleNegated() { negated_ ^= 1; }

  // The FROM item (table or alias) the node belongs to; none when it is not
  // tied to one table. Not owned.
  ENT_Object* GetAlias() const { return alias_; }
  void SetAlias(ENT_Object* alias) { alias_ = alias; }
  // The field a leaf searches. Not owned.
  KNL_BaseField* GetField() const { return field_; }
  void SetField(KNL_BaseField* field) { field_ = field; }
  // The literal as written.
  const KNL_String& GetValue() const { return value_; }
  KNL_String& GetValue() { return value_; }
  void SetValue(const char* text) { value_ = text; }

  // LIKE and REGEX: 1 case-sensitive, 0 NO_CASE; begins-with: the number of
  // leading characters compared.
  intptr_t GetOption() const { return option_; }
  void SetOption(intptr_t option) { option_ = option; }

  // The IN list's values (owned, each string owned by the list); an OR node
  // with a list is an IN list. Setting a list deletes the one before.
  KNL_ValueList* GetValueList() const { return valueList_; }
  void SetValueList(KNL_ValueList* list);
  bool IsInList() const { return kind_ == KNL_COND_OR && valueList_ != nullptr; }

  // The nested query of an IN (SELECT ...) node (owned). Setting one deletes
  // the one before.
  KNL_NestedCursor* GetNestedCursor() const { return nested_; }
  void SetNestedCursor(KNL_NestedCursor* cursor);

 private:
  KNL_ConditionNode* left_ = nullptr;
  KNL_ConditionNode* right_ = nullptr;
  KNL_ConditionNode* parent_ = nullptr;
  uint8_t negated_ = 0;
  uint32_t kind_;
  ENT_Object* alias_ = nullptr;
  KNL_BaseField* field_ = nullptr;
  KNL_String value_;
  intptr_t option_ = 0;
  KNL_ValueList* valueList_ = nullptr;
  KNL_NestedCursor* nested_ = nullptr;
};
