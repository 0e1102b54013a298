// The free helpers.
#include "qt_ui/lib/holvane/Utils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFontMetrics>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTextStream>
#include <QTime>
#include <QTranslator>
#include <QTreeView>
#include <QWidget>

#include "platform/win32/Registry.h"
#include "platform/win32/System.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"

namespace {

CVandrelApp* VandrelApp() { return qobject_cast<CVandrelApp*>(QCoreApplication::instance()); }

int TextWidth(const QFontMetrics& m, const QString& s) { return m.boundingRect(s).width(); }

}  // namespace

QString GetFormattedSize(quint64 size, bool withBytes, bool asSpeed) {
  quint64 whole = size, tenth = 0;
  int unit = 3;
  for (int shift : {30, 20, 10}) {
    if (size >= (quint64{1} << shift)) {
      whole = size >> shift;
      tenth = ((size & ((quint64{1} << shift) - 1)) * 10) >> shift;
      unit = (30 - shift) / 10;
      break;
    }
  }
  const QString number = tenth ? QStringLiteral("%1.%2").arg(whole).arg(tenth) : QString::number(whole);
  const char* sizes[] = {"GB", "MB", "KB", "Bytes"};
  const char* speeds[] = {"GBps", "MBps", "KBps", "Bps"};
  const QString name = QObject::tr(asSpeed ? speeds[unit] : sizes[unit]);
  if (withBytes && !asSpeed && unit < 3)
    return QObject::tr("%1 %2 (%3 Bytes)").arg(number, name, FormatNumber(size, 10, true, 0));
  return QStringLiteral("%1 %2").arg(number, name);
}

QString FormatMegabytes(quint64 bytes) {
  if (bytes % (quint64{1} << 20) == 0) return QStringLiteral("%L1").arg(bytes >> 20);
  return QLocale::system().toString(static_cast<double>(bytes) / (1 << 20), 'f', 2);
}

QString FormatNumber(quint64 value, int base, bool group, int maxLength) {
  if (group && base == 10) return QStringLiteral("%L1").arg(value);
  if (base < 2 || base > 36) return QString();
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const int groupSize = (base == 2 || base == 16) ? 4 : 3;
  QString text;
  int count = 0;
  do {
    if (group && count && count % groupSize == 0) text.prepend(QLatin1Char(' '));
    text.prepend(QLatin1Char(kDigits[value % static_cast<unsigned>(base)]));
    value /= static_cast<unsigned>(base);
    ++count;
  } while (value);
  (void)maxLength;  // never cut digits off a number
  return text;
}

QString GetDottedString(const QString& text, const QFont& font, int maxWidth, int mode) {
  const QFontMetrics m(font);
  if (TextWidth(m, text) <= maxWidth) return text;
  const QString dots = QStringLiteral("...");
  const int e = TextWidth(m, dots);
  auto cutEnd = [&](const QString& t) {
    for (int n = t.size(); n > 0; --n)
      if (TextWidth(m, t.left(n)) + e <= maxWidth) return t.left(n) + dots;
    return dots;
  };
  if (mode == 0) return cutEnd(text);
  if (mode != 1) return text;
  const bool backslashes = text.contains(QLatin1Char('\\'));
  QString work = text;
  if (backslashes) work.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const QStringList parts = work.split(QLatin1Char('/'));
  // One component has no middle to drop: it is cut at the end.
  if (parts.size() < 2) return cutEnd(text);
  QString head = parts.first() + '/';
  const QString tail = '/' + parts.last();
  for (int i = 1; i + 1 < parts.size(); ++i) {
    const QString piece = parts[i] + '/';
    if (TextWidth(m, head) + TextWidth(m, piece) + TextWidth(m, tail) + e > maxWidth) break;
    head += piece;
  }
  QString result = head + dots + tail;
  if (backslashes) result.replace(QLatin1Char('/'), QLatin1Char('\\'));
  return result;
}

QString GetProductInfoString(unsigned id) {
  static const char* const kPlaceholders[20] = {
      "<ProductKBaseURL>", nullptr, "<ProductUpdatesURL>", "<ProductHomeURL>", "<CompanyHomeURL>",
      nullptr, nullptr, nullptr, nullptr, "<SupportEmail>", nullptr, "<ProductShortName>", nullptr,
      "<ProductCopyright>", "<BundleName>", "<BundleShortName>", "<BundleVersion>", "<ProductName>",
      "<ProductShortName>", "<ProductVersion>"};
  if (id >= 20 || !kPlaceholders[id]) return QString();
  return QObject::tr(kPlaceholders[id]);
}

QString GetAppRxString(int id) {
  CVandrelApp* app = VandrelApp();
  if (!app) return QString();
  switch (id) {
    case kRxFileName: return app->GetFileNameFilter();
    case kRxPath: return app->GetPathFilter();
    case kRxString: return app->GetStringFilter().isEmpty() ? QString() : app->GetStringFilter();
    case kRxLatinFileName: return QStringLiteral("[][a-zA-Z0-9 !#$%&'()+,.;=@^_`{}~-]+");
    // "-" last: after "~" it would open a reversed range.
    case kRxLatinPath: return QStringLiteral("[][a-zA-Z0-9 !#$%&'()+,.;=@^_`{}~\\\\/-]+");
    case kRxIdentifier: return QStringLiteral("[\\da-zA-Z_]+");
    default: return QString();
  }
}

