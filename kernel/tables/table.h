// Kernel tables.
//
// KNL_Table is one stored table: an ordered list of fields (each holding its
// own column files), the record file that says which RecIDs are live, the
// current RecID through which the fields load and store values, optional
// record locks and navigation over the live records. KNL_IndexedTable keeps
// every field's secondary index in step with record changes, enforces unique
// fields, evaluates search-condition trees into bit sets of RecIDs and builds
// the fields' sort maps from their indexes.
//
// Record locks (one u32 per RecID in the record file's lock file, see
// dbfile.h): the top two bits give the state.
//   0                      free
//   0x40000000 + owner     exclusive lock of that owner
//   0xC0000000 + owner     shared lock of exactly one owner
//   0x80000000 + n         shared lock of n holders (owners no longer known)
// Owners are numbers from 1 to 0x3FFFFFFF handed out by KNL_NewLockOwner.
// A shared lock blocks writing for everyone; an exclusive lock blocks every
// owner but its own. Locks start free each time a table opens its record
// file and vanish when the last user closes it.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/fields/recordtable.h"
#include "kernel/storage/dbfile.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"

class KNL_BaseField;
class KNL_BitSet;
class KNL_ConditionNode;
class KNL_DataBase;
class KNL_EmbededFile;
class KNL_SM;

// Lock modes of LockRecord.
constexpr uint32_t KNL_LOCK_NONE = 1;
constexpr uint32_t KNL_LOCK_SHARED = 2;
constexpr uint32_t KNL_LOCK_EXCLUSIVE = 3;  // any other mode locks exclusively too

// Lock entry states.
constexpr uint32_t KNL_LOCK_FREE = 0;
constexpr uint32_t KNL_LOCK_EXCLUSIVE_STATE = 0x40000000u;  // + owner
constexpr uint32_t KNL_LOCK_SHARED_ONE = 0xC0000000u;       // + owner
constexpr uint32_t KNL_LOCK_SHARED_MANY = 0x80000000u;      // + holders
constexpr uint32_t KNL_LOCK_OWNER_MASK = 0x3FFFFFFFu;
// The owner of a caller that holds no locks: it may write only records that
// nobody has locked.
constexpr uint32_t KNL_NO_LOCK_OWNER = 0;

// A new lock owner: 1, 2, ... up to 0x3FFFFFFF, then 1 again. Each holder of
// locks (as a rule a cursor) takes one for its life.
uint32_t KNL_NewLockOwner();

class KNL_Table : public KNL_RecordTable {
 public:
  // A table of the database with the file identity (identifier, kind): kind 3
  // lives in the data file, 13 in the description file, -3 in the temporary
  // index container; another kind throws 308, a closed database 327. The
  // record file is shared with every other table of the same identity.
  KNL_Table(KNL_DataBase* database, uint32_t id, int32_t kind);
  KNL_Table(const KNL_Table&) = delete;
  KNL_Table& operator=(const KNL_Table&) = delete;
  // Closes the record file (failures are swallowed), forgets the fields and
  // releases the record file. The fields are not touched: the table's owner
  // deletes them, before or after the table, and they close their own files.
  virtual ~KNL_Table();

  // ---- opening and files
  // Once: the open hook, then OpenFiles. True when already opened.
  virtual bool Open();
  // Called by Open before the files are opened; empty here.
  virtual void OnOpen();
  // Create when the record file does not exist, then Load.
  virtual bool OpenFiles();
  // Every field makes its column files (empty); the record file is made with
  // RecordCount 0 and MaxRecID 0. Current RecID 0.
  virtual void Create();
  // Every field deletes its column files; the lock file and the record file
  // are deleted. The header becomes 0, 0.
  virtual void DropFiles();
  // Opens the record file and reads its header (361 for a record file that
  // contradicts itself); a first open of the record file clears every lock.
  // Each field then opens its files and compiles its formula; a field that
  // fails is skipped. Current RecID 0.
  virtual void Load();
  // Every field closes its files, the record file is closed; the last close
  // of the record file deletes the lock file.
  virtual void Close();
  virtual void Reload();
  // The record file, every field's files, then the database's files.
  virtual void Flush();

  // ---- records
  // A new record holding the fields' values: the lowest free RecID (holes
  // are reused, lowest first), else MaxRecID + 1. With `check` the unique
  // checks run first (344). When a field fails to write, everything the add
  // did is undone and the failure passes on. Returns the new RecID, which is
  // current.
  virtual uint32_t AddRecord(bool check);
  // Writes every changed field for the current record. False, writing
  // nothing, when there is no current record, or, with `check`, when the
  // record is not writable for `owner`.
  virtual bool UpdateRecord(bool check, uint32_t owner = KNL_NO_LOCK_OWNER);
  // Deletes the current record. False, deleting nothing, when there is no
  // current record, or, unless `force`, when the record is not writable for
  // `owner`. Deleting the highest record shrinks the table to the highest
  // live RecID below it (column files, live bits and lock file are cut);
  // that record becomes current; otherwise the next live record does.
  virtual bool DeleteRecord(bool force, uint32_t owner = KNL_NO_LOCK_OWNER);
  // Unless the record file is read-only: every record and lock is dropped.
  virtual void Clear();

