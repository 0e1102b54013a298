#pragma once
// The repository's wipe commands and the facts of disks and partitions they
// need: the request records the wipe wizard hands over, and their way to our
// engine (wipeAdvanced for a numbered method, a run of pattern wipes for a
// custom one, the estimate, sector reads and the bad-block maps).
#include <QByteArray>
#include <QList>
#include <QVariant>
#include <QVector>
#include <cstdint>

#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

namespace mvc {
inline constexpr unsigned kRefresh = 4, kEstimateWipe = 303, kWipe = 304, kReadSectors = 307, kGetBadBlocks = 309;
// Beside the partition properties: a partition's disk, its number of
// sectors, a disk's serial and capacity, the root's wipe methods.
inline constexpr unsigned kPropDiskOf = kPropDiskOfPartition, kPropSectors = kPropSize, kPropSerial = 298,
                          kPropWipeMethods = 348, kPropCapacity = 4358;
// The library that holds our engine's stubAct: one of its entries by name,
// and stubAct itself.
void* EngineLibrarySymbol(const char* name);
std::uint32_t EngineAct(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length);
// The event handler's property that asks for the engine's questions and
// percentages as question and progress events (bool).
inline constexpr const char* kAnswersEngineQuestions = "answersEngineQuestions";
// Capability bits of property 284.
inline constexpr int kCapWipe = 4, kCapClearFreeSpace = 5;
}  // namespace mvc

// A sector range of one disk: its disk number, first and last sector.
struct CRange {
  QVariant value;
  quint64 first = 0;
  quint64 last = 0;
};


// The wipe request (commands 303 and 304).
class MVC_API CWipeArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  struct Step {
    std::uint8_t enabled = 0;
    std::uint8_t pattern = 0;
    std::uint8_t passes = 1;
  };
  static constexpr int kSteps = 4;
  CWipeArgs() = default;
  CWipeArgs(const CWipeArgs& o)
      : CMVCCommandArg(o), methodId(o.methodId), wipeUsedSpace(o.wipeUsedSpace), verifyPercent(o.verifyPercent),
        repeatCount(o.repeatCount) {
    for (int i = 0; i < kSteps; ++i) steps[i] = o.steps[i];
  }
  CMVCCommandArg* Clone() const override { return new CWipeArgs(*this); }

  std::int32_t methodId = 0;  // -1: the custom steps
  bool wipeUsedSpace = true;  // false: only the free space
  std::uint16_t verifyPercent = 0;
  Step steps[kSteps];
  std::uint8_t repeatCount = 1;
};

// The bad blocks the engine met in the ranges (command 309).
class MVC_API CGetBadBlocksArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  CGetBadBlocksArgs() = default;
  CGetBadBlocksArgs(const CGetBadBlocksArgs& o) : CMVCCommandArg(o), ranges(o.ranges) {}
  CMVCCommandArg* Clone() const override { return new CGetBadBlocksArgs(*this); }
  QVector<CRange> ranges;
};

// Sectors of a disk read (command 307).
class MVC_API CReadWriteArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  CReadWriteArgs(quint64 sector, quint32 count) : sector(sector), count(count) {}
  CReadWriteArgs(const CReadWriteArgs& o) : CMVCCommandArg(o), sector(o.sector), count(o.count) {}
  CMVCCommandArg* Clone() const override { return new CReadWriteArgs(*this); }
  quint64 sector;
  quint32 count;
};

namespace mvcwipe {
struct EngineDiskFacts {
  std::uint32_t index = 0;
  quint64 sectors = 0;
  QString serial;
};
// The disk's index, size and serial from the engine (getDiskInfo).
EngineDiskFacts ReadDiskFacts(std::uint32_t step, std::uint32_t diskHandle);
// What the wipe wizard reads beside the partition properties: the wipe's
// capability bits, and a disk's serial and capacity.
void AddDiskWipeFacts(CMVCRepositoryObject* disk, const EngineDiskFacts& facts);
void AddWipeCapabilities(CMVCRepositoryObject* object, bool freeSpace, bool extended, bool fileSystem);
// Property 348 of the engine manager: the engine's numbered methods.
unsigned long MethodList(QVariant* value);
// The commands; results go into *results.
unsigned long Execute(CMVCRepository* repository, std::uint32_t step, unsigned command, const QVariant& id,
                      const CMVCCommandArg* arguments, QList<QVariant>* results);
// The engine's question handler, set when the manager opens: questions go to
// the repository's event handler as question events naming the command
// that runs; the wipe report (276) is taken here.
void InstallQuestionHandler(CMVCRepository* repository);
void RemoveQuestionHandler(CMVCRepository* repository);
// The command the next questions belong to (0 when none runs).
void SetRunningCommand(unsigned command);
}  // namespace mvcwipe
