#include "kernel/tasks/textio.h"

#include <algorithm>

#include "kernel/fields/blobfields.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/storage/file.h"
#include "kernel/base/hex.h"
#include "kernel/storage/sets.h"
#include "kernel/tables/table.h"
#include "kernel/base/utils.h"

bool KNL_IsLineBreakDelimiter(char lineDelimiter) { return lineDelimiter == '\r' || lineDelimiter == '\n'; }

// ---------------------------------------------------------------- KNL_DelimitedReader

KNL_DelimitedReader::KNL_DelimitedReader(KNL_File* file, char fieldDelimiter, char lineDelimiter,
                                         uint32_t bufferSize)
    : file_(file),
      field_(fieldDelimiter),
      line_(lineDelimiter),
      quoting_(fieldDelimiter == KNL_TEXT_QUOTING_DELIMITER),
      anyBreak_(KNL_IsLineBreakDelimiter(lineDelimiter)),
      buffer_(std::max<uint32_t>(bufferSize, 2)) {
  KNL_Assert(file != nullptr);
}

const char* KNL_DelimitedReader::GetValue(uint32_t i) const {
  if (i == 0 || i > values_.size()) return nullptr;
  return buffer_.data() + values_[i - 1].first;
}

uint32_t KNL_DelimitedReader::GetValueLength(uint32_t i) const {
  if (i == 0 || i > values_.size()) return 0;
  return values_[i - 1].second;
}

int KNL_DelimitedReader::LineEndAt(uint32_t i, uint32_t n, bool atEnd) const {
  char c = buffer_[i];
  if (!anyBreak_) return c == line_ ? 1 : 0;
  if (c == '\n') return 1;
  if (c != '\r') return 0;
  if (i + 1 < n) return buffer_[i + 1] == '\n' ? 2 : 1;
  return atEnd ? 1 : -1;
}

bool KNL_DelimitedReader::ReadRecord() {
  values_.clear();
  lineEnded_ = false;
  const uint64_t length = file_->GetLength();
  if (position_ >= length) return false;
  for (;;) {
    // One byte of the buffer stays free for the terminator of the last value.
    uint64_t rest = length - position_;
    uint32_t room = static_cast<uint32_t>(buffer_.size() - 1);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rest, room));
    file_->ReadAt(position_, buffer_.data(), n);
    uint32_t consumed = 0;
    if (Split(n, n == rest, &consumed) == Scan::kDone) {
      position_ += consumed;
      return true;
    }
    if (buffer_.size() > 0x7FFFFFFFu) ThrowError(KNL_ERR_NO_RAM);
    // The record does not fit: read it again into a buffer twice the size.
    buffer_.assign(buffer_.size() * 2, 0);
    values_.clear();
  }
}

// The values are decoded in place: what a value keeps is never longer than
// what was read of it, and its terminator takes the place of the delimiter
// after it, so the write position never passes the read position.
KNL_DelimitedReader::Scan KNL_DelimitedReader::Split(uint32_t n, bool atEnd, uint32_t* consumed) {
  char* b = buffer_.data();
  uint32_t i = 0;  // read position
  uint32_t w = 0;  // write position
  auto keep = [&](char c) { b[w++] = (c == KNL_TEXT_VERTICAL_TAB) ? '\r' : c; };
  for (;;) {
    const uint32_t start = w;
    if (quoting_ && i < n && b[i] == KNL_TEXT_QUOTE) {
      ++i;
      bool closed = false;
      while (!closed) {
        if (i >= n) {
          if (!atEnd) return Scan::kNeedMore;
          break;  // an unclosed quote ends with the file
        }
        if (b[i] != KNL_TEXT_QUOTE) {
          keep(b[i++]);
        } else if (i + 1 < n && b[i + 1] == KNL_TEXT_QUOTE) {
          keep(KNL_TEXT_QUOTE);
          i += 2;
        } else if (i + 1 >= n && !atEnd) {
          return Scan::kNeedMore;  // a doubled quote may go on past the bytes read
        } else {
          ++i;
          closed = true;
        }
      }
    }
    // Unquoted bytes, and whatever follows a closing quote up to the next
    // delimiter, are taken as they are.
    for (;;) {
      if (i >= n) {
        if (!atEnd) return Scan::kNeedMore;
        values_.emplace_back(start, w - start);
        b[w] = 0;
        *consumed = i;
        lineEnded_ = false;
        return Scan::kDone;
      }
      if (b[i] == field_) {
        values_.emplace_back(start, w - start);
        ++i;
        b[w++] = 0;
        break;
      }
      int end = LineEndAt(i, n, atEnd);
      if (end < 0) return Scan::kNeedMore;
      if (end > 0) {
        values_.emplace_back(start, w - start);
        i += static_cast<uint32_t>(end);
        b[w] = 0;
        *consumed = i;
        lineEnded_ = true;
        return Scan::kDone;
      }
      keep(b[i++]);
    }
  }
}