  // ---- navigation: each loads the record it moves to
  virtual bool FirstRecord();
  virtual bool LastRecord();
  // With `tolerant` a field whose value cannot be read is set to NULL.
  virtual bool NextRecord(bool tolerant = false);
  virtual bool PrevRecord();
  // 0 clears the current record and answers false; a RecID that is not live
  // answers false and changes nothing.
  virtual bool GoToRecord(uint32_t recID);
  // While set, a move leaves the values of the fields that can wait unread
  // until they are asked for (KNL_BaseField::DeferLoad); the others it reads
  // at once. The programming interface's moves set it around each move.
  void SetDeferredLoads(bool on) { deferLoads_ = on; }

  // ---- fields
  // Takes the field into the list (a null field throws 308): a field whose
  // descriptor carries an order number goes after the last field, from the
  // end, whose order number is lower (first when none is); any other field
  // is appended. Returns its 1-based position.
  uint16_t AddField(KNL_BaseField* field) override;
  // Takes the field out of the list without deleting it.
  virtual void RemoveField(KNL_BaseField* field);
  // CheckUniqueOnAdd for every field in order.
  virtual void CheckAllUniqueOnAdd();
  // 344 when the field is unique and its index holds the field's value; the
  // plain table checks nothing.
  virtual void CheckUniqueOnAdd(KNL_BaseField* field);
  virtual void CheckUniqueOnUpdate(KNL_BaseField* field);

  // Calls the table operation with each field from the 1-based position `first` on.
  void ForEachField(void (KNL_Table::*operation)(KNL_BaseField*), uint32_t first = 1);
  // Every field's value becomes NULL.
  void SetBlank();

  // ---- record sets (the caller owns each set)
  // Query by example: the intersection of the sets of every field that
  // carries query text (KNL_BaseField::SetQueryText). A field that gives no
  // set is skipped; a field that gives an empty set ends the search with an
  // empty set. None when no field gave a set. Every field's query text is
  // used up, also on failure.
  KNL_BitSet* FindByExample();

  // ---- record locks (never throw; a failure answers false or 0)
  // Mode 1 is granted at once. A shared request: granted on a free record, on
  // a shared record, and to the owner of a single shared or exclusive lock;
  // an exclusive request: granted on a free record and to the owner of a
  // single shared (upgraded) or exclusive lock. RecID 0, a RecID above
  // MaxRecID and an owner outside 1 to 0x3FFFFFFF are refused.
  bool LockRecord(uint32_t recID, uint32_t mode, uint32_t owner);
  // The owner of a single lock frees it; any caller takes one holder off a
  // shared lock of several. False for RecID 0, above MaxRecID, without a lock
  // file, or when refused.
  bool UnlockRecord(uint32_t recID, uint32_t owner);
  // LockRecord for each RecID of the list in turn, in one pass over the lock
  // file (the list ascending reads it in order). When one is refused, the
  // locks this call took are given back as UnlockRecord gives them back, the
  // last first, and the answer is false: the entries are then what they were
  // before, but for a shared lock of one owner that another shared request
  // turned into a lock of two holders, which becomes a lock of one holder.
  bool LockRecords(const std::vector<uint32_t>& recIDs, uint32_t mode, uint32_t owner);
  // UnlockRecord for each RecID of the list in turn, in one pass; refusals
  // and RecIDs that are 0 or above MaxRecID are passed over.
  void UnlockRecords(const std::vector<uint32_t>& recIDs, uint32_t owner);
  // 0 free (also for RecID 0, above MaxRecID and without a lock file);
  // 0x40000000 exclusive or shared by one owner; 0x80000000 shared by several.
  uint32_t GetLockState(uint32_t recID);
  // The raw lock entry of a RecID (0 when there is none).
  uint32_t GetLockEntry(uint32_t recID);
  // False when the record file is read-only, when any shared lock is on the
  // record or when another owner holds it exclusively.
  bool IsRecordWritable(uint32_t recID, uint32_t owner = KNL_NO_LOCK_OWNER);

 protected:
  // Deletes the files that a failed Create made.
  void UndoCreate(const std::vector<KNL_EmbededFile*>& made);

  // A table whose subclass supplies the record file and header itself.
  KNL_Table() = default;

