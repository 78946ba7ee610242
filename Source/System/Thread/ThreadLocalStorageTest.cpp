/*
 * Stores tagged heap ints in thread-local slots and counts, in one shared log, how often the
 * slot's destructor saw each tag. The log is read after the owning thread has been joined, waited
 * for or stopped, because that end is what triggers the destruction; reads before it expect zero.
 * Tags differ from case to case, so a count speaks for one case alone. The slots are static or
 * global because an allocated slot stays in the process-wide list. The two cases that use up slots
 * or shut the module down run in a child process, which reports through its exit code.
 */
#include "Source/System/Thread/ThreadLocalStorage.h"

#include "Source/System/Thread/Thread.h"
#include "Source/System/Thread/internal/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace Kestrune::ThreadLocalStorage {
namespace {

// Values are heap ints; the destructor records each one it sees and frees it, so a second destruction
// of one value shows up as a repeat (and under ASan as a double free).
struct DestructionLog {
  // Threads that end at the same time run the destructor concurrently, so the log is touched only
  // under this lock.
  std::mutex lock;
  // A multiset keeps repeats: a tag destroyed twice counts 2, where a plain set would still show
  // 1.
  std::multiset<int> destroyed;

  int Count(int tag) {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(destroyed.count(tag));
  }
  std::size_t Total() {
    std::lock_guard<std::mutex> hold(lock);
    return destroyed.size();
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(lock);
    destroyed.clear();
  }
};
DestructionLog destructionLog;

// Each case starts with an empty log, so the cases may also run repeatedly in one process.
class ThreadLocalStorageTest : public testing::Test {
 protected:
  void SetUp() override { destructionLog.Reset(); }
};

// The tag is read into the log before the int is freed. The lock covers only the insertion, since
// the value belongs to the calling thread alone.
void DestroyTaggedValue(void* value) {
  int* tag = static_cast<int*>(value);
  {
    std::lock_guard<std::mutex> hold(destructionLog.lock);
    destructionLog.destroyed.insert(*tag);
  }
  delete tag;
}

// Shared by several cases. The first AllocateSlot fixes its destructor; later calls return true
// without looking at theirs, so callers all pass DestroyTaggedValue.
ThreadLocalSlot taggedSlot;

// Meant for a thread whose value is still null: SetValue does not destroy what it replaces, so a
// second call on one thread would leak the first int. A failed assertion leaves only this
// function, not the calling test.
void SetTaggedValue(int tag) {
  ASSERT_TRUE(AllocateSlot(&taggedSlot, DestroyTaggedValue));
  ASSERT_TRUE(SetValue(new int(tag), &taggedSlot));
}

std::int32_t SetTagAndWait(void* argument) {
  SetTaggedValue(1001);
  Thread::WaitEvent(static_cast<Thread::Event*>(argument));
  return 0;
}

TEST_F(ThreadLocalStorageTest, ValueOfAModuleThreadIsDestroyedOnceWhenItEnds) {
  Thread::Event* release;
  ASSERT_TRUE(Thread::CreateEvent(&release));
  Thread::ThreadRecord* record;
  ASSERT_TRUE(Thread::CreateThread(SetTagAndWait, release, &record, "Tls"));
  // Gives the new thread time to store its value. If it is slower than that, the zero count below
  // still holds, so the delay cannot make the case fail.
  Thread::Sleep(20);
  EXPECT_EQ(destructionLog.Count(1001), 0) << "destroyed while its thread still runs";
  Thread::SignalEvent(release);
  ASSERT_TRUE(Thread::WaitForThread(record));
  EXPECT_EQ(destructionLog.Count(1001), 1);
  Thread::ReleaseThread(record);
  Thread::CloseEvent(&release);
}

TEST_F(ThreadLocalStorageTest, ValuesOfForeignThreadsAreDestroyedOnceEach) {
  // More than the sixteen exit callbacks a fixed table would keep: each value is still destroyed.
  std::vector<std::thread> threads;
  // Plain std::thread threads never call RunSlotDestructors, so the key's own destructor has to do
  // the work. The index is captured by copy because the loop goes on changing it; the tags are
  // 2000 to 2019.
  for (int index = 0; index < 20; ++index) threads.emplace_back([index] { SetTaggedValue(2000 + index); });
  for (std::thread& thread : threads) thread.join();
  for (int index = 0; index < 20; ++index) EXPECT_EQ(destructionLog.Count(2000 + index), 1) << index;
}

TEST_F(ThreadLocalStorageTest, ValuesArePerThreadAndReplacingKeepsTheOldValue) {
  static ThreadLocalSlot neverAllocated;
  EXPECT_FALSE(IsSlotAllocated(&neverAllocated));
  EXPECT_EQ(GetValue(&neverAllocated), nullptr);
  EXPECT_FALSE(SetValue(&neverAllocated, &neverAllocated));

  static ThreadLocalSlot slot;
  ASSERT_TRUE(AllocateSlot(&slot, nullptr));
  // This is the complemented key: key 5, for example, is stored as 0xFFFFFFFA. CreateKey never
  // yields all bits set, so an allocated slot cannot read as zero.
  std::uint32_t index = slot.complementedIndex.load();
  EXPECT_NE(index, 0u);
  ASSERT_TRUE(AllocateSlot(&slot, nullptr));
  EXPECT_EQ(slot.complementedIndex.load(), index) << "a second allocation changes nothing";

  int mine = 1, other = 2, replacement = 3;
  ASSERT_TRUE(SetValue(&mine, &slot));
  // Starts out non-null, so that the null found later proves the other thread really read its own
  // empty value.
  void* seenByOther = &mine;
  std::thread([&] {
    seenByOther = GetValue(&slot);
    SetValue(&other, &slot);
  }).join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(GetValue(&slot), &mine);
  ASSERT_TRUE(SetValue(&replacement, &slot));
  EXPECT_EQ(GetValue(&slot), &replacement);
  // The slot outlives this function while the stored pointer refers to a local, so the value is
  // cleared before returning.
  SetValue(nullptr, &slot);
}

void* CountingFactory(void* calls) {
  ++*static_cast<std::atomic<int>*>(calls);
  return new int(3000);
}

void* NullFactory(void*) { return nullptr; }

// In each thread the first call finds null and runs the factory, and the second returns the stored
// pointer: four threads and eight calls give four values. All carry tag 3000, hence a count of 4.
TEST_F(ThreadLocalStorageTest, GetOrCreateValueCallsTheFactoryOncePerThread) {
  static ThreadLocalSlot slot;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < 4; ++index)
    threads.emplace_back([&] {
      void* first = GetOrCreateValue(&slot, CountingFactory, &calls, DestroyTaggedValue);
      void* second = GetOrCreateValue(&slot, CountingFactory, &calls, DestroyTaggedValue);
      EXPECT_NE(first, nullptr);
      EXPECT_EQ(first, second);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(destructionLog.Count(3000), 4);

  // A null from the factory is returned before SetValue is reached. The slot is allocated all the
  // same, but the thread ends with nothing to destroy.
  static ThreadLocalSlot emptySlot;
  std::thread([] {
    EXPECT_EQ(GetOrCreateValue(&emptySlot, NullFactory, nullptr, DestroyTaggedValue), nullptr);
  }).join();
}

TEST_F(ThreadLocalStorageTest, RunSlotDestructorsClearsWhatItDestroys) {
  std::thread([] {
    SetTaggedValue(4000);
    RunSlotDestructors();
    EXPECT_EQ(GetValue(&taggedSlot), nullptr);
    RunSlotDestructors();
  }).join();  // the thread's end finds nothing left either
  EXPECT_EQ(destructionLog.Count(4000), 1);
}

// Only the first round creates a value; later rounds on the same worker find it and leave the
// factory uncalled.
std::int32_t SetTagOnWorker(void* tag) {
  static_cast<void>(GetOrCreateValue(
      &taggedSlot, [](void* value) -> void* { return new int(*static_cast<int*>(value)); }, tag, DestroyTaggedValue));
  return 0;
}

TEST_F(ThreadLocalStorageTest, PoolWorkerKeepsItsValueAcrossWorkUntilItStops) {
  ASSERT_TRUE(AllocateSlot(&taggedSlot, DestroyTaggedValue));
  Thread::ThreadPool* pool;
  // One worker at the start and at most one in all, so the three rounds share a thread and
  // therefore a value.
  ASSERT_TRUE(Thread::ThreadPool::Create(&pool, 1, 1, {Thread::AffinityAllProcessors, 0}));
  int tag = 5000;
  for (int round = 0; round < 3; ++round) {
    Thread::ThreadRecord* work;
    ASSERT_TRUE(Thread::RunOnPooledThread(pool, &tag, SetTagOnWorker, &work));
    ASSERT_TRUE(Thread::WaitForThread(work));
    Thread::ReleaseThread(work);
  }
  EXPECT_EQ(destructionLog.Count(5000), 0) << "the worker thread still runs";
  Thread::ThreadPool::Destroy(pool);
  EXPECT_EQ(destructionLog.Count(5000), 1);
}

// There is one descriptor more than MaxSlots, so the refused one is still inside the array. If two
// slots were taken beforehand, the loop would stop at 126, slots[126] would be unallocated, and
// 126 > 64 gives exit code 0.
TEST(ThreadLocalStorageDeathTest, SlotListHasAFixedSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static ThreadLocalSlot slots[MaxSlots + 1];
        int allocated = 0;
        while (allocated <= MaxSlots && AllocateSlot(&slots[allocated], nullptr)) ++allocated;
        // Some slots belong to the module and the run-time library already.
        bool refused = allocated <= MaxSlots && !IsSlotAllocated(&slots[allocated]);
        std::exit(refused && allocated > MaxSlots / 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

std::int32_t Nothing(void*) { return 0; }

// The work with a null pool brings the default pool into being, so that shutdown has one to
// remove. The total must grow by exactly one, which shows that tag 6000 was destroyed and no other
// logged value with it.
TEST(ThreadModuleDeathTest, ShutdownDestroysTheMainThreadsValuesAndTheDefaultPool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Thread::InitializeThreadModule();
        Thread::ThreadRecord* work;
        bool ran = Thread::RunOnPooledThread(nullptr, nullptr, Nothing, &work) && Thread::WaitForThread(work);
        Thread::ReleaseThread(work);
        SetTaggedValue(6000);
        std::size_t before = destructionLog.Total();
        RunAllExitCallbacks();
        Thread::ShutdownThreadModule();
        bool destroyedOnce = destructionLog.Count(6000) == 1 && destructionLog.Total() == before + 1;
        bool allFreed = Thread::GetRegisteredThreadCount() == 0 && Thread::GetCurrentThreadRecord() == nullptr;
        std::exit(ran && destroyedOnce && allFreed ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Kestrune::ThreadLocalStorage
