#include "widgets/savetarget.h"

#include <QFile>

#include <filesystem>
#include <system_error>

namespace widgets {
namespace {

QString NotRegular(const std::filesystem::file_status &status) {
  namespace fs = std::filesystem;
  const char *kind = fs::is_fifo(status)                                          ? "a FIFO"
                     : fs::is_directory(status)                                   ? "a directory"
                     : fs::is_character_file(status) || fs::is_block_file(status) ? "a device"
                     : fs::is_socket(status)                                      ? "a socket"
                                                                                  : nullptr;
  return kind == nullptr ? QStringLiteral("not a regular file")
                         : QStringLiteral("it is %1, not a regular file").arg(kind);
}

}  // namespace

QString SaveTarget(const QString &path, QString *why) {
  namespace fs = std::filesystem;
  const fs::path name(QFile::encodeName(path).toStdString());
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(name, ec);
  if (ec || !fs::exists(own)) return path;  // a new file; the save says what fails
  if (fs::is_regular_file(own)) return path;
  if (!fs::is_symlink(own)) {
    *why = NotRegular(own);
    return {};
  }
  // A link: its target is what gets written, if that is a regular file.
  const fs::path target = fs::canonical(name, ec);
  if (ec) return path;  // dangling: the save makes the file it names
  const fs::file_status status = fs::status(target, ec);
  if (ec || fs::is_regular_file(status)) return QFile::decodeName(target.c_str());
  *why = NotRegular(status);
  return {};
}

}  // namespace widgets
