#pragma once
// The computer-wide fixers that run after the engine changed the layout:
// every Windows installation of the computer is looked up again, the change
// is described as old and new identities, and the references of the
// installations on every partition follow it. Real mode only; outside it
// they read nothing.
#include <cstdint>
#include <vector>

#include "winboot/WinReferences.h"

class CPc;
class CHardDisk;
class CPartitionBase;

void RemoveBcdEntriesOfPartition(CPc* pc, std::uint32_t signature, std::uint32_t firstSector);
void FixBootConfigForDiskRelayout(CPc* pc, std::uint32_t oldSignature, const std::vector<PartIdRecord>& volumes,
                                  CHardDisk* disk);
void FixBootConfigForMovedPartition(CPc* pc, std::uint32_t oldFirstSector, std::uint32_t oldSectorCount,
                                    CPartitionBase* partition);
void FixBootConfigForPartitionMoves(CPc* pc, std::uint32_t oldSignature, std::vector<PartMoveRecord> moves,
                                    CHardDisk* disk);
void FixBootConfigForDiskCopy(CPc* pc, CHardDisk* source, CHardDisk* target);
void FixBootConfigForCopiedPartition(CPc* pc, std::uint32_t oldSignature, std::uint32_t oldFirstSector,
                                     std::uint32_t oldSectorCount, CPartitionBase* partition, bool otherDisk,
                                     bool restore, bool skipLetters);
// True when a BCD store changed.
bool CorrectBcd(CPc* pc, CHardDisk* disk);
// True when a volume key got a "ClassGUID".
bool RepairVolumeClassKeys(CPc* pc);

// Fills the model's boot-configuration table (BootConfig.h) and its BOOT.INI
// check with these; Unregister empties them.
void RegisterBootConfigFixers();
void UnregisterBootConfigFixers();
