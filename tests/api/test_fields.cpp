// Field wrappers of every type: values written through the typed wrappers
// come back after the database is closed and opened again; packing of dates
// and times, the sign of Medium values, length cuts, NULLs, pictures through
// bitmaps, the factory, and what an unbound wrapper answers.
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/base/language.h"
#include "tests/api/api_fixture.h"
#include "tests/support/dib.h"

namespace apitest {
namespace {

// Casts a wrapper to the class a case expects. A mismatch is recorded as a failure under the
// field's name and null comes back; the check is an EXPECT because ASSERT cannot be used in a
// function that returns a value. The field must not be null, since the failure message reads its
// name.
template <class T>
T* As(HDK_Field* field) {
  auto* typed = dynamic_cast<T*>(field);
  EXPECT_NE(typed, nullptr) << field->GetName();
  return typed;
}

// One row of the type table. The check runs twice, first on the wrapper that was declared and
// later on a different one found after the reopen, so it must work from its argument alone and
// keep no pointer of its own.
struct FieldCase {
  // Must equal the name given to the constructor in declare, because the second pass looks the
  // stored field up by it.
  const char* name;
  // The constructors take no table, so this has to run while the table meant to own the field is
  // the current one.
  std::function<HDK_Field*()> declare;
  std::function<void(HDK_Field*)> set;
  std::function<void(HDK_Field*)> check;
};

// The table is built on first use and its order is fixed from then on. That matters because
// wrappers are paired with cases by index. Values sit near the limits of their types, such as
// 65000 for UShort, or beyond the declared length: String is declared with 5 characters, is given
// "abcdefgh" and must answer "abcde". A new case needs a name no other case uses, as all fields
// share one table.
const std::vector<FieldCase>& Cases() {
  static const std::vector<FieldCase> cases = {
      {"Boolean", [] { return new HDK_Boolean("Boolean", 0); },
       [](HDK_Field* f) { As<HDK_Boolean>(f)->SetValue(1); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Boolean>(f)->GetValue(), 1u); }},
      {"Byte", [] { return new HDK_Byte("Byte", 0); }, [](HDK_Field* f) { As<HDK_Byte>(f)->SetValue(250); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Byte>(f)->GetValue(), 250u); }},
      {"Short", [] { return new HDK_Short("Short", KNL_FIELD_INDEXED); },
       [](HDK_Field* f) { As<HDK_Short>(f)->SetValue(-32000); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Short>(f)->GetValue(), -32000); }},
      {"UShort", [] { return new HDK_UShort("UShort", 0); }, [](HDK_Field* f) { As<HDK_UShort>(f)->SetValue(65000); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_UShort>(f)->GetValue(), 65000u); }},
      {"Long", [] { return new HDK_Long("Long", KNL_FIELD_UNIQUE); },
       [](HDK_Field* f) { As<HDK_Long>(f)->SetValue(-2000000000); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Long>(f)->GetValue(), -2000000000); }},
      {"ULong", [] { return new HDK_ULong("ULong", 0); }, [](HDK_Field* f) { As<HDK_ULong>(f)->SetValue(4000000000u); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_ULong>(f)->GetValue(), 4000000000u); }},
      {"Float", [] { return new HDK_Float("Float", 0); }, [](HDK_Field* f) { As<HDK_Float>(f)->SetValue(1.5f); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Float>(f)->GetValue(), 1.5f); }},
      {"Double", [] { return new HDK_Double("Double", 0); }, [](HDK_Field* f) { As<HDK_Double>(f)->SetValue(-2.25e100); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Double>(f)->GetValue(), -2.25e100); }},
      {"Medium", [] { return new HDK_Medium("Medium", 0); }, [](HDK_Field* f) { As<HDK_Medium>(f)->SetValue(-8000000); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_Medium>(f)->GetValue(), -8000000); }},
      {"UMedium", [] { return new HDK_UMedium("UMedium", 0); },
       [](HDK_Field* f) { As<HDK_UMedium>(f)->SetValue(16000000u); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_UMedium>(f)->GetValue(), 16000000u); }},
      {"LLong", [] { return new HDK_LLong("LLong", 0); },
       [](HDK_Field* f) { As<HDK_LLong>(f)->SetValue(-(int64_t{1} << 60)); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_LLong>(f)->GetValue(), -(int64_t{1} << 60)); }},
      {"ULLong", [] { return new HDK_ULLong("ULLong", 0); },
       [](HDK_Field* f) { As<HDK_ULLong>(f)->SetValue(~uint64_t{0} - 5); },
       [](HDK_Field* f) { EXPECT_EQ(As<HDK_ULLong>(f)->GetValue(), ~uint64_t{0} - 5); }},
      {"Date", [] { return new HDK_Date("Date", 0); }, [](HDK_Field* f) { As<HDK_Date>(f)->SetValue(2004, 2, 29); },
       [](HDK_Field* f) {
         // The parts are compared as one vector, so a failure prints year, month and day together.
         // The value is a leap day, which exists in 2004 but not in the years beside it.
         uint32_t y, m, d;
         As<HDK_Date>(f)->GetValue(&y, &m, &d);
         EXPECT_EQ(std::vector<uint32_t>({y, m, d}), std::vector<uint32_t>({2004, 2, 29}));
       }},
      {"Time", [] { return new HDK_Time("Time", 0); }, [](HDK_Field* f) { As<HDK_Time>(f)->SetValue(23, 59, 58); },
       [](HDK_Field* f) {
         uint32_t h, m, s;
         As<HDK_Time>(f)->GetValue(&h, &m, &s);
         EXPECT_EQ(std::vector<uint32_t>({h, m, s}), std::vector<uint32_t>({23, 59, 58}));
       }},
      {"DateTime", [] { return new HDK_DateTime("DateTime", 0); },
       [](HDK_Field* f) {
         // Date and time are set by separate calls on one field, so the second call must leave the
         // part written by the first alone.
         As<HDK_DateTime>(f)->SetDate(1999, 12, 31);
         As<HDK_DateTime>(f)->SetTime(7, 8, 9);
       },
       [](HDK_Field* f) {
         uint32_t a, b, c, h, m, s;
         As<HDK_DateTime>(f)->GetDate(&a, &b, &c);
         As<HDK_DateTime>(f)->GetTime(&h, &m, &s);
         EXPECT_EQ(std::vector<uint32_t>({a, b, c, h, m, s}), std::vector<uint32_t>({1999, 12, 31, 7, 8, 9}));
       }},
      {"String", [] { return new HDK_String("String", 5, "", KNL_FIELD_INDEXED); },
       [](HDK_Field* f) { As<HDK_String>(f)->SetValue("abcdefgh"); },
       [](HDK_Field* f) { EXPECT_STREQ(As<HDK_String>(f)->GetValue(), "abcde"); }},
      {"VarChar", [] { return new HDK_VarChar("VarChar", 300, "", 0); },
       [](HDK_Field* f) { As<HDK_VarChar>(f)->SetValue(std::string(280, 'v').c_str()); },
       [](HDK_Field* f) { EXPECT_EQ(std::string(As<HDK_VarChar>(f)->GetValue()), std::string(280, 'v')); }},
      {"FixedBinary", [] { return new HDK_FixedBinary("FixedBinary", 4, 0); },
       [](HDK_Field* f) { As<HDK_FixedBinary>(f)->SetData("0123456789", 10); },
       [](HDK_Field* f) {
         // Ten bytes were offered to a field of four, so only "0123" is kept. The zeroed buffer
         // supplies the terminator that the string comparison needs, as GetData reports four bytes
         // and no more.
         char out[16] = {};
         EXPECT_EQ(As<HDK_FixedBinary>(f)->GetData(out, sizeof out), 4u);
         EXPECT_STREQ(out, "0123");
         EXPECT_EQ(As<HDK_FixedBinary>(f)->GetDataSize(), 4u);
       }},
      {"VarBinary", [] { return new HDK_VarBinary("VarBinary", 8, 0); },
       [](HDK_Field* f) { As<HDK_VarBinary>(f)->SetData("\x01\x00\x02", 3); },
       [](HDK_Field* f) {
         // The middle byte is zero, so the count of 3 shows that the length is kept with the value
         // and not found by looking for a terminator.
         uint8_t out[8] = {};
         EXPECT_EQ(As<HDK_VarBinary>(f)->GetData(out, sizeof out), 3u);
         EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>({1, 0, 2}));
       }},
      {"BLOB", [] { return new HDK_BLOB("BLOB", 256); },
       [](HDK_Field* f) {
         // 3000 bytes are far more than the declared segment size of 256, so the value cannot fit
         // in one segment.
         std::vector<uint8_t> bytes(3000);
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
         As<HDK_BLOB>(f)->WriteData(bytes.data(), 3000, 0);
       },
       [](HDK_Field* f) {
         // Inside a lambda an ASSERT leaves only the lambda, so a wrong size here does not stop
         // the cases that follow.
         ASSERT_EQ(As<HDK_BLOB>(f)->GetDataSize(), 3000u);
         uint8_t out[4];
         // Reading starts at offset 1000, so out[1] is byte 1001 of the value: 1001 * 7 = 7007,
         // which is 95 when cut to eight bits.
         EXPECT_EQ(As<HDK_BLOB>(f)->ReadData(out, 4, 1000), 4u);
         EXPECT_EQ(out[1], static_cast<uint8_t>(1001 * 7));
       }},
      {"Text", [] { return new HDK_Text("Text", 512, KNL_FIELD_WORDS); },
       [](HDK_Field* f) { f->SetString("the quick brown fox"); },
       [](HDK_Field* f) {
         // The string returned belongs to the caller, as does the record set from FindLike below;
         // both are deleted here.
         KNL_String* text = f->GetString();
         ASSERT_NE(text, nullptr);
         EXPECT_STREQ(text->c_str(), "the quick brown fox");
         delete text;
         // The search runs over stored records, so the check only holds once AddRecord has been
         // called. The table has one record, hence a count of 1.
         KNL_BitSet* found = As<HDK_Text>(f)->FindLike("brown", 0);
         ASSERT_NE(found, nullptr);
         EXPECT_EQ(found->Count(), 1u);
         delete found;
       }},
  };
  return cases;
}

