#pragma once
// The engine's questions: the handler the engine calls (action 257) with a
// question code and an additional code, which is a number, the handle of a
// registered record buffer or of a text, depending on the question. Each
// question shows its window over the main screen and answers with the code
// the engine expects; the handler never fails.
#include <cstdint>

// The handler registered with the engine.
int CritAnsHandler(int question, int additional);

// Set by question 36 (a boot loader on a volume the operations moved or
// resized), shown once and cleared at the end of the operations: question
// 0 puts it into the progress window's log, unless a summary follows that
// shows it (the wizard's finish page, which then clears it).
extern bool LiloNotePending;
extern bool NoteInSummary;
// Set when the user accepts question 4 (resuming interrupted operations).
extern bool RestartAnswered;
// Set when the user declines it: the engine then either drops the job or,
// when the job has already changed its volume, finishes it all the same, and
// says which in the progress window, which stays until the user closes it.
extern bool RestartDeclined;
