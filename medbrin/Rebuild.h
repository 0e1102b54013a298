#pragma once
// The recovery image rebuilt with the user's own files: a new Rock Ridge
// image that holds those files and the whole tree of the template image, with
// the template's boot entries made again, its boot manager told where the new
// root directory lies, and the recovery-disc markers in the application
// identifier. The template's file data is read from the template on demand.
#include <QFileInfo>
#include <QList>

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "medbrin/Cdb.h"
#include "medbrin/ImageSource.h"

namespace medbrin {

class error_bad_format : public std::runtime_error {
 public:
  error_bad_format() : std::runtime_error("error_bad_format") {}
};

inline constexpr const char* kRecoveryMarkers = "VANDREL_CD;VANDREL_BOOTABLE;";

// A window of another source; reads outside the window are refused.
class reader_area : public image_source {
 public:
  reader_area(std::shared_ptr<image_source> source, uint64_t start, uint64_t length)
      : m_source(std::move(source)), m_start(start), m_length(length) {}
  uint64_t size() const override { return m_length; }
  void read(uint64_t offset, void* buffer, uint32_t length) override;
  // Whether the window lies inside its source.
  bool inside() const { return m_start <= m_source->size() && m_length <= m_source->size() - m_start; }

 private:
  std::shared_ptr<image_source> m_source;
  uint64_t m_start, m_length;
};

// The template image: its source and the primary volume descriptor up to
// the end of the application identifier.
class iso9660_template {
 public:
  explicit iso9660_template(std::shared_ptr<image_source> source);
  const std::shared_ptr<image_source>& source() const { return m_source; }
  uint16_t block_size() const;
  uint32_t root_extent() const;
  uint32_t root_length() const;
  // The volume identifier without trailing blanks and NULs.
  std::string volume_label() const;
  // The file of the root directory whose identifier is exactly `name`
  // (a version suffix included); error_bad_format when there is none.
  std::shared_ptr<image_source> find_root_file(const std::string& name) const;
  // Calls `each` (record bytes, record length) for every directory record of
  // the directory at `extent` of `length` bytes, in order.
  template <typename F>
  void walk(uint32_t extent, uint32_t length, F each) const;
  // The whole descriptor bytes 0-701.
  const uint8_t* descriptor() const { return m_pvd; }

 private:
  std::shared_ptr<image_source> m_source;
  uint8_t m_pvd[702]{};
};

// The rebuilt image.
class iso9660rr_img_with_files final : public image_source {
 public:
  iso9660rr_img_with_files(std::shared_ptr<image_source> templ, const std::string& label,
                           const QList<QFileInfo>& items);
  uint64_t size() const override { return m_fs->size(); }
  void read(uint64_t offset, void* buffer, uint32_t length) override;
  bool has_boot_manager() const { return m_bootManager; }

 private:
  class bm_mbr_reader;
  class bm_stat_reader;
  void add_local_item(const QFileInfo& item, uint32_t parent, int depth);
  void copy_template_dir(uint32_t extent, uint32_t length, uint32_t parent, bool top, int depth);
  uint32_t root_position_512() const;

  iso9660_template m_template;
  std::shared_ptr<cdb::fs> m_fs;
  std::map<uint32_t, std::shared_ptr<image_source>> m_data;
  std::vector<std::pair<uint32_t, std::shared_ptr<bm_mbr_reader>>> m_mbrPatches;
  std::vector<std::pair<uint32_t, std::shared_ptr<bm_stat_reader>>> m_statPatches;
  std::map<std::string, uint32_t> m_rootNames;
  std::vector<std::pair<uint64_t, std::shared_ptr<image_source>>> m_offsets;
  // Every folder extent copied: one reached twice is a loop or an alias.
  std::set<uint32_t> m_copiedFolders;
  bool m_bootManager = false;
};

}  // namespace medbrin
