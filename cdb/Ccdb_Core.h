#pragma once
// The one core object of the library: the drive table found at start-up,
// the state of the one write session that may be open, the write cache (its
// base), the writer thread's buffers, the raw disc copy and the reading of
// tables of contents.
#include <atomic>
#include <cstdint>

#include "cdb/Ccdb_CacheManager.h"
#include "cdb/Ccdb_Device.h"
#include "cdb/CdbRecords.h"

// The module name the core's log lines carry.
inline constexpr const char* kCdbCoreModule = "cdb/Ccdb_Core";

int32_t Ccdb_LBAToMSFBCD(int32_t lba, uint8_t out[3]);
int32_t MSFToLBA(uint8_t minutes, uint8_t seconds, uint8_t frames, int32_t plain);
void FormatRawSectorHeader(uint8_t* sector, int32_t lba, uint8_t mode);
void FormatRawSectorHeaders(uint8_t* buffer, uint32_t count, uint32_t stride, int32_t firstLba, uint8_t mode);

class Ccdb_Core : public Ccdb_CacheManager {
 public:
  static constexpr int32_t kMaxDrives = 41;
  static constexpr int32_t kWorkSize = 61440;
  static constexpr int32_t kPacketSize = 43008;

  explicit Ccdb_Core(int32_t cacheObjects);
  ~Ccdb_Core() override;

  int32_t DriveCount() const { return m_driveCount; }
  Ccdb_Device* Drive(uint8_t number) const {
    return number >= 1 && number <= m_driveCount ? m_drives[number - 1] : nullptr;
  }

  // ---- queries and control ----
  int32_t GetBurnerInfo(uint8_t drive, CDB_BURNER_INFO* info);
  int32_t GetMediaInfo(uint8_t drive, CDB_MEDIA_INFO* info);
  int32_t SetSpeeds(uint8_t drive, uint16_t read, uint16_t write);
  int32_t GetSpeeds(uint8_t drive, uint16_t* curRead, uint16_t* maxRead, uint16_t* curWrite, uint16_t* maxWrite);
  int32_t Erase(uint8_t drive, int32_t flags);
  int32_t LockDisc(uint8_t drive, int lock);
  int32_t LoadDisc(uint8_t drive);
  int32_t EjectDisc(uint8_t drive);
  int32_t EnableErrorRecovery(uint8_t drive, int32_t enable);
  int32_t Read(uint8_t drive, void* buffer, uint32_t length, int32_t lba, uint32_t blocks);
  int32_t GetFileInfo(const char* path, CDB_FILE_INFO* info);
  void ReleaseDevice(uint8_t drive);
  void Abort() { m_abort = 1; }

  // ---- sessions ----
  int32_t OpenSession(uint8_t drive, int32_t flags, uint8_t kind);
  int32_t CreateFile(const char* name, int32_t size);
  int32_t CreateTracksFile(const char* name, const int32_t* sizes, uint32_t count);
  int32_t Write(const void* data, int32_t length);
  int32_t CloseFile();
  int32_t CloseSession(int32_t final);
  int32_t GetSessionInfo(int32_t* freeBlocks, int16_t* writeSpeed, int32_t* nextWritable);
  int32_t SetStatisticCallback(CDB_STATISTIC_CALLBACK cb, int32_t user);
  int32_t SetCriticalCallback(CDB_CRITICAL_CALLBACK cb, int32_t user);
  void FormatISO9660FileSystemPacket();
  const uint8_t* PacketBuffer() const { return m_packet; }
  const char* FileName() const { return m_fileName; }
  int32_t DataSize() const { return m_dataSize; }
  int32_t PaddingSize() const { return m_padding; }
  int32_t NextWritableAddress() const { return m_nextWritable; }
  int32_t BlocksQueued() const { return m_blocksQueued; }
  int32_t SessionOpen() const { return m_sessionOpen; }

