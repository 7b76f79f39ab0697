/*
 * Implements a text class that owns its heap buffer, and the free functions that scan, escape and
 * compare text. A string is a buffer, a capacity that counts the NUL, and a length kept below that
 * capacity; a null buffer goes with zero for both. Methods that need more room allocate a new
 * block, copy into it and only then free the old one, so a source inside the string's own text
 * stays readable. Text is single-byte cp1252, so lengths count bytes. The scanners advance the
 * caller's cursor, so that calls can follow one another.
 */
#include "kernel/base/strings.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kernel/base/cp1252.h"

namespace {

// Looks at no more than n bytes, so the text needs no NUL when it fills them.
uint32_t BoundedLength(const char* text, uint32_t n) {
  if (!text) return 0;
  const void* nul = std::memchr(text, 0, n);
  return nul ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : n;
}

// The capacity includes the NUL. Because the block is zeroed, callers that copy fewer bytes than
// that get a terminated text without writing the NUL themselves.
char* NewBuffer(uint32_t capacity) {
  char* p = new char[capacity];
  std::memset(p, 0, capacity);
  return p;
}

}  // namespace

// ---------------------------------------------------------------- KNL_String

KNL_String::KNL_String(const KNL_String& other) {
  // The copy is sized to the text, so spare capacity is not carried over, and a string without a
  // buffer gives another without one.
  if (other.data_) {
    capacity_ = other.length_ + 1;
    data_ = NewBuffer(capacity_);
    std::memcpy(data_, other.data_, other.length_);
    length_ = other.length_;
  }
}

