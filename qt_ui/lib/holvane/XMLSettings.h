#pragma once
// Settings files: one parsed XML document (CXMLSettingsDocument) and value
// handles on its elements (CXMLSettingsBlock), the settings type every
// desktop program passes around. Blocks share their document, so a block may
// outlive the document object; changes made after that are not saved.
#include <QColor>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>

#include "qt_ui/lib/holvane/HolvaneExport.h"

struct CXMLSettingsBlockPrivate;
struct CXMLDocumentHolder;
class CXMLSettingsDocument;

class HOLVANE_API CXMLSettingsBlock {
 public:
  CXMLSettingsBlock();
  CXMLSettingsBlock(const CXMLSettingsBlock& other);
  CXMLSettingsBlock& operator=(const CXMLSettingsBlock& other);
  ~CXMLSettingsBlock();

  bool IsValid() const;

  // Lookups: a path is an XPath expression evaluated from this element.
  CXMLSettingsBlock GetFirstChildBlock(const QString& path) const;
  // Moves this block, and every copy sharing it, to the next element of its
  // selection; the result is invalid (and nothing moves) after the last.
  CXMLSettingsBlock GetNextBlock();
  void MoveToNext();
  // Like GetFirstChildBlock, making the missing elements of a plain
  // slash-separated path ("Splitters/SplitterV").
  CXMLSettingsBlock GetFirstBlockForPath(const QString& path);
  // The next element of the selection, appending one of the same name when
  // there is none.
  CXMLSettingsBlock GetNextBlockForPath();
  void DeleteBlock(const QString& path);

  // Reads: a name is a child element's name; "" and "." mean this element.
  QString GetName() const;
  QString GetText(const QString& name, const QString& defaultValue) const;
  QString GetTranslatedText(const QString& name, const QString& defaultValue) const;
  QString GetCData(const QString& defaultValue) const;
  bool GetBool(const QString& name, bool defaultValue) const;
  int GetInt(const QString& name, int defaultValue) const;
  QColor GetColor(const QString& name, const QColor& defaultValue) const;
  QSize GetSize(const QString& path, const QSize& defaultValue) const;
  QPoint GetPoint(const QString& path, const QPoint& defaultValue) const;
  QString GetAttribute(const QString& name, const QString& attribute, const QString& defaultValue) const;

  // Writes: true when the value was stored.
  bool PutText(const QString& name, const QString& value);
  bool PutText(const QString& name, bool value);
  bool PutInt(const QString& name, int value);
  bool PutTextUtf8(const QString& name, const char* value);
  bool PutCData(const QString& name, const QString& value);
  bool PutSize(const QString& path, const QSize& value);
  bool PutPoint(const QString& path, const QPoint& value);
  bool PutAttribute(const QString& name, const QString& attribute, const QString& value);

 private:
  friend class CXMLSettingsDocument;
  explicit CXMLSettingsBlock(CXMLSettingsBlockPrivate* d);
  void* Element() const;  // the xmlNode of this block, null when there is none
  void SetModified();
  CXMLSettingsBlockPrivate* d;
};

class HOLVANE_API CXMLSettingsDocument {
 public:
  CXMLSettingsDocument();
  virtual ~CXMLSettingsDocument();
  CXMLSettingsDocument(const CXMLSettingsDocument&) = delete;
  CXMLSettingsDocument& operator=(const CXMLSettingsDocument&) = delete;

  void AddSearchFolder(const QString& folder, bool atEnd);
  QStringList GetSearchFolders() const { return m_searchFolders; }
  // A relative name is looked for in the search folders in order (a name
  // that would leave its folder is not looked for there); the root block, or
  // an invalid block when no file parsed.
  CXMLSettingsBlock LoadDocument(const QString& fileName);
  CXMLSettingsBlock CreateDocument(const QString& rootName, const QString& fileName);
  // Writes the document when it changed and save is true. False when a write
  // was due and failed: the file is left as it was and the document stays
  // modified, so a later save tries again.
  bool SaveDocument(bool save);

  QString GetFilePath() const { return m_filePath; }
  bool IsModified() const;
  void SetSaveOnDestruction(bool save) { m_saveOnDestruction = save; }

 private:
  static CXMLSettingsBlock RootBlockFor(const std::shared_ptr<CXMLDocumentHolder>& holder,
                                        const std::shared_ptr<bool>& modified);
  std::shared_ptr<CXMLDocumentHolder> m_document;
  QStringList m_searchFolders;
  QString m_filePath;
  std::shared_ptr<bool> m_modified;
  bool m_saveOnDestruction = true;
};
