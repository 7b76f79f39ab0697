// The object-layer database: creating and opening at format 400 with the
// structure in the schema store, base-object names and IDs, loading order,
// the last-ID repair and read-only databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kernel/fields/fixedfields.h"
#include "kernel/storage/container.h"
#include "kernel/storage/sets.h"
#include "objects/link.h"
#include "objects/objecttable.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

std::string Text(const KNL_String& s) { return s.c_str(); }

// Clears the write bit for owner, group and others alike. An account that ignores permission bits
// can still write afterwards, so the caller has to ask the opened database whether it really is
// read-only.
void MakeReadOnly(const std::string& path) {
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

}  // namespace

TEST(ObjectDataBaseTest, ADatabaseIsCreatedAndOpenedAtFormat400WithItsBaseObjects) {
  ObjectEnv env;
  EXPECT_EQ(env.Db()->GetFormatVersion(), KNL_FORMAT_400);
  ENT_BaseObject* cars = env.Db()->MakeNewBaseObject("Cars");
  ASSERT_NE(cars, nullptr);
  EXPECT_EQ(cars->GetID(), 1);
  ASSERT_NE(cars->CreateField("Name", KNL_TYPE_VARCHAR, 40, 0, nullptr), nullptr);
  ASSERT_NE(cars->CreateField("Seats", KNL_TYPE_LONG, 0, 0, nullptr), nullptr);
  // A null name asks for a default one, made of "Object " and the ID about to be given: Cars has
  // 1, so this one becomes "Object 2".
  ENT_BaseObject* unnamed = env.Db()->MakeNewBaseObject(nullptr);
  EXPECT_STREQ(unnamed->GetName().c_str(), "Object 2");
  env.Reopen();
  ENT_DataBase* db = env.Db();
  EXPECT_EQ(db->GetFormatVersion(), KNL_FORMAT_400);
  // The count includes the system tables, so the two base objects made here come on top of
  // ENT_SYSTEM_TABLE_COUNT.
  ASSERT_EQ(db->GetBaseObjectCount(), ENT_SYSTEM_TABLE_COUNT + 2);
  // The object was made as "Cars"; finding it as "cars" shows that lookup by name ignores case.
  // Pointers taken before Reopen are fetched anew, since the objects behind them belonged to the
  // earlier session.
  cars = db->FindBaseObject("cars");
  ASSERT_NE(cars, nullptr);
  EXPECT_EQ(cars->GetID(), 1);
  EXPECT_EQ(db->FindBaseObjectByID(2), db->FindBaseObject("Object 2"));
  ASSERT_EQ(cars->GetFieldCount(ENT_FIELDS_ALL), 2u);
  // Field positions count from 1 and follow the order of creation.
  EXPECT_STREQ(cars->GetField(1)->GetName().c_str(), "Name");
  EXPECT_EQ(cars->GetField(1)->GetType(), KNL_TYPE_VARCHAR);
  EXPECT_EQ(cars->GetField(2)->GetType(), KNL_TYPE_LONG);
  EXPECT_EQ(db->GetBaseObjectLastID(), 2);
  EXPECT_EQ(db->GetFieldLastID(), 2u);
}

TEST(ObjectDataBaseTest, RecordsOfABaseObjectSurviveTheDestructorWithoutAClose) {
  ObjectEnv env;
  {
    // Held by pointer so that reset() can run the destructor at a chosen point, with no call to
    // Close before it.
    auto db = std::make_unique<ENT_DataBase>();
    std::string path = env.Dir().File("second");
    db->Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_BaseObject* t = db->MakeNewBaseObject("T");
    auto* n = static_cast<BF_LONG*>(t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr));
    // Stores 10, 20 and 30 as records 1 to 3, so the check on record 2 further down expects 20.
    for (int i = 1; i <= 3; ++i) {
      t->SetBlank();
      n->SetValue(i * 10);
      t->AddRecord();
    }
    // Deleting the database closes it through the object layer's own release.
    db.reset();
    db = std::make_unique<ENT_DataBase>();
    db->Open(path.c_str(), nullptr);
    t = db->FindBaseObject("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetRecordCount(), 3u);
    ASSERT_TRUE(t->GoToRecord(2));
    EXPECT_EQ(static_cast<BF_LONG*>(t->GetField(1))->GetValue(), 20);
  }
  // The first database is the current one again only when made again.
  EXPECT_EQ(env.Db()->GetSysItem()->GetDescription()->GetRecordCount(), ENT_CATALOGUE_ROWS);
}

