// SPDX-License-Identifier: Apache-2.0
// The three entries of libPirla.so.
#include "companion/Pirla.h"
#include "corvel/Compiler.h"
#include "pirla/DecodeCreator.h"
#include "pirla/VideoOut.h"

extern "C" {

CORVEL_EXPORT int PirlaCreateVideoOut(IVideoOut** pptOut)
{
    if (pptOut == nullptr) {
        return -1;
    }
    *pptOut = Pirla::CVideoOut::Create();
    // When creation fails the caller's pointer has been set to null, so it holds no stale handle.
    return *pptOut != nullptr ? 0 : -1;
}

CORVEL_EXPORT int PirlaDestroyVideoOut(IVideoOut** pptOut)
{
    // Success clears the caller's pointer, so a second call with the same variable ends here and
    // returns 0.
    if (pptOut == nullptr || *pptOut == nullptr) {
        return 0;
    }
    if (!Pirla::CVideoOut::DestroyHandle(*pptOut)) {
        return -1;  // not an output of this library: left alone
    }
    *pptOut = nullptr;
    return 0;
}

CORVEL_EXPORT IDecodeCreator* PirlaGetDecodeCreator(const uint32_t* puStreamKind, int iReserved)
{
    (void)iReserved;
    // The kind arrives by pointer, so null is turned away before it is read.
    if (puStreamKind == nullptr) {
        return nullptr;
    }
    return Pirla::CreatorForKind(*puStreamKind);
}

}  // extern "C"
