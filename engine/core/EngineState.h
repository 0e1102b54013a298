#pragma once
// Engine-wide state that lives for the program run: the real-mode flag and
// depth, the cancel requests, the data-at-risk marker and the unattended
// switch. One thread touches it (the engine's).
#include <cstdint>

class CStep;

namespace engine {

// Real mode: the handlers act on the disks (during a commit or a resume).
bool IsRealMode();
void EnterRealMode();
void LeaveRealMode();  // one level; the mode ends at depth 0
void ResetRealMode();  // leaves real mode whatever the depth
int RealModeDepth();

// The cancel request of the root step (action 266) and the soft cancel flag
// (action 300) that the backup code reads and clears.
void SetBreak(std::uint32_t value);  // also the disk layer's cancel flag
// Forgets the engine's request only; the disk layer's flag keeps its state.
void ClearBreakValue();
std::uint32_t IsBreak();
void SetSoftBreak(std::uint32_t value);
std::uint32_t IsSoftBreak();

// Set while an operation runs that leaves data at risk when cut short.
void SetDataAtRisk(std::uint32_t value);
std::uint32_t IsDataAtRisk();

// Set when an applied operation changed the disks in a way the model
// cannot follow: the apply then rebuilds the model from the disks.
void SetRebuildNeeded(bool on);
bool IsRebuildNeeded();

// Unattended mode: the engine answers most questions itself.
void SetUnattended(bool on);
bool IsUnattended();

// The root step (null while the engine has none).
CStep* RootStep();
void SetRootStep(CStep* step);

}  // namespace engine
