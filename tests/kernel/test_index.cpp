// The index core: making and building indexes, the build's task and
// progress, verification and rebuilding, the attempt counter, damaged files,
// the kinds the fields get, sort maps, set mapping and the key operations'
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "kernel/storage/crypto.h"
#include "kernel/index/index.h"
#include "kernel/index/indexer.h"
#include "kernel/index/sortmap.h"
#include "kernel/base/task.h"
#include "tests/support/index_fixture.h"

using namespace indextest;

namespace {

constexpr uint32_t P = 1024;

// Both ends are included: Range(1, 98) gives 98 values. The size is computed unsigned, so last may
// be first - 1 for an empty range but not less.
std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Records every progress value; may stop the task at a given value.
class RecordingSink : public KNL_ProgressSink {
 public:
  void Progress(uint32_t value) override {
    values.push_back(value);
    // A stopAt of 0 means no stop. The test is for at least that value, so a step that jumps over
    // it still stops the task, and the value is recorded before the request is made.
    if (stopAt && value >= stopAt && task) task->SetState(KNL_TASK_STOP_REQUESTED);
  }
  std::vector<uint32_t> values;
  uint32_t stopAt = 0;
  KNL_Task* task = nullptr;
};

void AddLongs(Harness& h, LongField& field, const std::vector<int32_t>& values) {
  for (int32_t v : values) {
    field.Set(v);
    h.Table().AddRecord();
  }
}

// Writes the column and the live bits of RecIDs 1 .. n behind the index's
// back (no keys go in).
void WriteRecordsWithoutKeys(Harness& h, LongField& field, const std::vector<int32_t>& values) {
  // Value i goes to RecID i + 1. The three parts have to agree: the column, one live bit per
  // record and the header's counts, since an index is checked against the table when it is opened.
  const uint32_t n = static_cast<uint32_t>(values.size());
  for (uint32_t r = 1; r <= n; ++r) {
    field.Set(values[r - 1]);
    field.WriteRecord(r);
  }
  std::vector<uint8_t> bits((n + 7) / 8, 0xFF);
  // Clears the bits past the last record. For 5 records the one byte is (1 << 5) - 1 = 0x1F; for
  // 1000 records the 125 bytes are full and stay 0xFF.
  if (n % 8) bits.back() = static_cast<uint8_t>((1u << (n % 8)) - 1);
  h.Table().WriteLiveBits(bits);
  h.Table().SetHeader(n, n);
}

// Stops every build of the index as soon as it reports progress.
class BuildStopper : public KNL_ProgressSink {
 public:
  explicit BuildStopper(KNL_SecondaryIndex* index) : index_(index) {}
  void Progress(uint32_t) override {
    ++calls;
    // The index makes its build task itself, so the sink has to ask for it at each step and cannot
    // be given it beforehand. Without a running build there is nothing to stop.
    if (KNL_Task* task = index_->GetRunningBuild()) task->SetState(KNL_TASK_STOP_REQUESTED);
  }
  int calls = 0;

 private:
  KNL_SecondaryIndex* index_;
};

// ---------------------------------------------------------------- making and building

TEST(IndexTest, AnEmptyTableGetsAnEmptyIndexFile) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  KNL_SecondaryIndex* index = field.GetIndex();
  ASSERT_NE(index, nullptr);
  // Asking the field for its index makes no file; the first search does.
  EXPECT_FALSE(index->Exists());
  int32_t low = 0;
  EXPECT_TRUE(Members(index->FindRangeAsArraySet(true, &low, nullptr, true)).empty());
  ASSERT_TRUE(index->Exists());
  // Three pages of 1024 bytes, even with no key in them.
  EXPECT_EQ(index->GetLength(), 3072u);
  EXPECT_TRUE(index->IsEmpty());
  std::vector<uint8_t> b = h.FileBytes(IndexKind(1));
  ASSERT_EQ(b.size(), 3072u);
  EXPECT_EQ(Get16(b.data(), false), 1u);  // one inventory page
  // The key count is stored at offset 4 and the page size at offset 8. The two numbers are read
  // with the lowest byte first, as this harness writes them.
  EXPECT_EQ(Get32(b.data() + 4, false), 0u);
  EXPECT_EQ(Get32(b.data() + 8, false), P);
  EXPECT_TRUE(std::all_of(b.begin() + 12, b.end(), [](uint8_t c) { return c == 0; }));
  // Making the index for an empty table counts as a build, so tests that compare build counts must
  // allow for it.
  EXPECT_EQ(index->GetBuildCount(), 1u);
}

