#pragma once
// Burning an archive that already lies on a partition onto CD/DVD, one disc
// session per volume file. The engine reaches the burning library and the
// disc file objects through this table, which the backup side fills
// (RegisterCdArchive); while it is empty the action is not supported.
#include <cstddef>
#include <cstdint>

#include "common/EngineError.h"
#include "common/HandleTable.h"

class CNAFile;
struct PendingOp;
class CPartitionBase;
class CStep;
namespace ZYNK {
class CRWBlock;
}

struct BurnServices {
  // The writing drives: with a null list or a count too small 65562 and
  // the count needed.
  EngineError (*getBurners)(std::uint8_t* list, std::uint8_t* count);
  // A file object that writes one disc session on the burner; null when none
  // can be made.
  CNAFile* (*createCdFile)(std::uint8_t burner, std::uint32_t speedMode);
  // Files of a partition's volume through the driver API library, read-only.
  void* (*openFile)(ZYNK::CRWBlock* block, const char* path);
  EngineError (*fileSize)(void* file, std::uint64_t* size);
  EngineError (*readFile)(void* file, void* buffer, std::uint32_t length, std::uint32_t* read);
  void (*closeFile)(void* file);
  EngineError (*lastError)();
  // A file object whose opens write an archive's volumes as the parts of
  // discs, disc after disc; null when none can be made.
  CNAFile* (*createPartFile)(std::uint8_t burner, std::uint32_t speedMode);
  // The next volume's name of an archive on discs, changed in place, and
  // the disc (0-based) it will be on.
  EngineError (*nextPartName)(char* name, std::size_t room, std::uint32_t* disc);
  // Fills the 517-byte burner record whose first byte names the burner.
  EngineError (*getBurnerInfo)(std::uint8_t* record);
};

void SetBurnServices(const BurnServices* services);
const BurnServices* GetBurnServices();

namespace burn {

// The request of action 288: text handles of the label of the partition that
// holds the archive and of the path of its first volume there.
struct BurnRequest {
  ZHandle label;
  ZHandle path;
};
static_assert(sizeof(BurnRequest) == 8);

inline constexpr EngineError kArchiveNotFound = 69657;
inline constexpr std::uint32_t kPieceBytes = 2097152;
inline constexpr std::uint32_t kFastestSpeed = 0;

// "zqa", "zq" + digit, "z" + two digits or three digits.
bool IsVolumeExtension(const char* three);
// The next volume's name in place: the extension counts like an odometer
// whose digits are "0123456789" with the letters of "zqa" below "0".
char* NextVolumeName(char* name, std::size_t room);
bool FileExistsOnVolume(CPartitionBase* partition, const char* path);
EngineError BurnFileToCd(CStep* step, std::uint8_t writer, const char* fileName, CPartitionBase* partition,
                         const char* path, std::uint32_t count);
// Action 288 (the entry form: the step handle is checked here).
EngineError BurnOldImageEntry(ZHandle step, void* record, std::uint32_t length);
// Actions 283 (the burner list: length word at 0, room and count byte at 4,
// drive numbers from 5) and 292 (the 517-byte burner record).
EngineError GetCdBurnersAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError GetBurnerInfoAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);

}  // namespace burn
