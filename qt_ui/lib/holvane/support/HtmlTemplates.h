#pragma once
// HTML from XSLT templates in resource/html/: the library's own markup
// (kzw:image pictures, translation markers) is resolved, the stylesheet is
// compiled (and cached by name when asked), and the property bag's XML is
// transformed. Stylesheets may not write files or reach the network.
#include <QDomDocument>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CPropertyBag;
class QTextDocument;

// *result gets the output, or the messages of libxml2 and libxslt (false).
// Pictures the bag holds for internal picture tags are handed to the
// factory document as image resources.
HOLVANE_API bool LoadAndParseHTMLTemplate(QTextDocument* factory, const QString& templateName, const CPropertyBag* bag,
                                          QDomDocument* document, bool cache, QString* result);
HOLVANE_API bool ParseHTMLTemplate(QTextDocument* factory, const CPropertyBag* bag, const QString& text,
                                   QDomDocument* document, const QString& cacheName, QString* result);
HOLVANE_API QString PreprocessHTMLTemplate(QTextDocument* factory, const CPropertyBag* bag, const QString& text);
// Drops every cached stylesheet.
HOLVANE_API void ClearHTMLTemplateCache();
