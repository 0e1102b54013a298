#include "platform/win32/Network.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <strings.h>

#include <cstring>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynDriver.h"
#include "qt_ui/lib/holvane/zynk/ZynFile.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "zynkapi/zynkapi.h"

namespace {

constexpr quint32 kDirExists = 0xA000010F;
constexpr quint32 kAttrDirectory = 0x10;

quint32 Word(const ZynFileRecord& r, int at) {
  quint32 v;
  std::memcpy(&v, r.bytes + at, 4);
  return v;
}

// The path as the driver's UTF-16 text with its terminating zero.

ZYNK::t_FileInfo* Info(ZynFileRecord* r) { return reinterpret_cast<ZYNK::t_FileInfo*>(r->bytes); }

const QRegularExpression& AddressPattern() {
  static const QRegularExpression rx(QStringLiteral("disk\\d{1,2}\\.part\\d{1,2}\\.partlog\\d{1,2}\\.primary(yes|no)"));
  return rx;
}

QString StripSeparator(QString path) {
  static const QRegularExpression tail(QStringLiteral("[/\\\\]$"));
  path.remove(tail);
  return path;
}

}  // namespace

static_assert(sizeof(ZYNK::t_FileInfo) == sizeof(ZynFileRecord));

QString ZynPathName(const QString& path) {
  qsizetype at = path.lastIndexOf(QLatin1Char('/'));
  if (at < 0) at = path.lastIndexOf(QLatin1Char(':'));
  return at < 0 ? path : path.mid(at + 1);
}

QString ZynDirPath(const QString& path) {
  const qsizetype at = path.lastIndexOf(QLatin1Char('/'));
  if (at < 0) return path.size() >= 2 && path[1] == QLatin1Char(':') ? path.left(2) + QLatin1Char('/') : QStringLiteral("./");
  if (at == 0) return QStringLiteral("/");
  if (at == 2 && path[1] == QLatin1Char(':')) return path.left(3);
  return path.left(at);
}

QString ZynRecordName(const ZynFileRecord& record) {
  const quint32 type = Word(record, 48);
  const auto* name = record.bytes + 60;
  constexpr int room = 514;
  QString text;
  if (type == 1) {
    text = QString::fromLocal8Bit(reinterpret_cast<const char*>(name), static_cast<qsizetype>(strnlen(reinterpret_cast<const char*>(name), room)));
  } else {
    // At most the field's room of UTF-16 units: a record without its zero
    // is read no further than the field.
    qsizetype units = 0;
    while (units < room / 2 && (name[units * 2] | name[units * 2 + 1])) ++units;
    text = QString(units, Qt::Uninitialized);
    for (qsizetype i = 0; i < units; ++i) text[i] = QChar(static_cast<char16_t>(name[i * 2] | (name[i * 2 + 1] << 8)));
  }
  if (AddressPattern().match(text).hasMatch()) {
    const qsizetype at = text.lastIndexOf(QLatin1Char('/'));
    return at < 0 ? text : text.mid(at);
  }
  if (text.startsWith(QLatin1Char('/'))) text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
  return text;
}

CZynEntry::CZynEntry(std::shared_ptr<ZYNK::CRWBlock> block, const QString& path)
    : m_block(std::move(block)), m_path(StripSeparator(path)) {}

CZynEntry::CZynEntry(std::shared_ptr<ZYNK::CRWBlock> block, const QString& dirPath, const ZynFileRecord& record)
    : m_block(std::move(block)), m_path(dirPath + ZynRecordName(record)), m_info(true), m_record(record) {}

bool CZynEntry::ReadInfo() const {
  if (m_info) return true;
  if (!m_block) return false;
  ZynFileRecord r{};
  void* search = nullptr;
  const std::u16string wide = Utf16Path(m_path.isEmpty() ? QStringLiteral("/") : m_path);
  const ZynDriverOps& driver = ZynDriverOf(m_block.get());
  const quint32 rc = driver.findFirst(m_block.get(), kZynPathUtf16, wide.c_str(), Info(&r), &search);
  if (search) driver.findClose(search);
  if (rc != 0) return false;
  m_record = r;
  m_info = true;
  return true;
}

quint64 CZynEntry::GetSize() const {
  if (!ReadInfo()) return 0;
  quint64 size;
  std::memcpy(&size, m_record.bytes + 24, 8);
  return size;
}

bool CZynEntry::Exists() const { return ReadInfo(); }
bool CZynEntry::IsFile() const { return ReadInfo() && !(Word(m_record, 32) & kAttrDirectory); }
bool CZynEntry::IsDir() const { return ReadInfo() && (Word(m_record, 32) & kAttrDirectory); }

