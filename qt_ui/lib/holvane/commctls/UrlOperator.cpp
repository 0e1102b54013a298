#include "qt_ui/lib/holvane/commctls/UrlOperator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>
#include <memory>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynDriver.h"
#include "qt_ui/lib/holvane/zynk/ZynFile.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {

QString TrUrlOperator(const char* text) { return QCoreApplication::translate("CUrlOperator", text); }

// The library's text for a result code, or the code itself.
QString CodeText(unsigned code) {
  QString text;
  if (GetErrorDescription(code, nullptr, text) && !text.isEmpty()) return text;
  return TrUrlOperator("Error 0x%1").arg(code, 8, 16, QLatin1Char('0'));
}

// Local folders.
class CLocalProtocol : public CEntryUrlProtocol {
 public:
  using CEntryUrlProtocol::CEntryUrlProtocol;
  unsigned ListEntries(const QString& path, QList<CUrlInfo>* entries) override {
    entries->clear();
    QDir dir(path);
    if (!dir.exists()) return holvaneerr::kObjectNotFound;
    for (const QFileInfo& f : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
      entries->append(CUrlInfo{f.fileName(), f.isDir() && !f.isSymLink(), static_cast<quint64>(f.size()), f.lastModified(),
                               f.isWritable()});
    KeepFilteredFiles(entries);
    return 0;
  }
  unsigned Remove(const QString& path) override {
    const QFileInfo f(path);
    if (!f.exists() && !f.isSymLink()) return holvaneerr::kObjectNotFound;
    // A link goes, never what it points at.
    const bool ok = f.isDir() && !f.isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
    return ok ? 0 : holvaneerr::kUnexpected;
  }
  unsigned Rename(const QString& path, const QString& newName) override {
    const QFileInfo f(path);
    if (!f.exists() && !f.isSymLink()) return holvaneerr::kObjectNotFound;
    const QString target = f.dir().filePath(newName);
    // An existing name is never overwritten.
    if (QFileInfo::exists(target)) return holvaneerr::kUnexpected;
    return QDir().rename(path, target) ? 0 : holvaneerr::kUnexpected;
  }
  unsigned MakeDir(const QString& path) override {
    return QDir().mkdir(path) || QFileInfo(path).isDir() ? 0 : holvaneerr::kObjectNotFound;
  }
};

// A folder of a volume the driver reads; the volume cannot be opened
// without a block device or a listing.
unsigned ListDriverFolder(const std::shared_ptr<ZYNK::CRWBlock>& block, const QString& place,
                          QList<CUrlInfo>* entries) {
  if (!block) return holvaneerr::kVolumeCannotBeOpened;
  CZynDir dir(block, place);
  QList<CZynEntry> listed;
  if (!dir.Enumerate(&listed)) return holvaneerr::kVolumeCannotBeOpened;
  for (const CZynEntry& e : listed) entries->append(CUrlInfo{e.GetName(), e.IsDir(), e.GetSize()});
  return 0;
}

// The file system inside an image file: "image?place".
class CImageProtocol : public CEntryUrlProtocol {
 public:
  using CEntryUrlProtocol::CEntryUrlProtocol;
  unsigned ListEntries(const QString& path, QList<CUrlInfo>* entries) override {
    entries->clear();
    QString image, place;
    Split(path, &image, &place);
    // An archive that needs its password is open already when its rows are
    // listed (the row that opened it keeps it open); else it says so.
    unsigned rc = 0;
    std::shared_ptr<ZYNK::CRWBlock> volume = OpenZynVolumeAt(image, QString(), &rc);
    rc = volume ? ListDriverFolder(volume, place, entries) : rc;
    KeepFilteredFiles(entries);
    return rc;
  }
  // The image is opened read-only: nothing is written into it from here.
  unsigned MakeDir(const QString&) override { return holvaneerr::kNotSupported; }
  unsigned Remove(const QString&) override { return holvaneerr::kNotSupported; }
  unsigned Rename(const QString&, const QString&) override { return holvaneerr::kNotSupported; }

