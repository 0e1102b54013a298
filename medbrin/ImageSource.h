#pragma once
// A byte source the writers copy from: an image file, or (later) a file
// inside the boot image. Reads that cannot be satisfied throw.
#include <QString>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace medbrin {

class image_source {
 public:
  virtual ~image_source() = default;
  virtual uint64_t size() const = 0;
  // Exactly `length` bytes at `offset`, else a std::runtime_error.
  virtual void read(uint64_t offset, void* buffer, uint32_t length) = 0;
};

// A file of the host's file system.
std::shared_ptr<image_source> open_file_source(const QString& path);

}  // namespace medbrin
