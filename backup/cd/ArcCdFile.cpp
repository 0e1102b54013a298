#include "backup/cd/ArcCdFile.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "cdb/CdbHostTree.h"
#include "cdb/CdbRecords.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/cdb.h"
#include "engine/core/BurnServices.h"
#include "zynkapi/zynkapi.h"

namespace cdarc {
namespace {

DiscCallback g_callback = nullptr;
void* g_context = nullptr;

struct StatusRow {
  std::int32_t status;
  EngineError error;
};
constexpr StatusRow kStatusTable[] = {
    {0, 0},          {12, 65562},     {5, 69648},      {4, 69649},      {22, 69642},
    {77, 69653},     {15, 65553},     {14, 69650},     {16, 69651},     {123, 69652},
    {34, 69654},     {27, 69655},     {103, 65681},
};
constexpr EngineError kUndefined = 69656;

// The capability a burner needs for a media type, 0 for types it never writes.
std::uint32_t NeededCapability(std::uint32_t type) {
  switch (type) {
    case cdbmedia::kCdR: case cdbmedia::kDdCdR: return cdbburner::kCdR;
    case cdbmedia::kCdRw: case cdbmedia::kDdCdRw: return cdbburner::kCdRw;
    case cdbmedia::kDvdR: return cdbburner::kDvdR;
    case cdbmedia::kDvdRwRestricted: case cdbmedia::kDvdRwSequential: return cdbburner::kDvdRw;
    case cdbmedia::kDvdRam: return cdbburner::kDvdRam;
    case cdbmedia::kDvdPlusR: return cdbburner::kDvdPlusR;
    case cdbmedia::kDvdPlusRw: return cdbburner::kDvdPlusRw;
    case cdbmedia::kBdR: return cdbburner::kBdR;
    case cdbmedia::kBdRe: return cdbburner::kBdRe;
    default: return 0;
  }
}

bool WriteOnce(std::uint32_t type) {
  return type == cdbmedia::kCdR || type == cdbmedia::kDdCdR || type == cdbmedia::kDvdR ||
         type == cdbmedia::kDvdPlusR || type == cdbmedia::kBdR;
}

// Rewritable media the library writes over as they are.
bool UsedAsTheyAre(std::uint32_t type) {
  return type == cdbmedia::kDvdPlusRw || type == cdbmedia::kDvdRam || type == cdbmedia::kBdRe;
}

void IsoDateNow(std::uint8_t out[7]) {
  const time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  const std::uint8_t v[7] = {static_cast<std::uint8_t>(std::clamp(tm.tm_year, 0, 255)),
                             static_cast<std::uint8_t>(tm.tm_mon + 1), static_cast<std::uint8_t>(tm.tm_mday),
                             static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
                             static_cast<std::uint8_t>(tm.tm_sec), 0};
  std::memcpy(out, v, 7);
}

void* OpenVolumeFile(ZYNK::CRWBlock* block, const char* path) {
  return ZYNKOpenFile(block, ZYNK_PATH_BYTES, path, "r");
}
void CloseVolumeFile(void* file) { (void)ZYNKCloseFile(file); }

constexpr BurnServices kServices = {GetCDBurners,  CreateCDArcFile, OpenVolumeFile,  ZYNKGetFileSize,
                                    ZYNKReadFile,  CloseVolumeFile, ZYNKGetLastError};

// Session flags: optimum power calibration, eject after the session, the
// library's own handling of DVD+RW and DVD-RAM.
constexpr std::int32_t kSessionFlags = 0x980;
// Room kept free on every disc.
constexpr std::uint32_t kReservedBytes = 20971520;

}  // namespace

void SetDiscCallback(DiscCallback callback, void* context) {
  g_callback = callback;
  g_context = context;
}

EngineError MapCdbStatus(std::int32_t status) {
  for (const StatusRow& r : kStatusTable)
    if (r.status == status) return r.error;
  return kUndefined;
}

EngineError GetCDBurners(std::uint8_t* list, std::uint8_t* count) {
  if (!count) return zerr::kBadParameter;
  std::uint8_t drives[255];
  std::uint8_t n = sizeof drives;
  if (const std::int32_t s = cdbGetDrives(drives, &n)) return MapCdbStatus(s);
  std::uint8_t kept = 0;
  for (std::uint8_t i = 0; i < n; ++i) {
    CDB_BURNER_INFO info{};
    if (cdbGetBurnerInfo(drives[i], &info) == 0 && (info.flags & cdbburner::kAll) != 0) drives[kept++] = drives[i];
  }
  if (!list || *count < kept) {
    *count = kept;
    return zerr::kNoMemory;
  }
  std::memcpy(list, drives, kept);
  *count = kept;
  return zerr::kSuccess;
}

CNAFile* CreateCDArcFile(std::uint8_t burner, std::uint32_t speedMode) {
  return new (std::nothrow) CArcCDFile(burner, speedMode);
}

void RegisterCdArchive() { SetBurnServices(&kServices); }

}  // namespace cdarc

