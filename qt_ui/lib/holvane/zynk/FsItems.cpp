#include "qt_ui/lib/holvane/zynk/FsItems.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <strings.h>

#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/zynk/ZynFile.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {

// The shared counting of every object here: Release destroys the object
// when the count it found was one.
template <class Interface>
class Counted : public Interface {
 public:
  explicit Counted(int start) : m_refs(start) {}
  void AddRef() override { ++m_refs; }
  bool Release() override {
    if (m_refs-- != 1) return false;
    delete this;
    return true;
  }

 private:
  int m_refs;
};

// A list that owns its items and walks them.
class CItemList final : public Counted<IFsItemList> {
 public:
  CItemList(QList<IFsItem*> items, bool valid) : Counted(1), m_items(std::move(items)), m_valid(valid) {}
  ~CItemList() override { qDeleteAll(m_items); }
  bool IsValid() override { return m_valid; }
  IFsItem* First() override {
    m_at = 0;
    return Current();
  }
  IFsItem* Current() override { return m_at < m_items.size() ? m_items[m_at] : nullptr; }
  IFsItem* Next() override {
    if (m_at < m_items.size()) ++m_at;
    return Current();
  }

 private:
  QList<IFsItem*> m_items;
  bool m_valid;
  qsizetype m_at = 0;
};

// A file over any QIODevice, which it owns.
class CDeviceFile final : public Counted<IFsFile> {
 public:
  CDeviceFile(QIODevice* device, bool zynk) : Counted(0), m_device(device), m_zynk(zynk) {}
  ~CDeviceFile() override { delete m_device; }
  bool Open(QIODevice::OpenMode mode) override { return m_device->open(mode); }
  long ReadBlock(char* data, unsigned long length) override {
    return static_cast<long>(m_device->read(data, static_cast<qint64>(length)));
  }
  long WriteBlock(const char* data, unsigned long length) override {
    return static_cast<long>(m_device->write(data, static_cast<qint64>(length)));
  }
  QString GetErrorString() override {
    if (auto* z = qobject_cast<CZYNFile*>(m_device)) return z->GetErrorString();
    return m_device->errorString();
  }
  bool IsZynk() override { return m_zynk; }
  int GetLastError() override {
    if (auto* z = qobject_cast<CZYNFile*>(m_device)) return static_cast<int>(z->GetLastError());
    return -1;
  }
  void SetControlText(const QString&) override {}

 private:
  QIODevice* m_device;
  bool m_zynk;
};

// ---- local ----

class CLocalItem final : public Counted<IFsItem> {
 public:
  explicit CLocalItem(const QFileInfo& info) : Counted(0), m_info(info) {}
  IFsItem* CreateItem(const QString& path) override {
    return new CLocalItem(QFileInfo(path.isEmpty() ? m_info.filePath() : path));
  }
  QString GetName() override { return m_info.fileName(); }
  QString GetPath() override { return m_info.filePath(); }
  QString GetDirPath() override { return m_info.path(); }
  quint64 GetSize() override { return static_cast<quint64>(m_info.size()); }
  bool Exists() override { return m_info.exists(); }
  bool IsFile() override { return m_info.isFile(); }
  bool IsDir() override { return m_info.isDir(); }
  IFsDir* OpenDir() override;
  IFsFile* OpenFile() override { return new CDeviceFile(new QFile(m_info.filePath()), false); }
  bool IsZynk() override { return false; }
  QString GetAuxText() override { return {}; }
  void SetAuxText(const QString&) override {}

 private:
  QFileInfo m_info;
};

class CLocalDir final : public Counted<IFsDir> {
 public:
  explicit CLocalDir(const QString& path)
      : Counted(0), m_dir(path, QString(), QDir::Name | QDir::IgnoreCase, QDir::Dirs | QDir::Files | QDir::Drives) {}
  IFsItemList* Enumerate() override {
    // Links are not followed: a listing never leads out through one.
    m_dir.setFilter(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System);
    if (!m_dir.exists()) return new CItemList({}, false);
    QList<IFsItem*> items;
    for (const QFileInfo& f : m_dir.entryInfoList()) items.append(new CLocalItem(f));
    return new CItemList(std::move(items), true);
  }
  bool MakeDir(const QString& name) override { return m_dir.exists(name) || m_dir.mkpath(name); }
  bool IsZynk() override { return false; }
  int GetLastError() override { return -1; }

 private:
  QDir m_dir;
};

IFsDir* CLocalItem::OpenDir() { return new CLocalDir(m_info.filePath()); }

// ---- driver ----

// Where the driver reaches a place: the partition or image volume's block
// device, opened once on first need.
struct ZynPlace {
  IZYNKAddress* address = nullptr;  // one reference, or null
  QString imagePath;                // the image file holding the volume, or empty
  QString password;                 // an archive's, until the volume is opened
  std::shared_ptr<ZYNK::CRWBlock> block;
  bool tried = false;

