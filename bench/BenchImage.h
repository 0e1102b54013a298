// One image file served as the machine's only disk, for the benchmarks that
// run an engine job on it: no trace file, a CMOS in memory.
#pragma once

#include <cstdio>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/DiskDevice.h"

class CBenchImage {
 public:
  explicit CBenchImage(const char* path) : m_source({path}) {
    bio::BioPaths().traceFile.clear();
    bio::SetDiskSource(&m_source);
    bio::SetCmos(&m_cmos);
    m_ok = InitBlockDevices(127) == 0 && GetDiskCount() == 1;
    if (!m_ok) std::fprintf(stderr, "cannot open %s\n", path);
  }
  CBenchImage(const CBenchImage&) = delete;
  CBenchImage& operator=(const CBenchImage&) = delete;
  bool ok() const { return m_ok; }

 private:
  bio::CImageDiskSource m_source;
  bio::CMemoryCmos m_cmos;
  bool m_ok = false;
};
