// Disk descriptions, CD/DVD drives and CMOS.
#include "bio/DiskDescription.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"

namespace {

// Copies at most field − 1 characters and removes trailing blanks.
void CopyTrimmed(char* field, std::size_t fieldSize, const std::uint8_t* src, std::size_t srcLen) {
  const std::size_t n = std::min(srcLen, fieldSize - 1);
  std::memset(field, 0, fieldSize);
  std::memcpy(field, src, n);
  field[n] = '\0';
  std::size_t end = strnlen(field, n);
  while (end > 0 && field[end - 1] == ' ') field[--end] = '\0';
}

class CLinuxCdromControl : public bio::ICdromControl {
 public:
  int Inquiry(const std::string& path, std::uint8_t* answer96) override {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    cdrom_generic_command cgc{};
    request_sense sense{};
    cgc.cmd[0] = 0x12;
    cgc.cmd[4] = 96;
    cgc.buffer = answer96;
    cgc.buflen = 96;
    cgc.sense = &sense;
    cgc.data_direction = CGC_DATA_READ;
    cgc.timeout = 200000;
    const int r = ioctl(fd, CDROM_SEND_PACKET, &cgc);
    close(fd);
    return r == 0 ? 0 : 1;
  }
  int Eject(const std::string& path) override {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const int r = ioctl(fd, CDROMEJECT, 0);
    close(fd);
    return r == 0 ? 0 : 1;
  }
};

CLinuxCdromControl g_linuxCdrom;
bio::ICdromControl* g_cdrom = nullptr;

bio::CFileCmos g_fileCmos;
bio::ICmos* g_cmos = nullptr;

// The clock's time and status registers; nothing in the system may write them.
bool IsClockRegister(int reg) { return reg >= 0x00 && reg <= 0x0D; }

std::string ResolvedLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return path;
  std::string target(buf, static_cast<std::size_t>(n));
  if (target[0] != '/') {
    const std::size_t slash = path.rfind('/');
    target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
  }
  return target;
}

// The device mounted on a directory, from the kernel's mount table.
std::string DeviceMountedOn(const std::string& dir) {
  std::ifstream in(bio::BioPaths().procRoot + "/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, mnt;
    if (fields >> dev >> mnt && mnt == dir) return dev;
  }
  return {};
}

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char ra[4096], rb[4096];
  if (realpath(a.c_str(), ra) && realpath(b.c_str(), rb)) return std::strcmp(ra, rb) == 0;
  return false;
}

}  // namespace

EngineError GetHDDDescription(int diskIndex, HddDescription* out) {
  if (!out) return zerr::kBadParameter;
  const std::string path = GetDiskPath(diskIndex);
  if (path.empty()) return bioerr::kInvalidDrive;
  // The description asks the device the table opened; discovery owns it, so a
  // second descriptor is opened through the same source.
  std::unique_ptr<bio::IDiskDevice> dev = bio::GetDiskSource()->OpenDisk(path);
  EngineError result = bioerr::kDriveNotReady;
  std::uint8_t id[512] = {};
  std::uint8_t inq[96] = {};
  if (dev && dev->GetAtaIdentity(id)) {
    CopyTrimmed(out->serial, sizeof out->serial, id + 20, 20);
    CopyTrimmed(out->model, sizeof out->model, id + 54, 40);
    result = 0;
  } else if (dev && dev->ScsiInquiry(inq)) {
    CopyTrimmed(out->model, sizeof out->model, inq + 16, 15);
    std::memset(out->serial, 0, sizeof out->serial);
    out->fromScsi = 1;
    result = 0;
  } else if (path.compare(0, bio::BioPaths().devRoot.size() + 3, bio::BioPaths().devRoot + "/dm") == 0) {
    std::memset(out->serial, 0, sizeof out->serial);
    std::memset(out->model, 0, sizeof out->model);
    std::snprintf(out->model, sizeof out->model, "RAID set");
    result = 0;
  } else {
    bio::BioTrace("dsc err\n");
  }
  // A size that does not fit the 32-bit field is shown as its largest value,
  // never as the meaningless low half.
  const std::uint64_t size = GetDiskSizeSectors(diskIndex);
  out->sizeSectors = FitsIn<std::uint32_t>(size) ? static_cast<std::uint32_t>(size) : 0xFFFFFFFFu;
  return result;
}

int GetCDROMcount() {
  bio::BioTrace("GetCDROMcount %d\n", GetCdromDriveCount());
  return GetCdromDriveCount();
}

EngineError GetCDROMMountPath(int drive, char* out) {
  if (!out) return zerr::kBadParameter;
  const std::string path = GetCdromDrivePath(drive);
  if (path.empty()) return bioerr::kNoSuchCdrom;
  std::snprintf(out, 256, "/media/cdrom_%s", path.size() > 5 ? path.c_str() + 5 : "");
  return 0;
}

EngineError GetCDROMInfo(unsigned drive, CdDriveInfo* out) {
  if (!out) return zerr::kBadParameter;
  if (drive >= static_cast<unsigned>(GetCdromDriveCount())) return bioerr::kNoSuchCdrom;
  const std::string path = ResolvedLink(GetCdromDrivePath(static_cast<int>(drive)));
  std::uint8_t answer[96] = {};
  const int r = bio::CdromControl().Inquiry(path, answer);
  if (r < 0) return zerr::kCantOpenFile;
  if (r != 0) return bioerr::kDriveNotReady;
  CopyTrimmed(out->product, sizeof out->product, answer + 16, 15);
  CopyTrimmed(out->vendor, sizeof out->vendor, answer + 8, 7);
  out->kind = static_cast<std::uint32_t>(GetCdromDriveKind(static_cast<int>(drive)));
  return 0;
}

