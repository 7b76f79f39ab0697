// Calculated fields in tables: their formulas read the fields of their base
// object (inherited ones too), follow updates, keep an index, report parse
// errors, and refuse a formula that reads itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/tasks/formula.h"
#include "objects/formula.h"
#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

// Sets the fields by name (as text) in a blank record and adds it.
uint32_t AddRecord(ENT_BaseObject* t, const std::vector<std::pair<const char*, const char*>>& values) {
  // SetBlank comes first so that nothing of the record last held in the buffer gets into the new
  // one; fields not listed stay blank. FindField gives null for an unknown name, so a misspelt
  // field crashes the test here instead of failing it.
  t->SetBlank();
  for (const auto& [name, text] : values) t->FindField(name)->SetString(text);
  return t->AddRecord();
}

// The text of the field in the record.
std::string TextOf(ENT_BaseObject* t, uint32_t recID, const char* name) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
  // After a failed move the field is still read, from whatever the buffer holds.
  EXPECT_TRUE(t->GoToRecord(recID));
  std::unique_ptr<KNL_String> text(t->FindField(name)->GetString());
  return text ? text->c_str() : "<NULL>";
}

// A formula compiled in the base object's fields.
std::unique_ptr<ENT_Item> Compile(ENT_BaseObject* t, const char* formula) {
  // The parser lives only for this call while the tree outlives it. The result can be null when
  // the formula gives no tree, so callers have to expect that.
  ENT_MethodParser parser(t, t->GetMainTable());
  return std::unique_ptr<ENT_Item>(parser.Parse(formula));
}

}  // namespace

TEST(FormulaFieldTest, CalculatedValuesFollowTheFieldsTheyRead) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  t->CreateField("b", KNL_TYPE_LONG, 0, 0, nullptr);
  t->CreateField("name", KNL_TYPE_STRING, 20, 0, nullptr);
  t->CreateField("sum", KNL_TYPE_LONG, 0, 0, "a + b * 2");
  // Reads sum, which is calculated itself, so one value runs through two formulas: for r2 it is 10
  // + 20 * 2 = 50, then "YZ-50".
  t->CreateField("label", KNL_TYPE_STRING, 30, 0, "CONCAT(UPPER(name), '-', sum)");
  t->CreateField("ratio", KNL_TYPE_DOUBLE, 0, 0, "a / 4");
  const uint32_t r1 = AddRecord(t, {{"a", "1"}, {"b", "2"}, {"name", "x"}});
  const uint32_t r2 = AddRecord(t, {{"a", "10"}, {"b", "20"}, {"name", "yz"}});
  EXPECT_EQ(TextOf(t, r1, "sum"), "5");
  EXPECT_EQ(TextOf(t, r2, "sum"), "50");
  EXPECT_EQ(TextOf(t, r2, "label"), "YZ-50");
  EXPECT_EQ(TextOf(t, r1, "ratio"), "0.25");

  ASSERT_TRUE(t->GoToRecord(r1));
  t->FindField("a")->SetString("100");
  t->UpdateRecord();
  // 100 + 2 * 2 = 104. The label must change too, although its formula names sum and not the
  // edited field a.
  EXPECT_EQ(TextOf(t, r1, "sum"), "104");
  EXPECT_EQ(TextOf(t, r1, "label"), "X-104");
  EXPECT_EQ(TextOf(t, r2, "sum"), "50");

  // The item answers for any record, whatever record the table stands on.
  KNL_MethodItem* item = t->FindField("sum")->GetMethodItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetLong(r2), 50);
  // The last TextOf left the table on r2, so this is the read that has to reach a record other
  // than the current one.
  EXPECT_EQ(item->GetLong(r1), 104);
  EXPECT_TRUE(item->DependsOnField(t->FindField("b")));
  EXPECT_FALSE(item->DependsOnField(t->FindField("name")));
  // Dependence is followed through calculated fields: label names only name and sum, and sum reads
  // a.
  EXPECT_TRUE(t->FindField("label")->GetMethodItem()->DependsOnField(t->FindField("a")));

  // The formulas come back with the database.
  env.Reopen();
  // The table is looked up again by name after the reopening, and the item fetched earlier is not
  // used past this point.
  t = env.Db()->FindBaseObject("T");
  ASSERT_TRUE(t);
  EXPECT_EQ(TextOf(t, r1, "label"), "X-104");
}

