#include "bio/TestDisks.h"

#include <algorithm>
#include <cstring>

#include "bio/BlockDevices.h"

namespace bio {

CMemoryDisk::CMemoryDisk(std::uint64_t sectors, std::uint32_t reportedSectorSize)
    : m_size(sectors * 512), m_sectorSize(reportedSectorSize), m_geometry(ImageGeometry(sectors)) {}

void CMemoryDisk::Peek(std::uint64_t offset, void* out, std::size_t length) const {
  auto* p = static_cast<std::uint8_t*>(out);
  while (length > 0) {
    const std::uint64_t block = offset / kBlock;
    const std::size_t in = static_cast<std::size_t>(offset % kBlock);
    const std::size_t n = std::min<std::size_t>(length, kBlock - in);
    auto it = m_blocks.find(block);
    if (it == m_blocks.end()) {
      std::memset(p, 0, n);
    } else {
      std::memcpy(p, it->second.data() + in, n);
    }
    p += n;
    offset += n;
    length -= n;
  }
}

void CMemoryDisk::Poke(std::uint64_t offset, const void* data, std::size_t length) {
  static const std::uint8_t zeros[kBlock] = {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::uint64_t block = offset / kBlock;
    const std::size_t in = static_cast<std::size_t>(offset % kBlock);
    const std::size_t n = std::min<std::size_t>(length, kBlock - in);
    auto it = m_blocks.find(block);
    if (it != m_blocks.end()) {
      std::memcpy(it->second.data() + in, p, n);
    } else if (std::memcmp(p, zeros, n) != 0) {
      // A block is only kept once it holds more than zeros, so copying a
      // mostly empty volume keeps the copy small.
      std::vector<std::uint8_t>& b = m_blocks[block];
      if (n == kBlock) {
        b.assign(p, p + n);
      } else {
        b.assign(kBlock, 0);
        std::memcpy(b.data() + in, p, n);
      }
    }
    p += n;
    offset += n;
    length -= n;
  }
}

std::int64_t CMemoryDisk::ReadAt(void* buffer, std::size_t length, std::uint64_t offset) {
  if (offset >= m_size) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_size - offset));
  Peek(offset, buffer, n);
  return static_cast<std::int64_t>(n);
}

std::int64_t CMemoryDisk::WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) {
  if (offset >= m_size) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_size - offset));
  Poke(offset, buffer, n);
  return static_cast<std::int64_t>(n);
}

bool CMemoryDisk::GetGeometry(KernelGeometry* out) {
  if (m_geometry.heads == 0 && m_geometry.sectorsPerTrack == 0) return false;
  *out = m_geometry;
  return true;
}

bool CMemoryDisk::GetSizeSectors32(std::uint32_t* sectors) {
  if (m_size / 512 > UINT32_MAX) return false;
  *sectors = static_cast<std::uint32_t>(m_size / 512);
  return true;
}

bool CMemoryDisk::GetSizeBytes64(std::uint64_t* bytes) {
  *bytes = m_size;
  return true;
}

std::size_t CFaultyDisk::GoodPrefix(std::size_t length, std::uint64_t offset) const {
  if (m_bad.empty() || length == 0) return length;
  const std::uint64_t first = offset / 512;
  const std::uint64_t last = (offset + length - 1) / 512;
  auto it = m_bad.lower_bound(first);
  if (it == m_bad.end() || *it > last) return length;
  const std::uint64_t badStart = *it * 512;
  return badStart <= offset ? 0 : static_cast<std::size_t>(badStart - offset);
}

std::int64_t CFaultyDisk::ReadAt(void* buffer, std::size_t length, std::uint64_t offset) {
  ++m_reads;
  const std::size_t good = GoodPrefix(length, offset);
  std::int64_t n = good ? m_inner->ReadAt(buffer, good, offset) : 0;
  if (good < length && n == 0) n = -1;
  if (m_reads == m_flipRead && n > 0 && m_flipByte < static_cast<std::size_t>(n))
    static_cast<std::uint8_t*>(buffer)[m_flipByte] ^= static_cast<std::uint8_t>(1u << m_flipBit);
  return n;
}

std::int64_t CFaultyDisk::WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) {
  ++m_writes;
  if (length > 0 && offset / 512 < m_watched + m_watchedCount && m_watched <= (offset + length - 1) / 512) {
    m_watchedWrites.push_back(m_writes);
    m_watchedSectors.push_back(offset / 512);
  }
  if (m_crashWrite != 0 && m_writes >= m_crashWrite && !m_crashed) {
    m_crashed = true;
    LoseCache();
  }
  if (m_crashed || m_writes == m_failWrite) return -1;
  if (length > 0) {
    const std::uint64_t first = offset / 512, last = (offset + length - 1) / 512;
    if (m_writes == m_breakWrite)
      for (std::uint64_t s = first; s <= last; ++s) m_unwritable.insert(s);
    const auto it = m_unwritable.lower_bound(first);
    if (it != m_unwritable.end() && *it <= last) return -1;
  }
  const std::size_t good = GoodPrefix(length, offset);
  CachedWrite cached{offset, {}, {}};
  if (m_loseUnsynced && good) {
    cached.before.resize(good);
    if (m_inner->ReadAt(cached.before.data(), good, offset) != static_cast<std::int64_t>(good)) cached.before.clear();
  }
  std::int64_t n = good ? m_inner->WriteAt(buffer, good, offset) : 0;
  if (good < length && n == 0) n = -1;
  if (n > 0 && !cached.before.empty()) {
    cached.before.resize(static_cast<std::size_t>(n));
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    cached.after.assign(p, p + n);
    m_cached.push_back(std::move(cached));
  }
  return n;
}

