#include "host/values.h"

#include "host/media.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {

// ASCII letters lowered; names of symbols, properties and media keys.
std::string Lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Copies the text into a buffer of `size` bytes, cut to fit with its zero byte.
MoaError CopyOut(const std::string& text, char* buf, MoaLong size) {
  if (!buf || size <= 0) return kMoaErrBadArgument;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return kMoaErrNone;
}

}  // namespace

// ---------------------------------------------------------------- the store

ValueStore::Value* ValueStore::Find(MoaMmValue v) const {
  auto it = values_.find(v.bits);
  return it == values_.end() ? nullptr : it->second.get();
}

MoaMmValue ValueStore::Make(Value value) {
  value.refs = 1;
  uint64_t id = next_++;
  values_.emplace(id, std::make_unique<Value>(std::move(value)));
  return MoaMmValue{id};
}

MoaMmValue ValueStore::Int(MoaLong i) {
  Value v;
  v.type = kMoaMmValueTypeInteger;
  v.i = i;
  return Make(std::move(v));
}

MoaMmValue ValueStore::Float(double d) {
  Value v;
  v.type = kMoaMmValueTypeFloat;
  v.f = d;
  return Make(std::move(v));
}

MoaMmValue ValueStore::Str(const std::string& bytes) {
  Value v;
  v.type = kMoaMmValueTypeString;
  v.bytes = bytes;
  return Make(std::move(v));
}

MoaMmValue ValueStore::Sym(const std::string& name) { return SymbolValue(Intern(name)); }

MoaMmValue ValueStore::SymbolValue(MoaMmSymbol s) {
  Value v;
  v.type = kMoaMmValueTypeSymbol;
  v.symbol = s;
  return Make(std::move(v));
}

MoaMmValue ValueStore::List(std::initializer_list<MoaMmValue> items) {
  Value v;
  v.type = kMoaMmValueTypeList;
  v.items.assign(items.begin(), items.end());
  return Make(std::move(v));
}

MoaMmValue ValueStore::PropList(std::initializer_list<std::pair<std::string, MoaMmValue>> props) {
  Value v;
  v.type = kMoaMmValueTypePropList;
  for (const auto& [name, value] : props) {
    v.names.push_back(Intern(name));
    v.items.push_back(value);
  }
  return Make(std::move(v));
}

MoaMmValue ValueStore::Picture(const std::string& dib) {
  Value v;
  v.type = kMoaMmValueTypePicture;
  v.bytes = dib;
  return Make(std::move(v));
}

MoaMmValue ValueStore::MemberRef(MoaLong castLib, MoaLong member) {
  Value v;
  v.type = kMoaMmValueTypeMemberRef;
  v.member = {castLib, member};
  return Make(std::move(v));
}

MoaMmValue ValueStore::Object(void* object) {
  Value v;
  v.type = kMoaMmValueTypeObject;
  v.object = object;
  return Make(std::move(v));
}

MoaLong ValueStore::TypeOf(MoaMmValue v) const {
  const Value* p = Find(v);
  return p ? p->type : kMoaMmValueTypeVoid;
}

bool ValueStore::IntOf(MoaMmValue v, MoaLong* out) const {
  const Value* p = Find(v);
  if (!p || p->type != kMoaMmValueTypeInteger) return false;
  *out = p->i;
  return true;
}

bool ValueStore::FloatOf(MoaMmValue v, double* out) const {
  const Value* p = Find(v);
  if (!p || p->type != kMoaMmValueTypeFloat) return false;
  *out = p->f;
  return true;
}

bool ValueStore::StrOf(MoaMmValue v, std::string* out) const {
  const Value* p = Find(v);
  if (!p || p->type != kMoaMmValueTypeString) return false;
  *out = p->bytes;
  return true;
}

std::string ValueStore::SymbolOf(MoaMmValue v) const {
  const Value* p = Find(v);
  const std::string* name = (p && p->type == kMoaMmValueTypeSymbol) ? SymbolName(p->symbol) : nullptr;
  return name ? *name : std::string();
}

std::vector<MoaMmValue> ValueStore::ItemsOf(MoaMmValue v) const {
  const Value* p = Find(v);
  return p ? p->items : std::vector<MoaMmValue>();
}

