// The drive's side of a write session (write parameters, cue sheets, packet
// writes, flushing and closing per medium, erasing) and its media, capacity,
// speed, tray and formatting operations.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cdb/Ccdb_Device.h"

namespace {
// Blocks in a packet of fixed-packet writing.
constexpr uint32_t kFixedPacketBlocks = 16;

int32_t MsfToLba(uint8_t m, uint8_t s, uint8_t f) {
  int32_t n = (m * 60 + s) * 75 + f;
  return m < 90 ? n - 150 : n - 450150;
}
bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }
}  // namespace

int32_t LBAToMSF(int32_t lba, uint8_t msf[3]) {
  int32_t v;
  if (lba >= -150 && lba <= 449999) {
    v = lba + 150;
  } else if (lba >= -45150 && lba < -150) {
    v = lba + 450150;
  } else {
    msf[0] = msf[1] = msf[2] = 0xFF;
    CDB_FAIL_AT(kCdbDeviceModule, "EXITing with failure, convertion is incorrect #1\n");
    return 0;
  }
  msf[0] = static_cast<uint8_t>(v / 4500);
  msf[1] = static_cast<uint8_t>((v % 4500) / 75);
  msf[2] = static_cast<uint8_t>(v % 75);
  if (lba >= 404850) {
    CDB_FAIL_AT(kCdbDeviceModule, "EXITing with failure, convertion is incorrect #2\n");
    return 0;
  }
  return 1;
}

// ---- capacity and track information ---------------------------------------------

