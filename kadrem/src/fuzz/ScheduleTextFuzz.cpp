// Schedule texts as task.ini holds them: a text that parses is written back
// by the formatter into a text that parses to the same record, and its next
// run is found or refused without looping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kadrem/src/TaskTrigger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TASK_TRIGGER trigger{};
  (void)IsRecurringScheduleText(text.c_str());
  if (!ParseScheduleText(text.c_str(), &trigger)) return 0;
  char formatted[300];
  if (FormatScheduleText(&trigger, formatted, sizeof formatted) != 0) return 0;
  TASK_TRIGGER again{};
  if (!ParseScheduleText(formatted, &again)) std::abort();
  char twice[300];
  if (FormatScheduleText(&again, twice, sizeof twice) != 0 || std::strcmp(formatted, twice) != 0) std::abort();
  std::uint64_t next = 0;
  (void)GetNextRunTime(trigger, MomentOf(2026, 12, 31, 12, 0), &next);
  return 0;
}
