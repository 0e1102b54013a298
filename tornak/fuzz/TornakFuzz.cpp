// Feeds arbitrary bytes to the library as an image and walks everything the
// host would: the tree, every file's first bytes, and the boot manager.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tornak/Tornak.h"

namespace {

class BytesReader : public tornak::reader {
 public:
  BytesReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  std::uint64_t size() override { return m_size; }
  bool read(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, offset 90
    // and length 20, only 10 remain and the read fails.
    if (offset > m_size || m_size - offset < length) return false;
    std::memcpy(buffer, m_data + offset, length);
    return true;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
};

// `budget` is shared by reference across the whole recursion, so it caps the total number of next
// calls, while `depth` caps the stack used by nested directories.
void Walk(tornak::iso::const_dir* dir, int depth, int& budget) {
  if (!dir || depth > 64) return;
  dir->rewind();
  std::vector<std::uint8_t> buf(4096);
  while (budget-- > 0) {
    const tornak::dir_entry* e = dir->next();
    // A null entry is a failed record, which next would meet again, so this directory is given up.
    if (!e || e->kind == tornak::kEntryEnd) return;
    if (auto* f = tornak::entry_file(e)) {
      f->name(1);
      const std::uint64_t n = f->size() < buf.size() ? f->size() : buf.size();
      f->read(0, buf.data(), static_cast<std::uint32_t>(n));
    } else if (auto* d = tornak::entry_dir(e)) {
      d->name(1);
      Walk(d, depth + 1, budget);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesReader source(data, size);
  tornak::iso* image = open_iso(&source, 2048);
  if (!image) return 0;
  if (tornak::iso::const_dir* root = image->root()) {
    root->scan(1, true);
    int budget = 10000;
    Walk(root, 0, budget);
  }
  // Null is the normal answer for an image without a boot record.
  if (tornak::iso::const_bm* bm = image->boot_manager()) {
    std::vector<std::uint8_t> buf(512);
    for (std::uint32_t i = 0; i < bm->count(); ++i) {
      const tornak::boot_entry* e = bm->entry(i);
      // Only the kernel is sure to be set; the other two may be null.
      for (auto* f : {e->kernel, e->options, e->initrd})
        if (f) f->read(0, buf.data(), f->size() < buf.size() ? static_cast<std::uint32_t>(f->size()) : 512);
    }
  }
  // Frees the tree and the boot entries together, so no pointer obtained above may be used
  // afterwards.
  image->destroy();
  return 0;
}
