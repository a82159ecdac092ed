// The program icon: a blue spanner, drawn at run time in the two sizes the
// window and the taskbar use (32 x 32 and 16 x 16).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kalvon::ui {

// The spanner at size x size pixels on a transparent background.
QPixmap DrawSpanner(int size);

// Both sizes in one icon, for the application and its window.
QIcon ProgramIcon();

}  // namespace kalvon::ui
