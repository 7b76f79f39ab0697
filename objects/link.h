// Links between base objects. ENT_Link is what every kind of link answers
// (which base objects it joins, whether a record may be deleted, what happens
// to linked records when one is deleted); F_ObjectPTR is the ObjectPtr field
// (type 15): a record pointer of one base object that holds RecIDs of the
// main table of a target base object.
//
// Deletion control: 0 the pointers are set to 0, 1 the linked records are
// deleted, 2 a record that is still pointed at is not deleted.
#pragma once

#include <cstdint>

#include "kernel/fields/fixedfields.h"

class ENT_BaseObject;
class ENT_DataBase;
class KNL_ArraySet;
class KNL_BitSet;
class KNL_File;
class KNL_SecondaryIndex;

enum ENT_DeletionControl : uint16_t {
  ENT_DELETE_CLEARS = 0,
  ENT_DELETE_CASCADES = 1,
  ENT_DELETE_REFUSES = 2,
};

enum ENT_LinkType : int32_t {
  ENT_LINK_OBJECTPTR = 0,
  ENT_LINK_BINARY = 1,
  ENT_LINK_VALUE = 2,
};

class ENT_Link {
 public:
  // A link of the current database; one that is not temporary joins the
  // database's link list and leaves it when destroyed.
  explicit ENT_Link(bool temporary);
  ENT_Link(const ENT_Link&) = delete;
  ENT_Link& operator=(const ENT_Link&) = delete;
  virtual ~ENT_Link();

  virtual int32_t GetLinkType() const = 0;
  virtual const char* GetLinkName() const = 0;
  // Whether a record of the base object (its main table's current record)
  // may be deleted.
  virtual bool CanDelete(ENT_BaseObject* baseObject) = 0;
  virtual uint32_t GetBranchCount() const { return 2; }
  virtual ENT_BaseObject* GetBranchBaseObject(uint32_t n) const = 0;
  // The RelType (1 "one", else "many") and the deletion control of branch n.
  virtual void GetBranchInfo(uint32_t n, uint16_t* relType, int32_t* control) const = 0;
  virtual void SetBranchInfo(uint32_t n, uint16_t relType, int32_t control) {}
  // Some branch is "many": a cursor joining its base objects through the
  // link is read-only.
  bool HasManySide() const;
  // Record `recID` of the base object is being deleted.
  virtual void OnDeleteRecord(ENT_BaseObject* baseObject, uint32_t recID, int32_t control) = 0;
  // Whether every record of the base object may be deleted at once.
  virtual bool CanDeleteAll(ENT_BaseObject* baseObject) { return true; }
  // Every record of the base object is being deleted.
  virtual void OnDeleteAllRecords(ENT_BaseObject* baseObject, int32_t control) = 0;
  // Record a of the first branch is linked with record b of the second:
  // false, with nothing stored, for a pair the link refuses.
  virtual bool AddLink(uint32_t a, uint32_t b) { return true; }
  virtual void RemoveLink(uint32_t a, uint32_t b) {}
  // The records linked with record `recID` of the base object (a new set;
  // none for RecID 0), the first of them (0 when none), and every record
  // linked with some record of the base object (a new set, or none).
  virtual KNL_ArraySet* FindLinked(ENT_BaseObject* baseObject, uint32_t recID) { return nullptr; }
  virtual uint32_t FindLinkedRecord(ENT_BaseObject* baseObject, uint32_t recID);
  virtual KNL_BitSet* FindLinkedSet(ENT_BaseObject* baseObject) { return nullptr; }
  // The base object is being destroyed: the link lets go of it.
  virtual void OnBaseObjectGone(ENT_BaseObject* baseObject) {}
  // A run of lookups from the side of the base object follows: the files it
  // reads are cached whole and the indexes it searches kept open, until
  // EndScan. A binary relation needs nothing.
  virtual void BeginScan(ENT_BaseObject* baseObject) {}
  virtual void EndScan() {}

  // The link's item (kind Link, under the database's item) with its type and
  // name; made when there is none. Returns the item (0 without a schema).
  virtual uint32_t SaveToSysItems();
  // Reads the link's own properties from its item.
  virtual void LoadFromSysItems() {}
  // The link of a stored item: an ObjectPtr field is found by its owner's ID
  // and its name and takes the item; none for a kind this layer does not
  // keep or a name that is not there.
  static ENT_Link* FromSysItem(ENT_DataBase* database, uint32_t item);

  // The first branch (1-based) from `from` on whose base object is the one
  // given; 0 when none.
  uint32_t FindBranch(const ENT_BaseObject* baseObject, uint32_t from = 1) const;
  // The link joins the two base objects: both have a branch, for a link of
  // a base object with itself two branches.
  bool Joins(const ENT_BaseObject* a, const ENT_BaseObject* b) const;

  ENT_DataBase* GetLinkDataBase() const { return database_; }
  uint32_t GetItem() const { return item_; }
  void SetItem(uint32_t item) { item_ = item; }
  // The pointer fields of the two system tables are system links: never
  // written to the schema.
  bool IsSystemLink() const { return system_ != 0; }
  void SetSystemLink(bool system) { system_ = system ? 1 : 0; }
  bool IsTemporaryLink() const { return temporary_ != 0; }

