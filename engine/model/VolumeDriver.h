#pragma once
// The file-system driver as the partition objects reach it. The driver lies
// above the model in the build, so the program that links it fills this
// table (RegisterDriverServices); with it empty every operation through the
// driver answers "not supported" and nothing is read or written.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "common/EngineError.h"

// A volume's figures as the driver reports them.
struct DriverVolumeInfo {
  std::uint64_t freeClusters = 0;
  std::uint64_t totalClusters = 0;
  std::uint32_t bytesPerCluster = 0;
  std::uint8_t serial[16] = {};
  char label[258] = {};  // UTF-8
};

// One entry of a folder listing.
struct DriverDirEntry {
  char name[772] = {};  // UTF-8, a whole long name
  bool folder = false;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;  // read-only 0x1, hidden 0x2, system 0x4, archive 0x20, ...
};

// A volume mounted in the driver. Results are the driver's codes (0 for
// success); DriverServices().mapError makes engine errors of them. Paths
// are UTF-8, "/" separated, from the volume's root.
class IDriverVolume {
 public:
  virtual ~IDriverVolume() = default;
  virtual std::uint32_t GetInfo(DriverVolumeInfo* out) = 0;
  // A control code of the volume (records as the driver lays them out).
  virtual std::uint32_t Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                std::uint32_t outSize, std::uint32_t* returned) = 0;
  // Calls visit for each entry of a folder but "." and ".."; visit answers
  // false to stop.
  virtual std::uint32_t List(const char* folder, bool (*visit)(const DriverDirEntry& entry, void* context),
                             void* context) = 0;
  virtual std::uint32_t Stat(const char* path, DriverDirEntry* out) = 0;
  virtual std::uint32_t Unlink(const char* path) = 0;
  // Reads or overwrites bytes of an existing file at an offset; a write
  // is flushed before it answers.
  virtual std::uint32_t ReadAt(const char* path, std::uint64_t offset, void* buffer, std::uint32_t length,
                               std::uint32_t* done) = 0;
  virtual std::uint32_t WriteAt(const char* path, std::uint64_t offset, const void* data, std::uint32_t length) = 0;
  // Makes an empty file (an existing one is cut to nothing), and renames a
  // file or folder within the volume; both are flushed before they answer.
  // A volume that cannot do either answers the driver's ZYNK_ERR_NOT_IMPLEMENTED.
  virtual std::uint32_t Create(const char* path);
  virtual std::uint32_t Rename(const char* oldPath, const char* newPath);
  // Removes an empty folder; makes a folder in an existing one (flushed).
  virtual std::uint32_t RemoveDir(const char* path);
  virtual std::uint32_t MakeDir(const char* path);
  // Sets the read-only, hidden, system and archive bits of a file (flushed).
  virtual std::uint32_t SetAttributes(const char* path, std::uint32_t attributes);
};

// The driver's file-system type bits the partition objects test.
enum : std::uint32_t {
  kDriverNtfs = 0x2,
  kDriverHfsPlus = 0x4000,
};

// What a driver message object is made for.
struct DriverMessageParams {
  std::uint32_t kind = 0;  // 0 check, 1 maintenance control, 2 defragmentation
  // Defragmentation: the volume's drive number, the request's progress word
  // and whether a second pass follows.
  std::uint8_t drive = 0;
  std::uint32_t progressValue = 0;
  bool secondPass = false;
};

inline constexpr std::uint32_t kDefragOptionsSize = 32;
inline constexpr std::uint32_t kDefragReportSize = 13900;
// The driver's ordering flags (options word 8) from a defragmentation
// request's flags.
std::uint8_t DriverDefragOrdering(std::uint32_t flags);

struct VolumeDriverServices {
  // Mounts the device in a new driver instance; null with *code set when no
  // driver takes it. *fsType gets the driver's type bit.
  IDriverVolume* (*mount)(ZYNK::CRWBlock* device, std::uint32_t* fsType, std::uint32_t* code) = nullptr;
  // Checks a volume of a driver type without mounting it; the report is
  // the driver's 88-byte check record. message: a handle of openMessage, or
  // 0 for none.
  std::uint32_t (*check)(std::uint32_t fsType, ZYNK::CRWBlock* device, bool write, bool option,
                         std::uint8_t report[88], std::uint32_t message) = nullptr;
  // Defragments a volume of a driver type with the 32-byte options record
  // (kDefragOptionsSize) into the caller's report buffer; the driver's code.
  std::uint32_t (*defragment)(std::uint32_t fsType, ZYNK::CRWBlock* device, const std::uint8_t options[32],
                              std::uint8_t* report, std::uint32_t reportSize, std::uint32_t message) = nullptr;
  // A driver code as an engine error; the driver's type bit as a model kind
  // (-1 when it has none).
  EngineError (*mapError)(std::uint32_t code) = nullptr;
  std::int32_t (*kindOf)(std::uint32_t fsType) = nullptr;
  // A driver message object reporting to the engine's current progress
  // sink and asking through its question function, named by the handle
  // that control records carry; 0 when none could be made. closeMessage
  // releases it (0 is ignored).
  std::uint32_t (*openMessage)(const DriverMessageParams* params) = nullptr;
  void (*closeMessage)(std::uint32_t handle) = nullptr;
  // A partition object is about to delete the block device: the driver's
  // file interface drops what it mounted on it.
  void (*blockGone)(ZYNK::CRWBlock* device) = nullptr;
  // Cluster sizes in bytes a driver type can be formatted with on a volume
  // of sectors 512-byte sectors; false when it cannot be.
  bool (*formatLimits)(std::uint32_t fsType, std::uint64_t sectors, std::uint32_t* standard, std::uint32_t* smallest,
                       std::uint32_t* largest) = nullptr;
  // Formats the device as a driver type: sector and cluster size in bytes,
  // the label (null for none), the 16-byte format options (hidden sectors,
  // sectors per track, heads, media byte), quick skips the surface check.
  std::uint32_t (*format)(std::uint32_t fsType, ZYNK::CRWBlock* device, std::uint32_t sectorSize,
                          std::uint32_t clusterSize, const char* label, const std::uint8_t options[16], bool quick,
                          std::uint32_t message) = nullptr;
};

// A message object that cannot be made fails the operation that asked.
// Holds one for a scope; Handle() is 0 when the table has no such slot.
class CDriverMessage {
 public:
  explicit CDriverMessage(const DriverMessageParams& params);
  ~CDriverMessage();
  CDriverMessage(const CDriverMessage&) = delete;
  CDriverMessage& operator=(const CDriverMessage&) = delete;
  std::uint32_t Handle() const { return m_handle; }

 private:
  std::uint32_t m_handle = 0;
};

// Copies the table; null empties every slot.
void SetDriverServices(const VolumeDriverServices* services);
const VolumeDriverServices& DriverServices();
// Whether the table is filled (mount and mapError at least).
bool HaveDriver();
