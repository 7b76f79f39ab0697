// The cache of parsed INSERT ... VALUES statements and the structure
// generation that keeps it honest.
#include "api/sql/statementcache.h"

#include <cstring>

namespace hdksql {

namespace {

// A few statements are run again and again; more than this many distinct
// texts are not worth keeping.
constexpr size_t kEntries = 16;

uint64_t g_generation = 1;
bool g_enabled = true;
// Most recently kept or used first.
std::vector<std::unique_ptr<InsertPlan>> g_plans;

}  // namespace

uint64_t StructureGeneration() { return g_generation; }

void NoteStructureChange() { ++g_generation; }

bool StatementCacheEnabled() { return g_enabled; }

void EnableStatementCache(bool on) { g_enabled = on; }

const InsertPlan* FindInsertPlan(const HDK_DataBase* database, const char* text, uint32_t length) {
  for (size_t i = 0; i < g_plans.size(); ++i) {
    InsertPlan* plan = g_plans[i].get();
    if (plan->generation != g_generation) {
      // Every entry was made in an earlier generation than the current one.
      g_plans.clear();
      return nullptr;
    }
    if (plan->database != database || plan->text.Length() != length ||
        std::memcmp(plan->text.c_str(), text, length) != 0) {
      continue;
    }
    if (i > 0) std::swap(g_plans[0], g_plans[i]);
    return g_plans[0].get();
  }
  return nullptr;
}

void StoreInsertPlan(std::unique_ptr<InsertPlan> plan) {
  if (!g_plans.empty() && g_plans.front()->generation != plan->generation) g_plans.clear();
  if (plan->generation != g_generation) return;
  if (g_plans.size() >= kEntries) g_plans.pop_back();
  g_plans.insert(g_plans.begin(), std::move(plan));
}

void DropStatements(const HDK_DataBase* database) {
  for (size_t i = g_plans.size(); i > 0; --i) {
    if (g_plans[i - 1]->database == database) g_plans.erase(g_plans.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
}

}  // namespace hdksql
