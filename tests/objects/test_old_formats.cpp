// Databases of older formats: the structure read from the old stream (1 to
// 390) or from the schema of 393, converted and stored at format 400 (the
// BLOB values of the oldest layout moved into today's), and the formats that
// open only writable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/base/utils.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/storage/container.h"
#include "objects/link.h"
#include "objects/objecttable.h"
#include "tests/support/old_blob.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/stored_format.h"

using namespace objecttest;

namespace {

// Builds, in the layout of an old format, a database with a parent "P"
// (VarChar "name") and a child "C" (Long "n") holding two records; for the
// formats of the stream the structure goes into the stream and the system
// tables are removed. The files are then marked with the format.
void MakeOldDataBase(const std::string& path, uint16_t format) {
  const uint16_t saved = KNL_GetOpeningFormatVersion();
  KNL_SetOpeningFormatVersion(format);
  {
    ENT_DataBase db;
    db.Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_BaseObject* parent = db.MakeNewBaseObject("P");
    parent->CreateField("name", KNL_TYPE_VARCHAR, 40, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
    ENT_BaseObject* child = db.MakeNewBaseObject("C", parent, 1);
    child->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
    for (int32_t i = 1; i <= 2; ++i) {
      child->SetBlank();
      child->FindField("name")->SetString(("record " + std::to_string(i)).c_str());
      LongField(child, "n")->SetValue(i * 10);
      child->AddRecord();
    }
    if (format <= KNL_LAST_STREAM_FORMAT) {
      KNL_FileStream stream(db.GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
      stream.Create();
      stream.Open();
      db.WriteStructure(&stream);
      stream.Close();
      db.GetSysItem()->GetMainTable()->DropFiles();
      db.GetSysItem()->GetDescription()->GetMainTable()->DropFiles();
    }
  }
  KNL_SetOpeningFormatVersion(saved);
  testsupport::SetStoredFormat(path + ".hdb", format);
}

void ExpectStructure(ENT_DataBase* db) {
  ENT_BaseObject* child = db->FindBaseObject("C");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->GetParent(), db->FindBaseObject("P"));
  EXPECT_EQ(child->GetInheritanceType(), 1);
  ASSERT_EQ(child->GetRecordCount(), 2u);
  for (uint32_t r = 1; r <= 2; ++r) {
    ASSERT_TRUE(child->GoToRecord(r));
    std::unique_ptr<KNL_String> name(child->FindField("name")->GetString());
    EXPECT_EQ(std::string(name->c_str()), "record " + std::to_string(r));
    EXPECT_EQ(LongField(child, "n")->GetValue(), static_cast<int32_t>(r * 10));
  }
  ENT_SearchSet search(child);
  search.GetGroup(1)->AddCondition(child->FindField("name"), "='record 2'");
  std::unique_ptr<KNL_BitSet> found(child->FindBySearchSet(&search));
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{2}));
}

}  // namespace

TEST(OldFormatTest, DatabasesOfOlderFormatsAreConvertedTo400AndOpenAgainFromTheSchema) {
  for (uint16_t format : {uint16_t{292}, uint16_t{384}, uint16_t{390}, uint16_t{393}}) {
    SCOPED_TRACE(format);
    ObjectEnv env;
    const std::string path = env.Dir().File("old" + std::to_string(format));
    MakeOldDataBase(path, format);
    {
      ENT_DataBase db;
      db.Open(path.c_str(), nullptr);
      EXPECT_EQ(db.GetFormatVersion(), KNL_FORMAT_400);
      EXPECT_EQ(KNL_GetOpeningFormatVersion(), KNL_FORMAT_400) << "the format being read is put back";
      EXPECT_EQ(db.GetSysItem()->GetDescription()->GetRecordCount(), ENT_CATALOGUE_ROWS);
      ExpectStructure(&db);
    }
    ENT_DataBase db;
    db.Open(path.c_str(), nullptr);
    ExpectStructure(&db);
    EXPECT_EQ(db.GetBaseObjectLastID(), 2);
    EXPECT_EQ(db.GetSysItem()->GetDescription()->FindKind(-504), ENT_CATALOGUE_ROWS);
  }
}

