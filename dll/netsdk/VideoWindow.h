/* SPDX-License-Identifier: Apache-2.0 */
// The application's video window (KAVRA_HWND) as the player takes it
// (PIRLA_WINDOW, an integer as wide as a pointer). KAVRA_HWND is an integer,
// an X11 window id, on POSIX and a pointer, an HWND, on Windows: the overload
// that matches the platform's type converts, so callers need no #ifdef.
#ifndef KAVRA_NETSDK_VIDEOWINDOW_H
#define KAVRA_NETSDK_VIDEOWINDOW_H

#include "companion/Pirla.h"
#include "include/KavraSdk.h"

inline PIRLA_WINDOW ToPirlaWindow(unsigned long hWnd) { return static_cast<PIRLA_WINDOW>(hWnd); }
inline PIRLA_WINDOW ToPirlaWindow(const void* hWnd) { return reinterpret_cast<PIRLA_WINDOW>(hWnd); }

// The window as the log shows it ("0x%x"): its lower 32 bits, which is all of
// an X11 window id and of a window handle.
inline unsigned WindowLogValue(KAVRA_HWND hWnd) { return static_cast<unsigned>(ToPirlaWindow(hWnd)); }

#endif
