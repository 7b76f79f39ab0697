// Record locks taken and given back in batches, and by single requests,
// through several table objects of one record file: every answer and every
// entry against a plain model of the lock states, the lock file as stored
// after each flush, and no lock left when the table opens again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

constexpr uint32_t kID = 41;
constexpr uint32_t A = 5;
constexpr uint32_t B = 6;

void OneLong(TableOf<>& t) { t.Add<BF_LONG>("n", KNL_FIELD_INDEXED); }

void AddRecords(TableOf<>& t, uint32_t n) {
  for (uint32_t i = 1; i <= n; ++i) {
    t.Field<BF_LONG>(0).SetValue(static_cast<int32_t>(i));
    t->AddRecord(true);
  }
}

// The lock states of one record file as plain numbers, changed the way the
// table's lock requests are specified to change them.
class LockModel {
 public:
  explicit LockModel(uint32_t maxRecID) : entries_(maxRecID + 1, 0) {}

  uint32_t MaxRecID() const { return static_cast<uint32_t>(entries_.size() - 1); }
  uint32_t Entry(uint32_t recID) const { return recID && recID <= MaxRecID() ? entries_[recID] : 0; }
  void Resize(uint32_t maxRecID) { entries_.resize(maxRecID + 1, 0); }
  void Clear(uint32_t recID) { entries_.at(recID) = 0; }

  bool Lock(uint32_t recID, uint32_t mode, uint32_t owner) {
    if (mode == KNL_LOCK_NONE) return true;
    if (recID == 0 || recID > MaxRecID() || owner == 0 || owner > KNL_LOCK_OWNER_MASK) return false;
    // The lock file is made by the first request that reaches an entry.
    hasFile_ = true;
    uint32_t& e = entries_[recID];
    const uint32_t state = e & 0xC0000000u, value = e & KNL_LOCK_OWNER_MASK;
    if (state == KNL_LOCK_EXCLUSIVE_STATE) return value == owner;
    if (mode == KNL_LOCK_SHARED) {
      if (state == KNL_LOCK_SHARED_ONE) {
        if (value != owner) e = KNL_LOCK_SHARED_MANY + 2;
      } else if (state == KNL_LOCK_SHARED_MANY) {
        if (value >= KNL_LOCK_OWNER_MASK) return false;
        ++e;
      } else {
        e = KNL_LOCK_SHARED_ONE + owner;
      }
      return true;
    }
    if (state == KNL_LOCK_SHARED_MANY || (state == KNL_LOCK_SHARED_ONE && value != owner)) return false;
    e = KNL_LOCK_EXCLUSIVE_STATE + owner;
    return true;
  }
  bool Unlock(uint32_t recID, uint32_t owner) {
    if (recID == 0 || recID > MaxRecID() || !hasFile_) return false;
    uint32_t& e = entries_[recID];
    const uint32_t state = e & 0xC0000000u, value = e & KNL_LOCK_OWNER_MASK;
    if (state == KNL_LOCK_EXCLUSIVE_STATE || state == KNL_LOCK_SHARED_ONE) {
      if (value != owner) return false;
      e = 0;
    } else if (state == KNL_LOCK_SHARED_MANY) {
      e = value > 1 ? e - 1 : 0;
    }
    return true;
  }
  // One request after the other; a refusal gives back what the batch took,
  // the last first.
  bool LockAll(const std::vector<uint32_t>& recIDs, uint32_t mode, uint32_t owner) {
    if (mode == KNL_LOCK_NONE) return true;
    if (owner == 0 || owner > KNL_LOCK_OWNER_MASK) return false;
    if (!recIDs.empty()) hasFile_ = true;
    for (size_t i = 0; i < recIDs.size(); ++i) {
      if (Lock(recIDs[i], mode, owner)) continue;
      while (i > 0) Unlock(recIDs[--i], owner);
      return false;
    }
    return true;
  }
  void UnlockAll(const std::vector<uint32_t>& recIDs, uint32_t owner) {
    for (uint32_t recID : recIDs) Unlock(recID, owner);
  }

