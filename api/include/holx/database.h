// The engine's start and stop (HDK_Init, HDK_Shutdown) and HDK_DataBase,
// the programming interface's database object.
//
// A client starts the engine once, makes database objects with `new`,
// creates or opens their files, works through the table, field and cursor
// wrappers, and stops the engine, which deletes every database object still
// alive:
//
//     HDK_Init(0);
//     auto* db = new HDK_DataBase;
//     db->Create("/data/shop", 4096, 4, 0);
//     ...
//     HDK_Shutdown();
//
// Ownership: the engine owns the database objects (HDK_Shutdown deletes
// those left; deleting one yourself before is allowed and takes it out of
// the engine's list). A database object owns its object-layer database, its
// table wrappers and link wrappers (deleted with it) and its cursors
// (deleted when it closes). Table wrappers own their field wrappers.
//
// Failures are exceptions of the xKNL_Exception family (kernel/base/errors.h)
// carrying the engine's error code.
#pragma once

#include <cstdint>

#include "holx/baseobject.h"
#include "holx/cursor.h"
#include "kernel/base/datetime.h"
#include "kernel/base/errors.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/storage/crypto.h"

class ENT_BaseObject;
class ENT_DataBase;
class HDK_Cursor;
class HDK_DataBase;
class HDK_IParameter;

// ---------------------------------------------------------------- engine start and stop

// Makes the page caches for the size in bytes (0: an eighth of the memory;
// raised to 102400 and capped at an eighth of the memory), the list of
// database objects and the kernel's start-up; returns the main cache's size,
// or 0 when the caches cannot be made. When the engine runs already it only
// returns the size.
uint32_t HDK_Init(uint32_t cacheSize);
// Deletes every database object still alive (each one closes), stops the
// kernel and deletes the caches. Harmless when the engine does not run.
void HDK_Shutdown();

// The database that the next table or link wrapper joins, and the table
// wrapper that the next field wrapper joins. Each is cleared when the object
// it names is destroyed.
HDK_DataBase* HDK_GetCurrentDataBase();
void HDK_SetCurrentDataBase(HDK_DataBase* database);
HDK_BaseObject* HDK_GetCurrentBaseObject();
void HDK_SetCurrentBaseObject(HDK_BaseObject* table);

// ---------------------------------------------------------------- HDK_DataBase

// Kinds of dump.
constexpr int32_t HDK_DUMP_SQL = 1;
constexpr int32_t HDK_DUMP_XML = 2;

class HDK_DataBase {
 public:
  using DestroyCallback = void (*)(HDK_DataBase* database);

  // A closed database object; it becomes the current database and joins the
  // engine's list (when the engine runs; creating or opening files before
  // HDK_Init throws 306).
  HDK_DataBase();
  HDK_DataBase(const HDK_DataBase&) = delete;
  HDK_DataBase& operator=(const HDK_DataBase&) = delete;
  // Sets the destroy notification word to 0, calls the destroy callback,
  // leaves the engine's list, closes the database once whatever its nesting
  // (a failure goes to the debugger output), deletes its wrappers.
  virtual ~HDK_DataBase();

  // Creates the files of `path` in the storage mode (1 to 8) with the
  // cluster size (byte order 0 or 2: little-endian, else big-endian), makes
  // the declared tables (501 when two have one name) and opens it once.
  // An open database object is closed first.
  virtual void Create(const char* path, uint32_t segmentSize, int32_t mode, uint32_t byteOrder);
  // Opens the files of `path` (password null: none) or, when they are open,
  // counts one Open more; every Open needs its Close. The declared tables
  // bind by name (524 for a missing table, 525 for a missing field); the
  // stored tables that nobody declared get wrappers. Another path on an open
  // object throws 510. A failed Open leaves the object as it was before.
  virtual void Open(const char* path, const char* password = nullptr, void* unused = nullptr);
  virtual bool IsOpen() const;
  // Counts one Open down; the last one deletes the cursors, closes the
  // files and unbinds the wrappers. Every step runs; the first failure is
  // thrown afterwards.
  virtual void Close();
  virtual uint16_t GetSchemaVersion();
  virtual void SetSchemaVersion(uint16_t version);
  virtual uint32_t GetMode();
  virtual uint32_t GetSegmentSize();
  // A new cursor of the SELECT statement (the caller owns it; it is deleted
  // when the database closes). Lock type 1 none, 2 shared (read-only
  // cursor), 3 exclusive; direction 1 forward, 2 both ways. 327 closed.
  virtual HDK_Cursor* SqlSelect(const char* sql, int32_t location = 1, int32_t lockType = 2,
                                int32_t direction = 1);
  // Runs one SQL statement other than SELECT (INSERT, UPDATE, DELETE,
  // CREATE, ALTER, DROP, CONVERT, REINDEX, COMPACT, DEFRAGMENT, DIAGNOSE);
  // a text that starts with none of these words does nothing. INSERT,
  // UPDATE and DELETE write the number of records they touched into
  // `count`; ":N" in INSERT and UPDATE values names entry N of `binds` (not
  // owned). 327 closed.
  virtual void SqlExecute(const char* sql, uint32_t* count = nullptr, KNL_Array<HDK_IParameter*>* binds = nullptr);
  // False for a wrong old password or a read-only database; 327 closed.
  virtual bool SetPassword(const char* oldPassword, const char* newPassword);
  // Some file of the set is read-only.
  virtual bool IsReadOnly();
  // User tables, the system tables not counted.
  virtual uint32_t GetBaseObjectCount();
  // 327 closed.
  virtual void Flush();
  // A new stored table and its wrapper (the database owns it); null on a
  // read-only database; 302 when the name is taken; 327 closed.
  virtual HDK_BaseObject* MakeNewBaseObject(const char* name);
  // Drops the table with its records and deletes the wrapper; cursors over
  // it are closed first. Nothing for null or on a read-only database; 327
  // closed or unbound; 605 for a system table.
  virtual void RemoveBaseObject(HDK_BaseObject* table);
  // Writes the database as SQL (1) or XML (2) text; 327 closed, 310 for
  // another kind.
  virtual void Dump(const char* dumpPath, int32_t kind);
  // Loads an XML dump (kind 2; 310 for another). A closed object builds a
  // new database at `newPath` and is left open on it once; an object open
  // on `newPath` takes the dump's tables and records into it, its open
  // count unchanged; an object open on another path refuses with 510.
  // Wrappers bind as after Open.
  virtual void LoadDump(const char* dumpPath, const char* newPath, int32_t kind);
  // Stored as the database's "TimeOut" property; 327 closed.
  virtual void SetTimeOut(int32_t value);
  // The date and time settings of the database; null without one.
  virtual KNL_DateSettings* GetDateTimeFormat();
  virtual uint8_t GetDateFormat();
  virtual char GetDateSeparator();
  virtual char GetTimeSeparator();
  virtual void SetDateFormat(uint8_t format);
  virtual void SetDateSeparator(char separator);
  virtual void SetTimeSeparator(char separator);
  // Makes a table wrapper of the name in this database (a client subclass
  // may make its own class).
  virtual HDK_BaseObject* NewBaseObject(const char* name);