// ---------------------------------------------------------------- KNL_DelimitedLine

KNL_DelimitedLine::KNL_DelimitedLine(char fieldDelimiter, char lineDelimiter, uint32_t capacity)
    : field_(fieldDelimiter), line_(lineDelimiter), quoting_(fieldDelimiter == KNL_TEXT_QUOTING_DELIMITER) {
  bytes_.reserve(capacity);
}

void KNL_DelimitedLine::AddValue(const char* bytes, uint32_t n) {
  if (values_++) bytes_.push_back(field_);
  if (!bytes) n = 0;
  if (!quoting_) {
    bytes_.insert(bytes_.end(), bytes, bytes + n);
    return;
  }
  bytes_.push_back(KNL_TEXT_QUOTE);
  for (uint32_t i = 0; i < n; ++i) {
    if (bytes[i] == KNL_TEXT_QUOTE) bytes_.push_back(KNL_TEXT_QUOTE);
    bytes_.push_back(bytes[i]);
  }
  bytes_.push_back(KNL_TEXT_QUOTE);
}

void KNL_DelimitedLine::End() { bytes_.push_back(line_); }

// ---------------------------------------------------------------- tasks: helpers

namespace {

uint32_t MainCacheSize() {
  KNL_Cache* cache = KNL_Cache::GetMainCache();
  return cache ? cache->GetSize() : 0;
}

void DropBlocks(KNL_File* file) {
  if (file && file->GetCache()) file->GetCache()->DropFileBlocks(file);
}

// The hints with which a pass over many records reads the fields' columns:
// a block size of a share of the cache for each and the whole file as one
// window; reset by Clear, also when a failure passes.
class ColumnHints {
 public:
  ~ColumnHints() {
    try {
      Clear();
    } catch (...) {
      // Resetting a hint cannot fail in a way that matters here.
    }
  }
  void Add(KNL_File* file, uint32_t blockSize) {
    if (!file || !file->IsOpen()) return;
    file->SetHintBlockSize(blockSize);
    file->SetCacheHint(0, file->GetLength());
    files_.push_back(file);
  }
  void Clear() {
    for (KNL_File* file : files_) {
      file->SetHintBlockSize(0);
      file->SetCacheHint(0, 0);
    }
    files_.clear();
  }

 private:
  std::vector<KNL_File*> files_;
};

// Progress of a pass measured in bytes or records: one step is 1% of the
// whole; each time the amount done passes the threshold the task's counter
// rises by one and the sink receives it.
class ShareProgress {
 public:
  ShareProgress(KNL_Task* task, double whole) : task_(task), step_(whole * 0.01), threshold_(step_) {}
  void At(double done) {
    if (done <= threshold_) return;
    threshold_ += step_;
    uint16_t percent = static_cast<uint16_t>(task_->GetProgress() + 1);
    task_->SetProgress(percent);
    task_->ReportProgress(percent);
  }

 private:
  KNL_Task* task_;
  double step_;
  double threshold_;
};

}  // namespace

// ---------------------------------------------------------------- KNL_Importer

KNL_Importer::KNL_Importer(KNL_File* file, bool ownsFile, const char* name)
    : KNL_Task(name ? name : "Import"), file_(file), ownsFile_(ownsFile) {
  KNL_Assert(file != nullptr);
  if (!file->IsOpen()) file->Open();
}

KNL_Importer::~KNL_Importer() {
  try {
    DropBlocks(file_);
    if (file_->IsOpen()) file_->Close();
  } catch (...) {
    // A destructor passes nothing on.
  }
  if (ownsFile_) delete file_;
}

void KNL_Importer::AddField(KNL_BaseField* field) {
  fields_.Add(field);
  if (field) ++fieldCount_;
}

