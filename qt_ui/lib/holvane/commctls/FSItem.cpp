// File items, URL forms, filters, drive names and the bounded layout item.
#include "qt_ui/lib/holvane/commctls/FSItem.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

struct CFSItem::Data : QSharedData {
  Data() = default;
  Data(const Data& o)
      : QSharedData(), address(o.address), dir(o.dir), valid(o.valid), type(o.type), path(o.path), second(o.second),
        archivePath(o.archivePath), burner(o.burner), url(o.url), password(o.password) {
    if (address) address->AddRef();
  }
  ~Data() {
    if (address) address->Release();
  }
  IZYNKAddress* address = nullptr;
  bool dir = false;
  bool valid = true;
  ItemType type = kUnset;
  QString path;
  QString second;
  QString archivePath;
  unsigned burner = ~0u;
  QUrl url;
  QString password;
};

namespace {

bool IsUNC(const QString& path) { return IsUNCPath(path); }

bool IsAbsolute(const QString& path) {
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[/\\\\]"));
  return QDir::isAbsolutePath(path) || drive.match(path).hasMatch() || IsUNC(path);
}

// A scheme of two letters or more followed by "://": "C:/x" is a path.
bool SplitScheme(const QString& text, QString* scheme, QString* host, QString* rest) {
  static const QRegularExpression re(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]+)://([^/]*)(.*)$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return false;
  *scheme = m.captured(1);
  *host = m.captured(2);
  *rest = m.captured(3);
  return true;
}

int TypeOf(const QString& scheme, const QString& path) {
  const QString s = scheme.toLower();
  if (s == QLatin1String("zyn")) return CFSItem::kZynk;
  if (s == QLatin1String("zqa")) return CFSItem::kArchive;
  if (s == QLatin1String("netn")) return CFSItem::kNetwork;
  if (IsUNC(path)) return CFSItem::kNetwork;
  return CFSItem::kLocal;
}

}  // namespace

QString NetworkPathToInternal(const QString& uncPath) {
  QString p = uncPath;
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (p.startsWith(QLatin1Char('/'))) p.remove(0, 1);
  return QStringLiteral("/*") + p;
}

QString InternalToNetworkPath(const QString& internalPath) {
  QString p = internalPath;
  const int bar = p.indexOf(QLatin1Char('|'));
  if (bar >= 0) p = p.mid(bar + 1);
  if (!p.startsWith(QLatin1String("/*"))) return p;
  p = p.mid(2);
  p.replace(QLatin1Char('/'), QLatin1Char('\\'));
  return QStringLiteral("\\\\") + p;
}

int GetURLItemType(const QUrl& url) {
  if (!url.isValid()) return CFSItem::kUnset;
  return TypeOf(url.scheme(), url.path());
}

QString MakeNetNURL(const QString& path) { return QStringLiteral("%1:///%2").arg(QStringLiteral("netn"), path); }

QString MakeZYNKURL(IZYNKAddress* address, const QString& path) {
  QString text;
  if (address) {
    char16_t* t = address->GetText();
    if (t) text = QString::fromUtf16(t);
    address->FreeText(t);
  }
  return QStringLiteral("%1://%2/%3").arg(QStringLiteral("zyn"), text, path);
}

CFSItem::CFSItem() : d(new Data) {}
CFSItem::CFSItem(ItemType type) : d(new Data) { d->type = type; }
CFSItem::CFSItem(const CFSItem& other) = default;
CFSItem& CFSItem::operator=(const CFSItem& other) = default;
CFSItem::~CFSItem() = default;

CFSItem::CFSItem(const QString& url) : d(new Data) {
  QString scheme, host, rest;
  if (!IsUNC(url) && SplitScheme(url, &scheme, &host, &rest) && !host.isEmpty())
    ParseURL(QStringLiteral("%1://%2").arg(scheme, host), rest);
  else if (!IsUNC(url) && SplitScheme(url, &scheme, &host, &rest))
    ParseURL(scheme + QStringLiteral("://"), rest);
  else
    ParseURL(QString(), url);
}

CFSItem::CFSItem(const QString& base, const QString& path) : d(new Data) { ParseURL(base, path); }

CFSItem CFSItem::Clone() const {
  CFSItem copy;
  copy.d = new Data(*d);
  return copy;
}

