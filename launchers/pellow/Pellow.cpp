// The factory launcher.
#include "launchers/pellow/Pellow.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "launchers/vcl/Vcl.h"

namespace pellow {

TfMain::TfMain(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("fMain"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(367, 120);
  auto* l = new QGridLayout(this);
  Image1 = new QLabel(this);
  Image1->setFixedSize(37, 37);
  lTitle = new QLabel(this);
  lTitle->setObjectName(QStringLiteral("lTitle"));
  l->addWidget(Image1, 0, 0, 4, 1, Qt::AlignTop);
  l->addWidget(lTitle, 0, 1);
  for (int i = 0; i < 3; ++i) {
    Label[i] = new QLabel(this);
    Label[i]->setObjectName(QStringLiteral("Label%1").arg(i + 1));
    l->addWidget(Label[i], i + 1, 1);
  }
  m_folder = vcl::ProgramFolder();
  const vcl::TIniFile ini(vcl::OwnIniPath());
  const QString font = QString::fromLocal8Bit(ini.ReadBytes("apps", "FontName"));
  if (!font.isEmpty()) {
    setFont(QFont(font));
    for (QLabel* w : {lTitle, Label[0], Label[1], Label[2]}) w->setFont(QFont(font));
  }
  const QString appName = ini.ReadString("apps", "AppName", QStringLiteral("KVTgui"));
  if (!ini.ReadBool("apps", "MultiInstans", false) && !vcl::OneInstance(QStringLiteral("KVTGui"), [this] {
        showNormal();
        raise();
        activateWindow();
      })) {
    m_ready = false;
    return;
  }
  const QString icon = m_folder + QString::fromLocal8Bit(ini.ReadBytes("apps", "AppIconPath"));
  if (QFileInfo(icon).isFile()) {
    QApplication::setWindowIcon(QIcon(icon));
    Image1->setPixmap(QIcon(icon).pixmap(37, 37));
  }
  setWindowTitle(ini.ReadString("apps", "Caption_Text"));
  QApplication::setApplicationDisplayName(appName);
  if (!ini.Exists()) {
    vcl::MessageBox(this, "INI file not found: " + ini.Path(), QStringLiteral("Critical Error"));
    m_ready = false;
    return;
  }
  for (int n = 0; n <= 100; ++n) {
    const auto key = [n](const char* k) { return QStringLiteral("%1_%2").arg(QLatin1String(k)).arg(n); };
    TEntry e;
    e.name = vcl::Breaks(ini.ReadString("Menu_0", key("Name")));
    if (e.name.isEmpty()) continue;
    e.hint = vcl::Breaks(ini.ReadString("Menu_0", key("Hint")));
    e.command = ini.ReadBytes("Menu_0", key("Execute"));
    e.afterRun = ini.ReadBytes("Menu_0", key("After_execute"), "Hide");
    e.iconPath = ini.ReadBytes("Menu_0", key("Iconpath"));
    e.params = ini.ReadBytes("Menu_0", key("Params"));
    m_entries.append(e);
  }
  lTitle->setText(ini.ReadString("apps", "Title"));
  for (int i = 0; i < 3; ++i) Label[i]->setText(m_entries.value(i).name);
  if (const QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
  QTimer::singleShot(100, this, &TfMain::tFirstStartTimer);
}

void TfMain::tFirstStartTimer() {
  for (int i = 0; i < m_entries.size(); ++i) {
    // Entries beyond the third are marked on the last label.
    QLabel* label = Label[i < 3 ? i : 2];
    if (i >= 3) label->setText(m_entries[i].name);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    repaint();
    RunCommand(m_entries[i].command);
    f.setBold(false);
    label->setFont(f);
    QApplication::restoreOverrideCursor();
    repaint();
  }
  close();
}

void TfMain::RunCommand(const QByteArray& bytes) {
  if (bytes.isEmpty() || bytes.toUpper().contains(".INI")) return;
  const QString command = QString::fromLocal8Bit(bytes);
  if (!command.compare(QLatin1String("REBOOT"), Qt::CaseInsensitive)) {
    if (vcl::ExitWindows(vcl::EWX_REBOOT)) m_closeAtEnd = true;
    return;
  }
  if (command.contains(QLatin1String("POWEROFF"), Qt::CaseInsensitive)) {
    vcl::LrShutdownSystem(2);
    m_closeAtEnd = true;
    return;
  }
  if (!command.compare(QLatin1String("EXIT"), Qt::CaseInsensitive)) {
    // The window closes once the list has run to its end.
    m_closeAtEnd = true;
    return;
  }
  const QString program = vcl::ResolveCommand(command, m_folder);
  const QString line = program.contains(QLatin1Char(' ')) ? QLatin1Char('"') + program + QLatin1Char('"') : program;
  vcl::WinExec32AndWait(line, vcl::CommandFolder(program), 0, 0);
}

}  // namespace pellow
