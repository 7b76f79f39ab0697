// Record locks: every state against every request of the holder and of
// another owner, the refusals, writability, and the guards of update and
// delete.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

// Sends single lock requests to a small table and checks both the yes or no answer and the raw
// 32-bit lock entry left behind. LockTable builds the table, Enter brings record 2 into a State,
// EntryOf gives the entry that state must have, and Apply sends one Request to the same record.
// The top two bits of an entry tell the kind of lock; the rest is the owner's number, or a count
// once two owners have shared the record. Later tests use the same table for refused arguments,
// for updates and deletes of locked records, and for locks after the table is opened again.
constexpr uint32_t kID = 33;
constexpr uint32_t A = 5;  // the holder
constexpr uint32_t B = 6;  // another owner

void OneLong(TableOf<>& t) { t.Add<BF_LONG>("n", KNL_FIELD_INDEXED); }

// A table of four records.
struct LockTable {
  // The records get RecIDs 1 to 4, each holding its own RecID as value, so 0 and 5 are the nearest
  // RecIDs out of range.
  explicit LockTable(Env& env) : t(env, kID, OneLong) {
    for (int i = 1; i <= 4; ++i) {
      t.Field<BF_LONG>(0).SetValue(i);
      t->AddRecord(true);
    }
  }
  TableOf<> t;
};

// kSharedByA and kSharedByOneOfMany both have one lock outstanding, but only the first still knows
// whose it is; the second is a bare count of 1 and therefore answers requests differently.
enum class State { kFree, kSharedByA, kSharedByTwo, kSharedByOneOfMany, kExclusiveByA };

const char* Name(State s) {
  switch (s) {
    case State::kFree: return "free";
    case State::kSharedByA: return "shared by A";
    case State::kSharedByTwo: return "shared by two";
    case State::kSharedByOneOfMany: return "shared by one of many";
    case State::kExclusiveByA: return "exclusive by A";
  }
  return "";
}

// Brings record 2 into the state through the public operations (a lock of
// record 4 makes the lock file first).
void Enter(KNL_Table& table, State s) {
  // An unlock is refused while there is no lock file, so the case that unlocks a free record and
  // expects true depends on this line. Record 4 is used because records 1 and 3 must stay at 0.
  ASSERT_TRUE(table.LockRecord(4, KNL_LOCK_EXCLUSIVE, 99));
  switch (s) {
    case State::kFree:
      break;
    case State::kSharedByA:
      ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_SHARED, A));
      break;
    case State::kSharedByTwo:
      ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_SHARED, A));
      // The second owner turns the named entry into a count: 0xC0000005 becomes 0x80000002, and
      // neither owner's number is kept.
      ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_SHARED, B));
      break;
    case State::kSharedByOneOfMany:
      ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_SHARED, A));
      ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_SHARED, B));
      // Owner 77 never took a lock here. A counted entry can't check who gives back, so the count
      // just drops from 2 to 1.
      ASSERT_TRUE(table.UnlockRecord(2, 77));
      break;
    case State::kExclusiveByA:
      ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_EXCLUSIVE, A));
      break;
  }
}

// With A = 5 a sole sharer reads 0xC0000005 and an exclusive holder 0x40000005; the two counted
// states hold no owner at all.
uint32_t EntryOf(State s) {
  switch (s) {
    case State::kFree: return 0;
    case State::kSharedByA: return 0xC0000000u + A;
    case State::kSharedByTwo: return 0x80000002u;
    case State::kSharedByOneOfMany: return 0x80000001u;
    case State::kExclusiveByA: return 0x40000000u + A;
  }
  return 0;
}

enum class Request { kNone, kShared, kExclusive, kUnlock };

const char* Name(Request r) {
  switch (r) {
    case Request::kNone: return "none";
    case Request::kShared: return "shared";
    case Request::kExclusive: return "exclusive";
    case Request::kUnlock: return "unlock";
  }
  return "";
}

bool Apply(KNL_Table& table, Request r, uint32_t owner) {
  switch (r) {
    case Request::kNone: return table.LockRecord(2, KNL_LOCK_NONE, owner);
    case Request::kShared: return table.LockRecord(2, KNL_LOCK_SHARED, owner);
    case Request::kExclusive: return table.LockRecord(2, KNL_LOCK_EXCLUSIVE, owner);
    case Request::kUnlock: return table.UnlockRecord(2, owner);
  }
  return false;
}

}  // namespace

