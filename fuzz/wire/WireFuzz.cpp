// SPDX-License-Identifier: Apache-2.0
// The transport's framing on arbitrary bytes: cutting frames never reads
// outside the input, never accepts a length beyond its limit, and consumes
// exactly what it reports.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "proto/wire/WireFormat.h"

using namespace Kavra::Proto::Wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    if (uSize < 1) {
        return 0;
    }
    // The first byte picks the receiver's state and limit.
    TDecodeLimits tLimits;
    tLimits.byVersion = kVersion1;
    tLimits.bHandshakeDone = (pbyData[0] & 1) != 0;
    tLimits.uMaxPayload = (pbyData[0] & 2) != 0 ? kMinAnnouncedPayload : kDefaultMaxPayload;
    const uint8_t* pbyIn = pbyData + 1;
    size_t uLeft = uSize - 1;
    while (uLeft > 0) {
        TFrame tFrame;
        size_t uNeeded = 0;
        const EDecodeResult eResult = CutFrame(pbyIn, uLeft, tLimits, &tFrame, &uNeeded);
        if (eResult == DECODE_NEED_MORE) {
            if (uNeeded != 0 && uNeeded <= uLeft) {
                abort();  // asked for bytes it already has
            }
            break;
        }
        if (eResult != DECODE_OK) {
            (void)DecodeResultText(eResult);
            break;
        }
        if (tFrame.uFrameSize < kHeaderSize || tFrame.uFrameSize > uLeft ||
            tFrame.uFrameSize != kHeaderSize + tFrame.tHead.uLength) {
            abort();
        }
        if (tFrame.tHead.byType == FRAME_MESSAGE && tFrame.tHead.uLength > tLimits.uMaxPayload) {
            abort();
        }
        if (tFrame.tHead.byType == FRAME_HELLO) {
            THello tHello;
            if (DecodeHello(tFrame.pbyPayload, tFrame.tHead.uLength, &tHello)) {
                (void)ChooseVersion(kMinVersion, kMaxVersion, tHello);
                tLimits.bHandshakeDone = true;
            }
        }
        // Touch every payload byte: the sanitizers check they lie inside the input.
        volatile uint8_t bySum = 0;
        for (uint32_t i = 0; i < tFrame.tHead.uLength; ++i) {
            bySum = static_cast<uint8_t>(bySum + tFrame.pbyPayload[i]);
        }
        pbyIn += tFrame.uFrameSize;
        uLeft -= tFrame.uFrameSize;
    }
    return 0;
}
