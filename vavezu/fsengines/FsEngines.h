#pragma once
// The members of every row of the engine table: each engine's own header,
// and the FAT members the operation core itself holds (label, format).
#include "vavezu/fat/FatEngine.h"
#include "vavezu/fsengines/FsFormat.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/swap/SwapEngine.h"
#include "vavezu/ntfs/NtfsEngine.h"
