#pragma once
// What the file-system driver does for the NTFS engine. The driver lies
// above the core in the build, so the program that links both fills this
// table (zynkhost); with a slot empty its job answers "not supported" and
// writes nothing.
#include <cstdint>

struct FsJobParams;

struct NtfsDriverServices {
  // A new NTFS volume over the job's whole partition: clusters of
  // clusterBytes (0: the driver's choice), the label as UTF-8, a surface
  // test first when asked. A core code (0: done).
  std::uint32_t (*format)(const FsJobParams& job, std::uint32_t clusterBytes, const char* label,
                          bool surfaceTest) = nullptr;
  // The driver's defragmentation of the job's volume with its ordering
  // flags, unattended (no report question): what the next start runs
  // after one was cut short. A core code (0: done).
  std::uint32_t (*defragment)(const FsJobParams& job, std::uint8_t ordering) = nullptr;
};

void SetNtfsDriverServices(const NtfsDriverServices* services);
const NtfsDriverServices& GetNtfsDriverServices();
bool NtfsFormatAvailable();
