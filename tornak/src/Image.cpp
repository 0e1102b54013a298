// The image object and its volume descriptor set: the checks made at open and
// the objects made from the descriptors on first use.
#include <cstring>
#include <stdexcept>

#include "tornak/IsoRecords.h"
#include "tornak/src/Errors.h"
#include "tornak/src/IsoImpl.h"

namespace tornak::impl {

namespace {

namespace od = tornak::ondisk;

// Passed to set_constant_error, which keeps the pointer and copies nothing, so it has to be text
// with static lifetime.
constexpr const char* kNotImpl = "not impl";

bool HasStandardId(const std::uint8_t* d) { return std::memcmp(d + 1, "CD001", 5) == 0; }

}  // namespace

// ---- vds ----------------------------------------------------------------------

iso_impl::vds::vds(image_access& access) : m_access(access) {
  const std::uint32_t ss = access.sector_size();
  // One request for the three sectors every volume needs, one more for the
  // boot record's following sector.
  m_buffer.resize(std::size_t{3} * ss);
  access.read_sectors(od::kFirstDescriptorSector, 3, m_buffer.data());

  od::IsoVolumeDescriptor pvd;
  if (!LoadRecord(pvd, m_buffer.data(), m_buffer.size())) throw error_badfmt();
  if (pvd.type != od::kVdPrimary || !HasStandardId(m_buffer.data())) throw error_badfmt();
  if (pvd.version != 1 || pvd.optionalPathTableL.Get() != 0 || pvd.optionalPathTableM.Get() != 0 ||
      pvd.volumeSequence.Get() != 1)
    throw error_unsupfmt();

  // The lower bound is tested first and keeps a size of 0 out of the divisions. With 2048-byte
  // sectors, blocks of 512, 1024 and 2048 pass; 4096 fails because 2048 % 4096 is 2048.
  const std::uint16_t bs = pvd.logicalBlockSize;
  if (bs < 512 || ss % bs != 0) throw error_badfmt();
  const std::uint32_t volumeBlocks = pvd.volumeSpaceSize;
  // Dividing leaves a trailing partial block out: 1,000,000 bytes hold 488 blocks of 2048, so a
  // volume of 489 is refused.
  if (access.image_size() / bs < volumeBlocks) throw error_badfmt();
  access.set_volume(bs, volumeBlocks);

  // Sector 17: an optional boot record, then an optional supplementary or
  // enhanced descriptor, then the terminator. Nothing else is accepted.
  std::size_t next = ss;
  if (m_buffer[next] == od::kVdBootRecord) {
    if (!HasStandardId(&m_buffer[next])) throw error_badfmt();
    if (m_buffer[next + 6] != 1) throw error_unsupfmt();
    // Resizing may move the buffer, so pointers into it are taken only afterwards. The terminator
    // can now lie as far as the fourth sector; without a boot record, the third is the last
    // possible.
    m_buffer.resize(std::size_t{4} * ss);
    access.read_sectors(od::kFirstDescriptorSector + 3, 1, &m_buffer[std::size_t{3} * ss]);
    m_sectors = 4;
    m_boot = &m_buffer[next];
    next += ss;
  }
  if (!HasStandardId(&m_buffer[next])) throw error_badfmt();
  if (m_buffer[next] == od::kVdSupplementary) {
    if (m_buffer[next + 6] != 1 && m_buffer[next + 6] != 2) throw error_unsupfmt();
    m_supplementary = &m_buffer[next];
    next += ss;
  }
  if (!HasStandardId(&m_buffer[next])) throw error_badfmt();
  if (m_buffer[next] != od::kVdTerminator) throw error_unsupfmt();
  m_primary = m_buffer.data();
}

// Members go in reverse order: the boot manager before the directory tree it refers to, and both
// before the descriptor buffer.
iso_impl::vds::~vds() = default;

void iso_impl::vds::claim_dir_extent(std::uint32_t extent) {
  if (!m_dirExtents.insert(extent).second) throw error_badfmt();
}

// The subtraction cannot wrap, because m_dirBytes never grows past the volume. In a volume of
// 716,800 bytes with 700,000 counted, 16,800 more pass and 16,801 do not.
void iso_impl::vds::account_dir_bytes(std::uint64_t bytes) {
  const std::uint64_t volume = std::uint64_t{m_access.volume_blocks()} * m_access.block_size();
  if (bytes > volume - m_dirBytes) throw error_badfmt();
  m_dirBytes += bytes;
}

iso_impl::vds::dir_impl& iso_impl::vds::root_dir() {
  if (m_root) return *m_root;
  const std::uint8_t* record = m_primary + od::kRootRecordOffset;
  // The checks of any listed record; the root's sits at byte 156 of the
  // descriptor's sector. It must have data to list.
  check_dir_record(m_access, record, m_access.sector_size() - od::kRootRecordOffset, od::kRootRecordOffset);
  od::IsoDirRecord r;
  if (!LoadRecord(r, record, od::kMinDirRecord) || r.dataLength == 0) throw error_badfmt();
  // The extent is claimed after the object exists and stored last. Were it claimed first, a failed
  // construction would leave it claimed, and the next call would take the root for a loop.
  auto dir = std::make_unique<dir_impl>(*this, m_access, nullptr, 0, r.extent, r.dataLength);
  claim_dir_extent(r.extent);
  m_root = std::move(dir);
  return *m_root;
}

iso_impl::vds::bm_impl& iso_impl::vds::boot_manager() {
  if (m_bm) return *m_bm;
  if (!m_boot) throw std::runtime_error("not bootable");
  dir_impl& root = root_dir();
  // If the constructor throws, m_bm stays null and the next call builds again; the root made above
  // is kept.
  m_bm = std::make_unique<bm_impl>(m_access, root, m_boot, m_access.sector_size());
  return *m_bm;
}

std::uint32_t iso_impl::vds::lb_count() { return std::uint32_t{m_access.blocks_per_sector()} * m_sectors; }

void iso_impl::vds::lb_place(std::uint32_t) { throw std::logic_error("not impl"); }

// ---- iso_impl -------------------------------------------------------------------

iso_impl::iso_impl(reader* source, std::uint16_t sector_size)
    : m_access(source, sector_size), m_vds(std::make_unique<vds>(m_access)) {}

// The descriptor set holds a reference to m_access; being declared after it, it is destroyed
// first.
iso_impl::~iso_impl() = default;

void iso_impl::destroy() { delete this; }

const_iso::const_dir* iso_impl::root() {
  return capture<const_dir*>(nullptr, [&]() -> const_dir* { return &m_vds->root_dir(); });
}

std::uint16_t iso_impl::block_size() { return m_access.block_size(); }

std::uintptr_t iso_impl::commit() {
  set_constant_error(kErrOther, kNotImpl);
  return 0;
}

bool iso_impl::set_volume_text(int, const char*, std::uint32_t) {
  set_constant_error(kErrOther, kNotImpl);
  return false;
}

bool iso_impl::set_boot_image(const_file*) {
  set_constant_error(kErrOther, kNotImpl);
  return false;
}

void iso_impl::set_cancel(cancel_check* check, void* context) { m_access.set_cancel(check, context); }

// Tells only that a boot record was found at open. boot_manager() may still fail on such an image,
// since the catalogue and its files are checked there.
std::uint32_t iso_impl::flags() { return m_vds->has_boot_record() ? 0x100 : 0; }

const_iso::const_bm* iso_impl::boot_manager() {
  return capture<const_bm*>(nullptr, [&]() -> const_bm* { return &m_vds->boot_manager(); });
}

bool iso_impl::save(reader*) {
  set_constant_error(kErrOther, kNotImpl);
  return false;
}

}  // namespace tornak::impl
