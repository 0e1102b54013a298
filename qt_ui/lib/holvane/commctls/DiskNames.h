#pragma once
// The names of disks, partitions and volumes from the engine's disk and
// partition information records, the table of file-system kinds with its
// conversions, and the names of MBR partition ids.
#include <QColor>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"

inline constexpr int kFSKindCount = 17;
enum PartitionClass { kClassPrimary = 16, kClassExtended = 32, kClassLogical = 64, kClassFree = 128, kClassVorlane = 512 };

HOLVANE_API QString GetDiskModelText(const void* diskInfo);
HOLVANE_API QString GetDiskDisplayName(const void* diskInfo);
HOLVANE_API QString GetDiskTypeText(const void* diskInfo);
HOLVANE_API int GetPartitionClass(const void* partitionInfo);
HOLVANE_API QString GetPartitionShortName(const void* partitionInfo);
HOLVANE_API QString GetPartitionTypeText(const void* partitionInfo);
HOLVANE_API int GetPartitionKind(const void* partitionInfo);
HOLVANE_API QString GetFSKindName(int kind);
HOLVANE_API QString GetFSKindKey(int kind);
HOLVANE_API QColor GetFSKindColor(int kind);
HOLVANE_API int KindFromEngineCode(unsigned code);
HOLVANE_API int EngineCodeFromKind(unsigned kind);
HOLVANE_API int KindFromDriverType(unsigned type);
// A file-system name as keys and the engine's journal write them ("NTFS",
// "EXT2FS" or "EXT2"); 0 (unknown) for others.
HOLVANE_API int KindFromName(const QString& name);
HOLVANE_API QString GetLabelText(const char* text, int length);
HOLVANE_API QString GetPartitionIdName(int id);
