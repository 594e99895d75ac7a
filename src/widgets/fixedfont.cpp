#include "widgets/fixedfont.h"

#include <QFontDatabase>
#include <QStringList>

namespace widgets {

QFont FixedFont(int pixelSize) {
  QFont font =
      QFontDatabase::families().contains(QStringLiteral("Courier New"), Qt::CaseInsensitive)
          ? QFont(QStringLiteral("Courier New"))
          : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  if (pixelSize > 0) font.setPixelSize(pixelSize);
  return font;
}

}  // namespace widgets
