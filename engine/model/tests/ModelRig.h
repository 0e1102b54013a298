#pragma once
// The engine's start over image disks, for the model's tests: the block
// layer over the images, one engine disk device per disk, the partition-table
// library over them and a computer to load; and a scope of real mode.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"
#include "tests/fixtures/Fixtures.h"

// ZDISK_IMAGES naming some images, and the block layer over them, for the
// life of a scope.
class CScopedImages {
 public:
  explicit CScopedImages(const std::string& value) {
    setenv("ZDISK_IMAGES", value.c_str(), 1);
    InitBlockDevices(127);
  }
  ~CScopedImages() {
    CloseBlockDevices();
    unsetenv("ZDISK_IMAGES");
  }
};

class CModelRig {
 public:
  explicit CModelRig(const std::vector<std::string>& images) {
    for (const auto& i : images) m_source.AddImage(i);
    bio::SetDiskSource(&m_source);
    InitBlockDevices(127);
    for (int i = 0; i < GetDiskCount(); ++i) {
      auto* d = new CDiskRWBlock();
      if (d->Open(i) == 0)
        m_devices.push_back(d);
      else
        d->Release();
    }
    std::vector<CFDiskDevice*> list(m_devices.begin(), m_devices.end());
    if (CreateFDisk(list.data(), static_cast<std::uint32_t>(list.size()), ZYNK_GetMemoryManager(), &m_library) != 0)
      m_library = nullptr;
  }
  ~CModelRig() {
    m_pc.reset();
    if (m_library) m_library->Release();
    for (auto* d : m_devices) d->Release();
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  CModelRig(const CModelRig&) = delete;
  CModelRig& operator=(const CModelRig&) = delete;

  IFDisk* Library() const { return m_library; }
  CPc& Pc() {
    if (!m_pc) m_pc = std::make_unique<CPc>();
    return *m_pc;
  }

 private:
  bio::CTestDiskSource m_source;
  std::vector<CDiskRWBlock*> m_devices;
  IFDisk* m_library = nullptr;
  std::unique_ptr<CPc> m_pc;
};

// The block layer over one image, for models built with InitFromDrive.
class CDriveScope {
 public:
  explicit CDriveScope(const std::string& image) {
    m_source.AddImage(image);
    bio::SetDiskSource(&m_source);
    InitBlockDevices(127);
  }
  ~CDriveScope() {
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  CDriveScope(const CDriveScope&) = delete;
  CDriveScope& operator=(const CDriveScope&) = delete;

 private:
  bio::CTestDiskSource m_source;
};

// A disk object for a drive of the block layer, owned by the computer; null
// when the drive cannot be loaded or placed.
inline CHardDisk* AdoptDrive(CPc& pc, int driveIndex = 0) {
  auto* disk = new CHardDisk();
  if (disk->InitFromDrive(&pc, driveIndex) != zerr::kSuccess) {
    delete disk;
    return nullptr;
  }
  if (pc.AdoptDisk(disk) != zerr::kSuccess) {
    delete disk;
    return nullptr;
  }
  return disk;
}

class CRealModeScope {
 public:
  CRealModeScope() {
    On() = true;
    SetRealModeHook([] { return On(); });
  }
  ~CRealModeScope() {
    On() = false;
    SetRealModeHook(nullptr);
  }

 private:
  static bool& On() {
    static bool on = false;
    return on;
  }
};

// The allocated partitions of a disk as the model holds them.
inline std::vector<testrig::PartSpan> Volumes(CHardDisk* d) {
  std::vector<testrig::PartSpan> out;
  for (CPartitionBase* p = d->GetNextPartition(nullptr, true, true); p; p = d->GetNextPartition(p, true, true))
    out.push_back({p->GetFirstSector(), p->GetSectorCount(), ""});
  return out;
}

// The data partitions of an image's table as sfdisk lists them (extended
// containers left out), by first sector.
inline std::vector<testrig::PartSpan> TableVolumes(const std::string& image) {
  std::vector<testrig::PartSpan> out;
  for (const auto& p : testrig::ListPartitions(image))
    if (p.type != "5" && p.type != "f") out.push_back(p);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

// Compared in on-disk order: the model lists disk order, sfdisk the table's.
inline void ExpectSame(std::vector<testrig::PartSpan> a, std::vector<testrig::PartSpan> b) {
  auto byStart = [](const testrig::PartSpan& x, const testrig::PartSpan& y) { return x.start < y.start; };
  std::sort(a.begin(), a.end(), byStart);
  std::sort(b.begin(), b.end(), byStart);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].start, b[i].start) << i;
    EXPECT_EQ(a[i].sectors, b[i].sectors) << i;
  }
}
