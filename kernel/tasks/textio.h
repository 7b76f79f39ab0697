// Delimited text: one record per line, the values of a record separated by a
// field delimiter byte, each line ended by a line delimiter byte; no header
// line and no character-set conversion. A comma as field delimiter switches
// quoting on: every value is written between double quotes with each double
// quote inside written twice, and on reading a value that starts with a
// double quote runs to the matching closing quote, so that it may hold
// delimiters, quotes, carriage returns and line feeds. An empty value stands
// for NULL.
//
// KNL_DelimitedReader splits a file into records and values;
// KNL_DelimitedLine builds one line. The two tasks on top of them,
// KNL_TextImporter and KNL_TextExporter, move records between a file and the
// fields of a table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/fields/field.h"
#include "kernel/base/strings.h"
#include "kernel/base/task.h"
#include "kernel/base/utils.h"

class KNL_ArraySet;
class KNL_BitSet;
class KNL_File;
class KNL_Set;
class KNL_SetIterator;
class KNL_Table;

constexpr char KNL_TEXT_QUOTE = '"';
constexpr char KNL_TEXT_QUOTING_DELIMITER = ',';
// Read into an imported value in place of a carriage return (the way other
// programs write line breaks inside a value).
constexpr char KNL_TEXT_VERTICAL_TAB = 0x0B;
constexpr uint32_t KNL_IMPORT_BUFFER_SIZE = 10000;
constexpr uint32_t KNL_EXPORT_BUFFER_SIZE = 20480;

// True for a byte that ends a line: with a carriage return or a line feed as
// line delimiter any of CR LF, CR and LF does (files of either convention
// read alike); any other delimiter stands for itself alone.
bool KNL_IsLineBreakDelimiter(char lineDelimiter);

// Reads the records of a file from a position on. Each record is read whole
// into the buffer (which doubles, from 10000 bytes, until the record fits)
// and split into its values there.
class KNL_DelimitedReader {
 public:
  // The file must be open; quoting is on when the field delimiter is a comma.
  KNL_DelimitedReader(KNL_File* file, char fieldDelimiter, char lineDelimiter,
                      uint32_t bufferSize = KNL_IMPORT_BUFFER_SIZE);
  KNL_DelimitedReader(const KNL_DelimitedReader&) = delete;
  KNL_DelimitedReader& operator=(const KNL_DelimitedReader&) = delete;

  // Reads the record that starts at the position and moves the position to
  // the next one; false (and no values) at the end of the file.
  bool ReadRecord();

  // Values of the record read last, 1-based.
  uint32_t GetValueCount() const { return static_cast<uint32_t>(values_.size()); }
  // The value's bytes, NUL-terminated (quotes removed, doubled quotes made
  // single, vertical tabs turned into carriage returns); null beyond the count.
  const char* GetValue(uint32_t i) const;
  uint32_t GetValueLength(uint32_t i) const;
  // False when the record ran to the end of the file without a line end.
  bool EndedWithLineEnd() const { return lineEnded_; }

  uint64_t GetPosition() const { return position_; }
  void SetPosition(uint64_t position) { position_ = position; }
  uint32_t GetBufferSize() const { return static_cast<uint32_t>(buffer_.size()); }
  bool IsQuoting() const { return quoting_; }

 private:
  enum class Scan { kDone, kNeedMore };
  // Splits the n bytes in the buffer; kNeedMore when the record goes on past
  // them and the file has more.
  Scan Split(uint32_t n, bool atEnd, uint32_t* consumed);
  // Bytes of the line end at i (0 when none); -1 when the byte after a
  // carriage return is still to be read.
  int LineEndAt(uint32_t i, uint32_t n, bool atEnd) const;

  KNL_File* file_;
  char field_;
  char line_;
  bool quoting_;
  bool anyBreak_;
  uint64_t position_ = 0;
  std::vector<char> buffer_;
  // Start and length of each value in the buffer.
  std::vector<std::pair<uint32_t, uint32_t>> values_;
  bool lineEnded_ = false;
};

// One line of delimited text being built.
class KNL_DelimitedLine {
 public:
  KNL_DelimitedLine(char fieldDelimiter, char lineDelimiter, uint32_t capacity = KNL_EXPORT_BUFFER_SIZE);

  void Clear() { bytes_.clear(); values_ = 0; }
  // Appends a value (null or empty: NULL) after a field delimiter when it is
  // not the first.
  void AddValue(const char* bytes, uint32_t n);
  void AddNull() { AddValue(nullptr, 0); }
  // Ends the line with the line delimiter.
  void End();

  const char* Data() const { return bytes_.data(); }
  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
  bool IsQuoting() const { return quoting_; }

 private:
  char field_;
  char line_;
  bool quoting_;
  uint32_t values_ = 0;
  std::vector<char> bytes_;
};

