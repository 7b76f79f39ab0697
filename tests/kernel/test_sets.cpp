/*
 * Checks the two kinds of record set: KNL_BitSet, which has a fixed size and holds RecIDs from 1
 * up, and KNL_ArraySet, a growing list that keeps order and repeats. Tables of cases fix the edge
 * behaviour of each operation, of the iterators and of the conversions between the kinds. After
 * that, long random runs apply the same operation to a set and to a standard container and compare
 * the two. Expected members travel as plain vectors, which Walk, Entries and ExpectBitSet compare
 * with what the sets report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/storage/sets.h"

namespace {

using Members = std::vector<uint32_t>;

// Collects members through an iterator, forwards or backwards. Value 0 marks the end of a walk,
// which works because RecIDs start at 1; an array set that holds an entry 0 would be cut short
// here, so use Entries for those.
Members Walk(const KNL_Set& set, bool backwards = false) {
  std::unique_ptr<KNL_SetIterator> it(set.NewIterator());
  Members seen;
  for (uint32_t id = backwards ? it->LastValue() : it->FirstValue(); id;
       id = backwards ? it->PrevValue() : it->NextValue()) {
    seen.push_back(id);
    // Well above the size of the sets walked here, so an endless walk ends in a failed comparison
    // instead of a hang.
    if (seen.size() > 100000) break;  // a walk that does not end
  }
  return seen;
}

// Pushes the ids as given, with order and repeats kept, onto a set that starts without room. The
// caller owns the result.
KNL_ArraySet* ArrayOf(const Members& ids) {
  auto* set = new KNL_ArraySet(0);
  for (uint32_t id : ids) set->Push(id);
  return set;
}

// Copies the raw entries, zeros included, so it shows what Walk would stop at.
Members Entries(const KNL_ArraySet& set) { return Members(set.GetData(), set.GetData() + set.Count()); }

// Everything a bit set answers about its members, checked against the list.
void ExpectBitSet(const KNL_BitSet& set, const Members& expected) {
  // The expected list must be ascending and free of repeats, since both the GetNth check and the
  // binary search depend on it.
  EXPECT_EQ(set.Count(), expected.size());
  EXPECT_EQ(set.IsEmpty(), expected.empty());
  EXPECT_EQ(Walk(set), expected);
  EXPECT_EQ(Walk(set, true), Members(expected.rbegin(), expected.rend()));
  // GetNth counts from 1 and answers 0 for a position outside the set, at either end.
  for (uint32_t k = 1; k <= expected.size(); ++k) EXPECT_EQ(set.GetNth(k), expected[k - 1]) << "GetNth " << k;
  EXPECT_EQ(set.GetNth(static_cast<uint32_t>(expected.size()) + 1), 0u);
  EXPECT_EQ(set.GetNth(0), 0u);
  // Runs from 0 to one past the size, two RecIDs that can never be members.
  for (uint32_t id = 0; id <= set.GetBitCount() + 1; ++id) {
    bool member = std::binary_search(expected.begin(), expected.end(), id);
    ASSERT_EQ(set.IsIncluded(id), member) << "RecID " << id;
  }
  // No bit above the set's size is ever set, so raw readers see only members.
  for (uint32_t bit = set.GetBitCount(); bit < set.GetByteLength() * 8; ++bit) {
    ASSERT_FALSE((set.GetData()[bit / 8] >> (bit % 8)) & 1) << "bit of RecID " << bit + 1;
  }
}

// Both ends are included, and a reversed range gives an empty list. The upper end must stay below
// the largest uint32_t, or the loop would never finish.
Members Range(uint32_t from, uint32_t to) {
  Members ids;
  for (uint32_t id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// The rows show lengths in steps of four bytes with at least one byte to spare: 24 bits fill 3
// bytes and get 4, while 25 bits fill 4 bytes and get 8. A set of 0 bits has no buffer at all.
TEST(KNL_BitSet, ByteLengths) {
  const struct {
    uint32_t bits, bytes;
  } cases[] = {{0, 0}, {1, 4}, {8, 4}, {24, 4}, {25, 8}, {32, 8}, {33, 8}, {64, 12}, {100, 16}, {1000, 128}};
  for (const auto& c : cases) {
    KNL_BitSet set(c.bits);
    EXPECT_EQ(set.GetByteLength(), c.bytes) << c.bits << " bits";
    EXPECT_EQ(set.GetData() == nullptr, c.bits == 0) << c.bits << " bits";
    EXPECT_TRUE(set.IsEmpty());
  }
}

// Each case starts from an empty set of the given size and goes through the full ExpectBitSet
// check, so a change that touches bits beyond the size fails even when the visible members are
// right.
TEST(KNL_BitSet, OperationsOnOneSet) {
  struct Case {
    const char* what;
    uint32_t bits;
    std::function<void(KNL_BitSet&)> change;
    Members expected;
  } cases[] = {
      {"include 0 and n + 1 change nothing", 10,
       [](KNL_BitSet& s) {
         s.Include(0);
         // RecID 11 would fit in the buffer of a 10-bit set, so only a check against the size can
         // keep it out.
         s.Include(11);
         s.Include(10);
       },
       {10}},
      {"include and exclude", 40,
       [](KNL_BitSet& s) {
         for (uint32_t id : {1, 8, 9, 33, 40}) s.Include(id);
         // Only 9 is a member. Excluding 0 and 41, both outside the set, must do nothing.
         s.Exclude(9);
         s.Exclude(0);
         s.Exclude(41);
       },
       {1, 8, 33, 40}},
      {"invert of 10 bits counts 10", 10, [](KNL_BitSet& s) { s.Invert(); }, Range(1, 10)},
      {"invert keeps the complement", 70,
       [](KNL_BitSet& s) {
         // The complement has members in the first and the last byte only, which shows a range
         // that starts or ends in the middle of a byte.
         s.SetRange(3, 68);
         s.Invert();
       },
       {1, 2, 69, 70}},
      {"invert twice", 10,
       [](KNL_BitSet& s) {
         s.Include(3);
         s.Invert();
         s.Invert();
       },
       {3}},
      {"invert of an empty set of 0 bits", 0, [](KNL_BitSet& s) { s.Invert(); }, {}},
      {"set range reversed does nothing", 10, [](KNL_BitSet& s) { s.SetRange(5, 3); }, {}},
      {"set range cut to n", 10, [](KNL_BitSet& s) { s.SetRange(3, 1000); }, Range(3, 10)},
      {"set range from 0 counts from 1", 10, [](KNL_BitSet& s) { s.SetRange(0, 2); }, {1, 2}},
      {"set range beyond n does nothing", 10, [](KNL_BitSet& s) { s.SetRange(11, 20); }, {}},
      {"set range inside one byte", 40, [](KNL_BitSet& s) { s.SetRange(10, 12); }, {10, 11, 12}},
      {"set range over whole bytes", 100, [](KNL_BitSet& s) { s.SetRange(7, 70); }, Range(7, 70)},
      {"set range of one RecID", 100, [](KNL_BitSet& s) { s.SetRange(64, 64); }, {64}},
      {"members far apart", 5000,
       [](KNL_BitSet& s) {
         // The walks have to cross thousands of RecIDs without a member, and the last member is
         // the last RecID of the set.
         s.Include(1);
         s.Include(4999);
         s.Include(5000);
       },
       {1, 4999, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KNL_BitSet set(c.bits);
    c.change(set);
    ExpectBitSet(set, c.expected);
  }
}

TEST(KNL_BitSet, CombiningSets) {
  auto make = [](uint32_t bits, const Members& ids) {
    auto set = std::make_unique<KNL_BitSet>(bits);
    for (uint32_t id : ids) set->Include(id);
    return set;
  };
  // An inverted set that also set the spare bits of its buffer would look right alone, but would
  // bring members above 10 into a larger set.
  auto inverted10 = [&] {
    auto set = make(10, {});
    set->Invert();
    return set;
  };
  struct Case {
    const char* what;
    // Builds its operands anew and returns an owned result, so no case sees sets that another has
    // changed.
    std::function<std::unique_ptr<KNL_BitSet>()> result;
    uint32_t bits;
    Members expected;
  } cases[] = {
      {"union of 100 and 10 bits has 100 bits",
       [&] { return std::unique_ptr<KNL_BitSet>(KNL_BitSet::UnionOfSets(*make(100, {3, 99}), *make(10, {1, 3}))); },
       100, {1, 3, 99}},
      {"union with an inverted set takes only its members",
       [&] { return std::unique_ptr<KNL_BitSet>(KNL_BitSet::UnionOfSets(*make(100, {}), *inverted10())); }, 100,
       Range(1, 10)},
      {"union of two empty sets",
       [&] { return std::unique_ptr<KNL_BitSet>(KNL_BitSet::UnionOfSets(*make(40, {}), *make(0, {}))); }, 40, {}},
      {"intersection has the smaller size",
       [&] {
         return std::unique_ptr<KNL_BitSet>(KNL_BitSet::IntersectionOfSets(*make(100, {1, 5, 70}), *make(10, {5, 7})));
       },
       10, {5}},
      {"intersection of sets apart",
       [&] {
         return std::unique_ptr<KNL_BitSet>(KNL_BitSet::IntersectionOfSets(*make(300, {2, 250}), *make(300, {40, 260})));
       },
       300, {}},
      {"unite takes no member above this set's size",
       [&] {
         auto set = make(10, {1});
         // The size stays 10, so 12 and 50 are dropped while 3 is taken over.
         set->Unite(*make(100, {3, 12, 50}));
         return set;
       },
       10, {1, 3}},
      {"unite with an inverted set",
       [&] {
         auto set = make(100, {50});
         set->Unite(*inverted10());
         return set;
       },
       100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 50}},
      {"intersect clears members beyond the other set",
       [&] {
         auto set = make(100, {5, 40, 90});
         // The result keeps its 100 bits, although the other set ends at 20. Members beyond that
         // end, 40 and 90, must go because the other set can't contain them.
         set->Intersect(*make(20, {5, 6}));
         return set;
       },
       100, {5}},
      {"intersect with a larger set",
       [&] {
         auto set = make(20, {5, 6, 20});
         set->Intersect(*make(100, {6, 20, 90}));
         return set;
       },
       20, {6, 20}},
      {"subtract",
       [&] {
         auto set = make(10, {});
         set->SetRange(1, 10);
         // RecID 60 lies beyond this set and has nothing to remove.
         set->Subtract(*make(100, {2, 4, 60}));
         return set;
       },
       10, {1, 3, 5, 6, 7, 8, 9, 10}},
      {"subtract a smaller set",
       [&] {
         auto set = make(100, {2, 40, 90});
         // The reverse of intersecting: members above the other set's 10 bits stay, because
         // nothing there is subtracted.
         set->Subtract(*make(10, {2}));
         return set;
       },
       100, {40, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KNL_BitSet> result = c.result();
    EXPECT_EQ(result->GetBitCount(), c.bits);
    ExpectBitSet(*result, c.expected);
  }
}

TEST(KNL_BitSet, ConversionsWithArraySets) {
  KNL_BitSet bits(10);
  for (uint32_t id : {9, 2, 7}) bits.Include(id);
  KNL_ArraySet array(bits);
  EXPECT_EQ(Entries(array), (Members{2, 7, 9}));
  EXPECT_TRUE(array.IsSorted());
  // The array is made with room for exactly the three members.
  EXPECT_EQ(array.GetCapacity(), 3u);
  EXPECT_FALSE(KNL_ArraySet(KNL_BitSet(10)).IsSorted()) << "an empty set is not marked sorted";

  // A few members of many bits, included out of order and twice: the set
  // keeps them as a list, and the array takes them in ascending order.
  KNL_BitSet sparse(1000000);
  for (uint32_t id : {500000, 3, 999999, 3, 1000000, 70, 1000001, 0}) sparse.Include(id);
  KNL_ArraySet fromList(sparse);
  EXPECT_EQ(Entries(fromList), (Members{3, 70, 500000, 999999, 1000000}));
  EXPECT_TRUE(fromList.IsSorted());

  std::unique_ptr<KNL_ArraySet> ids(ArrayOf({9, 3, 200, 0, 3}));
  // Reading a list into bits drops what the set can't hold: 0, and 200 for a size of 100. The
  // repeated 3 becomes one member.
  KNL_BitSet back(100, *ids);
  ExpectBitSet(back, {3, 9});
}

// An iterator holds a position that need not be a member. GetValue gives 0 on a non-member, and
// Next and Prev search onward from wherever the position is.
TEST(KNL_BitSetIterator, Positions) {
  KNL_BitSet set(50);
  for (uint32_t id : {4, 17, 50}) set.Include(id);
  KNL_BitSetIterator it(set);
  EXPECT_EQ(it.GetValue(), 0u) << "a new iterator on a set without RecID 1 reports no member";
  EXPECT_EQ(it.NextValue(), 4u) << "it stands on RecID 1";
  // 51 is past the size, so the move is refused and the iterator stays on 4.
  EXPECT_FALSE(it.GoTo(51));
  EXPECT_EQ(it.GetValue(), 4u);
  // 20 is within the size but not a member: the move succeeds, the value is 0, and the step back
  // finds 17.
  EXPECT_TRUE(it.GoTo(20));
  EXPECT_EQ(it.GetValue(), 0u);
  EXPECT_EQ(it.PrevValue(), 17u);
  EXPECT_TRUE(it.GoToNth(3));
  EXPECT_EQ(it.GetValue(), 50u);
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(it.GetValue(), 50u) << "a failed walk stays where it was";
  EXPECT_FALSE(it.GoToNth(4));
  EXPECT_EQ(it.LastValue(), 50u);
  EXPECT_EQ(it.FirstValue(), 4u);
  EXPECT_FALSE(it.Prev());

  KNL_BitSet withOne(8);
  withOne.Include(1);
  withOne.Include(2);
  KNL_BitSetIterator one(withOne);
  EXPECT_EQ(one.GetValue(), 1u);
  EXPECT_EQ(one.NextValue(), 2u);

  KNL_BitSet none(0);
  KNL_BitSetIterator empty(none);
  EXPECT_EQ(empty.GetValue(), 0u);
  // Each call has to return false for the next one to run, so one expression tries all six.
  EXPECT_FALSE(empty.First() || empty.Last() || empty.Next() || empty.Prev() || empty.GoToNth(1) || empty.GoTo(1));
}

// Both results come out sorted even from unsorted inputs, which shows that the sorting must happen
// on copies. Results without entries are marked sorted too, unlike an array made from an empty bit
// set.
TEST(KNL_ArraySet, UnionAndIntersectionLeaveInputsAlone) {
  struct Case {
    Members a, b, unite, intersect;
  } cases[] = {
      {{1, 3}, {3, 4}, {1, 3, 4}, {3}},
      {{3, 1}, {4, 3}, {1, 3, 4}, {3}},
      {{9, 2, 5}, {}, {2, 5, 9}, {}},
      {{}, {}, {}, {}},
      {{7, 6, 5}, {5, 6, 7}, {5, 6, 7}, {5, 6, 7}},
      {{10, 30}, {20, 40}, {10, 20, 30, 40}, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KNL_ArraySet> a(ArrayOf(c.a)), b(ArrayOf(c.b));
    std::unique_ptr<KNL_ArraySet> unite(a->Union(b.get())), intersect(a->Intersection(b.get()));
    EXPECT_EQ(Entries(*unite), c.unite);
    EXPECT_EQ(Entries(*intersect), c.intersect);
    EXPECT_TRUE(unite->IsSorted() && intersect->IsSorted());
    // Room for the worst case: a union of sets with nothing in common, and an intersection that
    // holds the whole smaller set.
    EXPECT_EQ(unite->GetCapacity(), c.a.size() + c.b.size());
    EXPECT_EQ(intersect->GetCapacity(), std::min(c.a.size(), c.b.size()));
    EXPECT_EQ(Entries(*a), c.a) << "the inputs keep their order";
    EXPECT_EQ(Entries(*b), c.b);
  }
  std::unique_ptr<KNL_ArraySet> a(ArrayOf({1}));
  // Without a second set there is no result, not even a copy of this one.
  EXPECT_EQ(a->Union(nullptr), nullptr);
  EXPECT_EQ(a->Intersection(nullptr), nullptr);
}

TEST(KNL_ArraySet, GrowthAndAppends) {
  KNL_ArraySet set(0);
  EXPECT_EQ(set.GetData(), nullptr);
  set.Push(5);
  EXPECT_EQ(set.GetCapacity(), 100u) << "a set without room gets 100";
  // With the 5 already there, the last of these pushes is entry 101 and no longer fits in 100.
  for (uint32_t i = 0; i < 100; ++i) set.Push(i);
  EXPECT_EQ(set.GetCapacity(), 200u) << "a full set doubles";
  EXPECT_EQ(set.Count(), 101u);

  KNL_ArraySet appended(0);
  Members source = Range(1, 250);
  appended.Append(source.data(), 250);
  // One append must grow as far as it needs: 100, 200, then 400 to hold 250 entries.
  EXPECT_EQ(appended.GetCapacity(), 400u);
  appended.AppendReversed(source.data(), 3);
  Members expected = source;
  expected.insert(expected.end(), {3, 2, 1});
  EXPECT_EQ(Entries(appended), expected);
  // A null source is ignored even with a count of 4, and so is a count of 0.
  appended.Append(nullptr, 4);
  appended.Append(source.data(), 0);
  EXPECT_EQ(appended.Count(), 253u);

  KNL_ArraySet sorted(KNL_BitSet(0));
  // Sorting a set without a buffer must be harmless.
  sorted.Sort();
  KNL_BitSet bits(5);
  bits.Include(2);
  KNL_ArraySet fromBits(bits);
  ASSERT_TRUE(fromBits.IsSorted());
  fromBits.Push(1);
  EXPECT_FALSE(fromBits.IsSorted()) << "an appended entry makes the set unsorted";
  fromBits.Sort();
  EXPECT_EQ(Entries(fromBits), (Members{1, 2}));
}

// Positions count from 1, and k is cut to the entries that are left: position 9 with k = 5 removes
// only entries 9 and 10. Position 0, position 11 and k = 0 change nothing, and the huge k empties
// the set without running past its end.
TEST(KNL_ArraySet, RemoveAtIsBoundsChecked) {
  struct Case {
    uint32_t position, k;
    Members expected;
  } cases[] = {
      {1, 2, Range(3, 10)}, {9, 5, Range(1, 8)}, {10, 1, Range(1, 9)}, {4, 3, {1, 2, 3, 7, 8, 9, 10}},
      {0, 1, Range(1, 10)}, {11, 1, Range(1, 10)}, {5, 0, Range(1, 10)}, {1, 4000000000u, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KNL_ArraySet> set(ArrayOf(Range(1, 10)));
    set->RemoveAt(c.position, c.k);
    EXPECT_EQ(Entries(*set), c.expected) << "RemoveAt(" << c.position << ", " << c.k << ")";
  }
}

TEST(KNL_ArraySet, CountAndCapacity) {
  KNL_ArraySet set(5);
  set.Push(8);
  set.Push(4);
  set.Sort();
  // The two pushed entries are followed by three that were never written. They read as 0, so the
  // order 4, 8, 0, 0, 0 is no longer ascending.
  set.SetCount(10);
  EXPECT_EQ(set.Count(), 5u) << "the count never passes the capacity";
  EXPECT_EQ(Entries(set), (Members{4, 8, 0, 0, 0}));
  EXPECT_FALSE(set.IsSorted()) << "entries taken in by SetCount are not known to be sorted";
  set.SetCount(1);
  EXPECT_EQ(Entries(set), (Members{4}));

  std::unique_ptr<KNL_ArraySet> five(ArrayOf({5, 4, 3, 2, 1}));
  // Reserve sets the capacity exactly. Going below the count cuts entries off the end, and 0 gives
  // up the buffer, after which Push has to find new room.
  five->Reserve(3);
  EXPECT_EQ(Entries(*five), (Members{5, 4, 3}));
  EXPECT_EQ(five->GetCapacity(), 3u);
  five->Reserve(0);
  EXPECT_EQ(five->Count(), 0u);
  EXPECT_EQ(five->GetData(), nullptr);
  EXPECT_TRUE(five->IsEmpty());
  five->Push(6);
  EXPECT_EQ(Entries(*five), (Members{6}));
}

TEST(KNL_ArraySet, Contains) {
  std::unique_ptr<KNL_ArraySet> set(ArrayOf({40, 10, 30, 20}));
  // The first round searches the unsorted entries and the second the sorted ones; both ways of
  // searching must give the same answers.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(set->IsSorted() ? "sorted" : "unsorted");
    for (uint32_t id : {10, 20, 30, 40}) EXPECT_TRUE(set->Contains(id)) << id;
    for (uint32_t id : {0, 5, 15, 41}) EXPECT_FALSE(set->Contains(id)) << id;
    set->Sort();
  }
  EXPECT_EQ(Entries(*set), (Members{10, 20, 30, 40}));
  // Three places of room but no entries: the search must go by the count, not by what the buffer
  // holds.
  EXPECT_FALSE(KNL_ArraySet(3).Contains(0));
}

// Stepping past either end gives 0 and leaves the position where it was, so the walk can turn
// round from there.
TEST(KNL_ArraySetIterator, WalksInEntryOrder) {
  std::unique_ptr<KNL_ArraySet> set(ArrayOf({5, 9}));
  std::unique_ptr<KNL_SetIterator> it(set->NewIterator());
  EXPECT_EQ(it->GetValue(), 5u) << "a new iterator stands on the first entry";
  EXPECT_EQ(it->LastValue(), 9u);
  EXPECT_EQ(it->PrevValue(), 5u);
  EXPECT_EQ(it->PrevValue(), 0u);
  EXPECT_EQ(it->GetValue(), 5u);
  EXPECT_TRUE(it->GoToNth(1));
  EXPECT_EQ(it->GetValue(), 5u);
  EXPECT_TRUE(it->GoToNth(2));
  EXPECT_FALSE(it->GoToNth(3));
  // Both refused moves leave the iterator on the second entry, which the next check reads.
  EXPECT_FALSE(it->GoToNth(0));
  EXPECT_EQ(it->GetValue(), 9u);
  EXPECT_EQ(it->NextValue(), 0u);

  // Entry order is the order of the pushes, not that of the RecIDs.
  std::unique_ptr<KNL_ArraySet> unsorted(ArrayOf({30, 10, 20}));
  EXPECT_EQ(Walk(*unsorted), (Members{30, 10, 20}));
  EXPECT_EQ(Walk(*unsorted, true), (Members{20, 10, 30}));

  KNL_ArraySet empty(4);
  std::unique_ptr<KNL_SetIterator> none(empty.NewIterator());
  EXPECT_EQ(none->GetValue(), 0u);
  EXPECT_FALSE(none->First() || none->Last() || none->Next() || none->Prev() || none->GoToNth(1));
}

// ---------------------------------------------------------------- model-based random test

using Model = std::set<uint32_t>;

Members Sorted(const Model& m) { return Members(m.begin(), m.end()); }

// A set with the model of what it should hold. The three must change together: bits equals the
// set's size, and the model holds only RecIDs from 1 to bits.
struct BitSetUnderTest {
  std::unique_ptr<KNL_BitSet> set;
  Model model;
  uint32_t bits;
};

// Compares the whole set with its model, then moves an iterator about in it. Its own draws from
// the shared generator are part of the sequence, so changing them changes the operations that
// follow for the same seed.
void CheckAgainstModel(const BitSetUnderTest& s, std::mt19937& random) {
  ExpectBitSet(*s.set, Sorted(s.model));
  // Random positions, then one step each way.
  KNL_BitSetIterator it(*s.set);
  // A set of 0 bits has no positions, and the modulo below would divide by zero.
  for (int i = 0; i < 5 && s.bits; ++i) {
    uint32_t at = 1 + random() % s.bits;
    ASSERT_TRUE(it.GoTo(at));
    // With members 4, 17 and 50 and a start at 17, upper_bound gives 50 for the step forward, and
    // the entry before lower_bound gives 4 for the step back.
    auto above = s.model.upper_bound(at);
    EXPECT_EQ(it.NextValue(), above == s.model.end() ? 0u : *above) << "next from " << at;
    // NextValue may have moved the iterator, so it is put back before the step the other way.
    ASSERT_TRUE(it.GoTo(at));
    auto below = s.model.lower_bound(at);
    EXPECT_EQ(it.PrevValue(), below == s.model.begin() ? 0u : *std::prev(below)) << "prev from " << at;
  }
  // A walk that turns back and forth from either end; a step past an end
  // leaves the position where it was.
  if (s.model.empty()) return;
  const bool fromFront = random() % 2 == 0;
  auto at = fromFront ? s.model.begin() : std::prev(s.model.end());
  ASSERT_EQ(fromFront ? it.FirstValue() : it.LastValue(), *at);
  for (int step = 0; step < 40; ++step) {
    // Two steps in three go forward on average, so the walk both changes direction and runs into
    // the ends.
    if (random() % 3 != 0) {
      const bool last = std::next(at) == s.model.end();
      EXPECT_EQ(it.NextValue(), last ? 0u : *std::next(at)) << "next after " << *at;
      if (!last) ++at;
    } else {
      const bool first = at == s.model.begin();
      EXPECT_EQ(it.PrevValue(), first ? 0u : *std::prev(at)) << "prev before " << *at;
      if (!first) --at;
    }
    ASSERT_EQ(it.GetValue(), *at);
  }
}

// Keeps the ids a set of that size can hold, as the operations do that leave a set's size
// unchanged.
Model Clip(const Model& m, uint32_t bits) {
  Model out;
  for (uint32_t id : m) {
    if (id <= bits) out.insert(id);
  }
  return out;
}

// Operations 0 to 11 on sets of the sizes given; with `bulk`, also 12 (many
// members at once, so that a set of few members gathers enough to change
// form), 13 (its bytes read directly) and 14 (a batch of RecIDs in any order,
// repeats and RecIDs out of range among them, included in one call).
void RunBitSetModel(uint32_t seed, const std::vector<uint32_t>& sizes, bool bulk) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto pickSize = [&] { return sizes[random() % sizes.size()]; };
  // Draws from 0 to bits + 2, so RecIDs just outside the set turn up at both ends. It also keeps
  // the modulo valid for a set of 0 bits.
  auto pickID = [&](uint32_t bits) { return static_cast<uint32_t>(random() % (bits + 3)); };
  std::vector<BitSetUnderTest> sets;
  for (int i = 0; i < 4; ++i) {
    uint32_t bits = pickSize();
    sets.push_back({std::make_unique<KNL_BitSet>(bits), {}, bits});
  }
  for (int step = 0; step < 600; ++step) {
    BitSetUnderTest& s = sets[random() % sets.size()];
    // May pick the same set as s, so operations of a set with itself are covered as well.
    const BitSetUnderTest& o = sets[random() % sets.size()];
    uint32_t op = random() % (bulk ? 15 : 12);
    SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
    switch (op) {
      case 12:
        // Scales with the size: 20000 bits get 424 includes in one step, 4096 bits get 93.
        for (uint32_t k = 0; k < s.bits / 48 + 8; ++k) {
          uint32_t id = pickID(s.bits);
          s.set->Include(id);
          if (id >= 1 && id <= s.bits) s.model.insert(id);
        }
        break;
      case 14: {
        std::vector<uint32_t> batch(random() % (s.bits / 32 + 12));
        // About a quarter of the batch repeats its first entry. The rest may be out of range, and
        // the batch may also be empty.
        for (uint32_t& id : batch) id = random() % 4 == 0 && !batch.empty() ? batch[0] : pickID(s.bits);
        s.set->IncludeAll(batch.data(), static_cast<uint32_t>(batch.size()));
        for (uint32_t id : batch) {
          if (id >= 1 && id <= s.bits) s.model.insert(id);
        }
        break;
      }
      case 13: {
        const uint8_t* bytes = s.set->GetData();
        for (uint32_t id = 1; id <= s.bits; ++id) {
          // RecID id is bit (id - 1) % 8 of byte (id - 1) / 8, so RecID 10 is bit 1 of byte 1.
          ASSERT_EQ(((bytes[(id - 1) / 8] >> ((id - 1) % 8)) & 1) != 0, s.model.count(id) != 0) << "RecID " << id;
        }
        break;
      }
      case 0:
      case 1:
        for (int k = 0; k < 8; ++k) {
          uint32_t id = pickID(s.bits);
          s.set->Include(id);
          if (id >= 1 && id <= s.bits) s.model.insert(id);
        }
        break;
      case 2: {
        uint32_t id = pickID(s.bits);
        s.set->Exclude(id);
        // No range check is needed, since an id outside the set is never in the model.
        s.model.erase(id);
        break;
      }
      case 3: {
        uint32_t from = pickID(s.bits), to = pickID(s.bits);
        s.set->SetRange(from, to);
        // Mirrors the cut to 1 and to the size. A reversed range makes the loop run zero times.
        for (uint32_t id = std::max(from, 1u); id <= std::min(to, s.bits); ++id) s.model.insert(id);
        break;
      }
      case 4: {
        s.set->Invert();
        Model inverted;
        for (uint32_t id = 1; id <= s.bits; ++id) {
          if (!s.model.count(id)) inverted.insert(id);
        }
        s.model = inverted;
        break;
      }
      case 5: {
        Model other = o.model;  // o may be s
        s.set->Unite(*o.set);
        // Unite keeps the size of s, so the larger members of the other set must not enter the
        // model.
        for (uint32_t id : Clip(other, s.bits)) s.model.insert(id);
        break;
      }
      case 6: {
        Model other = o.model;
        s.set->Intersect(*o.set);
        Model both;
        std::set_intersection(s.model.begin(), s.model.end(), other.begin(), other.end(),
                              std::inserter(both, both.end()));
        s.model = both;
        break;
      }
      case 7: {
        Model other = o.model;
        s.set->Subtract(*o.set);
        for (uint32_t id : other) s.model.erase(id);
        break;
      }
      case 8: {
        std::unique_ptr<KNL_BitSet> u(KNL_BitSet::UnionOfSets(*s.set, *o.set));
        Model both = s.model;
        both.insert(o.model.begin(), o.model.end());
        // A new set from a union takes the larger size, so nothing is clipped here; the
        // intersection below takes the smaller.
        ASSERT_EQ(u->GetBitCount(), std::max(s.bits, o.bits));
        ExpectBitSet(*u, Sorted(both));
        break;
      }
      case 9: {
        std::unique_ptr<KNL_BitSet> x(KNL_BitSet::IntersectionOfSets(*s.set, *o.set));
        Model both;
        std::set_intersection(s.model.begin(), s.model.end(), o.model.begin(), o.model.end(),
                              std::inserter(both, both.end()));
        ASSERT_EQ(x->GetBitCount(), std::min(s.bits, o.bits));
        ExpectBitSet(*x, Sorted(both));
        break;
      }
      case 10: {  // through an array set and back, into a set of another size
        KNL_ArraySet array(*s.set);
        ASSERT_EQ(Entries(array), Sorted(s.model));
        uint32_t bits = pickSize();
        // The new size may be smaller, so the model is clipped, and bits must follow because later
        // steps draw their RecIDs from it.
        s.set = std::make_unique<KNL_BitSet>(bits, array);
        s.model = Clip(s.model, bits);
        s.bits = bits;
        break;
      }
      default:
        CheckAgainstModel(s, random);
        break;
    }
    // An ASSERT in a helper leaves only that helper, so the failure is looked for here. Once set
    // and model differ, further steps would only repeat the error.
    if (::testing::Test::HasFailure()) return;
  }
  for (const BitSetUnderTest& s : sets) CheckAgainstModel(s, random);
}

// The model is a vector in entry order, repeats included, because an array set promises both.
void RunArraySetModel(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<std::unique_ptr<KNL_ArraySet>> sets;
  std::vector<Members> models(3);
  // Starting with room for 0 to 2 entries makes the sets grow early.
  for (int i = 0; i < 3; ++i) sets.push_back(std::make_unique<KNL_ArraySet>(random() % 3));
  // Never 0, which Walk would take for the end of the set.
  auto pickID = [&] { return static_cast<uint32_t>(1 + random() % 300); };
  for (int step = 0; step < 600; ++step) {
    size_t which = random() % sets.size(), otherWhich = random() % sets.size();
    KNL_ArraySet& s = *sets[which];
    Members& m = models[which];
    uint32_t op = random() % 11;
    SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
    switch (op) {
      case 0:
      case 1:
        for (int k = 0; k < 5; ++k) {
          uint32_t id = pickID();
          s.Push(id);
          m.push_back(id);
        }
        break;
      case 2: {
        Members source(random() % 40);
        for (auto& id : source) id = pickID();
        if (random() % 2) {
          s.Append(source.data(), static_cast<uint32_t>(source.size()));
          m.insert(m.end(), source.begin(), source.end());
        } else {
          s.AppendReversed(source.data(), static_cast<uint32_t>(source.size()));
          m.insert(m.end(), source.rbegin(), source.rend());
        }
        break;
      }
      case 3: {
        // Includes the invalid positions 0 and size + 1, for which the model stays unchanged, and
        // counts that reach past the end.
        uint32_t position = static_cast<uint32_t>(random() % (m.size() + 2)), k = random() % 6;
        s.RemoveAt(position, k);
        if (position >= 1 && position <= m.size()) {
          auto first = m.begin() + (position - 1);
          m.erase(first, first + std::min<size_t>(k, m.end() - first));
        }
        break;
      }
      case 4:
        s.Sort();
        std::sort(m.begin(), m.end());
        // An empty set need not be marked sorted after Sort.
        ASSERT_TRUE(s.IsSorted() || m.empty());
        break;
      case 5:
        for (int k = 0; k < 10; ++k) {
          uint32_t id = pickID();
          ASSERT_EQ(s.Contains(id), std::find(m.begin(), m.end(), id) != m.end()) << id;
        }
        break;
      case 6:
      case 7: {
        const Members& om = models[otherWhich];
        // Sorted copies, since the standard algorithms need order while the model must keep its
        // own. Repeats follow their rules: {5, 5} and {5} give a union of {5, 5} and an
        // intersection of {5}.
        Members a = m, b = om;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        Members expected;
        std::unique_ptr<KNL_ArraySet> result;
        if (op == 6) {
          std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
          result.reset(s.Union(sets[otherWhich].get()));
        } else {
          std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
          result.reset(s.Intersection(sets[otherWhich].get()));
        }
        ASSERT_EQ(Entries(*result), expected);
        EXPECT_EQ(Entries(s), m) << "the set keeps its order";
        EXPECT_EQ(Entries(*sets[otherWhich]), om) << "the other set keeps its order";
        break;
      }
      case 8: {  // the k-th entry and a step each way
        std::unique_ptr<KNL_SetIterator> it(s.NewIterator());
        uint32_t k = static_cast<uint32_t>(random() % (m.size() + 2));
        bool inside = k >= 1 && k <= m.size();
        ASSERT_EQ(it->GoToNth(k), inside) << k;
        if (inside) {
          EXPECT_EQ(it->GetValue(), m[k - 1]);
          EXPECT_EQ(it->NextValue(), k < m.size() ? m[k] : 0u);
          ASSERT_TRUE(it->GoToNth(k));
          EXPECT_EQ(it->PrevValue(), k > 1 ? m[k - 2] : 0u);
        }
        break;
      }
      case 9: {
        // From 0 to four more than the count, so Reserve both cuts entries off and adds room.
        uint32_t capacity = static_cast<uint32_t>(random() % (m.size() + 5));
        s.Reserve(capacity);
        if (m.size() > capacity) m.resize(capacity);
        break;
      }
      default:
        ASSERT_EQ(Walk(s), m);
        ASSERT_EQ(Walk(s, true), Members(m.rbegin(), m.rend()));
        break;
    }
    // Compared after each step, so a difference is reported with the operation that caused it.
    ASSERT_EQ(Entries(s), m);
    ASSERT_EQ(s.Count(), m.size());
    ASSERT_EQ(s.IsEmpty(), m.empty());
  }
}

// Fixed seeds make a failure repeatable. The sizes lie on and around multiples of 8 and 32, where
// partly filled bytes and words begin.
TEST(RecordSetModel, BitSetsAgainstStdSet) {
  for (uint32_t seed : {1u, 2u, 3u, 42u, 1009u, 65537u, 777777u, 20240611u}) {
    RunBitSetModel(seed, {0, 1, 7, 8, 31, 32, 33, 64, 100, 257, 1000}, false);
    if (HasFailure()) return;
  }
}

// Large sets keep few members as a list and turn to bits when they gather
// more, or when an operation or a reader needs the bits: every mix of the two
// forms answers alike.
TEST(RecordSetModel, LargeBitSetsInBothFormsAgainstStdSet) {
  for (uint32_t seed : {5u, 6u, 7u, 314159u}) {
    // The bulk operations gather many members quickly and read the raw bytes, so sets change form
    // in the middle of a run. Sizes from 0 to 20000 are combined with each other.
    RunBitSetModel(seed, {0, 100, 4095, 4096, 6000, 20000}, true);
    if (HasFailure()) return;
  }
}

TEST(RecordSetModel, ArraySetsAgainstVectors) {
  for (uint32_t seed : {1u, 2u, 3u, 42u, 1009u, 65537u, 777777u, 20240611u}) {
    RunArraySetModel(seed);
    if (HasFailure()) return;
  }
}

}  // namespace