CZynDir::CZynDir(std::shared_ptr<ZYNK::CRWBlock> block, const QString& path) : m_block(std::move(block)), m_path(path) {
  if (!m_path.endsWith(QLatin1Char('/')) && !m_path.endsWith(QLatin1Char('\\'))) m_path += QLatin1Char('/');
}

bool CZynDir::Enumerate(QList<CZynEntry>* entries) {
  if (!m_listed) {
    m_entries.clear();
    if (!m_block) return false;
    // Every entry: the driver's own wildcard.
    const std::u16string pattern = Utf16Path(m_path + QLatin1Char('*'));
    ZynFileRecord r{};
    void* search = nullptr;
    const ZynDriverOps& driver = ZynDriverOf(m_block.get());
    m_lastError = driver.findFirst(m_block.get(), kZynPathUtf16, pattern.c_str(), Info(&r), &search);
    if (m_lastError != 0 && m_lastError != kZynNotFound) return false;
    while (m_lastError == 0) {
      const QString name = ZynRecordName(r);
      if (name != QLatin1String(".") && name != QLatin1String("..")) m_entries.append(CZynEntry(m_block, m_path, r));
      r = ZynFileRecord{};
      m_lastError = driver.findNext(search, Info(&r));
    }
    if (search) m_lastError = driver.findClose(search);
    if (m_lastError == kZynNotFound) m_lastError = 0;
    m_listed = true;
  }
  if (entries) *entries = m_entries;
  return true;
}

bool CZynDir::MakeDir(const QString& name) {
  if (!m_block) return false;
  QString path;
  if (name.startsWith(QLatin1Char('/'))) {
    path = name;
  } else {
    path = m_path.isEmpty() ? QStringLiteral("/") : m_path;
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    path += name;
  }
  m_lastError = ZynDriverOf(m_block.get()).createDir(m_block.get(), kZynPathUtf16, Utf16Path(path).c_str());
  m_listed = false;
  return m_lastError == 0 || m_lastError == kDirExists;
}

namespace {
// Folders nested deeper than this come from a damaged volume (one that
// lists a folder inside itself), not from a user.
constexpr int kDeepestFolder = 256;

quint32 RemoveBelow(const std::shared_ptr<ZYNK::CRWBlock>& block, const QString& path, int depth) {
  const CZynEntry entry(block, path);
  if (!entry.Exists()) return kZynNotFound;
  const ZynDriverOps& driver = ZynDriverOf(block.get());
  if (!entry.IsDir()) return driver.deleteFile(block.get(), kZynPathUtf16, Utf16Path(path).c_str());
  if (depth >= kDeepestFolder) return ZYNK::ZYNK_ERR_INCONSISTENT;
  CZynDir dir(block, path);
  QList<CZynEntry> children;
  if (!dir.Enumerate(&children)) return dir.GetLastError() ? dir.GetLastError() : holvaneerr::kUnexpected;
  for (const CZynEntry& child : children)
    if (const quint32 rc = RemoveBelow(block, child.GetPath(), depth + 1)) return rc;
  return driver.deleteDir(block.get(), kZynPathUtf16, Utf16Path(path).c_str());
}
}  // namespace

quint32 RemoveZynPath(const std::shared_ptr<ZYNK::CRWBlock>& block, const QString& path) {
  if (!block) return holvaneerr::kVolumeCannotBeOpened;
  // A volume's root is no entry of any folder.
  if (path.isEmpty() || path == QLatin1String("/")) return holvaneerr::kInvalidArgument;
  return RemoveBelow(block, path, 0);
}

namespace {
struct ImageBlock final : ZYNK::CFileRWBlock {
  using ZYNK::CFileRWBlock::CFileRWBlock;
};
}  // namespace

std::shared_ptr<ZYNK::CRWBlock> OpenImageBlock(const QString& imagePath, bool writable) {
  auto* block = new ImageBlock(imagePath.toLocal8Bit().constData(), !writable);
  if (!block->ok()) {
    delete block;
    return nullptr;
  }
  // The driver keeps an instance per block device: it goes with the block.
  return std::shared_ptr<ZYNK::CRWBlock>(block, [block](ZYNK::CRWBlock* b) {
    ZYNKInformRWBlockDestroy(b);
    delete block;
  });
}

