#pragma once
// The engine's start over one memory disk for the model's fuzz targets: the
// block layer, one engine disk device, the partition-table library over it and
// a computer loaded from the library, as the engine loads its disks.
#include <cstdint>
#include <memory>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"

class CModelFuzzRig {
 public:
  explicit CModelFuzzRig(std::shared_ptr<bio::CMemoryDisk> disk) {
    m_source.Add("mem:0", std::move(disk));
    bio::SetDiskSource(&m_source);
    InitBlockDevices(127);
    m_device = new CDiskRWBlock();
    CFDiskDevice* list[1] = {m_device};
    if (m_device->Open(0) != 0 || CreateFDisk(list, 1, ZYNK_GetMemoryManager(), &m_library) != 0) m_library = nullptr;
  }
  ~CModelFuzzRig() {
    m_pc.reset();
    if (m_library) m_library->Release();
    m_device->Release();
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  CModelFuzzRig(const CModelFuzzRig&) = delete;
  CModelFuzzRig& operator=(const CModelFuzzRig&) = delete;

  // The loaded disk, or null when the library or the model refused it.
  CHardDisk* Load() {
    if (!m_library) return nullptr;
    m_pc = std::make_unique<CPc>();
    m_pc->LoadFromLibrary(m_library);
    return m_pc->FindDiskByIndex(0);
  }

 private:
  bio::CTestDiskSource m_source;
  CDiskRWBlock* m_device = nullptr;
  IFDisk* m_library = nullptr;
  std::unique_ptr<CPc> m_pc;
};
