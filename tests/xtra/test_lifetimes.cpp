// Databases, cursors and their script instances made, closed, reopened and
// destroyed in random order, against a small model of what each instance
// should still reach: a cursor whose database closed or went refuses with
// 393, a reference to a database that went with 390, and nothing the host
// handed out stays behind.
#include <random>

#include "tests/xtra/script_fixture.h"

namespace {

using xtratest::Answer;
using xtratest::ScriptTest;

struct ModelDataBase {
  host::ScriptObject* object;
  std::string path;
  MoaLong ref;        // its reference while its database object lives
  bool alive = true;  // the database object exists (not shut down)
  bool open = true;
  int rows = 0;
};

struct ModelCursor {
  host::ScriptObject* object;
  size_t db;       // index of the database it reads
  int rows;        // rows when it was made
  bool alive;      // its engine cursor exists
};

class Lifetimes : public ScriptTest {
 protected:
  void Round(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<ModelDataBase> dbs;
    std::vector<ModelCursor> cursors;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
      switch (rng() % 9) {
        case 0: {  // a new database
          ModelDataBase d{New("HDataBase"), dir.File("db" + std::to_string(seed) + "_" + std::to_string(dbs.size())), 0};
          ASSERT_EQ(0, Run(d.object, "new").code);
          ASSERT_EQ((Answer{0, "1"}), Run(d.object, "CreateDatabase", {Str(d.path)}));
          Exec(d.object, "CREATE TABLE T (N Long)");
          d.ref = Ref(d.object);
          dbs.push_back(d);
          break;
        }
        case 1: {  // a row more
          if (dbs.empty()) break;
          ModelDataBase& d = dbs[pick(dbs.size())];
          const Answer a = Run(d.object, "SqlExecute", {Str("INSERT INTO T (N) VALUES (1)")});
          if (!d.alive) {
            EXPECT_EQ(390, a.code);
          } else if (!d.open) {
            EXPECT_EQ(327, a.code);
          } else {
            EXPECT_EQ((Answer{0, "1"}), a);
            ++d.rows;
          }
          break;
        }
        case 2: {  // a new cursor
          if (dbs.empty()) break;
          const size_t i = pick(dbs.size());
          ModelDataBase& d = dbs[i];
          host::ScriptObject* c = New("HCursor");
          const MoaError code = Run(c, "new", {Int(d.ref), Str("SELECT N FROM T"), Int(1), Int(1), Int(2)}).code;
          EXPECT_EQ(!d.alive ? 390 : !d.open ? 327 : 0, code);
          cursors.push_back({c, i, d.rows, code == 0});
          break;
        }
        case 3: {  // close or reopen
          if (dbs.empty()) break;
          const size_t i = pick(dbs.size());
          ModelDataBase& d = dbs[i];
          if (!d.alive) break;
          if (d.open) {
            EXPECT_EQ(0, Run(d.object, "CloseDatabase").code);
            for (ModelCursor& c : cursors) c.alive = c.alive && c.db != i;
          } else {
            EXPECT_EQ((Answer{0, "1"}), Run(d.object, "OpenDatabase", {Str(d.path)}));
          }
          d.open = !d.open;
          break;
        }
        case 4: {  // a database instance destroyed with its database
          if (dbs.empty()) break;
          const size_t i = pick(dbs.size());
          ModelDataBase& d = dbs[i];
          if (!d.alive) break;
          h->DeleteObject(d.object);
          d.object = New("HDataBase");  // an instance without a database stands in
          d.alive = false;
          for (ModelCursor& c : cursors) c.alive = c.alive && c.db != i;
          break;
        }
        case 5: {  // a cursor instance destroyed
          if (cursors.empty()) break;
          const size_t j = pick(cursors.size());
          h->DeleteObject(cursors[j].object);
          cursors[j].object = New("HCursor");
          cursors[j].alive = false;
          break;
        }
        case 6:
        case 7: {  // a cursor asked
          if (cursors.empty()) break;
          const ModelCursor& c = cursors[pick(cursors.size())];
          const Answer want = c.alive ? Answer{0, std::to_string(c.rows)} : Answer{393, "<Void>"};
          EXPECT_EQ(want, Run(c.object, "GetRecordCount"));
          break;
        }
        case 8: {  // the engine stopped and started again, now and then
          if (rng() % 4) break;
          ASSERT_EQ(0, Global("HolmiraShutDown").code);
          ASSERT_EQ(0, Global("HolmiraInit", {Int(4 << 20)}).code);
          for (ModelDataBase& d : dbs) d.alive = false;
          for (ModelCursor& c : cursors) c.alive = false;
          break;
        }
      }
      for (const ModelDataBase& d : dbs) {
        EXPECT_EQ((Answer{0, d.alive && d.open ? "1" : "0"}), Run(d.object, "IsOpen"));
      }
    }
  }
};

TEST_F(Lifetimes, RandomRoundsAgainstTheModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    Round(seed);
    if (HasFailure()) break;
  }
}

}  // namespace