TEST(TableLockTest, EveryStateAnswersEveryRequestOfTheHolderAndOfAnotherOwner) {
  struct Case {
    State state;
    Request request;
    uint32_t owner;
    bool granted;
    // The whole entry expected afterwards; for a refused request it equals the entry before, since
    // a refusal must change nothing.
    uint32_t after;
  };
  const uint32_t free = 0, exA = 0x40000000u + A, exB = 0x40000000u + B, shA = 0xC0000000u + A,
                 shB = 0xC0000000u + B;
  // While an entry names A, sharing again by A is not counted, so one unlock frees it; in a
  // counted entry the same request adds one, 2 to 3. Only a sole named sharer can be upgraded: at
  // a count of 1 even A is refused. An exclusive holder asking for a shared lock keeps the
  // exclusive one.
  const Case cases[] = {
      {State::kFree, Request::kNone, A, true, free},
      {State::kFree, Request::kShared, A, true, shA},
      {State::kFree, Request::kShared, B, true, shB},
      {State::kFree, Request::kExclusive, A, true, exA},
      {State::kFree, Request::kExclusive, B, true, exB},
      {State::kFree, Request::kUnlock, A, true, free},

      {State::kSharedByA, Request::kNone, B, true, shA},
      {State::kSharedByA, Request::kShared, A, true, shA},
      {State::kSharedByA, Request::kShared, B, true, 0x80000002u},
      {State::kSharedByA, Request::kExclusive, A, true, exA},
      {State::kSharedByA, Request::kExclusive, B, false, shA},
      {State::kSharedByA, Request::kUnlock, A, true, free},
      {State::kSharedByA, Request::kUnlock, B, false, shA},

      {State::kSharedByTwo, Request::kNone, A, true, 0x80000002u},
      {State::kSharedByTwo, Request::kShared, A, true, 0x80000003u},
      {State::kSharedByTwo, Request::kShared, B, true, 0x80000003u},
      {State::kSharedByTwo, Request::kExclusive, A, false, 0x80000002u},
      {State::kSharedByTwo, Request::kExclusive, B, false, 0x80000002u},
      {State::kSharedByTwo, Request::kUnlock, A, true, 0x80000001u},
      {State::kSharedByTwo, Request::kUnlock, B, true, 0x80000001u},

      {State::kSharedByOneOfMany, Request::kShared, A, true, 0x80000002u},
      {State::kSharedByOneOfMany, Request::kExclusive, A, false, 0x80000001u},
      {State::kSharedByOneOfMany, Request::kUnlock, B, true, free},

      {State::kExclusiveByA, Request::kNone, B, true, exA},
      {State::kExclusiveByA, Request::kShared, A, true, exA},
      {State::kExclusiveByA, Request::kShared, B, false, exA},
      {State::kExclusiveByA, Request::kExclusive, A, true, exA},
      {State::kExclusiveByA, Request::kExclusive, B, false, exA},
      {State::kExclusiveByA, Request::kUnlock, A, true, free},
      {State::kExclusiveByA, Request::kUnlock, B, false, exA},
  };
  Env env;
  for (const Case& c : cases) {
    LockTable lt(env);
    KNL_IndexedTable& table = *lt.t;
    Enter(table, c.state);
    // A failed ASSERT inside Enter only leaves Enter, so this check is what ends the test when the
    // starting state was not reached.
    ASSERT_EQ(table.GetLockEntry(2), EntryOf(c.state)) << Name(c.state);
    const std::string where = std::string(Name(c.state)) + ", " + Name(c.request) + " by " +
                              (c.owner == A ? "A" : "B");
    EXPECT_EQ(Apply(table, c.request, c.owner), c.granted) << where;
    EXPECT_EQ(table.GetLockEntry(2), c.after) << where;
    // The neighbours are never touched.
    EXPECT_EQ(table.GetLockEntry(1), 0u) << where;
    EXPECT_EQ(table.GetLockEntry(3), 0u) << where;
  }
}

