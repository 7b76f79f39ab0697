// Relations: links whose pairs of records are not held in a field of one of
// the base objects. ENT_Relation keeps the branches (base object, key field,
// RelType, deletion control); ENT_BinRelation keeps pairs of RecIDs of two
// branches in two secondary indexes on the branches' "RecID" fields, b under
// key a in the first and a under key b in the second.
//
// A branch's index file is named by a number of its own in the place where
// a field index has its field number. It is kept in the schema with the
// branch; a relation stored without one uses 12 (first branch) and 21
// (second). A new relation takes numbers from the top of the range that no
// field and no other relation of the same table uses.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/strings.h"
#include "kernel/base/utils.h"
#include "objects/link.h"

class KNL_ArraySet;
class KNL_BaseField;
class KNL_BitSet;
class KNL_File;
class KNL_SecondaryIndex;
class ENT_ObjectTable;

constexpr int32_t ENT_ERR_RELATION_NOT_EMPTY = 551;

struct ENT_RelationBranch {
  ENT_BaseObject* baseObject = nullptr;
  KNL_BaseField* keyField = nullptr;  // the main table's "RecID" field
  uint16_t relType = 0;
  int32_t control = ENT_DELETE_CLEARS;
  KNL_SecondaryIndex* index = nullptr;
  uint16_t fileNumber = 0;  // names the index file; 0 until chosen
};

class ENT_Relation : public ENT_Link {
 public:
  ENT_Relation(const char* name, bool temporary);
  // Deletes the branches' index objects (the files stay) and leaves the
  // branches' base objects.
  ~ENT_Relation() override;

  const char* GetLinkName() const override { return name_.c_str(); }
  uint32_t GetBranchCount() const override { return static_cast<uint32_t>(branches_.size()); }
  ENT_BaseObject* GetBranchBaseObject(uint32_t n) const override;
  void GetBranchInfo(uint32_t n, uint16_t* relType, int32_t* control) const override;
  void OnBaseObjectGone(ENT_BaseObject* baseObject) override;

  // A branch on the base object with its main table's "RecID" as key
  // field; unless unregistered the relation joins the base object's links.
  virtual void AddBranch(ENT_BaseObject* baseObject, uint16_t relType, int32_t control, bool unregistered = false);
  // 1-based; null outside.
  ENT_RelationBranch* GetBranch(uint32_t n);
  // A changed RelType goes through SetRelType; the control is stored.
  void SetBranchInfo(uint32_t n, uint16_t relType, int32_t control) override;
  virtual void SetRelType(uint32_t n, uint16_t relType);
  virtual bool IsEmpty() { return true; }
  virtual void DeleteFiles() {}
  // 551 while it holds pairs; otherwise its files go, its item is deleted
  // from the schema and the relation deletes itself.
  void Drop();

  // The common item, then one LinkBranch item a branch (name, RelType,
  // deletion control, index file number).
  uint32_t SaveToSysItems() override;
  // The branches from their items (308 for a base object that is not there).
  void LoadFromSysItems() override;

 protected:
  KNL_String name_;
  std::vector<ENT_RelationBranch> branches_;
};

class ENT_BinRelation : public ENT_Relation {
 public:
  explicit ENT_BinRelation(const char* name, bool temporary = false);

  int32_t GetLinkType() const override { return ENT_LINK_BINARY; }
  // 307 for a third branch.
  void AddBranch(ENT_BaseObject* baseObject, uint16_t relType, int32_t control, bool unregistered = false) override;
  // Makes both pair indexes (their file numbers chosen when new; 308 when a
  // number is taken by a field or another relation of the same table) and
  // creates their files when neither exists.
  void Open();

  // False, with nothing stored, for a pair that a "one" branch refuses, a
  // pair already held, or a RecID that is not a live record.
  bool AddLink(uint32_t a, uint32_t b) override;
  // Removes the pair when it is held.
  void RemoveLink(uint32_t a, uint32_t b) override;
  // The partners of the record of a branch's base object (searched from the
  // first branch on that base object; for a base object linked with itself
  // `secondSide` asks for the second branch): a new array set; none for 0.
  KNL_ArraySet* FindLinked(ENT_BaseObject* baseObject, uint32_t recID, bool secondSide);
  KNL_ArraySet* FindLinked(ENT_BaseObject* baseObject, uint32_t recID) override {
    return FindLinked(baseObject, recID, false);
  }
  // Every partner record that the branch's index holds, as a bit set sized
  // by the other base object's MaxRecID.
  KNL_BitSet* FindLinkedSet(ENT_BaseObject* baseObject, bool secondSide);
  KNL_BitSet* FindLinkedSet(ENT_BaseObject* baseObject) override { return FindLinkedSet(baseObject, false); }

  // A record whose branch has control 2 may not go while it has partners.
  bool CanDelete(ENT_BaseObject* baseObject) override;
  // Every branch on the base object loses the record's pairs in both
  // indexes; with control 1 the partners are deleted too (queued with the
  // deletion cascade).
  void OnDeleteRecord(ENT_BaseObject* baseObject, uint32_t recID, int32_t control) override;
  // Every record goes: control 2 refuses while a branch on it holds pairs.
  bool CanDeleteAll(ENT_BaseObject* baseObject) override;
  // Every pair goes (each involves a record of the base object); with
  // control 1 the partners are deleted first.
  void OnDeleteAllRecords(ENT_BaseObject* baseObject, int32_t control) override;

