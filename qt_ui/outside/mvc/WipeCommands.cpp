// The repository's wipe commands over our engine.
#include "qt_ui/outside/mvc/WipeCommands.h"

#include <QBitArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/DiskActionRecords.h"
#include "engine/core/WipeRecords.h"
#include "engine/model/DiskRecords.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/outside/mvc/EngineBuffer.h"
#include "qt_ui/outside/mvc/EngineActions.h"

namespace {

using mvc::CEngineBuffer;

constexpr int kQuestionWipeReport = 276;
// One read of the sector viewer or the report: at most 1 MiB.
constexpr quint32 kMaxReadSectors = 2048;
// Bad sectors listed by one query; the count covers them all.
constexpr std::uint32_t kMaxListedBadSectors = 4096;

using ResolveConstBufferProc = const void* (*)(std::uint32_t, std::uint32_t*);
using ResolveTextProc = const char* (*)(std::uint32_t);
using BadSectorsProc = std::uint32_t (*)(std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t*, std::uint32_t,
                                         std::uint32_t*);

CMVCRepositoryObject* EngineObject(CMVCRepository* repository, const QVariant& id) {
  auto* o = dynamic_cast<CMVCRepositoryObject*>(repository->GetObjectByID(id));
  return o && o->Handle() ? o : nullptr;
}

unsigned ObjectType(CMVCRepositoryObject* o) {
  QVariant type;
  return o->GetValue(mvc::kPropType, &type) == 0 ? type.toUInt() : 0;
}

// The engine's estimate of a numbered method over the target, in seconds.
unsigned long EngineEstimate(std::uint32_t step, CMVCRepositoryObject* target, std::uint32_t method,
                             std::uint16_t verify, bool whole, std::uint32_t* seconds) {
  AdvancedWipeRequest request{};
  request.object = target->Handle();
  request.method = method;
  request.verify = verify;
  request.wholeObject = whole ? 1 : 0;
  CEngineBuffer buffer(&request, sizeof request);
  if (!buffer.Handle()) return kQuarvexNotLoaded;
  WipeEtaRecord eta{};
  eta.request = buffer.Handle();
  if (const std::uint32_t e = mvc::EngineAct(step, kActWipeEta, &eta, sizeof eta)) return e;
  *seconds = eta.seconds;
  return 0;
}

// The passes a custom method writes, and those it reads back: the last
// pass is verified over the share of its sectors that was asked for.
void CustomPasses(const CWipeArgs& args, std::uint64_t* writes, double* reads) {
  std::uint64_t n = 0;
  for (const CWipeArgs::Step& s : args.steps)
    if (s.enabled) n += s.passes;
  *writes = n * std::max<unsigned>(args.repeatCount, 1);
  *reads = *writes && args.verifyPercent ? std::min<unsigned>(args.verifyPercent, 100) / 100.0 : 0.0;
}

unsigned long Estimate(std::uint32_t step, CMVCRepositoryObject* target, const CWipeArgs* args,
                       QList<QVariant>* results) {
  std::uint32_t seconds = 0;
  if (args->methodId >= 0) {
    if (const unsigned long e = EngineEstimate(step, target, static_cast<std::uint32_t>(args->methodId),
                                               args->verifyPercent, args->wipeUsedSpace, &seconds))
      return e;
  } else {
    // A custom run of patterns: the engine times one pass over the same
    // blocks (its one-pass method), and every pass written or read back
    // takes as long.
    constexpr std::uint32_t kOnePassMethod = 6;
    std::uint64_t writes = 0;
    double reads = 0;
    CustomPasses(*args, &writes, &reads);
    if (writes == 0) return mvc::kBadArgument;
    std::uint32_t pass = 0;
    if (const unsigned long e = EngineEstimate(step, target, kOnePassMethod, 0, args->wipeUsedSpace, &pass)) return e;
    seconds = static_cast<std::uint32_t>(std::min<double>(pass * (static_cast<double>(writes) + reads), 0xFFFFFFFFu));
  }
  results->append(QVariant::fromValue(static_cast<quint32>(seconds)));
  return 0;
}

unsigned long QueueWipe(std::uint32_t step, CMVCRepositoryObject* target, const CWipeArgs* args) {
  if (args->methodId >= 0) {
    AdvancedWipeRequest request{};
    request.object = target->Handle();
    request.method = static_cast<std::uint32_t>(args->methodId);
    request.verify = args->verifyPercent;
    request.wholeObject = args->wipeUsedSpace ? 1 : 0;
    return mvc::EngineAct(step, kActWipeAdvanced, &request, sizeof request);
  }
  // The custom method: its enabled steps in order, each its passes of its
  // pattern, the whole sequence repeated.
  std::vector<CWipeArgs::Step> run;
  for (unsigned r = 0; r < std::max<unsigned>(args->repeatCount, 1); ++r)
    for (const CWipeArgs::Step& s : args->steps)
      if (s.enabled && s.passes) run.push_back(s);
  if (run.empty()) return mvc::kBadArgument;
  for (std::size_t i = 0; i < run.size(); ++i) {
    WipeRequest request{};
    request.object = target->Handle();
    request.byte160 = run[i].pattern;
    request.byte161 = run[i].passes;
    // The last pass is read back over the share of its sectors asked for.
    const bool verify = i + 1 == run.size() && args->verifyPercent;
    request.flags = static_cast<std::uint8_t>((args->wipeUsedSpace ? kWipeWhole : 0) | (verify ? kWipeVerify : 0));
    request.byte162 = verify ? static_cast<std::uint8_t>(std::min<unsigned>(args->verifyPercent, 100)) : 0;
    if (const std::uint32_t e = mvc::EngineAct(step, kActWipe, &request, sizeof request)) return e;
  }
  return 0;
}

unsigned long ReadSectors(std::uint32_t step, CMVCRepositoryObject* disk, const CReadWriteArgs* args,
                          QList<QVariant>* results) {
  if (!(ObjectType(disk) & 0xF)) return mvc::kBadArgument;
  // The engine's direct reads address 32-bit sectors.
  if (args->count == 0 || args->count > kMaxReadSectors || args->sector + args->count - 1 > 0xFFFFFFFFull)
    return mvc::kBadArgument;
  QByteArray data(static_cast<int>(args->count * 512), '\0');
  CEngineBuffer buffer(data.data(), static_cast<std::uint32_t>(data.size()));
  if (!buffer.Handle()) return kQuarvexNotLoaded;
  DirectIoRecord r{};
  r.disk = disk->Handle();
  r.firstSector = static_cast<std::uint32_t>(args->sector);
  r.sectorCount = args->count;
  r.buffer = buffer.Handle();
  if (const std::uint32_t e = mvc::EngineAct(step, kActReadDirect, &r, sizeof r)) return e;
  results->append(data);
  return 0;
}

unsigned long BadBlocks(const CGetBadBlocksArgs* args, QList<QVariant>* results) {
  auto query = reinterpret_cast<BadSectorsProc>(mvc::EngineLibrarySymbol("QrvBadSectors"));
  if (!query) return kQuarvexNotLoaded;
  quint32 total = 0;
  QList<QVariant> list;
  std::vector<std::uint64_t> sectors(kMaxListedBadSectors);
  for (const CRange& range : args->ranges) {
    if (range.last < range.first) return mvc::kBadArgument;
    std::uint32_t count = 0;
    // The repository numbers disks from 1, the engine from 0.
    const unsigned number = range.value.toUInt();
    if (number == 0) return mvc::kBadArgument;
    if (const std::uint32_t e = query(static_cast<std::int32_t>(number - 1), range.first, range.last,
                                      sectors.data(), kMaxListedBadSectors, &count))
      return e;
    total += count;
    for (std::uint32_t i = 0; i < count && i < kMaxListedBadSectors; ++i)
      list.append(QVariant::fromValue(static_cast<qulonglong>(sectors[i])));
  }
  results->append(QVariant::fromValue(total));
  results->append(QVariant::fromValue(list));
  return 0;
}

CMVCRepository* g_questionRepository = nullptr;
unsigned g_runningCommand = 0;
int OnEngineQuestion(int question, int additional) {
  // The report of a finished wipe: the wizard reads what it shows from the
  // disk and the bad-block maps itself.
  if (question == kQuestionWipeReport) return 1;
  QObject* handler = g_questionRepository ? g_questionRepository->EventHandler() : nullptr;
  // A handler that answers the engine's questions says so. Any other
  // wizard has had the user confirm its operations on its own pages: the
  // engine's unattended answer stands for it, as without this hook.
  if (!handler || !handler->property(mvc::kAnswersEngineQuestions).toBool()) return 1;
  CQRVEvent event(mvc::kEventQuestion);
  event.code = question;
  event.value = additional;
  event.step = static_cast<int>(g_runningCommand);
  QCoreApplication::sendEvent(handler, &event);
  // Nobody answered: the engine's question is refused, never assumed.
  return event.result < 0 ? 0 : event.result;
}

}  // namespace

