/*
 * Maps error codes to messages and raises them as exceptions. An exception carries a code and, if
 * given, a private copy of a text; when asked for its message it prefers that text and otherwise
 * searches the table. Three throwing functions choose what goes out: ThrowKernelError the plain
 * class, ThrowError the class matching the code, and ThrowSystemError the platform layer's last
 * failure with its text.
 */
#include "kernel/base/errors.h"

#include <cstring>

#include "kernel/base/strings.h"
#include "platform/platform.h"

namespace {

struct ErrorRow {
  int32_t code;
  const char* message;
};

// The error table, searched in this order.
constexpr ErrorRow kErrorTable[] = {
    {0, "No error"},
    {300, "Internal error"},
    {301, "DataFile error"},
    {302, "Table error"},
    {303, "Field error"},
    {304, "Index error"},
    {305, "Parser error"},
    {306, "Cache not exists"},
    {307, "Assertion fail"},
    {308, "Assertion NULL"},
    {309, "Cache is small for this database"},
    {310, "Wrong parameter type"},
    {311, "Not enough RAM"},
    {320, "Can not open a new version"},
    {321, "Can not read domain"},
    {322, "File not found"},
    {323, "BaseObject not found"},
    {324, "Field not found"},
    {325, "Wrong password"},
    {326, "Wrong encryption key"},
    {327, "Database is not opened"},
    {328, "Wrong structure encryption key"},
    {340, "Field not indexed"},
    {341, "Field is constant"},
    {342, "Field is method"},
    {343, "Field is composed"},
    {344, "Field is unique"},
    {345, "Index not sorted"},
    {346, "Field name not unique"},
    {347, "Field is not method"},
    {348, "Error of inventory page of VarChar field"},
    {349, "Cannot create a field"},
    {350, "Language not found"},
    {351, "VarChar field corrupted"},
    {360, "Table is empty"},
    {361, "Table is corrupted"},
    {362, "Record not found"},
    {363, "Cannot Set Record Lock"},
    {370, "Index corrupted"},
    {371, "Cannot to build index"},
    {372, "Error of inventory page of Index"},
    {380, "Need a value"},
    {381, "Need left bound"},
    {382, "Need right bound"},
    {390, "Wrong dbRef"},
    {391, "Wrong boRef"},
    {392, "Wrong fldRef"},
    {393, "Wrong CursorRef"},
    {394, "WrongDbInfoRef"},
    {395, "WrongClientInfoRef"},
    {500, "ENT internal error"},
    {501, "BaseObject error"},
    {502, "Relation error"},
    {503, "Database error"},
    {510, "Wrong database name"},
    {520, "Wrong base number"},
    {521, "Wrong child type"},
    {522, "Object is not empty"},
    {523, "Corrupted chain"},
    {524, "Expected BaseObject not found"},
    {525, "Expected field fot found"},
    {550, "Can not relate"},
    {551, "Relation is not empty"},
    {600, "Expected key word SELECT"},
    {601, "Expected key word FROM"},
    {602, "Table Not Found"},
    {603, "Field Not Found"},
    {604, "Syntax error"},
    {605, "Can't be updated"},
    {606, "Expected key word NULL"},
    {607, "Expected '('"},
    {608, "Expected ')'"},
    {609, "Expected expression"},
    {610, "Wrong field type"},
    {611, "Not string field"},
    {612, "Expected value"},
    {613, "Wrong link"},
    {614, "Ambiguous link"},
    {615, "Missing link"},
    {616, "Wrong expression"},
    {617, "Mixed agregate and normal functions"},
    {618, "Expected ','"},
    {619, "Not enough parameters"},
    {620, "Expected key word TABLE"},
    {621, "Expected key word WHERE"},
    {622, "Expected key word INTO"},
    {623, "Expected key word VALUES"},
    {624, "Expected key word SET"},
    {625, "Expected '='"},
    {626, "Expected '.'"},
    {627, "Invalid field length"},
    {628, "Invalid field value"},
    {629, "Missing field values"},
    {630, "Expected string constant"},
    {640, "ORDER BY field must be from table that has at least one SELECTed field."},
};

// Stops the build when a row is added or lost by accident; a deliberate change to the table must
// change this number too.
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == 95, "the error table has 95 rows");

