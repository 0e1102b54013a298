#include "winboot/IsoExtract.h"

#include "winboot/HostFiles.h"
#include "winboot/WinVolume.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr std::uint32_t kPieceSize = 16384;
// A volume's writer takes a whole file at once: larger ones are refused.
constexpr std::uint32_t kMaxVolumeFile = 512u << 20;
constexpr std::uint64_t kDescriptorOffset = 16 * iso::kBlock;
constexpr std::uint32_t kRecordHead = 33;  // fixed part of a directory record before its identifier

struct PlannedFile {
  std::vector<std::string> below;  // folders and name under the destination folder; empty: the destination itself
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  bool folder = false;
};

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The wanted path with "/" separators, from the root.
std::string NormalWanted(std::string wanted) {
  for (char& c : wanted)
    if (c == '\\') c = '/';
  if (wanted.empty() || wanted[0] != '/') wanted.insert(wanted.begin(), '/');
  return wanted;
}

bool IsFolderWanted(const std::string& wanted) { return !wanted.empty() && wanted.back() == '*'; }

// "/KVT/*" -> "/KVT/", "/*" -> "/".
std::string WantedFolder(const std::string& wanted) { return wanted.substr(0, wanted.rfind('/') + 1); }

// A name the image gives may become one path component and nothing else.
bool SafeComponent(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// The file name without its version (from the last ";") and a final ".".
std::string FileName(std::string identifier) {
  const std::size_t semicolon = identifier.rfind(';');
  if (semicolon != std::string::npos) identifier.resize(semicolon);
  if (!identifier.empty() && identifier.back() == '.') identifier.pop_back();
  return identifier;
}

// Walks the image's folders once, checking every record, and lists the
// files to copy. Nothing is written while it runs.
class IsoPlanner {
 public:
  IsoPlanner(const IsoImage& image, const std::string& wanted) : m_image(image), m_wanted(wanted) {}

  EngineError Walk(std::uint32_t extent, std::uint32_t length, const std::string& folder,
                   const std::vector<std::string>& below, int depth) {
    if (depth > iso::kMaxDepth) return zerr::kReadFile;
    // A folder reached twice is a loop (or a crafted alias): refused.
    if (!m_folders.insert(extent).second) return zerr::kReadFile;
    const std::uint64_t start = std::uint64_t{extent} * iso::kBlock;
    if (length == 0 || !m_image.Contains(start, length)) return zerr::kReadFile;
    std::uint8_t block[iso::kBlock];
    for (std::uint64_t at = 0; at < length; at += iso::kBlock) {
      if (!m_image.ReadAt(start + at, block, iso::kBlock)) return zerr::kReadFile;
      bool first = at == 0;
      for (std::uint32_t offset = 0; offset < iso::kBlock;) {
        const std::uint32_t size = block[offset];
        if (size == 0) break;  // the rest of the block is padding
        if (size < kRecordHead + 1 || offset + size > iso::kBlock) return zerr::kReadFile;
        const std::uint8_t* record = block + offset;
        const std::uint32_t nameLength = record[32];
        if (nameLength == 0 || kRecordHead + nameLength > size) return zerr::kReadFile;
        const std::string identifier(reinterpret_cast<const char*>(record + 33), nameLength);
        offset += size;
        // "." and ".." lead the folder's first block as 0x00 and 0x01.
        if (nameLength == 1 && (identifier[0] == '\0' || identifier[0] == '\1')) {
          if (!first) return zerr::kReadFile;
          continue;
        }
        first = false;
        std::uint32_t childExtent = 0, dataLength = 0;
        std::memcpy(&childExtent, record + 2, 4);
        std::memcpy(&dataLength, record + 10, 4);
        const std::uint8_t flags = record[25];
        // Extended attribute records come before a file's data.
        const std::uint64_t dataStart = (std::uint64_t{childExtent} + record[1]) * iso::kBlock;
        if (flags & 0x02) {
          if (!SafeComponent(identifier)) return zerr::kReadFile;
          const std::string childFolder = folder + identifier + "/";
          if (!IsoPathMatches(m_wanted, childFolder, "", true)) continue;
          std::vector<std::string> childBelow = below;
          const std::string wantedFolder = WantedFolder(m_wanted);
          if (IsFolderWanted(m_wanted) && childFolder.size() > wantedFolder.size() &&
              StartsWithNoCase(childFolder, wantedFolder)) {
            // Folders of the wanted tree are made even when empty.
            childBelow.push_back(identifier);
            PlannedFile made;
            made.below = childBelow;
            made.folder = true;
            m_files.push_back(std::move(made));
          }
          const EngineError error = Walk(childExtent, dataLength, childFolder, childBelow, depth + 1);
          if (error) return error;
          continue;
        }
        const std::string name = FileName(identifier);
        if (!SafeComponent(name)) return zerr::kReadFile;
        // Asked with its version ("BOOT.COM;1") the file is found too.
        if (!IsoPathMatches(m_wanted, folder, name, false) && !IsoPathMatches(m_wanted, folder, identifier, false))
          continue;
        // Multi-extent and interleaved files are not read here; copying one
        // extent of them would be a silently wrong file.
        if ((flags & 0x80) || record[26] != 0 || !m_image.Contains(dataStart, dataLength)) return zerr::kReadFile;
        PlannedFile file;
        if (IsFolderWanted(m_wanted)) {
          file.below = below;
          file.below.push_back(name);
        }
        file.offset = dataStart;
        file.size = dataLength;
        m_files.push_back(std::move(file));
        ++m_found;
        // One named file: the first match is the file.
        if (!IsFolderWanted(m_wanted)) return zerr::kSuccess;
      }
    }
    return zerr::kSuccess;
  }

  const std::vector<PlannedFile>& Files() const { return m_files; }
  std::size_t Found() const { return m_found; }

 private:
  const IsoImage& m_image;
  const std::string m_wanted;
  std::set<std::uint32_t> m_folders;
  std::vector<PlannedFile> m_files;
  std::size_t m_found = 0;
};

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

EngineError CopyData(const IsoImage& image, const PlannedFile& file, int fd) {
  std::vector<std::uint8_t> piece(kPieceSize);
  for (std::uint32_t done = 0; done < file.size;) {
    const std::uint32_t n = std::min(kPieceSize, file.size - done);
    if (!image.ReadAt(file.offset + done, piece.data(), n)) return zerr::kReadFile;
    for (std::uint32_t written = 0; written < n;) {
      const ssize_t w = ::write(fd, piece.data() + written, n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return zerr::kWriteFile;
      written += static_cast<std::uint32_t>(w);
    }
    done += n;
  }
  return zerr::kSuccess;
}

// Opens (creating) the folders below the base one by one and never through
// a link, so an image's names cannot lead out of the base. A planned folder
// is made and answers no descriptor.
EngineError OpenBelow(int base, const PlannedFile& file, int* fd) {
  const std::vector<std::string>& below = file.below;
  int dir = ::dup(base);
  if (dir < 0) return zerr::kWriteFile;
  for (std::size_t i = 0; i < below.size() - (file.folder ? 0 : 1); ++i) {
    if (::mkdirat(dir, below[i].c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(dir);
      return zerr::kWriteFile;
    }
    const int next = ::openat(dir, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return zerr::kWriteFile;
    dir = next;
  }
  if (file.folder) {
    ::close(dir);
    return zerr::kSuccess;
  }
  *fd = ::openat(dir, below.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dir);
  return *fd < 0 ? zerr::kWriteFile : zerr::kSuccess;
}

EngineError WriteFiles(const IsoImage& image, const std::vector<PlannedFile>& files,
                       const std::string& destination, bool folderWanted) {
  const std::string base = ParentOf(destination);
  if (!MakeHostFolders(base)) return zerr::kWriteFile;
  const int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return zerr::kWriteFile;
  EngineError result = zerr::kSuccess;
  for (const PlannedFile& file : files) {
    int fd = -1;
    if (folderWanted) {
      result = OpenBelow(baseFd, file, &fd);
      if (!result && file.folder) continue;
    } else {
      fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) result = zerr::kWriteFile;
    }
    if (result) break;
    result = CopyData(image, file, fd);
    if (!result && ::fsync(fd) != 0) result = zerr::kWriteFile;
    if (::close(fd) != 0 && !result) result = zerr::kWriteFile;
    if (result) break;
  }
  ::close(baseFd);
  return result;
}

// A field of the record holds a NUL-terminated text.
bool FieldText(const char* field, std::size_t size, std::string* text) {
  const void* end = std::memchr(field, 0, size);
  if (!end) return false;
  text->assign(field, static_cast<const char*>(end));
  return true;
}

}  // namespace

bool IsoPathMatches(const std::string& wantedPath, const std::string& folder, const std::string& name,
                    bool directory) {
  const std::string wanted = NormalWanted(wantedPath);
  if (IsFolderWanted(wanted)) {
    // Whole components only: "/KVT/*" wants /KVT/SUB/ but not /KVTX/.
    const std::string wantedFolder = WantedFolder(wanted);
    if (directory) return StartsWithNoCase(folder, wantedFolder) || StartsWithNoCase(wantedFolder, folder);
    return StartsWithNoCase(folder, wantedFolder) && name != "." && name != "..";
  }
  if (directory) return StartsWithNoCase(wanted, folder);
  // The whole name: /KVT/BOOT.COM is not /KVT/BOOT.COMX.
  return EqualsNoCase(wanted, folder + name);
}

namespace {

// Reads the image's descriptor and plans the whole walk; nothing is written.
EngineError PlanExtraction(const IsoImage& image, const std::string& wanted, std::vector<PlannedFile>* files) {
  if (!image.IsOpen()) return zerr::kCantOpenFile;
  std::uint8_t descriptor[iso::kBlock];
  if (!image.ReadAt(kDescriptorOffset, descriptor, sizeof descriptor)) return zerr::kReadFile;
  // A primary volume descriptor, or the file is no image.
  if (descriptor[0] != 1 || std::memcmp(descriptor + 1, "CD001", 5) != 0) return zerr::kReadFile;
  std::uint32_t rootExtent = 0, rootLength = 0;
  std::memcpy(&rootExtent, descriptor + 158, 4);
  std::memcpy(&rootLength, descriptor + 166, 4);
  IsoPlanner planner(image, wanted);
  if (const EngineError error = planner.Walk(rootExtent, rootLength, "/", {}, 0)) return error;
  if (planner.Found() == 0) return zerr::kReadFile;
  *files = planner.Files();
  return zerr::kSuccess;
}

// The planned files into a volume's folders; its writer takes whole files.
EngineError WriteVolumeFiles(const IsoImage& image, const std::vector<PlannedFile>& files, IWinVolume* volume,
                             const std::string& destination, bool folderWanted) {
  const std::string base = ParentOf(destination);
  if (volume->MakeFolders(base) != zerr::kSuccess) return zerr::kWriteFile;
  for (const PlannedFile& file : files) {
    std::string path = folderWanted ? (base == "/" ? "" : base) : destination;
    if (folderWanted)
      for (const std::string& name : file.below) path += "/" + name;
    if (file.folder) {
      if (volume->MakeFolders(path) != zerr::kSuccess) return zerr::kWriteFile;
      continue;
    }
    if (folderWanted && volume->MakeFolders(ParentOf(path)) != zerr::kSuccess) return zerr::kWriteFile;
    if (file.size > kMaxVolumeFile) return zerr::kWriteFile;
    std::vector<std::uint8_t> data(file.size);
    if (file.size && !image.ReadAt(file.offset, data.data(), file.size)) return zerr::kReadFile;
    if (volume->WriteNewFile(path, data.data(), data.size()) != zerr::kSuccess) return zerr::kWriteFile;
  }
  return zerr::kSuccess;
}

}  // namespace

IsoImage::IsoImage(const std::string& hostPath) : m_fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat st {};
  if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) m_size = static_cast<std::uint64_t>(st.st_size);
}