  ZynPlace() = default;
  ZynPlace(IZYNKAddress* a, const QString& image, const QString& archivePassword = QString())
      : address(a), imagePath(image), password(archivePassword) {
    if (address) address->AddRef();
    password.detach();
  }
  ZynPlace(const ZynPlace& other) : ZynPlace(other.address, other.imagePath, other.password) {
    block = other.block;
    tried = other.tried;
  }
  ZynPlace& operator=(const ZynPlace&) = delete;
  ~ZynPlace() {
    if (address) address->Release();
    Wipe();
  }
  // An archive's password is used to open it once, then forgotten.
  void Wipe() {
    if (!password.isEmpty())
      explicit_bzero(static_cast<void*>(password.data()), static_cast<std::size_t>(password.size()) * sizeof(QChar));
    password.clear();
  }
  const std::shared_ptr<ZYNK::CRWBlock>& Block() {
    if (!tried) {
      tried = true;
      // An archive on a partition is opened by the engine in that partition.
      if (!imagePath.isEmpty())
        block = OpenZynVolume(address, imagePath, password, nullptr);
      else
        block = OpenZynPartition(address);
      Wipe();
    }
    return block;
  }
};

// The path inside the volume without one trailing separator.
QString Trimmed(QString path) {
  if (path.size() > 1 && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))) path.chop(1);
  return path.isEmpty() ? QStringLiteral("/") : path;
}

class CZynItem final : public Counted<IFsItem> {
 public:
  CZynItem(const ZynPlace& place, const QString& path) : Counted(0), m_place(place), m_path(Trimmed(path)) {}
  CZynItem(const ZynPlace& place, const CZynEntry& listed)
      : Counted(0), m_place(place), m_path(listed.GetPath()), m_entry(std::make_unique<CZynEntry>(listed)) {}
  IFsItem* CreateItem(const QString& path) override {
    return new CZynItem(m_place, path.isEmpty() ? m_path : path);
  }
  QString GetName() override { return ZynPathName(m_path); }
  QString GetPath() override { return m_path; }
  QString GetDirPath() override { return ZynDirPath(m_path); }
  quint64 GetSize() override { return Entry() && !IsRoot() ? m_entry->GetSize() : 0; }
  // The driver keeps no record of a volume's root: a reachable volume has
  // one, and it is a folder.
  bool Exists() override { return Entry() && (IsRoot() || m_entry->Exists()); }
  bool IsFile() override { return Entry() && !IsRoot() && m_entry->IsFile(); }
  bool IsDir() override { return Entry() && (IsRoot() || m_entry->IsDir()); }
  IFsDir* OpenDir() override;
  IFsFile* OpenFile() override { return new CDeviceFile(new CZYNFile(m_place.Block(), m_path), true); }
  bool IsZynk() override { return true; }
  QString GetAuxText() override { return m_aux; }
  void SetAuxText(const QString& text) override { m_aux = text; }

 private:
  // The entry, read once on first need; null when the volume cannot be
  // reached.
  CZynEntry* Entry() {
    if (!m_entry && m_place.Block()) m_entry = std::make_unique<CZynEntry>(m_place.Block(), m_path);
    return m_entry.get();
  }
  bool IsRoot() const { return m_path == QLatin1String("/"); }
  ZynPlace m_place;
  QString m_path;
  std::unique_ptr<CZynEntry> m_entry;
  QString m_aux;
};

class CZynDirectory final : public Counted<IFsDir> {
 public:
  CZynDirectory(const ZynPlace& place, const QString& path) : Counted(0), m_place(place), m_path(path) {}
  IFsItemList* Enumerate() override {
    CZynDir* dir = Dir();
    QList<CZynEntry> entries;
    if (!dir || !dir->Enumerate(&entries)) return new CItemList({}, false);
    QList<IFsItem*> items;
    for (const CZynEntry& e : entries) items.append(new CZynItem(m_place, e));
    return new CItemList(std::move(items), true);
  }
  bool MakeDir(const QString& name) override {
    CZynDir* dir = Dir();
    return dir && dir->MakeDir(name);
  }
  bool IsZynk() override { return true; }
  int GetLastError() override { return m_dir ? static_cast<int>(m_dir->GetLastError()) : 0; }

 private:
  CZynDir* Dir() {
    if (!m_dir && m_place.Block()) m_dir = std::make_unique<CZynDir>(m_place.Block(), m_path);
    return m_dir.get();
  }
  ZynPlace m_place;
  QString m_path;
  std::unique_ptr<CZynDir> m_dir;
};

IFsDir* CZynItem::OpenDir() { return new CZynDirectory(m_place, m_path); }

QMutex g_providerLock;
ZynPartitionProvider g_provider;

}  // namespace

IFsItem* CreateLocalFsItem(const QString& path) { return new CLocalItem(QFileInfo(path)); }

IFsItem* CreateFsItem(const CFSItem& place) {
  if (!place.isValid() || place.GetItemType() == CFSItem::kUnset) return nullptr;
  switch (place.GetItemType()) {
    case CFSItem::kZynk:
    case CFSItem::kVorlane:
      return new CZynItem(ZynPlace(place.GetZYNKAddr(), QString()), place.GetPath());
    case CFSItem::kArchive:
      return new CZynItem(ZynPlace(place.GetZYNKAddr(), place.GetArchivePath(), place.GetPassword()), place.GetPath());
    default:
      return CreateLocalFsItem(place.GetPath());
  }
}

void SetZynPartitionProvider(ZynPartitionProvider provider) {
  QMutexLocker lock(&g_providerLock);
  g_provider = std::move(provider);
}

bool HasZynPartitionProvider() {
  QMutexLocker lock(&g_providerLock);
  return static_cast<bool>(g_provider);
}

std::shared_ptr<ZYNK::CRWBlock> OpenZynPartition(IZYNKAddress* address) {
  if (!address || !address->IsValid()) return nullptr;
  ZynPartitionProvider provider;
  {
    QMutexLocker lock(&g_providerLock);
    provider = g_provider;
  }
  return provider ? provider(address) : nullptr;
}