  // Loads the current record into every field (a method field only takes
  // the RecID).
  void LoadCurrentRecord(bool tolerant = false);
  // Makes the RecID current and loads it (0: no current record).
  void MoveTo(uint32_t recID, bool tolerant = false);
  // Takes a just-added record back: the values of the first `written`
  // fields are deleted, the live bit cleared, the header restored and, when
  // the add raised MaxRecID, the files cut back. Failures are swallowed.
  void UndoAdd(uint32_t recID, const KNL_TableHeader& before, uint32_t written);
  // After a refused add or update: every field frees the value it made for
  // the record that no record holds (failures are swallowed: the refusal is
  // what the caller hears of).
  void DiscardUnwrittenValues() noexcept;
  // The lowest RecID below MaxRecID whose live bit is clear (361 when none).
  uint32_t FindFirstHole();
  // The table shrinks to `maxRecID` records: columns, live bits, lock file.
  void ShrinkTo(uint32_t maxRecID);
  // Throws 302 when the record file is not loaded.
  void RequireLoaded() const;
  // Every field from the 1-based position on drops its query text.
  void ClearQueryTexts(uint32_t from);

 private:
  // Whether the field at a position may leave its load pending at a move,
  // as learnt at an earlier move: the field, and the highest RecID its
  // column holds (0: its loads never wait). Good while the field change
  // count is deferStamp_; a column that grew since is asked again.
  struct DeferSlot {
    KNL_BaseField* field = nullptr;
    uint32_t limit = 0;
  };
  bool MayDefer(DeferSlot& slot, KNL_BaseField* field, uint32_t recID);

  bool deferLoads_ = false;
  std::vector<DeferSlot> deferPlan_;
  uint64_t deferStamp_ = 0;
};

// The table a field is attached to: every record table is a KNL_Table.
inline KNL_Table* KNL_TableOf(KNL_RecordTable* table) { return static_cast<KNL_Table*>(table); }

class KNL_IndexedTable : public KNL_Table {
 public:
  using KNL_Table::KNL_Table;

  // The plain table's files, then OpenIndexes unless the database's
  // open-indexes switch is off.
  bool OpenFiles() override;
  // The plain table's files, then every indexed field's index file, empty.
  void Create() override;
  // The index files first, then the plain table's files.
  void DropFiles() override;
  // Adds the record, then every field with an index inserts its key. When a
  // key cannot be inserted (344 for a duplicate on a unique index) the keys
  // already inserted are removed, the record is taken back and the failure
  // passes on; no index is dropped.
  uint32_t AddRecord(bool check) override;
  // Moves the index keys of the changed indexed fields: the old keys are
  // removed with the old values, the new values written, the new keys
  // inserted. A changed unique field whose new value is taken throws 344
  // before anything is written.
  bool UpdateRecord(bool check, uint32_t owner = KNL_NO_LOCK_OWNER) override;
  // Removes the record's keys, then deletes it. A key that cannot be removed
  // takes its index file and sort map with it (rebuilt at the next open).
  bool DeleteRecord(bool force, uint32_t owner = KNL_NO_LOCK_OWNER) override;
  void CheckUniqueOnAdd(KNL_BaseField* field) override;
  void CheckUniqueOnUpdate(KNL_BaseField* field) override;

  // Every indexed field gets its index object; a missing index file is
  // built, an existing one verified once (a failing one is built anew) and a
  // stale sort map removed.
  virtual void OpenIndexes();
  // Every field removes its index file and its sort-map file.
  virtual void RemoveIndexFiles();
  // Every index but the unique ones is removed; true when a unique index stays.
  virtual bool DropIndexes();

  // Evaluates a condition tree into a new set of RecIDs (the caller owns it),
  // or none when the tree restricts nothing. 308 for an AND or OR node
  // without two children, 307 for a leaf without a field.
  KNL_BitSet* FindByCondition(KNL_ConditionNode* node);
  // The field's new sort map, built from its index: nullable fields give
  // NULL values rank 1 and the values ranks from 2. None for an empty table
  // or a field without an index. The caller keeps the map.
  KNL_SM* BuildSortMap(KNL_BaseField* field) override;
  // When the field's sort map is in place and keeps no values, it takes the
  // values in key order from the index again (as a new map of a String
  // whose keys are its whole texts does), its ranks left as they are; a
  // stale map goes. False when no values are kept.
  bool KeepSortValues(KNL_BaseField* field);

 private:
  KNL_BitSet* EvaluateJunction(KNL_ConditionNode* node);
  // An AND of a lower and an upper bound on one field: true, with the range's
  // set in `result`; false for any other AND.
  bool FindBetween(KNL_ConditionNode* node, KNL_BitSet** result);
  KNL_BitSet* EvaluateInList(KNL_ConditionNode* node);
  KNL_BitSet* EvaluateInSelect(KNL_ConditionNode* node);
  KNL_BitSet* EvaluateLeaf(KNL_ConditionNode* node);
  // The live records without the members of the set (the set is deleted).
  KNL_BitSet* Complement(KNL_BitSet* set);
  // Removes the field's index file and sort map and forgets its index object.
  void DiscardIndex(KNL_BaseField* field);
};
