// VarChar storage: the values of a VarChar or VarBinary column, each 0 to the
// field's maximum length bytes long, kept by RecID in a page file.
//
// Every data page holds the values of a run of consecutive RecIDs; logical page
// 1 begins with RecID 1 and each following page with the RecID after the last
// one of the page before, so that the pages together hold RecIDs 1 to N without
// a gap. The pages do not record their first RecID: a second embedded file, the
// reference file, holds one u32 per physical page (entry k - 1 at byte 4(k - 1)
// for physical page k) with the first RecID of the data page stored there, so
// that the page of a RecID is found by an interpolation search over the pages
// without loading them. Entries of inventory pages and removed pages are stale.
//
// File layout (header area H = 1024, page size P):
//
//   0      u16   number of inventory pages I
//   2      u16   reserved, written as zero
//   4      u32   P
//   8      ...   zero up to H
//   H      I x P inventory pages
//   ...    P     data pages
//
// Data page, w the width of an offset (2 in the 16-bit layout, 4 in the 32-bit
// one) and n the number of records on the page:
//
//   0 .. offset[n]              the values of the page's records, back to back
//   offset[n] .. P - w(n + 2)   free space, zero
//   P - w(k + 2)                offset[k], for k = n down to 0: where the value
//                               of the k-th record begins (offset[k + 1] is its end)
//   P - w                       n
//
// offset[0] is 0 and the offsets never decrease; a deleted record, and every
// record the file holds but nobody wrote, has length 0. Every number of the
// pages, the header and the reference file is stored in the container's byte
// order; value bytes are never swapped here.
//
// Fields of a maximum length below 16384 use the 16-bit layout, others the
// 32-bit one; files of old databases use the 32-bit layout for every field and
// are turned into the 16-bit layout by ConvertToShortOffsets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/storage/pagefile.h"

class KNL_BitSet;
class KNL_String;
class KNL_VarCharFile;

constexpr uint32_t KNL_VARCHAR_HEADER_SIZE = 1024;
// Maximum lengths from here on use 4-byte offsets.
constexpr uint32_t KNL_VARCHAR_LONG_OFFSETS_FROM = 16384;
constexpr uint32_t KNL_VARCHAR_MIN_PAGE_SIZE = 1024;

// ---------------------------------------------------------------- KNL_VarCharPage

// The window on one data page of a VarChar file, and the page operations the
// file is built from. In a container of the foreign byte order the page's
// count and offsets are in machine order while it is loaded.
class KNL_VarCharPage : public KNL_LogicalPage {
 public:
  explicit KNL_VarCharPage(KNL_VarCharFile* file);

  // The base release, then the first RecID is forgotten.
  void Release() override;
  // Logical page n: false when it is current; otherwise its physical page is
  // taken from the inventory and loaded, and its first RecID read from the
  // reference file.
  bool Select(uint32_t page) override;

  // ---- the layout's operations
  // Width of an offset in bytes (2 or 4).
  virtual uint32_t OffsetWidth() const = 0;
  // Records on the page (in machine order).
  virtual uint32_t GetCount() = 0;
  virtual void SetCount(uint32_t n) = 0;
  // Records that fit a page when all are empty.
  virtual uint32_t MaxCount() const = 0;
  // Longest value that fits an empty page.
  uint32_t MaxValueLength() const;
  // Gives the (last) page as many of `count` new empty records as fit and
  // returns how many it took.
  virtual uint32_t AddEmptyRecords(uint32_t count) = 0;
  // Makes room for a value of `length` bytes for the RecID, which is on the
  // current page or directly follows the last page; splits, appends and merges
  // pages as needed. Returns the value's position on the page then current.
  virtual uint32_t Reserve(uint32_t recID, uint32_t length) = 0;
  // Where the value of the RecID lies on the current page, and its length.
  // A RecID that is not on the page, or offsets that make no sense, throw 351.
  virtual uint32_t Locate(uint32_t recID, uint32_t* length) = 0;
  // Checks the loaded page (whose first RecID should be `firstRecID`); with
  // `verbose` every finding is appended to the text. `live` holds the records
  // of the table (none: the check of deleted records is left out).
  virtual bool DiagnosePage(KNL_String* text, bool verbose, const KNL_BitSet* live, uint32_t firstRecID) = 0;
  // Cuts `count` records off the end of the file, the current page being the
  // last one; emptied pages are removed.
  virtual void TruncateTail(uint32_t count) = 0;
  // Splits the current page near half its bytes, leaving at least one record
  // on it; afterwards the page that holds the RecID is current.
  virtual void Split(uint32_t recID) = 0;
  // After a value shrank: a page without records is removed; a page that is
  // mostly free joins the page before it when that is mostly free too. Returns
  // by how much the position of the values of the current page moved.
  virtual uint32_t Merge() = 0;

