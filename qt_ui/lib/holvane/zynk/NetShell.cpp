// The network shell helpers.
#include "qt_ui/lib/holvane/zynk/NetShell.h"

#include <QApplication>
#include <QStringList>
#include <QWidget>

#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"

namespace {

QMap<QString, INetShellFolder*>& Remembered() {
  static QMap<QString, INetShellFolder*> folders;
  return folders;
}

}  // namespace

HRESULT GetNetworkFolder(INetShellFolder** out) { return GetNetworkRootFolder(out); }

HWND GetActiveWindowHandle() {
  QWidget* w = QApplication::activeWindow();
  return w ? reinterpret_cast<HWND>(w->winId()) : nullptr;
}

HRESULT BindToShellSubFolder(INetShellFolder* parent, const QString& name, INetShellFolder** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!parent) return E_FAIL;
  std::unique_ptr<NetShellItem> item;
  const HRESULT parsed = parent->ParseDisplayName(GetActiveWindowHandle(), reinterpret_cast<const char16_t*>(name.utf16()), &item);
  if (parsed < 0) return parsed;
  return parent->BindToObject(*item, out);
}

QString GetHResultText(HRESULT code) { return code < 0 ? QString::fromStdString(NetShellErrorText(code)) : QString(); }

QDateTime FileTimeToDateTime(quint32 low, quint32 high) {
  const quint64 ticks = (static_cast<quint64>(high) << 32) | low;
  const quint64 seconds = ticks / 10000000u;
  // Seconds since 1970, modulo 2^32 as the 32-bit time the Part keeps.
  const auto unix = static_cast<quint32>(seconds - 11644473600ull);
  return QDateTime::fromSecsSinceEpoch(unix, Qt::LocalTime);
}

bool HasCapabilityAttributes(quint32 attributes, quint32 mask) { return (attributes & mask & 0x177) == mask; }
bool HasDisplayAttributes(quint32 attributes, quint32 mask) { return (attributes & mask & 0xFC000) == mask; }

int GetNetResourceKind(const NetShellItem& item, quint32 attributes) {
  if (HasDisplayAttributes(attributes, SFGAO_LINK)) return kNetShare;
  switch (item.displayType) {
    case RESOURCEDISPLAYTYPE_GENERIC: return kNetGeneric;
    case RESOURCEDISPLAYTYPE_DOMAIN: return kNetDomain;
    case RESOURCEDISPLAYTYPE_SERVER: return kNetServer;
    case RESOURCEDISPLAYTYPE_SHARE: return kNetShare;
    case RESOURCEDISPLAYTYPE_NETWORK: return kNetNetwork;
    case RESOURCEDISPLAYTYPE_ROOT: return kNetRoot;
    case RESOURCEDISPLAYTYPE_DIRECTORY: return kNetDirectory;
    default: return kNetUnknown;
  }
}

void RememberNetFolder(const QString& name, INetShellFolder* folder) {
  if (!folder) return;
  folder->AddRef();
  if (INetShellFolder* old = Remembered().value(name)) old->Release();
  Remembered().insert(name, folder);
}

void MoveNetFolder(const QString& from, const QString& to) {
  INetShellFolder* folder = Remembered().take(from);
  if (!folder) return;
  if (INetShellFolder* old = Remembered().value(to)) old->Release();
  Remembered().insert(to, folder);
}

void ForgetNetFolder(const QString& name) {
  if (INetShellFolder* folder = Remembered().take(name)) folder->Release();
}

void ForgetNetFolders() {
  for (INetShellFolder* f : Remembered()) f->Release();
  Remembered().clear();
}

CNetNProtocolPrivate::CNetNProtocolPrivate() { GetNetworkFolder(&m_root); }

CNetNProtocolPrivate::~CNetNProtocolPrivate() {
  if (m_root) m_root->Release();
}

bool CNetNProtocolPrivate::ShellPathToUNC(const QString& path, QString& out) {
  out = path;
  if (path.isEmpty()) return true;
  if (!path.startsWith(QLatin1String("/*"))) return false;
  QString rest = path.mid(2);
  rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
  if (rest.startsWith(QLatin1String("\\\\"))) out = rest;
  else if (rest.startsWith(QLatin1Char('\\'))) out = QLatin1Char('\\') + rest;
  else out = QStringLiteral("\\\\") + rest;
  return true;
}

HRESULT CNetNProtocolPrivate::BindToPath(const QString& path, INetShellFolder** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  QString unc;
  if (ShellPathToUNC(path, unc)) {
    if (unc.isEmpty()) {
      if (!m_root) return E_FAIL;
      m_root->AddRef();
      *out = m_root;
      return S_OK;
    }
    return BindToShellSubFolder(m_root, unc, out);
  }
  if (!m_root) return E_FAIL;
  INetShellFolder* current = m_root;
  current->AddRef();
  HRESULT result = S_OK;
  for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    INetShellFolder* next = nullptr;
    if (BindToShellSubFolder(current, piece, &next) < 0) {
      next = Remembered().value(piece);
      if (!next) {
        result = E_FAIL;
        current->Release();
        current = nullptr;
        break;
      }
      next->AddRef();
    }
    current->Release();
    current = next;
  }
  if (result >= 0 && current) {
    *out = current;
    return S_OK;
  }
  return result;
}

void CNetNProtocolPrivate::SetNameFilter(const QString& filter) { m_filter = NameFilterPatterns(filter); }

bool CNetNProtocolPrivate::MatchesNameFilter(const QString& name) const { return MatchesNamePatterns(m_filter, name); }

int CNetNProtocolPrivate::FillUrlInfo(const NetShellItem& item, quint32 attributes, CNetUrlInfo* info) const {
  if (!info) return 0;
  const int kind = GetNetResourceKind(item, attributes);
  int extra = (attributes & SFGAO_FILESYSTEM) ? kNetInFileSystem : 0;
  const bool link = HasDisplayAttributes(attributes, SFGAO_LINK);
  if (!link) {
    if (HasCapabilityAttributes(attributes, SFGAO_CANDELETE)) extra |= kNetCanDelete;
    if (HasCapabilityAttributes(attributes, SFGAO_CANRENAME)) extra |= kNetCanRename;
  }
  info->name = QString::fromStdU16String(item.displayName);
  if ((attributes & SFGAO_FILESYSTEM) && kind != kNetShare && item.hasFindData) {
    info->lastModified = FileTimeToDateTime(item.find.lastWriteLow, item.find.lastWriteHigh);
    info->size = (static_cast<quint64>(item.find.sizeHigh) << 32) | item.find.sizeLow;
    info->writable = !(item.find.attributes & FILE_ATTRIBUTE_READONLY);
  } else {
    info->writable = !(attributes & SFGAO_READONLY);
  }
  info->readable = true;
  info->dir = attributes & SFGAO_FOLDER;
  info->file = !info->dir;
  info->permissions = kind | extra;
  return 0;
}