// The caller owns the result and frees it with delete[]. Null stays null, which the exception
// class uses to mean "no text of its own".
char* Duplicate(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

const char* KNL_ErrorMessage(int32_t code) {
  // Codes without a row, such as 38 or -39, run through to the empty text, so the result is never
  // null. It is static storage and must not be freed.
  for (const ErrorRow& row : kErrorTable) {
    if (row.code == code) return row.message;
  }
  return "";
}

xKNL_Exception::xKNL_Exception(int32_t code) : code_(code) {}

// The text is copied, so the caller's buffer may go away while the exception travels up the stack.
xKNL_Exception::xKNL_Exception(int32_t code, const char* text)
    : code_(code), text_(Duplicate(text)), ownsText_(text != nullptr) {}

// A deep copy, because each object deletes its own text and exceptions may be copied when thrown
// or caught by value. Without a text the member defaults, null and false, stand.
xKNL_Exception::xKNL_Exception(const xKNL_Exception& other) : code_(other.code_) {
  if (other.text_) {
    text_ = Duplicate(other.text_);
    ownsText_ = true;
  }
}

xKNL_Exception& xKNL_Exception::operator=(const xKNL_Exception& other) {
  if (this == &other) return *this;
  // The copy is made before the old text is freed: if the allocation throws, this object is still
  // unchanged.
  char* copy = Duplicate(other.text_);
  if (ownsText_) delete[] text_;
  code_ = other.code_;
  text_ = copy;
  ownsText_ = copy != nullptr;
  return *this;
}

xKNL_Exception::~xKNL_Exception() {
  if (ownsText_) delete[] text_;
}

void xKNL_Exception::GetErrorText(KNL_String* out) const {
  if (!out) return;
  *out = text_ ? text_ : KNL_ErrorMessage(code_);
}

// Handlers for derived classes do not see what is thrown here: 370 from this function is not an
// xKNL_SXCorrupted, whereas from ThrowError it is.
void ThrowKernelError(int32_t code) { throw xKNL_Exception(code); }

void ThrowSystemError() {
  uint32_t code = plat::GetLastError();
  const char* text = plat::GetLastErrorText();
  // A recorded code of 0 would read as "No error", so 300 takes its place.
  int32_t c = code ? static_cast<int32_t>(code) : static_cast<int32_t>(KNL_ERR_INTERNAL);
  // An empty text is passed over, so GetErrorText looks the code up instead. The class is plain in
  // both cases, even if a system number happens to equal a table code such as 301.
  if (text && *text) throw xKNL_Exception(c, text);
  throw xKNL_Exception(c);
}

void ThrowError(int32_t code) {
  // The class decides which handlers match: 372 goes out as xKNL_InvPage and is also caught as
  // xKNL_SXCorrupted or xKNL_IndexError. Codes not listed go out plain, so a handler for
  // xKNL_IndexError gets 370 to 372 from here but not 304. A new exception class needs a case here
  // before this function will throw it.
  switch (code) {
    case 301: throw xKNL_DataFileError(code);
    case 320: throw xKNL_CantOpenNewVersion(code);
    case 321: throw xKNL_CantReadDomain(code);
    case 327: throw xKNL_DatabaseIsNotOpened(code);
    case 328: throw xKNL_WrongStructureEncryptionKey(code);
    case 363: throw xKNL_CannotSetLock(code);
    case 303: throw xKNL_FieldError(code);
    case 341: throw xKNL_FieldIsConstant(code);
    case 344: throw xKNL_FieldIsUnique(code);
    case 348: throw xKNL_InvPageVarChar(code);
    case 351: throw xKNL_CorruptedVarChar(code);
    case 370: throw xKNL_SXCorrupted(code);
    case 372: throw xKNL_InvPage(code);
    case 371: throw xKNL_FailToBuild(code);
    case 380: throw xKNL_NeedValue(code);
    case 381: throw xKNL_NeedLeftBound(code);
    case 382: throw xKNL_NeedRightBound(code);
    case 501: throw xENT_BaseObjectError(code);
    case 521: throw xENT_WrongChildType(code);
    case 523: throw xENT_CorruptedChain(code);
    case 524: throw xENT_ExpectedBONotFound(code);
    case 525: throw xENT_ExpectedFieldNotFound(code);
    case 551: throw xENT_RelationIsNotEmpty(code);
    // 326 is thrown both plain and as xKNL_WrongEncryptionKey; callers that
    // need the class throw it themselves.
    default: throw xKNL_Exception(code);
  }
}
