#pragma once
// The rows of the file browser's tree. Each row stands for one place reached
// through a URL and lists its children lazily through its own location
// operator when it is opened; the kinds (drives, partitions, archives,
// recorders, network objects) give the names, icons, texts, rights and child
// URLs.
#include <QList>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidgetItem>
#include <memory>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"

class CFileBrowserTreeView;
namespace ZYNK {
class CRWBlock;
}
class CUrlOperator;

// One root of a kind.
struct HOLVANE_API ROOT_URL_ENTRY {
  QString url;
  QString name;
  // A second text; for recorders the disc types they write.
  QString secondName;
  // Item type 0-4 (CFSItem::ItemType); 5 opens an image file as an archive.
  int type = 0;
  int burnerId = 0;
  // The owner's tag, -1 when not set.
  int reserved = -1;
  // The file-system kind of a partition or vorlane root.
  int kindNumber = 0;
  QPixmap icon;
};

class HOLVANE_API CBrowserItem : public QTreeWidgetItem {
 public:
  static constexpr int kRtti = 65538;
  enum ITEM_FLAGS : unsigned {
    eCanDelete = 0x1, eCanRename = 0x2, eCanCreateDir = 0x4, eExpandable = 0x10, eBrowsable = 0x20,
    eDirectory = 0x10000, eFSLocation = 0x20000, eRootItem = 0x40000
  };

  explicit CBrowserItem(QTreeWidget* view, QTreeWidgetItem* after = nullptr);
  CBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after);
  ~CBrowserItem() override;

  // Null for a type outside 0-5 or when no operator can be made; no row is
  // left then.
  static CBrowserItem* CreateTopLevelItem(QTreeWidget* view, QTreeWidgetItem* after, const ROOT_URL_ENTRY& entry);
  // The row when it is a browser item, else null.
  static CBrowserItem* GetItem(QTreeWidgetItem* row);
  static const CBrowserItem* GetItem(const QTreeWidgetItem* row);

  virtual CFSItem GetFSItem() const;
  virtual bool MatchesName(const QString& name) const;
  // entry null: a root.
  virtual void SetFlagsFromInfo(const CUrlInfo* entry) = 0;
  virtual CBrowserItem* CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) = 0;
  virtual QString GetName() const = 0;
  virtual void SetName(const QString& name) = 0;
  virtual QPixmap GetIcon() const = 0;
  virtual void UpdateTexts(const CUrlInfo* entry);
  // This item's URL text made from its parent's.
  virtual QString MakeChildURL(const QString& parentUrl) const = 0;

  // Null unless the item is browsable and can have a URL.
  CUrlOperator* GetOperator();
  // Empty when the item has no URL.
  QString GetURL() const;
  QString GetFileName() const;

  void ReadChildren();
  bool IsListing() const { return m_listing; }
  // Makes "New Folder %1" with the first free number inside this folder (or
  // its parent folder for a file); the new row is selected and in rename
  // mode. False when nothing was made.
  bool CreateNewDir();
  bool RemoveFromParent();
  bool RenameTo(const QString& newName);
  // This item's operator and those of every row below it are made again
  // from the parents' URLs on next use.
  void DropURLOperators();

  int GetType() const { return m_type; }
  void SetType(int type) { m_type = type; }
  int RootTag() const { return m_rootTag; }
  QString GetPassword() const { return m_password; }
  // The password stays with the item: it never travels inside a URL, and
  // its characters are wiped when it is replaced or the row goes.
  void SetPassword(const QString& password);
  QPixmap RootIcon() const { return m_icon; }
  void SetRootIcon(const QPixmap& icon) { m_icon = icon; }
  unsigned Flags() const { return m_flags; }
  // True when every bit of the mask (low bits 0-11, high bits 16-31) is set.
  bool TestLow(unsigned mask) const { return (m_flags & mask & 0xFFF) == (mask & 0xFFF); }
  bool TestHigh(unsigned mask) const { return (m_flags & mask & 0xFFFF0000u) == (mask & 0xFFFF0000u); }
  void SetFlags(unsigned bits) { m_flags |= bits; }
  // Flags, expander, rename right, texts and icon from an entry.
  void UpdateFromInfo(const CUrlInfo* entry);
  CFileBrowserTreeView* View() const;

 protected:
  // Around each operation of the row's operator.
  virtual void OperationStarted() {}
  virtual void OperationFinished() {}
  // The date column of the view's mode.
  int DateColumn() const;
  // The name, and from an entry a file's size and the date of anything
  // but a root.
  void UpdateColumnTexts(const CUrlInfo* entry);
  int m_type = -1;

 private:
  bool MakeOperator(const QString& url);
  void HandleStart();
  void HandleNewChildren(const QList<CUrlInfo>& entries);
  void HandleFinished(int state, const QString& detail);
  void DropOwnOperators();
  void WipePassword();
  bool Accepts(const CUrlInfo& entry) const;

  std::unique_ptr<CUrlOperator> m_operator;
  unsigned m_flags = 0;
  QList<CUrlInfo> m_pending;
  bool m_listing = false;
  int m_rootTag = -1;
  QPixmap m_icon;
  QString m_password;
};

