// Moves that leave the fields' values unread until they are asked for: each
// field then reads what an immediate load would have read, whatever runs
// between the move and the read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 23;

// "n" (Long, indexed) and "d" (Double), records 1 to 3 with n = RecID and
// d = RecID / 2.
void LongAndDouble(TableOf<>& t) {
  // The order of these calls gives n the number 0 and d the number 1, which N() and D() depend on.
  t.Add<BF_LONG>("n", KNL_FIELD_INDEXED);
  t.Add<BF_DOUBLE>("d", 0);
}

BF_LONG& N(TableOf<>& t) { return t.Field<BF_LONG>(0); }
BF_DOUBLE& D(TableOf<>& t) { return t.Field<BF_DOUBLE>(1); }

void Fill(TableOf<>& t) {
  for (int32_t i = 1; i <= 3; ++i) {
    N(t).SetValue(i);
    D(t).SetValue(i / 2.0);
    t->AddRecord(true);
  }
}

// A deferred move: the fields stand on the record with their reads pending.
bool MoveDeferred(TableOf<>& t, uint32_t recID) {
  t->SetDeferredLoads(true);
  const bool moved = t->GoToRecord(recID);
  // Turning deferral off does not complete the reads already pending. It only makes later moves in
  // the same test load at once.
  t->SetDeferredLoads(false);
  return moved;
}

// The values of the record, read eagerly.
std::pair<int32_t, double> Stored(TableOf<>& t, uint32_t recID) {
  // This moves the table and replaces the fields' values, so a test must check what the fields
  // held before calling it. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  EXPECT_TRUE(t->GoToRecord(recID));
  return {N(t).GetValue(), D(t).GetValue()};
}

}  // namespace