TEST(ObjectDataBaseTest, NamesAreCheckedAfterTheDefaultNameIsMadeAndIDsAreNotSpentOnARefusal) {
  ObjectEnv env;
  ENT_DataBase* db = env.Db();
  // Takes ID 1 under the name that the default scheme would build for ID 2, which sets up the
  // clash on the next line.
  ASSERT_NE(db->MakeNewBaseObject("Object 2"), nullptr);  // ID 1
  EXPECT_EQ(ErrorCodeOf([&] { db->MakeNewBaseObject(nullptr); }), 302) << "its default name would be Object 2";
  EXPECT_EQ(ErrorCodeOf([&] { db->MakeNewBaseObject("OBJECT 2"); }), 302);
  // The names of system tables count as in use too, again without regard to case.
  EXPECT_EQ(ErrorCodeOf([&] { db->MakeNewBaseObject("sysItem"); }), 302);
  // Three refusals later the last ID is still 1, so the next successful call gets 2. An ID taken
  // before the name check would leave gaps here.
  EXPECT_EQ(db->GetBaseObjectLastID(), 1);
  ENT_BaseObject* next = db->MakeNewBaseObject("Other");
  EXPECT_EQ(next->GetID(), 2);
  EXPECT_EQ(db->GetBaseObjectCount(), ENT_SYSTEM_TABLE_COUNT + 2);
}

TEST(ObjectDataBaseTest, RenamingRefusesANameInUseAndRewritesTheItemsThatCarryIt) {
  ObjectEnv env;
  ENT_DataBase* db = env.Db();
  ENT_BaseObject* parent = db->MakeNewBaseObject("Vehicle");
  ENT_BaseObject* child = db->MakeNewBaseObject("Car", parent, 1);
  ENT_BaseObject* other = db->MakeNewBaseObject("Other");
  EXPECT_EQ(ErrorCodeOf([&] { parent->SetName("other"); }), 302);
  EXPECT_EQ(ErrorCodeOf([&] { parent->SetName("SYSITEM"); }), 302);
  parent->SetName("Machine");
  // A child's item stores its parent by name, not by ID. Renaming the parent must therefore
  // rewrite this property, or the child could not find its parent at the next open.
  EXPECT_EQ(Text(env.Items()->GetProperty(child->GetItem(), ENT_PROP_BO_PARENT)), "Machine");
  KNL_BaseField* wheels = parent->CreateField("Wheels", KNL_TYPE_LONG, 0, 0, nullptr);
  KNL_BaseField* doors = child->CreateField("Doors", KNL_TYPE_LONG, 0, 0, nullptr);
  // Other is outside the Vehicle and Car family, so it may have a field called Wheels as well; the
  // uniqueness rule covers a line of inheritance, not the database.
  other->CreateField("Wheels", KNL_TYPE_LONG, 0, 0, nullptr);
  // A field name must be free in the base object and every descendant.
  EXPECT_EQ(ErrorCodeOf([&] { parent->CreateField("DOORS", KNL_TYPE_LONG, 0, 0, nullptr); }), 346);
  // The check runs upwards as well: a child may not take a name it already inherits. Both
  // directions apply to creating and to renaming, and case is ignored.
  EXPECT_EQ(ErrorCodeOf([&] { child->CreateField("wheels", KNL_TYPE_LONG, 0, 0, nullptr); }), 346);
  EXPECT_EQ(ErrorCodeOf([&] { parent->RenameField(wheels, "Doors"); }), 346);
  EXPECT_EQ(ErrorCodeOf([&] { child->RenameField(doors, "Wheels"); }), 346);
  // The rename goes through the child although the field was made in the parent. It has to reach
  // the parent's own field object, which the next line checks by comparing pointers.
  child->RenameField(child->FindField("Wheels"), "Tyres");
  EXPECT_EQ(parent->FindField("Tyres"), wheels);
  EXPECT_NE(child->FindField("Tyres"), nullptr);
  env.Reopen();
  db = env.Db();
  parent = db->FindBaseObject("Machine");
  child = db->FindBaseObject("Car");
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  // After reopening, the link is resolved from the stored name, so this holds just because the
  // rename updated the child's item.
  EXPECT_EQ(child->GetParent(), parent);
  EXPECT_NE(parent->FindField("Tyres"), nullptr);
  EXPECT_NE(child->FindField("Tyres"), nullptr);
  EXPECT_NE(child->FindField("Doors"), nullptr);
}