namespace {

constexpr std::uint32_t kEngineWrongPassword = 65590;
constexpr std::int32_t kActGetArchiveHandle = 278, kActOpenReader = 320, kActCloseReader = 321,
                       kActReleaseArchive = 324, kActOpenImage = 563,
                       kActReleaseImage = 564;

// The driver mounts a file system on the block when a search in its root
// finds anything, or finds it empty.
bool Mounts(ZYNK::CRWBlock* block) {
  ZynFileRecord r{};
  void* search = nullptr;
  const std::u16string pattern = Utf16Path(QStringLiteral("/*.*"));
  const ZynDriverOps& driver = ZynDriverOf(block);
  const quint32 rc = driver.findFirst(block, kZynPathUtf16, pattern.c_str(), Info(&r), &search);
  if (search) driver.findClose(search);
  return rc == 0 || rc == kZynNotFound;
}

std::shared_ptr<ZYNK::CRWBlock> OpenAsFile(const QString& path, unsigned* result) {
  // A place inside an image takes new folders and files as a partition
  // does; an image the user may not write to is still read.
  auto block = OpenImageBlock(path, true);
  if (!block) block = OpenImageBlock(path, false);
  *result = block && Mounts(block.get()) ? 0 : holvaneerr::kVolumeCannotBeOpened;
  return *result == 0 ? block : nullptr;
}

// An image file of a partition's volume as a block device: read through
// the driver's file on the partition, never written.
class CZynFileBlock final : public ZYNK::CRWBlock {
 public:
  explicit CZynFileBlock(std::unique_ptr<CZYNFile> file) : m_file(std::move(file)), m_size(m_file->size()) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    const qint64 bytes = static_cast<qint64>(count) * m_blockSize;
    if (!buffer || bytes > 0xFFFFFFFFll || !m_file->seek(static_cast<qint64>(first * m_blockSize))) return kShortRead;
    return m_file->read(static_cast<char*>(buffer), bytes) == bytes ? 0 : kShortRead;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return kNotImplemented; }
  std::uint32_t GetBlockSize() override { return m_blockSize; }
  void SetBlockSize(std::uint32_t size) override { m_blockSize = size != 0 ? size : 512; }
  std::uint64_t GetNumberOfBlocks() override { return (static_cast<std::uint64_t>(m_size) + m_blockSize - 1) / m_blockSize; }
  bool IsReadOnly() override { return true; }

 private:
  static constexpr std::uint32_t kShortRead = ZYNK::ZYNK_ERR_CANT_READ, kNotImplemented = ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  std::unique_ptr<CZYNFile> m_file;
  qint64 m_size;
  std::uint32_t m_blockSize = 512;
};

// A file system in a file of a partition's volume, which the driver reads
// on the partition; a disk image or an archive is left to the engine.
std::shared_ptr<ZYNK::CRWBlock> OpenAsDriverFile(IZYNKAddress* address, const QString& path, unsigned* result) {
  *result = holvaneerr::kVolumeCannotBeOpened;
  std::shared_ptr<ZYNK::CRWBlock> partition = OpenZynPartition(address);
  if (!partition) return nullptr;
  auto file = std::make_unique<CZYNFile>(partition, path);
  if (!file->open(QIODevice::ReadOnly) || file->size() < 512) return nullptr;
  auto* block = new CZynFileBlock(std::move(file));
  std::shared_ptr<ZYNK::CRWBlock> device(block, [block](ZYNK::CRWBlock* b) {
    ZYNKInformRWBlockDestroy(b);
    delete block;
  });
  if (!Mounts(device.get())) return nullptr;
  *result = 0;
  return device;
}

struct CurrentRepository {
  QMutex lock;
  CMVCRepositoryBase* repository = nullptr;
  QPointer<QObject> guard;
  bool guarded = false;
};
CurrentRepository& Current() {
  static CurrentRepository current;
  return current;
}

// The address's text, as the cache keys and driver URLs carry it.
QString AddressText(IZYNKAddress* address) {
  char16_t* text = address->GetText();
  const QString out = text ? QString::fromUtf16(text) : QString();
  if (text) address->FreeText(text);
  return out;
}

