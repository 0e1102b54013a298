#include "bio/DiskDevice.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bio/BioEnv.h"
#include "bio/Raid.h"

namespace bio {
namespace {

IDiskSource* g_source = nullptr;
std::unique_ptr<IDiskSource> g_fallback;

struct ScsiIdLun {
  std::uint32_t word;
  std::uint32_t hostUniqueId;
};

// Standard INQUIRY through SG_IO on an open descriptor; the ioctl's result.
int SgInquiry(int fd, int lun, std::uint8_t* answer96) {
  std::uint8_t cdb[6] = {0x12, static_cast<std::uint8_t>(lun * 32), 0, 0, 96, 0};
  std::uint8_t sense[16] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = sizeof cdb;
  io.mx_sb_len = sizeof sense;
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.dxfer_len = 96;
  io.dxferp = answer96;
  io.cmdp = cdb;
  io.sbp = sense;
  io.timeout = 200000;
  io.flags = SG_FLAG_DIRECT_IO;
  const int r = ioctl(fd, SG_IO, &io);
  if (r == 0 && (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return -1;
  return r;
}

// A block device may move a large transfer in pieces: `step(done)` moves the
// rest from `done` on, and the run goes on until complete, at the end or
// failing. The bytes moved, or -1 when nothing was.
template <class Step>
std::int64_t TransferAll(std::size_t length, Step step) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<std::int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

KernelGeometry ImageGeometry(std::uint64_t sectors) {
  KernelGeometry g;
  if (sectors >= 16065) {
    g.heads = 255;
    g.sectorsPerTrack = 63;
    g.cylinders = static_cast<std::uint16_t>(std::min<std::uint64_t>(sectors / 16065, 0xFFFF));
  } else if (sectors >= 1008) {
    g.heads = 16;
    g.sectorsPerTrack = 63;
    g.cylinders = static_cast<std::uint16_t>(sectors / 1008);
  }
  return g;
}

std::unique_ptr<CFdDiskDevice> CFdDiskDevice::Open(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) return nullptr;
  // Block devices are written synchronously as the layer always did; image files
  // get their durability from the fdatasync after every run instead.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (block ? O_SYNC : 0));
  if (fd < 0) return nullptr;
  return std::unique_ptr<CFdDiskDevice>(
      new CFdDiskDevice(fd, block, block ? st.st_rdev : 0, block ? 0 : static_cast<std::uint64_t>(st.st_size), path));
}

struct CFdDiskDevice::Fill {
  static constexpr std::size_t kPiece = 64u << 10;
  static constexpr std::size_t kPieces = 1024;  // the kernel's limit on one vector
  int fd = -1;
  void* piece = nullptr;
  std::uint8_t byte = 0;
  bool pieceFilled = false;
  bool pending = false;
  pthread_t thread{};
  std::uint64_t offset = 0, length = 0;
  bool ok = false;  // the writer's answer, read once it is joined
  ~Fill() {
    if (fd >= 0) close(fd);
    std::free(piece);
  }
  // The writer: nothing but this structure and its own descriptor, which
  // the device leaves alone until it is joined.
  static void* Write(void* self) {
    // Signals are the engine's thread's to take.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Fill& f = *static_cast<Fill*>(self);
    iovec vector[kPieces];
    std::uint64_t done = 0;
    while (done < f.length) {
      std::size_t n = 0;
      for (std::uint64_t at = done; at < f.length && n < kPieces; ++n) {
        const std::size_t skip = static_cast<std::size_t>(at % kPiece);
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece - skip, f.length - at));
        vector[n] = {static_cast<std::uint8_t*>(f.piece) + skip, len};
        at += len;
      }
      const ssize_t r = pwritev(f.fd, vector, static_cast<int>(n), static_cast<off_t>(f.offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<std::uint64_t>(r);
    }
    f.ok = done == f.length;
    return nullptr;
  }
};

CFdDiskDevice::CFdDiskDevice(int fd, bool block, std::uint64_t rdev, std::uint64_t fileSize, std::string path)
    : m_fd(fd), m_block(block), m_rdev(rdev), m_fileSize(fileSize), m_path(std::move(path)) {}

CFdDiskDevice::~CFdDiskDevice() {
  (void)FinishFill();
  m_fill.reset();
  close(m_fd);
}

bool CFdDiskDevice::StartFill(std::uint8_t byte, std::size_t length, std::uint64_t offset) {
  // Direct I/O wants whole pages at page offsets; a fill past an image's
  // end is left to WriteAt, which cuts it short.
  if (length == 0 || length % 4096 || offset % 4096 || offset > static_cast<std::uint64_t>(INT64_MAX) - length)
    return false;
  if (!m_block && (offset >= m_fileSize || length > m_fileSize - offset)) return false;
  if (!FinishFill()) m_fillFailed = true;
  if (!m_fill) {
    auto f = std::make_unique<Fill>();
    f->fd = open(m_path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (f->fd < 0 || posix_memalign(&f->piece, 4096, Fill::kPiece) != 0) return false;
    m_fill = std::move(f);
  }
  Fill& f = *m_fill;
  if (!f.pieceFilled || f.byte != byte) std::memset(f.piece, byte, Fill::kPiece);
  f.byte = byte;
  f.pieceFilled = true;
  f.offset = offset;
  f.length = length;
  f.ok = false;
  if (pthread_create(&f.thread, nullptr, &Fill::Write, &f) != 0) return false;
  f.pending = true;
  return true;
}

bool CFdDiskDevice::FinishFill() {
  if (!m_fill || !m_fill->pending) return true;
  Fill& f = *m_fill;
  f.pending = false;
  if (pthread_join(f.thread, nullptr) == 0 && f.ok) return true;
  // Direct I/O the file system or device refused: written as any write.
  for (std::uint64_t at = 0; at < f.length; at += Fill::kPiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(Fill::kPiece, f.length - at));
    if (WriteAt(f.piece, n, f.offset + at) != static_cast<std::int64_t>(n)) return false;
  }
  return true;
}

bool CFdDiskDevice::SettleFill(std::size_t length, std::uint64_t offset) {
  if (!m_fill || !m_fill->pending) return true;
  if (offset >= m_fill->offset + m_fill->length || offset + length <= m_fill->offset) return true;
  const bool ok = FinishFill();
  if (!ok) m_fillFailed = true;
  return ok;
}

std::int64_t CFdDiskDevice::ReadAt(void* buffer, std::size_t length, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  auto* p = static_cast<std::uint8_t*>(buffer);
  // The processor's block copy slows down many times over when its target
  // lies just past its source within a page, as it does for a buffer 16
  // bytes into a page (what a large new[] gives) read at a page-aligned
  // offset. Such a read goes through a buffer half a page off both.
  const std::size_t skew = (reinterpret_cast<std::uintptr_t>(p) - offset) % kPage;
  if (length >= kBounceFrom && skew != 0 && skew < kSlowSkew && HaveBounce()) {
    std::uint8_t* bounce = m_bounce.get() + (offset + kPage / 2) % kPage;
    std::size_t done = 0;
    while (done < length) {
      const std::size_t piece = std::min(kBounce, length - done);
      const std::int64_t n = TransferAll(piece, [&](std::size_t at) {
        return pread(m_fd, bounce + at, piece - at, static_cast<off_t>(offset + done + at));
      });
      if (n <= 0) break;
      std::memcpy(p + done, bounce, static_cast<std::size_t>(n));
      done += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < piece) break;
    }
    return done ? static_cast<std::int64_t>(done) : -1;
  }
  return TransferAll(length, [&](std::size_t done) {
    return pread(m_fd, p + done, length - done, static_cast<off_t>(offset + done));
  });
}

bool CFdDiskDevice::HaveBounce() {
  if (!m_bounce) m_bounce = NewIoBuffer(kBounce + kPage);
  return m_bounce != nullptr;
}

std::int64_t CFdDiskDevice::WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  // An image file is a disk of fixed size: a write past its end is a short write,
  // never a silent growth of the file.
  if (!m_block) {
    if (offset >= m_fileSize) return 0;
    if (length > m_fileSize - offset) length = static_cast<std::size_t>(m_fileSize - offset);
  }
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  return TransferAll(length, [&](std::size_t done) {
    return pwrite(m_fd, p + done, length - done, static_cast<off_t>(offset + done));
  });
}

bool CFdDiskDevice::Sync() {
  // A fill is on the medium once it is done and the file's allocation is.
  const bool filled = FinishFill() && !m_fillFailed;
  m_fillFailed = false;
  return fdatasync(m_fd) == 0 && filled;
}

void CFdDiskDevice::StartWriteback() { (void)sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool CFdDiskDevice::DropCache() { return !m_block || ioctl(m_fd, BLKFLSBUF, 0) == 0; }

bool CFdDiskDevice::GetGeometry(KernelGeometry* out) {
  if (!m_block) {
    *out = ImageGeometry(m_fileSize / 512);
    return out->heads != 0;
  }
  hd_geometry g{};
  if (ioctl(m_fd, HDIO_GETGEO, &g) != 0) return false;
  out->heads = g.heads;
  out->sectorsPerTrack = g.sectors;
  out->cylinders = g.cylinders;
  return true;
}

std::uint32_t CFdDiskDevice::GetLogicalSectorSize() {
  int size = 0;
  if (!m_block || ioctl(m_fd, BLKSSZGET, &size) != 0 || size <= 0) return 0;
  return static_cast<std::uint32_t>(size);
}

bool CFdDiskDevice::GetSizeSectors32(std::uint32_t* sectors) {
  if (!m_block) {
    // Image files answer like a kernel whose 32-bit request still fits.
    if (m_fileSize / 512 > UINT32_MAX) return false;
    *sectors = static_cast<std::uint32_t>(m_fileSize / 512);
    return true;
  }
  unsigned long n = 0;
  if (ioctl(m_fd, BLKGETSIZE, &n) != 0) return false;
  *sectors = static_cast<std::uint32_t>(n);
  return true;
}

bool CFdDiskDevice::GetSizeBytes64(std::uint64_t* bytes) {
  if (!m_block) {
    *bytes = m_fileSize;
    return true;
  }
  std::uint64_t n = 0;
  if (ioctl(m_fd, BLKGETSIZE64, &n) != 0) return false;
  *bytes = n;
  return true;
}

bool CFdDiskDevice::ProbeRemovable() {
  if (!m_block) return false;
  ScsiIdLun idlun{};
  if (ioctl(m_fd, SCSI_IOCTL_GET_IDLUN, &idlun) != 0) return false;
  int bus = -1;
  if (ioctl(m_fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) != 0) bus = -1;
  if (bus == -1) return false;
  bool removable = false;
  for (int i = 0; i < 128; ++i) {
    const std::string sg = BioPaths().devRoot + "/sg" + std::to_string(i);
    const int fd = open(sg.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) continue;
    ScsiIdLun other{};
    int otherBus = -1;
    if (ioctl(fd, SCSI_IOCTL_GET_IDLUN, &other) == 0 && ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &otherBus) == 0 &&
        other.word == idlun.word && otherBus == bus) {
      std::uint8_t answer[96] = {};
      const int res = SgInquiry(fd, (idlun.word >> 8) & 0xFF, answer);
      const int rem = (answer[1] >> 7) & 1;
      BioTrace("dev=%s res=%d rem=%d\n", sg.c_str(), res, rem);
      if (res == 0) removable = rem != 0;
    }
    close(fd);
  }
  return removable;
}

bool CFdDiskDevice::GetAtaIdentity(std::uint8_t* identity512) {
  return m_block && ioctl(m_fd, HDIO_GET_IDENTITY, identity512) == 0;
}

bool CFdDiskDevice::ScsiInquiry(std::uint8_t* answer96) {
  if (!m_block) return false;
  ScsiIdLun idlun{};
  if (ioctl(m_fd, SCSI_IOCTL_GET_IDLUN, &idlun) != 0) return false;
  int bus = -1;
  (void)ioctl(m_fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus);
  return SgInquiry(m_fd, (idlun.word >> 8) & 0xFF, answer96) == 0;
}

std::unique_ptr<IDiskDevice> CLinuxDiskSource::OpenDisk(const std::string& path) { return CFdDiskDevice::Open(path); }

int CLinuxDiskSource::IsRaidMember(const std::string& path) { return ::IsRaidMember(path.c_str()); }

bool CLinuxDiskSource::ProbeCdrom(const std::string& path, int kind) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (kind == 0) ok = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) >= 0;
  close(fd);
  return ok;
}

std::vector<std::string> CLinuxDiskSource::ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

bool CLinuxDiskSource::ReadSmallFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return false;
  out->assign(buf, static_cast<std::size_t>(n));
  return true;
}

std::string CLinuxDiskSource::LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool CImageDiskSource::FixedDiskList(std::vector<std::string>* paths) {
  *paths = m_images;
  return true;
}

std::vector<std::string> SplitImageList(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = value.find(':', start);
    const std::string item = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) out.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

void SetDiskSource(IDiskSource* source) { g_source = source; }

IDiskSource* SelectDiskSource() {
  if (g_source) return g_source;
  // Chosen afresh at every discovery, so a change of ZDISK_IMAGES between two
  // engine starts is seen.
  const char* images = std::getenv("ZDISK_IMAGES");
  if (images) {
    g_fallback = std::make_unique<CImageDiskSource>(SplitImageList(images));
  } else {
    g_fallback = std::make_unique<CLinuxDiskSource>();
  }
  return g_fallback.get();
}

IDiskSource* GetDiskSource() {
  if (g_source) return g_source;
  if (!g_fallback) return SelectDiskSource();
  return g_fallback.get();
}

}  // namespace bio
