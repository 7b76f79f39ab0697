// Small shared types of every layer: the pointer array, scope guards,
// reference counting, byte-order swaps, searches and the record-number sort.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------- KNL_Array

// Array of pointers, addressed from 1. When `owns` is set, the array deletes
// its items when they are cleared, dropped or the array is destroyed.
template <class T>
class KNL_Array {
  static_assert(std::is_pointer_v<T>, "KNL_Array holds pointers");

 public:
  explicit KNL_Array(uint32_t capacity = 10, bool owns = false) : owns_(owns) {
    if (capacity) {
      items_ = new T[capacity]();
      capacity_ = capacity;
    }
  }
  explicit KNL_Array(bool owns) : KNL_Array(10, owns) {}
  KNL_Array(const KNL_Array&) = delete;
  KNL_Array& operator=(const KNL_Array&) = delete;
  KNL_Array(KNL_Array&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        owns_(other.owns_) {}
  virtual ~KNL_Array() {
    if (owns_) DeleteItems(0);
    delete[] items_;
  }

  uint32_t Count() const { return count_; }
  uint32_t GetCount() const { return count_; }
  uint32_t Capacity() const { return capacity_; }
  bool IsEmpty() const { return count_ == 0; }
  bool Owns() const { return owns_; }
  void SetOwns(bool owns) { owns_ = owns; }

  // Item i (1-based); null when i is 0 or above the count.
  T GetAt(uint32_t i) const { return (i == 0 || i > count_) ? nullptr : items_[i - 1]; }
  T operator[](uint32_t i) const { return GetAt(i); }
  T First() const { return GetAt(1); }
  T Last() const { return GetAt(count_); }
  // Replaces item i (1-based) without deleting the old one; false when out of range.
  bool SetAt(uint32_t i, T item) {
    if (i == 0 || i > count_) return false;
    items_[i - 1] = item;
    return true;
  }

  // Appends; returns the new count.
  uint32_t Add(T item) { return InsertAt(item, count_); }
  // Inserts at a 0-based slot (clamped to the count); returns the new count.
  uint32_t InsertAt(T item, uint32_t slot) {
    if (slot > count_) slot = count_;
    if (count_ == capacity_) Grow(capacity_ ? capacity_ * 2 : 10);
    std::memmove(static_cast<void*>(items_ + slot + 1), items_ + slot, (count_ - slot) * sizeof(T));
    items_[slot] = item;
    return ++count_;
  }
  // Takes item i (1-based) out without deleting it; null when out of range.
  T RemoveAt(uint32_t i) {
    if (i == 0 || i > count_) return nullptr;
    T item = items_[i - 1];
    std::memmove(static_cast<void*>(items_ + i - 1), items_ + i, (count_ - i) * sizeof(T));
    items_[--count_] = nullptr;
    return item;
  }
  // Takes item i out and deletes it when the array owns its items.
  void DeleteAt(uint32_t i) {
    T item = RemoveAt(i);
    if (owns_) delete item;
  }
  // 1-based position of the item, 0 when absent.
  uint32_t Find(T item) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if (items_[i] == item) return i + 1;
    }
    return 0;
  }
  bool Remove(T item) {
    uint32_t i = Find(item);
    if (i) RemoveAt(i);
    return i != 0;
  }

  // n = 0 frees the slots (deleting the items when owning); otherwise the
  // array gets n slots holding its first min(count, n) items, and items that
  // no longer fit are deleted when owning.
  void SetCapacity(uint32_t n) {
    if (n == 0) {
      if (owns_) DeleteItems(0);
      delete[] items_;
      items_ = nullptr;
      count_ = capacity_ = 0;
      return;
    }
    if (n < count_) {
      if (owns_) DeleteItems(n);
      count_ = n;
    }
    Grow(n);
  }
  // Deletes every item when owning (otherwise only forgets them); the slots stay.
  void DeleteAll() {
    if (owns_) DeleteItems(0);
    for (uint32_t i = 0; i < count_; ++i) items_[i] = nullptr;
    count_ = 0;
  }
  // Forgets every item without deleting it.
  void RemoveAll() {
    for (uint32_t i = 0; i < count_; ++i) items_[i] = nullptr;
    count_ = 0;
  }

  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }

 private:
  void Grow(uint32_t n) {
    T* fresh = new T[n]();
    uint32_t keep = count_ < n ? count_ : n;
    if (items_ && keep) std::memcpy(static_cast<void*>(fresh), items_, keep * sizeof(T));
    delete[] items_;
    items_ = fresh;
    capacity_ = n;
  }
  void DeleteItems(uint32_t from) {
    for (uint32_t i = from; i < count_; ++i) {
      delete items_[i];
      items_[i] = nullptr;
    }
  }

  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  bool owns_ = false;
};

