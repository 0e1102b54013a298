// The boot manager of a recovery image: the El Torito catalogue with its four
// plain entries, the four boot-manager files in the root, and the state file
// whose entries name kernels, command-line files and ramdisks by the position
// of their directory records.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tornak/BootManagerRecords.h"
#include "tornak/IsoRecords.h"
#include "tornak/src/Errors.h"
#include "tornak/src/IsoImpl.h"

namespace tornak::impl {

namespace {

namespace od = tornak::ondisk;

bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

using vds = iso_impl::vds;

vds::bm_impl::bm_impl(image_access& access, dir_impl& root, const std::uint8_t* boot_record, std::size_t length)
    : m_access(access),
      m_root(root),
      m_files{{"BM_MBR."}, {"BM.BIN"}, {"BM_STAT."}, {"BM_HIDE."}} {
  read_catalogue(boot_record, length);
  find_files();
  read_state_file();
  resolve_references();
}

const boot_entry* vds::bm_impl::entry(std::uint32_t index) {
  if (index >= m_entries.size()) {
    set_constant_error(kErrOther, "bad index");
    return nullptr;
  }
  return &m_entries[index];
}

void vds::bm_impl::read_catalogue(const std::uint8_t* boot_record, std::size_t length) {
  od::IsoBootRecord br;
  if (!LoadRecord(br, boot_record, length)) throw error_badfmt();
  if (std::memcmp(br.bootSystemId, od::kElToritoSystemId, sizeof od::kElToritoSystemId) != 0) throw error_badfmt();

  std::vector<std::uint8_t> sector(m_access.sector_size());
  m_access.read_sectors(br.catalogueSector, 1, sector.data());
  od::BootCatalogueHead cat;
  if (!LoadRecord(cat, sector.data(), sector.size())) throw error_badfmt();

  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < sizeof(od::ElToritoValidation); i += 2) sum += zbits::GetLE16(&sector[i]);
  const od::ElToritoValidation& v = cat.validation;
  if (v.headerId != 1 || v.platformId != 0 || sum != 0 || v.key55 != 0x55 || v.keyAA != 0xAA) throw error_badfmt();

  const od::ElToritoEntry& d = cat.defaultEntry;
  if (d.bootIndicator != od::kBootIndicatorBootable || d.mediaType != 0 || d.systemType != 0 || d.unused5 != 0 ||
      !AllZero(d.reserved, sizeof d.reserved))
    throw error_unsupfmt();
  m_files[0].load = d.loadRba;
  m_files[0].sectors = d.sectorCount;

  // Three plain non-bootable entries follow; a section header or anything
  // else is a catalogue this library does not read.
  for (int i = 0; i < 3; ++i) {
    const od::ElToritoEntry& e = cat.extra[i];
    if (e.bootIndicator != 0 || e.mediaType != 0 || e.systemType != 0 || e.unused5 != 0 ||
        !AllZero(e.reserved, sizeof e.reserved))
      throw error_unsupfmt();
    m_files[i + 1].load = e.loadRba;
    m_files[i + 1].sectors = e.sectorCount;
  }
}

void vds::bm_impl::find_files() {
  m_root.restart();
  for (;;) {
    m_access.check_cancel();
    const dir_impl::child* c = m_root.next_child();
    if (!c) break;
    if (!c->file) continue;
    file_impl& f = *c->file;
    bm_file* match = nullptr;
    for (bm_file& r : m_files)
      if (r.load == f.extent_block()) {
        match = &r;
        break;
      }
    if (!match) continue;
    // Some writers give an empty file the block of the file after it; an
    // empty file that is not the expected one is passed over, not taken as
    // a conflict.
    if (match->file || f.identifier() != match->name) {
      if (f.data_length() == 0) continue;
      break;
    }
    match->file = &f;
    bool all = true;
    for (const bm_file& r : m_files) all = all && r.file;
    if (all) break;
  }
  for (const bm_file& r : m_files)
    if (!r.file) throw error_unsupfmt();
}

void vds::bm_impl::read_state_file() {
  const bm_file& stat = m_files[2];
  const std::uint32_t bytes = std::uint32_t{stat.sectors} * 512;
  // Too short for its own header: nothing can be read from it.
  if (bytes < sizeof(od::BmStatHeader)) throw error_badfmt();
  std::vector<std::uint8_t> data(bytes);
  stat.file->read_at(0, data.data(), bytes);

  od::BmStatHeader head;
  if (!LoadRecord(head, data.data(), data.size())) throw error_badfmt();
  if (head.magic != od::kBmStatMagic) throw error_badfmt();
  if (head.reserved != 0) throw error_unsupfmt();
  // The entry table must lie inside the bytes the catalogue gives the file.
  if ((data.size() - sizeof head) / sizeof(od::BmStatEntry) < head.count) throw error_badfmt();

  m_entries.assign(head.count, boot_entry{});
  for (std::size_t i = 0; i < head.count; ++i) {
    od::BmStatEntry e;
    if (!LoadRecord(e, data.data(), data.size(), sizeof head + i * sizeof e)) throw error_badfmt();
    std::memcpy(m_entries[i].label, e.label, sizeof e.label);
    m_entries[i].label[15] = '\0';
    const std::uint64_t base = std::uint64_t{e.baseSector} * 512;
    if (e.kernelRecord == 0) throw error_badfmt();
    add_reference(base + e.kernelRecord, i, field::kernel);
    if (e.optionsRecord != 0) add_reference(base + e.optionsRecord, i, field::options);
    if (e.initrdRecord != 0) add_reference(base + e.initrdRecord, i, field::initrd);
  }
}

void vds::bm_impl::add_reference(std::uint64_t record_position, std::size_t entry, field which) {
  std::uint8_t raw[od::kMinDirRecord];
  m_access.read_bytes(record_position, raw, sizeof raw);
  od::IsoDirRecord r;
  if (!LoadRecord(r, raw, sizeof raw)) throw error_badfmt();
  m_pending.emplace(r.extent.Get(), reference{r.dataLength, entry, which});
  ++m_unresolved;
}

void vds::bm_impl::resolve_references() {
  if (m_unresolved == 0) return;
  std::vector<dir_impl*> stack{&m_root};
  m_access.check_cancel();
  m_root.restart();
  while (!stack.empty() && m_unresolved != 0) {
    const dir_impl::child* c = stack.back()->next_child();
    if (!c) {
      stack.pop_back();
      continue;
    }
    m_access.check_cancel();
    if (c->dir) {
      c->dir->restart();
      stack.push_back(c->dir);
      continue;
    }
    file_impl& f = *c->file;
    f.identifier();
    auto [first, last] = m_pending.equal_range(f.extent_block());
    for (auto it = first; it != last;) {
      // A file at the extent with another length is not the one named (an
      // empty file sharing the block of the next one); it stays pending.
      if (it->second.length != f.data_length()) {
        ++it;
        continue;
      }
      boot_entry& be = m_entries[it->second.entry];
      const_iso::const_file* taken = &f;
      switch (it->second.which) {
        case field::kernel: be.kernel = taken; break;
        case field::options: be.options = taken; break;
        case field::initrd: be.initrd = taken; break;
      }
      it = m_pending.erase(it);
      --m_unresolved;
    }
  }
  if (m_unresolved != 0) throw error_badfmt();
}

}  // namespace tornak::impl
