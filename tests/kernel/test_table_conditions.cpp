// Searches of an indexed table: condition trees (comparison leaves, negation,
// AND and OR, also with a side that restricts nothing, IN lists, IN (SELECT)
// over a stand-in for the object layer's cursor, the node's ownership of its
// list and cursor, malformed trees) and query by example.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/fields/condition.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/tables/table.h"
#include "tests/support/table_fixture.h"

using namespace tabletest;

namespace {

// The query by example test uses kID + 1 for its own table, so both tests can name a table without
// sharing an ID.
constexpr uint32_t kID = 44;
constexpr uint32_t kRecords = 20;

// Values of record r: a = r mod 5 (indexed), b = r, c = r / 4 (NULL when r is
// a multiple of 7).
int32_t A(uint32_t r) { return static_cast<int32_t>(r % 5); }
// b equals the RecID, so a range on b reads directly as a range of records.
int32_t B(uint32_t r) { return static_cast<int32_t>(r); }
bool CNull(uint32_t r) { return r % 7 == 0; }
double C(uint32_t r) { return r / 4.0; }

// Records 3 and 10 leave gaps inside the table and 20 is the highest RecID. They have a = 3, 0 and
// 0, so searches on those values would show a deleted record that slipped through.
const std::vector<uint32_t> kDeleted = {3, 10, 20};

bool Live(uint32_t r) {
  for (uint32_t d : kDeleted) {
    if (d == r) return false;
  }
  return r >= 1 && r <= kRecords;
}

// Works out the expected answer by testing every RecID against a predicate, without asking the
// table. The result is in ascending RecID order, and tests compare it element by element with the
// members of the set found. For A(r) == 2 it gives 2, 7, 12, 17.
std::vector<uint32_t> Where(const std::function<bool(uint32_t)>& pred) {
  std::vector<uint32_t> out;
  for (uint32_t r = 1; r <= kRecords; ++r) {
    if (Live(r) && pred(r)) out.push_back(r);
  }
  return out;
}

// The order of the calls fixes the field numbers 0, 1 and 2 that the fixture passes to Field().
// Only a has an index, so searches on b and c cover fields without one, and only c may hold NULL.
void Fields(TableOf<>& t) {
  t.Add<BF_LONG>("a", KNL_FIELD_INDEXED);
  t.Add<BF_LONG>("b", 0);
  t.Add<BF_DOUBLE>("c", KNL_FIELD_NULLABLE);
}

// The table of the tests, filled.
class ConditionTest : public ::testing::Test {
 protected:
  // Records are added in rising order of r, so RecID r holds A(r), B(r) and C(r). Where() relies
  // on that match.
  ConditionTest() : t_(env_, kID, Fields) {
    for (uint32_t r = 1; r <= kRecords; ++r) {
      t_.Field<BF_LONG>(0).SetValue(A(r));
      t_.Field<BF_LONG>(1).SetValue(B(r));
      if (CNull(r)) {
        t_.Field<BF_DOUBLE>(2).SetNull();
      } else {
        t_.Field<BF_DOUBLE>(2).SetValue(C(r));
      }
      t_->AddRecord(true);
    }
    // Deletion waits until all twenty records exist, so the numbering of the fill is not
    // disturbed. 17 live records remain.
    for (uint32_t r : kDeleted) {
      t_->GoToRecord(r);
      t_->DeleteRecord(true);
    }
  }

  // The nodes get plain pointers to fields that belong to the fixture's table, so a tree must not
  // be evaluated after t_ is gone.
  KNL_BaseField* a() { return &t_.Field(0); }
  KNL_BaseField* b() { return &t_.Field(1); }
  KNL_BaseField* c() { return &t_.Field(2); }

