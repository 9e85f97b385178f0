#pragma once

// What the desktop needs before the application object exists (DesktopEnvironment_posix.cpp,
// DesktopEnvironment_windows.cpp): on Linux, the offscreen platform without a display and a
// private runtime directory without XDG_RUNTIME_DIR; nothing on Windows.
void PrepareDesktopEnvironment();
