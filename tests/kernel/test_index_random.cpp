// Model-based random tests of every index kind: inserts and removals of keys
// that repeat a lot or never, in ascending, descending and random order,
// through the table or straight into the index, in both byte orders, with the
// container closed and opened again between rounds. After every step the
// index checks itself (keys in order, counts, runs, segment table); range
// queries, value counts, first and last RecIDs and sort ranks are compared
// with a std::multimap. The same steps run once more with the searches over
// the page directory switched off must write the same index file. Seeds are
// fixed and printed with every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/index/index.h"
#include "kernel/index/sortmap.h"
#include "tests/support/index_fixture.h"

using namespace indextest;

namespace {

enum class Kind {
  kLong,
  kByte,
  kUniqueLong,
  kString,
  kUniqueString,
  kFloat,
  kLLong,
  kUniqueByte,
  kShort,
  kDouble,
  kUniqueDouble,
  kPtr,  // a record pointer (ObjectPtr): 4-byte keys of type 0
};
enum class Order { kAscending, kDescending, kRandom };
enum class Driver { kTable, kDirect };

struct Param {
  std::string name;
  Kind kind;
  uint8_t byteOrder;
  Order order;
  bool repeating;  // few distinct keys, many RecIDs each
  Driver driver;
  uint32_t seed;
  uint32_t cacheSize = 4u << 20;
};

std::ostream& operator<<(std::ostream& out, const Param& p) { return out << p.name << " (seed " << p.seed << ")"; }

bool IsUnique(Kind kind) {
  return kind == Kind::kUniqueLong || kind == Kind::kUniqueString || kind == Kind::kUniqueByte ||
         kind == Kind::kUniqueDouble;
}
bool IsByte(Kind kind) { return kind == Kind::kByte || kind == Kind::kUniqueByte; }
// Raw value bytes of the i-th key of a kind; the order of i is the key order.
std::string ValueOf(Kind kind, int64_t i, bool repeating) {
  std::string raw;
  auto put = [&raw](const auto& v) { raw.assign(reinterpret_cast<const char*>(&v), sizeof v); };
  switch (kind) {
    case Kind::kLong:
    case Kind::kUniqueLong:
      // Spread over many segments, negative ones included.
      put(static_cast<int32_t>(repeating ? (i - 6) * 50000000 : (i - 30000) * 7919));
      break;
    case Kind::kByte:
    case Kind::kUniqueByte: put(static_cast<uint8_t>(repeating ? i * 20 : i)); break;
    case Kind::kShort: put(static_cast<int16_t>(repeating ? (i - 6) * 5000 : (i - 30000))); break;
    case Kind::kDouble:
    case Kind::kUniqueDouble: put(static_cast<double>(i - 20) * 0.25); break;
    case Kind::kPtr: put(static_cast<int32_t>(repeating ? i * 3 + 1 : i + 1)); break;
    case Kind::kFloat: put(static_cast<float>(i - 20) * 0.5f); break;
    case Kind::kLLong: put(static_cast<int64_t>(i - 30000) * 1099511627LL); break;
    case Kind::kString:
    case Kind::kUniqueString: {
      // Eight digits of an alphabet in byte order keep the order of i; a tail
      // varies the entries' lengths (a few are long).
      static const char kAlphabet[] = {'a', 'b', 'z', '\xE9'};
      const uint64_t u = static_cast<uint64_t>(i + 1);  // i from -1
      std::string text;
      for (int d = 7; d >= 0; --d) text.push_back(kAlphabet[(u >> (2 * d)) & 3]);
      text.append(static_cast<size_t>(u % 23), 'q');
      if (u % 17 == 0) text.append(150, '\xC4');
      raw.push_back(static_cast<char>(text.size()));
      raw += text;
      break;
    }
  }
  return raw;
}

class RandomIndexTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const Param& p = GetParam();
    rng_.seed(p.seed);
    harness_ = std::make_unique<Harness>(p.byteOrder, p.cacheSize);
    MakeField(*harness_);
    // The table is empty: the first open makes the index file, empty.
    Index()->Open();
    Index()->Close();
  }

  void MakeField(Harness& h) {
    switch (GetParam().kind) {
      case Kind::kLong: h.Add<LongField>("Amount"); break;
      case Kind::kByte: h.Add<ByteField>("Level"); break;
      case Kind::kUniqueLong: h.Add<LongField>("Code", KNL_FIELD_UNIQUE); break;
      case Kind::kString: h.Add<StringField>("Name", KNL_FIELD_INDEXED, 200); break;
      case Kind::kUniqueString: h.Add<StringField>("Name", KNL_FIELD_UNIQUE, 200); break;
      case Kind::kFloat: h.Add<FloatField>("Ratio"); break;
      case Kind::kLLong: h.Add<LLongField>("Big"); break;
      case Kind::kUniqueByte: h.Add<ByteField>("UB", KNL_FIELD_UNIQUE); break;
      case Kind::kShort: h.Add<ShortField>("Sh"); break;
      case Kind::kDouble: h.Add<DoubleField>("D"); break;
      case Kind::kUniqueDouble: h.Add<DoubleField>("UD", KNL_FIELD_UNIQUE); break;
      case Kind::kPtr: h.Add<LongField>("P", KNL_FIELD_INDEXED, KNL_TYPE_OBJECTPTR); break;
    }
  }

  TestField& Field() { return harness_->Field(0); }
  KNL_SecondaryIndex* Index() { return Field().GetIndex(); }

  // ---- the model
  struct Less {
    TestField* field;
    bool operator()(const std::string& a, const std::string& b) const {
      return field->Compare(a.data(), b.data()) < 0;
    }
  };
  using Model = std::multimap<std::string, uint32_t, Less>;

  Model& TheModel() {
    if (!model_) model_ = std::make_unique<Model>(Less{&Field()});
    return *model_;
  }

  // The model's RecIDs of the keys between the bounds, in index order.
  std::vector<uint32_t> ModelRange(const std::string* low, bool lowIn, const std::string* high, bool highIn) {
    std::vector<uint32_t> out;
    Model& model = TheModel();
    Less less = model.key_comp();
    for (auto it = model.begin(); it != model.end();) {
      auto end = model.upper_bound(it->first);
      const std::string& key = it->first;
      bool aboveLow = !low || less(*low, key) || (lowIn && !less(key, *low));
      bool belowHigh = !high || less(key, *high) || (highIn && !less(*high, key));
      if (aboveLow && belowHigh) {
        std::vector<uint32_t> group;
        for (auto g = it; g != end; ++g) group.push_back(g->second);
        std::sort(group.begin(), group.end());
        out.insert(out.end(), group.begin(), group.end());
      }
      it = end;
    }
    return out;
  }

  // ---- the operations
  int64_t Distinct() const {
    const Param& p = GetParam();
    return p.repeating ? 12 : (IsByte(p.kind) ? 256 : 60000);
  }

  // Repeating keys come in long stretches of one value (ascending and
  // descending: a quarter of the round each) or mostly from two hot values
  // (random), so that keys outgrow their pages.
  int64_t NextIndexValue(uint32_t step, uint32_t steps) {
    const Param& p = GetParam();
    const int64_t distinct = Distinct();
    const bool fewValues = p.repeating || IsByte(p.kind);
    const int64_t stretch = p.repeating ? 4 : distinct;
    switch (p.order) {
      case Order::kAscending:
        return fewValues ? std::min<int64_t>(stretch - 1, int64_t(step) * stretch / steps) * (distinct / stretch)
                         : counter_++;
      case Order::kDescending:
        return fewValues ? (stretch - 1 - std::min<int64_t>(stretch - 1, int64_t(step) * stretch / steps)) *
                               (distinct / stretch)
                         : distinct - 1 - counter_++;
      case Order::kRandom:
        if (p.repeating && std::uniform_int_distribution<int>(0, 9)(rng_) < 8) {
          static const int64_t kHot[] = {2, 9};
          return kHot[std::uniform_int_distribution<int>(0, 1)(rng_)];
        }
        return std::uniform_int_distribution<int64_t>(0, distinct - 1)(rng_);
    }
    return 0;
  }

  // Whether the index holds a run of pages now.
  void NoteRuns() {
    KNL_SecondaryIndex* index = Index();
    index->Open();
    for (uint32_t page = 1; page <= index->GetLogicalPageCount(); ++page) {
      if (index->GetInventory().IsInRun(page)) sawRun_ = true;
    }
    index->Close();
  }

  uint32_t NextDirectRecID() {
    switch (GetParam().order) {
      case Order::kAscending: return ++lastRecID_;
      case Order::kDescending: return 100000 - (++lastRecID_);
      case Order::kRandom:
        for (;;) {
          uint32_t r = std::uniform_int_distribution<uint32_t>(1, 50000)(rng_);
          if (!recIDs_.count(r)) return r;
        }
    }
    return 0;
  }

  void SyncTableHeader() {
    uint32_t highest = recIDs_.empty() ? 0 : *recIDs_.rbegin();
    harness_->Table().SetHeader(static_cast<uint32_t>(recIDs_.size()), highest);
  }

  void Insert(uint32_t step, uint32_t steps) {
    const Param& p = GetParam();
    std::string raw = ValueOf(p.kind, NextIndexValue(step, steps), p.repeating);
    TestField& field = Field();
    if (IsUnique(p.kind) && TheModel().count(raw)) {
      // A present key is refused and nothing changes.
      field.SetBytes(raw.data());
      ASSERT_EQ(ErrorCodeOf([&] { Index()->InsertKey(999999); }), KNL_ERR_UNIQUE);
      return;
    }
    field.SetBytes(raw.data());
    uint32_t recID = 0;
    if (p.driver == Driver::kTable) {
      recID = harness_->Table().AddRecord();
    } else {
      recID = NextDirectRecID();
      recIDs_.insert(recID);
      SyncTableHeader();
      Index()->InsertKey(recID);
    }
    recIDs_.insert(recID);
    TheModel().emplace(raw, recID);
  }

  void Remove() {
    const Param& p = GetParam();
    Model& model = TheModel();
    if (model.empty()) return;
    auto it = model.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng_));
    uint32_t recID = it->second;
    std::string raw = it->first;
    if (p.driver == Driver::kTable) {
      harness_->Table().DeleteRecord(recID);
    } else {
      Field().SetBytes(raw.data());
      Index()->RemoveKey(recID);
      recIDs_.erase(recID);
      SyncTableHeader();
    }
    recIDs_.erase(recID);
    model.erase(it);
  }

  // ---- the comparisons
  std::optional<std::string> RandomBound() {
    const Param& p = GetParam();
    if (std::uniform_int_distribution<int>(0, 5)(rng_) == 0) return std::nullopt;
    const int64_t distinct = Distinct();
    // Mostly keys the model holds, sometimes any value of the domain.
    if (!TheModel().empty() && std::uniform_int_distribution<int>(0, 2)(rng_) != 0) {
      auto it = TheModel().begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, TheModel().size() - 1)(rng_));
      return it->first;
    }
    return ValueOf(p.kind, std::uniform_int_distribution<int64_t>(-1, distinct)(rng_), p.repeating);
  }

  void CompareQueries(int ranges) {
    KNL_SecondaryIndex* index = Index();
    for (int q = 0; q < ranges; ++q) {
      std::optional<std::string> low = RandomBound();
      std::optional<std::string> high = RandomBound();
      bool lowIn = rng_() & 1;
      bool highIn = rng_() & 1;
      const std::string* lowPtr = low ? &*low : nullptr;
      const std::string* highPtr = high ? &*high : nullptr;
      std::vector<uint32_t> expected = ModelRange(lowPtr, lowIn, highPtr, highIn);
      std::vector<uint32_t> got = Members(index->FindRangeAsArraySet(lowIn, lowPtr ? lowPtr->data() : nullptr,
                                                                  highPtr ? highPtr->data() : nullptr, highIn));
      ASSERT_EQ(got, expected) << "range query " << q << (low ? " low" : " open") << lowIn
                               << (high ? " high" : " open") << highIn;
      std::vector<uint32_t> bits = Members(index->FindRangeAsBitSet(lowIn, lowPtr ? lowPtr->data() : nullptr,
                                                                 highPtr ? highPtr->data() : nullptr, highIn));
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(bits, expected) << "bit set query " << q;
      // The count of one value.
      if (low) {
        Field().SetBytes(low->data());
        uint32_t count = 12345;
        bool present = index->GetValueCount(&count);
        uint32_t modelCount = static_cast<uint32_t>(TheModel().count(*low));
        ASSERT_EQ(present, modelCount > 0) << "value count " << q;
        ASSERT_EQ(count, modelCount) << "value count " << q;
        // The one value as both bounds: its RecIDs, and none when either
        // bound leaves it out.
        ASSERT_EQ(Members(index->FindRangeAsArraySet(true, low->data(), low->data(), true)),
                  ModelRange(lowPtr, true, lowPtr, true))
            << "equality " << q;
        ASSERT_TRUE(Members(index->FindRangeAsBitSet(lowIn, low->data(), low->data(), !lowIn)).empty())
            << "equality with an exclusive bound " << q;
      }
    }
    std::vector<uint32_t> all = ModelRange(nullptr, true, nullptr, true);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(index->FirstRecID(&first), !all.empty());
    ASSERT_EQ(index->LastRecID(&last), !all.empty());
    if (!all.empty()) {
      ASSERT_EQ(first, all.front());
      ASSERT_EQ(last, all.back());
    }
    if (GetParam().kind == Kind::kPtr) {
      // A set of keys (some matching no record) sorted through the index:
      // the RecIDs of each present key in key order, ascending within a key.
      std::vector<uint32_t> keys;
      const int count = std::uniform_int_distribution<int>(1, 8)(rng_);
      for (int k = 0; k < count; ++k) keys.push_back(std::uniform_int_distribution<uint32_t>(0, 40)(rng_));
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      std::vector<uint32_t> expected;
      const Model& model = TheModel();
      for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first)) {
        uint32_t key;
        std::memcpy(&key, it->first.data(), 4);
        if (!std::binary_search(keys.begin(), keys.end(), key)) continue;
        std::vector<uint32_t> group;
        for (auto x = it; x != model.upper_bound(it->first); ++x) group.push_back(x->second);
        std::sort(group.begin(), group.end());
        expected.insert(expected.end(), group.begin(), group.end());
      }
      KNL_ArraySet set(0);
      for (uint32_t key : keys) set.Push(key);
      ASSERT_EQ(Members(index->SortSet(&set)), expected) << "sorted set";
    }
    uint32_t n = std::uniform_int_distribution<uint32_t>(0, 600)(rng_);
    std::vector<uint32_t> head(all.begin(), all.begin() + std::min<size_t>(n, all.size()));
    ASSERT_EQ(Members(index->FirstRecIDs(n)), head);
    std::vector<uint32_t> tail(all.rbegin(), all.rbegin() + std::min<size_t>(n, all.size()));
    ASSERT_EQ(Members(index->LastRecIDs(n)), tail);
  }

  void CompareRanks() {
    TestTable& table = harness_->Table();
    KNL_SM map(harness_->Container(), table.GetMaxRecID() + 1, &Field());
    if (map.Exists()) {
      map.Open();
      map.Close();
      map.Delete();
    }
    map.Create();
    map.Open();
    Index()->WriteSortMap(&map, 1);
    std::map<uint32_t, uint32_t> ranks;
    uint32_t rank = 0;
    Model& model = TheModel();
    for (auto it = model.begin(); it != model.end(); it = model.upper_bound(it->first)) {
      ++rank;
      for (auto g = it; g != model.upper_bound(it->first); ++g) ranks[g->second] = rank;
    }
    for (uint32_t r = 1; r <= table.GetMaxRecID(); ++r) {
      uint32_t expected = ranks.count(r) ? ranks[r] : 0;
      ASSERT_EQ(ReadULong(&map, r), expected) << "rank of " << r;
    }
    ASSERT_EQ(ReadULong(&map, 0), rank != model.size() ? 1u : 0u);
    map.Close();
    map.Delete();
  }

  void CheckIndex(const char* where) {
    KNL_IndexReport report;
    ASSERT_TRUE(Index()->Verify(&report)) << where << "\n" << report.GetText().c_str();
  }

  void Reopen() {
    Field().GetIndex()->Flush();
    std::unique_ptr<Model> saved = std::move(model_);
    harness_->Reopen([this](Harness& h) { MakeField(h); });
    // The model's order now compares through the new field.
    model_ = std::make_unique<Model>(Less{&Field()});
    for (const auto& [key, recID] : *saved) model_->emplace(key, recID);
  }

  // The rounds of steps, checks and reopens; the index file's bytes after
  // each round go to `images` when given.
  void RunRounds(std::vector<std::vector<uint8_t>>* images) {
    const uint32_t rounds = 3;
    const uint32_t steps = 1200;
    for (uint32_t round = 0; round < rounds; ++round) {
      for (uint32_t step = 0; step < steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step);
        // The first round mostly grows the index, the last mostly shrinks it.
        int insertShare = round == 0 ? 80 : (round == 1 ? 60 : 35);
        if (std::uniform_int_distribution<int>(0, 99)(rng_) < insertShare) {
          Insert(step, steps);
        } else {
          Remove();
        }
        if (HasFatalFailure()) return;
        CheckIndex("after a step");
        if (HasFatalFailure()) return;
        if (step % 50 == 49) {
          CompareQueries(4);
          if (HasFatalFailure()) return;
          NoteRuns();
        }
      }
      CompareQueries(10);
      if (HasFatalFailure()) return;
      NoteRuns();
      CompareRanks();
      if (HasFatalFailure()) return;
      Reopen();
      if (images) images->push_back(harness_->FileBytes(IndexKind(Field().GetFieldNumber())));
      CheckIndex("after reopening");
      if (HasFatalFailure()) return;
      ASSERT_EQ(Index()->GetBuildCount(), 0u) << "a reopened index was built again";
      CompareQueries(6);
      if (HasFatalFailure()) return;
    }
  }

  // A fresh start with the same seed.
  void Restart() {
    model_.reset();
    harness_.reset();
    recIDs_.clear();
    counter_ = 0;
    lastRecID_ = 0;
    sawRun_ = false;
    SetUp();
  }

  std::unique_ptr<Harness> harness_;
  std::unique_ptr<Model> model_;
  std::mt19937 rng_;
  std::set<uint32_t> recIDs_;
  int64_t counter_ = 0;
  uint32_t lastRecID_ = 0;
  bool sawRun_ = false;
};

