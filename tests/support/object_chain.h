// Base objects in a chain of inheritance for the tests of the object layer:
// each level has one Long field named after it, and the helpers read and
// write records through those fields.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/sysitems.h"

namespace objecttest {

inline BF_LONG* LongField(ENT_BaseObject* baseObject, const char* name) {
  return static_cast<BF_LONG*>(baseObject->FindField(name));
}

// A new record of the base object with the values of its fields in list
// order; returns its RecID.
inline uint32_t AddLongs(ENT_BaseObject* baseObject, const std::vector<int32_t>& values) {
  baseObject->SetBlank();
  for (size_t i = 0; i < values.size(); ++i) {
    static_cast<BF_LONG*>(baseObject->GetField(static_cast<uint32_t>(i + 1)))->SetValue(values[i]);
  }
  return baseObject->AddRecord();
}

// The values of the record's fields in list order; empty when the record
// cannot be reached.
inline std::vector<int32_t> ReadLongs(ENT_BaseObject* baseObject, uint32_t recID) {
  if (!baseObject->GoToRecord(recID)) return {};
  std::vector<int32_t> values;
  for (uint32_t i = 1; i <= baseObject->GetFieldCount(ENT_FIELDS_ALL); ++i) {
    values.push_back(static_cast<BF_LONG*>(baseObject->GetField(i))->GetValue());
  }
  return values;
}

// The base object's records whose field has the value, found through a
// search set (as main-table RecIDs).
inline std::vector<uint32_t> FindLongs(ENT_BaseObject* baseObject, const char* field, int32_t value) {
  ENT_SearchSet search(baseObject);
  search.GetGroup(1)->AddCondition(baseObject->FindField(field), ("=" + std::to_string(value)).c_str());
  std::unique_ptr<KNL_BitSet> found(baseObject->FindBySearchSet(&search));
  return found ? ENT_Members(*found) : std::vector<uint32_t>{};
}

}  // namespace objecttest