  // ---- reading ----
  int32_t GetTOCInfo(uint8_t drive, CDB_TOC_INFO* toc);
  int32_t ReadTOCForCD(uint8_t drive, CDB_TOC_INFO* toc, uint32_t options);
  int32_t ReadTOCForDVD(uint8_t drive, CDB_TOC_INFO* toc);
  int32_t IsDvd(uint8_t drive, int32_t* out);
  int32_t ReadTrack(uint8_t drive, uint32_t track, const CDB_TOC_INFO* toc, uint8_t* buffer, int32_t first,
                    int32_t* count, int32_t mode);
  static void DeinterleaveRawPWSubChannel(const uint8_t* raw, uint8_t* out, uint32_t blocks);
  int32_t GetSupportedReadModes(uint8_t drive, uint32_t* modes);
  int32_t ReadDVDStructures(uint8_t drive, void* buffer, uint32_t length, uint32_t address, uint8_t layer,
                            uint8_t format, uint8_t agid);

  // ---- raw disc copy ----
  int32_t DiscCopyRaw(uint8_t source, uint8_t target, int32_t flags, CDB_COPY_PROGRESS_CALLBACK progress,
                      CDB_COPY_MESSAGE_CALLBACK message, int32_t user);

 private:
  friend void CacheThread(void* core);
  friend void DiscRawCopyWriteThread(void* core);
  void RunCacheThread();
  void RunRawCopyWriter();
  void Critical(int32_t status);
  int32_t DriveCheck(const char* method, uint8_t drive, bool refuseInSession, Ccdb_Device** out);
  int32_t SessionBlockSize() const;
  int32_t QueueBlocks(const void* data, int32_t length, int32_t blockSize);
  int32_t PrepareDriveForRawCopy(uint8_t drive, Ccdb_Device** out);
  int32_t SessionCopyRaw(const CDB_TOC_INFO* toc, uint8_t session, int32_t* lba);
  int32_t TrackCopyRaw(const CDB_TOC_TRACK* track, int32_t* lba);
  int32_t BackgroundWrite(const void* data, int32_t bytes, int32_t lba, int32_t blocks);
  int32_t CopyPercent() const;
  int32_t ReportCopyProgress();
  bool isRawCopyMode() const { return (m_copyFlags & 0x010) != 0; }

  Ccdb_Device* m_drives[kMaxDrives] = {};
  char m_fileName[256] = {};
  int32_t m_driveCount = 0;
  int32_t m_currentDrive = 0;
  int32_t m_sessionOpen = 0;
  std::atomic<int32_t> m_keepOpen{0};
  std::atomic<int32_t> m_writerExit{0};
  CDB_MUTEX* m_mutex = nullptr;
  // Written by the caller's thread, read by the writer at its checks.
  std::atomic<int32_t> m_abort{0};
  CDB_CRITICAL_CALLBACK m_critical = nullptr;
  int32_t m_criticalUser = 0;
  CDB_STATISTIC_CALLBACK m_statistic = nullptr;
  int32_t m_statisticUser = 0;
  CDB_EVENT* m_newSession = nullptr;
  CDB_EVENT* m_readySession = nullptr;
  CDB_SEMAPHORE* m_dirtySem = nullptr;
  int32_t m_nextWritable = 0;
  int32_t m_driveNextWritable = 0;
  int32_t m_dataSize = 0;
  int32_t* m_tracks = nullptr;
  int32_t m_trackCount = 0;
  int32_t m_trackIndex = 0;
  int32_t m_boundary = 0;
  int32_t m_boundarySet = 0;
  int32_t m_blocksQueued = 0;
  uint8_t m_work[kWorkSize] = {};
  uint8_t m_packet[kPacketSize] = {};
  uint8_t m_dataKind = 1;
  int32_t m_padding = 0;
  std::atomic<int32_t> m_blocksWritten{0};
  // raw disc copy
  Ccdb_Device* m_copySource = nullptr;
  Ccdb_Device* m_copyTarget = nullptr;
  CDB_COPY_PROGRESS_CALLBACK m_copyProgress = nullptr;
  CDB_COPY_MESSAGE_CALLBACK m_copyMessage = nullptr;
  int32_t m_copyUser = 0;
  int32_t m_copyEnd = 0;
  std::atomic<int32_t> m_readPercent{0};
  std::atomic<int32_t> m_writePercent{0};
  uint8_t m_passes = 1;
  uint8_t m_pass = 1;
  int32_t m_copyFlags = 0;
  int32_t m_targetStart = 0;
};

void CacheThread(void* core);
void DiscRawCopyWriteThread(void* core);
