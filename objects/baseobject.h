// Base objects: tables as the user sees them. A base object has a name, a
// numeric ID, typed fields, links, and optionally a parent from which it
// inherits fields and records. Physically it is a chain of ENT_ObjectTable,
// one per inheritance level from the root ancestor's down to its own (the
// main table).
//
// IDs: zero or more for stored base objects (user IDs handed out by the
// database; the two system tables have 2147483647 and 2147483646), negative
// for temporary ones. Inheritance type: 0 none, 1 or 2 for a child. Adding a
// record always adds a part at every level; with type 1 a record is deleted
// through the child that holds it and at every level, with type 2 a child's
// deletion removes only its own level.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "kernel/fields/fieldowner.h"
#include "kernel/storage/crypto.h"
#include "objects/link.h"
#include "objects/objecttable.h"

class ENT_DataBase;
class ENT_Link;
class ENT_ObjectTable;
class ENT_SearchSet;
class ENT_SearchSetGroup;
class ENT_SysItem;
class KNL_BaseField;
struct KNL_FieldDescriptor;
class KNL_BitSet;
class KNL_ConditionNode;
class KNL_Set;
class KNL_ArraySet;
class KNL_File;
class KNL_SM;
class KNL_ProgressSink;
class KNL_RecordTable;

// Property ids of a base object's item.
enum ENT_BaseObjectProperty : int32_t {
  ENT_PROP_BO_NAME = -200,
  ENT_PROP_BO_ENCRYPTED = -201,
  ENT_PROP_BO_ID = -202,
  ENT_PROP_BO_PARENT = -203,
  ENT_PROP_BO_INHERITANCE = -204,
  ENT_PROP_BO_ABSTRACT = -205,
  ENT_PROP_BO_KEY_EXAMPLE = -206,
  ENT_PROP_FIELD_ID = -304,
};

// Field kinds of GetFieldCount and GetFields.
enum ENT_FieldKind : int32_t {
  ENT_FIELDS_ALL = 0,
  ENT_FIELDS_STORED = 1,
  ENT_FIELDS_METHOD = 2,
};

// Error codes of the object layer.
constexpr int32_t ENT_ERR_WRONG_CHILD_TYPE = 521;
constexpr int32_t ENT_ERR_CORRUPTED_CHAIN = 523;

// Numbers of the old structure stream, in the stream's byte order; a stream
// that ends before a number is refused with 321.
void ENT_StreamWrite16(KNL_File* stream, uint16_t value);
void ENT_StreamWrite32(KNL_File* stream, uint32_t value);
uint16_t ENT_StreamRead16(KNL_File* stream);
uint32_t ENT_StreamRead32(KNL_File* stream);
// A count of records that take at least the bytes given each: 321 when the
// stream has not that many bytes left.
uint32_t ENT_StreamReadCount(KNL_File* stream, uint32_t leastBytesEach);
// The smallest base-object record: two empty names, the ID, the
// inheritance type, the abstract flag and the two counts.
constexpr uint32_t ENT_STREAM_LEAST_RECORD = 24;

// The members of a set in ascending order; the lowest member (0 when none).
std::vector<uint32_t> ENT_Members(const KNL_Set& set);
uint32_t ENT_FirstMember(const KNL_Set& set);

constexpr int32_t ENT_SYS_ITEM_DESCRIPTION_ID = 2147483647;
constexpr int32_t ENT_SYS_ITEM_ID = 2147483646;

// A key of SortRecords: a field of the base object (of any of its levels)
// and its direction.
struct ENT_SortKey {
  KNL_BaseField* field;
  bool ascending;
};

