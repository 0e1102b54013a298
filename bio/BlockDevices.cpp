// Disk discovery and sector transfers of the block-device layer.
#include "bio/BlockDevices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/DiskDevice.h"
#include "bio/Mounts.h"
#include "bio/TextLog.h"

namespace {

struct DiskEntry {
  DriveParams params{};
  std::unique_ptr<bio::IDiskDevice> dev;
  std::string path;
  std::uint64_t size = 0;  // 512-byte sectors
  // Writes without the flush have reached the device since its last sync.
  // A flushed write syncs them first: what it names (a record, a table, a
  // file's new place) is never durable before the data written ahead of it.
  bool unsynced = false;
};

struct CdEntry {
  std::string path;
  int kind = 0;
};

std::unique_ptr<DiskEntry> g_disks[bio::kMaxDisks];
int g_diskCount = 0;
// Disks of the fixed disk list that the last discovery could not serve.
std::vector<bio::UnservedDisk> g_unserved;
std::unique_ptr<std::uint8_t[]> g_verify;
std::uint32_t g_verifySectors = 0;
CdEntry g_cds[bio::kMaxCdroms];
int g_cdCount = 0;
std::uint64_t g_rootDev = 0;

// Cancel state. The request is raised by the signal handler, hence atomic.
std::atomic<std::uint8_t> g_cancelRequest{0};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
std::uint8_t g_cancelCheck = 0;
std::uint8_t g_questionCode = 0;
std::uint8_t g_accessCancelled = 0;
int g_noCancelDepth = 0;
std::uint8_t g_savedSwitch = 0;

DiskErrorFunc g_errorFunc = nullptr;
DiskIoTiming* g_timing = nullptr;

struct sigaction g_oldInt {};
struct sigaction g_oldQuit {};
bool g_handlersInstalled = false;

void OnBreakSignal(int) { g_cancelRequest.fetch_add(1, std::memory_order_relaxed); }

DiskEntry* EntryOf(int index) {
  if (index < 0 || index >= bio::kMaxDisks) return nullptr;
  return g_disks[index].get();
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool IsMapperPath(const std::string& path) { return StartsWith(path, bio::BioPaths().devRoot + "/dm"); }

// Devices whose drivers give no kernel geometry (loop) or only a made-up one:
// like mapper devices they get 255 heads and 63 sectors when the request fails.
bool GeometryOptional(const std::string& path) {
  if (IsMapperPath(path)) return true;
  const std::string dev = bio::BioPaths().devRoot + "/";
  for (const char* family : {"loop", "nvme", "mmcblk", "vd"})
    if (StartsWith(path, dev + family)) return true;
  return false;
}

// Cylinders of s sectors over heads x sectors, as the geometry correction keeps them.
std::uint32_t CylindersFor(std::uint64_t s, std::uint64_t perCylinder) {
  const std::uint64_t q = s / perCylinder;
  if (q >= 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(q & 0xFFFF);
}

bool ReadNumber(bio::IDiskSource* src, const std::string& path, unsigned long long* out) {
  std::string text;
  if (!src->ReadSmallFile(path, &text)) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (end == text.c_str()) return false;
  *out = v;
  return true;
}

// Geometry correction from the firmware's EDD records, else the 255/63 rule.
void GetAltCHS(bio::IDiskSource* src, bool useFirmware, std::uint64_t s, std::uint32_t* cyl, std::uint32_t* heads,
               std::uint32_t* spt) {
  bio::BioTrace("GetAltCHS s=%u %d,%d,%d\n", static_cast<unsigned>(s), static_cast<int>(*cyl),
                static_cast<int>(*heads), static_cast<int>(*spt));
  if (useFirmware) {
    const std::string edd = bio::BioPaths().sysRoot + "/firmware/edd/int13_dev";
    for (unsigned n = 0x80; n <= 0x89; ++n) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", n);
      const std::string dir = edd + hex + "/";
      unsigned long long sectors = 0;
      if (!ReadNumber(src, dir + "sectors", &sectors)) break;
      if (sectors != s && sectors != s + 1) continue;
      unsigned long long legacySpt = 0;
      if (ReadNumber(src, dir + "legacy_sectors_per_track", &legacySpt) && legacySpt != 63) continue;
      unsigned long long maxHead = 0;
      // A head number of 255 would give 256 heads, which no CHS field can hold.
      if (!ReadNumber(src, dir + "legacy_max_head", &maxHead) || maxHead >= 255) continue;
      const std::uint32_t h = static_cast<std::uint32_t>(maxHead + 1);
      if (h != *heads) {
        bio::BioTrace("althead=%d\n", static_cast<int>(h));
        *heads = h;
        *spt = 63;
        *cyl = CylindersFor(s, static_cast<std::uint64_t>(h) * 63);
      }
      return;
    }
  }
  if (*cyl <= 65533 && *spt == 63 && *heads >= 15) return;
  bio::BioTrace("althead1=255\n");
  *heads = 255;
  *spt = 63;
  *cyl = CylindersFor(s, 16065);
}

// Probes one disk path and adds it to the table (`try_to_add_disk`).
// Why a listed disk could not be served, told from the file itself (the
// disk layer's own failure, "no geometry" or "read error", says less to a
// user); it reads after "the disk image ... is".
std::string UnservedReason(const std::string& path) {
  if (g_diskCount >= bio::kMaxDisks) return "one disk more than the engine takes";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "missing (no such file)" : std::string("not examinable: ") + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "a folder, not a disk image";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("unreadable: ") + std::strerror(errno);
  std::uint8_t first[512];
  const ssize_t n = ::pread(fd, first, sizeof first, 0);
  const int readError = errno;
  ::close(fd);
  if (S_ISREG(st.st_mode) && st.st_size == 0) return "empty (0 bytes)";
  if (n < 0) return std::string("unreadable: ") + std::strerror(readError);
  if (n < static_cast<ssize_t>(sizeof first)) return "shorter than one 512-byte sector";
  return "without a disk geometry its size and first sector could give";
}

void TryToAddDisk(bio::IDiskSource* src, const std::string& path) {
  if (g_diskCount >= bio::kMaxDisks) return;
  DebugLogPrintf("Checking drive: %s...\n", path.c_str());
  std::unique_ptr<bio::IDiskDevice> dev = src->OpenDisk(path);
  if (!dev) {
    DebugLogPrintf("File not found.\n");
    return;
  }
  bio::BioTrace("try_to_add_disk %s\n", path.c_str());
  const bool mapper = IsMapperPath(path);
  bio::KernelGeometry g;
  std::uint32_t heads = 0, spt = 0, kernelCyl = 0;
  if (!dev->GetGeometry(&g) || g.heads == 0 || g.sectorsPerTrack == 0 || g.cylinders == 0) {
    DebugLogPrintf("IOCTL error!\n");
    if (!GeometryOptional(path)) return;
    if (mapper) bio::BioTrace("DM %s %s\n", path.c_str(), src->LinkTarget(path).c_str());
    heads = 255;
    spt = 63;
    kernelCyl = 0;
  } else {
    heads = g.heads;
    spt = g.sectorsPerTrack;
    kernelCyl = g.cylinders;
  }
  std::uint8_t first[512];
  if (dev->ReadAt(first, sizeof first, 0) != static_cast<std::int64_t>(sizeof first)) {
    DebugLogPrintf("Read error!\n");
    return;
  }
  const bool removable = dev->ProbeRemovable();
  if (!mapper && src->IsRaidMember(path) == 1) {
    bio::BioTrace("%s part of raid\n", path.c_str());
    return;
  }
  auto e = std::unique_ptr<DiskEntry>(new (std::nothrow) DiskEntry);
  if (!e) return;
  std::uint32_t bps = dev->GetLogicalSectorSize();
  if (bps == 0) bps = 512;
  e->params.bytesPerSector = bps;
  e->params.driveNumber = static_cast<std::uint8_t>(bio::kDriveBase + g_diskCount);
  e->params.deviceFlags = removable ? bio::kDevRemovable : 0;

  std::uint32_t size32 = 0;
  std::uint64_t size64 = 0;
  if (!dev->GetSizeSectors32(&size32)) size32 = 0;
  if (!dev->GetSizeBytes64(&size64)) size64 = 0;
  bio::BioTrace("disk size longsect=%lu bytes=%lu\n", static_cast<unsigned long>(size32),
                static_cast<unsigned long>(size64 / 512));
  // Some kernels answer the 64-bit request in sectors.
  if (size64 == 0 || size64 == size32) size64 = static_cast<std::uint64_t>(size32) * 512;
  const std::uint64_t sectors = size64 / 512;

  std::uint32_t cyl = kernelCyl;
  GetAltCHS(src, !dev->IsImageFile(), sectors, &cyl, &heads, &spt);
  std::uint32_t cylinders = static_cast<std::uint32_t>(sectors / (static_cast<std::uint64_t>(heads) * spt));
  if (cylinders == 0) cylinders = kernelCyl & 0xFFFF;
  e->params.cylinders = cylinders;
  e->params.heads = heads;
  e->params.sectorsPerTrack = spt;
  e->params.totalSectors = static_cast<std::uint64_t>(cylinders) * heads * spt;
  e->dev = std::move(dev);
  e->path = path;
  e->size = sectors;

  bio::BioTrace("add_disk rem=%d %s\n", removable ? 1 : 0, path.c_str());
  DebugLogPrintf("Hard disk parameters:\nDriveN:  %X\nCyls:    %u\nHeads:   %u\nTrkSect: %u\nTotSect: %u\n",
                 static_cast<unsigned>(e->params.driveNumber), static_cast<unsigned>(cylinders),
                 static_cast<unsigned>(heads), static_cast<unsigned>(spt),
                 static_cast<unsigned>(e->params.totalSectors.Get() & 0xFFFFFFFFu));
  g_disks[g_diskCount] = std::move(e);
  ++g_diskCount;
}

void AddCdrom(const std::string& path, int kind) {
  if (g_cdCount >= bio::kMaxCdroms) return;
  g_cds[g_cdCount].path = path;
  g_cds[g_cdCount].kind = kind;
  ++g_cdCount;
}

// Trailing number of a name after a prefix, or -1 when the rest is not digits.
long NumberAfter(const std::string& name, const std::string& prefix) {
  if (!StartsWith(name, prefix) || name.size() == prefix.size()) return -1;
  long v = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || v > 100000000) return -1;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

// Whole-disk nodes of the newer drivers: nvme<c>n<d>, mmcblk<n>, loop<n>.
void ScanNumberedDisks(bio::IDiskSource* src, const std::string& dev) {
  const std::vector<std::string> names = src->ListFolder(dev);
  struct Found {
    int family;
    long a, b;
    std::string name;
  };
  std::vector<Found> found;
  for (const std::string& n : names) {
    if (StartsWith(n, "nvme")) {
      const std::size_t pos = n.find('n', 4);
      if (pos == std::string::npos) continue;
      const long c = NumberAfter(n.substr(0, pos), "nvme");
      const long d = NumberAfter(n.substr(pos), "n");
      if (c >= 0 && d >= 0) found.push_back({0, c, d, n});
    } else if (long m = NumberAfter(n, "mmcblk"); m >= 0) {
      found.push_back({1, m, 0, n});
    } else if (long l = NumberAfter(n, "loop"); l >= 0) {
      found.push_back({2, l, 0, n});
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
    return std::tie(x.family, x.a, x.b) < std::tie(y.family, y.a, y.b);
  });
  for (const Found& f : found) TryToAddDisk(src, dev + "/" + f.name);
}

void ScanMachine(bio::IDiskSource* src) {
  const std::string dev = bio::BioPaths().devRoot;
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string p = dev + "/hd" + c;
    TryToAddDisk(src, p);
    if (src->ProbeCdrom(p, 0)) {
      bio::BioTrace("CDROM ATA %s\n", p.c_str());
      AddCdrom(p, 0);
    }
  }
  for (char c = 'a'; c <= 'z'; ++c) TryToAddDisk(src, dev + "/sd" + c);
  for (char c = 'a'; c <= 'z'; ++c) TryToAddDisk(src, dev + "/dm" + c);
  for (const char* sub : {"/ida", "/cciss", "/rd"}) {
    std::vector<std::string> names = src->ListFolder(dev + sub);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (n.size() != 4 || n[0] != 'c') continue;
      const std::string p = dev + sub + "/" + n;
      bio::BioTrace("check for disk %s\n", p.c_str());
      TryToAddDisk(src, p);
    }
  }
  for (char c = 'a'; c <= 'z'; ++c) TryToAddDisk(src, dev + "/vd" + c);
  ScanNumberedDisks(src, dev);
  for (int i = 0; i < 20 && g_cdCount < bio::kMaxCdroms; ++i) {
    const std::string p = dev + "/sr" + std::to_string(i);
    if (src->ProbeCdrom(p, 1)) {
      bio::BioTrace("CDROM SCSI %s\n", p.c_str());
      AddCdrom(p, 1);
    }
  }
}

