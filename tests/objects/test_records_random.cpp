// Records across a chain of inheritance against an in-memory model: random
// adds, updates and deletions through every level of a chain "G" <- "P" <-
// ("C", "D") of one inheritance type, with the database opened again between
// rounds. Each level's file hands out its lowest free RecID, which the model
// follows. Seeds are fixed and printed on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"
#include "tests/support/relations.h"

using namespace objecttest;

namespace {

// The base objects of the chain, each with its parent and its field.
struct Node {
  const char* name;
  const char* parent;
  const char* field;
};
// A parent has to stand before its children, since Chain creates the objects in this order and
// looks each parent up by name.
const Node kNodes[] = {{"G", nullptr, "g"}, {"P", "G", "p"}, {"C", "P", "c"}, {"D", "P", "d"}};
constexpr int kNodeCount = 4;

// The chain of a node from the root: node indexes.
std::vector<int> ChainOf(int node) {
  // Walks upwards and puts each node in front, so the root comes first: node 2, "C", gives {0, 1,
  // 2}. The position in the result is the level used by Record.
  std::vector<int> chain;
  for (int n = node; n >= 0;) {
    chain.insert(chain.begin(), n);
    const char* parent = kNodes[n].parent;
    // Set before the search, so that the root, which has no parent, ends the outer loop.
    n = -1;
    for (int i = 0; parent && i < kNodeCount; ++i) {
      if (std::string(kNodes[i].name) == parent) n = i;
    }
  }
  return chain;
}

// One record as its parts along the chain. ids and values run in parallel from the root, and both
// are as long as the holder's chain; Delete shortens them together with the holder.
struct Record {
  int holder;                  // the node whose main table holds the deepest part
  std::vector<uint32_t> ids;   // the part's RecID at each level of the holder's chain
  std::vector<int32_t> values; // the value of each level's field
};

// Keeps the expected records in the order they were added, and for each node the RecIDs in use
// there. A record occupies one RecID in every node of its holder's chain.
class Model {
 public:
  explicit Model(int32_t type) : type_(type) {}

  // Takes the lowest free RecID of the node: with 1 and 3 live the next is 2. RecIDs freed by
  // Delete are therefore given out again.
  uint32_t Allocate(int node) {
    std::set<uint32_t>& live = live_[node];
    uint32_t id = 1;
    while (live.count(id)) ++id;
    live.insert(id);
    return id;
  }
  // values needs one entry for each level of the node's chain, root first.
  void Add(int node, const std::vector<int32_t>& values) {
    Record r{node, {}, values};
    for (int n : ChainOf(node)) r.ids.push_back(Allocate(n));
    records_.push_back(r);
  }
  // The records the node sees, with their RecIDs at the node's level.
  std::vector<size_t> SeenBy(int node) const {
    std::vector<size_t> seen;
    const size_t depth = ChainOf(node).size();
    for (size_t i = 0; i < records_.size(); ++i) {
      const std::vector<int> chain = ChainOf(records_[i].holder);
      // A node sees a record if it stands at its own depth in the holder's chain. "P" sees the
      // records of "C" and "D", but "D" does not see those of "C", although both chains have three
      // levels.
      if (chain.size() >= depth && chain[depth - 1] == node) seen.push_back(i);
    }
    return seen;
  }
  // Type 1 removes the record at every level. Type 2 removes it from the given node downwards and
  // leaves the upper part to the parent: deleting a record of "C" through "P" frees its RecIDs in
  // "P" and "C" and makes "G" the holder.
  void Delete(int node, size_t index) {
    Record& r = records_[index];
    const std::vector<int> chain = ChainOf(r.holder);
    const size_t depth = ChainOf(node).size();
    const size_t keep = type_ == 1 ? 0 : depth - 1;
    for (size_t level = keep; level < chain.size(); ++level) live_[chain[level]].erase(r.ids[level]);
    if (keep == 0) {
      // Erasing shifts the later indexes, so a list from SeenBy must not be used after this.
      records_.erase(records_.begin() + static_cast<long>(index));
      return;
    }
    r.holder = chain[keep - 1];
    r.ids.resize(keep);
    r.values.resize(keep);
  }
  // The reference holds until the next Add or Delete, either of which may move the elements.
  Record& At(size_t index) { return records_[index]; }