TEST(IndexTest, TheFirstOpenOfATableWithRecordsBuildsTheIndexThroughATask) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  KNL_SecondaryIndex* index = field.GetIndex();
  // The records are written before the index exists.
  index->Open();
  index->Close();
  index->Remove();
  std::vector<int32_t> values;
  // 7919 and 1000 have no common factor, so the values are 0 to 999, each once, in mixed order.
  // That is why the search for 100 to 199 below finds exactly 100 records.
  for (uint32_t r = 1; r <= 1000; ++r) values.push_back(static_cast<int32_t>((r * 7919) % 1000));
  WriteRecordsWithoutKeys(h, field, values);
  EXPECT_EQ(index->GetBuildTaskName(), KNL_String("Indexing: People:Amount"));

  RecordingSink sink;
  index->SetBuildSink(&sink);
  // The records were written without keys, so the index must still be absent here; otherwise the
  // open would not be the first build of these records.
  EXPECT_FALSE(index->Exists());
  index->Open();
  index->Close();
  EXPECT_TRUE(index->Exists());
  EXPECT_EQ(index->GetKeyCount(), 1000u);
  ExpectSound(index);
  // One step per 20 records read, one per 20 keys inserted, then 100 and 200.
  std::vector<uint32_t> expected = Range(1, 98);
  expected.push_back(100);
  expected.push_back(200);
  // The whole list is compared, so a step reported twice, left out or out of order fails as well.
  EXPECT_EQ(sink.values, expected);
  int32_t low = 100, high = 199;
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, &low, &high, true)).size(), 100u);
}

TEST(IndexTest, AStoppedBuildLeavesNoIndexFileAndNoCompletion) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  std::vector<int32_t> values(500);
  std::iota(values.begin(), values.end(), 0);
  AddLongs(h, field, values);
  KNL_SecondaryIndex* index = field.GetIndex();
  // Adding the records has made the index, so it is removed to give the task something to build.
  index->Remove();
  RecordingSink sink;
  // The task is run by hand and not through Open, so a stopped build is not tried again as in the
  // next test.
  auto* task = new KNL_IndexerTask(index->GetBuildTaskName().c_str(), index);
  sink.task = task;
  sink.stopAt = 5;
  task->SetProgressSink(&sink, false);
  // A stop is no error: the code is 0. The task is deleted by this call, so from here on only the
  // sink's recorded values may be used.
  EXPECT_EQ(RunTaskAndDelete(task), 0);
  EXPECT_FALSE(index->Exists());
  ASSERT_FALSE(sink.values.empty());
  // Nothing is reported after the step at which the stop was asked for, neither a further step nor
  // an ending value.
  EXPECT_EQ(sink.values.back(), 5u);
  EXPECT_EQ(std::count(sink.values.begin(), sink.values.end(), 100u), 0);
  EXPECT_EQ(std::count(sink.values.begin(), sink.values.end(), 200u), 0);
}

TEST(IndexTest, ThreeWrongVerificationsInARowGive371AndTheCounterStartsAgain) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  AddLongs(h, field, std::vector<int32_t>(300, 4));
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Remove();
  // Every build is stopped: every verification finds no index.
  BuildStopper stopper(index);
  index->SetBuildSink(&stopper);
  EXPECT_EQ(KNL_SecondaryIndex::GetBuildAttempts(), 0);
  // One Open makes all three attempts and then gives up with the error, so a build that never
  // succeeds cannot loop for ever.
  EXPECT_EQ(ErrorCodeOf([&] { index->Open(); }), KNL_ERR_BUILD_INDEX);
  EXPECT_EQ(stopper.calls, 3);  // three builds, each stopped at its first step
  EXPECT_EQ(KNL_SecondaryIndex::GetBuildAttempts(), 0);
  EXPECT_FALSE(index->Exists());
  EXPECT_EQ(index->GetRunningBuild(), nullptr);
  // Left alone, the next open builds at once.
  index->SetBuildSink(nullptr);
  index->Open();
  index->Close();
  EXPECT_EQ(index->GetKeyCount(), 300u);
  ExpectSound(index);
}