bool CFSItem::isValid() const { return d->valid; }
bool CFSItem::IsDir() const { return d->dir; }
bool CFSItem::IsFSObject() const { return d && d->type != kUnset; }
bool CFSItem::IsZYNK() const { return d->type == kZynk || d->type == kVorlane; }
CFSItem::ItemType CFSItem::GetItemType() const { return d->type; }
IZYNKAddress* CFSItem::GetZYNKAddr() const { return d->address; }
QUrl CFSItem::GetURL() const { return d->url; }
unsigned CFSItem::GetBurnerID() const { return d->burner; }
QString CFSItem::GetPassword() const { return d->password; }
QString CFSItem::GetRawPath() const { return d->path; }

QString CFSItem::GetPath() const {
  const QString& p = d->path;
  if (p.isEmpty()) return p;
  if (!IsAbsolute(p)) return GetAppSubDirectory(p);
  if (IsUNC(p)) return p;
  QString clean = QDir::cleanPath(p);
  if (d->dir && !clean.endsWith(QLatin1Char('/'))) clean += QLatin1Char('/');
  return clean;
}

QString CFSItem::GetArchivePath() const {
  const QString& p = d->archivePath;
  if (p.isEmpty() || IsUNC(p)) return p;
  if (!IsAbsolute(p)) return GetAppSubDirectory(p);
  return QDir::cleanPath(p);
}

QString CFSItem::GetFileName() const { return QString(d->path).replace(QLatin1Char('\\'), QLatin1Char('/')).section(QLatin1Char('/'), -1, -1); }

bool CFSItem::CheckFileExistance(const QString& name) const {
  if (!IsFSObject()) return false;
  CFSItem probe = Clone();
  if (!name.isEmpty()) probe.SetFileName(name);
  if (probe.GetItemType() != kLocal) return false;
  return QFileInfo::exists(probe.GetPath());
}

void CFSItem::SetValid(bool valid) { d->valid = valid; }
void CFSItem::SetDir(bool dir) { d->dir = dir; }
void CFSItem::SetBurnerID(unsigned id) { d->burner = id; }
void CFSItem::SetBurnerName(const QString& name) { d->second = name; }
QString CFSItem::GetBurnerName() const { return d->type == kRecorder ? d->second : QString(); }
void CFSItem::SetItemType(ItemType type) { d->type = type; }
void CFSItem::SetURL(const QUrl& url) { d->url = url; }
void CFSItem::SetPassword(const QString& password) { d->password = password; }
void CFSItem::SetRawPath(const QString& path) { d->path = path; }

void CFSItem::SetPath(const QString& path) {
  QString p = path;
  if (d->dir && !p.isEmpty() && !p.endsWith(QLatin1Char('/')) && !p.endsWith(QLatin1Char('\\')))
    p += IsUNC(p) ? QLatin1Char('\\') : QLatin1Char('/');
  d->path = p;
}

void CFSItem::SetArchivePath(const QString& path) {
  d->archivePath = path.startsWith(QLatin1String("/*")) ? InternalToNetworkPath(path) : path;
}

void CFSItem::SetZYNKAddr(IZYNKAddress* address) {
  if (address) address->AddRef();
  if (d->address) d->address->Release();
  d->address = address;
}

void CFSItem::SetFileName(const QString& name) {
  QString& p = d->path;
  if (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))) {
    p += name;
  } else {
    const int at = p.lastIndexOf(d->type == kNetwork ? QLatin1Char('\\') : QLatin1Char('/'));
    if (at >= 0) p = p.left(at + 1) + name;
  }
  d->dir = false;
}

