// Random INSERT, UPDATE and DELETE statements against a simple in-memory
// model of the table, with texts full of quotes and backslashes written
// inline or bound, and the files opened again now and then. The counts the
// statements report and the rows they leave must match the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/api/sql_fixture.h"

namespace {

using sqltest::Bind;
using sqltest::BindList;
using sqltest::Quoted;
using sqltest::SqlDataBase;

// One text stands for both S and M, since the statements below write the same value to the two
// fields. The tilde is not among the characters RandomText draws from, so a null cannot be
// mistaken for a random text.
struct Row {
  int key;
  std::string text;  // "~" for null
};

std::string RandomText(std::mt19937& rng) {
  static const char kChars[] = "ab'\"\\ ;,()-=%";
  std::uniform_int_distribution<int> length(0, 12);
  // sizeof counts the closing zero and the distribution includes its upper end, hence the minus
  // two: 13 characters give a sizeof of 14 and a highest index of 12.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string text;
  for (int n = length(rng); n > 0; --n) text += kChars[pick(rng)];
  return text;
}

// Records that share key and text stay separate entries, so a lost or doubled one shows. Sorting
// keeps the order of the records out of the comparison.
std::vector<std::string> ModelRows(const std::vector<Row>& model) {
  std::vector<std::string> rows;
  for (const Row& r : model) rows.push_back(std::to_string(r.key) + "|" + r.text);
  std::sort(rows.begin(), rows.end());
  return rows;
}

void RunRounds(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  SqlDataBase s;
  s.Exec("CREATE TABLE T (K Long INDEXED, S String(40), M Text)");
  std::vector<Row> model;
  std::uniform_int_distribution<int> op(0, 9), key(0, 20), coin(0, 1);
  for (int step = 0; step < 150; ++step) {
    const int k = key(rng);
    const std::string text = RandomText(rng);
    Bind bind(text);
    BindList binds({&bind});
    // Both forms carry the same text. The bind list is passed either way, and the inline form
    // leaves it unused.
    const std::string value = coin(rng) ? Quoted(text) : ":1";
    const int what = op(rng);
    std::string sql;
    uint32_t expected = 0;
    if (what < 4) {
      sql = "INSERT INTO T (K, S, M) VALUES (" + std::to_string(k) + ", " + value + ", " + value + ")";
      model.push_back({k, text});
      expected = 1;
    } else if (what < 7) {
      // Keys start at 0, so the "<" form with k = 0 matches nothing and the statement must report
      // 0.
      const bool below = coin(rng);
      sql = "UPDATE T SET S = " + value + ", M = " + value + " WHERE K " + (below ? "< " : "= ") + std::to_string(k);
      for (Row& r : model) {
        if (below ? r.key < k : r.key == k) {
          r.text = text;
          ++expected;
        }
      }
    } else if (what < 9) {
      sql = "DELETE FROM T WHERE K = " + std::to_string(k) + (coin(rng) ? " ;" : "");
      const auto gone = std::remove_if(model.begin(), model.end(), [&](const Row& r) { return r.key == k; });
      // remove_if has moved the survivors to the front, so the tail is as long as the number of
      // deleted rows. It must be measured before the erase.
      expected = static_cast<uint32_t>(model.end() - gone);
      model.erase(gone, model.end());
    } else if (coin(rng)) {
      sql = "UPDATE T SET S = NULL, M = NULL WHERE K = " + std::to_string(k);
      for (Row& r : model) {
        if (r.key == k) {
          r.text = "~";
          ++expected;
        }
      }
    } else {
      s.Reopen();
      // A reopen reports no count; the rows it kept are compared after the next statement.
      continue;
    }
    ASSERT_EQ(s.Exec(sql, binds.get()), expected) << "step " << step << ": " << sql;
    std::vector<std::string> rows = s.Rows("T", {"K", "S"});
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows, ModelRows(model)) << "step " << step << ": " << sql;
  }
  s.ExpectSound();
  EXPECT_EQ(s.Exec("DELETE FROM T"), model.size());
  EXPECT_TRUE(s.Rows("T").empty());
}

TEST(SqlRandom, StatementsFollowTheModel) {
  for (uint32_t seed : {1u, 2u, 3u, 20261231u}) RunRounds(seed);
}

}  // namespace
