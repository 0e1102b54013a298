#pragma once
// The devices behind the disk table and the sources that discovery asks for
// them. A device is a Linux block device, a disk image file (ZDISK_IMAGES), or
// one of the test devices of bio/TestDisks.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bio/IoBuffer.h"

namespace bio {

// The kernel's geometry answer (HDIO_GETGEO).
struct KernelGeometry {
  std::uint8_t heads = 0;
  std::uint8_t sectorsPerTrack = 0;
  std::uint16_t cylinders = 0;
};

// The geometry an image file or test disk answers for its size: 255 heads and
// 63 sectors when it holds a cylinder of those, else 16 heads; all zero for a
// disk under 1,008 sectors, which discovery then skips.
KernelGeometry ImageGeometry(std::uint64_t sectors);

// One open disk. Offsets and lengths are in bytes; a transfer returns the bytes
// moved, or -1 when the call failed outright.
class IDiskDevice {
 public:
  virtual ~IDiskDevice() = default;
  virtual std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) = 0;
  virtual std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) = 0;
  // Makes written data durable (fdatasync); false when that failed.
  virtual bool Sync() = 0;
  // Starts writing what was written to the medium, without waiting: a
  // later Sync then has less to wait for (it alone makes data durable).
  virtual void StartWriteback() {}
  // Starts writing `length` bytes, every one `byte`, at `offset`, to go on
  // while the caller works: the next Sync waits for it and fails when it
  // failed. False when the device cannot (nothing was written then).
  virtual bool StartFill(std::uint8_t byte, std::size_t length, std::uint64_t offset) { return false; }
  // Waits for a fill in flight that overlaps the range, so that a transfer
  // there sees it whole; false when that fill failed.
  virtual bool SettleFill(std::size_t length, std::uint64_t offset) { return true; }
  // Drops the kernel's buffer cache of the device (BLKFLSBUF).
  virtual bool DropCache() { return true; }

  // Discovery probes; each answers false (or 0) when the device cannot tell.
  virtual bool GetGeometry(KernelGeometry* out) { return false; }   // HDIO_GETGEO
  virtual std::uint32_t GetLogicalSectorSize() { return 0; }        // BLKSSZGET
  virtual bool GetSizeSectors32(std::uint32_t* sectors) { return false; }  // BLKGETSIZE
  virtual bool GetSizeBytes64(std::uint64_t* bytes) { return false; }      // BLKGETSIZE64
  // Removable-medium probe (SCSI disks through their sg node); false when not removable.
  virtual bool ProbeRemovable() { return false; }
  // ATA identify data (HDIO_GET_IDENTITY), 512 bytes.
  virtual bool GetAtaIdentity(std::uint8_t* identity512) { return false; }
  // SCSI standard INQUIRY (96 bytes) on the disk itself.
  virtual bool ScsiInquiry(std::uint8_t* answer96) { return false; }
  // Device number of the node (st_rdev), 0 when it has none.
  virtual std::uint64_t DeviceNumber() { return 0; }
  // True for an image file: it has no partition nodes and no firmware records.
  virtual bool IsImageFile() const { return false; }
};

