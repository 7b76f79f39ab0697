// Times the bulk build of secondary indexes of several key kinds over a
// filled table, in both byte orders, and prints a checksum of each built index
// file, so that two versions of the engine can be compared for speed and for
// the bytes they write.
//
//   bench_build [records] [repeats] [kind ...]   (BENCH_BUILD_ORDER=little|big: one order)
//
// Every build is timed; the median of the repeats is printed with the
// checksum (FNV-1a over the whole index file) of the last build.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/index/index.h"
#include "kernel/tables/table.h"

namespace {

using bench::Seconds;

struct Kind {
  const char* name;
  // The field of the kind and how record r's value is set.
  enum Field { kByte, kLong, kDouble, kLLong, kString } field;
  uint32_t distinct;  // 0: every record its own value
  bool unique;
};

const Kind kKinds[] = {
    {"byte100", Kind::kByte, 100, false},      {"byte1", Kind::kByte, 1, false},
    {"byte256", Kind::kByte, 256, false},      {"long100", Kind::kLong, 100, false},
    {"longmany", Kind::kLong, 0, false},       {"longunique", Kind::kLong, 0, true},
    {"double1000", Kind::kDouble, 1000, false}, {"llong1000", Kind::kLLong, 1000, false},
    {"string100", Kind::kString, 100, false},  {"stringmany", Kind::kString, 0, false},
};

uint32_t Mixed(uint32_t r, uint32_t n) { return static_cast<uint32_t>((r * 2654435761ull) % n); }

uint64_t Checksum(KNL_SecondaryIndex* index) {
  index->Open();
  const uint64_t length = index->GetLength();
  std::vector<uint8_t> bytes(length);
  index->ReadAt(0, bytes.data(), static_cast<uint32_t>(length));
  index->Close();
  return bench::Fnv(bench::kFnvStart, bytes.data(), bytes.size()) ^ length;
}

void Run(const Kind& kind, uint32_t n, uint32_t repeats, bool bigEndian, const std::filesystem::path& folder) {
  const std::string path = (folder / "build").string();
  testsupport::TestDataBase db;
  db.Create(path.c_str(), 32768, 4, bigEndian ? 1 : KNL_BYTE_ORDER_LITTLE);
  double median = 0;
  uint64_t sum = 0;
  {
    KNL_IndexedTable table(&db, 1, KNL_TABLE_KIND_DATA);
    table.SetName("bench");
    BF_BYTE byte("k", 0);
    BF_LONG number("k", 0);
    BF_DOUBLE real("k", 0);
    BF_LLong wide("k", 0);
    BF_STRING text("k", 24, 0);
    KNL_BaseField* field = nullptr;
    switch (kind.field) {
      case Kind::kByte: field = &byte; break;
      case Kind::kLong: field = &number; break;
      case Kind::kDouble: field = &real; break;
      case Kind::kLLong: field = &wide; break;
      case Kind::kString: field = &text; break;
    }
    field->AttachToTable(&table, true, true);
    table.Open();
    for (uint32_t r = 1; r <= n; ++r) {
      const uint32_t v = kind.distinct ? Mixed(r, n) % kind.distinct : Mixed(r, n);
      char buffer[32];
      switch (kind.field) {
        case Kind::kByte: byte.SetValue(static_cast<uint8_t>(v)); break;
        case Kind::kLong: number.SetValue(static_cast<int32_t>(v) - static_cast<int32_t>(n / 2)); break;
        case Kind::kDouble: real.SetValue(v * 0.25 - 100.0); break;
        case Kind::kLLong: wide.SetValue(static_cast<int64_t>(v) * 1000003 - 5000000); break;
        case Kind::kString:
          std::snprintf(buffer, sizeof buffer, "k%07u-%s", v, v % 3 ? "x" : "longer");
          text.SetText(buffer);
          break;
      }
      table.AddRecord(false);
    }
    table.Flush();
    std::vector<double> times;
    for (uint32_t i = 0; i < repeats; ++i) {
      // The first build through the field's flags, later ones from scratch.
      times.push_back(Seconds([&] {
        if (i) {
          static_cast<KNL_KeyField*>(field)->GetIndex()->Rebuild();
        } else {
          field->SetFlags(kind.unique ? KNL_FIELD_UNIQUE : KNL_FIELD_INDEXED, false);
        }
      }));
      sum = Checksum(static_cast<KNL_KeyField*>(field)->GetIndex());
    }
    median = bench::Median(times);
    table.Close();
  }
  db.Close();
  for (const char* ext : {".hdb", ".dat", ".ind", ".blb"}) std::filesystem::remove(path + ext);
  std::printf("  %-11s %-6s %8.4f s  %016llx\n", kind.name, bigEndian ? "big" : "little", median,
              static_cast<unsigned long long>(sum));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 1000000u;
  const uint32_t repeats = argc > 2 ? std::max(1u, static_cast<uint32_t>(std::stoul(argv[2]))) : 3u;
  std::vector<std::string> wanted(argv + std::min(argc, 3), argv + argc);
  // BENCH_BUILD_ORDER=little or big: that byte order only.
  const char* order = std::getenv("BENCH_BUILD_ORDER");
  bench::Session session("holx-bench-build", true, 256u << 20);
  std::printf("%u records, median of %u builds\n", n, repeats);
  for (const Kind& kind : kKinds) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), kind.name) == wanted.end()) continue;
    for (bool big : {false, true}) {
      if (!order || std::strcmp(order, big ? "big" : "little") == 0) Run(kind, n, repeats, big, session.Folder());
    }
  }
  return 0;
}
