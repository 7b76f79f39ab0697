// The statements that HDK_DataBase::SqlExecute runs. Each reads its own
// tokens from the text after its first word and throws xKNL_Exception with
// the code of the first thing that is wrong; nothing is changed before the
// whole statement has been read, except where a statement's own steps say
// otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class HDK_BaseObject;
class HDK_DataBase;
class HDK_Field;
class HDK_IParameter;
class HDK_Value;

namespace hdksql {

struct fieldInfo;

class Statement {
 public:
  // `p` stands after the statement's first word of `text`.
  Statement(HDK_DataBase* database, const char* text, const char* p, uint32_t* count,
            const KNL_Array<HDK_IParameter*>* binds)
      : db_(database), text_(text), p_(p), count_(count), binds_(binds) {}

  // Structure and maintenance.
  void Create();
  void Alter();
  void Drop();
  void Reindex();
  void Compact();
  void Defragment();
  void Diagnose();
  // Data changes.
  void Insert();
  void Update();
  void Delete();
  void Convert();

 private:
  // "table" must follow (620).
  void ExpectTable();
  // A table name token of the statement's buffer: 602 when empty or too
  // long.
  KNL_String ReadTableName(uint32_t maximum = 0);
  // The wrapper of a table name: 602 when there is none, 605 for a system
  // table.
  HDK_BaseObject* RequireTable(const KNL_String& name);
  // A field name token (504): 603 when empty or too long.
  KNL_String ReadFieldName();
  // The field wrapper of a table by name: 603 when none (RecID included
  // when `allowRecID` is false).
  HDK_Field* RequireField(HDK_BaseObject* table, const KNL_String& name, bool allowRecID);
  // 605 on a read-only database.
  void RequireWritable();
  // Applies one field definition to a table wrapper (the target of a
  // pointer has been resolved by ResolveTarget).
  void ApplyDefinition(HDK_BaseObject* table, const fieldInfo& info, HDK_BaseObject* target);
  // The target of a pointer definition: its table wrapper, `creating` when
  // it names the table being made, none when it names nothing and the
  // definition has no target; 602 for a name that is no table.
  HDK_BaseObject* ResolveTarget(const fieldInfo& info, const char* creatingName, HDK_BaseObject* creating);
  // DATABASE | TABLE name | FIELD table.field for REINDEX and DIAGNOSE.
  struct Target {
    HDK_BaseObject* table = nullptr;
    HDK_Field* field = nullptr;
  };
  Target ReadTarget();
  // The rest of an UPDATE or DELETE after its assignments or table name:
  // blanks and one ";" are the end; "where" gives the condition, with its
  // trailing blanks and ";" cut. Any other text is 604.
  bool ReadWhere(KNL_String* condition);
  void SetCount(uint32_t n) {
    if (count_) *count_ = n;
  }
  // INSERT ... VALUES through the entry the cache holds for the text;
  // false when it holds none that still fits.
  bool InsertByPlan();
  // The INSERT ... VALUES just read, resolved in the structure generation
  // and run becomes an entry of the cache; it takes over the values.
  void KeepInsertPlan(uint64_t generation, const KNL_String& tableName, HDK_BaseObject* table,
                      const KNL_Array<KNL_String*>* names, std::vector<HDK_Field*> fields,
                      KNL_Array<HDK_Value*>* values);
  // The values into the fields of a blank record of the table (value i
  // into field i, there are at least as many values as fields; a null
  // value leaves its field blank), and the record added. Every value is
  // checked against its field before anything is written.
  void AddRecordOf(HDK_BaseObject* table, const std::vector<HDK_Field*>& fields, const HDK_Value* const* values);

  HDK_DataBase* db_;
  const char* text_;
  const char* p_;
  uint32_t* count_;
  const KNL_Array<HDK_IParameter*>* binds_;
};

// A name written into a generated SELECT in brackets: refused when it holds
// "]" (602 for a table, 603 for a field), which would end the bracket early.
void AppendBracketed(KNL_String* out, const KNL_String& name, int32_t code);

}  // namespace hdksql
