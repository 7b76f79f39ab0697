// The XML dump loader: reads a dump written by ENT_DumpXML into a database.
// It creates the database when it is not open yet (at the location given,
// with the dumped mode and cluster size), creates the base objects and fields
// the database lacks, adds every record and turns the dumped pointer values
// (RecIDs of the source database) into pointers at the records just added.
//
// The dump describes no inheritance: every base object is loaded as a base
// object of its own with all the fields it had, inherited ones included.
//
// XML is read by expat in pieces of 8192 bytes, the last one marked final.
// No exception crosses expat's callbacks: a callback that fails stops the
// parser, and the failure is thrown again once XML_Parse has returned,
// after the clean-up (helper fields removed, a database the load created
// closed). XML errors carry expat's code and its message followed by
// ", line: L, position C"; faults of the dump's content (a field description
// outside a base object's, a value outside a record, an unknown type, a
// number that does not read, an entity declaration) carry an engine code
// (321 for the document's shape, 310 for a setting out of range or a number
// that does not read, 349 for a type without a field class, 327 when the
// database is neither open nor made before it is needed) with a text of the
// same form. Records refused, values that do not read, data of
// tables the dump does not describe and pointers that cannot be converted
// are counted in the report; the load goes on.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/base/strings.h"

class ENT_DataBase;
class KNL_FileWin;

struct ENT_DumpLoadReport {
  uint32_t recordsAdded = 0;
  // Records the base object refused (a unique violation, a write failure).
  uint32_t recordsRefused = 0;
  // Records of data for a table the dump does not describe.
  uint32_t recordsSkipped = 0;
  // Values of fields the table does not have, or that did not read.
  uint32_t valuesSkipped = 0;
  // Pointer fields whose values could not be converted, and fields whose
  // unique flag could not be set again.
  uint32_t linkFailures = 0;

  bool IsComplete() const { return recordsRefused + recordsSkipped + valuesSkipped + linkFailures == 0; }
};

class ENT_DumpParser {
 public:
  // Opens the file of the path (the system's error when it cannot be).
  ENT_DumpParser(const char* path, const char* location);
  ENT_DumpParser(const ENT_DumpParser&) = delete;
  ENT_DumpParser& operator=(const ENT_DumpParser&) = delete;
  virtual ~ENT_DumpParser();

  // The reader of the kind (2 XML), or none for another kind.
  static std::unique_ptr<ENT_DumpParser> Create(const char* path, const char* location, int32_t kind);

  virtual ENT_DumpLoadReport Parse(ENT_DataBase* database) = 0;

 protected:
  std::unique_ptr<KNL_FileWin> file_;
  KNL_String location_;
};

class ENT_DumpXMLParser : public ENT_DumpParser {
 public:
  static constexpr uint32_t kChunkSize = 8192;

  ENT_DumpXMLParser(const char* path, const char* location);
  ~ENT_DumpXMLParser() override;

  ENT_DumpLoadReport Parse(ENT_DataBase* database) override;

 private:
  class Context;
  std::unique_ptr<Context> context_;
};