 private:
  static void Split(const QString& path, QString* image, QString* place) {
    const qsizetype q = path.indexOf(QLatin1Char('?'));
    *image = q < 0 ? path : path.left(q);
    *place = q < 0 ? QStringLiteral("/") : path.mid(q + 1);
    if (place->isEmpty()) *place = QStringLiteral("/");
  }
};

// The file system of a partition: "address/place", the partition's block
// device from the program's provider.
class CPartitionProtocol : public CEntryUrlProtocol {
 public:
  using CEntryUrlProtocol::CEntryUrlProtocol;
  unsigned ListEntries(const QString& path, QList<CUrlInfo>* entries) override {
    entries->clear();
    // A program that knows no partitions cannot list them.
    if (!HasZynPartitionProvider()) return holvaneerr::kNotSupported;
    QString place;
    std::shared_ptr<ZYNK::CRWBlock> block = Volume(path, &place);
    const unsigned rc = ListDriverFolder(block, place, entries);
    // A partition's folders take new folders, as far as the engine lets.
    for (CUrlInfo& e : *entries) e.writable = e.dir;
    KeepFilteredFiles(entries);
    return rc;
  }
  // Through the engine's instance of the volume, which refuses it while the
  // engine holds the partition: its reason is the answer.
  unsigned MakeDir(const QString& path) override {
    if (!HasZynPartitionProvider()) return holvaneerr::kNotSupported;
    QString place;
    std::shared_ptr<ZYNK::CRWBlock> block = Volume(path, &place);
    if (!block) return holvaneerr::kVolumeCannotBeOpened;
    CZynDir root(block, QStringLiteral("/"));
    if (root.MakeDir(place)) return 0;
    return root.GetLastError() ? root.GetLastError() : holvaneerr::kUnexpected;
  }
  // A new name in the same folder; an existing name is never overwritten.
  unsigned Rename(const QString& path, const QString& newName) override {
    if (!HasZynPartitionProvider()) return holvaneerr::kNotSupported;
    QString place;
    std::shared_ptr<ZYNK::CRWBlock> block = Volume(path, &place);
    if (!block) return holvaneerr::kVolumeCannotBeOpened;
    const QString target = ZynDirPath(place) + (ZynDirPath(place).endsWith(QLatin1Char('/')) ? "" : "/") + newName;
    if (CZynEntry(block, target).Exists()) return holvaneerr::kUnexpected;
    const ZynDriverOps& driver = ZynDriverOf(block.get());
    return driver.rename(block.get(), kZynPathUtf16, Utf16Path(place).c_str(), Utf16Path(target).c_str());
  }
  // Through the engine's instance of the volume as new folders go in; a
  // driver that removes nothing, or the engine holding the partition, says
  // why in its answer.
  unsigned Remove(const QString& path) override {
    if (!HasZynPartitionProvider()) return holvaneerr::kNotSupported;
    QString place;
    std::shared_ptr<ZYNK::CRWBlock> block = Volume(path, &place);
    if (!block) return holvaneerr::kVolumeCannotBeOpened;
    return RemoveZynPath(block, place);
  }

 private:
  // The volume of "address/place" and the place in it.
  static std::shared_ptr<ZYNK::CRWBlock> Volume(const QString& path, QString* place) {
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    *place = slash < 0 ? QStringLiteral("/") : path.mid(slash);
    IZYNKAddress* address = CreateZynkAddress(slash < 0 ? path : path.left(slash));
    if (!address) return nullptr;
    std::shared_ptr<ZYNK::CRWBlock> block = OpenZynPartition(address);
    address->Release();
    return block;
  }
};

CUrlProtocol* MakeLocal(QObject* parent) { return new CLocalProtocol(parent); }
CUrlProtocol* MakePartition(QObject* parent) { return new CPartitionProtocol(parent); }
CUrlProtocol* MakeImage(QObject* parent) { return new CImageProtocol(parent); }

const bool g_registered = [] {
  RegisterUrlProtocol(QStringLiteral("file"), &MakeLocal);
  RegisterUrlProtocol(QStringLiteral("zqa"), &MakeImage);
  RegisterUrlProtocol(QStringLiteral("zyn"), &MakePartition);
  return true;
}();

}  // namespace

