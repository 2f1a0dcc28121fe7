// SPDX-License-Identifier: Apache-2.0
#include "proto/discovery/DiscoveryFormat.h"

#include <string.h>

#include "proto/ByteOrder.h"

namespace Kavra {
namespace Proto {

// Writes and reads the fixed 20-byte header of a discovery datagram and extracts the text behind
// it; the writer leaves appending the text to its caller, and both readers check the length before
// they touch a byte.
void WriteDiscoveryHead(unsigned char* pby, const char* szCmd, uint8_t byDirection, uint32_t uTextLen,
                        uint32_t uResult)
{
    // Also sets the reserved bytes 9 to 11, which no line below writes.
    memset(pby, 0, kDiscoveryHeadSize);
    memcpy(pby, kDiscoveryMagic, 4);
    memcpy(pby + 4, szCmd, 4);
    pby[8] = byDirection;
    StoreLE32(pby + 12, uTextLen);
    StoreLE32(pby + 16, uResult);
}

bool ReadDiscoveryHead(const unsigned char* pby, size_t nLen, TDiscoveryHead* ptHead)
{
    if (pby == nullptr || ptHead == nullptr || nLen < kDiscoveryHeadSize || memcmp(pby, kDiscoveryMagic, 4) != 0) {
        return false;
    }
    memcpy(ptHead->acMagic, pby, 4);
    memcpy(ptHead->acCmd, pby + 4, 4);
    ptHead->byDirection = pby[8];
    // Passed on as received, without comparing it with nLen.
    ptHead->uTextLen = LoadLE32(pby + 12);
    ptHead->uResult = LoadLE32(pby + 16);
    return true;
}

std::string DiscoveryText(const unsigned char* pby, size_t nLen)
{
    // A datagram of exactly 20 bytes is a bare header and gives an empty text.
    if (pby == nullptr || nLen <= kDiscoveryHeadSize) {
        return std::string();
    }
    const char* pcText = reinterpret_cast<const char*>(pby + kDiscoveryHeadSize);
    const size_t nMax = nLen - kDiscoveryHeadSize;
    const void* pvZero = memchr(pcText, 0, nMax);
    return std::string(pcText, pvZero != nullptr ? static_cast<size_t>(static_cast<const char*>(pvZero) - pcText) : nMax);
}

}  // namespace Proto
}  // namespace Kavra