class Fields : public ApiTest {};

// Each value is written through its declared wrapper, checked at once, then checked again through
// wrappers that a second database object makes from the files alone. A failure in the first loop
// points at setting or getting, one only in the second at storing or at the wrapper chosen for the
// type.
TEST_F(Fields, EveryTypeKeepsItsValueAcrossAReopen) {
  std::vector<HDK_Field*> wrappers;
  HDK_BaseObject* table = nullptr;
  HDK_DataBase* db = CreateWith("types", [&] {
    // The table comes before its fields because each field attaches to the table made last.
    table = new HDK_BaseObject("AllTypes");
    for (const FieldCase& c : Cases()) wrappers.push_back(c.declare());
  });
  // The record is blanked before the setters fill it, and AddRecord then stores what they left.
  table->SetBlank();
  for (size_t i = 0; i < Cases().size(); ++i) Cases()[i].set(wrappers[i]);
  const uint32_t recID = table->AddRecord();
  ASSERT_NE(recID, 0u);
  for (size_t i = 0; i < Cases().size(); ++i) {
    // Names the case in any failure reported from inside its lambda.
    SCOPED_TRACE(Cases()[i].name);
    Cases()[i].check(wrappers[i]);
  }
  db->Close();
  // A new object finds the table and wraps every stored field by type.
  delete db;
  db = new HDK_DataBase;
  db->Open(Path("types").c_str());
  // Deleting the first object destroyed its wrappers, so the pointers in the vector are dead from
  // here on. Only the record number and the case table carry over.
  table = db->FindBaseObject("AllTypes");
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(table->GoToRecord(recID));
  for (const FieldCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    HDK_Field* field = table->GetField(c.name);
    ASSERT_NE(field, nullptr);
    c.check(field);
  }
  // Nothing was declared on the new object, so the flag, the length and the segment size can only
  // have come from the stored structure.
  EXPECT_TRUE(table->GetField("Long")->GetFlag(KNL_FIELD_UNIQUE));
  EXPECT_EQ(As<HDK_String>(table->GetField("String"))->GetLength(), 5u);
  EXPECT_EQ(As<HDK_BLOB>(table->GetField("BLOB"))->GetSegmentSize(), 256u);
  delete db;
}

