// Aggregates and grouping: the rows of an aggregate query are joined as for
// any cursor (a private cursor table), grouped by GROUP BY, and every group
// becomes one record of a temporary base object whose fields are the result
// columns.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/field.h"
#include "kernel/fields/stringfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/storage/sets.h"
#include "kernel/tasks/textio.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/objecttable.h"
#include "objects/query/columnvalues.h"
#include "objects/query/cursortable.h"

namespace {

std::atomic<uint32_t> g_temporaryCounter{0};

bool IsReal(uint8_t type) { return type == KNL_TYPE_FLOAT || type == KNL_TYPE_DOUBLE; }

bool IsUnsigned(uint8_t type) {
  switch (type) {
    case KNL_TYPE_BOOLEAN:
    case KNL_TYPE_BYTE:
    case KNL_TYPE_USHORT:
    case KNL_TYPE_ULONG:
    case KNL_TYPE_UMEDIUM:
    case KNL_TYPE_ULLONG:
    case KNL_TYPE_ID:
      return true;
    default:
      return false;
  }
}

// The type of the field that holds a SUM.
uint8_t SumType(uint8_t type) {
  if (IsReal(type)) return KNL_TYPE_DOUBLE;
  switch (type) {
    case KNL_TYPE_USHORT:
    case KNL_TYPE_ULONG:
    case KNL_TYPE_UMEDIUM:
    case KNL_TYPE_ULLONG:
    case KNL_TYPE_ID:
      return KNL_TYPE_ULLONG;
    default:
      return KNL_TYPE_LLONG;
  }
}

template <typename T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// A signed number as the 64-bit sum adds it.
uint64_t Widened(int64_t value) { return static_cast<uint64_t>(value); }

// The sum of a group: a 64-bit integer or a double, and the values counted.
struct Accumulator {
  uint8_t type;
  uint64_t sum = 0;
  double real = 0;
  uint32_t counted = 0;

  explicit Accumulator(uint8_t sourceType) : type(sourceType) {}

