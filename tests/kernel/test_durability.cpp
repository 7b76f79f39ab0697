// What survives faults: a workload over a real database (creation, a table of
// indexed, VarChar and Text fields, adds, updates, deletes, an index build,
// flushes, a compaction, a defragmentation) runs with one call of the file
// layer made to fail (faults.h), or in a child process that is killed at one
// call. Afterwards the database is opened again, and either the open fails
// with a clear engine error, or every field passes its diagnosis, every
// record keeps a state it had at or after the last flush that succeeded, and
// every index finds exactly the records that hold each value.
//
// CI runs a sample of the fault points. The full sweep over every call of
// every kind is one command:
//
//   HOLX_FULL_FAULT_SWEEP=1 build/release/tests/kernel/kernel_test_durability
//
// The kill test kills the child at a sync (the end of each step of a flush,
// a close or a compaction) in CI; HOLX_KILL_ANYWHERE=1 lets it kill at any
// write, truncate or open as well, and HOLX_KILL_RUNS=<n> sets the number of
// runs (default 24); HOLX_KILL_SEED=<seed> repeats the run of one printed
// seed, HOLX_FAULT_POINT="<kind> <n> <errno> <mode>" one fault point.
// HOLX_SWEEP_GO_ON=1 makes both go on after a finding.
//
// The single-fault tests before the sweep pin the points one by one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "tests/support/error_code.h"
#include "tests/support/fault_model.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/set_members.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_database.h"