 private:
  int32_t type_;
  std::vector<Record> records_;
  std::map<int, std::set<uint32_t>> live_;
};

class Chain {
 public:
  Chain(ObjectEnv& env, int32_t type) {
    for (const Node& node : kNodes) {
      ENT_BaseObject* parent = node.parent ? env.Db()->FindBaseObject(node.parent) : nullptr;
      // The root is created with type 0, and each object below it with the type under test.
      ENT_BaseObject* object = env.Db()->MakeNewBaseObject(node.name, parent, parent ? type : 0);
      object->CreateField(node.field, KNL_TYPE_LONG, 0, 0, nullptr);
    }
    Rebind(env);
  }
  // The stored pointers belong to the database as it is open now, so this has to run after each
  // Reopen, before any node is used.
  void Rebind(ObjectEnv& env) {
    for (int i = 0; i < kNodeCount; ++i) objects_[i] = env.Db()->FindBaseObject(kNodes[i].name);
  }
  ENT_BaseObject* operator[](int node) const { return objects_[node]; }

 private:
  ENT_BaseObject* objects_[kNodeCount] = {};
};

// Compares each node with the model in three ways: the number of records, the values of each
// record read through the node, and the records found by a value of the root field.
void Check(Chain& chain, Model& model, const std::string& where) {
  for (int node = 0; node < kNodeCount; ++node) {
    SCOPED_TRACE(where + " " + kNodes[node].name);
    ENT_BaseObject* object = chain[node];
    const size_t depth = ChainOf(node).size();
    const std::vector<size_t> seen = model.SeenBy(node);
    ASSERT_EQ(object->GetRecordCount(), seen.size());
    std::map<int32_t, std::vector<uint32_t>> byRootValue;
    for (size_t index : seen) {
      const Record& r = model.At(index);
      const uint32_t recID = r.ids[depth - 1];
      // A node reads the fields from the root down to its own, so the values of deeper levels are
      // cut off.
      std::vector<int32_t> expected(r.values.begin(), r.values.begin() + static_cast<long>(depth));
      ASSERT_EQ(ReadLongs(object, recID), expected) << "RecID " << recID;
      byRootValue[r.values[0]].push_back(recID);
    }
    // The values run from 0 to 2, the range the test draws from, so each one has many matches. A
    // value that no record holds gives an empty list through the map.
    for (int32_t v = 0; v < 3; ++v) {
      std::vector<uint32_t> expected = byRootValue[v];
      // The model lists records by age, while the search result is in RecID order; reused RecIDs
      // make the two differ.
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(FindLongs(object, "g", v), expected) << "g = " << v;
    }
  }
}

class RecordsRandomTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(RecordsRandomTest, RecordsAcrossAChainFollowTheModelThroughReopening) {
  const int32_t type = GetParam();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("inheritance type " + std::to_string(type) + ", seed " + std::to_string(seed));
    // The engine yields the same sequence for the same seed, and pick takes a plain remainder, so
    // a failing seed can be run again step by step.
    std::mt19937 random(seed);
    ObjectEnv env;
    Chain chain(env, type);
    Model model(type);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int round = 0; round < 8; ++round) {
      for (int step = 0; step < 60; ++step) {
        const int node = static_cast<int>(pick(kNodeCount));
        ENT_BaseObject* object = chain[node];
        const size_t depth = ChainOf(node).size();
        const std::vector<size_t> seen = model.SeenBy(node);
        const uint32_t op = pick(4);
        // Half of the draws add a record. A node that sees none gets one too, which also keeps
        // pick from dividing by 0 further down.
        if (op <= 1 || seen.empty()) {
          std::vector<int32_t> values;
          for (size_t i = 0; i < depth; ++i) values.push_back(static_cast<int32_t>(pick(3)));
          const uint32_t recID = AddLongs(object, values);
          model.Add(node, values);
          // The new record is the last one in the model and ends at this node, so its last RecID
          // is the one the node must have returned.
          ASSERT_EQ(recID, model.At(model.SeenBy(node).back()).ids.back()) << "round " << round << " step " << step;
        } else if (op == 2) {
          const size_t index = seen[pick(static_cast<uint32_t>(seen.size()))];
          Record& r = model.At(index);
          ASSERT_TRUE(object->GoToRecord(r.ids[depth - 1]));
          // Any level of the chain may be picked, so an update through a child can also change a
          // field that belongs to one of its parents.
          const uint32_t level = pick(static_cast<uint32_t>(depth));
          const int32_t value = static_cast<int32_t>(pick(3));
          // Fields are numbered from 1 with the root's field first, hence the level plus one.
          static_cast<BF_LONG*>(object->GetField(level + 1))->SetValue(value);
          object->UpdateRecord();
          r.values[level] = value;
        } else {
          const size_t index = seen[pick(static_cast<uint32_t>(seen.size()))];
          ASSERT_TRUE(object->GoToRecord(model.At(index).ids[depth - 1]));
          ASSERT_TRUE(object->DeleteRecord()) << "round " << round << " step " << step;
          model.Delete(node, index);
        }
      }
      // The first check looks at the state as it was worked on, the second at what is read back
      // after reopening. A difference in the second alone points to what was stored.
      Check(chain, model, "round " + std::to_string(round));
      env.Reopen();
      chain.Rebind(env);
      Check(chain, model, "reopened after round " + std::to_string(round));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothTypes, RecordsRandomTest, ::testing::Values(1, 2));

}  // namespace

