#include "medbrin/UsbStick.h"
#include "medbrin/Common.h"
#include "common/Packed.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "fdisk/src/TableIo.h"
#include "medbrin/TornakAccess.h"
#include "medbrin/Utf8Paths.h"
#include "medbrin/WorkerEvent.h"

namespace medbrin {
namespace {
constexpr uint32_t kCancelledCode = 0xA0000128;
constexpr uint32_t kExistsCode = 0xA000010F;
constexpr uint32_t kBootArea = 32768;
constexpr uint32_t kLiloSize = 32768;
constexpr uint64_t kChunk = 0x1000000;  // 16 MB
constexpr uint32_t kDiskSignature = 0x438CA2E6;

void Post(QObject* receiver, int type, const QString& text = {}, uint32_t value = 0) {
  if (receiver) QCoreApplication::postEvent(receiver, new WorkerEvent(type, text, value));
}

std::u16string Utf16(const char* utf8) {
  char16_t buffer[260];
  const int n = utf8_to_utf16(buffer, utf8, 260);
  // No room for the terminator, or not UTF-8 at all: the name cannot go on.
  if (n < 0 || n >= 260) throw std::runtime_error("a name cannot be converted");
  return std::u16string(buffer, static_cast<size_t>(n));
}

// The driver's format progress as percentages from `begin` to `end`, its
// texts as the status line.
class format_progress final : public ZYNK::IMessage {
 public:
  format_progress(QObject* receiver, uint32_t begin, uint32_t end, const std::atomic<bool>* cancel)
      : m_receiver(receiver), m_begin(begin), m_end(end), m_cancel(cancel) {}
  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char*, ...) override { return 1; }
  int EndProgress() override { return 1; }
  void SetTotal(const uint64_t& total) override {
    m_total = total;
    m_step = total / 100;
    m_last = 111;
  }
  uint64_t GetTotal() override { return m_total; }
  void SetPosition(const uint64_t& position) override {
    m_position = position;
    Update();
  }
  uint64_t GetPosition() override { return m_position; }
  void AddPosition(const uint64_t& amount) override {
    if (m_position >= m_total || amount > m_total - m_position) return;
    m_position += amount;
    Update();
  }
  uint32_t GetPercent() override {
    if (m_position > m_total) return 100;
    if (m_step == 0) return 0;
    const uint64_t q = m_position / m_step;
    return q > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(q);
  }
  int Print(int, const char* format, ...) override {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n >= 0 && n < 512) Post(m_receiver, kWorkerStatus, QString::fromUtf8(text));
    return 1;
  }
  int Ask(int, const char*, ...) override { return 0; }
  int SyncRequest(uint32_t, void*) override { return 0; }
  bool IsCancelled(bool) override { return m_cancel && *m_cancel; }

 private:
  void Update() {
    const uint32_t p = GetPercent();
    if (p == m_last) return;
    m_last = p;
    Post(m_receiver, kWorkerPercent, {}, m_begin + (m_end - m_begin) * std::min<uint32_t>(p, 100) / 100);
  }
  QObject* m_receiver;
  uint32_t m_begin, m_end;
  const std::atomic<bool>* m_cancel;
  uint64_t m_total = 0, m_step = 0, m_position = 0;
  uint32_t m_last = 111;
};

// Keeps the system's hands off the disk while it is written: a disk with a
// mounted volume is refused, and an open block device is held exclusively.
class volume_lock {
 public:
  explicit volume_lock(const usb_disk& disk) : m_path(disk.path) {
    struct stat st{};
    if (::stat(m_path.toUtf8().constData(), &st) != 0) throw std::runtime_error("the disk is gone");
    m_device = S_ISBLK(st.st_mode);
    if (!m_device) return;
    std::ifstream mounts("/proc/mounts");
    std::string source, rest;
    const std::string dev = m_path.toStdString();
    while (mounts >> source && std::getline(mounts, rest)) {
      if (source.rfind(dev, 0) == 0) throw std::runtime_error("can't lock a volume");
    }
  }
  bool device() const { return m_device; }
  // After a new partition table: the kernel reads it again.
  void relock(int fd) const {
    if (m_device) (void)::ioctl(fd, BLKRRPART);
  }

 private:
  QString m_path;
  bool m_device = false;
};

