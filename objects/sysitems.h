// The schema store: the structure of a database (its settings, base objects,
// fields, links and their branches) kept in two system tables of the database
// itself.
//
//   sysItemDescription  a fixed catalogue of item kinds and property kinds:
//                       "Kind" (Long, unique), "ParentPtr" (ObjectPtr at
//                       itself, refuses), "ColumnName" (VarChar 504),
//                       "ColumnType" (Byte, the field type of a property)
//   sysItem             a tree of items, one record per object and one per
//                       stored property: "ItemDescrPtr" (ObjectPtr at the
//                       catalogue, refuses), "Value" (VarChar 504),
//                       "TextValue" (Text, segment 256), "ParentPtr"
//                       (ObjectPtr at itself, deletes in cascade)
//
// The database item (kind -1, parent 0) holds the base-object (-2) and link
// (-4) items; field items (-3) stand under their base object's item, branch
// items (-5) under their link's; property items under the item they
// describe. Values are decimal text for numbers, "1"/"0" for Booleans; a
// property whose catalogue type is Text keeps its value in "TextValue".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kernel/storage/database.h"
#include "objects/baseobject.h"

class BF_BYTE;
class BF_LONG;
class BF_TEXT;
class BF_VarChar;
class F_ObjectPTR;

// Item kinds.
enum ENT_ItemKind : int32_t {
  ENT_KIND_DATABASE = -1,
  ENT_KIND_BASE_OBJECT = -2,
  ENT_KIND_FIELD = -3,
  ENT_KIND_LINK = -4,
  ENT_KIND_LINK_BRANCH = -5,
};

// One row of the built-in catalogue.
struct ENT_CatalogueRow {
  int32_t kind;
  const char* name;
  uint8_t type;
  uint32_t parentRow;
};
constexpr uint32_t ENT_CATALOGUE_ROWS = 84;
// Row n (1-based) of the catalogue; null outside 1 .. 84.
const ENT_CatalogueRow* ENT_GetCatalogueRow(uint32_t row);

class ENT_SysItemDescription : public ENT_BaseObject {
 public:
  // The description table of the database with its fields, tables opened.
  static ENT_SysItemDescription* Create(ENT_DataBase* database);

  void AddDescription(int32_t kind, uint32_t parentRecID, const char* name, uint8_t type);
  // Adds the 84 rows in order.
  void Fill();
  // RecID of the first record of the kind, 0 when none. An index error of
  // "Kind" rebuilds the index and searches again.
  uint32_t FindKind(int32_t kind);
  // The field type of a property kind (0 for none).
  uint8_t GetKindType(int32_t kind);
  // Adds the rows whose kind is missing and mends every row's parent.
  void Update();
  // A system table takes no data keys.
  void InheritKeys() override {}

  BF_LONG* KindField() const { return kind_; }
  F_ObjectPTR* ParentField() const { return parentPtr_; }
  BF_VarChar* NameField() const { return columnName_; }
  BF_BYTE* TypeField() const { return columnType_; }

 private:
  explicit ENT_SysItemDescription(ENT_DataBase* database);
  void ForgetKinds() { kinds_.clear(); }

  BF_LONG* kind_ = nullptr;
  F_ObjectPTR* parentPtr_ = nullptr;
  BF_VarChar* columnName_ = nullptr;
  BF_BYTE* columnType_ = nullptr;
  // Kinds found so far: RecID and type.
  std::map<int32_t, std::pair<uint32_t, uint8_t>> kinds_;
};

class ENT_SysItem : public ENT_BaseObject, public KNL_PropertyStore {
 public:
  // The description table first (unfilled), then the item table; both
  // opened.
  static ENT_SysItem* Create(ENT_DataBase* database);

  ENT_SysItemDescription* GetDescription() const { return description_; }

  // A new item of the kind under the parent; "Value" "0". Only the database
  // item stands at parent 0: any other kind there is refused with 0.
  uint32_t AddItem(uint32_t parent, int32_t kind) override;
  // Deletes the item and every item under it (true when it was deleted).
  bool DeleteItemRecord(uint32_t item);
  void DeleteItem(uint32_t item) override { DeleteItemRecord(item); }
  // The item's "Value" / "TextValue"; empty for item 0 or a NULL value.
  KNL_String GetItemValue(uint32_t item);
  KNL_String GetItemText(uint32_t item);
  // The item's kind (0 when it has none).
  int32_t GetItemKind(uint32_t item);
  // The items of the kind under the parent (a new set).
  KNL_BitSet* FindItems(uint32_t parent, int32_t kind);
  // The lowest of FindItems, 0 when none.
  uint32_t FindItem(uint32_t parent, int32_t kind);
  // The same item found without the table's indexes: the two pointer
  // columns are read record by record. Usable before the indexes are
  // opened; reads nothing else and writes nothing.
  uint32_t ScanForItem(uint32_t parent, int32_t kind);

  // "Value" of the property item under the parent; empty when none.
  KNL_String GetProperty(uint32_t parent, int32_t property);
  // Sets "Value" of the property item (made when missing); 0 and nothing
  // stored for parent 0. Returns the item.
  uint32_t SetProperty(uint32_t parent, int32_t property, const char* text);
  uint32_t SetPropertyInt(uint32_t parent, int32_t property, int32_t value);
  // "TextValue" of the property item; a null text empties an existing one.
  // Parent 0 is refused like SetProperty.
  uint32_t SetPropertyTextValue(uint32_t parent, int32_t property, const char* text);
  KNL_String GetPropertyTextValue(uint32_t parent, int32_t property);

