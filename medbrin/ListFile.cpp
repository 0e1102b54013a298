#include "medbrin/ListFile.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include "medbrin/XmlRoot.h"

namespace medbrin {

QString list_file_name(const QString& chosen) {
  if (chosen.isEmpty() || chosen.endsWith('.')) return chosen;
  if (!QFileInfo(chosen).suffix().isEmpty()) return chosen;
  return chosen + ".xml";
}

bool save_list(const QStringList& paths, const QString& file) {
  QDomDocument doc;
  QDomElement root = doc.createElement("medbrin_list");
  doc.appendChild(root);
  for (const QString& p : paths) {
    QDomElement e = doc.createElement("path");
    e.appendChild(doc.createTextNode(p));
    root.appendChild(e);
  }
  // Written to a new file and renamed over the old one, so a failed save
  // leaves the old list as it was.
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  QTextStream stream(&out);
  stream << doc.toString();
  stream.flush();
  return stream.status() == QTextStream::Ok && out.commit();
}

ListLoad load_list(const QString& file, QStringList* paths) {
  paths->clear();
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return ListLoad::kCannotOpen;
  QDomDocument doc;
  if (!doc.setContent(&in)) return ListLoad::kBadFormat;
  QDomElement root = document_root(doc, "medbrin_list");
  if (root.isNull()) return ListLoad::kBadFormat;
  for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
    QDomElement e = n.toElement();
    if (e.isNull() || e.tagName() != "path") continue;
    QFileInfo info(e.text());
    if (info.isFile()) {
      paths->push_back(info.absoluteFilePath());
    } else if (info.isDir()) {
      QString p = info.absoluteFilePath();
      paths->push_back(p.endsWith('/') ? p : p + "/");
    }
  }
  return ListLoad::kOk;
}

}  // namespace medbrin
