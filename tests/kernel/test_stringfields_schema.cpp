// The settings of the string and BLOB families in the schema: maximum length,
// language, segment size and compression level as properties, the old
// structure stream, and fields made again from them, which find their stored
// values as they were (compressed values are never compressed twice).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/storage/blob.h"
#include "kernel/fields/textfields.h"
#include "kernel/storage/compress.h"
#include "kernel/fields/varcharfields.h"
#include "tests/support/field_fixture.h"
#include "tests/support/table_fixture.h"

namespace {

using fieldtest::CompilerScope;
using fieldtest::FakeCompiler;
using fieldtest::FakeOwner;
using fieldtest::FakeStore;
using tabletest::Env;
using tabletest::kBig;
using tabletest::kLittle;
using tabletest::Members;
using tabletest::TableOf;

using Ids = std::vector<uint32_t>;
constexpr uint32_t kTableID = 11;

// A database whose schema lives in a store in memory.
struct SchemaEnv {
  // The store is attached before a table is made on the database, so that fields find it when they
  // save their properties.
  explicit SchemaEnv(uint32_t order = kLittle) : env(order) { env.Db()->SetPropertyStore(&store, 1); }
  // Detaches the store while both members still exist, so the database is not left with a pointer
  // to it during its own destruction.
  ~SchemaEnv() { env.Db()->SetPropertyStore(nullptr, 0); }
  // Declared before env and therefore destroyed after it.
  FakeStore store;
  Env env;
};

TEST(StringPropertiesTest, LengthAndLanguageAreStoredAndReadBack) {
  SchemaEnv s;
  TableOf<> t(s.env, kTableID, [](TableOf<>& t) { t.Add<BF_STRING>("s", 20, KNL_FIELD_INDEXED); });
  auto& field = t.Field<BF_STRING>(0);
  // The returned item number is the key under which the store keeps this field's properties; zero
  // would mean that nothing was saved.
  const uint32_t item = field.SaveProperties();
  ASSERT_NE(item, 0u);
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_MAX_LENGTH), "20");
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_LANGUAGE), "ASCII");
  // With true as second argument the setters write to the store at once, as the next two checks
  // show without another SaveProperties.
  field.SetLanguageByName("French", true);
  field.SetMaxLength(30, true);
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_LANGUAGE), "French");
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_MAX_LENGTH), "30");
  std::unique_ptr<KNL_BaseField> again(KNL_BaseField::CreateFieldFromSysItem(&s.store, item));
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->GetType(), KNL_TYPE_STRING);
  auto* copy = static_cast<BF_STRING*>(again.get());
  EXPECT_EQ(copy->GetMaxLength(), 30);
  // A String value takes one byte more than its maximum length, here 30 + 1.
  EXPECT_EQ(copy->GetValueSize(), 31u);
  EXPECT_STREQ(copy->GetLanguage()->GetName().c_str(), "French");
  EXPECT_TRUE(copy->IsIndexed());
  // A language written as a number is the engine's default.
  s.store.SetPropertyText(item, KNL_PROP_FIELD_LANGUAGE, "1036");
  // The reset destroys the field that copy points to, so the new one has to be fetched from again.
  again.reset(KNL_BaseField::CreateFieldFromSysItem(&s.store, item));
  EXPECT_STREQ(static_cast<BF_STRING*>(again.get())->GetLanguage()->GetName().c_str(), "ASCII");
}