namespace mvcwipe {

EngineDiskFacts ReadDiskFacts(std::uint32_t step, std::uint32_t diskHandle) {
  EngineDiskFacts facts;
  DiskInfo info{};
  info.handle = diskHandle;
  if (mvc::EngineAct(step, kActDiskInfo, &info, sizeof info) != 0) return facts;
  facts.index = info.diskIndex;
  facts.sectors = info.fullTotal;
  facts.serial = QString::fromLatin1(info.serial, static_cast<int>(strnlen(info.serial, sizeof info.serial))).trimmed();
  return facts;
}

namespace {
// The capability bits of property 284 with the wipe's bits added.
void AddCaps(CMVCRepositoryObject* object, bool wipe, bool clearFree) {
  QVariant v;
  QBitArray caps = object->GetValue(mvc::kPropCaps, &v) == 0 ? v.toBitArray() : QBitArray();
  if (caps.size() < 32) caps.resize(32);
  if (wipe) caps.setBit(mvc::kCapWipe);
  if (clearFree) caps.setBit(mvc::kCapClearFreeSpace);
  object->Set(mvc::kPropCaps, caps);
}
}  // namespace

void AddDiskWipeFacts(CMVCRepositoryObject* disk, const EngineDiskFacts& facts) {
  AddCaps(disk, true, true);
  disk->Set(mvc::kPropSerial, facts.serial);
  disk->Set(mvc::kPropCapacity, QStringLiteral("%1 MB").arg(facts.sectors / 2048));
}

void AddWipeCapabilities(CMVCRepositoryObject* object, bool freeSpace, bool extended, bool fileSystem) {
  // Free blocks are told apart inside a file system the engine reads, and
  // in the unallocated room of an extended partition.
  AddCaps(object, true, !freeSpace && (extended || fileSystem));
}

unsigned long MethodList(QVariant* value) {
  auto resolve = reinterpret_cast<ResolveConstBufferProc>(mvc::EngineLibrarySymbol("QrvResolveBuffer"));
  auto text = reinterpret_cast<ResolveTextProc>(mvc::EngineLibrarySymbol("QrvResolveText"));
  if (!resolve || !text) return kQuarvexNotLoaded;
  WipeParamsRecord params{};
  if (const std::uint32_t e = mvc::EngineAct(0, kActWipeParams, &params, sizeof params)) return e;
  std::uint32_t capacity = 0;
  const void* data = resolve(params.list, &capacity);
  if (!data) return mvc::kObjectNotFound;
  const std::uint32_t count = std::min<std::uint32_t>(params.count, capacity / sizeof(WipeMethodInfo));
  QList<QVariant> list;
  for (std::uint32_t i = 0; i < count; ++i) {
    WipeMethodInfo m{};
    std::memcpy(&m, static_cast<const std::uint8_t*>(data) + i * sizeof m, sizeof m);
    const char* name = text(m.name);
    const char* description = text(m.description);
    list.append(QVariant(QList<QVariant>{QVariant::fromValue(static_cast<quint32>(m.number)),
                                         QString::fromUtf8(name ? name : ""),
                                         QString::fromUtf8(description ? description : ""),
                                         QVariant::fromValue(static_cast<quint32>(m.verifyPasses)),
                                         QVariant::fromValue(static_cast<quint32>(m.writePasses))}));
  }
  *value = QVariant(list);
  return 0;
}

unsigned long Execute(CMVCRepository* repository, std::uint32_t step, unsigned command, const QVariant& id,
                      const CMVCCommandArg* arguments, QList<QVariant>* results) {
  if (command == mvc::kGetBadBlocks) {
    const auto* args = dynamic_cast<const CGetBadBlocksArgs*>(arguments);
    return args ? BadBlocks(args, results) : mvc::kBadArgument;
  }
  CMVCRepositoryObject* object = EngineObject(repository, id);
  if (!object) return mvc::kObjectNotFound;
  switch (command) {
    case mvc::kEstimateWipe:
    case mvc::kWipe: {
      const auto* args = dynamic_cast<const CWipeArgs*>(arguments);
      if (!args) return mvc::kBadArgument;
      return command == mvc::kWipe ? QueueWipe(step, object, args) : Estimate(step, object, args, results);
    }
    case mvc::kReadSectors: {
      const auto* args = dynamic_cast<const CReadWriteArgs*>(arguments);
      return args ? ReadSectors(step, object, args, results) : mvc::kBadArgument;
    }
    default: return mvc::kNotSupported;
  }
}

void InstallQuestionHandler(CMVCRepository* repository) {
  g_questionRepository = repository;
  (void)mvc::EngineAct(0, kActSetCritAns, reinterpret_cast<void*>(&OnEngineQuestion), 0);
}

void RemoveQuestionHandler(CMVCRepository* repository) {
  if (g_questionRepository != repository) return;
  g_questionRepository = nullptr;
  (void)mvc::EngineAct(0, kActSetCritAns, nullptr, 0);
}

void SetRunningCommand(unsigned command) { g_runningCommand = command; }

}  // namespace mvcwipe
