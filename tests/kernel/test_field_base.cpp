// The field base: the factory by type code, the flag masks of the classes,
// key bytes, clones sharing one descriptor, flag changes with their index and
// NULL-file upkeep and their properties, the schema properties, the old
// structure stream and method fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernel/fields/fixedfields.h"
#include "kernel/index/index.h"
#include "tests/support/field_fixture.h"

using namespace fieldtest;

namespace {

// ---------------------------------------------------------------- the factory

struct FactoryCase {
  uint8_t code;
  // False means the factory must return a null pointer. The remaining numbers of such a row are
  // then never compared.
  bool made;
  uint32_t valueSize;
  uint32_t maxText;
  uint16_t flags;  // after construction with no flags
};

// Codes 10, 17, 19, 21 and 24 to 26 are the string and BLOB families; 15 (the
// object layer's ObjectPtr) and the record pointer 0 are made elsewhere.
const FactoryCase kFactory[] = {
    {0, false, 0, 0, 0},        {1, false, 0, 0, 0},        {2, true, 1, 5, 0x0101},
    {3, true, 1, 3, 0x0100},    {4, true, 2, 6, 0x0100},    {5, true, 2, 5, 0x0100},
    {6, true, 4, 11, 0x0100},   {7, true, 4, 10, 0x0100},   {8, true, 4, 20, 0x0100},
    {9, true, 8, 50, 0x0100},   {10, true, 21, 20, 0x0100},       {11, false, 0, 0, 0},
    {12, true, 4, 20, 0x0100},  {13, true, 4, 10, 0x0100},  {14, true, 8, 20, 0x0100},
    {15, false, 0, 0, 0},       {16, false, 0, 0, 0},       {17, true, 4, 4294967295, 0x0100},
    {18, false, 0, 0, 0},       {19, true, 4, 4294967295, 0x0100},       {20, false, 0, 0, 0},
    {21, true, 4, 4294967295, 0x0100},       {22, true, 3, 8, 0x0100},   {23, true, 3, 8, 0x0100},
    {24, true, 22, 20, 0x0100},       {25, true, 504, 504, 0x0100},       {26, true, 505, 504, 0x0100},
    {27, true, 8, 20, 0x0100},  {28, true, 8, 20, 0x0100},  {29, false, 0, 0, 0},
    {30, true, 4, 10, 0x0000},  {31, false, 0, 0, 0},
};

// The table holds each code from 0 to 31 once, so a code that gains or loses its class shows up
// here. A wrong null or non-null result ends the whole test, because the checks after it
// dereference the field.
TEST(FieldFactoryTest, EveryTypeCode) {
  for (const FactoryCase& c : kFactory) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldByType("F", c.code));
    ASSERT_EQ(field != nullptr, c.made);
    if (!field) continue;
    EXPECT_EQ(field->GetType(), c.code);
    EXPECT_EQ(field->GetName(), KNL_String("F"));
    EXPECT_EQ(field->GetValueSize(), c.valueSize);
    EXPECT_EQ(field->GetMaxStringLength(), c.maxText);
    EXPECT_EQ(field->GetFlags(), c.flags);
    EXPECT_TRUE(field->GetNullFlag());  // a new field is NULL
    EXPECT_EQ(field->GetRecID(), 0u);
    // A field that was not cloned is its own origin. A clone reports the field it was copied from
    // instead.
    EXPECT_EQ(field->GetOrigin(), field.get());
  }
}

// Builds the shortest description by hand: the name, one type byte and two flag bytes. Codes
// without a class must raise the read error, where CreateFieldByType merely returns null for them.
TEST(FieldFactoryTest, CodesWithoutAClassGive321InTheStream) {
  Harness h;
  for (const FactoryCase& c : kFactory) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    // The string and BLOB families read more description than this stream holds.
    if (c.made && (c.code == 10 || c.code == 17 || c.code == 19 || c.code == 21 || (c.code >= 24 && c.code <= 26))) {
      continue;
    }
    KNL_FileStream stream(h.DataBase().GetDescriptionFile(), 9, 9);
    stream.Create();
    stream.Open();
    stream.WriteString("F");
    stream.Write(&c.code, 1);
    uint8_t flags[2] = {0, 0};
    stream.Write(flags, 2);
    // Writing left the position at the end, so the stream is rewound before the description is
    // read back.
    stream.SetPosition(0);
    // Starts as null because the assignment in the lambda never happens when the read throws. The
    // delete below is then a no-op.
    KNL_BaseField* field = nullptr;
    int32_t code = ErrorCodeOf([&] { field = KNL_BaseField::CreateFieldFromStream(&stream); });
    EXPECT_EQ(code, c.made ? 0 : KNL_ERR_READ_DOMAIN);
    delete field;
    stream.Close();
    // The next pass creates a stream under the same two numbers, so this one is removed first.
    stream.Delete();
  }
}

// Has the signature of a field maker: it takes the name and returns a new field that the caller
// owns. It makes a BF_ULONG, which is enough to show that the registered function was the one
// called.
KNL_BaseField* MakeStandIn(const char* name) { return new BF_ULONG(name, 0); }

TEST(FieldFactoryTest, ARegisteredMakerServesItsCode) {
  EXPECT_EQ(KNL_BaseField::CreateFieldByType("P", KNL_TYPE_OBJECTPTR), nullptr);
  KNL_RegisterFieldMaker(KNL_TYPE_OBJECTPTR, MakeStandIn);
  std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldByType("P", KNL_TYPE_OBJECTPTR));
  // Registering nullptr takes the maker out again. This happens before any check that can end the
  // test, since a maker left behind would make code 15 succeed in the factory table test.
  KNL_RegisterFieldMaker(KNL_TYPE_OBJECTPTR, nullptr);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetName(), KNL_String("P"));
  EXPECT_EQ(KNL_BaseField::CreateFieldByType("P", KNL_TYPE_OBJECTPTR), nullptr);
}

