#pragma once
// Progress reports of the operation core through the engine's message sink:
// text lines, operation headers and percentages.
#include <cstdint>

// Formats a line and sends it as text; a text longer than 256 characters
// keeps its last 256, the first three of which become "...".
void ReportText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends message n of the message module as a text line.
void ReportMessage(std::uint32_t number);
// The header of an operation: mode 0-8 picks the format (modifying, copying,
// formatting, moving, ...), with the partition's device name and the disks.
void ReportOperationHeader(std::uint32_t mode, std::uint8_t disk, std::uint16_t deviceId, std::uint8_t targetDisk);
// Begins and ends the percent display.
void ReportBeginPercent();
void ReportEndPercent();
// Sends done x 100 / total when it changed since the last report; returns
// the seconds since startTime (0 when none is given).
std::uint32_t ReportProgress(std::uint64_t done, std::uint64_t total, std::int64_t startTime);
