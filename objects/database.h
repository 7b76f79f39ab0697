// ENT_DataBase: the database the rest of the engine sees. A kernel database
// (file set, modes, keys, format versions, open and close) that owns the base
// objects and links, keeps its structure in the system tables and offers
// whole-database maintenance.
//
// Lifetime: the destructor closes the database itself, before the kernel's
// destructor runs. The kernel's close calls the overridable release step
// (ReleaseAllTableFiles, here Clear, which deletes the base objects before
// their table files go); from the kernel's destructor only the kernel's own
// step would be reached.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/storage/database.h"
#include "objects/dump/dumpparser.h"
#include "objects/baseobject.h"
#include "objects/link.h"

class ENT_Cursor;
class ENT_Parser;
class ENT_Link;
class ENT_SysItem;

// Property ids of the database item.
enum ENT_DataBaseProperty : int32_t {
  ENT_PROP_DATE_FORMAT = -100,
  ENT_PROP_DATE_SEPARATOR = -101,
  ENT_PROP_TIME_SEPARATOR = -102,
  ENT_PROP_ENCRYPTED = -106,
  ENT_PROP_STRUCTURE_ENCRYPTED = -107,
  ENT_PROP_TIMEOUT = -108,
  ENT_PROP_BASE_OBJECT_LAST_ID = -110,
  ENT_PROP_FIELD_LAST_ID = -111,
  ENT_PROP_KEY_EXAMPLE = -112,
  ENT_PROP_STRUCTURE_EXAMPLE = -113,
};

// The number of system tables at the head of the base-object list.
constexpr uint32_t ENT_SYSTEM_TABLE_COUNT = 2;

class ENT_DataBase : public KNL_DataBase {
 public:
  // A closed database; it becomes the current database.
  ENT_DataBase();
  // Closes (failures swallowed) before the kernel's destructor runs, then
  // stops being the current database.
  ~ENT_DataBase() override;

  // The database that links and loaded base objects belong to: the one
  // made, loaded or read last.
  static ENT_DataBase* Current();

  // ---- the kernel's operations
  // Clear: the release step of the kernel's close.
  void ReleaseAllTableFiles() override;
  void LoadStructure() override;
  void SaveStructure() override;
  // Opening a stored schema under a structure key refuses a key that is not
  // the schema's with 328 before the item table's indexes are opened.
  void CreateSystemTables(bool fill) override;
  // The old structure stream: the number of top-level user base objects and
  // their records (each with its children), then the number of stored links
  // and their records. Reading makes the base objects and links it names
  // (321 for a link kind that cannot be read, 308 for a name that is not
  // there).
  void WriteStructure(KNL_File* stream) override;
  void ReadStructure(KNL_File* stream) override;
  // Older formats. 289, 292 and 384: the structure stream is read in that
  // version's layout; unless read-only the user base objects convert their
  // storage, the catalogue is filled when empty, the structure stored in the
  // schema and the files marked 400 (read-only they open unconverted, on
  // their stream alone when they have no system tables). 390: the same with the tables' indexes left
  // unopened while it is read; 393 follows. 393: refused read-only (321);
  // with `refresh` the system tables convert their storage and the catalogue
  // is brought up to date before the structure is loaded; then every user
  // base object converts its storage, the files are marked 400 and the
  // indexes are opened. Formats 1 and 18 open only writable (read-only
  // 321) and go on through 289's step, their stream read once by their own
  // first step: 1 reads it with the indexes left unopened and drops the
  // indexes of its String fields (their keys are of an older form; they are
  // built again when opened); 18 moves the values of every BLOB-family field
  // out of a BLOB file of the oldest layout before the files are marked 400.
  bool OpenVersion1(bool readOnly) override;
  bool OpenVersion18(bool readOnly) override;
  bool OpenVersion289(bool readOnly) override;
  bool OpenVersion292(bool readOnly) override;
  bool OpenVersion384(bool readOnly) override;
  bool OpenVersion390(bool readOnly) override;
  bool OpenVersion393(bool readOnly, bool refresh) override;

