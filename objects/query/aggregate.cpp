// Aggregates and grouping: the rows of an aggregate query are joined as for
// any cursor (a private cursor table), grouped by GROUP BY, and every group
// becomes one record of a temporary base object whose fields are the result
// columns.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>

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

void ENT_CursorTable_Tmp::AddGroupRecord(ENT_Parser* query, ENT_CursorTable_Indirect* join,
                                         const std::vector<uint32_t>& rows, const KNL_BitSet* grouped) {
  baseObject_->SetBlank();
  for (uint32_t s = 1; s <= query->GetSelectCount(); ++s) {
    SQL_SelectExpr* expr = query->GetSelectExpr(s);
    KNL_BaseField* target = GetField(s);
    KNL_BaseField* column = join->GetField(s);
    switch (expr->kind) {
      case SQL_TK_COLUMN:
        // A plain column takes the group's first value (null without GROUP BY).
        if (grouped && !rows.empty()) {
          Load(join, s, rows.front());
          target->CopyFrom(column);
        }
        break;
      case SQL_TK_COUNT_STAR: {
        const uint32_t count = static_cast<uint32_t>(rows.size());
        target->SetRawValue(&count);
        break;
      }
      case SQL_TK_COUNT:
      case SQL_TK_SUM:
      case SQL_TK_AVG: {
        Accumulator sum(column->GetType());
        std::map<std::string, bool> seen;
        for (uint32_t r : rows) {
          Load(join, s, r);
          if (!join->RecIDOf(s, r) || column->IsNull()) continue;
          if (expr->distinct && !seen.emplace(RawOf(column), true).second) continue;
          if (expr->kind == SQL_TK_COUNT) ++sum.counted;
          else sum.Add(column->GetValuePointer());
        }
        if (sum.counted == 0) break;
        if (expr->kind == SQL_TK_COUNT) target->SetRawValue(&sum.counted);
        else if (expr->kind == SQL_TK_SUM) sum.StoreSum(target);
        else sum.StoreAverage(target);
        break;
      }
      case SQL_TK_MIN:
      case SQL_TK_MAX: {
        std::string best;
        uint32_t bestRow = 0;
        for (uint32_t r : rows) {
          Load(join, s, r);
          if (!join->RecIDOf(s, r) || column->IsNull()) continue;
          std::string raw = RawOf(column);
          if (bestRow) {
            const int32_t sign = column->Compare(raw.data(), best.data());
            if (expr->kind == SQL_TK_MIN ? sign >= 0 : sign <= 0) continue;
          }
          best = std::move(raw);
          bestRow = r;
        }
        if (bestRow) {
          Load(join, s, bestRow);
          target->CopyFrom(column);
        }
        break;
      }
      default: break;
    }
  }
  baseObject_->AddRecord();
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
      std::vector<uint32_t> rows(n);
      for (uint32_t r = 0; r < n; ++r) rows[r] = r + 1;
      AddGroupRecord(query, &join, rows, nullptr);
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
      KNL_BitSet* starts = nullptr;
      join.SortRows(order, &starts, order.Count(), nullptr);
      std::unique_ptr<KNL_BitSet> guard(starts);
      std::vector<uint32_t> group;
      for (uint32_t r = 1; r <= n; ++r) {
        if (r > 1 && starts->IsIncluded(r)) {
          AddGroupRecord(query, &join, group, starts);
          group.clear();
        }
        group.push_back(r);
      }
      AddGroupRecord(query, &join, group, starts);
    }
  }
  OrderRows(query);
}
