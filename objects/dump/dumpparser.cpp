#include "objects/dump/dumpparser.h"

#include <expat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/utils.h"
#include "kernel/base/valuetext.h"
#include "kernel/fields/field.h"
#include "kernel/storage/blob.h"
#include "kernel/storage/container.h"
#include "kernel/storage/file.h"
#include "kernel/storage/sets.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/dump/dump.h"
#include "objects/dump/xmltext.h"
#include "objects/link.h"
#include "platform/platform.h"


// ================================================================ the base

ENT_DumpParser::ENT_DumpParser(const char* path, const char* location)
    : file_(std::make_unique<KNL_FileWin>(path ? path : "")), location_(location ? location : "") {
  file_->Open();
}

ENT_DumpParser::~ENT_DumpParser() {
  try {
    while (file_->IsOpen()) file_->Close();
  } catch (...) {
  }
}

std::unique_ptr<ENT_DumpParser> ENT_DumpParser::Create(const char* path, const char* location, int32_t kind) {
  if (kind != 2) return nullptr;
  return std::make_unique<ENT_DumpXMLParser>(path, location);
}

// ================================================================ the context

namespace {

constexpr const char kKeyFieldName[] = "__RDB_KEY";
constexpr const char kPointerSuffix[] = "_RDB_PTR";

struct FieldDesc {
  KNL_String name;
  KNL_String typeName;
  uint8_t type = 0;
  KNL_String first;   // MaxLength, SegmentSize or Target
  KNL_String second;  // Language or DeletionControl
  KNL_String method;
  bool indexed = false;
  bool unique = false;
  bool nullable = false;
  bool byWords = false;
  bool compressed = false;
  // The field the values go to: the one the load made, or a field of the
  // same name and type of a base object that existed before.
  KNL_BaseField* created = nullptr;
  // The helper that keeps a pointer's dumped values (source RecIDs).
  KNL_BaseField* temporary = nullptr;
  bool uniqueCleared = false;
};

struct TableDesc {
  KNL_String name;
  std::vector<std::unique_ptr<FieldDesc>> fields;
  ENT_BaseObject* baseObject = nullptr;
  bool created = false;
  bool pointedTo = false;
  bool built = false;
  bool prepared = false;
  // The helper that keeps each record's dumped RecID.
  KNL_BaseField* keyField = nullptr;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text without the blanks around it.
std::string Trimmed(const char* text) {
  std::string s(text ? text : "");
  size_t begin = 0;
  while (begin < s.size() && IsBlank(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// An unsigned decimal of at most `most`; false for any other text.
bool ReadUnsigned(const char* text, uint64_t most, uint64_t* value) {
  const std::string s = Trimmed(text);
  if (s.empty() || s.size() > 20) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > most || n > (most - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

bool IsIntegerType(uint8_t type) {
  switch (type) {
    case KNL_TYPE_BYTE:
    case KNL_TYPE_SHORT:
    case KNL_TYPE_USHORT:
    case KNL_TYPE_LONG:
    case KNL_TYPE_ULONG:
    case KNL_TYPE_MEDIUM:
    case KNL_TYPE_UMEDIUM:
    case KNL_TYPE_LLONG:
    case KNL_TYPE_ULLONG:
      return true;
    default: return false;
  }
}

// Whether a value text reads as a value of the type: numbers must be
// numbers; the other types take any text.
bool ValueReads(uint8_t type, const char* text) {
  const std::string s = Trimmed(text);
  if (IsIntegerType(type)) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  }
  if (type == KNL_TYPE_FLOAT || type == KNL_TYPE_DOUBLE) {
    if (s.empty()) return false;
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return end && *end == '\0';
  }
  return true;
}

const char* FirstAttribute(const XML_Char** attributes) {
  return attributes && attributes[0] ? attributes[1] : nullptr;
}

bool HasMark(const XML_Char** attributes, const char* name) {
  for (uint32_t i = 0; attributes && attributes[i]; i += 2) {
    if (std::strcmp(attributes[i], name) == 0 && std::strcmp(attributes[i + 1], ent_xml::kHexForm) == 0) return true;
  }
  return false;
}

// A text of the document (UTF-8 from expat) in the engine's 8-bit form,
// through the hexadecimal form when marked.
KNL_String EngineText(const char* text, uint32_t length, bool hex) {
  KNL_String out;
  out.AssignUTF8(length ? text : "", length);
  if (hex) out = ent_xml::FromHex(out.c_str(), out.Length());
  return out;
}

}  // namespace

class ENT_DumpXMLParser::Context {
 public:
  explicit Context(XML_Parser parser) : parser_(parser) {}

  void Begin(ENT_DataBase* database, const char* location) {
    database_ = database;
    location_ = location;
  }

  // ---- expat's callbacks: nothing passes them
  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* context = static_cast<Context*>(data);
    context->Guard([&] { context->Start(name, attributes); });
  }
  static void XMLCALL OnEnd(void* data, const XML_Char* name) {
    auto* context = static_cast<Context*>(data);
    context->Guard([&] { context->End(name); });
  }
  static void XMLCALL OnText(void* data, const XML_Char* text, int length) {
    auto* context = static_cast<Context*>(data);
    if (!context->failure_ && length > 0) context->text_.append(text, static_cast<size_t>(length));
  }
  static void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* context = static_cast<Context*>(data);
    context->Guard([&] { context->Refuse(KNL_ERR_READ_DOMAIN, "Entity declarations are not accepted"); });
  }

  bool Failed() const { return failure_ != nullptr; }
  [[noreturn]] void Rethrow() { std::rethrow_exception(failure_); }

  // The end of the document: helpers left by a dump without its data's end
  // are converted and removed as at that end.
  void Finish() {
    if (temporaries_) {
      FixPointers();
      RemoveTemporaries();
      if (database_->IsOpen()) database_->Flush();
    }
  }

  // After a failure: the helpers go, a database the load made is closed.
  void CleanUp() {
    try {
      RemoveTemporaries();
    } catch (...) {
    }
    if (madeDatabase_) {
      tables_.clear();
      try {
        database_->Close();
      } catch (...) {
      }
    }
  }

  // The message of a fault at the parser's place in the document.
  KNL_String Placed(const char* message) const {
    KNL_String text(message);
    text.AppendCString(", line: ");
    text.AppendU64(XML_GetCurrentLineNumber(parser_));
    text.AppendCString(", position ");
    text.AppendU64(XML_GetCurrentColumnNumber(parser_));
    return text;
  }

  const ENT_DumpLoadReport& Report() const { return report_; }

 private:
  template <class Step>
  void Guard(Step&& step) {
    if (failure_) return;  // expat may deliver a little more after a stop
    try {
      step();
    } catch (...) {
      failure_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  [[noreturn]] void Refuse(int32_t code, const std::string& message) const {
    throw xKNL_Exception(code, Placed(message.c_str()).c_str());
  }

  std::string Quoted(const KNL_String& text) const { return "\"" + std::string(text.c_str()) + "\""; }

  // The character data of the element that ends, in engine text.
  KNL_String Value() const { return EngineText(text_.data(), static_cast<uint32_t>(text_.size()), hexValue_); }

  uint64_t Number(const char* element, uint64_t most) const {
    uint64_t value = 0;
    const KNL_String text = Value();
    if (!ReadUnsigned(text.c_str(), most, &value)) {
      Refuse(KNL_ERR_WRONG_PARAMETER, std::string("The value ") + Quoted(text) + " of " + element + " does not read");
    }
    return value;
  }

  void RequireOpen(const char* element) const {
    if (!database_->IsOpen()) {
      Refuse(KNL_ERR_DB_NOT_OPENED, std::string(element) + " comes before the database is made or open");
    }
  }

  FieldDesc* OpenFieldDesc(const char* element) const {
    if (!fieldDesc_) Refuse(KNL_ERR_READ_DOMAIN, std::string(element) + " outside a field description");
    return fieldDesc_;
  }

  TableDesc* FindTable(const KNL_String& name) const {
    for (const auto& table : tables_) {
      if (CompareNoCase(table->name.c_str(), name.c_str()) == 0) return table.get();
    }
    return nullptr;
  }

  static FieldDesc* FindField(TableDesc* table, const KNL_String& name) {
    for (const auto& field : table->fields) {
      if (CompareNoCase(field->name.c_str(), name.c_str()) == 0) return field.get();
    }
    return nullptr;
  }

  // ---- elements
  void Start(const char* name, const XML_Char** attributes) {
    text_.clear();
    hexValue_ = HasMark(attributes, ent_xml::kFormAttribute);
    const char* first = FirstAttribute(attributes);
    const KNL_String attribute = EngineText(first ? first : "", first ? static_cast<uint32_t>(std::strlen(first)) : 0,
                                            HasMark(attributes, ent_xml::kNameFormAttribute));
    if (inRecord_) {
      // Every element of a record is a field value.
      valueOpen_ = true;
      recIDValue_ = CompareNoCase(attribute.c_str(), "RecID") == 0;
      value_ = recordTable_ && !recIDValue_ ? FindField(recordTable_, attribute) : nullptr;
      return;
    }
    if (std::strcmp(name, "f") == 0) Refuse(KNL_ERR_READ_DOMAIN, "A field value outside a record");
    if (std::strcmp(name, "BaseObjectDesc") == 0) {
      auto table = std::make_unique<TableDesc>();
      table->name = attribute;
      tables_.push_back(std::move(table));
      ++openTableDescs_;
    } else if (std::strcmp(name, "FieldDesc") == 0) {
      if (!openTableDescs_ || tables_.empty()) {
        Refuse(KNL_ERR_READ_DOMAIN, "A field description outside a base object's description");
      }
      auto field = std::make_unique<FieldDesc>();
      field->name = attribute;
      fieldDesc_ = field.get();
      tables_.back()->fields.push_back(std::move(field));
    } else if (std::strcmp(name, "BaseObjectData") == 0) {
      dataTable_ = FindTable(attribute);
      PrepareData(dataTable_);
    } else if (std::strcmp(name, "Record") == 0) {
      inRecord_ = true;
      valueOpen_ = false;
      value_ = nullptr;
      recordTable_ = dataTable_ && dataTable_->baseObject ? dataTable_ : nullptr;
      if (recordTable_) recordTable_->baseObject->SetBlank();
    }
  }

  void End(const char* name) {
    if (inRecord_) {
      if (std::strcmp(name, "Record") == 0) {
        EndRecord();
      } else if (valueOpen_) {
        SetValue();
        valueOpen_ = false;
        value_ = nullptr;
      }
      return;
    }
    if (std::strcmp(name, "DatabaseDesc") == 0) {
      BuildSchema();
    } else if (std::strcmp(name, "DatabaseMode") == 0) {
      mode_ = static_cast<uint32_t>(Number(name, 0xFFFFFFFFu));
    } else if (std::strcmp(name, "DatabaseSegment") == 0) {
      segment_ = static_cast<uint32_t>(Number(name, 0xFFFFFFFFu));
      MakeDatabase();
    } else if (std::strcmp(name, "SchemaVersion") == 0) {
      const auto version = static_cast<uint16_t>(Number(name, 0xFFFF));
      RequireOpen(name);
      database_->SetSchemaVersion(version);
    } else if (std::strcmp(name, "DateFormat") == 0) {
      const auto format = static_cast<uint8_t>(Number(name, 0xFF));
      RequireOpen(name);
      database_->SetDateFormat(format);
    } else if (std::strcmp(name, "DateSeparator") == 0 || std::strcmp(name, "TimeSeparator") == 0) {
      const KNL_String text = Value();
      RequireOpen(name);
      if (name[0] == 'D') database_->SetDateSeparator(text.c_str()[0]);
      else database_->SetTimeSeparator(text.c_str()[0]);
    } else if (std::strcmp(name, "BaseObjectDesc") == 0) {
      if (openTableDescs_) --openTableDescs_;
    } else if (std::strcmp(name, "FieldDesc") == 0) {
      fieldDesc_ = nullptr;
    } else if (std::strcmp(name, "Type") == 0) {
      OpenFieldDesc(name)->typeName = Value();
    } else if (std::strcmp(name, "Indexed") == 0) {
      OpenFieldDesc(name)->indexed = Value().c_str()[0] == '1';
    } else if (std::strcmp(name, "Unique") == 0) {
      OpenFieldDesc(name)->unique = Value().c_str()[0] == '1';
    } else if (std::strcmp(name, "Nullable") == 0) {
      OpenFieldDesc(name)->nullable = Value().c_str()[0] == '1';
    } else if (std::strcmp(name, "IndexByWords") == 0) {
      OpenFieldDesc(name)->byWords = Value().c_str()[0] == '1';
    } else if (std::strcmp(name, "Compressed") == 0) {
      OpenFieldDesc(name)->compressed = Value().c_str()[0] == '1';
    } else if (std::strcmp(name, "MaxLength") == 0) {
      FieldDesc* field = OpenFieldDesc(name);
      field->first.AssignULong(static_cast<uint32_t>(Number(name, 0xFFFF)));
    } else if (std::strcmp(name, "SegmentSize") == 0) {
      FieldDesc* field = OpenFieldDesc(name);
      field->first.AssignULong(static_cast<uint32_t>(Number(name, KNL_BLOB_MAX_BLOCK_SIZE)));
    } else if (std::strcmp(name, "Target") == 0) {
      OpenFieldDesc(name)->first = Value();
    } else if (std::strcmp(name, "DeletionControl") == 0) {
      FieldDesc* field = OpenFieldDesc(name);
      field->second.AssignULong(static_cast<uint32_t>(Number(name, ENT_DELETE_REFUSES)));
    } else if (std::strcmp(name, "Language") == 0) {
      OpenFieldDesc(name)->second = Value();
    } else if (std::strcmp(name, "Method") == 0) {
      OpenFieldDesc(name)->method = Value();
    } else if (std::strcmp(name, "DatabaseData") == 0) {
      FixPointers();
      RemoveTemporaries();
      if (database_->IsOpen()) database_->Flush();
    } else if (std::strcmp(name, "BaseObjectData") == 0) {
      if (database_->IsOpen()) database_->Flush();
      dataTable_ = nullptr;
    }
  }

  // ---- the database and its schema
  void MakeDatabase() {
    if (database_->IsOpen()) return;
    if (mode_ < 1 || mode_ > 8) Refuse(KNL_ERR_WRONG_PARAMETER, "The database mode " + std::to_string(mode_) + " is out of range");
    if (segment_ < KNL_MIN_CLUSTER_SIZE || segment_ > KNL_MAX_CLUSTER_SIZE || segment_ % KNL_MIN_CLUSTER_SIZE) {
      Refuse(KNL_ERR_WRONG_PARAMETER, "The database segment " + std::to_string(segment_) + " is out of range");
    }
    if (location_.IsEmpty()) Refuse(KNL_ERR_WRONG_PARAMETER, "No location for the new database");
    database_->Create(location_.c_str(), segment_, static_cast<int32_t>(mode_), 0);
    madeDatabase_ = true;
  }

  void BuildSchema() {
    RequireOpen("DatabaseDesc");
    std::vector<TableDesc*> building;
    for (const auto& table : tables_) {
      if (table->built) continue;
      table->built = true;
      building.push_back(table.get());
      table->baseObject = database_->FindBaseObject(table->name.c_str());
      if (table->baseObject && table->baseObject->IsSystem()) {
        table->baseObject = nullptr;
        Refuse(KNL_ERR_READ_DOMAIN, "The dump describes the system table " + Quoted(table->name));
      }
      if (!table->baseObject) {
        table->baseObject = database_->MakeNewBaseObject(table->name.c_str());
        if (!table->baseObject) ThrowKernelError(plat::kErrAccessDenied);
        table->created = true;
      }
    }
    std::vector<KNL_BaseField*> formulas;
    for (TableDesc* table : building) {
      for (const auto& field : table->fields) {
        field->type = GetTypeByName(field->typeName.c_str());
        if (field->type == 0 || field->type == KNL_TYPE_ID) {
          Refuse(KNL_ERR_CANNOT_CREATE_FIELD, "The type " + Quoted(field->typeName) + " of field " + Quoted(field->name) + " is unknown");
        }
        if (table->created) {
          CreateField(table, field.get());
          if (!field->method.IsEmpty()) formulas.push_back(field->created);
        } else {
          // A base object that existed keeps its structure: the values go
          // to its field of the same name and type.
          KNL_BaseField* existing = table->baseObject->FindField(field->name.c_str());
          if (existing && existing->GetType() == field->type && !existing->IsMethod() &&
              existing->GetTable() == table->baseObject->GetMainTable() &&
              (field->type != KNL_TYPE_OBJECTPTR || dynamic_cast<F_ObjectPTR*>(existing))) {
            field->created = existing;
          }
        }
        if (dynamic_cast<F_ObjectPTR*>(field->created) && !field->first.IsEmpty()) {
          if (TableDesc* target = FindTable(field->first)) target->pointedTo = true;
        }
      }
    }
    // Formulas are compiled once every field exists: one may name a later
    // field. One that still does not compile reads as NULL.
    for (KNL_BaseField* field : formulas) {
      try {
        field->CompileMethod();
      } catch (const xKNL_Exception& e) {
        ENT_PassOnFileFailure(e);
      }
    }
    database_->StoreStructure();
  }

  void CreateField(TableDesc* table, FieldDesc* field) {
    intptr_t first = 0;
    intptr_t second = 0;
    switch (field->type) {
      case KNL_TYPE_STRING:
      case KNL_TYPE_TEXT:
      case KNL_TYPE_VARCHAR:
        first = static_cast<intptr_t>(std::strtoul(field->first.c_str(), nullptr, 10));
        if (!field->second.IsEmpty()) second = reinterpret_cast<intptr_t>(field->second.c_str());
        break;
      case KNL_TYPE_OBJECTPTR:
        if (TableDesc* target = field->first.IsEmpty() ? nullptr : FindTable(field->first)) {
          first = reinterpret_cast<intptr_t>(target->baseObject);
          second = static_cast<intptr_t>(std::strtoul(field->second.c_str(), nullptr, 10));
        }
        break;
      case KNL_TYPE_PICTURE:
      case KNL_TYPE_BLOB:
      case KNL_TYPE_FIXEDBINARY:
      case KNL_TYPE_VARBINARY:
        first = static_cast<intptr_t>(std::strtoul(field->first.c_str(), nullptr, 10));
        break;
      default: break;
    }
    const char* method = field->method.IsEmpty() ? nullptr : field->method.c_str();
    KNL_BaseField* made = table->baseObject->CreateField(field->name.c_str(), field->type, first, second, method);
    if (!made) {
      Refuse(KNL_ERR_CANNOT_CREATE_FIELD, "The type " + Quoted(field->typeName) + " of field " + Quoted(field->name) + " has no field class");
    }
    field->created = made;
    if (field->nullable) made->SetFlags(KNL_FIELD_NULLABLE, true);
    if (field->unique) made->SetFlags(KNL_FIELD_UNIQUE, true);
    if (field->byWords) made->SetFlags(KNL_FIELD_WORDS, true);
    if (field->indexed) made->SetFlags(KNL_FIELD_INDEXED, true);
    if (field->compressed) made->SetFlags(KNL_FIELD_COMPRESSED, true);
    if (field->type == KNL_TYPE_OBJECTPTR) made->ClearFlags(KNL_FIELD_INDEXED, true);
  }

  // ---- data
  // A nullable ULong helper of a name no field of the base object has; the
  // records the base object held already read NULL in it, so that they are
  // never linked.
  KNL_BaseField* MakeHelper(ENT_BaseObject* baseObject, const KNL_String& base) {
    KNL_String name(base);
    for (uint32_t n = 1; baseObject->FieldNameInUse(name.c_str()); ++n) {
      name = base;
      name.AppendChar('_');
      name.AppendULong(n);
    }
    KNL_BaseField* helper = baseObject->CreateField(name.c_str(), KNL_TYPE_ULONG, 0, 0, nullptr);
    if (!helper) ThrowError(KNL_ERR_CANNOT_CREATE_FIELD);
    temporaries_ = true;
    helper->SetFlags(KNL_FIELD_NULLABLE, false);
    std::unique_ptr<KNL_BitSet> held(baseObject->GetAllRecords());
    for (uint32_t recID : ENT_Members(*held)) {
      helper->SetNull();
      helper->WriteRecord(recID);
    }
    return helper;
  }

  void PrepareData(TableDesc* table) {
    if (!table || !table->baseObject || table->prepared) return;
    table->prepared = true;
    ENT_BaseObject* baseObject = table->baseObject;
    if (table->pointedTo) table->keyField = MakeHelper(baseObject, kKeyFieldName);
    for (const auto& field : table->fields) {
      if (field->type != KNL_TYPE_OBJECTPTR || !field->created) continue;
      if (field->created->IsUnique()) {
        field->created->ClearFlags(KNL_FIELD_UNIQUE, false);
        field->uniqueCleared = true;
      }
      KNL_String name(field->name);
      name.AppendCString(kPointerSuffix);
      field->temporary = MakeHelper(baseObject, name);
    }
  }

  // A helper takes a dumped RecID; 0 and text that does not read give NULL.
  void SetHelper(KNL_BaseField* helper) {
    uint64_t recID = 0;
    const KNL_String text = Value();
    const bool reads = ReadUnsigned(text.c_str(), 0xFFFFFFFFu, &recID);
    if (!reads) ++report_.valuesSkipped;
    if (reads && recID) helper->SetString(text.c_str());
    else helper->SetNull();
  }

  void SetValue() {
    if (!recordTable_) return;
    if (recIDValue_) {
      if (recordTable_->keyField) SetHelper(recordTable_->keyField);
      return;
    }
    if (value_ && value_->temporary) {
      SetHelper(value_->temporary);
      return;
    }
    // A calculated field computes its values; it takes none from the dump.
    if (!value_ || !value_->created || value_->created->IsMethod()) {
      ++report_.valuesSkipped;
      return;
    }
    const KNL_String text = Value();
    if (!ValueReads(value_->created->GetType(), text.c_str())) {
      ++report_.valuesSkipped;
      return;
    }
    try {
      value_->created->SetFromDumpString(text.c_str());
    } catch (const xKNL_Exception& e) {
      ENT_PassOnFileFailure(e);
      ++report_.valuesSkipped;
    }
  }

  void EndRecord() {
    inRecord_ = false;
    valueOpen_ = false;
    value_ = nullptr;
    TableDesc* table = recordTable_;
    recordTable_ = nullptr;
    if (!table) {
      ++report_.recordsSkipped;
      return;
    }
    try {
      if (table->baseObject->AddRecord()) ++report_.recordsAdded;
      else ++report_.recordsRefused;
    } catch (const xKNL_Exception& e) {
      ENT_PassOnFileFailure(e);
      ++report_.recordsRefused;
    }
  }

  // Every pointer field of the dump points at the records its dumped
  // values named, by their dumped RecIDs.
  void FixPointers() {
    for (const auto& table : tables_) {
      for (const auto& field : table->fields) {
        if (!field->temporary) continue;
        auto* pointer = dynamic_cast<F_ObjectPTR*>(field->created);
        TableDesc* target = field->first.IsEmpty() ? nullptr : FindTable(field->first);
        if (!target && field->first.IsEmpty()) continue;  // a pointer without a target
        if (!pointer || !target || !target->keyField || !target->baseObject ||
            pointer->GetTargetBaseObject() != target->baseObject) {
          ++report_.linkFailures;
          continue;
        }
        try {
          pointer->ConvertRDBLink(target->keyField, field->temporary);
        } catch (const xKNL_Exception& e) {
          ENT_PassOnFileFailure(e);
          ++report_.linkFailures;
        }
        try {
          pointer->SetFlags(KNL_FIELD_INDEXED, true);
        } catch (const xKNL_Exception& e) {
          ENT_PassOnFileFailure(e);
          ++report_.linkFailures;
        }
      }
    }
  }

  // Only the helpers the load made go; a pointer whose unique flag was
  // cleared for the load has it again.
  void RemoveTemporaries() {
    for (const auto& table : tables_) {
      if (table->keyField) {
        KNL_BaseField* helper = table->keyField;
        table->keyField = nullptr;
        try {
          table->baseObject->RemoveField(helper);
        } catch (const xKNL_Exception& e) {
          ENT_PassOnFileFailure(e);
        }
      }
      for (const auto& field : table->fields) {
        if (field->temporary) {
          KNL_BaseField* helper = field->temporary;
          field->temporary = nullptr;
          try {
            table->baseObject->RemoveField(helper);
          } catch (const xKNL_Exception& e) {
            ENT_PassOnFileFailure(e);
          }
        }
        if (field->uniqueCleared) {
          field->uniqueCleared = false;
          try {
            field->created->SetFlags(KNL_FIELD_UNIQUE, false);
          } catch (const xKNL_Exception& e) {
            ENT_PassOnFileFailure(e);
            ++report_.linkFailures;
          }
        }
      }
    }
    temporaries_ = false;
  }

  XML_Parser parser_;
  ENT_DataBase* database_ = nullptr;
  KNL_String location_;
  uint32_t mode_ = 0;
  uint32_t segment_ = 0;
  std::vector<std::unique_ptr<TableDesc>> tables_;
  std::string text_;  // character data of the current element, as expat gives it
  bool hexValue_ = false;
  bool inRecord_ = false;
  bool valueOpen_ = false;
  bool recIDValue_ = false;
  uint32_t openTableDescs_ = 0;
  FieldDesc* fieldDesc_ = nullptr;
  TableDesc* dataTable_ = nullptr;
  TableDesc* recordTable_ = nullptr;
  FieldDesc* value_ = nullptr;
  bool temporaries_ = false;
  bool madeDatabase_ = false;
  ENT_DumpLoadReport report_;
  std::exception_ptr failure_;
};

// ================================================================ the parser

namespace {

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

ENT_DumpXMLParser::ENT_DumpXMLParser(const char* path, const char* location) : ENT_DumpParser(path, location) {}

ENT_DumpXMLParser::~ENT_DumpXMLParser() = default;

ENT_DumpLoadReport ENT_DumpXMLParser::Parse(ENT_DataBase* database) {
  if (!database) ThrowError(KNL_ERR_ASSERT_NULL);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) ThrowError(KNL_ERR_NO_RAM);
  context_ = std::make_unique<Context>(parser.get());
  Context& context = *context_;
  context.Begin(database, location_.c_str());
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), &Context::OnStart, &Context::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), &Context::OnText);
  XML_SetEntityDeclHandler(parser.get(), &Context::OnEntity);
  try {
    std::vector<char> buffer(kChunkSize);
    const uint64_t length = file_->GetLength();
    uint64_t position = 0;
    bool last = false;
    while (!last) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, length - position));
      if (n) file_->ReadAt(position, buffer.data(), n);
      position += n;
      // The last piece is always the final one: a dump cut at a piece's
      // end is not taken as complete.
      last = position >= length;
      const XML_Status status = XML_Parse(parser.get(), buffer.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
      if (context.Failed()) context.Rethrow();
      if (status == XML_STATUS_ERROR) {
        const XML_Error code = XML_GetErrorCode(parser.get());
        const KNL_String text = context.Placed(XML_ErrorString(code));
        throw xKNL_Exception(static_cast<int32_t>(code), text.c_str());
      }
    }
    context.Finish();
  } catch (...) {
    context.CleanUp();
    context_.reset();
    throw;
  }
  ENT_DumpLoadReport report = context.Report();
  context_.reset();
  return report;
}