TEST(OldFormatTest, AFormat289DatabaseOfNumberFieldsIsConverted) {
  ObjectEnv env;
  const std::string path = env.Dir().File("old289");
  const uint16_t saved = KNL_GetOpeningFormatVersion();
  KNL_SetOpeningFormatVersion(289);
  {
    ENT_DataBase db;
    db.Create(path.c_str(), 4096, 4, KNL_BYTE_ORDER_LITTLE);
    ENT_BaseObject* t = db.MakeNewBaseObject("T");
    t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
    t->CreateField("b", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_INDEXED, true);
    AddLongs(t, {7, 8});
    KNL_FileStream stream(db.GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
    stream.Create();
    stream.Open();
    db.WriteStructure(&stream);
    stream.Close();
    db.GetSysItem()->GetMainTable()->DropFiles();
    db.GetSysItem()->GetDescription()->GetMainTable()->DropFiles();
  }
  KNL_SetOpeningFormatVersion(saved);
  testsupport::SetStoredFormat(path + ".hdb", 289);
  for (int open = 0; open < 2; ++open) {
    ENT_DataBase db;
    db.Open(path.c_str(), nullptr);
    EXPECT_EQ(db.GetFormatVersion(), KNL_FORMAT_400);
    ENT_BaseObject* t = db.FindBaseObject("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetFieldCount(ENT_FIELDS_ALL), 2u);
    EXPECT_EQ(ReadLongs(t, 1), (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(FindLongs(t, "b", 8), (std::vector<uint32_t>{1}));
  }
}

TEST(OldFormatTest, ReadOnlyTheStreamFormatsOpenUnconvertedAnd390And393AreRefused) {
  namespace fs = std::filesystem;
  const struct {
    uint16_t format;
    int32_t code;
  } cases[] = {{292, 0}, {384, 0}, {390, 321}, {393, 321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ObjectEnv env;
    const std::string path = env.Dir().File("ro" + std::to_string(c.format));
    MakeOldDataBase(path, c.format);
    for (const char* ext : {".hdb", ".dat", ".ind"}) {
      fs::permissions(path + ext, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    ENT_DataBase db;
    EXPECT_EQ(ErrorCodeOf([&] { db.Open(path.c_str(), nullptr); }), c.code);
    if (c.code) {
      EXPECT_FALSE(db.IsOpen());
      continue;
    }
    EXPECT_TRUE(db.IsReadOnly());
    EXPECT_EQ(db.GetFormatVersion(), c.format);
    ExpectStructure(&db);
  }
}

// ---------------------------------------------------------------- formats 1 and 18

namespace {

using testsupport::OldBLOBValue;
using Bytes = std::vector<uint8_t>;

// The fields of "T" other than those of the BLOB family: every type with a
// class, with a text for each of three records.
struct TypedField {
  const char* name;
  uint8_t type;
  intptr_t size;
  const char* values[3];
};
const TypedField kTypedFields[] = {
    {"bo", KNL_TYPE_BOOLEAN, 0, {"1", "0", "1"}},
    {"by", KNL_TYPE_BYTE, 0, {"7", "200", "0"}},
    {"sh", KNL_TYPE_SHORT, 0, {"-300", "12", "32000"}},
    {"us", KNL_TYPE_USHORT, 0, {"60000", "1", "2"}},
    {"lo", KNL_TYPE_LONG, 0, {"-70000", "5", "2000000000"}},
    {"ul", KNL_TYPE_ULONG, 0, {"4000000000", "6", "7"}},
    {"fl", KNL_TYPE_FLOAT, 0, {"1.5", "-2.25", "1000"}},
    {"do", KNL_TYPE_DOUBLE, 0, {"2.125", "-1e100", "3"}},
    {"s", KNL_TYPE_STRING, 30, {"one", "two", "three"}},
    {"da", KNL_TYPE_DATE, 0, {"12/31/1999", "01/02/2003", "07/04/1976"}},
    {"ti", KNL_TYPE_TIME, 0, {"10:11:12", "23:59:59", "00:00:01"}},
    {"dt", KNL_TYPE_DATETIME, 0, {"12/31/1999 10:11:12", "01/02/2003 01:02:03", "07/04/1976 12:00:00"}},
    {"me", KNL_TYPE_MEDIUM, 0, {"-8000000", "9", "10"}},
    {"um", KNL_TYPE_UMEDIUM, 0, {"16000000", "11", "12"}},
    {"fb", KNL_TYPE_FIXEDBINARY, 4, {"01020304", "A0B0", "FF"}},
    {"vb", KNL_TYPE_VARBINARY, 40, {"0A0B0C", "", "DEADBEEF"}},
    {"vc", KNL_TYPE_VARCHAR, 40, {"first text", "second", "third one"}},
    {"ll", KNL_TYPE_LLONG, 0, {"-9000000000", "13", "14"}},
    {"ul2", KNL_TYPE_ULLONG, 0, {"18000000000000000000", "15", "16"}},
};

// The BLOB-family fields and the values of their records, as the oldest
// format keeps them: none (no value), empty (a value of no bytes), one byte,
// one old block just full, one byte more, several blocks. "cb" (compressed)
// is the child's own; the others are the parent's, and records 4 and 5 of
// the parent's table are the child's parts.
struct BlobField {
  const char* owner;
  const char* name;
  uint8_t type;
  bool compressed;
  std::vector<int32_t> sizes;  // by RecID of the owner's table; -1 none
};
const BlobField kBlobFields[] = {
    {"T", "bl", KNL_TYPE_BLOB, false, {25000, 9, 1, 300, -1}},
    {"T", "tx", KNL_TYPE_TEXT, false, {6, -1, -1, 10232, 40}},
    {"T", "pc", KNL_TYPE_PICTURE, false, {0, -1, 10233, -1, 18}},
    {"C", "cb", KNL_TYPE_BLOB, true, {12000, 5}},
};
constexpr uint32_t kDeletedRecord = 2;  // of "T", deleted before the files are made old

// A value as the field gives it back; a Text value ends with an e acute,
// which a big-endian database stores in Mac OS Roman.
Bytes BlobValue(const BlobField& f, uint32_t recID) {
  Bytes b(static_cast<size_t>(std::max(f.sizes[recID - 1], 0)));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>('A' + (i * 3 + recID * 5 + i / 97) % 26);
  if (f.type == KNL_TYPE_TEXT && !b.empty()) b.back() = 0xE9;
  return b;
}
OldBLOBValue StoredBlobValue(const BlobField& f, uint32_t recID, bool big) {
  if (f.sizes[recID - 1] < 0) return std::nullopt;
  Bytes b = BlobValue(f, recID);
  if (f.type == KNL_TYPE_TEXT && big && !b.empty()) b.back() = 0x8E;
  return b;
}

// A field description in the layout of the format (1 or 18): no method text
// and no segment size; String-family lengths in one byte, their language
// word only after format 1; Text's language word.
void WriteOldDescription(KNL_File* stream, KNL_BaseField* field, uint16_t format) {
  const bool swap = stream->IsByteSwapped();
  uint8_t bytes[2];
  stream->WriteString(field->GetName().c_str());
  const uint8_t type = field->GetType();
  stream->Write(&type, 1);
  Put16(bytes, field->GetFlags(), swap);
  stream->Write(bytes, 2);
  switch (type) {
    case KNL_TYPE_STRING:
    case KNL_TYPE_FIXEDBINARY:
    case KNL_TYPE_VARBINARY:
    case KNL_TYPE_VARCHAR: {
      const auto length = static_cast<uint8_t>(static_cast<BF_STRING*>(field)->GetMaxLength());
      stream->Write(&length, 1);
      Put16(bytes, 0, swap);
      if (format > 1) stream->Write(bytes, 2);
      break;
    }
    case KNL_TYPE_TEXT:
      Put16(bytes, 0, swap);
      stream->Write(bytes, 2);
      break;
    default: break;
  }
}

void WriteOldBaseObject(KNL_File* stream, ENT_BaseObject* baseObject, uint16_t format) {
  const bool swap = stream->IsByteSwapped();
  uint8_t bytes[4];
  auto write32 = [&](uint32_t v) {
    Put32(bytes, v, swap);
    stream->Write(bytes, 4);
  };
  auto write16 = [&](uint16_t v) {
    Put16(bytes, v, swap);
    stream->Write(bytes, 2);
  };
  stream->WriteString(baseObject->GetName().c_str());
  write32(static_cast<uint32_t>(baseObject->GetID()));
  stream->WriteString(baseObject->GetParent() ? baseObject->GetParent()->GetName().c_str() : "");
  write16(static_cast<uint16_t>(baseObject->GetInheritanceType()));
  write16(baseObject->IsAbstract() ? 1 : 0);
  ENT_ObjectTable* table = baseObject->GetMainTable();
  write32(table->GetOwnFieldCount());
  for (uint32_t i = 1; i <= table->GetOwnFieldCount(); ++i) WriteOldDescription(stream, table->GetOwnField(i), format);
  write32(baseObject->GetChildCount());
  for (uint32_t i = 1; i <= baseObject->GetChildCount(); ++i) WriteOldBaseObject(stream, baseObject->GetChild(i), format);
}

// The structure stream of the format: "T" with its child "C", and the link
// of C's pointer to T.
void WriteOldStream(ENT_DataBase* db, uint16_t format) {
  KNL_FileStream stream(db->GetDescriptionFile(), KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2);
  stream.Create();
  stream.Open();
  const bool swap = stream.IsByteSwapped();
  uint8_t bytes[4];
  Put32(bytes, 1, swap);
  stream.Write(bytes, 4);
  WriteOldBaseObject(&stream, db->FindBaseObject("T"), format);
  Put32(bytes, 1, swap);
  stream.Write(bytes, 4);
  const uint8_t type = ENT_LINK_OBJECTPTR;
  stream.Write(&type, 1);
  stream.WriteString("ptr");
  stream.WriteString("C");
  stream.WriteString("T");
  Put16(bytes, ENT_DELETE_CLEARS, swap);
  Put16(bytes + 2, 0, swap);
  stream.Write(bytes, 4);
  stream.Close();
}

// Every value of every field but the BLOB family's, by base object, record
// and field, as text.
using Values = std::map<std::string, std::string>;
Values ReadValues(ENT_DataBase* db) {
  Values values;
  for (const char* name : {"T", "C"}) {
    ENT_BaseObject* baseObject = db->FindBaseObject(name);
    for (uint32_t r = 1; r <= baseObject->GetMainTable()->GetMaxRecID(); ++r) {
      if (!baseObject->GoToRecord(r)) continue;
      for (uint32_t i = 1; i <= baseObject->GetFieldCount(ENT_FIELDS_ALL); ++i) {
        KNL_BaseField* field = baseObject->GetField(i);
        if (dynamic_cast<BF_BLOB*>(field)) continue;
        std::unique_ptr<KNL_String> text(field->GetString());
        values[std::string(name) + "." + std::to_string(r) + "." + field->GetName().c_str()] =
            text ? text->c_str() : "(null)";
      }
    }
  }
  return values;
}

// Where a BLOB-family field keeps its files.
struct BlobFiles {
  uint32_t columnFirst, columnSecond, blobFirst, blobSecond;
};

// A database of format 1 or 18 made by our own writers and made old by
// hand: the structure in the old stream and no system tables, the BLOB
// values in BLOB files of the oldest layout.
class OldFormatDataBase {
 public:
  OldFormatDataBase(const testsupport::TempDir& dir, uint16_t format, uint32_t order)
      : path_(dir.File("old" + std::to_string(format))) {
    const uint16_t saved = KNL_GetOpeningFormatVersion();
    KNL_SetOpeningFormatVersion(format);
    {
      ENT_DataBase db;
      db.Create(path_.c_str(), 4096, 4, order);
      big_ = db.IsByteSwapped();
      ENT_BaseObject* t = db.MakeNewBaseObject("T");
      for (const TypedField& f : kTypedFields) t->CreateField(f.name, f.type, f.size, 0, nullptr);
      t->FindField("s")->SetFlags(KNL_FIELD_INDEXED, true);
      ENT_BaseObject* c = db.MakeNewBaseObject("C", t, 1);
      c->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr);
      c->CreateField("ptr", KNL_TYPE_OBJECTPTR, reinterpret_cast<intptr_t>(t), ENT_DELETE_CLEARS, nullptr);
      for (const BlobField& f : kBlobFields) {
        KNL_BaseField* field = db.FindBaseObject(f.owner)->CreateField(f.name, f.type, 0, 0, nullptr);
        if (f.compressed) field->SetFlags(KNL_FIELD_COMPRESSED, true);
      }
      for (uint32_t r = 1; r <= 3; ++r) {
        t->SetBlank();
        for (const TypedField& f : kTypedFields) t->FindField(f.name)->SetString(f.values[r - 1]);
        EXPECT_EQ(t->AddRecord(), r);
      }
      for (int32_t n : {21, 22}) {
        c->SetBlank();
        LongField(c, "n")->SetValue(n);
        c->FindField("s")->SetString(("child " + std::to_string(n)).c_str());
        c->FindField("ptr")->SetString(n == 21 ? "3" : "1");
        c->AddRecord();
      }
      EXPECT_TRUE(t->GoToRecord(kDeletedRecord));
      EXPECT_TRUE(t->DeleteRecord());
      expected_ = ReadValues(&db);
      KNL_EmbededFile* strings = t->FindField("s")->GetDataFile();
      stringColumn_ = {strings->GetFirstID(), strings->GetSecondID()};
      for (const BlobField& f : kBlobFields) {
        auto* field = static_cast<BF_BLOB*>(db.FindBaseObject(f.owner)->FindField(f.name));
        files_.push_back({field->GetDataFile()->GetFirstID(), field->GetDataFile()->GetSecondID(),
                          field->GetBLOBFile()->GetFirstID(), field->GetBLOBFile()->GetSecondID()});
      }
      WriteOldStream(&db, format);
      db.GetSysItem()->GetMainTable()->DropFiles();
      db.GetSysItem()->GetDescription()->GetMainTable()->DropFiles();
    }
    KNL_SetOpeningFormatVersion(saved);
    WriteOldBlobs();
    if (format == 1) ChangeStringKeys();
    testsupport::SetStoredFormat(path_ + ".hdb", format);
  }

  const std::string& Path() const { return path_; }
  const Values& Expected() const { return expected_; }

  // The old BLOB files (in the BLOB file of the database, made when
  // missing) and the columns that point into them. The deleted record's
  // column names a block that no value begins.
  void WriteOldBlobs() {
    KNL_DataFile blobs((path_ + ".blb").c_str());
    if (!std::filesystem::exists(path_ + ".blb")) blobs.Create(32768, 4, KNL_BYTE_ORDER_LITTLE);
    blobs.Open();
    KNL_DataFile data((path_ + ".dat").c_str());
    data.Open();
    for (size_t i = 0; i < std::size(kBlobFields); ++i) {
      const BlobField& f = kBlobFields[i];
      std::vector<OldBLOBValue> values;
      for (uint32_t r = 1; r <= f.sizes.size(); ++r) values.push_back(StoredBlobValue(f, r, big_));
      std::vector<uint32_t> firsts =
          testsupport::WriteOldBLOBFile(&blobs, files_[i].blobFirst, OldID(i), values);
      if (f.owner == std::string("T")) firsts[kDeletedRecord - 1] = 999;
      testsupport::WriteColumnWords(&data, files_[i].columnFirst, files_[i].columnSecond, firsts);
    }
    data.Close();
    blobs.Close();
  }

  // The String index of format 1 holds keys of an older form: here the
  // value "three" of record 3 becomes "thorn" behind the index's back, so
  // that only an index built again from the values finds it.
  void ChangeStringKeys() {
    KNL_DataFile data((path_ + ".dat").c_str());
    data.Open();
    std::vector<uint8_t> column = testsupport::EmbeddedFileBytes(&data, stringColumn_.first, stringColumn_.second);
    const std::string from = "three", to = "thorn";
    auto at = std::search(column.begin(), column.end(), from.begin(), from.end());
    ASSERT_NE(at, column.end());
    std::copy(to.begin(), to.end(), at);
    testsupport::RewriteEmbeddedFile(&data, stringColumn_.first, stringColumn_.second, [&](KNL_FileStream& file) {
      file.WriteAt(0, column.data(), static_cast<uint32_t>(column.size()));
    });
    data.Close();
    expected_["T.3.s"] = to;
  }

  // Cuts the structure stream to a share of its length; returns the length
  // left.
  uint64_t CutStream(double share) {
    KNL_DataFile description((path_ + ".hdb").c_str());
    description.Open();
    uint64_t left = 0;
    testsupport::RewriteEmbeddedFile(&description, KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2,
                                     [&](KNL_FileStream& file) {
                                       left = static_cast<uint64_t>(static_cast<double>(file.GetLength()) * share);
                                       file.SetLength(left);
                                     });
    description.Close();
    return left;
  }

  // Changes the old BLOB file of the first field.
  void DamageFirstValue(uint32_t word, uint32_t value) {
    KNL_DataFile blobs((path_ + ".blb").c_str());
    blobs.Open();
    testsupport::RewriteEmbeddedFile(&blobs, files_[0].blobFirst, OldID(0), [&](KNL_FileStream& file) {
      uint8_t bytes[4];
      PutLE32(bytes, value);
      file.WriteAt(KNL_BLOB_HEADER_AREA + 4 * word, bytes, 4);
    });
    blobs.Close();
  }

 private:
  uint32_t OldID(size_t i) const { return (files_[i].blobSecond & 0xFFFF0000u) | KNL_FILE_KIND_DATA; }

  std::string path_;
  bool big_ = false;
  Values expected_;
  std::vector<BlobFiles> files_;
  std::pair<uint32_t, uint32_t> stringColumn_;
};

Bytes ReadBlob(KNL_BaseField* field) {
  auto* blob = static_cast<BF_BLOB*>(field);
  Bytes bytes(blob->GetDataSize());
  if (!bytes.empty()) blob->ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return bytes;
}

void ExpectConverted(ENT_DataBase* db, const OldFormatDataBase& old) {
  EXPECT_EQ(db->GetFormatVersion(), KNL_FORMAT_400);
  EXPECT_EQ(db->GetSysItem()->GetDescription()->GetRecordCount(), ENT_CATALOGUE_ROWS);
  EXPECT_EQ(ReadValues(db), old.Expected());
  ENT_BaseObject* t = db->FindBaseObject("T");
  ENT_BaseObject* c = db->FindBaseObject("C");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetParent(), t);
  EXPECT_EQ(old.Expected().at("C.1.ptr"), "3");
  for (const BlobField& f : kBlobFields) {
    ENT_BaseObject* owner = db->FindBaseObject(f.owner);
    for (uint32_t r = 1; r <= f.sizes.size(); ++r) {
      SCOPED_TRACE(std::string(f.name) + " record " + std::to_string(r));
      if (owner == t && r == kDeletedRecord) continue;
      ASSERT_TRUE(owner->GoToRecord(r));
      KNL_BaseField* field = owner->FindField(f.name);
      EXPECT_EQ(field->IsNull(), f.sizes[r - 1] <= 0);
      EXPECT_EQ(ReadBlob(field), BlobValue(f, r));
    }
  }
  // The child reads its parts of the parent's values.
  ASSERT_TRUE(c->GoToRecord(1));
  EXPECT_EQ(ReadBlob(c->FindField("bl")), BlobValue(kBlobFields[0], 4));
  EXPECT_TRUE(static_cast<BF_BLOB*>(c->FindField("cb"))->IsCompressed());
  // The String index (format 1's is built again from the values).
  ENT_SearchSet search(t);
  search.GetGroup(1)->AddCondition(t->FindField("s"), ("='" + old.Expected().at("T.3.s") + "'").c_str());
  std::unique_ptr<KNL_BitSet> found(t->FindBySearchSet(&search));
  EXPECT_EQ(MembersOf(found.get()), (std::vector<uint32_t>{3}));
  KNL_String report;
  EXPECT_TRUE(db->Diagnose(&report, true)) << report.c_str();
}

}  // namespace

TEST(OldFormatTest, DatabasesOfFormats1And18ConvertWithTheirBLOBValuesAndOpenAgainFromTheSchema) {
  for (uint16_t format : {uint16_t{1}, uint16_t{18}}) {
    for (uint32_t order : {uint32_t{KNL_BYTE_ORDER_LITTLE}, uint32_t{1}}) {
      SCOPED_TRACE("format " + std::to_string(format) + (order == KNL_BYTE_ORDER_LITTLE ? " little" : " big"));
      ObjectEnv env;
      OldFormatDataBase old(env.Dir(), format, order);
      for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open ? "reopened" : "converted");
        ENT_DataBase db;
        db.Open(old.Path().c_str(), nullptr);
        EXPECT_EQ(KNL_GetOpeningFormatVersion(), KNL_FORMAT_400);
        ExpectConverted(&db, old);
      }
    }
  }
}

namespace {

void SetWritable(const std::string& path, bool writable) {
  namespace fs = std::filesystem;
  const auto perms = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const char* ext : {".hdb", ".dat", ".ind", ".blb"}) {
    if (fs::exists(path + ext)) fs::permissions(path + ext, perms, writable ? fs::perm_options::add : fs::perm_options::remove);
  }
}

uint16_t StoredFormat(const std::string& path) {
  return static_cast<uint16_t>(testsupport::U32(testsupport::ReadBytes(path + ".hdb"), 4) & 0xFFFF);
}

}  // namespace

TEST(OldFormatTest, Formats1And18AreRefusedReadOnlyAndConvertOnceWritable) {
  for (uint16_t format : {uint16_t{1}, uint16_t{18}}) {
    SCOPED_TRACE(format);
    ObjectEnv env;
    OldFormatDataBase old(env.Dir(), format, KNL_BYTE_ORDER_LITTLE);
    SetWritable(old.Path(), false);
    {
      ENT_DataBase db;
      EXPECT_EQ(ErrorCodeOf([&] { db.Open(old.Path().c_str(), nullptr); }), KNL_ERR_READ_DOMAIN);
      EXPECT_FALSE(db.IsOpen());
    }
    SetWritable(old.Path(), true);
    EXPECT_EQ(StoredFormat(old.Path()), format);
    ENT_DataBase db;
    db.Open(old.Path().c_str(), nullptr);
    ExpectConverted(&db, old);
  }
}

TEST(OldFormatTest, ADamagedOldBLOBFileFailsTheOpenAndLeavesTheDatabaseOld) {
  // Words of the first value of "bl" (record 1, 25000 bytes: its first
  // block lists two more).
  const struct {
    const char* name;
    uint32_t word, value;
    int32_t code;
  } cases[] = {
      {"a length beyond the file", 0, 0x7FFFFFFF, KNL_ERR_ASSERT},
      {"a listed block beyond the file", 2, 5000, KNL_ERR_ASSERT},
      {"too few listed blocks", 1, 1, KNL_ERR_CHAIN_ENDED},
  };
  for (uint16_t format : {uint16_t{1}, uint16_t{18}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(format) + ": " + c.name);
      ObjectEnv env;
      OldFormatDataBase old(env.Dir(), format, KNL_BYTE_ORDER_LITTLE);
      old.DamageFirstValue(c.word, c.value);
      for (int attempt = 0; attempt < 2; ++attempt) {
        ENT_DataBase db;
        EXPECT_EQ(ErrorCodeOf([&] { db.Open(old.Path().c_str(), nullptr); }), c.code);
        EXPECT_FALSE(db.IsOpen());
        EXPECT_EQ(StoredFormat(old.Path()), format) << "not marked converted";
      }
      // Mended, it converts.
      old.WriteOldBlobs();
      ENT_DataBase db;
      db.Open(old.Path().c_str(), nullptr);
      ExpectConverted(&db, old);
    }
  }
}

TEST(OldFormatTest, ACutStructureStreamOfFormats1And18FailsTheOpen) {
  for (uint16_t format : {uint16_t{1}, uint16_t{18}}) {
    for (double share : {0.0, 0.01, 0.3, 0.6, 0.99}) {
      SCOPED_TRACE(std::to_string(format) + " cut to " + std::to_string(share));
      ObjectEnv env;
      OldFormatDataBase old(env.Dir(), format, KNL_BYTE_ORDER_LITTLE);
      old.CutStream(share);
      ENT_DataBase db;
      EXPECT_NE(ErrorCodeOf([&] { db.Open(old.Path().c_str(), nullptr); }), 0);
      EXPECT_FALSE(db.IsOpen());
      EXPECT_EQ(StoredFormat(old.Path()), format);
    }
  }
}