// ---------------------------------------------------------------- links

// Two base objects with a pointer A -> B, a pointer of B at itself and a
// relation between A and B, each with its own deletion control, against a
// model of the records, pointers and pairs that follows the engine's rules:
// control 2 refuses (also deleting every record), 0 clears, 1 deletes the
// linked records after the record itself, breadth first, each once.
namespace {

class LinkModel {
 public:
  LinkModel(int32_t toB, int32_t self, int32_t branchA, int32_t branchB)
      : toB_(toB), self_(self), branchA_(branchA), branchB_(branchB) {}

  // Side 0 is A, 1 is B.
  std::set<uint32_t> live[2];
  // Each live record has an entry, with 0 for a pointer to nothing. RecIDs start at 1, so 0 cannot
  // be mistaken for a record.
  std::map<uint32_t, uint32_t> ptrA, ptrB;  // by live record
  // The record of A comes first in each pair, whichever side is asked about.
  std::set<std::pair<uint32_t, uint32_t>> pairs;

  uint32_t Add(int side, uint32_t pointer) {
    uint32_t id = 1;
    while (live[side].count(id)) ++id;
    live[side].insert(id);
    (side == 0 ? ptrA : ptrB)[id] = pointer;
    return id;
  }
  // Refuses a pair with a record that is not live, which covers the 0 drawn from an empty side,
  // and a pair that already exists.
  bool AddPair(uint32_t a, uint32_t b) {
    if (!live[0].count(a) || !live[1].count(b)) return false;
    return pairs.insert({a, b}).second;
  }
  // What counts is the links that arrive at the record and its pairs, not a pointer that leaves
  // it. A record of B that points at itself under control 2 thus refuses its own deletion.
  bool CanDelete(int side, uint32_t r) const {
    if (side == 1) {
      if (toB_ == 2 && Points(ptrA, r)) return false;
      if (self_ == 2 && Points(ptrB, r)) return false;
      if (branchB_ == 2 && HasPair(1, r)) return false;
    } else if (branchA_ == 2 && HasPair(0, r)) {
      return false;
    }
    return true;
  }
  // The result speaks for the first record alone. A linked record that refuses stays, and the
  // others are still deleted.
  bool Delete(int side, uint32_t r) {
    if (!live[side].count(r) || !CanDelete(side, r)) return false;
    std::deque<std::pair<int, uint32_t>> queue;
    // The first record counts as visited from the start, so a ring such as b1 to b2 and back to b1
    // comes to an end.
    std::set<std::pair<int, uint32_t>> visited{{side, r}};
    Remove(side, r, &queue, &visited);
    while (!queue.empty()) {
      auto [s, x] = queue.front();
      queue.pop_front();
      // Whether a record may go is asked when its turn comes, not when it is queued, because
      // removals in between can have taken away the links that would have refused.
      if (live[s].count(x) && CanDelete(s, x)) {
        visited.insert({s, x});
        Remove(s, x, &queue, &visited);
      }
    }
    return true;
  }
  // The callers pass live records, so an equal size means the whole side. That matters for the
  // result: DeleteAll refuses as a whole, while single deletions refuse one by one.
  void DeleteSet(int side, const std::set<uint32_t>& set) {
    if (set.size() == live[side].size()) return DeleteAll(side);
    for (uint32_t r : set) Delete(side, r);
  }
  void DeleteAll(int side) {
    // Deleting all of B can lead to all of A and from there back to B. The flag ends that circle,
    // since the outer call is already emptying the side.
    if (clearing_[side]) return;
    // One pointer or one pair under control 2 is enough to keep the whole side; nothing has been
    // changed at this point.
    if (side == 1 && ((toB_ == 2 && AnyPointer(ptrA)) || (self_ == 2 && AnyPointer(ptrB)))) return;
    if ((side == 0 ? branchA_ : branchB_) == 2 && !pairs.empty()) return;
    clearing_[side] = true;
    if (side == 1) {
      // The pointer A -> B, then B's own pointer (nothing), then the relation.
      std::set<uint32_t> pointing;
      // The owners are gathered first because the deletions that follow change ptrA.
      for (auto [a, b] : ptrA) {
        if (b) pointing.insert(a);
      }
      if (toB_ == 1 && !pointing.empty()) DeleteSet(0, pointing);
      if (toB_ == 0) {
        for (auto& [a, b] : ptrA) b = 0;
      }
    }
    // Looked at after the pointers, since deleting the records of A above may already have removed
    // pairs.
    if (!pairs.empty()) {
      const int32_t control = side == 0 ? branchA_ : branchB_;
      std::set<uint32_t> partners;
      for (auto [a, b] : pairs) partners.insert(side == 0 ? b : a);
      // The pairs go before the partners are deleted, so none of them can refuse a partner's
      // deletion or lead back to this side.
      pairs.clear();
      if (control == 1) DeleteSet(1 - side, partners);
    }
    live[side].clear();
    (side == 0 ? ptrA : ptrB).clear();
    clearing_[side] = false;
  }