TEST(TableLockTest, LockStateAndWritabilityFollowTheEntry) {
  struct Case {
    State state;
    // The exclusive bit decides first, so a sole sharer's 0xC0000005 also reports 0x40000000. The
    // state alone can't tell one sharer from an exclusive holder; the writability columns can.
    uint32_t lockState;
    // A shared lock blocks writing even for its only holder, who must upgrade first. A caller
    // without an owner number may write only a free record.
    bool writableByA, writableByB, writableByNobody;
  } cases[] = {
      {State::kFree, 0, true, true, true},
      {State::kSharedByA, 0x40000000u, false, false, false},
      {State::kSharedByTwo, 0x80000000u, false, false, false},
      {State::kSharedByOneOfMany, 0x80000000u, false, false, false},
      {State::kExclusiveByA, 0x40000000u, true, false, false},
  };
  Env env;
  for (const Case& c : cases) {
    LockTable lt(env);
    KNL_IndexedTable& table = *lt.t;
    Enter(table, c.state);
    EXPECT_EQ(table.GetLockState(2), c.lockState) << Name(c.state);
    EXPECT_EQ(table.IsRecordWritable(2, A), c.writableByA) << Name(c.state);
    EXPECT_EQ(table.IsRecordWritable(2, B), c.writableByB) << Name(c.state);
    EXPECT_EQ(table.IsRecordWritable(2, KNL_NO_LOCK_OWNER), c.writableByNobody) << Name(c.state);
  }
}

// The count runs 2, 1, 0 whoever unlocks, and the last step clears the state bits too, leaving 0
// and not 0x80000000.
TEST(TableLockTest, SharedByFiveThenSixCannotBeUpgradedAndTwoUnlocksByAnyoneFreeIt) {
  Env env;
  LockTable lt(env);
  KNL_IndexedTable& table = *lt.t;
  ASSERT_TRUE(table.LockRecord(3, KNL_LOCK_SHARED, 5));
  ASSERT_TRUE(table.LockRecord(3, KNL_LOCK_SHARED, 6));
  EXPECT_EQ(table.GetLockEntry(3), 0x80000002u);
  EXPECT_FALSE(table.LockRecord(3, KNL_LOCK_EXCLUSIVE, 5));
  EXPECT_TRUE(table.UnlockRecord(3, 99));
  EXPECT_TRUE(table.UnlockRecord(3, 42));
  EXPECT_EQ(table.GetLockEntry(3), 0u);
  EXPECT_TRUE(table.IsRecordWritable(3, 5));
}

TEST(TableLockTest, BadRequestsAreRefusedWithoutThrowing) {
  Env env;
  LockTable lt(env);
  KNL_IndexedTable& table = *lt.t;
  // Must come before the first granted lock, which would create the lock file and make this unlock
  // succeed on a free record.
  EXPECT_FALSE(table.UnlockRecord(1, A)) << "no lock file yet";
  EXPECT_EQ(table.GetLockState(1), 0u);
  EXPECT_TRUE(table.LockRecord(0, KNL_LOCK_NONE, 0)) << "mode 1 is granted for anything";
  struct Case {
    uint32_t recID, mode, owner;
  } refused[] = {
      {0, KNL_LOCK_SHARED, A},     {5, KNL_LOCK_SHARED, A},    {5, KNL_LOCK_EXCLUSIVE, A},
      {1, KNL_LOCK_SHARED, 0},     {1, KNL_LOCK_EXCLUSIVE, 0}, {1, KNL_LOCK_SHARED, 0x40000000u},
      {1, KNL_LOCK_EXCLUSIVE, 0xFFFFFFFFu},
  };
  // RecID 5 is one past the last record, and owner 0x40000000 would already reach into the state
  // bits of an entry.
  for (const Case& c : refused) {
    EXPECT_FALSE(table.LockRecord(c.recID, c.mode, c.owner)) << c.recID << " " << c.mode << " " << c.owner;
  }
  ASSERT_TRUE(table.LockRecord(1, 7, A)) << "any other mode locks exclusively";
  EXPECT_EQ(table.GetLockEntry(1), 0x40000000u + A);
  // The lock file exists by now, so these two refusals come from the RecID being out of range.
  EXPECT_FALSE(table.UnlockRecord(0, A));
  EXPECT_FALSE(table.UnlockRecord(5, A));
  EXPECT_EQ(table.GetLockState(0), 0u);
  EXPECT_EQ(table.GetLockState(5), 0u);
}