TEST(BlobPropertiesTest, SegmentAndLevelAreStoredAndCompressionIsNotAppliedTwice) {
  SchemaEnv s;
  TableOf<> t(s.env, kTableID, [](TableOf<>& t) {
    auto& b = t.Add<BF_BLOB>("b", 0);
    // At this point the field has no item in the schema, so the size is set with false and reaches
    // the store through SaveProperties below.
    b.SetSegmentSize(512, false);
  });
  auto& b = t.Field<BF_BLOB>(0);
  const uint32_t item = b.SaveProperties();
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_SEGMENT), "512");
  // An uncompressed field stores no level at all; the property appears when the flag is set
  // further down.
  EXPECT_FALSE(s.store.Has(item, KNL_PROP_FIELD_COMPRESSION));
  std::vector<uint8_t> value(30000);
  // A pattern that repeats after 13 bytes, so the value compresses well and a wrong or shifted
  // byte is still noticed on reading back.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i % 13);
  b.WriteData(value.data(), static_cast<uint32_t>(value.size()), 0);
  t->AddRecord(true);
  // The flag is set when a record already exists, so the field has a stored value to deal with,
  // and the level becomes 9 without being named.
  b.SetFlags(KNL_FIELD_COMPRESSED, true);
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_COMPRESSED), "1");
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_COMPRESSION), "9");
  ASSERT_TRUE(t->GoToRecord(1));
  // Noted after compression was turned on. If LoadProperties wrote the value again, the block
  // number could change and the bytes read below would differ.
  const uint32_t first = b.GetFirstBlock();
  // Loading the field's settings again keeps its values as they are.
  b.LoadProperties(&s.store);
  ASSERT_TRUE(t->GoToRecord(1));
  EXPECT_EQ(b.GetFirstBlock(), first);
  std::vector<uint8_t> back(value.size());
  b.ReadData(back.data(), static_cast<uint32_t>(back.size()), 0);
  EXPECT_EQ(back, value);
  // A field made from the schema reads them through a compressor of the level.
  s.store.SetPropertyNumber(item, KNL_PROP_FIELD_COMPRESSION, 4);
  std::unique_ptr<KNL_BaseField> made(KNL_BaseField::CreateFieldFromSysItem(&s.store, item));
  auto* loaded = static_cast<BF_BLOB*>(made.get());
  EXPECT_TRUE(loaded->IsCompressed());
  EXPECT_EQ(loaded->GetDescriptor()->compressor->GetLevel(), 4);
  EXPECT_EQ(loaded->GetSegmentSize(), 512u);
}

TEST(TextPropertiesTest, LanguageAndWordsComeBack) {
  SchemaEnv s;
  TableOf<> t(s.env, kTableID, [](TableOf<>& t) { t.Add<BF_TEXT>("x", KNL_FIELD_WORDS); });
  auto& x = t.Field<BF_TEXT>(0);
  // Nothing is written to the store here because of the false; SaveProperties then stores the
  // language together with the words flag.
  x.SetLanguageByName("German", false);
  const uint32_t item = x.SaveProperties();
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_LANGUAGE), "German");
  EXPECT_EQ(s.store.Get(item, KNL_PROP_FIELD_BY_WORDS), "1");
  std::unique_ptr<KNL_BaseField> made(KNL_BaseField::CreateFieldFromSysItem(&s.store, item));
  auto* text = static_cast<BF_TEXT*>(made.get());
  EXPECT_STREQ(text->GetLanguage()->GetName().c_str(), "German");
  EXPECT_TRUE(text->IsByWords());
  // The field was made with the words flag alone, so this shows that indexing by words counts as
  // being indexed.
  EXPECT_TRUE(text->IsIndexed());
}

