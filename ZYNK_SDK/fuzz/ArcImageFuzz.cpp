// Archive images as volumes, over host objects that hand hostile items: the
// names, flags, sizes, ids and chunked data streams of a stand-in archive
// (ZYNK_SDK/tests/arcimage/ArcStandIn.h) come from the input. The volume is
// mounted and walked; every file is read whole and then again in pieces
// from other places, which must give the same bytes and never more than the
// file's size; the names shown are names a path can hold; at the end every
// host object the driver took is given back.
//
// Input: items until it ends, each a parent byte (which folder made so far
// holds it, the root first), the host's flags byte (0x10 a folder), a name
// length byte and the name, a u32 size, a u16 stream length and the stream
// (chunks of a u16 packed and a u16 plain length, then zlib data).
// make_arcimage_corpus.py writes seeds of that form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "ZYNK_SDK/tests/arcimage/ArcStandIn.h"

namespace {

constexpr std::size_t kMostFolders = 64, kMostItems = 256;
constexpr std::uint32_t kMostRead = 1u << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Build(arcstandin::CArchive* archive, const std::uint8_t* data, std::size_t size) {
  std::vector<arcstandin::Node*> folders{archive->Root()};
  std::size_t items = 0;
  for (std::size_t at = 0; at + 3 <= size && items < kMostItems; ++items) {
    arcstandin::Node* parent = folders[data[at] % folders.size()];
    const std::uint8_t flags = data[at + 1];
    const std::size_t nameLength = std::min<std::size_t>(data[at + 2], size - at - 3);
    auto node = std::make_unique<arcstandin::Node>();
    node->name.assign(reinterpret_cast<const char*>(data + at + 3), nameLength);
    at += 3 + nameLength;
    node->flags = flags;
    node->parent = parent;
    node->id = items + 1;
    if (at + 6 <= size) {
      node->size = zbits::GetLE32(data + at);
      const std::size_t stream = std::min<std::size_t>(zbits::GetLE16(data + at + 4), size - at - 6);
      node->chunks.assign(reinterpret_cast<const char*>(data + at + 6), stream);
      at += 6 + stream;
    } else {
      at = size;
    }
    if (node->Folder() && folders.size() < kMostFolders) folders.push_back(node.get());
    parent->children.push_back(std::move(node));
  }
}

// Reads the file whole, then pieces of it again from other places.
void ReadFile(ZYNK::CZYNK* z, const std::u16string& path) {
  ZYNK::t_FileInfo info{};
  if (z->GetFSObjInfo(ZYNK::STR_UTF16, path.c_str(), info) != 0) return;
  const std::uint64_t size = info.size;
  void* h = nullptr;
  if (z->Open(h, ZYNK::STR_UTF16, path.c_str(), 0) != 0) return;
  static std::vector<std::uint8_t> whole(kMostRead), piece(kMostRead);
  std::uint32_t done = 0;
  const std::uint32_t rc = z->Read(done, whole.data(), kMostRead, h);
  Check(done <= size && done <= kMostRead);
  if (rc == 0) {
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{done} / 2, std::uint64_t{done} / 3 * 2,
                                   std::uint64_t{1}, size}) {
      if (z->Seek(h, at, ZYNK::SEEK_ORIG_START) != 0) continue;
      std::uint32_t again = 0;
      if (z->Read(again, piece.data(), 70000, h) != 0) continue;
      Check(again <= (at < size ? size - at : 0));
      if (at < done) Check(std::memcmp(piece.data(), whole.data() + at, std::min<std::uint64_t>(again, done - at)) == 0);
    }
  }
  (void)z->Close(h);
}

void Walk(ZYNK::CZYNK* z, const std::u16string& folder, int depth, int* budget) {
  if (depth > 8) return;
  const std::u16string mask = folder + u"/*";
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::vector<std::pair<std::u16string, bool>> found;
  for (std::uint32_t rc = z->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search); rc == 0 && (*budget)-- > 0;
       rc = z->FindNext(search, info)) {
    std::u16string name;
    for (std::uint32_t i = 0; i < info.nameLength && i < 256; ++i)
      name += info.strType == ZYNK::STR_UTF16 ? char16_t(zbits::GetLE16(info.name + 2 * i)) : char16_t(info.name[i]);
    // The volume shows only names a path can hold.
    Check(!name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string::npos);
    if (found.size() < 16) found.emplace_back(folder + u"/" + name, (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) != 0);
  }
  if (search != nullptr) z->FindClose(search);
  for (const auto& [path, isFolder] : found) {
    if (isFolder)
      Walk(z, path, depth + 1, budget);
    else
      ReadFile(z, path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  {
    arcstandin::CArchive archive;
    const int live = arcstandin::g_live;
    Build(&archive, data, size);
    const std::string sectors = archive.Image();
    CMemoryDevice device(reinterpret_cast<const std::uint8_t*>(sectors.data()), sectors.size());
    if (ZYNK::CZYNK* z = fuzzkit::Mount(&device, ZYNK::ZYNK_FS_ARCHIVE)) {
      int budget = 2000;
      Walk(z, u"", 0, &budget);
      delete z;
    }
    Check(arcstandin::g_live == live);
  }
  return 0;
}
