#pragma once
// One optical drive: the check that it is a CD/DVD drive, its write
// abilities, one executor for every command with the retry and sense rules,
// the MMC commands the library sends, and the session, media and formatting
// operations built on them.
#include <cstdint>

#include "cdb/CdbRecords.h"
#include "cdb/OsWrapDevice.h"

// The module name the device's log lines carry.
inline constexpr const char* kCdbDeviceModule = "cdb/Ccdb_Device";

// Write-mode flags of a session.
namespace cdbmode {
inline constexpr uint32_t kSao = 0x1, kTest = 0x2, kMulti = 0x4, kIso = 0x8, kRaw = 0x10, kRawSub = 0x20,
                          kFastest = 0x40, kOpc = 0x80, kEject = 0x100, kPacket = 0x200, kPad = 0x400,
                          kOverwrite = 0x800;
}

namespace mmcop {
inline constexpr uint8_t kTestUnitReady = 0x00, kFormatUnit = 0x04, kInquiry = 0x12, kStartStop = 0x1B,
                         kPreventAllow = 0x1E, kReadFormatCapacities = 0x23, kReadCapacity = 0x25, kRead10 = 0x28,
                         kWrite10 = 0x2A, kSyncCache = 0x35, kReadToc = 0x43, kGetConfiguration = 0x46,
                         kReadDiscInfo = 0x51, kReadTrackInfo = 0x52, kReserveTrack = 0x53, kSendOpc = 0x54,
                         kModeSelect10 = 0x55, kModeSense10 = 0x5A, kCloseTrackSession = 0x5B,
                         kReadBufferCapacity = 0x5C, kSendCueSheet = 0x5D, kBlank = 0xA1, kGetPerformance = 0xAC,
                         kReadDvdStructure = 0xAD, kSetStreaming = 0xB6, kSetCdSpeed = 0xBB, kReadCd = 0xBE,
                         kSendDvdStructure = 0xBF;
}

// LBA to minutes, seconds, frames (binary); 1 when the address is valid.
int32_t LBAToMSF(int32_t lba, uint8_t msf[3]);

struct CDB_TRACK_PARSE {
  int32_t blank;
  int32_t nwaValid;
  uint32_t freeBlocks;
  int32_t nwa;
  uint8_t trackNumber;
  uint32_t trackSize;
};

class Ccdb_Device : public Ccdb_Object {
 public:
  explicit Ccdb_Device(int32_t number);
  ~Ccdb_Device() override;

  void ReleaseDevice() { OsWrap_ReleaseDevice(&m_device); }
  int32_t ExecuteCDB(const uint8_t* cdb, uint32_t length, void* data, uint32_t dataLength, int toDrive);
  int32_t GetScsiAddress(uint8_t address[4], int32_t* flag) { return OsWrap_GetScsiAddress(&m_device, address, flag); }

  // ---- commands ----
  int32_t TestUnitReady();
  int32_t Inquiry(void* buffer, uint32_t length);
  int32_t StartStopUnit(int immediate, int loadEject, int start);
  int32_t PreventAllowMediumRemoval(int prevent);
  int32_t FormatUnit(const void* list, uint32_t length, int formatCode, int cmpList, int fmtData, uint16_t interleave);
  int32_t ReadFormatCapacity(void* buffer, uint32_t length);
  int32_t ReadCapacity(void* buffer, uint32_t length);
  int32_t Read10(void* buffer, uint32_t bytes, int32_t lba, uint32_t blocks);
  int32_t Write10(const void* buffer, uint32_t bytes, int32_t lba, uint32_t blocks);
  int32_t SynchronizeCache(int immediate, int32_t lba, uint32_t blocks);
  int32_t ReadTOC(void* buffer, uint32_t length, int msf, int format, uint8_t trackOrSession);
  int32_t GetConfiguration(void* buffer, uint32_t length, int rt, uint16_t feature);
  int32_t ReadDiscInfo(void* buffer, uint32_t length);
  int32_t ReadTrackInfoPlain(void* buffer, uint32_t length, int addressType, uint32_t number);
  int32_t ReserveTrack(uint32_t blocks);
  int32_t SendOPC(const void* list, uint32_t length, int doOpc);
  int32_t ModeSelect10(const void* list, uint32_t length);
  int32_t ModeSense10(void* buffer, uint32_t length, int page, int control);
  int32_t CloseTrackSession(int immediate, int function, uint8_t track);
  int32_t ReadBufferCapacity(void* buffer, uint32_t length);
  int32_t SendCueSheet(const void* sheet, uint32_t length);
  int32_t Blank(int type, uint32_t start, int immediate);
  int32_t GetPerformance(int dataType, int type, uint32_t lba, uint16_t descriptors, void* buffer, uint32_t length);
  int32_t ReadDvdStructure(void* buffer, uint32_t length, uint32_t address, uint8_t layer, uint8_t format, uint8_t agid);
  int32_t SetStreaming(uint32_t readSpeed, uint32_t writeSpeed, uint32_t endLba);
  int32_t SetSpeedsForCD(uint16_t read, uint16_t write);
  int32_t ReadCD(int sectorType, int32_t lba, uint32_t blocks, int errorField, int edcEcc, int userData, int headerCodes,
                 int sync, int subchannel, void* buffer, uint32_t length);
  int32_t SendDvdStructures(const void* buffer, uint32_t length, uint8_t format);