TEST(FamilyStreamTest, DescriptionsRoundTripInBothByteOrders) {
  for (uint32_t order : {kLittle, kBig}) {
    SchemaEnv s(order);
    KNL_FileStream stream(s.env.Db()->GetDescriptionFile(), 9, 9);
    stream.Create();
    stream.Open();
    BF_VarChar v("v", 300, KNL_FIELD_INDEXED);
    BF_FixedBinary f("f", 16, 0);
    BF_TEXT x("x", KNL_FIELD_WORDS);
    BF_BLOB b("b", 0);
    b.SetSegmentSize(4096, false);
    b.SetFlags(KNL_FIELD_COMPRESSED, false);
    // The casts give the list a single element type, without which it could not be deduced from
    // four different classes.
    for (KNL_BaseField* field : {static_cast<KNL_BaseField*>(&v), static_cast<KNL_BaseField*>(&f),
                                 static_cast<KNL_BaseField*>(&x), static_cast<KNL_BaseField*>(&b)}) {
      field->WriteDescription(&stream);
    }
    // The descriptions follow one another without a directory. Each call below reads on from where
    // the last one stopped, so the fields must be read in the order they were written.
    stream.SetPosition(0);
    std::unique_ptr<KNL_BaseField> rv(KNL_BaseField::CreateFieldFromStream(&stream));
    std::unique_ptr<KNL_BaseField> rf(KNL_BaseField::CreateFieldFromStream(&stream));
    std::unique_ptr<KNL_BaseField> rx(KNL_BaseField::CreateFieldFromStream(&stream));
    std::unique_ptr<KNL_BaseField> rb(KNL_BaseField::CreateFieldFromStream(&stream));
    ASSERT_EQ(rv->GetType(), KNL_TYPE_VARCHAR);
    EXPECT_EQ(static_cast<BF_VarChar*>(rv.get())->GetMaxLength(), 300) << order;
    EXPECT_TRUE(rv->IsIndexed());
    ASSERT_EQ(rf->GetType(), KNL_TYPE_FIXEDBINARY);
    // The value size of a FixedBinary is two bytes more than its length of 16.
    EXPECT_EQ(rf->GetValueSize(), 18u);
    ASSERT_EQ(rx->GetType(), KNL_TYPE_TEXT);
    EXPECT_TRUE(static_cast<BF_TEXT*>(rx.get())->IsByWords());
    ASSERT_EQ(rb->GetType(), KNL_TYPE_BLOB);
    EXPECT_EQ(static_cast<BF_BLOB*>(rb.get())->GetSegmentSize(), 4096u) << order;
    EXPECT_TRUE(static_cast<BF_BLOB*>(rb.get())->IsCompressed());
    // Streams of format 291 and before hold a one-byte length and no segment size.
    stream.SetLength(0);
    stream.SetPosition(0);
    BF_STRING old("o", 200, 0);
    // Written in the current format first, so that the old form can borrow its leading bytes,
    // which are the same in both, in the byte order under test.
    old.WriteDescription(&stream);
    stream.SetPosition(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.GetLength()));
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // name (4 + 1), type, flags, then the length as one byte and the language word
    std::vector<uint8_t> shortForm(bytes.begin(), bytes.begin() + 8);
    // 200 fits into one byte but lies above 127, so a reader that took the byte as signed would
    // get -56. The language word after it is zero and looks the same in both byte orders.
    shortForm.push_back(200);
    shortForm.push_back(0);
    shortForm.push_back(0);
    stream.SetLength(0);
    stream.SetPosition(0);
    stream.Write(shortForm.data(), static_cast<uint32_t>(shortForm.size()));
    stream.SetPosition(0);
    // The version is a setting outside the stream, so it is changed just for this one read and put
    // back before anything else is opened, including the next pass of the loop.
    KNL_SetOpeningFormatVersion(291);
    std::unique_ptr<KNL_BaseField> ro(KNL_BaseField::CreateFieldFromStream(&stream));
    KNL_SetOpeningFormatVersion(KNL_FORMAT_400);
    EXPECT_EQ(static_cast<BF_STRING*>(ro.get())->GetMaxLength(), 200) << order;
    stream.Close();
    stream.Delete();
  }
}

TEST(BlobKeyTest, TheBLOBFileAndIndexAreEncipheredAndTheColumnIsNot) {
  for (uint32_t order : {kLittle, kBig}) {
    SchemaEnv s(order);
    // Declared outside the inner block so that it outlives the table whose field is given its
    // address.
    KNL_EncryptionKey key("blob key", 8);
    {
      TableOf<> t(s.env, kTableID, [](TableOf<>& t) { t.Add<BF_TEXT>("x", KNL_FIELD_WORDS); });
      auto& x = t.Field<BF_TEXT>(0);
      x.SaveProperties();
      // Both texts share "words", and "secret" occurs in the second alone; the searches and the
      // scan of the raw bytes below rely on this.
      for (const char* text : {"plain words here", "secret words there"}) {
        x.SetString(text);
        t->AddRecord(true);
      }
      // A null old key means that the field had none. The records are already stored, so their
      // contents and the index have to be converted and not just later writes.
      x.ChangeEncryptionKey(nullptr, &key);
      EXPECT_EQ(s.store.Get(x.GetSystemItem(), KNL_PROP_FIELD_ENCRYPTED), "1");
      ASSERT_TRUE(t->GoToRecord(2));
      EXPECT_EQ(x.GetText(), "secret words there");
      EXPECT_EQ(Members(x.FindRangeByText("words", true, "words", true)), (Ids{1, 2}));
      // The column holds the block numbers as they are; the BLOB file no text.
      std::vector<uint8_t> column = s.env.Bytes(x.GetDataFile()->GetHost(), x.GetDataFile()->GetFirstID(),
                                                x.GetDataFile()->GetSecondID());
      // Two records with a block number of four bytes each. The number of record 2, the current
      // one, starts at offset 4 and is in the byte order of the file.
      ASSERT_EQ(column.size(), 8u);
      EXPECT_EQ(Get32(column.data() + 4, order == kBig), x.GetFirstBlock());
      KNL_EmbededFile* blob = x.GetBLOBFile();
      std::vector<uint8_t> stored = s.env.Bytes(blob->GetHost(), blob->GetFirstID(), blob->GetSecondID());
      // Built from iterators, so zero bytes in the file do not end the string and the search
      // covers all of it.
      const std::string bytes(stored.begin(), stored.end());
      EXPECT_EQ(bytes.find("secret"), std::string::npos);
    }
  }
}

