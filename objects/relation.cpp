/*
 * Keeps links between records of two base objects and tells which records belong together. A
 * binary relation stores each pair twice, once in the secondary index under either branch, so both
 * must change together; a value relation stores nothing and compares field values on demand. Open
 * has to give the branches their numbers and indexes before pairs can be added or removed.
 * Deleting a record takes its pairs away and, where a branch cascades, puts the partners on a
 * per-thread queue that the outermost deletion scope empties. Branch numbers in the methods count
 * from 1, while branches_ counts from 0.
 */
#include "objects/relation.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <utility>

#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/index/index.h"
#include "kernel/storage/file.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/objecttable.h"
#include "objects/sysitems.h"

namespace {

// Property ids of a branch's item.
constexpr int32_t kBranchName = -500;
constexpr int32_t kBranchRelType = -501;
constexpr int32_t kBranchDeletionControl = -502;
constexpr int32_t kBranchIndexNumber = -504;

// The numbers of a relation stored without numbers of its own.
constexpr uint16_t kFirstClassicNumber = 12;
constexpr uint16_t kSecondClassicNumber = 21;

// Text without leading digits gives 0, so an empty property reads as 0.
int32_t ParseInt(const KNL_String& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// Null means there is nothing to write to: no database, a closed one or a read-only one. Callers
// then skip the catalogue quietly.
ENT_SysItem* WritableItems(ENT_DataBase* database) {
  if (!database || !database->IsOpen() || database->IsReadOnly()) return nullptr;
  return database->GetSysItem();
}

// Points the key field's value at a RecID for the scope.
class KeyValue {
 public:
  // The index calls take only the partner's RecID and get the key through the field, so the field
  // must point at the key during each call. The destructor puts the old pointer back, also when an
  // index call throws.
  KeyValue(KNL_BaseField* field, uint32_t key) : field_(field), saved_(field->GetValuePointer()), key_(key) {
    field_->SetValuePointer(reinterpret_cast<uint8_t*>(&key_));
  }
  // A copy would leave the field pointing at the first object's key_ and restore the saved pointer
  // twice.
  KeyValue(const KeyValue&) = delete;
  KeyValue& operator=(const KeyValue&) = delete;
  ~KeyValue() { field_->SetValuePointer(saved_); }

 private:
  KNL_BaseField* field_;
  uint8_t* saved_;
  uint32_t key_;
};

// RecIDs start at 1, so 0 is never live. The range is tested before IsLive is asked about the
// RecID.
bool IsLiveRecord(ENT_BaseObject* baseObject, uint32_t recID) {
  ENT_ObjectTable* table = baseObject ? baseObject->GetMainTable() : nullptr;
  return table && recID && recID <= table->GetMaxRecID() && table->IsLive(recID);
}

// Goes on until the index reports itself closed, because one Close need not undo several Opens.
void CloseAll(KNL_SecondaryIndex* index) {
  while (index->IsOpen()) index->Close();
}

}  // namespace

// ================================================================ ENT_Relation

ENT_Relation::ENT_Relation(const char* name, bool temporary) : ENT_Link(temporary), name_(name ? name : "") {}

// Frees the index objects and leaves their files alone; Drop is what deletes files. A base object
// that went first has already been cleared by OnBaseObjectGone, so RemoveLink is not called on it.
ENT_Relation::~ENT_Relation() {
  for (ENT_RelationBranch& branch : branches_) {
    if (branch.index) CloseAll(branch.index);
    delete branch.index;
    branch.index = nullptr;
    if (branch.baseObject) branch.baseObject->RemoveLink(this);
  }
}

ENT_BaseObject* ENT_Relation::GetBranchBaseObject(uint32_t n) const {
  return n >= 1 && n <= branches_.size() ? branches_[n - 1].baseObject : nullptr;
}

// Either output may be null. A branch number out of range gives 0 for both.
void ENT_Relation::GetBranchInfo(uint32_t n, uint16_t* relType, int32_t* control) const {
  const bool inside = n >= 1 && n <= branches_.size();
  if (relType) *relType = inside ? branches_[n - 1].relType : 0;
  if (control) *control = inside ? branches_[n - 1].control : 0;
}

// The pointer leads into branches_, so a later AddBranch can invalidate it.
ENT_RelationBranch* ENT_Relation::GetBranch(uint32_t n) {
  return n >= 1 && n <= branches_.size() ? &branches_[n - 1] : nullptr;
}

void ENT_Relation::OnBaseObjectGone(ENT_BaseObject* baseObject) {
  // The key fields go with the base object's tables: so do the index
  // objects that use them (their files stay).
  for (ENT_RelationBranch& branch : branches_) {
    // The loop does not stop at the first match: a self-relation has the same base object in both
    // branches.
    if (branch.baseObject != baseObject) continue;
    if (branch.index) CloseAll(branch.index);
    delete branch.index;
    branch.index = nullptr;
    branch.keyField = nullptr;
    branch.baseObject = nullptr;
  }
}

// The key field is the RecID field of the main table, which is why a base object without a main
// table is refused.
void ENT_Relation::AddBranch(ENT_BaseObject* baseObject, uint16_t relType, int32_t control, bool unregistered) {
  if (!baseObject || !baseObject->GetMainTable()) ThrowError(KNL_ERR_ASSERT_NULL);
  ENT_RelationBranch branch;
  branch.baseObject = baseObject;
  branch.keyField = baseObject->GetMainTable()->GetRecIDField();
  branch.relType = relType;
  branch.control = control;
  branches_.push_back(branch);
  // A temporary relation, or a branch added as unregistered, is not entered among the base
  // object's links.
  if (!unregistered && !temporary_) baseObject->AddLink(this);
}

void ENT_Relation::SetBranchInfo(uint32_t n, uint16_t relType, int32_t control) {
  ENT_RelationBranch* branch = GetBranch(n);
  if (!branch) return;
  if (branch->relType != relType) SetRelType(n, relType);
  branch->control = control;
}

void ENT_Relation::SetRelType(uint32_t n, uint16_t relType) {
  if (ENT_RelationBranch* branch = GetBranch(n)) branch->relType = relType;
}

// Refuses while pairs are left. It ends by deleting the relation itself, so the relation must have
// been made with new and the caller must not use the pointer afterwards.
void ENT_Relation::Drop() {
  if (!IsEmpty()) ThrowError(ENT_ERR_RELATION_NOT_EMPTY);
  DeleteFiles();
  ENT_SysItem* items = WritableItems(database_);
  if (items && item_) {
    items->DeleteItemRecord(item_);
    database_->FlushSysItems();
  }
  item_ = 0;
  delete this;
}

// The branch records are replaced, not updated: the old ones under this item are deleted and one
// is added per branch, in branch order. Without a writable catalogue, or when the base class
// returns 0, the branches are not written.
uint32_t ENT_Relation::SaveToSysItems() {
  ENT_SysItem* items = WritableItems(database_);
  // The catalogue of an older database learns the branch's index number.
  if (items && !items->GetDescription()->FindKind(kBranchIndexNumber)) items->GetDescription()->Update();
  const uint32_t item = ENT_Link::SaveToSysItems();
  if (!items || !item) return item;
  std::unique_ptr<KNL_BitSet> old(items->FindItems(item, ENT_KIND_LINK_BRANCH));
  if (old) {
    for (uint32_t branchItem : ENT_Members(*old)) items->DeleteItemRecord(branchItem);
  }
  for (const ENT_RelationBranch& branch : branches_) {
    const uint32_t branchItem = items->AddItem(item, ENT_KIND_LINK_BRANCH);
    // The base object is stored by name, and LoadFromSysItems looks it up by that name.
    items->SetProperty(branchItem, kBranchName, branch.baseObject ? branch.baseObject->GetName().c_str() : "");
    items->SetPropertyInt(branchItem, kBranchRelType, branch.relType);
    items->SetPropertyInt(branchItem, kBranchDeletionControl, branch.control);
    if (branch.fileNumber) items->SetPropertyInt(branchItem, kBranchIndexNumber, branch.fileNumber);
  }
  return item;
}

// Throws when a branch names a base object that the database does not have. Base objects must
// therefore be loaded before their relations.
void ENT_Relation::LoadFromSysItems() {
  ENT_SysItem* items = database_ ? database_->GetSysItem() : nullptr;
  if (!items || !item_) return;
  std::unique_ptr<KNL_BitSet> found(items->FindItems(item_, ENT_KIND_LINK_BRANCH));
  if (!found) return;
  const bool numbered = items->GetDescription()->FindKind(kBranchIndexNumber) != 0;
  for (uint32_t branchItem : ENT_Members(*found)) {
    KNL_String name = items->GetProperty(branchItem, kBranchName);
    ENT_BaseObject* baseObject = database_->FindBaseObject(name.c_str());
    if (!baseObject) ThrowError(KNL_ERR_ASSERT_NULL);
    const auto relType = static_cast<uint16_t>(ParseInt(items->GetProperty(branchItem, kBranchRelType)));
    const int32_t control = ParseInt(items->GetProperty(branchItem, kBranchDeletionControl));
    AddBranch(baseObject, relType, control);
    const int32_t number = numbered ? ParseInt(items->GetProperty(branchItem, kBranchIndexNumber)) : 0;
    // AddBranch has already run, so a size of 1 means this is the first branch. A stored number of
    // 300 is kept; 0 or 70000 lies outside 1 to 65535 and gives way to 12 for the first branch or
    // 21 for the second.
    const uint16_t classic = branches_.size() == 1 ? kFirstClassicNumber : kSecondClassicNumber;
    branches_.back().fileNumber = number > 0 && number <= 0xFFFF ? static_cast<uint16_t>(number) : classic;
  }
}

// ================================================================ ENT_BinRelation

ENT_BinRelation::ENT_BinRelation(const char* name, bool temporary) : ENT_Relation(name, temporary) {}

void ENT_BinRelation::AddBranch(ENT_BaseObject* baseObject, uint16_t relType, int32_t control, bool unregistered) {
  if (branches_.size() >= 2) ThrowError(KNL_ERR_ASSERT);
  ENT_Relation::AddBranch(baseObject, relType, control, unregistered);
}

// The branch must be the element of branches_ itself, since it is left out of the search by
// address; with a copy, its own number would count as taken. For a table of 12 fields the numbers
// 1 to 12 are taken at once.
bool ENT_BinRelation::NumberTaken(const ENT_RelationBranch& branch, uint16_t number) const {
  ENT_ObjectTable* table = branch.baseObject->GetMainTable();
  // Field indexes are named by the fields' positions.
  if (number <= table->GetFieldCount()) return true;
  return PairFileUses(database_, table, number, &branch);
}

// Numbers clash only within one table, compared by file ID. The other branch of the same relation
// is checked too, so the two sides of a self-relation on one table need different numbers.
bool ENT_BinRelation::PairFileUses(ENT_DataBase* database, const ENT_ObjectTable* table, uint32_t number,
                                   const ENT_RelationBranch* except) {
  if (!database || !table) return false;
  for (uint32_t i = 1; i <= database->GetLinkCount(); ++i) {
    auto* other = dynamic_cast<ENT_BinRelation*>(database->GetLink(i));
    if (!other) continue;
    for (const ENT_RelationBranch& theirs : other->branches_) {
      if (&theirs == except || !theirs.baseObject || !theirs.fileNumber) continue;
      if (theirs.fileNumber == number && theirs.baseObject->GetMainTable()->GetFileID() == table->GetFileID()) {
        return true;
      }
    }
  }
  return false;
}

// Counts down from 65535, away from the field indexes at the low end. Passing 0 as except rules
// out nothing, because 0 is never a candidate. Throws when no number is free.
uint16_t ENT_BinRelation::ChooseFileNumber(const ENT_RelationBranch& branch, uint16_t except) const {
  for (uint32_t number = 0xFFFF; number > 0; --number) {
    const auto candidate = static_cast<uint16_t>(number);
    if (candidate != except && !NumberTaken(branch, candidate)) return candidate;
  }
  ThrowError(KNL_ERR_ASSERT_NULL);
}

// Makes only the index object; the caller decides whether to create or delete its file. The branch
// must already have its file number, and the database must be open.
KNL_SecondaryIndex* ENT_BinRelation::MakeIndex(ENT_RelationBranch& branch, bool unique) {
  ENT_DataBase* database = branch.baseObject->GetDataBase();
  KNL_DataFile* host = database && database->IsOpen() ? database->GetIndexFile(!database->IsReadOnly()) : nullptr;
  if (!host) ThrowError(KNL_ERR_ASSERT_NULL);
  KNL_SecondaryIndex* index = nullptr;
  if (unique) index = new KNL_SXUnique(host, branch.keyField, branch.fileNumber);
  else index = new KNL_SXNotUnique(host, branch.keyField, branch.fileNumber);
  // The ciphers are set once, here. An index made before the base object got its key has to be
  // made again, which TakeKeys does.
  KNL_EncryptionPtr encryptor = branch.baseObject->GetDataEncryptor();
  KNL_EncryptionPtr decryptor = branch.baseObject->GetDataDecryptor();
  if (encryptor) index->SetCipher(encryptor, KNL_Encryption::kEncrypt);
  if (decryptor) index->SetCipher(decryptor, KNL_Encryption::kDecrypt);
  return index;
}

// Both base objects are checked before any number is given out, so a failed check leaves the
// branches as they were.
void ENT_BinRelation::Open() {
  if (branches_.size() != 2) ThrowError(KNL_ERR_ASSERT);
  for (ENT_RelationBranch& branch : branches_) {
    if (!branch.baseObject) ThrowError(KNL_ERR_ASSERT_NULL);
  }
  bool chosen = false;
  for (ENT_RelationBranch& branch : branches_) {
    if (branch.fileNumber) {
      // A number that was loaded is not replaced when something else uses it: Open throws, because
      // the pairs lie in the file under that number.
      if (NumberTaken(branch, branch.fileNumber)) ThrowError(KNL_ERR_ASSERT_NULL);
      continue;
    }
    branch.fileNumber = ChooseFileNumber(branch, 0);
    chosen = true;
  }
  for (uint32_t n = 0; n < 2; ++n) {
    ENT_RelationBranch& branch = branches_[n];
    if (branch.index) continue;
    // The index under a branch holds partners of the other branch: unique
    // when the other branch is "one".
    branch.index = MakeIndex(branch, branches_[1 - n].relType == 1);
  }
  // Files are created only when neither exists, so pairs already stored on one side are not
  // replaced by an empty index.
  if (!branches_[0].index->Exists() && !branches_[1].index->Exists()) {
    branches_[0].index->Create();
    branches_[1].index->Create();
  }
  // A number chosen here must reach the catalogue, or the next load would look for the pairs under
  // another number.
  if (chosen && item_) SaveToSysItems();
}

// Lists pairs as (record of branch n, partner), in rising order of the first. If record 3 of
// branch 1 is linked to 5 and 8, Pairs(1) holds (3,5) and (3,8). The caller must pass 1 or 2, as n
// is not checked.
std::vector<std::pair<uint32_t, uint32_t>> ENT_BinRelation::Pairs(uint32_t n) {
  CheckKeys();
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  ENT_RelationBranch& branch = branches_[n - 1];
  if (!branch.index || !branch.index->Exists() || branch.index->IsEmpty()) return pairs;
  const uint32_t keys = branch.baseObject->GetMainTable()->GetMaxRecID();
  for (uint32_t key = 1; key <= keys; ++key) {
    KeyValue value(branch.keyField, key);
    uint32_t count = 0;
    if (!branch.index->GetValueCount(&count) || count == 0) continue;
    // A range whose two ends are the same key yields the partners of that key alone.
    std::unique_ptr<KNL_ArraySet> partners(branch.index->FindRangeAsArraySet(true, &key, &key, true));
    for (uint32_t i = 1; i <= partners->Count(); ++i) pairs.emplace_back(key, partners->GetAt(i));
  }
  return pairs;
}

// RecID 0 gives null, while a missing branch or index gives an empty set. The caller owns the set.
KNL_ArraySet* ENT_BinRelation::FindLinked(ENT_BaseObject* baseObject, uint32_t recID, bool secondSide) {
  CheckKeys();
  if (!recID) return nullptr;
  uint32_t n = FindBranch(baseObject);
  // The search goes on after the first match, so it finds a branch only in a self-relation, where
  // it reads the links from the other side.
  if (secondSide && n) n = FindBranch(baseObject, n + 1);
  ENT_RelationBranch* branch = GetBranch(n);
  if (!branch || !branch->index) return new KNL_ArraySet(0);
  KeyValue value(branch->keyField, recID);
  return branch->index->FindRangeAsArraySet(true, &recID, &recID, true);
}

KNL_BitSet* ENT_BinRelation::FindLinkedSet(ENT_BaseObject* baseObject, bool secondSide) {
  CheckKeys();
  uint32_t n = FindBranch(baseObject);
  if (secondSide && n) n = FindBranch(baseObject, n + 1);
  ENT_RelationBranch* branch = GetBranch(n);
  if (!branch || !branch->index) return nullptr;
  // 2 - n is the zero-based place of the opposite branch: 1 for n = 1 and 0 for n = 2.
  ENT_BaseObject* other = branches_[2 - n].baseObject;
  const uint32_t bits = other && other->GetMainTable() ? other->GetMainTable()->GetMaxRecID() : 0;
  auto* set = new KNL_BitSet(bits);
  // Frees the set if Pairs throws.
  std::unique_ptr<KNL_BitSet> guard(set);
  for (const auto& pair : Pairs(n)) {
    // A partner beyond the other table's highest RecID does not fit the set and is left out. A
    // partner linked to several records is included once.
    if (pair.second <= bits) set->Include(pair.second);
  }
  return guard.release();
}

// Returns false for a record that is not live, for a "one" side already occupied and for a pair
// already held. All tests come before the first insert, so a refusal changes neither index.
bool ENT_BinRelation::AddLink(uint32_t a, uint32_t b) {
  CheckKeys();
  if (branches_.size() != 2 || !branches_[0].index || !branches_[1].index) return false;
  if (!IsLiveRecord(branches_[0].baseObject, a) || !IsLiveRecord(branches_[1].baseObject, b)) return false;
  ENT_RelationBranch& first = branches_[0];
  ENT_RelationBranch& second = branches_[1];
  std::unique_ptr<KNL_ArraySet> ofA;
  {
    // The block ends before the next KeyValue starts, because in a self-relation both branches
    // share one key field.
    KeyValue value(first.keyField, a);
    ofA.reset(first.index->FindRangeAsArraySet(true, &a, &a, true));
  }
  std::unique_ptr<KNL_ArraySet> ofB;
  {
    KeyValue value(second.keyField, b);
    ofB.reset(second.index->FindRangeAsArraySet(true, &b, &b, true));
  }
  // When the first branch is "one", b may have a single partner there. If 3 is linked to 7,
  // AddLink(4, 7) finds 3 in ofB and is refused.
  if (first.relType == 1 && ofB->Count() > 0) return false;
  if (second.relType == 1 && ofA->Count() > 0) return false;
  for (uint32_t i = 1; i <= ofA->Count(); ++i) {
    if (ofA->GetAt(i) == b) return false;
  }
  {
    KeyValue value(first.keyField, a);
    first.index->InsertKey(b);
  }
  {
    KeyValue value(second.keyField, b);
    second.index->InsertKey(a);
  }
  return true;
}

void ENT_BinRelation::RemoveLink(uint32_t a, uint32_t b) {
  CheckKeys();
  if (branches_.size() != 2 || !branches_[0].index || !branches_[1].index) return;
  std::unique_ptr<KNL_ArraySet> ofA;
  {
    KeyValue value(branches_[0].keyField, a);
    ofA.reset(branches_[0].index->FindRangeAsArraySet(true, &a, &a, true));
  }
  bool held = false;
  for (uint32_t i = 1; i <= ofA->Count(); ++i) held = held || ofA->GetAt(i) == b;
  // The pair is looked up first, so RemoveKey runs only for a pair that is held, and an unknown
  // pair changes nothing.
  if (!held) return;
  {
    KeyValue value(branches_[0].keyField, a);
    branches_[0].index->RemoveKey(b);
  }
  KeyValue value(branches_[1].keyField, b);
  branches_[1].index->RemoveKey(a);
}

// The partners are read into a set of their own first, so removing keys does not disturb the loop.
// Each pair goes from both indexes. The partners list is optional.
void ENT_BinRelation::RemovePairsOf(uint32_t n, uint32_t recID, std::vector<uint32_t>* partners) {
  ENT_RelationBranch& branch = branches_[n - 1];
  ENT_RelationBranch& other = branches_[2 - n];
  if (!branch.index || !other.index) return;
  std::unique_ptr<KNL_ArraySet> found;
  {
    KeyValue value(branch.keyField, recID);
    found.reset(branch.index->FindRangeAsArraySet(true, &recID, &recID, true));
  }
  for (uint32_t i = 1; i <= found->Count(); ++i) {
    const uint32_t partner = found->GetAt(i);
    {
      KeyValue value(branch.keyField, recID);
      branch.index->RemoveKey(partner);
    }
    KeyValue value(other.keyField, partner);
    other.index->RemoveKey(recID);
    if (partners) partners->push_back(partner);
  }
}

bool ENT_BinRelation::CanDelete(ENT_BaseObject* baseObject) {
  CheckKeys();
  if (!baseObject || !baseObject->GetMainTable()) return true;
  // The record tested is the main table's current one, so the caller must go to it first.
  const uint32_t recID = baseObject->GetMainTable()->GetCurrentRecID();
  for (uint32_t n = 1; n <= branches_.size(); ++n) {
    if (branches_[n - 1].baseObject != baseObject || branches_[n - 1].control != ENT_DELETE_REFUSES) continue;
    std::unique_ptr<KNL_ArraySet> partners;
    {
      ENT_RelationBranch& branch = branches_[n - 1];
      if (!branch.index) continue;
      KeyValue value(branch.keyField, recID);
      partners.reset(branch.index->FindRangeAsArraySet(true, &recID, &recID, true));
    }
    if (partners->Count() > 0) return false;
  }
  return true;
}

// The pairs go before the partners are queued, so a partner deleted later no longer finds a link
// back to this record. Nothing is deleted here; the partners wait for ENT_DeletionCascade::Drain.
void ENT_BinRelation::OnDeleteRecord(ENT_BaseObject* baseObject, uint32_t recID, int32_t control) {
  CheckKeys();
  for (uint32_t n = 1; n <= branches_.size(); ++n) {
    if (branches_[n - 1].baseObject != baseObject) continue;
    std::vector<uint32_t> partners;
    RemovePairsOf(n, recID, &partners);
    // Each branch's own control: on a self-relation the second branch has
    // its own.
    if (branches_[n - 1].control != ENT_DELETE_CASCADES) continue;
    ENT_BaseObject* other = branches_[2 - n].baseObject;
    for (uint32_t partner : partners) ENT_DeletionCascade::Queue(other, partner);
  }
}

// One pair is enough to refuse, whichever record it belongs to, because all records are to go.
bool ENT_BinRelation::CanDeleteAll(ENT_BaseObject* baseObject) {
  CheckKeys();
  for (const ENT_RelationBranch& branch : branches_) {
    if (branch.baseObject == baseObject && branch.control == ENT_DELETE_REFUSES && !IsEmpty()) return false;
  }
  return true;
}

void ENT_BinRelation::OnDeleteAllRecords(ENT_BaseObject* baseObject, int32_t control) {
  if (IsEmpty()) return;
  for (uint32_t n = 1; n <= branches_.size(); ++n) {
    const ENT_RelationBranch& branch = branches_[n - 1];
    ENT_BaseObject* other = branches_[2 - n].baseObject;
    // In a self-relation the partners are records of the same base object, which are all going
    // anyway, so clearing the indexes is enough.
    if (branch.baseObject != baseObject || branch.control != ENT_DELETE_CASCADES || other == baseObject) continue;
    // The order matters: the partners are read while the indexes still hold them, and the indexes
    // are cleared before DeleteRecords, so those deletions meet no pairs here.
    std::unique_ptr<KNL_BitSet> partners(FindLinkedSet(baseObject, n == 2 && other == baseObject));
    ClearIndexes();
    if (partners && !partners->IsEmpty()) other->DeleteRecords(partners.get());
    return;
  }
  ClearIndexes();
}

void ENT_BinRelation::ClearIndexes() {
  for (ENT_RelationBranch& branch : branches_) {
    if (!branch.index) continue;
    CloseAll(branch.index);
    if (branch.index->Exists()) branch.index->Delete();
    branch.index->Create();
  }
}

// The first index answers for both, since each pair stands in both. A relation whose first index
// is not made or has no file counts as empty.
bool ENT_BinRelation::IsEmpty() {
  CheckKeys();
  if (branches_.empty() || !branches_[0].index || !branches_[0].index->Exists()) return true;
  return branches_[0].index->GetKeyCount() == 0 && branches_[0].index->IsEmpty();
}

void ENT_BinRelation::DeleteFiles() {
  for (ENT_RelationBranch& branch : branches_) {
    if (!branch.index) continue;
    CloseAll(branch.index);
    if (branch.index->Exists()) branch.index->Delete();
  }
}

// Each pair is (record of the first branch, record of the second). Both indexes are built anew
// under their present numbers and with the base objects' present ciphers. The pairs are inserted
// without the tests AddLink makes.
void ENT_BinRelation::Refill(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  if (branches_.size() != 2) return;
  for (uint32_t n = 0; n < 2; ++n) {
    ENT_RelationBranch& branch = branches_[n];
    if (!branch.baseObject) return;
    if (branch.index) {
      CloseAll(branch.index);
      if (branch.index->Exists()) branch.index->Delete();
      delete branch.index;
      branch.index = nullptr;
    }
    branch.index = MakeIndex(branch, branches_[1 - n].relType == 1);
    branch.index->Create();
  }
  for (const auto& [a, b] : pairs) {
    {
      KeyValue value(branches_[0].keyField, a);
      branches_[0].index->InsertKey(b);
    }
    KeyValue value(branches_[1].keyField, b);
    branches_[1].index->InsertKey(a);
  }
}

// Replaces the index objects so that they take up the base objects' current ciphers; the files and
// their pairs stay.
void ENT_BinRelation::TakeKeys() {
  for (uint32_t n = 0; n < branches_.size(); ++n) {
    ENT_RelationBranch& branch = branches_[n];
    if (!branch.index || !branch.baseObject) continue;
    CloseAll(branch.index);
    delete branch.index;
    // Cleared before MakeIndex, which can throw; otherwise the destructor would delete the old
    // index again.
    branch.index = nullptr;
    branch.index = MakeIndex(branch, branches_[1 - n].relType == 1);
  }
}

// Methods that read or change pairs call this first, so an index is not used while a base object
// still waits for its key.
void ENT_BinRelation::CheckKeys() const {
  for (const ENT_RelationBranch& branch : branches_) {
    if (branch.baseObject && branch.baseObject->AwaitsKey()) ThrowError(KNL_ERR_WRONG_KEY);
  }
}

ENT_KeptPairs::ENT_KeptPairs(const KNL_Array<ENT_Link*>& links) {
  for (ENT_Link* link : links) {
    auto* relation = dynamic_cast<ENT_BinRelation*>(link);
    if (!relation) continue;
    bool kept = false;
    // The same relation can be listed more than once, such as when links are gathered from both
    // its base objects. It is kept once, so Refill rebuilds it once.
    for (const auto& entry : relations_) kept = kept || entry.first == relation;
    if (!kept) relations_.emplace_back(relation, relation->GetPairs());
  }
}

// The relations are held by plain pointer and must still exist at this point.
void ENT_KeptPairs::Refill() {
  for (auto& [relation, pairs] : relations_) relation->Refill(pairs);
}

void ENT_BinRelation::WriteStream(KNL_File* stream) {
  const uint8_t type = ENT_LINK_BINARY;
  stream->Write(&type, 1);
  stream->WriteString(name_.c_str());
  ENT_StreamWrite16(stream, static_cast<uint16_t>(branches_.size()));
  for (const ENT_RelationBranch& branch : branches_) {
    stream->WriteString(branch.baseObject ? branch.baseObject->GetName().c_str() : "");
    ENT_StreamWrite16(stream, branch.relType);
    ENT_StreamWrite16(stream, static_cast<uint16_t>(branch.control));
  }
}

// Starts at the branch count: the type byte and the name that WriteStream puts first must already
// have been read.
void ENT_BinRelation::ReadStream(KNL_File* stream) {
  const uint16_t count = ENT_StreamRead16(stream);
  if (count != 2) ThrowError(KNL_ERR_READ_DOMAIN);
  for (uint16_t i = 0; i < count; ++i) {
    KNL_String name;
    stream->ReadString(&name);
    const uint16_t relType = ENT_StreamRead16(stream);
    const uint16_t control = ENT_StreamRead16(stream);
    ENT_BaseObject* baseObject = database_ ? database_->FindBaseObject(name.c_str()) : nullptr;
    if (!baseObject) ThrowError(KNL_ERR_ASSERT_NULL);
    AddBranch(baseObject, relType, control);
    // The stream carries no index numbers, so the branches get 12 and 21.
    branches_.back().fileNumber = i == 0 ? kFirstClassicNumber : kSecondClassicNumber;
  }
}

void ENT_BinRelation::SetRelType(uint32_t n, uint16_t relType) {
  ENT_RelationBranch* branch = GetBranch(n);
  if (!branch || branches_.size() != 2) return;
  const uint16_t old = branch->relType;
  // Only the step to or from 1 changes whether the opposite index is unique. Between two other
  // values, storing the new type is enough.
  if (old != 1 && relType != 1) {
    branch->relType = relType;
    return;
  }
  ENT_RelationBranch& opposite = branches_[2 - n];
  // Without an index there is nothing to convert; Open will make it by the new type.
  if (!opposite.index) {
    branch->relType = relType;
    return;
  }
  // The pairs as the opposite index holds them: (opposite record, partner).
  std::vector<std::pair<uint32_t, uint32_t>> pairs = Pairs(3 - n);
  if (relType == 1) {
    std::set<uint32_t> keys;
    for (const auto& pair : pairs) {
      // With (7,3) and (7,4) held, the second 7 is already in the set, so the call returns with
      // the type unchanged.
      if (!keys.insert(pair.first).second) return;  // "one" would refuse a pair held
    }
  }
  // A new index under a new number; the old one goes once it is filled.
  ENT_RelationBranch fresh = opposite;
  // The number in use is excluded, so the old index stays whole while the new one is filled. If
  // filling throws, the relation still has its old index and type.
  fresh.fileNumber = ChooseFileNumber(opposite, opposite.fileNumber);
  std::unique_ptr<KNL_SecondaryIndex> index(MakeIndex(fresh, relType == 1));
  // A file left under the chosen number would bring in foreign keys, so it goes first.
  if (index->Exists()) {
    CloseAll(index.get());
    index->Delete();
  }
  index->Create();
  for (const auto& pair : pairs) {
    KeyValue value(opposite.keyField, pair.first);
    index->InsertKey(pair.second);
  }
  CloseAll(opposite.index);
  if (opposite.index->Exists()) opposite.index->Delete();
  delete opposite.index;
  opposite.index = index.release();
  opposite.fileNumber = fresh.fileNumber;
  branch->relType = relType;
  // The new number and type are saved and flushed together; otherwise the catalogue would still
  // name the file just deleted.
  if (item_) {
    SaveToSysItems();
    database_->FlushSysItems();
  }
}

// ================================================================ value relations

ENT_RdbRelationMult::ENT_RdbRelationMult(const char* name) : ENT_Relation(name, true) {}

// The first pair sets both branches, with type 1 for a unique field and 0 for others. Later pairs
// only add a condition, and their owners are not compared with the branches, so callers must pass
// the same two.
void ENT_RdbRelationMult::AddFieldPair(ENT_BaseObject* keyOwner, KNL_BaseField* key, ENT_BaseObject* foreignOwner,
                                       KNL_BaseField* foreignKey) {
  if (!keyOwner || !key || !foreignOwner || !foreignKey) ThrowError(KNL_ERR_ASSERT_NULL);
  if (branches_.empty()) {
    auto relTypeOf = [](KNL_BaseField* field) -> uint16_t { return field->IsUnique() ? 1 : 0; };
    AddBranch(keyOwner, relTypeOf(key), ENT_DELETE_CLEARS, true);
    AddBranch(foreignOwner, relTypeOf(foreignKey), ENT_DELETE_CLEARS, true);
  }
  pairs_.push_back({key, foreignKey});
}

// A record is linked when it matches in every field pair: matches {2,5,9} for the first and
// {5,9,11} for the second leave {5,9}. The call moves baseObject to recID and overwrites the
// values of the other side's fields.
KNL_ArraySet* ENT_RdbRelationMult::FindLinked(ENT_BaseObject* baseObject, uint32_t recID) {
  if (!recID || branches_.size() != 2) return nullptr;
  const bool fromKey = baseObject == branches_[0].baseObject;
  if (!fromKey && baseObject != branches_[1].baseObject) return nullptr;
  ENT_BaseObject* other = branches_[fromKey ? 1 : 0].baseObject;
  if (!baseObject->GoToRecord(recID)) return new KNL_ArraySet(0);
  std::unique_ptr<KNL_BitSet> result;
  for (const FieldPair& pair : pairs_) {
    KNL_BaseField* mine = fromKey ? pair.key : pair.foreignKey;
    KNL_BaseField* theirs = fromKey ? pair.foreignKey : pair.key;
    // A null field links to nothing, even if the other side holds nulls too.
    if (mine->IsNull()) return new KNL_ArraySet(0);
    theirs->CopyFrom(mine);
    std::unique_ptr<KNL_BitSet> found(theirs->FindValue(theirs->GetValuePointer()));
    if (!found) return new KNL_ArraySet(0);
    std::unique_ptr<KNL_BitSet> records(other->ToMainLevel(*found, theirs));
    result.reset(result ? KNL_BitSet::IntersectionOfSets(*result, *records) : records.release());
    if (result->IsEmpty()) break;
  }
  return result ? new KNL_ArraySet(*result) : new KNL_ArraySet(0);
}

ENT_RdbRelationMult::~ENT_RdbRelationMult() {
  try {
    EndScan();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

// Prepares for many lookups from one side: the files of its own fields get a cache hint, and the
// indexes of the fields searched stay open until EndScan. A scan still running is ended first.
void ENT_RdbRelationMult::BeginScan(ENT_BaseObject* baseObject) {
  EndScan();
  if (branches_.size() != 2) return;
  const bool fromKey = baseObject == branches_[0].baseObject;
  if (!fromKey && baseObject != branches_[1].baseObject) return;
  for (const FieldPair& pair : pairs_) {
    KNL_BaseField* mine = fromKey ? pair.key : pair.foreignKey;
    KNL_BaseField* theirs = fromKey ? pair.foreignKey : pair.key;
    if (KNL_File* file = mine->GetDataFile()) {
      file->SetCacheHint(0, file->GetLength());
      scanWindows_.push_back(file);
    }
    // EndScan does not take this flag back, so the field stays indexed after the scan.
    if (!theirs->IsIndexed()) theirs->SetFlags(KNL_FIELD_INDEXED, true);
    if (!theirs->EnsureIndexBuilt()) continue;
    if (KNL_SecondaryIndex* index = theirs->GetIndex()) {
      index->Open();
      scanIndexes_.push_back(index);
    }
  }
}

void ENT_RdbRelationMult::EndScan() {
  for (KNL_File* file : scanWindows_) file->SetCacheHint(0, 0);
  scanWindows_.clear();
  std::vector<KNL_SecondaryIndex*> indexes;
  // The list is emptied before closing starts. If a Close throws, a second EndScan, such as the
  // one in the destructor, does not close the same indexes again.
  indexes.swap(scanIndexes_);
  for (KNL_SecondaryIndex* index : indexes) index->Close();
}

ENT_RdbRelation::ENT_RdbRelation(const char* name, ENT_BaseObject* keyOwner, KNL_BaseField* key,
                                 ENT_BaseObject* foreignOwner, KNL_BaseField* foreignKey)
    : ENT_RdbRelationMult(name) {
  AddFieldPair(keyOwner, key, foreignOwner, foreignKey);
}

// ================================================================ ENT_DeletionCascade

namespace {

// depth counts the ENT_DeletionCascade objects alive on this thread. visited keeps records after
// they leave the queue, so they cannot be queued again.
struct CascadeState {
  int32_t depth = 0;
  std::deque<std::pair<ENT_BaseObject*, uint32_t>> queue;
  std::set<std::pair<ENT_BaseObject*, uint32_t>> visited;
};

CascadeState& Cascade() {
  // One state per thread, so deletions running on different threads do not mix their queues.
  static thread_local CascadeState state;
  return state;
}

}  // namespace

// The initializer runs before the body, so it still sees the old depth: 0 makes this the outermost
// scope, while a nested one sees 1 or more.
ENT_DeletionCascade::ENT_DeletionCascade() : outermost_(Cascade().depth == 0) { ++Cascade().depth; }

ENT_DeletionCascade::~ENT_DeletionCascade() {
  CascadeState& state = Cascade();
  --state.depth;
  // Runs also when an exception leaves the scope, so records still waiting do not carry over into
  // the next deletion.
  if (outermost_) {
    state.queue.clear();
    state.visited.clear();
  }
}

// Inserting into visited decides whether the record is queued, which ends cycles. If A1 was
// visited and its partner B2 leads back to A1, the second insert fails and A1 is not queued again.
void ENT_DeletionCascade::Queue(ENT_BaseObject* baseObject, uint32_t recID) {
  CascadeState& state = Cascade();
  if (!baseObject || !recID || !state.visited.insert({baseObject, recID}).second) return;
  state.queue.emplace_back(baseObject, recID);
}

// Marks a record without queueing it, for one whose deletion is already being handled.
void ENT_DeletionCascade::Visit(ENT_BaseObject* baseObject, uint32_t recID) {
  Cascade().visited.insert({baseObject, recID});
}

// Nested scopes return at once and leave their records to the outermost loop, so a long chain of
// links does not become deep recursion.
void ENT_DeletionCascade::Drain() {
  if (!outermost_) return;
  CascadeState& state = Cascade();
  while (!state.queue.empty()) {
    // The entry is copied and popped before DeleteRecord, which may add to the queue. The loop
    // goes on until those additions are done too, and a record that GoToRecord cannot reach is
    // skipped.
    auto [baseObject, recID] = state.queue.front();
    state.queue.pop_front();
    if (baseObject->GoToRecord(recID)) baseObject->DeleteRecord();
  }
}
