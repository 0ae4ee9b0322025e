#pragma once
// The main toolbar's pictures, drawn in code: one picture per button (by command id), a line
// drawing in the program's slate and blue with one accent colour, made for 32 x 32 pixels and
// drawn again, not scaled, at 16 x 16. No picture holds text.

#include <QIcon>

class QPainter;

// Paints the picture of a toolbar command into a square of side `size` pixels at the painter's
// origin; an unknown id paints the empty-slot frame.
void TW_PaintToolbarPicture(QPainter& painter, int id, int size);

// The icon of a toolbar command with its 32 and 16 pixel pictures.
QIcon TW_ToolbarIcon(int id);
