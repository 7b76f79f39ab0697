// Engine start and stop and the life of a database object: nesting of Open
// and Close, binding of declared and discovered wrappers by name, failed
// opens that leave nothing behind, destroy notifications and the errors of
// calls on a closed database.
#include <filesystem>

#include "tests/api/api_fixture.h"

namespace apitest {
namespace {

// HDK_Init answers the cache size in use, or 0 on failure. Asking for 8 MB while the engine runs
// with 1 MB changes nothing and returns the first size. This is a plain TEST so that the test
// itself decides when the engine runs.
TEST(EngineStart, InitTwiceKeepsTheFirstCachesAndShutdownIsHarmlessWithoutInit) {
  HDK_Shutdown();  // nothing runs: nothing to delete, no failure
  const uint32_t size = HDK_Init(1u << 20);
  ASSERT_NE(size, 0u);
  EXPECT_EQ(HDK_Init(8u << 20), size);
  HDK_Shutdown();
  HDK_Shutdown();
  // The engine starts again after a stop.
  EXPECT_NE(HDK_Init(1u << 20), 0u);
  HDK_Shutdown();
}

TEST(EngineStart, ADatabaseObjectMadeBeforeInitCannotCreateFiles) {
  testsupport::TempDir dir;
  auto* db = new HDK_DataBase;
  // Creating files needs the caches that HDK_Init sets up. The refusal leaves the object closed,
  // and it can still be deleted.
  EXPECT_EQ(ErrorCodeOf([&] { db->Create(dir.File("early").c_str(), 4096, 4, 0); }), KNL_ERR_NO_CACHE);
  EXPECT_FALSE(db->IsOpen());
  delete db;
}

TEST(EngineStart, ShutdownDeletesTheDatabaseObjectsStillAlive) {
  testsupport::TempDir dir;
  ASSERT_NE(HDK_Init(4u << 20), 0u);
  // Both words start at 1 so that a 0 afterwards can only come from the notification. They must
  // outlive the objects, which write to these addresses when destroyed.
  uint32_t dbWord = 1;
  uint32_t tableWord = 1;
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject("T");
  new HDK_Long("N", 0);
  db->Create(dir.File("alive").c_str(), 4096, 4, 0);
  db->SetDestroyNotification(&dbWord);
  table->SetDestroyNotification(&tableWord);
  // Shutdown destroys the database and with it the table, so neither may be deleted here as well.
  HDK_Shutdown();
  EXPECT_EQ(dbWord, 0u);
  EXPECT_EQ(tableWord, 0u);
  // The current pointers must be cleared too, otherwise the next wrapper made would attach to a
  // destroyed object.
  EXPECT_EQ(HDK_GetCurrentDataBase(), nullptr);
  EXPECT_EQ(HDK_GetCurrentBaseObject(), nullptr);
}

class Lifecycle : public ApiTest {};

TEST_F(Lifecycle, OpenNestsAndEveryOpenNeedsItsClose) {
  HDK_DataBase* db = CreateWith("nest", [] {
    new HDK_BaseObject("T");
    new HDK_Long("N", 0);
  });
  // Create counts as the first open, so one Close is enough here. A further Close must not take
  // the count below zero.
  EXPECT_EQ(db->GetOpenCount(), 1u);
  db->Close();
  EXPECT_FALSE(db->IsOpen());
  db->Close();  // closed already: nothing
  EXPECT_EQ(db->GetOpenCount(), 0u);

  db->Open(Path("nest").c_str());
  // The path with its extension names the same database as the path without it, so this raises the
  // count and is not refused as another file.
  db->Open((Path("nest") + ".hdb").c_str());
  EXPECT_EQ(db->GetOpenCount(), 2u);
  db->Close();
  // The first of two closes only lowers the count; the table wrapper stays bound until the last
  // one.
  EXPECT_TRUE(db->IsOpen());
  EXPECT_TRUE(db->FindBaseObject("T")->IsBound());
  db->Close();
  EXPECT_FALSE(db->IsOpen());
  EXPECT_FALSE(db->FindBaseObject("T")->IsBound());
  delete db;
}

TEST_F(Lifecycle, DestroyingADatabaseOpenedThreeTimesClosesItOnceAndNotifiesFirst) {
  HDK_DataBase* db = CreateWith("three", [] {
    new HDK_BaseObject("T");
    new HDK_String("S", 10, "", 0);
  });
  // Together with the create this makes an open count of 3, which the destructor has to bring to
  // an end by itself.
  db->Open(Path("three").c_str());
  db->Open(Path("three").c_str());
  uint32_t dbWord = 7, tableWord = 7, fieldWord = 7;
  db->SetDestroyNotification(&dbWord);
  db->SetUserWord(42);
  HDK_BaseObject* table = db->FindBaseObject("T");
  table->SetDestroyNotification(&tableWord);
  HDK_Field* field = table->GetField("S");
  field->SetDestroyNotification(&fieldWord);

  // The callback copies the watched word at the moment it runs. The copy starts at a value that is
  // neither 0 nor the 7 in the word, so a callback that never ran fails the test as surely as one
  // that ran too early.
  g_watchedWord = &dbWord;
  g_wordAtCallback = 0xFFFFFFFFu;
  db->SetDestroyCallback(&RecordWord<HDK_DataBase>);
  // One delete takes down the whole tree: table and field are destroyed with the database and
  // clear their words as well.
  delete db;
  EXPECT_EQ(g_wordAtCallback, 0u);  // the word was cleared before the callback ran
  EXPECT_EQ(dbWord, 0u);
  EXPECT_EQ(tableWord, 0u);
  EXPECT_EQ(fieldWord, 0u);
  EXPECT_EQ(HDK_GetCurrentDataBase(), nullptr);

  // Closed for real: another object opens the files, which were exclusive.
  auto* again = new HDK_DataBase;
  again->Open(Path("three").c_str());
  EXPECT_EQ(again->GetBaseObjectCount(), 1u);
  delete again;
}

TEST_F(Lifecycle, WrappersNotifyBeforeTheirCallbacks) {
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject("T");
  // The table stays unbound throughout, as notifications and callbacks do not depend on an open
  // database.
  HDK_Field* field = new HDK_Date("D", 0);
  uint32_t tableWord = 3, fieldWord = 3;
  table->SetDestroyNotification(&tableWord);
  field->SetDestroyNotification(&fieldWord);

  g_watchedWord = &fieldWord;
  field->SetDestroyCallback(&RecordWord<HDK_Field>);
  // A wrapper may be deleted by itself before its owner. It must leave the owner's list, or the
  // owner would later delete it a second time.
  delete field;
  EXPECT_EQ(g_wordAtCallback, 0u);
  EXPECT_EQ(table->GetField("D"), nullptr);  // it left the table's list

  g_watchedWord = &tableWord;
  // The copy is set back first, since the field's callback has already left a 0 in it.
  g_wordAtCallback = 0xFFFFFFFFu;
  table->SetDestroyCallback(&RecordWord<HDK_BaseObject>);
  delete table;
  EXPECT_EQ(g_wordAtCallback, 0u);
  EXPECT_EQ(HDK_GetCurrentBaseObject(), nullptr);
  // Like the field, the table removes itself from its owner, here the database.
  EXPECT_EQ(db->GetTableWrapperCount(), 0u);
  delete db;
}

// The declared wrappers outlive a close. The same three pointers are used before and after the
// reopen, so the open has to find them by name and bind them again.
TEST_F(Lifecycle, DeclaredWrappersBindByNameAfterReopen) {
  HDK_Long* number = nullptr;
  HDK_String* text = nullptr;
  HDK_BaseObject* table = nullptr;
  HDK_DataBase* db = CreateWith("rebind", [&] {
    table = new HDK_BaseObject("People");
    text = new HDK_String("Name", 16, "", 0);
    number = new HDK_Long("Age", KNL_FIELD_INDEXED);
  });
  // Counts the stored fields without RecID, so it is 2 here and 0 once the table is closed.
  // GetFields counts wrappers including RecID, which is why it gives 3 below.
  EXPECT_EQ(table->GetFieldCount(), 2u);
  table->SetBlank();
  text->SetValue("Ada");
  number->SetValue(36);
  const uint32_t recID = table->AddRecord();
  db->Close();
  EXPECT_FALSE(table->IsBound());
  EXPECT_FALSE(number->IsBound());
  EXPECT_EQ(table->GetFieldCount(), 0u);
  // The name belongs to the declaration, so it is readable while nothing is bound.
  EXPECT_STREQ(text->GetName(), "Name");

  db->Open(Path("rebind").c_str());
  ASSERT_TRUE(table->IsBound());
  EXPECT_EQ(db->GetTableWrapperCount(), 1u);  // no second wrapper for the declared table
  EXPECT_EQ(table->GetFields().Count(), 3u);  // RecID and the two declared fields, no doubles
  ASSERT_TRUE(table->GoToRecord(recID));
  EXPECT_STREQ(text->GetValue(), "Ada");
  EXPECT_EQ(number->GetValue(), 36);
  EXPECT_TRUE(number->GetFlag(KNL_FIELD_INDEXED));
  // RecID is a field like the others and answers the number of the current record.
  EXPECT_EQ(table->GetRecIDField()->GetValue(), recID);
  delete db;
}

TEST_F(Lifecycle, StoredTablesThatNobodyDeclaredGetWrappersOnOpen) {
  // The files are made, closed and released in one statement, so that the next object starts
  // without any declaration.
  delete CreateWith("found", [] {
    new HDK_BaseObject("A");
    new HDK_Long("L", 0);
    new HDK_Text("T", 1024, 0);
    new HDK_String("S", 30, "", KNL_FIELD_NULLABLE);
  });
  auto* db = new HDK_DataBase;
  db->Open(Path("found").c_str());
  EXPECT_EQ(db->GetBaseObjectCount(), 1u);
  // Table names are found in any case: the table was stored as "A".
  HDK_BaseObject* table = db->FindBaseObject("a");
  ASSERT_NE(table, nullptr);
  // Tells a wrapper made by the open from one made by the program.
  EXPECT_FALSE(table->IsDeclared());
  ASSERT_EQ(table->GetFields().Count(), 4u);
  // Index 0 is RecID, so the stored fields start at 1 in the order they were declared: L, T, S.
  EXPECT_EQ(table->GetField(1)->GetType(), KNL_TYPE_LONG);
  EXPECT_EQ(table->GetField(2)->GetType(), KNL_TYPE_TEXT);
  auto* text = dynamic_cast<HDK_String*>(table->GetField(3));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetLength(), 30u);
  EXPECT_TRUE(text->GetFlag(KNL_FIELD_NULLABLE));
  db->Close();
  // Each Open binds again by name without doubling the wrappers.
  db->Open(Path("found").c_str());
  EXPECT_EQ(db->GetTableWrapperCount(), 1u);
  EXPECT_EQ(db->FindBaseObject("A")->GetFields().Count(), 4u);
  delete db;
}

// Wrappers made by an open describe the file they came from. When the object opens another file
// they have to go, or the table of the first would remain listed without anything to bind to.
// Pointers to them must not be kept across such an open.
TEST_F(Lifecycle, ReopeningAnotherFileDiscardsTheWrappersOfTheFirst) {
  delete CreateWith("first", [] {
    new HDK_BaseObject("OnlyHere");
    new HDK_Long("L", 0);
  });
  delete CreateWith("second", [] {
    new HDK_BaseObject("Other");
    new HDK_Double("D", 0);
  });
  auto* db = new HDK_DataBase;
  db->Open(Path("first").c_str());
  ASSERT_NE(db->FindBaseObject("OnlyHere"), nullptr);
  db->Close();
  db->Open(Path("second").c_str());
  EXPECT_EQ(db->FindBaseObject("OnlyHere"), nullptr);
  ASSERT_NE(db->FindBaseObject("Other"), nullptr);
  EXPECT_EQ(db->GetTableWrapperCount(), 1u);
  delete db;
}

TEST_F(Lifecycle, OpenOfAnotherPathOnAnOpenObjectIsRefused) {
  delete CreateWith("other", [] {});
  HDK_DataBase* db = CreateWith("mine", [] {});
  // An open object only accepts its own path again. The refused call must not raise the count,
  // otherwise the object would need one Close too many.
  EXPECT_EQ(ErrorCodeOf([&] { db->Open(Path("other").c_str()); }), 510);
  EXPECT_EQ(db->GetOpenCount(), 1u);
  EXPECT_STREQ(FileNameOfPath(db->GetPath()), "mine.hdb");
  // The dump file does not exist, yet the answer is the same 510 as from Open, so the path of the
  // database is what the call is refused for.
  EXPECT_EQ(ErrorCodeOf([&] { db->LoadDump(Path("d.xml").c_str(), Path("other").c_str(), HDK_DUMP_XML); }), 510);
  delete db;
}

// The constructors accept both names; the clash is found only when Create builds the structure,
// and it ignores case. Create must then undo its work, so the object is closed and the first table
// is not bound.
TEST_F(Lifecycle, TwoDeclaredTablesOfOneNameAreRefusedAtCreate) {
  auto* db = new HDK_DataBase;
  new HDK_BaseObject("Twice");
  new HDK_BaseObject("TWICE");
  EXPECT_EQ(ErrorCodeOf([&] { db->Create(Path("twice").c_str(), 4096, 4, 0); }), 501);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetOpenCount(), 0u);
  EXPECT_FALSE(db->FindBaseObject("Twice")->IsBound());
  delete db;
}