TEST(ObjectDataBaseTest, ParentsAreLoadedFirstWhateverTheOrderOfTheirItems) {
  ObjectEnv env;
  ENT_DataBase* db = env.Db();
  ENT_BaseObject* early = db->MakeNewBaseObject("Early");
  // Keeps the item number while the object still exists, as it is needed to delete the item and
  // mark the hole.
  const uint32_t hole = early->GetItem();
  ENT_BaseObject* parent = db->MakeNewBaseObject("Parent");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  // The first item goes; the child's item then fills its hole, below the
  // parent's item.
  env.Items()->DeleteItemRecord(hole);
  // The item record is already gone; this releases the object in memory, and early must not be
  // used from here on.
  delete early;
  ENT_BaseObject* child = db->MakeNewBaseObject("Child", parent, 2);
  // Guards the setup: unless the child's item really lies below the parent's, loading in item
  // order would meet the parent first and the test would prove nothing.
  ASSERT_LT(child->GetItem(), parent->GetItem());
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  env.Reopen();
  child = env.Db()->FindBaseObject("Child");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->GetParent(), env.Db()->FindBaseObject("Parent"));
  // One inherited field, p, and one of its own, c. The inherited one can be there just if the
  // parent was loaded before the child was completed.
  EXPECT_EQ(child->GetFieldCount(ENT_FIELDS_ALL), 2u);
  EXPECT_EQ(child->GetInheritanceType(), 2);
}

TEST(ObjectDataBaseTest, AParentThatNeverAppearsIsRefusedWith308) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("Parent");
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("Child", parent, 1);
  // Overwrites the stored parent name with one that no base object has, so that loading cannot
  // resolve it however often it tries.
  env.Items()->SetProperty(child->GetItem(), ENT_PROP_BO_PARENT, "Nobody");
  auto db = std::make_unique<ENT_DataBase>();
  EXPECT_EQ(ErrorCodeOf([&] {
              // The first database lets go of the files before the second one opens the same path.
              env.Db()->Close();
              db->Open(env.Path().c_str(), nullptr);
            }),
            308);
  // A failed open must leave the database closed, not half loaded.
  EXPECT_FALSE(db->IsOpen());
}

TEST(ObjectDataBaseTest, AStoredLastIDBelowALoadedIDIsMendedSoNoIDIsHandedOutTwice) {
  // Three objects take IDs 1 to 3. Stored values 0 and 1 lie below the highest loaded ID and must
  // be raised to 3; the value 3 is already right and must stay as it is.
  for (int32_t stored : {0, 1, 3}) {
    ObjectEnv env;
    for (int i = 0; i < 3; ++i) env.Db()->MakeNewBaseObject(nullptr);
    env.Items()->SetPropertyInt(env.Db()->GetDataBaseItem(), ENT_PROP_BASE_OBJECT_LAST_ID, stored);
    env.Reopen();
    EXPECT_EQ(env.Db()->GetBaseObjectLastID(), 3) << stored;
    // The repair is written back to the database item as well, not just kept in memory.
    EXPECT_EQ(env.Items()->GetPropertyNumber(env.Db()->GetDataBaseItem(), ENT_PROP_BASE_OBJECT_LAST_ID), 3);
    // With a stored 1 left unmended, this call would hand out 2, which already belongs to a loaded
    // object.
    EXPECT_EQ(env.Db()->MakeNewBaseObject(nullptr)->GetID(), 4) << stored;
  }
}

