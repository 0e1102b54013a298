// zynkapi_small_files IMAGE COUNT [session] - makes COUNT small files in
// the folder /many of the volume in IMAGE through libzynkapi's C interface
// (each one opened, written and closed), then deletes every second one; the
// volume is closed at the end. The library mounts a volume while anything
// on it is open: with "session" a search of the root stays open for the
// whole run, as a file manager showing the volume does, so the volume is
// mounted once; without it every file is a mount of its own.
// zynkapi_small_files --host FOLDER COUNT - the same work in a folder of the
// host (a mounted volume), with plain system calls.
// zynkapi_small_files --content N - prints what file N holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "zynkapi/zynkapi.h"

namespace {
std::string Content(int i) {
  std::string s;
  const int n = 40 + (i * 37) % 1500;
  for (int k = 0; k < n; ++k) s += char('a' + (i + k) % 26);
  return s;
}

std::string Name(int i) { return "/many/file_" + std::to_string(i) + ".txt"; }

int OnHost(const std::string& root, int count) {
  if (::mkdir((root + "/many").c_str(), 0755) != 0) return 1;
  for (int i = 0; i < count; ++i) {
    const std::string data = Content(i);
    const int fd = ::open((root + Name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()) || ::close(fd) != 0) return 1;
  }
  for (int i = 0; i < count; i += 2) {
    if (::unlink((root + Name(i)).c_str()) != 0) return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--host") == 0) return OnHost(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "--content") == 0) {
    const std::string data = Content(std::atoi(argv[2]));
    return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() ? 0 : 1;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE COUNT [session] | --host FOLDER COUNT | --content N\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[2]);
  const bool session = argc == 4 && std::strcmp(argv[3], "session") == 0;
  ZYNK::CFileRWBlock device(argv[1], false);
  if (!device.ok() || ZYNKInit(nullptr, nullptr, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::uint32_t rc = ZYNKCreateDir(&device, ZYNK_PATH_BYTES, "/many");
  void* search = nullptr;
  ZYNK_FILE_INFO entry{};
  if (rc == 0 && session) rc = ZYNKFindFirst(&device, ZYNK_PATH_BYTES, "/*", &entry, &search);
  for (int i = 0; rc == 0 && i < count; ++i) {
    const std::string path = Name(i), data = Content(i);
    void* file = ZYNKOpenFile(&device, ZYNK_PATH_BYTES, path.c_str(), "wb");
    if (file == nullptr) {
      rc = ZYNKGetLastError();
      break;
    }
    std::uint32_t put = 0;
    rc = ZYNKWriteFile(file, data.data(), std::uint32_t(data.size()), &put);
    const std::uint32_t closed = ZYNKCloseFile(file);
    if (rc == 0) rc = closed;
  }
  for (int i = 0; rc == 0 && i < count; i += 2) rc = ZYNKDeleteFile(&device, ZYNK_PATH_BYTES, Name(i).c_str());
  if (search != nullptr) {
    const std::uint32_t ended = ZYNKFindClose(search);
    if (rc == 0) rc = ended;
  }
  const std::uint32_t closed = ZYNKInformRWBlockDestroy(&device);
  if (rc == 0) rc = closed;
  ZYNKDone();
  if (rc != 0) {
    std::fprintf(stderr, "failed: 0x%x\n", rc);
    return 1;
  }
  return 0;
}
