#include "objects/query/parser.h"

#include "kernel/fields/condition.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/query/cursor.h"

ENT_Psevdonim::ENT_Psevdonim(ENT_BaseObject* baseObject, const char* alias) : baseObject_(baseObject), alias_(alias) {}

ENT_BaseObject* SQL_BaseObjectOf(ENT_Object* item) {
  if (auto* alias = dynamic_cast<ENT_Psevdonim*>(item)) return alias->GetBaseObject();
  return dynamic_cast<ENT_BaseObject*>(item);
}

SQL_ObjectsArray::~SQL_ObjectsArray() {
  if (!ownsAliases_) return;
  for (uint32_t i = 1; i <= Count(); ++i) delete dynamic_cast<ENT_Psevdonim*>(GetAt(i));
}

int32_t SQL_ObjectsArray::IndexOf(const ENT_Object* item) const {
  for (uint32_t i = 1; i <= Count(); ++i) {
    if (GetAt(i) == item) return static_cast<int32_t>(i - 1);
  }
  return -1;
}

SQL_LInfo::~SQL_LInfo() {
  if (owned) delete link;
}

ENT_SortItem* ENT_SortOrder::AddItem(uint16_t position, bool ascending, KNL_BaseField* field) {
  auto* item = new ENT_SortItem;
  item->position = position;
  item->ascending = ascending ? 1 : 0;
  item->field = field;
  Add(item);
  return item;
}

ENT_Parser::ENT_Parser(ENT_Cursor* cursor, const ENT_Parser* outer) : cursor_(cursor) {
  if (outer) {
    level_ = outer->level_ + 1;
    depth_ = level_;
    nodes_ = outer->nodes_;
  }
}

ENT_Parser::~ENT_Parser() {
  delete where_;
  delete literal_;
}

ENT_DataBase* ENT_Parser::GetDataBase() const { return cursor_ ? cursor_->GetDataBase() : nullptr; }

int32_t ENT_Parser::Parse() { return cursor_ ? cursor_->GetLastError() : 0; }