  bool IsEmpty() override;
  void DeleteFiles() override;
  // Every pair (first branch's record, second branch's record).
  std::vector<std::pair<uint32_t, uint32_t>> GetPairs() { return Pairs(1); }
  // The pair indexes are made again, under their base objects' ciphers of
  // now, holding the pairs given (after a change of keys).
  void Refill(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);
  // The pair index objects are made again under their base objects' ciphers
  // of now; the files stay as they are (a key given after opening).
  void TakeKeys();
  // The old structure stream after the type and name: the branch count,
  // then each branch's base object name, RelType and deletion control (308
  // for a base object that is not there).
  void WriteStream(KNL_File* stream);
  void ReadStream(KNL_File* stream);
  // With pairs held, the opposite index is made again with the new
  // uniqueness and filled from the other index; a pair that the new "one"
  // would refuse leaves everything as it was (false).
  void SetRelType(uint32_t n, uint16_t relType) override;

  // Some branch other than `except` of a relation of the database names its
  // pair file of the table's files by the number.
  static bool PairFileUses(ENT_DataBase* database, const ENT_ObjectTable* table, uint32_t number,
                           const ENT_RelationBranch* except = nullptr);

 private:
  KNL_SecondaryIndex* MakeIndex(ENT_RelationBranch& branch, bool unique);
  // The unused number from the top of the range for the branch's table.
  uint16_t ChooseFileNumber(const ENT_RelationBranch& branch, uint16_t except) const;
  bool NumberTaken(const ENT_RelationBranch& branch, uint16_t number) const;
  // Every (key, partner) pair of the index of branch n.
  std::vector<std::pair<uint32_t, uint32_t>> Pairs(uint32_t n);
  void RemovePairsOf(uint32_t n, uint32_t recID, std::vector<uint32_t>* partners);
  void ClearIndexes();
  // 326 while a branch's base object waits for its own key: its pair index
  // would read as noise, and a read taken for damage would remove it.
  void CheckKeys() const;
};

// The pairs of the binary relations among the links, read under the keys of
// now, so that they can be written again under the keys that follow.
class ENT_KeptPairs {
 public:
  explicit ENT_KeptPairs(const KNL_Array<ENT_Link*>& links);
  // Every relation kept gets its pairs again under its branches' ciphers.
  void Refill();

 private:
  std::vector<std::pair<ENT_BinRelation*, std::vector<std::pair<uint32_t, uint32_t>>>> relations_;
};

// Value relations, made for joins and never stored: records of two base
// objects are linked when the values of each field pair are equal (a key
// field of one, a foreign-key field of the other). They allow every
// deletion and change nothing when records go.
class ENT_RdbRelationMult : public ENT_Relation {
 public:
  explicit ENT_RdbRelationMult(const char* name);

  int32_t GetLinkType() const override { return ENT_LINK_VALUE; }
  // A pair of fields of the two base objects; the first pair makes the two
  // branches (RelType 1 for a unique field, else 0; control 0).
  void AddFieldPair(ENT_BaseObject* keyOwner, KNL_BaseField* key, ENT_BaseObject* foreignOwner,
                    KNL_BaseField* foreignKey);
  uint32_t GetPairCount() const { return static_cast<uint32_t>(pairs_.size()); }

  bool CanDelete(ENT_BaseObject* baseObject) override { return true; }
  void OnDeleteRecord(ENT_BaseObject* baseObject, uint32_t recID, int32_t control) override {}
  void OnDeleteAllRecords(ENT_BaseObject* baseObject, int32_t control) override {}
  uint32_t SaveToSysItems() override { return 0; }
  // The other side's records whose fields equal the record's, pair by pair
  // (the value carried by the other field's own conversion), intersected;
  // none for RecID 0.
  KNL_ArraySet* FindLinked(ENT_BaseObject* baseObject, uint32_t recID) override;
  // For each field pair: the field of the base object's side is cached
  // whole, the other side's field is indexed (when it was not) and its index
  // built and kept open until EndScan.
  void BeginScan(ENT_BaseObject* baseObject) override;
  void EndScan() override;
  ~ENT_RdbRelationMult() override;

 private:
  struct FieldPair {
    KNL_BaseField* key;
    KNL_BaseField* foreignKey;
  };
  std::vector<FieldPair> pairs_;
  std::vector<KNL_File*> scanWindows_;
  std::vector<KNL_SecondaryIndex*> scanIndexes_;
};

// A value relation of one field pair.
class ENT_RdbRelation : public ENT_RdbRelationMult {
 public:
  ENT_RdbRelation(const char* name, ENT_BaseObject* keyOwner, KNL_BaseField* key, ENT_BaseObject* foreignOwner,
                  KNL_BaseField* foreignKey);
};

// Deletion cascades: records to be deleted because a deleted record took
// them with it (control 1) are queued, not deleted in a nested call, and the
// outermost deletion deletes them one after another, each record once. So a
// cycle of links ends and a long chain needs no deep stack.
class ENT_DeletionCascade {
 public:
  // The first scope made is the one that deletes the queue (Drain).
  ENT_DeletionCascade();
  ~ENT_DeletionCascade();
  ENT_DeletionCascade(const ENT_DeletionCascade&) = delete;
  ENT_DeletionCascade& operator=(const ENT_DeletionCascade&) = delete;

  // Queues the record unless queued before in this cascade.
  static void Queue(ENT_BaseObject* baseObject, uint32_t recID);
  // Marks a record that is being deleted now.
  static void Visit(ENT_BaseObject* baseObject, uint32_t recID);
  // The outermost scope deletes the queued records that are still live.
  void Drain();

 private:
  bool outermost_;
};
