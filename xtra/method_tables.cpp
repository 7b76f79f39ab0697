/*
 * Holds the static text and name tables of the two script classes, and small lookups over them
 * keyed by method selector. A selector is a method's position among the declarations of its
 * message table, counted from 0 at new; comment lines do not count. The log name arrays and the
 * range test for global functions follow the same numbering, as do the handler switches, so a
 * method added, removed or moved in one place has to change in all of them together. Everything
 * here is constant data without set-up, so the lookups need no order of calls.
 */
#include "xtra/method_tables.h"

// The order of the declarations is a contract: GetMedia is the 35th, so its selector is 34, the
// case HOLX_MediaHandler answers with its GetMedia, and BindField is 42 in the same way. A line
// inserted higher up would shift every later selector and send calls to the wrong handler. A lone
// star ends the fixed parameters and lets more follow; the handler reads these by position, with
// me as 0. In SetPicture the field is argument 1, the picture or member 2 and the optional quality
// 3.
const char* const HOLX_CursorMsgTable =
    "-- ------------------------------------------------------------\n"
    "-- HCursor: the rows of one SELECT on an open HDataBase\n"
    "-- ------------------------------------------------------------\n"
    "xtra HCursor --\n"
    "-- Making a cursor\n"
    "new object me, integer HDataBaseRef, string SQLquery, * -- [location, lock type, direction]\n"
    "-- About the cursor\n"
    "GetDataBaseRef object me\n"
    "GetSQLstring object me\n"
    "GetIsReadOnly object me\n"
    "-- Changing records\n"
    "SetBlank object me\n"
    "AddRecord object me, * -- [list or property list of values]\n"
    "UpdateRecord object me, * -- [list or property list of values]\n"
    "UpdateAllRecords object me, * -- [list or property list of values]\n"
    "DeleteRecord object me\n"
    "DeleteAllRecords object me\n"
    "DropRecord object me -- the record leaves the cursor, not the table\n"
    "-- Reading records\n"
    "GetRecord object me, * -- [position]\n"
    "GetRecords object me, * -- [start, count]\n"
    "GetRecordAsString object me, * -- [position, field delimiter]\n"
    "GetRecordsAsString object me, * -- [start, count, field delimiter, record delimiter]\n"
    "GetRecordAsPropList object me, * -- [position]\n"
    "GetRecordsAsPropList object me, * -- [start, count]\n"
    "GetColumn object me, any fldNameOrIndex\n"
    "-- Moving\n"
    "GetRecordCount object me\n"
    "NextRecord object me\n"
    "PrevRecord object me\n"
    "FirstRecord object me\n"
    "LastRecord object me\n"
    "GoToRecord object me, integer NewPosition\n"
    "GetPosition object me\n"
    "-- Fields\n"
    "GetFieldCount object me\n"
    "GetFieldRef object me, any fldNameOrIndex\n"
    "GetFieldName object me, integer fldIndex\n"
    "GetFieldType object me, any fldNameOrIndex\n"
    "GetFieldFlag object me, any fldNameOrIndex, integer Flag\n"
    "IsNull object me, any fldNameOrIndex\n"
    "SetNull object me, any fldNameOrIndex\n"
    "GetField object me, any fldNameOrIndex\n"
    "SetField object me, any fldNameOrIndex, any value\n"
    "-- Media and pictures of cast members\n"
    "GetMedia object me, any fldNameOrIndex, * -- member\n"
    "SetMedia object me, any fldNameOrIndex, * -- member\n"
    "GetPicture object me, any fldNameOrIndex, * -- [member]\n"
    "SetPicture object me, any fldNameOrIndex, * -- picture or member [, quality]\n"
    "-- BLOB data through memory buffers\n"
    "BLOB_GetDataSize object me, any fldNameOrIndex\n"
    "BLOB_DeleteData object me, any fldNameOrIndex\n"
    "BLOB_ReadData object me, any fldNameOrIndex, integer memBufferRef, integer BytesToRead, * -- [offset]\n"
    "BLOB_WriteData object me, any fldNameOrIndex, integer memBufferRef, integer BytesToWrite, * -- [offset]\n"
    "-- Fields bound to cast members\n"
    "BindField object me, any fldNameOrIndex, * -- member\n"
    "-- Delimited text\n"
    "ImportASCII object me, string File, string FldDelimeter, string LineDelimeter\n"
    "ExportASCII object me, string File, string FldDelimeter, string LineDelimeter\n";

