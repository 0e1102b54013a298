// What the archive actions' requests name: the objects of the model, and
// the archive files of the host or of a partition's volume.
#include "backup/partition/PartitionArchiveInternal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "backup/partition/ArchiveRecords.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/Step.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/TrannicRecords.h"

namespace backup {

namespace {

// The object an identity names in the step; null with the step's reason.
CVObject* FromIdentity(CStep* step, const std::uint8_t* id, EngineError* why) {
  CVObject* o = ObjectFromId(step, id);
  if (!o) {
    const EngineError e = step ? step->GetLastError() : 0;
    *why = e ? e : zerr::kBadObjectType;
  }
  return o;
}

}  // namespace

// A handle at `handleAt` becomes the identity at `idAt`; then the object
// the identity names (null: none named; *why set when it named one badly).
CVObject* ResolveNamed(CStep* step, std::uint8_t* rec, std::size_t handleAt, std::size_t idAt, EngineError* why) {
  *why = 0;
  if (const ZHandle h = zbits::GetLE32(rec + handleAt)) {
    CVObject* given = ResolveVObject(h);
    if (!given) {
      *why = kBadParam;
      return nullptr;
    }
    ObjectInfo id{};
    if ((*why = GetObjectId(given, &id)) != 0) return nullptr;
    std::memcpy(rec + idAt, &id, sizeof id);
  }
  const std::uint8_t* id = rec + idAt;
  bool any = false;
  for (std::size_t i = 0; i < kIdentitySize && !any; ++i) any = id[i] != 0;
  return any ? FromIdentity(step, id, why) : nullptr;
}

std::vector<std::uint8_t> HostReference(const char* path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  const std::size_t n = trannic::MakeFileReference(ref.data(), ref.size(), 6, kLocationHostFile, "", path);
  if (n == 0) ref.clear();
  return ref;
}

// A path of the host, or with a location a path of that partition's volume
// (a drive prefix dropped), reached through the driver.
std::string VolumePath(const char* path) {
  return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' ? std::string(path + 2) : std::string(path);
}

bool FileExists(const std::string& path, CPartitionBase* location) {
  if (location) {
    std::unique_ptr<CNAFile, void (*)(CNAFile*)> file(CreateObjectArcFile(location), DeleteNAFile);
    return file && file->GetFileAttributes(VolumePath(path.c_str()).c_str()) >= 0;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the volume files of an archive by their names (the first volume
// and its followers), for an archive too incomplete to be opened.
void RemoveVolumesByName(const char* path, CPartitionBase* location) {
  const std::string first = location ? VolumePath(path) : std::string(path);
  std::vector<std::uint8_t> ref = HostReference(first.c_str());
  if (ref.empty()) return;
  std::unique_ptr<CNAFile, void (*)(CNAFile*)> file(location ? CreateObjectArcFile(location) : nullptr, DeleteNAFile);
  if (location && !file) return;
  auto remove = [&](const char* name) { return location ? file->DeleteFile(name) == 0 : ::unlink(name) == 0; };
  remove(first.c_str());
  char counter[kVolumeCounterSize] = {'0', '0', '0', 0};
  for (int i = 0; i < 0xFFF; ++i) {
    if (NextVolumeName(ref.data(), counter, false, true) != 0) return;
    const char* name = imgRef_GetFileName(ref.data());
    if (!name || !remove(name)) return;
  }
}

// An archive already at the path is replaced only when its own password
// opens it: its volumes go first.
EngineError RemoveReplacedArchive(CStep* step, const char* path, const std::uint8_t* ref, const char* password,
                                  CPartitionBase* location) {
  if (!FileExists(path, location)) return 0;
  CArchive old(step);
  ZRETURN_IF_ERROR(old.TakeReference(location, ref));
  if (password[0] && !old.SetPassword(password)) return kArchiveWrongPassword;
  return old.DeleteFiles();
}

// Opens the archive a reference names with the password.
EngineError OpenArchiveAt(CStep* step, const std::uint8_t* ref, const char* password, std::unique_ptr<CArchive>* out,
                          CVObject* location) {
  auto a = std::make_unique<CArchive>(step);
  ZRETURN_IF_ERROR(location ? a->TakeReference(location, ref) : a->SetReference(ref));
  if (password[0] && !a->SetPassword(password)) return kArchiveWrongPassword;
  ZRETURN_IF_ERROR(a->Open());
  const EngineError e = a->GetArchiveInfo(nullptr);
  if (e) {
    a->Close();
    return e;
  }
  *out = std::move(a);
  return 0;
}

}  // namespace backup
