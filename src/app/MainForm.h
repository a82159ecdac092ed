// The main form as both windows draw it (the Qt window, src/ui; the Win32
// window, src/winui): the program's version its caption shows, its fixed
// client area, each control's place and size, and the fonts, in pixels at
// 96 dots per inch. The texts it shows are in WindowTexts.h.
#pragma once

#include "app/ProgramVersion.h"  // kProgramVersion, the version shown in the caption

namespace kalvon {
namespace form {

struct Place {
  int left, top, width, height;
};

struct Font {
  const char* family;  // the first choice; a window may name substitutes
  int pixelHeight;
  bool bold;
};

// The client area, fixed.
inline constexpr int kClientWidth = 601;
inline constexpr int kClientHeight = 288;

// The controls, by their names on the form.
inline constexpr Place kImage1{4, 20, 32, 32};
inline constexpr int kLabel1Left = 52, kLabel1Top = 16;  // sized to its caption
inline constexpr Place kEdit1{52, 32, 285, 21};
inline constexpr Place kButton1{352, 28, 75, 25};  // Karbantartás
inline constexpr Place kButton3{436, 28, 71, 25};  // Verzióváltás
inline constexpr Place kButton2{512, 28, 75, 25};  // Bezárás
// Across the full width, stacked up from the bottom edge.
inline constexpr Place kMemo1{0, 90, kClientWidth, 164};
inline constexpr Place kLabel2{0, 254, kClientWidth, 17};
inline constexpr Place kProgressBar1{0, 271, kClientWidth, 17};

inline constexpr Font kFormFont{"Tahoma", 11, false};
inline constexpr Font kEdit1Font{"MS Sans Serif", 11, true};
inline constexpr Font kMemo1Font{"Courier New", 12, false};

}  // namespace form
}  // namespace kalvon