  // Adds the value in the field's memory form.
  void Add(const uint8_t* v) {
    ++counted;
    switch (type) {
      case KNL_TYPE_BOOLEAN:
      case KNL_TYPE_BYTE: sum += v[0]; break;
      case KNL_TYPE_SHORT: sum += Widened(Load<int16_t>(v)); break;
      case KNL_TYPE_USHORT: sum += Load<uint16_t>(v); break;
      case KNL_TYPE_MEDIUM: {
        int32_t x = v[0] | (v[1] << 8) | (v[2] << 16);
        if (x & 0x800000) x -= 0x1000000;
        sum += Widened(x);
        break;
      }
      case KNL_TYPE_UMEDIUM: sum += static_cast<uint32_t>(v[0] | (v[1] << 8) | (v[2] << 16)); break;
      case KNL_TYPE_LONG: sum += Widened(Load<int32_t>(v)); break;
      case KNL_TYPE_ULONG:
      case KNL_TYPE_ID: sum += Load<uint32_t>(v); break;
      case KNL_TYPE_LLONG:
      case KNL_TYPE_ULLONG: sum += Load<uint64_t>(v); break;
      case KNL_TYPE_FLOAT: real += Load<float>(v); break;
      case KNL_TYPE_DOUBLE: real += Load<double>(v); break;
      default: break;  // counted, adds nothing
    }
  }
  void StoreSum(KNL_BaseField* target) const {
    if (IsReal(type)) target->SetRawValue(&real);
    else target->SetRawValue(&sum);
  }
  void StoreAverage(KNL_BaseField* target) const {
    double total = IsReal(type) ? real
                   : IsUnsigned(type) ? static_cast<double>(sum)
                                      : static_cast<double>(static_cast<int64_t>(sum));
    const double average = total / counted;
    target->SetRawValue(&average);
  }
};

// The value bytes of a loaded column: its key form, by which equal values
// are found.
std::string RawOf(KNL_BaseField* column) {
  uint8_t buffer[1024];
  const uint32_t n = column->GetRawValue(buffer);
  return std::string(reinterpret_cast<const char*>(buffer), std::min<uint32_t>(n, sizeof buffer));
}

// The column's value loaded for the row, its method value computed.
void Load(ENT_CursorTable_Indirect* join, uint32_t column, uint32_t row) {
  join->LoadColumn(column, row);
  KNL_BaseField* field = join->GetField(column);
  if (field->IsMethod() && join->RecIDOf(column, row)) field->ComputeMethodValue(field->GetRecID(), nullptr);
}

// The part of a main-table RecID at the level of the field's table.
uint32_t PartAt(ENT_BaseObject* baseObject, KNL_BaseField* field, uint32_t recID) {
  if (!recID || !baseObject) return recID;
  const uint32_t level = baseObject->LevelOf(field->GetTable());
  if (!level || level == baseObject->GetLevelCount()) return recID;
  return baseObject->RecIDAtLevel(recID, level);
}

// The values of one select item's column row after row: straight from the
// column file where the field allows it, else by loading the column.
class RowValues {
 public:
  RowValues(ENT_CursorTable_Indirect* join, uint32_t column)
      : join_(join), columnNumber_(column), column_(join->GetField(column)) {
    if (column_ && column_->GetTableIndex() >= 0) {
      baseObject_ = join->GetTable(static_cast<uint32_t>(column_->GetTableIndex()) + 1);
      direct_ = ENT_ColumnValues::For(column_);
    }
  }
  // The value of row r in memory form; none for a NULL value or no record.
  const uint8_t* Get(uint32_t row) {
    const uint32_t recID = join_->RecIDOf(columnNumber_, row);
    if (direct_) return value_ = recID ? direct_->Get(PartAt(baseObject_, column_, recID)) : nullptr;
    Load(join_, columnNumber_, row);
    if (!recID || column_->IsNull()) return value_ = nullptr;
    return value_ = column_->GetValuePointer();
  }
  // The key form of the value Get gave last.
  std::string Raw() const {
    if (direct_) return std::string(reinterpret_cast<const char*>(value_), direct_->GetSize());
    return RawOf(column_);
  }

 private:
  ENT_CursorTable_Indirect* join_;
  uint32_t columnNumber_;
  KNL_BaseField* column_;
  ENT_BaseObject* baseObject_ = nullptr;
  std::unique_ptr<ENT_ColumnValues> direct_;
  const uint8_t* value_ = nullptr;
};

// Numbers 0, 1, 2, ... for distinct 64-bit keys (open addressing).
class KeyNumbers {
 public:
  KeyNumbers() : keys_(64), numbers_(64, 0) {}
  // The key's number; a new key takes the next one.
  uint32_t NumberOf(uint64_t key) {
    size_t at = Slot(key);
    while (numbers_[at] != 0) {
      if (keys_[at] == key) return numbers_[at] - 1;
      at = (at + 1) & (keys_.size() - 1);
    }
    keys_[at] = key;
    numbers_[at] = ++count_;
    if (count_ * 2 > keys_.size()) Grow();
    return count_ - 1;
  }
  uint32_t Count() const { return count_; }

