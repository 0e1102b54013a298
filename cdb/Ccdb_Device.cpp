// The drive's construction, its command executor with the retry and sense
// rules, the MMC command blocks and the media type.
#include "cdb/Ccdb_Device.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

void Be16(uint8_t* p, uint32_t v) { zbits::PutBE16(p, static_cast<uint16_t>(v)); }
const char* YesNo(int v) { return v ? "Yes" : "No"; }
}  // namespace

Ccdb_Device::Ccdb_Device(int32_t number) {
  m_openStatus = cdbstatus::kBadState;
  m_number = number;
  m_status = OsWrap_CreateDevice(&m_device, number);
  if (m_status) {
    m_openStatus = m_status;
    return;
  }
  if (int32_t s = OsWrap_CreateMutex(&m_lock)) {
    OsWrap_DestroyDevice(&m_device);
    m_status = m_openStatus = s;
    return;
  }
  uint8_t inquiry[128] = {};
  int32_t s = Inquiry(inquiry, sizeof inquiry);
  if (s == 0 && (inquiry[0] & 0x1F) != 5) {
    s = cdbstatus::kNotBlock;
    CDB_FAIL("Ccdb_Device::Ccdb_Device(): EXITing with failure, device type 0x%02X instead of 0x%02X, status %ld ( 0x%X )\n",
             inquiry[0] & 0x1F, 5, static_cast<long>(s), s);
  } else if (s) {
    CDB_FAIL("Ccdb_Device::Ccdb_Device(): EXITing with failure, Inquiry( %p, %ld ) failed, status %ld ( 0x%X )\n",
             static_cast<void*>(inquiry), 128L, static_cast<long>(s), s);
  }
  uint8_t page[1024] = {};
  if (s == 0) {
    std::memcpy(m_vendor, inquiry + 8, 8);
    std::memcpy(m_product, inquiry + 16, 16);
    std::memcpy(m_revision, inquiry + 32, 4);
    CDB_FAIL("Ccdb_Device::Ccdb_Device(): Device %ld, VendorId <%s>, ProductId <%s>, ProductRevisionLevel <%s>\n",
             static_cast<long>(number), m_vendor, m_product, m_revision);
    s = ModeSense10(page, sizeof page, 0x2A, 0);
  }
  if (s) {
    OsWrap_DestroyDevice(&m_device);
    OsWrap_DestroyMutex(m_lock);
    m_lock = nullptr;
    m_status = m_openStatus = s;
    return;
  }
  const uint8_t* caps = page + 8;
  if (caps[3] & 0x01) m_capabilities |= cdbburner::kCdR;
  if (caps[3] & 0x02) m_capabilities |= cdbburner::kCdRw;
  if (caps[3] & 0x10) m_capabilities |= cdbburner::kDvdR | cdbburner::kDvdRw;
  if (caps[3] & 0x20) m_capabilities |= cdbburner::kDvdRam;
  struct PlusFeature {
    uint16_t code;
    const char* name;
    uint32_t flag;
  };
  for (const PlusFeature& f : {PlusFeature{0x2A, "DVD+RW", cdbburner::kDvdPlusRw}, PlusFeature{0x2B, "DVD+R", cdbburner::kDvdPlusR}}) {
    uint8_t conf[1024] = {};
    if (GetConfiguration(conf, sizeof conf, 2, f.code) != 0) {
      CDB_FAIL("Ccdb_Device::Ccdb_Device(): WARNING! GetConfiguration( %s ) failed\n", f.name);
    } else if (zbits::GetBE32(conf) < 12) {
      CDB_FAIL("Ccdb_Device::Ccdb_Device(): WARNING! %ld UCHARs of %s response is less then expected %ld UCHARs\n",
               static_cast<long>(zbits::GetBE32(conf)), f.name, 12L);
    } else if (!(conf[8 + 4] & 1)) {
      CDB_FAIL("Ccdb_Device::Ccdb_Device(): WARNING! %s recording is not supported ( %ld )\n", f.name,
               static_cast<long>(conf[12]));
    } else {
      m_capabilities |= f.flag;
    }
  }
  uint8_t bd[1024] = {};
  if (GetConfiguration(bd, sizeof bd, 2, 0x41) != 0)
    CDB_FAIL("Ccdb_Device::Ccdb_Device(): WARNING! GetConfiguration( BD Write ) failed\n");
  else if (zbits::GetBE32(bd) > 27)
    m_capabilities |= cdbburner::kBdR | cdbburner::kBdRe;
  m_underrunProtection = (caps[4] & 0x80) ? 1 : 0;
  m_writeSpeed = 176;
  m_freeBlocks = 0;
  m_mediaType = 0;
  m_leadIn = 0;
  m_dataKind = 1;
  ReleaseDevice();
  m_openStatus = 0;
}

