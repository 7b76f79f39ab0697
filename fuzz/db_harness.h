// The database set the fuzz targets damage: a kernel database of one table
// whose fields cover the index kinds (counted, unique, string), a Boolean
// sort map, VarChar storage and the BLOB file (Text and BLOB values). A
// template set is made once per process; each input starts from a copy of it,
// changes some of its bytes, and then opens the set and searches, walks,
// adds, updates and deletes records. Every step must end in an engine error
// or succeed; the set must close cleanly either way.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/fields/blobfields.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/fields/stringfields.h"
#include "kernel/fields/textfields.h"
#include "kernel/fields/varcharfields.h"
#include "kernel/index/sortmap.h"
#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"

namespace fuzzdb {

constexpr uint32_t kTableID = 7;
constexpr uint32_t kFileCount = 4;  // description, data, index, BLOB
constexpr uint32_t kTemplateRecords = 40;

class BareDataBase : public KNL_DataBase {
 public:
  void LoadStructure() override {}
  void SaveStructure() override {}
  void CreateSystemTables(bool) override {}
};

inline std::string Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/holx-fuzz-set-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    setenv("TMPDIR", made, 1);  // the temporary index container goes there too
    KNL_Cache::Init(2u << 20);
    InitKernel();
    return std::string(made);
  }();
  return folder;
}

inline std::string FileName(const std::string& base, uint32_t role) { return base + KNL_GetExtension(role); }

inline std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

inline void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The table and its fields; the fields are made in the same order each time.
struct Schema {
  std::unique_ptr<KNL_IndexedTable> table;
  BF_LONG* n = nullptr;       // indexed, duplicates (counted pages)
  BF_LONG* u = nullptr;       // unique
  BF_STRING* s = nullptr;     // indexed string
  BF_BOOL* b = nullptr;       // sort map of its own
  BF_VarChar* v = nullptr;    // VarChar storage, indexed
  BF_TEXT* t = nullptr;       // Text, indexed by words
  BF_BLOB* blob = nullptr;    // BLOB, compressed
  std::vector<std::unique_ptr<KNL_BaseField>> fields;

  explicit Schema(KNL_DataBase* db) {
    table = std::make_unique<KNL_IndexedTable>(db, kTableID, KNL_TABLE_KIND_DATA);
    table->SetName("T");
    n = Add<BF_LONG>("n", KNL_FIELD_INDEXED);
    u = Add<BF_LONG>("u", KNL_FIELD_INDEXED | KNL_FIELD_UNIQUE);
    s = Add<BF_STRING>("s", uint16_t{16}, uint16_t{KNL_FIELD_INDEXED | KNL_FIELD_NULLABLE});
    b = Add<BF_BOOL>("b", uint16_t{0});
    v = Add<BF_VarChar>("v", uint16_t{200}, uint16_t{KNL_FIELD_INDEXED});
    t = Add<BF_TEXT>("t", uint16_t{KNL_FIELD_INDEXED | KNL_FIELD_WORDS});
    blob = Add<BF_BLOB>("blob", uint16_t{KNL_FIELD_COMPRESSED});
    table->Open();
  }
  ~Schema() {
    fields.clear();
    table.reset();
  }

  template <class F, class... Args>
  F* Add(Args&&... args) {
    auto field = std::make_unique<F>(std::forward<Args>(args)...);
    F* raw = field.get();
    fields.push_back(std::move(field));
    raw->AttachToTable(table.get(), true, true);
    return raw;
  }

  // Values of record i (a unique value from `unique`).
  void SetValues(uint32_t i, int32_t unique) {
    n->SetValue(static_cast<int32_t>(i % 7));
    u->SetValue(unique);
    std::string text = "s" + std::to_string(i % 5);
    s->SetString(text.c_str());
    b->SetValue(i % 3 == 0);
    std::string varchar(20 + i % 90, static_cast<char>('a' + i % 26));
    v->SetString(varchar.c_str());
    std::string words = "alpha w" + std::to_string(i % 4) + " omega";
    t->SetString(words.c_str());
    std::vector<uint8_t> bytes(100 + 37 * (i % 40), static_cast<uint8_t>(i));
    blob->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  }
};