// The root of base objects and of the cursor layer's alias objects.
class ENT_Object {
 public:
  virtual ~ENT_Object() = default;
  virtual const KNL_String& GetName() const = 0;
  virtual uint16_t GetFieldCount(int32_t kind) = 0;
  virtual KNL_Array<KNL_BaseField*>* GetFields(int32_t kind) = 0;
  virtual KNL_BaseField* FindField(const char* name) = 0;
  virtual KNL_BaseField* GetField(uint32_t position) = 0;
  // The base object whose records the item names: the item itself, or the
  // table behind an alias.
  virtual ENT_BaseObject* GetBaseObjectBehind() = 0;
};

class ENT_BaseObject : public ENT_Object, public KNL_FieldOwner {
 public:
  // Sets the fields of the base object and registers it in the database's
  // list of base objects (ID zero or more) or of temporary base objects.
  // The parent, when given, must accept the child (CheckChildType).
  ENT_BaseObject(ENT_DataBase* database, const char* name, int32_t id, ENT_BaseObject* parent,
                 int32_t inheritanceType, bool system = false);
  ENT_BaseObject(const ENT_BaseObject&) = delete;
  ENT_BaseObject& operator=(const ENT_BaseObject&) = delete;
  // Deletes its tables (and with them its fields), leaves its parent's
  // children and its database's list, releases its ciphers.
  ~ENT_BaseObject() override;

  // ---- virtual operations
  const KNL_String& GetName() const override { return name_; }
  ENT_BaseObject* GetBaseObjectBehind() override { return this; }
  uint16_t GetFieldCount(int32_t kind) override;
  // A new array (the caller owns it, not its fields).
  KNL_Array<KNL_BaseField*>* GetFields(int32_t kind) override;
  // The main table's "RecID" first, then the field list; names compared
  // without regard to case.
  KNL_BaseField* FindField(const char* name) override;
  KNL_BaseField* GetField(uint32_t position) override { return fields_.GetAt(position); }
  // A new record with a part at every level; returns the main table's RecID
  // (0 on a read-only database for a user base object).
  virtual uint32_t AddRecord();
  // Every table of the chain, root first, writes its current record.
  virtual void UpdateRecord();
  // Deletes the current record (through the children that hold it); false
  // when nothing was deleted.
  virtual bool DeleteRecord();
  virtual void RebuildIndexes();
  virtual void DefragmentIndexes();
  virtual bool Diagnose(KNL_String* report, bool verbose);
  // Makes the own level's fields from their items, then opens every table.
  virtual void LoadFields(ENT_SysItem* items);
  // Writes the base object's item and properties and its own fields'
  // properties; returns the item (0 for a temporary base object).
  virtual uint32_t SaveToSysItems();
  virtual bool IsEncrypted();
  // Encrypted under a key of its own that has not been given yet: its files
  // read as noise until SetEncryption.
  bool AwaitsKey() const { return awaitsKey_ != 0; }
  // Supplies the key of an encrypted base object: 327 on a closed database,
  // 326 when the base object is not encrypted or the key's example differs
  // from the stored one. The current record is read again.
  virtual void SetEncryption(const KNL_EncryptionKey* key);
  // The own level's files go from the old decryptor to the new ciphers, when
  // the old decryptor is the one held (or none is held and none is given).
  virtual void ChangeKeys(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                          KNL_EncryptionPtr newDecryptor);
  // Re-enciphers the own level's files from the old key to the new one (an
  // empty key counts as none); 326 for a wrong old key.
  virtual void ChangeEncryption(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey);
  // Stores the cipher as encryptor (0) or decryptor (1) and hands it to the
  // fields of the own level (the upper levels' files keep their owners'
  // ciphers).
  virtual void SetKey(KNL_EncryptionPtr cipher, int32_t which);
  // Takes the database's data ciphers when it has none.
  virtual void InheritKeys();
  // The old structure stream: the base object's record (name, ID, parent's
  // name, inheritance type, abstract flag, the own level's field
  // descriptions) followed by its children's records.
  virtual void WriteStructure(KNL_File* stream);
  // Reads the rest of a record after its head: the fields, then the
  // children's records.
  virtual void ReadStructure(KNL_File* stream);