TEST(IndexTest, AFailingBuildResetsTheAttemptCounter) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  AddLongs(h, field, {1, 2, 3});
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Remove();
  // The table claims RecID 8 live, beyond the column: the build fails.
  h.Table().WriteLiveBits({0x87});
  h.Table().SetHeader(4, 8);
  EXPECT_EQ(ErrorCodeOf([&] { index->Open(); }), KNL_ERR_TABLE_CORRUPTED);
  // The counter is static, one for all indexes. An attempt left over from this failure would count
  // against the next index that is opened.
  EXPECT_EQ(KNL_SecondaryIndex::GetBuildAttempts(), 0);
  EXPECT_FALSE(index->Exists());
  // Mended: an index that disagrees once is followed by a good build, not 371.
  h.Table().WriteLiveBits({0x07});
  h.Table().SetHeader(3, 3);
  // Makes an index without keys for a table of three records. Its count disagrees, so the open
  // that follows has to build it, which must work at the first attempt.
  index->Create();
  index->Open();
  index->Close();
  EXPECT_EQ(index->GetKeyCount(), 3u);
  EXPECT_EQ(KNL_SecondaryIndex::GetBuildAttempts(), 0);
  ExpectSound(index);
}

TEST(IndexTest, AKeyCountThatDisagreesWithTheTableIsRebuiltOnOpen) {
  Harness h;
  auto maker = [](Harness& x) { x.Add<LongField>("Amount"); };
  maker(h);
  auto& field = static_cast<LongField&>(h.Field(0));
  std::vector<int32_t> values;
  for (int i = 0; i < 600; ++i) values.push_back(i % 37);
  AddLongs(h, field, values);
  ExpectSound(field.GetIndex());
  h.Reopen(maker);
  // The stored key count is damaged.
  h.Rewrite(IndexKind(1), [](KNL_FileStream& f) {
    uint8_t bytes[4];
    // Stores 17 where 600 belongs. The keys themselves are untouched, so only the comparison with
    // the table's record count can reveal the damage.
    Put32(bytes, 17, false);
    f.WriteAt(4, bytes, 4);
  });
  // The fields are made anew by Reopen, so the index is fetched from the harness again and the
  // earlier field reference is not used any more.
  KNL_SecondaryIndex* index = h.Field(0).GetIndex();
  int32_t key = 5;
  std::vector<uint32_t> found = Members(index->FindRangeAsArraySet(true, &key, &key, true));
  // The new index object starts counting at zero, so 1 means that the search caused exactly one
  // build.
  EXPECT_EQ(index->GetBuildCount(), 1u);
  EXPECT_EQ(index->GetKeyCount(), 600u);
  std::vector<uint32_t> expected;
  for (uint32_t r = 1; r <= 600; ++r) {
    // Record r holds (r - 1) % 37, so the value 5 sits in records 6, 43, 80 and so on.
    if ((r - 1) % 37 == 5) expected.push_back(r);
  }
  EXPECT_EQ(found, expected);
  ExpectSound(index);
}

TEST(IndexTest, AReopenedIndexIsNotBuiltAgain) {
  Harness h;
  auto maker = [](Harness& x) { x.Add<LongField>("Amount"); };
  maker(h);
  AddLongs(h, static_cast<LongField&>(h.Field(0)), {3, 1, 2});
  h.Reopen(maker);
  KNL_SecondaryIndex* index = h.Field(0).GetIndex();
  int32_t low = 2;
  // The records come in key order, not by RecID: the value 2 is in record 3 and the value 3 in
  // record 1.
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, &low, nullptr, true)), (std::vector<uint32_t>{3, 1}));
  // A sound file is taken as it is; even one build here would mean that each start of the program
  // pays for it again.
  EXPECT_EQ(index->GetBuildCount(), 0u);
}

TEST(IndexTest, AFileShorterThanItsHeaderIsCorrupted) {
  // The shortest possible piece, a length in the middle and one byte less than the 3072 of an
  // empty index.
  for (uint32_t length : {1u, 1500u, 3071u}) {
    Harness h;
    auto& field = h.Add<LongField>("Amount");
    KNL_SecondaryIndex* index = field.GetIndex();
    h.Rewrite(IndexKind(1), [&](KNL_FileStream& f) {
      std::vector<uint8_t> zeros(length, 0);
      f.WriteAt(0, zeros.data(), length);
    });
    // Even the question whether it is empty must read the header first, so it fails the same way
    // as Open. The damaged file is reported and not replaced by a build.
    EXPECT_EQ(ErrorCodeOf([&] { index->IsEmpty(); }), KNL_ERR_INDEX_CORRUPTED) << length;
    EXPECT_EQ(ErrorCodeOf([&] { index->Open(); }), KNL_ERR_INDEX_CORRUPTED) << length;
    EXPECT_EQ(KNL_SecondaryIndex::GetBuildAttempts(), 0);
  }
}