// Type and flags live in the descriptor, and a field made without a name gets none. So the getters
// answer 0 even though the field was made as a Long, whose flags would otherwise start at 0x0100.
TEST(FieldFactoryTest, ANamelessFieldHasNoDescriptor) {
  std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldByType(nullptr, KNL_TYPE_LONG));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetDescriptor(), nullptr);
  EXPECT_EQ(field->GetType(), 0u);
  field->SetFlags(KNL_FIELD_INDEXED, false);  // nothing to change
  EXPECT_EQ(field->GetFlags(), 0u);
}

// ---------------------------------------------------------------- flag masks

struct MaskCase {
  const char* what;
  uint8_t type;
  uint16_t set;       // asked of SetFlags
  uint16_t clear;     // then asked of ClearFlags
  uint16_t afterSet;
  uint16_t afterClear;
};

// The bits seen here are 0x0001 indexed, 0x0002 unique, 0x0004 the mark that comes with unique,
// 0x0010 nullable and 0x0100 stored. Long starts at 0x0100; asking for 0x0012 gives 0x0117, since
// unique brings 0x0001 and 0x0004. Clearing 0x0002 takes the mark with it but leaves indexed,
// which gives 0x0111.
const MaskCase kMasks[] = {
    {"Boolean drops unique and nullable and keeps indexed", KNL_TYPE_BOOLEAN, 0x0032, 0x0021, 0x0121, 0x0101},
    {"Long takes everything", KNL_TYPE_LONG, 0x0012, 0x0002, 0x0117, 0x0111},
    {"unique brings indexed and its mark", KNL_TYPE_ULONG, 0x0002, 0x0000, 0x0107, 0x0107},
    {"clearing indexed leaves the others", KNL_TYPE_DOUBLE, 0x0011, 0x0001, 0x0111, 0x0110},
    {"RecID is never indexed", KNL_TYPE_ID, 0x0013, 0x0010, 0x0010, 0x0000},
};

// Both calls pass false for saving, so the bare fields need neither an owner nor a schema item.
// ClearFlags works on the result of SetFlags, not on a fresh field.
TEST(FieldFlagTest, MasksOfTheClasses) {
  for (const MaskCase& c : kMasks) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldByType("F", c.type));
    field->SetFlags(c.set, false);
    EXPECT_EQ(field->GetFlags(), c.afterSet);
    field->ClearFlags(c.clear, false);
    EXPECT_EQ(field->GetFlags(), c.afterClear);
  }
}

TEST(FieldFlagTest, RecordPointerIsAlwaysIndexedAndNeverNullable) {
  BF_TablePTR pointer("TablePtr", nullptr);
  EXPECT_EQ(pointer.GetFlags(), 0x0101);
  pointer.SetFlags(KNL_FIELD_NULLABLE | KNL_FIELD_UNIQUE, false);
  // Of the two bits asked for, only unique is taken, together with its mark 0x0004. Nullable is
  // dropped without an error.
  EXPECT_EQ(pointer.GetFlags(), 0x0107);
  pointer.ClearFlags(KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE, false);
  // Unique and its mark go, but indexed stays although its clearing was asked for. The pointer is
  // back at its starting flags.
  EXPECT_EQ(pointer.GetFlags(), 0x0101);
}

// ---------------------------------------------------------------- key bytes

template <class T>
std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> b(sizeof v);
  // Copies the value as it lies in memory, in the byte order of the machine, because GetKeyByte is
  // handed a pointer to the raw value. T must be trivially copyable.
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Packs the low 24 bits into three bytes, lowest first. The cast to unsigned comes first so that
// the shifts of negative numbers are well defined: -2 becomes FE FF FF and -0x800000 becomes 00 00
// 80.
std::vector<uint8_t> Medium(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16)};
}

struct KeyCase {
  const char* what;
  uint8_t type;
  std::vector<uint8_t> value;
  uint8_t key;
  uint16_t segments;
  // Whether the key byte info carries a function. Types without one must still answer GetKeyByte,
  // with 0.
  bool hasFunction;
};

