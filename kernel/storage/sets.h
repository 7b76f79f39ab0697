// Record sets: sets of RecIDs passed between searches, selections and cursors.
// KNL_BitSet holds one bit per RecID of a table; KNL_ArraySet is an array of
// RecIDs in an order of its own (sorted output, join rows). Both are walked
// through iterators that the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class KNL_SetIterator;
class KNL_ArraySet;

class KNL_Set {
 public:
  KNL_Set() = default;
  KNL_Set(const KNL_Set&) = delete;
  KNL_Set& operator=(const KNL_Set&) = delete;
  virtual ~KNL_Set() = default;

  virtual bool IsEmpty() const { return Count() == 0; }
  virtual uint32_t Count() const = 0;
  // A new iterator over the set (the caller deletes it). The set must outlive it.
  virtual KNL_SetIterator* NewIterator() const = 0;
};

// One bit per RecID 1 to n: the bit of RecID i is bit (i - 1) mod 8 of byte
// (i - 1) / 8. No bit above n is ever set.
//
// A set of many bits with few members keeps them as a list of RecIDs until it
// gathers more than one per 64 bits, an operation needs the bits, or its bytes
// are asked for (GetData): a search that finds a handful of records among
// millions neither clears nor counts a megabit.
class KNL_BitSet : public KNL_Set {
 public:
  // An empty set able to hold RecIDs 1 to bitCount.
  explicit KNL_BitSet(uint32_t bitCount);
  // A set of bitCount bits holding the RecIDs of the array set (those above
  // bitCount are left out).
  KNL_BitSet(uint32_t bitCount, const KNL_ArraySet& members);
  ~KNL_BitSet() override;

  bool IsEmpty() const override;
  uint32_t Count() const override;
  KNL_SetIterator* NewIterator() const override;

  // The largest RecID the set can hold.
  uint32_t GetBitCount() const { return bitCount_; }
  // Bytes of data: a multiple of 4 above the bytes the bits need (0 for 0 bits).
  uint32_t GetByteLength() const { return byteLength_; }
  // The bytes of the set (null for 0 bits). Whoever fills them directly keeps
  // the bits above GetBitCount() clear.
  uint8_t* GetData() {
    Densify();
    return reinterpret_cast<uint8_t*>(words_);
  }
  const uint8_t* GetData() const {
    Densify();
    return reinterpret_cast<const uint8_t*>(words_);
  }

  // Adds the RecID when 1 <= recID <= n; otherwise nothing.
  void Include(uint32_t recID);
  // Include for each of k RecIDs (any order, repeats allowed).
  void IncludeAll(const uint32_t* recIDs, uint32_t k);
  // Takes the RecID out; nothing for 0 or beyond n.
  void Exclude(uint32_t recID);
  // True when the RecID is a member.
  bool IsIncluded(uint32_t recID) const;
  // The RecID of the k-th member in ascending order (from 1); 0 when there are fewer.
  uint32_t GetNth(uint32_t k) const;
  // Writes the members in ascending order to `out` (room for Count()
  // entries) and answers their number; the list form stays a list.
  uint32_t CopyMembers(uint32_t* out) const;
  // Adds every RecID from `from` (0 counts as 1) to `to` (cut to n); nothing
  // when `to` is below `from` or `from` is beyond n.
  void SetRange(uint32_t from, uint32_t to);
  // Every RecID 1 to n that was not a member becomes one, and the reverse.
  void Invert();
  // In place: members of either; members of the other above n are left out.
  void Unite(const KNL_BitSet& other);
  // In place: members of both.
  void Intersect(const KNL_BitSet& other);
  // In place: members of this set that the other lacks.
  void Subtract(const KNL_BitSet& other);

  // A new set of max(n_a, n_b) bits holding the members of either (caller owns).
  static KNL_BitSet* UnionOfSets(const KNL_BitSet& a, const KNL_BitSet& b);
  // A new set of min(n_a, n_b) bits holding the members of both (caller owns).
  static KNL_BitSet* IntersectionOfSets(const KNL_BitSet& a, const KNL_BitSet& b);

 private:
  friend class KNL_BitSetIterator;
  uint32_t WordCount() const { return byteLength_ / 4; }
  // Clears the bits above n after an operation that may have set them.
  void ClearTail();
  // The lowest member at or above `from` (0 when none).
  uint32_t FindUpFrom(uint32_t from) const;
  // The highest member at or below `from` (0 when none).
  uint32_t FindDownFrom(uint32_t from) const;
  // First and one past the last word that is not zero (both 0 when all are).
  void NonZeroWords(uint32_t& first, uint32_t& end) const;

  // The list form: members_ holds the set while sparse_ is set (words_ is
  // then null); ascending without repeats once Normalize has run.
  bool IsSparse() const { return sparse_; }
  uint32_t MaxListed() const { return bitCount_ / 64; }
  void Normalize() const;
  // Turns the list into bits.
  void Densify() const;
  // Makes the set the list of members (ascending, unique, all at most n).
  void BecomeList(std::vector<uint32_t>&& members);