namespace {

using testsupport::Members;
using testsupport::TestDataBase;

constexpr uint32_t kTableID = 7;
using testsupport::kAbsent;

// ---------------------------------------------------------------- values

// A record's values all follow from one version number, so that a state is
// one integer: the Long value is the version, the VarChar and Text values are
// made from it.
std::string VarCharOf(int32_t version) { return testsupport::LettersOf('v', version, 37, 300); }
std::string TextOf(int32_t version) { return testsupport::LongTextOf(version); }

// ---------------------------------------------------------------- the model

// Records by RecID, each state a version number.
using Model = testsupport::FaultModel;

// ---------------------------------------------------------------- the database

// The kernel started with a cache for the scope.
class Kernel {
 public:
  Kernel() {
    KNL_Cache::Init(4u << 20);
    InitKernel();
  }
  ~Kernel() {
    ShutdownKernel();
    KNL_Cache::Shutdown();
  }
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
};

// A database (mode 4: description, data, index and BLOB files) with one
// table of an indexed Long, an indexed VarChar and a Text field.
class Session {
 public:
  Session(const std::string& path, bool create) : db_(std::make_unique<TestDataBase>()) {
    if (create) {
      db_->Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    } else {
      db_->Open(path.c_str(), nullptr);
    }
    table_ = std::make_unique<KNL_IndexedTable>(db_.get(), kTableID, KNL_TABLE_KIND_DATA);
    table_->SetName("T");
    n_ = Add(std::make_unique<BF_LONG>("n", KNL_FIELD_INDEXED));
    v_ = Add(std::make_unique<BF_VarChar>("v", KNL_VARCHAR_DEFAULT_LENGTH, KNL_FIELD_INDEXED));
    x_ = Add(std::make_unique<BF_TEXT>("x", 0));
    table_->Open();
  }
  // Everything goes; failures are the caller's to see through Close.
  ~Session() {
    Drop();
    try {
      db_->Close();
    } catch (const xKNL_Exception&) {
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The fields and the table go, then the database is closed.
  void Close() {
    Drop();
    db_->Close();
  }

  KNL_IndexedTable& Table() { return *table_; }
  KNL_DataBase& Db() { return *db_; }
  std::vector<KNL_BaseField*> Fields() { return {n_, v_, x_}; }
  std::vector<KNL_BaseField*> Indexed() { return {n_, v_}; }

  void SetValues(int32_t version) {
    n_->SetString(std::to_string(version).c_str());
    v_->SetString(VarCharOf(version).c_str());
    x_->SetString(TextOf(version).c_str());
  }
  // The record's values as text, one per field.
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (KNL_BaseField* field : Fields()) {
      std::unique_ptr<KNL_String> text(field->GetString());
      out.push_back(text ? text->c_str() : "<none>");
    }
    return out;
  }

 private:
  template <class F>
  F* Add(std::unique_ptr<F> field) {
    F* raw = field.get();
    raw->AttachToTable(table_.get(), true, true);
    fields_.push_back(std::move(field));
    return raw;
  }
  void Drop() {
    fields_.clear();
    table_.reset();
  }

  std::unique_ptr<TestDataBase> db_;
  std::unique_ptr<KNL_IndexedTable> table_;
  std::vector<std::unique_ptr<KNL_BaseField>> fields_;
  KNL_BaseField* n_ = nullptr;
  KNL_BaseField* v_ = nullptr;
  KNL_BaseField* x_ = nullptr;
};

// ---------------------------------------------------------------- the workload

// Runs the workload; the model follows every change and flush. Throws the
// engine's error of the first step that fails.
void RunWorkload(const std::string& path, Model& model, uint32_t seed) {
  std::mt19937 random(seed);
  int32_t version = 0;
  model.Step("create");
  Session s(path, true);
  auto flush = [&] {
    s.Db().Flush();
    model.Commit();
  };
  auto add = [&] {
    const uint32_t expected = model.NextFree();
    model.Set(expected, ++version);
    s.SetValues(version);
    const uint32_t got = s.Table().AddRecord(true);
    if (got != expected) throw std::runtime_error("AddRecord gave " + std::to_string(got));
  };
  auto pick = [&] {
    std::vector<uint32_t> live = model.Live();
    return live.empty() ? 0 : live[random() % live.size()];
  };
  auto update = [&] {
    const uint32_t id = pick();
    if (!id || !s.Table().GoToRecord(id)) return;
    model.Set(id, ++version);
    s.SetValues(version);
    s.Table().UpdateRecord(true);
  };
  auto erase = [&] {
    const uint32_t id = pick();
    if (!id || !s.Table().GoToRecord(id)) return;
    model.Set(id, kAbsent);
    s.Table().DeleteRecord(true);
  };
  flush();
  model.Step("adds");
  for (int i = 0; i < 24; ++i) add();
  flush();
  model.Step("updates and deletes");
  for (int i = 0; i < 10; ++i) update();
  for (int i = 0; i < 6; ++i) erase();
  flush();
  model.Step("index build");
  s.Indexed()[1]->RebuildIndex();
  model.Step("adds and updates");
  for (int i = 0; i < 8; ++i) add();
  for (int i = 0; i < 4; ++i) update();
  flush();
  model.Step("deletes and compaction");
  for (int i = 0; i < 8; ++i) erase();
  s.Db().Compact();
  flush();
  model.Step("adds and defragmentation");
  for (int i = 0; i < 4; ++i) add();
  for (KNL_BaseField* field : s.Indexed()) field->Defragment();
  s.Db().Defragment();
  flush();
  model.Step("close");
  s.Close();
  model.Commit();
}

// ---------------------------------------------------------------- the check

// What an open session holds: "" when everything holds, else the first
// finding. With `diagnose` every field's diagnosis must pass too.
std::string CheckSession(Session& s, const Model& model, bool diagnose) {
  {
    for (KNL_BaseField* field : diagnose ? s.Fields() : std::vector<KNL_BaseField*>()) {
      KNL_String report;
      if (!field->Diagnose(&report, true)) {
        return "diagnosis of " + std::string(field->GetName().c_str()) + ": " + report.c_str();
      }
    }
    // Every record in a state it may have; nothing live that may not be.
    std::map<uint32_t, std::vector<std::string>> found;
    for (uint32_t id : Members(s.Table().GetLiveRecords())) {
      if (!s.Table().GoToRecord(id)) return "record " + std::to_string(id) + " cannot be read";
      found[id] = s.Values();
    }
    std::set<uint32_t> ids = model.Ids();
    for (const auto& [id, values] : found) ids.insert(id);
    for (uint32_t id : ids) {
      const std::set<int32_t> allowed = model.Allowed(id);
      auto it = found.find(id);
      if (it == found.end()) {
        if (!allowed.count(kAbsent)) return "record " + std::to_string(id) + " is lost";
        continue;
      }
      // After a failed update a record may mix old and new values field by
      // field; each value must be one of its states.
      const std::vector<std::string>& values = it->second;
      const std::vector<std::string (*)(int32_t)> makers = {
          [](int32_t v) { return std::to_string(v); }, VarCharOf, TextOf};
      for (size_t f = 0; f < makers.size(); ++f) {
        bool ok = false;
        for (int32_t v : allowed) ok = ok || (v != kAbsent && makers[f](v) == values[f]);
        if (!ok) {
          return "record " + std::to_string(id) + " field " + std::to_string(f) + " holds \"" +
                 values[f].substr(0, 40) + "\" (" + std::to_string(values[f].size()) + " bytes)";
        }
      }
    }
    // Every index finds exactly the records that hold each value.
    const std::vector<KNL_BaseField*> indexed = s.Indexed();
    for (size_t f = 0; f < indexed.size(); ++f) {
      std::map<std::string, std::vector<uint32_t>> byValue;
      for (const auto& [id, values] : found) byValue[values[f]].push_back(id);
      for (const auto& [value, holders] : byValue) {
        const std::vector<uint32_t> hits =
            Members(indexed[f]->FindRangeByText(value.c_str(), true, value.c_str(), true));
        if (hits != holders) {
          return "index of " + std::string(indexed[f]->GetName().c_str()) + " finds " +
                 std::to_string(hits.size()) + " records for \"" + value.substr(0, 20) +
                 "\" instead of " + std::to_string(holders.size());
        }
      }
    }
  }
  return "";
}

// What a reopen found: "" when everything holds, else the first finding; a
// reopen that fails with an engine error sets `clearError` (and `error`).
std::string CheckReopened(const std::string& path, const Model& model, bool* clearError,
                          std::string* error = nullptr) {
  *clearError = false;
  try {
    Session s(path + ".hdb", false);
    const std::string finding = CheckSession(s, model, true);
    if (!finding.empty()) return finding;
    s.Close();
  } catch (const xKNL_Exception& e) {
    *clearError = true;
    if (error) {
      KNL_String text;
      e.GetErrorText(&text);
      *error = std::to_string(e.GetCode()) + " " + text.c_str();
    }
  }
  return "";
}

// ---------------------------------------------------------------- single faults

// A database with records flushed: the session, its model and the path.
struct Flushed {
  testsupport::TempDir dir;
  std::string path = dir.File("db");
  Model model;
  std::unique_ptr<Session> s;
  int32_t version = 0;