  // Must stay declared before t_: the table is constructed with the environment, and members are
  // destroyed in reverse order, so the table goes first.
  Env env_;
  TableOf<> t_;
};

using Node = std::unique_ptr<KNL_ConditionNode>;

// The comparison value is passed as text whatever the field's type, and kinds that need no value
// get an empty string. A null field is accepted here, since the tests of malformed trees need one.
Node Leaf(uint32_t kind, KNL_BaseField* field, const char* value, bool negated = false) {
  Node node = std::make_unique<KNL_ConditionNode>(kind);
  node->SetField(field);
  node->SetValue(value);
  node->SetNegated(negated);
  return node;
}

Node Junction(uint32_t kind, Node left, Node right, bool negated = false) {
  Node node = std::make_unique<KNL_ConditionNode>(kind);
  // release() hands each side over to the new node, which deletes it later. An empty Node becomes
  // a null side, which is how the malformed AND and OR are built.
  node->SetLeft(left.release());
  node->SetRight(right.release());
  node->SetNegated(negated);
  return node;
}

Node InList(KNL_BaseField* field, const std::vector<const char*>& values, bool negated = false) {
  // An IN list has the same kind as an OR junction. What tells them apart is that this node
  // carries a field and a value list instead of two sides.
  Node node = Leaf(KNL_COND_OR, field, "", negated);
  auto* list = new KNL_ValueList(10, true);
  for (const char* v : values) list->Add(new KNL_String(v));
  // The list is attached even when it has no values, so IN () stays distinct from an OR that
  // merely lacks its sides. The node owns the list from here on.
  node->SetValueList(list);
  return node;
}

// The object layer's nested cursor as the kernel sees it: rows of one column,
// NULL where the optional is empty.
class FakeCursor : public KNL_NestedCursor {
 public:
  FakeCursor(std::vector<std::optional<std::string>> rows, int* deleted) : rows_(std::move(rows)), deleted_(deleted) {}
  // Counting destructions lets a test see both a cursor that was never deleted and one deleted
  // twice. The counter must outlive the cursor, and a null pointer turns counting off.
  ~FakeCursor() override {
    if (deleted_) ++*deleted_;
  }
  void Run() override {
    // Counted before the possible throw, so a failing run is counted as well.
    ++runs;
    if (failWith) throw xKNL_Exception(failWith);
  }
  // Goes back to the start each time, so a second evaluation of the same node reads every row
  // again. With no rows it returns false, and the column must then not be read.
  bool FirstRow() override {
    at_ = 0;
    return !rows_.empty();
  }
  bool NextRow() override {
    // Comparing at_ + 1 with the size avoids size() - 1, which would wrap around for an empty
    // result. At the end the position stays on the last row.
    if (at_ + 1 >= rows_.size()) return false;
    ++at_;
    return true;
  }
  bool GetFirstColumnText(KNL_String* out) override {
    // For NULL the output string is left as it was, so the caller must go by the return value or
    // it would take the text of an earlier row for this one.
    if (!rows_[at_]) return false;
    *out = rows_[at_]->c_str();
    return true;
  }
  int runs = 0;
  int32_t failWith = 0;

 private:
  std::vector<std::optional<std::string>> rows_;
  size_t at_ = 0;
  int* deleted_;
};

Node InSelect(KNL_BaseField* field, FakeCursor* cursor, bool negated = false) {
  Node node = Leaf(KNL_COND_IN_SELECT, field, "", negated);
  // The node takes the cursor over. A test may keep its raw pointer to read the run count, but
  // only as long as the node lives.
  node->SetNestedCursor(cursor);
  return node;
}

}  // namespace

