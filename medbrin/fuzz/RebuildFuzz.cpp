// The recovery image rebuilt from a template of hostile bytes. The input is
// a sparse image (bio/fuzz/SparseImage.h) of at most 8 MiB, seeded with tiny
// images that xorriso made (make_iso_corpus.sh): a boot floppy,
// a no-emulation boot file, the boot manager's files with a state file.
// With one file of the user's own, the rebuild either refuses the template
// (an exception) or lays out an image whose descriptors carry the recovery
// markers and a boot record, and whose first megabytes read back (a read
// the template cannot serve is refused, never answered with other bytes).
#include <QFileInfo>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bio/fuzz/SparseImage.h"
#include "medbrin/Cdb.h"
#include "medbrin/Rebuild.h"

namespace {

constexpr std::uint64_t kMostSectors = 16384;
constexpr std::uint64_t kReadBack = 4u << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

class CMemorySource final : public medbrin::image_source {
 public:
  explicit CMemorySource(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  uint64_t size() const override { return m_bytes.size(); }
  void read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset > m_bytes.size() || length > m_bytes.size() - offset) throw std::runtime_error("read beyond the image");
    std::memcpy(buffer, m_bytes.data() + offset, length);
  }

 private:
  std::vector<std::uint8_t> m_bytes;
};

std::string g_folder;
QList<QFileInfo> g_items;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/rebuild-fuzz-XXXXXX";
  Check(::mkdtemp(folder) != nullptr);
  g_folder = folder;
  std::ofstream(g_folder + "/notes.txt") << "notes\n";
  g_items = {QFileInfo(QString::fromStdString(g_folder + "/notes.txt"))};
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
  });
  medbrin::cdb_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  auto templ = std::make_shared<CMemorySource>(
      sparse::Expand(data, size, std::min<std::uint64_t>(sparse::Sectors(data, size), kMostSectors)));
  std::shared_ptr<medbrin::iso9660rr_img_with_files> image;
  try {
    image = std::make_shared<medbrin::iso9660rr_img_with_files>(templ, "MY_DISC", g_items);
  } catch (const std::exception&) {
    return 0;
  }
  Check(image->size() >= 18 * 2048);
  std::vector<std::uint8_t> head(18 * 2048);
  image->read(0, head.data(), static_cast<std::uint32_t>(head.size()));
  const std::uint8_t* pvd = head.data() + 16 * 2048;
  Check(pvd[0] == 1 && std::memcmp(pvd + 1, "CD001", 5) == 0);
  const std::string application(reinterpret_cast<const char*>(pvd + 574), 128);
  Check(application.rfind(medbrin::kRecoveryMarkers, 0) == 0);
  const std::uint8_t* boot = head.data() + 17 * 2048;
  Check(boot[0] == 0 && std::memcmp(boot + 1, "CD001", 5) == 0 && std::memcmp(boot + 7, "EL TORITO", 9) == 0);
  std::vector<std::uint8_t> piece(65536);
  for (std::uint64_t at = 0; at < std::min(image->size(), kReadBack); at += piece.size()) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece.size(), image->size() - at));
    try {
      image->read(at, piece.data(), n);
    } catch (const std::runtime_error&) {
      // A file the template claims beyond its own end.
    }
  }
  return 0;
}
