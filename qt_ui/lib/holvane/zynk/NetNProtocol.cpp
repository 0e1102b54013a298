// The network-neighbourhood protocol over the network namespace.
#include "qt_ui/lib/holvane/zynk/NetNProtocol.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <memory>

#include "platform/win32/NetNamespace.h"
#include "platform/win32/Network.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/zynk/NetShell.h"

namespace {

QString TrNetNProtocol(const char* text) { return QCoreApplication::translate("CNetNProtocol", text); }

std::u16string Wide(const QString& s) { return s.toStdU16String(); }
QString Text(const std::u16string& s) { return QString::fromStdU16String(s); }

struct ResourceState {
  QMutex lock;
  QMap<QString, CNetNResource> resources;
  bool guest = false;
};
ResourceState& State() {
  static ResourceState s;
  return s;
}

// The key under which the children of an entry are listed: its internal
// UNC path, else the listed path followed by its name.
QString ResourceKey(const QString& entryName, const QString& listedPath) {
  if (IsUNCItemName(entryName)) return SplitUNCItemName(entryName).value(1) + QLatin1Char('/');
  QString base = listedPath.isEmpty() ? QStringLiteral("/") : listedPath;
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  return base + entryName + QLatin1Char('/');
}

// The decoded path of a location; "/" for the root.
QString ListedPath(const QString& location) {
  QString path = CUrl::Decode(location);
  return path.isEmpty() ? QStringLiteral("/") : path;
}

int KindOf(unsigned displayType) {
  NetShellItem item;
  item.displayType = displayType;
  return GetNetResourceKind(item, 0);
}

CUrlInfo FromNetInfo(const CNetUrlInfo& n, const QString& name) {
  CUrlInfo e;
  e.name = name;
  e.dir = n.dir;
  e.size = n.size;
  e.modified = n.lastModified;
  e.writable = n.writable;
  e.permissions = n.permissions;
  return e;
}

// The parent folder and the name of "parent/name" (a trailing "/" kept off).
void SplitItemPath(const QString& path, QString* parent, QString* name) {
  QString p = path;
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
  *parent = slash < 0 ? QString() : p.left(slash + 1);
  *name = slash < 0 ? p : p.mid(slash + 1);
}

}  // namespace

bool InternalPathToUNC(const QString& path, QString* out) {
  QString unc;
  const bool ok = CNetNProtocolPrivate::ShellPathToUNC(path, unc);
  if (out) *out = unc;
  return ok;
}

QString MakeUNCItemName(const QString& displayName, const QString& uncPath) {
  QString name = displayName + QStringLiteral("|/*") + uncPath.mid(1);
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return name;
}

bool IsUNCItemName(const QString& text) { return text.contains(QLatin1Char('|')) && text.contains(QLatin1String("/*")); }

QStringList SplitUNCItemName(const QString& text) { return text.split(QLatin1Char('|')); }

QString GetNetworkRootName() { return TrNetNProtocol("Network"); }

QString GetShellPathFromUNC(const QString& path) {
  QString unc;
  if (!InternalPathToUNC(path, &unc) && !path.startsWith(QLatin1String("\\\\"))) return QString();
  if (path.startsWith(QLatin1String("\\\\"))) unc = path;
  while (unc.size() > 2 && unc.endsWith(QLatin1Char('\\'))) unc.chop(1);
  std::shared_ptr<INetNamespace> space = GetNetNamespace();
  if (unc.isEmpty() || !space) return QString();
  // The display names of the objects from the root down to it.
  NetNamespaceEntry target;
  if (space->Lookup(Wide(unc), &target) != 0) return QString();
  QStringList names;
  std::u16string folder;
  for (int depth = 0; depth < 64; ++depth) {
    std::vector<NetNamespaceEntry> children;
    if (space->Children(folder, &children) != 0) return QString();
    const NetNamespaceEntry* next = nullptr;
    for (const NetNamespaceEntry& c : children) {
      const QString parsing = Text(c.parsingName).toUpper();
      const QString wanted = unc.toUpper();
      // The object itself, or the one whose UNC path leads to it, or the
      // domain or network holding its computer.
      if (parsing == wanted || (IsUncName(c.parsingName) && wanted.startsWith(parsing + QLatin1Char('\\')))) next = &c;
    }
    if (!next) {
      for (const NetNamespaceEntry& c : children) {
        if (IsUncName(c.parsingName) || !(c.attributes & SFGAO_FOLDER)) continue;
        // A container whose subtree holds the computer.
        std::vector<std::u16string> pending{c.parsingName};
        bool holds = false;
        for (std::size_t i = 0; i < pending.size() && !holds && i < 256; ++i) {
          std::vector<NetNamespaceEntry> kids;
          if (space->Children(pending[i], &kids) != 0) continue;
          for (const NetNamespaceEntry& k : kids) {
            if (IsUncName(k.parsingName)) {
              if (unc.toUpper().startsWith(Text(k.parsingName).toUpper())) holds = true;
            } else if (k.attributes & SFGAO_FOLDER) {
              pending.push_back(k.parsingName);
            }
          }
        }
        if (holds) {
          next = &c;
          break;
        }
      }
    }
    if (!next) return QString();
    names << Text(next->displayName);
    if (Text(next->parsingName).toUpper() == unc.toUpper()) break;
    folder = next->parsingName;
  }
  return GetNetworkRootName() + QLatin1Char('/') + names.join(QLatin1Char('/'));
}

