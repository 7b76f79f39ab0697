// The cursor wrapper. The object layer's cursors are not part of this build
// yet: a cursor holds none, and every operation answers 0, false or nothing.
#include "holx/cursor.h"

#include "holx/database.h"
#include "kernel/base/errors.h"

HDK_Cursor::HDK_Cursor(HDK_DataBase* database, int32_t location, int32_t lockType, int32_t direction)
    : database_(database), lockType_(lockType) {
  if (!database_ || !database_->IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  database_->AddCursor(this);
}

HDK_Cursor::~HDK_Cursor() {
  if (notification_) {
    *notification_ = 0;
    notification_ = nullptr;
  }
  if (callback_) callback_(this);
  userWord_ = 0;
  CloseQuery();
  database_->RemoveCursor(this);
}

int32_t HDK_Cursor::Select(const char* sql) { return 0; }
int32_t HDK_Cursor::Open(const char* sql) { return 0; }
bool HDK_Cursor::FirstRecord() { return false; }
bool HDK_Cursor::LastRecord() { return false; }
bool HDK_Cursor::NextRecord() { return false; }
bool HDK_Cursor::PrevRecord() { return false; }
bool HDK_Cursor::GoToRecord(uint32_t position) { return false; }
void HDK_Cursor::SetBlank() {}
bool HDK_Cursor::DropRecord() { return false; }
void HDK_Cursor::AddRecord() {}
void HDK_Cursor::DeleteRecord() {}
void HDK_Cursor::DeleteAllRecords() {}
void HDK_Cursor::UpdateRecord() {}
void HDK_Cursor::UpdateAllRecords() {}
bool HDK_Cursor::GetIsReadOnly() const { return false; }
uint32_t HDK_Cursor::GetRecordCount() const { return 0; }
uint32_t HDK_Cursor::GetPosition() const { return 0; }
const char* HDK_Cursor::GetSQLString() const { return ""; }

HDK_Field* HDK_Cursor::GetField(const char* name) const {
  if (!name) return nullptr;
  for (HDK_Field* field : fields_) {
    if (CompareNoCase(field->GetName(), name) == 0) return field;
  }
  return nullptr;
}

void HDK_Cursor::CloseQuery() { fields_.DeleteAll(); }
bool HDK_Cursor::UsesTable(const ENT_BaseObject* object) const { return false; }
bool HDK_Cursor::UsesField(const KNL_BaseField* field) const { return false; }
