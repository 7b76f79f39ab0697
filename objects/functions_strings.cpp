// Formula functions over strings: the string-result functions and the
// integer functions that measure or search text. Every result is cut to the
// room its caller gives (at most kMaxFormulaText bytes), and every length a
// node reports bounds the text it writes.
#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/base/cp1252.h"
#include "kernel/storage/crypto.h"
#include "objects/formula.h"

namespace {

using Args = KNL_Array<ENT_Item*>;

// Negative counts become 0 before the cast; cast directly, -1 would turn into an enormous unsigned
// length.
uint64_t Clamp0(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Reads an integer argument; false when NULL.
bool ReadLong(ENT_Item* item, uint32_t recID, int32_t& out) {
  // The value has to be fetched first, because IsNull() reports on the evaluation that GetLong has
  // just made. `out` is written even when the answer is false, so callers must not use it then.
  out = item->GetLong(recID);
  return !item->IsNull();
}

// The bytes of a text up to its first zero byte.
size_t CLength(const std::string& s) { return strnlen(s.c_str(), s.size()); }

// `piece` repeated until `size` bytes (the last copy cut short). The text
// doubles as it grows, so a pad or repeat of millions of bytes takes a few
// dozen copies rather than one append per piece.
std::string Repeated(const std::string& piece, size_t size) {
  std::string out;
  if (piece.empty() || size == 0) return out;
  // A one-byte piece, the usual blank or zero padding, needs no doubling at all.
  if (piece.size() == 1) return std::string(size, piece[0]);
  out.reserve(size);
  // A piece longer than `size` is already cut here, and the loop below then does not run.
  // Otherwise `out` holds whole copies of the piece until the last step, so appending its own
  // beginning keeps the pattern in phase: "abc" to 10 bytes grows 3, 6, 10 and ends as
  // "abcabcabca".
  out.append(piece, 0, std::min(piece.size(), size));
  while (out.size() < size) out.append(out, 0, std::min(out.size(), size - out.size()));
  return out;
}

// ---------------------------------------------------------------- CONCAT

class ENT_Item_Func_Concat : public ENT_Item_Func_String {
 public:
  using ENT_Item_Func_String::ENT_Item_Func_String;

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    // With no arguments there is no value to report, which is not the same as an empty text.
    if (count_ == 0) return false;
    std::string part;
    for (uint16_t i = 0; i < count_; ++i) {
      // Arguments are still read after the room is used up, because a later one without a value
      // must make the whole result fail. With room 5, "abc" and "defg" give "abcde", but an
      // unreadable third argument still returns false.
      if (!ENT_ReadText(args_[i], recID, part)) return false;
      if (out.size() < room) out.append(part, 0, std::min<size_t>(part.size(), room - out.size()));
    }
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    uint64_t n = 0;
    for (uint16_t i = 0; i < count_; ++i) n += ArgLength(i, recID);
    return n;
  }
  // One argument of varying length is enough to make the sum vary.
  int32_t LengthKindOf() override {
    for (uint16_t i = 0; i < count_; ++i) {
      if (args_[i]->GetLengthKind() != ENT_LENGTH_FIXED) return ENT_LENGTH_VARYING;
    }
    return ENT_LENGTH_FIXED;
  }
};

// ---------------------------------------------------------------- one text in, one out

enum MapKind { kLower, kUpper, kLTrim, kRTrim, kTrim, kReverse };

// Serves the functions that turn one text into another no longer than it; `kind_` picks the
// operation on each call.
class ENT_Item_Func_Map : public ENT_Item_Func_String {
 public:
  ENT_Item_Func_Map(Args& args, MapKind kind) : ENT_Item_Func_String(args), kind_(kind) {}

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    switch (kind_) {
      case kLower:
      case kUpper:
        // Case mapping works byte by byte, so cutting first gives the same result and saves work.
        // The trims and the reversal must see the whole text, and for them the cut comes after the
        // switch.
        if (s.size() > room) s.resize(room);
        for (char& c : s) {
          const uint8_t u = static_cast<uint8_t>(c);
          c = static_cast<char>(kind_ == kLower ? cp1252::ToLower(u) : cp1252::ToUpper(u));
        }
        break;
      case kLTrim:
      case kRTrim:
      case kTrim: {
        size_t first = 0, last = s.size();
        // Only the blank character is trimmed, not tabs or line ends. The two loops share `first`
        // and `last` and stop when they meet, so an all-blank text ends up empty. For "  ab "
        // kTrim stops at first = 2 and last = 4, leaving "ab".
        if (kind_ != kRTrim) while (first < last && s[first] == ' ') ++first;
        if (kind_ != kLTrim) while (last > first && s[last - 1] == ' ') --last;
        s = s.substr(first, last - first);
        break;
      }
      // Reversing before the cut keeps the end of the source: "abcdef" with room 3 gives "fed",
      // not "cba".
      case kReverse: std::reverse(s.begin(), s.end()); break;
    }
    if (s.size() > room) s.resize(room);
    out = std::move(s);
    return true;
  }

