#pragma once
// The questions the engine asks while it works: each code maps to a message
// box, one of the library's dialogs or a silent action, and its answer code.
#include <QString>
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class IQuestion;
class QWidget;

// The engine's path buffer of questions 11 and 14, zero end included; a
// chosen path that does not fit is refused, never cut.
inline constexpr std::size_t kEnginePathBufferSize = 260;

// A null parent means the active window. Codes without a prompt answer 0.
HOLVANE_API int RunQuestionPrompt(QWidget* parent, unsigned code, void* data, const QString& text,
                                  IQuestion* question);