 private:
  std::vector<uint32_t> entries_;
  bool hasFile_ = false;
};

// The lock file's entries as stored (every dirty block written first).
std::vector<uint32_t> StoredEntries(Env& env, KNL_Table& table) {
  KNL_DataBaseFile* file = table.GetDataBaseFile();
  const std::vector<uint8_t> bytes = env.Bytes(file->GetHost(), file->GetFirstID(), file->GetLockFileKind());
  std::vector<uint32_t> entries;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    entries.push_back(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24);
  }
  return entries;
}

std::vector<uint32_t> EntriesOf(KNL_Table& table) {
  std::vector<uint32_t> entries;
  for (uint32_t r = 1; r <= table.GetMaxRecID(); ++r) entries.push_back(table.GetLockEntry(r));
  return entries;
}

}  // namespace

TEST(TableLockBatchTest, ABatchGrantsWhatSingleRequestsGrantAndARefusalInTheMiddleLeavesNothingTaken) {
  struct Case {
    const char* name;
    uint32_t mode;
    std::vector<uint32_t> recIDs;
    bool granted;
  };
  // Before each batch: 3 exclusive by B, 5 shared by B, 6 shared by A and B.
  const Case cases[] = {
      {"shared over free and shared records", KNL_LOCK_SHARED, {1, 2, 5, 6, 7}, true},
      {"shared meets an exclusive lock", KNL_LOCK_SHARED, {1, 2, 3, 4}, false},
      {"exclusive over free records", KNL_LOCK_EXCLUSIVE, {1, 2, 4, 7, 8}, true},
      {"exclusive meets a shared lock of another", KNL_LOCK_EXCLUSIVE, {1, 2, 4, 5, 7}, false},
      {"exclusive meets a lock of two", KNL_LOCK_EXCLUSIVE, {6, 7}, false},
      {"a RecID above the records", KNL_LOCK_SHARED, {1, 2, 9}, false},
      {"RecID 0 first", KNL_LOCK_SHARED, {0, 1}, false},
      {"mode 1 takes nothing", KNL_LOCK_NONE, {1, 3, 9}, true},
      {"no RecIDs", KNL_LOCK_EXCLUSIVE, {}, true},
  };
  Env env;
  uint32_t id = kID;
  for (const Case& c : cases) {
    TableOf<> t(env, ++id, OneLong);
    AddRecords(t, 8);
    LockModel model(8);
    const struct {
      uint32_t recID, mode, owner;
    } setup[] = {{3, KNL_LOCK_EXCLUSIVE, B}, {5, KNL_LOCK_SHARED, B}, {6, KNL_LOCK_SHARED, A}, {6, KNL_LOCK_SHARED, B}};
    for (const auto& lock : setup) {
      ASSERT_TRUE(t->LockRecord(lock.recID, lock.mode, lock.owner));
      model.Lock(lock.recID, lock.mode, lock.owner);
    }
    const std::vector<uint32_t> before = EntriesOf(*t);
    EXPECT_EQ(t->LockRecords(c.recIDs, c.mode, A), c.granted) << c.name;
    EXPECT_EQ(model.LockAll(c.recIDs, c.mode, A), c.granted) << c.name;
    for (uint32_t r = 1; r <= 8; ++r) EXPECT_EQ(t->GetLockEntry(r), model.Entry(r)) << c.name << ", RecID " << r;
    if (!c.granted) {
      // Nothing the refused batch took stays.
      EXPECT_EQ(EntriesOf(*t), before) << c.name;
      continue;
    }
    // Given back, a lock shared with another owner stays one of a holder
    // no longer known.
    t->UnlockRecords(c.recIDs, A);
    model.UnlockAll(c.recIDs, A);
    for (uint32_t r = 1; r <= 8; ++r) EXPECT_EQ(t->GetLockEntry(r), model.Entry(r)) << c.name << ", RecID " << r;
  }
}

