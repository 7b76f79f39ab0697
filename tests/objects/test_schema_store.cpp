// The schema store: the catalogue of a fresh database, finding kinds, items
// and properties, their storage across reopening, deletion in cascade and
// the field-value search sets.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/index/index.h"
#include "kernel/index/indexpage.h"
#include "kernel/storage/sets.h"
#include "objects/link.h"
#include "objects/objecttable.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

// An item's fields as stored.
struct Item {
  // The RecID of the catalogue row for the item's kind, not the kind number itself: the database
  // item reads 1 here.
  uint32_t descr;
  std::string value;
  // The RecID of the item above this one in the tree; 0 marks the top, where the database item
  // stands.
  uint32_t parent;
};

// The two field objects read whichever record is current, so the move has to come first. A failed
// move is reported but does not stop the function, because an ASSERT cannot be used where a value
// is returned; the item given back then means nothing.
Item ReadItem(ENT_SysItem* items, uint32_t recID) {
  EXPECT_TRUE(items->GoToRecord(recID)) << recID;
  return {items->DescriptionField()->GetValue(), items->GetItemValue(recID).c_str(), items->ParentField()->GetValue()};
}

// Copies the characters, so the result outlives the temporary string that most callers pass in.
std::string Text(const KNL_String& s) { return s.c_str(); }

