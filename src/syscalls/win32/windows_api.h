#pragma once

// The one way the Windows backend includes the Windows API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Included after <windows.h>, which they need.
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <winver.h>

// <windows.h> makes OpenFileMapping a macro for the A/W variant; the name is ours here.
#undef OpenFileMapping
