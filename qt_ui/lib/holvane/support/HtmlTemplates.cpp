// HTML templates over libxslt and libexslt.
#include "qt_ui/lib/holvane/support/HtmlTemplates.h"

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QPixmap>
#include <QRegularExpression>
#include <QTextDocument>
#include <QUrl>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"

namespace {

constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET;

struct StylesheetHolder {
  explicit StylesheetHolder(xsltStylesheetPtr s) : sheet(s) {}
  StylesheetHolder(const StylesheetHolder&) = delete;
  StylesheetHolder& operator=(const StylesheetHolder&) = delete;
  ~StylesheetHolder() { xsltFreeStylesheet(sheet); }
  xsltStylesheetPtr sheet;
};
QMap<QString, std::shared_ptr<StylesheetHolder>>& Cache() {
  static QMap<QString, std::shared_ptr<StylesheetHolder>> c;
  return c;
}
QString& Messages() {
  static QString m;
  return m;
}

void Collect(void*, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Messages() += QString::fromUtf8(buffer) + '\n';
}

// Routes libxml2's and libxslt's messages to the collector while it lives.
class CollectMessages {
 public:
  CollectMessages() : m_xml(xmlGenericErrorContext), m_xslt(xsltGenericErrorContext) {
    Messages().clear();
    xmlSetGenericErrorFunc(nullptr, Collect);
    xsltSetGenericErrorFunc(nullptr, Collect);
  }
  ~CollectMessages() {
    xmlSetGenericErrorFunc(m_xml, nullptr);
    xsltSetGenericErrorFunc(m_xslt, nullptr);
  }

 private:
  void* m_xml;
  void* m_xslt;
};

// No writing of files or folders and no network from a stylesheet. The
// prefs live for the process; libxml2's globals are never cleaned up while
// the settings document is alive.
xsltSecurityPrefsPtr SecurityPrefs() {
  static xsltSecurityPrefsPtr prefs = [] {
    xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    xsltSetDefaultSecurityPrefs(p);
    return p;
  }();
  return prefs;
}

std::shared_ptr<StylesheetHolder> FindCachedTemplate(const QString& name) {
  if (name.isEmpty()) return nullptr;
  return Cache().value(name);
}

xmlDocPtr ReadDoc(const QByteArray& utf8) {
  return xmlReadDoc(reinterpret_cast<const xmlChar*>(utf8.constData()), nullptr, "UTF-8", kParseOptions);
}

std::shared_ptr<StylesheetHolder> CompileHTMLTemplate(const QString& name, const QString& text, QTextDocument* factory,
                                                      const CPropertyBag* bag) {
  SecurityPrefs();
  const QString pre = PreprocessHTMLTemplate(factory, bag, text);
  std::shared_ptr<StylesheetHolder> holder;
  {
    CollectMessages collect;
    if (xmlDocPtr doc = ReadDoc(pre.toUtf8())) {
      // Relative imports resolve against the program's folder.
      const QString previous = QDir::currentPath();
      QDir::setCurrent(GetAppSubDirectory(4));
      xsltStylesheetPtr sheet = xsltParseStylesheetDoc(doc);
      if (!previous.isEmpty()) QDir::setCurrent(previous);
      if (sheet) {
        holder = std::make_shared<StylesheetHolder>(sheet);
        if (!name.isEmpty()) Cache().insert(name, holder);
      } else {
        xmlFreeDoc(doc);
      }
    }
  }
  if (!Messages().isEmpty()) Messages() += QStringLiteral("\n\n") + pre;
  return holder;
}

QString ApplyHTMLTemplate(const StylesheetHolder& sheet, const CPropertyBag* bag, QDomDocument* document) {
  QDomDocument local = document ? *document : CreateRootDocument();
  if (bag) bag->AppendToDocument(local);
  const QByteArray serialised = local.toString().toUtf8();
  exsltRegisterAll();
  QString output;
  {
    CollectMessages collect;
    if (xmlDocPtr in = ReadDoc(serialised)) {
      xsltTransformContextPtr ctxt = xsltNewTransformContext(sheet.sheet, in);
      if (ctxt) {
        xsltSetCtxtSecurityPrefs(SecurityPrefs(), ctxt);
        if (xmlDocPtr out = xsltApplyStylesheetUser(sheet.sheet, in, nullptr, nullptr, nullptr, ctxt)) {
          xmlChar* bytes = nullptr;
          int length = 0;
          if (xsltSaveResultToString(&bytes, &length, out, sheet.sheet) == 0 && bytes)
            output = QString::fromUtf8(reinterpret_cast<const char*>(bytes), length);
          xmlFree(bytes);
          xmlFreeDoc(out);
        }
        xsltFreeTransformContext(ctxt);
      }
      xmlFreeDoc(in);
    }
  }
  return Messages().isEmpty() ? output : Messages();
}

}  // namespace