 private:
  size_t Slot(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return static_cast<size_t>(key) & (keys_.size() - 1);
  }
  void Grow() {
    std::vector<uint64_t> keys(keys_.size() * 2);
    std::vector<uint32_t> numbers(keys_.size() * 2, 0);
    keys_.swap(keys);
    numbers_.swap(numbers);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (numbers[i] == 0) continue;
      size_t at = Slot(keys[i]);
      while (numbers_[at] != 0) at = (at + 1) & (keys_.size() - 1);
      keys_[at] = keys[i];
      numbers_[at] = numbers[i];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> numbers_;  // number + 1; 0 for a free slot
  uint32_t count_ = 0;
};

// The ranks of one GROUP BY field's values over the join's rows, in the
// order the field's sort map gives them: 0 for a row without a record of
// the field's table, 1 for NULL, then the values from 2 in the order of the
// field's comparison, values that compare equal sharing a rank.
class KeyRanks {
 public:
  // False when the field's values are not read this way (the sort map
  // decides then).
  bool Open(ENT_BaseObject* baseObject, KNL_BaseField* field) {
    if (!baseObject || !field || !baseObject->GetMainTable() || baseObject->LevelOf(field->GetTable()) == 0) {
      return false;
    }
    if (field->IsMethod() || (field->GetFlags() & KNL_FIELD_WORDS)) return false;
    baseObject_ = baseObject;
    field_ = field;
    const uint8_t type = field->GetType();
    if (type != KNL_TYPE_STRING) {
      // Numbers, dates, times and pointers from their columns; Boolean and
      // RecID have ranks of their own and no such column.
      if (type == KNL_TYPE_TABLEPTR) return false;
      direct_ = ENT_ColumnValues::For(field);
      return direct_ != nullptr;
    }
    // An indexed text field's sort map comes from its index, without
    // holding every distinct text in memory.
    if (field->IsIndexed() || !dynamic_cast<BF_STRING*>(field) || !field->GetDataFile()) return false;
    // A reading copy, so that the field's own buffer stays as it is.
    text_.reset(KNL_BaseField::CloneField(field, nullptr));
    if (!text_) return false;
    text_->AttachToTable(field->GetTable(), false, true);
    return true;
  }
  // Every row's rank (rows of the join's column `tableColumn`, 0-based).
  std::vector<uint32_t> Rank(ENT_JoinSet_Ram& rows, uint32_t tableColumn) {
    const uint32_t n = rows.GetCount();
    std::vector<uint32_t> numbers(n);
    // The distinct values: numbers in the first bytes of a u64, or texts.
    std::vector<uint64_t> fixedValues;
    std::vector<std::string> values;
    KeyNumbers fixed;
    std::unordered_map<std::string, uint32_t> texts;
    uint8_t raw[256];
    for (uint32_t r = 0; r < n; ++r) {
      const uint32_t recID = rows.Get(r + 1, tableColumn);
      uint32_t number = 0;
      if (recID) {
        const uint32_t part = PartAt(baseObject_, field_, recID);
        number = 1;
        if (direct_) {
          if (const uint8_t* value = direct_->Get(part)) {
            uint64_t key = 0;
            std::memcpy(&key, value, direct_->GetSize());
            number = 2 + fixed.NumberOf(key);
            if (number - 2 == fixedValues.size()) fixedValues.push_back(key);
          }
        } else {
          text_->ReadRecord(part, nullptr);
          if (!text_->IsNull()) {
            const uint32_t length = std::min<uint32_t>(text_->GetRawValue(nullptr), sizeof raw);
            text_->GetRawValue(raw);
            std::string key(reinterpret_cast<const char*>(raw), length);
            auto found = texts.try_emplace(key, static_cast<uint32_t>(values.size()));
            if (found.second) values.push_back(std::move(key));
            number = 2 + found.first->second;
          }
        }
      }
      numbers[r] = number;
    }
    // The distinct values in the field's order; equal ones share a rank.
    const size_t distinct = direct_ ? fixedValues.size() : values.size();
    auto value = [&](uint32_t i) -> const void* {
      return direct_ ? static_cast<const void*>(&fixedValues[i]) : values[i].data();
    };
    std::vector<uint32_t> order(distinct);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return field_->Compare(value(a), value(b)) < 0; });
    std::vector<uint32_t> rankOf(distinct + 2);
    rankOf[0] = 0;
    rankOf[1] = 1;
    uint32_t rank = 1;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i == 0 || field_->Compare(value(order[i - 1]), value(order[i])) != 0) ++rank;
      rankOf[order[i] + 2] = rank;
    }
    for (uint32_t& number : numbers) number = rankOf[number];
    return numbers;
  }
  ~KeyRanks() {
    if (text_) text_->DiscardUnwrittenValue();
  }

 private:
  ENT_BaseObject* baseObject_ = nullptr;
  KNL_BaseField* field_ = nullptr;
  std::unique_ptr<ENT_ColumnValues> direct_;
  std::unique_ptr<KNL_BaseField> text_;
};

}  // namespace