void SetNetGuestLogon(bool allowed) {
  QMutexLocker guard(&State().lock);
  State().guest = allowed;
}

bool NetGuestLogon() {
  QMutexLocker guard(&State().lock);
  return State().guest;
}

QMap<QString, CNetNResource> NetResources() {
  QMutexLocker guard(&State().lock);
  return State().resources;
}

void ForgetNetResources() {
  QMutexLocker guard(&State().lock);
  State().resources.clear();
}

QString GetResourceDisplayName(const CNetNResource& resource) {
  const QString last = resource.remoteName.mid(resource.remoteName.lastIndexOf(QLatin1Char('\\')) + 1);
  return resource.comment.isEmpty() ? last : QStringLiteral("%1(%2)").arg(resource.comment, last);
}

// ---- the protocol ----

unsigned CNetNProtocol::ListEntries(const QString& location, QList<CUrlInfo>* entries) {
  entries->clear();
  SetDetail(QString());
  const QString path = ListedPath(location);
  CNetNProtocolPrivate d;
  if (!d.Root()) return ListResources(path, entries);
  d.SetNameFilter(NameFilter());
  INetShellFolder* folder = nullptr;
  const HRESULT bound = d.BindToPath(path, &folder);
  if (bound < 0 || !folder) {
    if ((bound & 0xFFFF) == 1223 || bound == E_INVALIDARG) return kNetNCancelled;
    SetDetail(GetHResultText(bound < 0 ? bound : E_FAIL));
    return kNetNErrListChildren;
  }
  std::vector<NetShellItem> items;
  const HRESULT listed = folder->EnumObjects(GetActiveWindowHandle(), &items);
  // A failed listing leaves every connection as it was: this protocol made
  // none of them.
  if (listed < 0) {
    folder->Release();
    SetDetail(GetHResultText(listed));
    return kNetNCancelled;
  }
  for (NetShellItem& item : items) {
    quint32 attributes = item.attributes;
    const bool link = attributes & SFGAO_LINK;
    // A link stands for its target, and counts only when that is a network
    // place; a read-only target file makes the link read-only.
    const QString parsing = Text(link ? item.linkTarget : item.parsingName);
    if (link && !IsUNCPath(parsing)) continue;
    if (link) {
      NetNamespaceEntry target;
      const std::shared_ptr<INetNamespace> space = GetNetNamespace();
      if (space && space->Lookup(item.linkTarget, &target) == 0 && target.hasFindData &&
          (target.find.attributes & FILE_ATTRIBUTE_READONLY))
        attributes |= SFGAO_READONLY;
    }
    if (parsing.isEmpty() || item.displayName.empty()) continue;
    CNetUrlInfo info;
    d.FillUrlInfo(item, attributes, &info);
    const QString display = Text(item.displayName);
    const QString name = IsUNCPath(parsing) && parsing.startsWith(QLatin1String("\\\\")) ? MakeUNCItemName(display, parsing) : display;
    if (!(attributes & SFGAO_FILESYSTEM)) {
      INetShellFolder* child = nullptr;
      if (!(attributes & SFGAO_FOLDER) || folder->BindToObject(item, &child) < 0 || !child) continue;
      RememberNetFolder(display, child);
      child->Release();
    } else if (!info.dir && !d.MatchesNameFilter(display)) {
      continue;
    }
    entries->append(FromNetInfo(info, name));
  }
  folder->Release();
  return 0;
}

