/* SPDX-License-Identifier: Apache-2.0 */
// Interface of the player library (libPirla.so).
//
// The SDK reaches the player through three entries and three interfaces. The
// order of the virtual operations is fixed: the SDK and every player are built
// against this one declaration. Operations the SDK never calls keep their slots
// (they are still part of the player's own interface).
#ifndef KAVRA_COMPANION_PIRLA_H
#define KAVRA_COMPANION_PIRLA_H

#include <stdint.h>

// A window to draw into: an X11 window id on POSIX, a window handle on
// Windows, held in an integer as wide as a pointer (both fit); 0 means no
// window (decode without drawing).
typedef uintptr_t PIRLA_WINDOW;

class IDecodeVideo;
class IDecodeCreator;

class IVideoOut {
public:
    virtual PIRLA_WINDOW GetWindow() = 0;             // not called by the SDK
    virtual int SetWindow(PIRLA_WINDOW hWnd) = 0;     // result ignored
    // Non-zero when the output can take pictures (a headless output is ready).
    virtual intptr_t IsReady() = 0;

protected:
    ~IVideoOut() {}
};

class IDecodeCreator {
public:
    virtual uint32_t GetStreamKind() = 0;             // not called by the SDK
    // Called with -1; returns a new decoder or null.
    virtual IDecodeVideo* CreateDecoder(int iReserved) = 0;
    // Destroys the decoder that *pptDecoder holds and sets it to null.
    virtual void DestroyDecoder(IDecodeVideo** pptDecoder) = 0;

protected:
    ~IDecodeCreator() {}
};

// Counters a decoder keeps; read by GetStats.
struct TPirlaStats {
    uint64_t uPacketsIn;      // packets given to InputData
    uint64_t uFramesDecoded;  // pictures that came out of the decoder
    uint64_t uFramesDrawn;    // pictures drawn into the window
    uint64_t uDropped;        // packets dropped under backlog
    uint64_t uMalformed;      // packets or heads rejected as malformed
    uint64_t uAudioFrames;    // audio frames decoded
    uint64_t uDroppedBacklog; // of uDropped: video packets that waited too long (the player's bound in time)
};

class IDecodeVideo {
public:
    virtual uint32_t GetStreamKind() = 0;                                    // not called by the SDK
    virtual IDecodeCreator* GetCreator() = 0;
    virtual int AttachOutput(IVideoOut* ptOut) = 0;
    virtual int DetachOutput() = 0;                                          // not called by the SDK
    virtual int Pause(int bPause) = 0;                                       // not called by the SDK
    virtual int GetStats(TPirlaStats* ptStats) = 0;                          // not called by the SDK
    // The stream head: the 4 characters "REAL" (no NUL), the head data, its length.
    virtual int InputHead(const char* szTag, const unsigned char* pbyHead, uint32_t uLen) = 0;
    // One packet: data, length, pointer to the 4-character frame tag, 0.
    virtual int InputData(const unsigned char* pbyData, uint32_t uLen, const uint32_t* puFrame, int iReserved) = 0;
    virtual int StopDecode() = 0;
    virtual int Flush() = 0;                                                 // not called by the SDK
    virtual int GetPictureSize(int* piWidth, int* piHeight) = 0;             // not called by the SDK
    // 100 plays, 0 mutes; 0 means done.
    virtual int SetVolume(int iVolume) = 0;
    virtual int GetVolume() = 0;                                             // not called by the SDK
    // Writes the last decoded picture; 0 means done.
    virtual int CaptureImage(const char* szFileName) = 0;

protected:
    ~IDecodeVideo() {}
};

extern "C" {
int PirlaCreateVideoOut(IVideoOut** pptOut);
int PirlaDestroyVideoOut(IVideoOut** pptOut);
// A creator for the stream kind, or null; creators are never released.
IDecodeCreator* PirlaGetDecodeCreator(const uint32_t* puStreamKind, int iReserved);
}

#endif
