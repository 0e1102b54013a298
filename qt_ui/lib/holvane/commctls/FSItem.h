#pragma once
// The place a user picked, as one value: a local file or folder, a file on a
// partition read through the file-system driver, a CD/DVD recorder, a place
// in the hidden backup partition, on the network or inside an archive; the
// URL forms the browser uses; drive names and icons; one file filter; and
// the layout entry with bounds the disk map places its rows with.
#include <QExplicitlySharedDataPointer>
#include <QLayoutItem>
#include <QRect>
#include <QSharedData>
#include <QString>
#include <QUrl>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class IZYNKAddress;

class HOLVANE_API CFSItem {
 public:
  enum ItemType { kUnset = -1, kLocal = 0, kZynk = 1, kRecorder = 2, kVorlane = 3, kNetwork = 4, kArchive = 5 };
  CFSItem();
  explicit CFSItem(ItemType type);
  explicit CFSItem(const QString& url);
  CFSItem(const QString& base, const QString& path);
  CFSItem(const CFSItem& other);
  CFSItem& operator=(const CFSItem& other);
  virtual ~CFSItem();
  CFSItem Clone() const;

  bool isValid() const;
  bool IsDir() const;
  bool IsFSObject() const;
  bool IsZYNK() const;
  ItemType GetItemType() const;
  IZYNKAddress* GetZYNKAddr() const;
  QUrl GetURL() const;
  unsigned GetBurnerID() const;
  // The recorder name of a recorder item (the record's second text).
  QString GetBurnerName() const;
  QString GetPassword() const;
  QString GetPath() const;
  QString GetRawPath() const;
  QString GetArchivePath() const;
  QString GetFileName() const;
  // Local files are asked directly; the driver's, the network's and the
  // archives' files need the driver's file objects, which answer "no".
  bool CheckFileExistance(const QString& name) const;

  void SetValid(bool valid);
  void SetDir(bool dir);
  void SetBurnerID(unsigned id);
  void SetBurnerName(const QString& name);
  // The browser's recorder and Vorlane rows give their items their kind.
  void SetItemType(ItemType type);
  void SetURL(const QUrl& url);
  void SetPassword(const QString& password);
  void SetRawPath(const QString& path);
  void SetPath(const QString& path);
  void SetArchivePath(const QString& path);
  void SetZYNKAddr(IZYNKAddress* address);
  void SetFileName(const QString& name);
  void ParseURL(const QString& base, const QString& path);

 private:
  struct Data;
  QExplicitlySharedDataPointer<Data> d;
};

HOLVANE_API int GetURLItemType(const QUrl& url);
HOLVANE_API QString MakeZYNKURL(IZYNKAddress* address, const QString& path);
HOLVANE_API QString MakeNetNURL(const QString& path);
// "\\server\share\x" <-> the internal form "/*server/share/x".
HOLVANE_API QString NetworkPathToInternal(const QString& uncPath);
HOLVANE_API QString InternalToNetworkPath(const QString& internalPath);

struct HOLVANE_API CFilterDesc {
  CFilterDesc() = default;
  CFilterDesc(const QString& text, const QString& masks) : m_text(text), m_masks(masks) {}
  // The masks, split at ";", "|" and white space.
  QStringList Masks() const;
  QString m_text;
  QString m_masks;
};

// Whether a drive of one of the types of the mask is listed, with its
// display name and icon name.
HOLVANE_API bool GetDriveNameAndIcon(const QString& path, unsigned typeMask, QString* name, QString* icon);

class HOLVANE_API CBoundedLayoutItem : public QLayoutItem {
 public:
  CBoundedLayoutItem() = default;
  void SetMinimumSize(const QSize& size) { m_min = size; }
  void SetMaximumSize(const QSize& size) { m_max = size; }
  QSize sizeHint() const override { return maximumSize(); }
  QSize minimumSize() const override { return m_min; }
  QSize maximumSize() const override { return m_max; }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
  void setGeometry(const QRect& rect) override;
  QRect geometry() const override { return m_geometry; }
  bool isEmpty() const override { return true; }

 private:
  QSize m_min{-1, -1};
  QSize m_max{-1, -1};
  QRect m_geometry;
};
