/* SPDX-License-Identifier: Apache-2.0 */
// The video output: which window a channel's pictures go to.
//
// An output only names a window; the decoder attached to it draws, from its
// own thread and its own display connection. Outputs are reference counted:
// the application's handle holds one reference and every decoder attached to
// the output holds another, so destroying the handle while a decoder still
// draws into it is safe (the decoder just stops drawing).
#ifndef PIRLA_VIDEOOUT_H
#define PIRLA_VIDEOOUT_H

#include <atomic>
#include <mutex>

#include "companion/Pirla.h"

namespace Pirla {

class CVideoOut final : public IVideoOut {
public:
    // A new output with one reference (the handle's), or null without memory.
    static CVideoOut* Create();
    // The output behind an interface pointer with a new reference, or null
    // when the pointer is not a live output of this library.
    static CVideoOut* Acquire(IVideoOut* ptOut);
    // Ends the handle's life: the output becomes not ready and windowless,
    // and the handle's reference is released. False for a pointer that is not
    // a live output of this library.
    static bool DestroyHandle(IVideoOut* ptOut);

    PIRLA_WINDOW GetWindow() override;
    int SetWindow(PIRLA_WINDOW hWnd) override;
    // Ready when the output can take pictures: headless, or a window that was
    // not found gone. A closed output is never ready.
    intptr_t IsReady() override;

    void AddRef();
    void Release();

    // The window to draw into now, and the generation of that setting (it
    // changes with every SetWindow, so a drawer can tell a new window).
    PIRLA_WINDOW GetTarget(uint32_t* puGeneration);
    // A drawer found the window of generation uGeneration gone (destroyed):
    // the output is not ready until a new window is set.
    void ReportWindowGone(uint32_t uGeneration);

private:
    CVideoOut();
    ~CVideoOut();
    void ReleaseRefs(int iCount);

    std::mutex m_mtxState;
    PIRLA_WINDOW m_hWindow;
    uint32_t m_uGeneration;
    bool m_bWindowGone;
    bool m_bClosed;
    std::atomic<int> m_iRefs;
};

}  // namespace Pirla

#endif