// Here a star before a name marks a global function, called without an instance, while a star
// among the parameters still means a variable list. The starred entries sit in two runs, selectors
// 1 to 7 and 56 to 58, and HOLX_DataBaseIsGlobal repeats those bounds as numbers, so a starred
// entry placed elsewhere would not be recognised there. The adjacent literals join into one
// string, so each needs its newline: without it, a trailing remark such as the one after
// HolmiraInit would swallow the next declaration.
const char* const HOLX_DataBaseMsgTable =
    "-- ------------------------------------------------------------\n"
    "-- HDataBase: one database and the engine's global functions\n"
    "-- ------------------------------------------------------------\n"
    "xtra HDataBase --\n"
    "new object me, *\n"
    "-- Engine\n"
    "*HolmiraInit integer cache -- cache size in bytes\n"
    "*HolmiraShutDown\n"
    "*HolmiraError\n"
    "*HolmiraErrorString\n"
    "*HolmiraDebugLevel integer Level, * -- [integer UseMsgWindow]\n"
    "-- Level: 0 no debug, 1 errors only, 2 functions\n"
    "*HolmiraSetExtensions * -- list of up to four extensions\n"
    "*HolmiraEscapeString string str, integer ForRegEx\n"
    "-- Database\n"
    "CreateDatabase object me, string path, * -- [mode, cluster size]\n"
    "OpenDatabase object me, string path, * -- [password]\n"
    "CloseDatabase object me\n"
    "IsOpen object me\n"
    "SqlExecute object me, string SqlCommand, * -- [list of bind values]\n"
    "Flush object me\n"
    "GetRef object me\n"
    "GetSchemaVersion object me\n"
    "SetSchemaVersion object me, integer NewVer\n"
    "GetDateTimeFormat object me\n"
    "SetDateTimeFormat object me, * -- [date format, date separator, time separator, century]\n"
    "-- Passwords and encryption\n"
    "SetPassword object me, string oldPassword, string newPassword\n"
    "ChangeStructureEncryption object me, string oldKey, string newKey\n"
    "SetStructureEncryption object me, string Key\n"
    "ChangeEncryption object me, string oldKey, string newKey\n"
    "SetEncryption object me, string Key\n"
    "-- Dumps\n"
    "Dump object me, string pathDumpFile, integer inKind -- 1 SQL, 2 XML\n"
    "LoadDump object me, string pathDumpFile, string pathNewDb, integer inKind\n"
    "-- Structure\n"
    "MakeNewBaseObject object me, string boName\n"
    "RemoveBaseObject object me, any boNameOrIndex\n"
    "ChangeBaseObjectName object me, integer boRef, string NewName\n"
    "AddField object me, integer boRef, string fldName, symbol fldType, * -- [size, option, method text]\n"
    "RemoveField object me, integer boRef, any fldNameOrIndex\n"
    "ChangeFieldType object me, integer fldRef, symbol NewType, * -- [length]\n"
    "ChangeFieldLength object me, integer fldRef, integer NewLength\n"
    "ChangeFieldLanguage object me, integer fldRef, string NewLang\n"
    "ChangeFieldTarget object me, integer fldRef, integer boNewTagetRef\n"
    "ChangeFieldDeletionControl object me, integer fldRef, integer DC\n"
    "ChangeFieldMethod object me, integer fldRef, string NewText\n"
    "GetBaseObjectCount object me\n"
    "GetBaseObjectName object me, integer boIndex\n"
    "GetBaseObjectRef object me, any boIndexOrName\n"
    "GetFieldCount object me, integer boRef\n"
    "GetFieldRef object me,integer boRef,any fldNameOrIndex\n"
    "BaseObject_ChangeEncryption object me, integer boRef, string oldKey, string newKey\n"
    "BaseObject_SetEncryption object me, integer boRef, string Key\n"
    "-- Field properties\n"
    "GetFieldFlag object me, integer fldRef, integer Flag\n"
    "SetFieldFlag object me, integer fldRef, integer Flag, integer OnOff\n"
    "GetFieldName object me, integer fldRef\n"
    "GetFieldType object me, integer fldRef\n"
    "GetFieldLength object me, integer fldRef\n"
    "GetFieldLanguage object me, integer fldRef\n"
    "GetFieldSegmentSize object me, integer fldRef\n"
    "GetFieldTarget object me, integer fldRef\n"
    "GetFieldDeletionControl object me, integer fldRef\n"
    "GetFieldMethod object me, integer fldRef\n"
    "Field_ChangeEncryption object me, integer fldRef, string oldKey, string newKey\n"
    "Field_SetEncryption object me, integer fldRef, string Key\n"
    "-- Memory buffers for BLOB data\n"
    "*MemBuffer_Allocate integer inBytes\n"
    "*MemBuffer_Free integer MemBufferPtr\n"
    "*MemBuffer_SwapLong integer MemBufferPtr, integer Offset\n";