TEST(ObjectDataBaseTest, AChildOfAnotherInheritanceTypeThanItsSiblingsIsRefusedWith521) {
  ObjectEnv env;
  ENT_DataBase* db = env.Db();
  ENT_BaseObject* parent = db->MakeNewBaseObject("P");
  db->MakeNewBaseObject("A", parent, 1);
  // The first child, A, fixed the inheritance type of P's children at 1, so asking for 2 is
  // refused.
  EXPECT_EQ(ErrorCodeOf([&] { db->MakeNewBaseObject("B", parent, 2); }), 521);
  EXPECT_EQ(db->FindBaseObject("B"), nullptr);
  // P has ID 1 and A has ID 2; the refusal of B happens before an ID is taken.
  EXPECT_EQ(db->GetBaseObjectLastID(), 2) << "the refused child took no ID";
  // Type 0 is accepted beside siblings of type 1, unlike type 2 above. Together with A and D this
  // gives the three children counted below.
  ASSERT_NE(db->MakeNewBaseObject("C", parent, 0), nullptr);
  ASSERT_NE(db->MakeNewBaseObject("D", parent, 1), nullptr);
  EXPECT_EQ(parent->GetChildCount(), 3u);
}

TEST(ObjectDataBaseTest, AReadOnlyDatabaseMakesNoBaseObjectAndChangesNoRecordButTemporariesWork) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  auto* n = static_cast<BF_LONG*>(t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr));
  n->SetValue(5);
  t->AddRecord();
  // Closed before the permissions change, so that the files are opened afresh and the new
  // permissions are seen.
  env.Db()->Close();
  for (const char* ext : {".hdb", ".dat", ".ind"}) MakeReadOnly(env.Path() + ext);
  auto db = std::make_unique<ENT_DataBase>();
  db->Open(env.Path().c_str(), nullptr);
  // Where the account can write in spite of the permission bits, the database opens writable and
  // the checks below would not apply.
  if (!db->IsReadOnly()) GTEST_SKIP() << "files stay writable for this user";
  // On a read-only database the changing calls report refusal by their results, not by an error:
  // null here, record number 0 from AddRecord and false from DeleteRecord.
  EXPECT_EQ(db->MakeNewBaseObject("U"), nullptr);
  t = db->FindBaseObject("T");
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(t->AddRecord(), 0u);
  EXPECT_FALSE(t->DeleteRecord());
  EXPECT_EQ(t->GetRecordCount(), 1u);
  // The last argument asks for a temporary base object, which may be made even though the database
  // cannot be written.
  ENT_BaseObject* temporary = db->CreateBaseObject(nullptr, nullptr, 0, true);
  // The test owns the temporary object. Since owner is declared after db, it is destroyed first,
  // while the database still exists.
  std::unique_ptr<ENT_BaseObject> owner(temporary);
  // A base object made this way needs its tables opened explicitly before fields and records are
  // added.
  temporary->OpenTables();
  auto* v = static_cast<BF_LONG*>(temporary->CreateField("v", KNL_TYPE_LONG, 0, 0, nullptr));
  v->SetValue(9);
  EXPECT_EQ(temporary->AddRecord(), 1u);
  ASSERT_TRUE(temporary->GoToRecord(1));
  EXPECT_EQ(v->GetValue(), 9);
  EXPECT_TRUE(temporary->DeleteRecord());
  EXPECT_EQ(temporary->GetRecordCount(), 0u);
}

