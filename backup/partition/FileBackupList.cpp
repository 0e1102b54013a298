/*
 * Reads the list of an earlier file backup and translates entries between the two forms they take:
 * lasting volume names in a list, engine handles within one run. EntryForTheList and
 * EntryForThisRun are the two directions, and both rely on VolumeName, so a name is built the same
 * way whether it is written or looked up. Roots are compared as claims: ReadBaseList refuses a
 * list whose roots contradict each other, while UniqueRoots renumbers a later root until it agrees
 * with the earlier ones. Nothing is remembered between calls; results go to the caller.
 */
#include "backup/partition/FileBackupList.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "backup/partition/FileBackup.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"

namespace backup {

namespace {

// sizeof counts the terminating NUL, which is no part of the prefix.
constexpr std::size_t kSchemeLength = sizeof kPartitionScheme - 1;
// A list holds no more entries than a request may.
constexpr std::size_t kMaxListEntries = 4096;

// Two lower-case digits per byte, high half first, in stored order. Names are compared as text, so
// another case or order would no longer match the lists already written.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

bool AllZero(const std::uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// The name a list gives a partition's volume (FileBackup.h): its disk's
// GUID or signature and its first sector, else its own serial.
EngineError VolumeName(CPartitionBase* p, std::string* out) {
  CHardDisk* disk = p->Disk();
  if (disk && IsDiskObject(disk)) {
    const std::string start = std::to_string(p->GetFirstSector());
    if (disk->IsGpt()) {
      const std::uint8_t* guid = disk->GetDiskGuid();
      // An all-zero GUID tells no disk from another, so its volumes fall through to the serial, as
      // do those of a disk whose signature is 0.
      if (guid && !AllZero(guid, 16)) {
        *out = "gpt-" + Hex(guid, 16) + "-" + start;
        return 0;
      }
    } else if (const std::uint32_t signature = ReadDiskSignature(disk)) {
      // High byte first, so the text reads as the number does: signature 0x1a2b3c4d and first
      // sector 2048 give mbr-1a2b3c4d-2048.
      const std::uint8_t bytes[4] = {std::uint8_t(signature >> 24), std::uint8_t(signature >> 16),
                                     std::uint8_t(signature >> 8), std::uint8_t(signature)};
      *out = "mbr-" + Hex(bytes, 4) + "-" + start;
      return 0;
    }
  }
  std::uint8_t serial[8] = {};
  if (p->GetVolumeSerial64(serial) == 0 && !AllZero(serial, sizeof serial)) {
    *out = "serial-" + Hex(serial, sizeof serial);
    return 0;
  }
  return kFbVolumeNameless;
}

// The volume of the computer a list's name names; null when none does, or
// more than one (copies of one disk carry one signature).
CPartitionBase* NamedVolume(CPc* pc, const std::string& name) {
  if (!pc || name.empty()) return nullptr;
  CPartitionBase* found = nullptr;
  // One guard counts disks and partitions together, which ends the walk even if a chain loops.
  int matches = 0, guard = 0;
  for (CVObject* d = pc->GetFirstChild(); d && ++guard < 4096; d = pc->GetNextChild(d)) {
    if (!IsDiskObject(d)) continue;
    auto* disk = static_cast<CHardDisk*>(d);
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p && ++guard < 4096;
         p = disk->GetNextPartition(p, true, true)) {
      std::string own;
      if (p->IsFreeSpace() || p->IsExtended() || VolumeName(p, &own) != 0 || own != name) continue;
      found = p;
      // The walk goes on after a match, because a second one must turn the answer into null.
      ++matches;
    }
  }
  return matches == 1 ? found : nullptr;
}

// ---- roots ---------------------------------------------------------------------------------

// An entry's root with what it stands for: the volume it names (empty for
// this computer's) and the path there, so that two roots can be compared
// for what they would store at one path.
struct Claim {
  std::string root, source, path;
};

// Splits a list entry at the first slash after the scheme; an entry without the scheme is kept
// whole as the path, with an empty source. Trailing slashes are dropped so that /docs and /docs/
// compare equal, but a lone / stays.
Claim ClaimOf(const std::string& listEntry, const std::string& root) {
  Claim c{root, std::string(), listEntry};
  if (listEntry.rfind(kPartitionScheme, 0) == 0) {
    const std::size_t slash = listEntry.find('/', kSchemeLength);
    c.source = listEntry.substr(kSchemeLength, slash == std::string::npos ? std::string::npos : slash - kSchemeLength);
    c.path = slash == std::string::npos ? "/" : listEntry.substr(slash);
  }
  while (c.path.size() > 1 && c.path.back() == '/') c.path.pop_back();
  return c;
}

// Whether `inner` is `outer` or lies in it, folder by folder.
bool Within(const std::string& inner, const std::string& outer) {
  // The slash test keeps docs2 from counting as a folder inside docs.
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

// Two roots agree when they share no stored path, or when every path they
// share stands for one file of one volume.
bool Agree(const Claim& a, const Claim& b) {
  const bool aInB = Within(a.root, b.root), bInA = Within(b.root, a.root);
  if (!aInB && !bInA) return true;
  if (a.source != b.source) return false;
  const Claim& outer = aInB ? b : a;
  const Claim& inner = aInB ? a : b;
  // What the inner root adds must be what its path adds too. Roots vol and vol/docs with paths /
  // and /docs agree, the tail being /docs. Two roots docs with paths /a/docs and /b/docs have an
  // empty tail and different paths, so they clash.
  const std::string tail = inner.root.substr(outer.root.size());
  return inner.path == (outer.path == "/" ? (tail.empty() ? "/" : tail) : outer.path + tail);
}

}  // namespace

// Takes a relative path of ordinary names only, since a root becomes folders below the backup
// folder: a//b, ./a and a/../b are all refused.
bool SafeRoot(const std::string& root) {
  if (root.empty() || root.front() == '/' || root.back() == '/' || root.find('\0') != std::string::npos) return false;
  std::size_t at = 0;
  while (at <= root.size()) {
    const std::size_t end = std::min(root.find('/', at), root.size());
    const std::string part = root.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

namespace {

// Whether a list's roots may be taken as they are.
bool RootsHold(const std::vector<std::string>& entries, const std::vector<std::string>& roots) {
  // Roots and entries are paired by position, so the counts must match before any pair is
  // compared.
  if (roots.size() != entries.size()) return false;
  std::vector<Claim> claims;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!SafeRoot(roots[i])) return false;
    claims.push_back(ClaimOf(entries[i], roots[i]));
    for (std::size_t j = 0; j < i; ++j)
      if (!Agree(claims[i], claims[j])) return false;
  }
  return true;
}

}  // namespace

// ---- the list ------------------------------------------------------------------------------

EngineError ReadBaseList(std::istream& in, BaseList* out) {
  // Entries, roots and sizes are added to what out already holds, so it should come in empty;
  // after a refusal it may be partly filled.
  std::string line;
  // Every list this system writes opens with its comment.
  if (!std::getline(in, line) || line.rfind("# comment:", 0) != 0) return kFbListNotValid;
  while (std::getline(in, line)) {
    const auto header = [&line](const char* key, std::string* value) {
      const std::string k = std::string("# ") + key + ": ";
      if (line.rfind(k, 0) != 0) return false;
      *value = line.substr(k.size());
      return true;
    };
    std::string value;
    if (header("entry", &value)) {
      if (out->entries.size() == kMaxListEntries) return kFbListNotValid;
      out->entries.push_back(value);
    } else if (header("root", &value)) {
      // Each root follows its entry.
      if (out->roots.size() + 1 != out->entries.size()) return kFbListNotValid;
      // A last entry left without its root gets past this count and is caught by RootsHold.
      out->roots.push_back(value);
    } else if (header("include", &value)) {
      out->include = value;
    } else if (header("exclude", &value)) {
      out->exclude = value;
    } else if (!line.empty() && line[0] != '#') {
      // In a line of 1234, docs/a.txt and gzip, parted by tabs, the key is docs/a.txt and the size
      // 1234, as strtoull stops at the first tab. A path listed twice keeps the later size.
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::size_t end = line.find('\t', tab + 1);
      out->sizes[line.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1)] =
          std::strtoull(line.c_str(), nullptr, 10);
    }
  }
  // A list without any root is accepted and leaves roots empty; one with some must have them all.
  if (!out->roots.empty() && !RootsHold(out->entries, out->roots)) return kFbListNotValid;
  return 0;
}

EngineError ReadBaseList(const std::string& path, BaseList* out) {
  std::ifstream in(path);
  if (!in) return zerr::kCantOpenFile;
  ZRETURN_IF_ERROR(ReadBaseList(in, out));
  // If stat fails, made keeps its earlier value and the read still succeeds.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) out->made = st.st_mtime;
  return 0;
}

// ---- entries -------------------------------------------------------------------------------

bool SplitPartitionEntry(const std::string& entry, std::uint32_t* handle, std::string* path) {
  if (entry.rfind(kPartitionScheme, 0) != 0) return false;
  const std::size_t slash = entry.find('/', kSchemeLength);
  const std::string number =
      entry.substr(kSchemeLength, slash == std::string::npos ? std::string::npos : slash - kSchemeLength);
  // Ten digits at most keep stoull from throwing, since 9999999999 fits 64 bits; the next test
  // narrows that to 32. A lasting name holds letters and so is never taken for a handle.
  if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::stoull(number);
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  *handle = std::uint32_t(value);
  *path = slash == std::string::npos ? "/" : entry.substr(slash);
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  return true;
}

EngineError EntryForThisRun(CPc* pc, const std::string& entry, std::string* out) {
  if (!entry.empty() && entry.front() == '/') {
    *out = entry;
    return 0;
  }
  if (entry.rfind(kPartitionScheme, 0) != 0) return kFbListNotValid;
  const std::size_t slash = entry.find('/', kSchemeLength);
  const std::string name = entry.substr(kSchemeLength, slash == std::string::npos ? std::string::npos : slash - kSchemeLength);
  // An earlier version's list: the handle named a volume of the run that
  // wrote it, and may name another one, or none, now.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return kFbVolumeByHandle;
  // Null also stands for several matches, so two attached copies of one disk lead to the same
  // refusal as a missing volume.
  CPartitionBase* p = NamedVolume(pc, name);
  if (!p) return kFbVolumeMissing;
  *out = kPartitionScheme + std::to_string(p->GetHandle()) + (slash == std::string::npos ? "/" : entry.substr(slash));
  return 0;
}

// The handle must still resolve, so this has to run in the engine run that gave it out. A path of
// this computer passes through unchanged.
EngineError EntryForTheList(const std::string& entry, std::string* out) {
  std::uint32_t handle = 0;
  std::string path;
  if (!SplitPartitionEntry(entry, &handle, &path)) {
    *out = entry;
    return 0;
  }
  CPartitionBase* partition = ResolvePartition(handle);
  if (!partition) return zerr::kBadParameter;
  std::string name;
  ZRETURN_IF_ERROR(VolumeName(partition, &name));
  *out = kPartitionScheme + name + path;
  return 0;
}

// ---- roots ---------------------------------------------------------------------------------

std::string NaturalRoot(const std::string& listEntry) {
  const Claim c = ClaimOf(listEntry, std::string());
  // A volume's path begins with its own slash, so name and path join without another.
  if (!c.source.empty()) return c.path == "/" ? c.source : c.source + c.path;
  const std::size_t slash = c.path.find_last_of('/');
  const std::string name = slash == std::string::npos ? c.path : c.path.substr(slash + 1);
  // The path / has no last name and becomes root.
  return name.empty() || name == "." || name == ".." ? std::string("root") : name;
}

// Entries are settled in order and an earlier root is never changed for a later one. Entries taken
// from a base must therefore come first, at the same positions as their roots in wanted; a missing
// or refused root falls back to the natural one.
std::vector<std::string> UniqueRoots(const std::vector<std::string>& listEntries,
                                     const std::vector<std::string>& wanted) {
  std::vector<Claim> claims;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < listEntries.size(); ++i) {
    const std::string root = i < wanted.size() && SafeRoot(wanted[i]) ? wanted[i] : NaturalRoot(listEntries[i]);
    const std::size_t first = std::min(root.find('/'), root.size());
    Claim c = ClaimOf(listEntries[i], root);
    // Numbered from 2 on; one number more than there are entries is free.
    for (std::size_t n = 2; n <= listEntries.size() + 1; ++n) {
      // With /a/docs settled as docs, /b/docs clashes at n = 2, becomes docs~2, and passes at n =
      // 3. An earlier claim can block only one first folder, so the numbers suffice.
      if (std::all_of(claims.begin(), claims.end(), [&c](const Claim& o) { return Agree(c, o); })) break;
      // The number is put into the original root each time: docs/x becomes docs~2/x, then
      // docs~3/x.
      c.root = root.substr(0, first) + "~" + std::to_string(n) + root.substr(first);
    }
    claims.push_back(c);
    out.push_back(c.root);
  }
  return out;
}

}  // namespace backup
