#include "objects/deleterecords.h"

#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "objects/baseobject.h"

ENT_DeleteRecords::ENT_DeleteRecords(ENT_BaseObject* baseObject, KNL_BitSet* records, bool ownsSet,
                                     const char* name)
    : KNL_Task(name ? name : "DeleteRecords"), baseObject_(baseObject), records_(records), ownsSet_(ownsSet ? 1 : 0) {}

ENT_DeleteRecords::~ENT_DeleteRecords() {
  if (ownsSet_) delete records_;
}

void ENT_DeleteRecords::Run() {
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  ENT_ObjectTable* table = baseObject_ ? baseObject_->GetMainTable() : nullptr;
  if (table && records_) {
    KNL_ProgressPass progress(this, records_->Count());
    for (uint32_t recID : ENT_Members(*records_)) {
      if (!IsRunning()) break;
      if (table->GetLockState(recID) != KNL_LOCK_SHARED_MANY && baseObject_->GoToRecord(recID)) {
        baseObject_->DeleteRecord();
      }
      progress.Next();
    }
  }
  if (IsRunning()) {
    ReportMainPhaseDone();
    ReportCompleted();
  }
  SetState(KNL_TASK_FINISHED);
}
