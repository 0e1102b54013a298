#pragma once
// The engine's start over memory disks for the fuzz targets: the block
// layer, one engine disk device per disk, the partition-table library over
// them and a computer loaded from the library, as the engine loads its disks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"

class CModelFuzzRig {
 public:
  explicit CModelFuzzRig(std::shared_ptr<bio::IDiskDevice> disk)
      : CModelFuzzRig(std::vector<std::shared_ptr<bio::IDiskDevice>>{std::move(disk)}) {}
  explicit CModelFuzzRig(const std::vector<std::shared_ptr<bio::IDiskDevice>>& disks) {
    for (std::size_t i = 0; i < disks.size(); ++i) m_source.Add("mem:" + std::to_string(i), disks[i]);
    bio::SetDiskSource(&m_source);
    InitBlockDevices(127);
    for (std::size_t i = 0; i < disks.size(); ++i) {
      auto* d = new CDiskRWBlock();
      if (d->Open(static_cast<int>(i)) == 0)
        m_devices.push_back(d);
      else
        d->Release();
    }
    std::vector<CFDiskDevice*> list(m_devices.begin(), m_devices.end());
    if (m_devices.size() != disks.size() ||
        CreateFDisk(list.data(), static_cast<std::uint32_t>(list.size()), ZYNK_GetMemoryManager(), &m_library) != 0)
      m_library = nullptr;
  }
  ~CModelFuzzRig() {
    m_pc.reset();
    if (m_library) m_library->Release();
    for (CDiskRWBlock* d : m_devices) d->Release();
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  CModelFuzzRig(const CModelFuzzRig&) = delete;
  CModelFuzzRig& operator=(const CModelFuzzRig&) = delete;

  // The loaded computer, or null when the library refused the disks.
  CPc* LoadPc() {
    if (!m_library) return nullptr;
    m_pc = std::make_unique<CPc>();
    m_pc->LoadFromLibrary(m_library);
    return m_pc.get();
  }
  // The first loaded disk, or null when the library or the model refused it.
  CHardDisk* Load() {
    CPc* pc = LoadPc();
    return pc ? pc->FindDiskByIndex(0) : nullptr;
  }

 private:
  bio::CTestDiskSource m_source;
  std::vector<CDiskRWBlock*> m_devices;
  IFDisk* m_library = nullptr;
  std::unique_ptr<CPc> m_pc;
};