int OpenDisk(const usb_disk& disk, bool device) {
  int flags = O_RDWR | O_CLOEXEC | (device ? O_EXCL : 0);
  int fd = open_utf8(disk.path.toUtf8().constData(), flags, 0);
  if (fd < 0) throw std::runtime_error("the disk cannot be opened");
  return fd;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<uint8_t> ReadProgramFile(const QString& folder, const QString& name) {
  QFile f(folder + "/" + name);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("a boot file is missing");
  if (f.size() >= (qint64{1} << 32)) throw std::runtime_error("a boot file is too large");
  QByteArray b = f.readAll();
  if (b.size() != f.size()) throw std::runtime_error("a boot file cannot be read");
  return std::vector<uint8_t>(b.begin(), b.end());
}

void WriteVolumeFile(ZYNK::CZYNK* zynk, const char* path, const uint8_t* data, size_t size) {
  const std::u16string name = Utf16(path);
  void* h = nullptr;
  check_zynk(zynk->Open(h, ZYNK::STR_UTF16, name.c_str(), ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_TRUNCATE));
  uint32_t rc = 0;
  for (size_t at = 0; rc == 0 && at < size;) {
    uint32_t done = 0;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - at, kChunk));
    rc = zynk->Write(done, data + at, n, h);
    if (rc == 0 && done != n) rc = ZYNK::ZYNK_ERR_NO_SPACE;
    at += n;
  }
  const uint32_t closed = zynk->Close(h);
  check_zynk(rc);
  check_zynk(closed);
}

void MkDir(ZYNK::CZYNK* zynk, const char* path, bool existingIsFine) {
  const std::u16string name = Utf16(path);
  const uint32_t rc = zynk->MkDir(ZYNK::STR_UTF16, name.c_str());
  if (rc == kExistsCode && existingIsFine) return;
  check_zynk(rc);
}

void ChDir(ZYNK::CZYNK* zynk, const char* path) {
  const std::u16string name = Utf16(path);
  check_zynk(zynk->ChDir(ZYNK::STR_UTF16, name.c_str()));
}

// The mounted volume, unmounted (and written back) when it goes.
struct Mounted {
  ZYNK::CZYNK* zynk = nullptr;
  explicit Mounted(ZYNK::CRWBlock* block) {
    ZYNK::CMemoryManager* memory = ZYNK_GetMemoryManager();
    zynk = new (memory) ZYNK::CZYNK(memory);
    if (!zynk) throw std::bad_alloc();
    uint32_t type = 0;
    const uint32_t rc = zynk->Init(ZYNK_GetStringsService(), block, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), &type, 0);
    if (rc != 0) {
      delete zynk;
      zynk = nullptr;
      check_zynk(rc);
    }
  }
  void Unmount() {
    delete zynk;
    zynk = nullptr;
  }
  ~Mounted() { Unmount(); }
};

struct Image {
  tornak::iso* iso;
  ~Image() {
    if (iso) iso->destroy();
  }
};

void Format(ZYNK::CRWBlock* block, QObject* receiver, const std::atomic<bool>* cancel, uint16_t sectorSize,
            uint32_t cluster, const ZYNK::OptFormat& options) {
  format_progress progress(receiver, 0, 50, cancel);
  static const char16_t kLabel[] = u"RecoveryMedia";
  check_zynk(ZYNK::CZYNK::FormatFs(ZYNK::ZYNK_FS_NTFS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), block,
                                   ZYNK_GetTimeService(), &progress, true, sectorSize, cluster, ZYNK::STR_UTF16, kLabel,
                                   &options));
  check_zynk(block->Flush());
}

ZYNK::OptFormat FormatOptions(uint32_t hidden, const usb_disk& d, uint32_t variant) {
  ZYNK::OptFormat o{};
  o.hiddenSectors = hidden;
  o.sectorsPerTrack = static_cast<uint16_t>(d.sectorsPerTrack);
  o.heads = static_cast<uint16_t>(d.heads);
  o.media = 0xF8;
  o.windowsVersion = variant;
  return o;
}