void CloseDisks() {
  for (auto& d : g_disks) {
    if (!d) continue;
    DebugLogPrintf("Drive (0X%X) closed\n", static_cast<unsigned>(d->params.driveNumber));
    d.reset();
  }
  g_diskCount = 0;
}

bool Flushes(const DriveParams* drive) { return (drive->ioFlags & bio::kIoNoFlush) == 0; }

// A cancel the user asked for and confirmed ends the transfer about to start.
bool CancelAnswered() {
  if (g_cancelRequest.load() == 0 || g_cancelCheck == 0) return false;
  g_cancelRequest.store(0);
  if (bio::EngineHooks().CallCritAns(bio::kQuestionCancel, g_questionCode) == 0) return false;
  g_accessCancelled = 1;
  return true;
}

// Adds a run to the engine's timing totals; the totals saturate rather than wrap.
void AddTiming(LE32& time, LE32& sectors, std::int64_t elapsed, std::uint64_t done) {
  const std::uint64_t t = static_cast<std::uint64_t>(time.Get()) + static_cast<std::uint64_t>(elapsed);
  const std::uint64_t s = static_cast<std::uint64_t>(sectors.Get()) + done;
  time = static_cast<std::uint32_t>(std::min<std::uint64_t>(t, UINT32_MAX));
  sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(s, UINT32_MAX));
}

