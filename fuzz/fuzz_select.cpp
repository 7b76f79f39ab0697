// The SELECT parser over arbitrary text, on a small fixed database made once
// per process: two linked tables and one without links, with fields of the
// main kinds (String, Long, Short, VarChar, ObjectPtr, a calculated field).
// Every input parses or stores an error code; a parsed query is consistent
// (select items, links and ORDER BY keys refer to what the statement named),
// a WHERE tree of one table is evaluated by that table, and the cursor of a
// parsed query opens or stores an error, and its rows are read.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/base/errors.h"
#include "kernel/fields/condition.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/database.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/query/cursor.h"
#include "objects/query/parser.h"

namespace {

ENT_DataBase* Schema() {
  static ENT_DataBase* database = [] {
    char pattern[] = "/tmp/holx-fuzz-select-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (!folder) abort();
    setenv("TMPDIR", folder, 1);
    KNL_Cache::Init(4u << 20);
    InitKernel();
    auto* db = new ENT_DataBase();
    db->Create((std::string(folder) + "/select").c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_BaseObject* b = db->MakeNewBaseObject("b");
    b->CreateField("title", KNL_TYPE_STRING, 20, 0, nullptr);
    b->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
    ENT_BaseObject* a = db->MakeNewBaseObject("a");
    a->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr)->SetFlags(KNL_FIELD_NULLABLE, true);
    a->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
    a->CreateField("s", KNL_TYPE_SHORT, 0, 0, nullptr);
    a->CreateField("v", KNL_TYPE_VARCHAR, 40, 0, nullptr);
    a->CreateField("p", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(b), 0, nullptr);
    a->CreateField("m", KNL_TYPE_LONG, 0, 0, "n * 2");
    ENT_BaseObject* c = db->MakeNewBaseObject("c");
    c->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
    const char* names[] = {"ab", "Abc", "x", "yz"};
    for (int i = 0; i < 4; ++i) {
      b->SetBlank();
      b->FindField("title")->SetString(names[i]);
      b->FindField("id")->SetString(std::to_string(i).c_str());
      b->AddRecord();
      a->SetBlank();
      a->FindField("name")->SetString(names[3 - i]);
      a->FindField("n")->SetString(std::to_string(i * 3).c_str());
      a->FindField("v")->SetString(names[i]);
      a->AddRecord();
      c->SetBlank();
      c->FindField("id")->SetString(std::to_string(i).c_str());
      c->AddRecord();
    }
    return db;
  }();
  return database;
}

void Check(bool condition) {
  if (!condition) abort();
}

// What a parsed query names is there.
void CheckQuery(ENT_Parser& parser) {
  const SQL_ObjectsArray& from = parser.GetFromList();
  Check(from.Count() > 0);
  for (uint32_t i = 1; i <= parser.GetSelectCount(); ++i) {
    const SQL_SelectExpr* expr = parser.GetSelectExpr(i);
    Check(expr->kind == SQL_TK_COUNT_STAR || (expr->field && from.IndexOf(expr->item) >= 0));
  }
  for (const SQL_LInfo* link : parser.GetLinks()) {
    Check(link->link && from.IndexOf(link->a) >= 0 && from.IndexOf(link->b) >= 0 && link->a != link->b);
  }
  if (from.Count() > 1) Check(parser.GetLinks().Count() >= from.Count() - 1);
  for (const ENT_SortItem* key : parser.GetOrderBy()) Check(key->position <= parser.GetSelectCount());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  ENT_DataBase* db = Schema();
  const std::string text(reinterpret_cast<const char*>(data), size);
  ENT_Cursor cursor(db, 1, 1, 2);
  const int32_t code = cursor.SetSQL(text.c_str());
  Check(code == cursor.GetLastError());
  Check(std::string(cursor.GetSQLString().c_str()) == std::string(text.c_str()));
  ENT_Parser* parser = cursor.GetParser();
  Check(parser != nullptr);
  Check(parser->GetNodeCount() <= SQL_MAX_NODES + 1);
  if (code != 0) return 0;
  CheckQuery(*parser);
  KNL_ConditionNode* where = parser->GetWhere();
  ENT_BaseObject* table = SQL_BaseObjectOf(where ? where->GetAlias() : nullptr);
  if (table && parser->GetFromList().Count() == 1) {
    try {
      std::unique_ptr<KNL_BitSet> found(table->FindByCondition(where));
    } catch (const xKNL_Exception&) {
    }
  }
  // The cursor the query builds: its rows are walked and read.
  if (cursor.Open() != 0) return 0;
  for (uint32_t row = 1; row <= cursor.GetRecordCount() && row <= 64; ++row) {
    Check(cursor.GoToRecord(row));
    for (uint32_t column = 1; column <= cursor.GetFieldCount(); ++column) {
      if (KNL_BaseField* field = cursor.GetField(column)) delete field->GetString();
    }
  }
  return 0;
}
