// Values written through cursor columns: BLOB, Text and Picture values go
// into the records with UpdateRecord and AddRecord (one table and a
// writable self-join) and leave no BLOB block behind that no record holds;
// UpdateAllRecords gives every field type its value and NULL as UpdateRecord
// does.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/blobfields.h"
#include "kernel/storage/blob.h"
#include "kernel/storage/sets.h"
#include "objects/query/cursor.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

namespace {

using objecttest::ObjectEnv;

// BLOB-family values of one field, by RecID; an empty text is NULL.
using Values = std::map<uint32_t, std::string>;

BF_BLOB* Blob(KNL_BaseField* field) {
  auto* blob = dynamic_cast<BF_BLOB*>(field);
  EXPECT_NE(blob, nullptr);
  return blob;
}

void Put(KNL_BaseField* field, const std::string& bytes) {
  if (bytes.empty()) {
    field->SetNull();
    return;
  }
  Blob(field)->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
}

std::string BytesOf(KNL_BaseField* field) {
  BF_BLOB* blob = Blob(field);
  std::string bytes(blob->GetDataSize(), '\0');
  if (!bytes.empty()) blob->ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return bytes;
}

// A value of n bytes that no other value of the test shares.
std::string Value(char tag, uint32_t n) {
  std::string bytes(n, tag);
  for (uint32_t i = 0; i < n; i += 97) bytes[i] = static_cast<char>('a' + (i / 97) % 26);
  return bytes;
}

// "doc": name String(20), id and mate Long unique (record 1's mate is record
// 2, so a self-join along them has no "many" side), and one field of each
// BLOB kind. Records 1 and 2 start with values in every BLOB field.
class CursorBlobWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = env_.Db()->MakeNewBaseObject("doc");
    name_ = doc_->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr);
    id_ = doc_->CreateField("id", KNL_TYPE_LONG, 0, 0, nullptr);
    mate_ = doc_->CreateField("mate", KNL_TYPE_LONG, 0, 0, nullptr);
    for (const char* field : kBlobFields) {
      const uint8_t type = std::string(field) == "text" ? KNL_TYPE_TEXT
                           : std::string(field) == "pic" ? KNL_TYPE_PICTURE
                                                          : KNL_TYPE_BLOB;
      doc_->CreateField(field, type, 0, 0, nullptr);
    }
    const char* names[] = {"a", "b"};
    for (uint32_t r = 1; r <= 2; ++r) {
      doc_->SetBlank();
      name_->SetString(names[r - 1]);
      id_->SetString(std::to_string(r).c_str());
      mate_->SetString(r == 1 ? "2" : "99");
      for (const char* field : kBlobFields) {
        model_[field][r] = Value(static_cast<char>('0' + r), 2500);
        Put(doc_->FindField(field), model_[field][r]);
      }
      ASSERT_EQ(doc_->AddRecord(), r);
    }
    id_->SetFlags(KNL_FIELD_UNIQUE, true);
    mate_->SetFlags(KNL_FIELD_UNIQUE, true);
    Check("the start");
  }

  std::unique_ptr<ENT_Cursor> Open(const std::string& sql) {
    auto cursor = std::make_unique<ENT_Cursor>(env_.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    if (cursor->SetSQL(sql.c_str()) == 0) cursor->Open();
    EXPECT_EQ(cursor->GetLastError(), 0) << sql;
    return cursor;
  }

  // Every stored value equals the model's, the diagnosis finds nothing and
  // each BLOB file holds exactly the blocks of the values.
  void Check(const std::string& when) {
    SCOPED_TRACE(when);
    env_.Db()->Flush();
    for (const char* name : kBlobFields) {
      KNL_BaseField* field = doc_->FindField(name);
      uint32_t needed = 0;
      for (uint32_t r = 1; r <= doc_->GetMainTable()->GetMaxRecID(); ++r) {
        if (!doc_->GetMainTable()->IsLive(r)) continue;
        ASSERT_TRUE(doc_->GoToRecord(r));
        const std::string& expected = model_[name][r];
        EXPECT_EQ(BytesOf(field), expected) << name << " of record " << r;
        EXPECT_EQ(field->IsNull(), expected.empty()) << name << " of record " << r;
        KNL_BLOBFile* file = Blob(field)->GetBLOBFile();
        needed += static_cast<uint32_t>((expected.size() + file->GetBlockDataSize() - 1) / file->GetBlockDataSize());
      }
      EXPECT_EQ(UsedBlocks(field), needed) << name;
    }
    KNL_String report;
    EXPECT_TRUE(doc_->Diagnose(&report, true)) << report.c_str();
    const std::string text = report.c_str();
    EXPECT_EQ(text.find("orphan"), std::string::npos) << text;
    EXPECT_EQ(text.find("(!)"), std::string::npos) << text;
  }

  // The blocks of the field's BLOB file that are not on its free list.
  static uint32_t UsedBlocks(KNL_BaseField* field) {
    KNL_BLOBFile* file = Blob(field)->GetBLOBFile();
    KNL_FileOpenScope open(file);
    KNL_BitSet free(file->GetBlockCount() + 1);
    EXPECT_TRUE(file->CheckFreeList(nullptr, false, &free));
    return file->GetBlockCount() - free.Count();
  }

  static constexpr const char* kBlobFields[] = {"text", "blob", "pic"};

  ObjectEnv env_;
  ENT_BaseObject* doc_ = nullptr;
  KNL_BaseField* name_ = nullptr;
  KNL_BaseField* id_ = nullptr;
  KNL_BaseField* mate_ = nullptr;
  std::map<std::string, Values> model_;
};

