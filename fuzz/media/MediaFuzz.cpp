// SPDX-License-Identifier: Apache-2.0
// The media format's parsers on arbitrary bytes: a head or frame header that
// parses stays inside the packet, and building it again gives bytes that parse
// to the same fields.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "proto/media/MediaFormat.h"

using namespace Kavra::Proto::Media;

namespace {

void CheckHead(const uint8_t* pbyData, size_t uSize)
{
    TStreamHead tHead;
    if (ParseStreamHead(pbyData, uSize, &tHead) != MEDIA_OK) {
        return;
    }
    const uint8_t* pbyEnd = pbyData + uSize;
    if ((tHead.uVideoExtraLen != 0 && (tHead.pbyVideoExtra < pbyData || tHead.pbyVideoExtra + tHead.uVideoExtraLen > pbyEnd)) ||
        (tHead.uAudioExtraLen != 0 && (tHead.pbyAudioExtra < pbyData || tHead.pbyAudioExtra + tHead.uAudioExtraLen > pbyEnd))) {
        abort();  // extra data outside the packet
    }
    std::vector<uint8_t> vecBuilt;
    if (!BuildStreamHead(tHead, &vecBuilt)) {
        return;  // the empty head and heads without codecs need not build
    }
    TStreamHead tAgain;
    if (ParseStreamHead(vecBuilt.data(), vecBuilt.size(), &tAgain) != MEDIA_OK ||
        tAgain.byVideoCodec != tHead.byVideoCodec || tAgain.byAudioCodec != tHead.byAudioCodec ||
        tAgain.wWidth != tHead.wWidth || tAgain.wHeight != tHead.wHeight ||
        tAgain.uVideoExtraLen != tHead.uVideoExtraLen || tAgain.uAudioExtraLen != tHead.uAudioExtraLen) {
        abort();
    }
}

void CheckFrame(const uint8_t* pbyData, size_t uSize)
{
    TFrameHeader tHeader;
    if (ParseFrameHeader(pbyData, uSize, &tHeader) != MEDIA_OK) {
        return;
    }
    if (uSize < 36 || tHeader.uPayloadLen != uSize - 36) {
        abort();
    }
    // Building it again gives a packet that parses to the same fields (bytes
    // the format reserves may differ: readers ignore them).
    std::vector<uint8_t> vecBuilt;
    TFrameHeader tAgain;
    if (!BuildFramePacket(tHeader, pbyData + 36, tHeader.uPayloadLen, &vecBuilt) || vecBuilt.size() != uSize ||
        ParseFrameHeader(vecBuilt.data(), vecBuilt.size(), &tAgain) != MEDIA_OK ||
        tAgain.byFrameType != tHeader.byFrameType || tAgain.byCodec != tHeader.byCodec ||
        tAgain.byFlags != tHeader.byFlags || tAgain.uSequence != tHeader.uSequence ||
        tAgain.uTimestamp != tHeader.uTimestamp || tAgain.uPayloadLen != tHeader.uPayloadLen ||
        tAgain.wWidth != tHeader.wWidth || tAgain.wHeight != tHeader.wHeight || tAgain.uRate != tHeader.uRate ||
        memcmp(vecBuilt.data() + 36, pbyData + 36, tHeader.uPayloadLen) != 0) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    CheckHead(pbyData, uSize);
    CheckFrame(pbyData, uSize);
    (void)MediaResultText(static_cast<int>(uSize % 16) - 8);
    return 0;
}