TEST(ObjectDataBaseTest, ADataKeyIsCheckedAtOpenAgainstTheStoredExample) {
  ObjectEnv env;
  const std::string path = env.Dir().File("keyed");
  // Declared ahead of the databases, so the keys outlive every database that is given their
  // address.
  KNL_EncryptionKey alpha("alpha", 5), beta("beta", 4);
  {
    ENT_DataBase db;
    // The key is set before Create, because creation is what records the encrypted flag and the
    // key example in the database item.
    db.SetDataKey(&alpha);
    db.Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_SysItem* items = db.GetSysItem();
    EXPECT_EQ(items->GetPropertyNumber(db.GetDataBaseItem(), ENT_PROP_ENCRYPTED), 1);
    EXPECT_FALSE(items->GetProperty(db.GetDataBaseItem(), ENT_PROP_KEY_EXAMPLE).IsEmpty());
    // GetAllRecords hands over a new set that the caller must delete.
    std::unique_ptr<KNL_BitSet> all(items->GetAllRecords());
    EXPECT_EQ(all->Count(), 10u) << "the database item and its nine properties";
    ENT_BaseObject* t = db.MakeNewBaseObject("T");
    EXPECT_TRUE(t->IsEncrypted());
    auto* n = static_cast<BF_LONG*>(t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr));
    n->SetValue(1234);
    t->AddRecord();
  }
  {
    ENT_DataBase db;
    db.SetDataKey(&beta);
    // A wrong key is caught at open by means of the stored example, before any record is read, and
    // the database stays closed.
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(path.c_str(), nullptr); }), 326);
    EXPECT_FALSE(db.IsOpen());
  }
  ENT_DataBase db;
  db.SetDataKey(&alpha);
  db.Open(path.c_str(), nullptr);
  ENT_BaseObject* t = db.FindBaseObject("T");
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(static_cast<BF_LONG*>(t->GetField(1))->GetValue(), 1234);
}

TEST(ObjectDataBaseTest, FieldCountsSeparateMethodFieldsAndAQuietDiagnosisStillAnswers) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  // The last argument is the expression of a method field. Such a field is counted apart from the
  // stored ones: three in all, two stored, one computed.
  t->CreateField("m", KNL_TYPE_LONG, 0, 0, "a + 1");
  t->CreateField("b", KNL_TYPE_VARCHAR, 20, 0, nullptr);
  EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_ALL), 3u);
  EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_STORED), 2u);
  EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_METHOD), 1u);
  // The array belongs to the caller, hence the unique_ptr. Its positions count from 1, like those
  // of fields.
  std::unique_ptr<KNL_Array<KNL_BaseField*>> method(t->GetFields(ENT_FIELDS_METHOD));
  ASSERT_EQ(method->Count(), 1u);
  EXPECT_STREQ(method->GetAt(1)->GetName().c_str(), "m");
  std::unique_ptr<KNL_Array<KNL_BaseField*>> stored(t->GetFields(ENT_FIELDS_STORED));
  EXPECT_EQ(stored->Count(), 2u);
  KNL_String report;
  // With the second argument false the result is still given but a sound object adds nothing to
  // the report; with true the report names the object and its verdict.
  EXPECT_TRUE(t->Diagnose(&report, false));
  EXPECT_TRUE(report.IsEmpty());
  EXPECT_TRUE(t->Diagnose(&report, true));
  EXPECT_NE(report.Find("* BaseObject: \"T\""), -1);
  EXPECT_NE(report.Find("All right."), -1);
  env.Reopen();
  t = env.Db()->FindBaseObject("T");
  EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_METHOD), 1u);
  // The method field comes back at position 2, between the two stored fields, so its place
  // survives storing as well.
  EXPECT_STREQ(t->GetField(2)->GetName().c_str(), "m");
}

