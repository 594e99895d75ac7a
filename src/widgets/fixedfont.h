#pragma once
// The one fixed-pitch font of the tool's dumps, hex columns and byte texts.
#include <QFont>

namespace widgets {

// "Courier New" where it is installed, otherwise the system's fixed font;
// fixed pitch either way, at `pixelSize` pixels (0 keeps the font's size).
QFont FixedFont(int pixelSize = 0);

}  // namespace widgets