// The properties stored under an item: property kind -> value.
std::map<int32_t, std::string> PropertiesOf(ENT_SysItem* items, uint32_t item) {
  std::map<int32_t, std::string> out;
  // GetAllRecords hands over a set that the caller must delete, as do FindItems and
  // FindBySearchSet further down.
  std::unique_ptr<KNL_BitSet> all(items->GetAllRecords());
  for (uint32_t r : ENT_Members(*all)) {
    // Walks the whole table instead of using the find calls, so the result does not rest on the
    // lookup that other tests check. The move also sets the record that ParentField reads.
    if (!items->GoToRecord(r) || items->ParentField()->GetValue() != item) continue;
    // A second item of the same kind would overwrite the first here, so duplicates do not show in
    // the map. A caller who cares has to compare the record count as well.
    out[items->GetItemKind(r)] = Text(items->GetItemValue(r));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the catalogue

TEST(SchemaStoreTest, AFreshCatalogueHoldsEveryRowInRowOrder) {
  ObjectEnv env;
  ENT_SysItemDescription* catalogue = env.Catalogue();
  ASSERT_EQ(catalogue->GetRecordCount(), ENT_CATALOGUE_ROWS);
  // The highest RecID equal to the count means there are no holes, so the loop below may use the
  // row number as the RecID.
  EXPECT_EQ(catalogue->GetMainTable()->GetMaxRecID(), ENT_CATALOGUE_ROWS);
  for (uint32_t row = 1; row <= ENT_CATALOGUE_ROWS; ++row) {
    const ENT_CatalogueRow* expected = ENT_GetCatalogueRow(row);
    ASSERT_TRUE(catalogue->GoToRecord(row)) << row;
    EXPECT_EQ(catalogue->KindField()->GetValue(), expected->kind) << row;
    std::unique_ptr<KNL_String> name(catalogue->NameField()->GetString());
    EXPECT_STREQ(name->c_str(), expected->name) << row;
    EXPECT_EQ(catalogue->TypeField()->GetValue(), expected->type) << row;
    EXPECT_EQ(catalogue->ParentField()->GetValue(), expected->parentRow) << row;
    // As each row's kind leads back to that same row, no two rows can share a kind.
    EXPECT_EQ(catalogue->FindKind(expected->kind), row) << row;
    // Item kinds own no parent row; every property row names its item kind's.
    if (row <= 10) EXPECT_EQ(expected->parentRow, 0u);
    else EXPECT_EQ(ENT_GetCatalogueRow(expected->parentRow)->kind, -static_cast<int32_t>(expected->parentRow));
  }
  // Rows count from 1, so both 0 and the number just past the end give null.
  EXPECT_EQ(ENT_GetCatalogueRow(0), nullptr);
  EXPECT_EQ(ENT_GetCatalogueRow(ENT_CATALOGUE_ROWS + 1), nullptr);
}

TEST(SchemaStoreTest, FindKindGivesTheRowOfAKindAndZeroForAnUnknownOne) {
  ObjectEnv env;
  ENT_SysItemDescription* catalogue = env.Catalogue();
  // A row cannot be reckoned from a kind by subtraction: -100 to -112 spans 12 rows (11 to 23),
  // but -301 to -325 spans 19 (42 to 61). The last three kinds are in no row and must give 0.
  const struct {
    int32_t kind;
    uint32_t row;
  } cases[] = {{-1, 1}, {-10, 10}, {-100, 11}, {-112, 23}, {-200, 34}, {-301, 42},
               {-325, 61}, {-400, 67}, {-500, 72}, {-1001, 83}, {-11, 0}, {0, 0}, {5, 0}};
  for (const auto& c : cases) EXPECT_EQ(catalogue->FindKind(c.kind), c.row) << c.kind;
  // Row 11 holds kind -100, a property whose parent is row 1, the database's item kind.
  ASSERT_TRUE(catalogue->GoToRecord(11));
  EXPECT_EQ(catalogue->ParentField()->GetValue(), 1u);
  EXPECT_EQ(catalogue->GetKindType(-325), KNL_TYPE_TEXT);
  EXPECT_EQ(catalogue->GetKindType(-2), 0);
}

TEST(SchemaStoreTest, FindKindRebuildsADamagedKindIndexOnceAndFindsTheRow) {
  ObjectEnv env;
  KNL_SecondaryIndex* index = env.Catalogue()->KindField()->GetIndex();
  ASSERT_NE(index, nullptr);
  // The pair of IDs is what finds this index in the file once the database is closed, so it is
  // read while the index object can still be used.
  const uint32_t first = index->GetFirstID(), second = index->GetSecondID();
  env.Db()->Close();
  // The count of the first page's entries runs past the page: a search meets
  // "Index corrupted", a check at open does not.
  RewriteIndexFileOf(env.Path(), first, second, [](KNL_FileStream& f) {
    // Makes sure the four bytes written below fall inside the file instead of lengthening it. A
    // failure here leaves the lambda but not the test, which goes on to reopen the file unchanged.
    ASSERT_GE(f.GetLength(), uint64_t{KNL_INDEX_HEADER_AREA} + 2 * KNL_INDEX_PAGE_SIZE);
    // Read with the lowest byte first, these bytes are 0x7FFFFFFF, or 2147483647 entries: still
    // positive as a signed number, yet far more than a page can hold.
    const uint8_t count[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    f.SetPosition(KNL_INDEX_HEADER_AREA + KNL_INDEX_PAGE_SIZE);
    f.Write(count, 4);
  });
  // Opening looks up the database item's kind first: its search meets the
  // damage, and FindKind builds the index once and searches again.
  env.Reopen();
  // The index pointer from before the close belongs to the old session and has to be fetched
  // again.
  index = env.Catalogue()->KindField()->GetIndex();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->GetBuildCount(), 1u);
  EXPECT_EQ(env.Db()->GetDataBaseItem(), env.Items()->FindItem(0, ENT_KIND_DATABASE));
  EXPECT_NE(env.Db()->GetDataBaseItem(), 0u);
  // Kinds not looked up yet search the rebuilt index: no further build.
  for (int32_t kind : {-6, -9, -1001}) {
    // For the item kinds the row is the kind with its sign turned, so -6 gives 6 and -9 gives 9;
    // -1001 does not follow this and sits in row 83.
    EXPECT_EQ(env.Catalogue()->FindKind(kind), kind == -1001 ? 83u : static_cast<uint32_t>(-kind)) << kind;
  }
  EXPECT_EQ(index->GetBuildCount(), 1u);
  // The right answers above cover just a few kinds; Verify checks the rebuilt index as a whole.
  KNL_IndexReport report;
  EXPECT_TRUE(index->Verify(&report)) << report.GetText().c_str();
}

TEST(SchemaStoreTest, TheSystemTablesAreBaseObjectsOfTheDescriptionFile) {
  ObjectEnv env;
  ENT_DataBase* db = env.Db();
  // Stops the test before the numbered lookups below, which count base objects from 1.
  ASSERT_GE(db->GetBaseObjectCount(), 2u);
  EXPECT_EQ(db->GetBaseObject(1), env.Catalogue());
  EXPECT_EQ(db->GetBaseObject(2), env.Items());
  EXPECT_EQ(db->FindBaseObject("SYSITEM"), env.Items());
  EXPECT_EQ(db->FindBaseObjectByID(ENT_SYS_ITEM_DESCRIPTION_ID), env.Catalogue());
  // The casts give both pointers the one type that a braced list in a range-for needs.
  for (ENT_BaseObject* table : {static_cast<ENT_BaseObject*>(env.Catalogue()), static_cast<ENT_BaseObject*>(env.Items())}) {
    EXPECT_TRUE(table->IsSystem());
    EXPECT_EQ(table->GetMainTable()->GetKind(), KNL_TABLE_KIND_DESCRIPTION);
    EXPECT_EQ(table->GetFieldCount(ENT_FIELDS_ALL), 4u);
    EXPECT_EQ(table->GetInheritanceType(), 0);
  }
  const char* names[] = {"ItemDescrPtr", "Value", "TextValue", "ParentPtr"};
  // Fields are numbered from 1, hence i + 1. RecID is not among these four, though FindField still
  // finds it by name below.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(env.Items()->GetField(i + 1)->GetName().c_str(), names[i]);
  EXPECT_EQ(env.Items()->GetField(1)->GetType(), KNL_TYPE_OBJECTPTR);
  // This setting on the parent link is what takes a whole subtree along when its top item is
  // deleted.
  EXPECT_EQ(env.Items()->ParentField()->GetDeletionControl(), ENT_DELETE_CASCADES);
  EXPECT_TRUE(env.Items()->ParentField()->IsSystemLink());
  // "RecID" is found in any case.
  EXPECT_EQ(env.Items()->FindField("recid"), env.Items()->GetMainTable()->GetRecIDField());
}

// ---------------------------------------------------------------- items of a fresh database

TEST(SchemaStoreTest, AFreshDatabaseStoresOnlyItsItemAndItsProperties) {
  ObjectEnv env;
  ENT_SysItem* items = env.Items();
  // Looking under parent 0 is how the database item is found, since it has no item above it.
  const uint32_t dbItem = items->FindItem(0, ENT_KIND_DATABASE);
  ASSERT_NE(dbItem, 0u);
  EXPECT_EQ(env.Db()->GetDataBaseItem(), dbItem);
  EXPECT_EQ(ReadItem(items, dbItem).parent, 0u);
  EXPECT_EQ(ReadItem(items, dbItem).descr, 1u);
  // Values are compared as text. The formats and separators are taken from the open database, so
  // the test holds whatever defaults it uses; the two last-ID counters start at 0, which makes the
  // first ID given out 1.
  const std::map<int32_t, std::string> expected = {
      {ENT_PROP_DATE_FORMAT, std::to_string(env.Db()->GetDateFormat())},
      {ENT_PROP_DATE_SEPARATOR, std::string(1, env.Db()->GetDateSeparator())},
      {ENT_PROP_TIME_SEPARATOR, std::string(1, env.Db()->GetTimeSeparator())},
      {ENT_PROP_ENCRYPTED, "0"},
      {ENT_PROP_STRUCTURE_ENCRYPTED, "0"},
      {ENT_PROP_TIMEOUT, "-1"},
      {ENT_PROP_BASE_OBJECT_LAST_ID, "0"},
      {ENT_PROP_FIELD_LAST_ID, "0"},
  };
  EXPECT_EQ(PropertiesOf(items, dbItem), expected);
  // One database item plus eight properties makes 9 records. This also catches a duplicate
  // property, which the map would hide.
  EXPECT_EQ(items->GetRecordCount(), 1u + expected.size());
}

// ---------------------------------------------------------------- properties

TEST(SchemaStoreTest, PropertiesAreSetOnceReadBackAndRefusedUnderItemZero) {
  ObjectEnv env;
  ENT_SysItem* items = env.Items();
  const uint32_t before = items->GetRecordCount();
  // Each of the three setters must refuse on its own by returning 0, the value that stands for no
  // item.
  EXPECT_EQ(items->SetProperty(0, -200, "x"), 0u);
  EXPECT_EQ(items->SetPropertyTextValue(0, -325, "x"), 0u);
  EXPECT_EQ(items->SetPropertyInt(0, -204, 1), 0u);
  EXPECT_EQ(items->GetRecordCount(), before) << "nothing is stored under item 0";

  const uint32_t object = items->AddItem(env.Db()->GetDataBaseItem(), ENT_KIND_BASE_OBJECT);
  ASSERT_NE(object, 0u);
  // A new item's value column starts as "0", not empty; a missing property, in contrast, reads as
  // empty text or as the number 0.
  EXPECT_EQ(Text(items->GetItemValue(object)), "0");
  EXPECT_EQ(Text(items->GetProperty(object, -200)), "") << "a property never set reads empty";
  EXPECT_EQ(items->GetPropertyNumber(object, -204), 0);
  // SetProperty returns the RecID of the item that holds the property, so equal results from both
  // calls show that the second one overwrote and did not add.
  const uint32_t first = items->SetProperty(object, -200, "Cars");
  EXPECT_EQ(items->SetProperty(object, -200, "Trucks"), first) << "the same item is written again";
  EXPECT_EQ(Text(items->GetProperty(object, -200)), "Trucks");
  std::unique_ptr<KNL_BitSet> names(items->FindItems(object, -200));
  EXPECT_EQ(MembersOf(names.get()), std::vector<uint32_t>{first});
  items->SetPropertyInt(object, -202, -17);
  EXPECT_EQ(items->GetPropertyNumber(object, -202), -17);
  // Only the database item stands at the top of the tree.
  EXPECT_EQ(items->AddItem(0, ENT_KIND_FIELD), 0u);
}

TEST(SchemaStoreTest, TextPropertiesLiveInTextValueAndANullTextEmptiesThem) {
  ObjectEnv env;
  ENT_SysItem* items = env.Items();
  const uint32_t object = items->AddItem(env.Db()->GetDataBaseItem(), ENT_KIND_BASE_OBJECT);
  const uint32_t field = items->AddItem(object, ENT_KIND_FIELD);
  // The same object seen through the property store interface. SetPropertyText picks the column by
  // the type of the kind: -325 is a text kind and goes to TextValue, while -301 goes to Value.
  KNL_PropertyStore* store = items;
  std::string formula(700, 'f');
  store->SetPropertyText(field, -325, formula.c_str());
  EXPECT_EQ(Text(store->GetPropertyText(field, -325)), formula);
  const uint32_t item = items->FindItem(field, -325);
  EXPECT_EQ(Text(items->GetItemValue(item)), "0") << "the value column keeps its start";
  EXPECT_EQ(Text(items->GetItemText(item)), formula);
  // Null empties the text but keeps the item, with the same RecID. Removing the item itself takes
  // DeleteProperty, as the end of this test shows.
  items->SetPropertyTextValue(field, -325, nullptr);
  EXPECT_EQ(Text(items->GetPropertyTextValue(field, -325)), "");
  EXPECT_EQ(items->FindItem(field, -325), item);
  // A property of another type goes into "Value".
  store->SetPropertyText(field, -301, "Name");
  EXPECT_EQ(Text(items->GetItemValue(items->FindItem(field, -301))), "Name");
  EXPECT_EQ(Text(items->GetItemText(items->FindItem(field, -301))), "");
  store->DeleteProperty(field, -301);
  EXPECT_EQ(items->FindItem(field, -301), 0u);
}

TEST(SchemaStoreTest, DeletingAnItemDeletesEveryItemUnderItAndItsHolesAreReused) {
  ObjectEnv env;
  ENT_SysItem* items = env.Items();
  const uint32_t db = env.Db()->GetDataBaseItem();
  const uint32_t start = items->GetRecordCount();
  const uint32_t object = items->AddItem(db, ENT_KIND_BASE_OBJECT);
  items->SetProperty(object, -200, "A");
  // Collects the RecID of everything in the subtree: the object and its name, then three items for
  // each of three fields, 2 + 9 = 11 in all.
  std::vector<uint32_t> made = {object, items->FindItem(object, -200)};
  for (int f = 0; f < 3; ++f) {
    uint32_t field = items->AddItem(object, ENT_KIND_FIELD);
    made.push_back(field);
    made.push_back(items->SetProperty(field, -301, ("f" + std::to_string(f)).c_str()));
    made.push_back(items->SetPropertyInt(field, -303, 6));
  }
  const uint32_t other = items->AddItem(db, ENT_KIND_BASE_OBJECT);
  items->SetProperty(other, -200, "B");
  // The 2 are the second object and its name, which lie outside the subtree and must outlast the
  // delete.
  EXPECT_EQ(items->GetRecordCount(), start + made.size() + 2);
  ASSERT_TRUE(items->DeleteItemRecord(object));
  EXPECT_EQ(items->GetRecordCount(), start + 2);
  for (uint32_t r : made) EXPECT_FALSE(items->GetMainTable()->IsLive(r)) << r;
  EXPECT_EQ(Text(items->GetProperty(other, -200)), "B");
  EXPECT_FALSE(items->DeleteItemRecord(object)) << "gone already";
  // New items fill the holes, lowest first.
  const uint32_t again = items->AddItem(db, ENT_KIND_BASE_OBJECT);
  EXPECT_EQ(again, *std::min_element(made.begin(), made.end()));
  items->SetProperty(again, -200, "C");
  // Item RecIDs stay valid across reopening, but the table pointer does not and is fetched again.
  env.Reopen();
  items = env.Items();
  EXPECT_EQ(Text(items->GetProperty(again, -200)), "C");
  EXPECT_EQ(Text(items->GetProperty(other, -200)), "B");
  // Two objects with one name each remain on top of the starting records: start + 4.
  EXPECT_EQ(items->GetRecordCount(), start + 4);
}

TEST(SchemaStoreTest, ACatalogueRowThatItemsPointAtIsNotDeleted) {
  ObjectEnv env;
  ENT_SysItemDescription* catalogue = env.Catalogue();
  // DeleteRecord works on the current record, so the row has to be moved to first.
  ASSERT_TRUE(catalogue->GoToRecord(catalogue->FindKind(-110)));
  EXPECT_FALSE(catalogue->DeleteRecord());
  EXPECT_EQ(catalogue->GetRecordCount(), ENT_CATALOGUE_ROWS);
  // A row no item points at may go.
  ASSERT_TRUE(catalogue->GoToRecord(catalogue->FindKind(-1001)));
  EXPECT_TRUE(catalogue->DeleteRecord());
  EXPECT_EQ(catalogue->FindKind(-1001), 0u);
  // Update puts it back and mends its parent.
  catalogue->Update();
  // The row is looked up anew because nothing here promises that Update puts it back at its former
  // RecID.
  const uint32_t row = catalogue->FindKind(-1001);
  ASSERT_NE(row, 0u);
  ASSERT_TRUE(catalogue->GoToRecord(row));
  EXPECT_EQ(catalogue->ParentField()->GetValue(), catalogue->FindKind(-10));
}

TEST(SchemaStoreTest, TheStoreSurvivesReopeningInBothByteOrders) {
  // Each order gets a database of its own, built and reopened in that order, so both writing and
  // reading back are covered.
  for (uint32_t order : {uint32_t{KNL_BYTE_ORDER_LITTLE}, uint32_t{1}}) {
    ObjectEnv env(order);
    ENT_SysItem* items = env.Items();
    const uint32_t object = items->AddItem(env.Db()->GetDataBaseItem(), ENT_KIND_BASE_OBJECT);
    items->SetProperty(object, -200, "Straße");
    items->SetPropertyTextValue(object, -206, "long text");
    env.Reopen();
    items = env.Items();
    EXPECT_EQ(env.Catalogue()->GetRecordCount(), ENT_CATALOGUE_ROWS) << order;
    EXPECT_EQ(env.Catalogue()->FindKind(-500), 72u) << order;
    EXPECT_EQ(Text(items->GetProperty(object, -200)), "Straße") << order;
    EXPECT_EQ(Text(items->GetPropertyTextValue(object, -206)), "long text") << order;
    EXPECT_EQ(env.Db()->GetDataBaseItem(), items->FindItem(0, ENT_KIND_DATABASE)) << order;
  }
}

// ---------------------------------------------------------------- search sets

TEST(SchemaStoreTest, SearchSetsJoinConditionsByAndAndGroupsByOr) {
  ObjectEnv env;
  ENT_SysItem* items = env.Items();
  const uint32_t db = env.Db()->GetDataBaseItem();
  const uint32_t a = items->AddItem(db, ENT_KIND_BASE_OBJECT);
  const uint32_t b = items->AddItem(db, ENT_KIND_BASE_OBJECT);
  const uint32_t fa = items->AddItem(a, ENT_KIND_FIELD);
  const uint32_t fb = items->AddItem(b, ENT_KIND_FIELD);
  // The condition compares the stored column, which holds the catalogue row, so the kind must
  // first be turned into its row and then into text.
  const std::string fieldKind = std::to_string(env.Catalogue()->FindKind(ENT_KIND_FIELD));

  ENT_SearchSet search(items);
  EXPECT_EQ(search.GetGroupCount(), 1u);
  EXPECT_EQ(search.GetGroup(0), nullptr);
  EXPECT_EQ(search.GetGroup(2), nullptr);
  // A new set already has one group, but it is empty. The answer is then a null pointer, not an
  // empty set, and callers must allow for that.
  std::unique_ptr<KNL_BitSet> none(items->FindBySearchSet(&search));
  EXPECT_EQ(none, nullptr) << "no condition: no result";
  ENT_SearchSet::Group* first = search.GetGroup(1);
  first->AddCondition(items->DescriptionField(), fieldKind.c_str());
  // Had this condition stayed beside the next one, no item could match, as an item has one parent.
  // The later one wins, so the group asks for fields under a and finds fa alone.
  first->AddCondition(items->ParentField(), std::to_string(b).c_str());
  first->AddCondition(items->ParentField(), std::to_string(a).c_str());
  EXPECT_EQ(first->GetConditionCount(), 2u) << "a second condition on a field replaces the first";
  std::unique_ptr<KNL_BitSet> one(items->FindBySearchSet(&search));
  EXPECT_EQ(MembersOf(one.get()), std::vector<uint32_t>{fa});
  // The set keeps this very pointer, as GetGroup(2) shows, and the test does not delete the group
  // itself.
  auto* second = new ENT_SearchSet::Group;
  // With no condition on the kind, this group takes everything under b, which is just fb. The
  // union with the first group is {fa, fb}.
  second->AddCondition(items->ParentField(), std::to_string(b).c_str());
  search.AddGroup(second);
  EXPECT_EQ(search.GetGroup(2), second);
  std::unique_ptr<KNL_BitSet> either(items->FindBySearchSet(&search));
  EXPECT_EQ(MembersOf(either.get()), (std::vector<uint32_t>{fa, fb}));
}

// ---------------------------------------------------------------- identifiers

TEST(SchemaStoreTest, BaseObjectIDsCountUpAndAreStoredTemporaryIDsCountDown) {
  ObjectEnv env;
  ENT_DataBase* db = env.Db();
  EXPECT_EQ(db->NewBaseObjectID(), 1);
  EXPECT_EQ(db->NewBaseObjectID(), 2);
  EXPECT_EQ(env.Items()->GetPropertyNumber(db->GetDataBaseItem(), ENT_PROP_BASE_OBJECT_LAST_ID), 2);
  // Asking does not use the ID up: the temporary object created next still gets -1. The next ID
  // follows the temporaries that exist, so it is -2 while one lives and -1 again after its
  // deletion.
  EXPECT_EQ(db->NewSystemID(), -1);
  ENT_BaseObject* temporary = db->CreateBaseObject("tmp", nullptr, 0, true);
  EXPECT_EQ(temporary->GetID(), -1);
  EXPECT_EQ(db->NewSystemID(), -2);
  EXPECT_EQ(db->GetTemporaryCount(), 1u);
  delete temporary;
  EXPECT_EQ(db->NewSystemID(), -1);
  env.Reopen();
  // The last ID stored was 2, so counting resumes at 3 after reopening and no ID is given out
  // twice.
  EXPECT_EQ(env.Db()->NewBaseObjectID(), 3);
}

// ---------------------------------------------------------------- loading

// While a structure loads, the items are found from one pass over the
// table: adds, rewrites and cascading deletes between the finds, against a
// plain model of (parent, kind) -> items, with and without loading.
TEST(SchemaStoreTest, FindsWhileLoadingAgreeWithAModelThroughChanges) {
  const int32_t kinds[] = {ENT_KIND_BASE_OBJECT, ENT_KIND_FIELD, -200, -301, -303, -325};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    ObjectEnv env;
    ENT_SysItem* items = env.Items();
    // The fixed seed repeats the same steps on each run, so the seed and step in a failure message
    // are enough to reach it again.
    std::mt19937 random(seed);
    const uint32_t db = env.Db()->GetDataBaseItem();
    // Each item made here: its parent and kind; the database item's own
    // properties stay as they are.
    std::map<uint32_t, std::pair<uint32_t, int32_t>> made;
    // Read afresh at each step, since items come and go. The database item is in the list from the
    // start, so it cannot be empty when a parent is drawn.
    const auto parents = [&] {
      std::vector<uint32_t> out{db};
      for (const auto& [item, where] : made) out.push_back(item);
      return out;
    };
    // The map is ordered by RecID, so the list comes out ascending, and its first entry is the one
    // FindItem is expected to return.
    const auto modelFind = [&](uint32_t parent, int32_t kind) {
      std::vector<uint32_t> out;
      for (const auto& [item, where] : made) {
        if (where == std::make_pair(parent, kind)) out.push_back(item);
      }
      return out;
    };
    // Seeds 3, 6, 9 and 12 pass null and run without loading; the other eight run with it. Being
    // declared after env, the scope ends before the database goes away.
    ENT_SysItem::LoadingScope loading(seed % 3 == 0 ? nullptr : items);
    for (int step = 0; step < 120; ++step) {
      const std::vector<uint32_t> under = parents();
      const uint32_t parent = under[random() % under.size()];
      const int32_t kind = kinds[random() % std::size(kinds)];
      // Of six draws, two add, one sets a property and one may delete. The remaining two change
      // nothing, so finds are also repeated on an unchanged table.
      switch (random() % 6) {
        case 0:
        case 1:
          // AddItem does not look for an existing item, so one parent can hold several of a kind,
          // which is why the model keeps lists. A result of 0 means refused and is not recorded.
          if (const uint32_t item = items->AddItem(parent, kind)) made[item] = {parent, kind};
          break;
        case 2:
          // This may return an item already in the model; the entry is then written again with the
          // same parent and kind.
          if (const uint32_t item = items->SetProperty(parent, kind, "v")) made[item] = {parent, kind};
          break;
        case 3:
          // The database item must stay, as the whole tree hangs from it.
          if (parent != db && random() % 3 == 0) {
            ASSERT_TRUE(items->DeleteItemRecord(parent)) << "seed " << seed;
            // The items under it go in cascade.
            std::vector<uint32_t> gone{parent};
            // The list grows while it is walked, so children of children are reached too. It goes
            // by index because push_back may move the elements and would break an iterator.
            for (size_t g = 0; g < gone.size(); ++g) {
              for (const auto& [item, where] : made) {
                if (where.first == gone[g]) gone.push_back(item);
              }
              // Erased after the inner loop has ended, since removing entries during that walk
              // could invalidate its iterator.
              made.erase(gone[g]);
            }
          }
          break;
        default:
          break;
      }
      // The parent may have been deleted in this very step; the model then has nothing under it,
      // and the store must find nothing either.
      std::unique_ptr<KNL_BitSet> found(items->FindItems(parent, kind));
      const std::vector<uint32_t> expected = modelFind(parent, kind);
      ASSERT_EQ(MembersOf(found.get()), expected) << "seed " << seed << " step " << step;
      ASSERT_EQ(items->FindItem(parent, kind), expected.empty() ? 0u : expected.front())
          << "seed " << seed << " step " << step;
    }
  }
}
