#include "platform/trannic/fuzz/ArchiveFuzz.h"

#include <cstddef>
#include <cstring>
#include <random>

#include "platform/trannic/Crypto.h"

namespace trannic_fuzz {

namespace {

class CStoreFile final : public CNAFile {
 public:
  int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t, std::uint32_t) override {
    auto& store = Store();
    if (disposition == kCreate) {
      store[path].clear();
    } else if (!store.count(path)) {
      return -1;
    }
    m_data = &store[path];
    m_position = 0;
    return 0;
  }
  int CloseFile() override { return 0; }
  int ReadFile(void* b, std::uint32_t n) override {
    const int r = ReadFileEx(b, n, m_position);
    if (r > 0) m_position += std::uint64_t(r);
    return r;
  }
  int ReadFileEx(void* b, std::uint32_t n, std::uint64_t o) override {
    if (!m_data || o >= m_data->size()) return 0;
    const std::size_t k = std::min<std::uint64_t>(n, m_data->size() - o);
    std::memcpy(b, m_data->data() + o, k);
    return int(k);
  }
  int WriteFile(const void* d, std::uint32_t n) override {
    WriteFileEx(d, n, m_position);
    m_position += n;
    return 0;
  }
  int WriteFileEx(const void* d, std::uint32_t n, std::uint64_t o) override {
    if (o + n > m_data->size()) m_data->resize(o + n);
    std::memcpy(m_data->data() + o, d, n);
    return 0;
  }
  std::uint64_t GetFilePointer() const override { return m_position; }
  int SetFilePointer(std::uint64_t p) override {
    m_position = p;
    return 0;
  }
  std::uint64_t GetFileSize() override { return m_data ? m_data->size() : 0; }
  std::uint64_t GetMaxFileSize() const override { return 1u << 30; }
  int SetFileSize(std::uint64_t s) override {
    m_data->resize(s);
    return 0;
  }
  std::uint64_t GetMediaSize() const override { return 0; }

 private:
  std::vector<std::uint8_t>* m_data = nullptr;
  std::uint64_t m_position = 0;
};

std::uint32_t g_counter = 0;

EngineError StoreCallback(std::uint8_t event, void* data, std::uint64_t) {
  auto* ref = static_cast<std::uint8_t*>(data);
  if (event == trannic::kEventCreateFile) {
    const ZHandle h = CHandleTable::Instance().Add(new CStoreFile, trannic::kFileKind);
    std::memcpy(ref + trannic::kRefFileSlot, &h, 4);
    return 0;
  }
  if (event == trannic::kEventNextVolume) {
    char name[32];
    std::snprintf(name, sizeof name, "/mem/a.%03x", ++g_counter & 0xFFF);
    trannic::MakeFileReference(ref, trannic::kReferenceRoom, 6, 0, "", name);
    return 0;
  }
  return event == trannic::kEventVolumeNotFound ? 0x10091 : 0;
}

}  // namespace

std::map<std::string, std::vector<std::uint8_t>>& Store() {
  static std::map<std::string, std::vector<std::uint8_t>> store;
  return store;
}

void WriteSample(const std::string& path, std::uint32_t volumeSectors) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
  trannic::CRecordBinding binding(ref.data(), StoreCallback, 0, "");
  binding.Record().volumeSectors = volumeSectors;
  binding.Record().level = 1;
  std::vector<std::uint8_t> header(1400, 0);
  const std::uint32_t length = 1400, block = 16;
  std::memcpy(&header[trannic::kHdrLength], &length, 4);
  std::memcpy(&header[trannic::kHdrBlockSize], &block, 4);
  g_counter = 0;
  trannic::CHDArchive* a = nullptr;
  if (naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a) != 0) return;
  std::mt19937 rng(5);
  std::vector<std::uint8_t> data(16 * 512);
  for (std::uint32_t i = 0; i < 6; ++i) {
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    const std::uint32_t first = i * 20, count = 1 + i * 3 % 16;
    std::memcpy(rec + trannic::kBlockFirst, &first, 4);
    std::memcpy(rec + trannic::kBlockCount, &count, 4);
    for (auto& b : data) b = std::uint8_t(i % 2 ? rng() : i);
    (void)naArchRW(1, a, rec, nullptr, data.data(), nullptr);
  }
  (void)naCloseArch(a);
}

