#pragma once
// The shared security descriptors of an NTFS 3.x volume: the "$Secure"
// file's "$SDS" stream (each descriptor with its hash, id, offset and length,
// and a mirror copy 256 KiB further on), its "$SII" index by id and its
// "$SDH" index by hash and id. A descriptor's bytes may be edited in place
// (same length); its hash follows in all four places, and "$SDH" is sorted
// again by the new hashes.
#include <cstdint>

struct NtfsVolumeHandle;

// The hash NTFS keeps of a descriptor: each little-endian 32-bit word added
// to the hash rotated left by 3, over length / 4 words.
std::uint32_t NtfsSecurityHash(const std::uint8_t* descriptor, std::uint32_t length);

// The editor changes a descriptor in place; true when it changed it.
using NtfsDescriptorEditor = bool (*)(std::uint8_t* descriptor, std::uint32_t length, void* context);

// Every descriptor "$SII" lists is handed to the editor; *changed counts
// those it changed. All five values ($SDS, both indexes' root and blocks)
// are read and checked first, and nothing is written when one is damaged,
// a stored hash is not the descriptor's, or an id is listed twice: then
// kSecureDamaged. kNtfsNoAttribute: the volume has no "$Secure" store (NTFS
// 1.x keeps descriptors per file). A write that fails is the result.
inline constexpr int kSecureDamaged = 0x11200;
int NtfsRewriteSecureDescriptors(NtfsVolumeHandle* volume, NtfsDescriptorEditor editor, void* context,
                                 std::uint32_t* changed);