KNL_String::KNL_String(KNL_String&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

// The length stays 0 although the room is there. HexDump uses this: it writes through Data() and
// then calls SetLength.
KNL_String::KNL_String(uint32_t capacity) : data_(NewBuffer(capacity + 1)), capacity_(capacity + 1) {}

KNL_String::KNL_String(uint32_t n, char fill) : data_(NewBuffer(n + 1)), capacity_(n + 1), length_(n) {
  std::memset(data_, fill, n);
}

KNL_String::KNL_String(const char* text) {
  uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
  capacity_ = n + 1;
  data_ = NewBuffer(capacity_);
  if (n) std::memcpy(data_, text, n);
  length_ = n;
}

// Stops at a NUL even when n goes further, unlike AssignChars, which copies NUL bytes as part of
// the text.
KNL_String::KNL_String(const char* text, uint32_t n) {
  uint32_t len = BoundedLength(text, n);
  capacity_ = len + 1;
  data_ = NewBuffer(capacity_);
  if (len) std::memcpy(data_, text, len);
  length_ = len;
}

KNL_String::~KNL_String() { delete[] data_; }

KNL_String& KNL_String::operator=(const KNL_String& other) {
  if (this != &other) {
    if (other.data_) {
      AssignChars(other.data_, other.length_);
    } else {
      // A source without a buffer leaves this string without one too, whereas assigning a null
      // char pointer gives an allocated empty text.
      delete[] data_;
      data_ = nullptr;
      capacity_ = length_ = 0;
    }
  }
  return *this;
}

KNL_String& KNL_String::operator=(KNL_String&& other) noexcept {
  if (this != &other) {
    delete[] data_;
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

KNL_String& KNL_String::operator=(const char* text) {
  if (!text) text = "";
  // Tested against the capacity and not the length, since the pointer may lie anywhere in the
  // buffer.
  if (data_ && text >= data_ && text < data_ + capacity_) {
    // Assigning a part of this string's own text.
    KNL_String copy(text);
    return *this = std::move(copy);
  }
  AssignChars(text, static_cast<uint32_t>(std::strlen(text)));
  return *this;
}

// Lets go of the buffer without freeing it. Detach depends on this, as its caller takes over the
// block and releases it with delete[].
void KNL_String::Clear() {
  data_ = nullptr;
  capacity_ = length_ = 0;
}

char* KNL_String::Detach() {
  char* p = data_;
  Clear();
  return p;
}

// The capacity includes the NUL and must be at least 1, or capacity - 1 would wrap around. Text
// that no longer fits is cut: 8 characters into capacity 5 leave 4.
void KNL_String::Replace(uint32_t capacity) {
  char* p = NewBuffer(capacity);
  uint32_t keep = length_ < capacity ? length_ : capacity - 1;
  if (data_ && keep) std::memcpy(p, data_, keep);
  delete[] data_;
  data_ = p;
  capacity_ = capacity;
  length_ = keep;
}

void KNL_String::AssignChars(const char* bytes, uint32_t n) {
  if (!bytes) return;
  // The buffer is reused when text and NUL fit: capacity 10 takes up to 9 characters. An empty
  // text always gets a fresh one-byte block, so earlier reserved room is lost.
  if (data_ && n > 0 && n < capacity_) {
    std::memmove(data_, bytes, n);
  } else {
    char* p = NewBuffer(n + 1);
    if (n) std::memcpy(p, bytes, n);
    delete[] data_;
    data_ = p;
    capacity_ = n + 1;
  }
  length_ = n;
  data_[length_] = 0;
}

// Counts characters without the NUL, and only ever grows the buffer.
void KNL_String::Reserve(uint32_t n) {
  if (!data_ || n + 1 > capacity_) Replace(n + 1);
}

void KNL_String::SetLength(uint32_t n) {
  if (!data_) Reserve(0);
  // Does not allocate for a larger n but clamps it to the room there is, so Reserve has to come
  // first.
  length_ = n < capacity_ ? n : capacity_ - 1;
  data_[length_] = 0;
}

void KNL_String::Append(const char* bytes, uint32_t n) {
  if (!bytes || n == 0) {
    // Even an empty append leaves a real buffer holding "".
    if (!data_) Reserve(0);
    return;
  }
  // Growth is to the exact size, so a loop of small appends copies the text each time unless
  // enough was reserved beforehand.
  if (!data_ || length_ + n + 1 > capacity_) {
    // The source may lie inside this string's own buffer.
    char* p = NewBuffer(length_ + n + 1);
    if (data_) std::memcpy(p, data_, length_);
    std::memcpy(p + length_, bytes, n);
    delete[] data_;
    data_ = p;
    capacity_ = length_ + n + 1;
  } else {
    std::memmove(data_ + length_, bytes, n);
  }
  length_ += n;
  data_[length_] = 0;
}

void KNL_String::AppendCString(const char* text) {
  if (text) Append(text, static_cast<uint32_t>(std::strlen(text)));
}

void KNL_String::Insert(const char* text, uint32_t position) {
  if (!text || !*text) return;
  KNL_String src(text);  // the source may be part of this string
  uint32_t n = src.length_;
  if (position > length_) position = length_;
  if (!data_ || length_ + n + 1 > capacity_) Replace(length_ + n + 1);
  // Moves the tail before the gap is filled: inserting "cd" at 2 into "abef" shifts "ef" to 4. The
  // tail is moved without its NUL, which is written again below.
  std::memmove(data_ + position + n, data_ + position, length_ - position);
  std::memcpy(data_ + position, src.data_, n);
  length_ += n;
  data_[length_] = 0;
}

void KNL_String::Delete(uint32_t position, uint32_t n) {
  if (n == 0 || position >= length_) return;
  // Comparing with the remaining length avoids computing position + n, which could overflow.
  // Delete(2, 10) on "abcdef" removes 4 characters and leaves "ab".
  if (n > length_ - position) n = length_ - position;
  std::memmove(data_ + position, data_ + position + n, length_ - position - n);
  length_ -= n;
  data_[length_] = 0;
}

void KNL_String::Truncate(uint32_t position) {
  if (position < length_) {
    length_ = position;
    data_[length_] = 0;
  }
}

int32_t KNL_String::Find(const char* text, uint32_t from) const {
  if (!text || !data_) return -1;
  if (from > length_) from = length_;
  size_t n = std::strlen(text);
  // An empty text passes this test and matches at once, so the result is then the clamped start
  // position.
  if (n > length_ - from) return -1;
  for (uint32_t i = from; i + n <= length_; ++i) {
    if (std::memcmp(data_ + i, text, n) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

void KNL_String::SubString(KNL_String* out, uint32_t n, uint32_t position, uint32_t extra) const {
  if (!out) return;
  if (position > length_) position = length_;
  if (n > length_ - position) n = length_ - position;
  // The new block is filled before the old one of out is freed, so out may be this same string.
  // The extra characters are only spare room and do not count in the length.
  char* p = NewBuffer(n + extra + 1);
  if (n) std::memcpy(p, data_ + position, n);
  delete[] out->data_;
  out->data_ = p;
  out->capacity_ = n + extra + 1;
  out->length_ = n;
}

KNL_String KNL_String::Left(uint32_t n) const {
  KNL_String r;
  SubString(&r, n, 0);
  return r;
}

KNL_String KNL_String::Right(uint32_t n) const {
  // Clamped first, so that length_ - n below cannot wrap around.
  if (n > length_) n = length_;
  KNL_String r;
  SubString(&r, n, length_ - n);
  return r;
}

// A null part counts as empty. Its count is set to 0 so that the second part starts right after
// what was really copied.
KNL_String KNL_String::Concat(const char* a, uint32_t n1, const char* b, uint32_t n2) {
  KNL_String r(n1 + n2);
  if (a && n1) std::memcpy(r.data_, a, n1);
  else n1 = 0;
  if (b && n2) std::memcpy(r.data_ + n1, b, n2);
  else n2 = 0;
  r.length_ = n1 + n2;
  r.data_[r.length_] = 0;
  return r;
}

void KNL_String::ToUpper() {
  for (uint32_t i = 0; i < length_; ++i) data_[i] = static_cast<char>(cp1252::ToUpper(static_cast<uint8_t>(data_[i])));
}

void KNL_String::ToLower() {
  for (uint32_t i = 0; i < length_; ++i) data_[i] = static_cast<char>(cp1252::ToLower(static_cast<uint8_t>(data_[i])));
}

void KNL_String::AppendLong(int32_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRId32, value);
  AppendCString(buf);
}

void KNL_String::AppendULong(uint32_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu32, value);
  AppendCString(buf);
}

void KNL_String::AppendU64(uint64_t value) {
  // The longest 64-bit number has 20 characters, sign included, so 24 is enough for these
  // conversions.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, value);
  AppendCString(buf);
}

void KNL_String::AssignLong(int32_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRId32, value);
  *this = buf;
}

void KNL_String::AssignULong(uint32_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu32, value);
  *this = buf;
}

void KNL_String::AssignI64(int64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRId64, value);
  *this = buf;
}

void KNL_String::AssignU64(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, value);
  *this = buf;
}