int32_t Ccdb_Device::GetCapacityInfo(uint32_t* lastLba, uint32_t* blockLength) {
  uint8_t b[128] = {};
  int32_t s = ReadCapacity(b, sizeof b);
  if (s) {
    CDB_FAIL("Ccdb_Device::GetCapacityInfo(): EXITing with failure, ReadCapacity( %p, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(b), 128L, static_cast<long>(s), s);
    return s;
  }
  if (lastLba) *lastLba = zbits::GetBE32(b);
  if (blockLength) *blockLength = zbits::GetBE32(b + 4);
  return 0;
}

int32_t Ccdb_Device::ReadTrackInfo(void* buffer, uint32_t length, int addressType, uint32_t number) {
  int32_t code = m_mediaType, s = 0;
  if (code == 6 || code == 9 || code == 16) {
    uint8_t block[40];
    s = ReadTrackInfoForDVDPLUSRWRAM(block, number);
    if (!s) std::memcpy(buffer, block, length < 40 ? length : 40);
  } else {
    if ((code == 4 || code == 5 || code == 7 || code == 8 || code == 10 || code == 15) && number == 255) {
      uint8_t disc[4096] = {};
      s = ReadDiscInfo(disc, sizeof disc);
      if (s) {
        CDB_FAIL_AT(kCdbDeviceModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        return s;
      }
      number = disc[6];
      m_lastTrack = disc[6];
    }
    s = ReadTrackInfoPlain(buffer, length, addressType, number);
  }
  if (s) CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Device::ReadTrackInfoForDVDPLUSRWRAM(uint8_t* b, uint32_t number) {
  uint32_t last = 0, blockLength = 0;
  int32_t s = GetCapacityInfo(&last, &blockLength);
  if (s) {
    CDB_FAIL_AT(kCdbDeviceModule, "GetCapacityInfo failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
    return s;
  }
  std::memset(b, 0, 40);
  zbits::PutBE16(b, 0x0028);
  b[6] = 1;
  if (last == 0) {
    if (number != 1 && number != 255) {
      s = cdbstatus::kNoEntry;
    } else {
      b[2] = b[3] = 1;
    }
  } else {
    uint32_t used = 0;
    bool found = false;
    uint8_t pvd[2048];
    int32_t r = Read10(pvd, sizeof pvd, 16, 1);
    if (r == 0 && std::memcmp(pvd + 1, "CD001", 5) == 0) {
      used = zbits::GetLE32(pvd + 80);
      found = true;
    } else {
      if (r) CDB_FAIL_AT(kCdbDeviceModule, "Read10 finished with failure, error code %d(0x%04X).\n", r, r);
      CDB_FAIL_AT(kCdbDeviceModule, "PVD signature 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X is bad.\n", pvd[1], pvd[2], pvd[3], pvd[4],
                  pvd[5]);
      auto* udf = static_cast<uint8_t*>(OsWrap_AllocateMemory(32768));
      if (!udf) {
        s = cdbstatus::kNoMemory;
        CDB_FAIL_AT(kCdbDeviceModule, "Memory allocation failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
        return s;
      }
      r = Read10(udf, 32768, 32, 16);
      if (r) {
        CDB_FAIL_AT(kCdbDeviceModule, "Read10 of UDF structures failed, breaking execution with failure, error code %d(0x%04X).\n",
                    r, r);
      } else {
        for (int i = 0; i < 16 && !found; ++i)
          if (zbits::GetLE16(udf + i * 2048) == 5) {
            used = zbits::GetLE32(udf + i * 2048 + 192);
            found = true;
          }
      }
      OsWrap_FreeMemory(udf);
    }
    if (found && number == 1) {
      b[2] = b[3] = 1;
      zbits::PutBE32(b + 24, used);
    } else if (found && (number == 2 || number == 255)) {
      b[2] = b[3] = 2;
      b[6] |= 0x40;
      b[7] = 1;
      zbits::PutBE32(b + 8, used);
      zbits::PutBE32(b + 12, used);
      zbits::PutBE32(b + 16, last - used);
    } else if (!found && (number == 1 || number == 255)) {
      b[2] = b[3] = 1;
      b[6] |= 0x40;
      b[7] = 1;
      zbits::PutBE32(b + 16, last);
    } else {
      s = cdbstatus::kNoEntry;
    }
  }
  if (s) {
    CDB_FAIL_AT(kCdbDeviceModule, "Track number %d is bad.\n", static_cast<int>(number));
    CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  }
  return s;
}

void Ccdb_Device::DumpAndParseTrackInfo(const uint8_t* info, CDB_TRACK_PARSE* out) {
  if (zbits::GetBE16(info) < 40) CDB_FAIL("WARNING! Length %ld less then %ld!\n", static_cast<long>(zbits::GetBE16(info)), 40L);
  out->blank = (info[6] >> 6) & 1;
  out->nwaValid = info[7] & 1;
  out->nwa = static_cast<int32_t>(zbits::GetBE32(info + 12));
  out->freeBlocks = zbits::GetBE32(info + 16);
  out->trackSize = zbits::GetBE32(info + 24);
  out->trackNumber = info[2];
}

// ---- speeds, buffer, error recovery, tray ---------------------------------------

int32_t Ccdb_Device::SetSpeeds(uint16_t read, uint16_t write) {
  int32_t s = SetSpeedsForCD(read, write);
  if (s)
    CDB_FAIL("Ccdb_Device::SetSpeeds(): WARNING! SetSpeedsForCD( %ld, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(read), static_cast<long>(write), static_cast<long>(s), s);
  if (m_mediaType > 3) {
    CDB_FAIL("Ccdb_Device::SetSpeeds(): DVD media ( %ld ) inserted, executing DVD related code\n", static_cast<long>(m_mediaType));
    int32_t d = SetSpeedsForDVD(read, write);
    if (d == 0)
      s = 0;
    else
      CDB_FAIL("Ccdb_Device::SetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<long>(read), static_cast<long>(write), static_cast<long>(d), d);
  }
  if (s) CDB_FAIL("Ccdb_Device::SetSpeeds(): EXITing with failure, status %ld ( 0x%X )\n", static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Device::SetSpeedsForDVD(uint16_t read, uint16_t write) {
  uint8_t b[1024] = {};
  uint32_t end = 2298495;
  int32_t s = GetPerformance(0, 3, 0, 1, b, sizeof b);
  if (s) {
    CDB_FAIL("Ccdb_Device::SetSpeedsForDVD(): WARNING! GetPerformance( 0x%02X, 0x%02X, %ld, %ld, %p, %ld ) failed, using default DVD capacity, status %ld ( 0x%X )\n",
             0, 3, 0L, 1L, static_cast<void*>(b), 1024L, static_cast<long>(s), s);
  } else if (zbits::GetBE32(b) + 4 < 16) {
    CDB_FAIL("Ccdb_Device::SetSpeedsForDVD(): WARNING! Current write speed returned %ld UCHARs instead of expected at least %ld UCHARs\n",
             static_cast<long>(zbits::GetBE32(b) + 4), 16L);
  } else {
    end = zbits::GetBE32(b + 12);
    CDB_FAIL("Ccdb_Device::SetSpeedsForDVD(): Ending LBA: %ld\n", static_cast<long>(end));
  }
  s = SetStreaming(read, write, end);
  if (s)
    CDB_FAIL("Ccdb_Device::SetSpeedsForDVD(): EXITing with failure, SetStreaming( %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(read), static_cast<long>(write), static_cast<long>(end), static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Device::GetCurrentSpeedsForDVD(uint16_t* read, uint16_t* write) {
  struct Ask {
    int dataType;
    uint16_t* out;
    const char* what;
  };
  for (const Ask& a : {Ask{0x10, read, "read"}, Ask{0x14, write, "write"}}) {
    uint8_t b[1024] = {};
    int32_t s = GetPerformance(a.dataType, 0, 0, 1, b, sizeof b);
    if (s) {
      CDB_FAIL("Ccdb_Device::GetCurrentSpeedsForDVD(): WARNING! GetPerformance( 0x%02X, 0x%02X, %ld, 0x%04X, %p, %ld ) for current %s speed failed, status %ld ( 0x%X )\n",
               a.dataType, 0, 0L, 1, static_cast<void*>(b), 1024L, a.what, static_cast<long>(s), s);
    } else if (zbits::GetBE32(b) + 4 < 16) {
      CDB_FAIL("Ccdb_Device::GetCurrentSpeedsForDVD(): WARNING! Current %s speed returned %ld UCHARs instead of expected at least %ld UCHARs\n",
               a.what, static_cast<long>(zbits::GetBE32(b) + 4), 16L);
    } else if (a.out) {
      *a.out = zbits::GetBE16(b + 22);
      CDB_FAIL("Ccdb_Device::GetCurrentSpeedsForDVD(): Current %s speed in KBps: %ld, StartPerformance: %ld, EndPerformance: %ld\n",
               a.what, static_cast<long>(*a.out), static_cast<long>(zbits::GetBE32(b + 12)),
               static_cast<long>(zbits::GetBE32(b + 20)));
    }
  }
  return 0;
}

int32_t Ccdb_Device::GetSpeeds(uint16_t* curRead, uint16_t* maxRead, uint16_t* curWrite, uint16_t* maxWrite) {
  uint8_t b[1024] = {};
  int32_t s = ModeSense10(b, sizeof b, 0x2A, 0);
  if (s) return s;
  const uint8_t* p = b + 8;
  uint16_t cr = zbits::GetBE16(p + 14), mr = zbits::GetBE16(p + 8), cw = zbits::GetBE16(p + 20), mw = zbits::GetBE16(p + 18);
  if (m_mediaType > 3) {
    CDB_FAIL("Ccdb_Device::GetSpeeds(): DVD media ( %ld ) inserted, executing DVD related code\n", static_cast<long>(m_mediaType));
    GetCurrentSpeedsForDVD(&cr, &cw);
    if (int32_t d = SetSpeedsForDVD(0xFFFF, 0xFFFF))
      CDB_FAIL("Ccdb_Device::GetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) as fastest failed, status %ld ( 0x%X )\n",
               65535L, 65535L, static_cast<long>(d), d);
    GetCurrentSpeedsForDVD(&mr, &mw);
    if (int32_t d = SetSpeedsForDVD(cr, cw))
      CDB_FAIL("Ccdb_Device::GetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) as stored failed, status %ld ( 0x%X )\n",
               static_cast<long>(cr), static_cast<long>(cw), static_cast<long>(d), d);
  }
  if (curRead) *curRead = cr;
  if (maxRead) *maxRead = mr;
  if (curWrite) *curWrite = cw;
  if (maxWrite) *maxWrite = mw;
  return 0;
}

int32_t Ccdb_Device::GetBufferCapacity(uint32_t* length, uint32_t* freeLength) {
  uint8_t b[128] = {};
  int32_t s = ReadBufferCapacity(b, sizeof b);
  uint32_t l = s ? 0 : zbits::GetBE32(b + 4), f = s ? 0 : zbits::GetBE32(b + 8);
  CDB_FAIL_AT(kCdbDeviceModule, "Buffer capacity is %d, free %d.\n", static_cast<int>(l), static_cast<int>(f));
  if (s) {
    CDB_FAIL_AT(kCdbDeviceModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  }
  if (length) *length = l;
  if (freeLength) *freeLength = f;
  return s;
}

int32_t Ccdb_Device::EnableErrorRecovery(int32_t enable) {
  uint8_t b[1024] = {};
  int32_t s = ModeSense10(b, sizeof b, 0x01, 2);
  if (s) {
    CDB_FAIL("Ccdb_Device::EnableErrorRecovery(): EXITing with failure, ModeSense10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(b), 1024L, 1L, 2L, static_cast<long>(s), s);
    return s;
  }
  std::memset(b, 0, 8);
  uint8_t* p = b + 8;
  if (enable == 0) {
    p[3] = 0;
    p[2] = 0x01;
  } else if (p[3] == 0 && p[2] == 0x01) {
    CDB_FAIL("Ccdb_Device::EnableErrorRecovery(): EXITing with failure, Retries = 0 and ErrorRecoveryParameter = 0x01 in default parameters\n");
    return 4;
  }
  s = ModeSelect10(b, p[1] + 10u);
  if (s)
    CDB_FAIL("Ccdb_Device::EnableErrorRecovery(): EXITing with failure, ModeSelect10( %p, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(b), static_cast<long>(p[1] + 10), static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Device::Load() {
  int32_t s = StartStopUnit(1, 1, 1);
  if (s) {
    CDB_FAIL("Ccdb_Device::Load(): EXITing with failure, StartStopUnit( %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n", 1L,
             1L, 1L, static_cast<long>(s), s);
    return s;
  }
  return WaitForReady(20, 1000);
}

int32_t Ccdb_Device::Eject() {
  OsWrap_LogRaw("CDB_Eject\n");
  if (int32_t s = PreventAllowMediumRemoval(0))
    CDB_FAIL("Ccdb_Device::Eject(): WARNING! PreventAllowMediumRemoval( CDB_NO ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  StartStopUnit(0, 0, 1);
  return StartStopUnit(0, 1, 0);
}

int32_t Ccdb_Device::WaitForReady(uint32_t tries, uint32_t pauseMs) {
  uint32_t h = tries / 2;
  int32_t s = 0;
  if (m_mediaType != cdbmedia::kDvdRam) {
    uint32_t i = 0;
    for (; i < h; ++i) {
      uint8_t b[1024];
      if ((s = ReadDiscInfo(b, sizeof b)) == 0) break;
      OsWrap_Sleep(pauseMs);
    }
    if (i == h) CDB_FAIL_AT(kCdbDeviceModule, "Failed to wait(ReadDiscInfo), waited for %d seconds, result is %d.\n", static_cast<int>(h), s);
  }
  s = 0;
  uint32_t i = 0;
  for (; i < h; ++i) {
    if ((s = TestUnitReady()) == 0) break;
    OsWrap_Sleep(pauseMs);
  }
  if (i == h) {
    CDB_FAIL_AT(kCdbDeviceModule, "Failed to wait(TestUnitReady), waited for %d seconds, result is %d.\n", static_cast<int>(h), s);
    CDB_FAIL("Ccdb_Device::WaitForReady(): EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  }
  return s;
}

int32_t Ccdb_Device::BlankForCDRW(int32_t mode, uint32_t start) {
  CDB_FAIL("Ccdb_Device::BlankForCDRW(): ENTERed for %ld, %ld\n", static_cast<long>(mode), static_cast<long>(start));
  int32_t s = Blank(mode & 1, start, 1);
  if (s) {
    CDB_FAIL("Ccdb_Device::BlankForCDRW(): EXITing with failure, Blank( %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(mode & 1), static_cast<long>(start), 1L, static_cast<long>(s), s);
    return s;
  }
  return WaitForReady(1800, 2000);
}

int32_t Ccdb_Device::FormatUnitForDVDRAM() {
  CDB_FAIL("Ccdb_Device::FormatUnitForDVDRAM(): ENTERed\n");
  uint8_t caps[1024] = {};
  int32_t s = ReadFormatCapacity(caps, sizeof caps);
  if (s) {
    CDB_FAIL("Ccdb_Device::FormatUnitForDVDRAM(): EXITing with failure, ReadFormatCapacity( %p, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(caps), 1024L, static_cast<long>(s), s);
    return s;
  }
  uint8_t list[12] = {0x00, 0x82, 0x00, 0x08};
  std::memcpy(list + 4, caps + 4, 4);
  list[9] = 0x00;
  list[10] = 0x08;
  list[11] = 0x00;
  s = FormatUnit(list, sizeof list, 1, 0, 1, 0);
  if (s) {
    CDB_FAIL("Ccdb_Device::FormatUnitForDVDRAM(): EXITing with failure, FormatUnit( %p, %ld, %ld, %ld, %ld, 0x%04X ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(list), 12L, 1L, 0L, 1L, 0, static_cast<long>(s), s);
    return s;
  }
  return WaitForReady(800, 5000);
}

int32_t Ccdb_Device::FormatUnitForDVDPLUSRW() {
  uint8_t list[12] = {0x00, 0x82, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0, 0, 0};
  int32_t s = FormatUnit(list, sizeof list, 1, 0, 1, 0);
  if (s) {
    CDB_FAIL("Ccdb_Device::FormatUnitForDVDPLUSRW(): EXITing with failure, FormatUnit( %ld, %ld, %ld, %ld, %p, %ld ) failed, status %ld ( 0x%X )\n",
             1L, 0L, 1L, 0L, static_cast<void*>(list), 12L, static_cast<long>(s), s);
    return s;
  }
  return WaitForReady(800, 5000);
}

int32_t Ccdb_Device::ReadDVDPLUSRDLBoundaryInformation(uint32_t* layer0Capacity, uint32_t* initFlag) {
  uint8_t b[12] = {};
  *layer0Capacity = 0;
  *initFlag = 0;
  int32_t s = ReadDvdStructure(b, sizeof b, 0, 0, 0x20, 0);
  if (s) return s;
  if (zbits::GetBE16(b) <= 9) {
    s = cdbstatus::kInvalid;
    CDB_FAIL_AT(kCdbDeviceModule, "EXITing with failure, response size in UCHARs ( %d ) is less then expected ( %d )\n",
                zbits::GetBE16(b), 10);
    return s;
  }
  *layer0Capacity = zbits::GetBE32(b + 8);
  *initFlag = (b[4] >> 7) & 1;
  return 0;
}

int32_t Ccdb_Device::SendDVDPLUSRDLBoundaryInformation(uint32_t layer0Capacity) {
  uint8_t b[12] = {0x00, 0x0A};
  zbits::PutBE32(b + 8, layer0Capacity);
  return SendDvdStructures(b, sizeof b, 0x20);
}

// ---- write sessions ----------------------------------------------------------------

int32_t Ccdb_Device::OpenSession(uint32_t m, uint8_t k) {
  if (m_status) {
    CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  m_lastTrack = 0;
  m_writeMode = m;
  m_dataKind = k;
  int32_t s = TestUnitReady();
  if (s) {
    CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  m_mediaType = GetMediaType();
  if (m_mediaType == 0) m_mediaType = cdbmedia::kCdR;
  CDB_FAIL("Ccdb_Device::OpenSession(): Inserted disc type %ld\n", static_cast<long>(m_mediaType));
  if (m & cdbmode::kFastest) {
    CDB_FAIL("Ccdb_Device::OpenSession(): Setting fastest supported speeds\n");
    if (int32_t w = SetSpeeds(0xFFFF, 0xFFFF))
      CDB_FAIL("Ccdb_Device::OpenSession(): WARNING! SetSpeeds( %ld, %ld ) failed, status %ld ( 0x%X )\n", 65535L, 65535L,
               static_cast<long>(w), w);
  } else {
    CDB_FAIL("Ccdb_Device::OpenSession(): Setting fastest speed skipped by user\n");
  }
  uint8_t page[1024] = {};
  if ((s = ModeSense10(page, sizeof page, 0x2A, 0)) != 0) return s;
  m_writeSpeed = zbits::GetBE16(page + 8 + 20);
  bool dvd = m_mediaType > 3;
  if (dvd) {
    CDB_FAIL("Ccdb_Device::OpenSession(): DVD media ( %ld ) inserted, executing DVD related code\n", static_cast<long>(m_mediaType));
    uint16_t r = 0, w = m_writeSpeed;
    GetCurrentSpeedsForDVD(&r, &w);
    m_writeSpeed = w;
  }
  CDB_FAIL("Ccdb_Device::OpenSession(): Current write speed is %ld KBps\n", static_cast<long>(m_writeSpeed));
  if (dvd && (m & cdbmode::kRaw)) {
    s = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, RAW mode ( 0x%08X ) is not supported for DVD media ( %ld ), status %ld ( 0x%X )\n",
             m, static_cast<long>(m_mediaType), static_cast<long>(s), s);
    return s;
  }
  if (dvd && (m_writeMode & cdbmode::kSao)) {
    m_writeMode &= ~cdbmode::kSao;
    CDB_FAIL("Ccdb_Device::OpenSession(): SAO write mode for DVD replaced with TAO\n");
  }
  if (dvd && (m_writeMode & cdbmode::kTest)) {
    if (m_mediaType == 5 || m_mediaType == 7 || m_mediaType == 8) {
      CDB_FAIL("Ccdb_Device::OpenSession(): Test write mode for DVD-R or DVD-RW is NOT replaced with real\n");
    } else {
      m_writeMode &= ~cdbmode::kTest;
      CDB_FAIL("Ccdb_Device::OpenSession(): Test write mode for DVD other then DVD-R or DVD-RW replaced with real\n");
    }
  }
  m = m_writeMode;
  m_leadIn = 0;
  bool sao = m & cdbmode::kSao;
  if (sao && (m & (cdbmode::kRaw | cdbmode::kRawSub))) {
    uint8_t disc[1024] = {};
    if ((s = ReadDiscInfo(disc, sizeof disc)) != 0) {
      CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, ReadDiscInfo( %p, %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<void*>(disc), 1024L, static_cast<long>(s), s);
      return s;
    }
    m_leadIn = MsfToLba(disc[17], disc[18], disc[19]);
    CDB_FAIL("Ccdb_Device::OpenSession(): SAO RAW or SAO RAW SUB detected, Lead-in LBA ( %ld )\n", static_cast<long>(m_leadIn));
  }
  // One row per medium of how its write parameters page is set.
  int writeType = sao ? 2 : 1, trackMode = k ? 4 : 0, test = (m & cdbmode::kTest) ? 1 : 0,
      multi = (m & cdbmode::kMulti) ? 1 : 0, link = 0;
  switch (m_mediaType) {
    case 9: case 10: case 15:
      writeType = 2;
      test = 0;
      break;
    case 6: case 16:
      writeType = 1;
      test = 0;
      multi = 1;
      break;
    case 4: case 5: case 7: case 8:
      if (multi) {
        writeType = 0;
        CDB_FAIL_AT(kCdbDeviceModule, "Setting DVD-R(W) write parameters for multisession mode\n");
      } else {
        writeType = 2;
        CDB_FAIL_AT(kCdbDeviceModule, "Setting DVD-R(W) write parameters for single session mode\n");
      }
      trackMode = 5;
      link = 1;
      break;
    default:
      break;
  }
  if ((s = SetWriteParameter(writeType, trackMode, test, multi, link, k == 2)) != 0) {
    CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, SetWriteParameters( ???, ???, ???, ???, ??? ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  uint8_t vendor[1024] = {};
  if (int32_t w = ModeSense10(vendor, sizeof vendor, 0x30, 0)) {
    CDB_FAIL("Ccdb_Device::OpenSession(): WARNING! ModeSense10( %p, %ld, 0x%02X, 0x%02X ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(vendor), 1024L, 0x30, 0, static_cast<long>(w), w);
  } else {
    std::memset(vendor, 0, 8);
    vendor[8] = 0x30;
    if (vendor[8 + 2] & 1) {
      CDB_FAIL("Ccdb_Device::OpenSession(): Enabling JustLink Buffer Underrun Protection\n");
      vendor[8 + 3] |= 1;
    }
    if (int32_t w2 = ModeSelect10(vendor, vendor[9] + 10u)) {
      CDB_FAIL("Ccdb_Device::OpenSession(): WARNING! ModeSelect10( %p, %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<void*>(vendor), static_cast<long>(vendor[9] + 10), static_cast<long>(w2), w2);
      CDB_FAIL("Ccdb_Device::OpenSession(): Enabling JustLink style buffer underrun protection failed!!!\n");
    }
  }
  uint8_t info[120] = {};
  if ((s = ReadTrackInfo(info, sizeof info, 1, 255)) != 0) {
    CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, ReadTrackInfo( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(info), 120L, 1L, 255L, static_cast<long>(s), s);
    return s;
  }
  CDB_TRACK_PARSE t{};
  DumpAndParseTrackInfo(info, &t);
  m_lastTrack = t.trackNumber;
  bool random = m_mediaType == 9 || m_mediaType == 6 || m_mediaType == 16;
  if (random && t.freeBlocks == 0) {
    CDB_FAIL("Ccdb_Device::OpenSession(): DVD+RW or DVD-RAM need to be formatted\n");
    if (m_mediaType == 9) {
      CDB_FAIL("Ccdb_Device::OpenSession(): Formatting as DVD+RW\n");
      s = FormatUnitForDVDPLUSRW();
    } else {
      CDB_FAIL("Ccdb_Device::OpenSession(): Formatting as DVD-RAM\n");
      s = FormatUnitForDVDRAM();
    }
    if (s) {
      CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, FomatUnitForDVDPLUSRW() or FormatUnitForDVDRAM() failed, status %ld ( 0x%X )\n",
               static_cast<long>(s), s);
      return s;
    }
    uint8_t again[40];
    if ((s = ReadTrackInfoForDVDPLUSRWRAM(again, m_lastTrack)) != 0) {
      CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, ReadTrackInfoForDVDPLUSRWRAM( %p ) failed #2, status %ld ( 0x%X )\n",
               static_cast<void*>(again), static_cast<long>(s), s);
      return s;
    }
    DumpAndParseTrackInfo(again, &t);
  }
  if (!t.blank) {
    s = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_Device::OpenSession(): EXITing with failure, track is not blank, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  if (!t.nwaValid) CDB_FAIL("Ccdb_Device::OpenSession(): WARNING! Next Writable Address is not valid\n");
  if (sao && t.nwa == 0) {
    t.nwa = -150;
    CDB_FAIL("Ccdb_Device::OpenSession(): Zero LBA for SAO replaced with ( -150 )\n");
  }
  if ((m & cdbmode::kOverwrite) && random) {
    uint8_t cap[128] = {};
    if (int32_t c = ReadCapacity(cap, sizeof cap))
      CDB_FAIL_AT(kCdbDeviceModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", c, c);
    else
      t.freeBlocks = zbits::GetBE32(cap);
    m_startAddress = 0;
    m_startAddressValid = 1;
  } else {
    m_startAddress = t.nwa;
    m_startAddressValid = static_cast<uint32_t>(t.nwaValid);
  }
  m_freeBlocks = t.freeBlocks;
  m_packetBlocks = 0;
  m_packetMode = 0;
  return 0;
}

int32_t Ccdb_Device::SetWriteParameter(int writeType, int trackMode, int testWrite, int multisession, int linkSize,
                                       int xa) {
  uint8_t b[1024] = {};
  int32_t s = ModeSense10(b, sizeof b, 0x05, 0);
  if (s) {
    CDB_FAIL("Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, %ld ) failed #1, status %ld ( 0x%X )\n",
             static_cast<void*>(b), 1024L, 5L, 0L, static_cast<long>(s), s);
    return s;
  }
  std::memset(b, 0, 8);
  uint8_t* p = b + 8;
  p[0] = 0x05;
  p[2] = static_cast<uint8_t>((p[2] & 0x80) | (writeType & 0x0F) | (testWrite ? 0x10 : 0) | (linkSize ? 0x20 : 0) |
                              (m_underrunProtection ? 0x40 : 0));
  p[5] = linkSize ? 16 : 0;
  p[3] = static_cast<uint8_t>((p[3] & 0x30) | (trackMode & 0x0F) | (multisession ? 0xC0 : 0));
  int blockType = xa ? 10 : 8, format = xa ? 0x20 : 0;
  if ((writeType == 2 && trackMode != 5) || trackMode == 0) {
    blockType = 0;
    format = 0;
  }
  p[4] = static_cast<uint8_t>((p[4] & 0xF0) | blockType);
  p[8] = static_cast<uint8_t>(format);
  std::memset(p + 48, 0, 4);
  if ((s = ModeSelect10(b, p[1] + 10u)) != 0) {
    CDB_FAIL("Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSelect10( %p, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(b), static_cast<long>(p[1] + 10), static_cast<long>(s), s);
    return s;
  }
  if ((s = ModeSense10(b, sizeof b, 0x05, 0)) != 0)
    CDB_FAIL("Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, %ld ) failed #2, status %ld ( 0x%X )\n",
             static_cast<void*>(b), 1024L, 5L, 0L, static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Device::ContinueWithOpenedSession(const int32_t* sizes, uint32_t count) {
  if (m_status) {
    CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  uint32_t reserved = count ? static_cast<uint32_t>(sizes[0]) : 0;
  if (m_packetMode && reserved % kFixedPacketBlocks) reserved += kFixedPacketBlocks - reserved % kFixedPacketBlocks;
  m_reservedTrackSize = reserved;
  int32_t s = 0;
  if (m_mediaType == 4 || m_mediaType == 5 || m_mediaType == 7 || m_mediaType == 8) {
    CDB_FAIL_AT(kCdbDeviceModule, "Reserving track for DVD, size %d.\n", static_cast<int>(reserved));
    if ((s = ReserveTrack(reserved)) != 0) {
      CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): EXITing with failure, ReserveTrack( %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<long>(reserved), static_cast<long>(s), s);
      return s;
    }
  }
  if (m_writeMode & cdbmode::kTest) {
    CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): SendOPC() in test mode skipped\n");
  } else if (m_writeMode & cdbmode::kOpc) {
    CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): Sending OPC\n");
    if (int32_t w = SendOPC(nullptr, 0, 1))
      CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): WARNING! SendOPC( %p, %ld, %ld ) failed, status %ld ( 0x%X )\n",
               nullptr, 0L, 1L, static_cast<long>(w), w);
  } else {
    CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): Sending OPC skipped by user\n");
  }
  if (m_writeMode & cdbmode::kSao) {
    CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): CUE SHEET processing\n");
    uint8_t sheet[1624] = {};
    uint32_t length = 0;
    if (m_dataKind == 0)
      CompileAudioCueSheet(sheet, &length, sizes, count);
    else
      CompileCueSheet(sheet, static_cast<int32_t>(reserved), &length, m_dataKind == 2);
    DumpCueSheet(sheet, length);
    if ((s = SendCueSheet(sheet, length)) != 0) {
      CDB_FAIL("Ccdb_Device::ContinueWithOpenedSession(): EXITing with failure, SendCueSheet( %p, %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<void*>(sheet), static_cast<long>(length), static_cast<long>(s), s);
      return s;
    }
  }
  return 0;
}

static void CueEntry(uint8_t* e, uint8_t ctl, uint8_t tno, uint8_t index, uint8_t form, int32_t lba) {
  e[0] = ctl;
  e[1] = tno;
  e[2] = index;
  e[3] = form;
  e[4] = 0;
  LBAToMSF(lba, e + 5);
}

void Ccdb_Device::CompileCueSheet(uint8_t* sheet, int32_t endLba, uint32_t* length, int mode2) const {
  uint8_t d = 0x10;
  if (m_writeMode & cdbmode::kRaw) {
    CDB_FAIL("Ccdb_Device::CompileCueSheet(): SAO RAW detected, DATA MODE 0x%02X -> 0x%02X\n", 0x10, 0x00);
    d = 0x00;
  }
  if (m_writeMode & cdbmode::kRawSub) {
    CDB_FAIL("Ccdb_Device::CompileCueSheet(): SAO RAW SUB detected, DATA MODE 0x%02X -> 0x%02X\n", d, 0x40);
    d = 0x40;
  }
  uint8_t i = 0x14, o = 0x14;
  if (m_writeMode & (cdbmode::kRaw | cdbmode::kRawSub)) {
    CDB_FAIL("Ccdb_Device::CompileCueSheet(): SAO RAW or SAO RAW SUB detected, lead-in DATA MODE 0x%02X -> 0x%02X\n", 0x14, 0x41);
    i = 0x41;
    if (mode2) {
      CDB_FAIL("Ccdb_Device::CompileCueSheet(): SAO RAW or SAO RAW SUB detected, lead-out DATA MODE 0x%02X -> 0x%02X\n", 0x14, 0x24);
      o = 0x24;
    }
  }
  CueEntry(sheet, 0x41, 0, 0, i, -150);
  sheet[5] = sheet[6] = sheet[7] = 0;
  CueEntry(sheet + 8, 0x41, 1, 0, d, -150);
  CueEntry(sheet + 16, 0x41, 1, 1, d, 0);
  CueEntry(sheet + 24, 0x41, 0xAA, 1, o, endLba);
  *length = 32;
}

void Ccdb_Device::CompileAudioCueSheet(uint8_t* sheet, uint32_t* length, const int32_t* sizes, uint32_t count) const {
  if (count > 99) count = 99;  // the CD format's limit; the sheet holds 203 entries
  CueEntry(sheet, 0x01, 0, 0, 0x01, -150);
  sheet[5] = sheet[6] = sheet[7] = 0;
  int32_t lba = m_startAddress;
  uint32_t n = 1;
  for (uint32_t j = 1; j <= count; ++j) {
    CueEntry(sheet + 8 * n++, 0x01, static_cast<uint8_t>(j), 0, 0x00, lba);
    lba += 150;
    CueEntry(sheet + 8 * n++, 0x01, static_cast<uint8_t>(j), 1, 0x00, lba);
    lba += sizes[j - 1];
  }
  CueEntry(sheet + 8 * n++, 0x01, 0xAA, 1, 0x01, lba);
  *length = 8 * (2 + 2 * count);
}

void Ccdb_Device::DumpCueSheet(const uint8_t* sheet, uint32_t length) {
  CDB_FAIL("CUE SHEET Dump: %ld UCHARs\n", static_cast<long>(length));
  CDB_FAIL("CTL/ADR   TNO   INDEX   DATA FORM   SCMS   AMIN   ASEC   AFRAME\n");
  CDB_FAIL("---------------------------------------------------------------\n");
  for (uint32_t i = 0; i + 8 <= length; i += 8) {
    const uint8_t* e = sheet + i;
    CDB_FAIL("0x%02X      0x%02X  0x%02X    0x%02X        0x%02X   0x%02X   0x%02X   0x%02X\n", e[0], e[1], e[2], e[3],
             e[4], e[5], e[6], e[7]);
    if (i + 8 < length && sheet[i + 8] == 0) break;
  }
  CDB_FAIL("---------------------------------------------------------------\n");
}

int32_t Ccdb_Device::Write(const void* buffer, uint32_t bytes, int32_t lba, uint32_t blocks) {
  int32_t s = 0;
  if (!m_packetMode) {
    s = Write10(buffer, bytes, lba, blocks);
  } else {
    const auto* src = static_cast<const uint8_t*>(buffer);
    m_packetAddress = lba - static_cast<int32_t>(m_packetBlocks);
    uint32_t blockSize = blocks ? bytes / blocks : 2048;
    for (uint32_t i = 0; i < blocks && s == 0; ++i) {
      std::memcpy(m_packet + m_packetBlocks * 2048, src + i * blockSize, 2048);
      if (++m_packetBlocks == kFixedPacketBlocks) {
        s = Write10(m_packet, sizeof m_packet, m_packetAddress, kFixedPacketBlocks);
        if (s) CDB_FAIL_AT(kCdbDeviceModule, "Error, breaking execution with failure, error code %d(0x%04X).\n", s, s);
        m_packetAddress += kFixedPacketBlocks;
        m_packetBlocks = 0;
      }
    }
  }
  if (s) CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Device::FlushCache() {
  if (m_status) {
    CDB_FAIL("Ccdb_Device::FlushCache(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  if (m_packetMode && m_packetBlocks) {
    if (Write10(m_packet, m_packetBlocks * 2048, m_packetAddress, m_packetBlocks) != 0)
      CDB_FAIL_AT(kCdbDeviceModule, "Failed to write last buffer, LBA %d, length %d.\n", m_packetAddress, static_cast<int>(m_packetBlocks));
    m_packetBlocks = 0;
  }
  int32_t s;
  bool waiting = (Contains(m_vendor, "TEAC") && Contains(m_product, "56S")) ||
                 (Contains(m_vendor, "MITSUMI") && Contains(m_product, "4802")) ||
                 (Contains(m_vendor, "Memorex") && Contains(m_product, "Twelve MAXX"));
  if (waiting) {
    CDB_FAIL("Ccdb_Device::FlushCache(): Synchronous cache synchronization\n");
    s = SynchronizeCache(0, 0, 0);
  } else {
    CDB_FAIL("Ccdb_Device::FlushCache(): Asynchronous cache synchronization\n");
    s = SynchronizeCache(1, 0, 0);
    if (m_mediaType == cdbmedia::kDvdR) {
      CDB_FAIL("Ccdb_Device::FlushCache(): DVD-R cache synchronization\n");
      if (s) {
        CDB_FAIL("Ccdb_Device::FlushCache(): DVD-R cache synchronization, second try\n");
        s = SynchronizeCache(1, 0, 0);
      }
    }
  }
  if (s) {
    CDB_FAIL("Ccdb_Device::FlushCache(): EXITing with failure, SynchronizeCache( ???, %ld, %ld ) failed, status %ld ( 0x%X )\n",
             0L, 0L, static_cast<long>(s), s);
    return s;
  }
  return WaitForReady(400, 5000);
}

int32_t Ccdb_Device::CloseSessionForMultiSessionDVDROrDVDRW() {
  // The closes of the tracks after the last are answered with errors by
  // some drives and are not looked at; the session close is.
  CloseTrackSession(1, 1, m_lastTrack);
  WaitForReady(80, 5000);
  CloseTrackSession(1, 1, static_cast<uint8_t>(m_lastTrack + 1));
  WaitForReady(80, 5000);
  int32_t s = CloseTrackSession(1, 2, static_cast<uint8_t>(m_lastTrack + 3));
  int32_t w = WaitForReady(80, 5000);
  return s ? s : w;
}

int32_t Ccdb_Device::CloseSessionForMultiSessionDVDRW() {
  int32_t s = CloseTrackSession(1, 2, 0);
  if (s) {
    CDB_FAIL_AT(kCdbDeviceModule, "CloseTrackSession for multisession DVD-RW, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  } else if ((s = WaitForReady(80, 5000)) != 0) {
    CDB_FAIL_AT(kCdbDeviceModule, "WaitForReady failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  }
  if (s) CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Device::CloseSessionForDVDPLUSROrDVDPLUSRDL() {
  if (int32_t w = CloseTrackSession(1, 1, m_lastTrack))
    CDB_FAIL_AT(kCdbDeviceModule, "CloseTrackSession async finished with failure, error code %d(0x%04X).\n", w, w);
  WaitForReady(80, 5000);
  if (m_writeMode & cdbmode::kMulti) {
    if (int32_t w = CloseTrackSession(1, 2, 0))
      CDB_FAIL_AT(kCdbDeviceModule, "CloseTrackSession async for multisession DVD-DL finished with failure, error code %d(0x%04X).\n", w, w);
  } else if (int32_t w = CloseTrackSession(1, 5, 0)) {
    CDB_FAIL_AT(kCdbDeviceModule, "CloseTrackSession async finished with failure, error code %d(0x%04X).\n", w, w);
  }
  int32_t s = WaitForReady(80, 5000);
  if (s) {
    CDB_FAIL_AT(kCdbDeviceModule, "WaitForReady finished with failure, error code %d(0x%04X).\n", s, s);
    CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  }
  return s;
}

int32_t Ccdb_Device::CloseSession() {
  int32_t s = 0;
  if (!IsDvd() && (m_writeMode & cdbmode::kSao)) {
    s = cdbstatus::kBadState;
    CDB_FAIL_AT(kCdbDeviceModule, "EXITing with failure, last write mode is SAO. Not an error!.\n");
    CDB_FAIL_AT(kCdbDeviceModule, "No need to close session in SAO mode, breaking execution with failure, error code %d(0x%04X).\n", s, s);
  } else {
    int32_t code = GetMediaType();
    bool multi = m_writeMode & cdbmode::kMulti;
    if ((code == 5 || code == 4) && multi) {
      if ((s = CloseSessionForMultiSessionDVDROrDVDRW()) != 0)
        CDB_FAIL_AT(kCdbDeviceModule, "DVD-R close session failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    } else if ((code == 7 || code == 8) && multi) {
      if ((s = CloseSessionForMultiSessionDVDRW()) != 0)
        CDB_FAIL_AT(kCdbDeviceModule, "DVD-RW close session failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    } else if (code == 4 || code == 5 || code == 7 || code == 8 || code == 6) {
      s = 0;
    } else if (code == 10) {
      if ((s = CloseSessionForDVDPLUSROrDVDPLUSRDL()) != 0)
        CDB_FAIL_AT(kCdbDeviceModule, "DVD+R or DVD+R DL close session failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    } else if (Contains(m_vendor, "HP") && Contains(m_product, "9100")) {
      if ((s = CloseTrackSession(0, 2, 0)) != 0)
        CDB_FAIL_AT(kCdbDeviceModule, "CloseTrackSession failed, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    } else {
      if ((s = CloseTrackSession(1, 2, 0)) != 0) {
        CDB_FAIL_AT(kCdbDeviceModule, "Syncronous close session finished with failure, error code %d(0x%04X).\n", s, s);
        CDB_FAIL_AT(kCdbDeviceModule, "Sync close session.\n");
        // The repeat without IMMED decides: a close that fails twice is a
        // failed close, not a closed session.
        s = CloseTrackSession(0, 2, 0);
      }
      if (s == 0 && (s = WaitForReady(320, 5000)) != 0)
        CDB_FAIL_AT(kCdbDeviceModule, "WaitForReady finished, breaking execution with failure, error code %d(0x%04X).\n", s, s);
    }
  }
  if (s == cdbstatus::kBadState) {
    CDB_FAIL_AT(kCdbDeviceModule, "Updating error code to no error.\n");
    s = 0;
  } else if (s) {
    CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  }
  return s;
}

int32_t Ccdb_Device::Erase(int32_t mode) {
  m_mediaType = GetMediaType();
  if (m_mediaType == 0) m_mediaType = cdbmedia::kCdR;
  int32_t s;
  if (m_mediaType == cdbmedia::kDvdPlusRw) {
    CDB_FAIL("Ccdb_Device::Erase(): Erasing as DVD+RW\n");
    s = BlankForDVDPLUSRW();
  } else if (m_mediaType == cdbmedia::kDvdRam || m_mediaType == cdbmedia::kBdRe) {
    CDB_FAIL("Ccdb_Device::Erase(): Erasing as DVD-RAM\n");
    s = FormatUnitForDVDRAM();
  } else {
    CDB_FAIL("Ccdb_Device::Erase(): Erasing as CD-RW or DVD-RW\n");
    s = BlankForCDRW(mode, 0);
  }
  if (s)
    CDB_FAIL("Ccdb_Device::Erase(): EXITing with failure, BlankForDVDPLUSRW() or FormatUnitForDVDRAM() or BlankForCDRW() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_Device::BlankForDVDPLUSRW() {
  int32_t s = FormatUnitForDVDPLUSRW();
  if (s) {
    CDB_FAIL("Ccdb_Device::BlankForDVDPLUSRW(): EXITing with failure, FormatUnitForDVDPLUSRW() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  // The volume descriptors start at block 16: zeroing only blocks 0-15 would
  // leave the old volume readable, so blocks 16-31 go too.
  static const uint8_t kZeros[16 * 2048] = {};
  if ((s = Write10(kZeros, sizeof kZeros, 0, 16)) != 0 || (s = Write10(kZeros, sizeof kZeros, 16, 16)) != 0) {
    CDB_FAIL("Ccdb_Device::BlankForDVDPLUSRW(): EXITing with failure, Write10() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
    return s;
  }
  FlushCache();
  m_writeMode = 0;
  if ((s = CloseSession()) != 0)
    CDB_FAIL("Ccdb_Device::BlankForDVDPLUSRW(): EXITing with failure, CloseSession() failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  return s;
}
