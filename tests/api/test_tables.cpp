// Table and link wrappers: the field list and its lookups, structure changes
// and their refusals, the read-only system tables, pointer fields and their
// link lists, searches and sorts, and a close that fails.
#include <string>
#include <vector>

#include "objects/baseobject.h"
#include "objects/database.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "tests/api/api_fixture.h"

namespace apitest {
namespace {

// The wrappers in table_ go with the database: tests delete only the database, and must not use
// table_ or Long() before MakeABC has run.
class Tables : public ApiTest {
 protected:
  // A database with the table "T" of three fields A, B, C (Long, String,
  // Double) and three records (A = 3, 1, 2).
  HDK_DataBase* MakeABC() {
    // Fields are not attached explicitly. Each one constructed here joins the table constructed
    // last, so the order of these lines decides the structure.
    HDK_DataBase* db = CreateWith("abc", [&] {
      table_ = new HDK_BaseObject("T");
      new HDK_Long("A", KNL_FIELD_INDEXED);
      new HDK_String("B", 10, "", 0);
      new HDK_Double("C", 0);
    });
    // Record numbers follow the order of adding: record 1 has A = 3 and B = "33", record 2 has 1
    // and "11", record 3 has 2 and "22". The later tests rely on these pairs.
    for (int32_t a : {3, 1, 2}) {
      // Clears the record buffer, so that no value of the record before is carried over into the
      // new one.
      table_->SetBlank();
      Long("A")->SetValue(a);
      dynamic_cast<HDK_String*>(table_->GetField("B"))->SetValue(std::to_string(a * 11).c_str());
      table_->AddRecord();
    }
    return db;
  }
  // Looks the field up by name each time and gives null if it is missing or no longer a Long.
  HDK_Long* Long(const char* name) { return dynamic_cast<HDK_Long*>(table_->GetField(name)); }

