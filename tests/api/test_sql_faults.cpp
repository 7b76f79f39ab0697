// What survives faults under SQL: a workload of statements through the
// programming interface (tables with indexes and a cascading link, inserts,
// updates, deletes, a cascade, a join and a GROUP BY, DIAGNOSE, COMPACT,
// DEFRAGMENT, an XML and an SQL dump and the load of the XML one) runs with
// one call of the file layer made to fail (platform/faults.h), or in a child
// process killed at one call. A statement that meets a fault reports an
// error (or, for a write the cache keeps for later, the next flush does);
// no statement reports success with a wrong answer. Afterwards the database
// is opened again: either the open fails with a clear engine error, or the
// database diagnoses sound, the schema loads, and SELECT finds every record
// in a state it had at or after the last flush that succeeded, also through
// its index.
//
// CI runs a sample of the fault points and a short kill run. The full sweep:
//
//   HOLX_FULL_FAULT_SWEEP=1 build/release/tests/api/api_test_sql_faults
//
// HOLX_FAULT_POINT="<kind> <n> <errno> <mode>" repeats one printed fault
// point, HOLX_KILL_RUNS=<n> sets the number of kill runs (default 40),
// HOLX_KILL_SEED=<seed> repeats one printed kill run, HOLX_SWEEP_GO_ON=1
// goes on after a finding.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "holx/database.h"
#include "holx/fields.h"
#include "kernel/base/errors.h"
#include "kernel/storage/database.h"
#include "objects/database.h"
#include "platform/faults.h"
#include "tests/support/error_code.h"
#include "tests/support/fault_model.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultModel;
using testsupport::FaultRun;
using testsupport::kAbsent;

constexpr uint32_t kSeed = 20261231;
// Model ids: 0 the schema (version 1 once made), 1000 + code a department,
// the key K an employee.
constexpr uint32_t kSchema = 0;
constexpr uint32_t kDeptBase = 1000;
constexpr int kDepts = 4;

// An employee's Name (indexed) and Note (a Text value, mostly in BLOB
// blocks) follow from its version, so that a state is one integer.
std::string NameOf(int32_t version) { return testsupport::LettersOf('n', version, 7, 30); }
std::string NoteOf(int32_t version) { return testsupport::LongTextOf(version); }

