// The sort map of a field: an embedded file of the database's index container
// that gives every RecID the rank of its value in the field's order, so that
// a set of records can be ordered by that field without reading values; and
// KNL_MapSet, the (sort key, RecID) pairs through which record sets are
// ordered by one or more fields' sort maps.
//
// File (u32 entries in the container's byte order): entry 0 is 1 when some
// records share a rank, else 0; entry r (r = 1 .. MaxRecID) is the rank of
// RecID r, 0 when it has none. Ranks ascend from 1 without gaps; equal values
// share a rank. The second identifier is (field number << 16) | 6.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/storage/container.h"
#include "platform/platform.h"

class KNL_ArraySet;
class KNL_KeyField;
class KNL_BitSet;

// Kind word of a field's sort-map file.
constexpr uint32_t KNL_SORT_MAP_KIND = 6;
constexpr uint32_t KNL_SORT_MAP_HINT_BLOCK = 51200;

class KNL_SM : public KNL_EmbededFile {
 public:
  // A map of `entryCount` entries (MaxRecID + 1) in `host`, named after the
  // field (none for a map that is not a field's own: first identifier 0,
  // field number 0). `writeHost`, when given, is the container in which the
  // map is made (the temporary one of a read-only database).
  KNL_SM(KNL_DataFile* host, uint32_t entryCount, KNL_KeyField* field, KNL_DataFile* writeHost = nullptr);
  // A map without a field removes its file first.
  ~KNL_SM() override;

  // Moves the file to the writing container, creates and opens it, sizes it
  // to entryCount x 4 zero bytes and closes it.
  void Create() override;
  // The same for a map whose every entry is about to be given: entry 0 is
  // written as 0, entries 1 onwards are held in memory (all 0) instead of
  // being written as zeros, for the builder and the rank writer to fill, and
  // go to the file in one piece with WriteHeld. Until then the file's bytes
  // past entry 0 are not the map's.
  void CreateHeld();
  // The entries held in memory (GetEntryCount of them, machine order), or
  // null when none are held.
  uint32_t* GetHeldEntries() { return held_.get(); }
  // Writes the held entries from 1 on to the file (its byte order) and lets
  // them go; false when none were held.
  bool WriteHeld();
  // The embedded file's open; the entry count becomes length / 4.
  void Open() override;

  uint32_t GetEntryCount() const { return entryCount_; }
  KNL_KeyField* GetField() const { return field_; }

  // ---- the values in the map's order
  // While a map is built from an index whose text keys are the whole values
  // of their records, the records' values can be kept in key order beside
  // it: a reader that reads the records in that order (as one that walks a
  // set sorted by the map does) then takes each value from here instead of
  // from the column. Whoever changes the column or the index drops them.
  // `entryBytes` is what the index's pages give their entries at most (the
  // room reserved at once; more is made when needed).
  void KeepValues(uint64_t entryBytes);
  bool KeepsValues() const { return values_ != nullptr; }
  // The next records in key order: `entries` holds the `bytes` bytes of one
  // or more key entries as an index page holds them (a length byte, its
  // text, the u32 count of its RecIDs in machine order), and `recIDs` their
  // `count` RecIDs, key after key.
  void AddEntries(const uint8_t* entries, uint32_t bytes, const uint32_t* recIDs, uint32_t count);
  // When the RecID is the next one in key order (or one of the few after
  // it), copies its text into `out` with zeros up to `size` bytes, goes on
  // past it and answers true; otherwise answers false and copies nothing.
  // The values go once the last one is taken.
  bool TakeValue(uint32_t recID, uint8_t* out, uint32_t size);
  void DropValues() { values_.reset(); }
  // The RecIDs of the kept values in key order (equal keys by RecID, as the
  // index holds them), shared with the caller and never changed; null when
  // no values are kept. `count` gets their number.
  std::shared_ptr<const uint32_t[]> GetKeyOrder(size_t* count) const;