// For signed types the key is the top byte plus 0x80, modulo 256. Short 0x0102 has top byte 0x01
// and gives 0x81; -1 has 0xFF and gives 0x7F. Unsigned types use the top byte as it is, so 0xABCD
// gives 0xAB. The Date row packs to 0x000FD025, whose top byte 0 becomes 0x80, and the Time row is
// 0x00017000, which stays at 0.
const KeyCase kKeys[] = {
    {"Boolean true", KNL_TYPE_BOOLEAN, {1}, 1, 2, true},
    {"Byte", KNL_TYPE_BYTE, {200}, 200, 256, true},
    {"Short 0x0102", KNL_TYPE_SHORT, Bytes<int16_t>(0x0102), 0x81, 256, true},
    {"Short -1", KNL_TYPE_SHORT, Bytes<int16_t>(-1), 0x7F, 256, true},
    {"UShort", KNL_TYPE_USHORT, Bytes<uint16_t>(0xABCD), 0xAB, 256, true},
    {"Medium -2", KNL_TYPE_MEDIUM, Medium(-2), 0x7F, 256, true},
    {"Medium highest", KNL_TYPE_MEDIUM, Medium(0x7FFFFF), 0xFF, 256, true},
    {"Medium lowest", KNL_TYPE_MEDIUM, Medium(-0x800000), 0x00, 256, true},
    {"UMedium is always segment 0", KNL_TYPE_UMEDIUM, Medium(0xFFFFFF), 0, 256, true},
    {"Long -1", KNL_TYPE_LONG, Bytes<int32_t>(-1), 0x7F, 256, true},
    {"Long", KNL_TYPE_LONG, Bytes<int32_t>(0x12345678), 0x92, 256, true},
    {"ULong", KNL_TYPE_ULONG, Bytes<uint32_t>(0xFE000000u), 0xFE, 256, true},
    {"Date as Long", KNL_TYPE_DATE, Bytes<int32_t>(2024 << 9 | 1 << 5 | 5), 0x80, 256, true},
    {"Time as ULong", KNL_TYPE_TIME, Bytes<uint32_t>(23u << 12), 0x00, 256, true},
    {"RecID", KNL_TYPE_ID, Bytes<uint32_t>(5), 0x80, 256, true},
    {"Float has one segment", KNL_TYPE_FLOAT, Bytes<float>(-3.5f), 0, 1, false},
    {"Double has one segment", KNL_TYPE_DOUBLE, Bytes<double>(1e300), 0, 1, false},
    {"Long Long has none", KNL_TYPE_LLONG, Bytes<int64_t>(-1), 0, 0, false},
    {"ULong Long has none", KNL_TYPE_ULLONG, Bytes<uint64_t>(7), 0, 0, false},
    {"DateTime has none", KNL_TYPE_DATETIME, Bytes<uint64_t>(7), 0, 0, false},
};

TEST(FieldKeyTest, KeyBytesFollowTheNumber) {
  for (const KeyCase& c : kKeys) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldByType("F", c.type));
    const KNL_KeyByteInfo& info = field->GetKeyByteInfo();
    EXPECT_EQ(info.segments, c.segments);
    EXPECT_EQ(info.keyByte != nullptr, c.hasFunction);
    EXPECT_EQ(field->GetKeyByte(c.value.data()), c.key);
  }
  BF_TablePTR pointer("TablePtr", nullptr);
  uint32_t v = 0x01020304;
  // The record pointer keys like a signed number: top byte 0x01 plus 0x80 gives 0x81.
  EXPECT_EQ(pointer.GetKeyByte(&v), 0x81);
  EXPECT_EQ(pointer.GetKeyByteInfo().segments, 256);
}

TEST(FieldKeyTest, SignedKeyBytesOrderLikeTheNumbers) {
  // Segments of signed values follow numeric order across the sign change.
  BF_LONG field("L", 0);
  // The values rise, and their keys are 0x00, 0x7F, 0x7F, 0x80, 0x80, 0x81 and 0xFF. Without the
  // shift by 0x80, -1 would land in segment 0xFF, behind all the positive numbers.
  int32_t values[] = {std::numeric_limits<int32_t>::min(), -65536 * 256, -1, 0, 1, 1 << 24, 0x7FFFFFFF};
  uint8_t before = 0;
  for (int32_t v : values) {
    uint8_t key = field.GetKeyByte(&v);
    // Equal keys are allowed, because numbers with the same top byte share a segment, as 0 and 1
    // do.
    EXPECT_GE(key, before) << v;
    before = key;
  }
}

// ---------------------------------------------------------------- clones

TEST(FieldCloneTest, ClonesShareOneDescriptorAndTheLastOneClosesTheFiles) {
  Harness h;
  KNL_BaseField* source = h.Add("Amount", KNL_TYPE_LONG);
  KNL_DataFile* data = h.DataBase().GetDataFile();
  // Counted while the source is attached, so its column file is already included. Neither making
  // nor deleting the clones may change this number.
  const uint32_t files = data->GetEmbeddedFileCount();
  KNL_BaseField* a = KNL_BaseField::CloneField(source, nullptr);
  KNL_BaseField* b = KNL_BaseField::CloneField(source, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetDescriptor(), source->GetDescriptor());
  // One reference each for the source and the two clones.
  EXPECT_EQ(a->GetDescriptor()->refCount, 3);
  EXPECT_EQ(a->GetName(), KNL_String("Amount"));
  EXPECT_EQ(a->GetOrigin(), source);
  EXPECT_EQ(a->GetOwner(), &h.Owner());
  // A clone's flag change is the source's.
  a->SetFlags(KNL_FIELD_NULLABLE, false);
  EXPECT_TRUE(source->IsNullable());
  // The value buffers are each field's own.
  static_cast<BF_LONG*>(a)->SetValue(5);
  static_cast<BF_LONG*>(source)->SetValue(9);
  // The source was set to 9 after the clone got 5. Reading 5 here shows that the descriptor is
  // shared but the value is not.
  EXPECT_EQ(static_cast<BF_LONG*>(a)->GetValue(), 5);
  delete a;
  delete b;
  // Deleting a clone gives back one reference. The source still holds the last one, so its data
  // file must stay open.
  EXPECT_EQ(source->GetDescriptor()->refCount, 1);
  EXPECT_TRUE(source->GetDataFile()->IsOpen());
  EXPECT_EQ(data->GetEmbeddedFileCount(), files);
}

