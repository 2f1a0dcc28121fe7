// SPDX-License-Identifier: Apache-2.0
// Drawing into X11 windows with Xlib: MIT-SHM images when the server has the
// extension and can reach our memory, XPutImage otherwise.
//
// Each renderer opens its own connection to the display ($DISPLAY), used only
// by its decoder thread. The library must never take the host application
// down: X errors on our connections are kept per connection (X11ErrorTrap),
// so the application's error handler never sees them, and a lost server
// connection ends neither the process nor the decoder: a chained I/O error
// handler lets our connections die quietly (every other connection goes to
// the handler that was there before) and a per-display exit handler records
// the loss.
#include "pirla/Renderer.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "pirla/PictureConvert.h"
#include "pirla/X11ErrorTrap.h"

namespace Pirla {

namespace {

// The connection the current thread draws through.
thread_local Display* t_ptOwnDisplay = nullptr;

std::atomic<XIOErrorHandler> g_pfnPrevIoError(nullptr);

int OnXIoError(Display* ptDisplay)
{
    if (ptDisplay != nullptr && ptDisplay == t_ptOwnDisplay) {
        return 0;  // our exit handler marks the connection dead
    }
    const XIOErrorHandler pfnPrev = g_pfnPrevIoError.load();
    return pfnPrev != nullptr ? pfnPrev(ptDisplay) : 0;
}

void InstallIoHandlerOnce()
{
    static std::once_flag s_tOnce;
    std::call_once(s_tOnce, []() {
        XInitThreads();
        g_pfnPrevIoError.store(XSetIOErrorHandler(OnXIoError));
    });
}

// The pixel format of a TrueColor visual's images, AV_PIX_FMT_NONE when it
// is not one we can draw.
AVPixelFormat PixelFormatOf(const Visual* ptVisual, int iBitsPerPixel, int iByteOrder)
{
    if (ptVisual == nullptr || ptVisual->c_class != TrueColor) {
        return AV_PIX_FMT_NONE;
    }
    const unsigned long r = ptVisual->red_mask;
    const unsigned long g = ptVisual->green_mask;
    const unsigned long b = ptVisual->blue_mask;
    const bool bLsb = iByteOrder == LSBFirst;
    if (iBitsPerPixel == 32 && g == 0xFF00) {
        if (r == 0xFF0000 && b == 0xFF) {
            return bLsb ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
        }
        if (r == 0xFF && b == 0xFF0000) {
            return bLsb ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_0BGR;
        }
    }
    if (iBitsPerPixel == 24 && g == 0xFF00) {
        if (r == 0xFF0000 && b == 0xFF) {
            return bLsb ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24;
        }
        if (r == 0xFF && b == 0xFF0000) {
            return bLsb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
        }
    }
    if (iBitsPerPixel == 16) {
        if (r == 0xF800 && g == 0x07E0 && b == 0x001F) {
            return bLsb ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_RGB565BE;
        }
        if (r == 0x7C00 && g == 0x03E0 && b == 0x001F) {
            return bLsb ? AV_PIX_FMT_RGB555LE : AV_PIX_FMT_RGB555BE;
        }
    }
    return AV_PIX_FMT_NONE;
}

// Pictures larger than this are not drawn (no window that large is real).
const long kMaxWindowPixels = 8192L * 8192L;
// How long to wait before trying a display that could not be reached again.
const std::chrono::seconds kReconnectDelay(2);

class CX11Renderer final : public CRenderer {
public:
    CX11Renderer()
        : m_ptDisplay(nullptr), m_bDead(false), m_bShmAvailable(false), m_bUsedShm(false), m_hWindow(0),
          m_tGc(nullptr), m_ptVisual(nullptr), m_iDepth(0), m_ptImage(nullptr), m_bImageShm(false),
          m_ePixel(AV_PIX_FMT_NONE), m_bHaveFailure(false)
    {
        memset(&m_tShmInfo, 0, sizeof(m_tShmInfo));
        m_tShmInfo.shmid = -1;
    }

