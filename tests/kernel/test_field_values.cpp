// Field values: stored bytes in both byte orders, text forms of every type,
// the conversion between fields, NULL files, old values, column conversion,
// diagnosis, encryption keys, renumbering and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/index/index.h"
#include "tests/support/field_fixture.h"

using namespace fieldtest;

namespace {

// A text source of the string family's types for conversions: its value
// buffer holds the text.
class TextSource : public KNL_BaseField {
 public:
  explicit TextSource(const char* text, uint8_t type = KNL_TYPE_STRING) : KNL_BaseField("T", type, 0) {
    value_ = reinterpret_cast<uint8_t*>(buffer_);
    Set(text);
  }
  void Set(const char* text) {
    std::memset(buffer_, 0, sizeof buffer_);
    std::strncpy(buffer_, text, sizeof buffer_ - 1);
    null_ = false;
  }
  uint32_t GetValueSize() override { return sizeof buffer_; }
  uint32_t GetMaxStringLength() override { return sizeof buffer_ - 1; }
  const KNL_KeyByteInfo& GetKeyByteInfo() override {
    static const KNL_KeyByteInfo info{nullptr, 0};
    return info;
  }
  int32_t CompareWithCurrent(const void*) override { return 0; }
  int32_t Compare(const void*, const void*) override { return 0; }
  uint32_t ReadRecord(uint32_t, void*) override { return 0; }
  void WriteRecord(uint32_t) override {}

 private:
  char buffer_[64];
};

// A field of the type, the record pointer included (the factory makes none).
KNL_BaseField* MakeField(uint8_t type, const char* name = "F") {
  if (type == KNL_TYPE_TABLEPTR) return new BF_TablePTR(name, nullptr);
  if (type == KNL_TYPE_STRING || type == KNL_TYPE_FIXEDBINARY) return new TextSource("", type);
  return KNL_BaseField::CreateFieldByType(name, type);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---------------------------------------------------------------- stored bytes

struct StoredCase {
  uint8_t type;
  const char* text;
  const char* little;
  const char* big;
};

const StoredCase kStored[] = {
    {KNL_TYPE_LONG, "-1", "FF FF FF FF", "FF FF FF FF"},
    {KNL_TYPE_SHORT, "258", "02 01", "01 02"},
    {KNL_TYPE_USHORT, "43981", "CD AB", "AB CD"},
    {KNL_TYPE_MEDIUM, "-2", "FE FF FF", "FE FF FF"},
    {KNL_TYPE_UMEDIUM, "8388608", "00 00 80", "00 00 80"},
    {KNL_TYPE_BYTE, "200", "C8", "C8"},
    {KNL_TYPE_BOOLEAN, "true", "01", "01"},
    {KNL_TYPE_ULONG, "16909060", "04 03 02 01", "01 02 03 04"},
    {KNL_TYPE_FLOAT, "1", "00 00 80 3F", "3F 80 00 00"},
    {KNL_TYPE_DOUBLE, "1", "00 00 00 00 00 00 F0 3F", "3F F0 00 00 00 00 00 00"},
    {KNL_TYPE_LLONG, "72623859790382856", "08 07 06 05 04 03 02 01", "01 02 03 04 05 06 07 08"},
    {KNL_TYPE_ULLONG, "18446744073709551614", "FE FF FF FF FF FF FF FF", "FF FF FF FF FF FF FF FE"},
    {KNL_TYPE_DATE, "01/05/2024", "25 D0 0F 00", "00 0F D0 25"},
    {KNL_TYPE_TIME, "13:05:09", "49 D1 00 00", "00 00 D1 49"},
    // A DateTime is one 64-bit number on a big-endian database: date x 2^32 + time.
    {KNL_TYPE_DATETIME, "01/05/2024 13:05:09", "49 D1 00 00 25 D0 0F 00", "00 0F D0 25 00 00 D1 49"},
    {KNL_TYPE_TABLEPTR, "16909060", "04 03 02 01", "01 02 03 04"},
};

TEST(FieldStorageTest, StoredBytesInBothByteOrders) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    for (const StoredCase& c : kStored) h.Adopt(MakeField(c.type));
    h.AddRecord([&] {
      for (size_t i = 0; i < std::size(kStored); ++i) h.Field(i)->SetString(kStored[i].text);
    });
    for (size_t i = 0; i < std::size(kStored); ++i) {
      const StoredCase& c = kStored[i];
      SCOPED_TRACE(GetTypeName(c.type));
      h.Field(i)->FlushFiles();
      std::vector<uint8_t> bytes =
          h.FileBytes(h.DataBase().GetDataFile(), FileKind(static_cast<uint32_t>(i + 1), KNL_FILE_KIND_DATA));
      EXPECT_EQ(Hex(bytes), order == kBig ? c.big : c.little);
    }
    // Read back after a reopen, from the disk.
    h.Reopen([&](Harness& again) {
      for (const StoredCase& c : kStored) again.Adopt(MakeField(c.type));
    });
    h.Table().GoTo(1);
    for (size_t i = 0; i < std::size(kStored); ++i) {
      KNL_BaseField* field = h.Field(i);
      std::unique_ptr<KNL_BaseField> expected(MakeField(kStored[i].type));
      expected->SetOwner(&h.Owner());
      expected->SetString(kStored[i].text);
      EXPECT_EQ(TextOf(field->GetString()), TextOf(expected->GetString())) << GetTypeName(kStored[i].type);
      EXPECT_FALSE(field->IsDirty());
      EXPECT_EQ(field->GetRecID(), 1u);
    }
  }
}

TEST(FieldStorageTest, APrefetchHintChangesNoValue) {
  Harness h;
  h.Adopt(MakeField(KNL_TYPE_LONG));
  for (const char* text : {"7", "-3", "12"}) h.AddRecord([&] { h.Field(0)->SetString(text); });
  KNL_BaseField* field = h.Field(0);
  // Cached records, RecID 0 and RecIDs past the column are all taken.
  for (uint32_t recID : {0u, 1u, 2u, 3u, 4u, 1000000u}) field->PrefetchRecord(recID);
  const char* expected[] = {"7", "-3", "12"};
  for (uint32_t recID = 1; recID <= 3; ++recID) {
    field->PrefetchRecord(recID % 3 + 1);
    field->ReadRecord(recID, nullptr);
    EXPECT_EQ(TextOf(field->GetString()), expected[recID - 1]);
  }
}

TEST(FieldStorageTest, TheRecIDFieldReadsItsRecIDAndStoresNothing) {
  Harness h;
  auto* id = h.AddAs<F_ID>("RecID", KNL_TYPE_ID);
  auto* amount = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  for (int i = 0; i < 3; ++i) h.AddRecord([&] { amount->SetValue(i); });
  EXPECT_EQ(id->GetDataFile(), nullptr);
  h.Table().GoTo(3);
  EXPECT_EQ(id->GetValue(), 3u);
  EXPECT_FALSE(id->IsNull());
  uint32_t into = 0;
  EXPECT_EQ(id->ReadRecord(2, &into), 4u);
  EXPECT_EQ(into, 2u);
  EXPECT_EQ(id->GetValue(), 3u);
}