using cdarc::MapCdbStatus;

CArcCDFile::CArcCDFile(std::uint8_t burner, std::uint32_t speedMode) : m_burner(burner), m_speedMode(speedMode) {}

CArcCDFile::~CArcCDFile() {
  // A file destroyed while its session is open leaves no session half made.
  if (m_sessionOpen) {
    m_failed = true;
    (void)EndSession(zerr::kAborted);
  }
  delete m_fs;
  delete[] m_run;
}

int CArcCDFile::Ask(int code, void* text, void* file) {
  return cdarc::g_callback ? cdarc::g_callback(code, cdarc::g_context, text, file) : 0;
}

int CArcCDFile::SetFileSize(std::uint64_t size) {
  m_size = size;
  return 0;
}

EngineError CArcCDFile::CheckMedia() {
  CDB_BURNER_INFO burner{};
  if (const std::int32_t s = cdbGetBurnerInfo(m_burner, &burner)) return MapCdbStatus(s);
  std::uint32_t words[3] = {0, 0, burner.flags};
  Ask(cdarc::kCodeBurnerKnown, words);
  for (;;) {
    CDB_MEDIA_INFO media{};
    int problem = -1;
    if (cdbGetMediaInfo(m_burner, &media) != 0) {
      problem = cdarc::kNoUsableMedia;
    } else {
      const std::uint32_t needed = cdarc::NeededCapability(media.mediaType);
      const bool empty = media.blank != 0 && media.recordedBlocks == 0;
      if (!needed || !(burner.flags & needed) || (cdarc::WriteOnce(media.mediaType) && !empty)) {
        problem = cdarc::kMediaNotWritable;
      } else if (!empty && !cdarc::UsedAsTheyAre(media.mediaType) && !cdarc::WriteOnce(media.mediaType)) {
        problem = cdarc::kMediaNotEmpty;
      } else {
        m_blockSize = media.blockLength ? media.blockLength : 2048;
        return zerr::kSuccess;
      }
    }
    if (problem != cdarc::kMediaNotEmpty) (void)cdbEjectDisc(m_burner);
    const int answer = Ask(cdarc::kCodeMediaProblem, reinterpret_cast<void*>(static_cast<std::intptr_t>(problem)),
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(1)));
    if (answer == 0) {
      Ask(cdarc::kCodeCancelled, nullptr);
      return zerr::kAborted;
    }
    if (problem == cdarc::kMediaNotEmpty && (answer == 1 || answer == 2)) {
      Ask(cdarc::kCodeErasing, reinterpret_cast<void*>(static_cast<std::intptr_t>(answer - 1)));
      if (const std::int32_t s = cdbErase(m_burner, answer == 1 ? 1 : 0)) return MapCdbStatus(s);
    } else if (problem == cdarc::kMediaNotEmpty && answer == 3) {
      (void)cdbEjectDisc(m_burner);
    }
    if (problem != cdarc::kMediaNotEmpty || answer == 3) (void)cdbLoadDisc(m_burner);
  }
}

