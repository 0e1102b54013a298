// Settings documents and blocks over libxml2 and its XPath.
#include "qt_ui/lib/holvane/XMLSettings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <vector>

#include "platform/win32/Paths.h"
#include "qt_ui/lib/holvane/Paths.h"

// The parsed document, shared by the document object and its blocks.
struct CXMLDocumentHolder {
  xmlDocPtr doc = nullptr;
  // Elements removed by DeleteBlock stay allocated until the document goes,
  // so a block still naming one reads a detached element, never freed memory.
  std::vector<xmlNodePtr> removed;
  bool recovered = false;  // the file had errors; the parser kept what it could read
  ~CXMLDocumentHolder() {
    for (xmlNodePtr n : removed) xmlFreeNode(n);
    if (doc) xmlFreeDoc(doc);
  }
};

namespace {

struct XPathHolder {
  std::shared_ptr<CXMLDocumentHolder> document;  // the context points into it
  xmlXPathContextPtr context = nullptr;
  ~XPathHolder() {
    if (context) xmlXPathFreeContext(context);
  }
};

struct NodeSetHolder {
  std::shared_ptr<CXMLDocumentHolder> document;
  xmlXPathObjectPtr object = nullptr;
  ~NodeSetHolder() {
    if (object) xmlXPathFreeObject(object);
  }
  int Count() const { return object && object->nodesetval ? object->nodesetval->nodeNr : 0; }
};

const xmlChar* X(const QByteArray& b) { return reinterpret_cast<const xmlChar*>(b.constData()); }

bool IsSelf(const QString& name) { return name.isEmpty() || name == QLatin1String("."); }

// Names of elements the code makes must be XML names, or the file written
// would not parse again.
bool IsXmlName(const QByteArray& name) { return !name.isEmpty() && xmlValidateName(X(name), 0) == 0; }

QString FromXml(xmlChar* text) {
  if (!text) return QString();
  const QString s = QString::fromUtf8(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return s;
}

void SilentError(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}

// A parse that keeps libxml2's messages off the console and tells whether
// the file had errors.
xmlDocPtr ParseFile(const QString& path, bool* recovered) {
  xmlSetGenericErrorFunc(nullptr, SilentError);
  xmlSetStructuredErrorFunc(nullptr, SilentStructured);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  xmlDocPtr doc = nullptr;
  if (ctxt) {
    doc = xmlCtxtReadFile(ctxt, QFile::encodeName(path).constData(), "UTF-8", XML_PARSE_RECOVER | XML_PARSE_NONET);
    *recovered = !ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
  }
  xmlSetGenericErrorFunc(nullptr, nullptr);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (doc && !xmlDocGetRootElement(doc)) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  return doc;
}

bool IsRelative(const QString& name) {
  // Windows forms count as absolute too: "C:/x", "\\server\x".
  if (name.startsWith('/') || name.startsWith('\\')) return false;
  return !(name.size() >= 2 && name[0].isLetter() && name[1] == ':');
}

}  // namespace

struct CXMLSettingsBlockPrivate {
  int refs = 1;
  std::shared_ptr<XPathHolder> xpath;
  std::shared_ptr<CXMLDocumentHolder> document;
  std::shared_ptr<NodeSetHolder> nodes;
  unsigned index = 0;
  bool root = false;
  bool valid = false;
  std::shared_ptr<bool> modified;
};

// ---- blocks -------------------------------------------------------------------

CXMLSettingsBlock::CXMLSettingsBlock() : d(nullptr) {}
CXMLSettingsBlock::CXMLSettingsBlock(CXMLSettingsBlockPrivate* p) : d(p) {}
CXMLSettingsBlock::CXMLSettingsBlock(const CXMLSettingsBlock& other) : d(other.d) {
  if (d) ++d->refs;
}
CXMLSettingsBlock& CXMLSettingsBlock::operator=(const CXMLSettingsBlock& other) {
  if (other.d) ++other.d->refs;
  if (d && --d->refs == 0) delete d;
  d = other.d;
  return *this;
}
CXMLSettingsBlock::~CXMLSettingsBlock() {
  if (d && --d->refs == 0) delete d;
}

bool CXMLSettingsBlock::IsValid() const {
  return d && d->document && d->document->doc && (d->root || (d->nodes && d->nodes->object)) && d->valid;
}

void* CXMLSettingsBlock::Element() const {
  if (!IsValid()) return nullptr;
  if (d->root) return xmlDocGetRootElement(d->document->doc);
  if (static_cast<int>(d->index) >= d->nodes->Count()) return nullptr;
  return d->nodes->object->nodesetval->nodeTab[d->index];
}

void CXMLSettingsBlock::SetModified() {
  if (d && d->modified) *d->modified = true;
}

namespace {

xmlNodePtr ElementOf(void* p) { return static_cast<xmlNodePtr>(p); }

// The first child of any kind whose name is the given Latin-1 name.
xmlNodePtr NamedChild(xmlNodePtr parent, const QString& name) {
  const QByteArray n = name.toLatin1();
  for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->name && xmlStrEqual(c->name, X(n))) return c;
  return nullptr;
}

QString NodeText(xmlDocPtr doc, xmlNodePtr node) {
  if (!node || node->type != XML_ELEMENT_NODE) return QString();
  return FromXml(xmlNodeListGetString(doc, node->children, 1));
}

}  // namespace