TEST(FieldCloneTest, DeletingTheLastOfThreeClonesDeletesTheFileObjects) {
  Harness h;
  auto* source = new BF_LONG("Amount", 0);
  h.Table().Attach(source);
  KNL_DataFile* data = h.DataBase().GetDataFile();
  const uint32_t files = data->GetEmbeddedFileCount();
  KNL_BaseField* a = KNL_BaseField::CloneField(source, nullptr);
  KNL_BaseField* b = KNL_BaseField::CloneField(source, nullptr);
  // The source leaves the table and is deleted before its clones. From then on only the clones
  // keep the shared descriptor alive, so being the origin gives the source no special hold on the
  // files.
  h.Table().RemoveField(source);
  delete source;
  delete a;
  EXPECT_EQ(data->GetEmbeddedFileCount(), files);
  delete b;
  // The third and last reference is gone, and the one file object of this column goes with it.
  EXPECT_EQ(data->GetEmbeddedFileCount(), files - 1);
}

TEST(FieldCloneTest, AClonedRecordPointerKeepsItsTarget) {
  // The address is made up. The test only compares it and never follows it.
  BF_TablePTR pointer("TablePtr", reinterpret_cast<KNL_Table*>(0x10));
  BF_TablePTR other("TablePtr", nullptr);
  other.CopyProperties(&pointer);
  EXPECT_EQ(other.GetTarget(), reinterpret_cast<KNL_Table*>(0x10));
  // The factory never makes a record pointer, so it cannot be cloned that way.
  EXPECT_EQ(KNL_BaseField::CloneField(&pointer, nullptr), nullptr);
}

// ---------------------------------------------------------------- flag changes

void AddLongs(Harness& h, BF_LONG* field, const std::vector<int32_t>& values) {
  // The lambda sets the value that goes into the record being added. Records of a fresh table
  // count from 1, so the first value belongs to record 1, the second to record 2 and so on.
  for (int32_t v : values) h.AddRecord([&] { field->SetValue(v); });
}

// The records exist before the flag changes, so the unique index has to be built from stored
// values. The field is saved first so that it has a schema item for the changed bits.
TEST(FieldFlagTest, UniqueOnAnIndexedFieldRebuildsTheIndexAsUnique) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Code", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  field->SaveProperties();
  AddLongs(h, field, {5, 3, 9});
  ASSERT_NE(field->GetIndex(), nullptr);
  EXPECT_FALSE(field->GetIndex()->IsUnique());
  field->SetFlags(KNL_FIELD_UNIQUE, true);
  // Indexed 0x0001, unique 0x0002 and the mark 0x0004 together.
  EXPECT_EQ(field->GetFlags() & 0x0007, 0x0007);
  ASSERT_NE(field->GetIndex(), nullptr);
  EXPECT_TRUE(field->GetIndex()->IsUnique());
  EXPECT_TRUE(field->GetIndex()->Exists());
  EXPECT_EQ(field->GetIndex()->GetKeyCount(), 3u);
  const uint32_t item = field->GetSystemItem();
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_UNIQUE), "1");
  int32_t nine = 9;
  // The value 9 was added third, so the rebuilt index must answer with record 3.
  EXPECT_EQ(Members(field->FindValue(&nine)), (std::vector<uint32_t>{3}));
}

// A refused change must be all or nothing. The two fives make the unique build fail, and after the
// error the flags, the schema and the searches must be as they were before the call.
TEST(FieldFlagTest, UniqueThatTheValuesRefuseLeavesTheFieldAsItWas) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Code", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  field->SaveProperties();
  AddLongs(h, field, {5, 5, 9});
  // Taken after SaveProperties and the inserts, so any later difference comes from the failed flag
  // change.
  const int writes = h.Store().writes;
  EXPECT_EQ(ErrorCodeOf([&] { field->SetFlags(KNL_FIELD_UNIQUE, true); }), KNL_ERR_UNIQUE);
  EXPECT_EQ(field->GetFlags(), KNL_FIELD_INDEXED | KNL_FIELD_STORED);
  EXPECT_EQ(h.Store().writes, writes);
  // The index of the old setting serves again (built anew).
  ASSERT_NE(field->GetIndex(), nullptr);
  EXPECT_FALSE(field->GetIndex()->IsUnique());
  int32_t five = 5;
  // Both records with the value 5 are found, which a unique index could not have held.
  EXPECT_EQ(Members(field->FindValue(&five)), (std::vector<uint32_t>{1, 2}));
}

TEST(FieldFlagTest, AnIndexThatCannotBeBuiltLeavesNoFlagAndNoProperty) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  field->SaveProperties();
  AddLongs(h, field, {1, 2, 3});
  // The column loses its last record: the build cannot read it.
  field->SetPhysicalCount(2);
  const int writes = h.Store().writes;
  EXPECT_EQ(ErrorCodeOf([&] { field->SetFlags(KNL_FIELD_INDEXED, true); }), KNL_ERR_TABLE_CORRUPTED);
  EXPECT_FALSE(field->IsIndexed());
  EXPECT_EQ(h.Store().writes, writes);
  // This "0" was written by SaveProperties above. The failed call must neither replace it nor
  // write it again.
  EXPECT_EQ(h.Store().Get(field->GetSystemItem(), KNL_PROP_FIELD_INDEXED), "0");
}