  mutable uint32_t* words_ = nullptr;
  uint32_t byteLength_ = 0;
  uint32_t bitCount_ = 0;
  mutable std::vector<uint32_t> members_;
  mutable bool sparse_ = false;
  mutable bool normalized_ = true;
};

// An array of RecIDs in entry order, with a flag telling that the entries are
// known to be in ascending order.
class KNL_ArraySet : public KNL_Set {
 public:
  // An empty set with room for `capacity` entries (no array for 0).
  explicit KNL_ArraySet(uint32_t capacity = 0);
  // The members of the bit set in ascending order; sorted when not empty.
  explicit KNL_ArraySet(const KNL_BitSet& members);
  ~KNL_ArraySet() override;

  uint32_t Count() const override { return count_; }
  KNL_SetIterator* NewIterator() const override;

  uint32_t GetCapacity() const { return capacity_; }
  bool IsSorted() const { return sorted_; }
  // The entries (null when there is no array). Entries up to the capacity may
  // be written directly and then taken into the set with SetCount.
  uint32_t* GetData() { return data_; }
  const uint32_t* GetData() const { return data_; }
  // Entry i (from 1); 0 when i is 0 or above the count.
  uint32_t GetAt(uint32_t i) const { return (i == 0 || i > count_) ? 0 : data_[i - 1]; }

  // Appends; a full array doubles (100 entries when it had none).
  void Push(uint32_t recID);
  // Appends k RecIDs in the source's order, or from its end backwards.
  void Append(const uint32_t* recIDs, uint32_t k);
  void AppendReversed(const uint32_t* recIDs, uint32_t k);
  // Removes k entries from the 1-based position (fewer when fewer follow);
  // nothing for a position of 0 or beyond the count.
  void RemoveAt(uint32_t position, uint32_t k);
  // 0 frees the array; otherwise a new array keeps the first min(count, capacity) entries.
  void Reserve(uint32_t capacity);
  // The count becomes min(k, capacity). Entries that a growing count takes in
  // are whatever the array holds there (0 when never written).
  void SetCount(uint32_t k);
  // Sorts ascending when not sorted and not empty.
  void Sort();
  // True when the RecID is an entry (binary search when sorted).
  bool Contains(uint32_t recID) const;
  // New sorted sets (caller owns); null for a null other. This set and the
  // other keep their order.
  KNL_ArraySet* Intersection(const KNL_ArraySet* other) const;
  KNL_ArraySet* Union(const KNL_ArraySet* other) const;

 private:
  void Grow(uint64_t needed);
  void Reallocate(uint32_t capacity);
  // The entries in ascending order: the array itself when sorted, else a sorted copy in `copy`.
  const uint32_t* SortedEntries(uint32_t*& copy) const;

  uint32_t* data_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  bool sorted_ = false;
};

// Walks a set. The boolean walks answer false when there is no such member
// and leave the position as it was; the value walks answer the RecID or 0.
class KNL_SetIterator {
 public:
  KNL_SetIterator() = default;
  KNL_SetIterator(const KNL_SetIterator&) = delete;
  KNL_SetIterator& operator=(const KNL_SetIterator&) = delete;
  virtual ~KNL_SetIterator() = default;

  // The RecID at the position; 0 when the position holds none.
  virtual uint32_t GetValue() const = 0;
  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  // To the k-th member (from 1).
  virtual bool GoToNth(uint32_t k) = 0;
  uint32_t FirstValue() { return First() ? GetValue() : 0; }
  uint32_t LastValue() { return Last() ? GetValue() : 0; }
  uint32_t NextValue() { return Next() ? GetValue() : 0; }
  uint32_t PrevValue() { return Prev() ? GetValue() : 0; }
};

// Walks a bit set in RecID order. A new iterator stands on RecID 1.
class KNL_BitSetIterator : public KNL_SetIterator {
 public:
  explicit KNL_BitSetIterator(const KNL_BitSet& set) : set_(set) {}

  uint32_t GetValue() const override;
  bool First() override;
  bool Last() override;
  bool Next() override;
  bool Prev() override;
  bool GoToNth(uint32_t k) override;
  // Stands on the RecID when 1 <= recID <= n (a member or not); false otherwise.
  bool GoTo(uint32_t recID);

 private:
  bool MoveTo(uint32_t recID);
  // In the list form: whether the position is the listed member listed_, and
  // the move to the k-th listed member (false when there is none).
  bool OnListed() const;
  bool MoveToListed(size_t k);
  const KNL_BitSet& set_;
  uint32_t current_ = 1;
  size_t listed_ = 0;
};

// Walks an array set in entry order. A new iterator stands on the first entry.
class KNL_ArraySetIterator : public KNL_SetIterator {
 public:
  explicit KNL_ArraySetIterator(const KNL_ArraySet& set) : set_(set) {}

  uint32_t GetValue() const override;
  bool First() override;
  bool Last() override;
  bool Next() override;
  bool Prev() override;
  bool GoToNth(uint32_t k) override;

 private:
  bool MoveTo(uint32_t position);
  const KNL_ArraySet& set_;
  uint32_t position_ = 1;  // 1-based entry
};