  // ---- common operations
  // Makes the page that holds the RecID current (an interpolation search over
  // the pages' first RecIDs); a RecID beyond the file ends on the last page.
  void FindPage(uint32_t recID);
  // Inserts a new empty logical page at n with the first RecID given, makes it
  // current and writes its reference entry.
  void InsertPage(uint32_t page, uint32_t firstRecID);
  // Removes logical page n; no page is current afterwards.
  void RemovePage(uint32_t page);
  // Appends pages of empty records for `count` RecIDs from `nextRecID` on,
  // after the current page (or as page 1 when none is current).
  void AppendPages(uint32_t count, uint32_t nextRecID);

  uint32_t GetFirstRecID() const { return firstRecID_; }
  KNL_VarCharFile* GetVarCharFile() const { return vfile_; }

 protected:
  friend class KNL_VarCharFile;
  // The page's bytes in machine order; throws 307 when no page is bound.
  uint8_t* Bytes();
  // Throws 351 unless the current page can start with its first RecID.
  void CheckFirstRecID() const;
  bool IsLastPage() const;

  KNL_VarCharFile* vfile_;
  uint32_t firstRecID_ = 0;
};

// The two layouts: counts and offsets of TCount and TOffset, both of one width.
template <class TCount, class TOffset>
class KNL_VarCharPage_T : public KNL_VarCharPage {
  static_assert(sizeof(TCount) == sizeof(TOffset), "one width for counts and offsets");

 public:
  explicit KNL_VarCharPage_T(KNL_VarCharFile* file) : KNL_VarCharPage(file) {}
  // Releases the page while its own byte swapping still runs.
  ~KNL_VarCharPage_T() override;

  void ToNative() override;
  void ToFileOrder() override;

  uint32_t OffsetWidth() const override { return kWidth; }
  uint32_t GetCount() override;
  void SetCount(uint32_t n) override;
  uint32_t MaxCount() const override;
  uint32_t AddEmptyRecords(uint32_t count) override;
  uint32_t Reserve(uint32_t recID, uint32_t length) override;
  uint32_t Locate(uint32_t recID, uint32_t* length) override;
  bool DiagnosePage(KNL_String* text, bool verbose, const KNL_BitSet* live, uint32_t firstRecID) override;
  void TruncateTail(uint32_t count) override;
  void Split(uint32_t recID) override;
  uint32_t Merge() override;

  // 4w + 2 x maximum length bytes, at least 1024, in whole units of 1024.
  static uint32_t PageSizeFor(uint32_t maxLength);

 private:
  static constexpr uint32_t kWidth = sizeof(TOffset);

  uint32_t Size() const { return GetPageSize(); }
  uint32_t CountOf(const uint8_t* d) const;
  void PutCount(uint8_t* d, uint32_t n) const;
  uint32_t Off(const uint8_t* d, uint32_t k) const;
  void PutOff(uint8_t* d, uint32_t k, uint32_t value) const;
  // Where the offset table of n records begins: the largest offset allowed.
  uint32_t Limit(uint32_t n) const { return Size() - kWidth * (n + 2); }
  // The count, after checking that it and offset[count] are in range (351).
  uint32_t CheckedCount(const uint8_t* d) const;
  // Throws 351 unless offset[0] is 0 and offsets `from` to n never decrease.
  void CheckOrder(const uint8_t* d, uint32_t n, uint32_t from) const;
  // One step of Reserve: true when done (the position in *position).
  bool ReserveStep(uint32_t recID, uint32_t length, uint32_t* position);
  // Free bytes of logical page n, read without making it current (0 when its
  // count or offsets are out of range).
  uint32_t FreeOfPage(uint32_t page);
};

class KNL_VarCharPage_2 : public KNL_VarCharPage_T<uint16_t, uint16_t> {
 public:
  using KNL_VarCharPage_T::KNL_VarCharPage_T;
};

class KNL_VarCharPage_4 : public KNL_VarCharPage_T<uint32_t, uint32_t> {
 public:
  using KNL_VarCharPage_T::KNL_VarCharPage_T;
};

// The page object of a layout: a width of 2 or 4, none for any other width.
KNL_VarCharPage* KNL_MakeVarCharPage(KNL_VarCharFile* file, uint32_t width);

// Databases of this format and older keep every VarChar file in the 32-bit
// layout, whatever the field's maximum length.
constexpr uint16_t KNL_VARCHAR_LONG_LAYOUT_FORMAT = 393;

// ---------------------------------------------------------------- KNL_VarCharFile