 private:
  void CreateSized(bool zeros);

  // A large block of the platform's, given back with its size.
  struct FreeLarge {
    size_t size;
    void operator()(void* block) const { plat::FreeLargeBlock(block, size); }
  };
  template <typename T>
  using LargeBlock = std::unique_ptr<T[], FreeLarge>;
  template <typename T>
  static LargeBlock<T> NewLargeBlock(size_t count);

  // The kept values: the index's key entries one after the other in one
  // block, and their RecIDs in the same order in another, each reserved at
  // once so that filling them copies each page's entries in one piece.
  struct OrderedValues {
    std::shared_ptr<uint32_t[]> recIDs;  // in key order
    size_t recIDRoom = 0;
    size_t count = 0;                    // RecIDs given
    LargeBlock<uint8_t> entries;  // length byte, text, u32 RecID count
    size_t entryRoom = 0;
    size_t used = 0;                     // bytes of entries given
    size_t next = 0;   // the next RecID expected,
    size_t at = 0;     // the entry that holds it
    uint32_t taken = 0;  // and the RecIDs of that entry taken before it
  };

  KNL_KeyField* field_;
  uint32_t entryCount_;
  KNL_DataFile* writeHost_;
  // Zeroed as the system hands memory out: nothing is written twice.
  LargeBlock<uint32_t> held_;
  uint32_t heldCount_ = 0;
  std::unique_ptr<OrderedValues> values_;
};

// The u32 at index x 4 of the file, in its byte order.
uint32_t ReadULong(KNL_File* file, uint32_t index);
void WriteULong(KNL_File* file, uint32_t index, uint32_t value);
// Closes the file, then removes it from its container.
void CloseAndDeleteFile(KNL_File* file);

// Entries of a sort-map file gathered in memory and written back in one piece
// when done: the file ends with the bytes that writing each entry in turn
// gives, and entries not given keep what the file held. A map that holds its
// entries in memory (KNL_SM::CreateHeld) is written into directly, and writes
// them itself. A map too large to hold in memory takes each entry as it comes.
class KNL_RankWriter {
 public:
  explicit KNL_RankWriter(KNL_File* map);
  // A writer that takes no ranks (those of the map are in place): a walk of
  // the index's pages only hands their entries to the map that keeps values.
  struct ValuesOnly {};
  KNL_RankWriter(KNL_SM* keeper, ValuesOnly);
  KNL_RankWriter(const KNL_RankWriter&) = delete;
  KNL_RankWriter& operator=(const KNL_RankWriter&) = delete;

  void Put(uint32_t index, uint32_t value) {
    if (index < size_) {
      data_[index] = value;
      low_ = index < low_ ? index : low_;
      high_ = index > high_ ? index : high_;
      return;
    }
    PutBeyond(index, value);
  }
  // Starts fetching the place of an entry about to be given.
  void Prefetch(uint32_t index) const {
    if (index < size_) __builtin_prefetch(data_ + index, 1);
  }
  // Writes the entries given back to the file (its byte order).
  void Finish();
  // The map that keeps its values in key order, or null.
  KNL_SM* GetValueKeeper() const { return keeper_; }
  // False for a writer that only passes entries on (Put does nothing).
  bool TakesRanks() const { return map_ != nullptr; }

 private:
  // An entry beyond those held in memory.
  void PutBeyond(uint32_t index, uint32_t value);

  KNL_File* map_;  // null when no ranks are taken
  std::vector<uint32_t> entries_;
  uint32_t* data_ = nullptr;  // the entries in memory: entries_ or the map's own
  uint32_t size_ = 0;
  bool held_ = false;         // the map writes data_ itself
  KNL_SM* keeper_ = nullptr;
  bool direct_ = false;
  uint32_t low_ = UINT32_MAX;  // the entries given lie in low_ .. high_
  uint32_t high_ = 0;
};