TEST(DeferredLoads, FieldsReadWhatTheMoveWouldHaveRead) {
  struct Case {
    const char* what;
    std::function<void(Env&, TableOf<>&)> run;
  } cases[] = {
      {"a read right after the move",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 2));
         EXPECT_TRUE(N(t).IsLoadPending());
         // The field already belongs to record 2 although its value is unread, and the pending
         // read does not count as a change.
         EXPECT_EQ(N(t).GetRecID(), 2u);
         EXPECT_FALSE(N(t).IsDirty());
         N(t).CompleteLoad();
         EXPECT_FALSE(N(t).IsLoadPending());
         EXPECT_EQ(N(t).GetValue(), 2);
       }},
      {"a write of the record through a second table object of the same file",
       [](Env& env, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 2));
         KNL_IndexedTable other(env.Db(), kID, KNL_TABLE_KIND_DATA);
         // The clone gives the second table object its own field, attached before Open(), so
         // setting 99 does not touch the field of t.
         std::unique_ptr<KNL_BaseField> n(KNL_BaseField::CloneField(&N(t), &other));
         other.Open();
         ASSERT_TRUE(other.GoToRecord(2));
         static_cast<BF_LONG*>(n.get())->SetValue(99);
         ASSERT_TRUE(other.UpdateRecord(false));
         // The pending read must yield 2, the value at the time of the move, even though the file
         // now holds 99. Only a new move sees the new value.
         N(t).CompleteLoad();
         EXPECT_EQ(N(t).GetValue(), 2);
         EXPECT_EQ(Stored(t, 2).first, 99);
       }},
      {"a setter after the move",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 3));
         N(t).SetValue(7);
         // Completing the load after a setter must not overwrite the 7 with the stored 3. The
         // other field still has its own read to do and gets 3 / 2 = 1.5.
         N(t).CompleteLoad();
         EXPECT_EQ(N(t).GetValue(), 7);
         D(t).CompleteLoad();
         EXPECT_EQ(D(t).GetValue(), 1.5);
       }},
      {"a move to no record keeps the values of the record left",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 3));
         // The move to 0 returns false and clears the RecID, but first the pending read has to be
         // settled with the value of record 3.
         EXPECT_FALSE(t->GoToRecord(0));
         EXPECT_EQ(N(t).GetRecID(), 0u);
         EXPECT_FALSE(N(t).IsLoadPending());
         EXPECT_EQ(N(t).GetValue(), 3);
       }},
      {"the table closes",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 3));
         // The pending reads have to be done before the table lets go of its file, since they
         // cannot be made up for later.
         t->Close();
         EXPECT_FALSE(D(t).IsLoadPending());
         EXPECT_EQ(D(t).GetValue(), 1.5);
       }},
      {"an update writes only the value set",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 1));
         D(t).SetValue(5.5);
         ASSERT_TRUE(t->UpdateRecord(false));
         // n was never read or set before the update, yet it must show 1 and the stored record
         // must keep it.
         EXPECT_EQ(N(t).GetValue(), 1);
         EXPECT_EQ(Stored(t, 1), std::make_pair(1, 5.5));
       }},
      {"an add copies the record moved to",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 2));
         // No field is set before the add, so the new record 4 can get 2 and 1.0 only if the
         // pending reads are completed first.
         EXPECT_EQ(t->AddRecord(true), 4u);
         EXPECT_EQ(Stored(t, 4), std::make_pair(2, 1.0));
       }},
      {"the record is deleted",
       [](Env&, TableOf<>& t) {
         ASSERT_TRUE(MoveDeferred(t, 3));
         ASSERT_TRUE(t->DeleteRecord(false));
         // Deleting the last record moves the table back to 2, and the fields must show that
         // record, not the read pending for 3.
         EXPECT_EQ(t->GetCurrentRecID(), 2u);
         EXPECT_EQ(N(t).GetValue(), 2);
       }},
      {"the field is destroyed while its read is pending",
       [](Env& env, TableOf<>& t) {
         KNL_IndexedTable other(env.Db(), kID, KNL_TABLE_KIND_DATA);
         std::unique_ptr<KNL_BaseField> d(KNL_BaseField::CloneField(&D(t), &other));
         other.Open();
         other.SetDeferredLoads(true);
         ASSERT_TRUE(other.GoToRecord(1));
         EXPECT_TRUE(d->IsLoadPending());
         d.reset();
         // The check covers pending loads of all tables. It works here because t made no deferred
         // move, so the destroyed field was the only one waiting, and it must have taken itself
         // off the list.
         EXPECT_FALSE(KNL_PendingLoadsExist());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    TableOf<> t(env, kID, LongAndDouble);
    Fill(t);
    c.run(env, t);
    // Pending loads are kept outside the table objects, so whatever a case left open is finished
    // here while its table still exists.
    KNL_CompletePendingLoads();
    EXPECT_FALSE(KNL_PendingLoadsExist());
  }
}

// A column that ends before the record fails the move itself, as a move
// that reads every field does; a tolerant move reads the value as NULL.
TEST(DeferredLoads, AColumnThatEndsBeforeTheRecordFailsAtTheMove) {
  Env env;
  { TableOf<> t(env, kID, LongAndDouble); Fill(t); }
  // The first table is already out of scope when the file is rewritten. Cutting the column of n to
  // two values leaves records 1 and 2 readable and ends it before record 3.
  env.Rewrite(env.Db()->GetDataFile(), kID, 1u << 16 | KNL_TABLE_KIND_DATA,
              [](KNL_FileStream& f) { f.SetLength(2 * sizeof(int32_t)); });
  TableOf<> t(env, kID, LongAndDouble);
  t->SetDeferredLoads(true);
  // The error comes from the move even with deferral on, so a later read cannot run into it
  // unexpectedly.
  EXPECT_EQ(ErrorCodeOf([&] { t->GoToRecord(3); }), KNL_ERR_TABLE_CORRUPTED);
  ASSERT_TRUE(t->GoToRecord(2));
  // The tolerant move reaches record 3. The missing n is settled at once as NULL with nothing
  // pending, while d, whose column is whole, still loads 1.5.
  EXPECT_TRUE(t->NextRecord(true));
  EXPECT_FALSE(N(t).IsLoadPending());
  EXPECT_TRUE(N(t).GetNullFlag());
  D(t).CompleteLoad();
  EXPECT_EQ(D(t).GetValue(), 1.5);
  t->SetDeferredLoads(false);
}
