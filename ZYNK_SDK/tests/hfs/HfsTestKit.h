#pragma once
// What the HFS+ driver's tests share: the generated volumes, a volume
// mounted through the driver instance with this driver's options, and the
// independent readers' view of a volume (sleuthkit's tsk_recover and fls,
// libfshfs's fshfsinfo) in the driver's naming.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace hfstest {

constexpr std::uint32_t kReplay = ZYNK::kHfsOptionReplayJournal;

// A generated volume of the shared fixture ("plain", "journal", "b512",
// "cs", "tail").
inline std::string Image(const std::string& name) {
  std::string dir = testrig::SharedImage("hfs-images");
  return dir.empty() ? "" : dir + "/" + name + ".img";
}

// A private copy of one generated volume.
inline std::string CopyOf(const std::string& name, const testrig::TempDir& dir) {
  std::string from = Image(name);
  std::string to = dir.File(name + ".img");
  return !from.empty() && testrig::CopySparse(from, to) ? to : "";
}

// A volume mounted by the driver instance, flushed and closed when the
// object dies.
class CHfsMount {
 public:
  explicit CHfsMount(const std::string& image, std::uint32_t options = kReplay, bool readOnly = false,
                     std::uint32_t sectorSize = 512, std::uint32_t mask = 0xFFFFFFFF)
      : m_device(std::make_unique<fattest::CFileDevice>(image, sectorSize, readOnly)) {
    ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
    m_pZynk = new (m) ZYNK::CZYNK(m);
    m_nRc = m_device->ok() ? m_pZynk->Init(ZYNK_GetStringsService(), m_device.get(), mask, ZYNK_GetTimeService(),
                                           &m_nType, options)
                           : ZYNK::ZYNK_ERR_CANT_READ;
  }
  ~CHfsMount() { (void)Close(); }
  std::uint32_t rc() const { return m_nRc; }
  std::uint32_t type() const { return m_nType; }
  ZYNK::CZYNK* z() { return m_pZynk; }
  fattest::CFileDevice& device() { return *m_device; }
  ZYNK::CHfsFS* volume() { return static_cast<ZYNK::CHfsFS*>(m_pZynk->GetVolume()); }
  std::uint32_t Close() {
    if (m_pZynk == nullptr) return 0;
    std::uint32_t rc = m_nRc == 0 ? m_pZynk->FlushAll() : 0;
    delete m_pZynk;
    m_pZynk = nullptr;
    return rc;
  }

 private:
  std::unique_ptr<fattest::CFileDevice> m_device;
  ZYNK::CZYNK* m_pZynk = nullptr;
  std::uint32_t m_nRc = 0;
  std::uint32_t m_nType = 0;
};

// The stored (decomposed) names the generator writes, in the composed form
// the driver shows.
inline std::string Composed(std::string name) {
  for (std::size_t k; (k = name.find("e\xCC\x81")) != std::string::npos;) name.replace(k, 3, "\xC3\xA9");
  return name;
}

// Mount and root of the volume object itself, so that the precise code of a
// refusal shows (the driver instance answers "no file system" for all).
inline std::uint32_t MountDirect(const std::string& image, std::uint32_t options = kReplay) {
  fattest::CFileDevice device(image, 512, false);
  ZYNK::CFileSystem* v = ZYNK::CreateHfsVolume(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(),
                                               ZYNK_GetTimeService());
  std::uint32_t rc = v->Mount(&device, options);
  if (rc == 0) rc = v->OpenRoot();
  delete v;
  return rc;
}

// sleuthkit's extraction of every allocated file (one tsk_recover run),
// as a manifest in the driver's naming: the special files left out, the
// private-data folder under its shown name.
inline std::map<std::string, std::string> TskManifest(const std::string& image, const testrig::TempDir& t) {
  std::map<std::string, std::string> out;
  std::string dir = t.File("tsk");
  testrig::RunResult r = testrig::RunTool({"tsk_recover", "-a", "-f", "hfs", image, dir});
  if (!r.ok()) {
    ADD_FAILURE() << "tsk_recover failed: " << r.err;
    return out;
  }
  for (const auto& [path, sum] : testrig::TreeManifest(dir)) {
    // The special files, and the journal's own two files whose bytes change
    // with every transaction.
    if (path.rfind("/$", 0) == 0 || path == "/.journal" || path == "/.journal_info_block") continue;
    std::string p = path;
    const std::string priv = "/^^^^HFS+ Private Data";
    if (p.rfind(priv, 0) == 0) p = "/HFS+ Private Data" + p.substr(priv.size());
    out[Composed(p)] = sum;
  }
  return out;
}

