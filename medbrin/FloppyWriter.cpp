#include "medbrin/FloppyWriter.h"
#include "medbrin/Common.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "medbrin/WorkerEvent.h"
#include "zynkapi/zynkapi.h"

namespace medbrin {
namespace {
constexpr uint32_t kSectorSize = 512, kSectorsPerTrack = 18, kHeads = 2;
constexpr uint64_t kDiskBytes = 1474560;

struct Geometry {
  uint32_t sectorsPerTrack = 0, heads = 0, sectorSize = 0;
  uint64_t sectors = 0;
};

// A floppy device answers its format; an image file stands for the disk its
// size gives. False when neither can be told.
bool ReadGeometry(int fd, Geometry* g) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    g->sectorSize = kSectorSize;
    g->heads = kHeads;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    g->sectorsPerTrack = size % (kSectorSize * kHeads * 80) == 0 ? static_cast<uint32_t>(size / (kSectorSize * kHeads * 80)) : 0;
    g->sectors = size / kSectorSize;
    return true;
  }
  floppy_struct f{};
  if (::ioctl(fd, FDGETPRM, &f) == 0) {
    *g = {f.sect, f.head, kSectorSize, f.size};
    return true;
  }
  hd_geometry h{};
  if (::ioctl(fd, HDIO_GETGEO, &h) != 0) return false;
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
  int sector = 0;
  if (::ioctl(fd, BLKSSZGET, &sector) != 0) return false;
  *g = {h.sectors, h.heads, static_cast<uint32_t>(sector), bytes / static_cast<uint32_t>(sector)};
  return true;
}

std::uint32_t EveryFileSystem(ZYNK_BLOCK*) { return 0xFFFFFFFFu; }

// Deletes a file from the root folder of the volume on `path` through the
// driver; answers the driver's error (0: deleted).
std::uint32_t delete_root_file(const QString& path, const char* name) {
  ZYNK::CFileRWBlock block(path.toUtf8().constData(), false);
  if (!block.ok()) return ZYNK::ZYNK_ERR_CANT_READ;
  if (std::uint32_t e = ZYNKInit(EveryFileSystem, nullptr, nullptr, nullptr)) return e;
  std::string p = std::string("/") + name;
  std::uint32_t e = ZYNKDeleteFile(&block, ZYNK_PATH_BYTES, p.c_str());
  // Unmounting writes the driver's changes back before the device goes.
  ZYNKInformRWBlockDestroy(&block);
  ZYNKDone();
  return e;
}

class Handle {
 public:
  explicit Handle(int fd) : m_fd(fd) {}
  ~Handle() { Close(); }
  int fd() const { return m_fd; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};
}  // namespace

void floppy_writer::start(QObject* receiver, const QString& target, std::shared_ptr<image_source> source) {
  m_cancel = false;
  m_receiver = receiver;
  m_target = target;
  m_source = std::move(source);
  QThread::start();
}

void floppy_writer::cancel() {
  m_cancel = true;
  wait();
}

void floppy_writer::Post(int type, const QString& text, uint32_t value) {
  QCoreApplication::postEvent(m_receiver, new WorkerEvent(type, text, value));
}

void floppy_writer::run() {
  try {
    Write();
  } catch (const std::exception&) {
    Post(kWorkerFailed, Tr("Unable to perform the operation."));
  }
}

void floppy_writer::Write() {
  Post(kWorkerStatus, Tr("Preparing the data..."));
  Handle disk(::open(m_target.toUtf8().constData(), O_WRONLY | O_CLOEXEC));
  if (disk.fd() < 0) throw std::runtime_error("the floppy drive cannot be opened");
  Geometry g;
  if (!ReadGeometry(disk.fd(), &g)) {
    Post(kWorkerFailed, Tr("Error getting floppy disk's information."));
    return;
  }
  if (g.sectorsPerTrack != kSectorsPerTrack || g.heads != kHeads || g.sectorSize != kSectorSize) {
    Post(kWorkerFailed, Tr("Incompatible floppy disk type."));
    return;
  }
  const uint64_t size = m_source->size();
  // A source the disk cannot take whole is refused before the first write,
  // so the disk is not left half overwritten.
  if (size % kSectorSize != 0) throw std::runtime_error("the image is not a whole number of sectors");
  if (size > g.sectors * kSectorSize || size > kDiskBytes) {
    Post(kWorkerFailed, Tr("Error writing to the floppy disk."));
    return;
  }
  Post(kWorkerStatus, Tr("Writing data to the floppy disk..."));
  uint32_t last = 111;  // never a percentage
  uint8_t sector[kSectorSize];
  for (uint64_t pos = 0;; pos += kSectorSize) {
    if (pos >= size) {
      disk.Close();
      // A written disk does not keep kvt.bat; whether the driver could
      // delete it does not change the outcome.
      (void)delete_root_file(m_target, "kvt.bat");
      Post(kWorkerDone);
      return;
    }
    if (m_cancel) return;
    uint32_t p = static_cast<uint32_t>((pos + 1) * 100 / size);
    if (p != last) {
      Post(kWorkerPercent, {}, p);
      last = p;
    }
    m_source->read(pos, sector, kSectorSize);
    bool written = true;
    while (true) {
      ssize_t n = ::pwrite(disk.fd(), sector, kSectorSize, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      written = n == static_cast<ssize_t>(kSectorSize);
      break;
    }
    if (!written) {
      Post(kWorkerFailed, Tr("Error writing to the floppy disk."));
      return;
    }
  }
}

}  // namespace medbrin
