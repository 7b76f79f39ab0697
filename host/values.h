// The stand-in host's values: void, integers, strings (of any bytes),
// symbols (interned, without case), floats, lists, property lists, pictures,
// cast-member references and script objects. Every value other than void is
// counted until its last reference is released.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/services.h"
#include "xtra/moa/moa.h"

namespace host {

// The text with its ASCII letters lowered (symbols and names compare so).
std::string Lower(const std::string& s);

class ValueStore {
 public:
  explicit ValueStore(HandleMemory* handles) : handles_(handles) {}

  // Makers for tests and the host: each value carries one reference.
  MoaMmValue Int(MoaLong i);
  MoaMmValue Float(double d);
  MoaMmValue Str(const std::string& bytes);
  MoaMmValue Sym(const std::string& name);
  MoaMmValue SymbolValue(MoaMmSymbol s);
  // The items' references pass to the list.
  MoaMmValue List(std::initializer_list<MoaMmValue> items = {});
  MoaMmValue PropList(std::initializer_list<std::pair<std::string, MoaMmValue>> props = {});
  MoaMmValue Picture(const std::string& dib);
  MoaMmValue MemberRef(MoaLong castLib, MoaLong member);
  MoaMmValue Object(void* object);

  // Readers; false (or empty) for a value of another type.
  bool IsLive(MoaMmValue v) const { return v.bits == 0 || Find(v) != nullptr; }
  MoaLong TypeOf(MoaMmValue v) const;
  bool IntOf(MoaMmValue v, MoaLong* out) const;
  bool FloatOf(MoaMmValue v, double* out) const;
  bool StrOf(MoaMmValue v, std::string* out) const;
  std::string SymbolOf(MoaMmValue v) const;  // a symbol value's name
  std::vector<MoaMmValue> ItemsOf(MoaMmValue v) const;  // borrowed
  std::vector<std::string> NamesOf(MoaMmValue v) const;
  // A text form of any value, as scripts would print it.
  std::string Text(MoaMmValue v) const;

  MoaMmSymbol Intern(const std::string& name);
  const std::string* SymbolName(MoaMmSymbol s) const;

  MoaError AddRef(MoaMmValue v);
  MoaError Release(MoaMmValue v);

  size_t Live() const { return values_.size(); }
  size_t Locked() const;

  // The pieces the services use.
  struct Value {
    MoaLong type = kMoaMmValueTypeVoid;
    uint32_t refs = 1;
    int locks = 0;
    MoaLong i = 0;
    double f = 0;
    std::string bytes;  // string, picture
    MoaMmSymbol symbol = 0;
    std::vector<MoaMmValue> items;
    std::vector<MoaMmSymbol> names;  // of a property list's items
    MoaDrCMRef member = {0, 0};
    void* object = nullptr;
  };
  Value* Find(MoaMmValue v) const;
  MoaMmValue Make(Value value);
  HandleMemory* handles() const { return handles_; }

 private:
  HandleMemory* handles_;
  std::map<uint64_t, std::unique_ptr<Value>> values_;
  uint64_t next_ = 1;
  std::vector<std::string> symbols_;             // symbol s is symbols_[s - 1]
  std::map<std::string, MoaMmSymbol> byLower_;  // interned names, lower case
};

class ValueService final : public Counted<IMoaMmValue> {
 public:
  explicit ValueService(ValueStore* store) : Counted(IID_IMoaMmValue), store_(store) {}
  Fault fault;
  MoaError ValueType(MoaMmValue v, MoaLong* type) override;
  MoaError ValueToInteger(MoaMmValue v, MoaLong* out) override;
  MoaError IntegerToValue(MoaLong i, MoaMmValue* out) override;
  MoaError ValueToFloat(MoaMmValue v, double* out) override;
  MoaError FloatToValue(double d, MoaMmValue* out) override;
  MoaError ValueToString(MoaMmValue v, char* buf, MoaLong size) override;
  MoaError StringToValue(const char* text, MoaMmValue* out) override;
  MoaError BytesToValue(const char* bytes, MoaLong length, MoaMmValue* out) override;
  MoaError ValueStringLock(MoaMmValue v, const char** text) override;
  MoaError ValueStringUnlock(MoaMmValue v) override;
  MoaError ValueStringLength(MoaMmValue v, MoaLong* length) override;
  MoaError StringToSymbol(const char* text, MoaMmSymbol* out) override;
  MoaError SymbolToString(MoaMmSymbol s, char* buf, MoaLong size) override;
  MoaError SymbolToValue(MoaMmSymbol s, MoaMmValue* out) override;
  MoaError ValueToSymbol(MoaMmValue v, MoaMmSymbol* out) override;
  MoaError HandleToValue(MoaHandle h, MoaMmValue* out) override;
  MoaError ValueAddRef(MoaMmValue v) override;
  MoaError ValueRelease(MoaMmValue v) override;

 private:
  ValueStore* store_;
};

class ListService final : public Counted<IMoaMmList> {
 public:
  explicit ListService(ValueStore* store) : Counted(IID_IMoaMmList), store_(store) {}
  Fault fault;
  MoaError NewListValue(MoaMmValue* out) override;
  MoaError NewPropListValue(MoaMmValue* out) override;
  MoaError CountElements(MoaMmValue list, MoaLong* count) override;
  MoaError AppendValueToList(MoaMmValue list, MoaMmValue v) override;
  MoaError GetValueByIndex(MoaMmValue list, MoaLong index, MoaMmValue* out) override;
  MoaError GetPropertyByIndex(MoaMmValue list, MoaLong index, MoaMmSymbol* name, MoaMmValue* out) override;
  MoaError AppendValueToPropList(MoaMmValue list, MoaMmSymbol name, MoaMmValue v) override;

 private:
  ValueStore* store_;
};

class Movie;  // host/media.h

class Player final : public Counted<IMoaDrPlayer> {
 public:
  Player(ValueStore* store, Movie* movie) : Counted(IID_IMoaDrPlayer), store_(store), movie_(movie) {}
  Fault fault;
  MoaError GetActiveMovie(IMoaDrMovie** out) override;
  MoaError CallHandler(MoaMmSymbol name, MoaLong argc, MoaMmValue* argv, MoaMmValue* result) override;

 private:
  ValueStore* store_;
  Movie* movie_;
};

}  // namespace host