// ---------------------------------------------------------------- guards

// Deletes the object that the caller's variable points at when the scope is
// left (normally by an exception) unless released; the variable becomes null.
template <class T>
class KNL_Deleter {
 public:
  explicit KNL_Deleter(T*& variable) : variable_(&variable) {}
  KNL_Deleter(const KNL_Deleter&) = delete;
  KNL_Deleter& operator=(const KNL_Deleter&) = delete;
  virtual ~KNL_Deleter() {
    if (armed_ && *variable_) {
      delete *variable_;
      *variable_ = nullptr;
    }
  }
  void Release() { armed_ = false; }

 private:
  T** variable_;
  bool armed_ = true;
};

// A heap buffer of `size` bytes freed at scope end (null for 0).
class KNL_AutoBuffer {
 public:
  explicit KNL_AutoBuffer(uint32_t size)
      : data_(size ? static_cast<uint8_t*>(std::calloc(size, 1)) : nullptr), size_(size) {
    if (size && !data_) throw std::bad_alloc();
  }
  KNL_AutoBuffer(const KNL_AutoBuffer&) = delete;
  KNL_AutoBuffer& operator=(const KNL_AutoBuffer&) = delete;
  ~KNL_AutoBuffer() { std::free(data_); }
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }
  // Hands the buffer to the caller (free it with std::free).
  uint8_t* Release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  uint8_t* data_;
  uint32_t size_;
};

// An array of `count` unsigned 32-bit values, zeroed, freed at scope end.
class KNL_ULongArray {
 public:
  explicit KNL_ULongArray(uint32_t count) : data_(count ? new uint32_t[count]() : nullptr), count_(count) {}
  KNL_ULongArray(const KNL_ULongArray&) = delete;
  KNL_ULongArray& operator=(const KNL_ULongArray&) = delete;
  ~KNL_ULongArray() { delete[] data_; }
  uint32_t* Data() { return data_; }
  uint32_t Count() const { return count_; }
  uint32_t& operator[](uint32_t i) { return data_[i]; }

 private:
  uint32_t* data_;
  uint32_t count_;
};

// ---------------------------------------------------------------- reference counting

// Base of objects that carry their own reference count (starts at 0).
class KNL_Sharable {
 public:
  KNL_Sharable() = default;
  KNL_Sharable(const KNL_Sharable&) : refs_(0) {}
  KNL_Sharable& operator=(const KNL_Sharable&) { return *this; }
  virtual ~KNL_Sharable() = default;
  void AddRef() { ++refs_; }
  // Drops one reference; deletes the object at 0.
  void ReleaseRef() {
    if (--refs_ <= 0) delete this;
  }
  int32_t RefCount() const { return refs_; }

 private:
  int32_t refs_ = 0;
};

