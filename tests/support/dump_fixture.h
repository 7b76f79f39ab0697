// Dumps for the tests of the object layer: whole files as text, a second
// database object to load into, and a base object with one field of every
// type the dumps carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/fields/blobfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "objects/dump/dump.h"
#include "objects/link.h"
#include "tests/support/temp_dir.h"

namespace objecttest {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The XML dump of the database as text.
inline std::string XmlDumpOf(ENT_DataBase* db, const std::string& path) {
  db->Dump(path.c_str(), ENT_DUMP_XML);
  return ReadText(path);
}

// A second database object whose new database goes into a folder of its
// own, under the same file name as the first.
class LoadTarget {
 public:
  LoadTarget() : location_(dir_.File("objects")) {}
  ENT_DataBase* Db() { return &db_; }
  const std::string& Location() const { return location_; }
  ENT_DumpLoadReport Load(const std::string& dump) { return db_.LoadDump(dump.c_str(), location_.c_str(), ENT_DUMP_XML); }
  const testsupport::TempDir& Dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::string location_;
  ENT_DataBase db_;
};

// Every type the dumps carry, with the parameters a field of it takes
// (maximum length or segment size).
struct FieldOfType {
  const char* name;
  uint8_t type;
  intptr_t first;
};

inline const std::vector<FieldOfType>& EveryType() {
  static const std::vector<FieldOfType> types = {
      {"fBool", KNL_TYPE_BOOLEAN, 0},      {"fByte", KNL_TYPE_BYTE, 0},
      {"fShort", KNL_TYPE_SHORT, 0},       {"fUShort", KNL_TYPE_USHORT, 0},
      {"fLong", KNL_TYPE_LONG, 0},         {"fULong", KNL_TYPE_ULONG, 0},
      {"fFloat", KNL_TYPE_FLOAT, 0},       {"fDouble", KNL_TYPE_DOUBLE, 0},
      {"fString", KNL_TYPE_STRING, 40},    {"fDate", KNL_TYPE_DATE, 0},
      {"fTime", KNL_TYPE_TIME, 0},         {"fDateTime", KNL_TYPE_DATETIME, 0},
      {"fText", KNL_TYPE_TEXT, 512},       {"fPicture", KNL_TYPE_PICTURE, 0},
      {"fBlob", KNL_TYPE_BLOB, 1024},      {"fMedium", KNL_TYPE_MEDIUM, 0},
      {"fUMedium", KNL_TYPE_UMEDIUM, 0},   {"fFixed", KNL_TYPE_FIXEDBINARY, 8},
      {"fVarBin", KNL_TYPE_VARBINARY, 64}, {"fVarChar", KNL_TYPE_VARCHAR, 300},
      {"fLLong", KNL_TYPE_LLONG, 0},       {"fULLong", KNL_TYPE_ULLONG, 0},
  };
  return types;
}

// A base object with a nullable field of every type.
inline ENT_BaseObject* MakeEveryTypeTable(ENT_DataBase* db, const char* name) {
  ENT_BaseObject* table = db->MakeNewBaseObject(name);
  for (const FieldOfType& f : EveryType()) {
    KNL_BaseField* field = table->CreateField(f.name, f.type, f.first, 0, nullptr);
    field->SetFlags(KNL_FIELD_NULLABLE, true);
  }
  return table;
}

// Sets a field from text; BLOB and Picture values take the bytes.
inline void SetFieldText(KNL_BaseField* field, const std::string& text) {
  if (field->GetType() == KNL_TYPE_BLOB || field->GetType() == KNL_TYPE_PICTURE) {
    static_cast<BF_BLOB*>(field)->WriteData(text.data(), static_cast<uint32_t>(text.size()), 0);
  } else {
    field->SetString(text.c_str());
  }
}

// The text form of every field of a record, "NULL" for a NULL value.
inline std::vector<std::string> RecordTexts(ENT_BaseObject* table, uint32_t recID) {
  std::vector<std::string> texts;
  if (!table->GoToRecord(recID)) return texts;
  for (uint32_t i = 1; i <= table->GetFieldCount(ENT_FIELDS_ALL); ++i) {
    KNL_BaseField* field = table->GetField(i);
    if (field->IsNull()) {
      texts.push_back("NULL");
      continue;
    }
    std::unique_ptr<KNL_String> text(field->GetString());
    texts.push_back(text ? text->c_str() : "");
  }
  return texts;
}

}  // namespace objecttest