  // ---- KNL_FieldOwner
  int32_t GetOwnerID() const override { return id_; }
  uint32_t GetOwnerItem() const override { return item_; }
  KNL_EncryptionPtr GetDataEncryptor() override { return encryptor_; }
  KNL_EncryptionPtr GetDataDecryptor() override { return decryptor_; }
  KNL_DataBase* GetOwnerDataBase() override;

  // ---- structure
  // 521 when the parent's children have another inheritance type than 1 or
  // 2 given (a child of type 0 is accepted under any parent).
  static void CheckChildType(const ENT_BaseObject* parent, int32_t inheritanceType);
  // Makes the own-level table, the main table, with its system fields.
  void CreateMainTable();
  // For every table of this base object, the child gets a copy with its
  // file identity and clones of its fields.
  void AddChild(ENT_BaseObject* child);
  // A new field of the main table (346 when the name is taken in this base
  // object or a descendant; 349 when its number names the pair file of a
  // relation of the table, as those stored without numbers of their own
  // use 12 and 21; null for a type without a field class).
  // Parameters by type: String, VarChar, FixedBinary, VarBinary the maximum
  // length; Text, Picture, BLOB the segment size; String, VarChar and Text a
  // language name in `second` (a const char*, or 0).
  KNL_BaseField* CreateField(const char* name, uint8_t type, intptr_t first, intptr_t second, const char* method);
  // Removes a field of the list from the level that holds it, in the base
  // object that made it and every descendant: its index, files and item go,
  // the later fields of its table are renumbered (failures ignored), and
  // when it was stored the method fields compile their formulas again.
  void RemoveField(KNL_BaseField* field);
  // A field of the list becomes a field of the new type with the same name,
  // place, item and flags, its values converted: 300 for a BLOB or ObjectPtr
  // field, 308 for a type without a field class; null when the field is not
  // in the list. The maximum length of the string types (20 for 0) or the
  // segment size of the BLOB family (10240 for 0) is `length`. Every copy of
  // the level in the descendants takes the new field.
  KNL_BaseField* ChangeFieldType(KNL_BaseField* field, uint8_t type, uint32_t length);
  // Every indexed method field whose formula reads the field drops its
  // index and sort map, to be built again when next needed.
  void RecalcMethodFields(KNL_BaseField* field);
  // Renames the base object (302 when another base object has the name); the
  // item's Name and every child's Parent are rewritten.
  void SetName(const char* name);
  // Renames a field of the list (346 when the name is taken in this base
  // object or a descendant); every clone of it takes the name.
  void RenameField(KNL_BaseField* field, const char* name);
  // The base object of that name (or a field name) is used by this base
  // object or a descendant.
  bool FieldNameInUse(const char* name, const KNL_BaseField* except = nullptr);
  // Builds a base object from its item: the parent is found by name (308
  // when it is not loaded). Then the fields and tables.
  static ENT_BaseObject* Load(ENT_DataBase* database, ENT_SysItem* items, uint32_t item);
  // Builds a base object from its record in the old structure stream (the
  // parent found by name among those read: 308 when it is not there).
  static ENT_BaseObject* Read(ENT_DataBase* database, KNL_File* stream);
  void OpenTables();
  // The own level's files take the current layout: VarChar files of a base
  // object with records use short page offsets, BLOB files get their free
  // list repaired.
  void ConvertStorage();