constexpr std::uint64_t kMaxSector = static_cast<std::uint64_t>(INT64_MAX) / 512;

// Reads the run back and compares; 0, 128 or 65562.
EngineError VerifyRun(DiskEntry* e, std::uint64_t firstSector, std::uint32_t count, const std::uint8_t* data) {
  std::uint8_t* buf = g_verify.get();
  std::uint32_t chunk = g_verifySectors;
  std::unique_ptr<std::uint8_t[]> own;
  if (!buf || chunk == 0) {
    // Without the preallocated buffer the write is still verified, never
    // reported good unchecked.
    chunk = std::min<std::uint32_t>(count, 127);
    own.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(std::max<std::uint32_t>(chunk, 1)) * 512]);
    if (!own) return zerr::kNoMemory;
    buf = own.get();
  }
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(chunk, count - done);
    const std::size_t len = static_cast<std::size_t>(n) * 512;
    if (e->dev->ReadAt(buf, len, (firstSector + done) * 512) != static_cast<std::int64_t>(len)) return bioerr::kIoError;
    if (std::memcmp(buf, data + static_cast<std::size_t>(done) * 512, len) != 0) return bioerr::kIoError;
    done += n;
  }
  return 0;
}

}  // namespace

EngineError InitBlockDevices(std::uint32_t verifySectors) {
  CloseDisks();
  g_cdCount = 0;
  g_verify.reset();
  g_verifySectors = 0;
  if (verifySectors > 0) {
    g_verify.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(verifySectors) * 512]);
    if (g_verify) g_verifySectors = verifySectors;
  }
  bio::IDiskSource* src = bio::SelectDiskSource();
  std::vector<std::string> fixed;
  g_unserved.clear();
  if (src->FixedDiskList(&fixed)) {
    for (const std::string& p : fixed) {
      const int before = g_diskCount;
      TryToAddDisk(src, p);
      // A listed disk that is not served shifts every later drive number: it
      // is kept so that the user can be told which one is missing.
      if (g_diskCount == before) {
        bio::BioTrace("not served %s\n", p.c_str());
        g_unserved.push_back({p, UnservedReason(p)});
      }
    }
  } else {
    ScanMachine(src);
  }
  std::string root;
  g_rootDev = 0;
  if (src->ReadSmallFile(bio::BioPaths().procRoot + "/sys/kernel/real-root-dev", &root)) {
    int v = 0;
    if (std::sscanf(root.c_str(), "%d", &v) == 1) g_rootDev = static_cast<std::uint32_t>(v);
  }
  DebugLogPrintf("Root device number: %d\n", static_cast<int>(g_rootDev));
  if (!g_handlersInstalled) {
    struct sigaction sa {};
    sa.sa_handler = OnBreakSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &g_oldInt);
    sigaction(SIGQUIT, &sa, &g_oldQuit);
    g_handlersInstalled = true;
  }
  return 0;
}

