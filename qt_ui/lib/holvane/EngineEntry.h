#pragma once
// The desktop programs reach the disk engine through one entry, stubAct of
// the engine library (libqrv.so), loaded from the program's folder or from
// this library's own, never found by a bare name on the search path.
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"

namespace ZYNK {
class CRWBlock;
}
namespace enginehost {
struct SharedVolumeApi;
}

using StubActProc = std::uint32_t (*)(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length);

// The engine library's answer when it could not be loaded.
inline constexpr std::uint32_t kQuarvexNotLoaded = 0x02000006;
inline constexpr std::uint32_t kLayoutSettingsLength = 10749;

// The entry, loaded on first use; null when the library or the entry is missing.
HOLVANE_API StubActProc GetStubActProc();
// stubAct with a null step; kQuarvexNotLoaded without the library.
HOLVANE_API std::uint32_t CallStubAct(std::int32_t action, void* record, std::uint32_t length);
// The block device of an archive reader the engine gave (action 320) by
// its handle; null for a handle that names none.
HOLVANE_API ZYNK::CRWBlock* ResolveEngineBlock(std::uint32_t handle);
// The engine host's table of partitions' volumes for the browser; null
// without the library or when it has none.
HOLVANE_API const enginehost::SharedVolumeApi* GetSharedVolumeApi();