TEST_F(CursorBlobWrites, UpdatedAndAddedValuesLeaveNoBlockBehind) {
  struct Shape {
    const char* what;
    const char* select;  // %s: the BLOB field; the columns after it are unique numbers
    uint32_t written;     // the record the column writes
    uint32_t recordsPerAdd;
  };
  const Shape shapes[] = {
      {"one table", "SELECT name, %s, id, mate FROM doc WHERE name = 'a'", 1, 1},
      {"a self-join",
       "SELECT a.name, b.%s, a.id, a.mate, b.id, b.mate FROM doc a, doc b WHERE a.mate = b.id AND a.name = 'a'", 2, 2},
  };
  uint32_t nextId = 100;
  char tag = 'A';
  for (const Shape& shape : shapes) {
    for (const char* name : kBlobFields) {
      const std::string what = std::string(shape.what) + ", " + name;
      SCOPED_TRACE(what);
      char sql[200];
      std::snprintf(sql, sizeof sql, shape.select, name);
      auto cursor = Open(sql);
      ASSERT_EQ(cursor->GetRecordCount(), 1u);
      ASSERT_FALSE(cursor->GetIsReadOnly());
      KNL_BaseField* column = cursor->GetField(2);
      Values& values = model_[name];

      ASSERT_TRUE(cursor->GoToRecord(1));
      values[shape.written] = Value(tag++, 3100);
      Put(column, values[shape.written]);
      ASSERT_TRUE(cursor->UpdateRecord());
      EXPECT_EQ(BytesOf(column), values[shape.written]);
      Check(what + ": updated");

      // Replaced twice before the update: only the last value stays.
      Put(column, Value(tag++, 1800));
      values[shape.written] = Value(tag++, 700);
      Put(column, values[shape.written]);
      ASSERT_TRUE(cursor->UpdateRecord());
      Check(what + ": replaced twice");

      column->SetNull();
      values[shape.written] = "";
      ASSERT_TRUE(cursor->UpdateRecord());
      EXPECT_TRUE(cursor->IsNull(2));
      Check(what + ": set to NULL");

      // A value given back to a NULL record, then a new row.
      values[shape.written] = Value(tag++, 1200);
      Put(column, values[shape.written]);
      ASSERT_TRUE(cursor->UpdateRecord());
      const uint32_t first = doc_->GetMainTable()->GetMaxRecID() + 1;
      cursor->GetField(1)->SetString("new");
      for (uint32_t c = 3; c <= cursor->GetFieldCount(); ++c) {
        cursor->GetField(c)->SetString(std::to_string(nextId++).c_str());
      }
      const std::string added = Value(tag++, 4000);
      Put(column, added);
      ASSERT_TRUE(cursor->AddRecord());
      EXPECT_EQ(BytesOf(column), added);
      for (uint32_t r = first; r < first + shape.recordsPerAdd; ++r) {
        for (const char* other : kBlobFields) model_[other][r] = "";
      }
      values[first + shape.recordsPerAdd - 1] = added;
      Check(what + ": added");

      // A value given and never written goes with the row left or the cursor.
      Put(column, Value(tag++, 2000));
      ASSERT_TRUE(cursor->GoToRecord(1));
      Put(column, Value(tag++, 2000));
      cursor.reset();
      Check(what + ": values left unwritten");
    }
  }
}