std::vector<std::string> ValueStore::NamesOf(MoaMmValue v) const {
  std::vector<std::string> names;
  if (const Value* p = Find(v)) {
    for (MoaMmSymbol s : p->names) names.push_back(*SymbolName(s));
  }
  return names;
}

std::string ValueStore::Text(MoaMmValue v) const {
  const Value* p = Find(v);
  if (!p) return "<Void>";
  char buf[64];
  switch (p->type) {
    case kMoaMmValueTypeInteger: return std::to_string(p->i);
    case kMoaMmValueTypeFloat:
      std::snprintf(buf, sizeof buf, "%.4f", p->f);
      return buf;
    case kMoaMmValueTypeString: return p->bytes;
    case kMoaMmValueTypeSymbol: return *SymbolName(p->symbol);
    case kMoaMmValueTypePicture: return "<Picture>";
    case kMoaMmValueTypeObject: return "<Object>";
    case kMoaMmValueTypeMemberRef:
      return "(member " + std::to_string(p->member.member) + " of castLib " + std::to_string(p->member.castLib) + ")";
    case kMoaMmValueTypeList:
    case kMoaMmValueTypePropList: {
      const bool props = p->type == kMoaMmValueTypePropList;
      std::string out = "[";
      if (props && p->items.empty()) out += ":";
      for (size_t i = 0; i < p->items.size(); ++i) {
        if (i) out += ", ";
        if (props) out += "#" + *SymbolName(p->names[i]) + ": ";
        const bool quoted = TypeOf(p->items[i]) == kMoaMmValueTypeString;
        out += quoted ? "\"" + Text(p->items[i]) + "\"" : Text(p->items[i]);
      }
      return out + "]";
    }
    default: return "<Void>";
  }
}

MoaMmSymbol ValueStore::Intern(const std::string& name) {
  std::string key = Lower(name);
  auto it = byLower_.find(key);
  if (it != byLower_.end()) return it->second;
  symbols_.push_back(name);
  MoaMmSymbol s = static_cast<MoaMmSymbol>(symbols_.size());
  byLower_.emplace(key, s);
  return s;
}

const std::string* ValueStore::SymbolName(MoaMmSymbol s) const {
  return (s >= 1 && s <= symbols_.size()) ? &symbols_[s - 1] : nullptr;
}

MoaError ValueStore::AddRef(MoaMmValue v) {
  if (v.bits == 0) return kMoaErrNone;
  Value* p = Find(v);
  if (!p) return kMoaErrBadValue;
  ++p->refs;
  return kMoaErrNone;
}

MoaError ValueStore::Release(MoaMmValue v) {
  if (v.bits == 0) return kMoaErrNone;
  auto it = values_.find(v.bits);
  if (it == values_.end()) return kMoaErrBadValue;
  if (--it->second->refs != 0) return kMoaErrNone;
  std::unique_ptr<Value> gone = std::move(it->second);
  values_.erase(it);
  for (MoaMmValue item : gone->items) Release(item);
  return kMoaErrNone;
}

size_t ValueStore::Locked() const {
  size_t n = 0;
  for (const auto& [id, v] : values_) n += v->locks != 0;
  return n;
}

// ---------------------------------------------------------------- value service

#define HOST_TICK()                          \
  do {                                       \
    if (MoaError err_ = fault.Tick()) return err_; \
  } while (0)

MoaError ValueService::ValueType(MoaMmValue v, MoaLong* type) {
  HOST_TICK();
  if (!type) return kMoaErrBadArgument;
  if (!store_->IsLive(v)) return kMoaErrBadValue;
  *type = store_->TypeOf(v);
  return kMoaErrNone;
}

MoaError ValueService::ValueToInteger(MoaMmValue v, MoaLong* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  const ValueStore::Value* p = store_->Find(v);
  if (p && p->type == kMoaMmValueTypeInteger) {
    *out = p->i;
    return kMoaErrNone;
  }
  if (p && p->type == kMoaMmValueTypeFloat && std::isfinite(p->f) && std::fabs(p->f) < 2147483647.0) {
    *out = static_cast<MoaLong>(std::lround(p->f));
    return kMoaErrNone;
  }
  return kMoaErrIntegerExpected;
}

MoaError ValueService::IntegerToValue(MoaLong i, MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  *out = store_->Int(i);
  return kMoaErrNone;
}

