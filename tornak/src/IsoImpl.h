#pragma once
// The implementation classes behind the interfaces of tornak/Tornak.h. They
// are internal to the shared library (hidden visibility); the host only sees
// the interfaces.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/noncopyable.hpp>

#include "tornak/Tornak.h"
#include "tornak/src/ImageAccess.h"

namespace tornak::impl {

// The checks every directory record passes before it is used: `available`
// bytes are held from `record` on, which sits at `offset_in_sector` of its
// sector. Raises error_badfmt.
void check_dir_record(const image_access& access, const std::uint8_t* record, std::size_t available,
                      std::size_t offset_in_sector);

class iso_impl final : public iso, boost::noncopyable {
 public:
  // An object that occupies a run of logical blocks. Kept for the editing
  // side of the interface; nothing reads it yet.
  class lbseq {
   public:
    virtual std::uint32_t lb_count() = 0;
    virtual void lb_place(std::uint32_t first) = 0;
    virtual ~lbseq() = default;
  };

  class vds;

  iso_impl(reader* source, std::uint16_t sector_size);
  ~iso_impl();

  // iso
  void destroy() override;
  const_dir* root() override;
  std::uint16_t block_size() override;
  std::uintptr_t commit() override;
  bool set_volume_text(int field, const char* text, std::uint32_t flags) override;
  bool set_boot_image(const_file* image) override;
  void set_cancel(cancel_check* check, void* context) override;
  std::uint32_t flags() override;
  const_bm* boot_manager() override;
  void reserved_iso_0() override {}
  void reserved_iso_1() override {}
  void reserved_iso_2() override {}
  void reserved_iso_3() override {}
  void reserved_iso_4() override {}
  void reserved_iso_5() override {}
  void reserved_iso_6() override {}
  void reserved_iso_7() override {}
  void reserved_iso_8() override {}
  void reserved_iso_9() override {}
  bool save(reader* target) override;

 private:
  image_access m_access;
  std::unique_ptr<vds> m_vds;
};

// The volume descriptor set, validated at open, and the objects made from it.
class iso_impl::vds : public iso_impl::lbseq, boost::noncopyable {
 public:
  class names;
  class file_impl;
  class dir_impl;
  class bm_impl;

  explicit vds(image_access& access);
  ~vds() override;

  bool has_boot_record() const { return m_boot != nullptr; }
  // Made on first use and kept; a failure caches nothing.
  dir_impl& root_dir();
  bm_impl& boot_manager();

  // A directory extent may appear once in the tree; a second appearance is a
  // loop (or an alias that would make walks endless) and is refused.
  void claim_dir_extent(std::uint32_t extent);
  bool dir_extent_claimed(std::uint32_t extent) const { return m_dirExtents.count(extent) != 0; }
  void release_dir_extent(std::uint32_t extent) { m_dirExtents.erase(extent); }
  // Directory extents of a sound volume never overlap, so together they fit
  // in the volume; more means extents were made to overlap, and reading them
  // would multiply the image in memory.
  void account_dir_bytes(std::uint64_t bytes);
  void account_dir_bytes_returned(std::uint64_t bytes) { m_dirBytes -= bytes; }

  std::uint32_t lb_count() override;
  void lb_place(std::uint32_t first) override;

 private:
  image_access& m_access;
  std::uint32_t m_sectors = 3;
  std::vector<std::uint8_t> m_buffer;
  const std::uint8_t* m_primary = nullptr;
  const std::uint8_t* m_boot = nullptr;
  const std::uint8_t* m_supplementary = nullptr;  // recorded; identifiers come from the primary tree
  std::unique_ptr<dir_impl> m_root;
  std::unique_ptr<bm_impl> m_bm;
  std::unordered_set<std::uint32_t> m_dirExtents;
  std::uint64_t m_dirBytes = 0;
};

// The identifier part of a file or directory: its directory record inside
// the parent's extent buffer (none for the root) and the cached identifier.
class iso_impl::vds::names {
 public:
  names(const std::uint8_t* record, std::size_t length) : m_record(record), m_recordLength(length) {}
  // The ISO 9660 identifier without its version suffix (name kind 1).
  const std::string& identifier();

 protected:
  const std::uint8_t* m_record;
  std::size_t m_recordLength;
  std::string m_identifier;
};

class iso_impl::vds::file_impl final : public iso::file, public iso_impl::lbseq, public names, boost::noncopyable {
 public:
  file_impl(image_access& access, const std::uint8_t* record, std::size_t length);

  std::uint32_t data_length() const { return m_dataLength; }
  std::uint32_t extent_block() const { return m_extent; }
  // Throws; the exported read wraps it.
  void read_at(std::uint64_t offset, void* buffer, std::uint32_t length);

