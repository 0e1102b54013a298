// dorvane: shows the figures of an unmounted NTFS volume and changes its
// label, dirty state, serial number and the root's compression.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "common/Packed.h"
#include "tools/ntfs/Paths.h"
#include "tools/ntfs/ToolMain.h"

using namespace ntools;

namespace {

void Usage(const char* program) {
  std::fprintf(stderr,
               "Shows NTFS volume label, used space, dirty flag, version, serial number\n"
               "Allows to change NTFS volume label, dirty flag and serial number\n");
  std::fprintf(stderr,
               "Usage: %s [options] device\n"
               "  --label label    Sets new volume label.\n"
               "  --dirty set      Sets dirty flag.\n"
               "  --dirty clear    Clears dirty flag.\n"
               "  --compress set   Sets compress attribute for root directory.\n"
               "  --compress clear Clears compress attribute for root directory.\n"
               "  --serial lo-high Sets new serial number (in hex).\n"
               "  --trace          Turn on ZYNK trace.\n"
               "  --verbose        Explain what is being done.\n"
               "  --help           Display this help.\n"
               "E.g. ./dorvane --trace --verbose --label \"New Volume\" --dirty clear --serial "
               "AAAAAAAA-BBBBBBBB /dev/hdb1\n",
               program);
  std::fprintf(stderr, "E.g. %s /dev/hdb1\n", program);
}

struct Options {
  const char* device = nullptr;
  const char* label = nullptr;
  std::uint32_t serial[2] = {};
  bool serialGiven = false, dirtySet = false, dirtyClear = false, compressSet = false, compressClear = false;
  bool verbose = false;
};

// The root directory's handle for the control records that name it.
class RootObject {
 public:
  explicit RootObject(ZYNK::CZYNK* driver) : m_handle(ZYNK::RegisterFsObject(driver->GetVolume()->GetRoot())) {}
  ~RootObject() { ZYNK::UnregisterFsObject(m_handle); }
  RootObject(const RootObject&) = delete;
  RootObject& operator=(const RootObject&) = delete;
  ZHandle handle() const { return m_handle; }

