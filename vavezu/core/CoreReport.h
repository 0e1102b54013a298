#pragma once
#include <vector>
// Progress reports of the operation core through the engine's message sink:
// text lines, operation headers and percentages.
#include <cstdint>

// Formats a line and sends it as text; a text longer than 256 characters
// keeps its last 256, the first three of which become "...".
void ReportText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends message n of the message module as a text line.
// A message text of the catalogue, "" when it has none.
const char* CoreMessage(std::uint32_t number);
void ReportMessage(std::uint32_t number);
// Sends "step n ..." (message 776).
void ReportMessageNumber(std::uint32_t n);
// The step counter of the numbered step lines: reset at the start of a
// check or resize, raised and sent by each step.
void ReportResetSteps();
void ReportNextStep();
// A line of 254 characters, blank-padded, then a carriage return: the path,
// or "..." and its last 251 characters when it is longer; "" clears the line.
void ReportFileName(const char* path);
// The header of an operation: mode 0-8 picks the format (modifying, copying,
// formatting, moving, ...), with the partition's device name and the disks.
void ReportOperationHeader(std::uint32_t mode, std::uint8_t disk, std::uint16_t deviceId, std::uint8_t targetDisk);
// Begins and ends the percent display.
void ReportBeginPercent();
void ReportEndPercent();
// Sends done x 100 / total when it changed since the last report; returns
// the seconds since startTime (0 when none is given).
std::uint32_t ReportProgress(std::uint64_t done, std::uint64_t total, std::int64_t startTime);

// The four partition entries of a table sector, into the debug log (only
// while it is open).
void MbrLog(std::uint8_t disk, std::uint32_t sector);
// The 512 bytes of a sector as 32 lines of 16 hex bytes, into the debug log.
void HexDumpLog(const std::uint8_t* sector);

struct FsReport;
struct FatFragNode;
// Shows the host a defragmentation's report with its most-fragmented list
// (question 53), then empties the list; the host's answer (0: stop).
int AskDefragReport(FsReport* report, std::vector<FatFragNode>* worst);
