// Engine work on worker threads reporting and asking through the bridge: a
// fake engine posts the events a real operation sends, and every question
// must be answered on the GUI thread with its own answer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#ifdef HOLVANE_BRIDGE_TSAN
// The thread-sanitizer build of the bridge alone has a plain application.
class QApplication;
namespace holvanetest {
QApplication* App();
}
#else
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#endif

namespace {

std::atomic<int> g_offGuiPrompts{0};

// Answers from the question's own data, and notes any call off the GUI
// thread.
int EchoPrompt(QWidget*, unsigned code, void* data, const QString& text, IQuestion*) {
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++g_offGuiPrompts;
  const auto value = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
  return static_cast<int>(code) * 100000 + value + (text == QStringLiteral("t") ? 7 : 0);
}

using holvanetest::Spin;

struct BridgeSetup {
  BridgeSetup() {
    holvanetest::App();
    bridge = CProgressImpl::Instance();
    const ProgressClientInfo info{24, 0, 0, 0, 1, 0};  // no progress dialog
    bridge->SetClientInfo(info);
    bridge->SetQuestionPrompt(&EchoPrompt);
    bridge->SetWaitTimeout(20000);
    g_offGuiPrompts = 0;
  }
  ~BridgeSetup() {
    bridge->SetQuestionPrompt(nullptr);
    bridge->SetWaitTimeout(-1);
    bridge->SetClientInfo(ProgressClientInfo{24, 0, kDlgShowOnBegin, 0, 1, 0});
  }
  CProgressImpl* bridge;
};

TEST(ProgressBridge, EightWorkersEachGetTheirOwnThousandAnswers) {
  BridgeSetup setup;
  constexpr int kWorkers = 8, kQuestions = 1000;
  std::atomic<int> finished{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int q = 0; q < kQuestions; ++q) {
        const int value = w * kQuestions + q;
        const unsigned code = 1 + static_cast<unsigned>(q % 7);
        const char16_t* text = (q % 2) ? u"t" : nullptr;
        const int answer = setup.bridge->Ask(code, reinterpret_cast<void*>(static_cast<std::intptr_t>(value)), text,
                                             false, nullptr);
        if (answer != static_cast<int>(code) * 100000 + value + ((q % 2) ? 7 : 0)) ++wrong;
        // Progress without a waiting poster goes in between.
        auto* progress = new CQRVEvent(kPercentEvent);
        progress->value = q;
        setup.bridge->PostEvent(progress, true, true);
      }
      ++finished;
    });
  Spin([&] { return finished == kWorkers; });
  for (auto& t : workers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(g_offGuiPrompts, 0);
}

TEST(ProgressBridge, ProgressReachesListenersOnTheGuiThreadInOrder) {
  BridgeSetup setup;
  std::vector<int> seen;
  bool offThread = false;
  const auto c = QObject::connect(setup.bridge, &CProgressImpl::EventNotification, [&](QEvent* e) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) offThread = true;
    if (auto* q = dynamic_cast<CQRVEvent*>(e); q && e->type() == static_cast<QEvent::Type>(kPercentEvent))
      seen.push_back(q->value);
  });
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      auto* e = new CQRVEvent(kPercentEvent);
      e->value = i;
      // Waiting posters return only once their own event was handled.
      setup.bridge->PostEvent(e, true, i % 2 == 0);
    }
    done = true;
  });
  Spin([&] { return done.load() && seen.size() == 50; });
  worker.join();
  QObject::disconnect(c);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(offThread);
}

TEST(ProgressBridge, GuiThreadPosterRunsALocalLoopUntilAnswered) {
  BridgeSetup setup;
  // Mode 2 and force: posted even on the GUI thread, answered by the loop
  // the poster runs.
  setup.bridge->SetClientInfo(ProgressClientInfo{24, 2, 0, 0, 0, 0});
  EXPECT_EQ(setup.bridge->Ask(3, reinterpret_cast<void*>(5), nullptr, true, nullptr), 300005);
  // Mode 2 without force: asked on the spot.
  EXPECT_EQ(setup.bridge->Ask(4, reinterpret_cast<void*>(6), u"t", false, nullptr), 400013);
  // A worker in mode 2 without force is still marshalled to the GUI thread.
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = setup.bridge->Ask(2, reinterpret_cast<void*>(1), nullptr, false, nullptr); });
  Spin([&] { return answer != -1; });
  worker.join();
  EXPECT_EQ(answer, 200001);
  EXPECT_EQ(g_offGuiPrompts, 0);
}

TEST(ProgressBridge, UnansweredQuestionsGetTheirRefusalNotConsent) {
  BridgeSetup setup;
  // Nothing delivers: the library stops while the posters wait.
  setup.bridge->SetWaitTimeout(500);
  std::atomic<int> reboot{-1}, integrity{-1}, other{-1};
  std::thread a([&] { reboot = setup.bridge->Ask(271, nullptr, nullptr, true, nullptr); });
  std::thread b([&] { integrity = setup.bridge->Ask(259, nullptr, nullptr, true, nullptr); });
  std::thread c([&] { other = setup.bridge->Ask(1, nullptr, nullptr, true, nullptr); });
  // Whether Stop drops a queued question or its wait runs out first, the
  // poster gets the refusal.
  QThread::msleep(50);
  setup.bridge->Stop();
  a.join();
  b.join();
  c.join();
  setup.bridge->Stop();
  // 0 would restart the computer (271) or ignore an integrity error (259).
  EXPECT_EQ(reboot, 2);
  EXPECT_EQ(integrity, 2);
  EXPECT_EQ(other, 0);
}

TEST(ProgressBridge, QuestionEntryRefusesBeforeTheLibraryStarts) {
  holvanetest::App();
  ASSERT_FALSE(HolvaneIsInitialized());
  EXPECT_EQ(DefCriticalEventHandler(271, nullptr, nullptr, 0, nullptr), 2);
  EXPECT_EQ(DefCriticalEventHandler(259, nullptr, nullptr, 0, nullptr), 2);
  EXPECT_EQ(DefCriticalEventHandler(269, nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(DefCriticalEventHandler(1, nullptr, nullptr, 0, nullptr), 0);
}

TEST(ProgressBridge, ClientRecordsOfTheWizards) {
  BridgeSetup setup;
  QWidget wizard;
  const std::uint32_t handle = ProgressClientWidgetHandle(&wizard);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(ProgressClientWidgetHandle(&wizard), handle);
  ASSERT_EQ(StoreProgressClientInfo(), 0);
  const ProgressClientInfo record{24, 2, 12, handle, 2, 0};
  ASSERT_EQ(SetProgressClientInfo(&record), 0);
  EXPECT_EQ(setup.bridge->GetClientInfo().clientMode, 2);
  EXPECT_EQ(setup.bridge->GetClientInfo().dialogFlags & kDlgShowOnBegin, 0u);
  const ProgressClientInfo bad{20, 2, 0, 0, 0, 0};
  EXPECT_NE(SetProgressClientInfo(&bad), 0);
  RestoreProgressClientInfo();
  EXPECT_EQ(setup.bridge->GetClientInfo().clientMode, 0);
}

}  // namespace