void KNL_String::AssignDouble(double value) {
  // The "%g" form, always with a decimal point whatever the host's locale.
  char buf[64];
  // Six significant digits are kept, so 1234567 becomes "1.23457e+06". The limit passed is one
  // short of the buffer to leave a place for the NUL.
  const auto end = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::general, 6).ptr;
  *end = '\0';
  *this = buf;
}

void KNL_String::XmlEscape() {
  if (!data_) return;
  KNL_String out;
  out.Reserve(length_);
  // Reads the old text and writes a new one, so the "&" of an inserted entity is not escaped
  // again: "a<b" becomes "a&lt;b".
  for (uint32_t i = 0; i < length_; ++i) {
    switch (data_[i]) {
      case '&': out.AppendCString("&amp;"); break;
      case '<': out.AppendCString("&lt;"); break;
      case '>': out.AppendCString("&gt;"); break;
      default: out.AppendChar(data_[i]); break;
    }
  }
  *this = std::move(out);
}

void KNL_String::AssignUTF8(const char* text, uint32_t n) {
  KNL_String source;
  if (!text) {
    // A null text means converting this string's present content; n is ignored then. With a text
    // given, n = 0 means up to its NUL.
    source = *this;
    text = source.c_str();
    n = source.length_;
  } else if (n == 0) {
    n = static_cast<uint32_t>(std::strlen(text));
  }
  KNL_String out;
  out.Reserve(n);
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = s[i];
    if (c < 192 || i + 1 >= n) {
      out.AppendChar(static_cast<char>(c));
    } else {
      uint8_t next = s[++i];
      // Joins the low two bits of the lead byte with the low six of the next: C3 A9 gives C0 | 29
      // = E9. A lead byte standing last has no partner and was copied as it is above.
      out.AppendChar(static_cast<char>(((next & 0x7F) | (c << 6)) & 0xFF));
    }
  }
  *this = std::move(out);
}

// Ignores case, while operator== compares exact bytes: "Abc" and "ABC" give 0 here but are not
// equal there.
int KNL_String::Compare(const char* text) const { return CompareNoCase(c_str(), text); }

bool KNL_String::operator==(const KNL_String& other) const {
  // The length test comes first so that memcmp is not given a null buffer; a string without a
  // buffer equals an empty one.
  return length_ == other.length_ && (length_ == 0 || std::memcmp(data_, other.data_, length_) == 0);
}

// ---------------------------------------------------------------- free functions

int CompareNoCase(const char* a, const char* b, uint32_t n) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a ? a : "");
  const auto* pb = reinterpret_cast<const uint8_t*>(b ? b : "");
  const uint8_t* upper = cp1252::UpperTable();
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t ca = upper[pa[i]];
    uint8_t cb = upper[pb[i]];
    // When one text ends first its NUL differs from the other's character, so the loop stops there
    // and does not read on: "ab" against "ABC" gives -1.
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

char* StringToUpper(char* text) {
  if (text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(cp1252::ToUpper(static_cast<uint8_t>(*p)));
  }
  return text;
}