TEST(FormulaFieldTest, AnIndexOnACalculatedFieldFollowsUpdates) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  t->CreateField("twice", KNL_TYPE_LONG, 0, 0, "a * 2");
  for (int32_t i = 1; i <= 20; ++i) AddLongs(t, {i});
  // The flag is set after the records are in, so the index must be filled from the 20 existing
  // ones. Record i holds a = i and twice = 2 * i, which puts key 14 at record 7.
  t->FindField("twice")->SetFlags(KNL_FIELD_INDEXED, true);
  EXPECT_EQ(FindLongs(t, "twice", 14), (std::vector<uint32_t>{7}));
  ASSERT_TRUE(t->GoToRecord(7));
  LongField(t, "a")->SetValue(50);
  t->UpdateRecord();
  // One update has to do both halves of the upkeep: take out the old key 14 and put in 50 * 2 =
  // 100. Record 21 then adds a duplicate of key 100, and both records must be found.
  EXPECT_EQ(FindLongs(t, "twice", 14), std::vector<uint32_t>{});
  EXPECT_EQ(FindLongs(t, "twice", 100), (std::vector<uint32_t>{7}));
  AddLongs(t, {50});
  EXPECT_EQ(FindLongs(t, "twice", 100), (std::vector<uint32_t>{7, 21}));
}

TEST(FormulaFieldTest, AChildsFormulaReadsInheritedFieldsOfItsOwnRecords) {
  ObjectEnv env;
  ENT_BaseObject* parent = env.Db()->MakeNewBaseObject("P");
  parent->CreateField("p", KNL_TYPE_LONG, 0, 0, nullptr);
  ENT_BaseObject* child = env.Db()->MakeNewBaseObject("C", parent, 1);
  child->CreateField("c", KNL_TYPE_LONG, 0, 0, nullptr);
  child->CreateField("calc", KNL_TYPE_LONG, 0, 0, "p * 10 + c");
  // Parent-only records first: the child's parts sit at other RecIDs above.
  for (int32_t i = 0; i < 3; ++i) AddLongs(parent, {900 + i});
  const uint32_t c1 = AddLongs(child, {4, 5});
  const uint32_t c2 = AddLongs(child, {6, 7});
  // 4 * 10 + 5 = 45. Were the child's RecID used for the parent's part as well, p would come from
  // one of the parent-only records, and a p of 900 would give 9005.
  EXPECT_EQ(TextOf(child, c1, "calc"), "45");
  EXPECT_EQ(TextOf(child, c2, "calc"), "67");
  KNL_MethodItem* item = child->FindField("calc")->GetMethodItem();
  EXPECT_EQ(item->GetLong(c1), 45);
  EXPECT_EQ(item->GetLong(c2), 67);
}

TEST(FormulaFieldTest, AFormulaThatReadsItselfIsRefused) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  KNL_BaseField* x = t->CreateField("x", KNL_TYPE_LONG, 0, 0, "a + 1");
  t->CreateField("y", KNL_TYPE_LONG, 0, 0, "x * 2");
  const uint32_t r = AddLongs(t, {3});
  // The field is reached directly, through y, and through an IF branch. With a = 3 that branch
  // would not even be chosen, so the refusal rests on what the formula names and not on its value.
  for (const char* formula : {"x + 1", "y - 1", "IF(a, 1, y)"}) {
    SCOPED_TRACE(formula);
    try {
      x->SetMethod(formula, true, true);
      ADD_FAILURE() << "accepted";
    } catch (const xKNL_Exception& e) {
      EXPECT_EQ(e.GetCode(), ENT_ERR_WRONG_EXPRESSION);
    }
    // A refused formula must leave the old one in force, both its text and its result: x = 3 + 1 =
    // 4 and y = 4 * 2 = 8.
    EXPECT_STREQ(x->GetMethodText()->c_str(), "a + 1");
    EXPECT_EQ(TextOf(t, r, "y"), "8");
  }
  // A field made with a formula that reads it is not made.
  try {
    t->CreateField("z", KNL_TYPE_LONG, 0, 0, "Z + 1");
    ADD_FAILURE() << "made";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), ENT_ERR_WRONG_EXPRESSION);
  }
  // The refusal comes in the middle of creating the field, so nothing of it may stay behind in the
  // table.
  EXPECT_EQ(t->FindField("z"), nullptr);
  EXPECT_EQ(TextOf(t, r, "y"), "8");
}

