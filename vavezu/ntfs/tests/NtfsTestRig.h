#pragma once
// NTFS volumes for the engine's tests: a shared fixture served read-only as
// disk 0x80 (writes refused), or a private copy served read-write, and the
// engine's volume mounted on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace ntfstest {

// An image file opened read-only: every write fails.
class CReadOnlyImage : public bio::IDiskDevice {
 public:
  explicit CReadOnlyImage(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_size = static_cast<std::uint64_t>(st.st_size);
  }
  ~CReadOnlyImage() override {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0 && m_size > 0; }
  std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = pread(m_fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return done ? static_cast<std::int64_t>(done) : -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
  }
  std::int64_t WriteAt(const void*, std::size_t, std::uint64_t) override { return -1; }
  bool Sync() override { return true; }
  bool GetGeometry(bio::KernelGeometry* out) override {
    *out = bio::ImageGeometry(m_size / 512);
    return true;
  }
  bool GetSizeBytes64(std::uint64_t* bytes) override {
    *bytes = m_size;
    return true;
  }
  bool IsImageFile() const override { return true; }

 private:
  int m_fd;
  std::uint64_t m_size = 0;
};

inline std::uint64_t FileSectors(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) / 512 : 0;
}

// One image as disk 0x80 of the block layer while the object lives.
class CNtfsDisk {
 public:
  CNtfsDisk(const std::string& path, bool writable) : m_path(path) {
    std::shared_ptr<bio::IDiskDevice> dev;
    if (writable) {
      dev.reset(bio::CFdDiskDevice::Open(path).release());
    } else {
      auto ro = std::make_shared<CReadOnlyImage>(path);
      if (ro->ok()) dev = ro;
    }
    EXPECT_TRUE(dev) << "cannot open " << path;
    if (!dev) return;
    m_source.Add("disk0", dev);
    CloseBlockDevices();
    bio::SetDiskSource(&m_source);
    m_started = InitBlockDevices(127) == 0;
    EXPECT_TRUE(m_started);
  }
  ~CNtfsDisk() {
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  CNtfsDisk(const CNtfsDisk&) = delete;
  CNtfsDisk& operator=(const CNtfsDisk&) = delete;
  bool ok() const { return m_started; }
  std::uint64_t Sectors() const { return FileSectors(m_path); }

 private:
  std::string m_path;
  bio::CTestDiskSource m_source;
  bool m_started = false;
};

struct VolumeDeleter {
  void operator()(CNtfsVolume* v) const {
    // Tests may alias the working bitmap to the volume bitmap.
    if (v && v->workBitmap == v->volumeBitmap) v->workBitmap = nullptr;
    delete v;
  }
};
using VolumePtr = std::unique_ptr<CNtfsVolume, VolumeDeleter>;

// Mounts the volume that fills disk 0x80; the engine error in *error.
inline VolumePtr Mount(const CNtfsDisk& disk, std::uint32_t mode = ntfs::kModeOpen, EngineError* error = nullptr) {
  VolumePtr v(new CNtfsVolume);
  const EngineError e = v->Mount(0x80, 127, 0, 0, disk.Sectors(), 0, mode, 0);
  if (error) *error = e;
  if (e != 0) v.reset();
  return v;
}

// The records marked in use in the MFT bitmap.
inline std::vector<std::uint64_t> UsedRecords(CNtfsVolume& v) {
  std::vector<std::uint64_t> used;
  for (std::uint64_t r = 0; r < v.mftRecordCount.Value(); ++r)
    if (!v.IsRecordFree(CUInt64::FromValue(r), 0, true)) used.push_back(r);
  return used;
}

// UTF-16 of an ASCII text, terminated.
inline std::vector<std::uint16_t> U16(const std::string& s) {
  std::vector<std::uint16_t> u(s.begin(), s.end());
  u.push_back(0);
  return u;
}

// The record a name of a directory names (its index looked up), 0 when none.
inline std::uint64_t FindInDirectory(CNtfsVolume& v, std::uint64_t directory, const std::string& name) {
  CMftRecord dir(&v);
  EXPECT_EQ(dir.Read(CUInt64::FromValue(directory)), 0u);
  CIndexI30 index(&v);
  EXPECT_EQ(index.Open(dir, false), 0u);
  const auto u = U16(name);
  std::uint8_t* entry = nullptr;
  EXPECT_EQ(index.FindFileName(u.data(), static_cast<std::uint32_t>(name.size()), false, &entry), 0u);
  return entry ? NtfsFileRef::Load(entry).GetRecordNumber().Value() : 0;
}
inline std::uint64_t FindInRoot(CNtfsVolume& v, const std::string& name) {
  return FindInDirectory(v, ntfs::kRootRecord, name);
}

// Where a record lies in the image file.
inline std::uint64_t RecordOffset(CNtfsVolume& v, std::uint64_t record) {
  const std::uint64_t byte = record * v.mftRecordSize;
  return v.mftRuns.GetLcn(CUInt64::FromValue(byte / v.clusterSize)).Value() * v.clusterSize + byte % v.clusterSize;
}

// A real tool's check of an image (argv, then the image): "" when it passes,
// else the tool's name and output.
inline std::string Check(const std::string& image, const std::vector<std::string>& argv) {
  std::vector<std::string> a = argv;
  a.push_back(image);
  const auto r = testrig::RunTool(a);
  return r.ok() ? "" : a[0] + " failed: " + r.out + r.err;
}

}  // namespace ntfstest