const std::vector<bio::UnservedDisk>& bio::UnservedDisks() { return g_unserved; }

void CloseBlockDevices() {
  CloseDisks();
  FreeSavedMounts();
  g_verify.reset();
  g_verifySectors = 0;
  if (g_handlersInstalled) {
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGQUIT, &g_oldQuit, nullptr);
    g_handlersInstalled = false;
  }
}

EngineError GetDriveParameters(int driveNumber, DriveParams* out, std::uint32_t flags) {
  if (flags & bio::kGdpNoCopy) return 0;
  DiskEntry* e = EntryOf(driveNumber - bio::kDriveBase);
  if (!e || !out) return bioerr::kInvalidDrive;
  *out = e->params;
  // The device size replaces the whole total: mixing its low half with the
  // CHS total's high half would name a size no disk over 2 TiB has.
  if (flags & bio::kGdpDeviceSize) out->totalSectors = e->size;
  return 0;
}

EngineError AbsRW(std::uint32_t flags, const DriveParams* drive, std::uint64_t firstSector, std::uint32_t count,
                  void* buffer) {
  if (!drive) return bioerr::kNoDisk;
  const int index = static_cast<int>(drive->driveNumber) - bio::kDriveBase;
  DiskEntry* e = EntryOf(index);
  if (!e) return bioerr::kNoDisk;

  if (CancelAnswered()) return zerr::kAborted;

  const bool write = (flags & bio::kAbsWrite) != 0;
  const bool flush = Flushes(drive);
  const bool timed = g_timing && drive->driveNumber != 0 &&
                     drive->driveNumber == (write ? g_timing->writeDrive : g_timing->readDrive);
  const std::uint32_t start = timed ? GetTimeHs() : 0;

  if (firstSector > kMaxSector || count > kMaxSector - firstSector) return bioerr::kIoError;
  auto* data = static_cast<std::uint8_t*>(buffer);
  const std::size_t len = static_cast<std::size_t>(count) * 512;
  const std::uint64_t offset = firstSector * 512;
  // A transfer where a fill is still going on waits for it.
  if (!e->dev->SettleFill(len, offset)) return bioerr::kIoError;

  bool ok;
  if (write) {
    if (flush && e->unsynced) {
      if (!e->dev->Sync()) return bioerr::kIoError;
      e->unsynced = false;
    }
    ok = e->dev->WriteAt(data, len, offset) == static_cast<std::int64_t>(len);
    if (!flush) {
      e->unsynced = true;
    } else if (ok) {
      // A write is only done once it is durable.
      if (!e->dev->Sync()) ok = false;
      e->dev->DropCache();
    }
  } else {
    ok = e->dev->ReadAt(data, len, offset) == static_cast<std::int64_t>(len);
  }

  EngineError result = 0;
  std::uint64_t done = 0;
  if (!ok) {
    int answer = 0;
    if (g_errorFunc) g_errorFunc(index, firstSector, count, bioerr::kIoError, &answer);
    std::uint64_t good = 0;
    bool retried = false;
    if ((flags & bio::kAbsRetry) || answer != 0) {
      retried = true;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* p = data + static_cast<std::size_t>(i) * 512;
        const std::uint64_t off = (firstSector + i) * 512;
        bool one = write ? e->dev->WriteAt(p, 512, off) == 512 : e->dev->ReadAt(p, 512, off) == 512;
        if (write && flush) {
          // A sector whose flush failed is not counted as written.
          if (!e->dev->Sync()) one = false;
          e->dev->DropCache();
        }
        if (one) ++good;
        if (g_errorFunc) g_errorFunc(index, firstSector + i, 1, one ? 0 : static_cast<int>(bioerr::kIoError), &answer);
      }
    }
    done = good;
    // A run whose every sector went through on the retry has succeeded.
    if (retried && good == count) {
      ok = true;
    } else {
      result = bioerr::kIoError;
    }
  }
  if (ok) {
    done = count;
    if (write && (flags & bio::kAbsVerify) && count > 0) {
      result = VerifyRun(e, firstSector, count, data);
      if (result != 0) done = 0;
    }
  }

  if (timed) {
    std::int64_t elapsed = static_cast<std::int32_t>(GetTimeHs() - start);
    if (elapsed < 0) elapsed += 8640000;  // the clock passed midnight
    if (write) {
      AddTiming(g_timing->writeTime, g_timing->writeSectors, elapsed, done);
    } else {
      AddTiming(g_timing->readTime, g_timing->readSectors, elapsed, done);
    }
  }
  return result;
}