TEST_F(ConditionTest, LeavesAndTheirNegationsGiveTheRecordsThatSatisfyThem) {
  struct Case {
    const char* what;
    // A function rather than a finished tree, so that each case builds its nodes inside the loop
    // and frees them at the end of its pass.
    std::function<Node()> tree;
    std::function<bool(uint32_t)> pred;
  } cases[] = {
      {"a = 2", [&] { return Leaf(KNL_COND_EQUAL, a(), "2"); }, [](uint32_t r) { return A(r) == 2; }},
      {"a < 2", [&] { return Leaf(KNL_COND_LESS, a(), "2"); }, [](uint32_t r) { return A(r) < 2; }},
      {"a > 2", [&] { return Leaf(KNL_COND_GREATER, a(), "2"); }, [](uint32_t r) { return A(r) > 2; }},
      {"a <= 2", [&] { return Leaf(KNL_COND_LESS_EQUAL, a(), "2"); }, [](uint32_t r) { return A(r) <= 2; }},
      {"a >= 2", [&] { return Leaf(KNL_COND_GREATER_EQUAL, a(), "2"); }, [](uint32_t r) { return A(r) >= 2; }},
      {"a <> 2", [&] { return Leaf(KNL_COND_NOT_EQUAL, a(), "2"); }, [](uint32_t r) { return A(r) != 2; }},
      {"NOT a = 2", [&] { return Leaf(KNL_COND_EQUAL, a(), "2", true); }, [](uint32_t r) { return A(r) != 2; }},
      {"NOT a < 2", [&] { return Leaf(KNL_COND_LESS, a(), "2", true); }, [](uint32_t r) { return A(r) >= 2; }},
      {"NOT a <> 2", [&] { return Leaf(KNL_COND_NOT_EQUAL, a(), "2", true); }, [](uint32_t r) { return A(r) == 2; }},
      {"b > 15 (unindexed)", [&] { return Leaf(KNL_COND_GREATER, b(), "15"); }, [](uint32_t r) { return B(r) > 15; }},
      {"c = 2.25", [&] { return Leaf(KNL_COND_EQUAL, c(), "2.25"); }, [](uint32_t r) { return !CNull(r) && C(r) == 2.25; }},
      {"c < 2", [&] { return Leaf(KNL_COND_LESS, c(), "2"); }, [](uint32_t r) { return !CNull(r) && C(r) < 2; }},
      {"c <> 2.25 keeps the NULLs", [&] { return Leaf(KNL_COND_NOT_EQUAL, c(), "2.25"); },
       [](uint32_t r) { return CNull(r) || C(r) != 2.25; }},
      {"NOT c < 2 keeps the NULLs", [&] { return Leaf(KNL_COND_LESS, c(), "2", true); },
       [](uint32_t r) { return CNull(r) || C(r) >= 2; }},
      {"c IS NULL", [&] { return Leaf(KNL_COND_IS_NULL, c(), ""); }, CNull},
      {"c IS NOT NULL", [&] { return Leaf(KNL_COND_IS_NOT_NULL, c(), ""); }, [](uint32_t r) { return !CNull(r); }},
      {"NOT c IS NULL", [&] { return Leaf(KNL_COND_IS_NULL, c(), "", true); }, [](uint32_t r) { return !CNull(r); }},
      {"NOT a IS NULL", [&] { return Leaf(KNL_COND_IS_NULL, a(), "", true); }, [](uint32_t) { return true; }},
      {"NOT b LIKE (no set) gives the live records", [&] { return Leaf(KNL_COND_LIKE, b(), "1", true); },
       [](uint32_t) { return true; }},
  };
  // Negation gives the complement within the live records, not SQL's three-valued result: NOT c <
  // 2 includes records 7 and 14, whose c is NULL. The quarters in c are exact in binary, so c =
  // 2.25 finds record 9 without rounding trouble.
  for (const Case& c : cases) {
    Node tree = c.tree();
    KNL_BitSet* set = t_->FindByCondition(tree.get());
    // A null result means that nothing is restricted, so each of these cases must give a real set.
    // That includes the negated LIKE, although a plain LIKE on b gives none.
    ASSERT_NE(set, nullptr) << c.what;
    EXPECT_LE(set->GetBitCount(), t_->GetMaxRecID()) << c.what;
    EXPECT_EQ(Members(set), Where(c.pred)) << c.what;
  }
}

