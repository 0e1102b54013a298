// Allocations that fail beneath the engine's C entry points. This program
// replaces the global allocator with one that can be told to fail the n-th
// allocation of the calling thread; for every n up to the count a call
// makes, the entry answers "not enough memory" (or success when the call
// needed fewer allocations), the engine goes on serving the calls that
// follow, and nothing reaches std::terminate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>

#include "bio/BioEnv.h"
#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/StubAct.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

// 0: allocations do not fail; n: the n-th allocation from now fails.
thread_local long t_failIn = 0;
thread_local bool t_failed = false;

// ZYNK_ALLOC_TRACE=1 prints where each failed allocation was asked for. The
// sanitizer runtime provides the printer; a build without it has none, so the
// symbol is weak and the trace is left out there.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
bool FailThisOne() {
  if (t_failIn <= 0 || --t_failIn != 0) return false;
  t_failed = true;
  if (__sanitizer_print_stack_trace && std::getenv("ZYNK_ALLOC_TRACE")) __sanitizer_print_stack_trace();
  return true;
}

void* Allocate(std::size_t size) {
  if (FailThisOne()) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// The engine's own nothrow allocations fail too: they answer through its
// error paths, and must not be taken for success either.
void* AllocateOrNull(std::size_t size) noexcept {
  if (FailThisOne()) return nullptr;
  return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t kNoMemory = 65562;
// No call below needs more allocations than this.
constexpr long kMostAllocations = 20000;

// The n-th allocation of the next ArmedAct fails.
long g_failAt = 0;

// stubAct with the allocation failure armed for this call alone.
std::uint32_t ArmedAct(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  t_failed = false;
  t_failIn = g_failAt;
  const std::uint32_t answer = stubAct(step, action, record, length);
  t_failIn = 0;
  return answer;
}

class AllocationFailure : public EngineTest {
 protected:
  // The layer's settling pauses (after a table is written) would only make
  // each try slow.
  void SetUp() override { bio::SetSleepFunc([](unsigned) {}); }
  void TearDown() override {
    EngineTest::TearDown();
    bio::SetSleepFunc(nullptr);
  }

  // Runs `call` with the n-th allocation failing, for n = 1, 2, ... until
  // the call no longer reaches a failing allocation. `prepare` runs before
  // each try and `after` after it (with the answer), without failures; they
  // must succeed, so a failed call left the engine able to serve what
  // follows. A failed allocation answers "not enough memory"; where
  // `mayFinish`, the failure may come after the work, in what is only done
  // on the side, and the call may answer 0 (`after` then checks the work).
  void EveryFailurePoint(const char* name, const std::function<void()>& prepare,
                         const std::function<std::uint32_t()>& call, const std::function<void(std::uint32_t)>& after,
                         bool mayFinish = false) {
    SCOPED_TRACE(name);
    for (long n = 1; n <= kMostAllocations; ++n) {
      prepare();
      if (HasFatalFailure()) return;
      g_failAt = n;
      const std::uint32_t answer = call();
      g_failAt = 0;
      const bool failed = t_failed;
      t_failed = false;
      after(answer);
      if (HasFatalFailure()) return;
      if (!failed) {
        EXPECT_EQ(answer, 0u) << "without a failed allocation";
        EXPECT_GT(n, 1) << "the call allocates nothing: the test proves nothing";
        return;
      }
      if (mayFinish && answer == 0) continue;
      EXPECT_EQ(answer, kNoMemory) << "allocation " << n << " failed";
      if (HasFailure()) return;
    }
    ADD_FAILURE() << "more than " << kMostAllocations << " allocations";
  }

  void CloseStep(std::uint32_t step) {
    std::uint8_t back[4] = {};
    if (step) {
      EXPECT_EQ(stubAct(step, 259, back, 4), 0u);
    }
  }
};

TEST_F(AllocationFailure, OpeningAStepAnswersNotEnoughMemory) {
  StartEngine();
  std::uint8_t s[4] = {};
  EveryFailurePoint(
      "open a step", [] {}, [&] { return ArmedAct(0, 258, s, 4); },
      [&](std::uint32_t answer) {
        if (answer == 0) CloseStep(zbits::GetLE32(s));
      });
}

TEST_F(AllocationFailure, QueueingAnOperationAnswersNotEnoughMemory) {
  StartEngine();
  std::uint32_t step = 0;
  std::vector<std::uint8_t> rec;
  EveryFailurePoint(
      "queue a flag change",
      [&] {
        step = OpenStep();
        rec.assign(457, 0);
        zbits::PutLE32(rec.data() + 453, HandleOf(step, 13, 0, 0, 1));
        rec[2] = 0x01;  // active
      },
      [&] { return ArmedAct(step, 82, rec.data(), 457); }, [&](std::uint32_t) { CloseStep(step); });
}

// The apply writes the disk: whatever it answers, the table it leaves passes
// sfdisk --verify, and an answer of 0 means the flag is on the disk.
TEST_F(AllocationFailure, ApplyingAStepAnswersNotEnoughMemory) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine();
  const std::string original = testrig::ReadRange(m_images[0], 0, 512);
  // Most tries leave one of a few tables: sfdisk judges each distinct one once.
  struct Verdict {
    bool sound;
    bool active;
    std::string report;
  };
  std::map<std::string, Verdict> verdicts;
  std::uint32_t step = 0;
  EveryFailurePoint(
      "apply a flag change",
      [&] {
        step = OpenStep();
        ASSERT_EQ(SetFlags(step, 0, 0, 0x01), 0u);
      },
      [&] {
        std::uint8_t out[4] = {};
        return ArmedAct(step, 262, out, 4);
      },
      [&](std::uint32_t answer) {
        // The table sits in sector 0 alone: as long as that is unchanged the
        // disk is the one sfdisk made, and the checkers need not run.
        const std::string table = testrig::ReadRange(m_images[0], 0, 512);
        const bool unchanged = table == original;
        bool active = false;
        if (!unchanged) {
          auto it = verdicts.find(table);
          if (it == verdicts.end()) {
            Verdict v;
            v.sound = testrig::CheckMbr(m_images[0], &v.report);
            v.active = testrig::SfdiskDump(m_images[0]).find("bootable") != std::string::npos;
            it = verdicts.emplace(table, v).first;
          }
          EXPECT_TRUE(it->second.sound) << it->second.report;
          active = it->second.active;
        }
        if (answer == 0) {
          EXPECT_TRUE(active) << "answered 0, yet the flag is not on the disk";
        }
        if (answer != 0 && ResolveStep(step)) CloseStep(step);
        if (!unchanged) {
          // Back to the layout without the flag for the next try.
          testrig::WriteRange(m_images[0], 0, original);
          ASSERT_EQ(Restart(0), 0u);
        }
      },
      true);
}

TEST_F(AllocationFailure, TextHandlesAndCallbackHandles) {
  StartEngine();
  std::uint8_t text[4] = {};
  std::uint32_t number = 65537;
  EveryFailurePoint(
      "describe an error", [] {}, [&] { return ArmedAct(0, 286, text, number++); }, [](std::uint32_t) {});
  // A callback that cannot get a handle gets 0, as a null one does.
  static auto percent = +[](std::uint32_t, std::uint32_t, std::uint32_t) { return 0; };
  t_failed = false;
  t_failIn = 1;
  const std::uint32_t h = RegisterProgressCallback(3, reinterpret_cast<void*>(percent));
  t_failIn = 0;
  if (t_failed) {
    EXPECT_EQ(h, 0u);
  }
  EXPECT_NE(RegisterProgressCallback(3, reinterpret_cast<void*>(percent)), 0u);
}

}  // namespace
