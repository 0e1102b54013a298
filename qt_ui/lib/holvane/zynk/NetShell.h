#pragma once
// What the network-neighbourhood protocol stands on: the network root
// folder, walking a network path down to a folder, failure texts, file
// times, the protocol's name filter, and the listing entry of a network
// item.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>

#include "platform/win32/NetworkShell.h"
#include "qt_ui/lib/holvane/HolvaneExport.h"

// Item kinds, the low bits of a listing entry's permissions.
enum NetItemKind { kNetDomain = 1, kNetServer = 2, kNetShare = 3, kNetGeneric = 4, kNetUnknown = 5, kNetNetwork = 6,
                   kNetRoot = 7, kNetDirectory = 9 };
inline constexpr int kNetInFileSystem = 0x1000, kNetCanRename = 0x2000, kNetCanDelete = 0x4000;

// One listed item, as the protocol hands it to the browser.
struct HOLVANE_API CNetUrlInfo {
  QString name;
  int permissions = 0;
  // The whole 64-bit size: files over 4 GiB show what they hold.
  quint64 size = 0;
  QDateTime lastModified;
  bool readable = false, writable = false, dir = false, file = false;
};

HOLVANE_API HRESULT GetNetworkFolder(INetShellFolder** out);
HOLVANE_API HWND GetActiveWindowHandle();
HOLVANE_API HRESULT BindToShellSubFolder(INetShellFolder* parent, const QString& name, INetShellFolder** out);
HOLVANE_API QString GetHResultText(HRESULT code);
HOLVANE_API QDateTime FileTimeToDateTime(quint32 low, quint32 high);
HOLVANE_API bool HasCapabilityAttributes(quint32 attributes, quint32 mask);
HOLVANE_API bool HasDisplayAttributes(quint32 attributes, quint32 mask);
HOLVANE_API int GetNetResourceKind(const NetShellItem& item, quint32 attributes);

// Folders the protocol reached by listing, by display name, for pieces of a
// path the shell cannot parse. Each holds one reference.
HOLVANE_API void RememberNetFolder(const QString& name, INetShellFolder* folder);
HOLVANE_API void ForgetNetFolders();
// After a rename or a removal of the item remembered under a name.
HOLVANE_API void MoveNetFolder(const QString& from, const QString& to);
HOLVANE_API void ForgetNetFolder(const QString& name);

class HOLVANE_API CNetNProtocolPrivate {
 public:
  CNetNProtocolPrivate();
  ~CNetNProtocolPrivate();
  CNetNProtocolPrivate(const CNetNProtocolPrivate&) = delete;
  CNetNProtocolPrivate& operator=(const CNetNProtocolPrivate&) = delete;
  INetShellFolder* Root() const { return m_root; }
  // "/*server/share" -> "\\server\share"; true also for an empty path.
  static bool ShellPathToUNC(const QString& path, QString& out);
  HRESULT BindToPath(const QString& path, INetShellFolder** out);
  void SetNameFilter(const QString& filter);
  bool MatchesNameFilter(const QString& name) const;
  int FillUrlInfo(const NetShellItem& item, quint32 attributes, CNetUrlInfo* info) const;
  QList<QRegularExpression> NameFilter() const { return m_filter; }

 private:
  INetShellFolder* m_root = nullptr;
  QList<QRegularExpression> m_filter;
};
