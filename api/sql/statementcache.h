// The parsed INSERT ... VALUES statements of recent calls, kept so that the
// same text run again with other bound values is neither read again nor its
// names looked up again.
//
// An entry holds the statement's own copy of its text, the value tokens
// read from it and the table and field wrappers its names resolved to. It
// is valid while the structure generation is the one it was made in: every
// change that could make a resolved wrapper stale (a table or field wrapper
// made, deleted, renamed, bound or unbound, a field list reordered, a
// database closed or deleted) counts the generation up, and the first
// lookup after that empties the cache. A change below the wrappers (a table
// or field renamed in the object layer) is caught when the entry is used:
// each resolved wrapper must still carry the name the statement gave.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/sql/sqltokens.h"
#include "kernel/base/strings.h"

class HDK_BaseObject;
class HDK_DataBase;
class HDK_Field;

namespace hdksql {

// The generation of the wrappers' structure, and its count up.
uint64_t StructureGeneration();
void NoteStructureChange();

// The cache is on unless turned off (tests compare runs with and without
// it); while it is off its entries are neither used nor made.
bool StatementCacheEnabled();
void EnableStatementCache(bool on);

// One INSERT ... VALUES as read and resolved.
struct InsertPlan {
  const HDK_DataBase* database = nullptr;
  uint64_t generation = 0;
  // The whole statement; the inline values point into it.
  KNL_String text;
  KNL_String tableName;
  HDK_BaseObject* table = nullptr;
  // With a field list: the names written, as many as there are fields.
  bool withList = false;
  std::vector<KNL_String> names;
  // Without one: the table's field count the fields were taken from.
  uint32_t fieldCount = 0;
  // The fields that take values, in order; value i goes into field i.
  std::vector<HDK_Field*> fields;
  // One per value of the statement (surplus values included): inline
  // values over `text` or their own unescaped copy, and bind parameters
  // by their number.
  std::vector<std::unique_ptr<HDK_Value>> values;
};

// The entry for the statement text of the database, when the generation is
// still the one it was made in; null otherwise.
const InsertPlan* FindInsertPlan(const HDK_DataBase* database, const char* text, uint32_t length);
// Keeps the entry (the oldest one goes when the cache is full).
void StoreInsertPlan(std::unique_ptr<InsertPlan> plan);
// Forgets the entries of the database.
void DropStatements(const HDK_DataBase* database);

}  // namespace hdksql
