#pragma once
// The operation script writer: the queued operations of a step written out
// as a script for the scheduler's interpreter.
#include <cstdint>
#include <string>

#include "common/EngineError.h"

class CStep;

// generateScript (296). The request is a ScriptRequest (ScriptRecords.h)
// whose length the entry has checked. The script file is created 0600 and
// removed again when writing fails part-way.
EngineError GenerateScript(CStep* step, std::uint8_t* request, std::uint32_t length);

// A text from outside put between double quotes: a backslash before every
// double quote, and with escapeControls before every character below 32
// (else such a text is refused: a label or path has no line breaks). False
// (nothing appended) also when a backslash stands before a character that
// gets one or at the end, where it would take the closing quote.
bool AppendQuotedText(std::string& out, const std::string& text, bool escapeControls = false);