  // ---- KNL_PropertyStore: a property whose catalogue type is Text is read
  // and written in "TextValue", every other in "Value".
  int32_t GetPropertyNumber(uint32_t item, int32_t property) override;
  void SetPropertyNumber(uint32_t item, int32_t property, int32_t value) override;
  KNL_String GetPropertyText(uint32_t item, int32_t property) override;
  void SetPropertyText(uint32_t item, int32_t property, const char* text) override;
  void DeleteProperty(uint32_t item, int32_t property) override;
  KNL_EncryptionPtr GetStructureCipher() override { return encryptor_; }
  void ReEncipher(KNL_EncryptionPtr oldDecryptor, KNL_EncryptionPtr newEncryptor,
                  KNL_EncryptionPtr newDecryptor) override;
  void Flush() override;

  // A system table always takes the database's structure ciphers.
  void InheritKeys() override;

  // Record changes drop the table of items that BeginLoading made.
  uint32_t AddRecord() override;
  void UpdateRecord() override;
  bool DeleteRecord() override;

  // While a structure loads, FindItems and FindItem answer from a table of
  // every item's (parent, kind) made in one pass over the two pointer
  // columns, instead of two index searches each. Any change of the records
  // drops it, and so does EndLoading; an answer is never older than the
  // records. Loading nests: the table goes at the outermost EndLoading.
  void BeginLoading();
  void EndLoading();
  // Begins loading for the life of the scope.
  class LoadingScope {
   public:
    explicit LoadingScope(ENT_SysItem* items) : items_(items) {
      if (items_) items_->BeginLoading();
    }
    ~LoadingScope() {
      if (items_) items_->EndLoading();
    }
    LoadingScope(const LoadingScope&) = delete;
    LoadingScope& operator=(const LoadingScope&) = delete;

   private:
    ENT_SysItem* items_;
  };

  F_ObjectPTR* DescriptionField() const { return descrPtr_; }
  BF_VarChar* ValueField() const { return value_; }
  BF_TEXT* TextField() const { return text_; }
  F_ObjectPTR* ParentField() const { return parentPtr_; }

 private:
  ENT_SysItem(ENT_DataBase* database, ENT_SysItemDescription* description);
  bool IsTextProperty(int32_t property);
  // The items under the parent whose description record is `descr`,
  // ascending, from the loading table (made on first use); null when no
  // table is in use or the records changed since it was made.
  const std::vector<uint32_t>* LoadedItems(uint32_t parent, uint32_t descr);
  void DropLoadedItems() { loaded_.reset(); }

  // The loading table: items by (parent << 32 | description RecID), and the
  // record count and MaxRecID it was made at.
  struct LoadedItemTable {
    std::unordered_map<uint64_t, std::vector<uint32_t>> items;
    uint32_t recordCount = 0;
    uint32_t maxRecID = 0;
  };
  uint32_t loading_ = 0;
  std::unique_ptr<LoadedItemTable> loaded_;

  ENT_SysItemDescription* description_;
  F_ObjectPTR* descrPtr_ = nullptr;
  BF_VarChar* value_ = nullptr;
  BF_TEXT* text_ = nullptr;
  F_ObjectPTR* parentPtr_ = nullptr;
};

// A field-value search of a base object: groups of conditions, the groups
// joined by OR, the conditions of one group by AND.
struct ENT_SearchCondition {
  uint8_t visited = 0;
  KNL_BaseField* field = nullptr;
  KNL_String text;
};

class ENT_SearchSetGroup {
 public:
  ENT_SearchSetGroup() = default;
  ENT_SearchSetGroup(const ENT_SearchSetGroup&) = delete;
  ENT_SearchSetGroup& operator=(const ENT_SearchSetGroup&) = delete;

  // On a field that has a condition already its text is replaced (null:
  // empty), else a condition is appended.
  void AddCondition(KNL_BaseField* field, const char* text);
  uint32_t GetConditionCount() const { return conditions_.Count(); }
  ENT_SearchCondition* GetCondition(uint32_t n) const { return conditions_.GetAt(n); }
  ENT_SearchSetGroup* GetNext() const { return next_; }
  ENT_SearchSetGroup* GetPrevious() const { return previous_; }

 private:
  friend class ENT_SearchSet;
  KNL_Array<ENT_SearchCondition*> conditions_{10, true};
  ENT_SearchSetGroup* next_ = nullptr;
  ENT_SearchSetGroup* previous_ = nullptr;
};

class ENT_SearchSet {
 public:
  using Group = ENT_SearchSetGroup;
  using Condition = ENT_SearchCondition;

  // One empty group.
  explicit ENT_SearchSet(ENT_BaseObject* baseObject);
  ENT_SearchSet(const ENT_SearchSet&) = delete;
  ENT_SearchSet& operator=(const ENT_SearchSet&) = delete;
  ~ENT_SearchSet();

  // Appends a group (the search set owns it).
  void AddGroup(Group* group);
  // Group n (1-based); none for 0 or past the count.
  Group* GetGroup(uint32_t n) const;
  uint16_t GetGroupCount() const { return count_; }
  ENT_BaseObject* GetBaseObject() const { return baseObject_; }

 private:
  ENT_BaseObject* baseObject_;
  Group* first_ = nullptr;
  Group* last_ = nullptr;
  uint16_t count_ = 0;
};
