#pragma once
// The named colours the pages and the widgets use.
#include <QColor>

namespace widgets {

inline const QColor clRed{255, 0, 0};
inline const QColor clGreen{0, 128, 0};
inline const QColor clNavy{0, 0, 128};
inline const QColor clMaroon{128, 0, 0};
inline const QColor clBlue{0, 0, 255};
inline const QColor clBlack{0, 0, 0};
inline const QColor clWhite{255, 255, 255};
// Background of bytes changed since the content was last replaced.
inline const QColor clChangedBackground{255, 255, 168};
// No colour of its own: text in this colour follows the widget palette's
// text colour (and later palette changes).
inline const QColor clWindowText{};

}  // namespace widgets
