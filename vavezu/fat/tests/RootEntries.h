#pragma once
// A FAT volume whose scan records the root directory's entries by long name
// (first cluster and size), for tests that need to find a file's chain.
#include <map>
#include <string>

#include "common/Packed.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/fat/FatVolume.h"

namespace fateng {

class CRootEntries : public CFatVolume {
 public:
  EngineError OnEntry(const FatCurrentEntry* e) override {
    if (!e) return zerr::kSuccess;
    std::string name;
    if (e->longName[0]) {
      std::size_t n = 0;
      while (e->longName[n]) ++n;
      char utf8[1100] = {};
      Utf16ToUtf8(utf8, sizeof utf8, e->longName, n);
      name = utf8;
    } else {
      name = e->shortName;
    }
    // The root's entries, by long name.
    if (e->dirCluster != RootCluster()) return zerr::kSuccess;
    const std::uint8_t* raw = m_dirBuffer.data() + e->offset;
    entries["/" + name] = {e->firstCluster, zbits::GetLE32(raw + 28)};
    return zerr::kSuccess;
  }
  struct Seen {
    std::uint32_t first, size;
  };
  std::map<std::string, Seen> entries;
};

}  // namespace fateng