IsoImage::IsoImage(IWinVolume* volume, const std::string& path) {
  if (volume && volume->ReadAll(path, iso::kMaxImageInVolume, &m_bytes) == zerr::kSuccess) m_size = m_bytes.size();
}

IsoImage::~IsoImage() {
  if (m_fd >= 0) ::close(m_fd);
}

bool IsoImage::ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (!Contains(offset, length)) return false;
  if (m_fd < 0) {
    if (length) std::memcpy(buffer, m_bytes.data() + offset, length);
    return true;
  }
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(m_fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

EngineError IsoExtract(const std::string& imagePath, const std::string& destinationPath,
                       const std::string& wantedPath) {
  return IsoExtractFrom(IsoImage(imagePath), nullptr, destinationPath, wantedPath);
}

EngineError IsoExtractToVolume(const std::string& imagePath, IWinVolume* volume, const std::string& destinationPath,
                               const std::string& wantedPath) {
  if (!volume) return zerr::kBadParameter;
  return IsoExtractFrom(IsoImage(imagePath), volume, destinationPath, wantedPath);
}

EngineError IsoExtractFrom(const IsoImage& image, IWinVolume* volume, const std::string& destinationPath,
                           const std::string& wantedPath) {
  if (destinationPath.empty() || wantedPath.empty()) return zerr::kBadParameter;
  const std::string wanted = NormalWanted(wantedPath);
  if (!volume) {
    std::vector<PlannedFile> files;
    ZRETURN_IF_ERROR(PlanExtraction(image, wanted, &files));
    return WriteFiles(image, files, destinationPath, IsFolderWanted(wanted));
  }
  if (destinationPath[0] != '/') return zerr::kBadParameter;
  std::vector<PlannedFile> files;
  ZRETURN_IF_ERROR(PlanExtraction(image, wanted, &files));
  return WriteVolumeFiles(image, files, volume, destinationPath, IsFolderWanted(wanted));
}

EngineError IsoReadFile(const IsoImage& image, const std::string& wantedPath, std::uint32_t limit, std::string* data) {
  const std::string wanted = NormalWanted(wantedPath);
  if (IsFolderWanted(wanted)) return zerr::kBadParameter;
  std::vector<PlannedFile> files;
  ZRETURN_IF_ERROR(PlanExtraction(image, wanted, &files));
  const PlannedFile& file = files.front();
  if (file.size > limit) return zerr::kReadFile;
  data->assign(file.size, '\0');
  return file.size == 0 || image.ReadAt(file.offset, data->data(), file.size) ? zerr::kSuccess : zerr::kReadFile;
}

EngineError ExtractIsoStep(const void* record, std::uint32_t length, CPartitionBase* source,
                           CPartitionBase* destination, bool realMode) {
  if (!record) return zerr::kBadParameter;
  if (length < sizeof(ExtractIsoParams)) return zerr::kParamMemoryTooSmall;
  ExtractIsoParams params;
  std::memcpy(&params, record, sizeof params);
  std::string image, target, wanted;
  if (!FieldText(params.imagePath, sizeof params.imagePath, &image) ||
      !FieldText(params.destinationPath, sizeof params.destinationPath, &target) ||
      !FieldText(params.wantedPath, sizeof params.wantedPath, &wanted) || target.empty() || wanted.empty())
    return zerr::kBadParameter;
  if (destination && target[0] != '/') return zerr::kBadParameter;
  if (source && (image.empty() || image[0] != '/')) return zerr::kBadParameter;
  if (!realMode) return zerr::kSuccess;
  std::unique_ptr<IsoImage> opened = OpenIsoImage(source, image);
  if (!opened) return zerr::kReadFile;
  std::unique_ptr<IWinVolume> volume;
  if (destination && !(volume = OpenWritableWinVolume(destination))) return zerr::kCantOpenFile;
  return IsoExtractFrom(*opened, volume.get(), target, wanted);
}

std::unique_ptr<IsoImage> OpenIsoImage(CPartitionBase* source, const std::string& path) {
  if (!source) return std::make_unique<IsoImage>(path);
  std::unique_ptr<IWinVolume> volume = OpenWinVolume(source);
  if (!volume) return nullptr;
  return std::make_unique<IsoImage>(volume.get(), path);
}
