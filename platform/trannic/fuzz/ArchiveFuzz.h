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
// Writes a small plain archive of one volume at `path` into the store.
void WriteSample(const std::string& path, std::uint32_t volumeSectors);
// Opens an archive from the store; null when the library refuses it.
trannic::CHDArchive* OpenStored(const std::string& path, const char* password = "");
// The password SealVolume seals with.
inline constexpr const char* kSealPassword = "fuzz";
// Turns a plain archive of one volume into one sealed under kSealPassword:
// the cheapest key derivation, the key check, every record sealed in place
// (so the fuzzer's changes reach the readers behind the tags) and the
// trailer's copy of the index record's tag. False when the input has no
// volume header to seal.
bool SealVolume(std::vector<std::uint8_t>& volume);
// Reads every record in order, then a few sector ranges.
void Exercise(trannic::CHDArchive* archive);
// Makes the SHA-256-128 check of a record in place true when its numbers allow.
void FixRecordCheck(std::uint8_t* record, std::size_t size);
void FixVolumeCheck(std::uint8_t* volume, std::size_t size);

}  // namespace trannic_fuzz