EngineError EjectCDROM(unsigned drive) {
  if (drive >= static_cast<unsigned>(GetCdromDriveCount())) return bioerr::kNoSuchCdrom;
  const std::string path = GetCdromDrivePath(static_cast<int>(drive));
  bio::BioTrace("EjectCDROM %d %s\n", static_cast<int>(drive), path.c_str());
  // A failed request is reported like a drive that cannot be opened: both leave
  // the medium in, and the request's own -1 is no engine number.
  return bio::CdromControl().Eject(path) == 0 ? 0 : bioerr::kCantEject;
}

EngineError GetCDROMNumberByMountPath(const char* path, unsigned* drive) {
  if (!path || !drive) return zerr::kBadParameter;
  std::string dev;
  const std::string p = path;
  static const std::string kMedia = "/media/cdrom_";
  if (p.compare(0, kMedia.size(), kMedia) == 0) {
    std::string rest = p.substr(kMedia.size());
    rest = rest.substr(0, rest.find('/'));
    dev = "/dev/" + rest;
  } else {
    dev = DeviceMountedOn(ResolvedLink(p));
    if (dev.empty()) {
      *drive = static_cast<unsigned>(-1);
      bio::BioTrace("GetCDROMNumberByMountPath path=%s dev=%s num=%d\n", path, dev.c_str(), -1);
      return bioerr::kNoSuchCdrom;
    }
  }
  int found = -1;
  for (int i = 0; i < GetCdromDriveCount(); ++i) {
    if (SameDevice(GetCdromDrivePath(i), dev)) {
      found = i;
      break;
    }
  }
  *drive = static_cast<unsigned>(found);
  bio::BioTrace("GetCDROMNumberByMountPath path=%s dev=%s num=%d\n", path, dev.c_str(), found);
  return found < 0 ? bioerr::kNoSuchCdrom : 0;
}

EngineError EjectMediaByPath(const char* path) {
  if (!path) return zerr::kBadParameter;
  for (int i = 0; i < GetCdromDriveCount(); ++i) {
    char mount[256];
    if (GetCDROMMountPath(i, mount) != 0) continue;
    if (std::strncmp(path, mount, std::strlen(mount)) != 0) continue;
    unsigned n = 0;
    ZRETURN_IF_ERROR(GetCDROMNumberByMountPath(path, &n));
    CdDriveInfo info{};
    if (GetCDROMInfo(n, &info) != 0) {
      std::printf("Ejecting media: CD/DVD (%s)...", mount);
    } else {
      std::printf("Ejecting media: %s CD/DVD (%s %s) (%s)...", info.kind == 1 ? "SCSI" : "IDE", info.vendor,
                  info.product, mount);
    }
    const EngineError r = EjectCDROM(n);
    std::printf(r == 0 ? " Ok.\n" : " Failed.\n");
    std::fflush(stdout);
    return r;
  }
  return 0;
}

int GetCMOS(int reg) {
  std::uint8_t v = 0;
  if (reg < 0 || reg >= bio::kCmosSize || !bio::Cmos().Read(reg, &v)) return -1;
  return v;
}

int SetCMOS(int reg, int value) {
  if (reg < 0 || reg >= bio::kCmosSize || IsClockRegister(reg)) return -1;
  return bio::Cmos().Write(reg, static_cast<std::uint8_t>(value)) ? 0 : -1;
}

namespace bio {

void SetCdromControl(ICdromControl* control) { g_cdrom = control; }
ICdromControl& CdromControl() { return g_cdrom ? *g_cdrom : g_linuxCdrom; }

bool CMemoryCmos::Read(int reg, std::uint8_t* value) {
  if (reg < 0 || reg >= kCmosSize) return false;
  *value = bytes[reg];
  return true;
}

bool CMemoryCmos::Write(int reg, std::uint8_t value) {
  if (reg < 0 || reg >= kCmosSize) return false;
  bytes[reg] = value;
  return true;
}

std::string CFileCmos::Path() const {
  if (!m_path.empty()) return m_path;
  std::string folder = EngineHooks().GetModuleName();
  if (folder.empty()) folder = BioPaths().logFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "cmos.nvram";
}

bool CFileCmos::Read(int reg, std::uint8_t* value) {
  if (reg < 0 || reg >= kCmosSize) return false;
  *value = 0;  // a register never written reads as 0
  const int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::uint8_t b = 0;
  if (pread(fd, &b, 1, reg) == 1) *value = b;
  close(fd);
  return true;
}

bool CFileCmos::Write(int reg, std::uint8_t value) {
  if (reg < 0 || reg >= kCmosSize) return false;
  const int fd = open(Path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, &value, 1, reg) == 1 && fdatasync(fd) == 0;
  close(fd);
  return ok;
}

bool CPortCmos::Read(int reg, std::uint8_t* value) {
  if (reg < 0 || reg >= kCmosSize) return false;
  const int fd = open("/dev/port", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const std::uint8_t r = static_cast<std::uint8_t>(reg);
  const bool ok = pwrite(fd, &r, 1, 0x70) == 1 && pread(fd, value, 1, 0x71) == 1;
  close(fd);
  return ok;
}

bool CPortCmos::Write(int reg, std::uint8_t value) {
  if (reg < 0 || reg >= kCmosSize || IsClockRegister(reg)) return false;
  const int fd = open("/dev/port", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const std::uint8_t r = static_cast<std::uint8_t>(reg);
  const bool ok = pwrite(fd, &r, 1, 0x70) == 1 && pwrite(fd, &value, 1, 0x71) == 1;
  close(fd);
  return ok;
}

void SetCmos(ICmos* cmos) { g_cmos = cmos; }
ICmos& Cmos() { return g_cmos ? *g_cmos : g_fileCmos; }

}  // namespace bio
