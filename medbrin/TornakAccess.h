#pragma once
// The ISO image library, loaded at run time by its file name: the builder
// offers the USB stick only when both of its entries resolve. Readers over an
// image file and over a disc, and the library's failures as exceptions.
#include <QString>

#include <cstdint>
#include <exception>
#include <string>

#include "tornak/Tornak.h"

namespace medbrin {

class error_tornak : public std::exception {
 public:
  // From the library's last error (codes 0-5; any other is refused with
  // std::invalid_argument).
  error_tornak();
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

// Loads the library (first beside the program, then by its name alone);
// true when open_iso and lasterr both resolved.
bool load_tornak(const QString& programFolder);
bool tornak_loaded();
tornak::open_iso_fn tornak_open_iso();
void tornak_check(bool ok);
template <typename T>
T* tornak_check_ptr(T* p) {
  if (!p) throw error_tornak();
  return p;
}

class tornak_file_reader final : public tornak::reader {
 public:
  explicit tornak_file_reader(const QString& path);  // throws when it cannot be opened
  ~tornak_file_reader() override;
  uint64_t size() override;
  bool read(uint64_t offset, void* buffer, uint32_t length) override;

 private:
  int m_fd = -1;
};

// A disc in a CD/DVD drive, read in transfers of at most 30 blocks.
class tornak_disc_reader final : public tornak::reader {
 public:
  explicit tornak_disc_reader(uint8_t drive);  // cdb_error when the media cannot be asked
  uint64_t size() override { return m_size; }
  bool read(uint64_t offset, void* buffer, uint32_t length) override;

 private:
  uint8_t m_drive;
  uint64_t m_size;
};

}  // namespace medbrin
