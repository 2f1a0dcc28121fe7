// SPDX-License-Identifier: Apache-2.0
// A player that only counts what it is given: the benchmark measures the
// SDK's packet path, not decoding.
#include <atomic>

#include "companion/Pirla.h"

namespace {

// One total for the whole process, over every decoder, and never set back here; to count an
// interval, take the difference of two readings.
std::atomic<uint64_t> g_uInputData(0);

class CBenchOut final : public IVideoOut {
public:
    PIRLA_WINDOW GetWindow() override { return 0; }
    int SetWindow(PIRLA_WINDOW) override { return 0; }
    intptr_t IsReady() override { return 1; }
};

class CBenchDecoder;

class CBenchCreator final : public IDecodeCreator {
public:
    uint32_t GetStreamKind() override { return 0; }
    // Defined further down, because CBenchDecoder is only forward declared at this point.
    IDecodeVideo* CreateDecoder(int) override;
    void DestroyDecoder(IDecodeVideo** pptDecoder) override;
};

CBenchCreator g_tCreator;

class CBenchDecoder final : public IDecodeVideo {
public:
    uint32_t GetStreamKind() override { return 0; }
    IDecodeCreator* GetCreator() override { return &g_tCreator; }
    int AttachOutput(IVideoOut*) override { return 0; }
    int DetachOutput() override { return 0; }
    int Pause(int) override { return 0; }
    // The failure result goes with an untouched struct, so a caller must not read the figures
    // after it.
    int GetStats(TPirlaStats*) override { return -1; }
    int InputHead(const char*, const unsigned char*, uint32_t) override { return 0; }
    int InputData(const unsigned char*, uint32_t, const uint32_t*, int) override
    {
        // Relaxed order is enough: additions from several threads are not lost, and no other data
        // is published through the counter.
        g_uInputData.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    int StopDecode() override { return 0; }
    int Flush() override { return 0; }
    int GetPictureSize(int*, int*) override { return -1; }
    int SetVolume(int) override { return 0; }
    int GetVolume() override { return 0; }
    int CaptureImage(const char*) override { return -1; }
};

IDecodeVideo* CBenchCreator::CreateDecoder(int) { return new CBenchDecoder(); }

void CBenchCreator::DestroyDecoder(IDecodeVideo** pptDecoder)
{
    // The cast holds only for objects made by CreateDecoder. The caller's pointer is cleared
    // afterwards, so a second call deletes null, which does nothing.
    delete static_cast<CBenchDecoder*>(*pptDecoder);
    *pptDecoder = nullptr;
}

}  // namespace

uint64_t BenchInputDataCount() { return g_uInputData.load(); }

extern "C" int PirlaCreateVideoOut(IVideoOut** pptOut)
{
    *pptOut = new CBenchOut();
    return 0;
}

extern "C" int PirlaDestroyVideoOut(IVideoOut** pptOut)
{
    delete static_cast<CBenchOut*>(*pptOut);
    *pptOut = nullptr;
    return 0;
}

// Both arguments are ignored: each request gets the same static creator, which the caller must not
// delete.
extern "C" IDecodeCreator* PirlaGetDecodeCreator(const uint32_t*, int) { return &g_tCreator; }