TEST(TableLockBatchTest, TwoTableObjectsOfOneFileSeeEachOthersBatches) {
  Env env;
  TableOf<> t(env, kID, OneLong);
  AddRecords(t, 300);
  KNL_IndexedTable other(env.Db(), kID, KNL_TABLE_KIND_DATA);
  ASSERT_TRUE(other.Open());
  std::vector<uint32_t> all(300);
  for (uint32_t r = 1; r <= 300; ++r) all[r - 1] = r;
  ASSERT_TRUE(t->LockRecords(all, KNL_LOCK_SHARED, A));
  // The other object sees the shared locks: no exclusive lock, no writing.
  EXPECT_FALSE(other.LockRecord(150, KNL_LOCK_EXCLUSIVE, B));
  EXPECT_FALSE(other.LockRecords({1, 2}, KNL_LOCK_EXCLUSIVE, B));
  EXPECT_FALSE(other.IsRecordWritable(299, B));
  EXPECT_EQ(other.GetLockState(300), KNL_LOCK_EXCLUSIVE_STATE);  // shared by one owner
  ASSERT_TRUE(other.LockRecords({10, 20}, KNL_LOCK_SHARED, B));
  EXPECT_EQ(t->GetLockEntry(10), KNL_LOCK_SHARED_MANY + 2);
  t->UnlockRecords(all, A);
  EXPECT_EQ(other.GetLockEntry(10), KNL_LOCK_SHARED_MANY + 1);
  EXPECT_EQ(other.GetLockEntry(11), 0u);
  other.UnlockRecords({10, 20}, B);
  // Now free: exclusive locks of the other object refuse the first one.
  ASSERT_TRUE(other.LockRecords({7, 8, 9}, KNL_LOCK_EXCLUSIVE, B));
  EXPECT_FALSE(t->LockRecords(all, KNL_LOCK_SHARED, A));
  EXPECT_FALSE(t->LockRecord(8, KNL_LOCK_SHARED, A));
  for (uint32_t r = 1; r <= 300; ++r) {
    EXPECT_EQ(t->GetLockEntry(r), r >= 7 && r <= 9 ? KNL_LOCK_EXCLUSIVE_STATE + B : 0u) << r;
  }
  EXPECT_TRUE(other.IsRecordWritable(8, B));
  EXPECT_FALSE(t->IsRecordWritable(8, A));
}

TEST(TableLockBatchTest, TheStoredLockFileHoldsTheBatchesAndAReopenedTableNoLock) {
  Env env;
  TableOf<> t(env, kID, OneLong);
  // More records than one cached block of entries holds.
  AddRecords(t, 30000);
  std::vector<uint32_t> odd;
  for (uint32_t r = 1; r <= 30000; r += 2) odd.push_back(r);
  ASSERT_TRUE(t->LockRecords(odd, KNL_LOCK_EXCLUSIVE, A));
  ASSERT_TRUE(t->LockRecord(30000, KNL_LOCK_SHARED, B));
  std::vector<uint32_t> stored = StoredEntries(env, *t);
  ASSERT_EQ(stored.size(), 30000u);
  for (uint32_t r = 1; r <= 30000; ++r) {
    const uint32_t expected = r % 2 ? KNL_LOCK_EXCLUSIVE_STATE + A : r == 30000 ? KNL_LOCK_SHARED_ONE + B : 0;
    ASSERT_EQ(stored[r - 1], expected) << r;
  }
  t->UnlockRecords(odd, A);
  stored = StoredEntries(env, *t);
  for (uint32_t r = 1; r < 30000; ++r) ASSERT_EQ(stored[r - 1], 0u) << r;
  ASSERT_TRUE(t->LockRecords(odd, KNL_LOCK_SHARED, A));
  t.Reopen();
  EXPECT_EQ(t->GetLockEntry(1), 0u);
  EXPECT_EQ(t->GetLockState(29999), 0u);
  EXPECT_TRUE(t->IsRecordWritable(30000, B));
  ASSERT_TRUE(t->LockRecords({1, 29999}, KNL_LOCK_EXCLUSIVE, B));
  stored = StoredEntries(env, *t);
  ASSERT_EQ(stored.size(), 30000u);
  for (uint32_t r = 1; r <= 30000; ++r) {
    ASSERT_EQ(stored[r - 1], r == 1 || r == 29999 ? KNL_LOCK_EXCLUSIVE_STATE + B : 0u) << r;
  }
}

