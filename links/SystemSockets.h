#pragma once

// The system's socket headers, for code that is the same on every platform once they are in.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif
