#pragma once
// The root element of one of the builder's XML files, or a null element when
// the document's first node is not an element of that tag. The XML
// declaration is read as a processing instruction; it does not make a file
// foreign.
#include <QDomDocument>
#include <QDomElement>

namespace medbrin {

inline QDomElement document_root(const QDomDocument& doc, const char* tag) {
  QDomNode first = doc.firstChild();
  if (first.isProcessingInstruction()) first = first.nextSibling();
  QDomElement root = first.toElement();
  return !root.isNull() && root.tagName() == QLatin1String(tag) ? root : QDomElement();
}

}  // namespace medbrin