// A side without a set is left out of the combination under OR too: LIKE OR a = 4 gives just the
// records with a = 4, not the whole table. Two bounds on one field must give the same records in
// either order, and crossed bounds must give no records.
TEST_F(ConditionTest, AndAndOrCombineTheirSidesAndASideWithoutASetGivesTheOther) {
  struct Case {
    const char* what;
    std::function<Node()> tree;
    std::function<bool(uint32_t)> pred;
  } cases[] = {
      {"a = 1 AND b > 10",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_EQUAL, a(), "1"), Leaf(KNL_COND_GREATER, b(), "10")); },
       [](uint32_t r) { return A(r) == 1 && B(r) > 10; }},
      {"a = 1 OR b > 15",
       [&] { return Junction(KNL_COND_OR, Leaf(KNL_COND_EQUAL, a(), "1"), Leaf(KNL_COND_GREATER, b(), "15")); },
       [](uint32_t r) { return A(r) == 1 || B(r) > 15; }},
      {"(a = 1 OR a = 2) AND NOT c IS NULL",
       [&] {
         // The OR finds 1, 2, 6, 7, 11, 12, 16 and 17. The AND then drops 7, whose c is NULL.
         return Junction(KNL_COND_AND,
                         Junction(KNL_COND_OR, Leaf(KNL_COND_EQUAL, a(), "1"), Leaf(KNL_COND_EQUAL, a(), "2")),
                         Leaf(KNL_COND_IS_NULL, c(), "", true));
       },
       [](uint32_t r) { return (A(r) == 1 || A(r) == 2) && !CNull(r); }},
      {"a = 1 AND b LIKE (no set)",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_EQUAL, a(), "1"), Leaf(KNL_COND_LIKE, b(), "1")); },
       [](uint32_t r) { return A(r) == 1; }},
      {"b LIKE (no set) OR a = 4",
       [&] { return Junction(KNL_COND_OR, Leaf(KNL_COND_LIKE, b(), "1"), Leaf(KNL_COND_EQUAL, a(), "4")); },
       [](uint32_t r) { return A(r) == 4; }},
      {"b >= 5 AND b <= 9 (one range)",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER_EQUAL, b(), "5"), Leaf(KNL_COND_LESS_EQUAL, b(), "9")); },
       [](uint32_t r) { return B(r) >= 5 && B(r) <= 9; }},
      {"b < 9 AND b > 5, bounds the other way round",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_LESS, b(), "9"), Leaf(KNL_COND_GREATER, b(), "5")); },
       [](uint32_t r) { return B(r) > 5 && B(r) < 9; }},
      {"b >= 7 AND b <= 7",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER_EQUAL, b(), "7"), Leaf(KNL_COND_LESS_EQUAL, b(), "7")); },
       [](uint32_t r) { return B(r) == 7; }},
      {"b > 7 AND b < 7",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER, b(), "7"), Leaf(KNL_COND_LESS, b(), "7")); },
       [](uint32_t) { return false; }},
      {"b >= 12 AND b <= 4, an empty range",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER_EQUAL, b(), "12"), Leaf(KNL_COND_LESS_EQUAL, b(), "4")); },
       [](uint32_t) { return false; }},
      {"c > 1 AND c <= 3 on a nullable field",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER, c(), "1"), Leaf(KNL_COND_LESS_EQUAL, c(), "3")); },
       [](uint32_t r) { return !CNull(r) && C(r) > 1 && C(r) <= 3; }},
      {"NOT (b >= 5 AND b <= 9)",
       [&] {
         // The negation applies to the whole range, after both bounds are combined. The result is
         // 1, 2, 4 and 11 to 19; records 3 and 10 lie outside the range but stay out because they
         // are deleted.
         return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER_EQUAL, b(), "5"), Leaf(KNL_COND_LESS_EQUAL, b(), "9"), true);
       },
       [](uint32_t r) { return B(r) < 5 || B(r) > 9; }},
      {"b >= 5 AND NOT b <= 9",
       [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_GREATER_EQUAL, b(), "5"), Leaf(KNL_COND_LESS_EQUAL, b(), "9", true)); },
       [](uint32_t r) { return B(r) > 9; }},
      {"a neutral node beside a = 0",
       [&] { return Junction(KNL_COND_AND, Node(new KNL_ConditionNode(KNL_COND_NEUTRAL)), Leaf(KNL_COND_EQUAL, a(), "0")); },
       [](uint32_t r) { return A(r) == 0; }},
      {"NOT (a = 1 OR a = 2), negation kept on the junction",
       [&] {
         // The complement is taken after the OR, which leaves a = 0, 3 or 4: records 4, 5, 8, 9,
         // 13, 14, 15, 18 and 19.
         return Junction(KNL_COND_OR, Leaf(KNL_COND_EQUAL, a(), "1"), Leaf(KNL_COND_EQUAL, a(), "2"), true);
       },
       [](uint32_t r) { return A(r) != 1 && A(r) != 2; }},
  };
  for (const Case& c : cases) {
    Node tree = c.tree();
    EXPECT_EQ(Members(t_->FindByCondition(tree.get())), Where(c.pred)) << c.what;
  }
}