class KNL_VarCharFile : public KNL_PageFile {
 public:
  // The file of a field of the maximum length given. `longOffsets` asks for
  // the 32-bit layout whatever the length (files of old databases). The page
  // size follows from the length and the layout until a header is read. A bad
  // inventory entry raises 348.
  KNL_VarCharFile(KNL_DataFile* host, uint32_t firstID, uint32_t secondID, uint32_t maxLength,
                  bool longOffsets = false);
  // Releases and deletes the page object.
  ~KNL_VarCharFile() override;

  // The reference file (borrowed; its owner keeps it alive as long as this file).
  void SetRefFile(KNL_EmbededFile* file) { refFile_ = file; }
  KNL_EmbededFile* GetRefFile() const { return refFile_; }

  // ---- values
  // Copies at most `size` bytes of the RecID's value and returns how many; 0
  // for an empty value. RecID 0 throws 307; a RecID the file does not hold, or
  // a corrupt page or reference entry, throws 351 (a bad inventory entry 348).
  uint32_t ReadValue(uint32_t recID, void* buffer, uint32_t size);
  // Stores the bytes as the RecID's value and returns the length. A file that
  // holds fewer RecIDs is first extended with empty ones; missing files are
  // created. A value longer than a page can hold throws 351 and changes nothing.
  uint32_t WriteValue(uint32_t recID, const void* bytes, uint32_t length);
  // Makes the file hold exactly RecIDs 1 to n, cutting values from the end or
  // adding empty ones.
  void SetRecordCount(uint32_t n);
  // The number of RecIDs the file holds.
  uint32_t GetRecordCount();

  // Rewrites every data page of a file in the 32-bit layout in the 16-bit one.
  // False, changing nothing, when the file is in the 16-bit layout already or
  // its field's length needs 4-byte offsets. Every page is checked before the
  // first is changed: a corrupt page throws 351 and leaves the file as it was.
  bool ConvertToShortOffsets();
  // Checks every page and the reference file; true when sound. With `verbose`
  // the findings are appended to the text. `live` holds the table's records
  // (none: deleted records are not checked).
  bool Diagnose(KNL_String* text, bool verbose, const KNL_BitSet* live);

  // The first RecID of the data page at a physical page (0 when the reference
  // file has no entry for it).
  uint32_t GetRefEntry(uint32_t physical);
  void SetRefEntry(uint32_t physical, uint32_t firstRecID);

  uint32_t GetMaxLength() const { return maxLength_; }
  uint32_t GetOffsetWidth() const { return width_; }
  KNL_VarCharPage& GetPage() { return *page_; }

  // The layout a maximum length uses by itself: 2 or 4.
  static uint32_t OffsetWidthFor(uint32_t maxLength);
  // The page size of a maximum length in a layout (width 2 or 4).
  static uint32_t PageSizeFor(uint32_t maxLength, uint32_t width);

  // ---- page file operations
  // The page file's header and empty inventory page; the reference file is
  // created too when it is missing. Leaves both closed.
  void Create() override;
  // The last close forgets the record count.
  void Close() override;
  // Also forgets the record count.
  void Delete() override;
  // Also writes the reference file's cached blocks.
  void Flush() override;
  // The reference entry of `from` goes to `to`; `from`'s becomes 0.
  void OnPageMoved(uint32_t from, uint32_t to) override;
  // The 8 header bytes: I, 0 and P.
  void ReadHeader() override;
  void WriteHeader() override;
  KNL_PhysicalPage* GetCurrentPage() override { return page_.get(); }
  void Reload() override;
  // The reference entries follow the pages to their new places.
  void OnPagesReordered(const std::vector<uint32_t>& newOfOld) override;
  // With both files open for the duration.
  void DefragmentIfNeeded(KNL_ProgressSink* sink = nullptr) override;

 private:
  friend class KNL_VarCharPage;
  template <class, class>
  friend class KNL_VarCharPage_T;

  class Scope;
  class RefScope;

  // Creates the files that are missing (a page file without a header is made again).
  void EnsureFiles();
  uint32_t Held();
  // A bound for the interpolation search that never throws.
  uint32_t SearchBound();
  void SetRecordCountOpen(uint32_t n);
  // Shortens the reference file to the physical pages.
  void TrimRefFile();
  // Writes every page's first RecID into the reference file anew.
  void RebuildRefFile();
  // Rebuilds the reference file when an operation failed half-way or the
  // container was not closed cleanly.
  void RebuildRefFileIfSuspect();
  void RequireRefFile() const;

  uint32_t maxLength_;
  uint32_t width_;
  KNL_EmbededFile* refFile_ = nullptr;
  std::unique_ptr<KNL_VarCharPage> page_;
  uint32_t held_ = 0;
  bool heldKnown_ = false;
  bool refSuspect_ = false;
};