MoaError ValueService::ValueToFloat(MoaMmValue v, double* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  const ValueStore::Value* p = store_->Find(v);
  if (p && p->type == kMoaMmValueTypeFloat) {
    *out = p->f;
    return kMoaErrNone;
  }
  if (p && p->type == kMoaMmValueTypeInteger) {
    *out = p->i;
    return kMoaErrNone;
  }
  return kMoaErrFloatExpected;
}

MoaError ValueService::FloatToValue(double d, MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  *out = store_->Float(d);
  return kMoaErrNone;
}

MoaError ValueService::ValueToString(MoaMmValue v, char* buf, MoaLong size) {
  HOST_TICK();
  if (!store_->IsLive(v)) return kMoaErrBadValue;
  return CopyOut(store_->Text(v), buf, size);
}

MoaError ValueService::StringToValue(const char* text, MoaMmValue* out) {
  HOST_TICK();
  if (!text || !out) return kMoaErrBadArgument;
  *out = store_->Str(text);
  return kMoaErrNone;
}

MoaError ValueService::BytesToValue(const char* bytes, MoaLong length, MoaMmValue* out) {
  HOST_TICK();
  if (!out || length < 0 || (!bytes && length != 0)) return kMoaErrBadArgument;
  *out = store_->Str(std::string(bytes ? bytes : "", static_cast<size_t>(length)));
  return kMoaErrNone;
}

MoaError ValueService::ValueStringLock(MoaMmValue v, const char** text) {
  HOST_TICK();
  if (!text) return kMoaErrBadArgument;
  ValueStore::Value* p = store_->Find(v);
  if (!p || p->type != kMoaMmValueTypeString) return kMoaErrStringExpected;
  ++p->locks;
  *text = p->bytes.c_str();
  return kMoaErrNone;
}

// Unlocks and releases are counted but never fail on purpose: a failure
// there could only leave a value locked or alive.
MoaError ValueService::ValueStringUnlock(MoaMmValue v) {
  ++fault.calls;
  ValueStore::Value* p = store_->Find(v);
  if (!p || p->type != kMoaMmValueTypeString) return kMoaErrStringExpected;
  if (p->locks == 0) return kMoaErrBadArgument;
  --p->locks;
  return kMoaErrNone;
}

MoaError ValueService::ValueStringLength(MoaMmValue v, MoaLong* length) {
  HOST_TICK();
  if (!length) return kMoaErrBadArgument;
  const ValueStore::Value* p = store_->Find(v);
  if (!p || p->type != kMoaMmValueTypeString) return kMoaErrStringExpected;
  *length = static_cast<MoaLong>(p->bytes.size());
  return kMoaErrNone;
}

MoaError ValueService::StringToSymbol(const char* text, MoaMmSymbol* out) {
  HOST_TICK();
  if (!text || !out || !*text) return kMoaErrBadArgument;
  *out = store_->Intern(text);
  return kMoaErrNone;
}

MoaError ValueService::SymbolToString(MoaMmSymbol s, char* buf, MoaLong size) {
  HOST_TICK();
  const std::string* name = store_->SymbolName(s);
  if (!name) return kMoaErrSymbolExpected;
  return CopyOut(*name, buf, size);
}

MoaError ValueService::SymbolToValue(MoaMmSymbol s, MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  if (!store_->SymbolName(s)) return kMoaErrSymbolExpected;
  *out = store_->SymbolValue(s);
  return kMoaErrNone;
}

MoaError ValueService::ValueToSymbol(MoaMmValue v, MoaMmSymbol* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  const ValueStore::Value* p = store_->Find(v);
  if (p && p->type == kMoaMmValueTypeSymbol) {
    *out = p->symbol;
    return kMoaErrNone;
  }
  if (p && p->type == kMoaMmValueTypeString && !p->bytes.empty() && p->bytes.find('\0') == std::string::npos) {
    *out = store_->Intern(p->bytes);
    return kMoaErrNone;
  }
  return kMoaErrSymbolExpected;
}

MoaError ValueService::HandleToValue(MoaHandle h, MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  if (!store_->handles()->IsLive(h)) return kMoaErrBadHandle;
  std::string bytes = store_->handles()->BytesOf(h);
  if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  *out = store_->Str(bytes);
  return kMoaErrNone;
}

MoaError ValueService::ValueAddRef(MoaMmValue v) {
  HOST_TICK();
  return store_->AddRef(v);
}