KNL_String ENT_NextTemporaryName(ENT_DataBase* database) {
  for (;;) {
    KNL_String name("tmp");
    name.AppendCString(std::to_string(++g_temporaryCounter).c_str());
    if (!database || (!database->FindBaseObject(name.c_str()) && !database->FindTemporaryBaseObject(name.c_str()))) {
      return name;
    }
  }
}

// The rows of an aggregate query's join in groups.
struct ENT_Grouping {
  std::vector<uint32_t> rowGroup;  // each row's group (0-based, in record order)
  std::vector<uint32_t> firstRow;  // each group's first row (1-based)
  std::vector<uint32_t> size;      // each group's row count
  bool grouped = false;            // made by GROUP BY
  uint32_t Count() const { return static_cast<uint32_t>(firstRow.size()); }
  // The rows (1-based) group after group, each group's in row order; `starts`
  // receives each group's first place among them, and their count.
  std::vector<uint32_t> RowsByGroup(std::vector<uint32_t>* starts) const {
    std::vector<uint32_t>& at = *starts;
    at.assign(Count() + 1, 0);
    for (uint32_t g = 0; g < Count(); ++g) at[g + 1] = at[g] + size[g];
    std::vector<uint32_t> fill(at.begin(), at.end() - 1);
    std::vector<uint32_t> rows(rowGroup.size());
    for (uint32_t r = 0; r < rowGroup.size(); ++r) rows[fill[rowGroup[r]]++] = r + 1;
    return rows;
  }
};

namespace {

// Groups of equal GROUP BY values, found from the values themselves, in the
// order that sorting the rows by the fields' sort maps gives: ascending by
// each field's ranks in turn, the rows of a group in their join order. False
// (nothing done) when some field's values are not read this way.
bool GroupByValues(ENT_CursorTable_Indirect* join, const ENT_SortOrder& order, ENT_Grouping* groups) {
  std::vector<std::unique_ptr<KeyRanks>> keys;
  for (ENT_SortItem* item : order) {
    auto key = std::make_unique<KeyRanks>();
    if (item->tableIndex < 0 || !key->Open(join->GetTable(static_cast<uint32_t>(item->tableIndex) + 1), item->field)) {
      return false;
    }
    keys.push_back(std::move(key));
  }
  ENT_JoinSet_Ram& rows = *join->GetRows();
  const uint32_t n = rows.GetCount();
  // Every row's rank under each key, and its group numbered in order of
  // first appearance.
  const size_t width = keys.size();
  std::vector<std::vector<uint32_t>> rowRanks(width);
  std::vector<uint32_t> number(n, 0);
  uint32_t count = 0;
  for (size_t k = 0; k < width; ++k) {
    // The sort this grouping stands for asks every key's sort map, and
    // asking a field's sort map makes the field indexed: so does this.
    KNL_BaseField* field = order.GetAt(static_cast<uint32_t>(k + 1))->field;
    if (!field->IsIndexed()) field->SetFlags(KNL_FIELD_INDEXED, true);
    rowRanks[k] = keys[k]->Rank(rows, static_cast<uint32_t>(order.GetAt(static_cast<uint32_t>(k + 1))->tableIndex));
    KeyNumbers pairs;
    for (uint32_t r = 0; r < n; ++r) number[r] = pairs.NumberOf(static_cast<uint64_t>(number[r]) << 32 | rowRanks[k][r]);
    count = pairs.Count();
  }
  // The groups ordered by their ranks, key after key.
  std::vector<uint32_t> ranks(static_cast<size_t>(count) * width);
  std::vector<bool> seen(count, false);
  for (uint32_t r = 0; r < n; ++r) {
    if (seen[number[r]]) continue;
    seen[number[r]] = true;
    for (size_t k = 0; k < width; ++k) ranks[number[r] * width + k] = rowRanks[k][r];
  }
  std::vector<uint32_t> place(count);
  for (uint32_t g = 0; g < count; ++g) place[g] = g;
  std::sort(place.begin(), place.end(), [&](uint32_t a, uint32_t b) {
    return std::lexicographical_compare(ranks.begin() + a * width, ranks.begin() + (a + 1) * width,
                                        ranks.begin() + b * width, ranks.begin() + (b + 1) * width);
  });
  std::vector<uint32_t> groupAt(count);
  for (uint32_t i = 0; i < count; ++i) groupAt[place[i]] = i;
  groups->rowGroup.resize(n);
  groups->firstRow.assign(count, 0);
  groups->size.assign(count, 0);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t g = groupAt[number[r]];
    groups->rowGroup[r] = g;
    if (groups->size[g]++ == 0) groups->firstRow[g] = r + 1;
  }
  return true;
}

