#pragma once
// The places the file browser starts from: the root folder, the well-known
// mount folders, every partition of the disk model (through its mount folder
// when the running system has mounted it, otherwise inside its file system
// through the driver), every CD/DVD drive and every mounted network share;
// and the folder inside a place, kept as path components with a depth.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "gui/diskmap/GuiModel.h"

enum BrowseKind : std::int32_t {
  kPlaceNone = 0,        // a start record's path of the running system, no place named
  kPlaceDriver = 1,      // a partition read through the driver
  kPlaceMounted = 2,     // a partition the running system has mounted
  kPlaceCdDvd = 3,
  kPlaceRoot = 4,
  kPlaceMyComputer = 5,
  kPlaceLocalDisks = 6,
  kPlaceRemovable = 7,
  kPlaceMounts = 8,
  kPlaceShare = 10,
};

struct BrowseLocation {
  CGuiPartition* partition = nullptr;  // kinds 1 and 2; the model's, not owned
  std::uint8_t index = 255;            // kind 3: the drive number; kind 2: its drive letter
  std::int32_t kind = kPlaceNone;
  std::int32_t disk = -1;
  std::int32_t partitionNumber = -1;
  std::int32_t extendedIndex = -1;
  std::int32_t topLevel = 0;
  std::int32_t sortKey = 0;
  char name[1024] = {};  // a share's name
  char path[1024] = {};  // the folder of kinds 4 to 8 and 10
};

using LocationList = std::list<std::unique_ptr<BrowseLocation>>;
// The folders below the place, first level first.
using PathComponents = std::list<std::string>;

// A place with a full path and a file name: a browser's start and its result.
struct BrowseResult {
  BrowseLocation location;
  char path[4096] = {};
  char fileName[4096] = {};
};
// The place and folder of the last confirmed choice (its partition pointer
// is never kept: the partition is found again by its numbers).
BrowseResult& RememberedLocation();

// Where the running system's well-known folders and mount tables are: the
// usual ones, or for tests those that ZGUI_MOUNT_ROOT (a folder put in front
// of /MyComputer, /mnt, /mnt/disk and /media) and ZGUI_MOUNT_TABLES (mount
// tables separated by ":") name.
std::string SystemFolder(const char* path);
std::string MountTable(int which);  // 0 the first, 1 the fall-back; "" none

// flags: 0x04 no CD/DVD drives, 0x08 no partitions read through the driver.
void BuildLocationList(const CGuiComputer* model, LocationList* list, std::uint32_t flags);
// The shares of one mount table; false when it cannot be read.
bool AddMountedShares(LocationList* list, const char* file);
std::string LocationPath(const BrowseLocation* place, const PathComponents& components, bool trailing);
void SetPathComponents(const char* path, PathComponents* components, std::int32_t* depth, const BrowseLocation* place);
bool IsAtLocationTop(const PathComponents& components, const BrowseLocation* place);
bool GoUp(std::int32_t* depth, PathComponents* components, const BrowseLocation* place);
BrowseLocation* FindStartLocation(BrowseResult* start, const LocationList& list);
std::string LocationLabel(const BrowseLocation* place);
const char* LocationKindLabel(const BrowseLocation* place);
std::string CdDvdInfoText(const BrowseLocation* place);
bool IsListedPath(const LocationList& list, const char* path);
void MarkUsedDriveLetters(const CGuiComputer* model);
// The next unused letter from "C" as 0-23, -1 when none is left.
int NextFreeDriveLetter();
void ResetNextFreeDriveLetter();

// The block device of a place read through the driver, for as long as this
// object lives. Other places have none and are local paths. A kind 1 place
// whose device cannot be opened is not Usable(): nothing may be done there
// (its paths would name files of the running system). The engine's devices
// write only while a step is carried out (the questions that open the
// browser come then); at other times the driver refuses every change.
class CPlaceDevice {
 public:
  explicit CPlaceDevice(const BrowseLocation* place);
  ~CPlaceDevice();
  CPlaceDevice(const CPlaceDevice&) = delete;
  CPlaceDevice& operator=(const CPlaceDevice&) = delete;
  bool Usable() const { return m_usable; }
  ZYNK::CRWBlock* Block() const { return m_block; }

 private:
  const CGuiPartition* m_partition = nullptr;
  ZYNK::CRWBlock* m_block = nullptr;
  bool m_usable = true;
};