TEST(IndexTest, AnIndexFileWithoutItsHeaderIsMadeAgain) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  // The file is there but empty, as when its making was cut short.
  h.Rewrite(IndexKind(1), [](KNL_FileStream& f) { f.SetLength(0); });
  AddLongs(h, field, {3, 1, 2});
  KNL_SecondaryIndex* index = field.GetIndex();
  int32_t low = 2;
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, &low, nullptr, true)), (std::vector<uint32_t>{3, 1}));
  ExpectSound(index);
}

TEST(IndexTest, AnEmptyIndexOfATableWithRecordsIsBuiltBeforeASearch) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Open();  // verified empty, RecordCount 0
  // Closing matters: the search below has to open the index again, and that is when its count of 0
  // is compared with the five records.
  index->Close();
  // Records arrive without their keys.
  WriteRecordsWithoutKeys(h, field, {10, 20, 30, 40, 50});
  int32_t low = 20;
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, &low, nullptr, true)), (std::vector<uint32_t>{2, 3, 4, 5}));
  // One build for the empty table and one for the five records.
  EXPECT_EQ(index->GetBuildCount(), 2u);
  ExpectSound(index);
}

TEST(IndexTest, SegmentCountsFollowTheKeyType) {
  Harness h;
  EXPECT_EQ(h.Add<FloatField>("F").GetIndex()->GetSegmentCount(), 1u);
  EXPECT_EQ(h.Add<LongField>("L").GetIndex()->GetSegmentCount(), 256u);
  EXPECT_EQ(h.Add<StringField>("S").GetIndex()->GetSegmentCount(), 0u);
  EXPECT_EQ(h.Add<LLongField>("LL").GetIndex()->GetSegmentCount(), 0u);
  EXPECT_EQ(h.Add<ByteField>("B").GetIndex()->GetSegmentCount(), 256u);
}

TEST(IndexTest, FieldsGetTheIndexKindTheirTypeNeeds) {
  Harness h;
  struct Case {
    TestField* field;
    bool unique;
    const char* kind;
  };
  auto& byteField = h.Add<ByteField>("B");
  auto& uniqueByte = h.Add<ByteField>("UB", KNL_FIELD_UNIQUE);
  auto& longField = h.Add<LongField>("L");
  auto& uniqueLong = h.Add<LongField>("UL", KNL_FIELD_UNIQUE);
  auto& stringField = h.Add<StringField>("S");
  auto& uniqueString = h.Add<StringField>("US", KNL_FIELD_UNIQUE);
  const Case cases[] = {{&byteField, false, "byte"},   {&uniqueByte, true, "unique"},
                        {&longField, false, "counted"}, {&uniqueLong, true, "unique"},
                        {&stringField, false, "string"}, {&uniqueString, true, "string"}};
  for (const Case& c : cases) {
    KNL_SecondaryIndex* index = c.field->GetIndex();
    // The first cast that succeeds names the kind, so a class derived from another one in this
    // chain has to be asked for before its base.
    std::string kind = dynamic_cast<KNL_SXOnBYTE*>(index)      ? "byte"
                       : dynamic_cast<KNL_SXUnique*>(index)    ? "unique"
                       : dynamic_cast<KNL_SXNotUnique*>(index) ? "counted"
                       : dynamic_cast<KNL_SXString*>(index)    ? "string"
                                                               : "?";
    EXPECT_EQ(kind, c.kind) << c.field->GetName().c_str();
    // Asked for separately because String fields use the same class with and without the unique
    // flag, so the kind alone does not tell.
    EXPECT_EQ(index->IsUnique(), c.unique) << c.field->GetName().c_str();
  }
  // A unique Byte field and a unique String field keep their values unique.
  uniqueByte.Set(7);
  uniqueString.Set("same");
  // Record 1 now holds both values. The insertions below call the index directly with RecID 2,
  // without adding a second record.
  h.Table().AddRecord();
  uniqueByte.Set(7);
  EXPECT_EQ(ErrorCodeOf([&] { uniqueByte.GetIndex()->InsertKey(2); }), KNL_ERR_UNIQUE);
  uniqueString.Set("same");
  EXPECT_EQ(ErrorCodeOf([&] { uniqueString.GetIndex()->InsertKey(2); }), KNL_ERR_UNIQUE);
  uniqueString.Set("other");
  uniqueString.GetIndex()->InsertKey(2);
  // Record 1 and the accepted "other": the refused insertion must not have raised the count.
  EXPECT_EQ(uniqueString.GetIndex()->GetKeyCount(), 2u);
}

// ---------------------------------------------------------------- keys

