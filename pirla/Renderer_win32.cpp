// SPDX-License-Identifier: Apache-2.0
// Drawing into a window (HWND) with GDI: the picture is converted and scaled
// to the window's client area as a 32-bit top-down DIB and put there with
// StretchDIBits. GDI may draw into a window of another thread: the renderer
// runs on its decoder's thread and takes the window's device context for one
// picture at a time.
#include <windows.h>

#include <new>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "pirla/PictureConvert.h"
#include "pirla/Renderer.h"

namespace Pirla {

namespace {

// The largest client area drawn into (width times height), so that a huge
// window cannot make the renderer allocate without bound.
const int64_t kMaxClientPixels = int64_t{8192} * 8192;

class CGdiRenderer final : public CRenderer {
public:
    EDrawResult Draw(PIRLA_WINDOW hWnd, const AVFrame* ptFrame) override;
    void Reset() override
    {
        std::vector<uint8_t>().swap(m_vecPixels);
        m_iWidth = 0;
        m_iHeight = 0;
    }
    bool UsedSharedMemory() const override { return false; }

private:
    CPictureConverter m_tConverter;
    std::vector<uint8_t> m_vecPixels;  // BGRX, top-down, m_iWidth x m_iHeight
    int m_iWidth = 0;
    int m_iHeight = 0;
};

EDrawResult CGdiRenderer::Draw(PIRLA_WINDOW hWnd, const AVFrame* ptFrame)
{
    if (hWnd == 0 || ptFrame == nullptr) {
        return DRAW_FAILED;
    }
    const HWND hWindow = reinterpret_cast<HWND>(hWnd);
    if (!::IsWindow(hWindow)) {
        return DRAW_WINDOW_GONE;
    }
    if (!::IsWindowVisible(hWindow) || ::IsIconic(hWindow)) {
        return DRAW_SKIPPED;
    }
    RECT tClient;
    if (!::GetClientRect(hWindow, &tClient)) {
        return DRAW_WINDOW_GONE;
    }
    const int iWidth = static_cast<int>(tClient.right - tClient.left);
    const int iHeight = static_cast<int>(tClient.bottom - tClient.top);
    if (iWidth <= 0 || iHeight <= 0) {
        return DRAW_SKIPPED;
    }
    if (static_cast<int64_t>(iWidth) * iHeight > kMaxClientPixels) {
        return DRAW_FAILED;
    }
    if (iWidth != m_iWidth || iHeight != m_iHeight) {
        try {
            m_vecPixels.assign(static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight) * 4u, 0);
        } catch (const std::bad_alloc&) {
            Reset();
            return DRAW_FAILED;
        }
        m_iWidth = iWidth;
        m_iHeight = iHeight;
    }
    uint8_t* apbyDst[4] = {m_vecPixels.data(), nullptr, nullptr, nullptr};
    const int aiStride[4] = {iWidth * 4, 0, 0, 0};
    if (!m_tConverter.Convert(ptFrame, apbyDst, aiStride, iWidth, iHeight, AV_PIX_FMT_BGR0, SWS_BILINEAR)) {
        return DRAW_FAILED;
    }
    BITMAPINFO tInfo;
    ZeroMemory(&tInfo, sizeof(tInfo));
    tInfo.bmiHeader.biSize = sizeof(tInfo.bmiHeader);
    tInfo.bmiHeader.biWidth = iWidth;
    tInfo.bmiHeader.biHeight = -iHeight;  // top-down
    tInfo.bmiHeader.biPlanes = 1;
    tInfo.bmiHeader.biBitCount = 32;
    tInfo.bmiHeader.biCompression = BI_RGB;
    const HDC hDc = ::GetDC(hWindow);
    if (hDc == nullptr) {
        return ::IsWindow(hWindow) ? DRAW_FAILED : DRAW_WINDOW_GONE;
    }
    const int iLines = ::StretchDIBits(hDc, 0, 0, iWidth, iHeight, 0, 0, iWidth, iHeight, m_vecPixels.data(), &tInfo,
                                       DIB_RGB_COLORS, SRCCOPY);
    ::GdiFlush();
    ::ReleaseDC(hWindow, hDc);
    return iLines > 0 ? DRAW_OK : DRAW_FAILED;
}

}  // namespace

std::unique_ptr<CRenderer> CreateRenderer()
{
    return std::unique_ptr<CRenderer>(new (std::nothrow) CGdiRenderer);
}

}  // namespace Pirla