    ~CX11Renderer() override { Reset(); }

    EDrawResult Draw(PIRLA_WINDOW hWnd, const AVFrame* ptFrame) override;
    void Reset() override;
    bool UsedSharedMemory() const override { return m_bUsedShm; }

private:
    static void OnConnectionLost(Display* ptDisplay, void* pvSelf);

    bool EnsureDisplay();
    void ForgetWindow();
    void FreeImage();
    bool EnsureImage(int iWidth, int iHeight);
    bool CreateShmImage(int iWidth, int iHeight);
    bool CreatePlainImage(int iWidth, int iHeight);
    // Round trip that returns the code of an X error since the last check
    // (0 for none, -1 when the connection was lost).
    int SyncError();

    Display* m_ptDisplay;
    bool m_bDead;  // the connection was lost; close it and reconnect later
    bool m_bShmAvailable;
    bool m_bUsedShm;
    PIRLA_WINDOW m_hWindow;
    GC m_tGc;
    Visual* m_ptVisual;
    int m_iDepth;
    XImage* m_ptImage;
    bool m_bImageShm;
    XShmSegmentInfo m_tShmInfo;
    AVPixelFormat m_ePixel;
    CPictureConverter m_tConverter;
    bool m_bHaveFailure;
    std::chrono::steady_clock::time_point m_tLastFailure;
};

void CX11Renderer::OnConnectionLost(Display* ptDisplay, void* pvSelf)
{
    (void)ptDisplay;
    static_cast<CX11Renderer*>(pvSelf)->m_bDead = true;
}

int CX11Renderer::SyncError()
{
    XSync(m_ptDisplay, False);
    const int iError = PirlaTakeXError();
    return m_bDead ? -1 : iError;
}

bool CX11Renderer::EnsureDisplay()
{
    if (m_ptDisplay != nullptr && m_bDead) {
        Reset();
        m_bHaveFailure = true;
        m_tLastFailure = std::chrono::steady_clock::now();
    }
    if (m_ptDisplay != nullptr) {
        return true;
    }
    if (m_bHaveFailure && std::chrono::steady_clock::now() - m_tLastFailure < kReconnectDelay) {
        return false;
    }
    InstallIoHandlerOnce();
    m_ptDisplay = XOpenDisplay(nullptr);
    if (m_ptDisplay == nullptr) {
        m_bHaveFailure = true;
        m_tLastFailure = std::chrono::steady_clock::now();
        return false;
    }
    m_bHaveFailure = false;
    m_bDead = false;
    t_ptOwnDisplay = m_ptDisplay;
    XSetIOErrorExitHandler(m_ptDisplay, OnConnectionLost, this);
    PirlaTrapXErrors(m_ptDisplay);
    PirlaTakeXError();
    {
        // libXext makes its MIT-SHM extension record on the first call without
        // a lock of its own: decoders opening their connections at the same
        // moment would each make one and lose one.
        static std::mutex s_tShmQueryLock;
        std::lock_guard<std::mutex> tGuard(s_tShmQueryLock);
        m_bShmAvailable = XShmQueryExtension(m_ptDisplay) == True;
    }
    return true;
}

void CX11Renderer::FreeImage()
{
    if (m_ptImage == nullptr) {
        return;
    }
    if (m_bImageShm) {
        if (!m_bDead) {
            XShmDetach(m_ptDisplay, &m_tShmInfo);
            XSync(m_ptDisplay, False);
        }
        shmdt(m_tShmInfo.shmaddr);
        m_ptImage->data = nullptr;  // not ours to free: it was the segment
        memset(&m_tShmInfo, 0, sizeof(m_tShmInfo));
        m_tShmInfo.shmid = -1;
    }
    XDestroyImage(m_ptImage);  // frees a plain image's pixels (malloc'd)
    m_ptImage = nullptr;
    m_bImageShm = false;
}

void CX11Renderer::ForgetWindow()
{
    FreeImage();
    if (m_tGc != nullptr) {
        XFreeGC(m_ptDisplay, m_tGc);
        m_tGc = nullptr;
    }
    m_hWindow = 0;
    m_ptVisual = nullptr;
    m_iDepth = 0;
    m_ePixel = AV_PIX_FMT_NONE;
}

void CX11Renderer::Reset()
{
    if (m_ptDisplay == nullptr) {
        return;
    }
    ForgetWindow();
    XCloseDisplay(m_ptDisplay);
    if (t_ptOwnDisplay == m_ptDisplay) {
        t_ptOwnDisplay = nullptr;
    }
    m_ptDisplay = nullptr;
    m_bDead = false;
    m_bUsedShm = false;
}

bool CX11Renderer::CreateShmImage(int iWidth, int iHeight)
{
    XImage* ptImage =
        XShmCreateImage(m_ptDisplay, m_ptVisual, static_cast<unsigned>(m_iDepth), ZPixmap, nullptr, &m_tShmInfo,
                        static_cast<unsigned>(iWidth), static_cast<unsigned>(iHeight));
    if (ptImage == nullptr) {
        return false;
    }
    const size_t uBytes = static_cast<size_t>(ptImage->bytes_per_line) * static_cast<size_t>(iHeight);
    m_tShmInfo.shmid = shmget(IPC_PRIVATE, uBytes, IPC_CREAT | 0600);
    if (m_tShmInfo.shmid < 0) {
        XDestroyImage(ptImage);
        return false;
    }
    void* pvAddr = shmat(m_tShmInfo.shmid, nullptr, 0);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        shmctl(m_tShmInfo.shmid, IPC_RMID, nullptr);
        XDestroyImage(ptImage);
        return false;
    }
    m_tShmInfo.shmaddr = static_cast<char*>(pvAddr);
    ptImage->data = m_tShmInfo.shmaddr;
    m_tShmInfo.readOnly = False;
    PirlaTakeXError();
    XShmAttach(m_ptDisplay, &m_tShmInfo);
    const bool bFailed = SyncError() != 0;
    // The segment goes away with the last detach, also if this process dies.
    shmctl(m_tShmInfo.shmid, IPC_RMID, nullptr);
    if (bFailed) {
        // The server cannot reach our memory (another host or namespace).
        shmdt(m_tShmInfo.shmaddr);
        ptImage->data = nullptr;
        XDestroyImage(ptImage);
        memset(&m_tShmInfo, 0, sizeof(m_tShmInfo));
        m_tShmInfo.shmid = -1;
        return false;
    }
    m_ptImage = ptImage;
    m_bImageShm = true;
    return true;
}

bool CX11Renderer::CreatePlainImage(int iWidth, int iHeight)
{
    XImage* ptImage = XCreateImage(m_ptDisplay, m_ptVisual, static_cast<unsigned>(m_iDepth), ZPixmap, 0, nullptr,
                                   static_cast<unsigned>(iWidth), static_cast<unsigned>(iHeight), 32, 0);
    if (ptImage == nullptr) {
        return false;
    }
    ptImage->data = static_cast<char*>(malloc(static_cast<size_t>(ptImage->bytes_per_line) * iHeight));
    if (ptImage->data == nullptr) {
        XDestroyImage(ptImage);
        return false;
    }
    m_ptImage = ptImage;
    m_bImageShm = false;
    return true;
}

bool CX11Renderer::EnsureImage(int iWidth, int iHeight)
{
    if (m_ptImage != nullptr && m_ptImage->width == iWidth && m_ptImage->height == iHeight) {
        return true;
    }
    FreeImage();
    if (m_bShmAvailable && CreateShmImage(iWidth, iHeight)) {
        return true;
    }
    m_bShmAvailable = false;
    return CreatePlainImage(iWidth, iHeight);
}

EDrawResult CX11Renderer::Draw(PIRLA_WINDOW hWnd, const AVFrame* ptFrame)
{
    if (hWnd == 0 || ptFrame == nullptr) {
        return DRAW_FAILED;
    }
    if (!EnsureDisplay()) {
        return DRAW_NO_DISPLAY;
    }
    t_ptOwnDisplay = m_ptDisplay;
    PirlaTakeXError();
    const Window tWindow = static_cast<Window>(hWnd);
    if (hWnd != m_hWindow) {
        ForgetWindow();
        m_hWindow = hWnd;
    }
    XWindowAttributes tAttr;
    if (XGetWindowAttributes(m_ptDisplay, tWindow, &tAttr) == 0 || PirlaTakeXError() != 0 || m_bDead) {
        const bool bLost = m_bDead;
        ForgetWindow();
        return bLost ? DRAW_NO_DISPLAY : DRAW_WINDOW_GONE;
    }
    if (tAttr.map_state != IsViewable) {
        return DRAW_SKIPPED;
    }
    if (static_cast<long>(tAttr.width) * tAttr.height > kMaxWindowPixels || tAttr.width <= 0 || tAttr.height <= 0) {
        return DRAW_FAILED;
    }
    if (m_tGc == nullptr || tAttr.visual != m_ptVisual || tAttr.depth != m_iDepth) {
        FreeImage();
        if (m_tGc != nullptr) {
            XFreeGC(m_ptDisplay, m_tGc);
        }
        m_tGc = XCreateGC(m_ptDisplay, tWindow, 0, nullptr);
        m_ptVisual = tAttr.visual;
        m_iDepth = tAttr.depth;
        m_ePixel = AV_PIX_FMT_NONE;
    }
    if (!EnsureImage(tAttr.width, tAttr.height)) {
        return DRAW_FAILED;
    }
    if (m_ePixel == AV_PIX_FMT_NONE) {
        m_ePixel = PixelFormatOf(m_ptVisual, m_ptImage->bits_per_pixel, m_ptImage->byte_order);
        if (m_ePixel == AV_PIX_FMT_NONE) {
            return DRAW_FAILED;
        }
    }
    uint8_t* apbyDst[4] = {reinterpret_cast<uint8_t*>(m_ptImage->data), nullptr, nullptr, nullptr};
    const int aiStride[4] = {m_ptImage->bytes_per_line, 0, 0, 0};
    if (!m_tConverter.Convert(ptFrame, apbyDst, aiStride, tAttr.width, tAttr.height, m_ePixel, SWS_BILINEAR)) {
        return DRAW_FAILED;
    }
    if (m_bImageShm) {
        XShmPutImage(m_ptDisplay, tWindow, m_tGc, m_ptImage, 0, 0, 0, 0, static_cast<unsigned>(tAttr.width),
                     static_cast<unsigned>(tAttr.height), False);
    } else {
        XPutImage(m_ptDisplay, tWindow, m_tGc, m_ptImage, 0, 0, 0, 0, static_cast<unsigned>(tAttr.width),
                  static_cast<unsigned>(tAttr.height));
    }
    // The round trip also keeps the shared image from being written while
    // the server still reads it.
    const int iError = SyncError();
    if (iError != 0) {
        if (iError < 0) {
            return DRAW_NO_DISPLAY;
        }
        // The window went away between the two requests, or the shared
        // segment failed (then plain images from now on): start over with
        // this window next time.
        if (m_bImageShm && iError != BadWindow && iError != BadDrawable && iError != BadMatch) {
            m_bShmAvailable = false;
        }
        ForgetWindow();
        return DRAW_FAILED;
    }
    m_bUsedShm = m_bImageShm;
    return DRAW_OK;
}

}  // namespace

std::unique_ptr<CRenderer> CreateRenderer()
{
    return std::unique_ptr<CRenderer>(new (std::nothrow) CX11Renderer);
}

}  // namespace Pirla
