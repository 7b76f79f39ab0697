// The table of compare_data.h through the HDK_ wrappers, for the benchmarks
// that time the engine alone: its wrappers, declared before the database is
// made or opened, its seeded records added through them, and the reads of
// cursors and of the ordered walk that the benchmarks time.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare_data.h"
#include "holx/hdk.h"

namespace bench {

struct HdkTable {
  HDK_BaseObject* t = new HDK_BaseObject("t");
  HDK_Long* a = new HDK_Long("a", KNL_FIELD_INDEXED);
  HDK_Double* b = new HDK_Double("b", 0);
  HDK_Date* d = new HDK_Date("d", KNL_FIELD_INDEXED);
  HDK_Byte* g = new HDK_Byte("g", 0);
  HDK_String* s = new HDK_String("s", 40, nullptr, KNL_FIELD_INDEXED);
};

// Adds the n seeded records through wrappers named as those of HdkTable
// (made after the database object, before its Create or Open).
template <typename Wrappers>
void AddHdkRows(Wrappers& w, uint32_t n) {
  for (uint32_t i = 1; i <= n; ++i) {
    const Row row = RowOf(i, n);
    w.t->SetBlank();
    w.a->SetValue(row.a);
    w.b->SetValue(row.b);
    w.d->SetValue(row.d >> 9, (row.d >> 5) & 15, row.d & 31);
    w.g->SetValue(row.g);
    w.s->SetValue(row.s);
    w.t->AddRecord();
  }
}

// Makes the database at `path` with the n records; `ready` sees the table
// before the one flush.
template <typename Ready>
void MakeHdkTable(const std::string& path, uint32_t n, Ready ready) {
  auto* db = new HDK_DataBase;
  HdkTable w;
  db->Create(path.c_str(), 4096, 4, 0);
  AddHdkRows(w, n);
  ready(w);
  db->Flush();
  delete db;
}

// A cursor's row as a reader of the benchmark sees it: the column wrappers
// are found and cast once per cursor, as a caller of a prepared statement
// holds its columns, and read typed (a RecID column is an HDK_ULong).
class CursorRow {
 public:
  explicit CursorRow(const HDK_Cursor& cursor) : cursor_(cursor) {}
  uint32_t RecID(uint32_t column) const { return Column<HDK_ULong>(column)->GetValue(); }
  const char* Text(uint32_t column) const { return Column<HDK_String>(column)->GetValue(); }
  HDK_Field* Field(uint32_t column) const { return cursor_.GetField(column); }

 private:
  template <typename Wrapper>
  Wrapper* Column(uint32_t column) const {
    void*& found = found_[column];
    if (!found) found = dynamic_cast<Wrapper*>(cursor_.GetField(column));
    return static_cast<Wrapper*>(found);
  }

  const HDK_Cursor& cursor_;
  mutable std::array<void*, 4> found_{};  // one wrapper kind per column
};

// Runs `read` on every row of the statement's cursor; false when it fails.
template <typename Read>
bool EachRow(HDK_DataBase* db, const std::string& sql, Read read) {
  std::unique_ptr<HDK_Cursor> cursor(db->SqlSelect(sql.c_str(), 1, 2, 1));
  if (!cursor) return false;
  const CursorRow row(*cursor);
  for (bool more = cursor->FirstRecord(); more; more = cursor->NextRecord()) read(row);
  return true;
}

// The RecIDs of the statement's rows folded in order, then their count.
inline uint64_t CursorIdCheck(HDK_DataBase* db, const std::string& sql, uint64_t h) {
  uint64_t count = 0;
  EachRow(db, sql, [&](const CursorRow& row) {
    h = Fold(h, row.RecID(1));
    ++count;
  });
  return Fold(h, count);
}

// Walks every record in the order of s (Sort, then GoToRecord on each),
// folding each RecID and its s into the check value.
template <typename Wrappers>
uint64_t FoldOrderedByS(Wrappers& w, uint64_t h) {
  std::unique_ptr<KNL_BitSet> all(w.t->GetAllRecords());
  std::unique_ptr<KNL_ArraySet> ids(w.t->Sort(all.get(), w.s, true));
  for (uint32_t k = 1; k <= ids->Count(); ++k) {
    const uint32_t id = ids->GetAt(k);
    w.t->GoToRecord(id);
    const char* text = w.s->GetValue();
    h = Fold(Fnv(h, text, std::strlen(text)), id);
  }
  return h;
}

// The main of a benchmark over the table in a database named `name`:
//   PROGRAM --make FOLDER [records]   only makes the table in FOLDER (kept)
//   PROGRAM --run FOLDER [args...]    only runs over the table made before
//   PROGRAM [records]                 makes it in a temporary folder, runs, removes it
// make(path, records) makes the table; run(path, args) runs with the words
// after the folder (none in the last form).
template <typename Make, typename Run>
int TableBenchMain(int argc, char** argv, const char* name, Make make, Run run) {
  if (HDK_Init(kCacheBytes) == 0) return 1;
  int code = 0;
  try {
    if (argc >= 3 && std::strcmp(argv[1], "--make") == 0) {
      make((std::filesystem::path(argv[2]) / name).string(), argc > 3 ? std::atoi(argv[3]) : 1000000);
    } else if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
      run((std::filesystem::path(argv[2]) / name).string(), std::vector<const char*>(argv + 3, argv + argc));
    } else {
      const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1000000u;
      const auto folder =
          std::filesystem::temp_directory_path() / ("holx-" + std::string(name) + "-" + std::to_string(getpid()));
      std::filesystem::create_directories(folder);
      make((folder / name).string(), n);
      run((folder / name).string(), std::vector<const char*>());
      std::filesystem::remove_all(folder);
    }
  } catch (const xKNL_Exception& e) {
    std::printf("failed with %d\n", e.GetCode());
    code = 1;
  }
  HDK_Shutdown();
  return code;
}

}  // namespace bench
