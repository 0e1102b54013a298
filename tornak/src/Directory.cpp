// Directories and files: record checks, the lazy listing, identifiers, file
// reads and the scan walk.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tornak/IsoRecords.h"
#include "tornak/src/Errors.h"
#include "tornak/src/IsoImpl.h"

namespace tornak::impl {

namespace {

namespace od = tornak::ondisk;

constexpr const char* kNotImplemented = "not implemented";

// Shared by every directory: the answer of `next` past the last child.
dir_entry g_endEntry{kEntryEnd, nullptr};

od::IsoDirRecord DecodeRecord(const std::uint8_t* p, std::size_t available) {
  od::IsoDirRecord r;
  if (!LoadRecord(r, p, available)) throw error_badfmt();
  return r;
}

}  // namespace

using vds = iso_impl::vds;

// ---- names ---------------------------------------------------------------------

const std::string& vds::names::identifier() {
  if (!m_identifier.empty() || !m_record) return m_identifier;
  // The record was checked when it was listed: the identifier lies inside it.
  const std::uint8_t len = m_record[32];
  const char* id = reinterpret_cast<const char*>(m_record + 33);
  // A file identifier's version follows its separator ("README.;1"), which
  // many writers leave out where there is no extension ("README;1"): both
  // forms are read.
  std::size_t end = len;
  for (std::size_t i = 0; i < len; ++i) {
    if (id[i] == ';') {
      if (i > 31) throw error_badfmt();
      end = i;
      break;
    }
  }
  std::string text(id, end);
  // The host makes files and folders under these names: a name that is a
  // path step of its own, or holds a separator or a NUL, would escape or
  // truncate its place in the tree.
  if (text == "." || text == ".." || text.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw error_badfmt();
  m_identifier = std::move(text);
  return m_identifier;
}

// ---- file_impl -----------------------------------------------------------------

vds::file_impl::file_impl(image_access& access, const std::uint8_t* record, std::size_t length)
    : names(record, length), m_access(access) {
  const od::IsoDirRecord r = DecodeRecord(record, length);
  m_extent = r.extent;
  m_dataLength = r.dataLength;
}

void vds::file_impl::read_at(std::uint64_t offset, void* buffer, std::uint32_t length) {
  // Bounded by the image, not by the file: the boot manager reads its state
  // file by whole catalogue sectors.
  const std::uint64_t start = std::uint64_t{m_extent} * m_access.block_size();
  if (offset > std::numeric_limits<std::uint64_t>::max() - start) throw error_badfmt();
  m_access.read_bytes(start + offset, buffer, length);
}

bool vds::file_impl::read(std::uint64_t offset, void* buffer, std::uint32_t length) {
  return capture_read([&] { read_at(offset, buffer, length); });
}

const char* vds::file_impl::name(int kind) {
  return capture<const char*>(nullptr, [&]() -> const char* {
    if (kind == 1) return identifier().c_str();
    if (kind == 0 || kind == 2) throw std::runtime_error(kNotImplemented);
    if (kind == 3) throw std::runtime_error("not present");
    throw std::invalid_argument("");
  });
}

const char* vds::file_impl::info_text(int) {
  set_constant_error(kErrOther, kNotImplemented);
  return nullptr;
}

bool vds::file_impl::rename(int, const char*) {
  set_constant_error(kErrOther, kNotImplemented);
  return false;
}

bool vds::file_impl::set_attributes(std::uint32_t, std::uint32_t) {
  set_constant_error(kErrOther, kNotImplemented);
  return false;
}

std::uint32_t vds::file_impl::lb_count() { throw std::logic_error(kNotImplemented); }
void vds::file_impl::lb_place(std::uint32_t) { throw std::logic_error(kNotImplemented); }

// ---- dir_impl ------------------------------------------------------------------

vds::dir_impl::dir_impl(vds& set, image_access& access, const std::uint8_t* record, std::size_t length,
                        std::uint32_t extent, std::uint32_t data_length)
    : names(record, length), m_set(set), m_access(access), m_extent(extent) {
  // Whole blocks covering the data length. Records past the data length are
  // not the directory's, so nothing beyond its last block is read.
  const std::uint32_t bs = access.block_size();
  m_extentBlocks = data_length / bs + (data_length % bs != 0 ? 1 : 0);
}

void check_dir_record(const image_access& access, const std::uint8_t* record, std::size_t available,
                      std::size_t offset_in_sector) {
  const od::IsoDirRecord r = DecodeRecord(record, available);
  const std::size_t ss = access.sector_size();
  const std::uint16_t bps = access.blocks_per_sector();
  if (r.volumeSequence.Get() != 1) throw error_badfmt();
  if (r.length < od::kMinDirRecord || r.length - 33u < r.identifierLength) throw error_badfmt();
  // Records never cross a sector, and never leave the bytes we hold.
  if (ss - offset_in_sector < r.length || available < r.length) throw error_badfmt();
  if (r.extent % bps != 0 || r.extent / bps < 16) throw error_badfmt();
  if ((r.flags & od::kDirFlagDirectory) && r.dataLength == 0) throw error_badfmt();
}

void vds::dir_impl::check_record(std::size_t offset) const {
  if (offset >= m_buffer.size()) throw error_badfmt();
  check_dir_record(m_access, &m_buffer[offset], m_buffer.size() - offset, offset % m_access.sector_size());
}

bool vds::dir_impl::following_record(bool has_position, std::size_t position, std::size_t& found) const {
  const std::size_t size = m_buffer.size();
  const std::size_t ss = m_access.sector_size();
  std::size_t offset = 0;
  if (has_position) {
    offset = position + m_buffer[position];
    if (offset >= size) return false;
    // A zero byte ends the records of this sector; the next one starts the
    // following sector.
    if (m_buffer[offset] == 0) {
      offset += ss - offset % ss;
      if (offset >= size) return false;
    }
  }
  if (offset >= size) return false;
  check_record(offset);
  found = offset;
  return true;
}

void vds::dir_impl::load_extent() {
  // Validate the extent against the volume before sizing the buffer, so a
  // hostile length never allocates more than the image holds.
  if (m_extent >= m_access.volume_blocks() || m_access.volume_blocks() - m_extent < m_extentBlocks)
    throw error_badfmt();
  if (m_extentBlocks > std::numeric_limits<std::uint32_t>::max() / m_access.block_size()) throw error_unsupfmt();
  const std::size_t bytes = std::size_t{m_extentBlocks} * m_access.block_size();
  m_set.account_dir_bytes(bytes);
  try {
    std::vector<std::uint8_t> buffer(bytes, 0);
    m_access.read_blocks(m_extent, m_extentBlocks, buffer.data());
    m_buffer = std::move(buffer);
  } catch (...) {
    // Not loaded after all: the next call tries again with the same budget.
    m_set.account_dir_bytes_returned(bytes);
    throw;
  }
  m_loaded = true;
  m_hasPosition = false;
}

std::unique_ptr<iso_impl::lbseq> vds::dir_impl::make_child(std::size_t offset, child& out) {
  const std::uint8_t* record = &m_buffer[offset];
  const std::size_t length = record[0];
  const od::IsoDirRecord r = DecodeRecord(record, length);
  if (r.flags & od::kDirFlagDirectory) {
    if (m_set.dir_extent_claimed(r.extent)) throw error_badfmt();
    auto dir = std::make_unique<dir_impl>(m_set, m_access, record, length, r.extent, r.dataLength);
    out.entry = dir_entry{kEntryDir, static_cast<const_iso::const_dir*>(dir.get())};
    out.dir = dir.get();
    return dir;
  }
  auto file = std::make_unique<file_impl>(m_access, record, length);
  out.entry = dir_entry{kEntryFile, static_cast<const_iso::const_file*>(file.get())};
  out.file = file.get();
  return file;
}

const vds::dir_impl::child* vds::dir_impl::next_child() {
  if (m_cursor >= m_children.size()) {
    if (!m_loaded) load_extent();
    if (!m_hasPosition) {
      // The "." and ".." records open every directory and are not listed.
      std::size_t dot = 0, dotdot = 0;
      if (!following_record(false, 0, dot)) throw error_badfmt();
      if (m_buffer[dot + 32] != 1 || m_buffer[dot + 33] != 0) throw error_badfmt();
      if (!following_record(true, dot, dotdot)) throw error_badfmt();
      if (m_buffer[dotdot + 32] != 1 || m_buffer[dotdot + 33] != 1) throw error_badfmt();
      m_hasPosition = true;
      m_position = dotdot;
    }
    std::size_t offset = 0;
    if (!following_record(true, m_position, offset)) return nullptr;
    child made;
    made.owner = make_child(offset, made);
    if (made.dir) m_set.claim_dir_extent(made.dir->m_extent);
    try {
      m_children.push_back(std::move(made));
    } catch (...) {
      // Out of memory: push_back left `made` untouched, so give its claim back.
      if (made.dir) m_set.release_dir_extent(made.dir->m_extent);
      throw;
    }
    // Committed only now: a failing record is met again by the next call.
    m_position = offset;
    m_cursor = m_children.size() - 1;
  }
  return &m_children[m_cursor++];
}

const dir_entry* vds::dir_impl::next() {
  return capture<const dir_entry*>(nullptr, [&]() -> const dir_entry* {
    const child* c = next_child();
    return c ? &c->entry : &g_endEntry;
  });
}

bool vds::dir_impl::rewind() {
  restart();
  return true;
}

void vds::dir_impl::scan_tree(std::uint32_t mode, bool recursive) {
  if (mode & 2) throw std::runtime_error("not impl-ed");
  if (mode == 0 || mode >= 4) throw std::invalid_argument("bad flags");
  // An explicit stack: a deep tree must not exhaust ours.
  std::vector<dir_impl*> stack{this};
  restart();
  while (!stack.empty()) {
    const child* c = stack.back()->next_child();
    if (!c) {
      stack.pop_back();
      continue;
    }
    m_access.check_cancel();
    if (c->file) {
      c->file->identifier();
    } else {
      c->dir->identifier();
      if (recursive) {
        c->dir->restart();
        stack.push_back(c->dir);
      }
    }
  }
}

bool vds::dir_impl::scan(std::uint32_t mode, bool recursive) {
  return capture(false, [&] {
    scan_tree(mode, recursive);
    return true;
  });
}

const char* vds::dir_impl::name(int kind) {
  return capture<const char*>(nullptr, [&]() -> const char* {
    if (kind == 1) return identifier().c_str();
    if (kind == 0 || kind == 2) throw std::runtime_error(kNotImplemented);
    if (kind == 3) throw std::runtime_error("not present");
    throw std::invalid_argument("");
  });
}

bool vds::dir_impl::remove_entry(const dir_entry*) {
  set_constant_error(kErrOther, kNotImplemented);
  return false;
}

bool vds::dir_impl::rename(int, const char*) {
  set_constant_error(kErrOther, kNotImplemented);
  return false;
}

bool vds::dir_impl::set_attributes(std::uint32_t, std::uint32_t) {
  set_constant_error(kErrOther, kNotImplemented);
  return false;
}

std::uint32_t vds::dir_impl::lb_count() { throw std::logic_error(kNotImplemented); }
void vds::dir_impl::lb_place(std::uint32_t) { throw std::logic_error(kNotImplemented); }

}  // namespace tornak::impl
