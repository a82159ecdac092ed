// The program's start and end: the start-up folders, the application with
// its title and icon, the main window and the message loop.
#pragma once

#include <functional>

namespace kalvon::ui {

class Tfrm_Upd_Main;

// Runs the program until its window is closed; returns the exit status. Of
// the command line only the program's name (argv[0]) is used.
// `started`, when given, is called once the window has been shown (a test
// uses it to examine the running window).
int RunProgram(int argc, char** argv, const std::function<void(Tfrm_Upd_Main&)>& started = {});

}  // namespace kalvon::ui