// Runs a step; an engine error ends only that step.
template <class Step>
void Try(Step&& step) {
  try {
    step();
  } catch (const xKNL_Exception&) {
  }
}

inline void Drop(KNL_Set* set) { delete set; }

// Searches, a walk over the records reading every value, adds (one of them
// repeating a unique value), updates, a delete and the sort maps.
inline void Exercise(Schema& schema) {
  KNL_IndexedTable& table = *schema.table;
  Try([&] { Drop(schema.n->FindRangeByText("2", true, "5", true)); });
  Try([&] { Drop(schema.n->FindRangeByText("3", true, "3", true)); });
  Try([&] { Drop(schema.s->FindRangeByText("s1", true, "s3", false)); });
  Try([&] { Drop(schema.v->FindRangeByText("c", true, "k", true)); });
  Try([&] { Drop(schema.t->FindRangeByText("w2", true, "w2", true)); });
  Try([&] { Drop(schema.b->FindRangeByText("1", true, "1", true)); });
  Try([&] {
    schema.u->SetValue(5);
    schema.u->GetValueCount(nullptr);
  });
  Try([&] { Drop(schema.n->FindNulls()); });
  Try([&] {
    std::vector<uint8_t> buffer(4096);
    int steps = 0;
    for (bool more = table.FirstRecord(); more && steps < 64; more = table.NextRecord(true), ++steps) {
      delete schema.s->GetString();
      delete schema.v->GetString();
      delete schema.t->GetString(256);
      uint32_t size = schema.blob->GetDataSize();
      schema.blob->ReadData(buffer.data(), std::min<uint32_t>(size, 4096), 0);
    }
  });
  for (uint32_t i = 0; i < 3; ++i) {
    Try([&] {
      schema.SetValues(100 + i, i == 1 ? 3 : 1000 + static_cast<int32_t>(i));
      table.AddRecord(true);
    });
  }
  for (uint32_t recID = 1; recID <= 3; ++recID) {
    Try([&] {
      if (!table.GoToRecord(recID)) return;
      schema.SetValues(200 + recID, 2000 + static_cast<int32_t>(recID));
      table.UpdateRecord(true);
    });
  }
  Try([&] {
    if (table.GoToRecord(2)) table.DeleteRecord(true);
  });
  Try([&] { schema.n->GetSortMap(true); });
  Try([&] { schema.b->GetSortMap(true); });
  Try([&] { schema.s->GetSortMap(true); });
  Try([&] { table.Flush(); });
}

// The template set's files, made once.
inline const std::vector<std::vector<uint8_t>>& Template() {
  static const std::vector<std::vector<uint8_t>> files = [] {
    std::string base = Folder() + "/template";
    {
      BareDataBase db;
      db.Create(base.c_str(), 1024, 4, KNL_BYTE_ORDER_LITTLE);
      {
        Schema schema(&db);
        for (uint32_t i = 1; i <= kTemplateRecords; ++i) {
          schema.SetValues(i, static_cast<int32_t>(i));
          schema.table->AddRecord(true);
        }
        schema.n->GetSortMap(true);
        schema.b->GetSortMap(true);
        schema.table->Flush();
      }
      db.Close();
    }
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t role = 0; role < kFileCount; ++role) out.push_back(ReadWhole(FileName(base, role)));
    return out;
  }();
  return files;
}

// Opens the set at the base name, runs the steps and closes it.
inline void OpenAndExercise(const std::string& base) {
  BareDataBase db;
  try {
    db.Open(base.c_str(), nullptr);
  } catch (const xKNL_Exception&) {
    return;
  }
  try {
    Schema schema(&db);
    Exercise(schema);
  } catch (const xKNL_Exception&) {
  }
  try {
    db.Close();
  } catch (const xKNL_Exception&) {
  }
}