TEST(IndexTest, RemovingAPairTheIndexDoesNotHoldIs370OnEveryPageKind) {
  struct Case {
    const char* name;
    std::function<TestField&(Harness&)> make;
    std::function<void(TestField&, int)> set;
    int records;
  };
  auto setLong = [](TestField& f, int v) { static_cast<LongField&>(f).Set(v % 3); };
  // The record counts and values pick the page kind: ten keys over three values, or 600 keys of
  // one value for a run. The unique case uses the number itself, since v % 3 would repeat.
  const Case cases[] = {
      {"counted page", [](Harness& x) -> TestField& { return x.Add<LongField>("L"); }, setLong, 10},
      {"counted run", [](Harness& x) -> TestField& { return x.Add<LongField>("L"); },
       [](TestField& f, int) { static_cast<LongField&>(f).Set(1); }, 600},
      {"addressed", [](Harness& x) -> TestField& { return x.Add<ByteField>("B"); },
       [](TestField& f, int v) { static_cast<ByteField&>(f).Set(static_cast<uint8_t>(v % 3)); }, 600},
      {"unique", [](Harness& x) -> TestField& { return x.Add<LongField>("U", KNL_FIELD_UNIQUE); },
       [](TestField& f, int v) { static_cast<LongField&>(f).Set(v); }, 10},
      {"string", [](Harness& x) -> TestField& { return x.Add<StringField>("S"); },
       [](TestField& f, int v) { static_cast<StringField&>(f).Set(std::string(1, char('a' + v % 3))); }, 10},
  };
  for (const Case& c : cases) {
    Harness h;
    TestField& field = c.make(h);
    for (int i = 0; i < c.records; ++i) {
      c.set(field, i);
      h.Table().AddRecord();
    }
    KNL_SecondaryIndex* index = field.GetIndex();
    // A RecID that no key of the value carries, and a value that has no key.
    c.set(field, 1);
    EXPECT_EQ(ErrorCodeOf([&] { index->RemoveKey(100000); }), KNL_ERR_INDEX_CORRUPTED) << c.name;
    // A removal that fails must not lower the count; otherwise the next open would find a mismatch
    // with the table and build the index for nothing.
    EXPECT_EQ(index->GetKeyCount(), static_cast<uint32_t>(c.records)) << c.name;
    ExpectSound(index, 0, c.name);
  }
}

TEST(IndexTest, AnInsertWhoseOpenBuildsTheIndexAddsItsKeyOnce) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  AddLongs(h, field, {5, 6, 7, 5});
  KNL_SecondaryIndex* index = field.GetIndex();
  index->Remove();
  // The record is written, then the index (built by this very insert,
  // under the key mutex it takes again) gets its key.
  const uint32_t builds = index->GetBuildCount();
  field.Set(5);
  uint32_t recID = h.Table().AddRecord();
  EXPECT_EQ(recID, 5u);
  EXPECT_EQ(index->GetBuildCount(), builds + 1);
  // The build reads the new record along with the four old ones. If the insertion then added its
  // key once more there would be 6 keys, with RecID 5 twice.
  EXPECT_EQ(index->GetKeyCount(), 5u);
  uint32_t count = 0;
  field.Set(5);
  EXPECT_TRUE(index->GetValueCount(&count));
  // The value 5 is in records 1, 4 and 5. GetValueCount takes the value from the field's buffer,
  // which is why it is set just before.
  EXPECT_EQ(count, 3u);
  ExpectSound(index);
  // Later inserts go in as they come.
  field.Set(5);
  h.Table().AddRecord();
  EXPECT_EQ(index->GetKeyCount(), 6u);
  ExpectSound(index);
}

TEST(IndexTest, NullValuesCountButHaveNoKey) {
  Harness h;
  auto& field = h.Add<LongField>("Amount", KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE);
  field.Set(1);
  h.Table().AddRecord();
  field.SetNullValue();
  h.Table().AddRecord();
  field.Set(3);
  h.Table().AddRecord();
  KNL_SecondaryIndex* index = field.GetIndex();
  // The count follows the records and not the keys, so that it can be compared with the table:
  // three records, two keys. ExpectSound is told of the one NULL record for the same reason.
  EXPECT_EQ(index->GetKeyCount(), 3u);
  ExpectSound(index, 1);
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, nullptr, nullptr, true)), (std::vector<uint32_t>{1, 3}));
  // The build counts the NULL record without a key as well.
  index->Remove();
  index->Open();
  index->Close();
  EXPECT_EQ(index->GetKeyCount(), 3u);
  ExpectSound(index, 1);
  h.Table().DeleteRecord(2);
  // The NULL record had no key to take out, yet its deletion must lower the count from 3 to 2.
  EXPECT_EQ(index->GetKeyCount(), 2u);
  ExpectSound(index);
}