  int32_t GetMediaType();
  int32_t IsDvd() { return cdbmedia::IsCd(GetMediaType()) ? 0 : 1; }

  // ---- media, capacity, speeds, tray ----
  int32_t GetCapacityInfo(uint32_t* lastLba, uint32_t* blockLength);
  int32_t ReadTrackInfo(void* buffer, uint32_t length, int addressType, uint32_t number);
  int32_t ReadTrackInfoForDVDPLUSRWRAM(uint8_t* buffer40, uint32_t number);
  static void DumpAndParseTrackInfo(const uint8_t* info, CDB_TRACK_PARSE* out);
  int32_t SetSpeeds(uint16_t read, uint16_t write);
  int32_t GetSpeeds(uint16_t* curRead, uint16_t* maxRead, uint16_t* curWrite, uint16_t* maxWrite);
  int32_t SetSpeedsForDVD(uint16_t read, uint16_t write);
  int32_t GetCurrentSpeedsForDVD(uint16_t* read, uint16_t* write);
  int32_t GetBufferCapacity(uint32_t* length, uint32_t* freeLength);
  int32_t EnableErrorRecovery(int32_t enable);
  int32_t Load();
  int32_t Eject();
  int32_t WaitForReady(uint32_t tries, uint32_t pauseMs);
  int32_t BlankForCDRW(int32_t mode, uint32_t start);
  int32_t FormatUnitForDVDRAM();
  int32_t FormatUnitForDVDPLUSRW();
  int32_t ReadDVDPLUSRDLBoundaryInformation(uint32_t* layer0Capacity, uint32_t* initFlag);
  int32_t SendDVDPLUSRDLBoundaryInformation(uint32_t layer0Capacity);

  // ---- write sessions ----
  int32_t OpenSession(uint32_t flags, uint8_t kind);
  int32_t SetWriteParameter(int writeType, int trackMode, int testWrite, int multisession, int linkSize, int xa);
  void GetNextWritableAddress(int32_t* address, uint32_t* valid) const {
    *address = m_startAddress;
    *valid = m_startAddressValid;
  }
  int32_t ContinueWithOpenedSession(const int32_t* sizes, uint32_t count);
  void CompileCueSheet(uint8_t* sheet, int32_t endLba, uint32_t* length, int mode2) const;
  void CompileAudioCueSheet(uint8_t* sheet, uint32_t* length, const int32_t* sizes, uint32_t count) const;
  static void DumpCueSheet(const uint8_t* sheet, uint32_t length);
  int32_t Write(const void* buffer, uint32_t bytes, int32_t lba, uint32_t blocks);
  int32_t FlushCache();
  int32_t CloseSession();
  int32_t Erase(int32_t mode);
  int32_t BlankForDVDPLUSRW();

  // ---- fields the core reads ----
  const char* VendorId() const { return m_vendor; }
  const char* ProductId() const { return m_product; }
  uint32_t CapabilityFlags() const { return m_capabilities; }
  int32_t DeviceNumber() const { return m_number; }
  uint32_t WriteModeFlags() const { return m_writeMode; }
  uint16_t CurrentWriteSpeed() const { return m_writeSpeed; }
  uint32_t FreeBlocks() const { return m_freeBlocks; }
  int32_t LeadInAddress() const { return m_leadIn; }
  int32_t StoredMediaType() const { return m_mediaType; }
  void SetPacketMode(uint32_t on) { m_packetMode = on; }
  const uint8_t* SenseData() const { return m_sense; }

 private:
  int32_t CloseSessionForMultiSessionDVDRW();
  int32_t CloseSessionForMultiSessionDVDROrDVDRW();
  int32_t CloseSessionForDVDPLUSROrDVDPLUSRDL();
  static void DumpCDB(const uint8_t* cdb, uint32_t length);
  void DumpScsiSenseData() const;
  int32_t Simple(const uint8_t* cdb, uint32_t length, void* data, uint32_t dataLength, int toDrive) {
    return ExecuteCDB(cdb, length, data, dataLength, toDrive);
  }

  int32_t m_openStatus = 77;
  int32_t m_number = 0;
  uint32_t m_underrunProtection = 0;
  CDB_OS_DEVICE m_device{};
  CDB_MUTEX* m_lock = nullptr;
  uint8_t m_sense[64]{};
  char m_vendor[1024]{};
  char m_product[1024]{};
  char m_revision[1024]{};
  uint32_t m_writeMode = 0;
  uint32_t m_reservedTrackSize = 0;
  uint32_t m_freeBlocks = 0;
  uint16_t m_writeSpeed = 176;
  int32_t m_mediaType = 0;
  uint32_t m_capabilities = 0;
  uint8_t m_dataKind = 1;
  int32_t m_leadIn = 0;
  int32_t m_startAddress = 0;
  uint32_t m_startAddressValid = 0;
  uint8_t m_lastTrack = 0;
  uint8_t m_packet[16 * 2048]{};
  uint32_t m_packetBlocks = 0;
  uint32_t m_packetMode = 0;
  int32_t m_packetAddress = 0;
};