char* StringToLower(char* text) {
  if (text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(cp1252::ToLower(static_cast<uint8_t>(*p)));
  }
  return text;
}

// The result is a new array that the caller frees with delete[]. A null text gives null, while an
// empty one gives an allocated "", because Reserve makes the buffer before Detach hands it over.
char* EscapeString(const char* text, bool forRegex) {
  if (!text) return nullptr;
  KNL_String out;
  out.Reserve(static_cast<uint32_t>(std::strlen(text)) * 2);
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '\'') {
      out.AppendCString("\\'");
    } else if (c == '\\') {
      // The literal reader gives "\" for "\\"; a pattern needs "\\" to match
      // one backslash, so that takes four.
      out.AppendCString(forRegex ? "\\\\\\\\" : "\\\\");
    } else if (forRegex && std::strchr("^$.|?*+()[]{}", c)) {
      // The literal reader keeps a backslash before these characters.
      out.AppendChar('\\');
      out.AppendChar(c);
    } else {
      out.AppendChar(c);
    }
  }
  return out.Detach();
}

// The span points into the scanned text and copies nothing. "[my field] x" gives "my field" with
// the cursor after the bracket; an unclosed bracket runs to the end.
KNL_NameSpan ScanIdentifier(const char*& cursor, const char* end) {
  while (cursor < end && (*cursor == ' ' || *cursor == '\t' || *cursor == '\r' || *cursor == '\n')) ++cursor;
  if (cursor < end && *cursor == '[') {
    const char* start = ++cursor;
    while (cursor < end && *cursor != ']') ++cursor;
    const KNL_NameSpan name{start, static_cast<uint32_t>(cursor - start)};
    if (cursor < end) ++cursor;  // the closing bracket
    return name;
  }
  const char* start = cursor;
  while (cursor < end && !IsNameSeparator(*cursor)) ++cursor;
  // The separator is not consumed. If one stands first, the length is 0 and the cursor stays on
  // it, so a caller that loops has to step over it.
  return {start, static_cast<uint32_t>(cursor - start)};
}

KNL_String ReadIdentifier(const char*& cursor, const char* end) {
  const KNL_NameSpan span = ScanIdentifier(cursor, end);
  KNL_String name;
  name.AssignChars(span.begin, span.length);
  return name;
}

// Undoes the non-regex form of EscapeString. The opening quote is optional, and the caller owns
// the returned string.
KNL_String* ReadQuotedLiteral(const char*& cursor, const char* end) {
  auto* out = new KNL_String("");
  if (cursor < end && *cursor == '\'') ++cursor;
  while (cursor < end) {
    char c = *cursor;
    if (c == '\'') {
      ++cursor;  // the closing quote
      return out;
    }
    if (c == '\\' && cursor + 1 < end) {
      char next = cursor[1];
      if (next == '\'' || next == '\\') {
        out->AppendChar(next);
      } else {
        // Other escapes keep their backslash, so \n stays two characters and a pattern keeps its
        // \. intact.
        out->AppendChar(c);
        out->AppendChar(next);
      }
      cursor += 2;
      continue;
    }
    out->AppendChar(c);
    ++cursor;
  }
  return out;  // unterminated: the literal runs to the end
}

// Writes a length byte and the characters, without a NUL. The target needs min(max, 255) + 1
// bytes, and a null text leaves it untouched.
void ToPascalString(const char* text, uint8_t* out, uint32_t max) {
  if (!text || !out) return;
  uint32_t limit = max < 255 ? max : 255;
  uint32_t n = BoundedLength(text, limit);
  out[0] = static_cast<uint8_t>(n);
  std::memcpy(out + 1, text, n);
}

// Returns a pointer into path, not a copy. Both slashes separate, and a path that ends in one
// gives an empty name.
const char* FileNameOfPath(const char* path) {
  if (!path) return path;
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

void ReplaceFileName(const char* path, KNL_String* out, const char* name) {
  if (!out) return;
  const char* cut = nullptr;
  if (path && *path) {
    for (const char* p = path + 1; *p; ++p) {
      if (*p == '/' || *p == '\\') cut = p;
    }
  }
  if (!cut) {
    *out = name ? name : "";
    return;
  }
  // Built apart from out, so path and name may point into its text. The separator is kept:
  // "dir/a.txt" with "b.txt" gives "dir/b.txt", and a null name leaves "dir/".
  KNL_String r;
  r.AssignChars(path, static_cast<uint32_t>(cut - path + 1));
  r.AppendCString(name);
  *out = std::move(r);
}