EngineError AbsFill(std::uint32_t flags, const DriveParams* drive, std::uint64_t firstSector, std::uint64_t count,
                    std::uint8_t byte) {
  if (!drive) return bioerr::kNoDisk;
  const int index = static_cast<int>(drive->driveNumber) - bio::kDriveBase;
  DiskEntry* e = EntryOf(index);
  if (!e) return bioerr::kNoDisk;
  if (firstSector > kMaxSector || count > kMaxSector - firstSector) return bioerr::kIoError;
  if (count == 0) return 0;
  if (!Flushes(drive) && !(flags & bio::kAbsVerify) && count <= SIZE_MAX / 512) {
    if (CancelAnswered()) return zerr::kAborted;
    if (e->dev->StartFill(byte, static_cast<std::size_t>(count) * 512, firstSector * 512)) {
      e->unsynced = true;
      if (g_timing && drive->driveNumber != 0 && drive->driveNumber == g_timing->writeDrive)
        AddTiming(g_timing->writeTime, g_timing->writeSectors, 0, count);
      return 0;
    }
  }
  // At once, in pieces, as any write.
  constexpr std::uint64_t kPieceSectors = 2048;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(count, kPieceSectors)) * 512, byte);
  for (std::uint64_t at = 0; at < count; at += kPieceSectors) {
    const auto n = static_cast<std::uint32_t>(std::min(kPieceSectors, count - at));
    if (const EngineError r = AbsRW(flags | bio::kAbsWrite, drive, firstSector + at, n, piece.data())) return r;
  }
  return 0;
}

