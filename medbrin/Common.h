#pragma once
// What the builder's workers share: the translation of a message text and the
// depth past which a folder or image tree is taken for a loop.
#include <QCoreApplication>
#include <QString>

namespace medbrin {

inline QString Tr(const char* text) { return QCoreApplication::translate("QObject", text); }

// Deeper than any real image or folder tree; a deeper one loops.
inline constexpr int kMaxTreeDepth = 64;

}  // namespace medbrin