// ---------------------------------------------------------------- text forms

struct TextCase {
  uint8_t type;
  const char* in;
  const char* out;
};

const TextCase kTexts[] = {
    {KNL_TYPE_LONG, "-123", "-123"},
    {KNL_TYPE_LONG, " 42abc", "42"},
    {KNL_TYPE_LONG, "abc", "0"},
    {KNL_TYPE_LONG, "99999999999", "2147483647"},
    {KNL_TYPE_BYTE, "300", "44"},
    {KNL_TYPE_SHORT, "70000", "4464"},
    {KNL_TYPE_USHORT, "-1", "65535"},
    {KNL_TYPE_MEDIUM, "-8388609", "8388607"},
    {KNL_TYPE_UMEDIUM, "16777216", "0"},
    {KNL_TYPE_ULONG, "-1", "4294967295"},
    {KNL_TYPE_ULONG, "99999999999", "4294967295"},
    {KNL_TYPE_LLONG, "-9223372036854775808", "-9223372036854775808"},
    {KNL_TYPE_ULLONG, "18446744073709551615", "18446744073709551615"},
    {KNL_TYPE_FLOAT, "0.1", "0.1"},
    {KNL_TYPE_FLOAT, "3.4e39", "INF"},
    {KNL_TYPE_DOUBLE, "0.1", "0.1"},
    {KNL_TYPE_DOUBLE, "-1e400", "-INF"},
    {KNL_TYPE_DOUBLE, "123456789.125", "123456789.125"},
    {KNL_TYPE_BOOLEAN, "TRUE", "1"},
    {KNL_TYPE_BOOLEAN, "true story", "1"},
    {KNL_TYPE_BOOLEAN, "1", "1"},
    {KNL_TYPE_BOOLEAN, "yes", "0"},
    {KNL_TYPE_BOOLEAN, "2", "0"},
    {KNL_TYPE_DATE, "02/29/2024", "02/29/2024"},
    {KNL_TYPE_DATE, "2/3/19", "02/03/2019"},
    {KNL_TYPE_DATE, "02/30/2024", "00/00/0000"},
    {KNL_TYPE_TIME, "23:59:59", "23:59:59"},
    {KNL_TYPE_TIME, "7:5", "07:05:00"},
    {KNL_TYPE_DATETIME, "12/31/1999 23:59:58", "12/31/1999 23:59:58"},
    {KNL_TYPE_ID, "12", "12"},
    {KNL_TYPE_TABLEPTR, "77", "77"},
};

TEST(FieldTextTest, TextRoundTripsOfEveryType) {
  Harness h;
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(std::string(GetTypeName(c.type)) + " '" + c.in + "'");
    std::unique_ptr<KNL_BaseField> field(MakeField(c.type));
    field->SetOwner(&h.Owner());
    field->SetString(c.in);
    EXPECT_FALSE(field->GetNullFlag());
    EXPECT_TRUE(field->IsDirty());
    EXPECT_EQ(TextOf(field->GetString()), c.out);
    char buffer[64];
    char* end = field->GetStringTo(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, end), c.out);
    // The dump form reads back to the same value.
    std::unique_ptr<KNL_BaseField> copy(MakeField(c.type));
    copy->SetOwner(&h.Owner());
    copy->SetFromDumpString(TextOf(field->GetDumpString(0)).c_str());
    EXPECT_EQ(TextOf(copy->GetString()), c.out);
  }
}

TEST(FieldTextTest, LimitsAndNull) {
  BF_LONG field("L", KNL_FIELD_NULLABLE);
  field.SetValue(-123456);
  EXPECT_EQ(TextOf(field.GetString(3)), "-12");
  char small[4];
  EXPECT_EQ(std::string(small, field.GetStringTo(small, sizeof small)), "-12");
  field.SetNull();
  EXPECT_EQ(field.GetString(), nullptr);
  EXPECT_EQ(field.GetDumpString(0), nullptr);
  char buffer[8] = "x";
  EXPECT_EQ(field.GetStringTo(buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "");
  // A field that is not nullable is never NULL.
  BF_LONG plain("P", 0);
  plain.SetNull();
  EXPECT_TRUE(plain.GetNullFlag());
  EXPECT_FALSE(plain.IsNull());
  EXPECT_EQ(TextOf(plain.GetString()), "0");
}

TEST(FieldTextTest, DatesUseTheDatabaseSettings) {
  Harness h;
  h.DataBase().GetDateSettings().order = KNL_DateSettings::kDayMonthYear;
  h.DataBase().GetDateSettings().dateSeparator = '.';
  h.DataBase().GetDateSettings().timeSeparator = '-';
  KNL_BaseField* date = h.Add("D", KNL_TYPE_DATE);
  KNL_BaseField* dateTime = h.Add("DT", KNL_TYPE_DATETIME);
  date->SetString("29.02.2024");
  dateTime->SetString("01.02.2003 04-05-06");
  // Another database's settings are current meanwhile.
  KNL_DateSettings other;
  other.MakeCurrent();
  EXPECT_EQ(TextOf(date->GetString()), "29.02.2024");
  EXPECT_EQ(TextOf(dateTime->GetString()), "01.02.2003 04-05-06");
}

TEST(FieldTextTest, LiteralsOfTheTypes) {
  struct LiteralCase {
    uint8_t type;
    const char* text;
    const char* literal;
    size_t consumed;
  };
  const LiteralCase cases[] = {
      {KNL_TYPE_LONG, " -12 AND", "-12", 4},       {KNL_TYPE_BYTE, "258)", "2", 3},
      {KNL_TYPE_SHORT, "65535", "-1", 5},          {KNL_TYPE_USHORT, "-1", "65535", 2},
      {KNL_TYPE_ULONG, "4294967295x", "4294967295", 10}, {KNL_TYPE_LLONG, "-5000000000", "-5000000000", 11},
      {KNL_TYPE_DOUBLE, "2.5e1,", "25", 5},        {KNL_TYPE_FLOAT, "0.1", "0.1", 3},
      {KNL_TYPE_BOOLEAN, "257", "1", 3},           {KNL_TYPE_DATE, "01/05/2024", "1036325", 0},
      {KNL_TYPE_TIME, "13:05:09", "53577", 0},     {KNL_TYPE_DATETIME, "01/05/2024 13:05:09", "01/05/2024 13:05:09", 0},
      {KNL_TYPE_LONG, "x", "0", 0},
  };
  Harness h;
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(std::string(GetTypeName(c.type)) + " '" + c.text + "'");
    std::unique_ptr<KNL_BaseField> field(MakeField(c.type));
    field->SetOwner(&h.Owner());
    const char* cursor = c.text;
    EXPECT_EQ(TextOf(field->ParseLiteral(cursor)), c.literal);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.consumed);
  }
  F_ID id("RecID");
  const char* cursor = "5";
  EXPECT_EQ(id.ParseLiteral(cursor), nullptr);
}

// ---------------------------------------------------------------- conversion between fields

