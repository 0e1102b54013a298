#pragma once
// The engine's questions: the handler the engine calls (action 257) with a
// question code and an additional code, which is a number, the handle of a
// registered record buffer or of a text, depending on the question. Each
// question shows its window over the main screen and answers with the code
// the engine expects; the handler never fails.
#include <cstdint>

// The handler registered with the engine.
int CritAnsHandler(int question, int additional);

// Set by question 36, shown and cleared by question 0.
extern bool LiloNotePending;
// Set when the user accepts question 4 (resuming interrupted operations).
extern bool RestartAnswered;

// Question 37: fills the 18-byte code-page record from the record itself or
// from the settings; 1 when a converter was stored.
int AnswerRegionalQuestion(std::uint8_t* record);
// The converters question 37 hands to the engine: the code page number is
// the code-page object.
int CodePageToUtf16(std::uint32_t codePage, const char* source, std::uint32_t size, char16_t* destination);
int CodePageFromUtf16(std::uint32_t codePage, const char16_t* source, std::uint32_t size, char* destination);
// Whether the code page can be converted.
bool CodePageAvailable(std::uint32_t codePage);