// The locks of a batch given back one at a time in no order of their
// RecIDs, as a cursor's walk gives back each row's lock as it leaves the
// row: each entry is free for another table object of the file at once,
// whatever happens between two give-backs: other requests that reach other
// blocks of the lock file, flushes, the cache emptied or its blocks pushed
// out by other reads, and reads of the stored file.
TEST(TableLockBatchTest, LocksGivenBackOneAtATimeAreFreeAtOnceWhateverHappensBetween) {
  struct Between {
    const char* name;
    std::function<void(Env&, TableOf<>&, KNL_Table&, uint32_t)> run;
  };
  const Between betweens[] = {
      {"nothing", [](Env&, TableOf<>&, KNL_Table&, uint32_t) {}},
      {"another object locks and unlocks a record far away",
       [](Env&, TableOf<>&, KNL_Table& other, uint32_t move) {
         // Never one of the rows (3, 64, 125, ...).
         uint32_t far = 1 + (move * 7919u + 15000u) % 30000u;
         if (far % 61 == 3) ++far;
         ASSERT_TRUE(other.LockRecord(far, KNL_LOCK_SHARED, B));
         ASSERT_TRUE(other.UnlockRecord(far, B));
       }},
      {"a flush", [](Env& env, TableOf<>&, KNL_Table&, uint32_t) { env.Db()->Flush(); }},
      {"the cache emptied", [](Env&, TableOf<>&, KNL_Table&, uint32_t) { KNL_Cache::GetMainCache()->Clear(); }},
      {"other blocks read through the cache",
       [](Env&, TableOf<>& t, KNL_Table&, uint32_t move) {
         for (uint32_t r = 1 + move % 7; r <= 30000; r += 97) ASSERT_TRUE(t->GoToRecord(r));
       }},
  };
  struct Setting {
    uint32_t byteOrder, cacheSize;
  };
  const Setting settings[] = {{kLittle, 16u << 20}, {kLittle, KNL_MIN_MAIN_CACHE_SIZE}, {kBig, KNL_MIN_MAIN_CACHE_SIZE}};
  for (const Setting& setting : settings) {
    for (const Between& between : betweens) {
      const std::string where = std::string(between.name) + (setting.byteOrder == kBig ? ", big-endian" : "") +
                                (setting.cacheSize == KNL_MIN_MAIN_CACHE_SIZE ? ", smallest cache" : "");
      Env env(setting.byteOrder, setting.cacheSize);
      TableOf<> t(env, kID, OneLong);
      AddRecords(t, 30000);
      KNL_IndexedTable other(env.Db(), kID, KNL_TABLE_KIND_DATA);
      ASSERT_TRUE(other.Open());
      LockModel model(30000);
      // Rows spread over the whole lock file, in a shuffled order; some of
      // them shared with another owner.
      std::vector<uint32_t> rows;
      for (uint32_t r = 3; r <= 30000; r += 61) rows.push_back(r);
      ASSERT_TRUE(t->LockRecords(rows, KNL_LOCK_SHARED, A)) << where;
      model.LockAll(rows, KNL_LOCK_SHARED, A);
      for (size_t i = 0; i < rows.size(); i += 5) {
        ASSERT_TRUE(other.LockRecord(rows[i], KNL_LOCK_SHARED, B)) << where;
        model.Lock(rows[i], KNL_LOCK_SHARED, B);
      }
      std::mt19937 random(7);
      std::shuffle(rows.begin(), rows.end(), random);
      for (uint32_t move = 0; move < rows.size(); ++move) {
        between.run(env, t, other, move);
        const uint32_t recID = rows[move];
        ASSERT_TRUE(t->UnlockRecord(recID, A)) << where << ", move " << move;
        model.Unlock(recID, A);
        ASSERT_EQ(other.GetLockEntry(recID), model.Entry(recID)) << where << ", move " << move;
        ASSERT_EQ(other.IsRecordWritable(recID, B), model.Entry(recID) == 0) << where << ", move " << move;
        if (model.Entry(recID) == 0) {
          // Free for another owner's exclusive lock right after the move.
          ASSERT_TRUE(other.LockRecord(recID, KNL_LOCK_EXCLUSIVE, B)) << where << ", move " << move;
          ASSERT_TRUE(other.UnlockRecord(recID, B)) << where << ", move " << move;
        }
        if (move % 50 == 0) {
          const std::vector<uint32_t> stored = StoredEntries(env, *t);
          ASSERT_EQ(stored.size(), 30000u) << where;
          for (uint32_t r = 1; r <= 30000; ++r) ASSERT_EQ(stored[r - 1], model.Entry(r)) << where << ", RecID " << r;
        }
      }
      const std::vector<uint32_t> stored = StoredEntries(env, *t);
      for (uint32_t r = 1; r <= 30000; ++r) {
        ASSERT_EQ(stored[r - 1], model.Entry(r)) << where << ", RecID " << r;
        ASSERT_EQ(t->GetLockEntry(r), model.Entry(r)) << where << ", RecID " << r;
      }
    }
  }
}