struct CopyCase {
  uint8_t source;
  const char* value;
  uint8_t target;
  const char* expected;  // "<none>" for NULL
};

const CopyCase kCopies[] = {
    // numbers at their own width and signedness; the target keeps its low bytes
    {KNL_TYPE_MEDIUM, "-2", KNL_TYPE_LONG, "-2"},
    {KNL_TYPE_UMEDIUM, "8388608", KNL_TYPE_LONG, "8388608"},
    {KNL_TYPE_MEDIUM, "-2", KNL_TYPE_ULONG, "4294967294"},
    {KNL_TYPE_SHORT, "-1", KNL_TYPE_USHORT, "65535"},
    {KNL_TYPE_LONG, "70000", KNL_TYPE_SHORT, "4464"},
    {KNL_TYPE_UMEDIUM, "16777215", KNL_TYPE_SHORT, "-1"},
    {KNL_TYPE_ULONG, "4294967295", KNL_TYPE_LLONG, "4294967295"},
    {KNL_TYPE_ULLONG, "4294967297", KNL_TYPE_ULONG, "1"},
    {KNL_TYPE_LLONG, "-1", KNL_TYPE_ULLONG, "18446744073709551615"},
    {KNL_TYPE_BOOLEAN, "TRUE", KNL_TYPE_BYTE, "1"},
    {KNL_TYPE_TABLEPTR, "77", KNL_TYPE_LONG, "77"},
    {KNL_TYPE_ID, "9", KNL_TYPE_LLONG, "9"},
    // reals
    {KNL_TYPE_LLONG, "-1", KNL_TYPE_DOUBLE, "-1"},
    {KNL_TYPE_ULLONG, "18446744073709551615", KNL_TYPE_DOUBLE, "1.8446744073709552E+19"},
    {KNL_TYPE_LONG, "7", KNL_TYPE_FLOAT, "7"},
    {KNL_TYPE_DOUBLE, "2.9", KNL_TYPE_LONG, "2"},
    {KNL_TYPE_DOUBLE, "-2.9", KNL_TYPE_LONG, "-2"},
    {KNL_TYPE_DOUBLE, "NAN", KNL_TYPE_LONG, "0"},
    {KNL_TYPE_FLOAT, "3e9", KNL_TYPE_LONG, "-1294967296"},
    {KNL_TYPE_DOUBLE, "1e300", KNL_TYPE_FLOAT, "INF"},
    {KNL_TYPE_DOUBLE, "1e20", KNL_TYPE_ULLONG, "18446744073709551615"},
    {KNL_TYPE_DOUBLE, "-3.7", KNL_TYPE_ULLONG, "18446744073709551613"},
    {KNL_TYPE_FLOAT, "0.5", KNL_TYPE_DOUBLE, "0.5"},
    // Boolean targets: a number that is not zero is true
    {KNL_TYPE_BYTE, "255", KNL_TYPE_BOOLEAN, "1"},
    {KNL_TYPE_SHORT, "256", KNL_TYPE_BOOLEAN, "1"},
    {KNL_TYPE_DOUBLE, "0.5", KNL_TYPE_BOOLEAN, "0"},
    {KNL_TYPE_DOUBLE, "-1.5", KNL_TYPE_BOOLEAN, "1"},
    // text, by the C library's readers
    {KNL_TYPE_STRING, "12abc", KNL_TYPE_LONG, "12"},
    {KNL_TYPE_STRING, "abc", KNL_TYPE_LONG, "0"},
    {KNL_TYPE_STRING, " -7", KNL_TYPE_SHORT, "-7"},
    {KNL_TYPE_STRING, "300", KNL_TYPE_BYTE, "44"},
    {KNL_TYPE_STRING, "-1", KNL_TYPE_ULONG, "4294967295"},
    {KNL_TYPE_STRING, "99999999999", KNL_TYPE_ULONG, "4294967295"},
    {KNL_TYPE_STRING, "-9999999999", KNL_TYPE_LONG, "-2147483648"},
    {KNL_TYPE_STRING, "0x10", KNL_TYPE_LLONG, "16"},
    {KNL_TYPE_STRING, "010", KNL_TYPE_LLONG, "8"},
    {KNL_TYPE_STRING, "18446744073709551615", KNL_TYPE_ULLONG, "18446744073709551615"},
    {KNL_TYPE_STRING, "2.5e3", KNL_TYPE_DOUBLE, "2500"},
    {KNL_TYPE_STRING, "70000", KNL_TYPE_UMEDIUM, "70000"},
    {KNL_TYPE_STRING, "16777216", KNL_TYPE_UMEDIUM, "0"},
    {KNL_TYPE_STRING, "42", KNL_TYPE_ID, "42"},
    {KNL_TYPE_STRING, "TRUE!", KNL_TYPE_BOOLEAN, "1"},
    {KNL_TYPE_STRING, "1", KNL_TYPE_BOOLEAN, "1"},
    {KNL_TYPE_STRING, "yes", KNL_TYPE_BOOLEAN, "0"},
    {KNL_TYPE_STRING, "2", KNL_TYPE_BOOLEAN, "0"},
    {KNL_TYPE_STRING, "02/29/2024", KNL_TYPE_DATE, "02/29/2024"},
    {KNL_TYPE_STRING, "10:11:12", KNL_TYPE_TIME, "10:11:12"},
    {KNL_TYPE_STRING, "01/02/2003 04:05:06", KNL_TYPE_DATETIME, "01/02/2003 04:05:06"},
    // binary values give nothing but zeros
    {KNL_TYPE_FIXEDBINARY, "ab", KNL_TYPE_LONG, "0"},
    {KNL_TYPE_FIXEDBINARY, "ab", KNL_TYPE_BOOLEAN, "0"},
    {KNL_TYPE_FIXEDBINARY, "ab", KNL_TYPE_DOUBLE, "0"},
    // dates and times into numbers: nothing converts, the value is NULL
    {KNL_TYPE_DATE, "02/29/2024", KNL_TYPE_LONG, "<none>"},
    {KNL_TYPE_TIME, "10:00:00", KNL_TYPE_DOUBLE, "<none>"},
    {KNL_TYPE_DATETIME, "01/02/2003 04:05:06", KNL_TYPE_ULLONG, "<none>"},
    {KNL_TYPE_DATE, "02/29/2024", KNL_TYPE_BOOLEAN, "0"},
    {KNL_TYPE_DATETIME, "01/02/2003 04:05:06", KNL_TYPE_MEDIUM, "0"},
    {KNL_TYPE_TIME, "10:00:00", KNL_TYPE_UMEDIUM, "0"},
    // date targets
    {KNL_TYPE_DATE, "02/29/2024", KNL_TYPE_DATE, "02/29/2024"},
    {KNL_TYPE_DATETIME, "01/02/2003 04:05:06", KNL_TYPE_DATE, "01/02/2003"},
    {KNL_TYPE_DATETIME, "01/02/2003 04:05:06", KNL_TYPE_TIME, "04:05:06"},
    {KNL_TYPE_TIME, "04:05:06", KNL_TYPE_TIME, "04:05:06"},
    {KNL_TYPE_LONG, "5", KNL_TYPE_DATE, "<none>"},
    {KNL_TYPE_LONG, "5", KNL_TYPE_TIME, "<none>"},
    {KNL_TYPE_DATE, "02/29/2024", KNL_TYPE_TIME, "<none>"},
    {KNL_TYPE_DOUBLE, "5", KNL_TYPE_DATETIME, "<none>"},
    // a RecID into a ULong Long gives nothing
    {KNL_TYPE_ID, "9", KNL_TYPE_ULLONG, "<none>"},
    // record pointers: integers widened, anything else its first four bytes
    {KNL_TYPE_BYTE, "200", KNL_TYPE_TABLEPTR, "200"},
    {KNL_TYPE_MEDIUM, "-2", KNL_TYPE_TABLEPTR, "4294967294"},
    {KNL_TYPE_LLONG, "4294967301", KNL_TYPE_TABLEPTR, "5"},
    {KNL_TYPE_FLOAT, "1", KNL_TYPE_TABLEPTR, "1065353216"},
    {KNL_TYPE_DOUBLE, "1", KNL_TYPE_TABLEPTR, "0"},
    {KNL_TYPE_DATE, "02/29/2024", KNL_TYPE_TABLEPTR, "1036381"},
    {KNL_TYPE_STRING, "abcd", KNL_TYPE_TABLEPTR, "1684234849"},
};