EngineError CArcCDFile::OpenBurner() {
  // The image-file burners are not built here.
  if (m_burner == cdarc::kCdEmulator || m_burner == cdarc::kDvdEmulator) return 65683;
  Ask(cdarc::kCodeOpening, nullptr);
  ZRETURN_IF_ERROR(CheckMedia());
  std::uint16_t curRead = 0, maxRead = 0, curWrite = 0, maxWrite = 0;
  if (const std::int32_t s = cdbGetSpeeds(m_burner, &curRead, &maxRead, &curWrite, &maxWrite)) return MapCdbStatus(s);
  if (m_speedMode != 3) {
    const std::uint16_t speed = m_speedMode == 1 ? static_cast<std::uint16_t>(maxWrite / 2)
                                : m_speedMode == 2 ? std::uint16_t{1}
                                                   : maxWrite;
    if (const std::int32_t s = cdbSetSpeeds(m_burner, curRead, speed)) return MapCdbStatus(s);
  }
  if (const std::int32_t s = cdbOpenSession(m_burner, cdarc::kSessionFlags, 1)) return MapCdbStatus(s);
  m_sessionOpen = true;
  std::int32_t freeBlocks = 0, next = 0;
  std::int16_t speed = 0;
  if (const std::int32_t s = cdbGetSessionInfo(&freeBlocks, &speed, &next)) return MapCdbStatus(s);
  m_freeBlocks = freeBlocks - static_cast<std::int32_t>(cdarc::kReservedBytes / m_blockSize);
  m_imageFirst = static_cast<std::uint32_t>(next > 0 ? next : 0);
  struct {
    std::uint16_t speed;
    std::int32_t freeBlocks;
  } session{static_cast<std::uint16_t>(speed), m_freeBlocks};
  Ask(cdarc::kCodeSessionOpen, &session);
  return zerr::kSuccess;
}

EngineError CArcCDFile::BuildImage(const char* name) {
  if (m_size >= (std::uint64_t{1} << 32)) return MapCdbStatus(cdbstatus::kTooBig);  // one ISO record per file
  char labels[325] = {};
  Ask(cdarc::kCodeLabels, labels);
  CdbImageOptions options;
  options.kind = CdbImageKind::kRockRidge;
  if (labels[0]) options.volumeId.assign(labels, strnlen(labels, 32));
  if (const std::int32_t s = CdbCreateImageFileSystem(options, &m_fs)) return MapCdbStatus(s);
  auto* rr = dynamic_cast<Ccdb_RockRidgeFileSystem*>(m_fs);
  if (!rr) return MapCdbStatus(cdbstatus::kBadState);
  if (const std::int32_t s = rr->PutApplicationIdentifier("VANDREL_CD;")) return MapCdbStatus(s);
  // The node's content stands in for the volume: its blocks are sent from
  // the volume file as it is written.
  auto* reader = new (std::nothrow) Ccdb_ZeroFileReader(static_cast<std::uint32_t>(m_size), 0);
  if (!reader) return zerr::kNoMemory;
  std::uint8_t date[7];
  cdarc::IsoDateNow(date);
  char id[40];
  rr->TruncateName(id, 0, name);
  Ccdb_RockRidgeTreeNode* node = nullptr;
  std::int32_t s = rr->CreateRockRidgeTreeNode(0, 0, reader, date, id, name, CdbRrMakePx(0100644, 1, 0, 0),
                                               CdbRrMakeTf(date, date, date), &node);
  if (s) {
    delete reader;
    return MapCdbStatus(s);
  }
  if ((s = m_fs->GetRootNode()->AddChildNode(node)) != 0) {
    delete node;
    return MapCdbStatus(s);
  }
  m_fs->PutFirstLBA(m_imageFirst);
  if ((s = m_fs->Precalculate()) != 0 || (s = m_fs->Prepare()) != 0) return MapCdbStatus(s);
  const std::uint32_t imageBlocks = m_fs->GetImageSizeInLBs();
  if (static_cast<std::int64_t>(imageBlocks) > m_freeBlocks) return MapCdbStatus(cdbstatus::kTooBig);
  m_imageEnd = m_imageFirst + imageBlocks;
  m_fileFirst = node->GetLocation();
  m_fileBlocks = reader->GetSizeInLBs();
  if (m_fileFirst < m_imageFirst || m_fileFirst + m_fileBlocks > m_imageEnd) return MapCdbStatus(cdbstatus::kBadState);
  m_current = m_imageFirst;
  if ((s = cdbCreateFile("DbImage", static_cast<std::int32_t>(imageBlocks))) != 0) return MapCdbStatus(s);
  return zerr::kSuccess;
}