TEST_P(RandomIndexTest, AgainstAMultimap) {
  const Param& p = GetParam();
  SCOPED_TRACE(::testing::Message() << p);
  RunRounds(nullptr);
  if (HasFatalFailure()) return;
  // Repeating keys of the counted and string kinds outgrew their pages.
  if (p.repeating && p.kind != Kind::kByte) {
    EXPECT_TRUE(sawRun_) << "no run of pages was made";
  }
}

// The page directory only spares the searches their page reads: the same
// steps write the same index file with the directory and without it.
// The cases driven through the table (they reach the same page operations
// as the direct ones).
class SameFileTest : public RandomIndexTest {};

TEST_P(SameFileTest, WithoutThePageDirectory) {
  SCOPED_TRACE(::testing::Message() << GetParam());
  std::vector<std::vector<uint8_t>> without;
  KNL_PagedIndex::SetDirectorySearch(false);
  RunRounds(&without);
  KNL_PagedIndex::SetDirectorySearch(true);
  if (HasFatalFailure()) return;
  Restart();
  std::vector<std::vector<uint8_t>> with;
  RunRounds(&with);
  if (HasFatalFailure()) return;
  ASSERT_EQ(with.size(), without.size());
  for (size_t round = 0; round < with.size(); ++round) {
    EXPECT_TRUE(with[round] == without[round]) << "the index files differ after round " << round;
  }
}