TEST(FieldCopyTest, ConversionTable) {
  Harness h;
  for (const CopyCase& c : kCopies) {
    SCOPED_TRACE(std::string(GetTypeName(c.source)) + " '" + c.value + "' -> " + GetTypeName(c.target));
    std::unique_ptr<KNL_BaseField> source(MakeField(c.source, "S"));
    std::unique_ptr<KNL_BaseField> target(MakeField(c.target, "T"));
    source->SetOwner(&h.Owner());
    target->SetOwner(&h.Owner());
    target->SetFlags(KNL_FIELD_NULLABLE, false);
    if (auto* text = dynamic_cast<TextSource*>(source.get())) {
      text->Set(c.value);
    } else {
      source->SetString(c.value);
    }
    target->SetDirty(false);
    target->CopyFrom(source.get());
    EXPECT_TRUE(target->IsDirty());
    EXPECT_EQ(TextOf(target->GetString()), c.expected);
  }
}

TEST(FieldCopyTest, ADateTimeTakesOnlyTheWordOfADateOrATime) {
  Harness h;
  BF_DateTime target("DT", 0);
  BF_DATE date("D", 0);
  BF_TIME time("T", 0);
  for (KNL_BaseField* f : std::initializer_list<KNL_BaseField*>{&target, &date, &time}) f->SetOwner(&h.Owner());
  target.SetString("01/01/2000 10:20:30");
  date.SetString("02/29/2024");
  target.CopyFrom(&date);
  EXPECT_EQ(TextOf(target.GetString()), "02/29/2024 10:20:30");
  time.SetString("08:00:00");
  target.CopyFrom(&time);
  EXPECT_EQ(TextOf(target.GetString()), "02/29/2024 08:00:00");
}

// Every pair of fixed-width types: a NULL source gives a NULL, zeroed target;
// a value never leaves the target's previous value behind.
TEST(FieldCopyTest, EveryPairOfFixedWidthTypes) {
  const uint8_t types[] = {KNL_TYPE_BOOLEAN, KNL_TYPE_BYTE,  KNL_TYPE_SHORT,    KNL_TYPE_USHORT, KNL_TYPE_MEDIUM,
                           KNL_TYPE_UMEDIUM, KNL_TYPE_LONG,  KNL_TYPE_ULONG,    KNL_TYPE_LLONG,  KNL_TYPE_ULLONG,
                           KNL_TYPE_FLOAT,   KNL_TYPE_DOUBLE, KNL_TYPE_DATE,     KNL_TYPE_TIME,   KNL_TYPE_DATETIME,
                           KNL_TYPE_TABLEPTR, KNL_TYPE_ID};
  auto sample = [](uint8_t type) -> const char* {
    switch (type) {
      case KNL_TYPE_DATE: return "03/04/2005";
      case KNL_TYPE_TIME: return "06:07:08";
      case KNL_TYPE_DATETIME: return "03/04/2005 06:07:08";
      case KNL_TYPE_BOOLEAN: return "1";
      default: return "3";
    }
  };
  auto marker = [](uint8_t type) -> const char* {
    switch (type) {
      case KNL_TYPE_DATE: return "12/12/2012";
      case KNL_TYPE_TIME: return "11:11:11";
      case KNL_TYPE_DATETIME: return "12/12/2012 11:11:11";
      case KNL_TYPE_BOOLEAN: return "0";
      default: return "99";
    }
  };
  auto markerB = [](uint8_t type) -> const char* {
    switch (type) {
      case KNL_TYPE_DATE: return "01/01/1999";
      case KNL_TYPE_TIME: return "01:01:01";
      case KNL_TYPE_DATETIME: return "01/01/1999 01:01:01";
      case KNL_TYPE_BOOLEAN: return "1";
      default: return "55";
    }
  };
  Harness h;
  for (uint8_t s : types) {
    for (uint8_t t : types) {
      SCOPED_TRACE(std::string(GetTypeName(s)) + "(" + std::to_string(s) + ") -> " + GetTypeName(t) + "(" +
                   std::to_string(t) + ")");
      std::unique_ptr<KNL_BaseField> source(MakeField(s, "S"));
      std::unique_ptr<KNL_BaseField> target(MakeField(t, "T"));
      source->SetOwner(&h.Owner());
      target->SetOwner(&h.Owner());
      source->SetFlags(KNL_FIELD_NULLABLE, false);
      target->SetFlags(KNL_FIELD_NULLABLE, false);
      source->SetString(sample(s));
      // The result does not depend on what the target held before.
      target->SetString(marker(t));
      target->CopyFrom(source.get());
      const std::string first = TextOf(target->GetString());
      target->SetString(markerB(t));
      target->CopyFrom(source.get());
      const bool partial = t == KNL_TYPE_DATETIME && (s == KNL_TYPE_DATE || s == KNL_TYPE_TIME);
      if (!partial) {
        EXPECT_EQ(TextOf(target->GetString()), first);
      }
      // A NULL source gives a NULL, zeroed target.
      source->SetNull();
      if (!source->IsNull()) continue;  // Boolean and the record pointer are never NULL
      target->SetString(marker(t));
      target->CopyFrom(source.get());
      EXPECT_TRUE(target->GetNullFlag());
      std::vector<uint8_t> raw(target->GetValueSize(), 0xAA);
      target->GetRawValue(raw.data());
      EXPECT_EQ(raw, std::vector<uint8_t>(target->GetValueSize(), 0));
    }
  }
}

// ---------------------------------------------------------------- NULL files and old values

