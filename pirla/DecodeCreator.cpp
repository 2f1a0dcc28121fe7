// SPDX-License-Identifier: Apache-2.0
#include "pirla/DecodeCreator.h"

#include <mutex>
#include <new>
#include <set>

#include "proto/media/MediaFormat.h"

namespace Pirla {

namespace {

// Every live decoder and its creator, so that a pointer from outside is
// checked before it is destroyed.
struct TDecoderRegistry {
    std::mutex mtx;
    std::set<const IDecodeVideo*> setLive;
};

TDecoderRegistry& Registry()
{
    static TDecoderRegistry* s_ptRegistry = new TDecoderRegistry;  // never destroyed, as the creators
    return *s_ptRegistry;
}

}  // namespace

uint32_t CDecodeCreator::GetStreamKind()
{
    return m_uStreamKind;
}

CDecodeVideo* CDecodeCreator::CreateDecoderWith(const TDecoderOptions& tOptions)
{
    CDecodeVideo* ptDecoder = new (std::nothrow) CDecodeVideo(this, m_uStreamKind, tOptions);
    if (ptDecoder == nullptr) {
        return nullptr;
    }
    {
        TDecoderRegistry& tReg = Registry();
        std::lock_guard<std::mutex> tLock(tReg.mtx);
        try {
            // Stored as the interface pointer, the type DestroyDecoder looks up. If this throws,
            // no thread runs yet and a plain delete is enough.
            tReg.setLive.insert(static_cast<IDecodeVideo*>(ptDecoder));
        } catch (const std::bad_alloc&) {
            delete ptDecoder;
            return nullptr;
        }
    }
    // The decoder is already registered, so it goes through DestroyDecoder, which removes the
    // entry as well.
    if (!ptDecoder->Start()) {
        IDecodeVideo* ptVideo = ptDecoder;
        DestroyDecoder(&ptVideo);
        return nullptr;
    }
    return ptDecoder;
}

IDecodeVideo* CDecodeCreator::CreateDecoder(int iReserved)
{
    (void)iReserved;
    return CreateDecoderWith(TDecoderOptions());
}

void CDecodeCreator::DestroyDecoder(IDecodeVideo** pptDecoder)
{
    if (pptDecoder == nullptr || *pptDecoder == nullptr) {
        return;
    }
    IDecodeVideo* ptDecoder = *pptDecoder;
    {
        TDecoderRegistry& tReg = Registry();
        std::lock_guard<std::mutex> tLock(tReg.mtx);
        auto it = tReg.setLive.find(ptDecoder);
        // The order of the tests matters: only a pointer found in the set is dereferenced. Erasing
        // under the lock lets just one of two simultaneous calls go on to the delete.
        if (it == tReg.setLive.end() || ptDecoder->GetCreator() != this) {
            return;
        }
        tReg.setLive.erase(it);
    }
    *pptDecoder = nullptr;
    // The destructor stops and joins the thread.
    delete static_cast<CDecodeVideo*>(ptDecoder);
}

CDecodeCreator* CreatorForKind(uint32_t uStreamKind)
{
    static CDecodeCreator* s_ptKmf1 = new CDecodeCreator(Kavra::Proto::Media::kStreamKind);  // never released
    return uStreamKind == Kavra::Proto::Media::kStreamKind ? s_ptKmf1 : nullptr;
}

}  // namespace Pirla