void MakeSampleArchive() {
  static bool made = false;
  if (made) return;
  made = true;
  WriteSample("/mem/a.zqa", 24);
}

bool SealVolume(std::vector<std::uint8_t>& volume) {
  using namespace trannic;
  if (volume.size() < sizeof(VolumeHeader)) return false;
  VolumeHeader v;
  std::memcpy(&v, volume.data(), sizeof v);
  v.flags = kVolumeEncrypted;
  v.kdfOps = kMinKdfOps;
  v.kdfMemKiB = kMinKdfMemKiB;
  CArchiveKey key;
  if (!key.Derive(kSealPassword, std::strlen(kSealPassword), v.salt, kMinKdfOps, kMinKdfMemKiB)) return false;
  key.Check(v.keyCheck, v.archiveId);
  std::memcpy(volume.data(), &v, sizeof v);
  FixVolumeCheck(volume.data(), volume.size());
  std::uint8_t indexTag[16] = {};
  for (std::size_t at = sizeof v; at + sizeof(RecordHeader) <= volume.size();) {
    std::uint8_t* p = volume.data() + at;
    if (std::memcmp(p, kTrailerMagic, 8) == 0) {
      Trailer t;
      std::memcpy(&t, p, sizeof t);
      std::memcpy(t.indexCheck, indexTag, 16);
      Hash128(t.check, &t, offsetof(Trailer, check));
      std::memcpy(p, &t, sizeof t);
      break;
    }
    RecordHeader h;
    std::memcpy(&h, p, sizeof h);
    if (h.magic != kRecordMagic || at + sizeof h + std::uint64_t(h.storedLength) > volume.size()) break;
    h.flags = kRecordSealed;
    key.Seal(p + sizeof h, h.storedLength, reinterpret_cast<const std::uint8_t*>(&h), kRecordCovered, h.nonce, h.check);
    std::memcpy(p, &h, sizeof h);
    if (h.kind == kRecordIndex) std::memcpy(indexTag, h.check, 16);
    at += sizeof h + h.storedLength;
  }
  return true;
}

trannic::CHDArchive* OpenStored(const std::string& path, const char* password) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
  trannic::CRecordBinding binding(ref.data(), StoreCallback, 0, password);
  g_counter = 0;
  trannic::CHDArchive* a = nullptr;
  if (naOpenArch(&binding.Record(), nullptr, &a, 0) != 0) return nullptr;
  return a;
}

void Exercise(trannic::CHDArchive* archive) {
  std::vector<std::uint8_t> buffer(16 * 512);
  for (int i = 0; i < 64; ++i) {
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    if (naArchRW(0, archive, rec, nullptr, buffer.data(), nullptr) != 0) break;
  }
  std::vector<std::uint8_t> sectors(64 * 512);
  for (std::uint64_t first : {0ull, 7ull, 19ull, 100ull, 4000ull}) (void)naArchAbsRW2(0, archive, first, 64, sectors.data(), nullptr);
}

void FixRecordCheck(std::uint8_t* record, std::size_t size) {
  if (size < sizeof(trannic::RecordHeader)) return;
  trannic::RecordHeader h;
  std::memcpy(&h, record, sizeof h);
  if (h.flags != 0 || sizeof h + std::uint64_t(h.storedLength) > size) return;
  trannic::Hash128(h.check, &h, trannic::kRecordCovered, record + sizeof h, h.storedLength);
  std::memcpy(record, &h, sizeof h);
}

void FixVolumeCheck(std::uint8_t* volume, std::size_t size) {
  if (size < sizeof(trannic::VolumeHeader)) return;
  trannic::Hash128(volume + offsetof(trannic::VolumeHeader, check), volume, offsetof(trannic::VolumeHeader, check));
}

}  // namespace trannic_fuzz