TEST(FieldNullTest, TheNullFileKeepsOneBitPerRecord) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
    h.AddRecord([&] { field->SetValue(1); });
    h.AddRecord([&] { field->SetNull(); });
    h.AddRecord([&] { field->SetValue(3); });
    field->FlushFiles();
    EXPECT_EQ(Hex(h.FileBytes(h.DataBase().GetDataFile(), FileKind(1, KNL_FILE_KIND_NULL))), "02");
    field->SetValue(-5);  // the buffer holds something else before the read
    h.Table().GoTo(2);
    EXPECT_TRUE(field->IsNull());
    EXPECT_EQ(field->GetValue(), 0);
    EXPECT_EQ(Members(field->FindNulls()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(Members(field->FindNotNull()), (std::vector<uint32_t>{1, 3}));
    // Written with NULL clear, the bit is cleared.
    field->SetValue(8);
    field->WriteRecord(2);
    h.Table().GoTo(2);
    EXPECT_FALSE(field->IsNull());
    EXPECT_EQ(field->GetValue(), 8);
    EXPECT_TRUE(Members(field->FindNulls()).empty());
    // A deleted record's bit is cleared.
    field->SetNull();
    field->WriteRecord(3);
    field->DeleteRecord(3);
    EXPECT_TRUE(Members(field->FindNulls()).empty());
  }
}

TEST(FieldNullTest, WithoutANullFileNothingIsNull) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  h.AddRecord([&] { field->SetNull(); });
  h.Table().GoTo(1);
  EXPECT_FALSE(field->IsNull());
  EXPECT_TRUE(Members(field->FindNulls()).empty());
  EXPECT_EQ(Members(field->FindNotNull()), (std::vector<uint32_t>{1}));
}

TEST(FieldOldValueTest, SaveSwapAndRestore) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  h.AddRecord([&] { field->SetValue(10); });
  h.Table().GoTo(1);
  field->AllocOldValue();
  EXPECT_EQ(field->SaveOldValue(), 4u);
  EXPECT_FALSE(field->IsChanged());
  field->SetValue(11);
  EXPECT_TRUE(field->IsChanged());
  field->SwapToOldValue();
  EXPECT_EQ(field->GetValue(), 10);
  field->RestoreNewValue();
  EXPECT_EQ(field->GetValue(), 11);
  // Only the NULL state changes.
  field->SetValue(10);
  field->SaveOldValue();
  field->SetNull();
  EXPECT_TRUE(field->IsChanged());
  field->FreeOldValue();
  EXPECT_FALSE(field->HasOldValue());
}

TEST(FieldOldValueTest, TheStoredValueIsTheOldOne) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    auto* field = h.AddAs<BF_LLong>("Amount", KNL_TYPE_LLONG, KNL_FIELD_NULLABLE);
    auto* flag = h.AddAs<BF_BOOL>("Flag", KNL_TYPE_BOOLEAN);
    h.AddRecord([&] {
      field->SetValue(-300);
      flag->SetValue(true);
    });
    h.AddRecord([&] { field->SetNull(); });
    h.Table().GoTo(1);
    field->SetValue(-300);
    flag->SetValue(true);
    field->LoadOldValue();
    flag->LoadOldValue();
    EXPECT_FALSE(field->IsChanged());
    EXPECT_FALSE(flag->IsChanged());
    field->SetValue(5);
    flag->SetValue(false);
    EXPECT_TRUE(field->IsChanged());
    EXPECT_TRUE(flag->IsChanged());
    field->SwapToOldValue();
    EXPECT_EQ(field->GetValue(), -300);
    field->FreeOldValue();  // puts the new value back first
    EXPECT_EQ(field->GetValue(), 5);
    flag->FreeOldValue();
    // A stored NULL against a value.
    h.Table().GoTo(2);
    field->SetValue(1);
    field->LoadOldValue();
    EXPECT_TRUE(field->IsChanged());
    field->SetNull();
    EXPECT_FALSE(field->IsChanged());
    field->FreeOldValue();
  }
}

TEST(FieldOldValueTest, AnUpdateMovesTheKeys) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  for (int32_t v : {1, 2, 3}) h.AddRecord([&] { field->SetValue(v); });
  h.Table().GoTo(2);
  field->SetValue(30);
  h.Table().Update();
  int32_t two = 2, thirty = 30;
  EXPECT_TRUE(Members(field->FindValue(&two)).empty());
  EXPECT_EQ(Members(field->FindValue(&thirty)), (std::vector<uint32_t>{2}));
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 3u);
}

// ---------------------------------------------------------------- files

TEST(FieldFileTest, PhysicalCountSizesTheColumnAndTheNullFile) {
  Harness h;
  auto* field = h.AddAs<BF_DOUBLE>("X", KNL_TYPE_DOUBLE, KNL_FIELD_NULLABLE);
  auto* flag = h.AddAs<BF_BOOL>("B", KNL_TYPE_BOOLEAN);
  field->SetPhysicalCount(20);
  flag->SetPhysicalCount(20);
  EXPECT_EQ(field->GetDataFile()->GetLength(), 160u);
  EXPECT_EQ(field->GetNullFile()->GetLength(), 3u);
  EXPECT_EQ(flag->GetDataFile()->GetLength(), 3u);
  field->SetPhysicalCount(9);
  flag->SetPhysicalCount(9);
  EXPECT_EQ(field->GetDataFile()->GetLength(), 72u);
  EXPECT_EQ(field->GetNullFile()->GetLength(), 2u);
  EXPECT_EQ(flag->GetDataFile()->GetLength(), 2u);
  field->SetPhysicalCount(0);
  EXPECT_EQ(field->GetDataFile()->GetLength(), 0u);
}

TEST(FieldFileTest, FilesOfTheTableKinds) {
  struct KindCase {
    int32_t tableKind;
    uint32_t dataKind;
    uint32_t nullKind;
  };
  const KindCase cases[] = {
      {KNL_TABLE_KIND_DATA, 3, 10},
      {KNL_TABLE_KIND_DESCRIPTION, 13, 10},
      {KNL_TABLE_KIND_TEMPORARY, 0xFFFD, 0xFFF6},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.tableKind);
    Harness h(kLittle, c.tableKind);
    h.Add("A", KNL_TYPE_LONG);
    KNL_BaseField* field = h.Add("B", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
    EXPECT_EQ(field->GetDataFile()->GetFirstID(), kTableID);
    EXPECT_EQ(field->GetDataFile()->GetSecondID(), FileKind(2, c.dataKind));
    EXPECT_EQ(field->GetNullFile()->GetSecondID(), FileKind(2, c.nullKind));
    EXPECT_EQ(field->GetDataFile()->GetHost(), h.Table().GetRecordFile()->GetHost());
    EXPECT_TRUE(field->GetDataFile()->Exists());
  }
}

