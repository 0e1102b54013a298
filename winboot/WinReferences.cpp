#include "winboot/WinReferences.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "reg/src/RegApi.h"
#include "winboot/RegStrings.h"

namespace {

constexpr char kDosDevices[] = "\\DosDevices";
constexpr char kVolumeClassGuid[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr std::uint32_t kMaxKeyName = 1024;

// A registry name as 8-bit text (UTF-16 names keep their low bytes, which
// is all the ASCII names compared here need).
std::string Narrow(const void* name, bool utf16, std::uint32_t length) {
  std::string out;
  const auto* b = static_cast<const std::uint8_t*>(name);
  for (std::uint32_t i = 0; i < length; ++i) out += static_cast<char>(utf16 ? b[2 * i] : b[i]);
  return out;
}

bool HasValue(CRegHive* hive, std::uint32_t key, const char* name) {
  const void* data = nullptr;
  std::uint32_t size = 0, type = 0;
  return RegHiveQueryValue(hive, key, name, false, RegNameLength(name), &data, &size, &type) == zerr::kSuccess;
}

EngineError SetIfMissing(CRegHive* hive, std::uint32_t key, const char* name, std::uint32_t type,
                         const std::vector<std::uint8_t>& data, bool* set) {
  if (set) *set = false;
  if (HasValue(hive, key, name)) return zerr::kSuccess;
  ZRETURN_IF_ERROR(RegHiveSetValue(hive, key, name, false, RegNameLength(name), type, data.data(),
                                   static_cast<std::uint32_t>(data.size())));
  if (set) *set = true;
  return zerr::kSuccess;
}

// The volume key folder of the current control set.
EngineError OpenVolumeFolder(CRegHive* hive, std::uint32_t* folder) {
  std::uint32_t select = 0, current = 1;
  if (RegHiveOpenKey(hive, 0, "Select", false, 6, &select) == zerr::kSuccess) {
    const void* data = nullptr;
    std::uint32_t size = 0, type = 0;
    if (RegHiveQueryValue(hive, select, "Current", false, 7, &data, &size, &type) == zerr::kSuccess && data) {
      std::uint8_t bytes[4] = {};
      std::memcpy(bytes, data, size < 4 ? size : 4);
      current = zbits::GetLE32(bytes);
    }
  }
  char path[64];
  std::snprintf(path, sizeof path, "ControlSet%03u\\Enum\\STORAGE\\Volume", current);
  return RegHiveOpenKey(hive, 0, path, false, RegNameLength(path), folder);
}

struct VolumePrefix {
  std::uint32_t a = 0xFFFFFFFF, b = 0xFFFFFFFF, c = 0xFFFFFFFF;
};

// The three numbers that begin the first volume key name of the format.
EngineError FindPrefix(CRegHive* hive, std::uint32_t folder, VolumePrefix* prefix) {
  for (std::uint32_t index = 0;; ++index) {
    const void* name = nullptr;
    bool utf16 = false;
    std::uint32_t length = 0, child = 0;
    if (RegHiveEnumKey(hive, folder, index, &name, &utf16, &length, &child) != zerr::kSuccess)
      return zerr::kBadParameter;
    const std::string text = Narrow(name, utf16, length < kMaxKeyName ? length : kMaxKeyName);
    unsigned int a = 0xFFFFFFFF, b = 0xFFFFFFFF, c = 0xFFFFFFFF, signature = 0;
    unsigned long long offset = 0, size = 0;
    if (std::sscanf(text.c_str(), "%x&%X&%x&Signature%XOffset%llXLength%llX", &a, &b, &c, &signature, &offset,
                    &size) >= 1) {
      *prefix = {a, b, c};
      return zerr::kSuccess;
    }
  }
}

std::string VolumeKeyName(const VolumePrefix& p, std::uint32_t signature, std::uint64_t offset,
                          std::uint64_t length) {
  char name[160];
  std::snprintf(name, sizeof name, "%x&%X&%x&Signature%XOffset%llXLength%llX", p.a, p.b, p.c, signature,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
  return name;
}

EngineError EnsureVolumeKey(CRegHive* hive, std::uint32_t folder, const std::string& name) {
  std::uint32_t key = 0;
  const auto length = static_cast<std::uint32_t>(name.size());
  if (RegHiveOpenKey(hive, folder, name.data(), false, length, &key) != zerr::kSuccess)
    ZRETURN_IF_ERROR(RegHiveCreateKey(hive, folder, name.data(), false, length, &key));
  ZRETURN_IF_ERROR(SetIfMissing(hive, key, "ConfigFlags", kRegDword, {0, 0, 0, 0}, nullptr));
  ZRETURN_IF_ERROR(SetIfMissing(hive, key, "Service", kRegSz, RegUtf16z("volsnap"), nullptr));
  ZRETURN_IF_ERROR(SetIfMissing(hive, key, "Class", kRegSz, RegUtf16z("Volume"), nullptr));
  return SetIfMissing(hive, key, "ClassGUID", kRegSz, RegUtf16z(kVolumeClassGuid), nullptr);
}

struct Value {
  std::string name;
  std::vector<std::uint8_t> data;
};

// The value at index, copied out of the hive; false at the end or on error.
bool ValueAt(CRegHive* hive, std::uint32_t key, std::uint32_t index, Value* v, EngineError* error) {
  const void* name = nullptr;
  const void* data = nullptr;
  bool utf16 = false;
  std::uint32_t length = 0, size = 0, type = 0;
  *error = RegHiveEnumValue(hive, key, index, &name, &utf16, &length, &data, &size, &type);
  if (*error != zerr::kSuccess) {
    if (*error == regerr::kNoMore) *error = zerr::kSuccess;
    return false;
  }
  v->name = Narrow(name, utf16, length);
  const auto* b = static_cast<const std::uint8_t*>(data);
  v->data.assign(b, b + (b ? size : 0));
  return true;
}

bool IsDriveLetter(const std::string& name) {
  return name.size() >= 11 && strncasecmp(name.c_str(), kDosDevices, 11) == 0;
}

std::vector<std::uint8_t> MbrForm(std::uint32_t signature, std::uint64_t offset) {
  std::vector<std::uint8_t> d(12);
  zbits::PutLE32(d.data(), signature);
  zbits::PutLE64(d.data() + 4, offset);
  return d;
}

EngineError SetBinary(CRegHive* hive, std::uint32_t key, const std::string& name, const std::vector<std::uint8_t>& d) {
  return RegHiveSetValue(hive, key, name.data(), false, static_cast<std::uint32_t>(name.size()), kRegBinary, d.data(),
                         static_cast<std::uint32_t>(d.size()));
}

bool Moved(const PartMoveRecord& m) { return m.oldSignature != m.newSignature || m.oldOffset != m.newOffset; }

// The drive-letter part; true when a value was rewritten. Moves apply all
// at once: a letter takes the first move whose old place it names and is
// rewritten once, so a partition moved into the place another one left
// keeps its own letter and does not pass it on.
EngineError FixLetters(CRegHive* hive, const std::vector<PartMoveRecord>* moves, const std::vector<PartIdRecord>* list,
                       bool* changed) {
  std::uint32_t mounted = 0;
  ZRETURN_IF_ERROR(RegHiveOpenKey(hive, 0, "MountedDevices", false, 14, &mounted));
  Value v;
  EngineError error = zerr::kSuccess;
  if (list) {
    for (std::uint32_t index = 0; ValueAt(hive, mounted, index, &v, &error);) {
      ++index;
      if (v.name.size() != 14 || !IsDriveLetter(v.name) || v.data.size() != 24 ||
          strncasecmp(reinterpret_cast<const char*>(v.data.data()), "DMIO:ID:", 8) != 0)
        continue;
      for (const PartIdRecord& r : *list) {
        if (std::memcmp(r.volumeGuid, v.data.data() + 8, 16) != 0) continue;
        ZRETURN_IF_ERROR(SetBinary(hive, mounted, v.name, MbrForm(r.signature, r.offset)));
        *changed = true;
        index = 0;
        break;
      }
    }
    return error;
  }
  auto namesOld = [&](const std::vector<std::uint8_t>& data) {
    for (const PartMoveRecord& m : *moves)
      if (Moved(m) && data == MbrForm(m.oldSignature, m.oldOffset)) return &m;
    return static_cast<const PartMoveRecord*>(nullptr);
  };
  auto namesNew = [&](const std::vector<std::uint8_t>& data) {
    for (const PartMoveRecord& m : *moves)
      if (Moved(m) && data == MbrForm(m.newSignature, m.newOffset)) return true;
    return false;
  };
  // A letter that already names a new place goes, unless it names a place
  // that is itself left (its partition moves on and takes it along).
  for (std::uint32_t index = 0; ValueAt(hive, mounted, index, &v, &error);) {
    if (IsDriveLetter(v.name) && namesNew(v.data) && !namesOld(v.data)) {
      const std::string name = v.name.substr(0, 14);
      ZRETURN_IF_ERROR(RegHiveDeleteValue(hive, mounted, name.data(), false, static_cast<std::uint32_t>(name.size())));
      index = 0;
      continue;
    }
    ++index;
  }
  ZRETURN_IF_ERROR(error);
  // Decided on the values as they are, then written.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rewrites;
  for (std::uint32_t index = 0; ValueAt(hive, mounted, index, &v, &error); ++index) {
    if (!IsDriveLetter(v.name)) continue;
    if (const PartMoveRecord* m = namesOld(v.data)) rewrites.push_back({v.name, MbrForm(m->newSignature, m->newOffset)});
  }
  ZRETURN_IF_ERROR(error);
  for (const auto& [name, data] : rewrites) {
    ZRETURN_IF_ERROR(SetBinary(hive, mounted, name, data));
    *changed = true;
  }
  return zerr::kSuccess;
}

EngineError FixVolumeKeys(CRegHive* hive, const std::vector<PartMoveRecord>* moves, const std::vector<PartIdRecord>* list) {
  std::uint32_t folder = 0;
  ZRETURN_IF_ERROR(OpenVolumeFolder(hive, &folder));
  VolumePrefix prefix;
  ZRETURN_IF_ERROR(FindPrefix(hive, folder, &prefix));
  if (list) {
    for (const PartIdRecord& r : *list)
      ZRETURN_IF_ERROR(EnsureVolumeKey(hive, folder, VolumeKeyName(prefix, r.signature, r.offset, r.length)));
    return zerr::kSuccess;
  }
  for (const PartMoveRecord& move : *moves) {
    const std::string old = VolumeKeyName(prefix, move.oldSignature, move.oldOffset, move.oldLength);
    std::uint32_t key = 0;
    if (RegHiveOpenKey(hive, folder, old.data(), false, static_cast<std::uint32_t>(old.size()), &key) != zerr::kSuccess)
      continue;
    ZRETURN_IF_ERROR(
        EnsureVolumeKey(hive, folder, VolumeKeyName(prefix, move.newSignature, move.newOffset, move.newLength)));
  }
  return zerr::kSuccess;
}

// Writes the hive back when it changed; the write's own result decides.
bool Close(CRegHive* hive, bool changed) {
  bool written = false;
  if (changed) written = RegHiveFlush(hive) == zerr::kSuccess;
  if (!written) RegHiveSetModified(hive, false);
  (void)RegHiveClose(hive);
  return written;
}

}  // namespace

bool FixMountedDevicesInHive(IRegHiveFile* file, const PartMoveRecord* move, const std::vector<PartIdRecord>* list) {
  if (!file || (!move && !list)) return false;
  if (list) return FixMountedDevicesInHive(file, std::vector<PartMoveRecord>{}, list);
  return FixMountedDevicesInHive(file, std::vector<PartMoveRecord>{*move}, nullptr);
}

bool FixMountedDevicesInHive(IRegHiveFile* file, const std::vector<PartMoveRecord>& moves,
                             const std::vector<PartIdRecord>* list) {
  if (!file) return false;
  std::vector<PartMoveRecord> wanted;
  if (!list) {
    // Only MBR identities, and only those that changed (a length alone
    // counts for the volume keys).
    for (const PartMoveRecord& m : moves)
      if (m.gpt == 0 && (Moved(m) || m.oldLength != m.newLength)) wanted.push_back(m);
    if (wanted.empty()) return false;
  }
  CRegHive* hive = nullptr;
  if (RegHiveOpen(file, &hive) != zerr::kSuccess) return false;
  bool letters = false;
  EngineError error = zerr::kSuccess;
  bool anyMoved = list != nullptr;
  for (const PartMoveRecord& m : wanted) anyMoved = anyMoved || Moved(m);
  if (anyMoved) error = FixLetters(hive, list ? nullptr : &wanted, list, &letters);
  // Errors end the work on the hive; what was changed before them stays.
  if (error == zerr::kSuccess) (void)FixVolumeKeys(hive, list ? nullptr : &wanted, list);
  const bool written = Close(hive, hive->IsModified());
  return letters && written;
}

bool RepairVolumeClassKeysInHive(IRegHiveFile* file) {
  CRegHive* hive = nullptr;
  if (!file || RegHiveOpen(file, &hive) != zerr::kSuccess) return false;
  std::uint32_t folder = 0;
  bool changed = false, touched = false;  // touched: "Class" alone counts as no change
  if (OpenVolumeFolder(hive, &folder) == zerr::kSuccess) {
    for (std::uint32_t index = 0;; ++index) {
      const void* name = nullptr;
      bool utf16 = false;
      std::uint32_t length = 0, key = 0;
      if (RegHiveEnumKey(hive, folder, index, &name, &utf16, &length, &key) != zerr::kSuccess) break;
      bool set = false;
      if (SetIfMissing(hive, key, "Class", kRegSz, RegUtf16z("Volume"), &set) != zerr::kSuccess) break;
      touched |= set;
      if (SetIfMissing(hive, key, "ClassGUID", kRegSz, RegUtf16z(kVolumeClassGuid), &set) != zerr::kSuccess) break;
      changed |= set;
      touched |= set;
    }
  }
  return Close(hive, touched || hive->IsModified()) && changed;
}
