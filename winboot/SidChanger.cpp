#include "winboot/SidChanger.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "common/Packed.h"
#include "bio/TextLog.h"
#include "engine/core/Progress.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"
#include "vavezu/ntfs/NtfsFileAccess.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/SecureStore.h"
#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "winboot/HostFiles.h"
#include "winboot/WinInstall.h"
#include "winboot/WinVolume.h"

namespace {

constexpr char kSidPrefix[] = "S-1-5-21-";
constexpr std::size_t kPrefixLength = sizeof kSidPrefix - 1;
constexpr std::size_t kPatternSize = 20;
constexpr std::size_t kFileLimit = std::size_t{1} << 30;

// The k-th character of text that starts at pos, 8-bit (stride 1) or UTF-16
// (stride 2, high byte zero); -1 past the end or for a wider character.
int CharAt(const std::uint8_t* data, std::size_t size, std::size_t pos, std::size_t k, std::size_t stride) {
  const std::size_t at = pos + k * stride;
  if (at + stride > size) return -1;
  if (stride == 2 && data[at + 1] != 0) return -1;
  return data[at];
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to 4294967295 at character k; k moves past it.
bool ReadNumber(const std::uint8_t* data, std::size_t size, std::size_t pos, std::size_t stride, std::size_t* k,
                std::uint64_t* value) {
  *value = 0;
  std::size_t digits = 0;
  for (int c; IsDigit(c = CharAt(data, size, pos, *k, stride)); ++*k) {
    if (++digits > 10) return false;
    *value = *value * 10 + static_cast<unsigned>(c - '0');
  }
  return digits > 0 && *value > 0 && *value <= 0xFFFFFFFFu;
}

// The machine SID's text length when a "S-1-5-21-a-b-c-500" starts at pos.
std::size_t MatchAdministrator(const std::uint8_t* data, std::size_t size, std::size_t pos, std::size_t stride) {
  for (std::size_t k = 0; k < kPrefixLength; ++k)
    if (CharAt(data, size, pos, k, stride) != kSidPrefix[k]) return 0;
  std::size_t k = kPrefixLength;
  std::uint64_t value = 0;
  for (int n = 0; n < 3; ++n) {
    if (!ReadNumber(data, size, pos, stride, &k, &value) || CharAt(data, size, pos, k, stride) != '-') return 0;
    ++k;
  }
  const std::size_t length = k - 1;
  if (!ReadNumber(data, size, pos, stride, &k, &value) || value != 500) return 0;
  return length;
}

// The three numbers of a machine SID text; false when it is none.
bool ParseSid(const std::string& sid, std::uint32_t numbers[3]) {
  if (sid.compare(0, kPrefixLength, kSidPrefix) != 0) return false;
  const auto* data = reinterpret_cast<const std::uint8_t*>(sid.data());
  std::size_t k = kPrefixLength;
  for (int n = 0; n < 3; ++n) {
    std::uint64_t value = 0;
    if (!ReadNumber(data, sid.size(), 0, 1, &k, &value)) return false;
    numbers[n] = static_cast<std::uint32_t>(value);
    if (n < 2 && CharAt(data, sid.size(), 0, k++, 1) != '-') return false;
  }
  return k == sid.size();
}

// Bytes 4 to 23 of the binary SID: authority 5 and the sub-authorities
// 21, a, b, c, whatever the count byte before them holds.
std::string BinaryPattern(const std::uint32_t numbers[3]) {
  std::string p = {0, 0, 0, 5};
  const std::uint32_t parts[4] = {21, numbers[0], numbers[1], numbers[2]};
  for (std::uint32_t v : parts) {
    char le[4];
    zbits::PutLE32(le, v);
    p.append(le, 4);
  }
  return p;
}

std::string Utf16(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// Replaces each occurrence not followed by a further digit of the text
// form (a longer number is another SID) and answers the count.
std::uint32_t ReplaceAll(std::uint8_t* data, std::size_t size, const std::string& from, const std::string& to,
                         std::size_t stride) {
  std::uint32_t count = 0;
  if (from.size() > size) return 0;
  for (std::size_t at = 0; at + from.size() <= size;) {
    auto* hit = static_cast<std::uint8_t*>(memmem(data + at, size - at, from.data(), from.size()));
    if (!hit) break;
    const std::size_t pos = static_cast<std::size_t>(hit - data);
    const bool longer = stride != 0 && IsDigit(CharAt(data, size, pos + from.size(), 0, stride));
    if (!longer) {
      std::memcpy(hit, to.data(), to.size());
      ++count;
      at = pos + from.size();
    } else {
      at = pos + 1;
    }
  }
  return count;
}

// A uniform digit from "1" to "9" other than avoid, from the kernel.
bool RandomDigit(char avoid, char* out) {
  for (;;) {
    std::uint8_t byte = 0;
    const ssize_t n = getrandom(&byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (byte >= 252) continue;  // 252 = 9 * 28: no bias
    const char digit = static_cast<char>('1' + byte % 9);
    if (digit != avoid) {
      *out = digit;
      return true;
    }
  }
}

// The path below folder whose names match without regard to case.
std::string ResolveNoCase(std::string folder, const std::string& below) {
  for (std::size_t start = 0; start < below.size();) {
    std::size_t slash = below.find('/', start);
    if (slash == std::string::npos) slash = below.size();
    folder = FindHostFileNoCase(folder, below.substr(start, slash - start));
    if (folder.empty()) return {};
    start = slash + 1;
  }
  return folder;
}

constexpr std::uint32_t kMaxSidKeyDepth = 512;
constexpr std::uint32_t kMaxRenames = 100000;

// The raw bytes of a key name with the old SID replaced; false when the
// name does not hold it.
bool RenamedKey(const void* name, bool utf16, std::uint32_t length, const std::string& oldSid,
                const std::string& newSid, std::string* renamed) {
  renamed->assign(static_cast<const char*>(name), utf16 ? 2 * std::size_t{length} : length);
  auto* bytes = reinterpret_cast<std::uint8_t*>(renamed->data());
  return utf16 ? ReplaceAll(bytes, renamed->size(), Utf16(oldSid), Utf16(newSid), 2) > 0
               : ReplaceAll(bytes, renamed->size(), oldSid, newSid, 1) > 0;
}

// The first key below key whose name holds the old SID (0: none).
EngineError FindSidKey(CRegHive* hive, std::uint32_t key, const std::string& oldSid, const std::string& newSid,
                       std::uint32_t depth, std::uint32_t* found, std::string* newName, bool* utf16Name) {
  if (depth > kMaxSidKeyDepth) return regerr::kDamaged;
  for (std::uint32_t index = 0;; ++index) {
    const void* name = nullptr;
    bool utf16 = false;
    std::uint32_t length = 0, child = 0;
    const EngineError e = RegHiveEnumKey(hive, key, index, &name, &utf16, &length, &child);
    if (e == regerr::kNoMore) return zerr::kSuccess;
    if (e) return e;
    if (RenamedKey(name, utf16, length, oldSid, newSid, newName)) {
      *found = child;
      *utf16Name = utf16;
      return zerr::kSuccess;
    }
    ZRETURN_IF_ERROR(FindSidKey(hive, child, oldSid, newSid, depth + 1, found, newName, utf16Name));
    if (*found) return zerr::kSuccess;
  }
}

// Keys named after the SID are renamed through the hive library, which keeps
// each index's order and name hashes right: a key name changed byte by byte
// would no longer be found. Files that are no hives are left alone.
EngineError RenameSidKeys(std::string* bytes, const std::string& oldSid, const std::string& newSid,
                          std::uint32_t* renamed) {
  *renamed = 0;
  if (bytes->compare(0, 4, "regf") != 0) return zerr::kSuccess;
  CRegHiveMemFile file(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  CRegHive* hive = nullptr;
  ZRETURN_IF_ERROR(RegHiveOpen(&file, &hive));
  EngineError result = zerr::kSuccess;
  for (;;) {
    std::uint32_t key = 0;
    std::string name;
    bool utf16 = false;
    result = FindSidKey(hive, 0, oldSid, newSid, 0, &key, &name, &utf16);
    if (result || key == 0) break;
    std::uint32_t moved = 0;
    const auto length = static_cast<std::uint32_t>(utf16 ? name.size() / 2 : name.size());
    result = hive->IsReadOnly() ? regerr::kReadOnly : RegHiveRenameKey(hive, key, name.data(), utf16, length, &moved);
    if (!result && ++*renamed > kMaxRenames) result = regerr::kDamaged;
    if (result) break;
  }
  if (result == zerr::kSuccess && *renamed > 0) {
    result = RegHiveFlush(hive);
    if (result == zerr::kSuccess) bytes->assign(file.Data().begin(), file.Data().end());
  } else {
    RegHiveSetModified(hive, false);
  }
  (void)RegHiveClose(hive);
  return result;
}

}  // namespace

const char* const kSidChangeFiles[6] = {
    "SYSTEM32/CONFIG/SOFTWARE", "SYSTEM32/NTOSKRNL.EXE", "SYSTEM32/CONFIG/DEFAULT",
    "SYSTEM32/CONFIG/SAM",      "SYSTEM32/CONFIG/SECURITY", "SYSTEM32/CONFIG/SYSTEM",
};

std::string FindMachineSid(const std::uint8_t* data, std::size_t size) {
  for (std::size_t stride : {1, 2}) {
    for (std::size_t pos = 0; pos < size; ++pos) {
      if (data[pos] != 'S') continue;
      const std::size_t length = MatchAdministrator(data, size, pos, stride);
      if (!length) continue;
      std::string sid;
      for (std::size_t k = 0; k < length; ++k) sid += static_cast<char>(CharAt(data, size, pos, k, stride));
      return sid;
    }
  }
  return {};
}

EngineError MakeNewSid(const std::string& oldSid, std::string* newSid) {
  std::uint32_t numbers[3];
  if (!ParseSid(oldSid, numbers)) return zerr::kBadParameter;
  std::string out = oldSid;
  bool first = true;
  for (std::size_t i = kPrefixLength; i < out.size(); ++i) {
    if (!IsDigit(out[i])) {
      first = true;
      continue;
    }
    if (first) {
      out[i] = '1';
      first = false;
    } else if (!RandomDigit(oldSid[i], &out[i])) {
      return zerr::kInternal;
    }
  }
  *newSid = out;
  return zerr::kSuccess;
}

SidReplaceCounts ReplaceSid(std::uint8_t* data, std::size_t size, const std::string& oldSid,
                            const std::string& newSid, bool withText) {
  SidReplaceCounts counts;
  std::uint32_t from[3], to[3];
  if (oldSid.size() != newSid.size() || !ParseSid(oldSid, from) || !ParseSid(newSid, to)) return counts;
  if (withText) {
    counts.text = ReplaceAll(data, size, oldSid, newSid, 1);
    counts.text += ReplaceAll(data, size, Utf16(oldSid), Utf16(newSid), 2);
  }
  counts.binary = ReplaceAll(data, size, BinaryPattern(from), BinaryPattern(to), 0);
  return counts;
}

namespace {

// The change over any file access: read(i, &path, &data) gives the i-th
// file of kSidChangeFiles, write(path, data) replaces one.
EngineError ChangeSidWith(const std::function<EngineError(int, std::string*, std::string*)>& read,
                          const std::function<EngineError(const std::string&, const std::string&)>& write,
                          const std::string& wantedSid, std::string* oldSidOut, std::string* newSidOut,
                          std::vector<SidFileReport>* report) {
  report->clear();
  // Everything is read and checked before anything is written.
  std::string paths[6], contents[6];
  for (int i = 0; i < 6; ++i) ZRETURN_IF_ERROR(read(i, &paths[i], &contents[i]));
  const std::string oldSid =
      FindMachineSid(reinterpret_cast<const std::uint8_t*>(contents[0].data()), contents[0].size());
  if (oldSid.empty()) return zerr::kReadFile;
  std::string newSid;
  std::uint32_t numbers[3];
  // A replacement of another length cannot be written in place.
  if (wantedSid.size() == oldSid.size() && ParseSid(wantedSid, numbers))
    newSid = wantedSid;
  else
    ZRETURN_IF_ERROR(MakeNewSid(oldSid, &newSid));
  *oldSidOut = oldSid;
  *newSidOut = newSid;
  SidFileReport lines[6];
  for (int i = 0; i < 6; ++i) {
    lines[i].path = paths[i];
    std::uint32_t renamed = 0;
    ZRETURN_IF_ERROR(RenameSidKeys(&contents[i], oldSid, newSid, &renamed));
    auto* bytes = reinterpret_cast<std::uint8_t*>(contents[i].data());
    lines[i].counts = ReplaceSid(bytes, contents[i].size(), oldSid, newSid, true);
    lines[i].counts.text += renamed;
  }
  for (SidFileReport& line : lines) {
    const std::string& data = contents[&line - lines];
    if (line.counts.text + line.counts.binary > 0) line.result = write(line.path, data);
    report->push_back(line);
    if (line.result) return line.result;
  }
  return zerr::kSuccess;
}

}  // namespace

EngineError ChangeSidInFolder(const std::string& folder, const std::string& wantedSid, std::string* oldSidOut,
                              std::string* newSidOut, std::vector<SidFileReport>* report) {
  return ChangeSidWith(
      [&](int i, std::string* path, std::string* data) {
        *path = ResolveNoCase(folder, kSidChangeFiles[i]);
        if (path->empty()) return zerr::kReadFile;
        return ReadHostFile(*path, kFileLimit, data);
      },
      [](const std::string& path, const std::string& data) { return ReplaceHostFile(path, data.data(), data.size()); },
      wantedSid, oldSidOut, newSidOut, report);
}

EngineError ChangeSidInVolume(IWinVolume* volume, const std::string& folder, const std::string& wantedSid,
                              std::string* oldSidOut, std::string* newSidOut, std::vector<SidFileReport>* report) {
  if (!volume) return zerr::kBadParameter;
  return ChangeSidWith(
      [&](int i, std::string* path, std::string* data) {
        *path = (folder.empty() || folder[0] != '/' ? "/" : "") + folder + "/" + kSidChangeFiles[i];
        std::vector<std::uint8_t> bytes;
        if (volume->ReadAll(*path, static_cast<std::uint32_t>(kFileLimit), &bytes) != zerr::kSuccess)
          return zerr::kReadFile;
        data->assign(bytes.begin(), bytes.end());
        return zerr::kSuccess;
      },
      [&](const std::string& path, const std::string& data) {
        return volume->ReplaceFile(path, data.data(), data.size());
      },
      wantedSid, oldSidOut, newSidOut, report);
}

namespace {

struct SidPair {
  const std::string* from;
  const std::string* to;
};

bool ReplaceInDescriptor(std::uint8_t* descriptor, std::uint32_t length, void* context) {
  const auto* p = static_cast<const SidPair*>(context);
  return ReplaceSid(descriptor, length, *p->from, *p->to, false).binary > 0;
}

// The descriptors kept with each file (all NTFS versions may have some).
EngineError ChangeFileDescriptors(NtfsVolumeHandle* volume, SidPair* pair, std::uint32_t* changed, bool* system) {
  NtfsWalker walker{};
  walker.volume = volume;
  EngineError result = zerr::kSuccess;
  for (int rc = NtfsWalkFirst(&walker, CUInt64(0u), 0); rc == 0; rc = NtfsWalkNext(&walker)) {
    NtfsFile* file = nullptr;
    if (NtfsFileOpenRef(volume, walker.recordNumber, &file) != 0) continue;
    std::uint8_t* buffer = nullptr;
    std::uint32_t size = 0;
    if (NtfsFileReadAttr(file, ntfs::kSecurityDescriptor, &buffer, &size) == 0 &&
        ReplaceInDescriptor(buffer, size, pair)) {
      const int wrote = NtfsFileWriteAttr(file, ntfs::kSecurityDescriptor, buffer);
      if (wrote != 0 && result == zerr::kSuccess) result = static_cast<EngineError>(wrote);
      if (wrote == 0) {
        ++*changed;
        *system = *system || walker.recordNumber < CUInt64(24u);
      }
    }
    std::free(buffer);
    NtfsFileClose(&file);
  }
  NtfsWalkClose(&walker);
  return result;
}

}  // namespace

EngineError ChangeSidInNtfsDescriptors(CPartitionBase* partition, const std::string& oldSid,
                                       const std::string& newSid, std::uint32_t* changedFiles) {
  if (changedFiles) *changedFiles = 0;
  std::uint32_t a[3], b[3];
  if (!partition || !partition->IsNtfs() || oldSid.size() != newSid.size() || !ParseSid(oldSid, a) ||
      !ParseSid(newSid, b))
    return zerr::kBadParameter;
  CHardDisk* disk = partition->GetDisk();
  if (!disk) return zerr::kBadParameter;
  NtfsVolumeHandle* volume = nullptr;
  if (NtfsVolumeOpen(static_cast<int>(disk->GetBiosNumber()), partition->GetFirstSector(),
                     partition->GetSectorCount(), &volume) != 0)
    return zerr::kCantOpenFile;
  SidPair pair{&oldSid, &newSid};
  std::uint32_t files = 0, shared = 0;
  bool system = false;
  // The shared store of NTFS 3.x first: a damaged one is left alone whole.
  const int secure = NtfsRewriteSecureDescriptors(volume, ReplaceInDescriptor, &pair, &shared);
  EngineError result = secure == 0 || secure == kNtfsNoAttribute ? zerr::kSuccess
                       : secure == kSecureDamaged                ? merr::kNoFileSystem
                                                                 : static_cast<EngineError>(secure);
  const EngineError own = ChangeFileDescriptors(volume, &pair, &files, &system);
  if (result == zerr::kSuccess) result = own;
  // A system record's descriptor changed: the MFT's mirror follows.
  if (system && NtfsVolumeUpdateMirror(volume) != 0 && result == zerr::kSuccess)
    result = zerr::kWriteFile;
  NtfsVolumeClose(&volume);
  if (changedFiles) *changedFiles = files + shared;
  return result;
}

namespace {

std::string Trimmed(const std::string& text) {
  const std::size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

void AddNames(const std::string& list, std::vector<std::string>* out, std::vector<std::string>* also) {
  std::size_t at = 0;
  const std::string text = list.substr(0, 256);
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(",;", at), text.size());
    std::string name = Trimmed(text.substr(at, end - at));
    at = end + 1;
    while (name.size() > 1 && name[0] == '\\' && name[1] == '\\') name.erase(0, 1);
    if (name.empty() || name == "\\") continue;
    if (name[0] != '\\') name.insert(0, 1, '\\');
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out->push_back(name);
    if (also) also->push_back(name);
  }
}

bool IsDigitPiece(const std::string& piece) {
  const std::string t = Trimmed(piece.substr(1));
  return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

// A Windows folder as a path from the volume's root: "WINDOWS/SUB".
std::string VolumeFolder(const std::string& name) {
  std::string f = name;
  std::replace(f.begin(), f.end(), '\\', '/');
  while (!f.empty() && f[0] == '/') f.erase(0, 1);
  for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return f;
}

// The folders of a partition whose installation can take a new SID: the
// exclusive names alone when there are any, else what the probe finds and
// the named folders. A folder lacking one of the six files, or whose
// SOFTWARE hive names no machine SID, is passed over.
std::vector<std::string> SidFolders(CPartitionBase* partition, IWinVolume* volume, const SidOptions& options) {
  std::vector<std::string> names;
  if (options.exclusive.empty()) {
    CWinInstallList list;
    list.ScanPartition(partition, false, false);
    for (const WinInstallInfo& r : list.Records())
      if (r.hasWindowsFolder.Get() && r.folder[0]) names.emplace_back(r.folder, ::strnlen(r.folder, sizeof r.folder));
    names.insert(names.end(), options.search.begin(), options.search.end());
  } else {
    names = options.exclusive;
  }
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::string folder = VolumeFolder(name);
    if (folder.empty() || std::find(out.begin(), out.end(), folder) != out.end()) continue;
    bool complete = true;
    for (const char* file : kSidChangeFiles) complete = complete && volume->Find("/" + folder + "/" + file, nullptr);
    std::vector<std::uint8_t> software;
    if (!complete || volume->ReadAll("/" + folder + "/" + kSidChangeFiles[0], kFileLimit, &software) != 0 ||
        FindMachineSid(software.data(), software.size()).empty())
      continue;
    out.push_back(folder);
  }
  return out;
}

struct SidTarget {
  CPartitionBase* partition;
  std::vector<std::string> folders;
};

// The volumes the system has mounted, unmounted for a change written on
// their own sectors (the mounted file system would keep its cached view
// and write it back) and mounted again afterwards, also when the change
// fails. The model unmounts only inside the engine's unmount-lock scope
// (real mode); outside it a mounted volume is not changed.
class CUnmountedForChange {
 public:
  CUnmountedForChange() = default;
  CUnmountedForChange(const CUnmountedForChange&) = delete;
  CUnmountedForChange& operator=(const CUnmountedForChange&) = delete;
  ~CUnmountedForChange() { (void)Remount(); }

  // All or none: a volume that cannot be unmounted (in use) mounts the
  // others back, and its failure is the result.
  EngineError Unmount(const std::vector<CPartitionBase*>& volumes) {
    for (CPartitionBase* p : volumes) {
      if (!p->HasMountEntry() || std::find(m_done.begin(), m_done.end(), p) != m_done.end()) continue;
      EngineError e = IsUnmountLockActive() ? p->UnmountForWrite(0) : zerr::kInvalidOpcode;
      if (e == zerr::kSuccess) {
        m_done.push_back(p);
        continue;
      }
      // The system keeps it mounted, and the model knows it again.
      p->RefreshMountPath();
      Log("The volume mounted at %s is in use and cannot be unmounted: no SID is changed", p->GetMountPath());
      (void)Remount();
      return e;
    }
    return zerr::kSuccess;
  }

  // The first failure; every volume is tried.
  EngineError Remount() {
    EngineError result = zerr::kSuccess;
    for (auto it = m_done.rbegin(); it != m_done.rend(); ++it) {
      const EngineError e = (*it)->Remount();
      if (e != zerr::kSuccess) Log("The volume could not be mounted again at %s", (*it)->GetMountPath());
      if (e != zerr::kSuccess && result == zerr::kSuccess) result = e;
    }
    m_done.clear();
    return result;
  }

 private:
  // Into the engine's log and the running operation's.
  static void Log(const char* format, const char* mountPath) {
    char line[400];
    std::snprintf(line, sizeof line, format, mountPath);
    DebugLogPrintf("%s\n", line);
    if (CProgressSink* sink = CurrentProgressSink()) sink->LogText(line);
  }

  std::vector<CPartitionBase*> m_done;
};

EngineError ChangeSidOfTargets(const std::vector<SidTarget>& targets, const std::vector<CPartitionBase*>& descriptorVolumes,
                               const SidOptions& options, bool wholeDisk);

// The change over a set of partitions: every target is found and every
// volume it writes checked before the first file is written. With a whole
// disk the security descriptors of every NTFS partition of it follow each
// changed SID.
EngineError ChangeSidOn(const std::vector<CPartitionBase*>& partitions, const SidOptions& options,
                        CHardDisk* wholeDisk) {
  std::vector<SidTarget> targets;
  for (CPartitionBase* p : partitions) {
    if (!IsReadableVolume(p)) continue;
    std::unique_ptr<IWinVolume> volume = OpenWinVolume(p);
    if (!volume) continue;
    std::vector<std::string> folders = SidFolders(p, volume.get(), options);
    if (!folders.empty()) targets.push_back({p, std::move(folders)});
  }
  if (targets.empty()) {
    LogMessage(0, 817);
    return zerr::kReadFile;  // nothing to change is no change made
  }
  std::vector<CPartitionBase*> descriptorVolumes;
  if (wholeDisk) {
    for (CPartitionBase* p = wholeDisk->GetNextVolumePartition(nullptr); p; p = wholeDisk->GetNextVolumePartition(p))
      if (IsReadableVolume(p) && p->IsNtfs()) descriptorVolumes.push_back(p);
  }
  // The descriptors and hives are written on the volumes' own sectors:
  // what the system has mounted is unmounted first, before anything is
  // written, and mounted again after the change.
  std::vector<CPartitionBase*> written = descriptorVolumes;
  for (const SidTarget& t : targets) written.push_back(t.partition);
  CUnmountedForChange unmounted;
  ZRETURN_IF_ERROR(unmounted.Unmount(written));
  const EngineError e = ChangeSidOfTargets(targets, descriptorVolumes, options, wholeDisk != nullptr);
  const EngineError remounted = unmounted.Remount();
  return e != zerr::kSuccess ? e : remounted;
}

EngineError ChangeSidOfTargets(const std::vector<SidTarget>& targets, const std::vector<CPartitionBase*>& descriptorVolumes,
                               const SidOptions& options, bool wholeDisk) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const SidTarget& t : targets) {
    std::vector<std::pair<std::string, std::string>> changed;
    {
      std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(t.partition);
      if (!volume) return zerr::kCantOpenFile;
      for (const std::string& folder : t.folders) {
        std::string oldSid, newSid;
        std::vector<SidFileReport> report;
        ZRETURN_IF_ERROR(ChangeSidInVolume(volume.get(), folder, options.sid, &oldSid, &newSid, &report));
        if (!options.sid.empty() && newSid != options.sid) LogMessage(0, 828, options.sid.c_str());
        changed.emplace_back(oldSid, newSid);
      }
    }
    if (!wholeDisk && t.partition->IsNtfs())
      for (const auto& [oldSid, newSid] : changed) {
        std::uint32_t files = 0;
        ZRETURN_IF_ERROR(ChangeSidInNtfsDescriptors(t.partition, oldSid, newSid, &files));
      }
    all.insert(all.end(), changed.begin(), changed.end());
  }
  for (CPartitionBase* p : descriptorVolumes)
    for (const auto& [oldSid, newSid] : all) {
      std::uint32_t files = 0;
      ZRETURN_IF_ERROR(ChangeSidInNtfsDescriptors(p, oldSid, newSid, &files));
    }
  return zerr::kSuccess;
}

}  // namespace

SidOptions ParseSidOptions(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t end = text.find('-');
  pieces.push_back(text.substr(0, end));
  while (end != std::string::npos && pieces.size() < 20) {
    const std::size_t next = text.find('-', end + 1);
    pieces.push_back(text.substr(end, next == std::string::npos ? std::string::npos : next - end));
    end = next;
  }
  SidOptions o;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece.size() < 2 || (piece[0] != '-' && piece[0] != '/')) continue;
    const std::string arg = piece.substr(2);
    switch (piece[1]) {
      case 'D': case 'd': AddNames(arg, &o.search, nullptr); break;
      case 'E': case 'e': AddNames(arg, &o.search, &o.exclusive); break;
      case 'S': case 's': {
        // A SID's own dashes would end the option: the numbers that follow
        // belong to it.
        std::string sid = Trimmed(arg);
        while (i + 1 < pieces.size() && IsDigitPiece(pieces[i + 1])) sid += "-" + Trimmed(pieces[++i].substr(1));
        o.sid = sid;
        break;
      }
      default: break;
    }
  }
  return o;
}

EngineError ChangeSidOfPartition(CPartitionBase* partition, const std::string& optionText) {
  if (!partition || partition->IsFreeSpace()) return zerr::kBadParameter;
  const SidOptions options = ParseSidOptions(optionText);
  std::vector<CPartitionBase*> partitions;
  CHardDisk* disk = partition->GetDisk();
  if (partition->IsExtended()) {
    // An extended partition stands for the logical partitions inside it.
    if (!disk) return zerr::kBadParameter;
    for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p))
      if (p != partition && p->GetFirstSector() > partition->GetFirstSector() &&
          p->GetFirstSector() <= partition->GetLastSector())
        partitions.push_back(p);
  } else {
    if (!IsReadableVolume(partition)) return zerr::kBadParameter;
    partitions.push_back(partition);
  }
  return ChangeSidOn(partitions, options, nullptr);
}

EngineError ChangeSidOfDisk(CHardDisk* disk, const std::string& optionText) {
  if (!disk) return zerr::kBadParameter;
  std::vector<CPartitionBase*> partitions;
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p))
    partitions.push_back(p);
  return ChangeSidOn(partitions, ParseSidOptions(optionText), disk);
}
