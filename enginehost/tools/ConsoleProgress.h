#pragma once
// What a person running engine_driver sees of a long job: the engine's
// progress callbacks drawn on standard error, and the engine's questions
// answered from the script.
#include <cstdint>
#include <map>
#include <utility>

namespace console {

// Registers the progress callbacks (action 289) that draw on standard error:
// one line per operation, then its percentage with the elapsed and remaining
// time, updated in place on a terminal and as plain lines (at most one a
// second, and the last one of each operation) otherwise. The engine forgets
// the table when it stops, so this is called after every start.
std::uint32_t RegisterProgress();

// The script's answers: a question with an additional code, or with any
// additional code (-1). Questions without an answer are refused with the
// engine's answer for no handler (0). Either way standard error says so.
void SetAnswer(int question, int additional, int answer);
int AnswerQuestion(int question, int additional);
// Whether the script has given an answer to this question (with this
// additional code or with any).
bool HasAnswer(int question, int additional);

// Whether anything is drawn (-q turns it off).
void SetQuiet(bool quiet);
bool Quiet();

}  // namespace console
