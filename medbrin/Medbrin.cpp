#include "medbrin/Medbrin.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include <stdexcept>

#include "medbrin/Cdb.h"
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
  if (!TakeInstanceLock()) return 1;
  int result = 1;
  try {
    cdb_start();
    std::unique_ptr<wizard> w = LoadWizard(s, folder);
    w->setWindowTitle(s.program_title);
    w->show();
    app.setQuitOnLastWindowClosed(true);
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    result = app.exec();
    if (w->fatal()) throw std::runtime_error("the work could not start");
    if (w->failed()) result = 1;
  } catch (const std::exception&) {
    QMessageBox::critical(nullptr, s.program_title, QCoreApplication::translate("main", "Critical error occurred."));
    // A failure is not a success for whoever started the program.
    result = 1;
  }
  DropInstanceLock();
  return result;
}

}  // namespace medbrin