  // ---- records
  bool FirstRecord();
  bool LastRecord();
  bool NextRecord();
  bool PrevRecord();
  bool GoToRecord(uint32_t recID);
  uint32_t GetCurrentRecID() const;
  uint32_t GetRecordCount() const;
  KNL_BitSet* GetAllRecords() const;
  // Deletion at this base object's own level (links asked and told first).
  bool DeleteCurrentRecord();
  // Whether the current record may be deleted with every part its deletion
  // removes (the children that hold it included): locks and links.
  bool MayDeleteCurrent();
  // Nothing while a link with deletion control 2 still links a record.
  void DeleteAllRecords();
  // Removes the base object: its records, its own level's files, the
  // pointers of other base objects at it (set to 0, their target cleared),
  // its place among its parent's children and its item; then it deletes
  // itself. Nothing on a read-only database; 307 while it has children, 308
  // for a link it cannot let go of.
  void Drop();
  // Deletes the members of the set (the caller keeps it) through an
  // ENT_DeleteRecords task that reports to the sink; every record of a base
  // object whose records live at its own level only is cleared at once.
  void DeleteRecords(const KNL_Set* records, KNL_ProgressSink* sink = nullptr);
  void Flush();
  void SetBlank();
  KNL_BitSet* FindByCondition(KNL_ConditionNode* node);
  // The records that match any group of the search set; none when no group
  // has a condition that can be evaluated.
  KNL_BitSet* FindBySearchSet(ENT_SearchSet* searchSet);

  // Sorts the records of the set (which the call takes and deletes) by the
  // keys through the fields' sort maps; a new array set, or none for no or
  // an empty set, no keys, a first key indexed by words or without a map.
  // `keyCount` receives the number of keys applied; with a tie threshold of
  // 1 `groupStarts` receives the group starts after the first key, and
  // after the keys applied once their number reaches the threshold;
  // `lastGroupStarts`, when still empty, those after every key applied.
  // The caller keeps the set it gives and owns the sets it receives.
  KNL_ArraySet* SortRecords(const KNL_Set* records, const ENT_SortKey* keys, uint32_t count, uint32_t* keyCount,
                            KNL_BitSet** groupStarts, uint32_t tieThreshold, KNL_BitSet** lastGroupStarts);
  // The ranks of a field's values for the main table's RecIDs: the field's
  // own sort map at the main level (RecID: the RecID itself), a map carried
  // down from its level (kept in `carried`) otherwise; none for a field of
  // another base object or without a map.
  KNL_File* SortMapFor(KNL_BaseField* field, std::unique_ptr<KNL_SM>* carried);
  // A new rank map of entries 0 to maxRecID, all 0, in the index container.
  std::unique_ptr<KNL_SM> NewRankMap(uint32_t maxRecID);

  // ---- levels (1 the root level's table, GetLevelCount() the main table)
  uint32_t GetLevelCount() const { return tables_.Count(); }
  ENT_ObjectTable* GetTable(uint32_t level) const { return tables_.GetAt(level); }
  // The level of the table among this base object's tables; 0 when absent.
  uint32_t LevelOf(const KNL_RecordTable* table) const;
  // The RecID of the part at `level` of a main-table record.
  uint32_t RecIDAtLevel(uint32_t recID, uint32_t level);
  // The records of a lower level whose parts at `level` are members of the
  // set: a new set of records of table `toLevel` (below `level`).
  KNL_BitSet* CarryDown(const KNL_BitSet& set, uint32_t level, uint32_t toLevel);
  // A set of the records of a field's table as main-table RecIDs (a new set).
  KNL_BitSet* ToMainLevel(const KNL_BitSet& set, const KNL_BaseField* field);

  // ---- links
  void AddLink(ENT_Link* link);
  void RemoveLink(ENT_Link* link);
  uint32_t GetLinkCount() const { return links_.Count(); }
  // The links that join this base object with the other one: counted, or
  // the n-th (1-based; null past the count).
  uint32_t CountLinksWith(const ENT_BaseObject* other) const;
  ENT_Link* GetLinkWith(const ENT_BaseObject* other, uint32_t n) const;
  ENT_Link* GetLink(uint32_t n) const { return links_.GetAt(n); }
  // The first of its links whose name is the name given (compared without
  // regard to case, as field names are); null when none.
  ENT_Link* FindLink(const char* name) const;
  // The base objects of every branch of every link, itself left out,
  // repeated as often as they are linked.
  std::vector<ENT_BaseObject*> GetLinkedBaseObjects() const;

