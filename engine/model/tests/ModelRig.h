#pragma once
// The engine's start over image disks, for the model's tests: the block
// layer over the images, one engine disk device per disk, the partition-table
// library over them and a computer to load; and a scope of real mode.
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/Pc.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"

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