 private:
  ZHandle m_handle;
};

std::uint32_t Information(ZYNK::CZYNK* driver) {
  std::uint64_t freeClusters = 0, totalClusters = 0;
  std::uint32_t clusterSize = 0, sectorSize = 0;
  unsigned char serial[8] = {};
  char label[128] = {};
  ZYNK::VolumeState state = ZYNK::VOLUME_STATE_UNCHANGED;
  ZYNK_RETURN_IF_ERROR(driver->GetVolumeInfo(freeClusters, totalClusters, clusterSize, serial, ZYNK::STR_CHAR, label,
                                             sizeof label, &state, &sectorSize));
  label[sizeof label - 1] = 0;
  const char* compressed = "unknown compressed state";
  {
    RootObject root(driver);
    std::uint8_t record[8] = {};
    zbits::PutLE32(record, root.handle());
    std::uint8_t answer[4] = {};
    std::uint32_t returned = 0;
    if (driver->GetVolume()->FsIoControl(55, record, sizeof record, answer, 4, &returned) == 0 && returned >= 4) {
      const std::uint32_t v = zbits::GetLE32(answer);
      compressed = v == 0 ? "not compressed" : v == 1 ? "compressed" : compressed;
    }
  }
  std::uint8_t version[4] = {};
  const std::uint32_t rc = driver->FsIoControl(11, nullptr, 0, version, 4, nullptr);
  const std::uint64_t used = totalClusters - freeClusters;
  const std::uint32_t percent = totalClusters != 0 ? std::uint32_t(used * 100 / totalClusters) : 0;
  const char* stateText = state == ZYNK::VOLUME_STATE_DIRTY ? "dirty" : state == ZYNK::VOLUME_STATE_CLEAN ? "clean"
                                                                                                        : "unknown";
  std::printf(
      "--------------------------------------\nNTFS volume information:\nVersion            : %d.%02d\n"
      "Label              : \"%s\"\nBytes per cluster  : %u bytes\nBytes per sector   : %u bytes\n"
      "Total clusters     : 0x%08llx (%llu)\nUsed  clusters     : 0x%08llx (%llu) %u%%\nSerial number      : %x-%x\n"
      "Volume state       : %s\nRoot is            : %s\n--------------------------------------\n",
      version[0], version[1], label, clusterSize, sectorSize, static_cast<unsigned long long>(totalClusters),
      static_cast<unsigned long long>(totalClusters), static_cast<unsigned long long>(used),
      static_cast<unsigned long long>(used), percent, zbits::GetLE32(serial), zbits::GetLE32(serial + 4), stateText,
      compressed);
  return rc;
}

void Counts(ZYNK::CZYNK* driver) {
  std::uint8_t out[24] = {};
  std::uint32_t returned = 0;
  const std::uint32_t rc = driver->FsIoControl(157, nullptr, 0, out, sizeof out, &returned);
  if (rc != 0) {
    std::fprintf(stderr, "Can't get ntfs entries count. Error 0x%x, \"%s\"\n", rc, GetErrorText(rc));
    return;
  }
  if (returned < 24) return;
  const char* names[] = {"MFTRecords", "TotalFiles", "UserFiles", "UserFileNames", "TotalDirs", "UserDirs"};
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t v = zbits::GetLE32(out + 4 * i);
    std::printf("%-19s: %-10u (0x%x)\n", names[i], v, v);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  Options o;
  if (argc < 2) {
    Usage(argv[0]);
    return 1;
  }
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "Error in argument: \"%s\"\n", what);
    Usage(argv[0]);
    return 1;
  };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--", 2) != 0) {
      if (o.device == nullptr) o.device = a;
      continue;
    }
    const bool takesValue = std::strcmp(a, "--label") == 0 || std::strcmp(a, "--dirty") == 0 ||
                            std::strcmp(a, "--compress") == 0 || std::strcmp(a, "--serial") == 0;
    if (takesValue && i + 1 >= argc) return fail(a);
    if (std::strcmp(a, "--label") == 0) {
      o.label = argv[++i];
    } else if (std::strcmp(a, "--dirty") == 0 || std::strcmp(a, "--compress") == 0) {
      const char* v = argv[++i];
      const bool set = std::strcmp(v, "set") == 0, clear = std::strcmp(v, "clear") == 0;
      if (!set && !clear) return fail(v);
      if (a[2] == 'd') (set ? o.dirtySet : o.dirtyClear) = true;
      else (set ? o.compressSet : o.compressClear) = true;
    } else if (std::strcmp(a, "--serial") == 0) {
      const char* v = argv[++i];
      unsigned long lo = 0, hi = 0;
      char extra = 0;
      if (std::sscanf(v, "%lx-%lx%c", &lo, &hi, &extra) != 2 || lo > 0xFFFFFFFFul || hi > 0xFFFFFFFFul) return fail(v);
      o.serial[0] = std::uint32_t(lo);
      o.serial[1] = std::uint32_t(hi);
      o.serialGiven = true;
    } else if (std::strcmp(a, "--trace") == 0) {
      EnableTrace();
    } else if (std::strcmp(a, "--verbose") == 0) {
      o.verbose = true;
    } else if (std::strcmp(a, "--help") == 0) {
      Usage(argv[0]);
      return 1;
    } else {
      return fail(a);
    }
  }
  if (o.dirtySet && o.dirtyClear) {
    std::fprintf(stderr, "Unable to set and clear dirty flag simultaneously\n");
    Usage(argv[0]);
    return 1;
  }
  if (o.compressSet && o.compressClear) {
    std::fprintf(stderr, "Unable to set and clear compress flag simultaneously\n");
    Usage(argv[0]);
    return 1;
  }
  const bool change = o.label != nullptr || o.serialGiven || o.dirtySet || o.dirtyClear || o.compressSet ||
                      o.compressClear;
  // A mounted volume is not written behind its file system's back: the
  // refusal comes before the device is opened for writing.
  if (const int refused = CheckDevice(o.device, o.verbose, change ? "Modifying NTFS is impossible:" : nullptr, true)) {
    return refused;
  }
  RegisterTrace();
  MountedVolume volume;
  // A volume marked dirty is mounted read-only, unless its state is what
  // the user changes: clearing the mark must be possible the way it was set.
  const std::uint32_t options = o.dirtySet || o.dirtyClear ? std::uint32_t(ZYNK::NTFS_OPT_FORCE) : 0;
  std::uint32_t rc = volume.Open(o.device, !change, ZYNK::ZYNK_FS_NTFS, true, nullptr, options);
  if (rc != 0) {
    ReportError(rc);
    return ExitStatusOf(rc);
  }
  ZYNK::CZYNK* driver = volume.driver();
  rc = Information(driver);
  Counts(driver);
  if (rc == 0 && change) {
    if (o.compressSet || o.compressClear) {
      RootObject root(driver);
      std::uint8_t record[20] = {};
      zbits::PutLE32(record, root.handle());
      zbits::PutLE32(record + 8, o.compressSet ? 1 : 0);
      rc = driver->GetVolume()->FsIoControl(57, record, sizeof record, nullptr, 0, nullptr);
      if (rc == 0) std::printf("Compress flag of root directory is changed successfully!\n");
    }
    if (rc == 0 && (o.label != nullptr || o.serialGiven || o.dirtySet || o.dirtyClear)) {
      unsigned char serial[8];
      zbits::PutLE32(serial, o.serial[0]);
      zbits::PutLE32(serial + 4, o.serial[1]);
      const ZYNK::VolumeState state = o.dirtySet     ? ZYNK::VOLUME_STATE_DIRTY
                                      : o.dirtyClear ? ZYNK::VOLUME_STATE_CLEAN
                                                     : ZYNK::VOLUME_STATE_UNCHANGED;
      rc = driver->SetVolumeInfo(o.serialGiven ? serial : nullptr, ZYNK::STR_CHAR, o.label, state);
      if (rc == 0) std::printf("NTFS volume information is updated successfully!\n");
    }
  }
  // Unmounting writes what is still cached: its failure is the run's.
  const std::uint32_t closed = volume.Close();
  if (rc == 0) rc = closed;
  // The figures after a change are read back from the disk as the unmount
  // left it: the instance that wrote still carries its own mark of a
  // volume being written, which the unmount takes away.
  if (rc == 0 && change) {
    rc = volume.Open(o.device, true, ZYNK::ZYNK_FS_NTFS, false);
    if (rc == 0) rc = Information(volume.driver());
    const std::uint32_t reread = volume.Close();
    if (rc == 0) rc = reread;
  }
  if (rc != 0) ReportError(rc);
  return ExitStatusOf(rc);
}