// SetFlags and ClearFlags go by the bits that really change. Asking for bits already set, or
// clearing one that is not set, must neither write to the store nor flush it.
TEST(FieldFlagTest, FlagsAlreadySetWriteNoProperty) {
  Harness h;
  KNL_BaseField* field = h.Add("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  field->SaveProperties();
  const int writes = h.Store().writes;
  const int flushes = h.Store().flushes;
  field->SetFlags(KNL_FIELD_INDEXED, true);
  field->SetFlags(KNL_FIELD_NULLABLE | KNL_FIELD_INDEXED, true);
  field->ClearFlags(KNL_FIELD_UNIQUE, true);
  EXPECT_EQ(h.Store().writes, writes);
  EXPECT_EQ(h.Store().flushes, flushes);
}

TEST(FieldFlagTest, PropertiesFollowTheBitsChanged) {
  Harness h;
  KNL_BaseField* field = h.Add("Amount", KNL_TYPE_LONG);
  const uint32_t item = field->SaveProperties();
  field->SetFlags(KNL_FIELD_UNIQUE, true);
  // Only unique was asked for, but it switched indexed on as well, so both properties must be
  // written.
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_INDEXED), "1");
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_UNIQUE), "1");
  field->SetFlags(KNL_FIELD_NULLABLE, true);
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_NULLABLE), "1");
  field->ClearFlags(KNL_FIELD_UNIQUE | KNL_FIELD_NULLABLE, true);
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_UNIQUE), "0");
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_NULLABLE), "0");
  // Clearing unique does not undo the indexed bit it once brought along.
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_INDEXED), "1");
  // Without save nothing is written.
  const int writes = h.Store().writes;
  field->SetFlags(KNL_FIELD_NULLABLE, false);
  EXPECT_EQ(h.Store().writes, writes);
}

TEST(FieldFlagTest, NullableMakesASizedNullFileAndClearingRemovesIt) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  AddLongs(h, field, std::vector<int32_t>(11, 4));
  EXPECT_EQ(field->GetNullFile(), nullptr);
  field->SetFlags(KNL_FIELD_NULLABLE, false);
  ASSERT_NE(field->GetNullFile(), nullptr);
  EXPECT_TRUE(field->GetNullFile()->IsOpen());
  // One bit per record, rounded up to whole bytes: 11 records need (11 + 7) / 8 = 2 bytes. The
  // file has its full size at once, although the records were there before the field became
  // nullable.
  EXPECT_EQ(field->GetNullFile()->GetLength(), 2u);  // 11 bits
  const uint32_t nullKind = FileKind(1, KNL_FILE_KIND_NULL);
  EXPECT_TRUE(h.FileExists(h.DataBase().GetDataFile(), nullKind));
  field->ClearFlags(KNL_FIELD_NULLABLE, false);
  EXPECT_EQ(field->GetNullFile(), nullptr);
  EXPECT_FALSE(h.FileExists(h.DataBase().GetDataFile(), nullKind));
  // The index was dropped with it and is built again when used.
  int32_t four = 4;
  // All 11 records hold the value 4, so a rebuilt index that missed any of them would show here.
  EXPECT_EQ(Members(field->FindValue(&four)).size(), 11u);
}

TEST(FieldFlagTest, ClearingIndexedDropsTheIndexFile) {
  Harness h;
  auto* field = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG, KNL_FIELD_INDEXED);
  AddLongs(h, field, {1, 2});
  ASSERT_TRUE(field->GetIndex()->Exists());
  KNL_DataFile* index = h.DataBase().GetIndexFile(true);
  EXPECT_TRUE(h.FileExists(index, FileKind(1, KNL_INDEX_KIND)));
  field->ClearFlags(KNL_FIELD_INDEXED, false);
  EXPECT_EQ(field->GetIndex(), nullptr);
  EXPECT_FALSE(h.FileExists(index, FileKind(1, KNL_INDEX_KIND)));
}

// ---------------------------------------------------------------- the schema

TEST(FieldSchemaTest, SavePropertiesWritesTheItem) {
  Harness h;
  // Indexed is left out on purpose of the request; the expected "1" for it below comes from
  // unique.
  KNL_BaseField* field = h.Add("Amount", KNL_TYPE_DOUBLE, KNL_FIELD_UNIQUE | KNL_FIELD_NULLABLE);
  const uint32_t item = field->SaveProperties();
  ASSERT_NE(item, 0u);
  EXPECT_EQ(field->GetSystemItem(), item);
  EXPECT_EQ(h.Store().items[item].parent, kOwnerItem);
  EXPECT_EQ(h.Store().items[item].kind, KNL_ITEM_KIND_FIELD);
  struct Expected {
    int32_t property;
    const char* value;
  };
  // The store keeps numbers and flags as decimal text, so type code 9 is expected as "9". The
  // method text is written too, as an empty string, for a field that has no method.
  const Expected expected[] = {
      {KNL_PROP_FIELD_NAME, "Amount"}, {KNL_PROP_FIELD_TYPE, "9"},       {KNL_PROP_FIELD_ENCRYPTED, "0"},
      {KNL_PROP_FIELD_INDEXED, "1"},   {KNL_PROP_FIELD_UNIQUE, "1"},     {KNL_PROP_FIELD_NULLABLE, "1"},
      {KNL_PROP_FIELD_BY_WORDS, "0"},  {KNL_PROP_FIELD_COMPRESSED, "0"}, {KNL_PROP_FIELD_METHOD, "0"},
      {KNL_PROP_FIELD_METHOD_TEXT, ""},
  };
  for (const Expected& e : expected) EXPECT_EQ(h.Store().Get(item, e.property), e.value) << e.property;
  EXPECT_FALSE(h.Store().Has(item, KNL_PROP_FIELD_KEY_EXAMPLE));
  // A second save keeps the item.
  EXPECT_EQ(field->SaveProperties(), item);
  // Still one item in the whole store: the second save updated the existing one and did not add
  // another.
  EXPECT_EQ(h.Store().items.size(), 1u);
}

