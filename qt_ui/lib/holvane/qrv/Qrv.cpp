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
using EngineBuffer = void* (*)(std::uint32_t, std::uint32_t*);
using EngineCallback = std::uint32_t (*)(int, void*);
using EngineRegister = void (*)();

constexpr std::uint32_t kNotSupported = 65683;
constexpr std::uint32_t kInvalidOpcode = 0x10093;  // the engine's answer to a short record (65683 too)
constexpr std::uint32_t kNotLoaded = 0x02000006;
constexpr std::uint32_t kLayoutSettingsSize = 10749;

struct Engine {
  EngineStubAct act = nullptr;
  EngineText text = nullptr;
  EngineBuffer buffer = nullptr;
  EngineCallback callback = nullptr;
};

Engine g_engine;
using EngineStart = std::uint32_t (*)(std::uint32_t);
using EngineStop = std::uint32_t (*)();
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
  g_engine.buffer = reinterpret_cast<EngineBuffer>(dlsym(library, "ResolveEngineBuffer"));
  g_engine.callback = reinterpret_cast<EngineCallback>(dlsym(library, "RegisterProgressCallback"));
  g_start = reinterpret_cast<EngineStart>(dlsym(library, "QrvStartEngine"));
  g_stop = reinterpret_cast<EngineStop>(dlsym(library, "QrvStopEngine"));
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
// chain, applying, and the label operation; the question handler (257, the
// record is the handler itself), the break (266), archive handles and their
// information (278, 282), the archive check (294), the partition backup
// (274), the file backup (784) and the progress callbacks (289).
std::uint32_t EngineAction(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  return g_engine.act(step, action, record, length);
}

struct ActionRow {
  std::int32_t action;
  std::uint32_t (*handler)(std::int32_t, void*, std::uint32_t);  // null: not supported
  std::uint32_t (*stepHandler)(std::uint32_t, std::int32_t, void*, std::uint32_t) = nullptr;
};

// Block-holder releases (321, 564) and the used-files query (322, 323) have
// no counterpart in our engine yet.
constexpr ActionRow kActions[] = {
    {4, LayoutAction},   {40, LayoutAction}, {286, ErrorTextAction}, {321, nullptr},
    {322, nullptr},      {323, nullptr},     {535, NotificationAction},         {564, nullptr},
    {110, nullptr, EngineAction}, {128, nullptr, EngineAction}, {135, nullptr, EngineAction},
    {258, nullptr, EngineAction}, {259, nullptr, EngineAction}, {262, nullptr, EngineAction},
    {265, nullptr, EngineAction}, {257, nullptr, EngineAction}, {266, nullptr, EngineAction},
    {278, nullptr, EngineAction}, {282, nullptr, EngineAction}, {294, nullptr, EngineAction}, {274, nullptr, EngineAction},
    {784, nullptr, EngineAction}, {289, nullptr, EngineAction},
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

// The record of a question's additional code (a buffer handle of the engine).
extern "C" __attribute__((visibility("default"))) void* QrvResolveBuffer(std::uint32_t handle, std::uint32_t* capacity) {
  std::call_once(g_once, LoadEngine);
  if (capacity) *capacity = 0;
  return g_engine.buffer ? g_engine.buffer(handle, capacity) : nullptr;
}

// The handle of a progress callback for entry 0..8 of action 289's table.
extern "C" __attribute__((visibility("default"))) std::uint32_t QrvRegisterProgressCallback(int entry, void* function) {
  std::call_once(g_once, LoadEngine);
  return g_engine.callback ? g_engine.callback(entry, function) : 0;
}

extern "C" __attribute__((visibility("default"))) std::uint32_t QrvStopEngine() {
  std::call_once(g_once, LoadEngine);
  return g_stop ? g_stop() : kNotLoaded;
}