TEST(ObjectDataBaseTest, FieldsKeepTheirOrderWhenALaterFieldsItemFillsAnEarlierHole) {
  ObjectEnv env;
  ENT_BaseObject* early = env.Db()->MakeNewBaseObject("Early");
  // Gives Early items that lie before those of T, so that dropping it later leaves holes at lower
  // numbers.
  early->CreateField("e", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  t->CreateField("b", KNL_TYPE_VARCHAR, 10, 0, nullptr);
  // The record is added before c exists, so adding that field must cope with a record already
  // stored.
  AddLongs(t, {1});
  early->Drop();
  KNL_BaseField* c = t->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  ASSERT_LT(c->GetSystemItem(), t->GetField(1)->GetSystemItem()) << "the new item fills a hole";
  // Positions on the old record and fills the two fields that are still without a value; a keeps
  // its 1.
  ASSERT_TRUE(t->GoToRecord(1));
  static_cast<BF_LONG*>(c)->SetValue(3);
  t->GetField(2)->SetString("two");
  t->UpdateRecord();
  env.Reopen();
  t = env.Db()->FindBaseObject("T");
  // Loading by item number alone would put c first, as its item lies below that of a. The order of
  // creation has to win.
  const char* names[] = {"a", "b", "c"};
  ASSERT_EQ(t->GetFieldCount(ENT_FIELDS_ALL), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(t->GetField(i + 1)->GetName().c_str(), names[i]);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(static_cast<BF_LONG*>(t->GetField(1))->GetValue(), 1);
  std::unique_ptr<KNL_String> text(t->GetField(2)->GetString());
  EXPECT_STREQ(text->c_str(), "two");
  EXPECT_EQ(static_cast<BF_LONG*>(t->GetField(3))->GetValue(), 3);
}

namespace {

// The structure stream of the database's description file, made when needed.
std::unique_ptr<KNL_FileStream> StructureStream(ENT_DataBase* db) {
  auto stream = std::make_unique<KNL_FileStream>(db->GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1,
                                                 KNL_STRUCTURE_STREAM_ID2);
  // Created just when absent, so a second call on the same database finds what the first one
  // wrote. The stream is returned open and the caller closes it.
  if (!stream->Exists()) stream->Create();
  stream->Open();
  return stream;
}

}  // namespace

TEST(ObjectDataBaseTest, TheOldStructureStreamCarriesBaseObjectsChildrenFieldsAndPointers) {
  for (uint32_t order : {uint32_t{KNL_BYTE_ORDER_LITTLE}, uint32_t{1}}) {
    SCOPED_TRACE(order);
    ObjectEnv env(order);
    ENT_DataBase* db = env.Db();
    ENT_BaseObject* parent = db->MakeNewBaseObject("Parent");
    parent->CreateField("name", KNL_TYPE_VARCHAR, 30, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
    ENT_BaseObject* child = db->MakeNewBaseObject("Child", parent, 2);
    child->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
    child->CreateField("twice", KNL_TYPE_LONG, 0, 0, "n * 2");
    ENT_BaseObject* owner = db->MakeNewBaseObject("Owner");
    // For an object pointer the size argument carries the address of the target base object, and
    // the next one carries the deletion rule; both are read back further down.
    auto* pointer = static_cast<F_ObjectPTR*>(owner->CreateField(
        "ToParent", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(parent), ENT_DELETE_CASCADES, nullptr));
    child->SetBlank();
    child->FindField("name")->SetString("first");
    LongField(child, "n")->SetValue(5);
    child->AddRecord();
    owner->SetBlank();
    // Refers to record 1, the one just added through the child.
    pointer->SetValue(1);
    owner->AddRecord();
    {
      std::unique_ptr<KNL_FileStream> stream = StructureStream(db);
      db->WriteStructure(stream.get());
      stream->Close();
    }
    // The items go, as in a database of the stream's days; the files stay.
    for (ENT_BaseObject* b : {owner, child, parent}) env.Items()->DeleteItemRecord(b->GetItem());
    env.Reopen();
    db = env.Db();
    // Confirms that reopening found no base objects in the schema, so whatever appears after
    // ReadStructure came from the stream.
    ASSERT_EQ(db->FindBaseObject("Parent"), nullptr);
    {
      std::unique_ptr<KNL_FileStream> stream = StructureStream(db);
      db->ReadStructure(stream.get());
    }
    parent = db->FindBaseObject("Parent");
    child = db->FindBaseObject("Child");
    owner = db->FindBaseObject("Owner");
    ASSERT_NE(child, nullptr);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(child->GetParent(), parent);
    EXPECT_EQ(child->GetInheritanceType(), 2);
    EXPECT_EQ(child->GetID(), 2);
    // The inherited name, the child's own n and the method field twice.
    ASSERT_EQ(child->GetFieldCount(ENT_FIELDS_ALL), 3u);
    EXPECT_EQ(child->GetFieldCount(ENT_FIELDS_METHOD), 1u);
    EXPECT_TRUE(parent->FindField("name")->IsIndexed());
    // The records were written before the items were deleted. Reading them now shows that the
    // structure from the stream fits the data files left in place.
    ASSERT_TRUE(child->GoToRecord(1));
    std::unique_ptr<KNL_String> name(child->FindField("name")->GetString());
    EXPECT_STREQ(name->c_str(), "first");
    EXPECT_EQ(LongField(child, "n")->GetValue(), 5);
    pointer = dynamic_cast<F_ObjectPTR*>(owner->FindField("ToParent"));
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(pointer->GetTargetBaseObject(), parent);
    EXPECT_EQ(pointer->GetDeletionControl(), ENT_DELETE_CASCADES);
    // Stored in the schema, the structure opens again from its items.
    db->StoreStructure();
    env.Reopen();
    child = env.Db()->FindBaseObject("Child");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->GetParent(), env.Db()->FindBaseObject("Parent"));
    EXPECT_EQ(child->GetFieldCount(ENT_FIELDS_ALL), 3u);
  }
}

TEST(ObjectDataBaseTest, EveryModeKeepsTheSchemaAndTheRecords) {
  // The mode is fixed when the database is created and must be reported unchanged after reopening.
  for (int32_t mode : {1, 2, 3, 5, 6, 7, 8}) {
    SCOPED_TRACE(mode);
    ObjectEnv env(KNL_BYTE_ORDER_LITTLE, mode);
    ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
    t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
    t->CreateField("text", KNL_TYPE_TEXT, 0, 0, nullptr);
    t->SetBlank();
    LongField(t, "n")->SetValue(42);
    t->FindField("text")->SetString("a text value");
    t->AddRecord();
    env.Reopen();
    t = env.Db()->FindBaseObject("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(env.Db()->GetMode(), static_cast<uint32_t>(mode));
    ASSERT_TRUE(t->GoToRecord(1));
    EXPECT_EQ(LongField(t, "n")->GetValue(), 42);
    std::unique_ptr<KNL_String> text(t->FindField("text")->GetString());
    EXPECT_STREQ(text->c_str(), "a text value");
    // Searches for the value as well as reading it, since n is indexed and the index has to
    // survive reopening too.
    EXPECT_EQ(FindLongs(t, "n", 42), (std::vector<uint32_t>{1}));
  }
}

TEST(ObjectDataBaseTest, MaintenanceOfTheWholeDatabaseKeepsEveryRecordAndIndex) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_VARCHAR, 20, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
  for (int32_t i = 1; i <= 40; ++i) {
    child->SetBlank();
    // Record i gets p = i % 5 and c = "v" followed by i; record 7, for example, holds 2 and "v7".
    LongField(child, "p")->SetValue(i % 5);
    child->FindField("c")->SetString(("v" + std::to_string(i)).c_str());
    child->AddRecord();
  }
  // Deletes records 1, 4, 7 and so on up to 40, which are 14 of the 40, leaving 26.
  for (uint32_t r = 1; r <= 40; r += 3) {
    ASSERT_TRUE(child->GoToRecord(r));
    child->DeleteRecord();
  }
  env.Db()->RebuildIndexes();
  env.Db()->Defragment();
  KNL_String report;
  EXPECT_TRUE(env.Db()->Diagnose(&report, true));
  EXPECT_NE(report.Find("* BaseObject: \"sysItem\""), -1);
  EXPECT_NE(report.Find("* BaseObject: \"C\""), -1);
  env.Reopen();
  child = env.Db()->FindBaseObject("C");
  EXPECT_EQ(child->GetRecordCount(), 26u);
  // Eight records had p = 0, the multiples of 5 up to 40. Of these 10, 25 and 40 were deleted, so
  // five remain.
  EXPECT_EQ(FindLongs(child, "p", 0).size(), 5u);
  ENT_SearchSet search(child);
  // The condition must match the whole value: v20, v23, v26 and v29 are still present and would
  // turn up in a search by prefix.
  search.GetGroup(1)->AddCondition(child->FindField("c"), "=v2");
  std::unique_ptr<KNL_BitSet> found(child->FindBySearchSet(&search));
  // Record 2 is still number 2 although record 1 before it was deleted, so defragmenting must not
  // renumber records.
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{2}));
  // The report may be null when just the verdict is wanted.
  EXPECT_TRUE(env.Db()->Diagnose(nullptr, false));
}