// Counted pointer to a KNL_Sharable (or a class derived from it).
template <class T = KNL_Sharable>
class KNL_SharablePtr {
 public:
  KNL_SharablePtr() = default;
  KNL_SharablePtr(T* p) : p_(p) {  // NOLINT(google-explicit-constructor)
    if (p_) p_->AddRef();
  }
  KNL_SharablePtr(const KNL_SharablePtr& o) : KNL_SharablePtr(o.p_) {}
  KNL_SharablePtr(KNL_SharablePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  KNL_SharablePtr& operator=(const KNL_SharablePtr& o) {
    KNL_SharablePtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  KNL_SharablePtr& operator=(KNL_SharablePtr&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~KNL_SharablePtr() { Release(); }
  // Clears the pointer and drops one reference.
  void Release() {
    if (T* p = std::exchange(p_, nullptr)) p->ReleaseRef();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const KNL_SharablePtr& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------- clean-up

// Runs `body`, then `finish`, also when the body throws: its exception is the
// one passed on (a failure of `finish` after it is dropped).
template <class Body, class Finish>
void KNL_RunThenFinish(Body&& body, Finish&& finish) {
  try {
    body();
  } catch (...) {
    try {
      finish();
    } catch (...) {
      // The body's failure is the one that matters.
    }
    throw;
  }
  finish();
}

// ---------------------------------------------------------------- byte order

inline uint16_t ByteSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap64(uint64_t v) { return __builtin_bswap64(v); }

inline void SwapU16(void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  v = ByteSwap16(v);
  std::memcpy(p, &v, 2);
}
inline void SwapU32(void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  v = ByteSwap32(v);
  std::memcpy(p, &v, 4);
}
inline void SwapU64(void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  v = ByteSwap64(v);
  std::memcpy(p, &v, 8);
}
inline void SwapU32Array(uint32_t* values, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) values[i] = ByteSwap32(values[i]);
}
inline void SwapU32ArrayCopy(const uint32_t* source, uint32_t* destination, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) destination[i] = ByteSwap32(source[i]);
}

// Little-endian and big-endian reads and writes of unaligned bytes.
inline uint16_t GetLE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t GetLE32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the host is little-endian
}
inline uint64_t GetLE64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void PutLE16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void PutLE32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutLE64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }
// The 3-byte (Medium) values, low byte first.
inline uint32_t GetLE24(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b[0] | (b[1] << 8) | (static_cast<uint32_t>(b[2]) << 16);
}
inline void PutLE24(void* p, uint32_t v) {
  auto* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
}
// A value of type T in machine order at an address of any alignment.
template <class T>
T LoadUnaligned(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void StoreUnaligned(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// Reads or writes a value in the given order (swap = the foreign order).
inline uint16_t Get16(const void* p, bool swap) { return swap ? ByteSwap16(GetLE16(p)) : GetLE16(p); }
inline uint32_t Get32(const void* p, bool swap) { return swap ? ByteSwap32(GetLE32(p)) : GetLE32(p); }
inline uint64_t Get64(const void* p, bool swap) { return swap ? ByteSwap64(GetLE64(p)) : GetLE64(p); }
inline void Put16(void* p, uint16_t v, bool swap) { PutLE16(p, swap ? ByteSwap16(v) : v); }
inline void Put32(void* p, uint32_t v, bool swap) { PutLE32(p, swap ? ByteSwap32(v) : v); }
inline void Put64(void* p, uint64_t v, bool swap) { PutLE64(p, swap ? ByteSwap64(v) : v); }

// ---------------------------------------------------------------- searches and sorts

// In-place ascending heap sort of the values from `first` to `last` inclusive.
void SortRecordNumbers(uint32_t* first, uint32_t* last);
// 0-based index of the first value not below the key in an ascending array
// (n when every value is below it).
uint32_t LowerBound(uint32_t key, const uint32_t* values, uint32_t n);
// The same for a descending array: the first value not above the key.
uint32_t LowerBoundDesc(uint32_t key, const uint32_t* values, uint32_t n);

// Total physical memory of the machine in bytes.
uint64_t PhysicalMemorySize();

// Runs every step of a clean-up and keeps the first failure for afterwards.
class KNL_FirstFailure {
 public:
  template <class F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void Rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};
