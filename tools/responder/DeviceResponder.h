/* SPDX-License-Identifier: Apache-2.0 */
// What the device responder answers: a device on the LAN as the discovery
// protocol sees it, with an identifier, a service port and network
// parameters. Requests come in as datagrams and replies go out as datagrams;
// the sockets are the caller's (main.cpp).
#ifndef KAVRA_TOOLS_RESPONDER_DEVICERESPONDER_H
#define KAVRA_TOOLS_RESPONDER_DEVICERESPONDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "proto/discovery/DiscoveryFormat.h"

// Results of a network-parameter reply.
enum ENetParamResult : uint32_t {
    NETPARAM_APPLIED = 0,
    NETPARAM_BAD_IP = 1,
    NETPARAM_BAD_SUBMASK = 2,
    NETPARAM_BAD_GATEWAY = 3,
};

struct TDeviceConfig {
    std::string strDevID;
    int iPort = Kavra::Proto::kDefaultDevicePort;
    bool bReportPort = true;  // false: the search reply names no "Port"
    int32_t iDhcp = 0;
    std::string strIP;
    std::string strSubmask;
    std::string strGateway;
};

class CDeviceResponder {
public:
    explicit CDeviceResponder(const TDeviceConfig& tConfig) : m_tConfig(tConfig) {}

    // Handles one datagram. Returns true with the reply in strReply when it
    // is to be answered; strLog gets one line about what happened (empty for
    // datagrams that are not requests, such as replies of other devices).
    bool Handle(const unsigned char* pbyData, size_t nLen, std::string& strReply, std::string& strLog);

    const TDeviceConfig& Config() const { return m_tConfig; }

    // The search reply's text: "/DvrList/Dvr" with the device's attributes.
    std::string SearchText() const;

    // Checks network parameters; NETPARAM_APPLIED when a device could take
    // them. With DHCP on the addresses are not needed and not checked.
    static ENetParamResult CheckNetParam(int32_t iDhcp, const std::string& strIP, const std::string& strSubmask,
                                         const std::string& strGateway);

private:
    bool HandleNetParam(const unsigned char* pbyData, size_t nLen, std::string& strReply, std::string& strLog);

    TDeviceConfig m_tConfig;
};

// A text from the network made safe for a terminal: bytes outside printable
// ASCII as \xNN, at most 200 of them.
std::string Printable(const std::string& strText);

#endif
