// The SQL dump: header, CREATE TABLE lines with their attributes, INSERT
// lines with NULLs, quoted and escaped texts, calculated fields, pointers
// and a base object without fields.
#include <gtest/gtest.h>

#include <string>

#include "kernel/fields/fixedfields.h"
#include "objects/baseobject.h"
#include "objects/database.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

using namespace objecttest;

namespace {

// Towns (Name) and People (Name, Age, Code unique, Town pointer cascading,
// Twice calculated), a pointer without a target and a base object without
// fields.
void MakeFixture(ENT_DataBase* db) {
  ENT_BaseObject* towns = db->MakeNewBaseObject("Towns");
  // The fourth argument is 0 here, and the dump then names the character set as 'ASCII'. People's
  // Name passes a pointer to a string there instead, cast to an integer, and that string appears
  // in its type as 'German'.
  KNL_BaseField* townName = towns->CreateField("Name", KNL_TYPE_STRING, 24, 0, nullptr);
  towns->SetBlank();
  townName->SetString("Cork");
  towns->AddRecord();

  ENT_BaseObject* people = db->MakeNewBaseObject("People");
  KNL_BaseField* name = people->CreateField("Name", KNL_TYPE_STRING, 30, reinterpret_cast<intptr_t>("German"), nullptr);
  // Name is the one field here made nullable, so it is the one whose line in the dump lacks NOT
  // NULL.
  name->SetFlags(KNL_FIELD_NULLABLE, true);
  auto* age = static_cast<BF_LONG*>(people->CreateField("Age", KNL_TYPE_LONG, 0, 0, nullptr));
  age->SetFlags(KNL_FIELD_INDEXED, true);
  auto* code = static_cast<BF_LONG*>(people->CreateField("Code", KNL_TYPE_LONG, 0, 0, nullptr));
  // Setting the unique flag alone is enough for the dump to say UNIQUE INDEXED.
  code->SetFlags(KNL_FIELD_UNIQUE, true);
  F_ObjectPTR* town = MakePointer(people, "Town", towns, ENT_DELETE_CASCADES);
  // The last argument is the expression of a calculated field. The loop below never sets Twice,
  // yet the dump lists its value: an Age of 42 gives 84.
  people->CreateField("Twice", KNL_TYPE_LONG, 0, 0, "Age * 2");
  KNL_BaseField* note = people->CreateField("Note", KNL_TYPE_TEXT, 2048, 0, nullptr);
  // A Text value without text reads as NULL.
  note->SetFlags(KNL_FIELD_COMPRESSED, true);

  struct Person {
    const char* name;  // null: NULL
    int32_t age;
    const char* note;  // null: NULL
  };
  const Person persons[] = {
      {"O'Brien", 42, "likes \"tea\""},
      {nullptr, 7, nullptr},
      {"C:\\dir\\", 19, "ends in a backslash\\"},
  };
  // Counts the persons so that the unique Code differs in each record: 100, 101, 102.
  int32_t n = 0;
  for (const Person& person : persons) {
    // Blanks the record first, so that a name or note skipped below is written as NULL and does
    // not carry over from the person before.
    people->SetBlank();
    if (person.name) name->SetString(person.name);
    age->SetValue(person.age);
    code->SetValue(100 + n++);
    // RecID 1 is Cork, the only record in Towns.
    town->SetValue(1);
    if (person.note) note->SetString(person.note);
    people->AddRecord();
  }

  ENT_BaseObject* loose = db->MakeNewBaseObject("Loose");
  // With no target the dump writes neither REFERENCES nor ON DELETE for the pointer, whatever
  // delete rule is passed.
  MakePointer(loose, "Nowhere", nullptr, ENT_DELETE_CLEARS);
  db->MakeNewBaseObject("Empty");
}

}  // namespace

TEST(DumpSqlTest, TheFixtureDatabaseIsWrittenByteForByte) {
  ObjectEnv env;
  MakeFixture(env.Db());
  const std::string path = env.Dir().File("dump.sql");
  env.Db()->Dump(path.c_str(), ENT_DUMP_SQL);
  const std::string expected =
      "# Holmira dump \n"
      "#--------------------------------------------------\n"
      "\n"
      "#\n# Table structure for 'Towns'\n#\n\n"
      "CREATE TABLE Towns (\n"
      "\tName String(24,'ASCII') NOT NULL\n"
      ");\n\n"
      "#\n# Dumping data for table 'Towns'\n#\n\n"
      "INSERT INTO Towns (Name) VALUES ('Cork');\n"
      "\n"
      "#\n# Table structure for 'People'\n#\n\n"
      "CREATE TABLE People (\n"
      "\tName String(30,'German'),\n"
      "\tAge Long NOT NULL INDEXED,\n"
      "\tCode Long NOT NULL UNIQUE INDEXED,\n"
      "\tTown ObjectPtr REFERENCES Towns ON DELETE CASCADE NOT NULL INDEXED,\n"
      "\tTwice Long METHOD(Age * 2) NOT NULL,\n"
      "\tNote Text(2048,'ASCII') NOT NULL COMPRESSED\n"
      ");\n\n"
      "#\n# Dumping data for table 'People'\n#\n\n"
      "INSERT INTO People (Name, Age, Code, Town, Twice, Note) VALUES ('O\\'Brien', 42, 100, 1, 84, "
      "'likes \"tea\"');\n"
      "INSERT INTO People (Name, Age, Code, Town, Twice, Note) VALUES (NULL, 7, 101, 1, 14, NULL);\n"
      "INSERT INTO People (Name, Age, Code, Town, Twice, Note) VALUES ('C:\\\\dir\\\\', 19, 102, 1, 38, "
      "'ends in a backslash\\\\');\n"
      "\n"
      "#\n# Table structure for 'Loose'\n#\n\n"
      "CREATE TABLE Loose (\n"
      "\tNowhere ObjectPtr NOT NULL INDEXED\n"
      ");\n\n"
      "#\n# Dumping data for table 'Loose'\n#\n\n"
      "\n"
      "#\n# Table structure for 'Empty'\n#\n\n"
      "CREATE TABLE Empty (\n"
      ");\n\n";
  EXPECT_EQ(ReadText(path), expected);
}

TEST(DumpSqlTest, OtherKindsWriteNothingAndAClosedDatabaseIsRefused) {
  ObjectEnv env;
  MakeFixture(env.Db());
  const std::string path = env.Dir().File("none.sql");
  env.Db()->Dump(path.c_str(), 3);
  // An unknown kind must return without an error and without leaving even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Never opened, so the dump has to fail before it creates the output file, which the last check
  // confirms.
  ENT_DataBase closed;
  EXPECT_EQ(ErrorCodeOf([&] { closed.Dump(path.c_str(), ENT_DUMP_SQL); }), KNL_ERR_DB_NOT_OPENED);
  EXPECT_FALSE(std::filesystem::exists(path));
}