TEST(IndexTest, TheBigEndianBuildReadsRecordByRecordWithTheSameResult) {
  std::vector<std::vector<uint32_t>> results;
  for (uint8_t order : {kLittle, kBig}) {
    Harness h(order);
    auto& field = h.Add<LongField>("Amount");
    KNL_SecondaryIndex* index = field.GetIndex();
    index->Open();
    index->Close();
    index->Remove();
    for (uint32_t r = 1; r <= 2000; ++r) {
      // The product wraps in 32 bits, which is defined for unsigned numbers, so both rounds get
      // the same values, between -2500 and 2499.
      field.Set(static_cast<int32_t>((r * 2654435761u) % 5000) - 2500);
      field.WriteRecord(r);
    }
    std::vector<uint8_t> bits(250, 0xFF);
    // Byte 10 covers RecIDs 81 to 88, and 0x0F keeps the lower four of them.
    bits[10] = 0x0F;  // RecIDs 85 to 88 deleted
    h.Table().WriteLiveBits(bits);
    // Four deleted records leave 1996 live, while the highest RecID stays 2000. The column still
    // holds values for the deleted ones, and the build must pass them over.
    h.Table().SetHeader(1996, 2000);
    int32_t low = -100, high = 1500;
    results.push_back(Members(index->FindRangeAsArraySet(false, &low, &high, true)));
    EXPECT_EQ(index->GetKeyCount(), 1996u);
    ExpectSound(index);
  }
  // Two empty results would be equal too, so the comparison below means something only if the
  // first one has members.
  EXPECT_FALSE(results[0].empty());
  EXPECT_EQ(results[0], results[1]);
}

TEST(IndexTest, AnEncipheredColumnGivesItsIndexTheSameCipher) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  KNL_EncryptionKey key("secret", 6);
  // One cipher for each direction, both set on the column's file before the first record is added
  // and the index asked for.
  field.GetDataFile()->SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, &key, 0), KNL_Encryption::kEncrypt);
  field.GetDataFile()->SetCipher(MakeCipher(KNL_CIPHER_BLOWFISH, &key, 1), KNL_Encryption::kDecrypt);
  AddLongs(h, field, {4, 8, 15, 16, 23, 42});
  KNL_SecondaryIndex* index = field.GetIndex();
  ASSERT_TRUE(index->GetEncryptor());
  ASSERT_TRUE(index->GetDecryptor());
  // The file is read directly below, so what the index still keeps in memory has to be written
  // first.
  index->Flush();
  std::vector<uint8_t> raw = h.FileBytes(IndexKind(1));
  // One page of 1024 bytes more than the 3072 of an empty index.
  ASSERT_EQ(raw.size(), 4096u);
  // The key count is stored at offset 4 and would read 6 if the header were plain. The search
  // below shows that the index still reads it correctly.
  EXPECT_NE(Get32(raw.data() + 4, false), 6u);  // the header is not plain
  int32_t low = 15;
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, &low, nullptr, true)), (std::vector<uint32_t>{3, 4, 5, 6}));
}

// ---------------------------------------------------------------- sort maps and sets

