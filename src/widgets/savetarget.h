#pragma once
// Where a "Save ..." command may write: a new name, a regular file, or a
// symbolic link to a regular file (the link stays, its target is replaced).
// A FIFO, a device node, a directory or a socket is never replaced with a
// regular file.
#include <QString>

namespace widgets {

// The path to hand to QSaveFile, or empty with *why ("it is a FIFO, not a
// regular file").
QString SaveTarget(const QString &path, QString *why);

}  // namespace widgets