// Groups through sorting the rows by the fields' sort maps: runs of equal
// keys.
void GroupBySorting(ENT_CursorTable_Indirect* join, const ENT_SortOrder& order, ENT_Grouping* groups) {
  KNL_BitSet* starts = nullptr;
  join->SortRows(order, &starts, order.Count(), nullptr);
  std::unique_ptr<KNL_BitSet> guard(starts);
  const uint32_t n = join->GetRecordCount();
  groups->rowGroup.resize(n);
  for (uint32_t r = 1; r <= n; ++r) {
    if (r == 1 || (starts && starts->IsIncluded(r))) {
      groups->firstRow.push_back(r);
      groups->size.push_back(0);
    }
    groups->rowGroup[r - 1] = groups->Count() - 1;
    ++groups->size.back();
  }
}

}  // namespace

ENT_CursorTable_Tmp::ENT_CursorTable_Tmp(ENT_DataBase* database) : ENT_CursorTable_Base(database) {}

ENT_CursorTable_Tmp::~ENT_CursorTable_Tmp() {
  rows_.reset();
  if (!baseObject_ || !ownsStorage_) return;
  try {
    baseObject_->Drop();
  } catch (...) {
    // A destructor passes nothing on.
  }
}

uint32_t ENT_CursorTable_Tmp::GetFieldCount() { return baseObject_ ? baseObject_->GetFieldCount(ENT_FIELDS_ALL) : 0; }
KNL_BaseField* ENT_CursorTable_Tmp::GetField(uint32_t column) {
  return baseObject_ && column <= GetFieldCount() ? baseObject_->GetField(column) : nullptr;
}
uint32_t ENT_CursorTable_Tmp::GetRecordCount() { return rows_ ? rows_->Count() : 0; }

void ENT_CursorTable_Tmp::LoadCurrentRow() {
  if (!baseObject_) return;
  if (position_ && rows_) baseObject_->GoToRecord(rows_->GetAt(position_));
  else baseObject_->SetBlank();
}

void ENT_CursorTable_Tmp::ReadRow(std::vector<ENT_RowValue>* values, uint32_t row) {
  const uint32_t n = GetFieldCount();
  values->assign(n, {});
  if (!rows_ || row == 0 || row > rows_->Count() || !baseObject_->GoToRecord(rows_->GetAt(row))) return;
  for (uint32_t c = 1; c <= n; ++c) {
    KNL_BaseField* field = GetField(c);
    if (!field || field->IsBLOBFamily() || field->IsNull()) continue;
    std::unique_ptr<KNL_String> text(field->GetString());
    if (text) (*values)[c - 1] = {*text, false};
  }
  LoadCurrentRow();
}