TEST(TableLockTest, LockedRecordsRefuseUpdateAndDeleteOfOthers) {
  Env env;
  LockTable lt(env);
  KNL_IndexedTable& table = *lt.t;
  auto& n = lt.t.Field<BF_LONG>(0);
  ASSERT_TRUE(table.LockRecord(1, KNL_LOCK_SHARED, A));
  ASSERT_TRUE(table.LockRecord(2, KNL_LOCK_EXCLUSIVE, A));
  struct Case {
    uint32_t recID, owner;
    bool writes;
  } cases[] = {{1, A, false}, {1, B, false}, {2, A, true}, {2, B, false}, {3, B, true}};
  // Counts up from 100, so each attempted value differs from the stored 1 to 4 and from earlier
  // attempts.
  int32_t next = 100;
  for (const Case& c : cases) {
    ASSERT_TRUE(table.GoToRecord(c.recID));
    const int32_t before = n.GetValue();
    n.SetValue(++next);
    EXPECT_EQ(table.UpdateRecord(true, c.owner), c.writes) << c.recID << " by " << c.owner;
    // Reads the record back, because the field still holds the value just set even when the update
    // was refused. For record 2, A stores 103; B then tries 104 and 103 must remain.
    table.GoToRecord(c.recID);
    EXPECT_EQ(n.GetValue(), c.writes ? next : before) << c.recID << " by " << c.owner;
  }
  for (const Case& c : cases) {
    // Leaves out A's permitted delete of record 2, which would remove the record before B's
    // refused attempt on it.
    if (c.owner == A && c.writes) continue;
    ASSERT_TRUE(table.GoToRecord(c.recID));
    // Asked before the delete, so that the expected answer belongs to the record while it is still
    // live.
    const bool refused = !table.IsRecordWritable(c.recID, c.owner);
    EXPECT_EQ(table.DeleteRecord(false, c.owner), !refused) << c.recID << " by " << c.owner;
    EXPECT_EQ(table.IsLive(c.recID), refused) << c.recID;
  }
  // Forced, the delete goes through.
  ASSERT_TRUE(table.GoToRecord(1));
  EXPECT_TRUE(table.DeleteRecord(true, B));
  EXPECT_FALSE(table.IsLive(1));
}

TEST(TableLockTest, LocksStartFreeWhenTheTableOpensAgainAndANewRecordStartsFree) {
  Env env;
  LockTable lt(env);
  ASSERT_TRUE(lt.t->LockRecord(4, KNL_LOCK_EXCLUSIVE, A));
  ASSERT_TRUE(lt.t->GoToRecord(4));
  ASSERT_TRUE(lt.t->DeleteRecord(true));
  ASSERT_TRUE(lt.t->LockRecord(3, KNL_LOCK_EXCLUSIVE, A));
  lt.t.Field<BF_LONG>(0).SetValue(9);
  // The new record takes RecID 4 again, whose former record was deleted while A held it
  // exclusively; the entry must read 0 and not the old 0x40000005.
  EXPECT_EQ(lt.t->AddRecord(true), 4u);
  EXPECT_EQ(lt.t->GetLockEntry(4), 0u);
  // Nobody has unlocked record 3, so its free state afterwards can't come from an ordinary
  // give-back.
  lt.t.Remake();
  EXPECT_EQ(lt.t->GetLockState(3), 0u);
  EXPECT_TRUE(lt.t->IsRecordWritable(3, B));
  lt.t.Reopen();
  EXPECT_EQ(lt.t->GetLockState(3), 0u);
}

// Zero is refused as an owner, and a number above the mask would spill into the state bits.
// Numbers must also differ, since a lock entry knows its holder by number alone: two owners with
// the same one could both be granted an exclusive lock.
TEST(TableLockTest, LockOwnersAreSmallDistinctNumbers) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint32_t owner = KNL_NewLockOwner();
    EXPECT_GE(owner, 1u);
    EXPECT_LE(owner, KNL_LOCK_OWNER_MASK);
    EXPECT_TRUE(seen.insert(owner).second);
  }
}
