#pragma once
// Free helpers of the desktop programs: sizes and numbers as text, product
// texts, input filters, text files, translators, small XML pieces, nested
// update switches and a few system queries.
#include <QDomDocument>
#include <QFont>
#include <QString>
#include <QStringConverter>
#include <QVariant>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QObject;
class QRegularExpressionValidator;
class QTranslator;
class QWidget;

HOLVANE_API QString GetFormattedSize(quint64 size, bool withBytes = false, bool asSpeed = false);
HOLVANE_API QString FormatMegabytes(quint64 bytes);
// Digits from base 2 to 36; with group, blanks between groups (4 digits for
// bases 2 and 16, else 3; base 10 uses the locale's grouping). A maxLength
// shorter than the text does not cut digits, which would show another
// number: the text is kept whole.
HOLVANE_API QString FormatNumber(quint64 value, int base = 10, bool group = true, int maxLength = 0);
// Mode 0 cuts the end off, mode 1 the middle components of a path.
HOLVANE_API QString GetDottedString(const QString& text, const QFont& font, int maxWidth, int mode);
HOLVANE_API QString GetProductInfoString(unsigned id);

enum APP_REGEXP_STRING { kRxFileName = 0, kRxPath, kRxString, kRxLatinFileName, kRxLatinPath, kRxIdentifier };
HOLVANE_API QString GetAppRxString(int id);
HOLVANE_API QRegularExpressionValidator* GetAppRxValidator(QObject* parent, int id);

HOLVANE_API bool ReadTextFile(const QVariant& folder, const QString& fileName, QString* text,
                              QStringConverter::Encoding encoding = QStringConverter::Utf8);

// Loads resource/lang/<base>_<language>.qm and installs it; without a
// language, the library's own (false before the library starts).
HOLVANE_API bool InstallTranslator(const QString& baseName, const char* language, QTranslator** translator);
HOLVANE_API QByteArray GetLocaleName(const char* locale);

// The UTF-8 text cut to at most `room` bytes without splitting a character.
HOLVANE_API QByteArray CutUtf8(const QString& text, int room);

HOLVANE_API quint64 GetProductFlags();
HOLVANE_API quint64 AddProductFlags(quint64 bits);
HOLVANE_API quint64 RemoveProductFlags(quint64 bits);

HOLVANE_API bool CreateElementWithText(QDomDocument& document, QDomNode& parent, const QString& name,
                                       const QVariant& value, QDomElement* element);
HOLVANE_API QDomDocument CreateRootDocument();

// Nesting-safe: a disable/enable pair switches updates once however deep.
HOLVANE_API void setUpdatesEnabled(QWidget* widget, bool enable);
HOLVANE_API bool IsWindowsPE();
HOLVANE_API QWidget* GetTopLevelAncestor(QWidget* widget);
HOLVANE_API int GetKeyboardDelay();