  explicit Flushed(int records) {
    s = std::make_unique<Session>(path, true);
    Add(records);
    Flush();
  }
  void Add(int records) {
    for (int i = 0; i < records; ++i) {
      model.Set(model.NextFree(), ++version);
      s->SetValues(version);
      s->Table().AddRecord(true);
    }
  }
  void Update(uint32_t recID) {
    ASSERT_TRUE(s->Table().GoToRecord(recID));
    model.Set(recID, ++version);
    s->SetValues(version);
    s->Table().UpdateRecord(true);
  }
  void Flush() {
    s->Db().Flush();
    model.Commit();
  }
  // Closes with the failure the close reports (0 for none).
  int32_t Close() {
    int32_t code = 0;
    try {
      s->Close();
    } catch (const xKNL_Exception& e) {
      code = e.GetCode();
    }
    s.reset();
    return code;
  }
};

TEST(Durability, AFlushSyncsWhatItWroteAndWritesAloneNeverSync) {
  Kernel kernel;
  Flushed db(2);
  PLT_ClearFaults();
  db.Add(5);
  EXPECT_EQ(PLT_CallCount(PLT_FAULT_SYNC), 0u) << "writes into the cache sync nothing";
  db.Flush();
  const uint64_t synced = PLT_CallCount(PLT_FAULT_SYNC);
  // The data file (values and records) and the BLOB file at least.
  EXPECT_GE(synced, 2u);
  db.Flush();
  EXPECT_EQ(PLT_CallCount(PLT_FAULT_SYNC), synced) << "a flush with nothing to write syncs nothing";
  PLT_ClearFaults();
  EXPECT_EQ(db.Close(), 0);
}

TEST(Durability, AFailedSyncFailsTheFlush) {
  for (int error : {EIO, ENOSPC}) {
    Kernel kernel;
    Flushed db(2);
    db.Add(3);
    PLT_ClearFaults();
    PLT_FailNth(PLT_FAULT_SYNC, 1, error);
    int32_t code = 0;
    try {
      db.s->Db().Flush();
    } catch (const xKNL_Exception& e) {
      code = e.GetCode();
      KNL_String text;
      e.GetErrorText(&text);
      EXPECT_EQ(std::string(text.c_str()), std::strerror(error));
    }
    EXPECT_EQ(code, error == EIO ? int32_t{plat::kErrIoDevice} : int32_t{plat::kErrDiskFull});
    PLT_ClearFaults();
    db.Close();
  }
}

// A full disk during the final flush: every Text value reads back whole or
// its record is not there; the records flushed before are intact. (A page
// file whose new length reached the disk before its inventory makes the
// reopen fail with an engine error instead: counted, not wrong data.)
TEST(Durability, ADiskFullInTheFinalFlushLeavesNoValueWithoutItsBlocks) {
  int failedReopens = 0;
  uint64_t closeWrites = 0;
  {
    Kernel kernel;
    Flushed db(6);
    db.Add(6);
    PLT_ClearFaults();
    EXPECT_EQ(db.Close(), 0);
    closeWrites = PLT_CallCount(PLT_FAULT_WRITE);
    PLT_ClearFaults();
  }
  ASSERT_GT(closeWrites, 2u);
  for (uint64_t n = 1; n <= closeWrites; ++n) {
    SCOPED_TRACE("disk full from write " + std::to_string(n) + " of the close");
    Kernel kernel;
    Flushed db(6);
    db.Add(6);
    PLT_ClearFaults();
    PLT_FailNth(PLT_FAULT_WRITE, n, ENOSPC, PLT_FAULT_STICKY);
    EXPECT_EQ(db.Close(), int32_t{plat::kErrDiskFull});
    PLT_ClearFaults();
    bool clearError = false;
    std::string error;
    EXPECT_EQ(CheckReopened(db.path, db.model, &clearError, &error), "");
    if (clearError) {
      ++failedReopens;
      std::printf("disk full from write %llu of the close: the reopen fails with %s\n",
                  static_cast<unsigned long long>(n), error.c_str());
    }
  }
  EXPECT_LT(failedReopens, static_cast<int>(closeWrites));
}

// A full disk during updates: the records keep a value they had and their
// index finds them by it after the reopen.
TEST(Durability, AnIndexLeftBehindByADiskFullIsBuiltAgainAtTheReopen) {
  for (uint64_t n : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE("disk full from write " + std::to_string(n));
    Kernel kernel;
    Flushed db(30);
    PLT_ClearFaults();
    PLT_FailNth(PLT_FAULT_WRITE, n, ENOSPC, PLT_FAULT_STICKY);
    try {
      for (uint32_t r = 1; r <= 30; ++r) db.Update(r);
      db.Flush();
    } catch (const xKNL_Exception&) {
    }
    // Room again: searches in the same session find every record by the
    // value it holds.
    PLT_ClearFaults();
    EXPECT_EQ(CheckSession(*db.s, db.model, false), "");
    PLT_FailNth(PLT_FAULT_WRITE, 1, ENOSPC, PLT_FAULT_STICKY);
    EXPECT_NE(db.Close(), 0);
    PLT_ClearFaults();
    bool clearError = false;
    std::string error;
    EXPECT_EQ(CheckReopened(db.path, db.model, &clearError, &error), "");
    EXPECT_FALSE(clearError) << error;
  }
}

// A write failure that the operation meeting it does not pass on (an index
// build left for later) fails the next flush, with the system's text.
TEST(Durability, AWriteFailureNotPassedOnFailsTheNextFlush) {
  Kernel kernel;
  Flushed db(10);
  KNL_BaseField* v = db.s->Indexed()[1];
  v->DropIndex(true);
  PLT_ClearFaults();
  PLT_FailNth(PLT_FAULT_WRITE, 1, EIO);
  db.s->Table().OpenIndexes();  // builds the index, keeps quiet about failures
  ASSERT_EQ(PLT_FaultsHit(), 1u);
  PLT_ClearFaults();
  int32_t code = 0;
  std::string text;
  try {
    db.s->Db().Flush();
  } catch (const xKNL_Exception& e) {
    code = e.GetCode();
    KNL_String t;
    e.GetErrorText(&t);
    text = t.c_str();
  }
  EXPECT_EQ(code, int32_t{plat::kErrIoDevice});
  EXPECT_EQ(text, std::strerror(EIO));
  // Reported once: the next flush succeeds.
  EXPECT_EQ(testsupport::ErrorCodeOf([&] { db.s->Db().Flush(); }), 0);
  db.Close();
}

// A table whose creation meets a full disk leaves no entry behind, and it can
// be made once there is room again.
TEST(Durability, AFailedTableCreationTakesItsEntriesBack) {
  for (uint64_t k = 2; k <= 2 * 12 + 1; ++k) {
    const uint64_t n = k / 2;
    const PLT_FaultMode mode = k % 2 ? PLT_FAULT_STICKY : PLT_FAULT_ONCE;
    SCOPED_TRACE("disk full at write " + std::to_string(n) + (mode == PLT_FAULT_STICKY ? " and after" : ""));
    Kernel kernel;
    testsupport::TempDir dir;
    auto db = std::make_unique<TestDataBase>();
    db->Create(dir.File("db").c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    db->Flush();
    KNL_DataFile* data = db->GetDataFile();
    const uint32_t entries = data->GetEntryCount();
    const uint32_t clusters = data->GetClusterCount();
    PLT_ClearFaults();
    PLT_FailNth(PLT_FAULT_WRITE, n, ENOSPC, mode);
    const int32_t code = testsupport::ErrorCodeOf([&] {
      KNL_IndexedTable table(db.get(), kTableID, KNL_TABLE_KIND_DATA);
      BF_LONG number("n", KNL_FIELD_INDEXED);
      BF_TEXT text("x", 0);
      number.AttachToTable(&table, true, true);
      text.AttachToTable(&table, true, true);
      table.Open();
    });
    const bool hit = PLT_FaultsHit() > 0;
    PLT_ClearFaults();
    if (!hit) continue;  // the creation is done within fewer writes
    EXPECT_EQ(code, int32_t{plat::kErrDiskFull});
    if (mode == PLT_FAULT_ONCE) {
      EXPECT_EQ(data->GetEntryCount(), entries);
      EXPECT_EQ(data->GetClusterCount(), clusters);
    }
    // With the disk full to the end, a file's entry that could not be
    // cleared on the disk keeps its count and clusters (the next unclean
    // open counts the entries again); the table is made all the same once
    // there is room again.
    // The next flush reports the failure too; then there is room again.
    EXPECT_EQ(testsupport::ErrorCodeOf([&] { db->Flush(); }), int32_t{plat::kErrDiskFull});

    {
      KNL_IndexedTable table(db.get(), kTableID, KNL_TABLE_KIND_DATA);
      BF_LONG number("n", KNL_FIELD_INDEXED);
      number.AttachToTable(&table, true, true);
      table.Open();
      number.SetString("5");
      EXPECT_EQ(table.AddRecord(true), 1u);
    }
    EXPECT_EQ(testsupport::ErrorCodeOf([&] { db->Close(); }), 0);
  }
}

// ---------------------------------------------------------------- the sweep

using testsupport::FaultRun;

constexpr uint32_t kSeed = 20261231;

// Calls of each kind that the workload makes when nothing fails.
std::vector<uint64_t> CountCalls() {
  testsupport::TempDir dir;
  Kernel kernel;
  Model model;
  PLT_ClearFaults();
  RunWorkload(dir.File("db"), model, kSeed);
  std::vector<uint64_t> counts = testsupport::CallCounts();
  PLT_ClearFaults();
  return counts;
}

// The check after a fault or a kill, the kernel started for it.
std::string CheckWithKernel(const std::string& path, const Model& model, bool* clearError, std::string* error) {
  Kernel kernel;
  return CheckReopened(path, model, clearError, error);
}

TEST(FaultSweep, EveryFaultIsReportedAndFlushedDataSurvives) {
  const std::vector<uint64_t> counts = CountCalls();
  ASSERT_GT(counts[PLT_FAULT_WRITE], 0u);
  const bool full = std::getenv("HOLX_FULL_FAULT_SWEEP") != nullptr;
  const std::vector<FaultRun> runs = testsupport::FaultPoints(counts, full, kSeed);
  testsupport::SweepFaults<Kernel>(
      runs, [](const FaultRun& run) { return run.Name(); },
      [](const std::string& path, Model& model, const FaultRun&) {
        RunWorkload(path, model, kSeed);
        return std::string();
      },
      [] { return uint64_t{0}; }, CheckWithKernel);
}

// ---------------------------------------------------------------- the kill test

TEST(KillTest, FlushedDataSurvivesAKillAtAnyCall) {
  const std::vector<uint64_t> counts = CountCalls();
  const bool anywhere = std::getenv("HOLX_KILL_ANYWHERE") != nullptr;
  testsupport::KillAtCalls<Kernel>(
      counts, kSeed, {24, "seed ", false, "a database killed at a call does not open again: "},
      [](const std::string& path, Model& model) { RunWorkload(path, model, kSeed); },
      [anywhere](std::mt19937& random) {
        // Syncs end each step of every flush, close and compaction. With
        // HOLX_KILL_ANYWHERE the kill may also come at any write, truncate
        // (files shortened: deletions, compaction) or open (file creation).
        const PLT_FaultKind kinds[] = {PLT_FAULT_SYNC, PLT_FAULT_WRITE, PLT_FAULT_WRITE, PLT_FAULT_TRUNCATE,
                                       PLT_FAULT_OPEN};
        return anywhere ? kinds[random() % 5] : PLT_FAULT_SYNC;
      },
      CheckWithKernel);
}

}  // namespace
