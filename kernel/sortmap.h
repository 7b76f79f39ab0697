// The sort map of a field: an embedded file of the database's index container
// that gives every RecID the rank of its value in the field's order, so that
// a set of records can be ordered by that field without reading values.
//
// File (u32 entries in the container's byte order): entry 0 is 1 when some
// records share a rank, else 0; entry r (r = 1 .. MaxRecID) is the rank of
// RecID r, 0 when it has none. Ranks ascend from 1 without gaps; equal values
// share a rank. The second identifier is (field number << 16) | 6.
#pragma once

#include <cstdint>

#include "kernel/container.h"

class KNL_BaseField;

// Kind word of a field's sort-map file.
constexpr uint32_t KNL_SORT_MAP_KIND = 6;
constexpr uint32_t KNL_SORT_MAP_HINT_BLOCK = 51200;

class KNL_SM : public KNL_EmbededFile {
 public:
  // A map of `entryCount` entries (MaxRecID + 1) in `host`, named after the
  // field (none for a map that is not a field's own: first identifier 0,
  // field number 0). `writeHost`, when given, is the container in which the
  // map is made (the temporary one of a read-only database).
  KNL_SM(KNL_DataFile* host, uint32_t entryCount, KNL_BaseField* field, KNL_DataFile* writeHost = nullptr);
  // A map without a field removes its file first.
  ~KNL_SM() override;

  // Moves the file to the writing container, creates and opens it, sizes it
  // to entryCount x 4 zero bytes and closes it.
  void Create() override;
  // The embedded file's open; the entry count becomes length / 4.
  void Open() override;

  uint32_t GetEntryCount() const { return entryCount_; }
  KNL_BaseField* GetField() const { return field_; }

 private:
  KNL_BaseField* field_;
  uint32_t entryCount_;
  KNL_DataFile* writeHost_;
};

// The u32 at index x 4 of the file, in its byte order.
uint32_t ReadULong(KNL_File* file, uint32_t index);
void WriteULong(KNL_File* file, uint32_t index, uint32_t value);
// Closes the file, then removes it from its container.
void CloseAndDeleteFile(KNL_File* file);
