#pragma once
// Small helpers the console and the log viewer share: the wait cursor guard,
// a checked cast over the meta-object, and splitter sizes kept in settings.
#include <QApplication>
#include <QCursor>
#include <QObject>
#include <QSplitter>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/XMLSettings.h"

// Scoped guard of the application's override cursor. Made with a cursor it
// sets that cursor and restores the earlier one when it ends; made with
// true it lifts the cursor in force for its life and sets it again after.
class HOLVANE_API CWaitCursor {
 public:
  explicit CWaitCursor(QCursor cursor);
  explicit CWaitCursor(bool lift);
  ~CWaitCursor();
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;

 private:
  QCursor m_cursor;
  bool m_set = false;
  bool m_lifted = false;
};

// The object when it inherits T (by T's meta-object class name), else null.
template <class T>
T* SafeCast(QObject* object) {
  return object && object->inherits(T::staticMetaObject.className()) ? static_cast<T*>(object) : nullptr;
}

// Splitter sizes as the text "[w1,w2,...]" in a CDATA section of the element
// the key names. Restoring ignores a text that does not read as sizes, or
// names another number of panes than the splitter has.
HOLVANE_API void RestoreSplitterSizes(const CXMLSettingsBlock& settings, const QString& key, QSplitter* splitter);
HOLVANE_API bool SaveSplitterSizes(CXMLSettingsBlock settings, const QString& key, const QSplitter* splitter);