EngineError SysRW(std::uint32_t flags, int partitionId, std::uint32_t firstSector, std::uint32_t count,
                  void* buffer) {
  const std::string name = GetPartitionDeviceName(partitionId);
  if (name.empty()) return bioerr::kNoDisk;
  std::unique_ptr<bio::IDiskDevice> dev = bio::GetDiskSource()->OpenDisk(name);
  if (!dev) return bioerr::kNoDisk;
  // Reads must see what was written through the whole-disk device.
  dev->Sync();
  dev->DropCache();
  const std::size_t len = static_cast<std::size_t>(count) * 512;
  const std::uint64_t offset = static_cast<std::uint64_t>(firstSector) * 512;
  bool ok;
  if (flags & bio::kAbsWrite) {
    ok = dev->WriteAt(buffer, len, offset) == static_cast<std::int64_t>(len);
    if (!dev->Sync()) ok = false;
    dev->DropCache();
  } else {
    ok = dev->ReadAt(buffer, len, offset) == static_cast<std::int64_t>(len);
  }
  return ok ? 0 : bioerr::kIoError;
}

void SetDiskErrorFunc(DiskErrorFunc func) { g_errorFunc = func; }
DiskErrorFunc GetDiskErrorFunc() { return g_errorFunc; }
void SetDiskIoTiming(DiskIoTiming* timing) { g_timing = timing; }

