// The archive objects on hostile archives, maps and names. Byte 0 picks:
//  0  a disk archive's header: a sound header (a disk record, a container,
//     two partitions with their volumes) with the input's patch, written
//     through the library; then the information record, the fit checks and
//     the child list with each child's information;
//  1  the map beside a sound archive (or the one in the map library) with
//     the input's patch; the map is loaded, and every sector read back must
//     be the archived one or an error, never other data;
//  2  a reference of the input: following volume names, the map name, the
//     volume request and its answer.
// A patch: a flags byte (bit 0 writes the bytes instead of XORing them,
// bit 1 cuts the file after them), a 16-bit offset, then the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"

namespace {
using namespace backup;
namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

std::vector<std::uint8_t> Ref(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  Check(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str()) != 0);
  return ref;
}

// Every question is answered "no" or "give up"; the map search ends at once.
int Answer(int question, int additional) {
  if (question == kQuestionMapNotFound)
    if (ZRecordBuffer* b = ResolveBuffer(ZHandle(additional))) {
      const std::uint32_t giveUp = 2;
      std::memcpy(static_cast<std::uint8_t*>(b->data) + kMqAnswer, &giveUp, 4);
    }
  return 0;
}

std::vector<std::uint8_t> Params() {
  std::vector<std::uint8_t> params(1211, 0);
  Store32(&params[0], 1211);
  Store32(&params[16], 0x400);  // volume names chosen without asking
  return params;
}

std::vector<std::uint8_t> Header(std::uint8_t kind, const std::vector<std::uint8_t>& area,
                                 const std::vector<std::string>& children) {
  std::vector<std::uint8_t> header(1240 + area.size() + 64 + children.size() * 300, 0);
  Store32(&header[trannic::kHdrLength], std::uint32_t(header.size()));
  Store32(&header[trannic::kHdrBlockSize], 32);
  Store32(&header[trannic::kHdrVersion], 0x30000);
  header[trannic::kHdrKind] = kind;
  Store32(&header[trannic::kHdrHandleLength], std::uint32_t(area.size()));
  std::copy(area.begin(), area.end(), header.begin() + trannic::kHdrHandleArea);
  std::memcpy(&header[trannic::kHdrComment], "fuzz sample", 11);
  for (const std::string& c : children) Check(naInsertRef(header.data(), Ref(c).data(), 0) == 1);
  return header;
}

