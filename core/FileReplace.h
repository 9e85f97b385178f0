#pragma once

#include <QString>

#include <functional>
#include <string>
#include <string_view>

// How files are written on this platform (FileReplace_posix.cpp, FileReplace_windows.cpp).

// The line end of a new text file: CR LF on Windows, LF elsewhere.
extern const std::string_view kPlatformLineEnd;

// Replaces the file's contents in one step: after a crash it holds the old bytes or the new
// ones, never a mix. A new file is readable by its owner only, an existing one keeps its mode.
// mayReplace is asked once the new bytes are on the disk and before they take the old ones'
// place; false stops there, as a crash would.
bool ReplaceFileContents(const QString& target, const std::string& bytes,
                         const std::function<bool()>& mayReplace);