 private:
  static bool Points(const std::map<uint32_t, uint32_t>& pointers, uint32_t r) {
    for (auto [owner, to] : pointers) {
      if (to == r) return true;
    }
    return false;
  }
  static bool AnyPointer(const std::map<uint32_t, uint32_t>& pointers) {
    for (auto [owner, to] : pointers) {
      if (to) return true;
    }
    return false;
  }
  bool HasPair(int side, uint32_t r) const {
    for (auto [a, b] : pairs) {
      if ((side == 0 ? a : b) == r) return true;
    }
    return false;
  }
  // Takes one record out together with its links, and queues what control 1 deletes along with it.
  // The order of the queue is part of the rules: owners in A, then owners in B, then partners.
  void Remove(int side, uint32_t r, std::deque<std::pair<int, uint32_t>>* queue,
              std::set<std::pair<int, uint32_t>>* visited) {
    auto enqueue = [&](int s, uint32_t x) {
      if (visited->insert({s, x}).second) queue->emplace_back(s, x);
    };
    if (side == 1) {
      for (auto& [a, to] : ptrA) {
        if (to != r) continue;
        if (toB_ == 0) to = 0;
        else if (toB_ == 1) enqueue(0, a);
      }
      for (auto& [b, to] : ptrB) {
        if (to != r) continue;
        if (self_ == 0) to = 0;
        else if (self_ == 1) enqueue(1, b);
      }
    }
    const int32_t control = side == 0 ? branchA_ : branchB_;
    std::vector<uint32_t> partners;
    for (auto it = pairs.begin(); it != pairs.end();) {
      const uint32_t mine = side == 0 ? it->first : it->second;
      if (mine == r) {
        partners.push_back(side == 0 ? it->second : it->first);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(partners.begin(), partners.end());
    if (control == 1) {
      for (uint32_t p : partners) enqueue(1 - side, p);
    }
    live[side].erase(r);
    (side == 0 ? ptrA : ptrB).erase(r);
  }

  int32_t toB_, self_, branchA_, branchB_;
  // Set for a side while DeleteAll is at work on it.
  bool clearing_[2] = {false, false};
};

struct LinkedObjects {
  ENT_BaseObject* side[2];
  F_ObjectPTR* toB;
  F_ObjectPTR* self;
  ENT_BinRelation* relation;
};

LinkedObjects Find(ENT_DataBase* db) {
  LinkedObjects o{{db->FindBaseObject("A"), db->FindBaseObject("B")}, nullptr, nullptr, FindRelation(db, "R")};
  o.toB = dynamic_cast<F_ObjectPTR*>(o.side[0]->FindField("ToB"));
  o.self = dynamic_cast<F_ObjectPTR*>(o.side[1]->FindField("Self"));
  return o;
}

// Checks live records, both pointer fields and the pairs. It moves the current record of both
// objects, so each step of the test has to go to its record again.
void Compare(const LinkModel& model, const LinkedObjects& o, const std::string& where) {
  SCOPED_TRACE(where);
  for (int side = 0; side < 2; ++side) {
    ASSERT_EQ(LiveRecords(o.side[side]), std::vector<uint32_t>(model.live[side].begin(), model.live[side].end()))
        << side;
  }
  for (auto [a, to] : model.ptrA) {
    ASSERT_TRUE(o.side[0]->GoToRecord(a));
    EXPECT_EQ(o.toB->GetValue(), to) << "a" << a;
  }
  for (auto [b, to] : model.ptrB) {
    ASSERT_TRUE(o.side[1]->GoToRecord(b));
    EXPECT_EQ(o.self->GetValue(), to) << "b" << b;
  }
  // The model's pairs are sorted, so the expected partners come in rising order.
  for (uint32_t a : model.live[0]) {
    std::vector<uint32_t> expected;
    for (auto [x, b] : model.pairs) {
      if (x == a) expected.push_back(b);
    }
    EXPECT_EQ(PartnersOf(o.relation, o.side[0], a), expected) << "pairs of a" << a;
  }
  EXPECT_EQ(o.relation->IsEmpty(), model.pairs.empty());
}

}  // namespace

TEST(RecordsRandomTest, LinksAndRelationsOfEveryDeletionControlFollowTheModelThroughReopening) {
  uint32_t seed = 0;
  for (int32_t toB = 0; toB <= 2; ++toB) {
    for (int32_t self = 0; self <= 2; ++self) {
      for (int32_t branches = 0; branches <= 2; ++branches) {
        ++seed;
        // The seed grows along with branches, so the controls of A and B come out as 0 and 1, 1
        // and 0, or 2 and 2, each combined with all nine settings of the two pointers.
        const int32_t branchA = branches, branchB = (branches + seed) % 3;
        SCOPED_TRACE("seed " + std::to_string(seed) + " controls " + std::to_string(toB) + std::to_string(self) +
                     std::to_string(branchA) + std::to_string(branchB));
        std::mt19937 random(seed);
        ObjectEnv env;
        ENT_BaseObject* a = env.Db()->MakeNewBaseObject("A");
        ENT_BaseObject* b = env.Db()->MakeNewBaseObject("B");
        MakePointer(a, "ToB", b, toB);
        MakePointer(b, "Self", b, self);
        MakeRelation(env.Db(), "R", {a, 0, branchA}, {b, 0, branchB});
        LinkModel model(toB, self, branchA, branchB);
        // Gives a random live record of the side, or 0 if there is none; the operations below
        // treat 0 as no record.
        auto pick = [&](int side) -> uint32_t {
          if (model.live[side].empty()) return 0;
          auto it = model.live[side].begin();
          std::advance(it, random() % model.live[side].size());
          return *it;
        };
        for (int round = 0; round < 3; ++round) {
          LinkedObjects o = Find(env.Db());
          for (int step = 0; step < 60; ++step) {
            const uint32_t op = random() % 100;
            const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step) + " op " +
                                      std::to_string(op);
            if (op < 30) {
              const int side = static_cast<int>(random() % 2);
              // About a third of the new records point nowhere. The target is picked before the
              // record exists, so a record of B can come to point at itself through the later
              // update, not here.
              const uint32_t to = random() % 3 ? pick(1) : 0;
              const uint32_t id = model.Add(side, to);
              ASSERT_EQ(AddPointing(o.side[side], side == 0 ? o.toB : o.self, to), id) << where;
            } else if (op < 50) {
              const uint32_t x = pick(0), y = pick(1);
              // Engine and model must agree on refusals as well: missing records and repeated
              // pairs are drawn on purpose by not being filtered out.
              ASSERT_EQ(o.relation->AddLink(x, y), model.AddPair(x, y)) << where;
            } else if (op < 60) {
              const uint32_t y = pick(1), to = pick(1);
              if (!y) continue;
              ASSERT_TRUE(o.side[1]->GoToRecord(y));
              o.self->SetValue(to);
              o.side[1]->UpdateRecord();
              model.ptrB[y] = to;
            } else if (op < 92) {
              const int side = static_cast<int>(random() % 2);
              const uint32_t r = pick(side);
              if (!r) continue;
              const bool deleted = model.Delete(side, r);
              ASSERT_EQ(o.side[side]->GoToRecord(r) && o.side[side]->DeleteRecord(), deleted) << where;
            } else {
              const int side = static_cast<int>(random() % 2);
              // A refusal has no result to compare here; it shows in Compare, where the side must
              // still have its records.
              model.DeleteAll(side);
              o.side[side]->DeleteAllRecords();
            }
            Compare(model, o, where);
            // Ends the whole test at the first difference, since after it engine and model would
            // no longer start from the same state.
            if (HasFatalFailure() || HasFailure()) return;
          }
          env.Reopen();
        }
      }
    }
  }
}