// The driver's copy of the whole volume, as a manifest.
inline std::map<std::string, std::string> DriverManifest(ZYNK::CZYNK* z, const testrig::TempDir& t,
                                                         std::uint32_t* rc) {
  std::string dir = t.File("driver");
  std::string where;
  *rc = fattest::CopyTreeOut(z, u"", dir, &where);
  if (*rc != 0) ADD_FAILURE() << "copying out failed at " << where << ": " << std::hex << *rc;
  // sleuthkit writes no empty files.
  auto all = testrig::TreeManifest(dir);
  std::map<std::string, std::string> out;
  const std::string empty = testrig::Sha256Of("");
  for (const auto& [path, sum] : all) {
    if (sum != empty && path != "/.journal" && path != "/.journal_info_block") out[path] = sum;
  }
  return out;
}

// Full paths of a folder tree as the driver lists it.
inline void ListTree(ZYNK::CZYNK* z, const std::u16string& dir, const std::string& prefix,
                     std::set<std::string>* out) {
  std::set<std::string> names;
  ASSERT_EQ(fattest::ListFolder(z, dir, &names), 0u) << prefix;
  for (const std::string& n : names) {
    bool folder = n.back() == '/';
    std::string name = folder ? n.substr(0, n.size() - 1) : n;
    out->insert(prefix + "/" + name);
    if (folder) ListTree(z, dir + u"/" + fattest::Utf16(name), prefix + "/" + name, out);
  }
}

// A disk that loses power at a chosen write: that write and every later one
// fail and change nothing.
class CCutDevice final : public ZYNK::CRWBlock {
 public:
  CCutDevice(ZYNK::CRWBlock* inner, std::uint64_t limit) : m_pInner(inner), m_nLimit(limit) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return m_pInner->ReadBlocks(first, buffer, count);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    if (++writes >= m_nLimit) return ZYNK::ZYNK_ERR_CANT_WRITE;
    return m_pInner->WriteBlocks(first, buffer, count);
  }
  std::uint32_t GetBlockSize() override { return m_pInner->GetBlockSize(); }
  void SetBlockSize(std::uint32_t size) override { m_pInner->SetBlockSize(size); }
  std::uint64_t GetNumberOfBlocks() override { return m_pInner->GetNumberOfBlocks(); }
  std::uint32_t Flush() override { return writes >= m_nLimit ? ZYNK::ZYNK_ERR_CANT_WRITE : m_pInner->Flush(); }
  std::uint32_t GetSectorSize() override { return m_pInner->GetSectorSize(); }
  std::uint64_t writes = 0;

 private:
  ZYNK::CRWBlock* m_pInner;
  std::uint64_t m_nLimit;
};

// Mounts an image through a disk that loses power at write `limit`, lets
// `work` change the volume, flushes and unmounts; answers the writes the
// work made (all of them when the limit is never reached).
template <typename F>
std::uint64_t RunWithCut(const std::string& image, std::uint64_t limit, F&& work) {
  fattest::CFileDevice file(image, 512, false);
  CCutDevice cut(&file, limit);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  std::uint32_t type = 0;
  if (z->Init(ZYNK_GetStringsService(), &cut, 0xFFFFFFFF, ZYNK_GetTimeService(), &type, kReplay) == 0) {
    work(z);
    (void)z->FlushAll();
  }
  delete z;
  return cut.writes;
}

// Flips the allocation-file bit of a block in the second half of the
// volume that is marked used (or free when `used` is false); the block, 0
// when there is none.
inline std::uint32_t FlipAllocationBit(const std::string& image, bool used) {
  // The allocation file's first extent holds the whole bitmap on these volumes.
  const std::string head = testrig::ReadRange(image, 1024, 512);
  const std::uint32_t block = zbits::GetBE32(head.data() + 40);
  const std::uint32_t bitmapStart = zbits::GetBE32(head.data() + 0x70 + 16);
  std::uint32_t target = 0;
  {
    CHfsMount m(image, kReplay, true);
    if (m.rc() != 0) return 0;
    ZYNK::CStoredBitmap* bits = m.volume()->GetBitmap();
    const std::uint32_t total = m.volume()->GetTotalBlocks();
    for (std::uint32_t b = total / 2; b < total && target == 0; ++b) {
      if (bits->AreBitsSet(b, 1) == used) target = b;
    }
  }
  if (target == 0) return 0;
  const std::uint64_t at = std::uint64_t(bitmapStart) * block + target / 8;
  std::string byte = testrig::ReadRange(image, at, 1);
  byte[0] = char(std::uint8_t(byte[0]) ^ (0x80 >> (target % 8)));
  testrig::WriteRange(image, at, byte);
  return target;
}