// Reads the fuzz input piece by piece; past its end everything reads 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return at_ >= size_; }
  uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word16() { return Byte() | (Byte() << 8); }
  uint32_t Word24() { return Word16() | (Byte() << 16); }
  // Up to n bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One change of the input: bit 7 of the first byte set replaces the whole
// target by the bytes that follow (u16 count), clear it writes a u8 count of
// bytes at a u24 offset (past the end: at the end). The low bits choose the
// target.
struct Change {
  uint32_t target = 0;
  bool whole = false;
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

inline std::vector<Change> ReadChanges(Reader& in, size_t most = 8) {
  std::vector<Change> changes;
  while (!in.AtEnd() && changes.size() < most) {
    Change change;
    uint32_t op = in.Byte();
    change.target = op & 0x7F;
    change.whole = (op & 0x80) != 0;
    if (change.whole) {
      change.bytes = in.Bytes(in.Word16());
    } else {
      change.offset = in.Word24();
      change.bytes = in.Bytes(in.Byte());
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

inline void Apply(const Change& change, std::vector<uint8_t>& bytes) {
  if (change.whole) {
    bytes = change.bytes;
    return;
  }
  size_t at = std::min<size_t>(change.offset, bytes.size());
  if (at + change.bytes.size() > bytes.size()) bytes.resize(at + change.bytes.size());
  if (!change.bytes.empty()) std::memcpy(bytes.data() + at, change.bytes.data(), change.bytes.size());
}

// The working copy of the template, at the base name returned.
inline std::string CopyTemplate(const std::vector<std::vector<uint8_t>>& files) {
  std::string base = Folder() + "/work";
  for (uint32_t role = 0; role < kFileCount; ++role) {
    const std::string path = FileName(base, role);
    if (files[role].empty()) {
      unlink(path.c_str());
    } else {
      WriteWhole(path, files[role]);
    }
  }
  return base;
}

// An embedded file of the template set: its container's role and identifiers.
struct EmbeddedName {
  uint32_t role;
  uint32_t firstID;
  uint32_t secondID;
};

// Every embedded file of the template set but the files tables.
inline const std::vector<EmbeddedName>& TemplateFiles() {
  static const std::vector<EmbeddedName> names = [] {
    std::vector<EmbeddedName> out;
    std::string base = CopyTemplate(Template());
    for (uint32_t role = 0; role < kFileCount; ++role) {
      if (Template()[role].empty()) continue;
      std::string path = FileName(base, role);
      KNL_DataFile container(path.c_str());
      container.Open();
      KNL_FilesTableEmb* table = container.GetFilesTable();
      for (uint32_t j = 1; j < table->GetPhysicalCount(); ++j) {
        KNL_FileEntry entry;
        table->ReadEntry(j, &entry);
        if (!entry.IsFree()) out.push_back({role, entry.firstID, entry.secondID});
      }
      container.Close();
    }
    return out;
  }();
  return names;
}

// Applies changes to embedded files of the set at the base name; the target
// picks one of the names given.
inline void ChangeEmbedded(const std::string& base, const std::vector<EmbeddedName>& names,
                           const std::vector<Change>& changes) {
  if (names.empty()) return;
  for (const Change& change : changes) {
    const EmbeddedName& name = names[change.target % names.size()];
    std::string path = FileName(base, name.role);
    try {
      KNL_DataFile container(path.c_str());
      container.Open();
      {
        KNL_FileStream file(&container, name.firstID, name.secondID);
        file.Open();
        std::vector<uint8_t> bytes(file.GetLength());
        if (!bytes.empty()) file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        Apply(change, bytes);
        file.SetLength(0);
        if (!bytes.empty()) file.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        file.Close();
      }
      container.Close();
    } catch (const xKNL_Exception&) {
    }
  }
}

}  // namespace fuzzdb
