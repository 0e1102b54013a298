// Brenmo's meta-files ("BRENMO20") from hostile bytes, copied back as brenmo
// copies a saved tree onto a volume: a folder's meta-file beside the folder
// and a file's meta-file twice inside it (two names of one file). The input
// is a u16 length, the folder's meta-file of that length, then the file's;
// the seeds are meta-files brenmo saved from an NTFS volume that mkntfs
// made and ntfs-3g filled. The volume is a stand-in that checks what the
// copy engine hands it: object records no longer than they say, stream
// lists that hold together, and for each stream no byte beyond its size;
// a copy that answers success wrote every stream it had to whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "tools/ntfs/XCopy.h"

namespace {

using namespace ntools;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One object made on the stand-in volume.
struct Made {
  std::vector<std::uint8_t> info, streams;
  std::map<std::uint32_t, std::uint64_t> written;  // stream entry offset in the list -> bytes
  std::uint32_t current = 0, next = 0;              // the entry being copied, the one after it
};

std::uint64_t Amount(const StreamEntry& e) {
  return (e.copyFlags & kStreamWholeUnits) ? (e.size + 511) & ~std::uint64_t{511} : e.size;
}

class CStandInVolume final : public XCopy {
 public:
  bool IsDirectory(const char*) override { return false; }
  bool IsSkipped(const char*, std::uint32_t, const CopyOptions&) override { return false; }
  std::uint32_t ListDirectory(void*, NameNode** names) override {
    *names = nullptr;
    return 0;
  }
  std::uint32_t CreateDirectory(const char* path, void** handle, const CopyOptions&) override {
    return Make(path, handle);
  }
  std::uint32_t OpenDirectory(const char*, void**, const CopyOptions&, FileTimes*, bool*, bool*) override {
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }
  std::uint32_t CreateFile(const char* path, void** handle) override { return Make(path, handle); }
  std::uint32_t OpenExistFile(const char*, void**, FileTimes*) override { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t Close(void*, const FileTimes*) override { return 0; }
  std::uint32_t ReadObjectInfo(void*, std::uint8_t**) override { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t WriteObjectInfo(void* handle, const std::uint8_t* info) override {
    const std::uint32_t length = zbits::GetLE32(info + kObjectInfoLengthAt);
    Check(length <= 0x1000000);
    static_cast<Made*>(handle)->info.assign(info, info + std::max(length, kObjectInfoLeast));
    return 0;
  }
  std::uint32_t GetStreams(void*, std::uint8_t**, std::uint32_t*) override { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) override {
    Check(CheckStreamList(list, size));
    static_cast<Made*>(handle)->streams.assign(list, list + size);
    return 0;
  }
  std::uint32_t ReadStream(void*, const StreamEntry&, std::uint64_t*, std::uint32_t, void*, std::uint32_t*) override {
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }
  std::uint32_t WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                            const void*, std::uint32_t* done) override {
    auto* made = static_cast<Made*>(handle);
    // The entry is the one of the list last made.
    Check(Same(*made, made->current, entry));
    std::uint64_t& written = made->written[made->current];
    Check(*offset == written && size <= Amount(entry) - written);
    written += size;
    *done = size;
    return 0;
  }
  // Streams are made in the list's order, each one once.
  std::uint32_t CreateStream(void* handle, const StreamEntry& entry) override {
    auto* made = static_cast<Made*>(handle);
    StreamEntry e{};
    const auto size = static_cast<std::uint32_t>(made->streams.size());
    for (std::uint32_t at = made->next; StreamAt(made->streams.data(), size, at, &e); at += e.next) {
      if (Same(*made, at, entry)) {
        made->current = at;
        made->next = e.next ? at + e.next : size;
        return 0;
      }
      if (e.next == 0) break;
    }
    std::abort();
  }
  std::uint32_t SetStreamSize(void*, const StreamEntry&) override { return 0; }
  bool IsMetaFile(void*) override { return false; }
  std::uint32_t CreateHardLink(const char*, std::uint32_t, const char* path, std::uint32_t) override {
    Check(std::strncmp(path, "/out/", 5) == 0);
    return 0;
  }

  // Every stream the lists name for copying got all its bytes.
  void CheckWhole() const {
    for (const auto& [path, made] : m_made) {
      StreamEntry e{};
      const auto size = static_cast<std::uint32_t>(made.streams.size());
      for (std::uint32_t at = 0; StreamAt(made.streams.data(), size, at, &e); at += e.next) {
        if (e.type != 0x20 && (e.copyFlags & kStreamCopy)) {
          auto it = made.written.find(at);
          Check(Amount(e) == 0 || (it != made.written.end() && it->second == Amount(e)));
        }
        if (e.next == 0) break;
      }
    }
  }

 private:
  std::uint32_t Make(const char* path, void** handle) {
    Check(std::strcmp(path, "/out") == 0 || std::strncmp(path, "/out/", 5) == 0);
    Made& made = m_made[path];
    made = Made{};
    *handle = &made;
    return 0;
  }
  static bool Same(const Made& made, std::uint32_t at, const StreamEntry& entry) {
    StreamEntry e{};
    return StreamAt(made.streams.data(), static_cast<std::uint32_t>(made.streams.size()), at, &e) &&
           e.type == entry.type && e.nameBytes == entry.nameBytes && e.size == entry.size &&
           e.copyFlags == entry.copyFlags && std::memcmp(e.name, entry.name, e.nameBytes) == 0;
  }

  std::map<std::string, Made> m_made;
};

std::string g_root;

void Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/meta-file-fuzz-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr);
  g_root = pattern;
  std::filesystem::create_directories(g_root + "/d");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const std::size_t folder = std::min<std::size_t>(zbits::GetLE16(data), size - 2);
  Put(g_root + "/d.nfo", data + 2, folder);
  Put(g_root + "/d/f", data + 2 + folder, size - 2 - folder);
  Put(g_root + "/d/g", data + 2 + folder, size - 2 - folder);
  CStandInVolume volume;
  XCopyFile source;
  CopyOptions options;
  options.portion = 4096;
  options.flags = kCopyRecursive;
  const std::string from = g_root + "/d";
  if (source.Copy(from.c_str(), &volume, "/out", options, nullptr) == 0) volume.CheckWhole();
  return 0;
}
