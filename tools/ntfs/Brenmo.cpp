// brenmo: copies files and directory trees to, from and between NTFS
// volumes with everything NTFS keeps about them. Built twice: with the
// driver library (unmounted devices and image files too), and for volumes
// mounted through the kernel driver only (BRENMO_MOUNTED).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/NtfsRecords.h"
#include "tools/ntfs/Paths.h"
#include "tools/ntfs/XCopy.h"
#ifndef BRENMO_MOUNTED
#include "ZYNK_SDK/src/ZYNK.h"
#endif

using namespace ntools;

namespace {

void Usage(const char* program) {
  std::fprintf(stderr, "Copies files/directories to/from/between NTFS volume(s)\n");
  std::fprintf(stderr,
               "Usage: %s [options] ... source ... destination\n"
               "  -e:ext          directory extension, default is \".nfo\"\n"
               "  -p:size         the size of portion to read/write, default is 1M\n"
               "  -i              interactive mode\n"
               "  -a              abort operation if error and \"-i\" is not set\n"
               "  -r              copy directories recursively\n"
               "  -s              copy pagefile.sys and hiberfil.sys\n"
               "  -v              explain what is being done\n"
               "  -h              display this help\n"
               "  --noatime       do not copy times (create,access,modification)\n"
#ifndef BRENMO_MOUNTED
               "  --trace         turn on ZYNK trace\n"
#endif
               "  --version       show version and exit\n",
               program);
}

struct CopyEnd {
  XCopy* backEnd = nullptr;
#ifndef BRENMO_MOUNTED
  ZYNK::CZYNK* driver = nullptr;
  CZYNK_RWBlock* block = nullptr;
#endif
  bool mounted = false;
  bool ntfs = false;
  char* device = nullptr;
  char* mountPoint = nullptr;
  char* relative = nullptr;
  char path[4096] = {};
  char engine[8192] = {};

