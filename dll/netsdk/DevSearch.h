// Device discovery on the local network: the search for devices, the request
// that gives a device new network parameters, and the discovery datagram that
// both speak (also used by the device responder in tools/).
//
// Discovery datagram, integers little-endian:
//
//   offset size  content
//   0      4     magic "NELT"
//   4      4     command: "GBSI" device search, "SBSI" network parameters
//   8      1     direction: 0 request, 1 reply
//   9      3     reserved, 0
//   12     4     length of the text after the header with its zero byte; 0 for none
//   16     4     result: 0 in requests; in replies 0 is success
//   20     ...   the text, an XML document ending with a zero byte
#ifndef KAVRA_NETSDK_DEVSEARCH_H
#define KAVRA_NETSDK_DEVSEARCH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "include/KavraSdk.h"

const size_t kDiscoveryHeadSize = 20;
// Datagram buffer of each local address: the request, then every reply.
const size_t kDiscoveryBufSize = 5120;
// Listening window of each local address, and the shortest wait inside it.
const int kDiscoveryWindowMs = 5000;
const int kDiscoveryMinWaitMs = 500;
// Port reported for a device whose reply names none.
const int kDefaultDevicePort = 9090;

const char kDiscoveryMagic[5] = "NELT";
const char kCmdSearch[5] = "GBSI";
const char kCmdSetNetParam[5] = "SBSI";
const uint8_t kDirRequest = 0;
const uint8_t kDirReply = 1;

// The header's fields, as read from or written to the wire.
struct TDiscoveryHead {
    char acMagic[4];
    char acCmd[4];
    uint8_t byDirection;
    uint32_t uTextLen;
    uint32_t uResult;
};

// Writes the 20-byte header at pby (reserved bytes 0).
inline void WriteDiscoveryHead(unsigned char* pby, const char* szCmd, uint8_t byDirection, uint32_t uTextLen,
                               uint32_t uResult)
{
    memset(pby, 0, kDiscoveryHeadSize);
    memcpy(pby, kDiscoveryMagic, 4);
    memcpy(pby + 4, szCmd, 4);
    pby[8] = byDirection;
    for (int i = 0; i < 4; ++i) {
        pby[12 + i] = static_cast<unsigned char>(uTextLen >> (8 * i));
        pby[16 + i] = static_cast<unsigned char>(uResult >> (8 * i));
    }
}

// Reads the header of a datagram of nLen bytes; false when it is shorter than
// the header or carries another magic.
inline bool ReadDiscoveryHead(const unsigned char* pby, size_t nLen, TDiscoveryHead* ptHead)
{
    if (pby == nullptr || nLen < kDiscoveryHeadSize || memcmp(pby, kDiscoveryMagic, 4) != 0) {
        return false;
    }
    memcpy(ptHead->acMagic, pby, 4);
    memcpy(ptHead->acCmd, pby + 4, 4);
    ptHead->byDirection = pby[8];
    ptHead->uTextLen = 0;
    ptHead->uResult = 0;
    for (int i = 0; i < 4; ++i) {
        ptHead->uTextLen |= static_cast<uint32_t>(pby[12 + i]) << (8 * i);
        ptHead->uResult |= static_cast<uint32_t>(pby[16 + i]) << (8 * i);
    }
    return true;
}

// The text of a datagram: from the end of the header up to the first zero
// byte, or up to the end of the datagram when it has none.
inline std::string DiscoveryText(const unsigned char* pby, size_t nLen)
{
    if (nLen <= kDiscoveryHeadSize) {
        return std::string();
    }
    const char* pcText = reinterpret_cast<const char*>(pby + kDiscoveryHeadSize);
    const size_t nMax = nLen - kDiscoveryHeadSize;
    const void* pvZero = memchr(pcText, 0, nMax);
    return std::string(pcText, pvZero != nullptr ? static_cast<size_t>(static_cast<const char*>(pvZero) - pcText) : nMax);
}

// Broadcasts a search on every local IPv4 address and reports each device
// that answers once to pfnSearchCallBack, on the calling thread. Takes about
// five seconds per local address. 1 when a device was reported, else 0 (at
// once for a null callback).
int DevSearch(SearchCallBack pfnSearchCallBack, void* pUser);

// Broadcasts the request that the device szDevID take the given network
// parameters on every local IPv4 address, and listens about five seconds on
// each. 1 when a device accepted ("SBSI" reply with result 0), else 0. Null
// texts count as empty.
int DevSetNetParam(const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
                   const char* szGateway);

// The text of the network-parameter request: one "SetNetParam" element with
// the attributes ID, DHCP, IP, Submask and Gateway, followed by CR LF.
std::string BuildNetParamText(const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
                              const char* szGateway);

#endif
