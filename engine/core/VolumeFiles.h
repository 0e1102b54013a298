#pragma once
// Files inside a partition's volume, reached through the file-system driver
// (the archive file the driver serves on the partition's device): the
// scripts and marker files the engine writes there.
#include <memory>

#include "ZYNK_SDK/src/api/NAFile.h"

class CPartitionBase;
class CVObject;

// Holds a partition's device open for writing while it lives (a volume the
// system has mounted is let go and mounted again afterwards), so that the
// driver's files, which share the device, can be written. Writes reach the
// disk only in real mode.
class CVolumeWriteHold {
 public:
  explicit CVolumeWriteHold(CPartitionBase* partition);
  ~CVolumeWriteHold();
  CVolumeWriteHold(const CVolumeWriteHold&) = delete;
  CVolumeWriteHold& operator=(const CVolumeWriteHold&) = delete;
  bool Held() const { return m_partition != nullptr; }

 private:
  CPartitionBase* m_partition = nullptr;
};

// A file object over the object's volume; null when the program brings no
// driver files or the object has no volume the driver takes.
std::unique_ptr<CNAFile> CreateVolumeFile(CVObject* object);
