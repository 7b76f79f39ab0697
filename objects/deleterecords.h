// ENT_DeleteRecords: the task that deletes a set of records of a base object
// one by one, in RecID order, with progress. Records under a shared lock of
// several holders are skipped; a caller (as a rule the sink) stops the task
// by setting state 2 or 3, and a stopped task reports neither 100 nor 200.
#pragma once

#include <cstdint>

#include "kernel/base/task.h"

class ENT_BaseObject;
class KNL_BitSet;

class ENT_DeleteRecords : public KNL_Task {
 public:
  // A null name gives "DeleteRecords". With `ownsSet` the task deletes the
  // set when it is destroyed.
  ENT_DeleteRecords(ENT_BaseObject* baseObject, KNL_BitSet* records, bool ownsSet, const char* name = nullptr);
  ~ENT_DeleteRecords() override;

  void Run() override;

 private:
  ENT_BaseObject* baseObject_;
  KNL_BitSet* records_;
  uint8_t ownsSet_;
};
