#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "common/Ascii.h"
#include "engine/core/BurnServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/WipeActions.h"
#include "engine/core/Dispatch.h"
#include "engine/core/StubAct.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

namespace {
const BurnServices* g_burnServices = nullptr;
// The burn's own progress: one step for this action, current while the
// volumes burn; a previous burn's sink goes first.
std::unique_ptr<CProgressSink> g_burnSink;
constexpr std::int32_t kBurnSteps[] = {288};

// The odometer repeats after "zqa", ten "zq" names, a hundred "z" names and
// a thousand of digits: no archive has more volumes than that.
constexpr std::uint32_t kMostVolumes = 1 + 10 + 100 + 1000;

// The extension of a name: the three characters after its last dot, or null.
char* ExtensionOf(char* name) {
  char* dot = std::strrchr(name, '.');
  if (!dot || std::strlen(dot + 1) != 3) return nullptr;
  return dot + 1;
}

// The partition's block device: the model's own when it has one, else the
// partition's sectors of its disk (only read here).
class VolumeDevice {
 public:
  explicit VolumeDevice(CPartitionBase* partition) : m_partition(partition) {
    m_block = partition->GetRWBlock(0);
    if (m_block) return;
    m_partition = nullptr;
    CHardDisk* disk = partition->GetDisk();
    if (!disk) return;
    m_range.reset(new (std::nothrow) CDiskRangeBlock(disk, partition->GetFirstSector(), partition->GetSectorCount()));
    m_block = m_range.get();
  }
  ~VolumeDevice() {
    if (m_partition) m_partition->ReleaseRWBlock();
  }
  VolumeDevice(const VolumeDevice&) = delete;
  VolumeDevice& operator=(const VolumeDevice&) = delete;
  ZYNK::CRWBlock* Get() const { return m_block; }

 private:
  CPartitionBase* m_partition;
  ZYNK::CRWBlock* m_block = nullptr;
  std::unique_ptr<CDiskRangeBlock> m_range;
};

// Closes what BurnFileToCd opened, in reverse order.
struct OpenVolume {
  explicit OpenVolume(CPartitionBase* partition) : device(partition) {}
  VolumeDevice device;
  void* file = nullptr;
  CNAFile* disc = nullptr;
  ~OpenVolume() {
    DeleteNAFile(disc);
    if (file) g_burnServices->closeFile(file);
  }
};
}  // namespace

void SetBurnServices(const BurnServices* services) { g_burnServices = services; }
const BurnServices* GetBurnServices() { return g_burnServices; }

namespace burn {

bool IsVolumeExtension(const char* t) {
  if (!t) return false;
  if (t[0] == 'z' && t[1] == 'q' && t[2] == 'a') return true;
  if (t[0] == 'z' && t[1] == 'q' && IsAsciiDigit(t[2])) return true;
  if (t[0] == 'z' && IsAsciiDigit(t[1]) && IsAsciiDigit(t[2])) return true;
  return IsAsciiDigit(t[0]) && IsAsciiDigit(t[1]) && IsAsciiDigit(t[2]);
}

char* NextVolumeName(char* name, std::size_t room) {
  if (!name || std::strlen(name) >= room) return name;
  char* ext = ExtensionOf(name);
  if (!ext || !IsVolumeExtension(ext)) return name;
  // A letter counts as below "0": it becomes "0" and the carry stops there.
  for (int i = 2; i >= 0; --i) {
    if (!IsAsciiDigit(ext[i])) {
      ext[i] = '0';
      return name;
    }
    if (ext[i] != '9') {
      ++ext[i];
      return name;
    }
    ext[i] = '0';
  }
  return name;  // 999 wraps to 000
}

bool FileExistsOnVolume(CPartitionBase* partition, const char* path) {
  if (!partition || !path || !g_burnServices) return false;
  VolumeDevice device(partition);
  if (!device.Get()) return false;
  void* file = g_burnServices->openFile(device.Get(), path);
  if (file) g_burnServices->closeFile(file);
  return file != nullptr;
}

EngineError BurnFileToCd(CStep*, std::uint8_t writer, const char* fileName, CPartitionBase* partition,
                         const char* path, std::uint32_t count) {
  if (!partition || !path || !fileName || count == 0) return zerr::kBadParameter;
  if (!g_burnServices) return kNotSupported;
  OpenVolume v(partition);
  if (!v.device.Get()) return partition->GetLastError() ? partition->GetLastError() : zerr::kNoMemory;
  v.file = g_burnServices->openFile(v.device.Get(), path);
  if (!v.file) return g_burnServices->lastError();
  std::uint64_t size = 0;
  ZRETURN_IF_ERROR(g_burnServices->fileSize(v.file, &size));

  LogMessage(0, 609);
  v.disc = g_burnServices->createCdFile(writer, kFastestSpeed);
  if (!v.disc) return 1;
  if (const int e = v.disc->SetFileSize(size)) return static_cast<EngineError>(e);
  if (const int e = v.disc->OpenCreateFile(fileName, 0x8000, CNAFile::kAccessWrite, 0)) return static_cast<EngineError>(e);

  std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPieceBytes]);
  if (!piece) return zerr::kNoMemory;
  // This volume's share goes on from where the volumes before it left off.
  CProgressSink* sink = CurrentProgressSink();
  const double start = sink ? sink->GetOperationPercent() : 0;
  LogMessage(0, 613);
  EngineError e = zerr::kSuccess;
  for (std::uint64_t done = 0; done < size && e == zerr::kSuccess;) {
    // A cancelled copy leaves a short volume on the disc: that is no success.
    if (engine::IsBreak()) {
      e = zerr::kAborted;
      break;
    }
    const std::uint32_t want = size - done < kPieceBytes ? static_cast<std::uint32_t>(size - done) : kPieceBytes;
    std::uint32_t got = 0;
    e = g_burnServices->readFile(v.file, piece.get(), want, &got);
    if (e == zerr::kSuccess && got != want) e = g_burnServices->lastError() ? g_burnServices->lastError() : zerr::kBadParameter;
    if (e == zerr::kSuccess) e = static_cast<EngineError>(v.disc->WriteFile(piece.get(), want));
    done += want;
    const double part = done * 100.0 / static_cast<double>(size);
    if (sink) sink->SetSubPercent(static_cast<float>(part));
    ReportTotalsProgress(static_cast<float>(start + part / count));
  }
  LogMessage(0, 610);
  // The session's close is where a drive reports most failures.
  const EngineError closed = static_cast<EngineError>(v.disc->CloseFile());
  return e ? e : closed;
}