void CopyImage(tornak::iso* iso, ZYNK::CZYNK* zynk, tornak::reader* image, QObject* receiver,
               const std::atomic<bool>* cancel) {
  tornak::const_iso::const_dir* root = iso->root();
  if (!root) throw std::runtime_error("can't open root in iso");
  tornak_check(root->scan(1, true));
  copy_progress progress(receiver, image->size(), 50, 100, cancel);
  ChDir(zynk, "/");
  copy_image_tree(root, zynk, progress);
}

void BootManagerRoad(const usb_disk& disk, tornak::iso* iso, tornak::const_iso::const_bm* bm, tornak::reader* image,
                     QObject* receiver, const std::atomic<bool>* cancel, const QString& bmFolder) {
  // Everything that can be refused is read before the disk is touched.
  const std::vector<uint8_t> fsh = ReadProgramFile(bmFolder, "fshboot.bin");
  const std::vector<uint8_t> mbr = ReadProgramFile(bmFolder, "mbr.bin");
  const std::vector<uint8_t> bmBin = ReadProgramFile(bmFolder, "bm.bin");
  const std::vector<uint8_t> hide = ReadProgramFile(bmFolder, "bm_hide");
  const std::vector<uint8_t> stat = ReadProgramFile(bmFolder, "bm_stat");
  // The boot manager would run into its tables.
  if (bmBin.size() > 0x7200 - 1024) throw std::runtime_error("bm.bin does not fit the boot area");
  std::vector<std::vector<uint8_t>> plugIns;
  for (const char* n : {"KX4410/plug_in.bmp", "KX4410/plug_in.cfg", "KX4410/plug_in.bin"})
    plugIns.push_back(ReadProgramFile(bmFolder, n));
  tornak::const_iso::const_dir* root = tornak_check_ptr(iso->root());
  tornak_check(root->scan(1, true));
  const std::string lilo = lilo_conf(bm);

  Post(receiver, kWorkerStatus, Tr("Locking volume..."));
  volume_lock lock(disk);
  Fd fd{OpenDisk(disk, lock.device())};
  Post(receiver, kWorkerStatus, Tr("Formatting volume..."));
  ZYNK::CFileRWBlock block(fd.fd, false, false);
  Format(&block, receiver, cancel, 0, 0x8000, FormatOptions(0, disk, 5));

  std::vector<uint8_t> area(kBootArea, 0);
  block.SetBlockSize(kBootArea);
  check_zynk(block.ReadBlocks(0, area.data(), 1));
  const uint32_t oldWord = zbits::GetLE32(area.data());
  for (size_t i = 0; i < 3 && i < fsh.size(); ++i) area[i] = fsh[i];
  for (size_t i = 96; i < 512 && i < fsh.size(); ++i) area[i] = fsh[i];
  zbits::PutLE32(area.data() + 80, zbits::GetLE32(area.data() + 80) + zbits::GetLE32(area.data()) - oldWord);
  block.SetBlockSize(1);
  const uint32_t sectors = static_cast<uint32_t>(block.GetNumberOfBlocks() / 512);
  zbits::PutLE32(area.data() + 458, sectors);
  std::copy_n(mbr.begin(), std::min<size_t>(512, mbr.size()), area.begin() + 512);
  zbits::PutLE32(area.data() + 970, sectors);
  std::copy(bmBin.begin(), bmBin.end(), area.begin() + 1024);
  std::copy_n(hide.begin(), std::min<size_t>(1024, hide.size()), area.begin() + 0x7200);
  std::copy_n(stat.begin(), std::min<size_t>(1024, stat.size()), area.begin() + 0x7600);
  block.SetBlockSize(kBootArea);
  check_zynk(block.WriteBlocks(0, area.data(), 1));
  // The volume's copy of its boot sector, at the sector after its last one,
  // says the same, or a checker finds the two disagree.
  block.SetBlockSize(512);
  uint64_t volumeSectors = 0;
  for (int i = 7; i >= 0; --i) volumeSectors = volumeSectors << 8 | area[40 + i];
  if (volumeSectors < block.GetNumberOfBlocks()) check_zynk(block.WriteBlocks(volumeSectors, area.data(), 1));

  Post(receiver, kWorkerStatus, Tr("Copying files..."));
  Mounted volume(&block);
  copy_progress progress(receiver, image->size(), 50, 100, cancel);
  ChDir(volume.zynk, "/");
  copy_image_tree(root, volume.zynk, progress);
  ChDir(volume.zynk, "/");
  MkDir(volume.zynk, "etc", true);
  WriteVolumeFile(volume.zynk, "/etc/lilo.conf", reinterpret_cast<const uint8_t*>(lilo.data()), lilo.size());
  MkDir(volume.zynk, "/KX4410", false);
  WriteVolumeFile(volume.zynk, "/KX4410/plug_in.bmp", plugIns[0].data(), plugIns[0].size());
  WriteVolumeFile(volume.zynk, "/KX4410/plug_in.cfg", plugIns[1].data(), plugIns[1].size());
  WriteVolumeFile(volume.zynk, "/KX4410/plug_in.bin", plugIns[2].data(), plugIns[2].size());
  MkDir(volume.zynk, "/DOS", true);
  WriteVolumeFile(volume.zynk, "/DOS/flash.bin", nullptr, 0);
  volume.Unmount();
  check_zynk(block.Flush());
  lock.relock(fd.fd);
}

