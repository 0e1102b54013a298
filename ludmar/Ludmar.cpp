#include "ludmar/Ludmar.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QTranslator>
#include <QtUiTools/QUiLoader>

#include <stdexcept>

#include "ludmar/Messages.h"
#include "medbrin/Settings.h"
#include "ludmar/Verify.h"
#include "ludmar/Wizard.h"

namespace ludmar {
namespace {
// Answers the form's top-level class with the wizard object, so that the
// form's pages, controls and connections land in it.
class WizardLoader : public QUiLoader {
 public:
  explicit WizardLoader(wizard* target) : m_target(target) {}
  bool Used() const { return m_used; }
  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    if (className == "prjWizard" && !parent && !m_used) {
      m_used = true;
      m_target->setObjectName(name);
      return m_target;
    }
    return QUiLoader::createWidget(className, parent, name);
  }

 private:
  wizard* m_target;
  bool m_used = false;
};

QString Title() { return QCoreApplication::translate("wizard", "Ludmar Wizard"); }
}  // namespace

std::unique_ptr<QWidget> LoadWindow(const QString& folder) {
  RegisterImage("header", QImage(folder + "/img/header.png"));
  RegisterImage("error", QImage(folder + "/img/error.png"));
  auto w = std::make_unique<wizard>();
  QFile form(folder + "/ui/wizard.ui");
  WizardLoader loader(w.get());
  QWidget* top = form.open(QIODevice::ReadOnly) ? loader.load(&form) : nullptr;
  if (top == w.get() && loader.Used()) {
    w->SetUp(folder);
    return w;
  }
  // A form without the wizard's class left its own top widget.
  if (top && top != w.get()) delete top;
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