TEST(FieldFileTest, RenumberingRenamesEveryFile) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  for (int32_t v : {4, 5}) h.AddRecord([&] { field->SetValue(v); });
  KNL_DataFile* data = h.DataBase().GetDataFile();
  KNL_DataFile* index = h.DataBase().GetIndexFile(true);
  ASSERT_TRUE(field->GetIndex()->Exists());
  field->SetFieldNumber(3);
  EXPECT_EQ(field->GetDataFile()->GetSecondID(), FileKind(3, 3));
  EXPECT_EQ(field->GetNullFile()->GetSecondID(), FileKind(3, 10));
  EXPECT_TRUE(h.FileExists(data, FileKind(3, 3)));
  EXPECT_FALSE(h.FileExists(data, FileKind(1, 3)));
  EXPECT_TRUE(h.FileExists(index, FileKind(3, KNL_INDEX_KIND)));
  EXPECT_FALSE(h.FileExists(index, FileKind(1, KNL_INDEX_KIND)));
  h.Table().GoTo(2);
  EXPECT_EQ(field->GetValue(), 5);
}

TEST(FieldFileTest, RebuildMakesSizedFilesAnIndexAndTheItem) {
  Harness h;
  auto* first = h.AddAs<BF_LONG>("A", KNL_TYPE_LONG);
  for (int32_t v : {1, 2, 3}) h.AddRecord([&] { first->SetValue(v); });
  auto* field = new BF_SHORT("B", KNL_FIELD_INDEXED);
  field->SetOwner(&h.Owner());
  field->AttachToTable(&h.Table(), true, true);
  field->Rebuild();
  EXPECT_EQ(field->GetDataFile()->GetLength(), 6u);
  EXPECT_TRUE(field->GetDataFile()->IsOpen());
  EXPECT_TRUE(field->GetIndex()->Exists());
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 3u);
  EXPECT_NE(field->GetSystemItem(), 0u);
  h.Adopt(field);
  // A temporary owner's field saves nothing.
  h.Owner().id = -4;
  auto* temporary = new BF_SHORT("C", 0);
  temporary->SetOwner(&h.Owner());
  temporary->AttachToTable(&h.Table(), true, true);
  temporary->Rebuild();
  EXPECT_EQ(temporary->GetSystemItem(), 0u);
  EXPECT_TRUE(temporary->IsTemporary());
  h.Adopt(temporary);
}

TEST(FieldFileTest, DeletedFilesLeaveTheContainer) {
  Harness h;
  KNL_BaseField* field = h.Add("A", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  KNL_DataFile* data = h.DataBase().GetDataFile();
  field->DeleteFiles();
  EXPECT_FALSE(h.FileExists(data, FileKind(1, 3)));
  EXPECT_FALSE(h.FileExists(data, FileKind(1, 10)));
  field->CreateFileEntries();
  EXPECT_TRUE(h.FileExists(data, FileKind(1, 3)));
  EXPECT_TRUE(h.FileExists(data, FileKind(1, 10)));
}

// ---------------------------------------------------------------- column conversion

TEST(FieldConvertTest, LongToDoubleKeepsTheNumbersInBothByteOrders) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    auto* old = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
    const std::vector<int32_t> values = {-7, 0, 2147483647, 12};
    for (int32_t v : values) h.AddRecord([&] { old->SetValue(v); });
    KNL_DataFile* data = h.DataBase().GetDataFile();
    BF_DOUBLE converted("Amount", 0);
    converted.AttachToTable(&h.Table(), false, true);
    converted.ConvertFrom(old, true);
    EXPECT_EQ(old->GetDataFile(), nullptr);
    ASSERT_NE(converted.GetDataFile(), nullptr);
    EXPECT_EQ(converted.GetDataFile()->GetSecondID(), FileKind(1, 3));
    EXPECT_FALSE(h.FileExists(data, FileKind(1, KNL_FILE_KIND_CONVERTING)));
    EXPECT_EQ(converted.GetDataFile()->GetLength(), 8u * values.size());
    EXPECT_FALSE(old->GetIndex()->Exists());  // dropped
    for (uint32_t r = 1; r <= values.size(); ++r) {
      converted.ReadRecord(r, nullptr);
      EXPECT_EQ(converted.GetValue(), values[r - 1]) << r;
    }
  }
}

TEST(FieldConvertTest, NewFilesTakeTheKindOfTheirTable) {
  Harness h(kLittle, KNL_TABLE_KIND_DESCRIPTION);
  auto* old = h.AddAs<BF_SHORT>("Code", KNL_TYPE_SHORT);
  h.AddRecord([&] { old->SetValue(3); });
  BF_ULONG converted("Code", 0);
  converted.AttachToTable(&h.Table(), false, true);
  converted.ConvertFrom(old, false);
  EXPECT_EQ(converted.GetDataFile()->GetSecondID(), FileKind(1, 13));
  EXPECT_EQ(converted.GetDataFile()->GetHost(), h.DataBase().GetDescriptionFile());
  converted.ReadRecord(1, nullptr);
  EXPECT_EQ(converted.GetValue(), 3u);
}

TEST(FieldConvertTest, NoRecordTakesThePreviousRecordsValue) {
  Harness h;
  auto* old = h.AddAs<BF_DATE>("When", KNL_TYPE_DATE);
  for (const char* d : {"01/02/2003", "04/05/2006"}) h.AddRecord([&] { old->SetString(d); });
  BF_DateTime converted("When", 0);
  converted.SetOwner(&h.Owner());
  converted.AttachToTable(&h.Table(), false, true);
  converted.SetString("12/12/2012 11:11:11");
  converted.ConvertFrom(old, false);
  converted.ReadRecord(1, nullptr);
  EXPECT_EQ(TextOf(converted.GetString()), "01/02/2003 00:00:00");
  converted.ReadRecord(2, nullptr);
  EXPECT_EQ(TextOf(converted.GetString()), "04/05/2006 00:00:00");
  // Numbers from dates give zeros, not the record before.
  auto* numbers = h.AddAs<BF_LONG>("N", KNL_TYPE_LONG);
  numbers->SetValue(1);
  numbers->WriteRecord(1);
  numbers->WriteRecord(2);
  BF_DATE dates("N", 0);
  dates.AttachToTable(&h.Table(), false, true);
  dates.ConvertFrom(numbers, false);
  for (uint32_t r : {1u, 2u}) {
    dates.ReadRecord(r, nullptr);
    EXPECT_EQ(dates.GetValue(), 0) << r;
  }
}

TEST(FieldConvertTest, BooleanColumnsConvertBitByBit) {
  Harness h;
  auto* numbers = h.AddAs<BF_LONG>("N", KNL_TYPE_LONG);
  for (int32_t v : {0, 5, 0, 1, -1}) h.AddRecord([&] { numbers->SetValue(v); });
  BF_BOOL flags("N", 0);
  flags.AttachToTable(&h.Table(), false, true);
  flags.ConvertFrom(numbers, false);
  EXPECT_EQ(flags.GetDataFile()->GetLength(), 1u);
  std::vector<bool> expected = {false, true, false, true, true};
  for (uint32_t r = 1; r <= 5; ++r) {
    flags.ReadRecord(r, nullptr);
    EXPECT_EQ(flags.GetValue(), expected[r - 1]) << r;
  }
  BF_SHORT back("N", 0);
  back.AttachToTable(&h.Table(), false, true);
  back.ConvertFrom(&flags, false);
  for (uint32_t r = 1; r <= 5; ++r) {
    back.ReadRecord(r, nullptr);
    EXPECT_EQ(back.GetValue(), expected[r - 1] ? 1 : 0) << r;
  }
}

