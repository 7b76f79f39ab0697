// Links for the tests of the object layer: a stored binary relation between
// two base objects, and ObjectPtr fields with their values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/relation.h"

namespace objecttest {

// A branch of a relation: base object, RelType (1 "one") and control.
struct BranchOf {
  ENT_BaseObject* baseObject;
  uint16_t relType;
  int32_t control;
};

// A binary relation made, opened and stored as the programming interface
// makes one.
inline ENT_BinRelation* MakeRelation(ENT_DataBase* db, const char* name, BranchOf first, BranchOf second) {
  auto* relation = new ENT_BinRelation(name);
  relation->AddBranch(first.baseObject, first.relType, first.control);
  relation->AddBranch(second.baseObject, second.relType, second.control);
  relation->Open();
  relation->SaveToSysItems();
  db->FlushSysItems();
  return relation;
}

// The database's relation of that name.
inline ENT_BinRelation* FindRelation(ENT_DataBase* db, const char* name) {
  for (uint32_t i = 1; i <= db->GetLinkCount(); ++i) {
    auto* relation = dynamic_cast<ENT_BinRelation*>(db->GetLink(i));
    if (relation && std::string(relation->GetLinkName()) == name) return relation;
  }
  return nullptr;
}

inline F_ObjectPTR* MakePointer(ENT_BaseObject* owner, const char* name, ENT_BaseObject* target, int32_t control) {
  return static_cast<F_ObjectPTR*>(
      owner->CreateField(name, KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(target), control, nullptr));
}

// A new record of the base object whose pointer field holds the RecID.
inline uint32_t AddPointing(ENT_BaseObject* owner, F_ObjectPTR* pointer, uint32_t to) {
  owner->SetBlank();
  pointer->SetValue(to);
  return owner->AddRecord();
}

// The partners of a record through the relation, ascending.
inline std::vector<uint32_t> PartnersOf(ENT_BinRelation* relation, ENT_BaseObject* side, uint32_t recID,
                                        bool secondSide = false) {
  std::unique_ptr<KNL_ArraySet> partners(relation->FindLinked(side, recID, secondSide));
  std::vector<uint32_t> out;
  if (!partners) return out;
  for (uint32_t i = 1; i <= partners->Count(); ++i) out.push_back(partners->GetAt(i));
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<uint32_t> LiveRecords(ENT_BaseObject* baseObject) {
  std::unique_ptr<KNL_BitSet> all(baseObject->GetAllRecords());
  return all ? ENT_Members(*all) : std::vector<uint32_t>{};
}

}  // namespace objecttest