int CArcCDFile::OpenCreateFile(const char* name, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (!name || !*name || m_sessionOpen || m_fs) return zerr::kBadParameter;
  m_run = new (std::nothrow) std::uint8_t[kRunBlocks * 2048];
  if (!m_run) return zerr::kNoMemory;
  EngineError e = OpenBurner();
  if (e == zerr::kSuccess && m_blockSize != 2048) e = MapCdbStatus(cdbstatus::kInvalid);
  if (e == zerr::kSuccess) e = BuildImage(name);
  if (e == zerr::kSuccess) {
    Ask(cdarc::kCodePartBegins, const_cast<char*>(name));
    std::uint32_t megabytes = static_cast<std::uint32_t>((std::uint64_t{m_imageEnd - m_imageFirst} * 2048) >> 20);
    Ask(cdarc::kCodeWriting, &megabytes);
    e = WriteImageUntil(m_fileFirst);
  }
  if (e != zerr::kSuccess && m_sessionOpen) {
    m_failed = true;
    (void)EndSession(e);
  }
  return static_cast<int>(e);
}

EngineError CArcCDFile::Append(const void* data, std::uint32_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length) {
    const std::uint32_t n = std::min(length, kRunBlocks * 2048 - m_fill);
    std::memcpy(m_run + m_fill, p, n);
    m_fill += n;
    p += n;
    length -= n;
    if (m_fill == kRunBlocks * 2048) ZRETURN_IF_ERROR(FlushRun());
  }
  return zerr::kSuccess;
}

EngineError CArcCDFile::FlushRun() {
  if (!m_fill) return zerr::kSuccess;
  const std::int32_t s = cdbWrite(m_run, static_cast<std::int32_t>(m_fill));
  m_fill = 0;
  return MapCdbStatus(s);
}

EngineError CArcCDFile::WriteImageUntil(std::uint32_t end) {
  std::uint8_t block[2048];
  for (; m_current < end; ++m_current) {
    if (m_current >= m_fileFirst && m_current < m_fileFirst + m_fileBlocks) {
      std::memset(block, 0, sizeof block);
    } else if (const std::int32_t s = m_fs->GetData(m_current, block)) {
      return MapCdbStatus(s);
    }
    ZRETURN_IF_ERROR(Append(block, sizeof block));
  }
  return zerr::kSuccess;
}

int CArcCDFile::WriteFile(const void* data, std::uint32_t length) {
  if (!m_sessionOpen || m_failed) return zerr::kAborted;
  if (!data || length > m_size - m_written) return static_cast<int>(MapCdbStatus(cdbstatus::kTooBig));
  EngineError e = Append(data, length);
  if (e == zerr::kSuccess) {
    m_written += length;
    m_current = m_fileFirst + static_cast<std::uint32_t>(m_written / 2048);
  } else {
    m_failed = true;
  }
  return static_cast<int>(e);
}

EngineError CArcCDFile::EndSession(EngineError result) {
  if (m_failed) (void)cdbAbort();
  Ask(cdarc::kCodeClosing, nullptr);
  EngineError e = result;
  if (!m_failed) e = MapCdbStatus(cdbCloseFile());
  const EngineError closed = MapCdbStatus(cdbCloseSession());
  cdbReleaseDevice(m_burner);
  m_sessionOpen = false;
  delete m_fs;
  m_fs = nullptr;
  if (e == zerr::kSuccess) e = closed;
  return e;
}

int CArcCDFile::CloseFile() {
  if (!m_sessionOpen) return zerr::kSuccess;
  EngineError e = m_failed ? zerr::kAborted : zerr::kSuccess;
  // A volume shorter than announced would read back as zeros: never a success.
  if (e == zerr::kSuccess && m_written != m_size) e = MapCdbStatus(34);
  if (e == zerr::kSuccess) {
    // The volume's last block is completed with zeros, then the rest of the image.
    const std::uint32_t partial = static_cast<std::uint32_t>(m_written % 2048);
    if (partial) {
      static const std::uint8_t kZeros[2048] = {};
      e = Append(kZeros, 2048 - partial);
    }
    m_current = m_fileFirst + m_fileBlocks;
    if (e == zerr::kSuccess) e = WriteImageUntil(m_imageEnd);
    if (e == zerr::kSuccess) e = FlushRun();
  }
  if (e != zerr::kSuccess) m_failed = true;
  return static_cast<int>(EndSession(e));
}
