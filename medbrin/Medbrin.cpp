#include "medbrin/Medbrin.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include <cstdio>
#include <stdexcept>

#include "medbrin/Ask.h"
#include "medbrin/Cdb.h"
#include "medbrin/Instance.h"
#include "medbrin/Wizard.h"

namespace medbrin {

std::unique_ptr<wizard> LoadWizard(const Settings& settings, const QString& folder) {
  auto w = std::make_unique<wizard>(settings, folder);
  if (!LoadFormInto(w.get(), resource_path(folder, "wizard.ui"))) throw std::runtime_error("the form cannot be loaded");
  w->SetUp();
  return w;
}

int RunMedbrin(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString folder = QCoreApplication::applicationDirPath();
  Settings s = DefaultSettings();
  ReadSettingsFile(QDir(folder).filePath("medbrin.xml"), s);
  ReadCommandLine(QCoreApplication::arguments().mid(1), s);
  QTranslator own, toolkit;
  if (own.load(resource_path(folder, "medbrin_" + s.ui_locale + ".qm"))) QCoreApplication::installTranslator(&own);
  if (toolkit.load(resource_path(folder, "qt_" + s.ui_locale + ".qm"))) QCoreApplication::installTranslator(&toolkit);
  s.program_title = QCoreApplication::translate("wizard", "Medbrin Wizard");
  QCoreApplication::addLibraryPath(QFileInfo(folder).absolutePath() + "/program/accessible");
  if (!TakeInstanceLock()) {
    // The window of the builder that runs already comes to the front.
    (void)raise_running_instance(s.program_title);
    return 1;
  }
  instance_window_server windowServer;
  // Nobody answers the boxes of an unattended run: their texts go to
  // standard error and the run ends as failed where it cannot go on.
  set_unattended(s.auto_mode);
  int result = 1;
  QString reason;
  try {
    cdb_start();
    std::unique_ptr<wizard> w = LoadWizard(s, folder);
    w->setWindowTitle(s.program_title);
    w->show();
    app.setQuitOnLastWindowClosed(true);
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    // The wizard ends the program however it closes, also when it closes
    // itself from inside a page change.
    QObject::connect(w.get(), &QDialog::finished, &app, &QApplication::quit, Qt::QueuedConnection);
    result = app.exec();
    if (w->fatal()) {
      reason = w->fatalReason();
      throw std::runtime_error("the work could not start");
    }
    if (w->failed()) result = 1;
  } catch (const std::exception& e) {
    if (reason.isEmpty()) reason = QString::fromLocal8Bit(e.what());
    const QString text = QCoreApplication::translate("main", "Critical error occurred.");
    if (s.auto_mode)
      std::fprintf(stderr, "%s: %s (%s)\n", s.program_title.toLocal8Bit().constData(), text.toLocal8Bit().constData(),
                   reason.toLocal8Bit().constData());
    else
      QMessageBox::critical(nullptr, s.program_title, text);
    // A failure is not a success for whoever started the program.
    result = 1;
  }
  DropInstanceLock();
  return result;
}

}  // namespace medbrin