 private:
  MapKind kind_;
};

// HEAD and TAIL: the leading run of characters of a set (or, with NOT, of
// characters outside it), and what follows it.
class ENT_Item_Func_Head : public ENT_Item_Func_String {
 public:
  // A NOT around the set is not evaluated as a function. The constructor takes its operand out,
  // deletes the NOT node and puts the operand in its place, so Compute reads a plain set and
  // `complement_` remembers the negation.
  ENT_Item_Func_Head(Args& args, bool tail) : ENT_Item_Func_String(args), tail_(tail) {
    if (count_ > 1 && ENT_IsNotNode(args_[1])) {
      auto* negation = static_cast<ENT_Item_Func*>(args_[1]);
      // The operand must be detached before the node is deleted, as it lives on as args_[1].
      ENT_Item* operand = negation->TakeArg(0);
      delete args_[1];
      args_[1] = operand;
      complement_ = true;
    }
  }

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s, set;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    if (!ENT_ReadText(args_[1], recID, set)) return false;
    // Both searches stop at a zero byte, so the run never reaches past the text and substr(run)
    // stays in range. For "123abc" and the set "0123456789" the run is 3: HEAD gives "123" and
    // TAIL "abc". With NOT the run ends at the first character that is in the set.
    const size_t run = complement_ ? std::strcspn(s.c_str(), set.c_str()) : std::strspn(s.c_str(), set.c_str());
    out = tail_ ? s.substr(run) : s.substr(0, run);
    if (out.size() > room) out.resize(room);
    return true;
  }

 private:
  bool tail_;
  bool complement_ = false;
};

// LEFT and RIGHT.
class ENT_Item_Func_Left : public ENT_Item_Func_String {
 public:
  ENT_Item_Func_Left(Args& args, bool right) : ENT_Item_Func_String(args), right_(right) {}

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    int32_t n;
    if (!ReadLong(args_[1], recID, n)) return false;
    // A negative count takes nothing and one beyond the text takes all of it, which also keeps the
    // subtraction for RIGHT from wrapping. RIGHT of "abcdef" with 4 starts at offset 2 and gives
    // "cdef"; a room of 3 then keeps "cde".
    const size_t take = std::min<size_t>(Clamp0(n), s.size());
    out = right_ ? s.substr(s.size() - take) : s.substr(0, take);
    if (out.size() > room) out.resize(room);
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    const uint64_t l = ArgLength(0, recID);
    // Only a constant count can tighten the bound, and being the same for every record it may be
    // read with record 0. Otherwise the source's own bound has to do.
    if (!args_[1]->IsConstant()) return l;
    return std::min<uint64_t>(Clamp0(args_[1]->GetLong(0)), l);
  }

 private:
  bool right_;
};

class ENT_Item_Func_SubStr : public ENT_Item_Func_String {
 public:
  using ENT_Item_Func_String::ENT_Item_Func_String;

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    // Without a third argument the count stays at its maximum, meaning the rest of the text.
    int32_t p, n = INT32_MAX;
    if (!ReadLong(args_[1], recID, p)) return false;
    if (count_ > 2 && !ReadLong(args_[2], recID, n)) return false;
    out.clear();
    // Positions count from 1. A position outside the text or a count below 1 gives an empty text,
    // not a missing value. The sign of p is tested before its cast, since a negative p would pass
    // as a huge size.
    if (p <= 0 || n <= 0 || s.size() < static_cast<size_t>(p)) return true;
    // SUBSTR("abcdef", 3, 2) starts at offset 2 and gives "cd"; substr itself stops at the end of
    // the text when the count runs past it.
    out = s.substr(static_cast<size_t>(p) - 1, std::min<size_t>(static_cast<size_t>(n), room));
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    const uint64_t l = ArgLength(0, recID);
    const int64_t p = args_[1]->GetLong(recID);
    // What remains from position p on: with a source bound of 10 and p = 3 that is 8, and a third
    // argument of 2 lowers it to 2.
    uint64_t n = (p >= 1 && static_cast<uint64_t>(p) <= l) ? l - static_cast<uint64_t>(p - 1) : 0;
    if (count_ > 2) n = std::min<uint64_t>(n, Clamp0(args_[2]->GetLong(recID)));
    return n;
  }
  // The length is as steady as the source's only if position and count are the same for every
  // record.
  int32_t LengthKindOf() override {
    for (uint16_t i = 1; i < count_; ++i) {
      if (!args_[i]->IsConstant()) return ENT_LENGTH_VARYING;
    }
    return args_[0]->GetLengthKind();
  }
};

