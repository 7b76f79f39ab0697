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
#include <vector>

#include "kernel/strings.h"
#include "kernel/task.h"
#include "kernel/utils.h"

class KNL_ArraySet;
class KNL_BaseField;
class KNL_BitSet;
class KNL_File;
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