// ---- CUrl ----

bool CUrl::parse(const QString& url) {
  const qsizetype at = url.indexOf(QLatin1String("://"));
  if (at <= 0) {
    // A plain path is a local one.
    m_scheme = url.isEmpty() ? QString() : QStringLiteral("file");
    m_location = url;
    return !url.isEmpty();
  }
  m_scheme = url.left(at).toLower();
  m_location = url.mid(at + 3);
  return true;
}

void CUrl::setFileName(const QString& name) {
  const qsizetype slash = m_location.lastIndexOf(QLatin1Char('/'));
  m_location = (slash < 0 ? QString() : m_location.left(slash + 1)) + name;
}

QString CUrl::Decode(const QString& text) { return QUrl::fromPercentEncoding(text.toUtf8()); }

// ---- CUrlOperator ----

CUrlOperator::CUrlOperator(const QString& url, QObject* parent) : QObject(parent) {
  setObjectName(QStringLiteral("CUrlOperator"));
  m_url.parse(url);
  connect(this, &CUrlOperator::finished, this, &CUrlOperator::OnFinished);
}

CUrlOperator::CUrlOperator(const CUrlOperator& base, const QString& relative, bool checkSlash, QObject* parent)
    : CUrlOperator(base.m_url.toString(), parent) {
  m_nameFilter = base.m_nameFilter;
  QString text = base.m_url.toString();
  if (checkSlash && !text.endsWith(QLatin1Char('/')) && !relative.startsWith(QLatin1Char('/'))) text += QLatin1Char('/');
  m_url.parse(text + relative);
}

void CUrlOperator::CopyFrom(const CUrlOperator& other, bool withState) {
  m_url = other.m_url;
  m_nameFilter = other.m_nameFilter;
  m_children = other.m_children;
  m_waiting = withState && other.m_waiting;
  m_succeeded = withState && other.m_succeeded;
  m_error = withState ? other.m_error : QString();
}

void CUrlOperator::listChildren() {
  const quint64 ticket = ++m_ticket;
  m_children.clear();
  // Delivered from the event loop, as a network operation would be.
  QMetaObject::invokeMethod(this, [this, ticket] { RunListing(ticket); }, Qt::QueuedConnection);
}

void CUrlOperator::RunListing(quint64 ticket) {
  if (ticket != m_ticket) return;  // given up by a timed-out wait
  emit start();
  std::unique_ptr<CUrlProtocol> protocol(CreateUrlProtocol(m_url.scheme(), nullptr));
  if (!protocol) {
    m_code = holvaneerr::kNotSupported;
    emit finished(StFailed, TrUrlOperator("The location <b>%1</b> cannot be browsed.").arg(m_url.toString().toHtmlEscaped()));
    return;
  }
  QList<CUrlInfo> entries;
  protocol->SetNameFilter(m_nameFilter);
  const unsigned rc = protocol->ListEntries(m_url.location(), &entries);
  if (ticket != m_ticket) return;
  m_code = rc;
  if (rc != 0) {
    emit finished(StFailed, protocol->Detail().isEmpty() ? CodeText(rc) : protocol->Detail());
    return;
  }
  m_children = entries;
  if (!entries.isEmpty()) emit newChildren(entries);
  emit finished(StDone, QString());
}

void CUrlOperator::OnFinished(int state, const QString& detail) {
  m_waiting = false;
  m_succeeded = state != StFailed;
  if (!m_succeeded) m_error = detail;
}

bool CUrlOperator::SyncListChildren(int timeoutMs) {
  m_waiting = true;
  m_error.clear();
  listChildren();
  return WaitForOperation(timeoutMs);
}