QString PreprocessHTMLTemplate(QTextDocument* factory, const CPropertyBag* bag, const QString& text) {
  QString s = text;
  if (bag) {
    static const QRegularExpression internal(QStringLiteral("<kzw:image internal=\"([^<]*)\"/>"));
    qsizetype from = 0;
    QRegularExpressionMatch m;
    while ((m = internal.match(s, from)).hasMatch()) {
      const QString name = m.captured(1);
      QVariant v;
      if (bag->Read(name, &v) && v.typeId() == QMetaType::QPixmap && factory)
        factory->addResource(QTextDocument::ImageResource, QUrl(name), v);
      s.replace(m.capturedStart(), m.capturedLength(), name);
      from = m.capturedStart();
    }
  }
  static const QRegularExpression external(QStringLiteral("<kzw:image external=\"([^<]*?)\"/>"));
  for (QRegularExpressionMatch m; (m = external.match(s)).hasMatch();)
    s.replace(m.capturedStart(), m.capturedLength(), QStringLiteral("file://localhost") + GetAbsFileName(1, m.captured(1)));
  static const QRegularExpression marker(QStringLiteral("QT_TRANSLATE_NOOP\\(\"QObject\", \"([^\"]*)\"\\)"));
  qsizetype from = 0;
  for (QRegularExpressionMatch m; (m = marker.match(s, from)).hasMatch();) {
    const QString translated = QCoreApplication::translate("QObject", m.captured(1).toLatin1().constData());
    s.replace(m.capturedStart(), m.capturedLength(), translated);
    // Past the translation, which may itself hold the marker.
    from = m.capturedStart() + translated.size();
  }
  return s;
}

bool ParseHTMLTemplate(QTextDocument* factory, const CPropertyBag* bag, const QString& text, QDomDocument* document,
                       const QString& cacheName, QString* result) {
  QString out;
  std::shared_ptr<StylesheetHolder> sheet = FindCachedTemplate(cacheName);
  if (!sheet) sheet = CompileHTMLTemplate(cacheName, text, factory, bag);
  out = sheet ? ApplyHTMLTemplate(*sheet, bag, document) : Messages();
  if (result) *result = out;
  return Messages().isEmpty();
}

bool LoadAndParseHTMLTemplate(QTextDocument* factory, const QString& templateName, const CPropertyBag* bag,
                              QDomDocument* document, bool cache, QString* result) {
  if (result) *result = QString();
  if (const auto sheet = FindCachedTemplate(templateName)) {
    const QString out = ApplyHTMLTemplate(*sheet, bag, document);
    if (result) *result = out;
    return Messages().isEmpty();
  }
  QString text;
  if (!ReadTextFile(6, templateName, &text, QStringConverter::Utf8)) {
    if (result) *result = text;
    return false;
  }
  if (text.isNull()) return false;
  return ParseHTMLTemplate(factory, bag, text, document, cache ? templateName : QString(), result);
}

void ClearHTMLTemplateCache() { Cache().clear(); }
