// The core: the drive table, the address conversions and the drive and media
// queries behind the interface.
#include "cdb/Ccdb_Core.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "cdb/Ccdb_ContentReader.h"

int32_t cdbGetTrackInfo(uint8_t drive, uint32_t track, int32_t* iso, int32_t* joliet, int32_t* udf, int32_t* boot);

int32_t Ccdb_LBAToMSFBCD(int32_t lba, uint8_t out[3]) {
  int32_t v;
  if (lba >= -150 && lba <= 449999) {
    v = lba + 150;
  } else if (lba >= -45150 && lba <= -151) {
    v = lba + 450150;
  } else {
    out[0] = out[1] = out[2] = 0xFF;
    CDB_FAIL("Ccdb_Core::LBAToMSFBCD(): EXITing with failure, convertion is incorrect #1\n");
    return 0;
  }
  out[0] = OsWrap_ToBcd(static_cast<uint8_t>(v / 4500));
  out[1] = OsWrap_ToBcd(static_cast<uint8_t>((v % 4500) / 75));
  out[2] = OsWrap_ToBcd(static_cast<uint8_t>(v % 75));
  if (lba >= 404850) {
    CDB_FAIL("Ccdb_Core::LBAToMSFBCD(): EXITing with failure, convertion is incorrect #2\n");
    return 0;
  }
  return 1;
}

int32_t MSFToLBA(uint8_t minutes, uint8_t seconds, uint8_t frames, int32_t plain) {
  int32_t n = (minutes * 60 + seconds) * 75 + frames;
  return (minutes <= 89 || plain == 1) ? n - 150 : n - 450150;
}

void FormatRawSectorHeader(uint8_t* sector, int32_t lba, uint8_t mode) {
  sector[0] = 0;
  std::memset(sector + 1, 0xFF, 10);
  sector[11] = 0;
  Ccdb_LBAToMSFBCD(lba, sector + 12);
  sector[15] = mode;
}

void FormatRawSectorHeaders(uint8_t* buffer, uint32_t count, uint32_t stride, int32_t firstLba, uint8_t mode) {
  for (uint32_t i = 0; i < count; ++i) FormatRawSectorHeader(buffer + i * stride, firstLba + static_cast<int32_t>(i), mode);
}