// A field that is a method field from its construction on.
template <class F>
struct MethodOf : F {
  // The base is built from the trailing arguments first, then gets its owner and after that its
  // formula. The calls need this-> because the base class depends on the template parameter.
  template <class... Args>
  MethodOf(KNL_FieldOwner* owner, const char* formula, Args... args) : F(args...) {
    this->SetOwner(owner);
    this->SetMethod(formula, false, false);
  }
};

TEST(MethodFieldTest, TextFieldsComputeTheirValuesFromTheFormula) {
  FakeCompiler compiler;
  CompilerScope scope(&compiler);
  // Compiler, scope and owner stand before the table, so they are destroyed after the fields that
  // use them.
  FakeOwner owner;
  SchemaEnv s;
  TableOf<> t(s.env, kTableID, [&owner](TableOf<>& t) {
    t.Add<BF_LONG>("n", 0);
    // The formula yields eight characters and the field holds five, so the computed value has to
    // be cut to "abcde" just as a stored one would be.
    t.Add<MethodOf<BF_STRING>>(&owner, "text abcdefgh", "cut", uint16_t{5}, uint16_t{0});
    t.Add<MethodOf<BF_VarChar>>(&owner, "recid", "number", uint16_t{20}, uint16_t{0});
    t.Add<MethodOf<BF_TEXT>>(&owner, "text red green blue", "words", uint16_t{0});
  });
  auto& n = t.Field<BF_LONG>(0);
  auto& cut = t.Field<BF_STRING>(1);
  auto& number = t.Field<BF_VarChar>(2);
  auto& words = t.Field<BF_TEXT>(3);
  EXPECT_TRUE(cut.IsMethod());
  EXPECT_FALSE(cut.IsStored());
  EXPECT_EQ(cut.GetDataFile(), nullptr);
  // Only n is given a value; the other three fields are computed for the records 1 to 4.
  for (int32_t i = 1; i <= 4; ++i) {
    n.SetValue(i);
    t->AddRecord(true);
  }
  ASSERT_TRUE(t->GoToRecord(3));
  // GetString hands the caller a string to delete, hence the unique_ptr, which is reset for each
  // further call.
  std::unique_ptr<KNL_String> text(cut.GetString());
  EXPECT_STREQ(text->c_str(), "abcde");
  text.reset(number.GetString());
  EXPECT_STREQ(text->c_str(), "3");
  text.reset(words.GetString());
  EXPECT_STREQ(text->c_str(), "red green blue");
  // 3 + 1 + 5 + 1 + 4 characters, the blanks included.
  EXPECT_EQ(words.GetDataSize(), 14u);
  char part[6] = {};
  // Reads five bytes from offset 4, just after "red ". The buffer has six bytes set to zero, so
  // the result is already terminated.
  EXPECT_EQ(words.ReadData(part, 5, 4), 5u);
  EXPECT_STREQ(part, "green");
  // The anchors make the single digit the whole value, so of "1" to "4" the records 2 and 4
  // remain.
  EXPECT_EQ(Members(number.FindLike("^[24]$", 1)), (Ids{2, 4}));
  // Option 0 ignores case, so the capitals match "green", and since the formula is constant all
  // four records are found.
  EXPECT_EQ(Members(words.FindRegEx("GREEN", 0)), (Ids{1, 2, 3, 4}));
  // A search indexes the computed values.
  EXPECT_EQ(Members(number.FindRangeByText("2", true, "2", true)), Ids{2});
  // The false at the end makes this a prefix search, which "abcde" satisfies in each record.
  EXPECT_EQ(Members(cut.FindRangeByText("abc", true, "abc", false)), (Ids{1, 2, 3, 4}));
}

}  // namespace
