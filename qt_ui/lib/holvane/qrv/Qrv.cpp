// The desktop programs' engine library: each action whose request maps onto
// one of our engine's is passed to the engine's stubAct; every other action
// answers "not supported", never success. The engine itself is loaded, once,
// from libqrvengine.so beside this library.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using EngineStubAct = std::uint32_t (*)(std::uint32_t, std::int32_t, void*, std::uint32_t);
using EngineText = const char* (*)(std::uint32_t);
using EngineRegister = void (*)();

constexpr std::uint32_t kNotSupported = 65683;
constexpr std::uint32_t kInvalidOpcode = 0x10093;  // the engine's answer to a short record (65683 too)
constexpr std::uint32_t kNotLoaded = 0x02000006;
constexpr std::uint32_t kLayoutSettingsSize = 10749;

struct Engine {
  EngineStubAct act = nullptr;
  EngineText text = nullptr;
};

Engine g_engine;
using EngineStart = std::uint32_t (*)(std::uint32_t);
using EngineStop = std::uint32_t (*)();
using EngineRegisterBuffer = std::uint32_t (*)(void*, std::uint32_t);
using EngineUnregisterBuffer = void (*)(std::uint32_t);
using EngineResolveBuffer = const void* (*)(std::uint32_t, std::uint32_t*);
using EngineBadSectors = std::uint32_t (*)(std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t*,
                                           std::uint32_t, std::uint32_t*);
EngineRegisterBuffer g_registerBuffer = nullptr;
EngineUnregisterBuffer g_unregisterBuffer = nullptr;
EngineResolveBuffer g_resolveBuffer = nullptr;
EngineBadSectors g_badSectors = nullptr;
using EngineResolveBlock = void* (*)(std::uint32_t);
EngineResolveBlock g_resolveBlock = nullptr;
using EngineOpenImage = std::uint32_t (*)(const char*, std::uint32_t*);
using EngineReleaseImage = std::uint32_t (*)(std::uint32_t);
EngineOpenImage g_openImage = nullptr;
EngineReleaseImage g_releaseImage = nullptr;
using EngineSharedVolumes = const void* (*)();
using EngineSettleVolumes = void (*)();
EngineSharedVolumes g_sharedVolumes = nullptr;
EngineSettleVolumes g_settleVolumes = nullptr;
using EngineRegisterProgress = std::uint32_t (*)(int, void*);
EngineRegisterProgress g_registerProgress = nullptr;
EngineStart g_start = nullptr;
EngineStop g_stop = nullptr;
std::once_flag g_once;

