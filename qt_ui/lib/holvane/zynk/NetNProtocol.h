#pragma once
// The listing protocol of the scheme "netn": the network neighbourhood's
// networks, domains, computers, shares and the folders inside shares, as
// the shell's folders show them, or, where the network has no shell view,
// as the networking API's resources; folders made, removed and renamed
// below shares; and the forms its paths and entry names take.
#include <QMap>
#include <QString>
#include <QStringList>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"

// Error codes of the protocol's operations.
enum NetNError { kNetNCancelled = 1, kNetNErrListChildren = 7, kNetNErrMkDir = 8, kNetNErrRemove = 9, kNetNErrRename = 10 };

// "/*/HOST/data/dir" -> "\\HOST\data\dir"; the empty path gives true with
// an empty text; a display path gives false and itself.
HOLVANE_API bool InternalPathToUNC(const QString& path, QString* out);
// The display name, "|", "/*" and the UNC path without its first
// character, every backslash of the whole made a slash: "data|/*/HOST/data".
HOLVANE_API QString MakeUNCItemName(const QString& displayName, const QString& uncPath);
HOLVANE_API bool IsUNCItemName(const QString& text);
HOLVANE_API QStringList SplitUNCItemName(const QString& text);
HOLVANE_API QString GetNetworkRootName();
// The display path ("Network/WORKGROUP/HOST/share") of a UNC or internal
// path, or a null text when the network does not know it.
HOLVANE_API QString GetShellPathFromUNC(const QString& path);

// The built-in guest account (empty password) is tried on a computer that
// refuses a listing only when this is switched on; off by default. The
// connection it makes is dropped once the listing has been read.
HOLVANE_API void SetNetGuestLogon(bool allowed);
HOLVANE_API bool NetGuestLogon();

// One remembered resource of a listing in resource mode.
struct HOLVANE_API CNetNResource {
  QString remoteName, comment, parsingName, displayName;
  unsigned displayType = 0;
  bool container = false, disk = false;
};
// The resources remembered by the path at which their children are listed.
HOLVANE_API QMap<QString, CNetNResource> NetResources();
HOLVANE_API void ForgetNetResources();
// "comment(name)", or the last part of the remote name alone.
HOLVANE_API QString GetResourceDisplayName(const CNetNResource& resource);

class HOLVANE_API CNetNProtocol : public CEntryUrlProtocol {
  Q_OBJECT
 public:
  using CEntryUrlProtocol::CEntryUrlProtocol;
  unsigned ListEntries(const QString& path, QList<CUrlInfo>* entries) override;
  unsigned MakeDir(const QString& path) override;
  unsigned Remove(const QString& path) override;
  unsigned Rename(const QString& path, const QString& newName) override;

 private:
  unsigned ListResources(const QString& path, QList<CUrlInfo>* entries);
  unsigned FileOperation(int kind, const QString& path, const QString& newName);
};