bool CFaultyDisk::Sync() {
  ++m_syncs;
  if (m_crashed || m_syncs == m_failSync) return false;
  if (!m_inner->Sync()) return false;
  m_cached.clear();
  return true;
}

void CFaultyDisk::LoseCache() {
  // Back to the disk as the last sync left it, then the writes that
  // survive again, in their order.
  for (auto it = m_cached.rbegin(); it != m_cached.rend(); ++it)
    (void)m_inner->WriteAt(it->before.data(), it->before.size(), it->offset);
  for (std::size_t i = 1; i < m_cached.size(); i += 2)
    (void)m_inner->WriteAt(m_cached[i].after.data(), m_cached[i].after.size(), m_cached[i].offset);
  m_cached.clear();
}

std::int64_t CUndoDisk::WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) {
  if (length > 0) {
    const std::uint64_t first = offset / 512;
    const std::uint64_t last = (offset + length - 1) / 512;
    for (std::uint64_t s = first; s <= last; ++s) {
      if (m_saved.count(s)) continue;
      std::vector<std::uint8_t> old(512, 0);
      const std::int64_t n = m_inner->ReadAt(old.data(), 512, s * 512);
      if (n < 0) continue;  // unreadable: nothing to restore
      m_saved.emplace(s, std::move(old));
    }
  }
  return m_inner->WriteAt(buffer, length, offset);
}

std::vector<std::uint64_t> CUndoDisk::WrittenSectors() const {
  std::vector<std::uint64_t> out;
  for (const auto& [s, data] : m_saved) out.push_back(s);
  return out;
}

bool CUndoDisk::Undo() {
  bool ok = true;
  for (const auto& [s, data] : m_saved) ok = m_inner->WriteAt(data.data(), 512, s * 512) == 512 && ok;
  ok = m_inner->Sync() && ok;
  m_saved.clear();
  return ok;
}

namespace {
// Hands discovery a device the test keeps a reference to.
class CSharedDisk : public IDiskDevice {
 public:
  explicit CSharedDisk(std::shared_ptr<IDiskDevice> d) : m_d(std::move(d)) {}
  std::int64_t ReadAt(void* b, std::size_t l, std::uint64_t o) override { return m_d->ReadAt(b, l, o); }
  std::int64_t WriteAt(const void* b, std::size_t l, std::uint64_t o) override { return m_d->WriteAt(b, l, o); }
  bool Sync() override { return m_d->Sync(); }
  bool DropCache() override { return m_d->DropCache(); }
  bool GetGeometry(KernelGeometry* g) override { return m_d->GetGeometry(g); }
  std::uint32_t GetLogicalSectorSize() override { return m_d->GetLogicalSectorSize(); }
  bool GetSizeSectors32(std::uint32_t* s) override { return m_d->GetSizeSectors32(s); }
  bool GetSizeBytes64(std::uint64_t* b) override { return m_d->GetSizeBytes64(b); }
  bool ProbeRemovable() override { return m_d->ProbeRemovable(); }
  bool GetAtaIdentity(std::uint8_t* id) override { return m_d->GetAtaIdentity(id); }
  bool ScsiInquiry(std::uint8_t* a) override { return m_d->ScsiInquiry(a); }
  std::uint64_t DeviceNumber() override { return m_d->DeviceNumber(); }
  bool IsImageFile() const override { return m_d->IsImageFile(); }

 private:
  std::shared_ptr<IDiskDevice> m_d;
};
}  // namespace

void CTestDiskSource::Add(const std::string& name, std::shared_ptr<IDiskDevice> device) {
  if (!m_devices.count(name)) m_order.push_back(name);
  m_devices[name] = std::move(device);
}

void CTestDiskSource::AddImage(const std::string& path) {
  m_order.push_back(path);
  m_devices.erase(path);
}

bool CTestDiskSource::FixedDiskList(std::vector<std::string>* paths) {
  *paths = m_order;
  return true;
}

std::unique_ptr<IDiskDevice> CTestDiskSource::OpenDisk(const std::string& path) {
  auto it = m_devices.find(path);
  if (it != m_devices.end()) return std::make_unique<CSharedDisk>(it->second);
  if (std::find(m_order.begin(), m_order.end(), path) != m_order.end()) return CFdDiskDevice::Open(path);
  return nullptr;
}

CScopedDiskSource::CScopedDiskSource(IDiskSource* source) {
  CloseBlockDevices();
  SetDiskSource(source);
}

CScopedDiskSource::~CScopedDiskSource() {
  CloseBlockDevices();
  SetDiskSource(nullptr);
}

}  // namespace bio