// A pointer field (type 15) of the test: its conversion gives zeroed pointers.
class TestPointer : public BF_TablePTR {
 public:
  explicit TestPointer(const char* name) : BF_TablePTR(name, nullptr) { descriptor_->type = KNL_TYPE_OBJECTPTR; }
};

TEST(FieldConvertTest, AnyColumnBecomesZeroedPointers) {
  Harness h;
  auto* numbers = h.AddAs<BF_LONG>("N", KNL_TYPE_LONG);
  for (int32_t v : {7, 8, 9}) h.AddRecord([&] { numbers->SetValue(v); });
  TestPointer pointers("N");
  pointers.AttachToTable(&h.Table(), false, true);
  pointers.ConvertFrom(numbers, false);
  EXPECT_EQ(pointers.GetDataFile()->GetLength(), 12u);
  for (uint32_t r = 1; r <= 3; ++r) {
    pointers.ReadRecord(r, nullptr);
    EXPECT_EQ(pointers.GetValue(), 0u);
  }
}

TEST(FieldConvertTest, AFailedConversionLeavesTheOldColumn) {
  Harness h;
  auto* old = h.AddAs<BF_LONG>("N", KNL_TYPE_LONG);
  for (int32_t v : {7, 8, 9}) h.AddRecord([&] { old->SetValue(v); });
  old->SetPhysicalCount(2);  // the column lost its last record
  BF_DOUBLE converted("N", 0);
  converted.AttachToTable(&h.Table(), false, true);
  EXPECT_EQ(ErrorCodeOf([&] { converted.ConvertFrom(old, true); }), KNL_ERR_TABLE_CORRUPTED);
  EXPECT_EQ(converted.GetDataFile(), nullptr);
  EXPECT_FALSE(h.FileExists(h.DataBase().GetDataFile(), FileKind(1, KNL_FILE_KIND_CONVERTING)));
  ASSERT_NE(old->GetDataFile(), nullptr);
  old->ReadRecord(2, nullptr);
  EXPECT_EQ(old->GetValue(), 8);
}

// ---------------------------------------------------------------- diagnosis

TEST(FieldDiagnoseTest, ReportTexts) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  auto* flag = h.AddAs<BF_BOOL>("Flag", KNL_TYPE_BOOLEAN);
  KNL_String report;
  EXPECT_TRUE(field->Diagnose(&report, true));
  EXPECT_STREQ(report.c_str(), "-----> Field: \"Amount\" of type Long\nAll right.\n\n");
  for (int i = 0; i < 10; ++i) h.AddRecord([&] { field->SetValue(i); });
  report = "";
  EXPECT_TRUE(field->Diagnose(&report, true));
  EXPECT_TRUE(flag->Diagnose(&report, false));
  field->SetPhysicalCount(9);
  flag->SetPhysicalCount(3);
  report = "";
  EXPECT_FALSE(field->Diagnose(&report, true));
  EXPECT_STREQ(report.c_str(),
               "-----> Field: \"Amount\" of type Long\nProblems found!\n\n"
               "(!) Table has 10 physical records but field has 9\n\n\n");
  report = "";
  EXPECT_FALSE(flag->Diagnose(&report, true));
  EXPECT_STREQ(report.c_str(),
               "-----> Field: \"Flag\" of type Boolean\nProblems found!\n\n"
               "(!) Table has 10 physical records so Bool field must have length = 2 but it is = 1\n\n\n");
  report = "";
  EXPECT_FALSE(field->Diagnose(&report, false));
  EXPECT_TRUE(report.IsEmpty());
}

TEST(FieldDiagnoseTest, AnEmptyTableWithAColumnLeftIsStillSound) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  field->SetPhysicalCount(2);
  KNL_String findings;
  EXPECT_TRUE(field->DiagnoseEmptyTable(&findings, true));
  EXPECT_STREQ(findings.c_str(), "Table is empty but size of field file is 8\n");
  KNL_String report;
  EXPECT_TRUE(field->Diagnose(&report, true));
  EXPECT_STREQ(report.c_str(), "-----> Field: \"Amount\" of type Long\nAll right.\n\n");
}

// ---------------------------------------------------------------- damaged files

TEST(FieldDamageTest, AColumnThatEndsEarlyIsAClearError) {
  Harness h;
  auto* field = h.AddAs<BF_DOUBLE>("X", KNL_TYPE_DOUBLE);
  for (int i = 0; i < 3; ++i) h.AddRecord([&] { field->SetValue(i); });
  h.Rewrite(field->GetDataFile(), [](KNL_FileStream& raw) { raw.SetLength(13); });
  EXPECT_EQ(ErrorCodeOf([&] { field->ReadRecord(3, nullptr); }), KNL_ERR_TABLE_CORRUPTED);
  double into = 0;
  EXPECT_EQ(ErrorCodeOf([&] { field->ReadRecord(2, &into); }), KNL_ERR_TABLE_CORRUPTED);
  EXPECT_EQ(ErrorCodeOf([&] { field->ReadRecord(1, nullptr); }), 0);
  // A column removed behind the field's back.
  h.Rewrite(field->GetDataFile(), [](KNL_FileStream& raw) { raw.SetLength(0); });
  EXPECT_EQ(ErrorCodeOf([&] { field->ReadRecord(1, nullptr); }), KNL_ERR_TABLE_CORRUPTED);
  EXPECT_EQ(ErrorCodeOf([&] { field->LoadOldValue(); }), KNL_ERR_TABLE_CORRUPTED);
}

