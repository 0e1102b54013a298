#pragma once
// Paths inside volumes the file-system driver reads, reached through the
// driver API library with UTF-16 paths: one entry per path with its
// directory record, directories listed once through the driver's search,
// new folders, the names and parent folders of driver paths, and the block
// device of a plain image file the browser opens without mounting it.
#include <QList>
#include <QString>
#include <memory>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "qt_ui/lib/holvane/HolvaneExport.h"

class CMVCRepositoryBase;
class IZYNKAddress;

// A block device the engine handed out (an archive's reader, a partition's
// device), as writable as the engine's own device (a partition's is, an
// archive's reader is not), looked up by its handle on every call: one the
// engine has closed meanwhile (its archive or partition released, the
// engine stopped) answers a read error and is never touched.
class HOLVANE_API CEngineHandleBlock final : public ZYNK::CRWBlock {
 public:
  explicit CEngineHandleBlock(std::uint32_t handle);
  ~CEngineHandleBlock() = default;
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override;
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override;
  bool IsReadOnly() override;
  std::uint32_t GetSectorSize() override;
  std::uint32_t Handle() const { return m_handle; }

 private:
  static constexpr std::uint32_t kGone = 0xA000010C, kReadOnly = 0xA0000120;
  ZYNK::CRWBlock* Device() const;
  std::uint32_t m_handle;
  std::uint32_t m_blockSize = 512;
};

// The driver's 600-byte directory record, as the driver gives it.
struct HOLVANE_API ZynFileRecord {
  unsigned char bytes[600];
};
static_assert(sizeof(ZynFileRecord) == 600);

// The name part of a driver path: after its last "/", else after its last
// ":", else the whole path.
HOLVANE_API QString ZynPathName(const QString& path);
// The folder of a driver path (see the rules in the source).
HOLVANE_API QString ZynDirPath(const QString& path);
// The name a directory record carries: 8-bit text in the local code page
// for string type 1, else UTF-16; an absolute name keeps its part after the
// last "/", a name holding a partition address its part from the last "/".
HOLVANE_API QString ZynRecordName(const ZynFileRecord& record);

class HOLVANE_API CZynEntry {
 public:
  CZynEntry(std::shared_ptr<ZYNK::CRWBlock> block, const QString& path);
  CZynEntry(std::shared_ptr<ZYNK::CRWBlock> block, const QString& dirPath, const ZynFileRecord& record);
  QString GetName() const { return ZynPathName(m_path); }
  QString GetPath() const { return m_path; }
  QString GetDirPath() const { return ZynDirPath(m_path); }
  // From the record, read once on first need; 0 or false when the entry
  // cannot be reached.
  quint64 GetSize() const;
  bool Exists() const;
  bool IsFile() const;
  bool IsDir() const;
  const std::shared_ptr<ZYNK::CRWBlock>& Block() const { return m_block; }

 private:
  bool ReadInfo() const;
  std::shared_ptr<ZYNK::CRWBlock> m_block;
  QString m_path;
  // Read once, on first need.
  mutable bool m_info = false;
  mutable ZynFileRecord m_record{};
};

class HOLVANE_API CZynDir {
 public:
  CZynDir(std::shared_ptr<ZYNK::CRWBlock> block, const QString& path);
  // Lists the directory once; later calls give the same entries.
  bool Enumerate(QList<CZynEntry>* entries);
  // 0xA000010F (the folder exists) counts as success.
  bool MakeDir(const QString& name);
  quint32 GetLastError() const { return m_lastError; }
  QString GetPath() const { return m_path; }

 private:
  std::shared_ptr<ZYNK::CRWBlock> m_block;
  QString m_path;
  bool m_listed = false;
  quint32 m_lastError = 0;
  QList<CZynEntry> m_entries;
};

// Removes a file, or a folder with everything in it (what it holds first,
// as the driver removes only empty folders): 0, or the first code the
// driver or the volume's keeper answers, which stops the removal there. A
// tree deeper than any sound volume holds is refused as damaged.
HOLVANE_API quint32 RemoveZynPath(const std::shared_ptr<ZYNK::CRWBlock>& block, const QString& path);

// The repository whose partitions hold the archives of "zqa" places on a
// partition (their partition's object, for the engine to open the archive
// in). Set by the protocol library's start, cleared by its end; a
// repository that is a QObject is forgotten when it goes.
HOLVANE_API void SetZynRepository(CMVCRepositoryBase* repository);
HOLVANE_API CMVCRepositoryBase* GetZynRepository();
// A plain image file (a whole file system, as mkfs makes it) as a block
// device for the driver, read-only unless asked; null when it cannot be
// opened.
HOLVANE_API std::shared_ptr<ZYNK::CRWBlock> OpenImageBlock(const QString& imagePath, bool writable = false);

// The volume inside an image or archive file, shared by every browsing
// object on it: one block device (and driver instance) per path while
// anything holds it. It opens as a file system in a plain file, else as an
// archive through the engine (with the password; an open volume needs
// none), else as an image the engine reads. Null when it cannot be opened,
// with the result: 0, kVolumeCannotBeOpened, or kArchivePasswordWrong for a
// password that is missing or wrong.
HOLVANE_API std::shared_ptr<ZYNK::CRWBlock> OpenZynVolume(const QString& path, const QString& password,
                                                          unsigned* result);
// The same for a file of a partition's volume: a file system in it read
// through the driver's file on the partition (read-only), else the archive
// or image the engine opens in the partition the address names (the
// address's text leads the cache key). A null address is a file of this
// computer.
HOLVANE_API std::shared_ptr<ZYNK::CRWBlock> OpenZynVolume(IZYNKAddress* address, const QString& path,
                                                          const QString& password, unsigned* result);
// The same for the place of a "zqa" location: "address/path" for a file of
// a partition's volume, else the path of a file of this computer.
HOLVANE_API std::shared_ptr<ZYNK::CRWBlock> OpenZynVolumeAt(const QString& place, const QString& password,
                                                            unsigned* result);
// OpenZynVolume without a password.
HOLVANE_API std::shared_ptr<ZYNK::CRWBlock> GetImageVolume(const QString& imagePath);
