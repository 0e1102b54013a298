// The launcher's menu window and its About and Help windows.
#include "launchers/menu/Launcher.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTime>
#include <QVBoxLayout>

#include "launchers/vcl/Vcl.h"

namespace launcher {

namespace {
const char* kApps = "apps";
const char* kSpecial[] = {"HELP", "ABOUT", "REBOOT", "POWEROFF", "EXIT"};

void Center(QWidget* w) {
  if (const QScreen* s = QGuiApplication::primaryScreen()) w->move(s->geometry().center() - w->rect().center());
}

QString Prefixed(const QString& folder, const QByteArray& path) {
  return path.isEmpty() ? QString() : folder + QString::fromLocal8Bit(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString NoBreaks(QString s) { return s.remove(QLatin1Char('\n')); }

// The skin of the main buttons: white text on dark blue, the selected one
// black on light blue; the link buttons keep the window's background.
QString Skin(bool selected) {
  return selected ? QStringLiteral("QPushButton { background: #d6e6f5; color: black; border: 1px solid #1f4e79; }")
                  : QStringLiteral("QPushButton { background: #1f4e79; color: white; border: 1px solid #163a5a; }"
                                   "QPushButton:hover { color: black; background: #9fc3e6; }");
}
}  // namespace

// ------------------------------------------------------------ settings

void tSetting::Read() {
  folder = vcl::ProgramFolder();
  iniPath = vcl::OwnIniPath();
  const vcl::TIniFile ini(iniPath);
  fontName = QString::fromLocal8Bit(ini.ReadBytes(kApps, "FontName", "Arial"));
  aIconPath = QString::fromLocal8Bit(ini.ReadBytes(kApps, "aIconPath"));
  aFormCaption = ini.ReadString(kApps, "aFormCaption");
  aProductName = ini.ReadString(kApps, "aProductName");
  aCopyRight = ini.ReadString(kApps, "aCopyRight");
  aVersionInfo = ini.ReadString(kApps, "aVersionInfo");
  aVersionNumber = ini.ReadString(kApps, "aVersionNumber");
  aContactInformation = ini.ReadString(kApps, "aContactInformation");
  for (int i = 0; i < 3; ++i) {
    aContactInfCaption[i] = ini.ReadString(kApps, QStringLiteral("aContactInfCaption_%1").arg(i + 1));
    aContactInfValue[i] = ini.ReadString(kApps, QStringLiteral("aContactInfValue_%1").arg(i + 1));
  }
  aClose = ini.ReadString(kApps, "aClose", QStringLiteral("&Close"));
  hFormCaption = ini.ReadString(kApps, "hFormCaption");
  hHelpText = ini.ReadString(kApps, "hHelpText");
  hHelpRTFFile = ini.ReadBytes(kApps, "hHelpRTFFile");
  hClose = ini.ReadString(kApps, "hClose", QStringLiteral("&Close"));
}

QString tSetting::HelpFilePath() const {
  if (hHelpRTFFile.isEmpty()) return QString();
  QString p = QString::fromLocal8Bit(hHelpRTFFile);
  const int at = p.indexOf(QLatin1String(".\\"));
  if (at >= 0) p.replace(at, 2, folder);
  p = vcl::ExpandEnvironment(p);
  return p.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// ------------------------------------------------------------ About

TfAbout::TfAbout(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fAbout"));
  setFixedSize(455, 297);
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* l = new QVBoxLayout(this);
  const auto label = [this, l](const char* name, bool bold = false) {
    auto* w = new QLabel(this);
    w->setObjectName(QLatin1String(name));
    if (bold) {
      QFont f = w->font();
      f.setBold(true);
      w->setFont(f);
    }
    l->addWidget(w);
    return w;
  };
  Image1 = label("Image1");
  Image1->setFixedSize(57, 57);
  lProductName = label("lProductName", true);
  lCopyRight = label("lCopyRight");
  lVersionInfo = label("lVersionInfo");
  lVersionNumber = label("lVersionNumber");
  lContactInformation = label("lContactInformation", true);
  for (int i = 0; i < 3; ++i) {
    auto* row = new QHBoxLayout;
    lContactInfCaption[i] = new QLabel(this);
    lContactInfCaption[i]->setObjectName(QStringLiteral("lContactInfCaption_%1").arg(i + 1));
    lContactInfValue[i] = new QLabel(this);
    lContactInfValue[i]->setObjectName(QStringLiteral("lContactInfValue_%1").arg(i + 1));
    lContactInfValue[i]->installEventFilter(this);
    row->addWidget(lContactInfCaption[i]);
    row->addWidget(lContactInfValue[i], 1);
    l->addLayout(row);
  }
  bClose = new QPushButton(this);
  bClose->setObjectName(QStringLiteral("bClose"));
  bClose->setDefault(true);
  l->addWidget(bClose, 0, Qt::AlignRight);
  connect(bClose, &QPushButton::clicked, this, &QDialog::accept);
}

QString TfAbout::LinkOf(const QString& value) {
  const QString v = value.trimmed();
  if (v.contains(QLatin1Char('@'))) return v.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive) ? v : "mailto:" + v;
  if (v.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
      v.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
    return v;
  if (v.toUpper().contains(QLatin1String("WWW")) && !v.contains(QLatin1String("://"))) return "http://" + v;
  return QString();
}

void TfAbout::ContactClick(int i) {
  const QString link = LinkOf(lContactInfValue[i]->text());
  if (!link.isEmpty()) vcl::ShellStart(link, QString(), QString());
}

void TfAbout::showEvent(QShowEvent* e) {
  FormShow();
  QDialog::showEvent(e);
}

void TfAbout::FormShow() {
  tSetting s;
  s.Read();
  const QString icon = s.folder + s.aIconPath;
  if (!s.aIconPath.isEmpty() && QFileInfo(icon).isFile()) Image1->setPixmap(QPixmap(icon).scaled(57, 57));
  setWindowTitle(s.aFormCaption);
  lProductName->setText(s.aProductName);
  lCopyRight->setText(s.aCopyRight);
  lVersionInfo->setText(s.aVersionInfo);
  lVersionNumber->setText(s.aVersionNumber);
  lContactInformation->setText(s.aContactInformation);
  bClose->setText(s.aClose);
  for (int i = 0; i < 3; ++i) {
    lContactInfCaption[i]->setText(s.aContactInfCaption[i]);
    lContactInfValue[i]->setText(s.aContactInfValue[i]);
    const bool link = !LinkOf(s.aContactInfValue[i]).isEmpty();
    lContactInfValue[i]->setStyleSheet(link ? QStringLiteral("color: blue; text-decoration: underline;")
                                            : QStringLiteral("color: black;"));
    lContactInfValue[i]->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    lContactInfValue[i]->setProperty("isLink", link);
  }
  Center(this);
}

// ------------------------------------------------------------ Help

TfHelp::TfHelp(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fHelp"));
  setFixedSize(568, 363);
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* l = new QVBoxLayout(this);
  reHelp = new QTextEdit(this);
  reHelp->setObjectName(QStringLiteral("reHelp"));
  reHelp->setReadOnly(true);
  reHelp->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  l->addWidget(reHelp);
  bClose = new QPushButton(this);
  bClose->setObjectName(QStringLiteral("bClose"));
  bClose->setDefault(true);
  l->addWidget(bClose, 0, Qt::AlignRight);
  connect(bClose, &QPushButton::clicked, this, &QDialog::accept);
}

void TfHelp::showEvent(QShowEvent* e) {
  FormShow();
  QDialog::showEvent(e);
}

void TfHelp::FormShow() {
  tSetting s;
  s.Read();
  setWindowTitle(s.hFormCaption);
  reHelp->setPlainText(s.hHelpText);
  bClose->setText(s.hClose);
  QFile f(s.HelpFilePath());
  if (!s.HelpFilePath().isEmpty() && f.open(QIODevice::ReadOnly)) {
    reHelp->clear();
    reHelp->setPlainText(vcl::RtfToText(f.readAll()));
  }
  Center(this);
}

// ------------------------------------------------------------ main window

TfMain::TfMain(const QString& menuArgument, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("fMain"));
  setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
  setFixedSize(624, 455);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  const auto make = [this](auto* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
  };
  Image1 = make(new QLabel(this), "Image1");
  Image1->setGeometry(rect());
  lTitle = make(new QLabel(this), "lTitle");
  lTitle->setGeometry(0, 0, 624, 36);
  lTitle->setAlignment(Qt::AlignCenter);
  lTitle->setStyleSheet(QStringLiteral("color: white; font-weight: bold;"));
  lButtonName = make(new QLabel(this), "lButtonName");
  lButtonName->setGeometry(230, 70, 380, 24);
  lButtonName->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lShutDownTime = make(new QLabel(this), "lShutDownTime");
  lShutDownTime->setGeometry(10, 425, 300, 20);
  bClose = make(new QPushButton(QStringLiteral("x"), this), "bClose");
  bClose->setGeometry(596, 6, 22, 22);
  bMinimize = make(new QPushButton(QStringLiteral("_"), this), "bMinimize");
  bMinimize->setGeometry(570, 6, 22, 22);
  bHelp = make(new QPushButton(tr("Help"), this), "bHelp");
  bHelp->setGeometry(200, 40, 100, 20);
  bAbout = make(new QPushButton(tr("About"), this), "bAbout");
  bAbout->setGeometry(324, 40, 100, 20);
  pLeftButton = make(new QWidget(this), "pLeftButton");
  pLeftButton->setGeometry(10, 100, 200, 5 * 46);
  for (int i = 0; i < 5; ++i) {
    auto* b = make(new QPushButton(pLeftButton), qPrintable(QStringLiteral("b%1").arg(i + 1)));
    b->setGeometry(0, i * 46, 200, 46);
    b->setCheckable(true);
    m_places << b;
  }
  JvPanel1 = make(new QWidget(this), "JvPanel1");
  JvPanel1->setGeometry(230, 100, 380, 4 * 66);
  bReboot = make(new QPushButton(tr("&Reboot"), this), "bReboot");
  bReboot->setGeometry(420, 425, 90, 20);
  bPoweroff = make(new QPushButton(tr("&Poweroff"), this), "bPoweroff");
  bPoweroff->setGeometry(520, 425, 90, 20);
  for (QPushButton* b : {bHelp, bAbout, bReboot, bPoweroff}) b->setFlat(true);
  m_places << bHelp << bAbout << bReboot << bPoweroff;
  m_about = new TfAbout(this);
  m_help = new TfHelp(this);
  connect(bClose, &QPushButton::clicked, this, &QWidget::close);
  connect(bMinimize, &QPushButton::clicked, this, &QWidget::showMinimized);

  // Start.
  tSetting own;
  own.Read();
  m_fontName = own.fontName;
  m_folder = vcl::ProgramFolder();
  m_menuPath = menuArgument.isEmpty() ? vcl::OwnIniPath() : m_folder + menuArgument;
  const vcl::TIniFile menu(m_menuPath);
  if (menu.Exists())
    MultiInstans = menu.ReadBool(kApps, "MultiInstans", false);
  else
    vcl::MessageBox(this, "INI file not found: " + m_menuPath, QStringLiteral("Critical Error"));
  if (!MultiInstans) {
    const QString title = menu.ReadString(kApps, "AppName", QStringLiteral("Runner"));
    if (!vcl::OneInstance(QStringLiteral("VandrelBeautifulLauncher"), [this] {
          showNormal();
          raise();
          activateWindow();
        })) {
      m_refused = true;
      return;
    }
    (void)title;
  }
  if (menu.Exists()) {
    LoadMenu();
    setWindowTitle(Caption_Text);
    QApplication::setApplicationDisplayName(AppName);
    lTitle->setText(ProductName);
    if (!AppIconPath.isEmpty()) QApplication::setWindowIcon(QIcon(Prefixed(m_folder, AppIconPath)));
  } else {
    vcl::MessageBox(this, "INI file not found: " + m_menuPath, QStringLiteral("Critical Error"));
  }
  QFont tf(m_fontName);
  tf.setPointSize(FontTitleSize);
  tf.setBold(true);
  lTitle->setFont(tf);
  QFont f(m_fontName);
  for (QWidget* w : std::initializer_list<QWidget*>{lButtonName}) w->setFont(f);
  for (QAbstractButton* b : m_places) b->setFont(f);
  const QString picture = Prefixed(m_folder, PicturePath);
  const QImage background(picture);
  if (!background.isNull())
    Image1->setPixmap(QPixmap::fromImage(background));
  else  // without a picture the white title needs a band to stand on
    lTitle->setStyleSheet(QStringLiteral("color: white; font-weight: bold; background: #1f4e79;"));
  FillPlaces();
  CreateRows();
  if (!background.isNull()) setMask(vcl::RegionFromImage(background));
  if (!TimeShutDown.isEmpty()) {
    connect(&tShutDown, &QTimer::timeout, this, &TfMain::tShutDownTimer);
    tShutDown.start(1000);
  }
  m_peKind = vcl::WindowsPEKind();
  for (QWidget* w : std::initializer_list<QWidget*>{lShutDownTime, bReboot, bPoweroff}) w->setVisible(m_peKind != 0);
  if (Def_Timer == 0) showMinimized();
  tFirstStart.setSingleShot(true);
  connect(&tFirstStart, &QTimer::timeout, this, &TfMain::tFirstStartTimer);
  tFirstStart.start(100);
  tDefaultStart.setSingleShot(true);
  connect(&tDefaultStart, &QTimer::timeout, this, &TfMain::tDefaultStartTimer);
  Center(this);
}

TfMain::~TfMain() = default;

void TfMain::LoadMenu() {
  m_entries.clear();
  const vcl::TIniFile ini(m_menuPath);
  Caption_Text = ini.ReadString(kApps, "Caption_Text");
  AppName = ini.ReadString(kApps, "AppName", QStringLiteral("Runner"));
  AppIconPath = ini.ReadBytes(kApps, "AppIconPath");
  PicturePath = ini.ReadBytes(kApps, "PicturePath");
  ProductName = ini.ReadString(kApps, "ProductName");
  TimeShutDown = ini.ReadString(kApps, "TimeShutDown");
  HelpFile = ini.ReadBytes(kApps, "HelpFile");
  Def_Execute = ini.ReadBytes(kApps, "Def_Execute");
  Def_After_execute = ini.ReadBytes(kApps, "Def_After_execute", "Hide");
  Def_Params = ini.ReadBytes(kApps, "Def_Params");
  Def_Timer = ini.ReadInteger(kApps, "Def_Timer", -1);
  FontTitleSize = ini.ReadInteger(kApps, "FontTitleSize", 11);
  MultiInstans = ini.ReadBool(kApps, "MultiInstans", false);
  ReadSection(QStringLiteral("Menu_0"), -1);
}

void TfMain::ReadSection(const QString& section, int parent) {
  const vcl::TIniFile ini(m_menuPath);
  for (int n = 0; n <= 100; ++n) {
    const auto key = [n](const char* k) { return QStringLiteral("%1_%2").arg(QLatin1String(k)).arg(n); };
    const QString name = ini.ReadString(section, key("Name"));
    if (name.isEmpty()) continue;
    // A section that names itself, or one of its parents, would never end.
    TEntry e;
    e.name = vcl::Breaks(name);
    e.hint = vcl::Breaks(ini.ReadString(section, key("Hint")));
    e.command = ini.ReadBytes(section, key("Execute"));
    e.afterRun = ini.ReadBytes(section, key("After_execute"), "Hide");
    e.iconPath = ini.ReadBytes(section, key("Iconpath"));
    e.params = ini.ReadBytes(section, key("Params"));
    e.buttonPicture = ini.ReadBytes(section, key("Button_fon"));
    e.labelPicture = ini.ReadBytes(section, key("Label_fon"));
    e.panelHeight = ini.ReadInteger(section, key("Height_Panel"), 66);
    e.parent = parent;
    e.imageIndex = QFileInfo(Prefixed(m_folder, e.iconPath)).isFile() ? static_cast<int>(m_entries.size()) : -1;
    m_entries.append(e);
    const QString sub = ini.ReadString(section, key("SubItems"));
    if (!sub.isEmpty()) {
      m_entries.last().subEntries = 1;
      bool loop = !sub.compare(section, Qt::CaseInsensitive) || !sub.compare(QLatin1String("Menu_0"), Qt::CaseInsensitive);
      if (!loop && parent >= 0) {
        // Only one level below the top: the menu shows no deeper rows.
        loop = m_entries.value(parent).parent >= 0;
      }
      if (!loop) ReadSection(sub, static_cast<int>(m_entries.size()) - 1);
    }
  }
}

bool TfMain::IsSpecial(const QByteArray& command) const {
  for (const char* s : kSpecial)
    if (command.compare(s, Qt::CaseInsensitive) == 0) return true;
  return false;
}

void TfMain::FillPlaces() {
  int place = 0;
  for (int i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].parent != -1) continue;
    if (place >= m_places.size()) {
      qWarning("launcher: top-level entry \"%s\" has no place (nine at most)", qPrintable(m_entries[i].name));
      continue;
    }
    QAbstractButton* b = m_places[place++];
    b->setProperty("entry", i);
    b->setText(m_entries[i].name);
    const QString pic = Prefixed(m_folder, m_entries[i].buttonPicture);
    b->setIcon(QFileInfo(pic).isFile() ? QIcon(pic) : QIcon());
    b->setCursor(Qt::PointingHandCursor);
    if (place <= 5) b->setStyleSheet(Skin(false));
    b->show();
    const int placeIndex = place - 1;
    disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
    connect(b, &QAbstractButton::clicked, this, [this, placeIndex] { OnTopLevelClick(placeIndex); });
  }
  // Places left over up to bAbout are hidden.
  for (int p = place; p < 7; ++p) {
    m_places[p]->hide();
    m_places[p]->setProperty("entry", -1);
    disconnect(m_places[p], &QAbstractButton::clicked, nullptr, nullptr);
  }
}

void TfMain::CreateRows() {
  for (int i = 0; i < 4; ++i) {
    tPanelHolder& r = m_rows[i];
    r.panel = new QWidget(JvPanel1);
    r.panel->setObjectName(QStringLiteral("row%1").arg(i));
    r.panel->setGeometry(0, i * 66, JvPanel1->width(), 66);
    r.panel->setCursor(Qt::PointingHandCursor);
    r.picture = new QLabel(r.panel);
    r.picture->setScaledContents(true);
    r.picture->setGeometry(r.panel->rect());
    r.button = new QPushButton(r.panel);
    r.button->setObjectName(QStringLiteral("rowButton%1").arg(i));
    r.button->setGeometry(0, 0, r.panel->width(), 21);
    r.button->setFlat(true);
    QFont f(m_fontName);
    f.setBold(true);
    r.button->setFont(f);
    r.button->setStyleSheet(QStringLiteral("text-align: left; color: black;"));
    r.hint = new QLabel(r.panel);
    r.hint->setObjectName(QStringLiteral("rowHint%1").arg(i));
    r.hint->setWordWrap(true);
    r.hint->setStyleSheet(QStringLiteral("color: blue;"));
    r.hint->setGeometry(5, 21, r.panel->width() - 5, 66 - 21);
    r.panel->installEventFilter(this);
    connect(r.button, &QPushButton::clicked, this, [this, i] {
      const int e = m_rows[i].entry;
      if (e >= 0) RunEntryCommand(m_entries[e].command, m_entries[e].afterRun, m_entries[e].params);
    });
  }
}

void TfMain::OnTopLevelClick(int placeIndex) {
  const int e = m_places.value(placeIndex) ? m_places[placeIndex]->property("entry").toInt() : -1;
  if (e < 0 || e >= m_entries.size()) return;
  const TEntry entry = m_entries[e];
  if (!IsSpecial(entry.command)) lButtonName->setText(NoBreaks(entry.name));
  for (int i = 0; i < 5; ++i) {
    auto* b = static_cast<QPushButton*>(m_places[i]);
    b->setChecked(false);
    if (b->property("entry").toInt() >= 0) b->setStyleSheet(Skin(false));
  }
  if (placeIndex < 5) {
    m_places[placeIndex]->setChecked(true);
    m_places[placeIndex]->setStyleSheet(Skin(true));
  }
  if (entry.subEntries != 1)
    RunEntryCommand(entry.command, entry.afterRun, entry.params);
  else
    ShowSubEntries(e);
}

void TfMain::ShowSubEntries(int parent) {
  JvPanel1->hide();
  for (tPanelHolder& r : m_rows) {
    r.button->setText(QString());
    r.entry = -1;
    r.panel->hide();
  }
  int filled = 0, height = 0;
  for (int i = 0; i < m_entries.size() && filled < 4; ++i) {
    if (m_entries[i].parent != parent) continue;
    tPanelHolder& r = m_rows[filled++];
    const TEntry& e = m_entries[i];
    r.entry = i;
    r.panel->setGeometry(0, height, JvPanel1->width(), e.panelHeight);
    r.picture->setGeometry(r.panel->rect());
    r.button->setText(e.name);
    r.hint->setVisible(!e.hint.isEmpty());
    r.hint->setText(e.hint);
    r.hint->setGeometry(5, 21, r.panel->width() - 5, e.panelHeight - 21);
    const QString bp = Prefixed(m_folder, e.buttonPicture), lp = Prefixed(m_folder, e.labelPicture);
    r.button->setIcon(QFileInfo(bp).isFile() ? QIcon(bp) : QIcon());
    r.picture->setPixmap(QFileInfo(lp).isFile() ? QPixmap(lp) : QPixmap());
    r.panel->show();
    height += e.panelHeight;
  }
  JvPanel1->resize(JvPanel1->width(), height);
  JvPanel1->show();
}

void TfMain::RunEntryCommand(const QByteArray& commandBytes, const QByteArray& afterRunBytes,
                             const QByteArray& paramsBytes) {
  if (commandBytes.isEmpty()) return;
  QString command = QString::fromLocal8Bit(commandBytes);
  QString afterRun = QString::fromLocal8Bit(afterRunBytes);
  const QString params = QString::fromLocal8Bit(paramsBytes);
  if (command.contains(QLatin1String(".INI"), Qt::CaseInsensitive)) {
    // Another menu file: it is loaded in place of this one.
    QString next = command;
    next.replace(QLatin1String(".\\"), m_folder);
    m_nextMenu = vcl::ExpandEnvironment(next).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!QFileInfo(m_nextMenu).isFile()) return;
          m_menuPath = m_nextMenu;
          LoadMenu();
          FillPlaces();
          if (!m_entries.isEmpty()) OnTopLevelClick(0);
        },
        Qt::QueuedConnection);
    return;
  }
  if (!command.compare(QLatin1String("HELP"), Qt::CaseInsensitive)) {
    tSetting s;
    s.Read();
    if (QFileInfo(s.HelpFilePath()).isFile() || !s.hHelpText.isEmpty()) {
      m_help->exec();
      return;
    }
    command = QString::fromLocal8Bit(HelpFile);
    afterRun = QStringLiteral("NoHide");
    if (command.isEmpty()) return;
  } else if (!command.compare(QLatin1String("ABOUT"), Qt::CaseInsensitive)) {
    m_about->exec();
    return;
  } else if (!command.compare(QLatin1String("REBOOT"), Qt::CaseInsensitive)) {
    if (vcl::ExitWindows(vcl::EWX_REBOOT)) close();
    return;
  } else if (command.contains(QLatin1String("POWEROFF"), Qt::CaseInsensitive)) {
    vcl::LrShutdownSystem(2);
    close();
    return;
  } else if (!command.compare(QLatin1String("EXIT"), Qt::CaseInsensitive)) {
    close();
    return;
  }
  const QString program = vcl::ResolveCommand(command, m_folder);
  const QString folder = vcl::CommandFolder(program);
  if (!afterRun.compare(QLatin1String("Exit"), Qt::CaseInsensitive)) {
    vcl::ShellStart(program.trimmed(), params, folder);
    close();
    return;
  }
  if (!afterRun.compare(QLatin1String("Hide"), Qt::CaseInsensitive)) hide();
  if (!afterRun.compare(QLatin1String("NoHide"), Qt::CaseInsensitive)) {
    vcl::ShellStart(program.trimmed(), params, folder);
  } else {
    // The command line keeps a program path with blanks whole.
    QString line = program.contains(QLatin1Char(' ')) ? QLatin1Char('"') + program + QLatin1Char('"') : program;
    if (!params.isEmpty()) line += QLatin1Char(' ') + params;
    vcl::WinExec32AndWait(line, folder, 1, 0);
  }
  if (Def_Timer == 0) {
    Def_Timer = -1;
    showNormal();
  }
  show();
  QTimer::singleShot(100, this, [this] { activateWindow(); });
}

