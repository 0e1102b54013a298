#include "ludmar/Ludmar.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTranslator>

#include <stdexcept>

#include "ludmar/Messages.h"
#include "medbrin/Settings.h"
#include "ludmar/Verify.h"
#include "ludmar/Wizard.h"

namespace ludmar {
namespace {
QString Title() { return QCoreApplication::translate("wizard", "Ludmar Wizard"); }
}  // namespace

std::unique_ptr<QWidget> LoadWindow(const QString& folder) {
  RegisterImage("header", QImage(folder + "/img/header.png"));
  RegisterImage("error", QImage(folder + "/img/error.png"));
  auto w = std::make_unique<wizard>();
  if (medbrin::LoadFormInto(w.get(), folder + "/ui/wizard.ui")) {
    w->SetUp(folder);
    return w;
  }
  auto v = std::make_unique<Verify>(QCoreApplication::translate("Verify", "Ludmar Verifier"));
  v->Start();
  return v;
}

int RunLudmar(int argc, char** argv) {
  if (!medbrin::TakeInstanceLock()) return 1;
  int result = 1;
  {
    QApplication app(argc, argv);
    QString folder = QCoreApplication::applicationDirPath();
    QTranslator own, toolkit;
    if (own.load(folder + "/lang/ludmar.qm")) QCoreApplication::installTranslator(&own);
    if (toolkit.load(folder + "/lang/qt.qm")) QCoreApplication::installTranslator(&toolkit);
    try {
      std::unique_ptr<QWidget> window = LoadWindow(folder);
      window->show();
      app.setQuitOnLastWindowClosed(true);
      result = app.exec();
    } catch (const std::exception&) {
      ShowBox(Box::kCritical, nullptr, Title(), QCoreApplication::translate("main", "Critical error occurred."));
      // A failure is not a success for whoever started the program.
      result = 1;
    }
  }
  medbrin::DropInstanceLock();
  return result;
}

}  // namespace ludmar
