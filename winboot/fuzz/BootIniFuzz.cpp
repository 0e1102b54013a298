// BOOT.INI as a disk may hold it: its sections and key lines walked, the
// default and timeout set, every entry's key rewritten and every other line
// deleted, as the boot repair does. The text never outgrows its capacity
// and every position the walk hands out lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "winboot/BootIniFile.h"

namespace {

void CheckInside(const BootIniFile& ini, const BootIniIterator& it) {
  const std::size_t n = ini.Text().size();
  if (it.keyStart + it.keyLength > n || it.valueStart + it.valueLength > n || it.lineStart > n || it.nextLine > n)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BootIniFile ini;
  if (ini.OpenText(std::string(reinterpret_cast<const char*>(data), size)) != 0) return 0;
  (void)ini.GetValue("boot loader", "default", 128, "");
  (void)ini.GetValue("boot loader", "timeout", 8, "30");
  BootIniIterator it;
  for (int steps = 0; steps < 400 && ini.NextKeyValue("operating systems", &it) == 0; ++steps) {
    CheckInside(ini, it);
    if (steps & 1) {
      if (ini.DeleteLine(&it) == 0) continue;
    } else {
      (void)ini.ReplaceKey(&it, "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS");
      CheckInside(ini, it);
      (void)ini.ReplaceValue(&it, "\"Windows (on Volume 2)\" /fastdetect");
      CheckInside(ini, it);
    }
    if (ini.Text().size() > BootIniFile::kCapacity) std::abort();
  }
  (void)ini.SetKeyValue("boot loader", "default", "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS", nullptr);
  (void)ini.SetKeyValue("boot loader", "timeout", "5", "\r\n");
  if (ini.Text().size() > BootIniFile::kCapacity) std::abort();
  return 0;
}
