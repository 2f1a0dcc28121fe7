/* SPDX-License-Identifier: Apache-2.0 */
// Decoder creators: one per stream kind, never released.
#ifndef PIRLA_DECODECREATOR_H
#define PIRLA_DECODECREATOR_H

#include "companion/Pirla.h"
#include "pirla/DecodeVideo.h"

namespace Pirla {

class CDecodeCreator final : public IDecodeCreator {
public:
    explicit CDecodeCreator(uint32_t uStreamKind) : m_uStreamKind(uStreamKind) {}

    uint32_t GetStreamKind() override;
    // A new decoder with its thread running, or null.
    IDecodeVideo* CreateDecoder(int iReserved) override;
    // Stops the decoder (if it still runs), frees it and sets *pptDecoder to
    // null. A decoder this creator did not make is left alone.
    void DestroyDecoder(IDecodeVideo** pptDecoder) override;

    // The same with options of the caller's choosing (tests, benchmarks).
    CDecodeVideo* CreateDecoderWith(const TDecoderOptions& tOptions);

private:
    const uint32_t m_uStreamKind;
};

// The creator for a stream kind, null for a kind this library does not play.
CDecodeCreator* CreatorForKind(uint32_t uStreamKind);

}  // namespace Pirla

#endif
