// The texts of the main window that every front end shows the same way (the
// Qt window on Linux, the Win32 window on Windows), and the command line
// where it says the same.
#pragma once

namespace kalvon {

// The instruction text of Memo1, ten lines.
inline constexpr const char* kInstructionLines[10] = {
    "Lépések, ha új verziót kíván telepíteni:",
    "",
    "1. Ellenőrizze, hogy egyetlen számítógépen se fusson a Kalvon program.",
    "2. Nyomja meg a verzióváltás gombot a frissítéshez.",
    "3. Nyomja meg a karbantartás gombot az adatbázis hibajavításához, optimalizálásához.",
    "",
    "Lépések, ha adatbázisa sérült, vagy csak lassabban fut a program:",
    "",
    "1. Ellenőrizze, hogy egyetlen számítógépen se működjön a Kalvon program.",
    "2. Nyomja meg a karbantartás gombot az adatbázis hibajavításához, optimalizálásához.",
};

// The caption while the form is being built, and before the version it
// shows once built (kProgramVersion of app/ProgramVersion.h follows it).
inline constexpr const char* kFormCaption = "Kalvon adatbázis karbantartás";
inline constexpr const char* kVersionCaption = "Kalvon program adatbázis karbantartás V";

// The label of the folder box (Label1) and the buttons' captions.
inline constexpr const char* kFolderLabel = "Adatbázis elérési útvonala";
inline constexpr const char* kMaintenanceButton = "Karbantartás";  // Button1
inline constexpr const char* kUpgradeButton = "Verzióváltás";      // Button3
inline constexpr const char* kCloseButton = "Bezárás";             // Button2

// The error box when the folder in the folder box does not exist (handed to
// db::DatabaseSession).
inline constexpr const char* kMissingDatabaseFolderText = "Nem létező adatbázis mappa.";

}  // namespace kalvon