class ENT_Item_Func_Insert : public ENT_Item_Func_String {
 public:
  using ENT_Item_Func_String::ENT_Item_Func_String;

 protected:
  // The new bytes go in before position p (the text grows).
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s, fresh;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    int32_t p, n;
    if (!ReadLong(args_[1], recID, p) || !ReadLong(args_[2], recID, n)) return false;
    if (!ENT_ReadText(args_[3], recID, fresh)) return false;
    if (p >= 1 && s.size() >= static_cast<size_t>(p) && n >= 0) {
      // At most n bytes of the new text go in, and never more than there are bytes from position p
      // to the end. INSERT("abcdef", 3, 2, "XYZ") takes min(2, 4, 3) = 2 and gives "abXYcdef";
      // with p = 6 and n = 3 only one byte goes in, giving "abcdeXf". A position outside the text
      // or a negative n leaves the text as it was.
      const size_t take = std::min({static_cast<size_t>(n), s.size() - static_cast<size_t>(p) + 1, fresh.size()});
      s.insert(static_cast<size_t>(p) - 1, fresh, 0, take);
    }
    if (s.size() > room) s.resize(room);
    out = std::move(s);
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    const uint64_t l = ArgLength(0, recID);
    // Compute inserts no more than n bytes and no more than the new text has, so either one added
    // to the source's bound is enough.
    if (args_[2]->IsConstant()) return l + Clamp0(args_[2]->GetLong(0));
    return l + ArgLength(3, recID);
  }
  int32_t LengthKindOf() override {
    return (args_[0]->GetLengthKind() == ENT_LENGTH_FIXED && args_[3]->GetLengthKind() == ENT_LENGTH_FIXED)
               ? ENT_LENGTH_FIXED
               : ENT_LENGTH_VARYING;
  }
};

// LPAD and RPAD.
class ENT_Item_Func_Pad : public ENT_Item_Func_String {
 public:
  ENT_Item_Func_Pad(Args& args, bool left) : ENT_Item_Func_String(args), left_(left) {}

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s, pad;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    int32_t n;
    if (!ReadLong(args_[1], recID, n)) return false;
    if (!ENT_ReadText(args_[2], recID, pad)) return false;
    out.clear();
    // A length of 0 or less gives an empty text, whereas a positive length shorter than the text
    // leaves the text whole.
    if (n <= 0) return true;
    // Limiting the target to the room first keeps a huge n from building padding that would only
    // be cut away.
    const size_t c = std::min<size_t>(static_cast<size_t>(n), room);
    if (s.size() >= c || pad.empty()) {
      out = std::move(s);
    } else {
      std::string fill = Repeated(pad, c - s.size());
      // The padding starts with the first byte of `pad` on either side: "ab" to 5 with "xy"
      // becomes "xyxab" on the left and "abxyx" on the right.
      out = left_ ? fill + s : s + fill;
    }
    if (out.size() > room) out.resize(room);
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    // The larger of the two, because a text longer than the requested length is not shortened to
    // it.
    return std::max<uint64_t>(ArgLength(0, recID), Clamp0(args_[1]->GetLong(recID)));
  }
  int32_t LengthKindOf() override {
    return (args_[1]->IsConstant() && args_[0]->GetLengthKind() == ENT_LENGTH_FIXED) ? ENT_LENGTH_FIXED
                                                                                     : ENT_LENGTH_VARYING;
  }

 private:
  bool left_;
};

class ENT_Item_Func_Repeat : public ENT_Item_Func_String {
 public:
  using ENT_Item_Func_String::ENT_Item_Func_String;

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    int32_t n;
    if (!ReadLong(args_[1], recID, n)) return false;
    out.clear();
    if (s.empty()) return true;
    if (n <= 0) return true;
    // The product is formed in 64 bits before it is limited to the room: 2000000000 copies of 4
    // bytes would overflow 32 bits. "abc" three times with room 7 gives "abcabca", the last copy
    // cut short.
    out = Repeated(s, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n) * s.size(), room)));
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    return Clamp0(args_[1]->GetLong(recID)) * ArgLength(0, recID);
  }
  int32_t LengthKindOf() override {
    return (args_[1]->IsConstant() && args_[0]->GetLengthKind() == ENT_LENGTH_FIXED) ? ENT_LENGTH_FIXED
                                                                                     : ENT_LENGTH_VARYING;
  }
};

