// Any text as a mount table, swap list or devfs name.
#include <cstdint>
#include <string>

#include "bio/Mounts.h"

// Results are dropped: a run fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built with an explicit size, since the input has no terminator and may hold NUL bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bio::MountEntry& e : bio::ParseMountTable(text)) {
    (void)bio::MountFlagsFromOptions(e.options);
    std::string data;
    (void)bio::KernelMountFlags(e.options, &data);
    (void)bio::FuseHelperOptions(e.options);
    (void)bio::FuseHelperOf(e.type, "");
  }
  (void)bio::ParseSwaps(text);
  (void)bio::ClassicDevfsName(text.substr(0, 200), size % 256, static_cast<unsigned>(size * 7));
  return 0;
}
