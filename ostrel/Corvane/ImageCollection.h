#pragma once
// The console's pictures, carried inside the program and found by name
// ("task16.png") through the library's image lookup, before its files.
#include <QImage>
#include <QPixmap>
#include <QString>

namespace corvaneimages {
// Adds the collection to the library's image sources once.
void Register();
void Unregister();
// The picture of a name (exact, case-sensitive), null for an unknown one;
// each is drawn at most once per run.
QImage Lookup(const QString& name);
// The picture of a name as a pixmap, for widgets.
QPixmap Pixmap(const char* name);
int Count();
int DecodeCount();
}  // namespace corvaneimages