Ccdb_Device::~Ccdb_Device() {
  if (m_openStatus != 0) return;
  if (int32_t s = PreventAllowMediumRemoval(0))
    CDB_FAIL("Ccdb_Device::~Ccdb_Device(): WARNING! PreventAllowMediumRemoval( CDB_NO ) failed, status %ld ( 0x%X )\n",
             static_cast<long>(s), s);
  OsWrap_DestroyDevice(&m_device);
  OsWrap_DestroyMutex(m_lock);
}

int32_t Ccdb_Device::ExecuteCDB(const uint8_t* cdb, uint32_t length, void* data, uint32_t dataLength, int toDrive) {
  if (m_status) {
    CDB_FAIL("Ccdb_Device::ExecuteCDB(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  OsWrap_LockMutex(m_lock);
  uint32_t limit = 600, pause = 1000, tries = 0;
  int32_t status = 0;
  for (;;) {
    std::memset(m_sense, 0, sizeof m_sense);
    uint8_t initiator = 0, target = 0;
    status = OsWrap_SendCommand(&m_device, cdb, length, m_sense, sizeof m_sense, data, dataLength, &initiator, &target,
                                toDrive);
    if (status == 0) break;
    uint8_t key = m_sense[2] & 0x0F, asc = m_sense[12], ascq = m_sense[13];
    if (cdb[0] == mmcop::kWrite10 && asc == 0x04 && ascq == 0x08) {
      // A long write in progress is the drive's buffer running full: ask
      // again often and quietly.
      limit = 30000;
      pause = 20;
    } else if ((cdb[0] == mmcop::kReserveTrack || cdb[0] == mmcop::kWrite10) && asc == 0x64 && ascq == 0x00) {
      status = cdbstatus::kMediumType;
    } else {
      CDB_FAIL("Ccdb_Device::ExecuteCDB(): Command failed\n");
      CDB_FAIL("Ccdb_Device::ExecuteCDB(): Status: %ld ( 0x%X ), Initiator Status: 0x%02X, Target Status: 0x%02X\n",
               static_cast<long>(status), status, initiator, target);
      DumpCDB(cdb, length);
      DumpScsiSenseData();
    }
    bool notReady = initiator == 0 && target == 2 &&
                    ((key == 2 && asc == 0x02) || (key == 6 && asc == 0x2E) || (key == 6 && asc == 0x28 && ascq == 0) ||
                     (key == 2 && asc == 0x04 && ascq == 0x08));
    bool busy = initiator == 0 && target == 8;
    if (notReady || busy) {
      if (++tries > limit) {
        status = cdbstatus::kBusy;
        if (notReady)
          CDB_FAIL("Ccdb_Device::ExecuteCDB(): EXITing with failure, device not ready too long #1, status %ld ( 0x%X )\n",
                   static_cast<long>(status), status);
        else
          CDB_FAIL("Ccdb_Device::ExecuteCDB(): EXITing with failure, device not ready too long #2, status %ld ( 0x%X )\n",
                   static_cast<long>(status), status);
        break;
      }
      OsWrap_Sleep(pause);
      continue;
    }
    if (initiator == 0 && target == 2 && key == 2 && asc == 0x3A && ascq == 0x00) {
      status = cdbstatus::kNoMedium;
      CDB_FAIL("Ccdb_Device::ExecuteCDB(): EXITing with failure, no media in drive, status %ld ( 0x%X )\n",
               static_cast<long>(status), status);
      break;
    }
    CDB_FAIL("Ccdb_Device::ExecuteCDB(): EXITing with failure, general failure, status %ld ( 0x%X )\n",
             static_cast<long>(status), status);
    break;
  }
  OsWrap_UnlockMutex(m_lock);
  return status;
}

void Ccdb_Device::DumpCDB(const uint8_t* cdb, uint32_t length) {
  if (length != 6 && length != 10 && length != 12) {
    CDB_FAIL("CDB Length: %ld, CDB Dump is not available\n\n", static_cast<long>(length));
    return;
  }
  char text[128];
  int n = 0;
  for (uint32_t i = 0; i < length; ++i) n += std::snprintf(text + n, sizeof text - n, "0x%02X ", cdb[i]);
  CDB_FAIL("CDB Length: %ld, CDB Dump: %s\n\n", static_cast<long>(length), text);
}

void Ccdb_Device::DumpScsiSenseData() const {
  const uint8_t* s = m_sense;
  CDB_FAIL("\nSCSI Sense Data Dump:\n");
  CDB_FAIL("Error Code: 0x%02X, Is Sense Valid: %s, Segment Number: 0x%02X ( %ld )\n", s[0] & 0x7F, YesNo(s[0] & 0x80),
           s[1], static_cast<long>(s[1]));
  CDB_FAIL("Sense Key: 0x%02X, Reserved: 0x%02X, Incorrect Length: %s\n", s[2] & 0x0F, (s[2] >> 4) & 1, YesNo(s[2] & 0x20));
  CDB_FAIL("End Of Media: %s, File Mark: %s, Information: 0x%02X 0x%02X 0x%02X 0x%02X\n", YesNo(s[2] & 0x40),
           YesNo(s[2] & 0x80), s[3], s[4], s[5], s[6]);
  CDB_FAIL("Additional Sense Length: 0x%02X ( %ld )\n", s[7], static_cast<long>(s[7]));
  CDB_FAIL("Command Specific Information: 0x%02X 0x%02X 0x%02X 0x%02X\n", s[8], s[9], s[10], s[11]);
  CDB_FAIL("Additional Sense Code (ASC): 0x%02X, Additional Sense Code Qualifier (ASCQ): 0x%02X\n", s[12], s[13]);
  CDB_FAIL("Field Replaceable Unit Code: 0x%02X\n", s[14]);
  CDB_FAIL("Sense Key Specific: 0x%02X 0x%02X 0x%02X\n\n", s[15], s[16], s[17]);
}

// ---- command blocks -------------------------------------------------------------

int32_t Ccdb_Device::TestUnitReady() {
  uint8_t c[6] = {mmcop::kTestUnitReady};
  return Simple(c, 6, nullptr, 0, 0);
}

int32_t Ccdb_Device::Inquiry(void* buffer, uint32_t length) {
  uint8_t c[6] = {mmcop::kInquiry};
  c[4] = static_cast<uint8_t>(length > 255 ? 255 : length);
  return Simple(c, 6, buffer, c[4], 0);
}

int32_t Ccdb_Device::StartStopUnit(int immediate, int loadEject, int start) {
  uint8_t c[6] = {mmcop::kStartStop};
  c[1] = immediate ? 1 : 0;
  c[4] = static_cast<uint8_t>((loadEject ? 2 : 0) | (start ? 1 : 0));
  return Simple(c, 6, nullptr, 0, 0);
}

int32_t Ccdb_Device::PreventAllowMediumRemoval(int prevent) {
  CDB_FAIL("Ccdb_Device::PreventAllowMediumRemoval(): ENTERed for %ld\n", static_cast<long>(prevent));
  uint8_t c[6] = {mmcop::kPreventAllow};
  c[4] = prevent ? 1 : 0;
  return Simple(c, 6, nullptr, 0, 0);
}

int32_t Ccdb_Device::FormatUnit(const void* list, uint32_t length, int formatCode, int cmpList, int fmtData,
                                uint16_t interleave) {
  uint8_t c[6] = {mmcop::kFormatUnit};
  c[1] = static_cast<uint8_t>((formatCode & 7) | (cmpList ? 8 : 0) | (fmtData ? 0x10 : 0));
  Be16(c + 3, interleave);
  return Simple(c, 6, const_cast<void*>(list), length, 1);
}

int32_t Ccdb_Device::ReadFormatCapacity(void* buffer, uint32_t length) {
  uint8_t c[10] = {mmcop::kReadFormatCapacities};
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::ReadCapacity(void* buffer, uint32_t length) {
  uint8_t c[10] = {mmcop::kReadCapacity};
  int32_t s = Simple(c, 10, buffer, length < 8 ? length : 8, 0);
  uint8_t key = m_sense[2] & 0x0F, asc = m_sense[12], ascq = m_sense[13];
  // Unformatted DVD-RAM and BD-RE answer with an error; the library reads
  // that as an empty medium of 2,048-byte blocks.
  if (s && key == 3 && ((asc == 0x30 && ascq == 0x10) || (asc == 0x31 && ascq == 0x00)) && length >= 8 &&
      (m_mediaType == cdbmedia::kDvdRam || m_mediaType == cdbmedia::kBdRe)) {
    std::memset(buffer, 0, 8);
    static_cast<uint8_t*>(buffer)[6] = 0x08;
    return 0;
  }
  return s;
}

int32_t Ccdb_Device::Read10(void* buffer, uint32_t bytes, int32_t lba, uint32_t blocks) {
  uint8_t c[10] = {mmcop::kRead10};
  zbits::PutBE32(c + 2, static_cast<uint32_t>(lba));
  Be16(c + 7, blocks);
  return Simple(c, 10, buffer, bytes, 0);
}

int32_t Ccdb_Device::Write10(const void* buffer, uint32_t bytes, int32_t lba, uint32_t blocks) {
  if (m_status) {
    CDB_FAIL_AT(kCdbDeviceModule, "EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                static_cast<long>(m_status), m_status);
    return m_status;
  }
  uint8_t c[10] = {mmcop::kWrite10};
  zbits::PutBE32(c + 2, static_cast<uint32_t>(lba));
  Be16(c + 7, blocks);
  int32_t s = Simple(c, 10, const_cast<void*>(buffer), bytes, 1);
  if (s) CDB_FAIL_AT(kCdbDeviceModule, "Exiting  with failure, error code %d(0x%04X).\n", s, s);
  return s;
}

int32_t Ccdb_Device::SynchronizeCache(int immediate, int32_t lba, uint32_t blocks) {
  uint8_t c[10] = {mmcop::kSyncCache};
  c[1] = immediate ? 2 : 0;
  zbits::PutBE32(c + 2, static_cast<uint32_t>(lba));
  Be16(c + 7, blocks);
  return Simple(c, 10, nullptr, 0, 0);
}

int32_t Ccdb_Device::ReadTOC(void* buffer, uint32_t length, int msf, int format, uint8_t trackOrSession) {
  uint8_t c[10] = {mmcop::kReadToc};
  c[1] = msf ? 2 : 0;
  c[2] = static_cast<uint8_t>(format & 0x0F);
  c[6] = trackOrSession;
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::GetConfiguration(void* buffer, uint32_t length, int rt, uint16_t feature) {
  uint8_t c[10] = {mmcop::kGetConfiguration};
  c[1] = static_cast<uint8_t>(rt & 3);
  Be16(c + 2, feature);
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::ReadDiscInfo(void* buffer, uint32_t length) {
  uint8_t c[10] = {mmcop::kReadDiscInfo};
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::ReadTrackInfoPlain(void* buffer, uint32_t length, int addressType, uint32_t number) {
  uint8_t c[10] = {mmcop::kReadTrackInfo};
  c[1] = static_cast<uint8_t>(addressType & 1);
  zbits::PutBE32(c + 2, number);
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::ReserveTrack(uint32_t blocks) {
  uint8_t c[10] = {mmcop::kReserveTrack};
  zbits::PutBE32(c + 5, blocks);
  return Simple(c, 10, nullptr, 0, 0);
}

int32_t Ccdb_Device::SendOPC(const void* list, uint32_t length, int doOpc) {
  uint8_t c[10] = {mmcop::kSendOpc};
  c[1] = doOpc ? 1 : 0;
  Be16(c + 7, length);
  return Simple(c, 10, const_cast<void*>(list), length, 1);
}

int32_t Ccdb_Device::ModeSelect10(const void* list, uint32_t length) {
  uint8_t c[10] = {mmcop::kModeSelect10};
  c[1] = 0x10;
  Be16(c + 7, length);
  return Simple(c, 10, const_cast<void*>(list), length, 1);
}

int32_t Ccdb_Device::ModeSense10(void* buffer, uint32_t length, int page, int control) {
  uint8_t c[10] = {mmcop::kModeSense10};
  c[1] = 0x08;
  c[2] = static_cast<uint8_t>((page & 0x3F) | ((control & 3) << 6));
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::CloseTrackSession(int immediate, int function, uint8_t track) {
  uint8_t c[10] = {mmcop::kCloseTrackSession};
  c[1] = immediate ? 1 : 0;
  c[2] = static_cast<uint8_t>(function & 7);
  c[5] = track;
  return Simple(c, 10, nullptr, 0, 0);
}

int32_t Ccdb_Device::ReadBufferCapacity(void* buffer, uint32_t length) {
  uint8_t c[10] = {mmcop::kReadBufferCapacity};
  Be16(c + 7, length);
  return Simple(c, 10, buffer, length, 0);
}

int32_t Ccdb_Device::SendCueSheet(const void* sheet, uint32_t length) {
  uint8_t c[10] = {mmcop::kSendCueSheet};
  c[6] = static_cast<uint8_t>(length >> 16);
  c[7] = static_cast<uint8_t>(length >> 8);
  c[8] = static_cast<uint8_t>(length);
  return Simple(c, 10, const_cast<void*>(sheet), length, 1);
}

int32_t Ccdb_Device::Blank(int type, uint32_t start, int immediate) {
  uint8_t c[12] = {mmcop::kBlank};
  c[1] = static_cast<uint8_t>((type & 1) | (immediate ? 0x10 : 0));
  zbits::PutBE32(c + 2, start);
  return Simple(c, 12, nullptr, 0, 0);
}

int32_t Ccdb_Device::GetPerformance(int dataType, int type, uint32_t lba, uint16_t descriptors, void* buffer,
                                    uint32_t length) {
  uint8_t c[12] = {mmcop::kGetPerformance};
  c[1] = static_cast<uint8_t>(dataType & 0x1F);
  zbits::PutBE32(c + 2, lba);
  Be16(c + 8, descriptors);
  c[10] = static_cast<uint8_t>(type);
  return Simple(c, 12, buffer, length, 0);
}

int32_t Ccdb_Device::ReadDvdStructure(void* buffer, uint32_t length, uint32_t address, uint8_t layer, uint8_t format,
                                      uint8_t agid) {
  uint8_t c[12] = {mmcop::kReadDvdStructure};
  zbits::PutBE32(c + 2, address);
  c[6] = layer;
  c[7] = format;
  Be16(c + 8, length);
  c[10] = static_cast<uint8_t>((agid & 3) << 6);
  return Simple(c, 12, buffer, length, 0);
}

int32_t Ccdb_Device::SetStreaming(uint32_t readSpeed, uint32_t writeSpeed, uint32_t endLba) {
  uint8_t d[28] = {};
  zbits::PutBE32(d + 8, endLba);
  zbits::PutBE32(d + 12, readSpeed);
  zbits::PutBE32(d + 16, 1000);
  zbits::PutBE32(d + 20, writeSpeed);
  zbits::PutBE32(d + 24, 1000);
  uint8_t c[12] = {mmcop::kSetStreaming};
  Be16(c + 9, sizeof d);
  return Simple(c, 12, d, sizeof d, 1);
}

int32_t Ccdb_Device::SetSpeedsForCD(uint16_t read, uint16_t write) {
  uint8_t c[12] = {mmcop::kSetCdSpeed};
  Be16(c + 2, read);
  Be16(c + 4, write);
  return Simple(c, 12, nullptr, 0, 0);
}

int32_t Ccdb_Device::ReadCD(int sectorType, int32_t lba, uint32_t blocks, int errorField, int edcEcc, int userData,
                            int headerCodes, int sync, int subchannel, void* buffer, uint32_t length) {
  uint8_t c[12] = {mmcop::kReadCd};
  c[1] = static_cast<uint8_t>((sectorType & 7) << 2);
  zbits::PutBE32(c + 2, static_cast<uint32_t>(lba));
  c[6] = static_cast<uint8_t>(blocks >> 16);
  c[7] = static_cast<uint8_t>(blocks >> 8);
  c[8] = static_cast<uint8_t>(blocks);
  c[9] = static_cast<uint8_t>((sync ? 0x80 : 0) | ((headerCodes & 3) << 5) | (userData ? 0x10 : 0) | (edcEcc ? 8 : 0) |
                              ((errorField & 3) << 1));
  c[10] = static_cast<uint8_t>(subchannel & 7);
  return Simple(c, 12, buffer, length, 0);
}

int32_t Ccdb_Device::SendDvdStructures(const void* buffer, uint32_t length, uint8_t format) {
  uint8_t c[12] = {mmcop::kSendDvdStructure};
  c[7] = format;
  Be16(c + 8, length);
  return Simple(c, 12, const_cast<void*>(buffer), length, 1);
}

int32_t Ccdb_Device::GetMediaType() {
  uint8_t conf[1024] = {};
  if (GetConfiguration(conf, sizeof conf, 2, 0) != 0) return cdbmedia::kNone;
  // One row per profile the library tells apart.
  static const struct {
    uint16_t profile;
    int32_t code;
  } kProfiles[] = {{0x08, 1},  {0x09, 2},  {0x0A, 3},  {0x10, 4},  {0x11, 5},  {0x15, 5},  {0x16, 5},
                   {0x12, 6},  {0x13, 7},  {0x14, 8},  {0x1A, 9},  {0x2A, 9},  {0x1B, 10}, {0x2B, 10},
                   {0x20, 11}, {0x21, 12}, {0x22, 13}, {0x41, 15}, {0x43, 16}};
  uint16_t current = zbits::GetBE16(conf + 6);
  for (const auto& row : kProfiles)
    if (row.profile == current) return row.code;
  return cdbmedia::kNone;
}
