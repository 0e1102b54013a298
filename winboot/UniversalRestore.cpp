#include "winboot/UniversalRestore.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/PartitionBase.h"
#include "reg/src/RegApi.h"
#include "winboot/RegArcFile.h"
#include "winboot/WinInstall.h"
#include "winboot/WinReferences.h"
#include "winboot/WinVolume.h"
#include "winboot/RegStrings.h"

namespace {

constexpr std::uint32_t kVistaBit = 0x4000, kServer2008Bit = 0x8000;
constexpr char kIdeClassGuid[] = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";

// What a service's group means for its start: storage and bus drivers
// start at boot, the keyboard port with the system, and every other
// service that was disabled may be started on demand, since the new
// hardware may need what the old did not.
enum class StartRule { kBoot, kSystem, kOther };
struct GroupRow {
  const char* group;
  StartRule rule;
};
constexpr GroupRow kGroups[] = {
    {"Boot Bus Extender", StartRule::kBoot},
    {"SCSI Miniport", StartRule::kBoot},
    {"System Bus Extender", StartRule::kBoot},
    {"Keyboard Port", StartRule::kSystem},
};

struct CddbRow {
  const char* device;
  const char* service;
};
constexpr CddbRow kCddb[] = {
    {"primary_ide_channel", "atapi"},
    {"secondary_ide_channel", "atapi"},
    {"*pnp0600", "atapi"},
    {"*azt0502", "atapi"},
    {"gendisk", "disk"},
    {"pci#cc_0101", "pciide"},
    {"pci#ven_0e11&dev_ae33", "pciide"},
    {"pci#ven_1039&dev_0601", "pciide"},
    {"pci#ven_1039&dev_5513", "pciide"},
    {"pci#ven_1042&dev_1000", "pciide"},
    {"pci#ven_105a&dev_4d33", "pciide"},
    {"pci#ven_1095&dev_0640", "pciide"},
    {"pci#ven_1095&dev_0646", "pciide"},
    {"pci#ven_1095&dev_0646&REV_05", "pciide"},
    {"pci#ven_1095&dev_0646&REV_07", "pciide"},
    {"pci#ven_1095&dev_0648", "pciide"},
    {"pci#ven_1095&dev_0649", "pciide"},
    {"pci#ven_1097&dev_0038", "pciide"},
    {"pci#ven_10ad&dev_0001", "pciide"},
    {"pci#ven_10ad&dev_0150", "pciide"},
    {"pci#ven_10b9&dev_5215", "pciide"},
    {"pci#ven_10b9&dev_5219", "pciide"},
    {"pci#ven_10b9&dev_5229", "pciide"},
    {"pci#ven_1106&dev_0571", "pciide"},
    {"pci#ven_8086&dev_1222", "intelide"},
    {"pci#ven_8086&dev_1230", "intelide"},
    {"pci#ven_8086&dev_2411", "intelide"},
    {"pci#ven_8086&dev_2421", "intelide"},
    {"pci#ven_8086&dev_7010", "intelide"},
    {"pci#ven_8086&dev_7111", "intelide"},
    {"pci#ven_8086&dev_7199", "intelide"},
};

struct ServiceRow {
  const char* key;
  const char* group;
  const char* displayName;  // null: none written
  const char* imagePath;
};
constexpr ServiceRow kIdeServices[] = {
    {"atapi", "SCSI Miniport", "Standard IDE/ESDI Hard Disk Controller", "system32\\DRIVERS\\atapi.sys"},
    {"IntelIde", "System Bus Extender", nullptr, "system32\\DRIVERS\\intelide.sys"},
    {"PCIIde", "System Bus Extender", nullptr, "system32\\DRIVERS\\pciide.sys"},
};

// UTF-16 of 8-bit text, with the terminating zero only when asked.
std::vector<std::uint8_t> Utf16(const char* text, bool withNul) {
  std::vector<std::uint8_t> out;
  for (const char* c = text; *c; ++c) {
    out.push_back(static_cast<std::uint8_t>(*c));
    out.push_back(0);
  }
  if (withNul) out.insert(out.end(), {0, 0});
  return out;
}

class CSystemPatch {
 public:
  CSystemPatch(CRegHive* hive, const UniversalRestoreRequest& request) : m_hive(hive), m_request(request) {}

  EngineError Run() {
    std::uint32_t controlSet = 0;
    ZRETURN_IF_ERROR(OpenCurrentControlSet(&controlSet));
    ZRETURN_IF_ERROR(FixServiceStarts(controlSet));
    ZRETURN_IF_ERROR(SetSetupState());
    if (m_request.options.disableAutoReboot) ZRETURN_IF_ERROR(DisableAutoReboot(controlSet));
    if (m_request.options.addIdeControllers) ZRETURN_IF_ERROR(AddIdeControllers(controlSet));
    return zerr::kSuccess;
  }