// Evaluates an XPath expression from a context node with the private part's
// own context (made on first use); null for an error or a result that is no
// node set.
static std::shared_ptr<NodeSetHolder> Evaluate(CXMLSettingsBlockPrivate* d, xmlNodePtr from, const QByteArray& path) {
  if (!d->xpath) {
    auto holder = std::make_shared<XPathHolder>();
    holder->document = d->document;
    holder->context = xmlXPathNewContext(d->document->doc);
    if (!holder->context) return nullptr;
    d->xpath = holder;
  }
  d->xpath->context->node = from;
  xmlSetGenericErrorFunc(nullptr, SilentError);
  xmlSetStructuredErrorFunc(nullptr, SilentStructured);
  auto nodes = std::make_shared<NodeSetHolder>();
  nodes->document = d->document;
  nodes->object = xmlXPathEvalExpression(X(path), d->xpath->context);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!nodes->object || nodes->object->type != XPATH_NODESET) return nullptr;
  return nodes;
}

CXMLSettingsBlock CXMLSettingsBlock::GetFirstChildBlock(const QString& path) const {
  xmlNodePtr element = ElementOf(Element());
  if (!element) return CXMLSettingsBlock();
  const std::shared_ptr<NodeSetHolder> nodes = Evaluate(d, element, path.toLatin1());
  if (!nodes || nodes->Count() < 1) return CXMLSettingsBlock();
  auto* p = new CXMLSettingsBlockPrivate;
  p->document = d->document;
  p->nodes = nodes;
  p->valid = true;
  p->modified = d->modified;
  return CXMLSettingsBlock(p);
}

CXMLSettingsBlock CXMLSettingsBlock::GetNextBlock() {
  if (!IsValid() || d->root || static_cast<int>(d->index) + 1 >= d->nodes->Count()) return CXMLSettingsBlock();
  ++d->index;
  return *this;
}

void CXMLSettingsBlock::MoveToNext() {
  if (!IsValid()) return;
  const int count = d->root ? 1 : d->nodes->Count();
  d->valid = static_cast<int>(d->index) + 1 < count;
  ++d->index;
}

