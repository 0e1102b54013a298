#pragma once
// Files of the host file system: whole reads with a size limit, and whole
// rewrites that never leave a half-written file behind.
#include <cstddef>
#include <string>

#include "common/EngineError.h"

// kCantOpenFile when the file cannot be opened, kReadFile when it is larger
// than limit or a read fails.
EngineError ReadHostFile(const std::string& path, std::size_t limit, std::string* data);
// Writes a new file beside the path, makes it durable and renames it over
// the path; on any failure the old file stays as it was and the new one is
// removed. kCantOpenFile or kWriteFile.
EngineError ReplaceHostFile(const std::string& path, const void* data, std::size_t size);
// The path of the folder's entry whose name equals name without regard to
// ASCII case; "" when there is none.
std::string FindHostFileNoCase(const std::string& folder, const std::string& name);
// mkdir -p of a path the caller gave (trusted); true when the folder is
// there afterwards.
bool MakeHostFolders(const std::string& folder);