  HDK_BaseObject* table_ = nullptr;
};

// The database is never opened here; the wrappers alone already answer these calls.
TEST_F(Tables, TheFieldListStartsWithRecID) {
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject(std::string(300, 't').c_str());
  // The name of 300 characters is cut to 255.
  EXPECT_EQ(std::string(table->GetName()).size(), 255u);
  EXPECT_EQ(table->GetFields().Count(), 1u);
  // RecID is in GetFields but not in GetFieldCount, so a new table shows 1 and 0. It has index 0,
  // yet GetField(0) does not return it: it is reached by name or through GetRecIDField.
  EXPECT_EQ(table->GetFieldCount(), 0u);
  EXPECT_EQ(table->GetField(0u), nullptr);
  EXPECT_EQ(table->GetField(1u), nullptr);
  EXPECT_EQ(table->GetField("recid"), table->GetRecIDField());
  EXPECT_EQ(table->GetFieldIndex(table->GetRecIDField()), 0u);
  HDK_Field* first = new HDK_Byte("First", 0);
  EXPECT_EQ(table->GetField(1u), first);
  EXPECT_EQ(table->GetFieldIndex(first), 1u);
  delete db;
}

TEST_F(Tables, CreatedFieldsStandAtTheEndAndRetypedOnesKeepTheirPlace) {
  HDK_DataBase* db = MakeABC();
  HDK_Field* d = table_->CreateField("D", KNL_TYPE_LONG, 0, 0, nullptr);
  EXPECT_EQ(table_->GetFieldIndex(d), 4u);
  EXPECT_EQ(table_->GetField("d"), d);
  EXPECT_EQ(table_->GetFieldCount(), 4u);

  HDK_Field* b = table_->GetField("B");
  // The returned wrapper is the one to use from here on; b is not touched again.
  HDK_Field* retyped = table_->ChangeFieldType(b, KNL_TYPE_LONG, 0);
  ASSERT_NE(retyped, nullptr);
  EXPECT_EQ(table_->GetFieldIndex(retyped), 2u);
  EXPECT_EQ(retyped->GetType(), KNL_TYPE_LONG);
  ASSERT_TRUE(table_->FirstRecord());
  // Record 1 held "33" as text, and the change of type converts it to the number 33.
  EXPECT_EQ(dynamic_cast<HDK_Long*>(retyped)->GetValue(), 33);

  // A change the table refuses keeps the wrapper as it was.
  HDK_Field* blob = table_->CreateBLOBField("E", 512);
  EXPECT_EQ(ErrorCodeOf([&] { table_->ChangeFieldType(blob, KNL_TYPE_LONG, 0); }), KNL_ERR_INTERNAL);
  EXPECT_EQ(table_->GetField("E"), blob);
  EXPECT_TRUE(blob->IsBound());

  // D goes and E stays, so the count is back at 4: A, B, C and E.
  table_->RemoveField(d);
  EXPECT_EQ(table_->GetField("D"), nullptr);
  EXPECT_EQ(table_->GetFieldCount(), 4u);
  db->Close();
  db->Open(Path("abc").c_str());
  // The changes were made on an open database, so they have to be found again after closing and
  // opening.
  EXPECT_EQ(table_->GetFieldIndex(table_->GetField("B")), 2u);
  EXPECT_EQ(table_->GetField("B")->GetType(), KNL_TYPE_LONG);
  EXPECT_EQ(table_->GetField("D"), nullptr);
  delete db;
}

// Each refusal must come before anything is changed, whether the field is the table's own RecID,
// belongs to another table or is null.
TEST_F(Tables, StructureChangesRefuseWrappersThatAreNotTheTablesFields) {
  HDK_DataBase* db = MakeABC();
  HDK_BaseObject* other = db->MakeNewBaseObject("Other");
  HDK_Field* foreign = other->CreateLongField("X");
  const std::vector<std::pair<const char*, HDK_Field*>> refused = {
      {"RecID", table_->GetRecIDField()}, {"another table's", foreign}, {"null", nullptr}};
  for (const auto& [what, field] : refused) {
    EXPECT_EQ(ErrorCodeOf([&] { table_->RemoveField(field); }), KNL_ERR_ASSERT_NULL) << what;
    EXPECT_EQ(ErrorCodeOf([&] { table_->ChangeFieldType(field, KNL_TYPE_DOUBLE, 0); }), KNL_ERR_ASSERT_NULL) << what;
  }
  // A type number that cannot be created is refused with the same code as a wrong wrapper.
  EXPECT_EQ(ErrorCodeOf([&] { table_->CreateField("Bad", 11, 0, 0, nullptr); }), KNL_ERR_ASSERT_NULL);
  delete db;
}

TEST_F(Tables, NamesInUseAreRefusedInAnyCase) {
  HDK_DataBase* db = MakeABC();
  HDK_BaseObject* other = db->MakeNewBaseObject("Other");
  // Tables and fields report a name in use with different codes, KNL_ERR_TABLE and
  // KNL_ERR_NAME_NOT_UNIQUE.
  EXPECT_EQ(ErrorCodeOf([&] { other->SetName("t"); }), KNL_ERR_TABLE);
  EXPECT_EQ(ErrorCodeOf([&] { table_->GetField("A")->SetName("b"); }), KNL_ERR_NAME_NOT_UNIQUE);
  EXPECT_EQ(ErrorCodeOf([&] { table_->CreateLongField("c"); }), KNL_ERR_NAME_NOT_UNIQUE);
  table_->GetField("A")->SetName("Alpha");
  other->SetName("Renamed");
  db->Close();
  // The declaration took the new name: the wrapper binds again.
  db->Open(Path("abc").c_str());
  // Lookup by the new name in another case and lookup by position must give the same wrapper,
  // which shows that the rename kept its place.
  EXPECT_EQ(table_->GetField("alpha"), table_->GetField(1u));
  EXPECT_TRUE(table_->GetField("Alpha")->IsBound());
  ASSERT_NE(db->FindBaseObject("renamed"), nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { db->FindBaseObject("renamed")->SetName("T"); }), KNL_ERR_TABLE);
  delete db;
}

TEST_F(Tables, TheSystemTablesAreReadOnly) {
  HDK_DataBase* db = MakeABC();
  // The system table is fetched by number from the underlying object database and wrapped by hand,
  // as it is not among the tables that GetBaseObjectCount reports.
  HDK_BaseObject* items = db->WrapBaseObject(db->GetObjectDataBase()->GetBaseObject(2));
  ASSERT_NE(items, nullptr);
  EXPECT_TRUE(items->IsSystemTable());
  HDK_Field* value = items->GetField("Value");
  ASSERT_NE(value, nullptr);
  // The lambdas run only in the loop below, so items and value must stay valid until then. That
  // holds only because RemoveBaseObject and the others are refused.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"CreateField", [&] { items->CreateLongField("X"); }},
      {"RemoveField", [&] { items->RemoveField(value); }},
      {"ChangeFieldType", [&] { items->ChangeFieldType(value, KNL_TYPE_LONG, 0); }},
      {"SetName", [&] { items->SetName("Mine"); }},
      {"AddRecord", [&] { items->AddRecord(); }},
      {"UpdateRecord", [&] { items->UpdateRecord(); }},
      {"DeleteRecord", [&] { items->DeleteRecord(); }},
      {"DeleteAllRecords", [&] { items->DeleteAllRecords(); }},
      {"RemoveBaseObject", [&] { db->RemoveBaseObject(items); }},
      {"field SetName", [&] { value->SetName("Other"); }},
      {"field SetFlag", [&] { value->SetFlag(KNL_FIELD_NULLABLE); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(ErrorCodeOf(call), 605) << name;
  EXPECT_GT(items->GetRecordCount(), 0u);  // reading goes on
  EXPECT_STREQ(items->GetName(), "sysItem");
  db->Close();
  db->Open(Path("abc").c_str());
  // Bound again by name, and still read-only.
  EXPECT_TRUE(items->IsBound());
  EXPECT_EQ(ErrorCodeOf([&] { items->AddRecord(); }), 605);
  // Only T is counted, even though a wrapper for sysItem exists.
  EXPECT_EQ(db->GetBaseObjectCount(), 1u);
  delete db;
}

// A pointer field is listed as a link by both the table that holds it and the table it aims at.
// The test follows those lists through creation, reopening, a change of target and the removal of
// a target.
TEST_F(Tables, PointersJoinTheLinkListsOfTheirTables) {
  HDK_BaseObject* orders = nullptr;
  HDK_BaseObject* customers = nullptr;
  HDK_ObjectPtr* toCustomer = nullptr;
  HDK_ObjectPtr* toParent = nullptr;
  HDK_DataBase* db = CreateWith("links", [&] {
    customers = new HDK_BaseObject("Customer");
    new HDK_String("Name", 20, "", 0);
    // Aims at the table it belongs to, which must therefore exist before the field is constructed.
    toParent = new HDK_ObjectPtr("Parent", customers, 0);
    orders = new HDK_BaseObject("Orders");
    toCustomer = new HDK_ObjectPtr("Customer", customers, 1);
    new HDK_Long("Amount", 0);
  });
  EXPECT_EQ(customers->GetLinkCount(), 2u);  // its own pointer once, and the one aimed at it
  EXPECT_EQ(orders->GetLinkCount(), 1u);
  // Branch 1 is the table that holds the pointer and branch 2 the one it aims at.
  EXPECT_EQ(toCustomer->GetBranchBaseObject(1), orders);
  EXPECT_EQ(toCustomer->GetBranchBaseObject(2), customers);
  uint16_t relType = 0, control = 0;
  toCustomer->GetBranchInfo(2, &relType, &control);
  EXPECT_EQ(control, 1u);
  // No index was asked for when the pointer was constructed.
  EXPECT_TRUE(toCustomer->GetFlag(KNL_FIELD_INDEXED));

  customers->SetBlank();
  dynamic_cast<HDK_String*>(customers->GetField("Name"))->SetValue("Ada");
  // The record number returned here is what a pointer field stores as its value.
  const uint32_t ada = customers->AddRecord();
  for (int32_t amount : {5, 7}) {
    orders->SetBlank();
    toCustomer->SetValue(ada);
    dynamic_cast<HDK_Long*>(orders->GetField("Amount"))->SetValue(amount);
    orders->AddRecord();
  }
  // Gives the orders that point at the current customer record; the set belongs to the caller.
  KNL_BitSet* linked = toCustomer->FindLinkedSet(customers, orders);
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->Count(), 2u);
  delete linked;

  db->Close();
  delete db;
  // A new object wraps the stored pointers with their targets.
  db = new HDK_DataBase;
  db->Open(Path("links").c_str());
  orders = db->FindBaseObject("Orders");
  customers = db->FindBaseObject("Customer");
  // The old wrappers went with the deleted database, so each one has to be looked up again.
  auto* pointer = dynamic_cast<HDK_ObjectPtr*>(orders->GetField("Customer"));
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->GetTarget(), customers);
  EXPECT_EQ(pointer->GetDeletionControl(), 1u);
  EXPECT_EQ(customers->GetLinkCount(), 2u);
  // Deleting the customer deletes the orders that point at it.
  ASSERT_TRUE(customers->GoToRecord(ada));
  EXPECT_TRUE(customers->DeleteRecord());
  // Deletion control 1 cascades: removing Ada takes both of her orders along.
  EXPECT_EQ(orders->GetRecordCount(), 0u);

  // Another target: the link moves between the link lists, and the
  // pointers at the old target are cleared.
  HDK_BaseObject* regions = db->MakeNewBaseObject("Region");
  auto* again = dynamic_cast<HDK_ObjectPtr*>(orders->CreateObjectPtrField("Again", customers, 0));
  ASSERT_NE(again, nullptr);
  // Customer now has three links: its own Parent, the Customer pointer of Orders and the new one.
  EXPECT_EQ(customers->GetLinkCount(), 3u);
  again->ChangeTarget(regions, true);
  again->ChangeDeletionControl(2, true);
  EXPECT_EQ(again->GetTarget(), regions);
  // Again has left this list for that of Region, so the two earlier links remain.
  EXPECT_EQ(customers->GetLinkCount(), 2u);
  EXPECT_EQ(regions->GetLinkCount(), 1u);
  db->Close();
  db->Open(Path("links").c_str());
  // The wrapper made before closing is bound again, with the changed target and control read back.
  EXPECT_EQ(again->GetTarget(), regions);
  EXPECT_EQ(again->GetDeletionControl(), 2u);

  // The target goes: the pointer wrapper keeps no target.
  db->RemoveBaseObject(customers);
  EXPECT_EQ(pointer->GetTarget(), nullptr);
  // A pointer without a target still counts as a link of the table that holds it.
  EXPECT_EQ(orders->GetLinkCount(), 2u);  // its own two pointers
  delete db;
}

TEST_F(Tables, FindAndSortWorkThroughTheWrappers) {
  HDK_DataBase* db = MakeABC();
  HDK_Field* a = table_->GetField("A");
  // The outer list holds alternatives: a record is found if A is 2 or if A is 3. Values are passed
  // as text even for a Long.
  KNL_BitSet* found = table_->Find({{{a, "2"}}, {{a, "3"}}}, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Count(), 2u);
  EXPECT_FALSE(found->IsIncluded(2));  // A = 1 is record 2
  delete found;
  KNL_BitSet* all = table_->GetAllRecords();
  KNL_ArraySet* sorted = table_->Sort(all, a, true);
  ASSERT_NE(sorted, nullptr);
  std::vector<uint32_t> order;
  // Positions in the sorted set start at 1.
  for (uint32_t i = 1; i <= sorted->Count(); ++i) order.push_back(sorted->GetAt(i));
  // Ascending by A: record 2 has 1, record 3 has 2 and record 1 has 3.
  EXPECT_EQ(order, std::vector<uint32_t>({2, 3, 1}));
  delete sorted;
  delete all;
  EXPECT_TRUE(table_->RecordExists(1));
  EXPECT_FALSE(table_->RecordExists(0));
  EXPECT_FALSE(table_->RecordExists(9));
  EXPECT_EQ(table_->GetMaxRecID(), 3u);
  KNL_BitSet* fresh = table_->MakeNewBitSet();
  // A new set is sized by the highest record number, here 3.
  EXPECT_EQ(fresh->GetBitCount(), 3u);
  delete fresh;
  delete db;
}

TEST_F(Tables, ACloseThatFailsFinishesAndThenReports) {
  HDK_DataBase* db = MakeABC();
  table_->SetBlank();
  Long("A")->SetValue(9);
  table_->AddRecord();
  // Faults are switched on only after AddRecord and cleared before the checks, so they affect the
  // close alone and not the later reopening.
  PLT_FailWritesFrom(1, 112);
  const int32_t code = ErrorCodeOf([&] { db->Close(); });
  PLT_ClearFaults();
  EXPECT_EQ(code, 112);
  // The error is reported only once the close has run to its end, so the database counts as closed
  // and the wrappers are unbound despite it.
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetOpenCount(), 0u);
  EXPECT_FALSE(table_->IsBound());
  db->Open(Path("abc").c_str());  // the files were let go
  EXPECT_TRUE(db->IsOpen());

  // The destructor swallows the failure and tells the debugger output.
  std::string told;
  // The sink writes into a local string and has to be removed again before that string goes out of
  // scope.
  plat::SetDebugOutputSink([&](const char* text) { told += text; });
  table_->SetBlank();
  table_->AddRecord();
  PLT_FailWritesFrom(1, 112);
  // Runs outside ErrorCodeOf, since the destructor must not let the error out; the code is then
  // looked for in the text the sink collected.
  delete db;
  PLT_ClearFaults();
  plat::SetDebugOutputSink(nullptr);
  EXPECT_NE(told.find("112"), std::string::npos) << told;
}

}  // namespace
}  // namespace apitest
