// Corvane, the management console of the Kadrem store.
//   Corvane [--settings FILE] [STORE-FOLDER]
// A store folder given here is used in place of the one in the settings.
#include <QApplication>
#include <QFileInfo>
#include <QTranslator>
#include <cstring>

#include "ostrel/Corvane/Console.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "ostrel/Corvane/ScriptFiles.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"

int main(int argc, char** argv) {
  corvaneimages::Register();
  if (HolvaneInit(argc, argv, nullptr, 0) != 0) return 1;
  QTranslator* translator = nullptr;
  InstallTranslator(GetAppBaseModuleName(), nullptr, &translator);
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QStringLiteral("--settings") && i + 1 < args.size()) {
      if (app) app->LoadSettings(QFileInfo(args[++i]).absoluteFilePath(), true);
    } else {
      CurrentStoragePath() = QFileInfo(args[i]).absoluteFilePath();
    }
  }
  auto* window = new COSTRELConsole;
  window->SetActionIcons();
  window->LoadSettings();
  window->show();
  QCoreApplication::postEvent(window, new QEvent(QEvent::Type(kStartEvent)));
  const int result = QApplication::exec();
  delete window;
  if (translator) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  HolvaneDone(true);
  corvaneimages::Unregister();
  return result;
}