// Tables A, B and C declared while the files hold only A and C.
TEST_F(Lifecycle, AFailedOpenLeavesTheObjectClosedAndTheFilesFree) {
  delete CreateWith("abc", [] {
    new HDK_BaseObject("A");
    new HDK_Long("X", 0);
    new HDK_BaseObject("C");
    new HDK_Long("Z", 0);
  });
  auto* db = new HDK_DataBase;
  // B is declared between two tables that do exist, so wrappers on either side of the failure are
  // covered. Each field goes to the table declared just before it: X to A and Z to C.
  auto* a = new HDK_BaseObject("A");
  new HDK_Long("X", 0);
  auto* b = new HDK_BaseObject("B");
  auto* c = new HDK_BaseObject("C");
  HDK_Field* z = new HDK_Long("Z", 0);
  EXPECT_EQ(ErrorCodeOf([&] { db->Open(Path("abc").c_str()); }), 524);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetOpenCount(), 0u);
  // Binding is all or nothing. A could have been bound before B was missed, and it must not stay
  // bound to a database that is closed again.
  EXPECT_FALSE(a->IsBound());
  EXPECT_FALSE(b->IsBound());
  EXPECT_FALSE(c->IsBound());
  EXPECT_FALSE(z->IsBound());
  EXPECT_FALSE(a->GetField("X")->IsBound());

  // A fresh object opens the same files: nothing was left open.
  auto* fresh = new HDK_DataBase;
  fresh->Open(Path("abc").c_str());
  // Only A and C are stored; the failed open did not add B to the files.
  EXPECT_EQ(fresh->GetBaseObjectCount(), 2u);
  fresh->Close();
  delete fresh;

  // Without the missing table the first object opens them too.
  delete b;
  db->Open(Path("abc").c_str());
  EXPECT_TRUE(c->IsBound());
  EXPECT_TRUE(z->IsBound());
  delete db;
}