EngineError TestDiskPerformance(DriveParams* drive, std::uint32_t flags) {
  if (!drive) return zerr::kBadParameter;
  const DiskEntry* e = EntryOf(static_cast<int>(drive->driveNumber) - bio::kDriveBase);
  if (!e) return bioerr::kNoDisk;
  // The test areas are the 2,048 sectors before the end of the CHS area; a disk
  // smaller than that has no room for them.
  const std::uint64_t n = std::min<std::uint64_t>(drive->totalSectors.Get(), e->size);
  if (n < 2048) return zerr::kBadParameter;
  constexpr std::uint32_t kHalf = 1024;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[2 * kHalf * 512]());
  if (!buf) return zerr::kNoMemory;
  std::uint8_t* low = buf.get();
  std::uint8_t* high = buf.get() + kHalf * 512;
  DebugLogPrintf("Performance of hard disk 0X%X (%u sectors)\n", static_cast<unsigned>(drive->driveNumber), kHalf);
  const int firstPass = (flags & bio::kPerfSkipReadPass) ? 1 : 0;
  const int lastPass = (flags & bio::kPerfWrites) ? 1 : 0;
  for (int pass = firstPass; pass <= lastPass; ++pass) {
    const std::uint32_t f = pass ? 3 : 2;
    const char* word = pass ? "write" : "read";
    const std::uint32_t t0 = GetTimeHs();
    ZRETURN_IF_ERROR(AbsRW(f, drive, n - kHalf, kHalf, high));
    const std::uint32_t t1 = GetTimeHs();
    if (flags & (1u << pass)) {
      const std::uint32_t c = t1 - t0;
      std::uint32_t s = 0;
      if (c == 0) {
        (pass ? drive->writeSlowdown : drive->readSlowdown) = -1;
        if (pass == 0 && (flags & bio::kPerfWrites)) ZRETURN_IF_ERROR(AbsRW(2, drive, n - 2 * kHalf, kHalf, low));
      } else {
        const std::uint32_t t2 = GetTimeHs();
        for (std::uint32_t i = 0; i < kHalf; ++i) ZRETURN_IF_ERROR(AbsRW(f, drive, n - 2 * kHalf + i, 1, low + i * 512));
        s = GetTimeHs() - t2;
        if (s > c) (pass ? drive->writeSlowdown : drive->readSlowdown) = static_cast<std::int32_t>((s - c) / c);
      }
      drive->ioFlags = static_cast<std::uint8_t>(drive->ioFlags | (pass ? bio::kIoWriteTested : bio::kIoReadTested));
      DebugLogPrintf("continuous %s time: %uhs\nby-sector %s time:  %uhs\n%s call time is more than %u sectors %s one\n",
                     word, c, word, s, word,
                     static_cast<unsigned>(pass ? drive->writeSlowdown.Get() : drive->readSlowdown.Get()), word);
    } else if (pass == 0) {
      ZRETURN_IF_ERROR(AbsRW(2, drive, n - 2 * kHalf, kHalf, low));
    }
  }
  return 0;
}

std::uint32_t GetTimeHs() {
  std::int64_t s = 0;
  std::int32_t us = 0;
  if (!bio::Clock().Now(&s, &us)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) * 100u + static_cast<std::uint64_t>(us / 10000));
}

std::int64_t GetTimeSeconds() {
  std::int64_t s = 0;
  std::int32_t us = 0;
  if (!bio::Clock().Now(&s, &us)) return 0;
  return s;
}

void DiskSetBreak(std::uint8_t value) { g_cancelRequest.store(value); }

std::uint8_t DiskTakeBreakState() {
  const std::uint8_t v = static_cast<std::uint8_t>(g_cancelRequest.exchange(0) | (g_accessCancelled * 2));
  g_accessCancelled = 0;
  return v;
}

void EnterNoCancelSection() {
  if (++g_noCancelDepth == 1) {
    g_savedSwitch = g_cancelCheck;
    g_cancelCheck = 0;
  }
}

void LeaveNoCancelSection() {
  if (g_noCancelDepth <= 0) return;  // unmatched leave: nothing to restore
  if (--g_noCancelDepth == 0) g_cancelCheck = g_savedSwitch;
}

