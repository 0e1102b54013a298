// tavrin: packs the MFT of an unmounted NTFS volume (moves tail records to
// free places at its head, cuts unused records off its end).
#include <clocale>
#include <cstdio>
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "common/Packed.h"
#include "tools/ntfs/Paths.h"
#include "tools/ntfs/ToolMain.h"

using namespace ntools;

namespace {
void Usage(const char* program) {
  std::fprintf(stderr, "Packs MFT records and/or Truncate MFT on NTFS volume\n");
  std::fprintf(stderr,
               "Usage: %s [options] device\n"
               "  -c                Compact MFT records (move tail records to the head of $MFT)\n"
               "  -t                Truncate MFT (remove unused tail records)\n"
               "  --help            Display this help\n"
               "  --trace           Turn on ZYNK trace\n"
               "  --verbose         Explain what is being done\n"
               "  --version         Show version and exit\n",
               program);
  std::fprintf(stderr, "E.g. %s -c -t /dev/hdb1\n", program);
}
}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  const char* device = nullptr;
  std::uint32_t flags = 0;
  bool verbose = false;
  if (argc < 2) {
    Usage(argv[0]);
    return -1;
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (device == nullptr) device = a;
      continue;
    }
    if (std::strcmp(a, "--help") == 0) {
      Usage(argv[0]);
      return -1;
    } else if (std::strcmp(a, "--trace") == 0) {
      EnableTrace();
    } else if (std::strcmp(a, "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(a, "--version") == 0) {
      std::fprintf(stderr, "tavrin 1.0\nVandrel Software\n\n");
      return 1;
    } else if (a[1] == 'c') {
      flags |= 0x01;
    } else if (a[1] == 't') {
      flags |= 0x02;
    } else {
      std::fprintf(stderr, "Error in argument: \"%s\"\n", a);
      Usage(argv[0]);
      return -1;
    }
  }
  if (const int refused = CheckDevice(device, verbose, "Operation impossible")) return refused;
  RegisterTrace();
  MountedVolume volume;
  std::uint32_t rc = volume.Open(device, false, ZYNK::ZYNK_FS_NTFS, false);
  if (rc == 0) {
    if (flags == 0) std::fprintf(stderr, "Neither options (\"-c\" \"-t\") are set\n");
    CZYNK_Message* message = GetMessageService(nullptr);
    const ZHandle handle = ZYNK::RegisterMessage(message);
    std::uint8_t record[8];
    zbits::PutLE32(record, handle);
    zbits::PutLE32(record + 4, flags);
    rc = volume.driver()->FsIoControl(155, record, sizeof record, nullptr, 0, nullptr);
    ZYNK::UnregisterMessage(handle);
    const std::uint32_t closed = volume.Close();
    if (rc == 0) rc = closed;
  }
  if (rc == 0) {
    std::fprintf(stderr, "OK\n");
    return 0;
  }
  std::fprintf(stderr, "Error 0x%lx, \"%s\"\n", static_cast<unsigned long>(rc), GetErrorText(rc));
  return ExitStatusOf(rc);
}
