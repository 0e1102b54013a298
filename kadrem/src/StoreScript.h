#pragma once
// Scripts of tasks and templates lie in the store folder. A script chosen
// elsewhere is copied there under its own name.
#include <cstdint>
#include <string>

inline constexpr std::uint64_t kMaxScriptBytes = 524288;

// *inStore: the script's path inside the store. A script already inside
// the store (the folder itself, not a sibling whose name begins alike; any
// path that leads to the same file) is used where it is and never copied
// onto itself. Otherwise it is copied to a scratch file beside the target
// and renamed into place, so a failed copy leaves an existing script of
// that name as it was. 0; 2 no such script; 223 larger than 524,288 bytes;
// 87 a name that is no plain file name; the failing call's code otherwise.
std::uint32_t CopyScriptIntoStore(const std::string& storeFolder, const std::string& script, std::string* inStore);