Ccdb_Core::Ccdb_Core(int32_t cacheObjects) : Ccdb_CacheManager(cacheObjects) {
  if (m_status) {
    CDB_FAIL("Ccdb_Core::Ccdb_Core(): EXITing with failure, parent object (cache manager) was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return;
  }
  if (int32_t s = OsWrap_CreateEvent(&m_newSession)) {
    CDB_FAIL("Ccdb_Core::Ccdb_Core(): EXITing with failure, OsWrap_CreateEvent( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(&m_newSession), static_cast<long>(s), s);
    m_status = s;
    return;
  }
  if (int32_t s = OsWrap_CreateEvent(&m_readySession)) {
    CDB_FAIL("Ccdb_Core::Ccdb_Core(): EXITing with failure, OsWrap_CreateEvent( %p ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(&m_readySession), static_cast<long>(s), s);
    OsWrap_DestroyEvent(m_newSession);
    m_newSession = nullptr;
    m_status = s;
    return;
  }
  m_driveCount = 0;
  for (int32_t n = 0; n < kMaxDrives; ++n) {
    auto* d = new (std::nothrow) Ccdb_Device(n);
    if (!d) {
      CDB_FAIL("Ccdb_Core::Ccdb_Core(): WARNING! new Ccdb_Device( %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<long>(n), 12L, 12);
      continue;
    }
    if (d->GetInitStatus() != 0) {
      delete d;
      continue;
    }
    m_drives[m_driveCount++] = d;
  }
  m_currentDrive = 0;
  for (int32_t i = 0; i < m_driveCount; ++i)
    CDB_FAIL("Ccdb_Core::Ccdb_Core(): Device %ld from %ld, Vendor Id <%s>, Product Id <%s>, Burner flags 0x%08X, Internal number %ld\n",
             static_cast<long>(i + 1), static_cast<long>(m_driveCount), m_drives[i]->VendorId(),
             m_drives[i]->ProductId(), m_drives[i]->CapabilityFlags(), static_cast<long>(m_drives[i]->DeviceNumber()));
  if (int32_t s = OsWrap_CreateMutex(&m_mutex)) {
    m_status = s;
    return;
  }
  std::strcpy(m_fileName, "FILENAME.BIN");
  m_dataKind = 1;
}

Ccdb_Core::~Ccdb_Core() {
  if (m_status) {
    CDB_FAIL("Ccdb_Core::~Ccdb_Core(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
  }
  if (m_newSession) OsWrap_DestroyEvent(m_newSession);
  if (m_readySession) OsWrap_DestroyEvent(m_readySession);
  while (m_driveCount > 0) {
    delete m_drives[m_driveCount - 1];
    m_drives[--m_driveCount] = nullptr;
  }
  OsWrap_FreeMemory(m_tracks);
  if (m_mutex) OsWrap_DestroyMutex(m_mutex);
}

int32_t Ccdb_Core::DriveCheck(const char* method, uint8_t drive, bool refuseInSession, Ccdb_Device** out) {
  if (m_status) {
    CDB_FAIL("Ccdb_Core::%s(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n", method,
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  if (refuseInSession && m_sessionOpen) {
    CDB_FAIL("Ccdb_Core::%s(): EXITing with failure, session is opened already, status %ld ( 0x%X )\n", method, 77L, 77);
    return 77;
  }
  if (drive == 0 || drive > m_driveCount) {
    CDB_FAIL("Ccdb_Core::%s(): EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%X )\n", method,
             static_cast<long>(drive), static_cast<long>(m_driveCount), 15L, 15);
    return 15;
  }
  *out = m_drives[drive - 1];
  return 0;
}

int32_t Ccdb_Core::GetBurnerInfo(uint8_t drive, CDB_BURNER_INFO* info) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("GetBurnerInfo", drive, false, &d)) return s;
  std::memset(info, 0, sizeof *info);
  info->flags = d->CapabilityFlags();
  std::snprintf(info->vendorId, sizeof info->vendorId, "%s", d->VendorId());
  std::snprintf(info->productId, sizeof info->productId, "%s", d->ProductId());
  return 0;
}

// Marks the core busy for a query and clears the mark on every way out.
namespace {
struct BusyMark {
  int32_t& flag;
  explicit BusyMark(int32_t& f) : flag(f) { flag = 1; }
  ~BusyMark() { flag = 0; }
};
}  // namespace

int32_t Ccdb_Core::GetMediaInfo(uint8_t drive, CDB_MEDIA_INFO* info) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("GetMediaInfo", drive, true, &d)) return s;
  int32_t type = 0;
  {
    BusyMark busy(m_sessionOpen);
    if (int32_t s = d->TestUnitReady()) {
      CDB_FAIL("EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
      return s;
    }
    std::memset(info, 0, sizeof *info);
    type = d->GetMediaType();
    info->mediaType = static_cast<uint32_t>(type);
    uint8_t cap[128] = {};
    if (int32_t s = d->ReadCapacity(cap, sizeof cap)) {
      CDB_FAIL("WARNING! ReadCapacity failed with failure, error code %d(0x%04X).\n", s, s);
    } else {
      uint32_t last = zbits::GetBE32(cap);
      info->recordedBlocks = last ? static_cast<int32_t>(last + 1) : 0;
      info->blockLength = zbits::GetBE32(cap + 4);
    }
    uint8_t fmt[1024] = {};
    if (int32_t s = d->ReadFormatCapacity(fmt, sizeof fmt))
      CDB_FAIL("WARNING! ReadFormatCapacity failed with failure, error code %d(0x%04X).\n", s, s);
    else if ((fmt[8] & 3) == 1)
      info->unformattedCapacity = zbits::GetBE32(fmt + 4);
    info->blank = 0;
    info->appendable = 0;
    info->capacity = -1;
    uint8_t disc[1024] = {};
    if (int32_t s = d->ReadDiscInfo(disc, sizeof disc)) {
      CDB_FAIL("WARNING! ReadDiscInfo failed with failure, error code %d(0x%04X).\n", s, s);
    } else {
      int status = disc[2] & 3;
      info->appendable = status < 2 ? 1 : 0;
      info->blank = status == 0 ? 1 : 0;
      if ((type >= 5 && type <= 10) || type == 15 || type == 16) {
        info->capacity = static_cast<int32_t>(zbits::GetBE32(disc + 20));
      } else if (type == 2 || type == 3 || type == 12 || type == 13) {
        // Computed wide: the drive's bytes may name a time no block number reaches.
        const int64_t v = ((int64_t{disc[20]} * 3600 + disc[21]) * 60 + disc[22]) * 75 + disc[23];
        if (v > 0 && v <= INT32_MAX) info->capacity = static_cast<int32_t>(v);
      }
    }
    if (type != cdbmedia::kDvdPlusRw && type != cdbmedia::kDvdRam) return 0;
    // The capacity of a random-writable medium is the whole medium; what is
    // used is what its file system says.
    uint8_t pvd[2048];
    int32_t r = d->Read10(pvd, sizeof pvd, 16, 1);
    if (r == 0 && std::memcmp(pvd + 1, "CD001", 5) == 0) {
      info->recordedBlocks = static_cast<int32_t>(zbits::GetLE32(pvd + 80));
      return 0;
    }
    if (r) CDB_FAIL("Reading of 1 LBA failed, breaking execution with failure, error code %d(0x%04X).\n", r, r);
    uint8_t ti[40];
    // Built by the library itself for these media, whatever code the drive
    // stored at its last session.
    if ((r = d->ReadTrackInfoForDVDPLUSRWRAM(ti, 1)) != 0) {
      CDB_FAIL("Reading of PVD failed, breaking execution with failure, error code %d(0x%04X).\n", r, r);
      CDB_FAIL("Failed to find used spac size for +RW or RAM disc.\n");
      return 0;
    }
    if (zbits::GetBE32(ti + 24) == 0) info->recordedBlocks = 0;
  }
  int32_t udf = 0;
  if (int32_t r = cdbGetTrackInfo(drive, 1, nullptr, nullptr, &udf, nullptr)) {
    CDB_FAIL("cdbGetTrackInfo failed, breaking execution with failure, error code %d(0x%04X).\n", r, r);
  } else if (!udf) {
    CDB_FAIL("This is not UDF filesystem, breaking execution with failure, error code %d(0x%04X).\n", 0, 0);
  } else {
    Ccdb_ScopedBuffer buffer(32768);
    if (!buffer.Get()) {
      CDB_FAIL("Memory allocation failed, breaking execution with failure, error code %d(0x%04X).\n", 12, 12);
    } else if (int32_t r2 = d->Read10(buffer.Get(), 32768, 32, 16)) {
      CDB_FAIL("Read10 of UDF structures failed, breaking execution with failure, error code %d(0x%04X).\n", r2, r2);
    } else {
      for (int i = 0; i < 16; ++i)
        if (zbits::GetLE16(buffer.Get() + i * 2048) == 5) {
          info->recordedBlocks = static_cast<int32_t>(zbits::GetLE32(buffer.Get() + i * 2048 + 192));
          return 0;
        }
    }
  }
  CDB_FAIL("Failed to find used spac size for +RW or RAM disc.\n");
  return 0;
}

int32_t Ccdb_Core::SetSpeeds(uint8_t drive, uint16_t read, uint16_t write) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("SetSpeeds", drive, true, &d)) return s;
  BusyMark busy(m_sessionOpen);
  int32_t s = d->SetSpeeds(read, write);
  if (s)
    CDB_FAIL("Ccdb_Core::SetSpeeds(): WARNING! SetSpeeds( %ld, %ld ) failed, status %ld ( 0x%X )\n", static_cast<long>(read),
             static_cast<long>(write), static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Core::GetSpeeds(uint8_t drive, uint16_t* curRead, uint16_t* maxRead, uint16_t* curWrite, uint16_t* maxWrite) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("GetSpeeds", drive, true, &d)) return s;
  BusyMark busy(m_sessionOpen);
  return d->GetSpeeds(curRead, maxRead, curWrite, maxWrite);
}

int32_t Ccdb_Core::Erase(uint8_t drive, int32_t flags) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("Erase", drive, true, &d)) return s;
  m_currentDrive = drive - 1;
  BusyMark busy(m_sessionOpen);
  int32_t s = d->Erase(flags & 1);
  if (s) {
    CDB_FAIL("Ccdb_Core::Erase(): EXITing with failure, Erase( 0x%08X ) failed, status %ld ( 0x%X )\n", flags,
             static_cast<long>(s), s);
    return s;
  }
  if (flags & 2) {
    CDB_FAIL("Ccdb_Core::Erase(): Ejecting the disc...\n");
    if ((s = d->Eject()) != 0)
      CDB_FAIL("Ccdb_Core::Erase(): EXITing with failure, Eject() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
  } else {
    CDB_FAIL("Ccdb_Core::Erase(): Eject skipped by user\n");
  }
  return s;
}

int32_t Ccdb_Core::LockDisc(uint8_t drive, int lock) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck(lock ? "LockDisc" : "UnLockDisc", drive, false, &d)) return s;
  int32_t s = d->PreventAllowMediumRemoval(lock);
  if (s && lock)
    CDB_FAIL("Ccdb_Core::LockDisc(): EXITing with failure, l__PCcdb_Device->PreventAllowMediumRemoval( CDB_YES ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  else if (s)
    CDB_FAIL("Ccdb_Core::UnLockDisc(): EXITing with failure, l__PCcdb_Device->PreventAllowMediumRemoval( CDB_NO ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Core::LoadDisc(uint8_t drive) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("LoadDisc", drive, false, &d)) return s;
  int32_t s = d->Load();
  if (s) CDB_FAIL("Ccdb_Core::LoadDisc(): EXITing with failure, l__PCcdb_Device->Load() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Core::EjectDisc(uint8_t drive) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("EjectDisc", drive, false, &d)) return s;
  int32_t s = d->Eject();
  if (s) CDB_FAIL("Ccdb_Core::EjectDisc(): EXITing with failure, l__PCcdb_Device->Eject() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Core::EnableErrorRecovery(uint8_t drive, int32_t enable) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("EnableErrorRecovery", drive, false, &d)) return s;
  int32_t s = d->EnableErrorRecovery(enable);
  if (s)
    CDB_FAIL("Ccdb_Core::EnableErrorRecovery(): EXITing with failure, l__PCcdb_Device->EnableErrorRecovery( %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(enable), static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Core::Read(uint8_t drive, void* buffer, uint32_t length, int32_t lba, uint32_t blocks) {
  Ccdb_Device* d = nullptr;
  if (int32_t s = DriveCheck("Read", drive, false, &d)) return s;
  int32_t s = d->Read10(buffer, length, lba, blocks);
  if (s)
    CDB_FAIL("Ccdb_Core::Read(): EXITing with failure, Read10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n", buffer,
             static_cast<long>(length), static_cast<long>(lba), static_cast<long>(blocks), static_cast<long>(s), s);
  return s;
}

void Ccdb_Core::ReleaseDevice(uint8_t drive) {
  if (Ccdb_Device* d = Drive(drive)) d->ReleaseDevice();
}

int32_t Ccdb_Core::GetFileInfo(const char* path, CDB_FILE_INFO* info) {
  if (m_status) return m_status;
  CDB_FILE_HANDLE h;
  if (int32_t s = OsWrap_CreateFile(&h, path, 1)) {
    CDB_FAIL("Ccdb_Core:GetFileInfo(): EXITing with failure, OsWrap_CreateFile( %p, <%s>, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(&h), path, 1L, static_cast<long>(s), s);
    return s;
  }
  Ccdb_ScopedBuffer buffer(34816);
  if (!buffer.Get()) {
    CDB_FAIL("Ccdb_Core::GetFileInfo(): EXITing with failure, OsWrap_AllocateMemory( %ld ) failed, status %ld ( 0x%X )\n",
             34816L, 12L, 12);
    OsWrap_CloseFile(&h);
    return 12;
  }
  int32_t s = OsWrap_ReadFile(&h, buffer.Get(), 34816);
  OsWrap_CloseFile(&h);
  if (s) {
    CDB_FAIL("Ccdb_Core::GetFileInfo(): EXITing with failure, OsWrap_ReadFile( %p, %p, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(&h), static_cast<void*>(buffer.Get()), 34816L, static_cast<long>(s), s);
    return s;
  }
  const uint8_t* b = buffer.Get();
  std::memset(info, 0, sizeof *info);
  info->blockSize = 2048;
  info->dataMode = 1;
  if (std::memcmp(b + 32769, "CD001", 5) == 0)
    info->iso9660 = 1;
  else
    CDB_FAIL("Ccdb_Core::GetFileInfo(): Sequence of 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X is not recognized as valid ISO9660 one\n",
             b[32769], b[32770], b[32771], b[32772], b[32773]);
  static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  if (std::memcmp(b, kSync, 12) == 0) {
    info->writeModeFlags = 0x11;
    info->blockSize = 2352;
    info->dataMode = b[15] & 3;
    if (std::memcmp(b + 2448, kSync, 12) == 0) {
      info->writeModeFlags = 0x31;
      info->blockSize = 2448;
    }
  }
  return 0;
}