struct Sample {
  std::string dir;
  std::string diskHeaderPath, mapArchive, besideMap, libraryMap;
  std::vector<std::uint8_t> diskHeader, data, map, libraryMapBytes;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes an archive of `blocks` blocks of 32 sectors with this header.
bool Write(const std::string& path, const std::vector<std::uint8_t>& header, int blocks, std::vector<std::uint8_t>* data) {
  CArchive a(nullptr);
  if (a.SetReference(Ref(path).data()) != 0) return false;
  const auto params = Params();
  if (a.Create(params.data(), 64, 3, header.data(), nullptr) != 0) return false;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(std::size_t(blocks) * 32 * 512);
  for (auto& b : bytes) b = std::uint8_t(rng());
  for (int i = 0; i < blocks; ++i) {
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    Store32(rec + trannic::kBlockFirst, std::uint32_t(i) * 32);
    Store32(rec + trannic::kBlockCount, 32);
    if (a.WriteNextBlock(rec, nullptr, &bytes[std::size_t(i) * 32 * 512], nullptr, nullptr) != 0) return false;
  }
  if (data) *data = bytes;
  return a.Close() == 0;
}

const Sample& TheSample() {
  static const Sample s = [] {
    Sample s;
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/backup-archive-fuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    s.dir = pattern;
    static std::string folder;
    folder = s.dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
    ResetSettingsForTest();
    fs::create_directories(s.dir + "/root/engine/bin");
    std::ofstream(s.dir + "/root/engine/bin/prog").put('\n');
    SetModuleName((s.dir + "/root/engine/bin/prog").c_str());
    SetCritAnsHandler(Answer);
    // Two partition archives, the children of the disk archive.
    fs::create_directories(s.dir + "/c");
    std::vector<std::uint8_t> partitionArea(457, 0);
    partitionArea[1] = 0x07;
    for (const char* name : {"/c/p1.zqa", "/c/p2.zqa"})
      Check(Write(s.dir + name, Header(1, partitionArea, {}), 1, nullptr));
    // The disk record, an extended container, a primary and a logical partition.
    std::vector<std::uint8_t> area(373 + 3 * 457, 0);
    std::uint8_t* container = &area[373];
    container[1] = 0x0F;
    container[3] = 0x01;
    std::uint8_t* primary = &area[373 + 457];
    primary[1] = 0x07;
    primary[2] = 0x04;
    std::uint8_t* logical = &area[373 + 2 * 457];
    logical[1] = 0x83;
    s.diskHeader = Header(3, area, {s.dir + "/c/p1.zqa", s.dir + "/c/p2.zqa"});
    s.diskHeaderPath = s.dir + "/h/disk.zqa";
    // An archive of many volumes and its maps.
    fs::create_directories(s.dir + "/m");
    s.mapArchive = s.dir + "/m/backup.zqa";
    Check(Write(s.mapArchive, Header(1, partitionArea, {}), 6, &s.data));
    {
      CArchive a(nullptr);
      Check(a.SetReference(Ref(s.mapArchive).data()) == 0 && a.Open() == 0);
      Check(a.WriteMaps(true, true) == 0);
      a.Close();
    }
    s.besideMap = s.dir + "/m/backup.kxw";
    const std::string m = ReadAll(s.besideMap);
    s.map.assign(m.begin(), m.end());
    for (const auto& e : fs::directory_iterator(s.dir + "/root/KxwLibr")) s.libraryMap = e.path().string();
    const std::string l = ReadAll(s.libraryMap);
    s.libraryMapBytes.assign(l.begin(), l.end());
    Check(!s.map.empty() && !s.libraryMapBytes.empty());
    return s;
  }();
  return s;
}

std::vector<std::uint8_t> Patched(std::vector<std::uint8_t> bytes, const std::uint8_t* p, std::size_t n) {
  if (n < 3) return bytes;
  const std::uint8_t flags = p[0];
  std::size_t at = std::size_t(p[1] | p[2] << 8);
  if (at > bytes.size()) at = bytes.size();
  p += 3;
  n -= 3;
  if (at + n > bytes.size()) bytes.resize(at + n, 0);
  for (std::size_t i = 0; i < n; ++i) bytes[at + i] = (flags & 1) ? p[i] : std::uint8_t(bytes[at + i] ^ p[i]);
  if (flags & 2) bytes.resize(at + n);
  return bytes;
}

void Put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void HostileHeader(const std::uint8_t* p, std::size_t n) {
  const Sample& s = TheSample();
  std::vector<std::uint8_t> header = Patched(s.diskHeader, p, n);
  if (header.size() < trannic::kHdrHandleArea) header.resize(trannic::kHdrHandleArea, 0);
  // The library copies as many bytes as the header's length says.
  const std::uint32_t length = Load32(&header[trannic::kHdrLength]);
  if (length >= trannic::kHdrHandleArea && length <= (1u << 16))
    header.resize(length, 0);
  else
    Store32(&header[trannic::kHdrLength], std::uint32_t(header.size()));
  std::error_code ec;
  fs::remove_all(s.dir + "/h", ec);
  fs::create_directories(s.dir + "/h");
  if (!Write(s.diskHeaderPath, header, 0, nullptr)) return;
  CArchive a(nullptr);
  Check(a.SetReference(Ref(s.diskHeaderPath).data()) == 0);
  std::vector<std::uint8_t> info(kArchiveInfoSize);
  if (a.GetArchiveInfo(info.data()) != 0) return;
  Check(a.GetOpenCount() == 0);
  ZRecordBuffer* name = ResolveBuffer(ZHandle(Load32(&info[kAiFileName])));
  Check(name && std::strcmp(static_cast<const char*>(name->data), s.diskHeaderPath.c_str()) == 0);
  ZRecordBuffer* extra = ResolveBuffer(ZHandle(Load32(&info[kAiExtra])));
  Check(extra && Load32(&info[kAiExtraLength]) + 1 == extra->capacity);
  for (std::int32_t kind : {std::int32_t(kKindPartition), std::int32_t(kKindExtended), std::int32_t(kKindHardDisk), 4, 5}) a.CheckFits(kind);
  CArchive** children = nullptr;
  std::uint32_t count = 0;
  if (a.ListChildren(&children, &count, false) == 0) {
    std::uint32_t again = 0;
    Check(a.GetChildCount(&again) == 0 && again == count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> childInfo(kArchiveInfoSize);
      children[i]->GetChildArchiveInfo(childInfo.data());
      CArchive** grand = nullptr;
      std::uint32_t grandCount = 0;
      if (children[i]->ListChildren(&grand, &grandCount, false) == 0) delete[] grand;
    }
    delete[] children;
  }
  Check(a.GetOpenCount() == 0);
}

void HostileMap(const std::uint8_t* p, std::size_t n) {
  const Sample& s = TheSample();
  const bool library = n > 0 && (p[0] & 0x80);
  Put(s.besideMap, library ? s.map : Patched(s.map, p, n));
  Put(s.libraryMap, library ? Patched(s.libraryMapBytes, p, n) : s.libraryMapBytes);
  if (n > 0 && (p[0] & 0x40)) std::remove((library ? s.besideMap : s.libraryMap).c_str());
  CArchive a(nullptr);
  Check(a.SetReference(Ref(s.mapArchive).data()) == 0);
  Check(a.Open() == 0);
  if (a.LoadMap() == 0) {
    std::vector<std::uint8_t> got(s.data.size());
    std::uint32_t done = 0;
    const std::uint32_t sectors = std::uint32_t(s.data.size() / 512);
    // Whole, and one block from the middle: the data or an error.
    if (naArchAbsRW2(0, a.GetLibraryArchive(), 0, sectors, got.data(), &done) == 0) Check(got == s.data);
    if (naArchAbsRW2(0, a.GetLibraryArchive(), 96, 32, got.data(), &done) == 0)
      Check(std::memcmp(got.data(), &s.data[96 * 512], 32 * 512) == 0);
  }
  a.Close();
}

void CheckReference(std::uint8_t* ref) {
  const std::size_t n = std::size_t(ref[0] | ref[1] << 8);
  Check(n <= trannic::kReferenceRoom);
  const char* name = imgRef_GetFileName(ref);
  Check(name != nullptr);
  Check(name + std::strlen(name) < reinterpret_cast<const char*>(ref) + n);
}

void HostileNames(const std::uint8_t* p, std::size_t n) {
  if (n < 4) return;
  const std::uint8_t flags = p[0];
  char counter[kVolumeCounterSize] = {char(p[1]), char(p[2]), char(p[3]), 0};
  p += 4;
  n -= 4;
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  std::memcpy(ref.data(), p, std::min(n, ref.size()));
  if (imgRef_GetFileName(ref.data())) {
    for (int i = 0; i < 3; ++i) {
      if (NextVolumeName(ref.data(), counter, flags & 1, !(flags & 2)) != 0) break;
      CheckReference(ref.data());
      if (!(flags & 2)) Check(std::strlen(counter) == 3);  // a raised counter has its three digits
    }
    MakeMapFileName(imgRef_GetFileName(ref.data()));
  }
  CArchive a(nullptr);
  if (a.SetReference(ref.data()) == 0) {
    Check(a.GetFileName() != nullptr);
    std::vector<std::uint8_t> copy(ref);
    int ask = 0;
    if (a.MakeNextVolumeName(copy.data(), &ask, true) == 0) CheckReference(copy.data());
  }
  // The volume request for the reference, answered with the input's tail as the path.
  std::uint8_t record[kVolumeRequestSize];
  MakeVolumeRequest(ref.data(), record);
  Check(record[kVrLabel + 31] == 0);
  Check(std::memchr(record + kVrPath, 0, kVolumeRequestSize - kVrPath) != nullptr);
  const std::size_t tail = n > 64 ? 64 : n;
  std::memcpy(record + kVrLocation, p + n - tail, std::min<std::size_t>(tail, 4));
  std::memset(record + kVrPath, 0, kVolumeRequestSize - kVrPath);
  std::memcpy(record + kVrPath, p + n - tail, tail);
  if (flags & 4) std::memset(record + kVrPath, 'x', kVolumeRequestSize - kVrPath);
  if (ApplyVolumeAnswer(ref.data(), record) == 0 && std::strlen(reinterpret_cast<char*>(record + kVrPath)) > 0)
    CheckReference(ref.data());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  TheSample();
  switch (data[0] % 3) {
    case 0: HostileHeader(data + 1, size - 1); break;
    case 1: HostileMap(data + 1, size - 1); break;
    default: HostileNames(data + 1, size - 1); break;
  }
  return 0;
}