// A device over a file descriptor: a block device node or an image file.
// Block devices answer the kernel's ioctls; an image file answers its size from
// fstat and a 255-head, 63-sector geometry.
class CFdDiskDevice : public IDiskDevice {
 public:
  // Opens path read-write (block devices with synchronous writes); null on failure.
  static std::unique_ptr<CFdDiskDevice> Open(const std::string& path);
  ~CFdDiskDevice() override;
  std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) override;
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override;
  bool Sync() override;
  void StartWriteback() override;
  bool StartFill(std::uint8_t byte, std::size_t length, std::uint64_t offset) override;
  bool SettleFill(std::size_t length, std::uint64_t offset) override;
  bool DropCache() override;
  bool GetGeometry(KernelGeometry* out) override;
  std::uint32_t GetLogicalSectorSize() override;
  bool GetSizeSectors32(std::uint32_t* sectors) override;
  bool GetSizeBytes64(std::uint64_t* bytes) override;
  bool ProbeRemovable() override;
  bool GetAtaIdentity(std::uint8_t* identity512) override;
  bool ScsiInquiry(std::uint8_t* answer96) override;
  std::uint64_t DeviceNumber() override { return m_rdev; }
  bool IsImageFile() const override { return !m_block; }
  int fd() const { return m_fd; }

 private:
  CFdDiskDevice(int fd, bool block, std::uint64_t rdev, std::uint64_t fileSize, std::string path);
  // Waits for the fill in flight; false when it failed.
  bool FinishFill();
  // The buffer that reads pass through when the block copy would be slow
  // into the caller's (allocated at the first such read); false without memory.
  bool HaveBounce();
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kSlowSkew = 32;         // target this far past the source is slow
  static constexpr std::size_t kBounceFrom = 8 << 10;  // smaller reads are not worth a second copy
  static constexpr std::size_t kBounce = 1 << 20;
  IoBuffer m_bounce;
  int m_fd;
  bool m_block;
  std::uint64_t m_rdev;
  std::uint64_t m_fileSize;
  std::string m_path;
  // A fill goes to the medium straight from one small buffer (direct I/O
  // on a second descriptor, by a thread of its own): the page cache copies
  // nothing and the caller goes on meanwhile.
  struct Fill;
  std::unique_ptr<Fill> m_fill;
  bool m_fillFailed = false;  // reported by the next Sync
};

// Where discovery finds its disks and CD/DVD drives.
class IDiskSource {
 public:
  virtual ~IDiskSource() = default;
  // A source that serves a fixed list of disks (image files, test disks) fills
  // it and answers true; discovery then probes only those, in order, and no
  // device node is scanned.
  virtual bool FixedDiskList(std::vector<std::string>* paths) { return false; }
  // Opens a disk path read-write; null when it cannot be opened.
  virtual std::unique_ptr<IDiskDevice> OpenDisk(const std::string& path) = 0;
  // Probes a CD/DVD drive path: ATA (kind 0, drive-status request) or SCSI (kind 1, open).
  virtual bool ProbeCdrom(const std::string& path, int kind) { return false; }
  // Names in a folder (not sorted); empty when it cannot be read.
  virtual std::vector<std::string> ListFolder(const std::string& folder) { return {}; }
  // A small text file (/proc, /sys); false when it cannot be read.
  virtual bool ReadSmallFile(const std::string& path, std::string* out) { return false; }
  // Target of a symbolic link, "" when path is none.
  virtual std::string LinkTarget(const std::string& path) { return {}; }
  // Whether a disk of this path is a member of an active mapper device:
  // 1 yes, 0 no, -1 the check cannot be made.
  virtual int IsRaidMember(const std::string& path) { return -1; }
};

// The machine's own devices under the configured /dev, /proc and /sys roots.
class CLinuxDiskSource : public IDiskSource {
 public:
  std::unique_ptr<IDiskDevice> OpenDisk(const std::string& path) override;
  bool ProbeCdrom(const std::string& path, int kind) override;
  std::vector<std::string> ListFolder(const std::string& folder) override;
  bool ReadSmallFile(const std::string& path, std::string* out) override;
  std::string LinkTarget(const std::string& path) override;
  int IsRaidMember(const std::string& path) override;
};

// Image files named in ZDISK_IMAGES (paths separated by ':'), each a whole disk.
class CImageDiskSource : public CLinuxDiskSource {
 public:
  explicit CImageDiskSource(std::vector<std::string> images) : m_images(std::move(images)) {}
  bool FixedDiskList(std::vector<std::string>* paths) override;
  bool ProbeCdrom(const std::string& path, int kind) override { return false; }
  int IsRaidMember(const std::string& path) override { return 0; }

 private:
  std::vector<std::string> m_images;
};

// Splits a ZDISK_IMAGES value into its paths (empty entries dropped).
std::vector<std::string> SplitImageList(const std::string& value);

// The source the next InitBlockDevices uses. Null (the default) picks
// CImageDiskSource when ZDISK_IMAGES is set, else CLinuxDiskSource. Not owned.
void SetDiskSource(IDiskSource* source);
// The source in use (the last one discovery chose).
IDiskSource* GetDiskSource();
// Chooses the source for a discovery (re-reads ZDISK_IMAGES).
IDiskSource* SelectDiskSource();

}  // namespace bio