TEST_F(Lifecycle, ADeclaredFieldMissingFromTheFileFailsTheOpen) {
  delete CreateWith("fields", [] {
    new HDK_BaseObject("T");
    new HDK_Long("Here", 0);
  });
  auto* db = new HDK_DataBase;
  new HDK_BaseObject("T");
  new HDK_Long("Here", 0);
  new HDK_Long("Missing", 0);
  // A missing field has its own code, 525, beside the 524 of a missing table. One field that is
  // found does not save the open.
  EXPECT_EQ(ErrorCodeOf([&] { db->Open(Path("fields").c_str()); }), 525);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetOpenCount(), 0u);
  delete db;
}

TEST_F(Lifecycle, CallsOnAClosedDatabaseAreRefused) {
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject("T");
  auto* number = new HDK_Long("N", 0);
  KNL_EncryptionKeyPtr key(new KNL_EncryptionKey("secret", 6));
  // Each call is stored with its name, so a failure says which one was not refused. The lambdas
  // hold references to the objects above and must run before the database is deleted.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"SqlSelect", [&] { delete db->SqlSelect("SELECT * FROM T"); }},
      {"Flush", [&] { db->Flush(); }},
      {"Dump", [&] { db->Dump(Path("d.sql").c_str(), HDK_DUMP_SQL); }},
      {"SetPassword", [&] { db->SetPassword(nullptr, "x"); }},
      {"MakeNewBaseObject", [&] { db->MakeNewBaseObject("U"); }},
      {"RemoveBaseObject", [&] { db->RemoveBaseObject(table); }},
      {"ChangeEncryption", [&] { db->ChangeEncryption(nullptr, key.Get()); }},
      {"ChangeStructureEncryption", [&] { db->ChangeStructureEncryption(nullptr, key.Get()); }},
      {"SetTimeOut", [&] { db->SetTimeOut(5); }},
      {"CreateField", [&] { table->CreateLongField("M"); }},
      {"RemoveField", [&] { table->RemoveField(number); }},
      {"ChangeFieldType", [&] { table->ChangeFieldType(number, KNL_TYPE_DOUBLE, 0); }},
      {"SetValue", [&] { number->SetValue(1); }},
      {"GetValue", [&] { number->GetValue(); }},
      {"SetString", [&] { number->SetString("1"); }},
      {"FindValue", [&] { delete number->FindValue(nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(ErrorCodeOf(call), KNL_ERR_DB_NOT_OPENED) << name;
  }
  // The reading calls answer quietly.
  EXPECT_FALSE(number->IsNull());
  EXPECT_EQ(number->GetValueSize(), 0u);
  // An answer of 0 means that no record was added, so callers must test the number and cannot rely
  // on an error.
  EXPECT_EQ(table->AddRecord(), 0u);
  EXPECT_EQ(db->GetBaseObjectCount(), 0u);
  EXPECT_EQ(db->GetMode(), 0u);
  EXPECT_FALSE(db->IsReadOnly());
  delete db;
}

TEST_F(Lifecycle, ATableWrapperNeedsADatabase) {
  // The constructor takes no database and attaches to the current one. This test makes none, so
  // there is nothing to attach to.
  EXPECT_EQ(ErrorCodeOf([] { new HDK_BaseObject("Orphan"); }), KNL_ERR_ASSERT_NULL);
}

TEST_F(Lifecycle, MadeAndRemovedTablesFollowTheStoredStructure) {
  HDK_DataBase* db = CreateWith("made", [] {});
  EXPECT_EQ(db->GetBaseObjectCount(), 0u);
  HDK_BaseObject* table = db->MakeNewBaseObject("Made");
  ASSERT_NE(table, nullptr);
  // A second table of one name is refused in any case of letters, here at once because the
  // database is open.
  EXPECT_EQ(ErrorCodeOf([&] { db->MakeNewBaseObject("MADE"); }), KNL_ERR_TABLE);
  table->CreateLongField("N");
  EXPECT_EQ(db->GetBaseObjectCount(), 1u);
  db->Close();
  db->Open(Path("made").c_str());
  // The table is looked up again after the reopen, and the pointer from before is not used.
  table = db->FindBaseObject("Made");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetFieldCount(), 1u);
  // The wrapper goes together with the stored table, so the pointer must not be used after this
  // call.
  db->RemoveBaseObject(table);
  EXPECT_EQ(db->FindBaseObject("Made"), nullptr);
  EXPECT_EQ(db->GetBaseObjectCount(), 0u);
  db->Close();
  // Opening again shows that the removal reached the files and not just the object in memory.
  db->Open(Path("made").c_str());
  EXPECT_EQ(db->GetBaseObjectCount(), 0u);
  delete db;
}

TEST_F(Lifecycle, ForwardedSettingsReachTheDatabase) {
  HDK_DataBase* db = CreateWith("settings", [] {});
  EXPECT_EQ(db->GetMode(), 4u);
  EXPECT_EQ(db->GetSegmentSize(), 4096u);
  EXPECT_STREQ(db->GetName(), "settings.hdb");
  db->SetDateSeparator('.');
  db->SetTimeSeparator('-');
  db->SetDateFormat(1);
  db->SetSchemaVersion(3);
  // The first argument is null because no password has been set yet.
  EXPECT_TRUE(db->SetPassword(nullptr, "pw"));
  db->Close();
  // A wrong password leaves the object closed with a count of 0, so the right one can be tried on
  // the same object straight away.
  EXPECT_NE(ErrorCodeOf([&] { db->Open(Path("settings").c_str(), "wrong"); }), 0);
  EXPECT_EQ(db->GetOpenCount(), 0u);
  db->Open(Path("settings").c_str(), "pw");
  EXPECT_EQ(db->GetDateSeparator(), '.');
  EXPECT_EQ(db->GetTimeSeparator(), '-');
  EXPECT_EQ(db->GetDateFormat(), 1u);
  EXPECT_EQ(db->GetSchemaVersion(), 3u);
  ASSERT_NE(db->GetDateTimeFormat(), nullptr);
  // The format structure must agree with the single getters, as both describe one setting.
  EXPECT_EQ(db->GetDateTimeFormat()->dateSeparator, '.');
  delete db;
}

}  // namespace
}  // namespace apitest