TEST(FieldSchemaTest, AKeyOfItsOwnIsRecordedByItsExample) {
  Harness h;
  // The owner gets its key before the field is added, and the field then counts as encrypted
  // without having a key of its own.
  h.Owner().UseKey("owner key");
  KNL_BaseField* field = h.Add("Secret", KNL_TYPE_LONG);
  uint32_t item = field->SaveProperties();
  // The owner's key: encrypted, no example.
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_ENCRYPTED), "1");
  EXPECT_FALSE(h.Store().Has(item, KNL_PROP_FIELD_KEY_EXAMPLE));
  KNL_EncryptionKey own("field key", 9);
  KNL_EncryptionKey owner("owner key", 9);
  // Takes the present key first and the new one second. The example is checked before the next
  // SaveProperties, so the key change itself has to write it.
  field->ChangeEncryptionKey(&owner, &own);
  // The expected example is worked out separately, from a cipher made with the same key, so the
  // stored text is not compared with the field's own answer.
  KNL_EncryptionPtr expected = MakeCipher(KNL_CIPHER_BLOWFISH, &own, KNL_Encryption::kEncrypt);
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_KEY_EXAMPLE), expected->GetExample());
  field->SaveProperties();
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_KEY_EXAMPLE), expected->GetExample());
}

// The item is filled by hand and lacks most properties, which then count as off. Only unique and
// nullable are set, and the flags must come out as 0x0117: stored, nullable, and unique with
// indexed and its mark.
TEST(FieldSchemaTest, AFieldComesBackFromItsItem) {
  FakeStore store;
  const uint32_t item = store.AddItem(kOwnerItem, KNL_ITEM_KIND_FIELD);
  store.SetPropertyText(item, KNL_PROP_FIELD_NAME, "Total");
  store.SetPropertyText(item, KNL_PROP_FIELD_TYPE, "27");
  store.SetPropertyNumber(item, KNL_PROP_FIELD_UNIQUE, 1);
  store.SetPropertyNumber(item, KNL_PROP_FIELD_NULLABLE, 1);
  std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldFromSysItem(&store, item));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->GetName(), KNL_String("Total"));
  EXPECT_EQ(field->GetType(), KNL_TYPE_LLONG);
  EXPECT_EQ(field->GetSystemItem(), item);
  // Unique read back carries indexed and its mark.
  EXPECT_EQ(field->GetFlags(), 0x0117);

  store.SetPropertyText(item, KNL_PROP_FIELD_TYPE, "18");  // no class
  // A type code without a class gives null here, while reading it from a stream raises an error.
  EXPECT_EQ(KNL_BaseField::CreateFieldFromSysItem(&store, item), nullptr);
}

TEST(FieldSchemaTest, AMethodFieldComesBackWithItsText) {
  FakeStore store;
  const uint32_t item = store.AddItem(kOwnerItem, KNL_ITEM_KIND_FIELD);
  store.SetPropertyText(item, KNL_PROP_FIELD_NAME, "Twice");
  store.SetPropertyNumber(item, KNL_PROP_FIELD_TYPE, KNL_TYPE_LONG);
  store.SetPropertyNumber(item, KNL_PROP_FIELD_METHOD, 1);
  store.SetPropertyText(item, KNL_PROP_FIELD_METHOD_TEXT, "const 2");
  std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldFromSysItem(&store, item));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->IsMethod());
  // A field whose item marks it as a method loses the stored bit that an ordinary new field has.
  EXPECT_FALSE(field->IsStored());
  ASSERT_NE(field->GetMethodText(), nullptr);
  EXPECT_EQ(*field->GetMethodText(), KNL_String("const 2"));
  EXPECT_EQ(field->GetMethodItem(), nullptr);  // not compiled yet
}

TEST(FieldSchemaTest, NameAndItemRemoval) {
  Harness h;
  KNL_BaseField* field = h.Add("Amount", KNL_TYPE_LONG);
  field->SetName("Unsaved", true);  // no item yet: nothing written
  EXPECT_EQ(field->GetName(), KNL_String("Unsaved"));
  const uint32_t item = field->SaveProperties();
  const int flushes = h.Store().flushes;
  field->SetName("Total", true);
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_NAME), "Total");
  EXPECT_GT(h.Store().flushes, flushes);
  // A null name is ignored, and the field keeps the name it had.
  field->SetName(nullptr, true);
  EXPECT_EQ(field->GetName(), KNL_String("Total"));
  field->DeleteSysItem();
  // The item number returns to 0, the state of a field that was never saved.
  EXPECT_EQ(field->GetSystemItem(), 0u);
  EXPECT_EQ(h.Store().items.count(item), 0u);
  EXPECT_FALSE(h.Store().Has(item, KNL_PROP_FIELD_NAME));
}

// ---------------------------------------------------------------- the old structure stream

struct StreamCase {
  const char* what;
  uint16_t version;
  // Whether the method text is expected when the stream is read under this version.
  bool methodRead;
};