// The rows of a cursor as the exporter reads them (the object layer's cursor
// tables answer it): columns whose fields hold the values of the current row.
class KNL_I_Table {
 public:
  virtual ~KNL_I_Table() = default;
  virtual uint32_t GetFieldCount() = 0;
  // 1-based; null for a column without a field.
  virtual KNL_BaseField* GetField(uint32_t column) = 0;
  virtual uint32_t GetRecordCount() = 0;
  // Each loads the row it moves to into the columns; false when there is none.
  virtual bool FirstRecord() = 0;
  virtual bool NextRecord() = 0;
};

// Reads the records of a file into chosen fields of one table.
class KNL_Importer : public KNL_Task {
 public:
  // Opens the file when it is not open; a null name gives "Import".
  KNL_Importer(KNL_File* file, bool ownsFile, const char* name);
  // Lets the cache drop the file's blocks, closes the file and deletes it
  // when owned.
  ~KNL_Importer() override;

  // Appends a field, or with none an entry that skips its column.
  void AddField(KNL_BaseField* field);
  // The RecIDs of the records added are appended to the set (the caller's).
  void SetAddedRecords(KNL_ArraySet* added) { added_ = added; }

  // Reads the first record: the import is ready when it ended with a line
  // end and holds at least one value. An empty file is ready with no
  // columns; the answer is then false.
  virtual bool CountColumns() = 0;
  bool IsReady() const { return ready_ != 0; }
  uint16_t GetColumnCount() const { return columns_; }
  uint16_t GetFieldCount() const { return fieldCount_; }

  // Records added, and records skipped because a unique field refused their
  // value (344), by the last Run.
  uint32_t GetImportedCount() const { return imported_; }
  uint32_t GetSkippedCount() const { return skipped_; }

 protected:
  KNL_File* file_;
  bool ownsFile_;
  uint8_t ready_ = 0;
  bool counted_ = false;
  uint16_t columns_ = 0;
  uint16_t fieldCount_ = 0;
  KNL_Array<KNL_BaseField*> fields_{10, false};
  KNL_ArraySet* added_ = nullptr;
  KNL_String value_;
  uint32_t imported_ = 0;
  uint32_t skipped_ = 0;
};

class KNL_TextImporter : public KNL_Importer {
 public:
  KNL_TextImporter(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                   const char* name = nullptr);
  ~KNL_TextImporter() override;

  bool CountColumns() override;
  // One record per line into the fields' table: every record starts NULL,
  // takes its values and is added with the unique check; a record that a
  // unique field refuses (344) is skipped and counted. Large imports drop
  // the non-unique indexes, which are built again on their next use.
  void Run() override;

  char GetFieldDelimiter() const { return field_; }
  char GetLineDelimiter() const { return line_; }
  bool IsQuoting() const { return quoting_; }
  uint32_t GetBufferSize() const { return reader_ ? reader_->GetBufferSize() : 0; }

 protected:
  // Stores the record that the reader read last into the listed fields.
  virtual void ReadRecord();
  // Stores one value: cut to the field's longest text; empty is NULL.
  virtual void StoreValue(KNL_BaseField* field, const char* bytes, uint32_t length);

 private:
  KNL_DelimitedReader& Reader();
  void ImportRecords(KNL_Table* table, bool withKeys);

  char field_;
  char line_;
  bool quoting_;
  std::unique_ptr<KNL_DelimitedReader> reader_;
};

// Writes chosen fields of a set of records, or the rows of a cursor, to a
// file.
class KNL_Exporter : public KNL_Task {
 public:
  // The file is made anew, empty, and opened; a null name gives "Export".
  KNL_Exporter(KNL_Set* records, bool ownsSet, KNL_File* file, bool ownsFile, const char* name);
  KNL_Exporter(KNL_I_Table* table, KNL_File* file, bool ownsFile, const char* name);
  // Deletes the set when owned, lets the cache drop the file's blocks,
  // closes the file and deletes it when owned.
  ~KNL_Exporter() override;

  // Appends a field; none is ignored.
  void AddField(KNL_BaseField* field);
  uint32_t GetExportedCount() const { return exported_; }

 protected:
  KNL_File* file_;
  bool ownsFile_;
  KNL_Set* records_ = nullptr;
  bool ownsSet_ = false;
  KNL_I_Table* table_ = nullptr;
  KNL_Array<KNL_BaseField*> fields_{10, false};
  uint32_t exported_ = 0;

 private:
  void PrepareFile();
};

class KNL_TextExporter : public KNL_Exporter {
 public:
  KNL_TextExporter(KNL_Set* records, bool ownsSet, KNL_File* file, bool ownsFile, char fieldDelimiter,
                   char lineDelimiter, const char* name = nullptr);
  KNL_TextExporter(KNL_I_Table* table, KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                   const char* name = nullptr);

  // One line per record in ascending RecID order (or per row of the
  // cursor); a value that cannot be read is written as NULL. A stopped or
  // failed export keeps the whole lines written before it ended.
  void Run() override;

 protected:
  // Formats the values the fields hold now as one line.
  virtual void FormatRecord(const KNL_Array<KNL_BaseField*>& fields);
  virtual void FormatValue(KNL_BaseField* field);

 private:
  void RunOverSet();
  void RunOverTable();
  void WriteLine();

  KNL_DelimitedLine line_;
};
