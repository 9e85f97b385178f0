#pragma once

// Starts the system's socket layer for the life of the process: Windows Sockets 1.1 on
// Windows, nothing elsewhere. False when it cannot be started.
bool StartSocketLayer();
