/* SPDX-License-Identifier: Apache-2.0 */
// Finds this process's event window among the message-only windows (other
// test processes running at the same time have theirs).
#ifndef KAVRA_TESTS_WIN32_EVENTWINDOWFINDER_H
#define KAVRA_TESTS_WIN32_EVENTWINDOWFINDER_H

#include <windows.h>

namespace wintest {

const char kEventWndClass[] = "KavraSdkWindowEmbedClass";
const char kEventWndName[] = "KavraSdkWindowEmbed";

inline HWND FindEventWindow()
{
    for (HWND hWnd = ::FindWindowExA(HWND_MESSAGE, nullptr, kEventWndClass, kEventWndName); hWnd != nullptr;
         hWnd = ::FindWindowExA(HWND_MESSAGE, hWnd, kEventWndClass, kEventWndName)) {
        DWORD dwProcess = 0;
        ::GetWindowThreadProcessId(hWnd, &dwProcess);
        if (dwProcess == ::GetCurrentProcessId()) {
            return hWnd;
        }
    }
    return nullptr;
}

}  // namespace wintest

#endif