  // ---- keys: counted objects, each held for the call (a key that no one
  // else holds is deleted when the call ends)
  // The keys of the data and of the structure of a database about to be
  // opened.
  void SetEncryption(const KNL_EncryptionKey* key);
  void SetStructureEncryption(const KNL_EncryptionKey* key);
  // Re-enciphers an open database (327 closed).
  void ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);
  void ChangeStructureEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);

  // ---- wrappers
  // The first table wrapper of the name in any case, or null.
  HDK_BaseObject* FindBaseObject(const char* name) const;
  // The wrapper bound to the object-layer table, or null.
  HDK_BaseObject* FindBaseObjectWrapper(const ENT_BaseObject* object) const;
  // A wrapper for an object-layer table that has none (bound, with a field
  // wrapper per field).
  HDK_BaseObject* WrapBaseObject(ENT_BaseObject* object);
  uint32_t GetTableWrapperCount() const { return baseObjects_.Count(); }
  HDK_BaseObject* GetTableWrapper(uint32_t n) const { return baseObjects_.GetAt(n); }
  uint32_t GetLinkWrapperCount() const { return links_.Count(); }
  uint32_t GetCursorCount() const { return cursors_.Count(); }
  HDK_Cursor* GetCursor(uint32_t n) const { return cursors_.GetAt(n); }

  const char* GetName() const { return name_.c_str(); }
  const char* GetPath() const { return path_.c_str(); }
  uint16_t GetOpenCount() const { return openCount_; }
  // The object-layer database (owned by this object).
  ENT_DataBase* GetObjectDataBase() const { return database_; }

  void SetDestroyNotification(uint32_t* word) { notification_ = word; }
  void SetDestroyCallback(DestroyCallback callback) { callback_ = callback; }
  void SetUserWord(uint32_t word) { userWord_ = word; }
  uint32_t GetUserWord() const { return userWord_; }

  // ---- called by the wrappers as they are made and destroyed
  void AddBaseObject(HDK_BaseObject* table) { baseObjects_.Add(table); }
  void RemoveBaseObjectWrapper(HDK_BaseObject* table) { baseObjects_.Remove(table); }
  void AddLinkWrapper(HDK_Link* link) { links_.Add(link); }
  void RemoveLinkWrapper(HDK_Link* link) { links_.Remove(link); }
  void AddCursor(HDK_Cursor* cursor) { cursors_.Add(cursor); }
  void RemoveCursor(HDK_Cursor* cursor) { cursors_.Remove(cursor); }
  // Closes every cursor that reads the table (its object-layer cursor goes;
  // the cursor object stays and answers 0), before the table goes.
  void CloseCursorsOver(const ENT_BaseObject* object);
  // Closes every cursor that has a column of the field, before the field
  // is removed or retyped.
  void CloseCursorsOverField(const KNL_BaseField* field);

 protected:
  // 327 when the database is not open.
  void RequireOpen() const;
  // Binds the wrappers to the tables of the database (see Open).
  void RebindBaseObjects();
  // Deletes the cursors and unbinds every wrapper.
  void UnbindAll();
  void TakeNameAndPath();
  // The path compared as the files are named (the description extension
  // cut).
  bool SamePath(const char* path) const;

 private:
  void BindAfterCreate();
  void RegisterBaseObject(HDK_BaseObject* table);
  // Closes the files of a failed Create or Open; failures are swallowed.
  void CloseAfterFailure();

  KNL_String name_;
  KNL_String path_;
  ENT_DataBase* database_;
  KNL_Array<HDK_BaseObject*> baseObjects_{10, false};
  KNL_Array<HDK_Link*> links_{10, false};
  KNL_Array<HDK_Cursor*> cursors_{20, false};
  uint32_t* notification_ = nullptr;
  uint32_t userWord_ = 0;
  DestroyCallback callback_ = nullptr;
  uint16_t openCount_ = 0;
};