// One pair of a map set. For join rows the second word is a row number.
struct KNL_MapPair {
  uint32_t key;
  uint32_t recID;
};

// Pairs (sort key, RecID) through which a record set is put in the order of
// one or more fields: the first field's ranks become the keys and the pairs
// are sorted by them; each further field re-orders the runs of equal keys by
// its own ranks (RefineBy). Runs of equal keys are the groups of DISTINCT and
// GROUP BY.
class KNL_MapSet {
 public:
  // Room for `count` pairs, all (0, 0); has ties is true.
  explicit KNL_MapSet(uint32_t count);
  KNL_MapSet(const KNL_MapSet&) = delete;
  KNL_MapSet& operator=(const KNL_MapSet&) = delete;
  virtual ~KNL_MapSet();

  uint32_t GetCount() const { return count_; }
  KNL_MapPair* GetPairs() { return pairs_; }
  const KNL_MapPair* GetPairs() const { return pairs_; }
  // Pair i (from 1).
  const KNL_MapPair& GetPair(uint32_t i) const { return pairs_[i - 1]; }
  void SetPair(uint32_t i, uint32_t key, uint32_t recID) { pairs_[i - 1] = {key, recID}; }
  bool IsAscending() const { return ascending_ != 0; }
  void SetOrder(bool ascending) { ascending_ = ascending ? 1 : 0; }
  bool HasTies() const { return hasTies_ != 0; }

  // The members of the set, ascending, become the RecIDs of the pairs (as
  // many as both hold); their keys are 0.
  void FillFromBitSet(const KNL_BitSet& set);
  // Each pair's key becomes the rank of its RecID in the sort-map file (0 for
  // a RecID beyond the map). Nothing without pairs or file.
  void LoadKeys(KNL_File* map);
  // Sorts all pairs by key in the set's direction and updates has ties.
  void Sort();
  // Heap sorts of the pairs first to last (both included) by key as
  // unsigned numbers; the RecIDs move with their keys, equal keys end in no
  // defined order.
  static void SortPairsAscending(KNL_MapPair* first, KNL_MapPair* last);
  static void SortPairsDescending(KNL_MapPair* first, KNL_MapPair* last);
  // Has ties = some two neighbouring pairs have equal keys.
  void UpdateHasTies();
  // On pairs ordered by a first key: every run of equal keys is ordered by
  // the ranks of the map file in the direction given; the keys then become
  // dense ranks 1, 2, ... over the refined order, runs of equal keys being
  // those equal under every key applied so far.
  void RefineBy(KNL_File* map, bool ascending);
  // A new set of `count` bits (the caller owns it): the 1-based positions at
  // which a run of equal keys starts; every position when there are no ties.
  KNL_BitSet* GetGroupStarts() const;
  // Every run of equal keys is put in ascending RecID order.
  void OrderTiesByRecID();
  // OrderTiesByRecID, then a new array set of the RecIDs in pair order.
  KNL_ArraySet* GetArraySet();

 private:
  // The end (one past) of the run of equal keys that starts at i (0-based).
  uint32_t RunEnd(uint32_t i) const;
  // The ranks of the pairs' RecIDs from the map (with the whole map read
  // ahead), for the pairs [from, to).
  void ReadRanks(KNL_File* map, uint32_t from, uint32_t to);

  // Puts the pairs in the order of the RecIDs given, when that is the order
  // Sort makes; false (pairs unchanged) when it is not.
  bool SortInOrderOf(const uint32_t* order, size_t n);

  KNL_MapPair* pairs_ = nullptr;
  uint32_t count_ = 0;
  // The key order of the map the keys were loaded from, when it kept one for
  // as many records: the order Sort will most likely make.
  std::shared_ptr<const uint32_t[]> likelyOrder_;
  size_t likelyCount_ = 0;
  uint8_t ascending_ = 1;
  uint8_t hasTies_ = 1;
};