TEST(IndexTest, SortMapsRankEveryRecordByItsKey) {
  struct Case {
    const char* name;
    std::function<TestField&(Harness&)> make;
    std::function<void(TestField&, int)> set;
    std::vector<int> values;
    // Equal keys share a rank and ranks have no gaps: for 30, 10, 20, 10 the value 10 is rank 1,
    // 20 is 2 and 30 is 3, which gives 3, 1, 2, 1 by RecID.
    std::vector<uint32_t> ranks;  // by RecID
    // 1 if at least two records share a rank, 0 if the values are all different, as in the unique
    // case.
    uint32_t shared;              // entry 0
  };
  auto longSet = [](TestField& f, int v) { static_cast<LongField&>(f).Set(v); };
  const Case cases[] = {
      {"counted", [](Harness& x) -> TestField& { return x.Add<LongField>("L"); }, longSet, {30, 10, 20, 10},
       {3, 1, 2, 1}, 1},
      {"addressed", [](Harness& x) -> TestField& { return x.Add<ByteField>("B"); },
       [](TestField& f, int v) { static_cast<ByteField&>(f).Set(static_cast<uint8_t>(v)); }, {30, 10, 20, 10},
       {3, 1, 2, 1}, 1},
      {"unique", [](Harness& x) -> TestField& { return x.Add<LongField>("U", KNL_FIELD_UNIQUE); }, longSet,
       {30, 10, 20}, {3, 1, 2}, 0},
      {"string", [](Harness& x) -> TestField& { return x.Add<StringField>("S"); },
       [](TestField& f, int v) { static_cast<StringField&>(f).Set(std::to_string(v)); }, {30, 10, 20, 10},
       {3, 1, 2, 1}, 1},
      {"a run", [](Harness& x) -> TestField& { return x.Add<LongField>("L"); }, longSet,
       [] {
         // Four hundred fives, then 9 and 1. The 1 is rank 1, the whole run shares rank 2 and the
         // 9 is rank 3, however long the run is.
         std::vector<int> v(400, 5);
         v.push_back(9);
         v.push_back(1);
         return v;
       }(),
       [] {
         std::vector<uint32_t> r(400, 2);
         r.push_back(3);
         r.push_back(1);
         return r;
       }(),
       1},
  };
  for (const Case& c : cases) {
    Harness h;
    TestField& field = c.make(h);
    for (int v : c.values) {
      c.set(field, v);
      h.Table().AddRecord();
    }
    KNL_SecondaryIndex* index = field.GetIndex();
    // One entry more than there are records, because entry 0 is not a rank and RecIDs start at 1.
    KNL_SM map(h.Container(), static_cast<uint32_t>(c.values.size()) + 1, &field);
    map.Create();
    map.Open();
    index->WriteSortMap(&map, 1);
    EXPECT_EQ(map.GetEntryCount(), c.values.size() + 1) << c.name;
    EXPECT_EQ(ReadULong(&map, 0), c.shared) << c.name;
    for (uint32_t r = 1; r <= c.values.size(); ++r) EXPECT_EQ(ReadULong(&map, r), c.ranks[r - 1]) << c.name << r;
    map.Close();
  }
}

TEST(IndexTest, SetsOfLinkedRecIDsMapThroughTheIndex) {
  Harness h;
  auto& link = h.Add<LongField>("Owner", KNL_FIELD_INDEXED, KNL_TYPE_TABLEPTR);
  // Keys are RecIDs of another table: 5, 3, 5, 9, 3, then a run of 3s.
  std::vector<int32_t> keys = {5, 3, 5, 9, 3};
  for (int i = 0; i < 300; ++i) keys.push_back(3);
  AddLongs(h, link, keys);
  KNL_SecondaryIndex* index = link.GetIndex();
  std::vector<uint32_t> threes = {2, 5};
  // Five single keys come first, so the 300 further ones are records 6 to 305.
  for (uint32_t r = 6; r <= 305; ++r) threes.push_back(r);

  struct Case {
    std::vector<uint32_t> members;
    std::vector<uint32_t> expected;
  };
  std::vector<uint32_t> threesAndNine = threes;
  threesAndNine.push_back(4);
  const Case cases[] = {
      {{9, 3, 4}, threesAndNine},  // 4 is no key and is passed over
      {{1, 2, 4}, {}},
      {{5}, {1, 3}},
      {{9, 10, 11}, {4}},
  };
  for (const Case& c : cases) {
    KNL_ArraySet set(0);
    for (uint32_t m : c.members) set.Push(m);
    // The result follows the order of the keys and not that of the set: for 9, 3, 4 the records
    // with key 3 come before record 4, whose key is 9.
    EXPECT_EQ(Members(index->SortSet(&set)), c.expected);
    // A second set with the same members, so the check of FilterSet does not depend on what
    // SortSet did to the first one.
    KNL_ArraySet given(0);
    for (uint32_t m : c.members) given.Push(m);
    std::vector<uint32_t> sorted = c.expected;
    // FilterSet gives a bit set, which knows no key order, so its members are compared by
    // ascending RecID.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Members(index->FilterSet(given)), sorted);
  }
  KNL_ArraySet none(0);
  KNL_BitSet* empty = index->FilterSet(none);
  // Even with no members the set has one bit for each of the 305 records, so the caller gets an
  // empty set and not a null pointer, and has to delete it.
  EXPECT_EQ(empty->GetBitCount(), 305u);
  EXPECT_TRUE(empty->IsEmpty());
  delete empty;

  // Ranks of the linked table carried to this one.
  KNL_SM first(h.Container(), 12, nullptr);
  first.Create();
  first.Open();
  for (uint32_t r = 1; r <= 11; ++r) WriteULong(&first, r, 100 + r);
  KNL_SM second(h.Container(), 306, &link);
  second.Create();
  second.Open();
  index->FillSortMaps(&first, &second);
  // Each record takes the rank of the record it points to: record 1 has the key 5 and gets 105,
  // record 4 has the key 9 and gets 109.
  for (uint32_t r = 1; r <= 305; ++r) EXPECT_EQ(ReadULong(&second, r), 100u + keys[r - 1]) << r;
  second.Close();
  first.Close();
}

