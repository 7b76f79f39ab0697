// KNL_String, the heap text of every layer, and the engine's text helpers:
// case-insensitive comparison, escaping of SQL literals, the statement lexer's
// identifier and literal readers, Pascal strings and path helpers.
#pragma once

#include <cstdint>

// Heap text with a capacity and a length. When the buffer exists,
// data[length] is NUL and length < capacity. Text is 8-bit (cp1252).
class KNL_String {
 public:
  KNL_String() = default;
  KNL_String(const KNL_String& other);
  KNL_String(KNL_String&& other) noexcept;
  // A buffer of n + 1 zero bytes and length 0.
  explicit KNL_String(uint32_t capacity);
  // n copies of the byte.
  KNL_String(uint32_t n, char fill);
  // A null text gives an empty string with a one-byte buffer.
  KNL_String(const char* text);  // NOLINT(google-explicit-constructor)
  // The first min(n, strlen(text)) bytes; never reads past n bytes.
  KNL_String(const char* text, uint32_t n);
  virtual ~KNL_String();

  KNL_String& operator=(const KNL_String& other);
  KNL_String& operator=(KNL_String&& other) noexcept;
  KNL_String& operator=(const char* text);

  // Forgets the buffer without freeing it (for a caller that took it over).
  void Clear();
  // Gives up the buffer to the caller (free with delete[]); the string is empty.
  char* Detach();

  // A null source changes nothing; the buffer is kept when 0 < n < capacity,
  // otherwise replaced by one of n + 1 bytes.
  void AssignChars(const char* bytes, uint32_t n);
  void Append(const char* bytes, uint32_t n);
  void AppendCString(const char* text);
  void AppendChar(char c) { Append(&c, 1); }
  void Insert(const char* text, uint32_t position);
  void Delete(uint32_t position, uint32_t n);
  void Truncate(uint32_t position);
  // 0-based position of the first occurrence at or after `from`, or -1.
  int32_t Find(const char* text, uint32_t from = 0) const;
  // Copies up to n bytes from the position into `out`, whose new buffer has
  // room for n + extra bytes and the terminator. The range is cut to the text.
  void SubString(KNL_String* out, uint32_t n, uint32_t position, uint32_t extra = 0) const;
  KNL_String Left(uint32_t n) const;
  KNL_String Right(uint32_t n) const;
  static KNL_String Concat(const char* a, uint32_t n1, const char* b, uint32_t n2);

  void ToUpper();
  void ToLower();

  void AppendLong(int32_t value);
  void AppendULong(uint32_t value);
  void AppendU64(uint64_t value);
  void AssignLong(int32_t value);
  void AssignULong(uint32_t value);
  void AssignI64(int64_t value);
  void AssignU64(uint64_t value);
  void AssignDouble(double value);  // "%g"

  // "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;".
  void XmlEscape();
  // Folds UTF-8 to 8-bit: a byte below 192 is copied; a byte of 192 or more
  // is combined with the next as (next & 0x7F) | (byte << 6), kept to 8 bits.
  // n = 0 takes strlen; a null text converts the string's own text.
  void AssignUTF8(const char* text, uint32_t n = 0);

  // Case-insensitive comparison of the whole texts: <0, 0 or >0.
  int Compare(const char* text) const;

  const char* c_str() const { return data_ ? data_ : ""; }
  char* Data() { return data_; }
  const char* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  // Sets the length after the buffer was filled directly (cut to the capacity).
  void SetLength(uint32_t n);
  // Makes sure the buffer holds at least n bytes of text and the terminator.
  void Reserve(uint32_t n);
  bool operator==(const KNL_String& other) const;
  bool operator!=(const KNL_String& other) const { return !(*this == other); }

 private:
  void Replace(uint32_t capacity);  // new zeroed buffer with the text copied in

  char* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
};

// Case-insensitive comparison of at most n bytes (null counts as empty), by the
// engine's cp1252 upper case, as unsigned bytes: -1, 0 or 1.
int CompareNoCase(const char* a, const char* b, uint32_t n = 0xFFFFFFFFu);
char* StringToUpper(char* text);
char* StringToLower(char* text);

// A new heap text (free with delete[]) that reads back as `text` through
// ReadQuotedLiteral: a backslash before each quote and each backslash. With
// `forRegex` the text is meant for a LIKE or REGEX pattern: every regular-
// expression metacharacter \ ^ $ . | ? * + ( ) [ ] { } is escaped for the
// pattern as well, so that the pattern matches the text literally. Null
// gives null.
char* EscapeString(const char* text, bool forRegex);

// The characters that end a name of ReadIdentifier (". \t\r\n,()=><*/-+%;:@#^&{}|"),
// and the end of a text (0).
struct KNL_NameSeparators {
  constexpr KNL_NameSeparators() {
    for (const char* c = ". \t\r\n,()=><*/-+%;:@#^&{}|"; *c; ++c) is[static_cast<unsigned char>(*c)] = true;
    is[0] = true;
  }
  bool is[256] = {};
};
inline constexpr KNL_NameSeparators kKNL_NameSeparators;
inline bool IsNameSeparator(char c) { return kKNL_NameSeparators.is[static_cast<unsigned char>(c)]; }

// Skips white space and reads a name: "[...]" without the brackets, or the
// characters up to one of the separators. The cursor is left after the name.
KNL_String ReadIdentifier(const char*& cursor, const char* end);
// The same without a copy: the name's bytes where they stand in the text.
struct KNL_NameSpan {
  const char* begin;
  uint32_t length;
};
KNL_NameSpan ScanIdentifier(const char*& cursor, const char* end);
// The cursor stands on an opening quote. Reads up to the next quote that is
// not escaped, or to the end; "\\" gives one backslash and "\'" one quote,
// other backslashes are kept with the character after them. Returns a new
// string (caller deletes); the cursor is left after the closing quote.
KNL_String* ReadQuotedLiteral(const char*& cursor, const char* end);

// Writes at most min(max, 255) bytes after a leading length byte.
void ToPascalString(const char* text, uint8_t* out, uint32_t max);
// The part after the last '/' or '\', or the whole path.
const char* FileNameOfPath(const char* path);
// The folder part of `path` (up to and including its last separator) followed
// by `name`; a path without a separator after its first character gives `name`.
void ReplaceFileName(const char* path, KNL_String* out, const char* name);