  // ---- members
  int32_t GetID() const { return id_; }
  bool IsSystem() const { return system_ != 0; }
  bool IsAbstract() const { return abstract_ != 0; }
  void SetAbstract(bool on) { abstract_ = on ? 1 : 0; }
  ENT_BaseObject* GetParent() const { return parent_; }
  int32_t GetInheritanceType() const { return inheritanceType_; }
  int32_t GetChildrenType() const { return childrenType_; }
  uint32_t GetChildCount() const { return children_.Count(); }
  ENT_BaseObject* GetChild(uint32_t n) const { return children_.GetAt(n); }
  ENT_ObjectTable* GetMainTable() const { return mainTable_; }
  ENT_DataBase* GetDataBase() const { return database_; }
  uint32_t GetItem() const { return item_; }
  void SetItem(uint32_t item) { item_ = item; }
  uint16_t GetMethodFieldCount() const { return methodFieldCount_; }

  // ---- called by ENT_ObjectTable
  void RegisterTable(ENT_ObjectTable* table);
  // A user field was added to one of the tables: the field list is rebuilt
  // in level order and every child clones the field.
  void OnFieldAdded(ENT_ObjectTable* table, KNL_BaseField* field);

 protected:
  // A user base object on a read-only database refuses record changes.
  bool RefusesChanges() const;
  // Every member of a cloned level table of each child, for the field.
  void CloneIntoChildren(uint32_t level, KNL_BaseField* field);
  void RebuildFieldList();
  // True when the field is one of this base object's own level (main table).
  bool HoldsOwnField(const KNL_BaseField* field) const;
  // Takes the field of the descriptor out of the level's table here and in
  // every descendant, and deletes it (the descendants' first).
  void RemoveFromLevel(uint32_t level, const KNL_FieldDescriptor* descriptor);
  // The own level's fields write their properties again (their key state).
  void SaveOwnFieldProperties();
  // Every copy of the level here and in the descendants puts a clone of the
  // replacement in place of the field of the old descriptor.
  void ReplaceInLevel(uint32_t level, const KNL_FieldDescriptor* old, KNL_BaseField* replacement);
  // Every method field here and in the descendants compiles its formula.
  void RecompileMethods();
  // Locks and links of the parts that a deletion at the own level removes.
  bool MayDeleteOwnPart();
  // Those parts as RecIDs, the main level's first.
  std::vector<uint32_t> DeletedParts(uint32_t recID);
  // Every link of the levels a deletion removes allows deleting all.
  bool MayDeleteAll();
  // DeleteAllRecords, with or without asking the links.
  void DeleteAll(bool checkControl);
  // DeleteAllRecords may clear the main table at once.
  bool ClearsAtOnce() const;
  void DeleteEach(const KNL_BitSet& records);
  KNL_BitSet* EvaluateGroup(ENT_SearchSetGroup* group);
  // Every field of every level drops its pending query text.
  void ClearQueryTexts();

  KNL_String name_;
  int32_t id_;
  uint8_t system_ = 0;
  uint8_t abstract_ = 0;
  ENT_BaseObject* parent_ = nullptr;
  int32_t inheritanceType_ = 0;
  KNL_Array<ENT_BaseObject*> children_{10, false};
  int32_t childrenType_ = 0;
  KNL_Array<ENT_Link*> links_{10, false};
  KNL_Array<KNL_BaseField*> fields_{10, false};
  KNL_Array<ENT_ObjectTable*> tables_{10, true};
  ENT_ObjectTable* mainTable_ = nullptr;
  ENT_DataBase* database_;
  uint32_t item_ = 0;
  uint16_t methodFieldCount_ = 0;
  uint8_t deletingAll_ = 0;
  uint8_t awaitsKey_ = 0;
  KNL_EncryptionPtr encryptor_;
  KNL_EncryptionPtr decryptor_;
};