// Random single and batch requests of several owners through two table
// objects of one record file, with records added and the table shrinking
// on the way, against the model; the stored lock file is compared after
// some flushes. Flushes, an emptied cache and runs of single give-backs of
// a batch (a cursor's walk) come between the requests, so that the block of
// lock entries kept from one request to the next is found gone or elsewhere. Half the seeds run in the smallest cache, whose blocks of
// entries are short and leave it while a batch walks them; some databases
// are big-endian (the entries are little-endian all the same).
TEST(TableLockBatchTest, RandomRequestsThroughTwoTableObjectsFollowTheModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    Env env(seed % 3 == 0 ? kBig : kLittle, seed % 2 ? 16u << 20 : KNL_MIN_MAIN_CACHE_SIZE);
    std::mt19937 random(seed);
    TableOf<> t(env, kID, OneLong);
    const uint32_t start = 50 + random() % 3000;
    AddRecords(t, start);
    KNL_IndexedTable other(env.Db(), kID, KNL_TABLE_KIND_DATA);
    ASSERT_TRUE(other.Open());
    LockModel model(start);
    const uint32_t modes[] = {KNL_LOCK_NONE, KNL_LOCK_SHARED, KNL_LOCK_EXCLUSIVE, 7};
    const auto owner = [&] { return random() % 16 == 0 ? (random() % 2 ? 0u : 0x40000000u) : 1 + random() % 4; };
    const auto anyRecID = [&] { return static_cast<uint32_t>(random() % (model.MaxRecID() + 3)); };
    const auto someRecIDs = [&](bool sorted) {
      std::vector<uint32_t> list;
      const uint32_t n = random() % 4 == 0 ? model.MaxRecID() : random() % 60;
      for (uint32_t i = 0; i < n; ++i) list.push_back(1 + random() % model.MaxRecID());
      if (random() % 8 == 0) list.push_back(anyRecID());
      if (sorted) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
      }
      return list;
    };
    for (int step = 0; step < 400; ++step) {
      KNL_Table& table = random() % 2 ? static_cast<KNL_Table&>(*t) : other;
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const uint32_t who = owner();
      switch (random() % 13) {
        case 0:
        case 1: {
          const uint32_t recID = anyRecID(), mode = modes[random() % 4];
          ASSERT_EQ(table.LockRecord(recID, mode, who), model.Lock(recID, mode, who)) << where;
          break;
        }
        case 2: {
          const uint32_t recID = anyRecID();
          ASSERT_EQ(table.UnlockRecord(recID, who), model.Unlock(recID, who)) << where;
          break;
        }
        case 3:
        case 4:
        case 5: {
          const std::vector<uint32_t> list = someRecIDs(true);
          const uint32_t mode = modes[random() % 4];
          ASSERT_EQ(table.LockRecords(list, mode, who), model.LockAll(list, mode, who)) << where;
          break;
        }
        case 6: {
          const std::vector<uint32_t> list = someRecIDs(random() % 2 == 0);
          table.UnlockRecords(list, who);
          model.UnlockAll(list, who);
          break;
        }
        case 7: {
          // A record added: its entry starts free.
          t.Field<BF_LONG>(0).SetValue(step);
          const uint32_t recID = t->AddRecord(true);
          if (recID > model.MaxRecID()) model.Resize(recID);
          model.Clear(recID);
          break;
        }
        case 8: {
          // The highest record deleted: the table and its lock file shrink.
          if (model.MaxRecID() < 10 || !t->GoToRecord(model.MaxRecID())) break;
          ASSERT_TRUE(t->DeleteRecord(true)) << where;
          model.Resize(t->GetMaxRecID());
          break;
        }
        case 10:
          env.Db()->Flush();
          break;
        case 11:
          KNL_Cache::GetMainCache()->Clear();
          break;
        case 12: {
          // A walk: a batch taken, then given back one by one in another
          // order, the other object looking at each entry as it goes.
          std::vector<uint32_t> list = someRecIDs(true);
          const uint32_t mode = random() % 2 ? KNL_LOCK_SHARED : KNL_LOCK_EXCLUSIVE;
          const bool granted = table.LockRecords(list, mode, who);
          ASSERT_EQ(granted, model.LockAll(list, mode, who)) << where;
          if (!granted) break;
          std::shuffle(list.begin(), list.end(), random);
          KNL_Table& watcher = &table == &other ? static_cast<KNL_Table&>(*t) : other;
          for (uint32_t recID : list) {
            ASSERT_EQ(table.UnlockRecord(recID, who), model.Unlock(recID, who)) << where << " RecID " << recID;
            ASSERT_EQ(watcher.GetLockEntry(recID), model.Entry(recID)) << where << " RecID " << recID;
          }
          break;
        }
        default: {
          const std::vector<uint32_t> stored = StoredEntries(env, *t);
          for (uint32_t r = 1; r <= model.MaxRecID(); ++r) {
            ASSERT_EQ(r <= stored.size() ? stored[r - 1] : 0u, model.Entry(r)) << where << " RecID " << r;
          }
          break;
        }
      }
      for (int probe = 0; probe < 8; ++probe) {
        const uint32_t recID = anyRecID();
        const uint32_t entry = model.Entry(recID);
        ASSERT_EQ(table.GetLockEntry(recID), entry) << where << " RecID " << recID;
        const uint32_t state = entry & KNL_LOCK_EXCLUSIVE_STATE ? KNL_LOCK_EXCLUSIVE_STATE : entry & KNL_LOCK_SHARED_MANY;
        ASSERT_EQ(table.GetLockState(recID), state) << where << " RecID " << recID;
      }
    }
    for (uint32_t r = 1; r <= model.MaxRecID(); ++r) ASSERT_EQ(t->GetLockEntry(r), model.Entry(r)) << "seed " << seed;
  }
}