namespace {

// Indexed directly by selector, so entry 0 is new and entry 42 is BindField. The strings are
// labels and need not equal the script names: most carry a Cursor_ prefix, but the media, picture
// and binding methods do not. Too many entries for the declared size fail to compile, whereas too
// few leave null pointers at the end, which a caller of the lookup cannot tell from an unknown
// selector.
const char* const kCursorLogNames[kHolxCursorMethods] = {
    "new HCursor",
    "Cursor_GetDataBaseRef",
    "Cursor_GetSQLstring",
    "Cursor_GetIsReadOnly",
    "Cursor_SetBlank",
    "Cursor_AddRecord",
    "Cursor_UpdateRecord",
    "Cursor_UpdateAllRecords",
    "Cursor_DeleteRecord",
    "Cursor_DeleteAllRecords",
    "Cursor_DropRecord",
    "Cursor_GetRecord",
    "Cursor_GetRecords",
    "Cursor_GetRecordAsString",
    "Cursor_GetRecordsAsString",
    "Cursor_GetRecordAsPropList",
    "Cursor_GetRecordsAsPropList",
    "Cursor_GetColumn",
    "Cursor_GetRecordCount",
    "Cursor_NextRecord",
    "Cursor_PrevRecord",
    "Cursor_FirstRecord",
    "Cursor_LastRecord",
    "Cursor_GoToRecord",
    "Cursor_GetPosition",
    "Cursor_GetFieldCount",
    "Cursor_GetFieldRef",
    "Cursor_GetFieldName",
    "Cursor_GetFieldType",
    "Cursor_GetFieldFlag",
    "Cursor_IsNull",
    "Cursor_SetNull",
    "Cursor_GetField",
    "Cursor_SetField",
    "GetMedia",
    "SetMedia",
    "GetPicture",
    "SetPicture",
    "Cursor_BLOB_GetDataSize",
    "Cursor_BLOB_DeleteData",
    "Cursor_BLOB_ReadData",
    "Cursor_BLOB_WriteData",
    "BindField",
    "Cursor_ImportASCII",
    "Cursor_ExportASCII",
};

// Same indexing for the database class. Some labels differ from the script names in more than a
// prefix: selector 1 is HolmiraInit in the message table but InitHolmira here, and selector 30 is
// RemoveField there but DB_DeleteField here. Match entries by position, not by spelling, when
// changing the list.
const char* const kDataBaseLogNames[kHolxDataBaseMethods] = {
    "new HDatabase",
    "InitHolmira",
    "ShutDownHolmira",
    "HolmiraError",
    "HolmiraErrorString",
    "HolmiraSetDebugMode",
    "HolmiraSetExtensions",
    "HolmiraEscapeString",
    "CreateDatabase",
    "OpenDatabase",
    "CloseDatabase",
    "DB_IsOpen",
    "DB_SqlExecute",
    "Flush",
    "GetRef",
    "GetSchemaVersion",
    "SetSchemaVersion",
    "GetDateTimeFormat",
    "SetDateTimeFormat",
    "SetPassword",
    "DB_ChangeStructureEncryption",
    "DB_SetStructureEncryption",
    "DB_ChangeEncryption",
    "DB_SetEncryption",
    "DB_Dump",
    "DB_LoadDump",
    "DB_MakeNewBaseObject",
    "DB_RemoveBaseObject",
    "DB_ChangeBaseObjectName",
    "DB_AddField",
    "DB_DeleteField",
    "DB_ChangeFieldType",
    "DB_ChangeFieldLength",
    "ChangeFieldLanguage",
    "DB_ChangeFieldTarget",
    "DB_ChangeFieldDeletionControl",
    "DB_ChangeFieldMethod",
    "DB_GetBaseObjectCount",
    "DB_GetBaseObjectName",
    "DB_GetBaseObjectRef",
    "DB_GetFieldCount",
    "DB_GetFieldRef",
    "BO_ChangeEncryption",
    "BO_SetEncryption",
    "DB_GetFieldFlag",
    "DB_SetFieldFlag",
    "DB_GetFieldName",
    "DB_GetFieldType",
    "DB_GetFieldLength",
    "DB_GetFieldLanguage",
    "DB_GetFieldSegmentSize",
    "DB_GetFieldTarget",
    "DB_GetFieldDeletionControl",
    "DB_GetFieldMethod",
    "Fld_ChangeEncryption",
    "Fld_SetEncryption",
    "MemBuffer_Allocate",
    "MemBuffer_Free",
    "MemBuffer_SwapLong",
};

}  // namespace

// The result points to a string literal: it stays valid while the plug-in is loaded, and the
// caller must not free it.
const char* HOLX_CursorLogName(uint32_t selector) {
  // The selector is unsigned, so this one comparison covers both ends: a negative number converted
  // to it becomes very large and gives null.
  return selector < kHolxCursorMethods ? kCursorLogNames[selector] : nullptr;
}

// Selectors of the two classes overlap, so the caller must pick the lookup by class: 8 is
// CreateDatabase here but Cursor_DeleteRecord in the cursor's list.
const char* HOLX_DataBaseLogName(uint32_t selector) {
  // The bound must stay the array's own size, since the index is not checked again.
  return selector < kHolxDataBaseMethods ? kDataBaseLogNames[selector] : nullptr;
}

// True for the functions the message table marks with a leading star. The cursor class has no
// counterpart because none of its entries is starred.
bool HOLX_DataBaseIsGlobal(uint32_t selector) {
  // Selector 0 (new) is excluded, 7 (HolmiraEscapeString) is the last of the first run and 8
  // (CreateDatabase) already needs an instance. The second run starts at 56 (MemBuffer_Allocate)
  // and is open up to the method count, so a method appended after MemBuffer_SwapLong counts as
  // global without a change here, and an instance method must not be added at the end. Inserting
  // anything before 56 means moving these numbers too.
  return (selector >= 1 && selector <= 7) || (selector >= 56 && selector < kHolxDataBaseMethods);
}
