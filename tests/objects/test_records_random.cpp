// Records across a chain of inheritance against an in-memory model: random
// adds, updates and deletions through every level of a chain "G" <- "P" <-
// ("C", "D") of one inheritance type, with the database opened again between
// rounds. Each level's file hands out its lowest free RecID, which the model
// follows. Seeds are fixed and printed on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/object_chain.h"
#include "tests/support/object_database.h"

using namespace objecttest;

namespace {

// The base objects of the chain, each with its parent and its field.
struct Node {
  const char* name;
  const char* parent;
  const char* field;
};
const Node kNodes[] = {{"G", nullptr, "g"}, {"P", "G", "p"}, {"C", "P", "c"}, {"D", "P", "d"}};
constexpr int kNodeCount = 4;

// The chain of a node from the root: node indexes.
std::vector<int> ChainOf(int node) {
  std::vector<int> chain;
  for (int n = node; n >= 0;) {
    chain.insert(chain.begin(), n);
    const char* parent = kNodes[n].parent;
    n = -1;
    for (int i = 0; parent && i < kNodeCount; ++i) {
      if (std::string(kNodes[i].name) == parent) n = i;
    }
  }
  return chain;
}

struct Record {
  int holder;                  // the node whose main table holds the deepest part
  std::vector<uint32_t> ids;   // the part's RecID at each level of the holder's chain
  std::vector<int32_t> values; // the value of each level's field
};

class Model {
 public:
  explicit Model(int32_t type) : type_(type) {}

  uint32_t Allocate(int node) {
    std::set<uint32_t>& live = live_[node];
    uint32_t id = 1;
    while (live.count(id)) ++id;
    live.insert(id);
    return id;
  }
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
      if (chain.size() >= depth && chain[depth - 1] == node) seen.push_back(i);
    }
    return seen;
  }
  void Delete(int node, size_t index) {
    Record& r = records_[index];
    const std::vector<int> chain = ChainOf(r.holder);
    const size_t depth = ChainOf(node).size();
    const size_t keep = type_ == 1 ? 0 : depth - 1;
    for (size_t level = keep; level < chain.size(); ++level) live_[chain[level]].erase(r.ids[level]);
    if (keep == 0) {
      records_.erase(records_.begin() + static_cast<long>(index));
      return;
    }
    r.holder = chain[keep - 1];
    r.ids.resize(keep);
    r.values.resize(keep);
  }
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
      ENT_BaseObject* object = env.Db()->MakeNewBaseObject(node.name, parent, parent ? type : 0);
      object->CreateField(node.field, KNL_TYPE_LONG, 0, 0, nullptr);
    }
    Rebind(env);
  }
  void Rebind(ObjectEnv& env) {
    for (int i = 0; i < kNodeCount; ++i) objects_[i] = env.Db()->FindBaseObject(kNodes[i].name);
  }
  ENT_BaseObject* operator[](int node) const { return objects_[node]; }

 private:
  ENT_BaseObject* objects_[kNodeCount] = {};
};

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
      std::vector<int32_t> expected(r.values.begin(), r.values.begin() + static_cast<long>(depth));
      ASSERT_EQ(ReadLongs(object, recID), expected) << "RecID " << recID;
      byRootValue[r.values[0]].push_back(recID);
    }
    for (int32_t v = 0; v < 3; ++v) {
      std::vector<uint32_t> expected = byRootValue[v];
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
        if (op <= 1 || seen.empty()) {
          std::vector<int32_t> values;
          for (size_t i = 0; i < depth; ++i) values.push_back(static_cast<int32_t>(pick(3)));
          const uint32_t recID = AddLongs(object, values);
          model.Add(node, values);
          ASSERT_EQ(recID, model.At(model.SeenBy(node).back()).ids.back()) << "round " << round << " step " << step;
        } else if (op == 2) {
          const size_t index = seen[pick(static_cast<uint32_t>(seen.size()))];
          Record& r = model.At(index);
          ASSERT_TRUE(object->GoToRecord(r.ids[depth - 1]));
          const uint32_t level = pick(static_cast<uint32_t>(depth));
          const int32_t value = static_cast<int32_t>(pick(3));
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
      Check(chain, model, "round " + std::to_string(round));
      env.Reopen();
      chain.Rebind(env);
      Check(chain, model, "reopened after round " + std::to_string(round));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothTypes, RecordsRandomTest, ::testing::Values(1, 2));

}  // namespace