// A date is year, four bits of month and five bits of day; a time is hour, six bits of minute and
// six bits of second. Parts too large for their bits are masked and do not spill into the next
// part: month 16 is binary 10000, so its low four bits are 0 and the year stays 2004.
TEST_F(Fields, DatesAndTimesArePackedInTheirBitFields) {
  EXPECT_EQ(HDK_PackDate(2004, 2, 29), (2004u << 9) | (2u << 5) | 29u);
  EXPECT_EQ(HDK_PackDate(2004, 16, 1), HDK_PackDate(2004, 0, 1));  // four bits of month
  EXPECT_EQ(HDK_PackTime(23, 59, 59), (23u << 12) | (59u << 6) | 59u);
  EXPECT_EQ(HDK_PackTime(1, 64, 0), HDK_PackTime(1, 0, 0));  // six bits of minute

  HDK_Date* date = nullptr;
  HDK_DateTime* stamp = nullptr;
  HDK_DataBase* db = CreateWith("dates", [&] {
    new HDK_BaseObject("T");
    date = new HDK_Date("D", 0);
    stamp = new HDK_DateTime("DT", 0);
  });
  // The same masking must happen through the wrapper: month 16 is accepted without an error and
  // reads back as 0.
  date->SetValue(2004, 16, 3);
  uint32_t y, m, d;
  date->GetValue(&y, &m, &d);
  EXPECT_EQ(m, 0u);
  // The buffer is copied and not read through a cast pointer, as its alignment is not known here.
  uint32_t raw = 0;
  std::memcpy(&raw, date->GetValuePtr(false), 4);
  EXPECT_EQ(raw, HDK_PackDate(2004, 0, 3));

  // The time word comes first in the buffer, the date word after it; each
  // setter keeps the other word.
  stamp->SetTime(10, 20, 30);
  // The date is set last, so an unchanged time word below shows that SetDate wrote only its own
  // half.
  stamp->SetDate(2020, 5, 6);
  uint32_t words[2];
  std::memcpy(words, stamp->GetValuePtr(false), 8);
  EXPECT_EQ(words[0], HDK_PackTime(10, 20, 30));
  EXPECT_EQ(words[1], HDK_PackDate(2020, 5, 6));
  delete db;
}

