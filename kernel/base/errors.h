// Engine exceptions and the one error table of the engine.
//
// Every failure inside the engine is an exception of the xKNL_Exception family
// thrown by value. The code is, as a rule, a row of the error table; it may also
// be an operating-system error number, a zlib result, 38 (a BLOB chain ended
// early) or -39 (a short read), which have no text.
#pragma once

#include <cstdint>

class KNL_String;

// Codes of the error table (300s kernel, 500s object layer, 600s SQL) and the
// engine's own codes that have no text.
enum KNL_ErrorCode : int32_t {
  KNL_ERR_NONE = 0,
  KNL_ERR_CHAIN_ENDED = 38,   // a BLOB chain ended before its length
  KNL_ERR_SHORT_READ = -39,   // a read returned fewer bytes than asked
  KNL_ERR_INTERNAL = 300,
  KNL_ERR_DATAFILE = 301,
  KNL_ERR_TABLE = 302,
  KNL_ERR_FIELD = 303,
  KNL_ERR_INDEX = 304,
  KNL_ERR_PARSER = 305,
  KNL_ERR_NO_CACHE = 306,
  KNL_ERR_ASSERT = 307,
  KNL_ERR_ASSERT_NULL = 308,
  KNL_ERR_CACHE_SMALL = 309,
  KNL_ERR_WRONG_PARAMETER = 310,
  KNL_ERR_NO_RAM = 311,
  KNL_ERR_NEW_VERSION = 320,
  KNL_ERR_READ_DOMAIN = 321,
  KNL_ERR_FILE_NOT_FOUND = 322,
  KNL_ERR_BO_NOT_FOUND = 323,
  KNL_ERR_FIELD_NOT_FOUND = 324,
  KNL_ERR_WRONG_PASSWORD = 325,
  KNL_ERR_WRONG_KEY = 326,
  KNL_ERR_DB_NOT_OPENED = 327,
  KNL_ERR_WRONG_STRUCTURE_KEY = 328,
  KNL_ERR_NOT_INDEXED = 340,
  KNL_ERR_CONSTANT = 341,
  KNL_ERR_METHOD = 342,
  KNL_ERR_COMPOSED = 343,
  KNL_ERR_UNIQUE = 344,
  KNL_ERR_NOT_SORTED = 345,
  KNL_ERR_NAME_NOT_UNIQUE = 346,
  KNL_ERR_NOT_METHOD = 347,
  KNL_ERR_VARCHAR_INVENTORY = 348,
  KNL_ERR_CANNOT_CREATE_FIELD = 349,
  KNL_ERR_LANGUAGE = 350,
  KNL_ERR_VARCHAR_CORRUPTED = 351,
  KNL_ERR_TABLE_EMPTY = 360,
  KNL_ERR_TABLE_CORRUPTED = 361,
  KNL_ERR_RECORD_NOT_FOUND = 362,
  KNL_ERR_CANNOT_LOCK = 363,
  KNL_ERR_INDEX_CORRUPTED = 370,
  KNL_ERR_BUILD_INDEX = 371,
  KNL_ERR_INDEX_INVENTORY = 372,
  KNL_ERR_NEED_VALUE = 380,
  KNL_ERR_NEED_LEFT_BOUND = 381,
  KNL_ERR_NEED_RIGHT_BOUND = 382,
  KNL_ERR_WRONG_DB_REF = 390,
  KNL_ERR_WRONG_BO_REF = 391,
  KNL_ERR_WRONG_FIELD_REF = 392,
  KNL_ERR_WRONG_CURSOR_REF = 393,
  KNL_ERR_WRONG_DBINFO_REF = 394,
  KNL_ERR_WRONG_CLIENTINFO_REF = 395,
};

class xKNL_Exception {
 public:
  explicit xKNL_Exception(int32_t code);
  // An exception with a text of its own (copied).
  xKNL_Exception(int32_t code, const char* text);
  xKNL_Exception(const xKNL_Exception& other);
  xKNL_Exception& operator=(const xKNL_Exception& other);
  virtual ~xKNL_Exception();

  // Fills `out` with the message: the own text when there is one, else the
  // table's text for the code, else "". A null `out` is ignored.
  virtual void GetErrorText(KNL_String* out) const;

  int32_t GetCode() const { return code_; }
  const char* GetText() const { return text_; }

 private:
  int32_t code_;
  char* text_ = nullptr;
  bool ownsText_ = false;
};

// The table's message for a code; "" when the table has no row for it.
const char* KNL_ErrorMessage(int32_t code);