void TfMain::tFirstStartTimer() {
  tFirstStart.stop();
  if (m_places.value(0) && m_places[0]->property("entry").toInt() >= 0) {
    m_places[0]->setFocus();
    OnTopLevelClick(0);
    if (m_places[0]->parentWidget() == pLeftButton) m_places[0]->setStyleSheet(Skin(true));
    m_places[0]->setChecked(true);
  }
  if (Def_Timer != -1) tDefaultStart.start(Def_Timer == 0 ? 1 : Def_Timer * 1000);
}

void TfMain::tDefaultStartTimer() {
  tDefaultStart.stop();
  RunEntryCommand(Def_Execute, Def_After_execute, Def_Params);
}

void TfMain::tShutDownTimer() {
  if (m_peKind == 0) return;
  const double left = (m_peKind == 1 ? 1.0 : 3.0) - 1.0 / 86400.0 - vcl::UptimeDayFraction();
  const long long seconds = static_cast<long long>(left * 86400.0 + 0.5);
  const QString time = QStringLiteral("%1:%2:%3")
                           .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                           .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                           .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  lShutDownTime->setText(TimeShutDown + QLatin1Char(' ') + time);
}

bool TfMain::eventFilter(QObject* watched, QEvent* event) {
  // Entering a row underlines its button; leaving it takes the line away.
  for (tPanelHolder& r : m_rows)
    if (watched == r.panel && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
      QFont f = r.button->font();
      f.setUnderline(event->type() == QEvent::Enter);
      r.button->setFont(f);
    } else if (watched == r.panel && event->type() == QEvent::MouseButtonRelease && r.entry >= 0) {
      // A click on the hint runs the entry as the button does.
      r.button->click();
      return true;
    }
  return QWidget::eventFilter(watched, event);
}

void TfMain::mousePressEvent(QMouseEvent* e) { m_drag = e->globalPosition().toPoint() - frameGeometry().topLeft(); }

void TfMain::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint() - m_drag);
}

}  // namespace launcher