TEST(FormulaFieldTest, CompilingReportsParseErrorsAndLeavesANullPlaceholder) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  // CreateField accepts text that does not parse. The field still gets an item, which reads as 0
  // and NULL; the error itself comes out of CompileMethod.
  KNL_BaseField* f = t->CreateField("f", KNL_TYPE_LONG, 0, 0, "(a + 1");
  const uint32_t r = AddLongs(t, {3});
  EXPECT_EQ(f->GetMethodItem()->GetLong(r), 0);
  EXPECT_TRUE(f->GetMethodItem()->IsNull());
  try {
    f->CompileMethod();
    ADD_FAILURE() << "compiled";
  } catch (const xENT_ParserError& e) {
    EXPECT_EQ(e.GetCode(), ENT_ERR_EXPECTED_CLOSE);
    // The text has six characters, so position 6 is its end, where the closing parenthesis was
    // expected.
    EXPECT_EQ(e.GetPosition(), 6);
  }
  EXPECT_TRUE(f->GetMethodItem()->IsNull());
  f->SetMethod("a + 1", false, true);
  EXPECT_EQ(TextOf(t, r, "f"), "4");
}

TEST(FormulaFieldTest, FieldValuesReadInEveryForm) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("n", KNL_TYPE_LONG, 0, 0, nullptr)->SetFlags(KNL_FIELD_NULLABLE, true);
  t->CreateField("u", KNL_TYPE_ULONG, 0, 0, nullptr);
  t->CreateField("m", KNL_TYPE_MEDIUM, 0, 0, nullptr);
  t->CreateField("um", KNL_TYPE_UMEDIUM, 0, 0, nullptr);
  t->CreateField("fl", KNL_TYPE_FLOAT, 0, 0, nullptr);
  t->CreateField("d", KNL_TYPE_DATE, 0, 0, nullptr);
  t->CreateField("tm", KNL_TYPE_TIME, 0, 0, nullptr);
  t->CreateField("dt", KNL_TYPE_DATETIME, 0, 0, nullptr);
  t->CreateField("txt", KNL_TYPE_TEXT, 0, 0, nullptr);
  t->CreateField("pic", KNL_TYPE_PICTURE, 0, 0, nullptr);
  t->CreateField("JWP", KNL_TYPE_LONG, 0, 0, nullptr);
  t->SetBlank();
  t->FindField("n")->SetNull();
  t->FindField("u")->SetString("4000000000");
  t->FindField("m")->SetString("-1");
  // 16777215 is 2^24 - 1, the same low 24 bits as the -1 stored in m, so the two fields tell a
  // signed read from an unsigned one.
  t->FindField("um")->SetString("16777215");
  t->FindField("fl")->SetString("-2.75");
  t->FindField("d")->SetString("02/29/2000");
  t->FindField("tm")->SetString("10:20:30");
  t->FindField("dt")->SetString("12/31/1999 23:59:58");
  t->FindField("txt")->SetString("some long text");
  t->FindField("JWP")->SetString("41");
  const uint32_t r = t->AddRecord();
  t->SetBlank();
  t->FindField("n")->SetString("5");
  const uint32_t other = t->AddRecord();

  auto n = Compile(t, "n");
  // IsNull answers for the latest evaluation, so a value has to be asked for first. The text form
  // shows NULL by returning the start of the buffer, and a later read of a record with a value
  // must clear the state.
  EXPECT_EQ(n->GetLong(r), 0);
  EXPECT_TRUE(n->IsNull());
  char text[32];
  EXPECT_EQ(n->GetText(r, text, sizeof text), text);
  EXPECT_TRUE(n->IsNull());
  EXPECT_EQ(n->GetLong(other), 5);
  EXPECT_FALSE(n->IsNull());
  // RecID 0 reads what the buffer holds: no record is read.
  t->FindField("n")->SetString("77");
  // Neither stored record holds 77, so the value can only come from the buffer.
  EXPECT_EQ(n->GetLong(0), 77);

  auto u = Compile(t, "u");
  EXPECT_EQ(u->GetLLong(r), 4000000000LL);
  EXPECT_EQ(u->GetDouble(r), 4000000000.0);
  // The 32-bit form wraps: 4000000000 - 4294967296 = -294967296.
  EXPECT_EQ(u->GetLong(r), -294967296);
  EXPECT_EQ(Compile(t, "m")->GetLong(r), -1);
  EXPECT_EQ(Compile(t, "um")->GetLong(r), 16777215);
  EXPECT_EQ(Compile(t, "fl")->GetLong(r), -2);
  EXPECT_EQ(Compile(t, "JWP + 1")->GetLong(r), 42);

  struct Case {
    const char* formula;
    const char* text;  // null: NULL
  };
  // All cases read record r. February 29 is day 31 + 29 = 60 of its year, and also 60 days after
  // December 31, 1999. Parts that a type lacks, such as the hour of a date, are NULL and not 0.
  const Case cases[] = {
      {"d", "02/29/2000"}, {"YEAR(d)", "2000"}, {"MONTH(d)", "2"}, {"DAYOFYEAR(d)", "60"}, {"HOUR(d)", nullptr},
      {"YEAR(tm)", nullptr}, {"HOUR(tm)", "10"}, {"SECOND(tm)", "30"}, {"HOUR(dt)", "23"}, {"YEAR(dt)", "1999"},
      {"TO_DAYS(d) - TO_DAYS(dt)", "60"}, {"LENGTH(txt)", "14"}, {"UPPER(txt)", "SOME LONG TEXT"},
      {"txt = 'SOME LONG TEXT'", "1"}, {"LEFT(txt, 4) = 'Some'", "1"} /* varying texts compare without case */, {"pic", nullptr},
      {"RecID * 10", "10"}, {"n IS NULL", "1"}, {"IFNULL(n, 9)", "9"}, {"CONCAT('a', n, 'b')", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    auto item = Compile(t, c.formula);
    if (!item) {
      EXPECT_EQ(c.text, nullptr);
      continue;
    }
    char out[64];
    item->GetText(r, out, sizeof out);
    if (c.text) {
      EXPECT_FALSE(item->IsNull());
      EXPECT_STREQ(out, c.text);
    } else {
      EXPECT_TRUE(item->IsNull());
    }
  }
  // A Text field varies in length: its comparisons take the string form.
  auto txt = Compile(t, "txt");
  EXPECT_EQ(txt->GetLengthKind(), ENT_LENGTH_VARYING);
  EXPECT_EQ(txt->GetLength(r), 14u);
}

