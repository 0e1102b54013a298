// Pictures of whole windows for a look under Xvfb:
//   holvane-shot logview <stubact.log> <out.png> [session row]
//   holvane-shot progress <out.png>
// The progress dialog is fed a defragmentation's events by a fake engine on
// a worker thread.
#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "qt_ui/lib/holvane/commctls/LogViewer.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/progress/ProgressDialog.h"

namespace {

// Shows either the log viewer or the progress dialog, saves a grab of the whole primary screen and
// reports the outcome as the exit code. Both grabs wait on a timer, as a window is painted only
// while the event loop runs. In progress mode a worker thread posts the events and the main thread
// runs the loop, which also handles the grab, the closing of the dialog and the exit.
bool Save(const char* path) { return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(path)); }

std::uint8_t Cluster(const ClusterMapSource*, std::uint32_t index) {
  // Tested first, because the rule below would give 0 for 2999 (2999 % 7 is 3). From 1800 on,
  // multiples of 7 such as 1806 give 3 and the others 0.
  if (index == 2999) return 2;
  return index < 1800 ? 1 : (index % 7 == 0 ? 3 : 0);
}

int Progress(QApplication& app, const char* out) {
  CProgressImpl* bridge = CProgressImpl::Instance();
  bridge->SetClientInfo(ProgressClientInfo{24, 0, kDlgShowOnBegin, 0, 1, 0});
  // Events carry a pointer to this map, and static storage keeps it valid however late they are
  // handled.
  static ClusterMapSource map{3000, 0, &Cluster, nullptr};
  int status = 1;
  std::thread engine([&] {
    auto* begin = new CQRVEvent(kOperationsBeginEvent);
    // calloc zeroes the four words, so word 0 stays 0.
    auto* ops = static_cast<std::uint32_t*>(std::calloc(4, 4));
    ops[1] = 2;
    ops[2] = 519;
    ops[3] = 118;
    begin->operations = ops;
    bridge->PostEvent(begin, true, false);
    const auto post = [&](int type, int level, int value, const char* comment = nullptr) {
      auto* e = new CQRVEvent(type);
      e->level = level;
      e->value = value;
      e->step = value;
      if (comment) e->comment = QString::fromLatin1(comment);
      if (type == kClusterMapEvent) e->map = &map;
      bridge->PostEvent(e, true, false);
    };
    post(kStepEvent, 0, 0);
    post(kPercentEvent, 0, 60);
    post(kPercentEvent, 1, 45);
    post(kLogLineEvent, 0, 0, "Analyzing the volume");
    post(kLogLineEvent, 0, 0, "Moving clusters of $MFT");
    post(kClusterMapEvent, 8, 0);
    // Shown, then ended once the picture is taken.
    QMetaObject::invokeMethod(&app, [&] {
      // The call made from the worker is queued to the thread of app, so the timer, the grab and
      // the write to status run on the GUI thread, where the poll reads status without a lock.
      QTimer::singleShot(400, [&] {
        status = Save(out) ? 0 : 1;
        if (QDialog* d = bridge->CurrentDialog()) d->done(0);
      });
    });
  });
  // Upper limit for the run: if no picture is saved, status stays 1, the poll never quits and this
  // timer ends the loop.
  QTimer::singleShot(5000, &app, &QApplication::quit);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (status == 0 && !bridge->CurrentDialog()) app.quit();
  });
  poll.start(50);
  app.exec();
  // The worker uses locals of this function by reference, and destroying a thread that was not
  // joined would terminate the program.
  engine.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s logview <stubact.log> <out.png> [row] | progress <out.png>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  const QString mode = QString::fromLatin1(argv[1]);
  if (mode == QLatin1String("progress")) return Progress(app, argv[2]);
  // The first check lets three arguments through for progress mode; logview needs a fourth. Exit
  // code 2 means wrong usage, 1 a failed load or save.
  if (mode != QLatin1String("logview") || argc < 4) return 2;
  CStubLogViewCtl viewer;
  viewer.setWindowTitle(QStringLiteral("Operation log"));
  viewer.resize(1100, 640);
  viewer.OnShowEmpty(true);
  if (!viewer.SetLogFile(QString::fromLocal8Bit(argv[2]))) return 1;
  // The row is optional. Text that is no number converts to 0, which selects the first session.
  if (argc > 4)
    if (auto* sessions = viewer.findChild<QTreeWidget*>(QStringLiteral("m_lpSessionList")))
      sessions->setCurrentItem(sessions->topLevelItem(QString::fromLatin1(argv[4]).toInt()));
  viewer.move(0, 0);
  viewer.show();
  QTimer::singleShot(500, [&] { app.exit(Save(argv[3]) ? 0 : 1); });
  return app.exec();
}