TEST(ObjectDataBaseTest, TheOldStreamRefusesCountsAndNestingBeyondItsBytes) {
  // A count that the bytes left cannot hold, at the top, for the links and
  // for a base object's children; then children nested too deep.
  enum Shape { kTops, kLinks, kChildren, kDeep };
  for (Shape shape : {kTops, kLinks, kChildren, kDeep}) {
    SCOPED_TRACE(shape);
    ObjectEnv env;
    ENT_DataBase* db = env.Db();
    {
      std::unique_ptr<KNL_FileStream> stream = StructureStream(db);
      // Writes one base object entry in the order the reader expects, ending with its count of
      // children. The children's own entries follow directly, so a count can promise more than the
      // stream holds.
      auto record = [&](const std::string& name, const std::string& parent, uint32_t children) {
        stream->WriteString(name.c_str());
        ENT_StreamWrite32(stream.get(), 0);
        stream->WriteString(parent.c_str());
        ENT_StreamWrite16(stream.get(), parent.empty() ? 0 : 2);
        ENT_StreamWrite16(stream.get(), 0);
        ENT_StreamWrite32(stream.get(), 0);
        ENT_StreamWrite32(stream.get(), children);
      };
      if (shape == kTops) {
        ENT_StreamWrite32(stream.get(), 0xFFFFFFFFu);
      } else if (shape == kLinks) {
        ENT_StreamWrite32(stream.get(), 0);
        // No base objects at the top, then a million links with no bytes behind them.
        ENT_StreamWrite32(stream.get(), 1000000);
      } else if (shape == kChildren) {
        ENT_StreamWrite32(stream.get(), 1);
        // One well-formed entry that claims 0x10000000 children, after which the stream ends.
        record("Top", "", 0x10000000u);
      } else {
        ENT_StreamWrite32(stream.get(), 1);
        // Makes a chain of 301 entries, n0 to n300, in which every entry names the one before it
        // as parent: n5 has n4. Each also claims one child, n300 included.
        for (int i = 0; i <= 300; ++i) record("n" + std::to_string(i), i ? "n" + std::to_string(i - 1) : "", 1);
      }
      stream->Close();
    }
    // Opened anew after the writer was closed, so that reading begins with the count written
    // first.
    std::unique_ptr<KNL_FileStream> stream = StructureStream(db);
    EXPECT_EQ(ErrorCodeOf([&] { db->ReadStructure(stream.get()); }), KNL_ERR_READ_DOMAIN);
  }
}
