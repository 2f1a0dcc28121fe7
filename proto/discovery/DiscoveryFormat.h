/* SPDX-License-Identifier: Apache-2.0 */
// The discovery datagram that device search and network-parameter requests
// speak on the local network (docs/discovery.md): its 20-byte header, the
// text that follows it, and the protocol's ports and limits. Shared by the
// SDK's discovery calls and the device responder.
//
// Datagram, integers little-endian:
//
//   offset size  content
//   0      4     magic "NELT"
//   4      4     command: "GBSI" device search, "SBSI" network parameters
//   8      1     direction: 0 request, 1 reply
//   9      3     reserved, 0
//   12     4     length of the text after the header with its zero byte; 0 for none
//   16     4     result: 0 in requests; in replies 0 is success
//   20     ...   the text, an XML document ending with a zero byte
//
// No I/O, no threads.
#ifndef KAVRA_PROTO_DISCOVERY_DISCOVERYFORMAT_H
#define KAVRA_PROTO_DISCOVERY_DISCOVERYFORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace Kavra {
namespace Proto {

// Every request goes to this UDP port, and every device listens on it.
constexpr uint16_t kDiscoveryPort = 9089;
// The service port of a device whose search reply names none.
constexpr int kDefaultDevicePort = 9090;
// The largest datagram the SDK sends or takes: a longer request text is left
// out (the header goes alone), a longer reply is dropped.
constexpr size_t kDiscoveryMaxDatagram = 5120;

constexpr size_t kDiscoveryHeadSize = 20;
constexpr char kDiscoveryMagic[5] = "NELT";
constexpr char kCmdSearch[5] = "GBSI";
constexpr char kCmdSetNetParam[5] = "SBSI";
constexpr uint8_t kDirRequest = 0;
constexpr uint8_t kDirReply = 1;

// The header's fields, as read from or written to the wire.
struct TDiscoveryHead {
    char acMagic[4];
    char acCmd[4];
    uint8_t byDirection;
    uint32_t uTextLen;
    uint32_t uResult;
};

// Writes the 20-byte header at pby (magic "NELT", reserved bytes 0); szCmd
// gives the four command bytes.
void WriteDiscoveryHead(unsigned char* pby, const char* szCmd, uint8_t byDirection, uint32_t uTextLen,
                        uint32_t uResult);

// Reads the header of a datagram of nLen bytes; false when it is shorter than
// the header or carries another magic.
bool ReadDiscoveryHead(const unsigned char* pby, size_t nLen, TDiscoveryHead* ptHead);

// The text of a datagram: from the end of the header up to the first zero
// byte, or up to the end of the datagram when it has none. The length field
// is not trusted for this.
std::string DiscoveryText(const unsigned char* pby, size_t nLen);

}  // namespace Proto
}  // namespace Kavra

#endif