std::vector<Param> Params() {
  std::vector<Param> out;
  struct KindInfo {
    const char* name;
    Kind kind;
    bool repeats;  // the kind has repeating keys
  };
  const KindInfo kinds[] = {
      {"Long", Kind::kLong, true},
      {"Byte", Kind::kByte, true},
      {"UniqueLong", Kind::kUniqueLong, false},
      {"String", Kind::kString, true},
      {"UniqueString", Kind::kUniqueString, false},
      {"Float", Kind::kFloat, true},
      {"LongLong", Kind::kLLong, true},
      {"UniqueByte", Kind::kUniqueByte, false},
      {"Short", Kind::kShort, true},
      {"Double", Kind::kDouble, true},
      {"UniqueDouble", Kind::kUniqueDouble, false},
      {"Ptr", Kind::kPtr, true},
  };
  const struct {
    const char* name;
    Order order;
  } orders[] = {{"Ascending", Order::kAscending}, {"Descending", Order::kDescending}, {"Random", Order::kRandom}};
  uint32_t seed = 1;
  for (const KindInfo& k : kinds) {
    for (uint8_t byteOrder : {kLittle, kBig}) {
      for (const auto& o : orders) {
        for (Driver driver : {Driver::kTable, Driver::kDirect}) {
          // Repeating keys where the kind has them; the random order also
          // with keys that hardly repeat.
          std::vector<bool> repeatings = {k.repeats};
          if (k.repeats && o.order == Order::kRandom && driver == Driver::kTable) repeatings.push_back(false);
          for (bool repeating : repeatings) {
            std::string name = std::string(k.name) + o.name + (repeating ? "Repeating" : "Spread") +
                               (driver == Driver::kTable ? "Table" : "Direct") +
                               (byteOrder == kLittle ? "Little" : "Big");
            out.push_back({name, k.kind, byteOrder, o.order, repeating, driver, seed++});
          }
        }
      }
    }
  }
  // The smallest cache: blocks of the pages and of the inventory come and go
  // while a key is inserted or removed.
  for (const KindInfo& k : kinds) {
    if (k.kind != Kind::kLong && k.kind != Kind::kString && k.kind != Kind::kUniqueLong) continue;
    for (uint8_t byteOrder : {kLittle, kBig}) {
      for (Driver driver : {Driver::kTable, Driver::kDirect}) {
        std::string name = std::string(k.name) + "RandomSmallCache" + (driver == Driver::kTable ? "Table" : "Direct") +
                           (byteOrder == kLittle ? "Little" : "Big");
        out.push_back({name, k.kind, byteOrder, Order::kRandom, k.repeats, driver, seed++, 102400});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomIndexTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& info) { return info.param.name; });

std::vector<Param> TableParams() {
  std::vector<Param> out;
  for (const Param& p : Params()) {
    if (p.driver == Driver::kTable) out.push_back(p);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SameFileTest, ::testing::ValuesIn(TableParams()),
                         [](const ::testing::TestParamInfo<Param>& info) { return info.param.name; });

}  // namespace