 protected:
  // Moves the link into the list of another database.
  void MoveTo(ENT_DataBase* database);

  ENT_DataBase* database_;
  uint32_t item_ = 0;
  uint8_t system_ = 0;
  uint8_t temporary_ = 0;
};

class F_ObjectPTR : public BF_TablePTR, public ENT_Link {
 public:
  // A pointer field at the target's main table (a null name makes a
  // temporary link); the link joins the target's link list.
  F_ObjectPTR(const char* name, ENT_BaseObject* target, uint16_t control);
  // Leaves the link lists of its owner and target.
  ~F_ObjectPTR() override;

  // Sets the target and the deletion control; the link joins the target's
  // list when the target is not the owner.
  void SetTargetBaseObject(ENT_BaseObject* target, uint16_t control);
  ENT_BaseObject* GetTargetBaseObject() const { return target_; }
  uint16_t GetDeletionControl() const { return control_; }
  ENT_BaseObject* GetOwnerBaseObject() const;

  // The link joins the new owner's list when the owner is not the target.
  void SetOwner(KNL_FieldOwner* owner) override;
  void CopyProperties(KNL_BaseField* source) override;

  int32_t GetLinkType() const override { return ENT_LINK_OBJECTPTR; }
  const char* GetLinkName() const override { return GetName().c_str(); }
  // True for the owner, or unless the control refuses; then no owner record
  // may point at the target's current record.
  bool CanDelete(ENT_BaseObject* baseObject) override;
  ENT_BaseObject* GetBranchBaseObject(uint32_t n) const override;
  void GetBranchInfo(uint32_t n, uint16_t* relType, int32_t* control) const override;
  // Branch 1 only: RelType 1 makes the field unique, any other value not;
  // the control is not used (the target's branch keeps the field's).
  void SetBranchInfo(uint32_t n, uint16_t relType, int32_t control) override;
  // On the target: the owner records that point at the record are deleted
  // (control 1) or get pointer 0 (control 0).
  void OnDeleteRecord(ENT_BaseObject* baseObject, uint32_t recID, int32_t control) override;
  // Control 2 refuses while some owner record points anywhere.
  bool CanDeleteAll(ENT_BaseObject* baseObject) override;
  void OnDeleteAllRecords(ENT_BaseObject* baseObject, int32_t control) override;
  // A target that goes leaves the field without one.
  void OnBaseObjectGone(ENT_BaseObject* baseObject) override;
  // From the owner the pointer file is cached whole; from the target the
  // field's index is built when missing and kept open. The index object
  // must stay until EndScan.
  void BeginScan(ENT_BaseObject* baseObject) override;
  void EndScan() override;
  // The common item, then the owner's ID, the target's ID (0 for none) and
  // the deletion control.
  uint32_t SaveToSysItems() override;
  // Target and deletion control from the item.
  void LoadFromSysItems() override;

  // The field's own steps, then its link item: saved when the field is made
  // (unless its owner is temporary), renamed with it, deleted with its item.
  void Rebuild() override;
  void SetName(const char* name, bool save) override;
  void DeleteSysItem() override;

  // The field points nowhere any more: every owner record's pointer becomes
  // 0 and the target is cleared.
  void ClearTarget();
  using BF_TablePTR::SetTarget;
  // A new target: the pointers at the old one become 0 (the field's index
  // and sort map are dropped first), the link moves to the new target's
  // list; with `store` its item's Target is written and the schema flushed.
  void SetTarget(ENT_BaseObject* target, bool store);
  // With `store` the item's DeletionControl is written and the schema flushed.
  void SetDeletionControl(uint16_t control, bool store);

  // Owner record a points at target record b: false, with nothing written,
  // when either is no live record or the field is unique and another
  // record points at b already.
  bool AddLink(uint32_t a, uint32_t b) override;
  // Owner record a points nowhere any more.
  void RemoveLink(uint32_t a, uint32_t b) override;
  // From the target: the owner records pointing at the record; from the
  // owner: the record's target (none when 0). None for RecID 0.
  KNL_ArraySet* FindLinked(ENT_BaseObject* baseObject, uint32_t recID) override;
  // From the target: the owner records that point anywhere; from the
  // owner: the target records pointed at, sized by the target's MaxRecID.
  KNL_BitSet* FindLinkedSet(ENT_BaseObject* baseObject) override;
  // Every owner record whose foreign key equals the key of a live target
  // record points at that record. The key is carried into the foreign
  // key's buffer by the foreign key's own conversion; fields of different
  // type families are refused (300).
  void ConvertRDBLink(KNL_BaseField* keyField, KNL_BaseField* foreignKey);
  // The owner's main-table records whose pointer is the RecID (a new set).
  KNL_BitSet* FindOwnerRecords(uint32_t recID);

 private:
  // The owner's main-table records whose pointer is not 0 (a new set).
  KNL_BitSet* FindPointing();
  // Every owner record of the set gets pointer 0.
  void ClearPointers(KNL_BitSet* records);

  ENT_BaseObject* target_ = nullptr;
  KNL_BaseField* targetFirstField_ = nullptr;
  uint16_t control_ = ENT_DELETE_CLEARS;
  uint8_t ownsTarget_ = 0;
  KNL_File* scanWindow_ = nullptr;
  KNL_SecondaryIndex* scanIndex_ = nullptr;
};
