// Dump writers: a database written out as SQL statements (for people and
// other programs to read) or as an XML document that the loader of
// dumpparser.h reads back.
//
// A writer collects text in its buffer and writes it at the file's position
// when flushed; Finish closes the file and reports the last writes (a
// writer deleted without it closes the file quietly).
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/base/strings.h"

class ENT_BaseObject;
class ENT_DataBase;
class xKNL_Exception;

// Called in a handler that leaves out a value or record that cannot be read
// or taken: a failure of the file layer (an operating-system code, a short
// read) is no fault of the data and is passed on (rethrown), so that a dump
// or a load fails instead of leaving records out without a word.
void ENT_PassOnFileFailure(const xKNL_Exception& e);
class KNL_BaseField;
class KNL_FileWin;

// The kinds of dump.
enum ENT_DumpKind : int32_t {
  ENT_DUMP_SQL = 1,
  ENT_DUMP_XML = 2,
};

class ENT_Dump {
 public:
  // With a path, a disk file is made for it (an existing one is replaced)
  // and opened.
  explicit ENT_Dump(const char* path);
  ENT_Dump(const ENT_Dump&) = delete;
  ENT_Dump& operator=(const ENT_Dump&) = delete;
  // Closes and deletes the file.
  virtual ~ENT_Dump();

  // The writer of the kind (1 SQL, 2 XML), or none for another kind.
  static std::unique_ptr<ENT_Dump> Create(const char* path, int32_t kind);

  // One base object's structure.
  virtual void DumpBaseObject(ENT_BaseObject* baseObject, uint32_t flags) = 0;
  // The whole database: the user base objects in list order.
  virtual void DumpDatabase(ENT_DataBase* database, uint32_t flags) = 0;
  // Writes what is left and closes the file, throwing the failure of the
  // last writes (which the file's cache may have kept until now): a dump
  // is complete only once this returns.
  void Finish();

 protected:
  // The buffer's text is written at the file's position and the buffer
  // emptied.
  void Flush();
  KNL_String& Text() { return text_; }

 private:
  std::unique_ptr<KNL_FileWin> file_;
  KNL_String text_{1024};
};

class ENT_DumpSQL : public ENT_Dump {
 public:
  using ENT_Dump::ENT_Dump;

  // With flags, a comment block names the table; then its CREATE TABLE.
  void DumpBaseObject(ENT_BaseObject* baseObject, uint32_t flags) override;
  // With flags, the header; each base object's structure and, with flags 1,
  // its INSERT lines.
  void DumpDatabase(ENT_DataBase* database, uint32_t flags) override;
  // One column line of CREATE TABLE: name, type and parameters, the target
  // of a pointer, the formula and the flags.
  void DumpFieldLine(KNL_BaseField* field);
  // One INSERT line per record (none for a base object without fields).
  void DumpData(ENT_BaseObject* baseObject, uint32_t flags);

 private:
  void Comment(const char* text);
};

class ENT_DumpXML : public ENT_Dump {
 public:
  using ENT_Dump::ENT_Dump;

  // The prolog, the base-object document type and the base object's
  // description at depth 0 (no data, no root element).
  void DumpBaseObject(ENT_BaseObject* baseObject, uint32_t flags) override;
  // The prolog and document type, then the description of the database and
  // of every base object, then every record.
  void DumpDatabase(ENT_DataBase* database, uint32_t flags) override;

  uint16_t GetDepth() const { return depth_; }

 private:
  // Writes the start tag when made, the end tag (at the depth current then)
  // when the scope ends.
  class Element {
   public:
    Element(ENT_DumpXML* writer, const char* name, const char* attribute = nullptr, const char* value = nullptr);
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element();

   private:
    ENT_DumpXML* writer_;
    const char* name_;
  };

  void Indent();
  void Start(const char* name, const char* attribute, const char* value);
  void End(const char* name);
  // indent <name>value</name>, the value escaped (or in the hexadecimal
  // form, marked, when it holds bytes XML cannot carry); not flushed.
  void Value(const char* name, const char* value, uint32_t length);
  void Value(const char* name, const char* value);
  void SignedValue(const char* name, int32_t value);
  void UnsignedValue(const char* name, uint32_t value);
  void DescribeBaseObject(ENT_BaseObject* baseObject);
  void DescribeField(KNL_BaseField* field);
  void DumpData(ENT_BaseObject* baseObject);
  void DumpRecord(ENT_BaseObject* baseObject);

  uint16_t depth_ = 0;
};