void PartitionRoad(const usb_disk& disk, tornak::iso* iso, tornak::reader* image, QObject* receiver,
                   const std::atomic<bool>* cancel) {
  tornak::const_iso::const_dir* root = iso->root();
  if (!root) throw std::runtime_error("can't open root in iso");
  tornak_check(root->scan(1, true));
  Post(receiver, kWorkerStatus, Tr("Locking volume..."));
  volume_lock lock(disk);
  const uint64_t bps = disk.bytesPerSector;
  const uint64_t t = uint64_t{disk.sectorsPerTrack} * bps;
  if (bps < 512 || bps > 4096 || disk.sectorsPerTrack == 0 || t >= disk.length)
    throw std::runtime_error("the disk is too small");
  const uint64_t partSectors = (disk.length - t) / bps;
  if (partSectors > 0xFFFFFFFFu) throw std::runtime_error("the disk is too large for its partition table");
  Fd fd{OpenDisk(disk, lock.device())};
  ZYNK::CFileRWBlock whole(fd.fd, false, false);
  whole.SetBlockSize(static_cast<uint32_t>(bps));

  Post(receiver, kWorkerStatus, Tr("Changing drive layout..."));
  std::vector<uint8_t> sector(bps, 0);
  check_zynk(whole.ReadBlocks(0, sector.data(), 1));
  uint8_t table[64] = {};
  table[0] = 0x80;
  table[1] = 1;  // the partition starts at head 1, sector 1 of cylinder 0
  table[2] = 1;
  table[3] = 0;
  table[4] = 0x07;
  zbits::PutLE32(table + 8, disk.sectorsPerTrack);
  zbits::PutLE32(table + 12, static_cast<uint32_t>(partSectors));
  const bool same = std::memcmp(sector.data() + 446, table, 4) == 0 && sector[446 + 4] == table[4] &&
                    std::memcmp(sector.data() + 446 + 8, table + 8, 8) == 0 &&
                    std::all_of(sector.begin() + 462, sector.begin() + 510, [](uint8_t b) { return b == 0; });
  if (!same) std::memcpy(sector.data() + 446, table, 64);
  std::memcpy(sector.data(), kMbrBootCode, sizeof kMbrBootCode);
  zbits::PutLE32(sector.data() + 440, kDiskSignature);
  sector[444] = sector[445] = 0;
  if (disk.heads <= 255 && disk.sectorsPerTrack <= 63) {
    const uint64_t l = std::min<uint64_t>(disk.cylinders, 1024);
    sector[451] = static_cast<uint8_t>(disk.heads - 1);
    sector[453] = static_cast<uint8_t>((l - 1) & 0xFF);
    sector[452] = static_cast<uint8_t>((((l - 1) >> 2) & 0xC0) + disk.sectorsPerTrack);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  check_zynk(whole.WriteBlocks(0, sector.data(), 1));
  check_zynk(whole.Flush());
  if (!same) lock.relock(fd.fd);

  Post(receiver, kWorkerStatus, Tr("Formatting volume..."));
  ZYNK::CFileRWBlock volumeBlock(fd.fd, false, false, t, partSectors * bps, static_cast<uint32_t>(bps));
  Format(&volumeBlock, receiver, cancel, static_cast<uint16_t>(bps), static_cast<uint32_t>(bps),
         FormatOptions(disk.sectorsPerTrack, disk, 6));
  Post(receiver, kWorkerStatus, Tr("Copying files..."));
  Mounted volume(&volumeBlock);
  CopyImage(iso, volume.zynk, image, receiver, cancel);
  volume.Unmount();
  check_zynk(volumeBlock.Flush());
}
}  // namespace

