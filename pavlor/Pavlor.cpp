// The driver loader.
#include "pavlor/Pavlor.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>
#include <QTranslator>

#include "platform/win32/Commands.h"
#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Process.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/AppPalette.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"

namespace pavlor {

namespace {
Ui& TheUi() {
  static Ui ui;
  return ui;
}

QString AskFile(const QString& start) {
  if (TheUi().chooseFile) return TheUi().chooseFile(start);
  FileDlgParams p;
  // Navigation, look-in and name bars, floppy drives, and a folder is
  // accepted as well as a file; local places and the network.
  p.controlFlags = kCanAcceptFolder | kShowFloppyDrives | 0x7;
  p.rootMask = 0x11;
  p.caption = QObject::tr("Vandrel Driver loader tool.");
  p.filters = {QObject::tr("Inf Files") + QStringLiteral(" (*.inf)"), QObject::tr("All files") + QStringLiteral(" (*.* *)")};
  p.fileName = start;
  return GetFileName(QApplication::activeWindow(), &p) ? p.result : QString();
}

bool AskMore(const QString& text, bool success) {
  if (TheUi().askMore) return TheUi().askMore(text, success);
  // Buttons 3 (Yes) and 4 (No, the default).
  return VandrelMsgBox(QApplication::activeWindow(), QString(), text, QString(), QString(), success ? 2 : 1, 3,
                       0x104, 0, QString(), nullptr) == 3;
}
}  // namespace

void SetUi(Ui ui) { TheUi() = std::move(ui); }

QString DrvloadParameters(const QString& chosen) {
  // The path keeps its case: on this system a lower-cased path can name
  // another file, or none.
  QString d = chosen;
  d.remove(QStringLiteral("*.inf"), Qt::CaseInsensitive);
  d = QDir::toNativeSeparators(d);
  if (d.endsWith(QDir::separator())) {
    QDir folder(d);
    folder.setNameFilters({QStringLiteral("*.inf")});
    folder.setFilter(QDir::Files);
    folder.setSorting(QDir::Name | QDir::IgnoreCase);
    QString params;
    for (const QString& name : folder.entryList()) params += QStringLiteral(" \"") + d + name + QLatin1Char('"');
    return params;
  }
  QString p = chosen;
  if (!p.endsWith(QLatin1String(".inf"), Qt::CaseInsensitive)) p += QLatin1String(".inf");
  return QLatin1Char('"') + p + QLatin1Char('"');
}

RunResult RunDrvload(const QString& parameters) {
  RunResult r;
  const QByteArray params = parameters.toLocal8Bit();
  SHELLEXECUTEINFO_ info;
  info.cbSize = 60;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
  info.lpFile = "drvload.exe";
  info.lpParameters = params.constData();
  info.nShow = 0;
  ShellExecuteExA(&info);
  if (info.hInstApp <= 32) {
    r.error = static_cast<unsigned>(info.hInstApp);
    r.subject = QStringLiteral("drvload.exe");
    return r;
  }
  if (info.hProcess) {
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    r.error = GetExitCodeProcess(info.hProcess, &code) ? code : GetLastError();
    r.success = r.error == 0;
    r.subject = parameters;
    CloseHandle(info.hProcess);
  }
  return r;
}

QString ErrorText(const RunResult& r) {
  if (!r.resolved) return QString();
  if (r.error == 0) return r.subject;
  QString text = QString::fromStdString(Win32ErrorText(r.error));
  if (text.isEmpty()) return QString();
  const int dot = text.indexOf(QLatin1Char('.'));
  if (dot >= 0) text.truncate(dot);
  return text + QStringLiteral("(%1)").arg(r.subject);
}

int PavlorMain(int argc, char** argv) {
  if (HolvaneInit(argc, argv, nullptr, 0) != 0) return 1;
  if (!IsWindowsPE()) {
    const QString text = QObject::tr("This program can be run only in Windows PE.");
    if (TheUi().notPe)
      TheUi().notPe(text);
    else
      VandrelMsgBox(QApplication::activeWindow(), QString(), text, QString(), QString(), 1, 0x102, 0, 0, QString(),
                    nullptr);
    HolvaneDone(true);
    return 1;
  }
  QTranslator* translator = nullptr;
  InstallTranslator(GetAppBaseModuleName(), nullptr, &translator);

  const QString wait =
      QObject::tr("Please stand by while attempting to load drivers. This may take a few minutes...");
  const QRect bounds = QFontMetrics(QApplication::font()).boundingRect(wait);
  QPixmap pixmap(bounds.width() + 41, bounds.height() + 21);
  {
    QPainter painter(&pixmap);
    const QColor c = CVandrelApp::GetPalette().GetColor(10);
    DrawGradient(&painter, c, c, pixmap.rect(), 9);
  }
  auto* splash = new QSplashScreen(pixmap);

  int loaded = 0;
  QString start = QCoreApplication::applicationDirPath();
  for (;;) {
    const QString chosen = AskFile(start);
    if (chosen.isEmpty()) break;
    splash->show();
    splash->showMessage(wait, Qt::AlignCenter, Qt::black);
    QCoreApplication::processEvents();
    start = chosen;
    const RunResult r = RunDrvload(DrvloadParameters(chosen));
    splash->hide();
    QString text;
    const bool ok = r.success && r.error == 0;
    if (!ok) {
      text = QObject::tr("Driver load has failed with error : %1. Would you like to load another driver(s)?")
                 .arg(ErrorText(r));
    } else {
      text = QObject::tr("Driver %1 has been loaded successfully. Would you like to load another driver(s)?")
                 .arg(ErrorText(r));
      ++loaded;
    }
    if (!AskMore(text, ok)) break;
  }
  delete splash;
  if (translator) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  HolvaneDone(true);
  return loaded > 0 ? 0 : 1;
}

}  // namespace pavlor