void LoadEngine() {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&LoadEngine), &self) || !self.dli_fname) return;
  std::string folder = self.dli_fname;
  folder.erase(folder.rfind('/') + 1);
  void* library = dlopen((folder + "libqrvengine.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  if (auto reg = reinterpret_cast<EngineRegister>(dlsym(library, "QrvRegisterWholeEngine"))) reg();
  g_engine.act = reinterpret_cast<EngineStubAct>(dlsym(library, "stubAct"));
  g_engine.text = reinterpret_cast<EngineText>(dlsym(library, "ResolveEngineText"));
  g_start = reinterpret_cast<EngineStart>(dlsym(library, "QrvStartEngine"));
  g_stop = reinterpret_cast<EngineStop>(dlsym(library, "QrvStopEngine"));
  g_registerBuffer = reinterpret_cast<EngineRegisterBuffer>(dlsym(library, "RegisterEngineBuffer"));
  g_unregisterBuffer = reinterpret_cast<EngineUnregisterBuffer>(dlsym(library, "UnregisterEngineBuffer"));
  g_resolveBuffer = reinterpret_cast<EngineResolveBuffer>(dlsym(library, "ResolveEngineBuffer"));
  g_badSectors = reinterpret_cast<EngineBadSectors>(dlsym(library, "GetEngineBadSectors"));
  g_registerProgress = reinterpret_cast<EngineRegisterProgress>(dlsym(library, "RegisterProgressCallback"));
  g_resolveBlock = reinterpret_cast<EngineResolveBlock>(dlsym(library, "ResolveEngineBlock"));
  g_openImage = reinterpret_cast<EngineOpenImage>(dlsym(library, "QrvOpenImage"));
  g_releaseImage = reinterpret_cast<EngineReleaseImage>(dlsym(library, "QrvReleaseImage"));
  g_sharedVolumes = reinterpret_cast<EngineSharedVolumes>(dlsym(library, "QrvSharedVolumes"));
  g_settleVolumes = reinterpret_cast<EngineSettleVolumes>(dlsym(library, "QrvSettleSharedVolumes"));
  if (!g_engine.act) return;
  // The engine's folder (its settings live in the folder above it) is
  // ZQRV_ENGINE_FOLDER when set, else this library's own folder; the engine
  // takes a program path and drops its last two components.
  const char* configured = std::getenv("ZQRV_ENGINE_FOLDER");
  std::string module = (configured && *configured ? std::string(configured) + "/" : folder) + "./.";
  (void)g_engine.act(0, 528, module.data(), 0);
}

// The layout settings record, read (4) or stored (40) as the engine does it.
std::uint32_t LayoutAction(std::int32_t action, void* record, std::uint32_t length) {
  if (!record || length != kLayoutSettingsSize) return kInvalidOpcode;
  return g_engine.act(0, action, record, length);
}

// 286: the record is the caller's text pointer slot; the engine answers with
// a text handle, turned here into the engine-owned text.
std::uint32_t ErrorTextAction(std::int32_t, void* record, std::uint32_t number) {
  if (!record || !g_engine.text) return kInvalidOpcode;
  std::uint32_t handle = 0;
  const std::uint32_t e = g_engine.act(0, 286, &handle, number);
  if (e != 0) return e;
  const char* text = handle ? g_engine.text(handle) : nullptr;
  std::memcpy(record, &text, sizeof text);
  return 0;
}

// 535: the engine's mail notification object, as a 32-bit handle in the
// caller's slot. Our engine keeps no such object and answers with none, so
// the slot stays empty; a handle would name an object this library cannot
// call, and is refused rather than handed on as a pointer.
std::uint32_t NotificationAction(std::int32_t, void* record, std::uint32_t length) {
  if (!record || length != 4) return kInvalidOpcode;
  std::uint8_t handle[4] = {};
  const std::uint32_t e = g_engine.act(0, 535, handle, 4);
  if (e != 0) return e;
  if (handle[0] | handle[1] | handle[2] | handle[3]) return kNotSupported;
  std::memset(record, 0, length);
  return 0;
}

// Passed to the engine as they stand, with the caller's step: the computer
// and partition queries the repository builds its objects from, the step
// chain, applying, the label operation, the partition wizards' operations,
// the disk query and sector reads, the question handler (257: the record is
// the handler itself), the break (266), the progress callbacks (289), the
// wipes with their method list and estimate, the archive work of the backup
// wizards, the file backup (784), the recorders (283, 292), the callbacks in
// place (301), the rearranged archive's size (318) and the recovery
// environment's installation and removal (780, 778).
std::uint32_t EngineAction(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  return g_engine.act(step, action, record, length);
}

// 262: the browser's volumes let go of their partitions before the engine
// writes the disks and again after, so that what they hold is never older
// than the disks.
std::uint32_t ApplyAction(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  if (g_settleVolumes) g_settleVolumes();
  const std::uint32_t e = g_engine.act(step, action, record, length);
  if (g_settleVolumes) g_settleVolumes();
  return e;
}

// 563: an image file opened as a block device. The record is {1, 0, the
// path, the block handle out}: the path travels as a pointer, so it takes
// the place of two 4-byte words and the handle follows it. The path is a
// file of this computer or, as a driver URL ("zyn://..."), a file of a
// partition's volume.
struct ImageRequest {
  std::uint32_t one, reserved;
  const char* path;
  std::uint32_t block, spare;
};
std::uint32_t OpenImageAction(std::int32_t, void* record, std::uint32_t length) {
  if (!record || length != sizeof(ImageRequest) || !g_openImage) return kInvalidOpcode;
  ImageRequest r;
  std::memcpy(&r, record, sizeof r);
  if (r.one != 1 || !r.path) return kInvalidOpcode;
  r.block = 0;
  const std::uint32_t e = g_openImage(r.path, &r.block);
  std::memcpy(record, &r, sizeof r);
  return e;
}

// 564: an image's block device given back; the record is {1, 0, handle}.
std::uint32_t ReleaseImageAction(std::int32_t, void* record, std::uint32_t length) {
  if (!record || length != 12 || !g_releaseImage) return kInvalidOpcode;
  std::uint32_t words[3];
  std::memcpy(words, record, sizeof words);
  if (words[0] != 1) return kInvalidOpcode;
  return g_releaseImage(words[2]);
}

struct ActionRow {
  std::int32_t action;
  std::uint32_t (*handler)(std::int32_t, void*, std::uint32_t);  // null: not supported
  std::uint32_t (*stepHandler)(std::uint32_t, std::int32_t, void*, std::uint32_t) = nullptr;
};

// The used-files query (322, 323) has no counterpart in our engine yet.
constexpr ActionRow kActions[] = {
    {4, LayoutAction},   {40, LayoutAction}, {286, ErrorTextAction},
    {322, nullptr},      {323, nullptr},     {535, NotificationAction},         {563, OpenImageAction}, {564, ReleaseImageAction},
    {110, nullptr, EngineAction}, {128, nullptr, EngineAction}, {135, nullptr, EngineAction},
    {258, nullptr, EngineAction}, {259, nullptr, EngineAction}, {262, nullptr, ApplyAction},
    {265, nullptr, EngineAction},
    // The partition wizards' operations: disk copy, move/resize, create,
    // format and its defaults, and the hidden backup partition's query and
    // removal.
    {33, nullptr, EngineAction},  {49, nullptr, EngineAction},  {513, nullptr, EngineAction}, {515, nullptr, EngineAction},
    {516, nullptr, EngineAction}, {517, nullptr, EngineAction}, {333, nullptr, EngineAction},
    {334, nullptr, EngineAction},
    // The wipes and what they ask and report, and the break.
    {257, nullptr, EngineAction}, {266, nullptr, EngineAction}, {267, nullptr, EngineAction},
    {269, nullptr, EngineAction}, {530, nullptr, EngineAction}, {531, nullptr, EngineAction},
    {546, nullptr, EngineAction}, {289, nullptr, EngineAction},
    // The backup wizards' archive work: backup, its size prediction, the
    // archive handle, information, check and release, the transform,
    // restore, and the file backup.
    {272, nullptr, EngineAction}, {274, nullptr, EngineAction}, {278, nullptr, EngineAction},
    {282, nullptr, EngineAction}, {294, nullptr, EngineAction}, {297, nullptr, EngineAction},
    {311, nullptr, EngineAction}, {324, nullptr, EngineAction}, {784, nullptr, EngineAction},
    // The block readers over handed-out archives, for browsing inside them.
    {320, nullptr, EngineAction}, {321, nullptr, EngineAction},
    // A partition's block device and its release, for browsing its volume.
    {330, nullptr, EngineAction}, {331, nullptr, EngineAction},
    // Operation scripts of the queued steps.
    {296, nullptr, EngineAction},
    // The recorders and their descriptions, the progress callbacks in place
    // (to put them back after a run), and the size of a rearranged archive.
    {283, nullptr, EngineAction}, {292, nullptr, EngineAction}, {301, nullptr, EngineAction},
    {318, nullptr, EngineAction},
    // The archive database's work: an archive's files deleted, and an
    // archive added.
    {312, nullptr, EngineAction}, {328, nullptr, EngineAction},
    // The recovery environment's boot start from the hidden backup
    // partition and its removal.
    {778, nullptr, EngineAction}, {780, nullptr, EngineAction},
};


}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t stubAct(std::uint32_t step, std::int32_t action,
                                                                       void* record, std::uint32_t length) {
  std::call_once(g_once, LoadEngine);
  if (!g_engine.act) return kNotLoaded;
  for (const ActionRow& row : kActions) {
    if (row.action != action) continue;
    if (row.stepHandler) return row.stepHandler(step, action, record, length);
    // The settings and text actions belong to no step.
    if (step != 0) return kNotSupported;
    return row.handler ? row.handler(action, record, length) : kNotSupported;
  }
  return kNotSupported;
}