TEST(FormulaFieldTest, EvaluatingForOtherRecordsKeepsAPendingEdit) {
  ObjectEnv env;
  ENT_BaseObject* t = env.Db()->MakeNewBaseObject("T");
  t->CreateField("a", KNL_TYPE_LONG, 0, 0, nullptr);
  t->CreateField("b", KNL_TYPE_LONG, 0, 0, nullptr);
  t->CreateField("sum", KNL_TYPE_LONG, 0, 0, "a + b");
  for (int32_t i = 1; i <= 10; ++i) AddLongs(t, {i, 100});
  ASSERT_TRUE(t->GoToRecord(3));
  LongField(t, "b")->SetValue(1000);  // pending, not yet written

  // The index build evaluates the formula for every record.
  t->FindField("sum")->SetFlags(KNL_FIELD_INDEXED, true);
  // The build has visited every record, so the buffer of record 3 must have been put back together
  // with its dirty mark; otherwise the user's edit would be lost without notice.
  EXPECT_EQ(LongField(t, "b")->GetValue(), 1000);
  EXPECT_TRUE(LongField(t, "b")->IsDirty());

  // So does the index upkeep of a formula application on a field it reads.
  const int32_t fifty = 50;
  auto* records = new KNL_BitSet(t->GetMainTable()->GetMaxRecID());
  records->SetRange(1, 2);
  KNL_ApplyFormula apply(t->FindField("a"), new KNL_ReplaceFormula(&fifty, sizeof fifty), records, true, nullptr);
  apply.Run();
  EXPECT_EQ(LongField(t, "b")->GetValue(), 1000);
  EXPECT_TRUE(LongField(t, "b")->IsDirty());
  // Records 1 and 2 now hold 50 + 100 = 150, so the index followed a change to a, a field that the
  // formula only reads.
  EXPECT_EQ(FindLongs(t, "sum", 150), (std::vector<uint32_t>{1, 2}));

  ASSERT_TRUE(t->GoToRecord(3));
  LongField(t, "b")->SetValue(1000);
  t->UpdateRecord();
  EXPECT_EQ(FindLongs(t, "sum", 1003), (std::vector<uint32_t>{3}));
  EXPECT_EQ(FindLongs(t, "sum", 103), std::vector<uint32_t>{});
}
