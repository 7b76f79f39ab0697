// A model-based random test of a table with an indexed String(40), a
// VarChar(200) and a Text field: random adds, updates and deletes, searches
// for equality, prefixes and LIKE patterns, and reopens, on both byte orders,
// checked against an in-memory model. The seeds are fixed and printed with
// every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "tests/support/table_fixture.h"

namespace {

using namespace tabletest;

using Ids = std::vector<uint32_t>;

// The model's copy of one record, holding the values of fields 0, 1 and 2 in that order.
struct Row {
  std::string s, v, x;
};

constexpr size_t kStringMax = 40;
constexpr size_t kVarCharMax = 200;

// Folds A to Z alone and leaves the Latin-1 letter as it is. That is enough for the LIKE model,
// whose literals never contain that letter.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Applies each change to the table first and to model_ once the table has accepted it, so the two
// can be compared at any step.
class RandomTextTable {
 public:
  RandomTextTable(uint32_t order, uint32_t seed)
      : env_(order), t_(env_, 21, Maker(&flags_)), random_(seed), seed_(seed), order_(order) {}

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // Kept for Where(). After the loop it stays at the last step, so a failure in the closing
      // checks is reported with that number.
      step_ = step;
      const uint32_t choice = random_() % 100;
      // Out of 100 draws about 35 add, 20 update, 15 delete, 27 search and 3 reopen. An empty
      // model forces an add, which keeps AnyRecID from taking a remainder by zero.
      if (choice < 35 || model_.empty()) {
        Add();
      } else if (choice < 55) {
        Update();
      } else if (choice < 70) {
        Delete();
      } else if (choice < 97) {
        Search();
      } else {
        Reopen();
      }
      // A failed ASSERT returns from its own helper and not from this loop. Without this test the
      // later steps would run on a table and a model that no longer agree.
      if (HasFailure()) return;
    }
    Reopen();
    CheckAll();
    CheckDiagnosis();
  }

 private:
  // The fields as the schema keeps them: a field searched once stays
  // indexed across reopens.
  static TableOf<>::Maker Maker(const uint16_t (*flags)[3]) {
    // The lambda holds the address of the flags and reads them when it is called, so a later call
    // sees what Reopen has saved there.
    return [flags](TableOf<>& t) {
      t.Add<BF_STRING>("s", static_cast<uint16_t>(kStringMax), (*flags)[0]);
      t.Add<BF_VarChar>("v", static_cast<uint16_t>(kVarCharMax), (*flags)[1]);
      t.Add<BF_TEXT>("x", (*flags)[2]);
    };
  }
  BF_STRING& S() { return t_.Field<BF_STRING>(0); }
  BF_VarChar& V() { return t_.Field<BF_VarChar>(1); }
  BF_TEXT& X() { return t_.Field<BF_TEXT>(2); }
  std::string Where() const {
    return "seed " + std::to_string(seed_) + " order " + std::to_string(order_) + " step " + std::to_string(step_);
  }
  static bool HasFailure() { return ::testing::Test::HasFailure(); }

  // Texts of a few letters of both cases, blanks and a Latin-1 letter, so
  // that values share prefixes and words, and big-endian files convert.
  std::string Text(size_t most) {
    static const char kLetters[] = "abcAB \xE9";
    // The length runs from 0 to most inclusive, so empty texts occur too.
    const size_t n = random_() % (most + 1);
    std::string text;
    // The -1 leaves out the closing zero of kLetters. A zero inside a text would end it early when
    // Put passes it as a C string.
    for (size_t i = 0; i < n; ++i) text.push_back(kLetters[random_() % (sizeof kLetters - 1)]);
    return text;
  }
  Row NewRow() {
    // The first two limits lie above the field lengths, 45 against 40 and 220 against 200, so some
    // values have to be cut. One Text in four may reach 400 characters, the others 30. The braces
    // fix the order of the draws from left to right.
    Row row{Text(kStringMax + 5), Text(kVarCharMax + 20), Text(random_() % 4 ? 30 : 400)};
    return row;
  }
  // What each field keeps of a row.
  static Row Stored(const Row& row) {
    return Row{row.s.substr(0, kStringMax), row.v.substr(0, kVarCharMax), row.x};
  }
  // Hands over the uncut texts: the cutting is left to the fields, and Stored says what should
  // remain.
  void Put(const Row& row) {
    S().SetText(row.s.c_str());
    V().SetText(row.v.c_str());
    X().SetString(row.x.c_str());
  }
  uint32_t AnyRecID() {
    auto it = model_.begin();
    std::advance(it, random_() % model_.size());
    return it->first;
  }
  // Walks the ids in ascending order up to the first gap: with 1, 2 and 4 in the model it returns
  // 3, with 1, 2 and 3 it returns 4. Add thus expects the table to give a deleted number out
  // again, lowest first.
  uint32_t LowestFree() const {
    uint32_t id = 1;
    for (const auto& entry : model_) {
      if (entry.first != id) break;
      ++id;
    }
    return id;
  }

  void Add() {
    Row row = NewRow();
    Put(row);
    const uint32_t expected = LowestFree();
    const uint32_t id = t_->AddRecord(true);
    ASSERT_EQ(id, expected) << Where();
    model_[id] = Stored(row);
  }
  void Update() {
    const uint32_t id = AnyRecID();
    ASSERT_TRUE(t_->GoToRecord(id)) << Where();
    // Checks the old values before they are replaced, so damage done by earlier steps shows up
    // here and not just in CheckAll.
    CheckCurrent(id);
    Row row = model_[id];
    // One field gets a new value and the other two are put back unchanged, which must leave them
    // and their searches as they were.
    switch (random_() % 3) {
      case 0: row.s = Text(kStringMax + 5); break;
      case 1: row.v = Text(kVarCharMax + 20); break;
      default: row.x = Text(300); break;
    }
    Put(row);
    ASSERT_TRUE(t_->UpdateRecord(true)) << Where();
    model_[id] = Stored(row);
  }
  void Delete() {
    const uint32_t id = AnyRecID();
    ASSERT_TRUE(t_->GoToRecord(id)) << Where();
    ASSERT_TRUE(t_->DeleteRecord(true)) << Where();
    model_.erase(id);
  }
  void Reopen() {
    // The flags must be saved before the table is reopened, because the maker takes them from this
    // array. The mask drops all but the index flag.
    for (uint32_t i = 0; i < 3; ++i) flags_[i] = t_.Field(i).GetFlags() & KNL_FIELD_INDEXED;
    t_.Reopen();
    ASSERT_EQ(t_->GetRecordCount(), model_.size()) << Where();
  }
  void CheckCurrent(uint32_t id) {
    // The id must be in the model, since operator[] would otherwise insert an empty row and spoil
    // the record count.
    const Row& row = model_[id];
    ASSERT_EQ(std::string(S().GetText()), row.s) << Where() << " record " << id;
    ASSERT_EQ(std::string(V().GetText()), row.v) << Where() << " record " << id;
    ASSERT_EQ(X().GetText(), row.x) << Where() << " record " << id;
  }
  void CheckAll() {
    for (const auto& entry : model_) {
      ASSERT_TRUE(t_->GoToRecord(entry.first)) << Where();
      CheckCurrent(entry.first);
    }
  }
  void CheckDiagnosis() {
    for (uint32_t i = 0; i < 3; ++i) {
      KNL_String report;
      // EXPECT lets the loop go on, so one run reports on all three fields.
      EXPECT_TRUE(t_.Field(i).Diagnose(&report, true)) << Where() << "\n" << report.c_str();
    }
  }

  // The value of a field in a row: 0 String, 1 VarChar, 2 Text.
  static const std::string& ValueOf(const Row& row, uint32_t field) {
    return field == 0 ? row.s : (field == 1 ? row.v : row.x);
  }
  // The map is ordered, so the ids come out ascending. The comparison with Members is between
  // vectors and therefore covers the order as well.
  Ids Expected(uint32_t field, const std::function<bool(const std::string&)>& matches) const {
    Ids ids;
    for (const auto& entry : model_) {
      const std::string& value = ValueOf(entry.second, field);
      // An empty Text is NULL: it has no key and no text to search.
      if (field == 2 && value.empty()) continue;
      if (matches(value)) ids.push_back(entry.first);
    }
    return ids;
  }
  void Search() {
    const uint32_t field = random_() % 3;
    KNL_BaseField& f = t_.Field(field);
    std::string probe;
    // Two probes in three are values of an existing record, so that many searches have a hit; the
    // rest are random and may match nothing.
    if (!model_.empty() && random_() % 3) {
      probe = ValueOf(model_[AnyRecID()], field);
    } else {
      probe = Text(8);
    }
    switch (random_() % 3) {
      case 0: {
        // For Text an empty probe is skipped, while for String and VarChar it is a real search for
        // the empty value.
        if (field == 2 && probe.empty()) break;
        Ids expected = Expected(field, [&](const std::string& v) { return v == probe; });
        ASSERT_EQ(Members(f.FindRangeByText(probe.c_str(), true, probe.c_str(), true)), expected)
            << Where() << " equality on field " << field << " '" << probe << "'";
        break;
      }
      case 1: {
        // Takes one to three characters of the probe, which may include blanks or the Latin-1
        // letter. An empty probe falls back to "a".
        std::string prefix = probe.substr(0, 1 + random_() % 3);
        if (prefix.empty()) prefix = "a";
        Ids expected = Expected(field, [&](const std::string& v) { return v.compare(0, prefix.size(), prefix) == 0; });
        // Differs from the equality search in the last argument: with false, the upper bound also
        // takes in the longer values that begin with the prefix.
        ASSERT_EQ(Members(f.FindRangeByText(prefix.c_str(), true, prefix.c_str(), false)), expected)
            << Where() << " prefix on field " << field << " '" << prefix << "'";
        break;
      }
      default: {
        // A literal of letters only, anchored or not, with or without case.
        std::string literal;
        for (size_t i = 0, n = 1 + random_() % 3; i < n; ++i) literal.push_back("abcAB"[random_() % 5]);
        const bool anchored = random_() % 2;
        const intptr_t option = random_() % 2;
        const std::string pattern = (anchored ? "^" : "") + literal;
        Ids expected = Expected(field, [&](const std::string& v) {
          // A nonzero option compares case. With literal "aB" and option 0, the value "cAB" is
          // folded to "cab" and matches "ab" at position 1, but not when the pattern is anchored.
          const std::string text = option ? v : Lower(v);
          const std::string wanted = option ? literal : Lower(literal);
          return anchored ? text.compare(0, wanted.size(), wanted) == 0 : text.find(wanted) != std::string::npos;
        });
        ASSERT_EQ(Members(f.FindLike(pattern.c_str(), option)), expected)
            << Where() << " LIKE " << pattern << " option " << option << " on field " << field;
        break;
      }
    }
  }

  // Must stay declared before t_, whose maker is given its address: members are initialised in the
  // order of declaration.
  uint16_t flags_[3] = {KNL_FIELD_INDEXED, 0, 0};
  Env env_;
  TableOf<> t_;
  // All choices and texts come from this one generator, so an added or removed draw changes the
  // whole run that follows for each seed.
  std::mt19937 random_;
  uint32_t seed_;
  uint32_t order_;
  int step_ = 0;
  std::map<uint32_t, Row> model_;
};

struct RandomCase {
  uint32_t order;
  uint32_t seed;
};

class StringFieldsRandomTest : public ::testing::TestWithParam<RandomCase> {};

TEST_P(StringFieldsRandomTest, TableFollowsTheModel) {
  RandomTextTable table(GetParam().order, GetParam().seed);
  table.Run(3000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StringFieldsRandomTest,
                         ::testing::Values(RandomCase{kLittle, 1}, RandomCase{kLittle, 20251},
                                           RandomCase{kBig, 7}, RandomCase{kBig, 90001}),
                         [](const auto& info) {
                           // Gives names such as Little1 and Big90001. They have to be unique and
                           // made of letters and digits, as GoogleTest requires.
                           return std::string(info.param.order == kBig ? "Big" : "Little") +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