bool ENT_CursorTable_Tmp::ExportASCII(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                                      const char* name) {
  KNL_TextExporter exporter(baseObject_->GetAllRecords(), true, file, ownsFile, fieldDelimiter, lineDelimiter, name);
  for (uint32_t c = 1; c <= GetFieldCount(); ++c) exporter.AddField(GetField(c));
  exporter.Run();
  return true;
}

void ENT_CursorTable_Tmp::MakeBaseObject(ENT_Parser* query) {
  // Every check before anything is made.
  for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
    SQL_SelectExpr* expr = query->GetSelectExpr(s);
    const uint8_t type = expr->field ? expr->field->GetType() : 0;
    if ((expr->kind == SQL_TK_SUM || expr->kind == SQL_TK_AVG) && !KNL_IsNumberType(type)) {
      ThrowError(SQL_ERR_FIELD_NOT_FOUND);
    }
    if ((expr->kind == SQL_TK_MIN || expr->kind == SQL_TK_MAX) && expr->field && expr->field->IsBLOBFamily()) {
      ThrowError(SQL_ERR_FIELD_NOT_FOUND);
    }
  }
  const KNL_String name = ENT_NextTemporaryName(database_);
  baseObject_ = database_->CreateBaseObject(name.c_str(), nullptr, 0, true);
  baseObject_->OpenTables();
  for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
    SQL_SelectExpr* expr = query->GetSelectExpr(s);
    KNL_BaseField* source = expr->field;
    const uint8_t sourceType = source ? source->GetType() : 0;
    KNL_String fieldName;
    uint8_t type = KNL_TYPE_ULONG;
    intptr_t first = 0;
    intptr_t second = 0;
    auto inner = [&](const char* prefix) {
      fieldName = prefix;
      fieldName.AppendCString("(");
      if (expr->distinct) fieldName.AppendCString("DISTINCT ");
      fieldName.AppendCString(source ? source->GetName().c_str() : "");
      fieldName.AppendCString(")");
    };
    KNL_String language;
    auto keepSettings = [&](bool withLanguage) {
      if (auto* text = dynamic_cast<BF_STRING*>(source)) {
        first = text->GetMaxLength();
        if (withLanguage && text->GetLanguage()) language = text->GetLanguage()->GetName();
      } else if (auto* blob = dynamic_cast<BF_BLOB*>(source)) {
        first = blob->GetSegmentSize();
        auto* textBlob = dynamic_cast<BF_TEXT*>(source);
        if (withLanguage && textBlob && textBlob->GetLanguage()) language = textBlob->GetLanguage()->GetName();
      }
      if (language.Length()) second = reinterpret_cast<intptr_t>(language.c_str());
    };
    switch (expr->kind) {
      case SQL_TK_COLUMN:
        fieldName = source->GetName();
        type = sourceType == KNL_TYPE_OBJECTPTR || sourceType == KNL_TYPE_ID ? uint8_t{KNL_TYPE_ULONG} : sourceType;
        keepSettings(true);
        break;
      case SQL_TK_COUNT_STAR: fieldName = "Count(*)"; break;
      case SQL_TK_COUNT: inner("Count"); break;
      case SQL_TK_SUM:
        inner("Sum");
        type = SumType(sourceType);
        break;
      case SQL_TK_AVG:
        inner("Avg");
        type = KNL_TYPE_DOUBLE;
        break;
      case SQL_TK_MIN:
      case SQL_TK_MAX:
        inner(expr->kind == SQL_TK_MIN ? "Min" : "Max");
        type = sourceType == KNL_TYPE_OBJECTPTR || sourceType == KNL_TYPE_ID ? uint8_t{KNL_TYPE_ULONG} : sourceType;
        keepSettings(false);
        break;
      default: ThrowError(SQL_ERR_FIELD_NOT_FOUND);
    }
    // Two result columns of one name: the later ones are "name_2", "name_3".
    KNL_String unique = fieldName;
    for (uint32_t k = 2; baseObject_->FieldNameInUse(unique.c_str()); ++k) {
      unique = fieldName;
      unique.AppendCString("_");
      unique.AppendCString(std::to_string(k).c_str());
    }
    KNL_BaseField* field = baseObject_->CreateField(unique.c_str(), type, first, second, nullptr);
    if (!field) ThrowError(KNL_ERR_CANNOT_CREATE_FIELD);
    // A plain column is null in a record of no group too, whatever its source.
    field->SetFlags(KNL_FIELD_NULLABLE, false);
  }
}