  ~CopyEnd() {
    delete backEnd;
#ifndef BRENMO_MOUNTED
    delete driver;  // unmounts
    delete block;
#endif
    std::free(device);
    std::free(mountPoint);
    std::free(relative);
  }
};

// Whether a path names a volume itself: a block device, or an image file
// that begins with an NTFS boot sector (any other file is copied as a file).
bool NamesVolume(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ZYNK::NtfsBootSector boot{};
  const bool read = ::pread(fd, &boot, sizeof boot, 0) == ssize_t(sizeof boot);
  ::close(fd);
  return read && std::memcmp(boot.oemName, "NTFS    ", sizeof boot.oemName) == 0;
}

std::uint32_t ResolveEnd(const char* argument, const CopyOptions& options, bool readOnly, CopyEnd* end) {
  const bool verbose = (options.flags & kCopyVerbose) != 0;
  std::string given = argument;
  // One trailing '/' goes; "disk.img/" names the root of the volume inside
  // the image file, and "dir/" is a directory however it is written.
  const bool slash = given.size() > 1 && given.back() == '/';
  if (slash) given.pop_back();
  if (given[0] != '/' && slash && given.find('/') == std::string::npos) given = "./" + given;
  if (given[0] == '/') {
    if (given.size() >= sizeof end->path) {
      std::fprintf(stderr, "Can't get absolute path for \"%s\"\n", argument);
      return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    }
    std::memcpy(end->path, given.c_str(), given.size() + 1);
  } else if (!GetAbsPath(given.c_str(), verbose, end->path, sizeof end->path)) {
    std::fprintf(stderr, "Can't get absolute path for \"%s\"\n", argument);
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  // A device or image file named alone, or with a trailing '/', means the
  // root of its volume.
  struct stat st{};
  const bool volume = slash ? ::stat(end->path, &st) == 0 && !S_ISDIR(st.st_mode) : NamesVolume(end->path);
  if (volume && std::strlen(end->path) + 2 < sizeof end->path) std::strcat(end->path, "/.");
  if (ParsePath(end->path, verbose, &end->device, &end->mountPoint, nullptr, nullptr, &end->relative,
                &end->mounted) == nullptr &&
      end->relative == nullptr) {
    std::fprintf(stderr, "Unable to parse path \"%s\"\n", end->path);
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  if (end->mounted) {
    const int fd = ::open(end->mountPoint, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror("open failed");
      std::fprintf(stderr, "Can't open \"%s\"\n", end->mountPoint);
      return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    }
    std::uint32_t type = 0, returned = 0;
    const int r = DriverIoctl(fd, 1, nullptr, 0, &type, 4, &returned);
    ::close(fd);
    if (r != 0 || type != 2) {
      end->backEnd = new (std::nothrow) XCopyFile;
      // The path inside the mount: a path through a mounted device or image
      // file goes through the mount, never behind it.
      const bool root = std::strcmp(end->mountPoint, "/") == 0;
      std::snprintf(end->engine, sizeof end->engine, "%s%s", root ? "" : end->mountPoint, end->relative);
      if (verbose) std::printf("mount_point \"%s\" is not NTFS mounted via ZYNK\n", end->mountPoint);
    } else {
      auto* drv = new (std::nothrow) XCopyDrv;
      if (drv != nullptr && !drv->Open(end->mountPoint)) {
        delete drv;
        std::fprintf(stderr, "Can't open \"%s\"\n", end->mountPoint);
        return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
      }
      end->backEnd = drv;
      end->ntfs = true;
      const bool root = std::strcmp(end->relative, "/.") == 0;
      std::snprintf(end->engine, sizeof end->engine, "%s%s", end->mountPoint, root ? "" : end->relative);
      if (verbose) std::printf("mount_point \"%s\" is NTFS mounted via ZYNK\n", end->mountPoint);
    }
    return end->backEnd != nullptr ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY);
  }
#ifdef BRENMO_MOUNTED
  std::fprintf(stderr, "Path \"%s\" is not mounted\n", end->path);
  return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
#else
  ZYNK::CTime* time = GetTimeService();
  ZYNK::CStrings* strings = GetStringsService();
  ntools::ZYNK_MemoryManager* memory = GetMemoryManager();
  ZYNK_RETURN_IF_ERROR(OpenBlockDevice(end->device, readOnly, &end->block, nullptr));
  end->driver = new (memory) ZYNK::CZYNK(memory);
  if (end->driver == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  const std::uint32_t rc = end->driver->Init(strings, end->block, ZYNK::ZYNK_FS_NTFS, time, nullptr, 0);
  if (rc != 0) {
    std::fprintf(stderr, "Device \"%s\" is not NTFS volume\n", end->path);
    return rc;
  }
  if (verbose) std::fprintf(stderr, "Device \"%s\" is NTFS volume\n", end->path);
  const bool root = std::strcmp(end->relative, "/.") == 0;
  std::snprintf(end->engine, sizeof end->engine, "%s%s", end->device, root ? "/" : end->relative);
  end->backEnd = new (std::nothrow) XCopyZYNK(end->driver, std::uint32_t(std::strlen(end->device)));
  end->ntfs = true;
  return end->backEnd != nullptr ? 0u : std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  CopyOptions options;
  const char* extension = nullptr;
  const char* source = nullptr;
  const char* target = nullptr;
  bool noTimes = false;
  if (argc < 2) {
    Usage(argv[0]);
    return -1;
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (source == nullptr) {
        source = a;
      } else if (target == nullptr) {
        target = a;
      } else {
        std::fprintf(stderr, "Error in argument: \"%s\"\n", a);
        Usage(argv[0]);
        return -1;
      }
      continue;
    }
    bool bad = false;
    if (std::strcmp(a, "--noatime") == 0) {
      noTimes = true;
#ifndef BRENMO_MOUNTED
    } else if (std::strcmp(a, "--trace") == 0) {
      EnableTrace();
#endif
    } else if (std::strcmp(a, "--version") == 0) {
      std::fprintf(stderr, "brenmo version 2.0\nVandrel Software\n\n");
      return 1;
    } else if (a[1] == '-') {
      bad = true;
    } else {
      switch (a[1]) {
        case 'e':
          if (a[2] != ':') bad = true;
          else extension = a + 3;
          break;
        case 'p': {
          if (a[2] != ':') {
            bad = true;
            break;
          }
          std::uint64_t value = 0;
          for (const char* p = a + 3; *p != 0; ++p) {
            if (*p >= '0' && *p <= '9') value = value * 10 + std::uint64_t(*p - '0');
            else if (*p == 'K') value <<= 10;
            else if (*p == 'M') value <<= 20;
            // A portion is one allocation of the copy: it stays below 1 GiB.
            if (value > (1u << 30)) value = 1u << 30;
          }
          options.portion = std::uint32_t(value);
          break;
        }
        case 'i': options.flags |= kCopyInteractive; break;
        case 'a': options.flags |= kCopyAbortOnError; break;
        case 'r': options.flags |= kCopyRecursive; break;
        case 's': options.flags |= kCopySystemFiles; break;
        case 'v': options.flags |= kCopyVerbose; break;
        case 'h': Usage(argv[0]); return -1;
        default: bad = true; break;
      }
    }
    if (bad) {
      std::fprintf(stderr, "Error in argument: \"%s\"\n", a);
      Usage(argv[0]);
      return -1;
    }
  }
  if (options.portion < 4096) options.portion = 4096;
  if (extension != nullptr && *extension != 0) {
    options.extension = extension;
    options.extensionLength = std::uint32_t(std::strlen(extension));
  }
  if (noTimes) options.flags |= kCopyNoTimes;
  if (options.flags & kCopyVerbose) {
    std::printf("Input arguments:\nsource: \"%s\"\ntarget: \"%s\"\nbytes:  %u (%uKb)\nextension: \"%s\"\n"
                "recursive: \"%s\"\ncp_pagefile: \"%s\"\nnoatime  : \"%s\"\n",
                source ? source : "", target ? target : "", options.portion, (options.portion + 512) / 1024,
                options.extension, (options.flags & kCopyRecursive) ? "yes" : "no",
                (options.flags & kCopySystemFiles) ? "yes" : "no", noTimes ? "yes" : "no");
  }
  if (source == nullptr) {
    std::fprintf(stderr, "No source file/directory is supplied\n");
    return -2;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "No destination file/directory is supplied\n");
    return -2;
  }
#ifndef BRENMO_MOUNTED
  RegisterTrace();
#endif
  std::uint32_t rc = 0;
  {
    CopyEnd from, to;
    rc = ResolveEnd(source, options, true, &from);
    if (rc == 0) rc = ResolveEnd(target, options, false, &to);
    if (rc == 0 && !from.ntfs && !to.ntfs) {
      std::fprintf(stderr, "This utility requires that source or destination volume must be NTFS\n");
      rc = ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    }
    if (rc == 0) {
      if (options.flags & kCopyVerbose) std::printf("\nStart `%s' -> `%s'\n", from.engine, to.engine);
      rc = from.backEnd->Copy(from.engine, to.backEnd, to.engine, options, GetMessageService(nullptr));
    }
    if (rc != 0) ReportError(rc);
  }
  return ExitStatusOf(rc);
}
