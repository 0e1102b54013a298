// Operations of the volume whose jobs are not built yet (the conversion to
// FAT): each answers "not supported", so no caller takes a refusal for
// success.
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace {
constexpr EngineError kNotSupported = zerr::kInvalidOpcode;
}

EngineError CNtfsVolume::WriteSequential(const void*, std::uint32_t, NtfsChainPosition*) { return kNotSupported; }
EngineError CNtfsVolume::CommitSaved() { return saver.Commit(); }
EngineError CNtfsVolume::ResumeFatConversion(int, int, std::uint64_t, std::uint64_t, std::uint64_t, std::uint16_t,
                                             std::uint32_t, std::uint8_t*) {
  return kNotSupported;
}
EngineError CNtfsVolume::ConvertToFat(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t, bool, const FsJobParams*, std::uint32_t, std::uint32_t) {
  return kNotSupported;
}
EngineError CNtfsVolume::ReserveFatChain(std::uint32_t, const CUInt64&, const CUInt64&, CRunList*, bool) {
  return kNotSupported;
}
EngineError CNtfsVolume::MoveRunsToFatChain(CRunList&, const CUInt64&, std::uint32_t) { return kNotSupported; }
EngineError CNtfsVolume::WriteFatChain(const void*, std::uint32_t, std::uint32_t&, bool, bool) { return kNotSupported; }
EngineError CNtfsVolume::ZeroFatChainTail(const CUInt64&, const CUInt64&, std::uint32_t) { return kNotSupported; }
EngineError CNtfsVolume::FlushRestartRecord() { return saver.Flush(); }
// No FAT table exists before the conversion to FAT is built.
void CNtfsVolume::SetFatEntry(std::uint32_t, std::uint32_t) {}