CXMLSettingsBlock CXMLSettingsBlock::GetFirstBlockForPath(const QString& path) {
  CXMLSettingsBlock found = GetFirstChildBlock(path);
  if (found.IsValid() || !IsValid()) return found;
  const QString trimmed = path.trimmed();
  const int slash = trimmed.lastIndexOf('/');
  const QString last = trimmed.mid(slash + 1);
  const QString parentPath = slash > 0 ? trimmed.left(slash) : QString();
  // Only plain element names are made; "A[2]" or "@x" is left alone.
  if (!IsXmlName(last.toLatin1())) return CXMLSettingsBlock();
  CXMLSettingsBlock parent = parentPath.isEmpty() ? *this : GetFirstBlockForPath(parentPath);
  xmlNodePtr element = ElementOf(parent.Element());
  if (!element || element->type != XML_ELEMENT_NODE) return CXMLSettingsBlock();
  if (!xmlNewChild(element, nullptr, X(last.toLatin1()), nullptr)) return CXMLSettingsBlock();
  SetModified();
  return parent.GetFirstChildBlock(last);
}

CXMLSettingsBlock CXMLSettingsBlock::GetNextBlockForPath() {
  xmlNodePtr element = ElementOf(Element());
  if (!element) return CXMLSettingsBlock();
  CXMLSettingsBlock next = GetNextBlock();
  if (next.IsValid()) return next;
  xmlNodePtr parent = element->parent;
  // A second root element would make the file unreadable.
  if (d->root || !parent || parent->type != XML_ELEMENT_NODE || element->type != XML_ELEMENT_NODE)
    return CXMLSettingsBlock();
  const QByteArray name(reinterpret_cast<const char*>(element->name));
  xmlNodePtr appended = xmlNewChild(parent, nullptr, element->name, nullptr);
  if (!appended) return CXMLSettingsBlock();
  SetModified();
  if (static_cast<int>(d->index) + 1 >= d->nodes->Count()) {
    const std::shared_ptr<NodeSetHolder> nodes = Evaluate(d, parent, name);
    if (!nodes) return CXMLSettingsBlock();
    // The block goes on at the appended element, wherever the new selection
    // puts it (the old selection may have held fewer of its siblings).
    int at = -1;
    for (int i = 0; i < nodes->Count(); ++i)
      if (nodes->object->nodesetval->nodeTab[i] == appended) at = i;
    if (at < 0) return CXMLSettingsBlock();
    d->nodes = nodes;
    d->index = static_cast<unsigned>(at);
    return *this;
  }
  ++d->index;
  return *this;
}

void CXMLSettingsBlock::DeleteBlock(const QString& path) {
  CXMLSettingsBlock target = GetFirstChildBlock(path);
  xmlNodePtr node = ElementOf(target.Element());
  if (!node || node->type != XML_ELEMENT_NODE || node == xmlDocGetRootElement(d->document->doc)) return;
  xmlUnlinkNode(node);
  d->document->removed.push_back(node);
  SetModified();
}

QString CXMLSettingsBlock::GetName() const {
  xmlNodePtr element = ElementOf(Element());
  if (!element || !element->name) return QString();
  return QString::fromUtf8(reinterpret_cast<const char*>(element->name));
}

// What a read names: this element for "" and ".", else its first child of
// that name (of any kind); null when there is none.
static xmlNodePtr ReadTarget(xmlNodePtr element, const QString& name) {
  if (!element) return nullptr;
  return IsSelf(name) ? element : NamedChild(element, name);
}

QString CXMLSettingsBlock::GetText(const QString& name, const QString& defaultValue) const {
  xmlNodePtr node = ReadTarget(ElementOf(Element()), name);
  // No such node: the default as it is; a node without text: trimmed.
  if (!node) return defaultValue;
  const QString text = NodeText(d->document->doc, node);
  return (text.isNull() ? defaultValue : text).trimmed();
}

QString CXMLSettingsBlock::GetTranslatedText(const QString& name, const QString& defaultValue) const {
  QString text = GetText(name, defaultValue);
  static const QRegularExpression marker(QStringLiteral("QT_TRANSLATE_NOOP\\(\"QObject\", \"([^\"]*)\"\\)"));
  // The search goes on after each replacement, so a translation that holds
  // the marker again cannot make the loop endless.
  qsizetype from = 0;
  for (;;) {
    const QRegularExpressionMatch m = marker.match(text, from);
    if (!m.hasMatch()) break;
    const QString translated = QCoreApplication::translate("QObject", m.captured(1).toUtf8().constData());
    text.replace(m.capturedStart(), m.capturedLength(), translated);
    from = m.capturedStart() + translated.size();
  }
  return text;
}