// No set and an empty set are different answers: null means the condition does not narrow the
// search, an empty set means no record matches.
TEST_F(ConditionTest, NodesThatRestrictNothingGiveNoSet) {
  Node neutral(new KNL_ConditionNode(KNL_COND_NEUTRAL));
  EXPECT_EQ(t_->FindByCondition(neutral.get()), nullptr);
  Node beginsWith = Leaf(KNL_COND_BEGINS_WITH, a(), "1");
  EXPECT_EQ(t_->FindByCondition(beginsWith.get()), nullptr) << "begins-with concerns text only";
  // When neither side of a junction gives a set, the junction gives none either.
  Node both = Junction(KNL_COND_AND, Leaf(KNL_COND_LIKE, b(), "1"), Leaf(KNL_COND_REGEX, a(), "1"));
  EXPECT_EQ(t_->FindByCondition(both.get()), nullptr);
  // A null tree counts as a condition that restricts nothing and is not refused as malformed.
  EXPECT_EQ(t_->FindByCondition(nullptr), nullptr);
}

// The values 7 and 8 lie outside the range of a, which is 0 to 4, so that list matches nothing and
// its negation gives all live records. An empty list behaves the same way.
TEST_F(ConditionTest, InListsMatchAnyValueAndNotInTheRest) {
  struct Case {
    std::vector<const char*> values;
    bool negated;
    std::function<bool(uint32_t)> pred;
  } cases[] = {
      {{"1", "3"}, false, [](uint32_t r) { return A(r) == 1 || A(r) == 3; }},
      {{"1", "3"}, true, [](uint32_t r) { return A(r) != 1 && A(r) != 3; }},
      {{"7", "8"}, false, [](uint32_t) { return false; }},
      {{"7", "8"}, true, [](uint32_t) { return true; }},
      {{}, false, [](uint32_t) { return false; }},
      {{}, true, [](uint32_t) { return true; }},
  };
  for (const Case& c : cases) {
    Node node = InList(a(), c.values, c.negated);
    KNL_BitSet* set = t_->FindByCondition(node.get());
    // Even an empty list restricts the search, to no records, so it must not be reported as null.
    ASSERT_NE(set, nullptr) << "an IN list always gives a set";
    EXPECT_EQ(Members(set), Where(c.pred)) << c.values.size() << (c.negated ? " negated" : "");
  }
}