TEST(FieldStreamTest, DescriptionsRoundTripInBothByteOrders) {
  const StreamCase cases[] = {
      {"current", 390, true},
      {"first version with method text", 384, true},
      {"before method texts", 383, false},
  };
  // The harness is built anew for each byte order, and the raw flag bytes are checked in that
  // order.
  for (uint32_t order : {kLittle, kBig}) {
    Harness h(order);
    for (const StreamCase& c : cases) {
      SCOPED_TRACE(OrderName(order) + ", " + c.what);
      BF_LONG method("Twice", KNL_FIELD_NULLABLE | KNL_FIELD_UNIQUE);
      // The last two arguments are save and compile. With both false the text is merely kept, so
      // no schema item and no compiler are needed.
      method.SetMethod("const 2", false, false);
      BF_SHORT plain("Small", 0);
      KNL_FileStream stream(h.DataBase().GetDescriptionFile(), 9, 9);
      stream.Create();
      stream.Open();
      method.WriteDescription(&stream);
      plain.WriteDescription(&stream);
      // name (4 + 5), type, flags in the stream's order
      std::vector<uint8_t> bytes(12);
      stream.ReadAt(0, bytes.data(), 12);
      // The name takes 4 bytes of length and 5 of text, which puts the type at offset 9 and the
      // flags at 10 and 11.
      EXPECT_EQ(bytes[9], KNL_TYPE_LONG);
      // 0x0417 is the method bit 0x0400, nullable 0x0010 and unique with its companions 0x0007.
      // The stored bit 0x0100 is missing because a method field has no column.
      EXPECT_EQ(Get16(bytes.data() + 10, order == kBig), 0x0417);
      // The version affects the reading only; the bytes were written the same way for all cases.
      // It is a setting outside the stream, so it is put back right after the read.
      KNL_SetOpeningFormatVersion(c.version);
      stream.SetPosition(0);
      std::unique_ptr<KNL_BaseField> a(KNL_BaseField::CreateFieldFromStream(&stream));
      KNL_SetOpeningFormatVersion(KNL_FORMAT_400);
      EXPECT_EQ(a->GetName(), KNL_String("Twice"));
      EXPECT_EQ(a->GetFlags(), 0x0417);
      EXPECT_EQ(a->GetMethodText() != nullptr, c.methodRead);
      // The second description is read only when the first was consumed whole. Under version 383
      // the method text is left unread, so the stream does not stand at the start of the next
      // field.
      if (c.methodRead) {
        EXPECT_EQ(*a->GetMethodText(), KNL_String("const 2"));
        std::unique_ptr<KNL_BaseField> b(KNL_BaseField::CreateFieldFromStream(&stream));
        EXPECT_EQ(b->GetName(), KNL_String("Small"));
        EXPECT_EQ(b->GetType(), KNL_TYPE_SHORT);
        EXPECT_EQ(b->GetFlags(), 0x0100);
      }
      stream.Close();
      stream.Delete();
    }
  }
}

TEST(FieldStreamTest, UniqueReadFromAStreamCarriesItsBits) {
  Harness h;
  KNL_FileStream stream(h.DataBase().GetDescriptionFile(), 9, 9);
  stream.Create();
  stream.Open();
  stream.WriteString("Code");
  uint8_t type = KNL_TYPE_ULONG;
  stream.Write(&type, 1);
  // Low byte first, this is 0x0102: stored and unique, without indexed or the mark. The read must
  // add those two and arrive at 0x0107.
  uint8_t flags[2] = {0x02, 0x01};
  stream.Write(flags, 2);
  stream.SetPosition(0);
  std::unique_ptr<KNL_BaseField> field(KNL_BaseField::CreateFieldFromStream(&stream));
  EXPECT_EQ(field->GetFlags(), 0x0107);
  stream.Close();
}

// ---------------------------------------------------------------- method fields

TEST(FieldMethodTest, AMethodFieldComputesItsValueThroughTheCompiler) {
  FakeCompiler compiler;
  CompilerScope scope(&compiler);
  Harness h;
  auto* amount = h.AddAs<BF_LONG>("Amount", KNL_TYPE_LONG);
  // The fake compiler looks up the name in "field Amount" in this map, so the entry must be there
  // before SetMethod compiles the text.
  compiler.fields["Amount"] = amount;
  auto* twice = new BF_LLong("Copy", KNL_FIELD_NULLABLE);
  twice->SetOwner(&h.Owner());
  twice->SetMethod("field Amount", true, true);
  EXPECT_TRUE(twice->IsMethod());
  EXPECT_FALSE(twice->IsStored());
  EXPECT_EQ(compiler.compiles, 1);
  h.Adopt(twice);
  h.AddRecord([&] { amount->SetValue(21); });
  h.AddRecord([&] { amount->SetValue(-4); });
  h.Table().GoTo(1);
  // The value follows the current record: 21 at record 1 and, after the next GoTo, -4 at record 2.
  EXPECT_EQ(TextOf(twice->GetString()), "21");
  h.Table().GoTo(2);
  EXPECT_EQ(TextOf(twice->GetString()), "-4");
  EXPECT_EQ(twice->GetDataFile(), nullptr);
}

struct MethodCase {
  const char* what;
  uint8_t type;
  const char* formula;
  const char* text;  // "<none>" for NULL
};