QRegularExpressionValidator* GetAppRxValidator(QObject* parent, int id) {
  const QString pattern = GetAppRxString(id);
  if (pattern.isNull()) return nullptr;
  return new QRegularExpressionValidator(QRegularExpression(QRegularExpression::anchoredPattern(pattern)), parent);
}

bool ReadTextFile(const QVariant& folder, const QString& fileName, QString* text, QStringConverter::Encoding encoding) {
  const QString path = GetAbsFileName(folder, fileName);
  if (text) text->clear();
  QFile file(path);
  if (!file.exists()) {
    if (text) *text = QObject::tr("File %1 does not exists.").arg(path);
    return false;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    if (text) *text = QObject::tr("Failed to open file %1.").arg(path);
    return false;
  }
  QTextStream stream(&file);
  stream.setEncoding(encoding);
  if (text) *text = stream.readAll();
  return true;
}

bool InstallTranslator(const QString& baseName, const char* language, QTranslator** translator) {
  if (translator) *translator = nullptr;
  QString lang;
  if (language) lang = QString::fromLatin1(language);
  else if (HolvaneIsInitialized()) lang = CHolvaneImpl::GetLanguage();
  else return false;
  if (!QCoreApplication::instance()) return false;
  auto* t = new QTranslator;
  if (!t->load(QStringLiteral("%1_%2").arg(baseName, lang), GetAppSubDirectory(3))) {
    delete t;
    return false;
  }
  QCoreApplication::installTranslator(t);
  if (translator) *translator = t;
  return true;
}

QByteArray GetLocaleName(const char* locale) { return locale ? QByteArray(locale) : QLocale::system().name().toLatin1(); }

quint64 GetProductFlags() { return VandrelApp() ? VandrelApp()->GetProductFlags() : 0; }
quint64 AddProductFlags(quint64 bits) { return VandrelApp() ? VandrelApp()->AddProductFlags(bits) : 0; }
quint64 RemoveProductFlags(quint64 bits) { return VandrelApp() ? VandrelApp()->RemoveProductFlags(bits) : 0; }

bool CreateElementWithText(QDomDocument& document, QDomNode& parent, const QString& name, const QVariant& value,
                           QDomElement* element) {
  switch (value.typeId()) {
    case QMetaType::QVariantList: case QMetaType::QStringList: case QMetaType::QString: case QMetaType::Int:
    case QMetaType::UInt: case QMetaType::Bool: case QMetaType::Double: case QMetaType::QByteArray:
    case QMetaType::QDate: case QMetaType::QTime: case QMetaType::QDateTime: case QMetaType::LongLong:
    case QMetaType::ULongLong: break;
    default: return false;
  }
  QDomElement e = document.createElement(name);
  parent.appendChild(e);
  if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
    int made = 0;
    for (const QVariant& item : value.toList()) {
      QDomElement child;
      if (CreateElementWithText(document, e, QStringLiteral("ListVal"), item, &child))
        child.setAttribute(QStringLiteral("index"), QString::number(++made));
    }
  } else {
    e.appendChild(document.createTextNode(value.toString()));
  }
  if (element) *element = e;
  return true;
}

QDomDocument CreateRootDocument() {
  QDomDocument d;
  d.appendChild(d.createElement(QStringLiteral("Root")));
  return d;
}

void setUpdatesEnabled(QWidget* widget, bool enable) {
  static QHash<QWidget*, int> nesting;
  if (!widget) return;
  auto it = nesting.find(widget);
  if (it == nesting.end()) {
    widget->setUpdatesEnabled(enable);
    nesting.insert(widget, enable ? 1 : -1);
    return;
  }
  *it += enable ? 1 : -1;
  if (*it != 0) return;
  nesting.erase(it);
  widget->setUpdatesEnabled(enable);
  if (enable)
    if (auto* view = qobject_cast<QTreeView*>(widget)) view->viewport()->update();
}

bool IsWindowsPE() {
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

QWidget* GetTopLevelAncestor(QWidget* widget) {
  QWidget* top = nullptr;
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (w->isWindow()) top = w;
  return top;
}

int GetKeyboardDelay() {
  static const int delay = [] {
    int d = 0, s = 0;
    if (!SystemParametersInfoA(SPI_GETKEYBOARDDELAY, 0, &d, 0) || !SystemParametersInfoA(SPI_GETKEYBOARDSPEED, 0, &s, 0))
      return 500;
    return d * 250 - s * 12 + 652;
  }();
  return delay;
}

QByteArray CutUtf8(const QString& text, int room) {
  QByteArray bytes = text.toUtf8();
  if (room < 0) room = 0;
  if (bytes.size() <= room) return bytes;
  int end = room;
  while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  return bytes.left(end);
}