// Where the journal info block and the journal header lie (bytes) in the
// contents of a journaled image.
inline std::uint64_t JournalInfoAt(const std::string& data) {
  const char* h = data.data() + 1024;
  return std::uint64_t(zbits::GetBE32(h + 12)) * zbits::GetBE32(h + 40);
}
inline std::uint64_t JournalHeaderAt(const std::string& data) {
  return zbits::GetBE64(data.data() + JournalInfoAt(data) + 36);
}

// The journal header's start and end (bytes) of a journaled image file.
inline std::pair<std::uint64_t, std::uint64_t> JournalState(const std::string& image) {
  std::string data = testrig::ReadFile(image);
  const char* jh = data.data() + JournalHeaderAt(data);
  return {zbits::GetLE64(jh + 8), zbits::GetLE64(jh + 16)};
}

// The catalog tree's nodes as the image holds them (its extents from the
// volume header; a grown tree stays within them), to read or to change in
// place and write back.
struct CatalogOnDisk {
  std::string image;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
  std::uint32_t blockSize = 0, nodeSize = 0;
  explicit CatalogOnDisk(const std::string& path) : image(testrig::ReadFile(path)) {
    const char* h = image.data() + 1024;
    blockSize = zbits::GetBE32(h + 40);
    for (int i = 0; i < 8; ++i) {
      const char* e = h + 0x110 + 16 + 8 * i;
      if (zbits::GetBE32(e + 4) != 0) extents.push_back({zbits::GetBE32(e), zbits::GetBE32(e + 4)});
    }
    nodeSize = zbits::GetBE16(Node(0) + 14 + 18);
  }
  char* Node(std::uint32_t n) {
    std::uint64_t at = std::uint64_t(n) * (nodeSize != 0 ? nodeSize : 512);
    for (auto [start, count] : extents) {
      const std::uint64_t bytes = std::uint64_t(count) * blockSize;
      if (at < bytes) return image.data() + std::uint64_t(start) * blockSize + at;
      at -= bytes;
    }
    return nullptr;
  }
  std::uint32_t FirstLeaf() { return zbits::GetBE32(Node(0) + 14 + 10); }
  // The data of the catalog record keyed by parent and an ASCII name (a
  // folder or file record: its id at +8, a file's data fork at +88);
  // nullptr when no leaf holds it.
  char* Record(std::uint32_t parent, const std::string& name) {
    for (std::uint32_t n = FirstLeaf(), guard = 0; n != 0 && guard < 100000; ++guard) {
      char* d = Node(n);
      if (d == nullptr) return nullptr;
      const std::uint32_t records = zbits::GetBE16(d + 10);
      for (std::uint32_t i = 0; i < records; ++i) {
        char* r = d + zbits::GetBE16(d + nodeSize - 2 * (i + 1));
        if (zbits::GetBE32(r + 2) != parent || zbits::GetBE16(r + 6) != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) same = zbits::GetBE16(r + 8 + 2 * k) == std::uint8_t(name[k]);
        if (same) return r + 2 + zbits::GetBE16(r);
      }
      n = zbits::GetBE32(d);
    }
    return nullptr;
  }
  // The id of a folder or file by its path from the root ("docs/deep"); 0
  // when there is none.
  std::uint32_t Id(const std::string& path) {
    std::uint32_t id = 2;
    for (std::size_t at = 0; at < path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      const char* r = Record(id, path.substr(at, end - at));
      if (r == nullptr) return 0;
      id = zbits::GetBE32(r + 8);
      at = end + 1;
    }
    return id;
  }
  void WriteTo(const std::string& path) const { testrig::WriteFile(path, image); }
};

}  // namespace hfstest
