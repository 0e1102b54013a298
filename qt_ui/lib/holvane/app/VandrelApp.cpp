// The application object.
#include "qt_ui/lib/holvane/app/VandrelApp.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>
#include <QLocale>
#include <QScreen>
#include <QRegularExpression>
#include <QTranslator>
#include <cstring>

#include "platform/win32/Paths.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/app/AppPalette.h"

namespace {

const char kDefaultFileNameFilter[] = "[^\\\\/:\\*?\"<>\\|]+";
const char kDefaultPathFilter[] = "[^\\*?\"<>\\|]+";
const char kRestrictedFileNameFilter[] = "[][a-zA-Z0-9 !#$%&'()+,.;=@^_`{}~-]+";
// "-" stands last: after "~" it would make a reversed range and the whole
// pattern invalid, and every typed path would be refused.
const char kRestrictedPathFilter[] = "[][a-zA-Z0-9 !#$%&'()+,.;=@^_`{}~\\\\/-]+";
const char kLatin1StringFilter[] = "[\\d\\Wa-zA-Z_]+";

}  // namespace

namespace {
// The web page module, loaded later, draws with OpenGL contexts shared
// across the application, which only an attribute set before the
// application object exists gives it (without it the module's first page
// crashes on a real display).
int& BeforeTheApplication(int& argc) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return argc;
}
}  // namespace

CVandrelApp::CVandrelApp(int& argc, char** argv, const char* locale, const char* settingsFile)
    : QApplication(BeforeTheApplication(argc), argv),
      m_fileNameFilter(QString::fromLatin1(kDefaultFileNameFilter)),
      m_pathFilter(QString::fromLatin1(kDefaultPathFilter)) {
  const QString appFolder = GetAppSubDirectory(4);
  m_previousDirectory = QDir::currentPath();
  QDir::setCurrent(appFolder);
  addLibraryPath(appFolder);
  addLibraryPath(appFolder + QStringLiteral("accessible/"));
  LoadNeutralTranslator();
  LoadSettings(QString::fromUtf8(settingsFile ? settingsFile : ""), false);
  if (m_locale.isEmpty()) m_locale = locale ? QString::fromLatin1(locale) : QLocale::system().name();
  m_startTime = QDateTime::currentDateTime();
  installEventFilter(this);
}

CVandrelApp::~CVandrelApp() {
  removeEventFilter(this);
  // The neutral translation goes with the object that installed it.
  if (m_neutralTranslator) {
    removeTranslator(m_neutralTranslator);
    delete m_neutralTranslator;
    m_neutralTranslator = nullptr;
  }
  if (!m_previousDirectory.isEmpty()) QDir::setCurrent(m_previousDirectory);
}

namespace {

// The language-neutral translation: the program's own product texts under
// their placeholder keys ("<ProductShortName>" ...). A text of any context
// that holds placeholders gets the program's texts in their place, so a
// caption such as "About <ProductName>" never shows a key.
class CNeutralTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
    const QString direct = QTranslator::translate(context, source, disambiguation, n);
    if (!direct.isNull() || !source || !std::strchr(source, '<')) return direct;
    static const QRegularExpression key(QStringLiteral("<[A-Za-z]+>"));
    QString text = QString::fromUtf8(source);
    bool replaced = false;
    QRegularExpressionMatchIterator it = key.globalMatch(text);
    QList<QRegularExpressionMatch> found;
    while (it.hasNext()) found.prepend(it.next());
    for (const QRegularExpressionMatch& m : found) {
      const QString value = QTranslator::translate("QObject", m.captured(0).toUtf8().constData());
      if (value.isEmpty()) continue;
      text.replace(m.capturedStart(), m.capturedLength(), value);
      replaced = true;
    }
    return replaced ? text : QString();
  }
};

}  // namespace

void CVandrelApp::LoadNeutralTranslator() {
  auto* translator = new CNeutralTranslator;
  if (translator->load(QStringLiteral("appres_neutral"), GetAppSubDirectory(3)) && !translator->isEmpty()) {
    installTranslator(translator);
    m_neutralTranslator = translator;
    const QString shared = GetUserDataDirectory(true, false, tr("<LangNeutralVendorName>"), tr("<LangNeutralProductName>"));
    // A folder others may write into is no place to take settings from.
    if (!shared.isEmpty() && IsPrivateFolder(QFile::encodeName(shared).toStdString())) m_settings.AddSearchFolder(shared, false);
    return;
  }
  delete translator;
}

void CVandrelApp::LoadSettings(const QString& fileName, bool create) {
  m_settingsFileName = fileName.isEmpty() ? QStringLiteral("Settings.xml") : fileName;
  m_rootBlock = m_settings.LoadDocument(m_settingsFileName);
  if (!m_rootBlock.IsValid() && create) m_rootBlock = m_settings.CreateDocument(QStringLiteral("SETTINGS"), m_settingsFileName);
  m_programBlock = m_rootBlock.GetFirstBlockForPath(GetAppBaseModuleName().toLower());
  m_productBlock = m_rootBlock.GetFirstBlockForPath(QStringLiteral("product"));
  ApplyProductSettings();
}

