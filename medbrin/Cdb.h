#pragma once
// The CD/DVD library as the builder uses it: every status but success becomes
// a cdb_error, the library is started once and stopped at exit, and a laid-out
// image file system reads like any other image source.
#include <cstdint>
#include <exception>
#include <memory>

#include "cdb/CdbRecords.h"
#include "medbrin/ImageSource.h"

namespace medbrin {

// The bytes of a CD/DVD data block.
inline constexpr uint32_t kDiscBlock = 2048;

class cdb_error : public std::exception {
 public:
  const char* what() const noexcept override { return "CDB Error"; }
};

// The library refuses a boot entry for a file the image does not hold: a
// template with neither the boot manager's files nor a boot floppy.
class error_no_boot_image : public cdb_error {
 public:
  const char* what() const noexcept override {
    return "the image holds neither the boot manager's files nor DOS.IMG in its root, so the new disc could not start";
  }
};

void cdb_check(int32_t status);
// Starts the library (1,024 cache objects, its core, no text sink); it is
// stopped when the process ends.
void cdb_start();
// The local date and time as a directory record holds it; the date is read
// again until it agrees, so that the time belongs to it.
CDB_ISO_DATE current_iso_date();

namespace cdb {

// A Rock Ridge image file system of the library.
class fs final : public image_source {
 public:
  static std::shared_ptr<fs> create();
  ~fs() override;
  fs(const fs&) = delete;
  fs& operator=(const fs&) = delete;

  uint32_t handle() const { return m_handle; }
  const CDB_ISO_DATE& date() const { return m_date; }
  uint32_t root_node() const;
  void build();
  // The first block of the root directory, from the laid-out primary volume
  // descriptor.
  uint32_t root_directory_block() const;

  uint64_t size() const override;
  void read(uint64_t offset, void* buffer, uint32_t length) override;

 private:
  fs() = default;
  uint32_t m_handle = 0;
  CDB_ISO_DATE m_date{};
};

}  // namespace cdb
}  // namespace medbrin
