#pragma once
// Shared by the archive readers' fuzz targets: volumes kept in memory by
// name, a small archive written into them, and checks recomputed over
// hostile bytes so the fuzzer reaches the parsers behind them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/trannic/Archive.h"

namespace trannic_fuzz {

// Volume files by path.
std::map<std::string, std::vector<std::uint8_t>>& Store();
// Writes a small plain archive "/mem/a.zqa" (split into volumes) once.
void MakeSampleArchive();
// Opens an archive from the store; null when the library refuses it.
trannic::CHDArchive* OpenStored(const std::string& path);
// Reads every record in order, then a few sector ranges.
void Exercise(trannic::CHDArchive* archive);
// Makes the SHA-256-128 check of a record in place true when its numbers allow.
void FixRecordCheck(std::uint8_t* record, std::size_t size);
void FixVolumeCheck(std::uint8_t* volume, std::size_t size);

}  // namespace trannic_fuzz
