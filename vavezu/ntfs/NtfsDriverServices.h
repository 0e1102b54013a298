#pragma once
// What the file-system driver does for the NTFS engine. The driver lies
// above the core in the build, so the program that links both fills this
// table (zynkhost); with its slot empty the format answers "not supported"
// and writes nothing.
#include <cstdint>

struct FsJobParams;

// A new NTFS volume over the job's whole partition: clusters of clusterBytes
// (0: the driver's choice), the label as UTF-8, a surface test first when
// asked. A core code (0: done).
struct NtfsFormatServices {
  std::uint32_t (*format)(const FsJobParams& job, std::uint32_t clusterBytes, const char* label,
                          bool surfaceTest) = nullptr;
};

void SetNtfsFormatServices(const NtfsFormatServices* services);
bool NtfsFormatAvailable();