// One field of each type and a value for it as text.
struct TypeCase {
  const char* name;
  uint8_t type;
  intptr_t length;
  const char* text;
};

const TypeCase kTypes[] = {
    {"bo", KNL_TYPE_BOOLEAN, 0, "1"},
    {"by", KNL_TYPE_BYTE, 0, "7"},
    {"sh", KNL_TYPE_SHORT, 0, "-300"},
    {"us", KNL_TYPE_USHORT, 0, "60000"},
    {"lo", KNL_TYPE_LONG, 0, "-70000"},
    {"ul", KNL_TYPE_ULONG, 0, "4000000000"},
    {"fl", KNL_TYPE_FLOAT, 0, "1.5"},
    {"do", KNL_TYPE_DOUBLE, 0, "-2.125"},
    {"s", KNL_TYPE_STRING, 30, "one"},
    {"da", KNL_TYPE_DATE, 0, "12/31/1999"},
    {"ti", KNL_TYPE_TIME, 0, "10:11:12"},
    {"dt", KNL_TYPE_DATETIME, 0, "12/31/1999 10:11:12"},
    {"me", KNL_TYPE_MEDIUM, 0, "-8000000"},
    {"um", KNL_TYPE_UMEDIUM, 0, "16000000"},
    {"ll", KNL_TYPE_LLONG, 0, "-9000000000"},
    {"ull", KNL_TYPE_ULLONG, 0, "18000000000000000000"},
    {"vc", KNL_TYPE_VARCHAR, 40, "first text"},
    {"fb", KNL_TYPE_FIXEDBINARY, 4, "0A0B0C"},
    {"vb", KNL_TYPE_VARBINARY, 40, "DEADBEEF"},
    {"op", KNL_TYPE_OBJECTPTR, 0, "2"},
    {"bl", KNL_TYPE_BLOB, 0, "0102030405"},
    {"tx", KNL_TYPE_TEXT, 0, "a text of some length"},
    {"pi", KNL_TYPE_PICTURE, 0, "14000000FFD8"},
};

// Two tables of one field per type, "bulk" written by UpdateAllRecords and
// "single" by UpdateRecord row by row; record 1 holds each field's value, the
// records 2 and 3 are blank (NULL where the type has NULL).
class CursorWritesOfEveryType : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = env_.Db()->MakeNewBaseObject("target");
    for (int i = 0; i < 3; ++i) {
      target_->SetBlank();
      target_->AddRecord();
    }
    for (const char* name : {"bulk", "single"}) {
      ENT_BaseObject* table = env_.Db()->MakeNewBaseObject(name);
      for (const TypeCase& c : kTypes) {
        KNL_BaseField* field = c.type == KNL_TYPE_OBJECTPTR ? objecttest::MakePointer(table, c.name, target_, 0)
                                                            : table->CreateField(c.name, c.type, c.length, 0, nullptr);
        ASSERT_NE(field, nullptr) << c.name;
        if (!field->IsBLOBFamily()) field->SetFlags(KNL_FIELD_NULLABLE, true);
      }
      for (uint32_t r = 1; r <= 3; ++r) {
        table->SetBlank();
        for (const TypeCase& c : kTypes) {
          if (r == 1) table->FindField(c.name)->SetString(c.text);
        }
        ASSERT_EQ(table->AddRecord(), r);
      }
      tables_.push_back(table);
    }
  }

  // The field's value in records 1 to 3 as text ("NULL" for null).
  static std::vector<std::string> Stored(ENT_BaseObject* table, const char* name) {
    std::vector<std::string> values;
    KNL_BaseField* field = table->FindField(name);
    for (uint32_t r = 1; r <= 3; ++r) {
      EXPECT_TRUE(table->GoToRecord(r));
      std::unique_ptr<KNL_String> text(field->IsNull() ? nullptr : field->GetString());
      values.push_back(text ? text->c_str() : "NULL");
    }
    return values;
  }

  // Gives the column the value (none: NULL) on every row of the table and
  // writes it, with one UpdateAllRecords or row by row.
  void Write(ENT_BaseObject* table, const TypeCase& c, const char* text) {
    const bool all = table == tables_[0];
    ENT_Cursor cursor(env_.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    ASSERT_EQ(cursor.SetSQL((std::string("SELECT ") + c.name + " FROM " + table->GetName().c_str()).c_str()), 0);
    ASSERT_EQ(cursor.Open(), 0);
    ASSERT_EQ(cursor.GetRecordCount(), 3u);
    for (uint32_t r = 1; r <= (all ? 1u : 3u); ++r) {
      ASSERT_TRUE(cursor.GoToRecord(r));
      if (text) cursor.GetField(1)->SetString(text);
      else cursor.GetField(1)->SetNull();
      ASSERT_TRUE(all ? cursor.UpdateAllRecords() : cursor.UpdateRecord()) << cursor.GetLastError();
    }
  }

  ObjectEnv env_;
  ENT_BaseObject* target_ = nullptr;
  std::vector<ENT_BaseObject*> tables_;
};

