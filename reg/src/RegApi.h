#pragma once
// The registry hive interface: free functions over an open hive. Key handles
// are cell offsets of key cells (0 = the root key). Names travel as pointer,
// UTF-16 flag and length in characters; returned names and data point into
// the hive and stay valid until it changes or closes.
#include <cstdint>

#include "reg/src/RegHive.h"

EngineError RegHiveOpen(IRegHiveFile* file, CRegHive** hive);
// Writes a modified hive back (the result is not passed on) and frees it.
EngineError RegHiveClose(CRegHive* hive);
EngineError RegHiveFlush(CRegHive* hive);
EngineError RegHiveCheck(CRegHive* hive, RegHiveStats* stats);
void RegHiveSetModified(CRegHive* hive, bool modified);
bool RegHiveIsServer(CRegHive* hive);

EngineError RegHiveOpenKey(CRegHive* hive, std::uint32_t key, const void* path, bool utf16, std::uint32_t length,
                           std::uint32_t* out);
// A name that a subkey already has, or one with a backslash, is refused with
// 0xA0000301.
EngineError RegHiveCreateKey(CRegHive* hive, std::uint32_t parent, const void* name, bool utf16,
                             std::uint32_t length, std::uint32_t* out);
EngineError RegHiveDeleteKey(CRegHive* hive, std::uint32_t key);
// Renames a key; no sibling may have the new name (0xA0000301). The key cell
// may move: *out receives the key's handle afterwards.
EngineError RegHiveRenameKey(CRegHive* hive, std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                             std::uint32_t* out);
EngineError RegHiveEnumKey(CRegHive* hive, std::uint32_t key, std::uint32_t index, const void** name,
                           bool* utf16, std::uint32_t* length, std::uint32_t* handle);

EngineError RegHiveQueryValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                              std::uint32_t length, const void** data, std::uint32_t* size, std::uint32_t* type);
EngineError RegHiveQueryDword(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                              std::uint32_t length, std::uint32_t* value);
EngineError RegHiveSetValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                            std::uint32_t type, const void* data, std::uint32_t size);
EngineError RegHiveDeleteValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                               std::uint32_t length);
EngineError RegHiveEnumValue(CRegHive* hive, std::uint32_t key, std::uint32_t index, const void** name,
                             bool* utf16, std::uint32_t* nameLength, const void** data, std::uint32_t* size,
                             std::uint32_t* type);

// Copies a value's data whatever its form, big data of many segments
// included (which RegHiveQueryValue cannot point at). *size receives the
// full size; a buffer too small gives 0xA000030A with *size set.
EngineError RegHiveReadValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                             std::uint32_t length, void* buffer, std::uint32_t capacity, std::uint32_t* size,
                             std::uint32_t* type);
// The same for the index-th value of a key.
EngineError RegHiveReadValueAt(CRegHive* hive, std::uint32_t key, std::uint32_t index, void* buffer,
                               std::uint32_t capacity, std::uint32_t* size, std::uint32_t* type);