// The engine opens the archive (its handle and a block reader over the
// partition image it holds); the password goes to the engine once and is
// wiped from the request at once: the request that releases the archive
// later names it by handle. An archive in a file of a partition's volume is
// opened in the partition the current repository knows by the address.
std::shared_ptr<ZYNK::CRWBlock> OpenAsArchive(IZYNKAddress* address, const QString& path, const QString& password,
                                              unsigned* result) {
  *result = holvaneerr::kVolumeCannotBeOpened;
  COpenArchiveArgs args;
  if (address && address->IsValid()) {
    CMVCRepositoryBase* repository = GetZynRepository();
    QVariant partition;
    void* handle = nullptr;
    if (!repository || !GetPartObject(repository, address, &partition, &handle)) return nullptr;
    args.SetRepository(repository);
    args.SetZYNKID(partition);
  }
  args.SetFileName(path);
  args.SetPassword(password);
  _GET_ARCHIVE_HANDLE* request = nullptr;
  const unsigned long built = args.GetArchInfoStruct(&request);
  // A password longer than an archive can hold is never the right one.
  if (built == holvaneerr::kInvalidArgument && !password.isEmpty()) *result = holvaneerr::kArchivePasswordWrong;
  if (built != 0 || !request) return nullptr;
  auto* bytes = reinterpret_cast<std::uint8_t*>(request);
  std::uint32_t size = 0;
  std::memcpy(&size, bytes, 4);
  const std::uint32_t rc = CallStubAct(kActGetArchiveHandle, request, size);
  explicit_bzero(bytes + 8, 16);
  std::uint32_t archive = 0;
  std::memcpy(&archive, bytes + 4, 4);
  if (rc != 0 || archive == 0) {
    if (rc == kEngineWrongPassword) *result = holvaneerr::kArchivePasswordWrong;
    COpenArchiveArgs::ReleaseArchInfoStruct(request);
    return nullptr;
  }
  std::uint32_t reader = 0;
  const bool opened = CallStubAct(kActOpenReader, &reader, archive) == 0 && ResolveEngineBlock(reader);
  if (!opened) {
    if (reader) (void)CallStubAct(kActCloseReader, &reader, archive);
    (void)CallStubAct(kActReleaseArchive, request, size);
    COpenArchiveArgs::ReleaseArchInfoStruct(request);
    return nullptr;
  }
  *result = 0;
  auto* block = new CEngineHandleBlock(reader);
  // The driver's instance first, then the reader, then the archive: each
  // released once, by the last holder.
  return std::shared_ptr<ZYNK::CRWBlock>(block, [block, request, size, archive](ZYNK::CRWBlock* b) {
    ZYNKInformRWBlockDestroy(b);
    std::uint32_t reader = block->Handle();
    (void)CallStubAct(kActCloseReader, &reader, archive);
    (void)CallStubAct(kActReleaseArchive, request, size);
    COpenArchiveArgs::ReleaseArchInfoStruct(request);
    delete block;
  });
}

// An image the engine itself opens. Its record, {1, path, block handle out},
// carries the path as a pointer: 4-byte words cannot hold one here, so the
// words are 1, 0 (kept), the pointer, then the handle.
std::shared_ptr<ZYNK::CRWBlock> OpenAsImage(IZYNKAddress* address, const QString& path, unsigned* result) {
  *result = holvaneerr::kVolumeCannotBeOpened;
  // A file of a partition's volume is named to the engine by its driver URL.
  QByteArray utf8 = (address && address->IsValid()
                         ? QStringLiteral("%1://%2/%3").arg(QStringLiteral("zyn"), AddressText(address), path)
                         : path)
                        .toUtf8();
  struct ImageRequest {
    std::uint32_t one = 1, reserved = 0;
    const char* path = nullptr;
    std::uint32_t block = 0, spare = 0;
  } request;
  request.path = utf8.constData();
  if (CallStubAct(kActOpenImage, &request, sizeof request) != 0 || request.block == 0) return nullptr;
  const std::uint32_t handle = request.block;
  auto* block = new CEngineHandleBlock(handle);
  // Given back with {1, 0, handle} once the driver's instance on it is gone.
  std::shared_ptr<ZYNK::CRWBlock> device(block, [block, handle](ZYNK::CRWBlock* b) {
    ZYNKInformRWBlockDestroy(b);
    std::uint32_t release[3] = {1, 0, handle};
    (void)CallStubAct(kActReleaseImage, release, sizeof release);
    delete block;
  });
  if (!Mounts(device.get())) return nullptr;
  *result = 0;
  return device;
}

}  // namespace

void SetZynRepository(CMVCRepositoryBase* repository) {
  CurrentRepository& c = Current();
  QMutexLocker guard(&c.lock);
  c.repository = repository;
  QObject* object = dynamic_cast<QObject*>(repository);
  c.guard = object;
  c.guarded = object != nullptr;
}

CMVCRepositoryBase* GetZynRepository() {
  CurrentRepository& c = Current();
  QMutexLocker guard(&c.lock);
  if (c.guarded && !c.guard) c.repository = nullptr, c.guarded = false;
  return c.repository;
}