TEST(IndexTest, SortingASetOfAnEmptyIndexGivesNone) {
  Harness h;
  auto& link = h.Add<LongField>("Owner", KNL_FIELD_INDEXED, KNL_TYPE_TABLEPTR);
  KNL_ArraySet set(0);
  set.Push(1);
  // Unlike FilterSet, this gives a null pointer if the index holds no key, so a caller has to test
  // the result before using it.
  EXPECT_EQ(link.GetIndex()->SortSet(&set), nullptr);
}

TEST(IndexTest, FirstAndLastRecIDsFollowKeyOrder) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  AddLongs(h, field, {50, -3, 7, 50, -3, 99});
  KNL_SecondaryIndex* index = field.GetIndex();
  uint32_t recID = 0;
  EXPECT_TRUE(index->FirstRecID(&recID));
  EXPECT_EQ(recID, 2u);
  EXPECT_TRUE(index->LastRecID(&recID));
  EXPECT_EQ(recID, 6u);
  // In key order the records are 2 and 5 for -3, then 3, then 1 and 4 for 50, then 6. Equal keys
  // go by ascending RecID.
  EXPECT_EQ(Members(index->FirstRecIDs(3)), (std::vector<uint32_t>{2, 5, 3}));
  // Walks the same order from its end, so of the two records with 50 the higher RecID, 4, comes
  // first.
  EXPECT_EQ(Members(index->LastRecIDs(2)), (std::vector<uint32_t>{6, 4}));
}

TEST(IndexTest, DefragmentationKeepsTheKeys) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  // The values fall from 2000 to 1, so each new key belongs before those already stored; this
  // order of insertion leaves the index fragmented.
  for (int32_t i = 2000; i > 0; --i) {
    field.Set(i);
    h.Table().AddRecord();
  }
  KNL_SecondaryIndex* index = field.GetIndex();
  EXPECT_GT(index->GetFragmentation(), 0u);
  int32_t low = 100, high = 120;
  std::vector<uint32_t> before = Members(index->FindRangeAsArraySet(true, &low, &high, true));
  index->DefragmentIfNeeded();
  EXPECT_EQ(index->GetFragmentation(), 0u);
  // Compares the order as well as the members, since a page put back in the wrong place could keep
  // the keys and still change the order.
  EXPECT_EQ(Members(index->FindRangeAsArraySet(true, &low, &high, true)), before);
  ExpectSound(index);
}

}  // namespace

TEST(IndexTest, AnIndexNamedByItsOwnNumberKeepsItsKeysApartFromTheFieldsIndex) {
  Harness h;
  auto& field = h.Add<LongField>("Amount");
  AddLongs(h, field, {5, 6, 7});
  KNL_SecondaryIndex* own = field.GetIndex();
  for (bool unique : {false, true}) {
    const uint16_t number = unique ? 21 : 12;
    std::unique_ptr<KNL_SecondaryIndex> pairs;
    if (unique) pairs = std::make_unique<KNL_SXUnique>(h.Container(), &field, number);
    else pairs = std::make_unique<KNL_SXNotUnique>(h.Container(), &field, number);
    EXPECT_NE(pairs->GetSecondID(), own->GetSecondID());
    // The number fills the upper 16 bits and the kind the lower ones. It is widened to 32 bits
    // before the shift, so the high bits are not lost.
    EXPECT_EQ(pairs->GetSecondID(), (uint32_t{number} << 16) | KNL_INDEX_KIND);
    EXPECT_FALSE(pairs->Exists());
    pairs->Create();
    field.Set(40);
    // 9 is no record of the table, which has three. The key comes from the field's buffer and the
    // RecID is taken as given, so this index can hold pairs the table knows nothing of.
    pairs->InsertKey(9);
    uint32_t count = 0;
    EXPECT_TRUE(pairs->GetValueCount(&count));
    EXPECT_EQ(count, 1u);
    // The field's own index neither sees the key nor changes its count.
    EXPECT_FALSE(own->GetValueCount(&count));
    EXPECT_EQ(own->GetKeyCount(), 3u);
    ExpectSound(own);
    pairs->RemoveKey(9);
    EXPECT_TRUE(pairs->IsEmpty());
    while (pairs->IsOpen()) pairs->Close();
    // The file is deleted at the end of each round, after the index has been closed as often as it
    // was opened.
    pairs->Delete();
  }
}