TEST(FieldDamageTest, ANullFileOfTheWrongSizeReadsOnlyItsBits) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("A", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  for (int i = 0; i < 10; ++i) h.AddRecord([&] { field->SetValue(i); });
  // Longer than the table, every bit set.
  h.Rewrite(field->GetNullFile(), [](KNL_FileStream& raw) {
    std::vector<uint8_t> ones(64, 0xFF);
    raw.WriteAt(0, ones.data(), 64);
  });
  KNL_BitSet* nulls = field->FindNulls();
  EXPECT_EQ(nulls->GetBitCount(), 10u);
  EXPECT_EQ(Members(nulls).size(), 10u);
  // Shorter than the table: the missing bits are clear.
  h.Rewrite(field->GetNullFile(), [](KNL_FileStream& raw) { raw.SetLength(1); });
  EXPECT_EQ(Members(field->FindNulls()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  h.Table().GoTo(10);
  EXPECT_FALSE(field->IsNull());
  EXPECT_EQ(field->GetValue(), 9);
}

TEST(FieldDamageTest, RecordZeroReadsAsNothingAndCannotBeWritten) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("A", KNL_TYPE_LONG, KNL_FIELD_NULLABLE);
  field->SetValue(4);
  EXPECT_EQ(field->ReadRecord(0, nullptr), 0u);
  EXPECT_TRUE(field->IsNull());
  EXPECT_EQ(field->GetValue(), 0);
  EXPECT_EQ(ErrorCodeOf([&] { field->WriteRecord(0); }), KNL_ERR_RECORD_NOT_FOUND);
}

// ---------------------------------------------------------------- encryption keys

std::vector<uint8_t> Plain(int32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(FieldKeyFileTest, TheOwnersKeyEnciphersTheFiles) {
  Harness h;
  h.Owner().UseKey("owner key");
  auto* field = h.AddAs<BF_LONG>("Secret", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  h.AddRecord([&] { field->SetValue(0x11223344); });
  ASSERT_TRUE(field->GetDataFileCipher(KNL_Encryption::kEncrypt));
  EXPECT_TRUE(field->IsKeyValid());
  field->FlushFiles();
  std::vector<uint8_t> stored = h.FileBytes(h.DataBase().GetDataFile(), FileKind(1, 3));
  ASSERT_GE(stored.size(), 4u);
  EXPECT_NE(std::vector<uint8_t>(stored.begin(), stored.begin() + 4), Plain(0x11223344));
  EXPECT_TRUE(field->GetIndex()->GetEncryptor());
  h.Table().GoTo(1);
  EXPECT_EQ(field->GetValue(), 0x11223344);
}

TEST(FieldKeyFileTest, SetEncryptionKeyChecksTheKey) {
  Harness h;
  auto* plain = h.AddAs<BF_LONG>("Plain", KNL_TYPE_LONG);
  KNL_EncryptionKey key("field key", 9);
  // A field that is not encrypted takes no key.
  EXPECT_EQ(ErrorCodeOf([&] { plain->SetEncryptionKey(&key); }), KNL_ERR_WRONG_KEY);
  BF_LONG detached("D", 0);
  EXPECT_EQ(ErrorCodeOf([&] { detached.SetEncryptionKey(&key); }), KNL_ERR_DB_NOT_OPENED);

  auto* secret = h.AddAs<BF_LONG>("Secret", KNL_TYPE_LONG);
  secret->SaveProperties();
  KNL_EncryptionKey empty("", 0);
  secret->ChangeEncryptionKey(nullptr, &key);
  h.AddRecord([&] {
    plain->SetValue(1);
    secret->SetValue(77);
  });
  EXPECT_EQ(h.Store().Get(secret->GetSystemItem(), KNL_PROP_FIELD_ENCRYPTED), "1");
  h.Reopen([](Harness& again) {
    again.Add("Plain", KNL_TYPE_LONG);
    KNL_BaseField* f = again.Add("Secret", KNL_TYPE_LONG);
    f->SetSystemItem(100);
  });
  KNL_BaseField* reopened = h.Field(1);
  ASSERT_EQ(reopened->GetSystemItem(), h.Store().items.begin()->first);
  EXPECT_TRUE(reopened->IsKeyValid());
  EXPECT_EQ(ErrorCodeOf([&] { reopened->SetEncryptionKey(&empty); }), KNL_ERR_WRONG_KEY);
  EXPECT_EQ(ErrorCodeOf([&] { reopened->SetEncryptionKey(nullptr); }), KNL_ERR_WRONG_KEY);
  KNL_EncryptionKey wrong("other key", 9);
  EXPECT_EQ(ErrorCodeOf([&] { reopened->SetEncryptionKey(&wrong); }), KNL_ERR_WRONG_KEY);
  reopened->SetEncryptionKey(&key);
  h.Table().GoTo(1);
  EXPECT_EQ(static_cast<BF_LONG*>(reopened)->GetValue(), 77);
}

TEST(FieldKeyFileTest, ChangingTheKeyReEnciphersDataAndIndex) {
  for (uint32_t order : {kLittle, kBig}) {
    SCOPED_TRACE(OrderName(order));
    Harness h(order);
    h.Owner().UseKey("owner key");
    auto* field = h.AddAs<BF_LONG>("Secret", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
    field->SaveProperties();
    for (int32_t v = 0; v < 300; ++v) h.AddRecord([&] { field->SetValue((v * 7 + 1) % 300); });
    KNL_EncryptionKey owner("owner key", 9);
    KNL_EncryptionKey wrong("wrong", 5);
    KNL_EncryptionKey fresh("fresh key", 9);
    EXPECT_EQ(ErrorCodeOf([&] { field->ChangeEncryptionKey(&wrong, &fresh); }), KNL_ERR_WRONG_KEY);
    field->ChangeEncryptionKey(&owner, &fresh);
    KNL_EncryptionPtr freshDecryptor = MakeCipher(KNL_CIPHER_BLOWFISH, &fresh, KNL_Encryption::kDecrypt);
    EXPECT_TRUE(field->GetDataFileCipher(KNL_Encryption::kDecrypt)->IsEqual(freshDecryptor));
    EXPECT_TRUE(field->GetIndex()->GetDecryptor()->IsEqual(freshDecryptor));
    const uint32_t builds = field->GetIndex()->GetBuildCount();
    int32_t low = 10, high = 19;
    EXPECT_EQ(Members(field->FindRange(&low, true, &high, true)).size(), 10u);
    EXPECT_EQ(field->GetIndex()->GetBuildCount(), builds);  // read, not built again
    h.Table().GoTo(5);
    EXPECT_EQ(field->GetValue(), 29);
    // After a reopen the new key opens both files.
    const uint32_t item = field->GetSystemItem();
    h.Reopen([&](Harness& again) {
      again.Owner().encryptor.Release();
      again.Owner().decryptor.Release();
      KNL_BaseField* f = again.Add("Secret", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
      f->SetSystemItem(item);
    });
    KNL_BaseField* reopened = h.Field(0);
    EXPECT_EQ(ErrorCodeOf([&] { reopened->SetEncryptionKey(&owner); }), KNL_ERR_WRONG_KEY);
    reopened->SetEncryptionKey(&fresh);
    EXPECT_EQ(Members(reopened->FindRange(&low, true, &high, true)).size(), 10u);
    EXPECT_EQ(reopened->GetIndex()->GetBuildCount(), 0u);
    // The enciphered column ends on a whole unit; it is sound.
    KNL_String report;
    EXPECT_TRUE(reopened->Diagnose(&report, true)) << report.c_str();
    h.Table().GoTo(5);
    EXPECT_EQ(static_cast<BF_LONG*>(reopened)->GetValue(), 29);
    // Back to no key.
    reopened->ChangeEncryptionKey(&fresh, nullptr);
    EXPECT_FALSE(reopened->GetDataFileCipher(KNL_Encryption::kEncrypt));
    EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_ENCRYPTED), "0");
    reopened->FlushFiles();
    std::vector<uint8_t> stored = h.FileBytes(h.DataBase().GetDataFile(), FileKind(1, 3));
    int32_t first = 0;
    std::memcpy(&first, stored.data(), 4);
    EXPECT_EQ(order == kBig ? static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(first))) : first, 1);
    EXPECT_EQ(Members(reopened->FindRange(&low, true, &high, true)).size(), 10u);
  }
}

}  // namespace