unsigned CNetNProtocol::ListResources(const QString& path, QList<CUrlInfo>* entries) {
  std::shared_ptr<INetNamespace> space = GetNetNamespace();
  if (!space) {
    SetDetail(GetHResultText(HRESULT_BAD_NET_NAME));
    return kNetNErrListChildren;
  }
  const bool top = path == QLatin1String("/");
  CNetNResource parent;
  bool hasParent = false;
  {
    QMutexLocker guard(&State().lock);
    if (top) State().resources.clear();
    const auto found = State().resources.constFind(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'));
    if (found != State().resources.constEnd()) {
      parent = *found;
      hasParent = true;
    }
  }
  if (!top && !hasParent) {
    // A place below a computer names its resource itself.
    QString unc;
    if (!InternalPathToUNC(path, &unc) || unc.isEmpty()) {
      SetDetail(GetHResultText(NetErrorToHResult(ERROR_BAD_NETPATH)));
      return kNetNErrListChildren;
    }
    while (unc.size() > 2 && unc.endsWith(QLatin1Char('\\'))) unc.chop(1);
    parent.remoteName = parent.parsingName = unc;
    hasParent = true;
  }
  std::vector<NetNamespaceEntry> children;
  const std::u16string folder = hasParent ? Wide(parent.parsingName) : std::u16string();
  DWORD rc = space->Children(folder, &children);
  std::u16string connected;
  if (rc == ERROR_ACCESS_DENIED && hasParent && NetGuestLogon()) {
    // The guest account of the computer, then of our workgroup.
    QString computer = parent.remoteName;
    while (computer.startsWith(QLatin1Char('\\'))) computer.remove(0, 1);
    computer = computer.section(QLatin1Char('\\'), 0, 0);
    NetHostInfo host;
    const bool haveGroup = GetNetHostInfo(&host) == 0 && !host.group.empty();
    QStringList users{computer + QStringLiteral("\\Guest")};
    if (haveGroup) users << QString::fromStdString(host.group) + QStringLiteral("\\Guest");
    for (const QString& user : users) {
      if (space->AddConnection(Wide(parent.remoteName), Wide(user), std::u16string()) != 0) continue;
      connected = Wide(parent.remoteName);
      rc = space->Children(folder, &children);
      break;
    }
  }
  if (!connected.empty()) (void)space->CancelConnection(connected);
  if (rc != 0) {
    // A refusal is said, never shown as an empty network.
    SetDetail(GetHResultText(NetErrorToHResult(rc)));
    return kNetNErrListChildren;
  }
  for (const NetNamespaceEntry& c : children) {
    CNetNResource r;
    r.parsingName = Text(c.parsingName);
    r.remoteName = IsUncName(c.parsingName) ? r.parsingName : Text(c.displayName);
    r.comment = Text(c.comment);
    r.displayType = c.displayType;
    r.container = (c.attributes & SFGAO_FOLDER) && !(c.attributes & SFGAO_FILESYSTEM && c.displayType != RESOURCEDISPLAYTYPE_SHARE);
    r.disk = (c.attributes & SFGAO_FILESYSTEM) || c.displayType == RESOURCEDISPLAYTYPE_SHARE;
    // The networking API lists containers and shares, not what shares hold.
    if (c.displayType != RESOURCEDISPLAYTYPE_SHARE && (c.attributes & SFGAO_FILESYSTEM)) continue;
    r.displayName = GetResourceDisplayName(r);
    const QString name = IsUncName(c.parsingName) ? MakeUNCItemName(r.displayName, r.remoteName) : r.displayName;
    const int kind = KindOf(c.displayType);
    CUrlInfo e;
    e.name = name;
    e.dir = r.container || kind == kNetShare || kind == kNetRoot;
    e.permissions = kind | (r.disk ? kNetInFileSystem : 0);
    e.writable = false;
    {
      QMutexLocker guard(&State().lock);
      const QString key = ResourceKey(name, path);
      if (!State().resources.contains(key)) State().resources.insert(key, r);
    }
    entries->append(e);
  }
  return 0;
}

unsigned CNetNProtocol::FileOperation(int kind, const QString& path, const QString& newName) {
  // kind: 1 rename, 2 remove, 3 make directory.
  SetDetail(QString());
  const unsigned code = kind == 1 ? kNetNErrRename : kind == 2 ? kNetNErrRemove : kNetNErrMkDir;
  const auto fail = [&](HRESULT result) {
    SetDetail(GetHResultText(result < 0 ? result : E_FAIL));
    return code;
  };
  QString parent, name;
  SplitItemPath(CUrl::Decode(path), &parent, &name);
  if (name.isEmpty() || (kind == 1 && newName.isEmpty())) return fail(E_INVALIDARG);
  QString t;
  // On a display path the item cannot be named: the operation fails.
  if (!InternalPathToUNC(parent, &t) || t.isEmpty()) return fail(HRESULT_BAD_NET_NAME);
  if (!t.endsWith(QLatin1Char('\\'))) t += QLatin1Char('\\');
  const QString item = t + name;
  std::shared_ptr<INetNamespace> space = GetNetNamespace();
  if (!space) return fail(HRESULT_BAD_NET_NAME);
  if (kind == 3) {
    const DWORD made = space->MakeDir(Wide(item));
    return made ? fail(NetErrorToHResult(made)) : 0;
  }
  NetNamespaceEntry entry;
  const DWORD need = kind == 1 ? SFGAO_CANRENAME : SFGAO_CANDELETE;
  if (space->Lookup(Wide(item), &entry) != 0 || !(entry.attributes & need)) return fail(E_FAIL);
  const DWORD done = kind == 1 ? space->Rename(Wide(item), Wide(newName)) : space->Remove(Wide(item));
  if (done) return fail(NetErrorToHResult(done));
  if (kind == 1) MoveNetFolder(item, t + newName);
  else ForgetNetFolder(item);
  return 0;
}

unsigned CNetNProtocol::MakeDir(const QString& path) { return FileOperation(3, path, QString()); }
unsigned CNetNProtocol::Remove(const QString& path) { return FileOperation(2, path, QString()); }
unsigned CNetNProtocol::Rename(const QString& path, const QString& newName) { return FileOperation(1, path, newName); }