 private:
  // Not found becomes `missing`, other failures `other` (0: passed on).
  EngineError Open(std::uint32_t parent, const char* path, std::uint32_t* key, EngineError missing,
                   EngineError other) {
    const EngineError e = RegHiveOpenKey(m_hive, parent, path, false, RegNameLength(path), key);
    if (e == regerr::kNotFound) return missing;
    if (e && other) return other;
    return e;
  }
  EngineError OpenOrCreate(std::uint32_t parent, const char* name, std::uint32_t* key) {
    const EngineError e = RegHiveOpenKey(m_hive, parent, name, false, RegNameLength(name), key);
    if (e != regerr::kNotFound) return e;
    return RegHiveCreateKey(m_hive, parent, name, false, RegNameLength(name), key);
  }
  EngineError SetDword(std::uint32_t key, const char* name, std::uint32_t value) {
    std::uint8_t data[4];
    zbits::PutLE32(data, value);
    return RegHiveSetValue(m_hive, key, name, false, RegNameLength(name), kRegDword, data, 4);
  }
  EngineError SetText(std::uint32_t key, const char* name, std::uint32_t type, const char* text, bool withNul) {
    const std::vector<std::uint8_t> data = Utf16(text, withNul);
    return RegHiveSetValue(m_hive, key, name, false, RegNameLength(name), type, data.data(),
                           static_cast<std::uint32_t>(data.size()));
  }

  EngineError ReadSelect(std::int32_t* current) {
    *current = -1;
    std::uint32_t select = 0;
    ZRETURN_IF_ERROR(Open(0, "Select", &select, urestore::kNotFound, 0));
    for (std::uint32_t index = 0;; ++index) {
      const void* name = nullptr;
      const void* data = nullptr;
      bool utf16 = false;
      std::uint32_t nameLength = 0, size = 0, type = 0;
      const EngineError e = RegHiveEnumValue(m_hive, select, index, &name, &utf16, &nameLength, &data, &size, &type);
      if (e == regerr::kNoMore) return zerr::kSuccess;
      if (e) return e;
      if (type != kRegDword || utf16 || size != 4 || !data || nameLength != 7 ||
          strncasecmp(static_cast<const char*>(name), "Current", 7) != 0)
        continue;
      *current = static_cast<std::int32_t>(zbits::GetLE32(data));
      return zerr::kSuccess;
    }
  }

  EngineError OpenCurrentControlSet(std::uint32_t* key) {
    std::int32_t current = -1;
    ZRETURN_IF_ERROR(ReadSelect(&current));
    // Three digits is all a control set name holds.
    if (current < 0 || current > 999) return urestore::kNoControlSet;
    char name[32];
    std::snprintf(name, sizeof name, "ControlSet%03d", current);
    return Open(0, name, key, urestore::kNotFound, urestore::kNoControlSet);
  }

  EngineError ClassifyGroup(std::uint32_t service, StartRule* rule) {
    *rule = StartRule::kOther;
    const void* data = nullptr;
    std::uint32_t size = 0, type = 0;
    const EngineError e = RegHiveQueryValue(m_hive, service, "Group", false, 5, &data, &size, &type);
    if (e == regerr::kNotFound || e == regerr::kNoValue) return zerr::kSuccess;
    if (e) return e;
    if (!data || size < 2) return zerr::kSuccess;
    // The stored text ends with a NUL, which is not part of the group.
    const std::uint32_t chars = size / 2 - 1;
    const auto* units = static_cast<const std::uint8_t*>(data);
    for (const GroupRow& row : kGroups) {
      if (RegNameLength(row.group) != chars) continue;
      bool same = true;
      for (std::uint32_t i = 0; same && i < chars; ++i)
        same = units[2 * i] == static_cast<std::uint8_t>(row.group[i]) && units[2 * i + 1] == 0;
      if (same) {
        *rule = row.rule;
        return zerr::kSuccess;
      }
    }
    return zerr::kSuccess;
  }

  EngineError FixServiceStarts(std::uint32_t controlSet) {
    std::uint32_t services = 0;
    ZRETURN_IF_ERROR(Open(controlSet, "Services", &services, urestore::kNotFound, urestore::kNoControl));
    for (std::uint32_t index = 0;; ++index) {
      const void* name = nullptr;
      bool utf16 = false;
      std::uint32_t length = 0, service = 0;
      const EngineError e = RegHiveEnumKey(m_hive, services, index, &name, &utf16, &length, &service);
      if (e == regerr::kNoMore) return zerr::kSuccess;
      if (e) return e;
      StartRule rule = StartRule::kOther;
      ZRETURN_IF_ERROR(ClassifyGroup(service, &rule));
      if (rule == StartRule::kBoot) {
        ZRETURN_IF_ERROR(SetDword(service, "Start", 0));
      } else if (rule == StartRule::kSystem) {
        ZRETURN_IF_ERROR(SetDword(service, "Start", 1));
      } else {
        std::uint32_t start = 0;
        const EngineError q = RegHiveQueryDword(m_hive, service, "Start", false, 5, &start);
        if (q == regerr::kNotFound || q == regerr::kNoValue) continue;
        if (q) return q;
        if (start == 4) ZRETURN_IF_ERROR(SetDword(service, "Start", 3));
      }
    }
  }

