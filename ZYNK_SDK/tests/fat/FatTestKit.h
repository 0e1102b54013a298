#pragma once
// What the FAT driver's tests and benchmark share: a writable block device
// over an image file, a volume mounted through the driver instance, and a
// host folder copied in through the driver.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include <vector>

namespace fattest {

// An image file as a disk of `sectorSize`-byte sectors. Whole blocks of
// zeros are written as holes, so sparse images stay sparse. Sectors listed
// as bad fail Verify (and nothing else).
class CFileDevice final : public ZYNK::CFileRWBlock {
 public:
  CFileDevice(const std::string& path, std::uint32_t sectorSize = 512, bool readOnly = false);
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) override;

  std::set<std::uint64_t> badSectors;  // in sectors of the device's sector size
  std::set<std::uint64_t> failWrites;  // writes touching these sectors fail
  std::uint64_t writes = 0;
};

// A volume of an image mounted by the driver instance (every file system of
// the factory table); flushed and closed when the object dies.
class CMounted {
 public:
  explicit CMounted(const std::string& image, std::uint32_t sectorSize = 512, bool readOnly = false,
                    std::uint32_t mask = 0xFFFFFFFF, std::uint32_t options = 0);
  ~CMounted();
  std::uint32_t rc() const { return m_nRc; }
  std::uint32_t type() const { return m_nType; }
  ZYNK::CZYNK* z() { return m_pZynk; }
  CFileDevice& device() { return *m_pDevice; }
  // Closes the instance (writing everything back); answers the last error.
  std::uint32_t Close();

 private:
  std::unique_ptr<CFileDevice> m_pDevice;
  ZYNK::CZYNK* m_pZynk = nullptr;
  std::uint32_t m_nRc = 0;
  std::uint32_t m_nType = 0;
};

// A message interface that records what it is told and answers questions
// with a fixed answer; it can ask to cancel after a number of checks.
class CRecordingMessage final : public ZYNK::IMessage {
 public:
  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char* format, ...) override;
  int EndProgress() override { return ++ended, 1; }
  void SetTotal(const std::uint64_t& t) override { total = t; }
  std::uint64_t GetTotal() override { return total; }
  void SetPosition(const std::uint64_t& p) override { position = p; }
  std::uint64_t GetPosition() override { return position; }
  void AddPosition(const std::uint64_t& a) override { position += a; }
  std::uint32_t GetPercent() override { return total ? std::uint32_t(position * 100 / total) : 0; }
  int Print(int kind, const char* format, ...) override;
  int Ask(int kind, const char* format, ...) override;
  int SyncRequest(std::uint32_t code, void* data) override { return onRequest ? onRequest(code, data) : 0; }
  bool IsCancelled(bool clear) override;

  int answer = ZYNK::MSG_ANSWER_YES;
  std::function<int(std::uint32_t, void*)> onRequest;  // requests; none: answered 0
  std::uint64_t cancelAfter = ~0ULL;  // checks before the cancel is asked
  std::vector<std::string> lines, questions;
  std::uint64_t total = 0, position = 0, checks = 0;
  int started = 0, ended = 0;
};

// The environment mtools needs for these tests: no geometry checks, UTF-8
// names.
extern const std::map<std::string, std::string> kMtoolsEnv;
// n bytes that differ from run to run of one seed, for file contents.
std::string Pattern(std::size_t n, std::uint32_t seed);

std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& units);

// Copies a host folder's tree into a folder of the mounted volume through
// the driver; holes of sparse host files are not written. 0 or the first
// driver error, with the path that failed in *where.
std::uint32_t CopyTreeIn(ZYNK::CZYNK* z, const std::string& hostDir, const std::u16string& volumeDir,
                         std::string* where = nullptr);
// Copies a folder of the volume out into a host folder through the driver
// (names as the driver lists them, in UTF-8).
std::uint32_t CopyTreeOut(ZYNK::CZYNK* z, const std::u16string& volumeDir, const std::string& hostDir,
                          std::string* where = nullptr);
// The names of a folder of the volume as the driver lists them, in UTF-8;
// folders end with '/'. A listing that holds "." or ".." answers
// 0xA0000113; one that fails on the way keeps the names listed before.
std::uint32_t ListFolder(ZYNK::CZYNK* z, const std::u16string& volumeDir, std::set<std::string>* names);
// The name of a directory-entry record in UTF-8.
std::string EntryName(const ZYNK::t_FileInfo& info);
// Up to n bytes of a volume file from byte `at` on, with the first driver
// error in *rc (what was read before it is kept).
std::string ReadAt(ZYNK::CZYNK* z, const char* path, std::uint64_t at, std::uint32_t n, std::uint32_t* rc);
// Writes one host file into the volume at that path.
std::uint32_t CopyFileIn(ZYNK::CZYNK* z, const std::string& hostFile, const std::u16string& volumePath);

}  // namespace fattest