error_zynk::error_zynk(uint32_t code)
    : std::runtime_error([code] {
        char text[32];
        std::snprintf(text, sizeof text, "ZYNK error: 0x%X", code);
        return std::string(text);
      }()),
      m_code(code) {}

void check_zynk(uint32_t rc) {
  if (rc == 0) return;
  if (rc == kCancelledCode) throw cancelled();
  throw error_zynk(rc);
}

std::vector<usb_disk> list_usb_disks() {
  std::vector<usb_disk> disks;
  const QStringList names = QDir("/sys/block").entryList({"sd*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  int number = 0;
  for (const QString& n : names) {
    QFile removable("/sys/block/" + n + "/removable");
    if (!removable.open(QIODevice::ReadOnly) || removable.readAll().trimmed() != "1") continue;
    usb_disk d;
    d.path = "/dev/" + n;
    d.number = number++;
    int fd = ::open(d.path.toUtf8().constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    hd_geometry g{};
    uint64_t bytes = 0;
    int ss = 0;
    const bool ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && ::ioctl(fd, BLKSSZGET, &ss) == 0 && bytes > 0;
    if (::ioctl(fd, HDIO_GETGEO, &g) != 0 || g.heads == 0 || g.sectors == 0) g = {255, 63, 0, 0};
    ::close(fd);
    if (!ok) continue;  // a card reader without a card
    d.length = bytes;
    d.bytesPerSector = static_cast<uint32_t>(ss);
    d.heads = g.heads;
    d.sectorsPerTrack = g.sectors;
    d.cylinders = bytes / (uint64_t{g.heads} * g.sectors * static_cast<uint32_t>(ss));
    QFile model("/sys/block/" + n + "/device/model");
    if (model.open(QIODevice::ReadOnly)) d.model = QString::fromUtf8(model.readAll()).trimmed();
    disks.push_back(d);
  }
  return disks;
}

usb_disk usb_disk_for_file(const QString& path, int number) {
  usb_disk d;
  d.path = path;
  d.number = number;
  d.heads = 255;
  d.sectorsPerTrack = 63;
  d.bytesPerSector = 512;
  d.length = static_cast<uint64_t>(QFileInfo(path).size());
  d.cylinders = d.length / (255 * 63 * 512);
  return d;
}

copy_progress::copy_progress(QObject* receiver, uint64_t total, uint32_t begin, uint32_t end,
                             const std::atomic<bool>* cancel)
    : m_receiver(receiver), m_total(total), m_step(total / (end - begin)), m_begin(begin), m_end(end), m_cancel(cancel) {
  if (m_step == 0) throw std::invalid_argument("bad iso size");
}

void copy_progress::add(uint64_t bytes) {
  m_done += bytes;
  const uint32_t p = static_cast<uint32_t>(std::min<uint64_t>(m_done / m_step + m_begin, m_end));
  if (p == m_last) return;
  m_last = p;
  Post(m_receiver, kWorkerPercent, {}, p);
}

void copy_image_tree(tornak::const_iso::const_dir* dir, ZYNK::CZYNK* zynk, copy_progress& progress, int depth) {
  if (depth > kMaxTreeDepth) throw std::runtime_error("the image's tree is too deep");
  if (progress.cancelled()) throw cancelled();
  tornak_check(dir->rewind());
  std::vector<uint8_t> buffer;
  for (;;) {
    if (progress.cancelled()) throw cancelled();
    const tornak::dir_entry* e = tornak_check_ptr(dir->next());
    if (e->kind == tornak::kEntryEnd) return;
    if (auto* f = tornak::entry_file(e)) {
      const std::u16string name = Utf16(tornak_check_ptr(f->name(1)));
      void* h = nullptr;
      check_zynk(zynk->Open(h, ZYNK::STR_UTF16, name.c_str(), ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_TRUNCATE));
      struct Closer {
        ZYNK::CZYNK* z;
        void* h;
        ~Closer() {
          if (h) z->Close(h);
        }
      } closer{zynk, h};
      const uint64_t size = f->size();
      buffer.resize(static_cast<size_t>(std::min(size, kChunk)));
      for (uint64_t at = 0; at < size;) {
        if (progress.cancelled()) throw cancelled();
        const uint32_t n = static_cast<uint32_t>(std::min(size - at, kChunk));
        tornak_check(f->read(at, buffer.data(), n));
        uint32_t done = 0;
        check_zynk(zynk->Write(done, buffer.data(), n, h));
        if (done != n) check_zynk(ZYNK::ZYNK_ERR_NO_SPACE);
        progress.add(n);
        at += n;
      }
      closer.h = nullptr;
      check_zynk(zynk->Close(h));
    } else if (auto* d = tornak::entry_dir(e)) {
      const std::u16string name = Utf16(tornak_check_ptr(d->name(1)));
      check_zynk(zynk->MkDir(ZYNK::STR_UTF16, name.c_str()));
      check_zynk(zynk->ChDir(ZYNK::STR_UTF16, name.c_str()));
      copy_image_tree(d, zynk, progress, depth + 1);
      check_zynk(zynk->ChDir(ZYNK::STR_UTF16, u".."));
    }
  }
}

std::string lilo_conf(tornak::const_iso::const_bm* bm) {
  std::string text;
  for (uint32_t i = 1; i < bm->count(); ++i) {
    const tornak::boot_entry* e = tornak_check_ptr(bm->entry(i));
    text += "image=/" + std::string(tornak_check_ptr(e->kernel->name(1))) + "\n";
    text += "label=\"" + std::string(e->label, strnlen(e->label, 15)) + "\"\n";
    // An entry without an initial ramdisk has no line for it.
    if (e->initrd) text += "initrd=/" + std::string(tornak_check_ptr(e->initrd->name(1))) + "\n";
    if (e->options) {
      const uint64_t size = e->options->size();
      if (size > 0xFFFFFFFFu) throw std::runtime_error("the command line is too large");
      std::string line(static_cast<size_t>(size), '\0');
      if (size > 0) tornak_check(e->options->read(0, line.data(), static_cast<uint32_t>(size)));
      if (!line.empty()) line.pop_back();  // the file's last byte is not part of it
      line = line.substr(0, line.find('\0'));
      const size_t at = line.find("medialable=VANDREL");
      if (at != std::string::npos) line.erase(at + 11, 7);
      text += line;
    }
    text += "\n";
  }
  // The loader reads a fixed 32 KB: a longer text would lose entries.
  if (text.size() >= kLiloSize) throw std::runtime_error("lilo.conf does not fit");
  text.resize(kLiloSize, '\0');
  return text;
}

void make_bootable_usb(const usb_disk& disk, tornak::reader* image, QObject* receiver,
                       const std::atomic<bool>* cancel, const QString& bmFolder) {
  tornak::open_iso_fn open = tornak_open_iso();
  if (!open) throw std::runtime_error("the ISO library is not loaded");
  Image iso{open(image, 2048)};
  if (!iso.iso) throw std::runtime_error("the image cannot be opened");
  if (tornak::const_iso::const_bm* bm = iso.iso->boot_manager())
    BootManagerRoad(disk, iso.iso, bm, image, receiver, cancel, bmFolder);
  else
    PartitionRoad(disk, iso.iso, image, receiver, cancel);
}

void usb_worker::start(QObject* receiver, const usb_disk& disk, tornak::reader* image, const QString& bmFolder) {
  m_cancel = false;
  m_receiver = receiver;
  m_disk = disk;
  m_image = image;
  m_bm = bmFolder;
  QThread::start();
}

void usb_worker::cancel() {
  m_cancel = true;
  wait();
}

void usb_worker::run() {
  Post(m_receiver, kWorkerStatus, Tr("Creating a bootable flash memory media..."));
  try {
    make_bootable_usb(m_disk, m_image, m_receiver, &m_cancel, m_bm);
    Post(m_receiver, kWorkerDone);
  } catch (const cancelled&) {
    Post(m_receiver, kWorkerInsert);
  } catch (const std::exception&) {
    Post(m_receiver, kWorkerFailed, Tr("Bootable flash creation has failed."));
  }
}

}  // namespace medbrin