class ENT_Item_Func_Replace : public ENT_Item_Func_String {
 public:
  using ENT_Item_Func_String::ENT_Item_Func_String;

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s, from, to;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    if (!ENT_ReadText(args_[1], recID, from)) return false;
    // An empty search text counts as no match; find would otherwise succeed at every position
    // without `done` moving past any source byte.
    size_t at = from.empty() ? std::string::npos : s.find(from);
    if (at == std::string::npos) {
      if (s.size() > room) s.resize(room);
      out = std::move(s);
      return true;
    }
    // The replacement is read only once a match is known, so a missing one does not matter when
    // there is nothing to replace.
    if (!ENT_ReadText(args_[2], recID, to)) return false;
    out.clear();
    size_t done = 0;
    // The search resumes after the bytes replaced, so inserted text is not searched again and
    // matches do not overlap. "aXbX" with "X" to "YZ" builds "aYZ", then "aYZbYZ". Filling the
    // room ends the loop early.
    while (at != std::string::npos && out.size() < room) {
      out.append(s, done, at - done);
      out.append(to);
      done = at + from.size();
      at = s.find(from, done);
    }
    if (out.size() < room) out.append(s, done, std::string::npos);
    if (out.size() > room) out.resize(room);
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override {
    // Each match grows the text by (t - f), where f is the length of the
    // text replaced. A constant's real length is known; any other may be as
    // short as one byte whatever its own bound says.
    const uint64_t l = ArgLength(0, recID), t = ArgLength(2, recID);
    uint64_t f = ArgLength(1, recID) == 0 ? 0 : 1;
    if (args_[1]->IsConstant()) {
      std::string from;
      f = ENT_ReadText(args_[1], recID, from) ? from.size() : 0;
    }
    // With l = 10, f = 2 and t = 5 at most 5 matches fit, giving 10 + 5 * 3 = 25. An f of 0 means
    // nothing can match, so the source's bound stands and the division is not reached.
    return (t > f && f != 0) ? l + (l / f) * (t - f) : l;
  }
  // The number of matches depends on the content, so the length varies even when the arguments
  // have fixed lengths.
  int32_t LengthKindOf() override { return ENT_LENGTH_VARYING; }
};

class ENT_Item_Func_Space : public ENT_Item_Func_String {
 public:
  using ENT_Item_Func_String::ENT_Item_Func_String;

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    int32_t n;
    if (!ReadLong(args_[0], recID, n)) return false;
    out.assign(std::min<size_t>(Clamp0(n), room), ' ');
    return true;
  }
  uint64_t LengthBound(uint32_t recID) override { return Clamp0(args_[0]->GetLong(recID)); }
  int32_t LengthKindOf() override { return args_[0]->IsConstant() ? ENT_LENGTH_FIXED : ENT_LENGTH_VARYING; }
};

// ENCODE and DECODE: Blowfish over the whole 8-byte blocks of the text.
class ENT_Item_Func_Cipher : public ENT_Item_Func_String {
 public:
  ENT_Item_Func_Cipher(Args& args, bool decode) : ENT_Item_Func_String(args), decode_(decode) {}