// A wrong answer or a fault kept quiet: a finding, never an engine error.
struct Finding : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The engine started for the scope.
class Engine {
 public:
  Engine() { HDK_Init(4u << 20); }
  ~Engine() { HDK_Shutdown(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// A cursor's rows, each its columns' texts. The cursor is handed to
// `closing` to be deleted.
template <class Closing>
std::vector<std::vector<std::string>> Select(HDK_DataBase* db, const std::string& sql, Closing closing) {
  std::unique_ptr<HDK_Cursor> cursor(db->SqlSelect(sql.c_str(), 1, 1, 1));
  std::vector<std::vector<std::string>> rows;
  for (bool more = cursor->FirstRecord(); more; more = cursor->NextRecord()) {
    std::vector<std::string> row;
    for (uint32_t i = 1; i <= cursor->GetFieldCount(); ++i) {
      std::unique_ptr<KNL_String> text(cursor->GetField(i)->GetString());
      row.push_back(text ? std::string(text->c_str(), text->Length()) : "~");
    }
    rows.push_back(row);
  }
  closing(cursor.release());
  return rows;
}

std::vector<std::vector<std::string>> Select(HDK_DataBase* db, const std::string& sql) {
  return Select(db, sql, [](HDK_Cursor* cursor) { delete cursor; });
}

// The kind of call the sweep makes fail, and the faults met that had
// nothing to report (see Work::Query).
PLT_FaultKind g_armedKind = PLT_FAULT_WRITE;
uint64_t g_hitsForgiven = 0;

// ---------------------------------------------------------------- the workload

// The database object of the workload and the calls on it. A call that met
// a fault and returned normally leaves the fault pending: the next flush
// must report it.
class Work {
 public:
  explicit Work(FaultModel& model) : model_(model), db_(new HDK_DataBase) {}
  // With a fault still armed, as a process in trouble would close.
  ~Work() { delete db_; }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  HDK_DataBase* Db() { return db_; }

  template <class Call>
  void Run(const std::string& what, Call call) {
    const uint64_t before = PLT_FaultsHit() - g_hitsForgiven;
    call();
    if (PLT_FaultsHit() - g_hitsForgiven != before && pending_.empty()) pending_ = what;
  }
  uint32_t Exec(const std::string& sql) {
    uint32_t count = 0xFFFFFFFFu;
    Run(sql.substr(0, 60), [&] { db_->SqlExecute(sql.c_str(), &count, nullptr); });
    return count;
  }
  // A SELECT that answers must answer right, fault or not (the caller
  // checks). A fault met as its cursor goes (dropping the temporary table
  // of a GROUP BY, say) cannot be thrown from the cursor's destructor: the
  // next flush reports a write that failed there; a failed read there has
  // nothing to report, the answer was read before.
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    Run(sql, [&] {
      rows = Select(db_, sql, [&](HDK_Cursor* cursor) {
        const uint64_t before = PLT_FaultsHit();
        delete cursor;
        if (PLT_FaultsHit() != before && (g_armedKind == PLT_FAULT_READ || g_armedKind == PLT_FAULT_OPEN)) {
          g_hitsForgiven += PLT_FaultsHit() - before;
        }
      });
    });
    return rows;
  }
  void Flush() {
    db_->Flush();
    Settled();
    model_.Commit();
  }
  // Nothing met a fault that went unreported.
  void Settled() const {
    if (!pending_.empty()) throw Finding("a fault met in \"" + pending_ + "\" was reported by nothing");
  }

 private:
  FaultModel& model_;
  HDK_DataBase* db_;
  std::string pending_;
};

// The departments' RecIDs are their codes (made first, in order, never
// made again); each employee keeps its department.
void RunWorkload(const std::string& path, FaultModel& model, uint32_t seed) {
  std::mt19937 random(seed);
  int32_t version = 0;
  uint32_t nextKey = 0;
  std::map<uint32_t, int> deptOf;
  std::set<int> depts;
  Work w(model);
  auto expect = [](bool ok, const std::string& what) {
    if (!ok) throw Finding(what);
  };
  auto add = [&] {
    const uint32_t k = ++nextKey;
    std::vector<int> choice(depts.begin(), depts.end());
    deptOf[k] = choice[random() % choice.size()];
    model.Set(k, ++version);
    expect(w.Exec("INSERT INTO Emp (K, Name, Note, D) VALUES (" + std::to_string(k) + ", '" + NameOf(version) +
                  "', '" + NoteOf(version) + "', " + std::to_string(deptOf[k]) + ")") == 1,
           "an INSERT did not count its record");
  };
  auto pick = [&]() -> uint32_t {
    std::vector<uint32_t> live;
    for (uint32_t id : model.Live()) {
      if (id < kDeptBase && id != kSchema) live.push_back(id);
    }
    return live.empty() ? 0 : live[random() % live.size()];
  };
  auto update = [&] {
    const uint32_t k = pick();
    if (!k) return;
    model.Set(k, ++version);
    expect(w.Exec("UPDATE Emp SET Name = '" + NameOf(version) + "', Note = '" + NoteOf(version) + "' WHERE K = " +
                  std::to_string(k)) == 1,
           "an UPDATE did not count its record");
  };
  auto erase = [&] {
    const uint32_t k = pick();
    if (!k) return;
    model.Set(k, kAbsent);
    expect(w.Exec("DELETE FROM Emp WHERE K = " + std::to_string(k)) == 1, "a DELETE did not count its record");
  };

  model.Step("create");
  w.Run("Create", [&] { w.Db()->Create(path.c_str(), 4096, 4, 0); });
  model.Set(kSchema, 1);
  w.Exec("CREATE TABLE Dept (Code Long UNIQUE, Title String(20) INDEXED)");
  w.Exec("CREATE TABLE Emp (K Long INDEXED, Name String(40) INDEXED, Note Text, "
         "D ObjectPtr REFERENCES Dept ON DELETE CASCADE)");
  w.Flush();
  model.Step("inserts");
  for (int code = 1; code <= kDepts; ++code) {
    model.Set(kDeptBase + code, 0);
    depts.insert(code);
    w.Exec("INSERT INTO Dept VALUES (" + std::to_string(code) + ", 'Dept" + std::to_string(code) + "')");
  }
  for (int i = 0; i < 24; ++i) add();
  w.Flush();
  model.Step("updates and deletes");
  for (int i = 0; i < 10; ++i) update();
  for (int i = 0; i < 5; ++i) erase();
  w.Flush();

  model.Step("join and GROUP BY");
  {
    std::set<std::vector<std::string>> expected;
    std::map<std::string, int> perDept;
    for (uint32_t k : model.Live()) {
      if (k == kSchema || k >= kDeptBase) continue;
      expected.insert({std::to_string(k), std::to_string(deptOf[k])});
      perDept[std::to_string(deptOf[k])]++;
    }
    const auto joined = w.Query("SELECT Emp.K, Dept.Code FROM Emp, Dept WHERE Dept.RecID = Emp.D");
    expect(std::set<std::vector<std::string>>(joined.begin(), joined.end()) == expected && joined.size() == expected.size(),
           "the join answers wrong");
    std::map<std::string, int> grouped;
    for (const auto& row : w.Query("SELECT D, COUNT(*) FROM Emp GROUP BY D")) grouped[row.at(0)] = std::stoi(row.at(1));
    expect(grouped == perDept, "the GROUP BY answers wrong");
  }

  model.Step("cascade");
  model.Set(kDeptBase + 2, kAbsent);
  depts.erase(2);
  for (uint32_t k : model.Live()) {
    if (k != kSchema && k < kDeptBase && deptOf[k] == 2) model.Set(k, kAbsent);
  }
  expect(w.Exec("DELETE FROM Dept WHERE Code = 2") == 1, "the cascading DELETE did not count its record");
  w.Flush();

  model.Step("diagnose and compact");
  w.Exec("DIAGNOSE DATABASE");
  {
    std::ifstream report(std::filesystem::path(path).parent_path() / "Diagnose report.txt");
    std::string verdict;
    std::getline(report, verdict);
    expect(verdict == "All right!", "DIAGNOSE finds \"" + verdict + "\" in a sound database");
  }
  w.Run("COMPACT", [&] { w.Exec("COMPACT"); });
  w.Flush();
  model.Step("adds and defragmentation");
  for (int i = 0; i < 6; ++i) add();
  for (int i = 0; i < 3; ++i) update();
  w.Exec("DEFRAGMENT");
  w.Flush();

  model.Step("dumps and load");
  w.Run("Dump", [&] { w.Db()->Dump((path + ".xml").c_str(), HDK_DUMP_XML); });
  w.Run("Dump", [&] { w.Db()->Dump((path + ".sql").c_str(), HDK_DUMP_SQL); });
  {
    Work loaded(model);
    loaded.Run("LoadDump", [&] { loaded.Db()->LoadDump((path + ".xml").c_str(), (path + "-loaded").c_str(), HDK_DUMP_XML); });
    const auto rows = loaded.Query("SELECT K FROM Emp");
    const auto live = w.Query("SELECT K FROM Emp");
    expect(rows.size() == live.size(), "the loaded dump holds " + std::to_string(rows.size()) + " of " +
                                           std::to_string(live.size()) + " records");
    loaded.Run("Close", [&] { loaded.Db()->Close(); });
    loaded.Settled();
  }
  model.Step("close");
  w.Run("Close", [&] { w.Db()->Close(); });
  model.Commit();
}

// ---------------------------------------------------------------- the check

// What the reopened database holds: "" when everything holds, else the
// first finding. An open that fails with an engine error sets `clearError`.
std::string CheckReopened(const std::string& path, const FaultModel& model, bool* clearError,
                          std::string* error = nullptr) {
  *clearError = false;
  Engine engine;
  std::unique_ptr<HDK_DataBase> db(new HDK_DataBase);
  try {
    db->Open(path.c_str());
  } catch (const xKNL_Exception& e) {
    *clearError = true;
    if (error) {
      KNL_String text;
      e.GetErrorText(&text);
      *error = std::to_string(e.GetCode()) + " " + text.c_str();
    }
    return "";
  }
  try {
    KNL_String report;
    if (!db->GetObjectDataBase()->Diagnose(&report, true)) return std::string("diagnosis: ") + report.c_str();
    const bool hasEmp = db->FindBaseObject("Emp") != nullptr;
    const bool hasDept = db->FindBaseObject("Dept") != nullptr;
    const bool made = hasEmp && hasDept && db->FindBaseObject("Dept")->GetFieldCount(0) == 2 &&
                      db->FindBaseObject("Emp")->GetFieldCount(0) == 4;
    if (!made) {
      // A CREATE TABLE cut short by a kill may leave its table with only
      // the fields made so far (each step of it is flushed on its own);
      // before the schema's first flush that is all that can be asked.
      if (model.Allowed(kSchema).count(kAbsent)) return "";
      return "the schema is lost";
    }
    // Every record in a state it may have; nothing live that may not be.
    std::map<uint32_t, std::vector<std::string>> found;
    for (const auto& row : Select(db.get(), "SELECT K, Name, Note FROM Emp")) {
      const uint32_t k = static_cast<uint32_t>(std::stoul(row.at(0)));
      if (found.count(k)) return "record " + row[0] + " is there twice";
      found[k] = row;
    }
    for (const auto& row : Select(db.get(), "SELECT Code FROM Dept")) {
      found[kDeptBase + static_cast<uint32_t>(std::stoul(row.at(0)))] = row;
    }
    std::set<uint32_t> ids = model.Ids();
    ids.erase(kSchema);
    for (const auto& [id, values] : found) ids.insert(id);
    for (uint32_t id : ids) {
      const std::set<int32_t> allowed = model.Allowed(id);
      auto it = found.find(id);
      if (it == found.end()) {
        if (!allowed.count(kAbsent)) return "record " + std::to_string(id) + " is lost";
        continue;
      }
      if (allowed == std::set<int32_t>{kAbsent}) return "record " + std::to_string(id) + " is back";
      if (id >= kDeptBase) continue;
      // After a failed update a record may mix old and new values field by
      // field; each value must be one of its states.
      const std::vector<std::string (*)(int32_t)> makers = {NameOf, NoteOf};
      for (size_t f = 0; f < makers.size(); ++f) {
        bool ok = false;
        for (int32_t v : allowed) ok = ok || (v != kAbsent && makers[f](v) == it->second[f + 1]);
        if (!ok) return "record " + std::to_string(id) + " holds \"" + it->second[f + 1].substr(0, 40) + "\"";
      }
      // The index of Name finds it by its value.
      const auto hits = Select(db.get(), "SELECT K FROM Emp WHERE Name = '" + it->second[1] + "'");
      if (hits.size() != 1 || hits[0].at(0) != it->second[0]) {
        return "the index of Name finds " + std::to_string(hits.size()) + " records for record " + it->second[0];
      }
    }
    db->Close();
  } catch (const xKNL_Exception& e) {
    return "the reopened database fails with " + std::to_string(e.GetCode());
  }
  return "";
}

// ---------------------------------------------------------------- dumps

// A database of a few records, flushed, for the dump tests.
void MakeSmall(HDK_DataBase* db, const std::string& path) {
  db->Create(path.c_str(), 4096, 4, 0);
  db->SqlExecute("CREATE TABLE Emp (K Long INDEXED, Name String(40) INDEXED, Note Text)");
  for (int32_t v = 1; v <= 12; ++v) {
    db->SqlExecute(("INSERT INTO Emp VALUES (" + std::to_string(v) + ", '" + NameOf(v) + "', '" + NoteOf(v) + "')").c_str());
  }
  db->Flush();
}

// A dump whose file cannot be written (its last writes leave the cache only
// as it closes), or whose records cannot be read for an I/O error, fails;
// it never reports a dump with records left out.
TEST(SqlFaultsDump, AWriteFailureFailsTheDump) {
  const FaultRun points[] = {{PLT_FAULT_WRITE, 1, ENOSPC, PLT_FAULT_STICKY},
                             {PLT_FAULT_WRITE, 1, EIO, PLT_FAULT_ONCE},
                             {PLT_FAULT_TRUNCATE, 1, EACCES, PLT_FAULT_ONCE},
                             {PLT_FAULT_TRUNCATE, 3, ENOSPC, PLT_FAULT_ONCE},
                             {PLT_FAULT_READ, 1, EIO, PLT_FAULT_ONCE},
                             {PLT_FAULT_READ, 4, EIO, PLT_FAULT_ONCE},
                             {PLT_FAULT_READ, 9, EIO, PLT_FAULT_ONCE}};
  int hits = 0;
  for (const int32_t kind : {HDK_DUMP_XML, HDK_DUMP_SQL}) {
    for (const FaultRun& point : points) {
      SCOPED_TRACE(point.Name() + (kind == HDK_DUMP_XML ? " in an XML dump" : " in an SQL dump"));
      testsupport::TempDir dir;
      Engine engine;
      auto* db = new HDK_DataBase;
      MakeSmall(db, dir.File("db"));
      // Opened again, the dump reads the records from the disk.
      db->Close();
      db->Open(dir.File("db").c_str());
      PLT_ClearFaults();
      PLT_FailNth(point.kind, point.n, point.error, point.mode);
      const int32_t code = testsupport::ErrorCodeOf([&] { db->Dump(dir.File("dump").c_str(), kind); });
      const bool hit = PLT_FaultsHit() > 0;
      PLT_ClearFaults();
      if (!hit) continue;  // a dump that makes fewer reads
      ++hits;
      EXPECT_NE(code, 0);
    }
  }
  EXPECT_GE(hits, 12);
}

// A load that meets a failure of the file layer fails; one that reports
// success holds every record of the dump.
TEST(SqlFaultsDump, ALoadThatMeetsAFileFailureFails) {
  testsupport::TempDir dir;
  const std::string dump = dir.File("dump.xml");
  {
    Engine engine;
    auto* db = new HDK_DataBase;
    MakeSmall(db, dir.File("db"));
    db->Dump(dump.c_str(), HDK_DUMP_XML);
  }
  std::vector<uint64_t> counts;
  {
    Engine engine;
    PLT_ClearFaults();
    auto* db = new HDK_DataBase;
    db->LoadDump(dump.c_str(), dir.File("counted").c_str(), HDK_DUMP_XML);
    db->Close();
    counts = testsupport::CallCounts();
    PLT_ClearFaults();
  }
  int failed = 0;
  for (const PLT_FaultKind kind : {PLT_FAULT_READ, PLT_FAULT_WRITE, PLT_FAULT_TRUNCATE, PLT_FAULT_OPEN}) {
    // Some 30 points of each kind, spread over its calls.
    for (uint64_t n = 1; n <= counts[kind]; n += 1 + counts[kind] / 30) {
      const FaultRun point{kind, n, kind == PLT_FAULT_READ ? EIO : ENOSPC, PLT_FAULT_ONCE};
      SCOPED_TRACE(point.Name());
      const std::string path = dir.File("loaded" + std::to_string(kind) + "-" + std::to_string(n));
      Engine engine;
      auto* db = new HDK_DataBase;
      PLT_ClearFaults();
      PLT_FailNth(point.kind, point.n, point.error, point.mode);
      const int32_t code = testsupport::ErrorCodeOf([&] {
        db->LoadDump(dump.c_str(), path.c_str(), HDK_DUMP_XML);
        db->Close();
      });
      PLT_ClearFaults();
      if (code != 0) {
        ++failed;
        continue;
      }
      db->Open(path.c_str());
      EXPECT_EQ(Select(db, "SELECT K FROM Emp").size(), 12u) << "the load reported success";
    }
  }
  EXPECT_GT(failed, 0);
}

// ---------------------------------------------------------------- the schema

// CREATE TABLE makes all or nothing: one that fails at any write leaves no
// table without its fields behind, in the session nor after a reopen.
TEST(SqlFaultsSchema, AFailedCreateTableLeavesNoTableBehind) {
  const std::string create = "CREATE TABLE Emp (K Long INDEXED, Name String(40) INDEXED, Note Text)";
  auto run = [&](const std::string& path, const FaultRun* fault, uint64_t* writes) {
    Engine engine;
    auto* db = new HDK_DataBase;
    db->Create(path.c_str(), 4096, 4, 0);
    db->Flush();
    PLT_ClearFaults();
    if (fault) PLT_FailNth(fault->kind, fault->n, fault->error, fault->mode);
    const int32_t code = testsupport::ErrorCodeOf([&] { db->SqlExecute(create.c_str()); });
    *writes = PLT_CallCount(PLT_FAULT_WRITE);
    PLT_ClearFaults();
    for (int pass = 0; pass < 2; ++pass) {
      // A failure at the statement's last flush may leave the table whole;
      // never a part of it.
      HDK_BaseObject* table = db->FindBaseObject("Emp");
      if (code == 0) {
        EXPECT_NE(table, nullptr);
      }
      if (table) {
        EXPECT_EQ(table->GetFieldCount(0), 3u) << (pass ? "after the reopen" : "in the session");
      }
      // A failure the statement met may be told once more by the close.
      testsupport::ErrorCodeOf([&] { db->Close(); });
      db->Open(path.c_str());
    }
  };
  testsupport::TempDir dir;
  uint64_t writes = 0;
  run(dir.File("counted"), nullptr, &writes);
  ASSERT_GT(writes, 0u);
  for (uint64_t n = 1; n <= writes; ++n) {
    const FaultRun fault{PLT_FAULT_WRITE, n, ENOSPC, PLT_FAULT_ONCE};
    SCOPED_TRACE(fault.Name());
    uint64_t made = 0;
    run(dir.File("db" + std::to_string(n)), &fault, &made);
  }
}

// ---------------------------------------------------------------- damaged files

// A BLOB file whose header is damaged fails the open of the system tables
// (their Text field's files) with an engine error, and the half-made table
// goes without deleting a field twice.
TEST(SqlFaultsDamage, ADamagedBLOBFileHeaderFailsTheOpen) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db");
  Engine engine;
  {
    auto* db = new HDK_DataBase;
    MakeSmall(db, path);
    delete db;
  }
  {
    std::fstream blob(path + KNL_GetExtension(3), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(blob.good());
    blob.seekp(11);
    blob.write("\0\0\3\xf6", 4);
  }
  auto* db = new HDK_DataBase;
  EXPECT_NE(testsupport::ErrorCodeOf([&] { db->Open(path.c_str()); }), 0);
  EXPECT_FALSE(db->IsOpen());
  delete db;
}

// ---------------------------------------------------------------- the sweep

std::vector<uint64_t> CountCalls() {
  testsupport::TempDir dir;
  FaultModel model;
  {
    Engine engine;
    PLT_ClearFaults();
    RunWorkload(dir.File("db"), model, kSeed);
  }
  std::vector<uint64_t> counts = testsupport::CallCounts();
  PLT_ClearFaults();
  return counts;
}

TEST(SqlFaults, TheWorkloadRunsCleanAndItsDatabaseChecksSound) {
  testsupport::TempDir dir;
  FaultModel model;
  {
    Engine engine;
    PLT_ClearFaults();
    ASSERT_NO_THROW(RunWorkload(dir.File("db"), model, kSeed));
  }
  bool clearError = false;
  std::string error;
  EXPECT_EQ(CheckReopened(dir.File("db"), model, &clearError, &error), "");
  EXPECT_FALSE(clearError) << error;
  EXPECT_FALSE(model.Live().empty());
}

TEST(SqlFaults, EveryFaultIsReportedAndFlushedRecordsSurvive) {
  const std::vector<uint64_t> counts = CountCalls();
  ASSERT_GT(counts[PLT_FAULT_WRITE], 0u);
  const bool full = std::getenv("HOLX_FULL_FAULT_SWEEP") != nullptr;
  const std::vector<FaultRun> runs = testsupport::FaultPoints(counts, full, kSeed);
  testsupport::SweepFaults<Engine>(
      runs, [](const FaultRun& run) { return run.Name() + " (HOLX_FAULT_POINT=\"" + run.Point() + "\")"; },
      [](const std::string& path, FaultModel& model, const FaultRun& run) {
        g_armedKind = run.kind;
        g_hitsForgiven = 0;
        try {
          RunWorkload(path, model, kSeed);
        } catch (const Finding& f) {
          return std::string(f.what());
        }
        return std::string();
      },
      [] { return g_hitsForgiven; }, CheckReopened);
}

// ---------------------------------------------------------------- the kill test

TEST(SqlKills, FlushedRecordsSurviveAKillAtAnyCall) {
  testsupport::KillAtCalls<Engine>(
      CountCalls(), kSeed, {40, "HOLX_KILL_SEED=", true, "the database does not open again: "},
      [](const std::string& path, FaultModel& model) { RunWorkload(path, model, kSeed); },
      [](std::mt19937& random) {
        // Mostly at the syncs that end each step of a flush, sometimes at a
        // write, a truncation or an open.
        const PLT_FaultKind kinds[] = {PLT_FAULT_SYNC, PLT_FAULT_SYNC, PLT_FAULT_WRITE, PLT_FAULT_TRUNCATE,
                                       PLT_FAULT_OPEN};
        return kinds[random() % 5];
      },
      CheckReopened);
}

}  // namespace