// ---------------------------------------------------------------- KNL_TextImporter

KNL_TextImporter::KNL_TextImporter(KNL_File* file, bool ownsFile, char fieldDelimiter, char lineDelimiter,
                                   const char* name)
    : KNL_Importer(file, ownsFile, name),
      field_(fieldDelimiter),
      line_(lineDelimiter),
      quoting_(fieldDelimiter == KNL_TEXT_QUOTING_DELIMITER) {}

KNL_TextImporter::~KNL_TextImporter() = default;

KNL_DelimitedReader& KNL_TextImporter::Reader() {
  if (!reader_) reader_ = std::make_unique<KNL_DelimitedReader>(file_, field_, line_);
  return *reader_;
}

bool KNL_TextImporter::CountColumns() {
  counted_ = true;
  columns_ = 0;
  if (file_->GetLength() == 0) {
    ready_ = 1;
    return false;
  }
  KNL_DelimitedReader& reader = Reader();
  reader.SetPosition(0);
  bool read = reader.ReadRecord();
  if (read && reader.EndedWithLineEnd()) columns_ = static_cast<uint16_t>(std::min<uint32_t>(reader.GetValueCount(), 0xFFFF));
  ready_ = columns_ > 0 ? 1 : 0;
  return ready_ != 0;
}

namespace {

// The types whose text is the hexadecimal form of their bytes.
bool IsBinaryText(uint8_t type) {
  return type == KNL_TYPE_FIXEDBINARY || type == KNL_TYPE_VARBINARY || type == KNL_TYPE_BLOB ||
         type == KNL_TYPE_PICTURE;
}

}  // namespace

void KNL_TextImporter::StoreValue(KNL_BaseField* field, const char* bytes, uint32_t length) {
  uint32_t most = field->GetMaxStringLength();
  const uint8_t type = field->GetType();
  // Binary values travel as their hexadecimal text, three characters a byte.
  if (type == KNL_TYPE_FIXEDBINARY || type == KNL_TYPE_VARBINARY) most = HexDumpLength(most);
  if (length > most) length = most;
  if (length == 0) {
    field->SetNull();
    return;
  }
  if (type == KNL_TYPE_TEXT) {
    if (auto* text = dynamic_cast<BF_BLOB*>(field)) {
      text->WriteData(bytes, length, 0);  // the bytes as they are, NUL bytes included
      return;
    }
  }
  value_.AssignChars(bytes, length);
  field->SetString(value_.c_str());
}

void KNL_TextImporter::ReadRecord() {
  KNL_DelimitedReader& reader = Reader();
  const uint32_t n = std::min(fields_.Count(), reader.GetValueCount());
  for (uint32_t i = 1; i <= n; ++i) {
    if (KNL_BaseField* field = fields_.GetAt(i)) StoreValue(field, reader.GetValue(i), reader.GetValueLength(i));
  }
}

void KNL_TextImporter::Run() {
  imported_ = skipped_ = 0;
  if (!counted_) CountColumns();
  const uint64_t length = file_->GetLength();
  if (!ready_ || columns_ == 0 || length == 0) return;
  KNL_DelimitedReader& reader = Reader();
  reader.SetPosition(0);
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  file_->SetCacheHint(0, length);
  KNL_Table* table = nullptr;
  for (uint32_t i = 1; i <= fields_.Count() && !table; ++i) {
    if (KNL_BaseField* field = fields_.GetAt(i)) table = KNL_TableOf(field->GetTable());
  }
  if (!table) {
    file_->SetCacheHint(0, 0);
    SetState(KNL_TASK_FINISHED);
    return;
  }
  // Each target column may make cache blocks of its share of 0.4 of the cache.
  const uint32_t share =
      std::max<uint32_t>(1024, static_cast<uint32_t>(0.4 * MainCacheSize() / std::max<uint16_t>(fieldCount_, 1)));
  for (KNL_BaseField* field : fields_) {
    if (field && field->GetDataFile()) field->GetDataFile()->SetMaxBlockSize(share);
  }
  // A small import into a table with records keeps every index record by
  // record; a large one drops the indexes but the unique ones.
  KNL_File* recordFile = table->GetRecordFile();
  const double recordBytes = recordFile ? static_cast<double>(recordFile->GetLength()) : 0.0;
  const bool perRecordKeys = table->GetRecordCount() > 0 && static_cast<double>(length) <= 0.1 * recordBytes;
  auto* indexed = dynamic_cast<KNL_IndexedTable*>(table);
  bool uniqueOnly = false;
  if (!perRecordKeys && indexed) uniqueOnly = indexed->DropIndexes();
  auto restore = [&]() {
    if (indexed) indexed->OpenIndexes();
    table->Flush();
    DropBlocks(file_);
    file_->SetCacheHint(0, 0);
  };
  KNL_RunThenFinish(
      [&] {
        ImportRecords(table, perRecordKeys || uniqueOnly || !indexed);
        ReportMainPhaseDone();
      },
      restore);
  for (KNL_BaseField* field : fields_) {
    if (field && field->GetDataFile()) field->GetDataFile()->SetMaxBlockSize(0xFFFFFFFFu);
  }
  ReportCompleted();
  SetState(KNL_TASK_FINISHED);
}

