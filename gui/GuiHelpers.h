#pragma once
// The rest of the user interface's helpers over the model and the command
// line: byte counts, finding a partition of the current model, the text
// format of the interface language and the "/wait=" option.
#include <cstdint>
#include <ctime>
#include <string>

#include "gui/diskmap/GuiModel.h"

// "1.234.567 b": thousands groups joined by dots, then the unit.
std::string FormatByteCount(std::uint64_t count);
// In the engine client's cached model of the current step, on the disk at
// position diskIndex: with flat the n-th partition counting logical ones
// right after their extended partition, else with topLevel the n-th
// top-level entry, else the n-th logical partition. Null when there is none.
CGuiPartition* FindModelPartition(int diskIndex, int n, bool flat, bool topLevel);
inline std::int64_t CurrentTime() { return static_cast<std::int64_t>(std::time(nullptr)); }
// Allegro's text format: UTF-8 when forced or for the languages that need
// it, otherwise the 8-bit code page of the interface language.
void SetTextFormat(bool forceUtf8);

// The file the last "/wait=PATH" argument (any case) names, without the
// double quotes around it; "" without one.
std::string WaitOptionPath(int argc, char** argv);
// Waits, over the main screen, while that file exists (with the boot splash
// picture behind the window on the usual screen sizes).
void ShowWaitOption(int argc, char** argv);
