// ENT_ObjectTable: one level of a base object's chain of kernel tables. The
// own level's table is the base object's main table; every table but the
// root level's has a "TablePtr" field holding, for each record, the RecID of
// the same record's part in the table of the level above. The main table also
// has the "RecID" pseudo-field.
//
// A child base object has a table for each level of its parent's chain with
// the parent's file identity, so both see the same record file and field
// files. The "RecID" field is kept beside the table's field list, not in it:
// the fields of a level then take the same positions in the parent's table
// and in every child's copy of it, and the files that their positions name
// are the same files.
#pragma once

#include <cstdint>

#include "kernel/fields/fixedfields.h"
#include "kernel/tables/table.h"

class ENT_BaseObject;

class ENT_ObjectTable : public KNL_IndexedTable {
 public:
  // A table of the owner with the file identity; it appends itself to the
  // owner's tables, and the table before it there becomes its upper table.
  ENT_ObjectTable(ENT_BaseObject* owner, uint32_t id, int32_t kind, bool root);
  // Deletes its fields, the system fields with them.
  ~ENT_ObjectTable() override;

  // Makes the missing system fields: "RecID" for the owner's main table,
  // "TablePtr" for a table that is not the root level's.
  void OnOpen() override;
  // Adds the record's part to the table above first (recursively to the
  // root) and points "TablePtr" at it; when the own part then fails, the
  // parts just added above are removed again and the failure passes on.
  uint32_t AddRecord(bool check) override;
  bool DeleteRecord(bool force, uint32_t owner = KNL_NO_LOCK_OWNER) override;
  // The kernel's moves; afterwards every upper table stands on the parts of
  // the record (or on none).
  bool FirstRecord() override;
  bool LastRecord() override;
  bool NextRecord(bool tolerant = false) override;
  bool PrevRecord() override;
  bool GoToRecord(uint32_t recID) override;
  // The kernel's add; a field that is not a system field goes into the
  // owner's field list and to the owner's children.
  uint16_t AddField(KNL_BaseField* field) override;

  ENT_BaseObject* GetOwner() const { return owner_; }
  // The file identity the table was made with.
  uint32_t GetTableFileID() const { return fileID_; }
  int32_t GetTableFileKind() const { return fileKind_; }
  ENT_ObjectTable* GetUpperTable() const { return upper_; }
  bool IsRoot() const { return root_ != 0; }
  F_ID* GetRecIDField() const { return recIDField_; }
  BF_TablePTR* GetTablePtrField() const { return tablePtr_; }
  // The system fields in the field list ("TablePtr" when present).
  uint16_t GetSystemFieldCount() const { return systemFieldCount_; }
  // The table's own (user) fields: 1-based, after the system fields.
  uint32_t GetOwnFieldCount() const { return GetFieldCount() - systemFieldCount_; }
  KNL_BaseField* GetOwnField(uint32_t i) const { return i ? GetField(i + systemFieldCount_) : nullptr; }

  // Puts the new field in the old one's place in the field list (the old one
  // is only taken out); false when the old one is not there.
  bool ReplaceField(KNL_BaseField* old, KNL_BaseField* replacement);
  // Takes the "TablePtr" field of the same level of a parent's chain (the
  // child's copy shares its files); before OnOpen.
  void ShareTablePtr(BF_TablePTR* source);
  // The RecID of the part in the upper table of a record of this table; 0
  // at the root level or for RecID 0.
  uint32_t UpperRecID(uint32_t recID);
  // Moves every upper table to the parts of the current record.
  void MoveUpperTables();
  // Deletes the record and its parts in every upper table (force).
  void DeleteWithUpperParts(uint32_t recID);

 private:
  // Brings the RecID field and the upper tables to the record moved to;
  // returns `moved`.
  bool AfterMove(bool moved);

  ENT_BaseObject* owner_;
  uint32_t fileID_;
  int32_t fileKind_;
  ENT_ObjectTable* upper_ = nullptr;
  uint8_t root_ = 0;
  F_ID* recIDField_ = nullptr;
  BF_TablePTR* tablePtr_ = nullptr;
  uint16_t systemFieldCount_ = 0;
  bool addingSystemField_ = false;
};

// Attaches a field that nobody owns yet to the table (registered, its files
// made): from then on the table owns it. When that fails, the field leaves
// the table again and is deleted, and the failure is passed on; a table
// never keeps a field that was deleted, nor one without its files.
void ENT_AttachNewField(KNL_BaseField* field, KNL_Table* table, bool noCompile);