void DiskSetCancelCheck(std::uint8_t on) {
  // Inside a no-cancel section the engine's switch takes effect when it ends.
  if (g_noCancelDepth > 0) {
    g_savedSwitch = on;
  } else {
    g_cancelCheck = on;
  }
}
std::uint8_t DiskGetCancelCheck() { return g_cancelCheck; }
void DiskSetQuestionCode(std::uint8_t code) { g_questionCode = code; }
void DiskSetAccessCancelled(std::uint8_t value) { g_accessCancelled = value; }
std::uint8_t DiskGetAccessCancelled() { return g_accessCancelled; }

int GetDriveLetter(const DriveParams*) { return 256; }
int GetBootDriveNumber() { return 0; }
void FlushAll() {}

EngineError SyncDrive(const DriveParams* drive) {
  if (!drive) return bioerr::kNoDisk;
  DiskEntry* e = EntryOf(static_cast<int>(drive->driveNumber) - bio::kDriveBase);
  if (!e) return bioerr::kNoDisk;
  if (!e->dev->Sync()) return bioerr::kIoError;
  e->unsynced = false;
  return 0;
}

void StartDriveWriteback(const DriveParams* drive) {
  if (!drive) return;
  if (DiskEntry* e = EntryOf(static_cast<int>(drive->driveNumber) - bio::kDriveBase)) e->dev->StartWriteback();
}

int GetDiskCount() { return g_diskCount; }
std::string GetDiskPath(int diskIndex) {
  const DiskEntry* e = EntryOf(diskIndex);
  return e ? e->path : std::string();
}
std::uint64_t GetDiskSizeSectors(int diskIndex) {
  const DiskEntry* e = EntryOf(diskIndex);
  return e ? e->size : 0;
}
bool IsImageDisk(int diskIndex) {
  const DiskEntry* e = EntryOf(diskIndex);
  return e && e->dev->IsImageFile();
}
std::uint64_t GetRootDeviceNumber() { return g_rootDev; }

int GetCdromDriveCount() { return g_cdCount; }
std::string GetCdromDrivePath(int drive) {
  return drive >= 0 && drive < g_cdCount ? g_cds[drive].path : std::string();
}
int GetCdromDriveKind(int drive) { return drive >= 0 && drive < g_cdCount ? g_cds[drive].kind : -1; }

// Partition nodes by the kernel's naming of the disk's last path component.
std::string GetPartitionDeviceName(int partitionId) {
  if (partitionId <= 0) return {};
  const int index = partitionId / 256 - 1;
  const unsigned n = static_cast<unsigned>(partitionId % 256);
  const DiskEntry* e = EntryOf(index);
  if (!e || n == 0 || e->dev->IsImageFile()) return {};
  const std::string& path = e->path;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  char out[512];
  int c = 0, d = 0;
  char tail = 0;
  if (slash != std::string::npos && (StartsWith(last, "disk") || StartsWith(last, "disc"))) {
    std::snprintf(out, sizeof out, "%s/part%u", dir.c_str(), n);
  } else if (slash != std::string::npos && last.size() > 1 && last[0] == 'd' &&
             last.find_first_not_of("0123456789", 1) == std::string::npos) {
    std::snprintf(out, sizeof out, "%sp%u", path.c_str(), n);
  } else if (slash != std::string::npos && std::sscanf(last.c_str(), "c%dd%d%c", &c, &d, &tail) == 2) {
    std::snprintf(out, sizeof out, "%s/c%dd%dp%u", dir.c_str(), c, d, n);
  } else if (!last.empty() && last.back() >= '0' && last.back() <= '9') {
    // loop0, nvme0n1, mmcblk0, md0: the kernel puts a 'p' between two numbers.
    std::snprintf(out, sizeof out, "%sp%u", path.c_str(), n);
  } else {
    std::snprintf(out, sizeof out, "%s%u", path.c_str(), n);
  }
  return out;
}

void GetPartitionDeviceName(int partitionId, char* out) {
  if (!out) return;
  const std::string s = GetPartitionDeviceName(partitionId);
  std::snprintf(out, 256, "%s", s.c_str());
}