TEST_F(Fields, MediumExtendsTheSignOfItsThirdByte) {
  HDK_Medium* medium = nullptr;
  HDK_UMedium* umedium = nullptr;
  HDK_DataBase* db = CreateWith("medium", [&] {
    new HDK_BaseObject("T");
    medium = new HDK_Medium("M", 0);
    umedium = new HDK_UMedium("U", 0);
  });
  // In three little-endian bytes -2 is FE FF FF. Reading must fill the missing top byte from the
  // highest bit of the third one, otherwise the answer would be 16777214.
  medium->SetValue(-2);
  const auto* bytes = static_cast<const uint8_t*>(medium->GetValuePtr(false));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), std::vector<uint8_t>({0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(medium->GetValue(), -2);
  // The same three bytes without sign extension: 0xFFFFFFFE loses its top byte and reads as
  // 0xFFFFFE, or 16777214.
  umedium->SetValue(static_cast<uint32_t>(-2));
  EXPECT_EQ(umedium->GetValue(), (1u << 24) - 2);
  // The largest positive value: the top bit of the third byte is still clear, so nothing is
  // extended.
  medium->SetValue(0x7FFFFF);
  EXPECT_EQ(medium->GetValue(), 0x7FFFFF);
  medium->SetValue(0x800000);  // beyond three bytes: it wraps to the lowest value
  EXPECT_EQ(medium->GetValue(), -0x800000);
  delete db;
}

// Two records carry opposite patterns, number null with text set and then the reverse, so a null
// mark kept for the wrong field or record would show.
TEST_F(Fields, NullsAreKeptForNullableFields) {
  HDK_Long* number = nullptr;
  HDK_String* text = nullptr;
  HDK_BaseObject* table = nullptr;
  HDK_DataBase* db = CreateWith("nulls", [&] {
    table = new HDK_BaseObject("T");
    number = new HDK_Long("N", KNL_FIELD_NULLABLE);
    text = new HDK_String("S", 10, "", KNL_FIELD_NULLABLE);
  });
  table->SetBlank();
  number->SetNull();
  text->SetValue("x");
  const uint32_t first = table->AddRecord();
  table->SetBlank();
  number->SetValue(5);
  // The flag setter is the second way to make a value null and must store the same thing as
  // SetNull.
  text->SetNullFlag(true);
  const uint32_t second = table->AddRecord();
  db->Close();
  // The same object is opened again, so the declared wrappers bind anew and their pointers remain
  // usable.
  db->Open(Path("nulls").c_str());
  ASSERT_TRUE(table->GoToRecord(first));
  EXPECT_TRUE(number->IsNull());
  EXPECT_FALSE(text->IsNull());
  ASSERT_TRUE(table->GoToRecord(second));
  EXPECT_FALSE(number->IsNull());
  EXPECT_TRUE(text->IsNull());
  // The set is indexed by record number and is the caller's to delete.
  KNL_BitSet* nulls = number->FindNulls();
  ASSERT_NE(nulls, nullptr);
  EXPECT_TRUE(nulls->IsIncluded(first));
  EXPECT_FALSE(nulls->IsIncluded(second));
  delete nulls;
  delete db;
}

TEST_F(Fields, PicturesTravelAsBitmaps) {
  HDK_Picture* picture = nullptr;
  HDK_BaseObject* table = nullptr;
  HDK_DataBase* db = CreateWith("pictures", [&] {
    table = new HDK_BaseObject("T");
    picture = new HDK_Picture("P", 4096, 0);
  });
  dibtest::DibLayout layout;
  layout.width = 16;
  layout.height = 8;
  // Red depends on x and green on y, so swapped axes or a flipped image would give other colours.
  // The largest parts, 15 * 16 = 240 and 7 * 32 = 224, still fit a byte.
  layout.pixel = [](int x, int y) { return dibtest::Packed({x * 16, y * 32, 128}); };
  dibtest::Block bitmap = dibtest::MakeDib(layout);
  table->SetBlank();
  ASSERT_TRUE(picture->SetPictureHandle(bitmap.get(), 90));
  const uint32_t recID = table->AddRecord();
  // A bitmap that is refused is passed on as a false answer.
  dibtest::DibLayout bad = layout;
  // Seven bits per pixel is no bitmap format. The refusals are tried after AddRecord, so they take
  // no part in what the record already holds.
  bad.bits = 7;
  dibtest::Block refused = dibtest::MakeDib(bad);
  EXPECT_FALSE(picture->SetPictureHandle(refused.get(), 90));
  EXPECT_FALSE(picture->SetPictureHandle(nullptr, 90));

  db->Close();
  EXPECT_EQ(picture->GetPictureHandle(), nullptr);  // unbound
  db->Open(Path("pictures").c_str());
  ASSERT_TRUE(table->GoToRecord(recID));
  dibtest::Block back(picture->GetPictureHandle());
  ASSERT_TRUE(back);
  const uint8_t* header = back.bytes();
  // In a bitmap header the width is at offset 4 and the height at offset 8, both little-endian.
  EXPECT_EQ(GetLE32(header + 4), 16u);
  EXPECT_EQ(GetLE32(header + 8), 8u);
  // Pixel (3, 2) was written as 3 * 16 = 48, 2 * 32 = 64 and 128. It is compared within a distance
  // of 24, not exactly, so small colour changes on the way are accepted.
  EXPECT_LE(dibtest::Distance(dibtest::PixelOf(back, 3, 2), {48, 64, 128}), 24);
  uint16_t kind = 0;
  uint32_t length = 0;
  // The bytes come in an array that the caller frees with delete[].
  uint8_t* data = picture->GetPictureData(&kind, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(kind, 20u);
  EXPECT_GT(length, 10u);
  delete[] data;
  delete db;
}

// The database is never created on disk: the factory needs only a current table, to which each
// field it makes is attached.
TEST_F(Fields, TheFactoryMakesOneClassPerTypeCode) {
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject("T");
  // The ID type code has no class of its own; it gives a ULong wrapper that also reports the ULong
  // type.
  HDK_Field* id = HDK_MakeField("ID", KNL_TYPE_ID);
  ASSERT_NE(dynamic_cast<HDK_ULong*>(id), nullptr);
  EXPECT_EQ(id->GetType(), KNL_TYPE_ULONG);
  // Codes without a field class answer null and must add nothing to the table, which the count at
  // the end confirms.
  for (uint8_t type : {0, 1, 11, 16, 18, 20, 29, 31, 255}) EXPECT_EQ(HDK_MakeField("X", type), nullptr) << int(type);
  auto* text = dynamic_cast<HDK_String*>(HDK_MakeField("S", KNL_TYPE_STRING));
  ASSERT_NE(text, nullptr);
  // The factory takes no length, so each type gets a default: 20 for String, 504 for VarChar and a
  // segment of 10240 for BLOB.
  EXPECT_EQ(text->GetLength(), 20u);
  EXPECT_EQ(text->GetLanguage(), KNL_Language::Get(""));
  EXPECT_EQ(dynamic_cast<HDK_VarChar*>(HDK_MakeField("V", KNL_TYPE_VARCHAR))->GetLength(), 504u);
  EXPECT_EQ(dynamic_cast<HDK_BLOB*>(HDK_MakeField("B", KNL_TYPE_BLOB))->GetSegmentSize(), 10240u);
  EXPECT_EQ(table->GetFields().Count(), 5u);  // RecID and the four made
  delete db;
}

// Without a stored field behind it a wrapper answers from its declaration: name, flags and formula
// can be read and changed, while the value has size 0 and no address.
TEST_F(Fields, AnUnboundWrapperKeepsItsDeclaration) {
  auto* db = new HDK_DataBase;
  auto* table = new HDK_BaseObject("T");
  const std::string longName(100, 'n');
  auto* number = new HDK_Long(longName.c_str(), KNL_FIELD_INDEXED);
  EXPECT_STREQ(number->GetName(), longName.c_str());  // not cut
  EXPECT_FALSE(number->IsNull());
  EXPECT_EQ(number->GetValueSize(), 0u);
  EXPECT_EQ(number->GetValuePtr(true), nullptr);
  EXPECT_TRUE(number->GetFlag(KNL_FIELD_INDEXED));
  number->SetFlag(KNL_FIELD_NULLABLE);
  number->ClearFlag(KNL_FIELD_INDEXED);
  EXPECT_EQ(number->GetFlags(), KNL_FIELD_NULLABLE);
  number->ChangeMethod("1+1");
  EXPECT_STREQ(number->GetMethod(), "1+1");
  auto* text = new HDK_Text("Words", 1024, 0x0021);
  // Of the bits in 0x0021 only the words flag is read back, so flags passed to a Text constructor
  // are not all kept.
  EXPECT_EQ(text->GetFlags(), KNL_FIELD_WORDS);
  EXPECT_STREQ(text->GetLanguage()->GetName().c_str(), "ASCII");
  // Declared names are unique in any case.
  EXPECT_EQ(ErrorCodeOf([&] { text->SetName("WORDS"); }), 0);
  // The long name already belongs to the number field of this table. Taking its own name in
  // capitals was allowed just before, as a field does not clash with itself.
  EXPECT_EQ(ErrorCodeOf([&] { text->SetName(longName.c_str()); }), KNL_ERR_NAME_NOT_UNIQUE);
  EXPECT_EQ(table->GetField("words"), text);
  delete db;
}

TEST_F(Fields, AFormulaThatDoesNotCompileKeepsTheOldOne) {
  HDK_BaseObject* table = nullptr;
  HDK_DataBase* db = CreateWith("formula", [&] {
    table = new HDK_BaseObject("T");
    new HDK_Long("A", 0);
  });
  // The field is added to a database that is already open, and its value is computed from A of the
  // current record: 21 * 2 = 42.
  HDK_Long* twice = table->CreateLongField("Twice", "A*2");
  ASSERT_NE(twice, nullptr);
  auto* a = dynamic_cast<HDK_Long*>(table->GetField("A"));
  table->SetBlank();
  a->SetValue(21);
  const uint32_t recID = table->AddRecord();
  ASSERT_TRUE(table->GoToRecord(recID));
  EXPECT_EQ(twice->GetValue(), 42);
  // The new formula has to compile before it replaces the old one, so after the error both the
  // text and the computed value are as before.
  EXPECT_NE(ErrorCodeOf([&] { twice->ChangeMethod("A*("); }), 0);
  EXPECT_STREQ(twice->GetMethod(), "A*2");
  EXPECT_EQ(twice->GetValue(), 42);
  twice->ChangeMethod("A*3");
  // The new formula takes effect on the current record without moving to it again: 21 * 3 = 63.
  EXPECT_EQ(twice->GetValue(), 63);
  // A stored field cannot take a formula.
  EXPECT_EQ(ErrorCodeOf([&] { a->ChangeMethod("1"); }), KNL_ERR_NOT_METHOD);
  db->Close();
  db->Open(Path("formula").c_str());
  // The changed formula was stored with the structure, as it is still there after a reopen.
  EXPECT_STREQ(table->GetField("Twice")->GetMethod(), "A*3");
  delete db;
}

}  // namespace
}  // namespace apitest
