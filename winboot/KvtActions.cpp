// The recovery environment's engine actions: the space it needs (782),
// what a partition carries of it (783), the preparation of its files from
// the image (776), their placing at the root of the target's volume (777),
// the boot manager from the environment's own code files with the disks'
// first sectors saved on the target (779), all three in one run (780), and
// their removal (778). The target is a partition, the partition an install
// root's drive letter names, or (for 776) a host folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bio/RestartLog.h"
#include "common/Packed.h"
#include "engine/core/Commit.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/model/ModelEnv.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "vossel/vossel.h"
#include "winboot/BootMan.h"
#include "winboot/HostFiles.h"
#include "winboot/IsoExtract.h"
#include "winboot/KvtFiles.h"
#include "winboot/WinVolume.h"

namespace {

struct KvtFileRow {
  std::uint32_t scenarios, environments, modes;
  const char* imageFolder;
  const char* imageName;
  const char* folder;
  const char* placedName;  // null: the image name
};

constexpr std::uint32_t kStaysInFolder = 0x80000000u;
// The environment's kernels and disk images are tens of MiB.
constexpr std::uint32_t kMaxPlacedFile = 512u << 20;

constexpr KvtFileRow kKvtFiles[] = {
    {0x3, 0x3, 0x80000001u, "/kvt/", "boot.com", "kvt/", nullptr},
    {0x3, 0x3, 0x80000001u, "/kvt/", "mbr.com", "kvt/", nullptr},
    {0x3, 0x3, 0x80000001u, "/kvt/", "bm_stat", "kvt/", nullptr},
    {0x3, 0x3, 0x80000001u, "/kvt/", "bm_hide", "kvt/", nullptr},
    {0x2, 0x3, 0x00000001u, "/kvt/", "plug_in.bin", "KX4410/", nullptr},
    {0x2, 0x3, 0x00000001u, "/kvt/", "plug_in.bmp", "KX4410/", nullptr},
    {0x2, 0x3, 0x00000001u, "/kvt/", "plug_in.cfg", "KX4410/", nullptr},
    {0x3, 0x2, 0x00000001u, "/", "vmlinuzp", "etc/", "kvtlin"},
    {0x3, 0x2, 0x00000001u, "/", "initrd.gz", "etc/", "kvtrd.gz"},
    {0x3, 0x1, 0x00000001u, "/", "memdisk", "etc/", "kvtdisk"},
    {0x3, 0x1, 0x00000001u, "/", "dos.img", "etc/", "kvt.img"},
    {0x3, 0x1, 0x80000001u, "/dos/", "common.zip", "kvt/dos/", nullptr},
    {0x3, 0x1, 0x80000001u, "/dos/", "local.zip", "kvt/dos/", nullptr},
    {0x3, 0x1, 0x80000001u, "/dos/", "utils.zip", "kvt/dos/", nullptr},
    {0x3, 0x4, 0x80000001u, "/", "*", "/", nullptr},
};

bool RowApplies(const KvtFileRow& row, const KvtInstallParams& r) {
  return (row.scenarios & r.scenario.Get()) && (row.environments & r.environment.Get()) &&
         (row.modes & r.mode.Get());
}

std::string Field(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

void SetField(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

bool HasDriveLetter(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool HostFileOpens(const std::string& path) {
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool VolumeFileExists(IWinVolume* volume, const std::string& path) {
  VolumeFileInfo info;
  return volume && volume->Find(path, &info) && !info.directory;
}

CPartitionBase* PartitionOf(CStep* step, LE32* handle, const std::uint8_t* id) {
  if (CPartitionBase* p = ResolvePartition(handle->Get())) return p;
  if (handle->Get() != 0) return nullptr;
  CVObject* o = ObjectFromId(step, id);
  return IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr;
}

// A flagged source or target must be a partition; an unflagged one is no
// partition at all.
EngineError CheckHandles(CStep* step, KvtInstallParams* r, CPartitionBase** source, CPartitionBase** target) {
  *source = *target = nullptr;
  if (r->sourceOnPartition) {
    if (!(*source = PartitionOf(step, &r->sourceHandle, r->sourceId))) return zerr::kBadParameter;
  } else {
    r->sourceHandle = 0;
  }
  if (r->targetOnPartition) {
    if (!(*target = PartitionOf(step, &r->targetHandle, r->targetId))) return zerr::kBadParameter;
  } else {
    r->targetHandle = 0;
  }
  return zerr::kSuccess;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The image a record that names none, or one that does not open, falls
// back to when the settings name none that opens either.
constexpr char kLastResortImage[] = "bootcd/bootcd.iso";

// The image paths FillDefaults tried, as the user knows them: a host
// path against the folder it was opened in.
void NoteTried(std::vector<std::string>* tried, const std::string& path, bool onSource) {
  if (!tried || path.empty()) return;
  std::string shown = path;
  if (onSource) {
    shown += " on the source partition";
  } else if (path[0] != '/') {
    char folder[4096];
    if (::getcwd(folder, sizeof folder)) shown = WithSlash(folder) + path;
  }
  if (std::find(tried->begin(), tried->end(), shown) == tried->end()) tried->push_back(shown);
}

void FillDefaults(KvtInstallParams* r, CPartitionBase* source, std::vector<std::string>* tried = nullptr) {
  if (r->mode.Get() == 0) r->mode = 1;
  std::string root = Field(r->installRoot, sizeof r->installRoot);
  if (root.empty()) {
    if (r->targetOnPartition) root = "/kvt_inst";
  } else if (r->environment.Get() != kvt::kImage && root.size() <= 8) {
    if (root.back() != '/' && root.back() != '\\') root += '/';
    root += "kvt_inst";
  }
  SetField(r->installRoot, sizeof r->installRoot, root);
  const std::string image = Field(r->imagePath, sizeof r->imagePath);
  bool opens = false;
  if (!image.empty()) {
    if (r->sourceOnPartition) {
      std::unique_ptr<IWinVolume> volume = source ? OpenWinVolume(source) : nullptr;
      opens = VolumeFileExists(volume.get(), image);
    } else {
      opens = HostFileOpens(image);
    }
  }
  if (opens) return;
  NoteTried(tried, image, r->sourceOnPartition != 0);
  LayoutSettings settings;
  (void)LoadLayout(&settings);
  const std::string configured = Field(settings.kvtSourceIso, sizeof settings.kvtSourceIso);
  // The settings' image and the last resort are host files.
  r->sourceOnPartition = 0;
  r->sourceHandle = 0;
  const bool configuredOpens = HostFileOpens(configured);
  if (!configuredOpens) NoteTried(tried, configured, false);
  SetField(r->imagePath, sizeof r->imagePath, configuredOpens ? configured : kLastResortImage);
}

// FillDefaults, and whether the image it leaves the record naming opens;
// where none does, `tried` lists every path tried.
bool FillImage(KvtInstallParams* r, CPartitionBase* source, std::string* tried) {
  std::vector<std::string> paths;
  FillDefaults(r, source, &paths);
  const std::string image = Field(r->imagePath, sizeof r->imagePath);
  if (r->sourceOnPartition || HostFileOpens(image)) return true;
  NoteTried(&paths, image, false);
  tried->clear();
  for (const std::string& path : paths) *tried += (tried->empty() ? "" : ", ") + path;
  return false;
}

// No image to extract from: refused before anything is written, the
// paths tried named.
EngineError ImageNotFound(const std::string& tried) {
  NoteRefusalReason(kvt::kImageNotFound, tried);
  return zerr::kCantOpenFile;
}

std::string ExtractedPath(const std::string& root, const KvtFileRow& row) {
  std::string base = WithSlash(root);
  if (row.folder[0] == '/') base.pop_back();
  return base + row.folder + row.imageName;
}

std::string ConfigPath(const std::string& root, const KvtInstallParams& r) {
  return WithSlash(root) +
         (r.scenario.Get() == kvt::kScenarioReboot ? "kvt/" : "etc/") +
         (r.environment.Get() == kvt::kDos ? "doslilo.con" : "lilo.con");
}

bool IsOneShotDos(const KvtInstallParams& r) {
  return (r.flags.Get() & kvt::kFlagOneShotDos) && r.scenario.Get() == kvt::kScenarioReboot &&
         r.environment.Get() == kvt::kDos;
}

bool InRange(const KvtInstallParams& r) {
  return (r.scenario.Get() == 1 || r.scenario.Get() == 2) && r.environment.Get() >= 1 && r.environment.Get() <= 4;
}

// The hidden backup partition keeps its own loader's start files; a
// one-shot start of the DOS environment parks them under other names for
// the time it is installed, and its removal gives them their names back.
void ParkVorlaneFiles(CPc* pc, bool park) {
  CPartitionBase* vorlane = pc ? pc->FindFirstSpecialPartition() : nullptr;
  if (!vorlane) return;
  std::unique_ptr<IWinVolume> v = OpenWritableWinVolume(vorlane);
  if (!v) return;
  const std::pair<const char*, const char*> names[] = {{"/etc/lilo.conf", "/etc/lilo.bc"},
                                                       {"/kvt_inst/kvt/dos/common.zip", "/kvt_inst/kvt/dos/common.bc"}};
  for (const auto& [own, parked] : names) {
    const char* from = park ? own : parked;
    if (v->Find(from, nullptr)) (void)v->Rename(from, park ? parked : own);
  }
}

// A host file copied into the install folder (on the target's volume, or
// in the host's files without one).
EngineError CopyHostFileInto(IWinVolume* v, const std::string& from, const std::string& to) {
  std::string data;
  if (ReadHostFile(from, 64u << 20, &data) != zerr::kSuccess) return zerr::kCantOpenFile;
  const std::string folder = to.substr(0, to.rfind('/'));
  if (v) {
    if (v->MakeFolders(folder) != zerr::kSuccess) return zerr::kCantOpenFile;
    return v->WriteNewFile(to, data.data(), data.size()) == zerr::kSuccess ? zerr::kSuccess : zerr::kWriteFile;
  }
  if (!MakeHostFolders(folder)) return zerr::kCantOpenFile;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  return ReplaceHostFile(to, data.data(), data.size()) == zerr::kSuccess ? zerr::kSuccess : zerr::kWriteFile;
}

// The one-shot start: the next start of the engine with "/restart" takes
// the environment away again (a removal record first in restart.log), and
// the DOS side finds the engine's pending work and settings beside it.
EngineError RecordOneShotStart(CStep* step, const KvtInstallParams& r, IWinVolume* v, const std::string& root) {
  ZRETURN_IF_ERROR(WriteRestartSteps(step, reinterpret_cast<const std::uint8_t*>(&r)));
  const std::string dos = WithSlash(root) + "kvt/dos/";
  CRestartLog log;
  ZRETURN_IF_ERROR(CopyHostFileInto(v, log.path(), dos + "restart.log"));
  const std::string layout = SettingsFolder() + "layout.ini";
  if (::access(layout.c_str(), R_OK) == 0) (void)CopyHostFileInto(v, layout, dos + "layout.ini");
  return zerr::kSuccess;
}

// Without a target, an install root that begins with a drive letter and a
// colon names the partition of that letter, and the rest of it is a path
// from that partition's root. False when the letter names no partition.
bool LetteredTarget(CStep* step, CPartitionBase** target, std::string* root) {
  if (*target || !HasDriveLetter(*root)) return true;
  CPc* pc = step ? step->GetPc() : nullptr;
  if (!pc) return false;
  *target = pc->FindPartitionByDriveLetter(static_cast<std::uint8_t>((*root)[0]));
  if (!*target) return false;
  std::string rest = root->substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  *root = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
  return true;
}

EngineError PrepareFiles(CStep* step, KvtInstallParams* r) {
  CPartitionBase *source = nullptr, *target = nullptr;
  ZRETURN_IF_ERROR(CheckHandles(step, r, &source, &target));
  std::string tried;
  const bool found = FillImage(r, source, &tried);
  if (r->mode.Get() != 1 || (r->environment.Get() == kvt::kAll && r->scenario.Get() == kvt::kScenarioReboot) ||
      !InRange(*r))
    return zerr::kBadParameter;
  std::string root = Field(r->installRoot, sizeof r->installRoot);
  if (!LetteredTarget(step, &target, &root)) return zerr::kBadParameter;
  if (root.empty()) return zerr::kInvalidOpcode;
  if (target && root[0] != '/') return zerr::kBadParameter;
  if (!IsRealMode()) return zerr::kSuccess;
  // Without an image nothing could be extracted: refused before the
  // cleaning below writes.
  if (!found) return ImageNotFound(tried);
  const bool oneShot = IsOneShotDos(*r);
  if (oneShot) ParkVorlaneFiles(step ? step->GetPc() : nullptr, true);
  if (CStep* s = ResolveStep(0)) KvtCleanAllPartitions(s->GetPc(), oneShot);

  // The image is opened once for all its files; one inside a partition is
  // read through that partition's volume.
  const std::unique_ptr<IsoImage> image = OpenIsoImage(r->sourceOnPartition ? source : nullptr, Field(r->imagePath, sizeof r->imagePath));
  if (!image) return zerr::kReadFile;
  std::unique_ptr<IWinVolume> into;
  if (target && !(into = OpenWritableWinVolume(target))) return zerr::kCantOpenFile;
  for (const KvtFileRow& row : kKvtFiles) {
    if (!RowApplies(row, *r)) continue;
    // A file the image lacks leaves the environment unable to start: the
    // walk ends with the failure instead of a configuration over a gap.
    ZRETURN_IF_ERROR(IsoExtractFrom(*image, into.get(), ExtractedPath(root, row),
                                    std::string(row.imageFolder) + row.imageName));
  }
  if (r->environment.Get() == kvt::kImage) return zerr::kSuccess;

  // The loader configuration goes through the same writer.
  std::string bytes = KvtLoaderConfigText(r->scenario.Get(), r->environment.Get(), getResLang());
  bytes.append(16, '\0');
  const std::string path = ConfigPath(root, *r);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (into) {
    if (into->MakeFolders(folder) != zerr::kSuccess) return zerr::kCantOpenFile;
    if (into->WriteNewFile(path, bytes.data(), bytes.size()) != zerr::kSuccess) return zerr::kWriteFile;
  } else {
    if (!MakeHostFolders(folder)) return zerr::kCantOpenFile;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    if (ReplaceHostFile(path, bytes.data(), bytes.size()) != zerr::kSuccess) return zerr::kWriteFile;
  }
  return oneShot ? RecordOneShotStart(step, *r, into.get(), root) : zerr::kSuccess;
}

// The loader configuration's short name on FAT, and where a file of the
// user's own of that name is kept meanwhile.
constexpr char kShortConfig[] = "/etc/lilo.con";
constexpr char kShortConfigBackup[] = "/etc/lilo.con.kvt";

// Copies a whole file within a volume; kCantOpenFile when the source
// cannot be read (the caller decides whether that skips it).
EngineError CopyWithin(IWinVolume* v, const std::string& from, const std::string& to) {
  std::vector<std::uint8_t> data;
  if (v->ReadAll(from, kMaxPlacedFile, &data) != zerr::kSuccess) return zerr::kCantOpenFile;
  const std::size_t cut = to.rfind('/');
  if (cut > 0 && v->MakeFolders(to.substr(0, cut)) != zerr::kSuccess) return zerr::kCantOpenFile;
  if (v->WriteNewFile(to, data.data(), data.size()) != zerr::kSuccess) {
    (void)v->Remove(to);
    return zerr::kWriteFile;
  }
  return zerr::kSuccess;
}

// A placed file that already holds what would be placed (a run repeated,
// or the whole run carried out at once and again at commit) is no file of
// the user's: it gets no backup, which removal would put back.
bool AlreadyPlaced(IWinVolume* v, const std::string& from, const std::string& to) {
  VolumeFileInfo a, b;
  if (!v->Find(from, &a) || !v->Find(to, &b) || a.directory || b.directory || a.size != b.size) return false;
  std::vector<std::uint8_t> source, placed;
  return v->ReadAll(from, kMaxPlacedFile, &source) == zerr::kSuccess &&
         v->ReadAll(to, kMaxPlacedFile, &placed) == zerr::kSuccess && source == placed;
}

// The whole-image kind starts through the Windows loader: with the image's
// I386 folder at the root its detector and setup loader go to the root
// (what they replace kept once as ".kvt") and the folder becomes MININT;
// without one an empty MININT marks the kind. A file that cannot be copied
// is the failure, the folder keeping its name.
EngineError PlaceImageLoader(IWinVolume* v) {
  if (!VolumeFileExists(v, "/I386/NTDETECT.COM")) {
    if (v->Find("/MININT", nullptr)) return zerr::kSuccess;
    return v->WriteNewFile("/MININT", nullptr, 0) == zerr::kSuccess ? zerr::kSuccess : zerr::kCantOpenFile;
  }
  const std::pair<const char*, const char*> copies[] = {{"/I386/NTDETECT.COM", "/NTDETECT.COM"},
                                                        {"/I386/SETUPLDR.BIN", "/NTLDR"}};
  for (const auto& [from, to] : copies) {
    if (AlreadyPlaced(v, from, to)) continue;
    ZRETURN_IF_ERROR(KvtSaveBackup(v, to, std::string(to) + ".kvt"));
    ZRETURN_IF_ERROR(CopyWithin(v, from, to));
  }
  return v->Rename("/I386", "/MININT");
}

EngineError InstallFiles(CStep* step, KvtInstallParams* r) {
  CPartitionBase *source = nullptr, *target = nullptr;
  ZRETURN_IF_ERROR(CheckHandles(step, r, &source, &target));
  FillDefaults(r, source);
  if (!InRange(*r)) return zerr::kBadParameter;
  std::string root = Field(r->installRoot, sizeof r->installRoot);
  if (!LetteredTarget(step, &target, &root)) return zerr::kBadParameter;
  // Placed files go to the root of the target's volume; without a target
  // they would land in the host's own /etc.
  if (!target) return zerr::kInvalidOpcode;
  if (root.empty() || root[0] != '/') return zerr::kBadParameter;
  if (!IsRealMode()) return zerr::kSuccess;
  std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(target);
  if (!volume) return zerr::kCantOpenFile;
  IWinVolume* v = volume.get();
  if (r->environment.Get() == kvt::kImage) return PlaceImageLoader(v);
  for (const KvtFileRow& row : kKvtFiles) {
    if (!RowApplies(row, *r) || (row.modes & kStaysInFolder)) continue;
    const std::string placed = "/" + WithSlash(row.folder) + (row.placedName ? row.placedName : row.imageName);
    (void)v->MakeFolders(placed.substr(0, placed.rfind('/')));
    if (AlreadyPlaced(v, ExtractedPath(root, row), placed)) continue;
    ZRETURN_IF_ERROR(KvtSaveBackup(v, placed, placed + ".kvt"));
    const EngineError copied = CopyWithin(v, ExtractedPath(root, row), placed);
    if (copied == zerr::kCantOpenFile) continue;  // what the image did not give is passed over
    if (copied != zerr::kSuccess) break;
  }
  (void)v->MakeFolders("/etc");
  const std::string placed = target->IsFat() ? kShortConfig : "/etc/lilo.conf";
  if (AlreadyPlaced(v, ConfigPath(root, *r), placed)) return zerr::kSuccess;
  ZRETURN_IF_ERROR(KvtSaveBackup(v, "/etc/lilo.conf", "/etc/lilo.kvt"));
  // FAT takes the configuration under its short name, which may name a
  // file of the user's own: it is kept as the long one is. One of ours
  // from an earlier installation is no file to give back.
  if (target->IsFat() && !KvtIsOwnLoaderConfigFile(v, kShortConfig))
    ZRETURN_IF_ERROR(KvtSaveBackup(v, kShortConfig, kShortConfigBackup));
  return CopyWithin(v, ConfigPath(root, *r), placed);
}

// oldmbrs.bin: per disk of the computer, its signature and sectors 0-62.
EngineError SaveOldMbrs(CPc* pc, IWinVolume* v) {
  std::string file;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    std::vector<std::uint8_t> track(63u * 512u);
    if (disk->ReadSectors(0, 63, track.data()) != zerr::kSuccess) return zerr::kReadFile;
    file.append(reinterpret_cast<const char*>(track.data()) + 440, 4);
    file.append(reinterpret_cast<const char*>(track.data()), track.size());
  }
  if (v->MakeFolders("/kvt") != zerr::kSuccess) return zerr::kCantOpenFile;
  ZRETURN_IF_ERROR(KvtSaveBackup(v, "/kvt/oldmbrs.bin", "/kvt/oldmbrs.kvt"));
  return v->WriteNewFile("/kvt/oldmbrs.bin", file.data(), file.size()) == zerr::kSuccess ? zerr::kSuccess
                                                                                          : zerr::kWriteFile;
}

EngineError InstallConfigBootMan(CStep* step, KvtInstallParams* r) {
  CPartitionBase *source = nullptr, *target = nullptr;
  ZRETURN_IF_ERROR(CheckHandles(step, r, &source, &target));
  FillDefaults(r, source);
  if (!InRange(*r)) return zerr::kBadParameter;
  CPc* pc = step ? step->GetPc() : nullptr;
  if (!pc) return 0x1100F;  // "Bad computer specified"
  std::string root = Field(r->installRoot, sizeof r->installRoot);
  if (!LetteredTarget(step, &target, &root) || !target) return zerr::kBadParameter;
  CHardDisk* disk = target->GetDisk();
  if (!disk) return zerr::kBadParameter;
  // The whole-image kind brings no code files of its own: they come from
  // the folder the record names, on its partition or in the host's files.
  const bool image = r->environment.Get() == kvt::kImage;
  CPartitionBase* codes = nullptr;
  if (image && r->codePartition.Get() && !(codes = ResolvePartition(r->codePartition.Get())))
    return zerr::kBadParameter;
  // A disk that cannot take the boot manager is refused before anything,
  // the saved MBRs too, is written; so are code files it does not know.
  ZRETURN_IF_ERROR(BootManCheckDisk(disk));
  if (!IsRealMode()) return zerr::kSuccess;
  std::uint8_t mbr[512];
  ZRETURN_IF_ERROR(disk->ReadSectors(0, 1, mbr));
  const bool keep = HasBootManMbr(mbr) && (r->flags.Get() & kvt::kFlagKeepBootMan);
  const std::string folder = image ? WithSlash(Field(r->codeFolder, sizeof r->codeFolder)) : WithSlash(root) + "kvt/";
  if (!keep) {
    BootManCode code;
    ZRETURN_IF_ERROR(BootManReadCode(image ? codes : target, folder, &code));
  }
  if (!image) {
    std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(target);
    if (!volume) return zerr::kCantOpenFile;
    ZRETURN_IF_ERROR(SaveOldMbrs(pc, volume.get()));
  }
  if (keep) return zerr::kSuccess;
  BootManInstallParams request{};
  SetField(request.folder, sizeof request.folder, folder);
  if (r->useParams.Get()) {
    request.useParams = 1;
    request.params = r->params;
  }
  ZRETURN_IF_ERROR(InstallBootMan(disk, request, image ? codes : target, nullptr));
  if (image) {
    // The marker by which the installation is recognised.
    std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(target);
    if (!volume || (!volume->Find("/VdrJBoot", nullptr) && volume->WriteNewFile("/VdrJBoot", nullptr, 0) != 0))
      return zerr::kWriteFile;
  }
  return BootManSetStart(disk, r->scenario.Get() == kvt::kScenarioBoot);
}

// The disks the saved first sectors name by signature get them back, the
// set saved before the first installation in preference: a disk the boot
// manager holds now takes sectors 0-62 as they were (its table kept); a
// disk whose signature is not in the file is left alone.
EngineError RestoreOldMbrs(CPc* pc, IWinVolume* v) {
  std::vector<std::uint8_t> file;
  const char* path = v->Find("/kvt/oldmbrs.kvt", nullptr) ? "/kvt/oldmbrs.kvt" : "/kvt/oldmbrs.bin";
  if (!v->Find(path, nullptr)) return zerr::kSuccess;
  ZRETURN_IF_ERROR(v->ReadAll(path, 64u << 20, &file));
  constexpr std::size_t kRecord = 4 + 63 * 512;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    if (disk->IsGpt()) continue;
    std::uint8_t mbr[512];
    ZRETURN_IF_ERROR(disk->ReadSectors(0, 1, mbr));
    const std::uint32_t signature = zbits::GetLE32(mbr + 440);
    for (std::size_t at = 0; at + kRecord <= file.size(); at += kRecord) {
      if (zbits::GetLE32(&file[at]) != signature) continue;
      ZRETURN_IF_ERROR(BootManRestoreTrack(disk, &file[at + 4]));
      break;
    }
  }
  return zerr::kSuccess;
}

EngineError RestoreFiles(CStep* step, KvtInstallParams* r) {
  CPartitionBase *source = nullptr, *target = nullptr;
  ZRETURN_IF_ERROR(CheckHandles(step, r, &source, &target));
  if (IsRealMode()) LogMessage(0, 658);
  if (r->environment.Get() < 1 || r->environment.Get() > 3 || r->scenario.Get() < 1 || r->scenario.Get() > 2)
    return zerr::kBadParameter;
  CPc* pc = step ? step->GetPc() : nullptr;
  std::string root = Field(r->installRoot, sizeof r->installRoot);
  if (!LetteredTarget(step, &target, &root)) return zerr::kBadParameter;
  // Without a target the files would be the host's own.
  if (!target || !pc) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  const bool oneShot = IsOneShotDos(*r);
  const bool mbrsOnly = r->flags.Get() & kvt::kFlagMbrsOnly;
  {
    std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(target);
    if (!volume) return zerr::kCantOpenFile;
    IWinVolume* v = volume.get();
    if (!mbrsOnly) {
      for (const KvtFileRow& row : kKvtFiles) {
        if (!(row.scenarios & r->scenario.Get()) || (row.modes & kStaysInFolder)) continue;
        const std::string placed = "/" + WithSlash(row.folder) + (row.placedName ? row.placedName : row.imageName);
        if (v->Find(placed, nullptr)) (void)v->Remove(placed);
        if (!VolumeFileExists(v, placed + ".kvt")) continue;
        ZRETURN_IF_ERROR(CopyWithin(v, placed + ".kvt", placed));
        (void)v->Remove(placed + ".kvt");
      }
      const std::pair<const char*, const char*> configs[] = {{"/etc/lilo.conf", "/etc/lilo.kvt"},
                                                             {kShortConfig, kShortConfigBackup}};
      for (const auto& [config, backup] : configs) {
        if (VolumeFileExists(v, backup)) {
          if (v->Find(config, nullptr)) (void)v->Remove(config);
          ZRETURN_IF_ERROR(CopyWithin(v, backup, config));
          (void)v->Remove(backup);
        } else if (KvtIsOwnLoaderConfigFile(v, config)) {
          (void)v->Remove(config);
          (void)v->Remove("/etc");
        }
      }
    }
    ZRETURN_IF_ERROR(RestoreOldMbrs(pc, v));
    if (mbrsOnly) {
      if (oneShot) ParkVorlaneFiles(pc, false);
      return zerr::kSuccess;
    }
    (void)v->Remove("/kvt/oldmbrs.bin");
    (void)v->Remove("/kvt/oldmbrs.kvt");
    (void)v->Remove("/kvt");
  }
  KvtCleanAllPartitions(pc, oneShot);
  // Given back only after the cleaning, which would take the hidden
  // partition's own DOS package for a leftover.
  if (oneShot) ParkVorlaneFiles(pc, false);
  return zerr::kSuccess;
}

// Whether the boot manager of a whole installation can be installed from
// the code files its last step will take: the image's own (which the
// preparation copies to the install folder) or, for the whole-image kind,
// those of the folder the record names. Decided before the preparation
// writes anything, so that an installation that could not start leaves
// the disk as it was. A record the steps refuse is left to them.
EngineError CheckInstallCode(CStep* step, const KvtInstallParams& request) {
  KvtInstallParams r = request;
  CPartitionBase *source = nullptr, *target = nullptr;
  if (CheckHandles(step, &r, &source, &target) != zerr::kSuccess) return zerr::kSuccess;
  std::string tried;
  const bool found = FillImage(&r, source, &tried);
  std::string root = Field(r.installRoot, sizeof r.installRoot);
  if (!InRange(r) || !LetteredTarget(step, &target, &root) || !target || !target->GetDisk()) return zerr::kSuccess;
  if (!found) return ImageNotFound(tried);
  if (r.flags.Get() & kvt::kFlagKeepBootMan) {
    // A boot manager the disk carries then stays; what the disk carries
    // when a planned run comes is not known yet.
    if (!IsRealMode()) return zerr::kSuccess;
    std::uint8_t mbr[512];
    if (target->GetDisk()->ReadSectors(0, 1, mbr) == zerr::kSuccess && HasBootManMbr(mbr)) return zerr::kSuccess;
  }
  BootManCode code;
  if (r.environment.Get() == kvt::kImage) {
    CPartitionBase* codes = nullptr;
    if (r.codePartition.Get() && !(codes = ResolvePartition(r.codePartition.Get()))) return zerr::kSuccess;
    return BootManReadCode(codes, Field(r.codeFolder, sizeof r.codeFolder), &code);
  }
  const std::unique_ptr<IsoImage> iso =
      OpenIsoImage(r.sourceOnPartition ? source : nullptr, Field(r.imagePath, sizeof r.imagePath));
  if (!iso) return zerr::kReadFile;
  ZRETURN_IF_ERROR(IsoReadFile(*iso, "/kvt/mbr.com", bootman::kCodeBytes, &code.mbr));
  ZRETURN_IF_ERROR(IsoReadFile(*iso, "/kvt/boot.com", bootman::kCodeBytes, &code.main));
  return BootManCheckCode(code);
}

// The whole installation: preparation, placing and the boot manager, each
// with the record as the one before left it; the first error ends the run.
// With the run-now flag a planned step carries it out at once.
EngineError InstallAll(CStep* step, KvtInstallParams* r) {
  const bool now = !IsRealMode() && (r->flags.Get() & kvt::kFlagRunNow);
  if (now) engine::EnterRealMode();
  if (IsRealMode()) LogMessage(0, 657);
  EngineError result = CheckInstallCode(step, *r);
  if (result == zerr::kSuccess) result = PrepareFiles(step, r);
  if (result == zerr::kSuccess) result = InstallFiles(step, r);
  if (result == zerr::kSuccess) result = InstallConfigBootMan(step, r);
  if (now) engine::LeaveRealMode();
  return result;
}

// The volume an installation is looked for on: the target partition, or
// the partition of the install root's drive letter.
std::unique_ptr<IWinVolume> StateVolume(CStep* step, const KvtInstallParams& r, CPartitionBase* target,
                                        CPartitionBase** partition) {
  *partition = target;
  if (!target) {
    const std::string root = Field(r.installRoot, sizeof r.installRoot);
    CStep* s = ResolveStep(0);
    (void)step;
    if (!HasDriveLetter(root) || !s || !s->GetPc()) return nullptr;
    const auto letter = static_cast<std::uint8_t>(root[0] & ~0x20);
    *partition = s->GetPc()->FindPartitionByDriveLetter(letter);
  }
  return *partition ? OpenWinVolume(*partition) : nullptr;
}

EngineError InstallState(CStep* step, KvtInstallParams* r) {
  r->installed = 0;
  CPartitionBase *source = nullptr, *target = nullptr;
  ZRETURN_IF_ERROR(CheckHandles(step, r, &source, &target));
  FillDefaults(r, source);
  CPartitionBase* partition = nullptr;
  std::unique_ptr<IWinVolume> volume = StateVolume(step, *r, target, &partition);
  if (!volume) return zerr::kBadParameter;
  IWinVolume* v = volume.get();
  if (!VolumeFileExists(v, "/etc/lilo.conf") && !VolumeFileExists(v, "/etc/lilo.con") &&
      !VolumeFileExists(v, "/VdrJBoot"))
    return zerr::kCantOpenFile;
  bool dos = VolumeFileExists(v, "/etc/kvt.img");
  bool linux = VolumeFileExists(v, "/etc/kvtrd.gz");
  const bool image = !dos && !linux;
  // MININT is the image's folder, or an empty file where it brought none.
  if (image && !v->Find("/MININT", nullptr)) return zerr::kCantOpenFile;
  if (!image) {
    dos = dos && VolumeFileExists(v, "/etc/kvtdisk");
    linux = linux && VolumeFileExists(v, "/etc/kvtlin");
    if (!dos && !linux) return zerr::kCantOpenFile;
    if (!VolumeFileExists(v, "/kvt/oldmbrs.bin")) return zerr::kCantOpenFile;
  }
  dos = dos && VolumeFileExists(v, "/kvt_inst/kvt/dos/common.zip") &&
        VolumeFileExists(v, "/kvt_inst/kvt/dos/local.zip");
  if (!dos && !linux && !image) return zerr::kSuccess;
  r->installed = 1;
  r->environment = image ? kvt::kImage : dos && linux ? kvt::kAll : dos ? kvt::kDos : kvt::kLinux;

  CHardDisk* disk = target ? target->GetDisk() : nullptr;
  if (!disk) return zerr::kSuccess;
  BootManOptionsData options{};
  options.disk = disk->GetHandle();
  if (BootManReadOptions(disk, &options) != zerr::kSuccess) return zerr::kSuccess;
  const BootManParams& p = options.params;
  const bool text = p.prompt[0] != 0;
  if (p.timeout.Get() == 0 && p.flags == 0 && !text) return zerr::kSuccess;
  r->useParams = 1;
  if (p.timeout.Get() != 0) r->params.timeout = p.timeout.Get();
  if (text) std::memcpy(r->params.prompt, p.prompt, sizeof r->params.prompt);
  if (p.flags != 0) {
    r->params.hotKey = p.hotKey.Get();
    r->params.flags = p.flags;
  }
  return zerr::kSuccess;
}

EngineError RequiredSpace(KvtInstallParams* r) {
  switch (r->environment.Get()) {
    case kvt::kDos: r->requiredKb = 10240; break;
    case kvt::kLinux: r->requiredKb = 92160; break;
    case kvt::kAll: r->requiredKb = 102400; break;
    default: r->requiredKb = 0; break;
  }
  return zerr::kSuccess;
}

}  // namespace

std::string KvtLocaleName(const char* language, bool longForm) {
  static constexpr struct {
    char letter;
    const char* longName;
    const char* shortName;
  } kNames[] = {{'e', "en_EN.UTF-8", "en"}, {'d', "de_DE.UTF-8", "de"}, {'r', "ru_RU.UTF-8", "ru"},
                {'f', "fr_FR.UTF-8", "fr"}, {'s', "sp_SP.UTF-8", "sp"}, {'i', "it_IT.UTF-8", "it"},
                {'p', "pl_PL.UTF-8", "pl"}, {'j', "ja_JA.UTF-8", "ja"}, {'z', "zh_ZH.UTF-8", "zh"},
                {'c', "zh_ZH.UTF-8", "zh"}, {'k', "ko_KO.UTF-8", "ko"}};
  const char first = language && *language ? static_cast<char>(*language | 0x20) : 'e';
  for (const auto& n : kNames)
    if (n.letter == first) return longForm ? n.longName : n.shortName;
  return longForm ? "en_EN.UTF-8" : "en";
}

std::string KvtLoaderConfigText(std::uint32_t scenario, std::uint32_t environment, const char* language) {
  std::string text;
  if (scenario == kvt::kScenarioReboot) text += "vandrel_jboot\n";
  const bool linux = environment == kvt::kLinux || environment == kvt::kAll;
  const bool dos = environment == kvt::kDos || environment == kvt::kAll;
  if (linux)
    text += "image=/etc/kvtlin\nlabel=\"###NlenHlen\"\ninitrd=/etc/kvtrd.gz\nappend=\"medialable= splash=silent "
            "vga=0x314 language=" +
            KvtLocaleName(language, true) + "\"\n";
  if (linux && dos) text += "\n";
  if (dos)
    text += "image=/etc/kvtdisk\nlabel=\"###NdenHden\"\ninitrd=/etc/kvt.img\nappend=\"vandrel_lang=" +
            KvtLocaleName(language, false) + "\"\n";
  // Room the loader's own edits may take.
  text += "\n";
  for (int line = 0; line < 101; ++line) text += std::string(80, '#') + "\n";
  return text;
}

EngineError KvtAction(CStep* step, std::int32_t code, std::uint8_t* record, std::uint32_t length) {
  if (!record) return zerr::kBadParameter;
  if (length < sizeof(KvtInstallParams)) return zerr::kParamMemoryTooSmall;
  KvtInstallParams r;
  std::memcpy(&r, record, sizeof r);
  EngineError result = zerr::kInvalidOpcode;
  switch (code) {
    case 776: result = PrepareFiles(step, &r); break;
    case 777: result = InstallFiles(step, &r); break;
    case 778: result = RestoreFiles(step, &r); break;
    case 779: result = InstallConfigBootMan(step, &r); break;
    case 780: result = InstallAll(step, &r); break;
    case 782: result = RequiredSpace(&r); break;
    case 783: result = InstallState(step, &r); break;
    default: break;
  }
  std::memcpy(record, &r, sizeof r);
  return result;
}