// The value 3 comes twice and must not change the result. A NULL row is skipped under negation
// too, so NOT IN still gives the other records, where SQL would give none. Read as 0, a NULL would
// wrongly match records 5 and 15.
TEST_F(ConditionTest, InSelectMatchesTheFirstColumnOfEveryRowAndSkipsNulls) {
  struct Case {
    std::vector<std::optional<std::string>> rows;
    bool negated;
    std::function<bool(uint32_t)> pred;
  } cases[] = {
      {{"1", std::nullopt, "3", "3"}, false, [](uint32_t r) { return A(r) == 1 || A(r) == 3; }},
      {{"1", std::nullopt, "3", "3"}, true, [](uint32_t r) { return A(r) != 1 && A(r) != 3; }},
      // A NULL row is no 0.
      {{std::nullopt}, false, [](uint32_t) { return false; }},
      {{}, false, [](uint32_t) { return false; }},
      {{}, true, [](uint32_t) { return true; }},
  };
  for (const Case& c : cases) {
    int deleted = 0;
    auto* cursor = new FakeCursor(c.rows, &deleted);
    Node node = InSelect(a(), cursor, c.negated);
    KNL_BitSet* set = t_->FindByCondition(node.get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(Members(set), Where(c.pred)) << c.rows.size() << (c.negated ? " negated" : "");
    // The query runs once for each evaluation, however many rows it gives and however many records
    // the table has.
    EXPECT_EQ(cursor->runs, 1);
    EXPECT_EQ(deleted, 0) << "the node keeps its cursor";
    // After this the cursor pointer dangles, which is why the run count is checked first.
    node.reset();
    EXPECT_EQ(deleted, 1) << "the node deletes its cursor";
  }
}

TEST_F(ConditionTest, ANodeKeepsItsListAndCursorSoThatItCanBeEvaluatedAgain) {
  int deleted = 0;
  auto* cursor = new FakeCursor({"2", "4"}, &deleted);
  // Puts both kinds of owned content under one junction, so evaluating the root twice uses the
  // list and the cursor twice.
  Node tree = Junction(KNL_COND_OR, InList(a(), {"0"}), InSelect(a(), cursor));
  std::vector<uint32_t> expected = Where([](uint32_t r) { return A(r) == 0 || A(r) == 2 || A(r) == 4; });
  EXPECT_EQ(Members(t_->FindByCondition(tree.get())), expected);
  EXPECT_EQ(Members(t_->FindByCondition(tree.get())), expected);
  // The second evaluation runs the query again instead of reusing the first result.
  EXPECT_EQ(cursor->runs, 2);
  ASSERT_NE(tree->GetLeft()->GetValueList(), nullptr);
  // An evaluation that used up the list's values would leave the count at 0 and lose records 5 and
  // 15 the second time.
  EXPECT_EQ(tree->GetLeft()->GetValueList()->Count(), 1u);
  tree.reset();
  EXPECT_EQ(deleted, 1);
}

// A node used before and then reset, whatever it held (a negated leaf with
// an option, an IN list, a tree with a nested query), searches as a new
// node made for the same leaf, and what it held goes at the reset.
TEST_F(ConditionTest, AResetNodeSearchesAsANewOne) {
  int deleted = 0;
  // Each function builds a node with a different kind of leftover state: a long value with
  // negation and option, a value list, and two sides with a nested cursor.
  std::vector<std::function<Node()>> used = {
      [&] {
        Node node = Leaf(KNL_COND_LIKE, a(), "1234567890", true);
        node->SetOption(1);
        return node;
      },
      [&] { return InList(a(), {"0", "3"}); },
      [&] { return Junction(KNL_COND_AND, InSelect(a(), new FakeCursor({"2"}, &deleted)), Leaf(KNL_COND_EQUAL, a(), "2")); },
  };
  for (size_t k = 0; k < used.size(); ++k) {
    for (uint32_t kind : {KNL_COND_EQUAL, KNL_COND_GREATER}) {
      // All cases share this counter, so it starts again for each pass. Only the third case, k ==
      // 2, holds a cursor.
      deleted = 0;
      Node node = used[k]();
      node->Reset(kind);
      // Checked while the node is still alive, so the deletion must come from Reset() and not from
      // the node's destructor.
      EXPECT_EQ(deleted, k == 2 ? 1 : 0) << "case " << k;
      node->SetField(a());
      // Writes straight into the node's own string, which in the first case held ten characters.
      // Any that survived would make a different number than 3.
      node->GetValue().AssignChars("3", 1);
      // For a = 3 both nodes must find 8, 13 and 18, and for a > 3 they must find 4, 9, 14 and 19.
      const Node fresh = Leaf(kind, a(), "3");
      EXPECT_EQ(Members(t_->FindByCondition(node.get())), Members(t_->FindByCondition(fresh.get()))) << "case " << k;
      EXPECT_EQ(node->GetLeft(), nullptr);
      EXPECT_EQ(node->GetValueList(), nullptr);
      EXPECT_EQ(node->GetNestedCursor(), nullptr);
      EXPECT_FALSE(node->IsNegated());
      EXPECT_EQ(node->GetOption(), 0);
    }
  }
}

// A destructor that called itself for each side would need a stack frame per level and run out of
// stack at this depth, so deletion has to work without recursion along either side.
TEST(ConditionNodeTest, TreesOfAnyDepthAreDeletedWithEveryListAndCursor) {
  // Chains far deeper than a stack would take node by node, leaning left,
  // right and zigzag; every leaf holds a nested cursor that must go too.
  constexpr int kDepth = 1000000;
  for (int shape = 0; shape < 3; ++shape) {
    int deleted = 0;
    auto root = std::make_unique<KNL_ConditionNode>(KNL_COND_AND);
    KNL_ConditionNode* at = root.get();
    // The chain grows downwards from the root. Each new node is attached at once to one that the
    // root already owns, so the single reset below reaches them all.
    for (int i = 0; i < kDepth; ++i) {
      auto* leaf = new KNL_ConditionNode(KNL_COND_IN_SELECT);
      leaf->SetNestedCursor(new FakeCursor({}, &deleted));
      auto* inner = new KNL_ConditionNode(KNL_COND_OR);
      // Shape 0 always continues on the left and shape 1 on the right. Shape 2 goes left for even
      // i and right for odd i.
      const bool leftward = shape == 0 || (shape == 2 && i % 2 == 0);
      if (leftward) {
        at->SetLeft(inner);
        at->SetRight(leaf);
      } else {
        at->SetRight(inner);
        at->SetLeft(leaf);
      }
      at = inner;
    }
    // The innermost node has no sides, so it gets a value list to be freed at the very bottom of
    // the chain.
    at->SetValueList(new KNL_ValueList(10, true));
    at->GetValueList()->Add(new KNL_String("x"));
    root.reset();
    EXPECT_EQ(deleted, kDepth) << "shape " << shape;
  }
}

// A missing side or cursor gives KNL_ERR_ASSERT_NULL and a missing field KNL_ERR_ASSERT. An error
// raised by the nested query comes through with its own code.
TEST_F(ConditionTest, MalformedTreesAreRefusedWithTheirCodes) {
  int deleted = 0;
  struct Case {
    const char* what;
    std::function<Node()> tree;
    int32_t code;
  } cases[] = {
      {"AND without a right side", [&] { return Junction(KNL_COND_AND, Leaf(KNL_COND_EQUAL, a(), "1"), nullptr); },
       KNL_ERR_ASSERT_NULL},
      {"OR without a left side", [&] { return Junction(KNL_COND_OR, nullptr, Leaf(KNL_COND_EQUAL, a(), "1")); },
       KNL_ERR_ASSERT_NULL},
      {"a leaf without a field", [&] { return Leaf(KNL_COND_EQUAL, nullptr, "1"); }, KNL_ERR_ASSERT},
      {"a list without a field", [&] { return InList(nullptr, {"1"}); }, KNL_ERR_ASSERT},
      {"IN (SELECT) without a cursor", [&] { return Leaf(KNL_COND_IN_SELECT, a(), ""); }, KNL_ERR_ASSERT_NULL},
      {"IN (SELECT) whose query fails",
       [&] {
         auto* cursor = new FakeCursor({"1"}, &deleted);
         cursor->failWith = 604;
         return InSelect(a(), cursor);
       },
       604},
  };
  for (const Case& c : cases) {
    Node tree = c.tree();
    // The delete takes effect only if the search returns, so a tree that is wrongly accepted does
    // not also leak its set.
    EXPECT_EQ(ErrorCodeOf([&] { delete t_->FindByCondition(tree.get()); }), c.code) << c.what;
  }
  // One cursor was created in the whole table of cases. Its failed run must neither leak it nor
  // delete it a second time when the tree goes.
  EXPECT_EQ(deleted, 1);
}

TEST_F(ConditionTest, NegatedLeavesNeverGiveDeletedOrUnknownRecIDs) {
  // Every value of a is 0 to 4: NOT a = 9 is every live record, nothing more.
  Node node = Leaf(KNL_COND_EQUAL, a(), "9", true);
  // Nothing matches a = 9, so the negation has to come from the table's live records. Flipping the
  // bits of an empty set would also bring in 3, 10 and 20.
  std::vector<uint32_t> got = Members(t_->FindByCondition(node.get()));
  EXPECT_EQ(got, Where([](uint32_t) { return true; }));
  for (uint32_t r : kDeleted) EXPECT_EQ(std::count(got.begin(), got.end(), r), 0) << r;
}

// ---------------------------------------------------------------- query by example

TEST(QueryByExampleTest, TheFieldsThatCarryTextAreIntersected) {
  Env env;
  // All three fields are indexed and no record is deleted, so the expected lists follow from i
  // alone: a is i mod 2, b is i mod 3 and c is i.
  TableOf<> t(env, kID + 1, [](TableOf<>& t) {
    t.Add<BF_LONG>("a", KNL_FIELD_INDEXED);
    t.Add<BF_LONG>("b", KNL_FIELD_INDEXED);
    t.Add<BF_LONG>("c", KNL_FIELD_INDEXED);
  });
  for (int i = 1; i <= 12; ++i) {
    t.Field<BF_LONG>(0).SetValue(i % 2);
    t.Field<BF_LONG>(1).SetValue(i % 3);
    t.Field<BF_LONG>(2).SetValue(i);
    t->AddRecord(true);
  }
  struct Case {
    const char* a;
    const char* b;
    const char* c;
    // Tells a search without any text, which gives null, from one that finds nothing, which gives
    // an empty set.
    bool none;
    std::vector<uint32_t> found;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, {}},
      {"1", nullptr, nullptr, false, {1, 3, 5, 7, 9, 11}},
      {"1", "0", nullptr, false, {3, 9}},
      {"0", "0", "> 6", false, {12}},
      // No match gives an empty set, also when the first field finds nothing.
      {"7", "0", nullptr, false, {}},
      {"1", "0", "= 4", false, {}},
  };
  for (const Case& c : cases) {
    const char* texts[] = {c.a, c.b, c.c};
    for (int i = 0; i < 3; ++i) {
      // A field without text takes no part. A bare value means equality and a text may also start
      // with an operator: a = 0 and b = 0 give 6 and 12, and "> 6" on c leaves 12.
      if (texts[i]) t.Field<BF_LONG>(i).SetQueryText(new KNL_String(texts[i]));
    }
    KNL_BitSet* set = t->FindByExample();
    // Needed beside the comparison of members, since Members() gives an empty list for a null set
    // as well.
    EXPECT_EQ(set == nullptr, c.none);
    EXPECT_EQ(Members(set), c.found);
    // The search clears the texts, also when it finds nothing. Otherwise the texts of one case
    // would narrow the next one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Field<BF_LONG>(i).GetQueryText(), nullptr) << "text used up";
  }
}
