// Shows the log viewer over a journal and saves a picture of the whole
// screen: holvane-logview-shot <stubact.log> <out.png> [session row].
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "qt_ui/lib/holvane/commctls/LogViewer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <stubact.log> <out.png> [session row]\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  CStubLogViewCtl viewer;
  viewer.setWindowTitle(QStringLiteral("Operation log"));
  viewer.resize(1100, 640);
  viewer.OnShowEmpty(true);
  if (!viewer.SetLogFile(QString::fromLocal8Bit(argv[1]))) return 1;
  if (argc > 3)
    if (auto* sessions = viewer.findChild<QTreeWidget*>(QStringLiteral("m_lpSessionList")))
      sessions->setCurrentItem(sessions->topLevelItem(QString::fromLatin1(argv[3]).toInt()));
  viewer.move(0, 0);
  viewer.show();
  QTimer::singleShot(500, [&] {
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2]));
    app.exit(ok ? 0 : 1);
  });
  return app.exec();
}
