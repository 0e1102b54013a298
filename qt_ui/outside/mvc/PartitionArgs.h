#pragma once
// Arguments of the partition commands the planning wizards send: move and
// resize (263), create (272), format options and format (273, 274), the
// neighbour query (284), mount (285), the disk copy (270) and the boot start
// of the recovery environment (320). The repository turns each into our
// engine's own request record.
#include <QPointer>
#include <QString>
#include <QVariant>
#include <array>
#include <cstdint>
#include <cstring>

#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"

#define MVC_ARGS_API __attribute__((visibility("default")))

namespace mvc {
// Commands.
inline constexpr unsigned kRefreshDisk = 3, kBeforeCreate = 4, kMoveResize = 263, kAnnounceResize = 266,
                          kCopyDisk = 270, kCreatePartition = 272, kFormatOptions = 273, kFormatPartition = 274,
                          kDeleteVorlane = 275, kNeighbour = 284, kMountPartition = 285, kInstallRecovery = 320,
                          kRemoveRecovery = 321;
// Properties of disks, partitions and free areas.
inline constexpr unsigned kPropDiskOfPartition = 271, kPropClass = 282, kPropDiskNumber = 281, kPropFsKinds = 301,
                          kPropFormatOptions = 302, kPropDriveLetters = 304, kPropVorlane = 313,
                          kPropDiskLevel = 324, kPropUsedPrimarySlots = 325, kPropDisplayName = 262,
                          kPropDisplayFs = 267, kPropBytesPerSector = 4352, kPropSize = 4354,
                          kPropMinimumSize = 4357, kPropFirstSector = 4361, kPropLastSector = 4362,
                          kPropVorlaneMinimum = 4367, kPropNeighbourSpare = 4373, kPropSourceSectors = 4389,
                          kPropTargetSectors = 4390, kPropRootOperations = 323, kPropRootState = 357;
// Object kinds (property 258) below the disks.
inline constexpr unsigned kTypeLogical = 0x40, kTypeVorlane = 0x200;
// Classes (property 282).
inline constexpr unsigned kClassVolume = 1, kClassExtended = 2, kClassUnallocated = 3;
// Capability bits (property 284).
inline constexpr int kCapCopyDisk = 8, kCapGiveSpace = 16, kCapLetter = 20, kCapLabel = 21, kCapClusterSize = 24,
                     kCapRootSize = 25, kCapBootSize = 26, kCapInsertionNeighbour = 42, kCapBits = 64;
// Disk state bits (property 349).
inline constexpr int kStateDynamic = 1, kStateEmpty = 2, kStateGpt = 10, kStateRoomLogical = 12,
                     kStateRoomPrimary = 13, kStateBits = 16;
// File-system kinds of the wizards.
inline constexpr unsigned kFsExtended = 2, kFsNotFormatted = 4, kFsFat16 = 5, kFsFat32 = 6, kFsNtfs = 7,
                          kFsHiddenBackup = 14;
// Neighbour relations of command 284.
inline constexpr unsigned kNextInTree = 0x2002, kFirstOfDisk = 0x2003, kLastFreeOfDisk = 0x2004,
                          kPartitionAfter = 0x3002, kPartitionBefore = 0x3001;
// The smallest hidden backup partition: 40 MiB.
inline constexpr std::uint64_t kVorlaneMinimumBytes = 0x2800000;
}  // namespace mvc

// The 181-byte move and resize record, carried to the engine unchanged.
inline constexpr int kMovePartitionInfoSize = 181;
struct _MOVE_PARTITION_INFO {
  std::array<std::uint8_t, kMovePartitionInfoSize> bytes{};
  void SetFlags(std::uint8_t flags) { bytes[0] = flags; }
  std::uint8_t Flags() const { return bytes[0]; }
  void SetNewSize(std::uint64_t sectors) {
    for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  }
  std::uint64_t NewSize() const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[12 + i];
    return v;
  }
};
static_assert(sizeof(_MOVE_PARTITION_INFO) == 181);

class MVC_ARGS_API CMoveResizeArgs : public CMVCCommandArg {
 public:
  explicit CMoveResizeArgs(const _MOVE_PARTITION_INFO* info) {
    if (info) m_info = *info;
  }
  CMoveResizeArgs(const CMoveResizeArgs& o) : CMVCCommandArg(o), m_info(o.m_info) {}
  CMVCCommandArg* Clone() const override { return new CMoveResizeArgs(*this); }
  const _MOVE_PARTITION_INFO& Info() const { return m_info; }

 private:
  _MOVE_PARTITION_INFO m_info;
};

class MVC_ARGS_API CCreatePartitionArgs : public CMVCCommandArg {
 public:
  CCreatePartitionArgs() = default;
  CCreatePartitionArgs(const CCreatePartitionArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CCreatePartitionArgs(*this); }
  std::uint64_t firstSector = 0;
  std::uint64_t size = 0;
  std::uint8_t logical = 0;
  std::uint8_t hiddenBackup = 0;
  std::uint8_t bootRecovery = 0;
  std::uint16_t bootTimeout = 0;
  std::uint16_t bootKey = 0;
  std::uint16_t reserved = 0;
  QString bootMessage;
  QVariant spaceId;
};

class MVC_ARGS_API CFormatPartitionArgs : public CMVCCommandArg {
 public:
  CFormatPartitionArgs() = default;
  CFormatPartitionArgs(const CFormatPartitionArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CFormatPartitionArgs(*this); }
  unsigned fsKind = mvc::kFsNotFormatted;
  QPointer<CPropertyBag> options;
};

class MVC_ARGS_API CFmtOptPartArgs : public CMVCCommandArg {
 public:
  explicit CFmtOptPartArgs(unsigned kind) : fsKind(kind) {}
  CFmtOptPartArgs(const CFmtOptPartArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CFmtOptPartArgs(*this); }
  unsigned fsKind;
};

class MVC_ARGS_API CMountPartitionArgs : public CMVCCommandArg {
 public:
  CMountPartitionArgs() = default;
  CMountPartitionArgs(const CMountPartitionArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CMountPartitionArgs(*this); }
  char letter = 0;
};

class MVC_ARGS_API CNeighbourPartArgs : public CMVCCommandArg {
 public:
  explicit CNeighbourPartArgs(unsigned r) : relation(r) {}
  CNeighbourPartArgs(const CNeighbourPartArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CNeighbourPartArgs(*this); }
  unsigned relation;
};

class MVC_ARGS_API CInstallKVT : public CMVCCommandArg {
 public:
  CInstallKVT() = default;
  CInstallKVT(const CInstallKVT& o) = default;
  CMVCCommandArg* Clone() const override { return new CInstallKVT(*this); }
  std::uint16_t timeout = 0;
  std::uint16_t key = 0;
  std::uint16_t reserved = 0;
  QString message;
};

// The copy of a whole disk: the options bag's keys become the engine's
// copy options; the target size is 64-bit, so disks past 2^32 sectors are
// not cut short.
class MVC_ARGS_API CCopyHDDArgs : public CMVCCommandArg {
 public:
  CCopyHDDArgs() = default;
  CCopyHDDArgs(const CCopyHDDArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CCopyHDDArgs(*this); }
  QVariant GetSourceHDDID() const { return source; }
  QVariant GetTargetHDDID() const { return target; }
  QPointer<CPropertyBag> options;
  QVariant source;
  QVariant target;
  std::uint64_t targetSectors = 0;
};