void CFSItem::ParseURL(const QString& baseText, const QString& pathText) {
  QString base = baseText, path = pathText;
  if (base.isEmpty() && IsUNC(path)) {
    base = MakeNetNURL(QString());
    path = NetworkPathToInternal(path);
  }
  QString scheme, host, rest;
  if (!SplitScheme(base + QStringLiteral("/"), &scheme, &host, &rest)) scheme.clear(), host.clear();
  const bool dir = path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'));
  // Only archive URLs carry a query (the place inside the archive); a "?"
  // is an ordinary character of a local or driver name.
  QString proper = path, query;
  if (scheme.toLower() == QLatin1String("zqa")) {
    const int q = path.indexOf(QLatin1Char('?'));
    if (q >= 0) proper = path.left(q), query = path.mid(q + 1);
  }
  QUrl url;
  url.setScheme(scheme.isEmpty() ? QStringLiteral("file") : scheme.toLower());
  // Passwords never travel inside URLs (they are shown, passed on and
  // stored): credentials in a URL text are dropped, and an archive's
  // password is given to the item alone.
  const int at = host.lastIndexOf(QLatin1Char('@'));
  if (at >= 0) host = host.mid(at + 1);
  if (!host.isEmpty()) url.setHost(host, QUrl::TolerantMode);
  url.setPath(proper, QUrl::DecodedMode);
  if (!query.isEmpty()) url.setQuery(query, QUrl::DecodedMode);
  d->type = scheme.isEmpty() && !IsUNC(path) ? kLocal : static_cast<ItemType>(TypeOf(scheme, proper));
  if (!url.isValid() && d->type != kLocal) d->type = kUnset;
  d->url = url;
  d->dir = dir;
  const auto address = [&](const QString& text) -> IZYNKAddress* {
    IZYNKAddress* a = CreateZynkAddress(text);
    if (a && !a->IsValid()) {
      a->Release();
      return nullptr;
    }
    return a;
  };
  switch (d->type) {
    case kLocal:
      SetPath(proper);
      break;
    case kZynk: {
      IZYNKAddress* a = address(host);
      if (!a) {
        d->path.clear();
        break;
      }
      const int colon = proper.indexOf(QLatin1String(":/"));
      SetPath(colon >= 0 ? proper.mid(proper.indexOf(QLatin1Char('/'), colon)) : proper);
      SetZYNKAddr(a);
      a->Release();
      break;
    }
    case kNetwork:
      SetPath(InternalToNetworkPath(proper));
      break;
    case kArchive:
      if (!host.isEmpty()) {
        IZYNKAddress* a = address(host);
        if (!a) break;
        SetZYNKAddr(a);
        a->Release();
      }
      SetArchivePath(proper);
      SetPath(query);
      break;
    default:
      break;
  }
}

QStringList CFilterDesc::Masks() const {
  static const QRegularExpression separators(QStringLiteral(";|\\||\\s"));
  QStringList out;
  for (const QString& m : m_masks.split(separators, Qt::SkipEmptyParts))
    if (m != QLatin1String(",")) out << QString(m).remove(QLatin1Char(','));
  out.removeAll(QString());
  return out;
}

bool GetDriveNameAndIcon(const QString& path, unsigned typeMask, QString* name, QString* icon) {
  if (icon) *icon = QString();
  if (name) *name = path;
  const unsigned type = GetDriveTypeFlags(path);
  if (!(type & typeMask)) return false;
  QString root = path;
  root.replace(QLatin1Char('/'), QLatin1Char('\\'));
  if (root.endsWith(QLatin1Char('\\'))) root.chop(1);
  const QString shell = GetDriveDisplayName(root + QLatin1Char('\\'), QString());
  if (type == 0 || type == 1) return false;
  struct Kind {
    unsigned type;
    const char* icon;
    const char* name;
  };
  static const Kind kinds[] = {{0x02, "removable_small", "Removable Disk"}, {0x04, "cdrom_small", "CD Drive"},
                               {0x08, "hdd_small", "RAM Drive"},           {0x10, "hdd_small", "Local Disk"},
                               {0x20, "hdd_small", "Remote Disk"}};
  QString kindIcon, kindName;
  for (const Kind& k : kinds)
    if (k.type == type) kindIcon = QString::fromLatin1(k.icon), kindName = QObject::tr(k.name);
  // Without a name of its own the shell answers with the root itself.
  const bool named = !shell.isEmpty() && shell != root + QLatin1Char('\\');
  const QString display = named ? shell : QObject::tr("%1 (%2)").arg(kindName, root);
  if (name) *name = display;
  if (icon) *icon = kindIcon;
  return true;
}

void CBoundedLayoutItem::setGeometry(const QRect& rect) {
  const QSize hint = sizeHint();
  const int w = std::min(std::min(rect.width(), m_max.width()), std::max(m_min.width(), hint.width()));
  const int h = std::min(std::min(rect.height(), m_max.height()), std::max(m_min.height(), hint.height()));
  m_geometry = QRect(rect.left(), rect.top(), w, h);
}
