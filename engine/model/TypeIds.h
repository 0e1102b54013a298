#pragma once
// Classes of MBR partition type ids: known ids, service ids, extended ids and
// the hidden form of each id (bit 4, inverted for a few ids, absent for the
// fixed ones).
#include <cstdint>

enum class TypeIdClass { kOrdinary, kInverted, kFixed };

TypeIdClass ClassOfTypeId(std::uint8_t id);
std::uint8_t HiddenTypeId(std::uint8_t id);
std::uint8_t UnhiddenTypeId(std::uint8_t id);
bool IsHiddenTypeId(std::uint8_t id);
bool IsKnownTypeId(std::uint8_t id);
bool IsServiceTypeId(std::uint8_t id);
// 0x05 or 0x0F in the unhidden form.
bool IsExtendedTypeId(std::uint8_t id);
// The FAT ids the model chooses by a volume's kind, size and place (0x01,
// 0x04, 0x06, 0x0B, 0x0C).
bool IsFatTypeId(std::uint8_t id);
// The table ids that availability bit 3 of a record lists.
bool IsTableListTypeId(std::uint8_t id);

inline constexpr std::uint8_t kTypeVorlane = 0xBC;
inline constexpr std::uint8_t kTypeDynamic = 0x42;
inline constexpr std::uint8_t kTypeGptProtective = 0xEE;

// GPT type GUIDs in their stored byte order.
struct GptTypeName {
  std::uint8_t guid[16];
  std::uint32_t message;
};
extern const std::uint8_t kVorlaneTypeGuid[16];
extern const std::uint8_t kEfiSystemTypeGuid[16];
// The message number naming a GPT type GUID, 0 for an unknown one.
std::uint32_t GptTypeNameMessage(const std::uint8_t guid[16]);