 protected:
  bool Compute(uint32_t recID, std::string& out, uint32_t room) override {
    std::string s, key;
    if (!ENT_ReadText(args_[0], recID, s)) return false;
    // An empty key is treated like a missing one and gives no result.
    if (!ENT_ReadText(args_[1], recID, key) || key.empty()) return false;
    if (s.size() > room) s.resize(room);
    // Declared before the cipher, so it is destroyed after it and the cipher can refer to the key
    // for its whole life.
    KNL_EncryptionKey material(key.data(), static_cast<uint32_t>(key.size()));
    KNL_EncryptionPtr cipher = MakeCipher(KNL_CIPHER_BLOWFISH, &material, decode_ ? 1 : 0);
    if (!cipher) return false;
    // The text is transformed in place, so the result is as long as the input.
    cipher->ProcessBuffer(reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
    out = std::move(s);
    return true;
  }

 private:
  bool decode_;
};

// ---------------------------------------------------------------- integers over texts

enum MeasureKind { kLength, kStrSpn, kStrCSpn, kLocate };

// Returns positions and lengths as integers. `null_` starts as true and is cleared only when the
// arguments needed have been read, so an early return of 0 stands for a missing value.
class ENT_Item_Func_Measure : public ENT_Item_Func_Int {
 public:
  ENT_Item_Func_Measure(Args& args, MeasureKind kind) : ENT_Item_Func_Int(args), kind_(kind) {}
  int32_t GetLong(uint32_t recID) override {
    std::string a, b;
    null_ = true;
    if (!ENT_ReadText(args_[0], recID, a)) return 0;
    if (kind_ == kLength) {
      null_ = false;
      // Counts up to the first zero byte, not the stored size.
      return static_cast<int32_t>(CLength(a));
    }
    if (!ENT_ReadText(args_[1], recID, b)) return 0;
    if (kind_ == kStrSpn || kind_ == kStrCSpn) {
      null_ = false;
      return static_cast<int32_t>(kind_ == kStrSpn ? std::strspn(a.c_str(), b.c_str())
                                                   : std::strcspn(a.c_str(), b.c_str()));
    }
    int32_t start = 1;
    if (count_ > 2 && !ReadLong(args_[2], recID, start)) return 0;
    null_ = false;
    // A negative start answers 0 as a real value, because `null_` is already cleared; a start of 0
    // means 1.
    if (start < 0) return 0;
    if (start == 0) start = 1;
    const int64_t subLength = static_cast<int64_t>(CLength(a));
    const int64_t length = static_cast<int64_t>(CLength(b));
    // Rejects a start from which the sought text `a` can no longer fit in `b`, and so keeps the
    // pointer below inside `b`. The signed 64-bit lengths let the difference go negative when `a`
    // is the longer one.
    if (length - subLength + 1 < start) return 0;
    const char* found = std::strstr(b.c_str() + (start - 1), a.c_str());
    // The position counts from the beginning of `b`, not from `start`: "na" in "banana" from 4 is
    // found at offset 4 and reported as 5.
    return found ? static_cast<int32_t>(found - b.c_str() + 1) : 0;
  }

 private:
  MeasureKind kind_;
};

// The extra template values become the constructor's second argument, so one class can fill
// several table rows while each row still holds a plain function pointer.
template <typename T, auto... Extra>
ENT_Item* Make(Args& args) {
  return new T(args, Extra...);
}

}  // namespace

// Functions that differ only in a flag or kind share a class here, so a change to
// ENT_Item_Func_Left, for example, affects both LEFT and RIGHT. The row of nulls closes the table
// and has to stay last.
const ENT_FunctionEntry kStringFunctions[] = {
    {"LENGTH", -1, 1, Make<ENT_Item_Func_Measure, kLength>},
    {"LOCATE", 2, 3, Make<ENT_Item_Func_Measure, kLocate>},
    {"STRSPN", 2, 2, Make<ENT_Item_Func_Measure, kStrSpn>},
    {"STRCSPN", 2, 2, Make<ENT_Item_Func_Measure, kStrCSpn>},
    {"CONCAT", -2, 0, Make<ENT_Item_Func_Concat>},
    {"HEAD", 2, 2, Make<ENT_Item_Func_Head, false>},
    {"TAIL", 2, 2, Make<ENT_Item_Func_Head, true>},
    {"INSERT", 4, 4, Make<ENT_Item_Func_Insert>},
    {"LEFT", 2, 2, Make<ENT_Item_Func_Left, false>},
    {"RIGHT", 2, 2, Make<ENT_Item_Func_Left, true>},
    {"SUBSTR", 2, 3, Make<ENT_Item_Func_SubStr>},
    {"LOWER", -1, 1, Make<ENT_Item_Func_Map, kLower>},
    {"UPPER", -1, 1, Make<ENT_Item_Func_Map, kUpper>},
    {"LPAD", 3, 3, Make<ENT_Item_Func_Pad, true>},
    {"RPAD", 3, 3, Make<ENT_Item_Func_Pad, false>},
    {"LTRIM", -1, 1, Make<ENT_Item_Func_Map, kLTrim>},
    {"RTRIM", -1, 1, Make<ENT_Item_Func_Map, kRTrim>},
    {"TRIM", -1, 1, Make<ENT_Item_Func_Map, kTrim>},
    {"REPEAT", 2, 2, Make<ENT_Item_Func_Repeat>},
    {"REPLACE", 3, 3, Make<ENT_Item_Func_Replace>},
    {"REVERSE", -1, 1, Make<ENT_Item_Func_Map, kReverse>},
    {"SPACE", -1, 1, Make<ENT_Item_Func_Space>},
    {"ENCODE", 2, 2, Make<ENT_Item_Func_Cipher, false>},
    {"DECODE", 2, 2, Make<ENT_Item_Func_Cipher, true>},
    {nullptr, 0, 0, nullptr},
};
