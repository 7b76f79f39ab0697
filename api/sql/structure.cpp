// CREATE TABLE, ALTER TABLE, DROP TABLE, REINDEX, COMPACT, DEFRAGMENT and
// DIAGNOSE.
#include <cstring>
#include <memory>

#include "api/sql/fielddef.h"
#include "api/sql/sqltokens.h"
#include "api/sql/statements.h"
#include "holx/database.h"
#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/fields/field.h"
#include "kernel/storage/file.h"
#include "objects/baseobject.h"
#include "objects/database.h"

namespace hdksql {

namespace {

// The default length of a String field declared without one.
constexpr uint32_t kDefaultStringLength = 20;

// The flag bits of a definition, in the order they are set.
constexpr uint16_t kFlagNullable = 0x0010;
constexpr uint16_t kFlagCompressed = 0x0040;
constexpr uint16_t kFlagUnique = 0x0002;
constexpr uint16_t kFlagWords = 0x0020;
constexpr uint16_t kFlagIndexed = 0x0001;

const char kReportName[] = "Diagnose report.txt";

// Asks the object layer rather than the wrappers. A name that is not found is not a system name,
// so callers still have to check that the table exists.
bool IsSystemName(HDK_DataBase* db, const char* name) {
  ENT_BaseObject* object = db->GetObjectDataBase()->FindBaseObject(name);
  return object && object->IsSystem();
}

}  // namespace

void AppendBracketed(KNL_String* out, const KNL_String& name, int32_t code) {
  // Only "]" is refused, since a bracketed token runs to the first one; a "[" within the name does
  // no harm.
  if (std::strchr(name.c_str(), ']')) ThrowError(code);
  out->AppendChar('[');
  out->Append(name.c_str(), name.Length());
  out->AppendChar(']');
}

void Statement::ExpectTable() {
  if (!IsKeyword(p_, "table")) ThrowError(620);
  p_ = SkipBlanks(p_);
}

KNL_String Statement::ReadTableName(uint32_t maximum) {
  KNL_String name;
  p_ = SkipBlanks(p_);
  // A maximum of 0 selects the 128 of kTableNameMax; ReadTarget asks for the 504 of kTokenMax
  // instead.
  if (ReadToken(p_, &name, maximum ? maximum : kTableNameMax) != TokenResult::kOk || name.IsEmpty()) {
    ThrowError(602);
  }
  return name;
}

HDK_BaseObject* Statement::RequireTable(const KNL_String& name) {
  // Tested before the lookup, so a system table gives 605 whether or not a wrapper is found for
  // it.
  if (IsSystemName(db_, name.c_str())) ThrowError(605);
  HDK_BaseObject* table = db_->FindBaseObject(name.c_str());
  if (!table) ThrowError(602);
  return table;
}

KNL_String Statement::ReadFieldName() {
  KNL_String name;
  p_ = SkipBlanks(p_);
  if (ReadToken(p_, &name, kTokenMax) != TokenResult::kOk || name.IsEmpty()) ThrowError(603);
  return name;
}

HDK_Field* Statement::RequireField(HDK_BaseObject* table, const KNL_String& name, bool allowRecID) {
  HDK_Field* field = table->GetField(name.c_str());
  // RecID is recognised by its wrapper, not by its spelling. Alter refuses it for DROP, while
  // ReadTarget lets it through for REINDEX and DIAGNOSE.
  if (!field || (!allowRecID && field == table->GetRecIDField())) ThrowError(603);
  return field;
}

void Statement::RequireWritable() {
  if (db_->IsReadOnly()) ThrowError(605);
}

HDK_BaseObject* Statement::ResolveTarget(const fieldInfo& info, const char* creatingName, HDK_BaseObject* creating) {
  if (info.type != KNL_TYPE_OBJECTPTR || info.parameter.IsEmpty()) return nullptr;
  // Must come before the lookup: during CREATE the table does not exist yet, so a pointer to
  // itself would end in 602. Create passes a marker for it, Alter the real wrapper.
  if (creatingName && CompareNoCase(info.parameter.c_str(), creatingName) == 0) return creating;
  if (IsSystemName(db_, info.parameter.c_str())) ThrowError(605);
  HDK_BaseObject* target = db_->FindBaseObject(info.parameter.c_str());
  if (!target) ThrowError(602);
  return target;
}

void Statement::ApplyDefinition(HDK_BaseObject* table, const fieldInfo& info, HDK_BaseObject* target) {
  // What the two arguments carry depends on the type: target table and deletion rule for a
  // pointer, length and language name for the text types, and the length alone for the rest.
  intptr_t first = 0;
  intptr_t second = 0;
  switch (info.type) {
    case KNL_TYPE_OBJECTPTR:
      first = reinterpret_cast<intptr_t>(target);
      second = info.deletionControl;
      break;
    case KNL_TYPE_STRING:
    case KNL_TYPE_VARCHAR:
    case KNL_TYPE_TEXT:
      first = info.length;
      // Both "String" and "String(0)" arrive with length 0 and become 20; VarChar and Text keep
      // the 0.
      if (info.type == KNL_TYPE_STRING && info.length == 0) first = kDefaultStringLength;
      // This is a pointer into info, so info must stay alive through CreateField. Without a
      // language the argument remains 0.
      if (!info.languageName.IsEmpty()) second = reinterpret_cast<intptr_t>(info.languageName.c_str());
      break;
    default:
      first = info.length;
      break;
  }
  HDK_Field* field = table->CreateField(info.name.c_str(), info.type, first, second,
                                        info.hasMethod ? info.method.c_str() : nullptr);
  if (!field) ThrowError(610);
  // Nullable is written both ways, so the definition decides whatever state the new field starts
  // in; the other flags are only ever set.
  if (info.nullable) {
    field->SetFlag(kFlagNullable);
  } else {
    field->ClearFlag(kFlagNullable);
  }
  if (info.compressed) field->SetFlag(kFlagCompressed);
  if (info.unique) field->SetFlag(kFlagUnique);
  if (info.words) field->SetFlag(kFlagWords);
  if (info.indexed) field->SetFlag(kFlagIndexed);
}

void Statement::Create() {
  ExpectTable();
  KNL_String name = ReadTableName();
  KNL_Array<fieldInfo*> definitions(10, true);
  ReadFieldList(p_, &definitions);
  RequireWritable();
  if (IsSystemName(db_, name.c_str())) ThrowError(605);
  // Every pointer's target is found before anything is made.
  KNL_Array<HDK_BaseObject*> targets(definitions.Count() + 1, false);
  // The address of a local stands in for the table that does not exist yet. It is only compared,
  // never dereferenced, and cannot equal a real wrapper; the loop below swaps it for the new
  // table.
  HDK_BaseObject* const kCreating = reinterpret_cast<HDK_BaseObject*>(&definitions);
  for (uint32_t i = 1; i <= definitions.Count(); ++i) {
    // Fields that are not pointers add a null, so target i always belongs to definition i.
    targets.Add(ResolveTarget(*definitions.GetAt(i), name.c_str(), kCreating));
  }
  HDK_BaseObject* table = db_->MakeNewBaseObject(name.c_str());
  if (!table) ThrowError(605);
  try {
    for (uint32_t i = 1; i <= definitions.Count(); ++i) {
      HDK_BaseObject* target = targets.GetAt(i);
      ApplyDefinition(table, *definitions.GetAt(i), target == kCreating ? table : target);
    }
  } catch (...) {
    // A field that cannot be made (a formula that does not compile, say)
    // takes the new table with it: the statement makes all or nothing.
    try {
      // An error during removal is swallowed, so that the statement reports the one that stopped
      // the field from being made.
      db_->RemoveBaseObject(table);
    } catch (...) {
    }
    throw;
  }
  db_->Flush();
}

void Statement::Alter() {
  ExpectTable();
  HDK_BaseObject* table = RequireTable(ReadTableName());
  if (IsKeyword(p_, "drop")) {
    HDK_Field* field = RequireField(table, ReadFieldName(), false);
    RequireWritable();
    table->RemoveField(field);
  } else if (IsKeyword(p_, "add")) {
    std::unique_ptr<fieldInfo> info(ReadFieldDefinition(p_));
    RequireWritable();
    // The target is resolved before ApplyDefinition starts, so a bad name throws while the table
    // is still unchanged. Passing the table's own name and wrapper lets a new pointer refer to its
    // own table.
    ApplyDefinition(table, *info, ResolveTarget(*info, table->GetName(), table));
  } else {
    ThrowError(604);
  }
  db_->Flush();
}

void Statement::Drop() {
  ExpectTable();
  KNL_String name = ReadTableName();
  if (IsSystemName(db_, name.c_str())) ThrowError(605);
  HDK_BaseObject* table = db_->FindBaseObject(name.c_str());
  // Dropping an unknown table is no error. As this comes before RequireWritable, it also passes
  // quietly on a read-only database.
  if (!table) return;
  RequireWritable();
  db_->RemoveBaseObject(table);
  db_->Flush();
}

Statement::Target Statement::ReadTarget() {
  Target target;
  // A target with both members null means the whole database.
  if (IsKeyword(p_, "database")) return target;
  if (IsKeyword(p_, "table")) {
    target.table = RequireTable(ReadTableName(kTokenMax));
    return target;
  }
  if (IsKeyword(p_, "field")) {
    target.table = RequireTable(ReadTableName(kTokenMax));
    // The name token stops at "." without passing it: "FIELD Orders.Total" gives "Orders", then
    // the dot, then "Total". A quoted or bracketed table name may itself contain dots.
    if (*p_ != '.') ThrowError(626);
    ++p_;
    target.field = RequireField(target.table, ReadFieldName(), true);
    return target;
  }
  ThrowError(604);
}

void Statement::Reindex() {
  Target target = ReadTarget();
  // The field is tested first because a field target has its table set as well; the other order
  // would rebuild the indexes of the whole table. Diagnose follows the same order.
  if (target.field) {
    target.field->GetKernelField()->RebuildIndex();
  } else if (target.table) {
    target.table->GetObject()->RebuildIndexes();
  } else {
    db_->GetObjectDataBase()->RebuildIndexes();
  }
}

void Statement::Compact() { db_->GetObjectDataBase()->Compact(); }

void Statement::Defragment() { db_->GetObjectDataBase()->Defragment(); }

void Statement::Diagnose() {
  Target target = ReadTarget();
  KNL_String report;
  bool sound;
  if (target.field) {
    sound = target.field->GetKernelField()->Diagnose(&report, true);
  } else if (target.table) {
    sound = target.table->GetObject()->Diagnose(&report, true);
  } else {
    sound = db_->GetObjectDataBase()->Diagnose(&report, true);
  }
  KNL_String path;
  KNL_String dbPath = db_->GetObjectDataBase()->GetPath();
  // The report goes beside the database file, under a fixed name.
  ReplaceFileName(dbPath.c_str(), &path, kReportName);
  KNL_FileWin file(path.c_str());
  // Outside the try block, so a failure to create the file does not lead to the deletion below.
  file.Create();
  try {
    file.Open();
    // Leaving the block through an exception destroys the guard before the handler runs, so the
    // file is closed by the time Delete is called.
    CloseGuard closer(&file);
    const char* head = sound ? "All right!\n\n" : "Problems found!\n\n";
    file.SetPosition(0);
    file.Write(head, static_cast<uint32_t>(std::strlen(head)));
    file.Write(report.c_str(), report.Length());
    // The guard lets go first so that the file is closed once, and by a call whose error still
    // reaches the handler.
    closer.Release();
    file.Close();
  } catch (...) {
    // A report that could not be written whole is not left behind.
    try {
      file.Delete();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace hdksql