// The engine's start over the machine's disks (those of ZDISK_IMAGES in
// tests) and its stop, for the repository that opens the engine manager.
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStartEngine(std::uint32_t flags) {
  std::call_once(g_once, LoadEngine);
  return g_start ? g_start(flags) : kNotLoaded;
}

extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStopEngine() {
  std::call_once(g_once, LoadEngine);
  return g_stop ? g_stop() : kNotLoaded;
}

// Caller memory as the engine's buffer handles, and the bad-block maps,
// for the records that carry them.
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvRegisterBuffer(void* data, std::uint32_t capacity) {
  std::call_once(g_once, LoadEngine);
  return g_registerBuffer ? g_registerBuffer(data, capacity) : 0;
}

extern "C" __attribute__((visibility("default"))) void QrvUnregisterBuffer(std::uint32_t handle) {
  std::call_once(g_once, LoadEngine);
  if (g_unregisterBuffer) g_unregisterBuffer(handle);
}

extern "C" __attribute__((visibility("default"))) const void* QrvResolveBuffer(std::uint32_t handle,
                                                                             std::uint32_t* capacity) {
  std::call_once(g_once, LoadEngine);
  return g_resolveBuffer ? g_resolveBuffer(handle, capacity) : nullptr;
}

extern "C" __attribute__((visibility("default"))) const char* QrvResolveText(std::uint32_t handle) {
  std::call_once(g_once, LoadEngine);
  return g_engine.text ? g_engine.text(handle) : nullptr;
}

extern "C" __attribute__((visibility("default"))) std::uint32_t QrvBadSectors(std::int32_t disk, std::uint64_t first,
                                                                            std::uint64_t last, std::uint64_t* sectors,
                                                                            std::uint32_t room, std::uint32_t* count) {
  std::call_once(g_once, LoadEngine);
  return g_badSectors ? g_badSectors(disk, first, last, sectors, room, count) : kNotSupported;
}

// The handle of a progress callback for the record of action 289.
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvRegisterProgressCallback(int entry, void* function) {
  std::call_once(g_once, LoadEngine);
  return g_registerProgress ? g_registerProgress(entry, function) : 0;
}

// The block device of an archive reader handle (action 320), or null.
extern "C" __attribute__((visibility("default"))) void* QrvResolveBlock(std::uint32_t handle) {
  std::call_once(g_once, LoadEngine);
  return g_resolveBlock ? g_resolveBlock(handle) : nullptr;
}

// The partitions' volumes the browser reads and writes through the engine's
// driver instance (enginehost/SharedVolumeApi.h), or null.
extern "C" __attribute__((visibility("default"))) const void* QrvSharedVolumes() {
  std::call_once(g_once, LoadEngine);
  return g_sharedVolumes ? g_sharedVolumes() : nullptr;
}