  EngineError SetSetupState() {
    std::uint32_t setup = 0;
    ZRETURN_IF_ERROR(Open(0, "Setup", &setup, urestore::kNotFound, urestore::kNoSetup));
    ZRETURN_IF_ERROR(SetText(setup, "CmdLine", kRegSz, "oobe\\windeploy", false));
    ZRETURN_IF_ERROR(SetDword(setup, "OOBEInProgress", 1));
    ZRETURN_IF_ERROR(SetDword(setup, "SetupPhase", 4));
    ZRETURN_IF_ERROR(SetDword(setup, "SetupType", 2));
    return SetDword(setup, "SystemSetupInProgress", 1);
  }

  EngineError DisableAutoReboot(std::uint32_t controlSet) {
    std::uint32_t control = 0, crash = 0;
    ZRETURN_IF_ERROR(OpenOrCreate(controlSet, "Control", &control));
    ZRETURN_IF_ERROR(OpenOrCreate(control, "CrashControl", &crash));
    return SetDword(crash, "AutoReboot", 0);
  }

  EngineError AddIdeControllers(std::uint32_t controlSet) {
    std::uint32_t control = 0, cddb = 0;
    ZRETURN_IF_ERROR(Open(controlSet, "Control", &control, urestore::kNoControl, 0));
    ZRETURN_IF_ERROR(Open(control, "CriticalDeviceDatabase", &cddb, urestore::kNoControl, 0));
    for (const CddbRow& row : kCddb) {
      std::uint32_t device = 0;
      ZRETURN_IF_ERROR(OpenOrCreate(cddb, row.device, &device));
      ZRETURN_IF_ERROR(SetText(device, "ClassGUID", kRegSz, kIdeClassGuid, false));
      ZRETURN_IF_ERROR(SetText(device, "Service", kRegSz, row.service, false));
    }
    for (const ServiceRow& row : kIdeServices) {
      std::uint32_t services = 0, service = 0;
      ZRETURN_IF_ERROR(Open(controlSet, "Services", &services, urestore::kNotFound, urestore::kNoControl));
      ZRETURN_IF_ERROR(OpenOrCreate(services, row.key, &service));
      ZRETURN_IF_ERROR(SetDword(service, "ErrorControl", 1));
      ZRETURN_IF_ERROR(SetText(service, "Group", kRegSz, row.group, false));
      ZRETURN_IF_ERROR(SetDword(service, "Start", 0));
      ZRETURN_IF_ERROR(SetDword(service, "Tag", 25));
      ZRETURN_IF_ERROR(SetDword(service, "Type", 1));
      if (row.displayName) ZRETURN_IF_ERROR(SetText(service, "DisplayName", kRegSz, row.displayName, false));
      ZRETURN_IF_ERROR(SetText(service, "ImagePath", kRegExpandSz, row.imagePath, true));
    }
    return zerr::kSuccess;
  }

  CRegHive* m_hive;
  const UniversalRestoreRequest& m_request;
};

}  // namespace

bool WantsUniversalRestore(std::uint32_t versionBits) { return (versionBits & (kVistaBit | kServer2008Bit)) != 0; }

EngineError PatchSystemHiveForNewHardware(IRegHiveFile* file, const UniversalRestoreRequest& request) {
  if (!file) return zerr::kBadParameter;
  CRegHive* hive = nullptr;
  ZRETURN_IF_ERROR(RegHiveOpen(file, &hive));
  EngineError result = hive->IsReadOnly() ? regerr::kReadOnly : CSystemPatch(hive, request).Run();
  // Half a patch is worse than none: after a failure nothing is written.
  if (result == zerr::kSuccess && hive->IsModified())
    result = RegHiveFlush(hive);
  else
    RegHiveSetModified(hive, false);
  (void)RegHiveClose(hive);
  return result;
}

EngineError UniversalRestorePartition(CPartitionBase* partition, const UniversalRestoreRequest& request) {
  if (!partition) return zerr::kBadParameter;
  // A partition without a file system cannot be mounted; one of another
  // kind than FAT or NTFS holds no Windows to patch.
  if (partition->IsFreeSpace() || partition->IsExtended() || !partition->IsFormatted()) return urestore::kNoVolume;
  if (!IsReadableVolume(partition)) return zerr::kSuccess;
  CWinInstallList list;
  list.ScanPartition(partition, true, true);
  std::unique_ptr<IWinVolume> volume;
  for (const WinInstallInfo& r : list.Records()) {
    if (!r.hasWindowsFolder || !SamePartition(r, partition) || !WantsUniversalRestore(r.versionBits)) continue;
    if (!volume) volume = OpenWritableWinVolume(partition);
    if (!volume) return urestore::kNoVolume;
    // One hive at a time: each goes back to the volume before the next opens.
    CRegArcFile file;
    ZRETURN_IF_ERROR(file.Open(volume.get(), SystemHivePath(std::string(r.folder, strnlen(r.folder, sizeof r.folder)))));
    ZRETURN_IF_ERROR(PatchSystemHiveForNewHardware(&file, request));
  }
  return zerr::kSuccess;
}