// Integer results are cut to the width of the field. 258 is 0x0102, so a Byte keeps 2; 65535 fills
// all 16 bits of a Short and reads as -1; 4294967297 is 2^32 + 1, so a ULong keeps 1. Boolean
// differs: 256 has a low byte of 0 but must give 1, so the whole number is tested before it is
// narrowed.
const MethodCase kMethods[] = {
    {"Long", KNL_TYPE_LONG, "const -7", "-7"},
    {"Byte keeps the low byte", KNL_TYPE_BYTE, "const 258", "2"},
    {"Short keeps 16 bits", KNL_TYPE_SHORT, "const 65535", "-1"},
    {"Medium keeps 24 bits", KNL_TYPE_MEDIUM, "const 16777215", "-1"},
    {"UMedium keeps 24 bits", KNL_TYPE_UMEDIUM, "const 16777217", "1"},
    {"ULong from 64 bits", KNL_TYPE_ULONG, "const 4294967297", "1"},
    {"Long Long", KNL_TYPE_LLONG, "const 9000000000", "9000000000"},
    {"Boolean is not zero", KNL_TYPE_BOOLEAN, "const 256", "1"},
    {"Double", KNL_TYPE_DOUBLE, "real 2.5", "2.5"},
    {"Float", KNL_TYPE_FLOAT, "real 0.25", "0.25"},
    {"Date from text", KNL_TYPE_DATE, "text 02/29/2024", "02/29/2024"},
    {"Time from text", KNL_TYPE_TIME, "text 13:05:09", "13:05:09"},
    {"DateTime from text", KNL_TYPE_DATETIME, "text 12/31/1999 23:59:58", "12/31/1999 23:59:58"},
    {"NULL", KNL_TYPE_LONG, "null", "<none>"},
    {"RecID", KNL_TYPE_ULONG, "recid", "1"},
};

TEST(FieldMethodTest, EachTypeTakesItsValueFromTheItem) {
  FakeCompiler compiler;
  CompilerScope scope(&compiler);
  Harness h;
  // A stored column for the table; the method fields added in the loop have no data file.
  h.Add("Anchor", KNL_TYPE_LONG);
  h.AddRecord();
  for (const MethodCase& c : kMethods) {
    SCOPED_TRACE(c.what);
    KNL_BaseField* field = KNL_BaseField::CreateFieldByType("M", c.type);
    // Without this the row whose formula gives null could not show up as NULL.
    field->SetFlags(KNL_FIELD_NULLABLE, false);
    field->SetOwner(&h.Owner());
    field->SetMethod(c.formula, false, true);
    h.Adopt(field);
    h.Table().GoTo(1);
    EXPECT_EQ(TextOf(field->GetString()), c.text);
  }
}

// No CompilerScope is opened here. SetMethod is still asked to compile and must not fail; the
// field then reads NULL instead of 3.
TEST(FieldMethodTest, WithoutACompilerAMethodFieldReadsNull) {
  Harness h;
  auto* field = new BF_LONG("M", KNL_FIELD_NULLABLE);
  field->SetOwner(&h.Owner());
  field->SetMethod("const 3", false, true);
  h.Adopt(field);
  h.AddRecord();
  h.Table().GoTo(1);
  EXPECT_TRUE(field->IsNull());
  EXPECT_EQ(TextOf(field->GetString()), "<none>");
}

TEST(FieldMethodTest, AFormulaThatDoesNotCompileLeavesThePlaceholder) {
  FakeCompiler compiler;
  CompilerScope scope(&compiler);
  Harness h;
  auto* field = new BF_LONG("M", KNL_FIELD_NULLABLE);
  field->SetOwner(&h.Owner());
  // Compiling is held back, so the bad text is accepted here and the error appears only in the
  // explicit CompileMethod below.
  field->SetMethod("nonsense", false, false);
  try {
    field->CompileMethod();
    ADD_FAILURE() << "no parse error";
  } catch (const xENT_ParserError& e) {
    EXPECT_EQ(e.GetCode(), 606);
    EXPECT_EQ(e.GetPosition(), 1);
  }
  // Even after the parse error the field has a method item. It stands in for the formula and makes
  // the field read NULL.
  ASSERT_NE(field->GetMethodItem(), nullptr);
  // Attaching compiles again and swallows the error.
  h.Adopt(field);
  h.AddRecord();
  h.Table().GoTo(1);
  EXPECT_EQ(TextOf(field->GetString()), "<none>");
  // One attempt from CompileMethod and one from attaching. Going to a record and reading the text
  // do not compile again.
  EXPECT_EQ(compiler.compiles, 2);
}

TEST(FieldMethodTest, ANewTextReplacesTheOldOneAndTellsTheOwner) {
  FakeCompiler compiler;
  CompilerScope scope(&compiler);
  Harness h;
  auto* field = new BF_LONG("M", 0);
  field->SetOwner(&h.Owner());
  h.Adopt(field);  // attached: it has a data file now
  field->SetMethod("const 1", true, true);
  EXPECT_FALSE(field->IsMethod());  // only a field without a data file
  auto* method = new BF_LONG("N", 0);
  method->SetOwner(&h.Owner());
  method->SetMethod("const 1", false, true);
  method->SetMethod("const 1", false, true);  // the same text: nothing
  // One compile in all: the repeated text was skipped, and the refused SetMethod on the attached
  // field above did not compile either.
  EXPECT_EQ(compiler.compiles, 1);
  // Setting a first text tells the owner nothing. Only replacing an existing one does, as checked
  // further down.
  EXPECT_TRUE(h.Owner().dropped.empty());
  h.Adopt(method);
  const uint32_t item = method->SaveProperties();
  method->SetMethod("const 2", true, true);
  EXPECT_EQ(h.Owner().dropped, (std::vector<KNL_BaseField*>{method}));
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_METHOD), "1");
  EXPECT_EQ(h.Store().Get(item, KNL_PROP_FIELD_METHOD_TEXT), "const 2");
  h.AddRecord();
  h.Table().GoTo(1);
  // Going to the record has not computed the value yet, so GetValue still shows 0. The result 2
  // comes with GetString on the next line, which is why this check stands before it.
  EXPECT_EQ(static_cast<BF_LONG*>(method)->GetValue(), 0);
  EXPECT_EQ(TextOf(method->GetString()), "2");
}

}  // namespace