// `withKeys`: the records go through the table's own AddRecord (which keeps
// the indexes still open); otherwise through the plain table's.
void KNL_TextImporter::ImportRecords(KNL_Table* table, bool withKeys) {
  KNL_DelimitedReader& reader = Reader();
  const uint64_t length = file_->GetLength();
  ShareProgress progress(this, static_cast<double>(length));
  while (IsRunning() && reader.ReadRecord()) {
    table->SetBlank();
    ReadRecord();
    uint32_t recID = 0;
    try {
      recID = withKeys ? table->AddRecord(true) : table->KNL_Table::AddRecord(true);
    } catch (const xKNL_Exception& e) {
      if (e.GetCode() != KNL_ERR_UNIQUE) throw;
      ++skipped_;
    }
    if (recID) {
      ++imported_;
      if (added_) added_->Push(recID);
    }
    progress.At(static_cast<double>(reader.GetPosition()));
  }
}

// ---------------------------------------------------------------- KNL_Exporter

KNL_Exporter::KNL_Exporter(KNL_Set* records, bool ownsSet, KNL_File* file, bool ownsFile, const char* name)
    : KNL_Task(name ? name : "Export"), file_(file), ownsFile_(ownsFile), records_(records), ownsSet_(ownsSet) {
  PrepareFile();
}

KNL_Exporter::KNL_Exporter(KNL_I_Table* table, KNL_File* file, bool ownsFile, const char* name)
    : KNL_Task(name ? name : "Export"), file_(file), ownsFile_(ownsFile), table_(table) {
  PrepareFile();
}

void KNL_Exporter::PrepareFile() {
  KNL_Assert(file_ != nullptr);
  if (auto* disk = dynamic_cast<KNL_FileWin*>(file_)) {
    if (disk->IsOpen()) disk->Close();
    disk->Create();
    disk->Open();
  } else {
    if (!file_->IsOpen()) file_->Open();
    file_->SetLength(0);
    if (file_->GetCache()) file_->GetCache()->TrimPastEnd(file_);
  }
  file_->SetPosition(0);
}

KNL_Exporter::~KNL_Exporter() {
  if (ownsSet_) delete records_;
  try {
    DropBlocks(file_);
    if (file_->IsOpen()) file_->Close();
  } catch (...) {
    // A destructor passes nothing on.
  }
  if (ownsFile_) delete file_;
}

void KNL_Exporter::AddField(KNL_BaseField* field) {
  if (field) fields_.Add(field);
}

// ---------------------------------------------------------------- KNL_TextExporter

KNL_TextExporter::KNL_TextExporter(KNL_Set* records, bool ownsSet, KNL_File* file, bool ownsFile,
                                   char fieldDelimiter, char lineDelimiter, const char* name)
    : KNL_Exporter(records, ownsSet, file, ownsFile, name), line_(fieldDelimiter, lineDelimiter) {}

KNL_TextExporter::KNL_TextExporter(KNL_I_Table* table, KNL_File* file, bool ownsFile, char fieldDelimiter,
                                   char lineDelimiter, const char* name)
    : KNL_Exporter(table, file, ownsFile, name), line_(fieldDelimiter, lineDelimiter) {}