  // fsinfo
  const char* name(int kind) override;
  const char* info_text(int kind) override;
  void reserved_fsinfo_0() override {}
  void reserved_fsinfo_1() override {}
  void reserved_fsinfo_2() override {}
  void reserved_fsinfo_3() override {}
  void reserved_fsinfo_4() override {}
  bool rename(int kind, const char* text) override;
  bool set_attributes(std::uint32_t mask, std::uint32_t value) override;
  // const_file
  std::uint32_t extent() override { return m_extent; }
  void reserved_file_0() override {}
  void reserved_file_1() override {}
  void reserved_file_2() override {}
  void reserved_file_3() override {}
  void reserved_file_4() override {}
  // reader
  std::uint64_t size() override { return m_dataLength; }
  bool read(std::uint64_t offset, void* buffer, std::uint32_t length) override;
  // removable
  bool remove() override { return false; }
  // lbseq
  std::uint32_t lb_count() override;
  void lb_place(std::uint32_t first) override;

 private:
  image_access& m_access;
  std::uint32_t m_extent;
  std::uint32_t m_dataLength;
};

class iso_impl::vds::dir_impl final : public iso::dir, public iso_impl::lbseq, public names, boost::noncopyable {
 public:
  // One listed child; the directory owns its object.
  struct child {
    dir_entry entry;
    std::unique_ptr<iso_impl::lbseq> owner;
    file_impl* file = nullptr;
    dir_impl* dir = nullptr;
  };

  // `record` is null for the root, whose record lives in the descriptor.
  dir_impl(vds& set, image_access& access, const std::uint8_t* record, std::size_t length, std::uint32_t extent,
           std::uint32_t data_length);

  // Throwing forms used by the library's own walks; null at the end.
  const child* next_child();
  void restart() { m_cursor = 0; }
  void scan_tree(std::uint32_t mode, bool recursive);

  // fsinfo
  const char* name(int kind) override;
  const char* info_text(int kind) override { return ""; }
  void reserved_fsinfo_0() override {}
  void reserved_fsinfo_1() override {}
  void reserved_fsinfo_2() override {}
  void reserved_fsinfo_3() override {}
  void reserved_fsinfo_4() override {}
  bool rename(int kind, const char* text) override;
  bool set_attributes(std::uint32_t mask, std::uint32_t value) override;
  // const_dir
  const_file* create_file(const char* name, reader* data, std::uint32_t flags) override { return nullptr; }
  const_dir* create_dir(const char* name, std::uint32_t flags) override { return nullptr; }
  bool scan(std::uint32_t mode, bool recursive) override;
  const dir_entry* next() override;
  bool rewind() override;
  bool remove_entry(const dir_entry* entry) override;
  void reserved_dir_0() override {}
  void reserved_dir_1() override {}
  void reserved_dir_2() override {}
  void reserved_dir_3() override {}
  void reserved_dir_4() override {}
  bool move_entry(const dir_entry* entry, const_dir* target, const char* name) override { return false; }
  // removable
  bool remove() override { return false; }
  // lbseq
  std::uint32_t lb_count() override;
  void lb_place(std::uint32_t first) override;

 private:
  void load_extent();
  // The offset of the record after the current one (the first when there is
  // no position yet), checked; false when the extent holds no further record.
  bool following_record(bool has_position, std::size_t position, std::size_t& found) const;
  void check_record(std::size_t offset) const;
  std::unique_ptr<iso_impl::lbseq> make_child(std::size_t offset, child& out);

  vds& m_set;
  image_access& m_access;
  std::uint32_t m_extent;
  std::uint32_t m_extentBlocks;
  bool m_loaded = false;
  std::vector<std::uint8_t> m_buffer;
  bool m_hasPosition = false;
  std::size_t m_position = 0;
  std::deque<child> m_children;
  std::size_t m_cursor = 0;  // == m_children.size() at the end
};

// The boot manager of a recovery image: four catalogue files and the entries
// of its state file.
class iso_impl::vds::bm_impl final : public const_iso::const_bm, boost::noncopyable {
 public:
  bm_impl(image_access& access, dir_impl& root, const std::uint8_t* boot_record, std::size_t length);

  const boot_entry* entry(std::uint32_t index) override;
  std::uint32_t count() override { return static_cast<std::uint32_t>(m_entries.size()); }

 private:
  struct bm_file {
    const char* name;
    std::uint32_t load = 0;
    std::uint16_t sectors = 0;  // 512-byte units
    file_impl* file = nullptr;
  };
  enum class field { kernel, options, initrd };
  struct reference {
    std::uint32_t length;
    std::size_t entry;
    field which;
  };

  void read_catalogue(const std::uint8_t* boot_record, std::size_t length);
  void find_files();
  void read_state_file();
  void add_reference(std::uint64_t record_position, std::size_t entry, field which);
  void resolve_references();

  image_access& m_access;
  dir_impl& m_root;
  bm_file m_files[4];
  std::vector<boot_entry> m_entries;
  std::multimap<std::uint32_t, reference> m_pending;
  std::size_t m_unresolved = 0;
};

}  // namespace tornak::impl
