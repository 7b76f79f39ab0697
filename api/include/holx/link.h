// HDK_Link: the programming interface's view of one link between two tables
// (the ObjectPtr field wrapper HDK_ObjectPtr is the one kind a client makes).
//
// A link wrapper joins the current database (see database.h) when it is made
// and leaves it when it is destroyed; the database deletes the link wrappers
// still listed when it is destroyed itself. The object-layer link it shows is
// borrowed. Sets returned by the Find operations belong to the caller.
#pragma once

#include <cstdint>

class ENT_Link;
class HDK_BaseObject;
class HDK_DataBase;
class KNL_ArraySet;
class KNL_BitSet;

class HDK_Link {
 public:
  HDK_Link();
  HDK_Link(const HDK_Link&) = delete;
  HDK_Link& operator=(const HDK_Link&) = delete;
  virtual ~HDK_Link();

  // 0 ObjectPtr field, 1 binary relation, 2 value relation.
  virtual int32_t GetLinkType() const = 0;
  virtual const char* GetName() const = 0;
  // Whether the current record of the table may be deleted.
  virtual bool CanDelete(HDK_BaseObject* table) = 0;
  // RelType 1 means "one", any other value "many".
  virtual void SetBranchInfo(uint32_t branch, uint16_t relType, uint16_t control) = 0;
  virtual uint32_t GetBranchCount() const = 0;
  virtual void GetBranchInfo(uint32_t branch, uint16_t* relType, uint16_t* control) const = 0;
  virtual HDK_BaseObject* GetBranchBaseObject(uint32_t branch) const = 0;
  // Record a of the first branch is linked with record b of the second.
  virtual bool AddLink(uint32_t a, uint32_t b) = 0;
  virtual void RemoveLink(uint32_t a, uint32_t b) = 0;

  // The first record of `other` linked with record `recID` of `table` (0:
  // none or unbound).
  uint32_t FindLinkedRecord(HDK_BaseObject* table, uint32_t recID, HDK_BaseObject* other);
  // The records linked with it (any failure gives none).
  KNL_ArraySet* FindLinked(HDK_BaseObject* table, uint32_t recID, HDK_BaseObject* other);
  // The records of `other` linked with some record of `table`.
  KNL_BitSet* FindLinkedSet(HDK_BaseObject* table, HDK_BaseObject* other);

  // The object-layer link shown (borrowed; null while unbound).
  virtual ENT_Link* GetObjectLink() const = 0;
  HDK_DataBase* GetLinkDataBase() const { return linkDataBase_; }

 private:
  HDK_DataBase* linkDataBase_;
};
