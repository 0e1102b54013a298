#pragma once
// The engine's action codes the programs' model layer sends.
#include <cstdint>

inline constexpr std::int32_t kActDiskCopy = 33;
inline constexpr std::int32_t kActDiskInfo = 49;
inline constexpr std::int32_t kActPartitionInfo = 110;
inline constexpr std::int32_t kActBuildPc = 128;
inline constexpr std::int32_t kActPartitionHandle = 135;
inline constexpr std::int32_t kActCritAns = 257;
inline constexpr std::int32_t kActSetCritAns = 257;
inline constexpr std::int32_t kActOpenStep = 258;
inline constexpr std::int32_t kActCloseStep = 259;
inline constexpr std::int32_t kActApply = 262;
inline constexpr std::int32_t kActBreak = 266;
inline constexpr std::int32_t kActReadDirect = 267;
inline constexpr std::int32_t kActWipe = 269;
inline constexpr std::int32_t kActBackup = 274;
inline constexpr std::int32_t kActArchiveHandle = 278;
inline constexpr std::int32_t kActArchiveInfo = 282;
inline constexpr std::int32_t kActSetProgress = 289;
inline constexpr std::int32_t kActCheckIntegrity = 294;
inline constexpr std::int32_t kActPredict = 297;
inline constexpr std::int32_t kActGetProgress = 301;
inline constexpr std::int32_t kActTransform = 311;
inline constexpr std::int32_t kActDeleteArchive = 312;
inline constexpr std::int32_t kActReleaseArchive = 324;
inline constexpr std::int32_t kActAddArchiveToDb = 328;
inline constexpr std::int32_t kActOpenBlock = 330;
inline constexpr std::int32_t kActReleaseBlock = 331;
inline constexpr std::int32_t kActDeleteVorlane = 334;
inline constexpr std::int32_t kActMove = 513;
inline constexpr std::int32_t kActCreate = 515;
inline constexpr std::int32_t kActFormat = 516;
inline constexpr std::int32_t kActWipeParams = 530;
inline constexpr std::int32_t kActWipeEta = 531;
inline constexpr std::int32_t kActWipeAdvanced = 546;
inline constexpr std::int32_t kActKvtRestore = 778;
inline constexpr std::int32_t kActKvtInstall = 780;
inline constexpr std::int32_t kActFileBackup = 784;