void CVandrelApp::ApplyProductSettings() {
  const CXMLSettingsBlock app = m_productBlock.GetFirstChildBlock(QStringLiteral("Application"));
  if (!app.IsValid()) return;
  m_locale = app.GetText(QStringLiteral("Locale"), QString());
  if (app.GetBool(QStringLiteral("RestrictFileNames"), false)) {
    m_fileNameFilter = QString::fromLatin1(kRestrictedFileNameFilter);
    m_pathFilter = QString::fromLatin1(kRestrictedPathFilter);
  }
  if (app.GetBool(QStringLiteral("RestrictToLatin1"), false)) m_stringFilter = QString::fromLatin1(kLatin1StringFilter);
  if (app.GetBool(QStringLiteral("AddEjectCDButton"), false) && HasCDDrive()) AddProductFlags(kEjectButton);
  LoadPaletteFromSettings();
}

void CVandrelApp::LoadPaletteFromSettings() {
  // Defaults first, so the settings' colours stored next are the explicit ones.
  CAppPalette::EnsureDefaults();
  CAppPalette palette = CAppPalette::Instance();
  static const struct {
    const char* name;
    int group;
  } kGroups[] = {{"ActiveColors", kGroupActive}, {"InactiveColors", kGroupInactive}, {"DisabledColors", kGroupDisabled}};
  for (const auto& g : kGroups) {
    const CXMLSettingsBlock block =
        m_programBlock.GetFirstChildBlock(QStringLiteral("%1/%2").arg(QStringLiteral("AppColors"), QLatin1String(g.name)));
    for (const auto& [name, role] : CAppPalette::SettingsRoles()) {
      const QColor colour = block.GetColor(name, QColor());
      if (colour.isValid()) palette.SetColor(g.group, role, colour, true);
    }
  }
}

CAppPalette CVandrelApp::GetPalette() { return CAppPalette::Instance(); }

QString CVandrelApp::GetAppIconName() const {
  return m_programBlock.GetFirstChildBlock(QStringLiteral("Application")).GetText(QStringLiteral("AppIcon"), QString());
}

QString CVandrelApp::GetSchedulerStateText() const {
  return tr("The task scheduler is not available on this system.");
}

void CenterWidgetOnScreen(QWidget* widget) {
  if (!widget) return;
  QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QRect frame = widget->frameGeometry();
  frame.moveCenter(area.center());
  widget->move(frame.topLeft());
}

bool CVandrelApp::ReadWidgetSizePos(QWidget* widget, const QString& path, int defaultWidth, int defaultHeight) {
  if (!widget) return false;
  bool result = true;
  const CXMLSettingsBlock block = m_programBlock.GetFirstChildBlock(path);
  const QSize size = block.GetSize(QStringLiteral("WindowSize"), QSize(defaultWidth, defaultHeight));
  if (size == QSize(-1, -1))
    result = false;
  else
    widget->resize(size);
  QPoint pos = block.GetPoint(QStringLiteral("WindowPos"), QPoint(-1, -1));
  if (!QGuiApplication::screenAt(pos)) pos = QPoint(0, 0);
  if (pos == QPoint(0, 0))
    CenterWidgetOnScreen(widget);
  else if (pos != QPoint(-1, -1))
    widget->move(pos);
  const QString state = block.GetText(QStringLiteral("WindowState"), QString()).toLower();
  if (widget->layout()) widget->layout()->activate();
  if (state == QLatin1String("maximized")) widget->setWindowState(widget->windowState() | Qt::WindowMaximized);
  return result;
}

void CVandrelApp::WriteWidgetSizePos(QWidget* widget, const QString& path) {
  if (!widget) return;
  CXMLSettingsBlock block = m_programBlock.GetFirstBlockForPath(path);
  const bool maximized = widget->isMaximized();
  block.PutTextUtf8(QStringLiteral("WindowState"), maximized ? "maximized" : "normal");
  if (maximized) return;
  block.PutSize(QStringLiteral("WindowSize"), QSize(widget->width(), widget->height()));
  block.PutPoint(QStringLiteral("WindowPos"), widget->frameGeometry().topLeft());
}

bool CVandrelApp::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      m_productFlags |= kKeyDown;
      // F12 ejects the discs only where the product offers an eject button,
      // so a stray key cannot take a disc out in the middle of writing it.
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_F12 && (m_productFlags & kEjectButton)) EjectAllCDs(true);
      break;
    case QEvent::KeyRelease: m_productFlags &= ~kKeyDown; break;
    case QEvent::MouseButtonPress: m_productFlags |= kMouseDown; break;
    case QEvent::MouseButtonRelease: m_productFlags &= ~kMouseDown; break;
    default: break;
  }
  return false;
}

void CVandrelApp::HideApplicationWidgets() {
  if (!m_hiddenWidgets.isEmpty()) return;
  for (QWidget* w : topLevelWidgets()) {
    if (!w->isVisible()) continue;
    m_hiddenWidgets.append(QPointer<QWidget>(w));
    w->hide();
  }
}

void CVandrelApp::RestoreApplicationWidgets() {
  while (!m_hiddenWidgets.isEmpty()) {
    const QPointer<QWidget> w = m_hiddenWidgets.takeFirst();
    if (w) w->show();
  }
}