std::shared_ptr<ZYNK::CRWBlock> OpenZynVolume(const QString& path, const QString& password, unsigned* result) {
  return OpenZynVolume(nullptr, path, password, result);
}

std::shared_ptr<ZYNK::CRWBlock> OpenZynVolume(IZYNKAddress* address, const QString& path, const QString& password,
                                              unsigned* result) {
  // The driver runs with the library's own services from its first use.
  (void)StartDriverLibrary();
  static QMutex lock;
  static QHash<QString, std::weak_ptr<ZYNK::CRWBlock>> volumes;
  unsigned local = 0;
  unsigned& rc = result ? *result : local;
  if (address && !address->IsValid()) {
    rc = holvaneerr::kVolumeCannotBeOpened;
    return nullptr;
  }
  const QString key = address ? AddressText(address) + path : path;
  QMutexLocker guard(&lock);
  if (auto open = volumes.value(key).lock()) {
    rc = 0;
    return open;
  }
  volumes.remove(key);
  // As a file system in a plain file (of this computer, or read by the
  // driver on the partition), then as an archive, then as an image: on only
  // while the answer is neither success nor a password to ask for.
  std::shared_ptr<ZYNK::CRWBlock> block;
  rc = holvaneerr::kVolumeCannotBeOpened;
  // A file on a network share is read where the share is mounted.
  QString file = path;
  if (!address && (path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//")))) {
    std::string mounted;
    if (!MountedSharePath(path.toStdString(), &mounted)) return nullptr;
    file = QString::fromStdString(mounted);
  }
  block = address ? OpenAsDriverFile(address, file, &rc) : OpenAsFile(file, &rc);
  if (!block && rc != holvaneerr::kArchivePasswordWrong) block = OpenAsArchive(address, file, password, &rc);
  if (!block && rc != holvaneerr::kArchivePasswordWrong) block = OpenAsImage(address, file, &rc);
  if (block) volumes.insert(key, block);
  return block;
}

std::shared_ptr<ZYNK::CRWBlock> OpenZynVolumeAt(const QString& place, const QString& password, unsigned* result) {
  const qsizetype slash = place.indexOf(QLatin1Char('/'));
  IZYNKAddress* address = slash > 0 ? CreateZynkAddress(place.left(slash)) : nullptr;
  if (address && !address->IsValid()) {
    address->Release();
    address = nullptr;
  }
  auto block = OpenZynVolume(address, address ? place.mid(slash) : place, password, result);
  if (address) address->Release();
  return block;
}

std::shared_ptr<ZYNK::CRWBlock> GetImageVolume(const QString& imagePath) {
  return OpenZynVolume(imagePath, QString(), nullptr);
}

CEngineHandleBlock::CEngineHandleBlock(std::uint32_t handle) : m_handle(handle) {
  if (ZYNK::CRWBlock* b = Device()) m_blockSize = b->GetBlockSize();
}
std::uint32_t CEngineHandleBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  ZYNK::CRWBlock* b = Device();
  return b ? b->ReadBlocks(first, buffer, count) : kGone;
}
std::uint32_t CEngineHandleBlock::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  // A partition's device takes writes as the engine's device does; an
  // archive's reader stays read-only.
  ZYNK::CRWBlock* b = Device();
  if (!b) return kGone;
  return b->IsReadOnly() ? kReadOnly : b->WriteBlocks(first, buffer, count);
}
bool CEngineHandleBlock::IsReadOnly() {
  ZYNK::CRWBlock* b = Device();
  return !b || b->IsReadOnly();
}
std::uint32_t CEngineHandleBlock::GetBlockSize() {
  ZYNK::CRWBlock* b = Device();
  return b ? b->GetBlockSize() : m_blockSize;
}
void CEngineHandleBlock::SetBlockSize(std::uint32_t size) {
  m_blockSize = size;
  if (ZYNK::CRWBlock* b = Device()) b->SetBlockSize(size);
}
std::uint64_t CEngineHandleBlock::GetNumberOfBlocks() {
  ZYNK::CRWBlock* b = Device();
  return b ? b->GetNumberOfBlocks() : 0;
}
std::uint32_t CEngineHandleBlock::GetSectorSize() {
  ZYNK::CRWBlock* b = Device();
  return b ? b->GetSectorSize() : 512;
}
// No handle names nothing: the engine library is not even looked for.
ZYNK::CRWBlock* CEngineHandleBlock::Device() const { return m_handle ? ResolveEngineBlock(m_handle) : nullptr; }