void KNL_TextExporter::FormatValue(KNL_BaseField* field) {
  if (!field || field->IsNull()) {
    line_.AddNull();
    return;
  }
  if (field->GetType() == KNL_TYPE_TEXT) {
    if (auto* blob = dynamic_cast<BF_BLOB*>(field)) {
      std::vector<char> bytes(blob->GetDataSize());
      uint32_t n = bytes.empty() ? 0 : blob->ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
      line_.AddValue(bytes.data(), n);
      return;
    }
  }
  std::unique_ptr<KNL_String> text(field->GetString());
  if (!text) {
    line_.AddNull();
    return;
  }
  if (!line_.IsQuoting() && IsBinaryText(field->GetType())) {
    // Unquoted, the line feeds that break a long hexadecimal text would end
    // the line; blanks separate its bytes just as well when it is read back.
    char* data = text->Data();
    std::replace(data, data + text->Length(), '\n', ' ');
  }
  line_.AddValue(text->Data(), text->Length());
}

void KNL_TextExporter::FormatRecord(const KNL_Array<KNL_BaseField*>& fields) {
  line_.Clear();
  for (KNL_BaseField* field : fields) FormatValue(field);
  line_.End();
}

void KNL_TextExporter::WriteLine() {
  file_->Write(line_.Data(), line_.Size());
  ++exported_;
}

void KNL_TextExporter::Run() {
  exported_ = 0;
  SetState(KNL_TASK_RUNNING);
  KNL_TaskGuard guard(this);
  try {
    if (table_) {
      RunOverTable();
    } else {
      RunOverSet();
    }
  } catch (...) {
    // The lines written so far are kept whole: cached lines dropped unwritten
    // would leave zero bytes in the file, whose length already counts them.
    try {
      file_->Flush();
    } catch (...) {
      // The failure of the export is passed on.
    }
    try {
      DropBlocks(file_);
    } catch (...) {
    }
    throw;
  }
  DropBlocks(file_);
  ReportCompleted();
  SetState(KNL_TASK_FINISHED);
}

void KNL_TextExporter::RunOverSet() {
  KNL_BaseField* first = fields_.GetAt(1);
  KNL_Table* table = first ? KNL_TableOf(first->GetTable()) : nullptr;
  if (!records_ || !table || table->GetRecordCount() == 0) {
    SetState(KNL_TASK_FINISHED);  // nothing is written, nothing reported
    return;
  }
  const uint32_t n = records_->Count();
  ColumnHints hints;
  hints.Add(table->GetRecordFile(), 0);
  uint32_t cache = MainCacheSize();
  uint32_t block = static_cast<uint32_t>(0.3 * cache / fields_.Count());
  if (block > cache) block = cache / 10;
  for (KNL_BaseField* field : fields_) hints.Add(field->GetDataFile(), block);
  ShareProgress progress(this, n);
  std::unique_ptr<KNL_SetIterator> it(records_->NewIterator());
  uint32_t done = 0;
  for (bool more = it->First(); more && done < n && IsRunning(); more = it->Next()) {
    uint32_t recID = it->GetValue();
    for (KNL_BaseField* field : fields_) {
      try {
        field->ReadRecord(recID, nullptr);
      } catch (const xKNL_Exception&) {
        field->SetNull();  // a value that cannot be read is written as NULL
      }
    }
    progress.At(done);
    FormatRecord(fields_);
    WriteLine();
    ++done;
  }
  hints.Clear();
  ReportMainPhaseDone();
  // A stopped export keeps the lines written before the stop.
  file_->Flush();
}

void KNL_TextExporter::RunOverTable() {
  const uint32_t n = table_->GetRecordCount();
  KNL_Array<KNL_BaseField*> columns(10, false);
  for (uint32_t i = 1; i <= table_->GetFieldCount(); ++i) columns.Add(table_->GetField(i));
  ColumnHints hints;
  uint32_t block = static_cast<uint32_t>(0.3 * MainCacheSize() / std::max<uint32_t>(columns.Count(), 1));
  for (KNL_BaseField* field : columns) {
    if (field) hints.Add(field->GetDataFile(), block);
  }
  ShareProgress progress(this, n);
  uint32_t done = 0;
  for (bool more = n > 0 && table_->FirstRecord(); more && done < n && IsRunning(); more = table_->NextRecord()) {
    progress.At(done);
    FormatRecord(columns);
    WriteLine();
    ++done;
  }
  hints.Clear();
  ReportMainPhaseDone();
  file_->Flush();
}
