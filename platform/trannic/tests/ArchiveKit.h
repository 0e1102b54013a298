#pragma once
// Writing and reading test archives through the library with a volume
// callback that names following volumes <name>.001, .002 ... and records
// which volumes it was asked for.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/trannic/trannic.h"

namespace trannic_test {

struct Block {
  std::uint32_t first = 0;
  std::uint32_t sectors = 0;
  std::vector<std::uint8_t> data;
};

// Random blocks, half of each compressible, placed one after another with gaps.
inline std::vector<Block> RandomBlocks(std::uint32_t seed, int count, std::uint32_t maxSectors) {
  std::mt19937 rng(seed);
  std::vector<Block> out;
  std::uint32_t next = 0;
  for (int i = 0; i < count; ++i) {
    Block b;
    b.first = next + rng() % 8;
    b.sectors = 1 + rng() % maxSectors;
    next = b.first + b.sectors;
    b.data.resize(std::size_t(b.sectors) * 512);
    for (std::size_t j = 0; j < b.data.size(); ++j) b.data[j] = (j / 256) % 2 ? std::uint8_t(rng()) : std::uint8_t(j / 512 + i);
    out.push_back(std::move(b));
  }
  return out;
}

// An IMGHDR of the given length with a block size and a comment.
inline std::vector<std::uint8_t> MakeHeader(std::uint32_t blockSectors, const char* comment = "test archive",
                                            std::uint32_t length = 3000) {
  std::vector<std::uint8_t> h(length, 0);
  std::memcpy(&h[trannic::kHdrLength], &length, 4);
  std::memcpy(&h[trannic::kHdrBlockSize], &blockSectors, 4);
  std::strncpy(reinterpret_cast<char*>(&h[trannic::kHdrComment]), comment, 63);
  return h;
}

struct Volumes {
  std::uint32_t counter = 0;          // as the engine's volume counter
  std::vector<std::string> missing;   // names the library could not open
  int filesMade = 0;
  int (*wrapFile)(CNAFile** file) = nullptr;  // lets a test replace the file object
  EngineError answerMissing = 0x10091;        // the user gives up
};

inline EngineError TestCallback(std::uint8_t event, void* data, std::uint64_t context) {
  auto* v = reinterpret_cast<Volumes*>(context);
  auto* ref = static_cast<std::uint8_t*>(data);
  if (event == trannic::kEventCreateFile) {
    CNAFile* file = CreateArcFile();
    if (v->wrapFile) v->wrapFile(&file);
    ++v->filesMade;
    const ZHandle h = CHandleTable::Instance().Add(file, trannic::kFileKind);
    std::memcpy(ref + trannic::kRefFileSlot, &h, 4);
    return 0;
  }
  if (event == trannic::kEventNextVolume) {
    std::string name = imgRef_GetFileName(ref);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos) name.resize(dot);
    char counter[16];
    std::snprintf(counter, sizeof counter, ".%03x", ++v->counter);
    name += counter;
    std::vector<std::uint8_t> fresh(trannic::kReferenceRoom);
    const std::size_t n = trannic::MakeFileReference(fresh.data(), fresh.size(), ref[2], ref[3], "", name.c_str());
    if (!n) return 0x1001A;
    std::memcpy(ref, fresh.data(), trannic::kReferenceRoom);
    return 0;
  }
  if (event == trannic::kEventVolumeNotFound) {
    v->missing.push_back(imgRef_GetFileName(ref));
    return v->answerMissing;
  }
  return 0;
}

inline std::vector<std::uint8_t> FileRef(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  ref.resize(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str()));
  ref.resize(trannic::kReferenceRoom);
  return ref;
}

inline void BlockRecord(std::uint8_t out[trannic::kBlockRecordSize], const Block& b) {
  std::memset(out, 0, trannic::kBlockRecordSize);
  std::memcpy(out + trannic::kBlockFirst, &b.first, 4);
  std::memcpy(out + trannic::kBlockCount, &b.sectors, 4);
}

// Writes the blocks into a new archive; the result of the close.
inline EngineError WriteArchive(const std::string& path, const std::vector<Block>& blocks, std::uint32_t volumeSectors,
                                const char* password, Volumes* volumes, std::uint8_t level = 3,
                                trannic::CHDArchive* base = nullptr) {
  auto ref = FileRef(path);
  trannic::CRecordBinding binding(ref.data(), trannic_test::TestCallback, reinterpret_cast<std::uint64_t>(volumes),
                                  password);
  binding.Record().volumeSectors = volumeSectors;
  binding.Record().level = level;
  const auto header = MakeHeader(64);
  trannic::CHDArchive* a = nullptr;
  EngineError e = naCrtArch(&binding.Record(), header.data(), 0, base, &a);
  if (e) return e;
  for (const Block& b : blocks) {
    std::uint8_t rec[trannic::kBlockRecordSize];
    BlockRecord(rec, b);
    std::uint32_t count = 0;
    e = naArchRW(1, a, rec, nullptr, const_cast<std::uint8_t*>(b.data.data()), &count);
    if (e) break;
  }
  const EngineError closed = naCloseArch(a);
  return e ? e : closed;
}

// Opens an archive; the open's result.
struct Reader {
  std::vector<std::uint8_t> ref;
  Volumes volumes;
  trannic::CHDArchive* archive = nullptr;
  std::uint8_t* header = nullptr;
  ~Reader() {
    if (archive) naCloseArch(archive);
    naFreeBuffer(header);
  }
  EngineError Open(const std::string& path, const char* password) {
    ref = FileRef(path);
    trannic::CRecordBinding binding(ref.data(), TestCallback, reinterpret_cast<std::uint64_t>(&volumes), password);
    return naOpenArch(&binding.Record(), &header, &archive, 0);
  }
  // Opens the archive and reads every block in order: the open's failure, or
  // the reading's result.
  EngineError OpenAndReadAll(const std::string& path, const char* password, std::vector<Block>* out) {
    const EngineError e = Open(path, password);
    return e ? e : ReadAll(out);
  }
  // Reads every block in order; the first result that is not success, with
  // every block returned before it.
  EngineError ReadAll(std::vector<Block>* out) {
    std::vector<std::uint8_t> buffer(64 * 512);
    for (;;) {
      std::uint8_t rec[trannic::kBlockRecordSize] = {};
      std::uint32_t count = 0;
      const EngineError e = naArchRW(0, archive, rec, nullptr, buffer.data(), &count);
      if (e) return e;
      Block b;
      std::memcpy(&b.first, rec + trannic::kBlockFirst, 4);
      std::memcpy(&b.sectors, rec + trannic::kBlockCount, 4);
      b.data.assign(buffer.begin(), buffer.begin() + std::size_t(b.sectors) * 512);
      out->push_back(std::move(b));
    }
  }
};

}  // namespace trannic_test
