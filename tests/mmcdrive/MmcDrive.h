#pragma once
// An emulated optical drive in user space for the tests: it answers the MMC
// commands the CD/DVD library sends, with the sense codes a real drive gives
// for its errors, and keeps its medium (CD-R/RW, DVD-R/RW, DVD+R/RW,
// DVD-RAM, pressed CD/DVD) in an image file. A rig installs a set of these
// drives as the library's device transport, in place of /dev/sr0 onward.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cdb/OsWrapDevice.h"

namespace mmcemu {

enum class Medium { kNone, kCdRom, kCdR, kCdRw, kDvdRom, kDvdR, kDvdRw, kDvdPlusR, kDvdPlusRw, kDvdRam };

struct DriveModel {
  std::string vendor = "ZYNKEMU";
  std::string product = "MMC WRITER";
  std::string revision = "1.00";
  uint8_t peripheralType = 5;   // 5: CD/DVD device; 0 makes it a disk
  uint8_t writeAbilities = 0x33;  // capabilities page byte 3: CD-R, CD-RW, DVD-R, DVD-RAM
  bool plusR = true;
  bool plusRw = true;
};

// A command answered with an error instead of being carried out: the next
// `count` commands with this opcode (0xFF: any) after `skip` of them.
struct Fault {
  uint8_t opcode;
  uint32_t count;
  uint8_t status = 2;  // 2 CHECK CONDITION, 8 BUSY
  uint8_t key = 0, asc = 0, ascq = 0;
  uint32_t skip = 0;
};

struct TrackView {
  int number;
  int session;
  int32_t start;
  int32_t end;  // one past the last written block
  bool audio;
  uint8_t mode;
};

class Drive {
 public:
  explicit Drive(DriveModel model = {});
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // A blank medium of `blocks` blocks kept in imagePath (created empty).
  bool LoadBlank(Medium medium, const std::string& imagePath, uint32_t blocks);
  // A pressed disc (CD-ROM or DVD-ROM) holding an ISO image as one track.
  bool LoadPressed(Medium medium, const std::string& imagePath, const std::string& isoImage);
  void InjectFault(const Fault& fault);
  uint32_t Count(uint8_t opcode) const;
  std::vector<std::vector<uint8_t>> Commands() const;
  void ClearLog();
  void ClearFaults();

  // The medium's 2,048-byte user data from LBA 0 to its recorded end, as an
  // image file the real tools read.
  bool ExportUserData(const std::string& path) const;
  // Raw 2,352-byte sectors of a CD medium.
  std::string RawSectors(int32_t first, int32_t count) const;
  std::vector<TrackView> Tracks() const;
  int DiscStatus() const;  // 0 empty, 1 appendable, 2 complete
  bool TrayOpen() const;

  int32_t Command(const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense, uint32_t senseSize, void* data,
                  uint32_t dataLength, int toDrive, uint8_t* status);

 private:
  struct Track {
    int number;
    int session;
    int32_t start;
    int32_t end;
    bool audio;
    uint8_t mode;       // 1 mode 1, 2 mode 2, 0 audio
    bool closed;
    uint32_t reserved;  // DVD-R/RW: blocks reserved, 0 when open-ended
  };
  struct CueTrack {
    int ordinal;
    int32_t indexZero;
    int32_t start;
    int32_t end;
    uint8_t ctl;
    uint8_t form;
  };
  int32_t Execute(const uint8_t* c, uint32_t n, uint8_t* d, uint32_t len, int toDrive);
  int32_t Fail(uint8_t key, uint8_t asc, uint8_t ascq);
  bool IsCd() const;
  bool IsDvd() const { return !IsCd() && m_medium != Medium::kNone; }
  bool Random() const { return m_medium == Medium::kDvdPlusRw || m_medium == Medium::kDvdRam; }
  bool Rewritable() const;
  uint16_t Profile() const;
  int32_t RecordedEnd() const;
  const Track* TrackAt(int32_t lba, bool* pregap) const;
  void StoreCooked(int32_t lba, const uint8_t* data, uint8_t mode);
  void StoreRaw(int32_t lba, const uint8_t* sector);
  void ReadRaw(int32_t lba, uint8_t* sector) const;
  void ReadUser(int32_t lba, uint8_t* block) const;
  void MakeQ(int32_t lba, uint8_t q[12]) const;
  void CloseOpenTrack();
  void CloseSessionOnDisc(bool finalize);
  int32_t WriteSequential(int32_t lba, uint32_t blocks, const uint8_t* d, uint32_t len);
  int32_t WriteSao(int32_t lba, uint32_t blocks, const uint8_t* d, uint32_t len);
  int32_t ModeSense(const uint8_t* c, uint8_t* d, uint32_t len);
  int32_t ModeSelect(const uint8_t* d, uint32_t len);
  int32_t ReadTrackInfo(const uint8_t* c, uint8_t* d, uint32_t len);
  int32_t ReadToc(const uint8_t* c, uint8_t* d, uint32_t len);
  int32_t ReadCd(const uint8_t* c, uint8_t* d, uint32_t len);
  int32_t SendCueSheet(const uint8_t* d, uint32_t len);

  mutable std::mutex m_lock;
  DriveModel m_model;
  uint8_t* m_sense = nullptr;
  uint32_t m_senseSize = 0;
  std::vector<Fault> m_faults;
  std::map<uint8_t, uint32_t> m_counts;
  std::vector<std::vector<uint8_t>> m_log;

  Medium m_medium = Medium::kNone;
  int m_fd = -1;
  std::string m_path;
  uint32_t m_capacity = 0;
  bool m_trayOpen = false;
  bool m_formatted = true;
  std::vector<Track> m_tracks;
  int m_closedSessions = 0;
  int m_discStatus = 0;
  int32_t m_nwa = 0;
  bool m_trackOpen = false;
  uint8_t m_writePage[56] = {};
  uint8_t m_recoveryPage[12] = {};
  bool m_saoActive = false;
  std::vector<CueTrack> m_cue;
  int32_t m_saoNext = 0;
  int32_t m_saoLeadOut = 0;
};

// Installs drives as the library's transport: the first is /dev/sr0
// (device number 25), the next /dev/sr1, and so on; no /dev/hd* drive.
class Rig {
 public:
  explicit Rig(std::vector<Drive*> drives);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

 private:
  std::vector<Drive*> m_drives;
  CDB_DEVICE_TRANSPORT m_transport{};
};

// Keeps the library quiet and quick for a test's length: no pauses between
// retries, no echo on the standard output, its log in `logPath`.
class QuietLibrary {
 public:
  explicit QuietLibrary(const std::string& logPath);
  ~QuietLibrary();
  QuietLibrary(const QuietLibrary&) = delete;
  QuietLibrary& operator=(const QuietLibrary&) = delete;
};

}  // namespace mmcemu