  // Re-enciphers the data of every user base object under the database's
  // key from the old key to the new one (an empty key counts as none): 327
  // on a closed database, 326 for a wrong old key. Base objects with keys of
  // their own stay as they are.
  void ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) override;

  // Deletes every base object and link, forgets the system item table and
  // the database item, releases the four ciphers, then the kernel's own
  // release of table files. Temporary base objects belong to whoever made
  // them: they are only forgotten, and must be deleted before the database
  // closes.
  void Clear();

  // ---- base objects
  // The first of the base-object list (system tables included) whose name
  // matches without regard to case; null when none.
  ENT_BaseObject* FindBaseObject(const char* name) const;
  ENT_BaseObject* FindBaseObjectByID(int32_t id) const;
  // A temporary base object of the name, or null.
  ENT_BaseObject* FindTemporaryBaseObject(const char* name) const;
  // -1, -2, ...: the first not used by a temporary base object.
  int32_t NewSystemID() const;
  // BaseObjectLastID + 1, stored as BaseObjectLastID.
  int32_t NewBaseObjectID();
  // BaseObjectLastID becomes the largest user ID when that is larger; stored.
  void RepairLastID();
  // Makes a base object: 302 when the name (given, else "Object <ID>") is
  // taken, 521 when the parent refuses the inheritance type. Its tables are
  // made; opening them and storing the items are the caller's.
  ENT_BaseObject* CreateBaseObject(const char* name, ENT_BaseObject* parent, int32_t inheritanceType,
                                   bool temporary);
  // Null when read-only; else a base object stored and opened.
  ENT_BaseObject* MakeNewBaseObject(const char* name, ENT_BaseObject* parent = nullptr,
                                    int32_t inheritanceType = 0);
  // The user base objects follow the two system tables.
  uint32_t GetBaseObjectCount() const { return baseObjects_.Count(); }
  ENT_BaseObject* GetBaseObject(uint32_t n) const { return baseObjects_.GetAt(n); }
  uint32_t GetTemporaryCount() const { return temporaries_.Count(); }

  // ---- called by base objects and links
  void RegisterBaseObject(ENT_BaseObject* baseObject);
  void UnregisterBaseObject(ENT_BaseObject* baseObject);
  void AddLink(ENT_Link* link);
  void RemoveLink(ENT_Link* link);
  uint32_t GetLinkCount() const { return links_.Count(); }
  ENT_Link* GetLink(uint32_t n) const { return links_.GetAt(n); }

  // ---- cursors (each listed cursor leaves the list when it is deleted)
  void AddCursor(ENT_Cursor* cursor) { cursors_.push_back(cursor); }
  void RemoveCursor(ENT_Cursor* cursor) { std::erase(cursors_, cursor); }
  uint32_t GetCursorCount() const { return static_cast<uint32_t>(cursors_.size()); }
  // 1-based; null outside.
  ENT_Cursor* GetCursor(uint32_t n) const { return n >= 1 && n <= cursors_.size() ? cursors_[n - 1] : nullptr; }
  // Deletes every listed cursor, the last first.
  void DeleteCursors();
  // The parser of a cursor's statement: the one kept from an earlier
  // statement (emptied) or a new one. Keeping gives a parser back; it is
  // emptied (a nested statement's cursor in it goes too) and kept for the
  // next statement when none is kept, else deleted.
  ENT_Parser* TakeParser(ENT_Cursor* cursor, const ENT_Parser* outer);
  void KeepParser(ENT_Parser* parser) noexcept;
  // A listed cursor of the settings: the one kept from an earlier query
  // (with the room of its statement text) or a new one. Keeping gives a
  // listed cursor back: its rows, locks and parse go, it leaves the list
  // and is kept for the next query when none is kept, else deleted.
  ENT_Cursor* TakeCursor(int32_t location, int32_t lockType, int32_t direction);
  void KeepCursor(ENT_Cursor* cursor) noexcept;
  // Some cursor's column shares the field's files (its descriptor).
  bool CursorUsesField(const KNL_BaseField* field) const;
  // Some cursor's column is a field of the base object.
  bool CursorUsesBaseObject(const ENT_BaseObject* baseObject) const;

  // ---- maintenance
  void RebuildIndexes();
  void DefragmentIndexes();
  void Defragment() override;
  // Every base object in list order; true when all are sound.
  bool Diagnose(KNL_String* report, bool verbose);

  // ---- dumps
  // Writes the database to the path as SQL (kind 1) or XML (kind 2); any
  // other kind writes nothing. 327 on a closed database.
  void Dump(const char* path, int32_t kind);
  // Loads an XML dump (kind 2; any other kind does nothing) into this
  // database, which the load creates at `location` when it is not open.
  // The report counts what the load could not take.
  ENT_DumpLoadReport LoadDump(const char* path, const char* location, int32_t kind);

  // ---- state
  ENT_SysItem* GetSysItem() const { return sysItem_; }
  uint32_t GetDataBaseItem() const { return dataBaseItem_; }
  int32_t GetTimeOut() const { return timeOut_; }
  int32_t GetBaseObjectLastID() const { return baseObjectLastID_; }
  uint32_t GetFieldLastID() const { return fieldLastID_; }
  // FieldLastID + 1, stored: the creation number of a new field.
  uint32_t NewFieldID();
  // The system item table is flushed unless the database is read-only.
  void FlushSysItems();

 private:
  // Loads every base-object item, parents before their children.
  void LoadBaseObjects();
  // Refuses the structure key set for the open with 328 unless the item
  // table reads under it: its database item must be found, and the
  // key's example must equal the stored one (-113) where one is stored.
  // Runs before the table's indexes are opened; writes nothing.
  void CheckStructureKey();
  // The structure read in the layout of the version (the stream up to 390,
  // the schema after it), optionally without opening the tables' indexes.
  void OpenStructureAs(uint16_t version, bool withoutIndexes);
  // The steps after reading an old stream: the user base objects' storage
  // converted, the catalogue filled when empty, the structure stored, the
  // files marked 400.
  void StoreConverted();

  ENT_SysItem* sysItem_ = nullptr;
  uint32_t dataBaseItem_ = 0;
  KNL_Array<ENT_BaseObject*> baseObjects_{10, false};
  KNL_Array<ENT_BaseObject*> temporaries_{10, false};
  KNL_Array<ENT_Link*> links_{10, false};
  std::vector<ENT_Cursor*> cursors_;
  // A parser that holds no statement, kept for the next one (none: null).
  ENT_Parser* spareParser_ = nullptr;
  // A cursor that holds no query, out of the list (none: null).
  ENT_Cursor* spareCursor_ = nullptr;
  int32_t systemLinkCount_ = 0;
  int32_t timeOut_ = -1;
  int32_t baseObjectLastID_ = 0;
  uint32_t fieldLastID_ = 0;
  bool clearing_ = false;
};
