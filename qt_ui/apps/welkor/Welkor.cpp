// Start of the network configuration program.
#include "qt_ui/apps/welkor/Welkor.h"

#include <QApplication>
#include <QTranslator>

#include "platform/win32/Network.h"
#include "qt_ui/apps/welkor/WelkorDialog.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"

namespace welkor {

int WelkorMain(int argc, char** argv) {
  const bool kill = argc > 1 && QByteArray(argv[1]) == "-kill";
  if (argc > 2 && kill) return KillProcess(QString::fromLocal8Bit(argv[2])) ? 1 : 0;
  if (HolvaneInit(argc, argv, nullptr, 0) != 0) return 0;
  QTranslator* translator = nullptr;
  InstallTranslator(GetAppBaseModuleName(), nullptr, &translator);
  const auto removeTranslator = [&translator] {
    if (translator) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
      translator = nullptr;
    }
  };
  auto* dialog = new CWelkorImpl(nullptr);
  dialog->setObjectName(QStringLiteral("WelkorImpl"));
  dialog->setModal(false);
  dialog->setWindowIcon(LoadIconSet(QStringLiteral("networks_small")));
  dialog->setWindowTitle(QObject::tr("Network Configuration"));
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, qApp, &QCoreApplication::quit);
  if (const unsigned e = dialog->ReadAdapters()) {
    // A damaged adapter file is named with the line that is wrong.
    const QString where = QString::fromStdString(NetAdapterFileError());
    if (!where.isEmpty())
      ShowMessage(nullptr, QObject::tr("The network adapter file cannot be read: %1").arg(where),
                  QString::fromLocal8Bit(qgetenv("ZWIN32_NET_ADAPTERS")));
    else
      ShowError(nullptr, e);
    delete dialog;
    removeTranslator();
    HolvaneDone(true);
    return 1;
  }
  if (argc > 1 && !kill) dialog->LoadSettings(QString::fromLocal8Bit(argv[1]));
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  QString active = QStringLiteral("0");
  if (app) active = app->GetAppSettings().GetFirstChildBlock(QStringLiteral("CWelkorImpl")).GetText(
      QStringLiteral("WelkorActiveAdapter"), QStringLiteral("0"));
  dialog->SelectAdapter(static_cast<int>(active.toUInt()));
  dialog->show();
  QApplication::exec();
  if (app) {
    CXMLSettingsBlock settings = app->GetAppSettings();
    if (settings.GetFirstChildBlock(QStringLiteral("CWelkorImpl")).IsValid())
      settings.DeleteBlock(QStringLiteral("CWelkorImpl"));
    settings.GetFirstBlockForPath(QStringLiteral("CWelkorImpl"))
        .PutText(QStringLiteral("WelkorActiveAdapter"), QString::number(dialog->CurrentIndex()));
  }
  delete dialog;
  removeTranslator();
  HolvaneDone(true);
  return 0;
}

}  // namespace welkor
