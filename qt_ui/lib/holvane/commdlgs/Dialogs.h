#pragma once
// The dialog interface: each call builds one modal dialog, runs it, copies
// what the user chose to the caller and returns a small result code.
#include <QByteArray>
#include <QString>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/HolvaneExport.h"

class QWidget;

// Message-box flag word.
inline constexpr unsigned kMsgIconMask = 0xFFF;
inline constexpr unsigned kMsgShowAgainBox = 0x1000;
inline constexpr unsigned kMsgSmallIcon = 0x10000;
inline constexpr int kMsgFootIconShift = 20;
enum MsgBoxIcon : unsigned { kIconWarning = 1, kIconInfo, kIconError, kIconQuestion, kIconApplication, kIconCustom };

// The image name of the main icon of a flag word ("" for none).
HOLVANE_API QByteArray GetMsgBoxIconName(unsigned flags, const QString& customIcon);

// Returns the id of the pressed button. The show-again flag, when given,
// is true unless the box offered "Do not show this message again" and the
// user ticked it.
HOLVANE_API int VandrelMsgBox(QWidget* parent, const QString& title, const QString& text, const QString& details,
                              const QString& footnote, unsigned flags, unsigned button1, unsigned button2,
                              unsigned button3, const QString& customIcon, bool* showAgain);
// Buttons by caption; returns the 0-based position of the pressed button.
HOLVANE_API int MsgBoxWithButtonTexts(QWidget* parent, const QString& title, const QString& text,
                                      const QString& details, const QString& footnote, unsigned flags,
                                      const QString& caption1, const QString& caption2, const QString& caption3,
                                      int defaultPosition, int escapePosition, const QString& customIcon,
                                      bool* showAgain);
HOLVANE_API void ShowOperationFailedBox(QWidget* parent, const QString& text, const QString& details);
// Shows the error box for a code (nothing for 0); returns the code.
HOLVANE_API unsigned IssueError(QWidget* parent, unsigned code, const ErrorTextMap* descriptions,
                                const ErrorTextMap* sources);
HOLVANE_API void IssueErrorMessage(QWidget* parent, const QString& text);
HOLVANE_API void IssueErrorMessageEx(QWidget* parent, const QString& title, unsigned value, const QString& text);