void ENT_CursorTable_Tmp::AddEmptyRecord(ENT_Parser* query) {
  baseObject_->SetBlank();
  for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
    const int32_t kind = query->GetSelectExpr(s)->kind;
    if (kind == SQL_TK_COUNT_STAR || kind == SQL_TK_COUNT) {
      const uint32_t zero = 0;
      GetField(s)->SetRawValue(&zero);
    }
  }
  baseObject_->AddRecord();
}

void ENT_CursorTable_Tmp::AddGroupRecords(ENT_Parser* query, ENT_CursorTable_Indirect* join,
                                          const ENT_Grouping& groups) {
  const uint32_t count = groups.Count();
  const uint32_t n = static_cast<uint32_t>(groups.rowGroup.size());
  // What every select item holds for each group, gathered in one walk of
  // the rows per item.
  struct Item {
    std::vector<Accumulator> sums;
    std::vector<std::string> best;
    std::vector<uint32_t> bestRow;
  };
  std::vector<Item> items(query->GetSelectCount());
  std::vector<uint32_t> byGroup;
  std::vector<uint32_t> starts;
  for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
    SQL_SelectExpr* expr = query->GetSelectExpr(s);
    Item& item = items[s - 1];
    KNL_BaseField* column = join->GetField(s);
    switch (expr->kind) {
      case SQL_TK_COUNT:
      case SQL_TK_SUM:
      case SQL_TK_AVG: {
        item.sums.assign(count, Accumulator(column->GetType()));
        RowValues values(join, s);
        if (expr->distinct) {
          // Group after group, so that only one group's values are held.
          if (byGroup.empty()) byGroup = groups.RowsByGroup(&starts);
          std::unordered_set<std::string> seen;
          for (uint32_t g = 0; g < count; ++g) {
            seen.clear();
            for (uint32_t at = starts[g]; at < starts[g + 1]; ++at) {
              const uint32_t r = byGroup[at];
              const uint8_t* value = values.Get(r);
              if (!value || !seen.emplace(values.Raw()).second) continue;
              if (expr->kind == SQL_TK_COUNT) ++item.sums[g].counted;
              else item.sums[g].Add(value);
            }
          }
          break;
        }
        for (uint32_t r = 1; r <= n; ++r) {
          const uint8_t* value = values.Get(r);
          if (!value) continue;
          const uint32_t g = groups.rowGroup[r - 1];
          if (expr->kind == SQL_TK_COUNT) ++item.sums[g].counted;
          else item.sums[g].Add(value);
        }
        break;
      }
      case SQL_TK_MIN:
      case SQL_TK_MAX: {
        item.best.resize(count);
        item.bestRow.assign(count, 0);
        RowValues values(join, s);
        for (uint32_t r = 1; r <= n; ++r) {
          if (!values.Get(r)) continue;
          const uint32_t g = groups.rowGroup[r - 1];
          std::string raw = values.Raw();
          if (item.bestRow[g]) {
            const int32_t sign = column->Compare(raw.data(), item.best[g].data());
            if (expr->kind == SQL_TK_MIN ? sign >= 0 : sign <= 0) continue;
          }
          item.best[g] = std::move(raw);
          item.bestRow[g] = r;
        }
        break;
      }
      default: break;
    }
  }
  for (uint32_t g = 0; g < count; ++g) {
    baseObject_->SetBlank();
    for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
      SQL_SelectExpr* expr = query->GetSelectExpr(s);
      const Item& item = items[s - 1];
      KNL_BaseField* target = GetField(s);
      KNL_BaseField* column = join->GetField(s);
      switch (expr->kind) {
        case SQL_TK_COLUMN:
          // A plain column takes the group's first value (null without GROUP BY).
          if (groups.grouped) {
            Load(join, s, groups.firstRow[g]);
            target->CopyFrom(column);
          }
          break;
        case SQL_TK_COUNT_STAR: target->SetRawValue(&groups.size[g]); break;
        case SQL_TK_COUNT:
        case SQL_TK_SUM:
        case SQL_TK_AVG: {
          const Accumulator& sum = item.sums[g];
          if (sum.counted == 0) break;
          if (expr->kind == SQL_TK_COUNT) target->SetRawValue(&sum.counted);
          else if (expr->kind == SQL_TK_SUM) sum.StoreSum(target);
          else sum.StoreAverage(target);
          break;
        }
        case SQL_TK_MIN:
        case SQL_TK_MAX:
          if (item.bestRow[g]) {
            Load(join, s, item.bestRow[g]);
            target->CopyFrom(column);
          }
          break;
        default: break;
      }
    }
    baseObject_->AddRecord();
  }
}

