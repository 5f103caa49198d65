#pragma once

// The one way the Windows backend includes Winsock (before <windows.h>, as it must be).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "syscalls/win32/windows_api.h"