EngineError GetCdBurnersAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < 6) return zerr::kNoMemory;
  if (!g_burnServices) return kNotSupported;
  auto* rec = static_cast<std::uint8_t*>(record);
  // The room is the count byte, and never more than the record holds.
  std::uint8_t count = static_cast<std::uint8_t>(std::min<std::uint32_t>(rec[4], length - 5));
  const EngineError e = g_burnServices->getBurners(rec + 5, &count);
  rec[4] = count;
  return e;
}

EngineError GetBurnerInfoAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  if (!record || length < 517) return zerr::kNoMemory;
  if (!g_burnServices || !g_burnServices->getBurnerInfo) return kNotSupported;
  return g_burnServices->getBurnerInfo(static_cast<std::uint8_t*>(record));
}

EngineError BurnOldImageEntry(ZHandle stepHandle, void* record, std::uint32_t length) {
  CStep* step = ResolveStep(stepHandle);
  if (!step) return zerr::kBadParameter;
  if (!record || length < sizeof(BurnRequest)) return zerr::kBadParameter;
  if (!g_burnServices) return kNotSupported;
  BurnRequest request;
  std::memcpy(&request, record, sizeof request);
  const char* label = ResolveEngineText(request.label);
  const char* first = ResolveEngineText(request.path);
  if (!label || !first) return zerr::kBadParameter;

  std::uint8_t count = 0;
  std::uint8_t writer = 0;
  EngineError e = g_burnServices->getBurners(nullptr, &count);
  if (e != zerr::kSuccess && e != zerr::kNoMemory) return e;
  if (count) {
    std::unique_ptr<std::uint8_t[]> list(new (std::nothrow) std::uint8_t[count]);
    if (!list) return zerr::kNoMemory;
    ZRETURN_IF_ERROR(g_burnServices->getBurners(list.get(), &count));
    if (count) writer = list[0];
  }

  CVObject* found = step->FindPartitionByLabel(label);
  if (!found || !IsPartitionObject(found)) return kArchiveNotFound;
  CPartitionBase* partition = static_cast<CPartitionBase*>(found);

  std::string path(first);
  std::uint32_t volumes = 0;
  {
    std::string name = path;
    while (volumes < kMostVolumes && FileExistsOnVolume(partition, name.c_str())) {
      ++volumes;
      NextVolumeName(name.data(), name.size() + 1);
    }
  }
  // Nothing to burn is not a burn done.
  if (volumes == 0) return kArchiveNotFound;

  g_burnSink.reset();
  g_burnSink = BeginProgressSink(kBurnSteps, 1);
  e = zerr::kSuccess;
  for (std::uint32_t j = 1; j <= volumes && e == zerr::kSuccess; ++j) {
    // A cancel between volumes is taken back, but the volumes left unburned
    // make it no success.
    if (engine::IsBreak()) {
      engine::SetBreak(0);
      e = zerr::kAborted;
      break;
    }
    LogMessage(0, 632, path.c_str(), j, volumes);
    const std::size_t slash = path.find_last_of("/\\");
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    e = BurnFileToCd(step, writer, fileName.c_str(), partition, path.c_str(), volumes);
    if (e == zerr::kSuccess) NextVolumeName(path.data(), path.size() + 1);
    ReportTotalsProgress(static_cast<float>(j * 100.0 / volumes));
  }
  if (g_burnSink) g_burnSink->EndOperations();
  g_burnSink.reset();
  return e;
}

}  // namespace burn