void ENT_CursorTable_Tmp::OrderRows(ENT_Parser* query) {
  std::unique_ptr<KNL_BitSet> all(baseObject_->GetAllRecords());
  const ENT_SortOrder& order = query->GetOrderBy();
  if (order.IsEmpty() || all->IsEmpty()) {
    rows_ = std::make_unique<KNL_ArraySet>(*all);
    return;
  }
  std::vector<ENT_SortKey> keys;
  for (ENT_SortItem* item : order) {
    uint32_t position = item->position;
    for (uint32_t s = 1; position == 0 && s <= query->GetSelectCount(); ++s) {
      SQL_SelectExpr* expr = query->GetSelectExpr(s);
      if (expr->kind == SQL_TK_COLUMN && expr->field == item->field) position = s;
    }
    if (position == 0 || position > GetFieldCount()) ThrowError(SQL_ERR_FIELD_NOT_FOUND);
    keys.push_back({GetField(position), item->ascending != 0});
  }
  uint32_t applied = 0;
  KNL_ArraySet* sorted =
      baseObject_->SortRecords(all.get(), keys.data(), static_cast<uint32_t>(keys.size()), &applied, nullptr, 0, nullptr);
  if (!sorted) ThrowError(SQL_ERR_ORDER_BY_TABLE);
  rows_.reset(sorted);
}

void ENT_CursorTable_Tmp::Build(ENT_Parser* query) {
  MakeBaseObject(query);
  {
    // The join under the aggregates, with shared locks for its life.
    ENT_CursorTable_Indirect join(database_, database_->IsReadOnly() ? ENT_LOCK_NONE : ENT_LOCK_SHARED);
    join.BuildForAggregate(query);
    const uint32_t n = join.GetRecordCount();
    if (n == 0) {
      AddEmptyRecord(query);
    } else if (query->GetGroupBy().IsEmpty()) {
      ENT_Grouping all;
      all.rowGroup.assign(n, 0);
      all.firstRow = {1};
      all.size = {n};
      AddGroupRecords(query, &join, all);
    } else {
      ENT_SortOrder order;
      for (KNL_BaseField* field : query->GetGroupBy()) {
        ENT_SortItem* item = order.AddItem(0, true, field);
        // A grouped field that is selected belongs to the select item's table.
        for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
          if (query->GetSelectExpr(s)->kind == SQL_TK_COLUMN && query->GetSelectExpr(s)->field == field) {
            item->position = static_cast<uint16_t>(s);
            break;
          }
        }
        join.ResolveSortItem(item);
      }
      ENT_Grouping groups;
      if (!GroupByValues(&join, order, &groups)) GroupBySorting(&join, order, &groups);
      groups.grouped = true;
      AddGroupRecords(query, &join, groups);
    }
  }
  OrderRows(query);
}
