// Corvane, the management console of the Kadrem store.
//   Corvane [--settings FILE] [STORE-FOLDER]
// A store folder given here is used in place of the one in the settings.
#include <QApplication>
#include <QFileInfo>
#include <QTranslator>
#include <cstdio>
#include <cstring>

#include "ostrel/Corvane/Console.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "ostrel/Corvane/ScriptFiles.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"

namespace {
const char kUsage[] =
    "Usage: Corvane [--settings FILE] [STORE-FOLDER]\n"
    "The management console of a Kadrem store.\n"
    "  --settings FILE  the settings file to use (made when missing)\n"
    "  STORE-FOLDER     the store folder to open instead of the one in the settings\n"
    "  --help           print this text and exit\n";
}  // namespace

int main(int argc, char** argv) {
  // Asked before any window: an option is never taken for a folder name.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--settings") == 0) {
      ++i;
      continue;
    }
    // Qt's own options have one dash; ours have two.
    if (std::strncmp(argv[i], "--", 2) == 0) {
      std::fprintf(stderr, "Corvane: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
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
