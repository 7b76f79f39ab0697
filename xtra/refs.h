// References that scripts hold to the plug-in's objects (databases, tables,
// fields, cursors, memory buffers): 32-bit numbers from a table of live
// objects, never addresses. A live object has one number, the same from every
// method that returns it; a number is never given out twice; it dies with its
// object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

enum class HOLX_RefKind : uint8_t { DataBase = 1, Table, Field, Cursor, MemBuffer };

// The error a script gets for a reference of this kind that is 0, unknown,
// of another kind or of an object that is gone: 390 database, 391 table,
// 392 field, 393 cursor, 310 memory buffer.
int32_t HOLX_RefError(HOLX_RefKind kind);

class HOLX_RefTable {
 public:
  // The object's number, given out on its first use.
  uint32_t RefOf(HOLX_RefKind kind, void* object);
  // The live object of that kind with that number, or null.
  void* Find(HOLX_RefKind kind, uint32_t ref) const;
  // As Find; a reference that finds nothing throws its kind's error.
  void* Get(HOLX_RefKind kind, uint32_t ref) const;
  template <class T>
  T* Get(HOLX_RefKind kind, uint32_t ref) const {
    return static_cast<T*>(Get(kind, ref));
  }
  // The object is being destroyed: its number dies with it.
  void Forget(HOLX_RefKind kind, void* object);
  size_t LiveCount() const { return byRef_.size(); }

 private:
  struct Entry {
    HOLX_RefKind kind;
    void* object;
  };
  std::map<uint32_t, Entry> byRef_;
  std::map<std::pair<void*, HOLX_RefKind>, uint32_t> byObject_;
  uint32_t last_ = 0;
};

// The plug-in's one table.
HOLX_RefTable& HOLX_Refs();