bool CUrlOperator::WaitForOperation(int timeoutMs) {
  CWaitCursor wait{QCursor(Qt::WaitCursor)};
  QElapsedTimer clock;
  clock.start();
  while (m_waiting) {
    if (clock.elapsed() >= timeoutMs) {
      // A protocol that never finishes does not hold the caller: the
      // operation is given up and its late answer ignored.
      ++m_ticket;
      m_waiting = false;
      m_succeeded = false;
      m_error = TrUrlOperator("The location did not answer in time.");
      break;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return m_succeeded;
}

bool CUrlOperator::CheckChildExistance(const QString& name, QString* error) {
  if (error) *error = QString();
  if (SyncListChildren()) {
    QString wanted = name;
    // The network names entries of a share "name|" and their internal path.
    if (m_url.scheme() == QLatin1String("netn") && IsUNCPath(m_url.location()))
      wanted = name + QLatin1Char('|') + m_url.location() + (m_url.location().endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + name;
    for (const CUrlInfo& e : m_children)
      if (e.name == wanted || e.name == name) return true;
  }
  if (error) *error = m_error;
  return false;
}

bool CUrlOperator::CheckDirExistance(QString* error) {
  if (error) *error = QString();
  if (m_url.scheme() == QLatin1String("file")) {
    if (QFileInfo(m_url.location()).isDir()) return true;
    if (error) *error = TrUrlOperator("The folder <b>%1</b> does not exist.").arg(m_url.location().toHtmlEscaped());
    return false;
  }
  // Elsewhere a folder exists when it can be listed.
  const bool ok = SyncListChildren();
  if (!ok && error) *error = m_error;
  return ok;
}

unsigned CUrlOperator::RunOnChild(const QString& name, const std::function<unsigned(CUrlProtocol*, const QString&)>& action,
                                  QString* error) {
  if (error) *error = QString();
  std::unique_ptr<CUrlProtocol> protocol(CreateUrlProtocol(m_url.scheme(), nullptr));
  unsigned rc = holvaneerr::kNotSupported;
  if (protocol) {
    QString path = m_url.location();
    // An archive's place is its query: "image?/folder/".
    if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('?'))) path += QLatin1Char('/');
    rc = action(protocol.get(), path + name);
  }
  if (rc != 0 && error) *error = protocol && !protocol->Detail().isEmpty() ? protocol->Detail() : CodeText(rc);
  return rc;
}

unsigned CUrlOperator::MakeDir(const QString& name, QString* error) {
  return RunOnChild(name, [](CUrlProtocol* p, const QString& path) { return p->MakeDir(path); }, error);
}

unsigned CUrlOperator::Remove(const QString& name, QString* error) {
  return RunOnChild(name, [](CUrlProtocol* p, const QString& path) { return p->Remove(path); }, error);
}

unsigned CUrlOperator::Rename(const QString& name, const QString& newName, QString* error) {
  return RunOnChild(name, [&newName](CUrlProtocol* p, const QString& path) { return p->Rename(path, newName); }, error);
}

bool CUrlOperator::CreateDirTree(QString* error) {
  if (error) *error = QString();
  std::unique_ptr<CUrlProtocol> protocol(CreateUrlProtocol(m_url.scheme(), nullptr));
  if (!protocol) {
    if (error) *error = TrUrlOperator("The location <b>%1</b> cannot be browsed.").arg(m_url.toString().toHtmlEscaped());
    return false;
  }
  // Every missing folder from the top down.
  const QStringList parts = m_url.location().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString path = m_url.location().startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
  for (const QString& part : parts) {
    path += part;
    QList<CUrlInfo> probe;
    if (protocol->ListEntries(path, &probe) != 0) {
      const unsigned rc = protocol->MakeDir(path);
      if (rc != 0) {
        if (error) *error = CodeText(rc);
        return false;
      }
    }
    path += QLatin1Char('/');
  }
  return true;
}