MoaError ValueService::ValueRelease(MoaMmValue v) {
  ++fault.calls;
  return store_->Release(v);
}

// ---------------------------------------------------------------- list service

namespace {

ValueStore::Value* ListOf(ValueStore* store, MoaMmValue list, bool props) {
  ValueStore::Value* p = store->Find(list);
  if (!p) return nullptr;
  if (props) return p->type == kMoaMmValueTypePropList ? p : nullptr;
  return (p->type == kMoaMmValueTypeList || p->type == kMoaMmValueTypePropList) ? p : nullptr;
}

}  // namespace

MoaError ListService::NewListValue(MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  *out = store_->List();
  return kMoaErrNone;
}

MoaError ListService::NewPropListValue(MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  *out = store_->PropList();
  return kMoaErrNone;
}

MoaError ListService::CountElements(MoaMmValue list, MoaLong* count) {
  HOST_TICK();
  if (!count) return kMoaErrBadArgument;
  ValueStore::Value* p = ListOf(store_, list, false);
  if (!p) return kMoaErrListExpected;
  *count = static_cast<MoaLong>(p->items.size());
  return kMoaErrNone;
}

MoaError ListService::AppendValueToList(MoaMmValue list, MoaMmValue v) {
  HOST_TICK();
  ValueStore::Value* p = store_->Find(list);
  if (!p || p->type != kMoaMmValueTypeList) return kMoaErrListExpected;
  if (v.bits == list.bits || !store_->IsLive(v)) return kMoaErrBadValue;
  store_->AddRef(v);
  p->items.push_back(v);
  return kMoaErrNone;
}

MoaError ListService::GetValueByIndex(MoaMmValue list, MoaLong index, MoaMmValue* out) {
  HOST_TICK();
  if (!out) return kMoaErrBadArgument;
  *out = kMoaMmVoid;
  ValueStore::Value* p = ListOf(store_, list, false);
  if (!p) return kMoaErrListExpected;
  if (index < 1 || static_cast<size_t>(index) > p->items.size()) return kMoaErrIndexOutOfRange;
  *out = p->items[index - 1];
  store_->AddRef(*out);
  return kMoaErrNone;
}

MoaError ListService::GetPropertyByIndex(MoaMmValue list, MoaLong index, MoaMmSymbol* name, MoaMmValue* out) {
  HOST_TICK();
  if (!out || !name) return kMoaErrBadArgument;
  *out = kMoaMmVoid;
  *name = 0;
  ValueStore::Value* p = ListOf(store_, list, true);
  if (!p) return kMoaErrPropListExpected;
  if (index < 1 || static_cast<size_t>(index) > p->items.size()) return kMoaErrIndexOutOfRange;
  *name = p->names[index - 1];
  *out = p->items[index - 1];
  store_->AddRef(*out);
  return kMoaErrNone;
}

MoaError ListService::AppendValueToPropList(MoaMmValue list, MoaMmSymbol name, MoaMmValue v) {
  HOST_TICK();
  ValueStore::Value* p = ListOf(store_, list, true);
  if (!p) return kMoaErrPropListExpected;
  if (!store_->SymbolName(name)) return kMoaErrSymbolExpected;
  if (v.bits == list.bits || !store_->IsLive(v)) return kMoaErrBadValue;
  store_->AddRef(v);
  p->names.push_back(name);
  p->items.push_back(v);
  return kMoaErrNone;
}

// ---------------------------------------------------------------- player and movie

MoaError Player::GetActiveMovie(IMoaDrMovie** out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  HOST_TICK();
  movie_->AddRef();
  *out = movie_;
  return kMoaErrNone;
}

MoaError Player::CallHandler(MoaMmSymbol name, MoaLong argc, MoaMmValue* argv, MoaMmValue* result) {
  HOST_TICK();
  if (!result || argc < 0 || (argc > 0 && !argv)) return kMoaErrBadArgument;
  const std::string* handler = store_->SymbolName(name);
  if (handler && Lower(*handler) == "length") {
    std::string bytes;
    if (argc < 1 || !store_->StrOf(argv[0], &bytes)) return kMoaErrStringExpected;
    *result = store_->Int(static_cast<MoaLong>(bytes.size()));
    return kMoaErrNone;
  }
  return kMoaErrHandlerNotFound;
}

}  // namespace host