// Drives, partitions and archive contents: a name, the folder and file
// icons, the size and date columns and child URLs by path.
class HOLVANE_API CFileSystemBrowserItem : public CBrowserItem {
 public:
  using CBrowserItem::CBrowserItem;
  void SetFlagsFromInfo(const CUrlInfo* entry) override;
  QString GetName() const override { return m_name; }
  void SetName(const QString& name) override { m_name = name; }
  QPixmap GetIcon() const override;
  void UpdateTexts(const CUrlInfo* entry) override;
  QString MakeChildURL(const QString& parentUrl) const override;

 protected:
  QString m_name;
};

class HOLVANE_API CDriveBrowserItem : public CFileSystemBrowserItem {
 public:
  CDriveBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name);
  CDriveBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const QString& name);
  CBrowserItem* CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) override;
  QPixmap GetIcon() const override;
};

class HOLVANE_API CPartitionBrowserItem : public CFileSystemBrowserItem {
 public:
  CPartitionBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name, int fsKind);
  CPartitionBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const QString& name);
  CBrowserItem* CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) override;
  QPixmap GetIcon() const override;
  int FsKind() const { return m_fsKind; }

 private:
  int m_fsKind = 0;
};

// Folders and files inside an archive or an image file: "zqa" URLs whose
// query is the place inside; nothing is written there.
class HOLVANE_API CArchiveBrowserItem : public CFileSystemBrowserItem {
 public:
  CArchiveBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name);
  CArchiveBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const QString& name);
  void SetFlagsFromInfo(const CUrlInfo* entry) override;
  CBrowserItem* CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) override;
  QString MakeChildURL(const QString& parentUrl) const override;
  CFSItem GetFSItem() const override;
  // The root row of an opened archive holds its volume open, so that its
  // rows list without the password again.
  void KeepVolume(std::shared_ptr<ZYNK::CRWBlock> volume) { m_volume = std::move(volume); }

 private:
  std::shared_ptr<ZYNK::CRWBlock> m_volume;
};

class HOLVANE_API CRecorderBrowserItem : public CBrowserItem {
 public:
  CRecorderBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const ROOT_URL_ENTRY& entry);
  void SetFlagsFromInfo(const CUrlInfo*) override { SetFlags(eRootItem); }
  CBrowserItem* CreateChild(QTreeWidgetItem*, const CUrlInfo&) override { return nullptr; }
  QString GetName() const override { return m_name; }
  void SetName(const QString&) override {}
  QPixmap GetIcon() const override;
  void UpdateTexts(const CUrlInfo* entry) override;
  QString MakeChildURL(const QString&) const override { return QString(); }
  CFSItem GetFSItem() const override;

 private:
  QString m_name, m_description;
  int m_recorderId = 0;
};

// An object of the network neighbourhood: its kind and rights come from
// the network protocol's entry; below a computer its path is the internal
// UNC path the entry's name carries after "|".
class HOLVANE_API CNetworkBrowserItem : public CBrowserItem {
 public:
  CNetworkBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name);
  CNetworkBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const CUrlInfo& entry);
  void SetFlagsFromInfo(const CUrlInfo* entry) override;
  CBrowserItem* CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) override;
  QString GetName() const override { return m_name; }
  void SetName(const QString& name) override;
  QPixmap GetIcon() const override;
  QString MakeChildURL(const QString& parentUrl) const override;
  bool MatchesName(const QString& name) const override;
  CFSItem GetFSItem() const override;
  void UpdateTexts(const CUrlInfo* entry) override;
  QString GetNetworkPath() const { return m_networkPath; }
  int NetworkType() const { return m_networkType; }
  // A network provider's row refreshes the browser control every minute,
  // when the control can; null otherwise.
  QTimer* RefreshTimer() const { return m_refresh.get(); }
  static constexpr int kRefreshMs = 60000;

 protected:
  void OperationStarted() override;
  void OperationFinished() override;

 private:
  QString m_name, m_networkPath;
  int m_networkType = 0;
  std::unique_ptr<QTimer> m_refresh;
};

// The name and pictures of a root kind 0-4.
HOLVANE_API void GetRootKindInfo(int type, QString* name, QPixmap* categoryIcon, QPixmap* entryIcon);

// Whether the file at the URL opens as an archive whose root lists: 0,
// 0x1000106 (not an archive, or it cannot be opened) or 0x1000107 (its
// password is missing or wrong). A URL with a query (a place inside an
// archive already) gives 0x1000106. On success keep, when given, holds the
// volume open.
HOLVANE_API unsigned ProbeArchive(const QString& url, const QString& password = QString(),
                                  std::shared_ptr<ZYNK::CRWBlock>* keep = nullptr);