QString CXMLSettingsBlock::GetCData(const QString& defaultValue) const {
  // The element's own text and CDATA children, not those of elements below it.
  xmlNodePtr element = ElementOf(Element());
  if (!element) return defaultValue;
  const QString text = NodeText(d->document->doc, element);
  return text.isNull() ? defaultValue : text;
}

bool CXMLSettingsBlock::GetBool(const QString& name, bool defaultValue) const {
  const QString v = GetText(name, QString()).toLower();
  if (v.isEmpty()) return defaultValue;
  if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("-1")) return true;
  if (v == QLatin1String("false") || v == QLatin1String("0")) return false;
  return defaultValue;
}

int CXMLSettingsBlock::GetInt(const QString& name, int defaultValue) const {
  bool ok = false;
  const int v = GetText(name, QString()).toLower().toInt(&ok, 0);
  return ok ? v : defaultValue;
}

QColor CXMLSettingsBlock::GetColor(const QString& name, const QColor& defaultValue) const {
  const QString fallback = defaultValue.isValid() ? defaultValue.name() : QString();
  const QStringList parts = GetText(name, fallback).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  QColor c;
  if (parts.size() == 3) {
    bool ok[3] = {};
    const unsigned r = parts[0].toUInt(&ok[0], 10), g = parts[1].toUInt(&ok[1], 10), b = parts[2].toUInt(&ok[2], 10);
    if (ok[0] && ok[1] && ok[2] && r <= 255 && g <= 255 && b <= 255) c.setRgb(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
    return c;
  }
  c = QColor::fromString(parts.join(' '));
  return c;
}

QSize CXMLSettingsBlock::GetSize(const QString& path, const QSize& defaultValue) const {
  const CXMLSettingsBlock b = GetFirstChildBlock(path);
  return b.IsValid() ? QSize(b.GetInt(QStringLiteral("width"), 0), b.GetInt(QStringLiteral("height"), 0)) : defaultValue;
}

QPoint CXMLSettingsBlock::GetPoint(const QString& path, const QPoint& defaultValue) const {
  const CXMLSettingsBlock b = GetFirstChildBlock(path);
  return b.IsValid() ? QPoint(b.GetInt(QStringLiteral("x"), 0), b.GetInt(QStringLiteral("y"), 0)) : defaultValue;
}

QString CXMLSettingsBlock::GetAttribute(const QString& name, const QString& attribute,
                                        const QString& defaultValue) const {
  xmlNodePtr node = ReadTarget(ElementOf(Element()), name);
  if (!node) return defaultValue;
  QString value;
  if (node->type == XML_ELEMENT_NODE) value = FromXml(xmlGetProp(node, X(attribute.toLatin1())));
  return (value.isNull() ? defaultValue : value).trimmed();
}

bool CXMLSettingsBlock::PutText(const QString& name, const QString& value) {
  xmlNodePtr element = ElementOf(Element());
  if (!element || element->type != XML_ELEMENT_NODE) return false;
  const QByteArray utf8 = value.toUtf8();
  xmlNodePtr target = IsSelf(name) ? element : NamedChild(element, name);
  if (target) {
    if (target->type != XML_ELEMENT_NODE) return false;
    // Emptied first, then the text added as it is: xmlNodeSetContent would
    // read "&..." in the value as entity references.
    xmlNodeSetContent(target, nullptr);
    if (!value.isEmpty()) xmlNodeAddContent(target, X(utf8));
    SetModified();
    return true;
  }
  const QByteArray n = name.toLatin1();
  if (!IsXmlName(n)) return false;
  if (!xmlNewTextChild(element, nullptr, X(n), value.isEmpty() ? nullptr : X(utf8))) return false;
  SetModified();
  return true;
}

bool CXMLSettingsBlock::PutText(const QString& name, bool value) {
  return PutText(name, value ? QStringLiteral("true") : QStringLiteral("false"));
}

bool CXMLSettingsBlock::PutInt(const QString& name, int value) { return PutText(name, QString::number(value, 10)); }

bool CXMLSettingsBlock::PutTextUtf8(const QString& name, const char* value) {
  return PutText(name, QString::fromUtf8(value ? value : ""));
}

bool CXMLSettingsBlock::PutCData(const QString& name, const QString& value) {
  xmlNodePtr element = ElementOf(Element());
  if (!element || element->type != XML_ELEMENT_NODE) return false;
  const QByteArray utf8 = value.toUtf8();
  // "]]>" cannot stand inside one section; libxml2 splits nothing itself.
  if (utf8.contains("]]>")) return false;
  xmlNodePtr target = IsSelf(name) ? element : NamedChild(element, name);
  if (!target) {
    const QByteArray n = name.toLatin1();
    if (!IsXmlName(n)) return false;
    target = xmlNewDocRawNode(d->document->doc, nullptr, X(n), nullptr);
    if (!target) return false;
    xmlAddChild(element, target);
  }
  if (target->type != XML_ELEMENT_NODE) return false;
  xmlNodePtr section = xmlNewCDataBlock(d->document->doc, X(utf8), utf8.size());
  if (!section) return false;
  if (!target->children) {
    xmlAddChild(target, section);
  } else {
    xmlNodePtr old = xmlReplaceNode(target->children, section);
    // The replaced node left the tree; keep it with the removed ones.
    if (old) d->document->removed.push_back(old);
  }
  SetModified();
  return true;
}

bool CXMLSettingsBlock::PutSize(const QString& path, const QSize& value) {
  CXMLSettingsBlock b = GetFirstBlockForPath(path);
  if (!b.IsValid()) return false;
  return b.PutInt(QStringLiteral("width"), value.width()) && b.PutInt(QStringLiteral("height"), value.height());
}

bool CXMLSettingsBlock::PutPoint(const QString& path, const QPoint& value) {
  CXMLSettingsBlock b = GetFirstBlockForPath(path);
  if (!b.IsValid()) return false;
  return b.PutInt(QStringLiteral("x"), value.x()) && b.PutInt(QStringLiteral("y"), value.y());
}

bool CXMLSettingsBlock::PutAttribute(const QString& name, const QString& attribute, const QString& value) {
  xmlNodePtr element = ElementOf(Element());
  if (!element || element->type != XML_ELEMENT_NODE) return false;
  const QByteArray a = attribute.toLatin1();
  if (!IsXmlName(a)) return false;
  xmlNodePtr target = IsSelf(name) ? element : NamedChild(element, name);
  if (!target) {
    const QByteArray n = name.toLatin1();
    if (!IsXmlName(n)) return false;
    target = xmlNewTextChild(element, nullptr, X(n), nullptr);
    if (!target) return false;
    SetModified();
  }
  if (target->type != XML_ELEMENT_NODE) return false;
  const QByteArray utf8 = value.toUtf8();
  if (!xmlSetProp(target, X(a), value.isEmpty() ? nullptr : X(utf8))) return false;
  SetModified();
  return true;
}

// ---- documents ----------------------------------------------------------------

CXMLSettingsDocument::CXMLSettingsDocument() : m_modified(std::make_shared<bool>(false)) {
  m_searchFolders << GetAppSubDirectory(4);
}

CXMLSettingsDocument::~CXMLSettingsDocument() { SaveDocument(m_saveOnDestruction); }

void CXMLSettingsDocument::AddSearchFolder(const QString& folder, bool atEnd) {
  if (atEnd)
    m_searchFolders.append(folder);
  else
    m_searchFolders.prepend(folder);
}

CXMLSettingsBlock CXMLSettingsDocument::LoadDocument(const QString& fileName) {
  QStringList candidates;
  if (IsRelative(fileName)) {
    for (const QString& folder : m_searchFolders) {
      std::string inside;
      // A name from a settings file or a caller must stay inside the folder.
      if (!ResolveInsideFolder(QFile::encodeName(GetAppSubDirectory(folder)).toStdString(),
                               QFile::encodeName(fileName).toStdString(), &inside))
        continue;
      candidates << GetAbsFileName(folder, fileName);
    }
  } else {
    candidates << fileName;
  }
  for (const QString& path : candidates) {
    bool recovered = false;
    xmlDocPtr doc = ParseFile(path, &recovered);
    if (!doc) continue;
    auto holder = std::make_shared<CXMLDocumentHolder>();
    holder->doc = doc;
    holder->recovered = recovered;
    m_document = holder;
    m_filePath = path;
    return RootBlockFor(m_document, m_modified);
  }
  return CXMLSettingsBlock();
}

CXMLSettingsBlock CXMLSettingsDocument::CreateDocument(const QString& rootName, const QString& fileName) {
  const QByteArray name = rootName.toLatin1();
  if (!IsXmlName(name)) return CXMLSettingsBlock();
  QString path;
  if (!fileName.isEmpty()) {
    if (IsRelative(fileName)) {
      const QString folder = m_searchFolders.value(0);
      std::string inside;
      if (!ResolveInsideFolder(QFile::encodeName(GetAppSubDirectory(folder)).toStdString(),
                               QFile::encodeName(fileName).toStdString(), &inside))
        return CXMLSettingsBlock();
      path = GetAbsFileName(folder, fileName);
    } else {
      path = fileName;
    }
  }
  xmlDocPtr doc = xmlNewDoc(nullptr);
  if (!doc) return CXMLSettingsBlock();
  xmlNodePtr root = xmlNewDocRawNode(doc, nullptr, X(name), nullptr);
  if (!root) {
    xmlFreeDoc(doc);
    return CXMLSettingsBlock();
  }
  xmlDocSetRootElement(doc, root);
  auto holder = std::make_shared<CXMLDocumentHolder>();
  holder->doc = doc;
  m_document = holder;
  *m_modified = true;
  if (!path.isEmpty()) m_filePath = path;
  return RootBlockFor(m_document, m_modified);
}

CXMLSettingsBlock CXMLSettingsDocument::RootBlockFor(const std::shared_ptr<CXMLDocumentHolder>& holder,
                                                     const std::shared_ptr<bool>& modified) {
  auto* p = new CXMLSettingsBlockPrivate;
  p->document = holder;
  p->root = true;
  p->valid = true;
  p->modified = modified;
  return CXMLSettingsBlock(p);
}

bool CXMLSettingsDocument::SaveDocument(bool save) {
  if (m_filePath.isEmpty() || !m_document || !m_document->doc || !*m_modified || !save) return true;
  const QByteArray path = QFile::encodeName(m_filePath);
  // A file made read-only (no write bit for anyone) is not replaced behind
  // the user's back, whoever runs the program; nor one we may not write.
  struct stat st {};
  if (::stat(path.constData(), &st) == 0 &&
      ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.constData(), W_OK) != 0))
    return false;
  // A file that was damaged when read is kept beside the new one, since the
  // parser dropped what it could not read.
  if (m_document->recovered) {
    QFile::remove(m_filePath + QStringLiteral(".damaged"));
    if (!QFile::copy(m_filePath, m_filePath + QStringLiteral(".damaged"))) return false;
    m_document->recovered = false;
  }
  // Written beside and renamed, so a failed or cut write leaves the old file.
  const QByteArray temp = path + ".new";
  if (xmlSaveFormatFileEnc(temp.constData(), m_document->doc, "UTF-8", 0) < 0) {
    ::unlink(temp.constData());
    return false;
  }
  const int fd = ::open(temp.constData(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(temp.constData(), path.constData()) != 0) {
    ::unlink(temp.constData());
    return false;
  }
  *m_modified = false;
  return true;
}

bool CXMLSettingsDocument::IsModified() const { return *m_modified; }