#define KNL_DECLARE_EXCEPTION(Name, Base)            \
  class Name : public Base {                         \
   public:                                           \
    explicit Name(int32_t code) : Base(code) {}      \
    Name(const Name& other) = default;               \
    Name& operator=(const Name& other) = default;    \
  }

KNL_DECLARE_EXCEPTION(xKNL_DataFileError, xKNL_Exception);
KNL_DECLARE_EXCEPTION(xKNL_CantOpenNewVersion, xKNL_DataFileError);
KNL_DECLARE_EXCEPTION(xKNL_CantReadDomain, xKNL_DataFileError);
KNL_DECLARE_EXCEPTION(xKNL_WrongEncryptionKey, xKNL_DataFileError);
KNL_DECLARE_EXCEPTION(xKNL_DatabaseIsNotOpened, xKNL_DataFileError);
KNL_DECLARE_EXCEPTION(xKNL_WrongStructureEncryptionKey, xKNL_DataFileError);
KNL_DECLARE_EXCEPTION(xKNL_TableError, xKNL_Exception);
KNL_DECLARE_EXCEPTION(xKNL_CannotSetLock, xKNL_TableError);
KNL_DECLARE_EXCEPTION(xKNL_FieldError, xKNL_Exception);
KNL_DECLARE_EXCEPTION(xKNL_FieldIsConstant, xKNL_FieldError);
KNL_DECLARE_EXCEPTION(xKNL_FieldIsUnique, xKNL_FieldError);
KNL_DECLARE_EXCEPTION(xKNL_InvPageVarChar, xKNL_FieldError);
KNL_DECLARE_EXCEPTION(xKNL_CorruptedVarChar, xKNL_FieldError);
KNL_DECLARE_EXCEPTION(xKNL_IndexError, xKNL_Exception);
KNL_DECLARE_EXCEPTION(xKNL_SXCorrupted, xKNL_IndexError);
KNL_DECLARE_EXCEPTION(xKNL_InvPage, xKNL_SXCorrupted);
KNL_DECLARE_EXCEPTION(xKNL_FailToBuild, xKNL_IndexError);
KNL_DECLARE_EXCEPTION(xKNL_ParserError, xKNL_Exception);
KNL_DECLARE_EXCEPTION(xKNL_NeedValue, xKNL_ParserError);
KNL_DECLARE_EXCEPTION(xKNL_NeedLeftBound, xKNL_ParserError);
KNL_DECLARE_EXCEPTION(xKNL_NeedRightBound, xKNL_ParserError);
KNL_DECLARE_EXCEPTION(xENT_Exception, xKNL_Exception);
KNL_DECLARE_EXCEPTION(xENT_BaseObjectError, xENT_Exception);
KNL_DECLARE_EXCEPTION(xENT_WrongChildType, xENT_BaseObjectError);
KNL_DECLARE_EXCEPTION(xENT_CorruptedChain, xENT_BaseObjectError);
KNL_DECLARE_EXCEPTION(xENT_ExpectedBONotFound, xENT_BaseObjectError);
KNL_DECLARE_EXCEPTION(xENT_ExpectedFieldNotFound, xENT_BaseObjectError);
KNL_DECLARE_EXCEPTION(xENT_RelationError, xENT_Exception);
KNL_DECLARE_EXCEPTION(xENT_RelationIsNotEmpty, xENT_RelationError);

#undef KNL_DECLARE_EXCEPTION

// Error of the calculated-field formula parser: also carries the position of
// the character at which parsing failed.
class xENT_ParserError : public xENT_Exception {
 public:
  xENT_ParserError(int32_t code, int32_t position) : xENT_Exception(code), position_(position) {}
  xENT_ParserError(const xENT_ParserError& other) = default;
  xENT_ParserError& operator=(const xENT_ParserError& other) = default;
  int32_t GetPosition() const { return position_; }

 private:
  int32_t position_;
};

// Throws a plain xKNL_Exception with the code (zlib results are passed on so).
[[noreturn]] void ThrowKernelError(int32_t code);

// Throws the code as the class that the engine uses for it: 301 as
// xKNL_DataFileError, 344 as xKNL_FieldIsUnique, 370 as xKNL_SXCorrupted and so
// on; a code with no class of its own as a plain xKNL_Exception.
[[noreturn]] void ThrowError(int32_t code);

// Throws the last failure of the operating-system layer: its error code and
// the system's message text (300 when the layer recorded no code).
[[noreturn]] void ThrowSystemError();

// Throws 307 ("Assertion fail") when the condition does not hold.
inline void KNL_Assert(bool condition) {
  if (!condition) ThrowKernelError(KNL_ERR_ASSERT);
}
