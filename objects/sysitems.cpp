/*
 * Builds and reads the schema store: a catalogue table of item and property kinds, and a tree
 * table whose records point at a catalogue record and at their parent item. A property access
 * turns its kind into a catalogue RecID, finds the item by that RecID and the parent, and then
 * reads or writes the current record. While a structure loads, an in-memory table keyed by parent
 * and kind answers the lookups. The search set classes at the end hold the conditions for the
 * ordinary lookups.
 */
#include "objects/sysitems.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kernel/base/errors.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/storage/sets.h"
#include "objects/database.h"
#include "objects/link.h"
#include "objects/objecttable.h"

namespace {

constexpr uint16_t kValueLength = 504;
constexpr uint32_t kTextSegment = 256;

// The catalogue, in row order: row n is RecID n of a freshly filled table.
const ENT_CatalogueRow kCatalogue[ENT_CATALOGUE_ROWS] = {
    {-1, "Database", 0, 0},
    {-2, "BaseObject", 0, 0},
    {-3, "Field", 0, 0},
    {-4, "Link", 0, 0},
    {-5, "LinkBranch", 0, 0},
    {-6, "EnumType", 0, 0},
    {-7, "User", 0, 0},
    {-8, "Group", 0, 0},
    {-9, "Procedure", 0, 0},
    {-10, "EnumItem", 0, 0},
    {-100, "DateFormat", 10, 1},
    {-101, "DateSep", 10, 1},
    {-102, "TimeSep", 10, 1},
    {-103, "DateCentury1", 6, 1},
    {-104, "DateCentury2", 6, 1},
    {-105, "DateBound", 6, 1},
    {-106, "Encrypted", 2, 1},
    {-107, "StructureEncrypted", 2, 1},
    {-108, "TimeOut", 7, 1},
    {-109, "Timer", 27, 1},
    {-110, "BaseObjectLastID", 6, 1},
    {-111, "FieldLastID", 6, 1},
    {-112, "EncryptedExample", 26, 1},
    {-113, "EncStructExample", 26, 1},
    {-114, "DscExtension", 26, 1},
    {-115, "DatExtension", 26, 1},
    {-116, "BlbExtension", 26, 1},
    {-117, "IndExtension", 26, 1},
    {-118, "MacCreator", 26, 1},
    {-119, "MacDscType", 26, 1},
    {-120, "MacDatType", 26, 1},
    {-121, "MacBlbType", 26, 1},
    {-122, "MacIndType", 26, 1},
    {-200, "Name", 26, 2},
    {-201, "Encrypted", 2, 2},
    {-202, "BaseObjectID", 6, 2},
    {-203, "Parent", 26, 2},
    {-204, "InheritanceType", 4, 2},
    {-205, "Abstract", 2, 2},
    {-206, "EncryptedExample", 26, 2},
    {-207, "LastAutoID", 7, 2},
    {-301, "Name", 26, 3},
    {-302, "Encrypted", 2, 3},
    {-303, "Type", 3, 3},
    {-304, "FieldID", 6, 3},
    {-305, "Indexed", 2, 3},
    {-306, "Unique", 2, 3},
    {-307, "Nullable", 2, 3},
    {-308, "ByWords", 2, 3},
    {-309, "Compressed", 2, 3},
    {-310, "Method", 2, 3},
    {-311, "CaseInsensetive", 2, 3},
    {-312, "Unicode", 2, 3},
    {-313, "AutoInc", 2, 3},
    {-314, "Encoding", 26, 3},
    {-320, "MaxLength", 7, 3},
    {-321, "Language", 26, 3},
    {-322, "Segment", 7, 3},
    {-323, "Compression", 5, 3},
    {-324, "Quality", 5, 3},
    {-325, "MethodText", 17, 3},
    {-328, "MinValue", 26, 3},
    {-329, "MaxValue", 26, 3},
    {-330, "DefaultValue", 26, 3},
    {-331, "Constrain", 26, 3},
    {-332, "EncryptedExample", 26, 3},
    {-400, "Name", 26, 4},
    {-401, "LinkType", 3, 4},
    {-402, "Target", 26, 4},
    {-403, "DeletionControl", 26, 4},
    {-404, "UpdateControl", 26, 4},
    {-500, "Name", 26, 5},
    {-501, "RelType", 3, 5},
    {-502, "DeletionControl", 26, 5},
    {-503, "UpdateControl", 26, 5},
    {-600, "Name", 26, 6},
    {-700, "Name", 26, 7},
    {-701, "Password", 26, 7},
    {-800, "Name", 26, 8},
    {-900, "Name", 26, 9},
    {-901, "ProcText", 17, 9},
    {-1000, "EnumItemValue", 26, 10},
    {-1001, "EnumItemIndex", 26, 10},
    // Added after the first 83: the file number of a relation branch's
    // pair index (a catalogue without it learns it through Update).
    {-504, "IndexNumber", 26, 5},
};

// Parsing stops at the first character that is not a digit, and empty text gives 0, so a missing
// numeric property reads as 0.
int32_t ParseInt(const KNL_String& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

KNL_String Decimal(uint32_t value) {
  KNL_String text;
  text.AssignULong(value);
  return text;
}

// Attaches a field made for a system table to its main table.
template <class F>
F* Attach(ENT_BaseObject* owner, F* field) {
  field->SetOwner(owner);
  ENT_AttachNewField(field, owner->GetMainTable(), true);
  return field;
}

}  // namespace

// Row 0 is refused before the subtraction, because row - 1 would wrap round in unsigned
// arithmetic. Row 84 maps to the last array element, index 83.
const ENT_CatalogueRow* ENT_GetCatalogueRow(uint32_t row) {
  return (row == 0 || row > ENT_CATALOGUE_ROWS) ? nullptr : &kCatalogue[row - 1];
}

// ================================================================ ENT_SysItemDescription

ENT_SysItemDescription::ENT_SysItemDescription(ENT_DataBase* database)
    : ENT_BaseObject(database, "sysItemDescription", ENT_SYS_ITEM_DESCRIPTION_ID, nullptr, 0, true) {}

// The guard deletes the half-made object if a step throws, and Release hands it to the caller. The
// tables are opened once all four fields are attached.
ENT_SysItemDescription* ENT_SysItemDescription::Create(ENT_DataBase* database) {
  auto* description = new ENT_SysItemDescription(database);
  KNL_Deleter<ENT_SysItemDescription> guard(description);
  description->CreateMainTable();
  description->kind_ = Attach(description, new BF_LONG("Kind", KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE));
  auto* parent = Attach(description, new F_ObjectPTR("ParentPtr", description, ENT_DELETE_REFUSES));
  parent->SetSystemLink(true);
  description->parentPtr_ = parent;
  description->columnName_ = Attach(description, new BF_VarChar("ColumnName", kValueLength));
  description->columnType_ = Attach(description, new BF_BYTE("ColumnType", 0));
  description->OpenTables();
  guard.Release();
  return description;
}

void ENT_SysItemDescription::AddDescription(int32_t kind, uint32_t parentRecID, const char* name, uint8_t type) {
  // The kinds found so far are forgotten before the record is added, so later lookups read the
  // table again.
  ForgetKinds();
  SetBlank();
  kind_->SetValue(kind);
  parentPtr_->SetValue(parentRecID);
  columnName_->SetString(name ? name : "");
  columnType_->SetValue(type);
  AddRecord();
}

// Passes parentRow straight on as a RecID, which holds only for a table that was empty before.
// "DateFormat" is row 11 with parentRow 1, so its parent becomes record 1, "Database". For a table
// already in use Update finds the parents by kind instead.
void ENT_SysItemDescription::Fill() {
  for (const ENT_CatalogueRow& row : kCatalogue) AddDescription(row.kind, row.parentRow, row.name, row.type);
  Flush();
}

// A remembered RecID counts only while its record is live. A kind that is not found is not
// remembered, so the next call searches again.
uint32_t ENT_SysItemDescription::FindKind(int32_t kind) {
  auto cached = kinds_.find(kind);
  if (cached != kinds_.end() && GetMainTable()->IsLive(cached->second.first)) return cached->second.first;
  std::unique_ptr<KNL_BitSet> found;
  try {
    found.reset(kind_->FindValue(&kind));
  } catch (const xKNL_IndexError&) {
    // The rebuild is tried once; an index error in the second search goes on to the caller.
    kind_->RebuildIndex();
    found.reset(kind_->FindValue(&kind));
  }
  const uint32_t recID = found ? ENT_FirstMember(*found) : 0;
  if (!recID) return 0;
  uint8_t type = 0;
  columnType_->ReadRecord(recID, &type);
  kinds_[kind] = {recID, type};
  return recID;
}

uint8_t ENT_SysItemDescription::GetKindType(int32_t kind) {
  // A successful FindKind leaves an entry in kinds_, which the next line relies on. Without this
  // check operator[] would insert an empty entry for an unknown kind.
  if (!FindKind(kind)) return 0;
  return kinds_[kind].second;
}

// Works in two passes, because RecIDs need not match row numbers in an older table. For
// "IndexNumber" parentRow is 5, row 5 has kind -5, and the RecID found for -5 becomes the parent.
void ENT_SysItemDescription::Update() {
  for (const ENT_CatalogueRow& row : kCatalogue) {
    // Parent 0 is provisional: the parent's own row may still be missing here, and the second pass
    // sets the pointer.
    if (!FindKind(row.kind)) AddDescription(row.kind, 0, row.name, row.type);
  }
  for (const ENT_CatalogueRow& row : kCatalogue) {
    if (!row.parentRow) continue;
    const uint32_t parent = FindKind(kCatalogue[row.parentRow - 1].kind);
    const uint32_t recID = FindKind(row.kind);
    // GoToRecord must come before GetValue, which reads the current record. A row whose parent is
    // right already is skipped, so a catalogue in order gets no record updates.
    if (!recID || !GoToRecord(recID) || parentPtr_->GetValue() == parent) continue;
    parentPtr_->SetValue(parent);
    UpdateRecord();
  }
  Flush();
}

// ================================================================ ENT_SysItem

ENT_SysItem::ENT_SysItem(ENT_DataBase* database, ENT_SysItemDescription* description)
    : ENT_BaseObject(database, "sysItem", ENT_SYS_ITEM_ID, nullptr, 0, true), description_(description) {}

ENT_SysItem* ENT_SysItem::Create(ENT_DataBase* database) {
  ENT_SysItemDescription* description = ENT_SysItemDescription::Create(database);
  KNL_Deleter<ENT_SysItemDescription> descriptionGuard(description);
  auto* items = new ENT_SysItem(database, description);
  KNL_Deleter<ENT_SysItem> guard(items);
  // The structure ciphers are set before the main table is made and opened.
  items->InheritKeys();
  items->CreateMainTable();
  auto* descr = Attach(items, new F_ObjectPTR("ItemDescrPtr", description, ENT_DELETE_REFUSES));
  descr->SetSystemLink(true);
  items->descrPtr_ = descr;
  items->value_ = Attach(items, new BF_VarChar("Value", kValueLength));
  auto* text = new BF_TEXT("TextValue", 0);
  text->SetSegmentSize(kTextSegment, false);
  items->text_ = Attach(items, text);
  // The pointer at the same table deletes in cascade, which is how deleting one item takes
  // everything under it.
  auto* parent = Attach(items, new F_ObjectPTR("ParentPtr", items, ENT_DELETE_CASCADES));
  parent->SetSystemLink(true);
  items->parentPtr_ = parent;
  items->OpenTables();
  guard.Release();
  descriptionGuard.Release();
  return items;
}

// Slot 0 takes the encryptor and slot 1 the decryptor. Without a database the keys stay as they
// are.
void ENT_SysItem::InheritKeys() {
  if (!database_) return;
  SetKey(database_->GetStructureEncryptor(), 0);
  SetKey(database_->GetStructureDecryptor(), 1);
}

uint32_t ENT_SysItem::AddItem(uint32_t parent, int32_t kind) {
  if (parent == 0 && kind != ENT_KIND_DATABASE) return 0;
  SetBlank();
  descrPtr_->SetValue(description_->FindKind(kind));
  // Gives the new item a value that is not NULL, so GetItemValue returns "0" for it and not empty
  // text.
  value_->SetString("0");
  parentPtr_->SetValue(parent);
  return AddRecord();
}

// Makes the item current and deletes it through the override below, so the loading table goes too.
// Item 0, or one that cannot be reached, gives false.
bool ENT_SysItem::DeleteItemRecord(uint32_t item) {
  if (!item || !GoToRecord(item)) return false;
  return DeleteRecord();
}

// Moves the table's current record to the item. The empty result does not tell a missing item from
// a NULL or an empty value.
KNL_String ENT_SysItem::GetItemValue(uint32_t item) {
  if (!item || !GoToRecord(item) || value_->IsNull()) return KNL_String();
  std::unique_ptr<KNL_String> text(value_->GetString());
  return text ? *text : KNL_String();
}

KNL_String ENT_SysItem::GetItemText(uint32_t item) {
  if (!item || !GoToRecord(item) || text_->IsNull()) return KNL_String();
  const uint32_t size = text_->GetDataSize();
  std::string bytes(size, '\0');
  // An empty text needs no read, and the string is then built from zero bytes.
  if (size) text_->ReadData(bytes.data(), size, 0);
  return KNL_String(bytes.data(), size);
}

int32_t ENT_SysItem::GetItemKind(uint32_t item) {
  if (!item || !GoToRecord(item)) return 0;
  const uint32_t recID = descrPtr_->GetValue();
  if (!recID) return 0;
  int32_t kind = 0;
  // A pointer to a catalogue record that is no longer live counts as no kind.
  if (!description_->GetMainTable()->IsLive(recID)) return 0;
  description_->KindField()->ReadRecord(recID, &kind);
  return kind;
}

// The caller owns the set, which is empty rather than null when nothing matches; FindItem
// dereferences it without a check.
KNL_BitSet* ENT_SysItem::FindItems(uint32_t parent, int32_t kind) {
  if (const std::vector<uint32_t>* items = LoadedItems(parent, description_->FindKind(kind))) {
    KNL_BitSet* found = GetMainTable()->MakeRecordSet();
    for (uint32_t item : *items) found->Include(item);
    return found;
  }
  ENT_SearchSet search(this);
  // Group 1 exists from the constructor. Its two conditions are joined by AND, so an item must
  // match both the kind and the parent.
  ENT_SearchSet::Group* group = search.GetGroup(1);
  group->AddCondition(descrPtr_, Decimal(description_->FindKind(kind)).c_str());
  group->AddCondition(parentPtr_, Decimal(parent).c_str());
  KNL_BitSet* found = FindBySearchSet(&search);
  return found ? found : GetMainTable()->MakeRecordSet();
}

uint32_t ENT_SysItem::FindItem(uint32_t parent, int32_t kind) {
  if (const std::vector<uint32_t>* items = LoadedItems(parent, description_->FindKind(kind))) {
    // The list is ascending, so its front is the same lowest item that the search below would
    // give, without making a set.
    return items->empty() ? 0 : items->front();
  }
  std::unique_ptr<KNL_BitSet> found(FindItems(parent, kind));
  return ENT_FirstMember(*found);
}

// Returns the first match among the live records. The kind is still looked up through FindKind, so
// the catalogue itself must be usable.
uint32_t ENT_SysItem::ScanForItem(uint32_t parent, int32_t kind) {
  const uint32_t descr = description_->FindKind(kind);
  if (!descr) return 0;
  std::unique_ptr<KNL_BitSet> live(GetMainTable()->GetLiveRecords());
  for (uint32_t item : ENT_Members(*live)) {
    uint32_t value = 0;
    descrPtr_->ReadRecord(item, &value);
    // The parent column is read only for items of the right kind, which spares a read for the
    // others.
    if (value != descr) continue;
    parentPtr_->ReadRecord(item, &value);
    if (value == parent) return item;
  }
  return 0;
}

uint32_t ENT_SysItem::AddRecord() {
  DropLoadedItems();
  return ENT_BaseObject::AddRecord();
}

// The drop is essential here: an update can change a parent or kind while the record count and
// MaxRecID stay the same, so the check in LoadedItems would not notice it.
void ENT_SysItem::UpdateRecord() {
  DropLoadedItems();
  ENT_BaseObject::UpdateRecord();
}

bool ENT_SysItem::DeleteRecord() {
  DropLoadedItems();
  return ENT_BaseObject::DeleteRecord();
}

void ENT_SysItem::BeginLoading() { ++loading_; }

void ENT_SysItem::EndLoading() {
  // The first test keeps an unmatched call from wrapping the unsigned counter below 0.
  if (loading_ && --loading_ == 0) DropLoadedItems();
}

// A null result tells the caller to search; a pointer to an empty list means that no such item
// exists. The pointer holds only until the table is dropped, so it must not be kept across a
// record change.
const std::vector<uint32_t>* ENT_SysItem::LoadedItems(uint32_t parent, uint32_t descr) {
  // Parent 0 and a kind the catalogue lacks are left to the searches, which
  // know how a missing pointer compares.
  ENT_ObjectTable* table = GetMainTable();
  if (!loading_ || !parent || !descr || !table) return nullptr;
  // Catches records added or removed without passing through the overrides above, as far as the
  // count or MaxRecID shows it.
  if (loaded_ && (loaded_->recordCount != table->GetRecordCount() || loaded_->maxRecID != table->GetMaxRecID())) {
    DropLoadedItems();
  }
  if (!loaded_) {
    auto made = std::make_unique<LoadedItemTable>();
    made->recordCount = table->GetRecordCount();
    made->maxRecID = table->GetMaxRecID();
    std::unique_ptr<KNL_BitSet> live(table->GetLiveRecords());
    for (uint32_t item : ENT_Members(*live)) {
      uint32_t kindOf = 0, parentOf = 0;
      descrPtr_->ReadRecord(item, &kindOf);
      parentPtr_->ReadRecord(item, &parentOf);
      // The parent fills the high 32 bits and the kind's RecID the low ones: parent 3 and kind
      // record 5 give 3 * 4294967296 + 5 = 12884901893. The cast must come first, since a 32-bit
      // value cannot be shifted by 32.
      made->items[static_cast<uint64_t>(parentOf) << 32 | kindOf].push_back(item);
    }
    // The table is put in place only when complete, so a read that throws leaves none behind
    // rather than a partial one.
    loaded_ = std::move(made);
  }
  static const std::vector<uint32_t> kNone;
  const auto it = loaded_->items.find(static_cast<uint64_t>(parent) << 32 | descr);
  return it == loaded_->items.end() ? &kNone : &it->second;
}

KNL_String ENT_SysItem::GetProperty(uint32_t parent, int32_t property) {
  if (!parent) return KNL_String();
  return GetItemValue(FindItem(parent, property));
}

KNL_String ENT_SysItem::GetPropertyTextValue(uint32_t parent, int32_t property) {
  if (!parent) return KNL_String();
  return GetItemText(FindItem(parent, property));
}

// An existing item is made current and updated; otherwise a record is added with its text already
// set. A null text is stored as empty text in both cases.
uint32_t ENT_SysItem::SetProperty(uint32_t parent, int32_t property, const char* text) {
  if (!parent) return 0;
  uint32_t item = FindItem(parent, property);
  if (item && GoToRecord(item)) {
    value_->SetString(text ? text : "");
    UpdateRecord();
    return item;
  }
  SetBlank();
  descrPtr_->SetValue(description_->FindKind(property));
  value_->SetString(text ? text : "");
  parentPtr_->SetValue(parent);
  return AddRecord();
}

uint32_t ENT_SysItem::SetPropertyInt(uint32_t parent, int32_t property, int32_t value) {
  KNL_String text;
  text.AssignLong(value);
  return SetProperty(parent, property, text.c_str());
}

// The lambda captures item by reference and so sees its value at the time of each call, which
// decides what a null text does.
uint32_t ENT_SysItem::SetPropertyTextValue(uint32_t parent, int32_t property, const char* text) {
  if (!parent) return 0;
  uint32_t item = FindItem(parent, property);
  auto setText = [&] {
    if (text) text_->WriteData(text, static_cast<uint32_t>(std::strlen(text)), 0);
    else if (item) text_->MarkDeleted();
  };
  if (item && GoToRecord(item)) {
    setText();
    UpdateRecord();
    return item;
  }
  // Reset because item may be nonzero when GoToRecord failed. With 0, a null text leaves the blank
  // new record alone instead of marking its text deleted.
  item = 0;
  SetBlank();
  descrPtr_->SetValue(description_->FindKind(property));
  value_->SetString("0");
  parentPtr_->SetValue(parent);
  setText();
  return AddRecord();
}

// The type comes from the stored catalogue, not the built-in array. A kind the table lacks has
// type 0.
bool ENT_SysItem::IsTextProperty(int32_t property) { return description_->GetKindType(property) == KNL_TYPE_TEXT; }

int32_t ENT_SysItem::GetPropertyNumber(uint32_t item, int32_t property) {
  return ParseInt(GetPropertyText(item, property));
}

void ENT_SysItem::SetPropertyNumber(uint32_t item, int32_t property, int32_t value) {
  KNL_String text;
  text.AssignLong(value);
  SetPropertyText(item, property, text.c_str());
}

KNL_String ENT_SysItem::GetPropertyText(uint32_t item, int32_t property) {
  return IsTextProperty(property) ? GetPropertyTextValue(item, property) : GetProperty(item, property);
}

// Must choose the column by the same test as GetPropertyText, or a value written here would not be
// found when read back.
void ENT_SysItem::SetPropertyText(uint32_t item, int32_t property, const char* text) {
  if (IsTextProperty(property)) SetPropertyTextValue(item, property, text);
  else SetProperty(item, property, text);
}

void ENT_SysItem::DeleteProperty(uint32_t item, int32_t property) {
  // Parent 0 is turned away before any search. A property that is not there gives item 0 below,
  // and nothing is deleted.
  if (!item) return;
  DeleteItemRecord(FindItem(item, property));
}

// Every field is converted from the old decryptor to the new encryptor first, and the object's own
// ciphers change after the loop. If a field throws, the object still holds its former ciphers.
void ENT_SysItem::ReEncipher(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                             KNL_EncryptionPtr newDecryptor) {
  // The catalogue takes no keys: only the item table is enciphered.
  for (uint32_t i = 1; i <= GetFieldCount(ENT_FIELDS_ALL); ++i) {
    GetField(i)->ReEncrypt(oldDecryptor, newEncryptor, newDecryptor);
  }
  encryptor_ = newEncryptor;
  decryptor_ = newDecryptor;
}

void ENT_SysItem::Flush() {
  description_->ENT_BaseObject::Flush();
  // The qualified name is needed: a plain Flush() would call this override again without end.
  ENT_BaseObject::Flush();
}

// ================================================================ ENT_SearchSet

void ENT_SearchSetGroup::AddCondition(KNL_BaseField* field, const char* text) {
  // One field has at most one condition in a group, so alternatives for the same field need
  // separate groups, which are joined by OR.
  for (ENT_SearchCondition* condition : conditions_) {
    if (condition->field == field) {
      condition->text = text ? text : "";
      return;
    }
  }
  auto* condition = new ENT_SearchCondition;
  condition->field = field;
  condition->text = text ? text : "";
  conditions_.Add(condition);
}

ENT_SearchSet::ENT_SearchSet(ENT_BaseObject* baseObject) : baseObject_(baseObject) { AddGroup(new Group); }

ENT_SearchSet::~ENT_SearchSet() {
  for (Group* group = first_; group;) {
    // The next pointer is saved first because the group that holds it is deleted on the following
    // line.
    Group* next = group->next_;
    delete group;
    group = next;
  }
}

// Overwrites the group's links, so it must not belong to another search set. The set deletes it in
// its destructor, so it has to come from new.
void ENT_SearchSet::AddGroup(Group* group) {
  if (!group) return;
  group->previous_ = last_;
  group->next_ = nullptr;
  if (last_) last_->next_ = group;
  else first_ = group;
  last_ = group;
  ++count_;
}

ENT_SearchSet::Group* ENT_SearchSet::GetGroup(uint32_t n) const {
  if (n == 0 || n > count_) return nullptr;
  Group* group = first_;
  for (uint32_t i = 1; i < n && group; ++i) group = group->next_;
  return group;
}
