/*
 * Tests the kernel's base helpers: the pointer array, scope guards, byte swapping, searching and
 * sorting, and the locks. The ownership tests hand out Counted objects and then read a counter
 * that lives outside them, so a missing or unwanted deletion shows as a wrong number. The lock
 * tests start real threads, because a thread that already holds the mutex may lock it again and so
 * cannot show that others are kept out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/sync.h"
#include "kernel/base/utils.h"

namespace {

// Adds one to an outside counter when destroyed. The counter has to outlive the object, which is
// why the tests declare it first.
struct Counted {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  virtual ~Counted() { ++*deaths_; }
  int* deaths_;
};

TEST(KNL_Array, OneBasedAccessAndGrowth) {
  int deaths = 0;
  KNL_Array<Counted*> a(10, true);
  EXPECT_EQ(a.GetAt(0), nullptr);
  EXPECT_EQ(a.GetAt(1), nullptr);
  std::vector<Counted*> made;
  for (int i = 0; i < 10; ++i) {
    made.push_back(new Counted(&deaths));
    EXPECT_EQ(a.Add(made.back()), static_cast<uint32_t>(i + 1));
  }
  EXPECT_EQ(a.Capacity(), 10u);
  // Position 0 puts the item in front of the first, so made[0] moves from 1 to 2. It is the 11th
  // item for 10 slots, which forces the growth.
  a.InsertAt(new Counted(&deaths), 0);
  EXPECT_EQ(a.Capacity(), 20u) << "a full array doubles";
  EXPECT_EQ(a.GetAt(2), made[0]);
  EXPECT_EQ(a.GetAt(a.Count() + 1), nullptr);
  a.InsertAt(new Counted(&deaths), 999);  // clamped to the count
  EXPECT_EQ(a.Count(), 12u);

  // This array only borrows made[0], which still belongs to a.
  KNL_Array<Counted*> none(0u, false);
  none.InsertAt(made[0], 0);
  EXPECT_EQ(none.Capacity(), 10u) << "an array with no slots gets 10";
  none.RemoveAll();

  a.SetCapacity(5);  // drops and deletes items beyond 5
  EXPECT_EQ(a.Count(), 5u);
  // Of the 12 items 5 stay, so 7 are deleted here; DeleteAll brings the total to 12.
  EXPECT_EQ(deaths, 7);
  a.DeleteAll();
  EXPECT_EQ(deaths, 12);
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(a.Capacity(), 5u) << "the slots stay";
}

TEST(KNL_Array, NonOwningArraysNeverDelete) {
  int deaths = 0;
  // Owns the objects past the end of the array's scope, so the counter is still 0 when it is
  // checked.
  std::vector<std::unique_ptr<Counted>> keep;
  {
    KNL_Array<Counted*> a(10, false);
    for (int i = 0; i < 6; ++i) {
      keep.push_back(std::make_unique<Counted>(&deaths));
      a.Add(keep.back().get());
    }
    a.SetCapacity(3);
    EXPECT_EQ(a.Count(), 3u);
    a.DeleteAll();
    a.Add(keep[0].get());
    a.SetCapacity(0);
    a.Add(keep[1].get());
  }
  EXPECT_EQ(deaths, 0);
}

TEST(KNL_Array, RemoveFindAndDelete) {
  int deaths = 0;
  KNL_Array<Counted*> a(2, true);
  auto* x = new Counted(&deaths);
  auto* y = new Counted(&deaths);
  a.Add(x);
  a.Add(y);
  EXPECT_EQ(a.Find(y), 2u);
  EXPECT_EQ(a.RemoveAt(3), nullptr);
  // RemoveAt hands the item back undeleted even from an owning array, so the caller deletes x. The
  // item behind it moves up to position 1.
  EXPECT_EQ(a.RemoveAt(1), x);
  delete x;
  EXPECT_EQ(a.GetAt(1), y);
  a.DeleteAt(1);
  EXPECT_EQ(deaths, 2);
  EXPECT_TRUE(a.IsEmpty());
}

TEST(Guards, DeleterAndSharable) {
  int deaths = 0;
  Counted* p = new Counted(&deaths);
  { KNL_Deleter<Counted> guard(p); }
  // The guard clears the caller's own pointer, not just a copy of it.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(deaths, 1);
  p = new Counted(&deaths);
  {
    KNL_Deleter<Counted> guard(p);
    // After Release the guard leaves both object and pointer alone, so the test has to delete p.
    guard.Release();
  }
  EXPECT_NE(p, nullptr);
  delete p;

  struct Shared : KNL_Sharable {
    explicit Shared(int* d) : d_(d) {}
    ~Shared() override { ++*d_; }
    int* d_;
  };
  int sharedDeaths = 0;
  KNL_SharablePtr<Shared> a(new Shared(&sharedDeaths));
  {
    KNL_SharablePtr<Shared> b = a;
    EXPECT_EQ(a->RefCount(), 2);
  }
  EXPECT_EQ(a->RefCount(), 1);
  a.Release();
  EXPECT_EQ(sharedDeaths, 1);
  EXPECT_FALSE(a);

  KNL_AutoBuffer none(0);
  EXPECT_EQ(none.Data(), nullptr);
  KNL_AutoBuffer some(16);
  EXPECT_EQ(some.Data()[15], 0);
}

TEST(ByteOrder, Swaps) {
  uint32_t v = 0x11223344;
  SwapU32(&v);
  EXPECT_EQ(v, 0x44332211u);
  uint64_t w = 0x0102030405060708ull;
  SwapU64(&w);
  EXPECT_EQ(w, 0x0807060504030201ull);
  // Swapping gives {0x01000000, 0x02000000, 1}; the copying swap below turns that back into the
  // first values.
  uint32_t arr[3] = {1, 2, 0x01000000};
  SwapU32Array(arr, 3);
  EXPECT_EQ(arr[0], 0x01000000u);
  EXPECT_EQ(arr[2], 1u);
  uint32_t dst[3];
  SwapU32ArrayCopy(arr, dst, 3);
  EXPECT_EQ(dst[0], 1u);
  uint8_t bytes[4];
  // With the swap flag on, the bytes are AA BB CC DD, which holds on a little-endian machine.
  // Reading them without the swap gives 0xDDCCBBAA.
  Put32(bytes, 0xAABBCCDD, true);
  EXPECT_EQ(bytes[0], 0xAA);
  EXPECT_EQ(Get32(bytes, true), 0xAABBCCDDu);
  EXPECT_EQ(Get32(bytes, false), 0xDDCCBBAAu);
}

// The result is a zero-based index: the first element not below the key, or the count if there is
// none. Key 4 gives 2, where 5 stands. The descending search looks for the first element not above
// the key.
TEST(Search, LowerBounds) {
  const uint32_t asc[] = {1, 3, 5, 7};
  EXPECT_EQ(LowerBound(5, asc, 4), 2u);
  EXPECT_EQ(LowerBound(9, asc, 4), 4u);
  EXPECT_EQ(LowerBound(0, asc, 4), 0u);
  EXPECT_EQ(LowerBound(4, asc, 4), 2u);
  EXPECT_EQ(LowerBound(4, asc, 0), 0u);
  const uint32_t desc[] = {7, 5, 3, 1};
  EXPECT_EQ(LowerBoundDesc(5, desc, 4), 1u);
  EXPECT_EQ(LowerBoundDesc(0, desc, 4), 4u);
  EXPECT_EQ(LowerBoundDesc(8, desc, 4), 0u);
}

TEST(Search, HeapSortMatchesStdSort) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint32_t> v(rng() % 300 + 1);
    // Odd rounds draw from only 20 values, so longer arrays are full of duplicates.
    for (auto& x : v) x = rng() % (round % 2 ? 20 : 100000);
    auto expected = v;
    std::sort(expected.begin(), expected.end());
    // The second pointer is the last element itself, not one past it, so the array must not be
    // empty; the + 1 in the size sees to that.
    SortRecordNumbers(v.data(), v.data() + v.size() - 1);
    ASSERT_EQ(v, expected) << "round " << round;
  }
  uint32_t one = 7;
  SortRecordNumbers(&one, &one);
  EXPECT_EQ(one, 7u);
  EXPECT_GT(PhysicalMemorySize(), 0u);
}

TEST(Locks, MutexIsRecursiveAndTimed) {
  KNL_MutexWin m;
  m.Create(false);
  EXPECT_TRUE(m.Lock(KNL_INFINITE));
  EXPECT_TRUE(m.Lock(0)) << "recursive";
  std::atomic<int> result{-1};
  std::thread other([&] { result = m.Lock(0) ? 1 : 0; });
  other.join();
  EXPECT_EQ(result, 0) << "a mutex held by another thread gives false at once";
  // Two successful locks need two unlocks before another thread can get in.
  m.Unlock();
  m.Unlock();
  std::thread again([&] {
    result = m.Lock(1000) ? 1 : 0;
    m.Unlock();
  });
  again.join();
  EXPECT_EQ(result, 1);
  EXPECT_THROW(m.Unlock(), xKNL_Exception) << "releasing a mutex that is not held";
}

TEST(Locks, AbandonedMutexGives307) {
  KNL_MutexWin m;
  m.Create(false);
  std::thread owner([&] { m.Lock(KNL_INFINITE); });  // ends while holding it
  owner.join();
  try {
    m.Lock(1000);
    FAIL() << "an abandoned mutex must throw";
  } catch (const xKNL_Exception& e) {
    EXPECT_EQ(e.GetCode(), 307);
  }
  EXPECT_TRUE(m.Lock(0)) << "usable again afterwards";
  m.Unlock();
}

TEST(Locks, CriticalSectionGuard) {
  KNL_Critical c;
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.Enter();
        // The guard takes over a section already entered and leaves it at the end of each pass.
        // Nothing else leaves it, so without that the other threads would wait forever. The
        // counter is a plain int, and only the section keeps increments from being lost.
        KNL_StCritical guard(c);
        ++shared;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 4000);
}

}  // namespace