TEST_F(CursorWritesOfEveryType, UpdateAllRecordsGivesEachTypeItsValueAndNullAsUpdateRecordDoes) {
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> start = Stored(tables_[0], c.name);
    const std::string first = start[0];
    const std::string blank = start[1];
    ASSERT_NE(first, blank);
    for (ENT_BaseObject* table : tables_) Write(table, c, c.text);
    EXPECT_EQ(Stored(tables_[0], c.name), std::vector<std::string>(3, first));
    EXPECT_EQ(Stored(tables_[1], c.name), Stored(tables_[0], c.name));

    for (ENT_BaseObject* table : tables_) Write(table, c, nullptr);
    EXPECT_EQ(Stored(tables_[0], c.name), std::vector<std::string>(3, blank));
    EXPECT_EQ(Stored(tables_[1], c.name), Stored(tables_[0], c.name));
  }
  for (ENT_BaseObject* table : tables_) {
    env_.Db()->Flush();
    KNL_String report;
    EXPECT_TRUE(table->Diagnose(&report, true)) << report.c_str();
  }
}

// A unique field takes a value from UpdateAllRecords of one row (the value
// is checked against the other records first).
TEST_F(CursorWritesOfEveryType, UpdateAllRecordsOfOneRowGivesAUniqueFieldItsValueAndNull) {
  ENT_BaseObject* table = tables_[0];
  for (const TypeCase& c : kTypes) {
    KNL_BaseField* field = table->FindField(c.name);
    if (field->IsBLOBFamily() && c.type != KNL_TYPE_TEXT) continue;
    if (c.type == KNL_TYPE_BOOLEAN || c.type == KNL_TYPE_OBJECTPTR) continue;
    SCOPED_TRACE(c.name);
    field->SetFlags(KNL_FIELD_UNIQUE, true);
    ASSERT_TRUE(field->IsUnique());
    const std::vector<std::string> start = Stored(table, c.name);
    ENT_Cursor cursor(env_.Db(), 1, ENT_LOCK_NONE, ENT_BOTH_WAYS);
    ASSERT_EQ(cursor.SetSQL((std::string("SELECT ") + c.name + " FROM bulk WHERE RecID = 2").c_str()), 0);
    ASSERT_EQ(cursor.Open(), 0);
    ASSERT_EQ(cursor.GetRecordCount(), 1u);
    // The value of record 1 is refused.
    cursor.GetField(1)->SetString(c.text);
    EXPECT_FALSE(cursor.UpdateAllRecords());
    EXPECT_EQ(cursor.GetLastError(), 344);
    EXPECT_EQ(Stored(table, c.name), start);
    // Record 1 takes record 2's blank value, record 2 record 1's value.
    cursor.SetLastError(0);
    ASSERT_TRUE(table->GoToRecord(1));
    field->SetNull();
    table->UpdateRecord();
    ASSERT_TRUE(cursor.GoToRecord(1));
    cursor.GetField(1)->SetString(c.text);
    ASSERT_TRUE(cursor.UpdateAllRecords()) << cursor.GetLastError();
    EXPECT_EQ(Stored(table, c.name), (std::vector<std::string>{start[1], start[0], start[2]}));
    field->ClearFlags(KNL_FIELD_UNIQUE | KNL_FIELD_INDEXED, true);
  }
  env_.Db()->Flush();
  KNL_String report;
  EXPECT_TRUE(table->Diagnose(&report, true)) << report.c_str();
}

}  // namespace
