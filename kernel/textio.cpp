#include "kernel/textio.h"

#include <algorithm>

#include "kernel/errors.h"
#include "kernel/file.h"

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
