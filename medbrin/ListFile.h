#pragma once
// The list file of the user's own files: XML with the root "medbrin_list"
// and one "path" element per chosen file or folder, in the list's order.
#include <QString>
#include <QStringList>

namespace medbrin {

// The name a saved list gets: ".xml" added to a name without an extension
// that does not end in a dot.
QString list_file_name(const QString& chosen);

// Writes the list; false when the file could not be written whole.
bool save_list(const QStringList& paths, const QString& file);

enum class ListLoad { kOk, kCannotOpen, kBadFormat };
// Reads the paths of a list that still exist (files and folders, folders
// ending in "/"); paths that no longer exist are left out silently.
ListLoad load_list(const QString& file, QStringList* paths);

}  // namespace medbrin
