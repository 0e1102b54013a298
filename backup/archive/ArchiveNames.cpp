/*
 * Derives the names that go with an archive. NextVolumeName rewrites a volume reference in place
 * and steps its counter, using Utf8Length to cut short names between whole characters. The other
 * functions only build strings: the map beside the archive, the map library's folder and file, and
 * a member's place next to its archive. Some return an empty string when no name can be formed,
 * which callers must test before use.
 */
#include "backup/archive/ArchiveNames.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/trannic/trannic.h"

namespace backup {

namespace {

// Length of the UTF-8 character at p (1-4), 0 when it is not one.
std::size_t Utf8Length(const unsigned char* p, std::size_t left) {
  // Reads p[0] before looking at left, so at least one byte must be there.
  const unsigned char c = p[0];
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

EngineError NextVolumeName(std::uint8_t* reference, char counter[kVolumeCounterSize], bool shortNames, bool increment) {
  char* name = imgRef_GetFileName(reference);
  if (!name) return zerr::kBadParameter;
  // Works on a copy: until all checks have passed, neither the counter nor the reference changes.
  char digits[kVolumeCounterSize];
  std::memcpy(digits, counter, kVolumeCounterSize);
  digits[kVolumeCounterSize - 1] = 0;
  if (increment) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, 16);
    // A fourth digit would overrun the counter: refused, never wrapped.
    if (value + 1 > 0xFFF) return trannic::kTooManyVolumes;
    // The counter is hexadecimal: "00f" becomes "010".
    std::snprintf(digits, sizeof digits, "%03lx", value + 1);
  }
  std::string path(name);
  std::string next;
  if (shortNames) {
    const std::size_t folder = path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
    std::size_t at = folder;
    // Counts characters, not bytes. "archive12.zip" stops after "archive1" and, with digits "001",
    // becomes "archive1.001".
    for (int walked = 0; walked < 8 && at < path.size() && path[at] != '.'; ++walked) {
      const std::size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(path.data() + at), path.size() - at);
      if (n == 0) break;
      at += n;
    }
    if (at + 1 < path.size() && path[at] == '.' && std::isalpha(static_cast<unsigned char>(path[at + 1])))
      next = path.substr(0, at + 2) + (digits + 1);  // name.z01
    else
      next = path.substr(0, at) + "." + digits;  // name.001
  } else {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder, so "/a.b/file" gets a new extension:
    // "/a.b/file.001".
    next = (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? path + "." : path.substr(0, dot + 1);
    next += digits;
  }
  // Rewrite the reference with the new name, keeping its head and label.
  const std::size_t head = std::size_t(name - reinterpret_cast<char*>(reference));
  const std::size_t length = head + next.size() + 1;
  // The length has to fit both the reference's room and its two-byte length field.
  if (length > trannic::kReferenceRoom || length > 0xFFFF) return zerr::kNoMemory;
  const std::size_t old = std::size_t(reference[0] | reference[1] << 8);
  // Clears the old name first, so no tail of a longer one stays behind the new one.
  std::memset(name, 0, old > head ? old - head : 0);
  std::memcpy(name, next.c_str(), next.size() + 1);
  // The length covers the final NUL and is stored low byte first: 300 is 0x2C, 0x01.
  reference[0] = std::uint8_t(length);
  reference[1] = std::uint8_t(length >> 8);
  std::memcpy(counter, digits, kVolumeCounterSize);
  return 0;
}

std::string MakeMapFileName(const std::string& archiveFileName) {
  const std::size_t dot = archiveFileName.find_last_of('.');
  const std::size_t slash = archiveFileName.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return archiveFileName.substr(0, dot) + ".kxw";
}

std::string GetMapLibraryFolder(const std::string& engineFolder) {
  std::string home = engineFolder;
  // Without this a trailing separator would be taken for the parent's: "/opt/eng/" has to give
  // "/opt/KxwLibr".
  if (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  std::size_t sep = home.find_last_of('\\');
  if (sep == std::string::npos) sep = home.find_last_of('/');
  if (sep == std::string::npos) return std::string();
  return home.substr(0, sep + 1) + "KxwLibr";
}

std::string AppendMapLibraryName(const std::string& path, std::uint32_t sessionLow, std::uint32_t sessionHigh) {
  char name[16];
  // Only the low 16 bits of sessionHigh survive: low 0x10 and high 0x10002 give 00020010.
  // Different sessions can therefore share a name.
  std::snprintf(name, sizeof name, "%08x.kxw", std::uint32_t(sessionLow + sessionHigh * 65536u));
  return path + "/" + name;
}

std::string BaseName(const char* path) {
  const std::string s = path ? path : "";
  const std::size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// The member's own folder is dropped: "/b/a.001" with "/x/y.002" gives "/b/y.002".
std::string BesideArchive(const char* archiveName, const char* memberName) {
  const std::string archive = archiveName ? archiveName : "";
  const std::size_t cut = archive.find_last_of('/');
  return (cut == std::string::npos ? std::string() : archive.substr(0, cut + 1)) + BaseName(memberName);
}

}  // namespace backup
