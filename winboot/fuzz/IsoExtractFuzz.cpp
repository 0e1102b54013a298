// Extraction out of ISO 9660 images from hostile bytes. The input is a
// sparse image (bio/fuzz/SparseImage.h) of at most 8 MiB, seeded with tiny
// images that xorriso made (medbrin/fuzz/make_iso_corpus.sh); it lies as a file in a
// volume held in memory, from which it is read whole. A named file is read
// into memory; the whole image and one folder of it are extracted into the
// memory volume below a destination folder, and, when that stays small,
// into the host's files too. Every path written lies below the destination
// and is made of names a path can hold; a refusal of the image writes
// nothing; what the host receives is exactly what the volume received.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bio/fuzz/SparseImage.h"
#include "winboot/IsoExtract.h"
#include "winboot/WinVolume.h"

namespace {

constexpr std::uint64_t kMostSectors = 16384;
// What the memory volume takes before it refuses, so an image whose files
// all share one large extent cannot make the run write without end.
constexpr std::size_t kVolumeBudget = 8u << 20, kHostBudget = 1u << 20;
constexpr std::size_t kMostHostFiles = 64;
constexpr char kImagePath[] = "/image.iso";

void Check(bool ok) {
  if (!ok) std::abort();
}

// Files and folders in memory; paths from the root, matched exactly.
class CMemoryVolume : public IWinVolume {
 public:
  explicit CMemoryVolume(std::vector<std::uint8_t> image) { m_files[kImagePath] = std::move(image); }

  bool Find(const std::string& path, VolumeFileInfo* info) override {
    if (auto it = m_files.find(path); it != m_files.end()) {
      if (info) *info = {it->second.size(), false, path};
      return true;
    }
    if (!m_folders.count(path)) return false;
    if (info) *info = {0, true, path};
    return true;
  }
  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    return zerr::kSuccess;
  }
  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    auto it = m_files.find(path);
    if (it == m_files.end() || it->second.size() > limit) return zerr::kReadFile;
    *data = it->second;
    return zerr::kSuccess;
  }
  EngineError WriteNewFile(const std::string& path, const void* data, std::size_t size) override {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || m_folders.count(path) || !m_folders.count(slash ? path.substr(0, slash) : "/"))
      return zerr::kCantOpenFile;
    if (size > kVolumeBudget - std::min(m_written, kVolumeBudget)) return zerr::kWriteFile;
    m_written += size;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_files[path].assign(bytes, bytes + size);
    m_writes.push_back(path);
    return zerr::kSuccess;
  }
  EngineError MakeFolders(const std::string& path) override {
    std::string at;
    for (const std::string& name : SplitVolumePath(path)) {
      at += "/" + name;
      if (m_files.count(at)) return zerr::kCantOpenFile;
      if (m_folders.insert(at).second) m_writes.push_back(at + "/");
    }
    return zerr::kSuccess;
  }

  std::map<std::string, std::vector<std::uint8_t>> m_files;
  std::set<std::string> m_folders{"/"};
  std::vector<std::string> m_writes;
  std::size_t m_written = 0;
};

// Every path written lies below the destination folder, name by name.
void CheckBelow(const CMemoryVolume& volume, std::size_t from, const std::string& destination) {
  for (std::size_t i = from; i < volume.m_writes.size(); ++i) {
    const std::string& path = volume.m_writes[i];
    Check(path.rfind(destination + "/", 0) == 0);
    for (const std::string& name : SplitVolumePath(path)) {
      Check(name != "." && name != ".." && name.find('\\') == std::string::npos && name.size() <= 255);
      for (const unsigned char c : name) Check(c >= 0x20 && c != 0x7F);
    }
  }
}

// Extracts everything below wanted into the volume; what is written must
// stay below the destination, and a refusal of the image writes nothing.
EngineError IntoVolume(const IsoImage& image, CMemoryVolume* volume, const std::string& destination,
                       const std::string& wanted) {
  const std::size_t from = volume->m_writes.size();
  const EngineError result = IsoExtractFrom(image, volume, destination + "/x", wanted);
  if (result == zerr::kReadFile) Check(volume->m_writes.size() == from);
  CheckBelow(*volume, from, destination);
  return result;
}

// The host's tree below a folder: files with their bytes, folders as "/".
void HostTree(const std::filesystem::path& base, std::map<std::string, std::vector<std::uint8_t>>* files) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    Check(!it->is_symlink());
    const std::string rel = "/" + std::filesystem::relative(it->path(), base).string();
    if (it->is_directory()) {
      (*files)[rel + "/"];
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      (*files)[rel].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
}

std::string g_host;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/iso-extract-fuzz-XXXXXX";
  Check(::mkdtemp(folder) != nullptr);
  g_host = folder;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_host, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  CMemoryVolume volume(sparse::Expand(data, size, std::min<std::uint64_t>(sparse::Sectors(data, size), kMostSectors)));
  const IsoImage image(&volume, kImagePath);
  if (!image.IsOpen()) return 0;

  std::string file;
  if (IsoReadFile(image, "/README.TXT", 1u << 20, &file) == zerr::kSuccess) Check(file.size() <= image.Size());
  if (IsoReadFile(image, "KVT\\BOOT.COM;1", 1u << 20, &file) == zerr::kSuccess) Check(file.size() <= image.Size());

  const EngineError all = IntoVolume(image, &volume, "/all", "/*");
  (void)IntoVolume(image, &volume, "/kvt", "/KVT/*");
  const std::size_t from = volume.m_writes.size();
  if (IsoExtractFrom(image, &volume, "/one/README.TXT", "/readme.txt") == zerr::kSuccess)
    Check(volume.m_writes.back() == "/one/README.TXT");
  CheckBelow(volume, from, "/one");

  // The same extraction into the host's files, when it is small.
  std::size_t files = 0, bytes = 0;
  for (const auto& [path, content] : volume.m_files)
    if (path.rfind("/all/", 0) == 0) ++files, bytes += content.size();
  if (all != zerr::kSuccess || files > kMostHostFiles || bytes > kHostBudget) return 0;
  const std::filesystem::path host = std::filesystem::path(g_host) / "out";
  std::error_code ec;
  std::filesystem::remove_all(host, ec);
  Check(IsoExtractFrom(image, nullptr, (host / "x").string(), "/*") == zerr::kSuccess);
  std::map<std::string, std::vector<std::uint8_t>> got, want;
  HostTree(host, &got);
  for (const auto& [path, content] : volume.m_files)
    if (path.rfind("/all/", 0) == 0) want[path.substr(4)] = content;
  for (const std::string& folder : volume.m_folders)
    if (folder.rfind("/all/", 0) == 0) want[folder.substr(4) + "/"];
  Check(got == want);
  std::filesystem::remove_all(host, ec);
  return 0;
}
