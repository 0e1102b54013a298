#include "winboot/KvtFiles.h"

#include <cstring>
#include <memory>
#include <vector>

#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "winboot/WinVolume.h"

namespace {

constexpr std::uint32_t kConfigHead = 1024;
// Files the environment leaves are small; a larger one is not ours to copy.
constexpr std::uint32_t kMaxKeptFile = 256u << 20;

void CleanVolume(IWinVolume* v, bool ext) {
  (void)KvtSaveBackup(v, "/kvt/oldmbrs.bin", "/kvt/oldmbrs.kvt");
  (void)v->Remove("/kvt/oldmbrs.bin");
  for (const char* config : {"/etc/lilo.con", "/etc/lilo.conf"})
    if (KvtIsOwnLoaderConfigFile(v, config)) (void)v->Remove(config);
  for (const char* file : {"/VdrJBoot", "/KX4410/plug_in.bin", "/KX4410/plug_in.bmp", "/KX4410/plug_in.cfg"})
    if (v->Find(file, nullptr)) (void)v->Remove(file);
  (void)v->Remove("/KX4410");  // only when empty
  if (v->Find("/kvt_inst/kvt/dos/common.zip", nullptr)) (void)v->Remove("/kvt_inst/kvt/dos/common.zip");
  (void)v->Remove("/kvt_inst");
  if (!ext) (void)v->Remove("/etc");
}

}  // namespace

bool KvtIsOwnLoaderConfig(const std::string& text) {
  const std::string head = text.substr(0, kConfigHead);
  return head.rfind("vandrel_jboot", 0) == 0 || head.find("\"###NdenHden\"") != std::string::npos ||
         head.find("\"###NlenHlen\"") != std::string::npos;
}

bool KvtIsOwnLoaderConfigFile(IWinVolume* volume, const std::string& path) {
  VolumeFileInfo info;
  std::vector<std::uint8_t> text;
  return volume && volume->Find(path, &info) && !info.directory &&
         volume->ReadAll(path, kMaxKeptFile, &text) == zerr::kSuccess &&
         KvtIsOwnLoaderConfig(std::string(text.begin(), text.end()));
}

EngineError KvtSaveBackup(IWinVolume* volume, const std::string& path, const std::string& backup) {
  if (!volume) return zerr::kBadParameter;
  VolumeFileInfo info;
  if (!volume->Find(path, &info) || info.directory || volume->Find(backup, nullptr)) return zerr::kSuccess;
  std::vector<std::uint8_t> data;
  ZRETURN_IF_ERROR(volume->ReadAll(path, kMaxKeptFile, &data));
  const EngineError e = volume->WriteNewFile(backup, data.data(), data.size());
  if (e != zerr::kSuccess) {
    (void)volume->Remove(backup);
    return e;
  }
  return volume->Remove(path);
}

void KvtCleanPartition(CPartitionBase* partition) {
  if (!partition || partition->IsFreeSpace() || partition->IsExtended() || !partition->IsFormatted()) return;
  if (!partition->IsFat() && !partition->IsNtfs() && !partition->IsExt2Or3()) return;
  std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(partition);
  if (volume) CleanVolume(volume.get(), partition->IsExt2Or3());
}

void KvtCleanAllPartitions(CPc* pc, bool backupPartitionsOnly) {
  if (!pc) return;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p))
      if (!backupPartitionsOnly || p->IsVorlane()) KvtCleanPartition(p);
  }
}
