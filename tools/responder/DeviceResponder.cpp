// SPDX-License-Identifier: Apache-2.0
#include "tools/responder/DeviceResponder.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "proto/discovery/DiscoveryFormat.h"
#include "proto/xmltext/XmlText.h"
#include "xml/XmlParseSTL.h"

using Kavra::Proto::DiscoveryText;
using Kavra::Proto::EscapeXml;
using Kavra::Proto::kCmdSearch;
using Kavra::Proto::kCmdSetNetParam;
using Kavra::Proto::kDirReply;
using Kavra::Proto::kDirRequest;
using Kavra::Proto::kDiscoveryHeadSize;
using Kavra::Proto::ReadDiscoveryHead;
using Kavra::Proto::TDiscoveryHead;
using Kavra::Proto::WriteDiscoveryHead;

namespace {

// A dotted IPv4 address (exactly four decimal parts); host byte order.
bool ParseIPv4(const std::string& strText, uint32_t* puAddr)
{
    struct in_addr tAddr;
    if (strText.empty() || inet_pton(AF_INET, strText.c_str(), &tAddr) != 1) {
        return false;
    }
    *puAddr = ntohl(tAddr.s_addr);
    return true;
}

bool IsHostAddr(uint32_t uAddr)
{
    const uint32_t uTop = uAddr >> 24;
    return uAddr != 0 && uAddr != 0xFFFFFFFFu && uTop != 127 && uTop < 224;
}

}  // namespace

std::string Printable(const std::string& strText)
{
    std::string strOut;
    // The limit counts input bytes, not output: 200 escaped bytes become 800 characters, plus the
    // dots.
    const size_t nMax = 200;
    for (size_t i = 0; i < strText.size() && i < nMax; ++i) {
        const unsigned char c = static_cast<unsigned char>(strText[i]);
        // The backslash is escaped too, so that a literal "\x41" in the input can't be mistaken
        // for an escape written here.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            strOut += static_cast<char>(c);
        } else {
            char szHex[8];
            snprintf(szHex, sizeof(szHex), "\\x%02X", c);
            strOut += szHex;
        }
    }
    if (strText.size() > nMax) {
        strOut += "...";
    }
    return strOut;
}

ENetParamResult CDeviceResponder::CheckNetParam(int32_t iDhcp, const std::string& strIP,
                                                const std::string& strSubmask, const std::string& strGateway)
{
    // Any value but 0 counts as DHCP on, negative ones included.
    if (iDhcp != 0) {
        return NETPARAM_APPLIED;
    }
    uint32_t uIP = 0;
    if (!ParseIPv4(strIP, &uIP) || !IsHostAddr(uIP)) {
        return NETPARAM_BAD_IP;
    }
    uint32_t uMask = 0;
    // A mask is ones followed by zeros, at least one of each short of /32.
    if (!ParseIPv4(strSubmask, &uMask) || uMask == 0 || (~uMask & (~uMask + 1)) != 0) {
        return NETPARAM_BAD_SUBMASK;
    }
    if (uMask != 0xFFFFFFFFu && uMask != 0xFFFFFFFEu &&
        ((uIP & ~uMask) == 0 || (uIP & ~uMask) == ~uMask)) {
        return NETPARAM_BAD_IP;  // the subnet's own or broadcast address
    }
    if (strGateway.empty() || strGateway == "0.0.0.0") {
        return NETPARAM_APPLIED;  // no gateway
    }
    uint32_t uGateway = 0;
    if (!ParseIPv4(strGateway, &uGateway) || !IsHostAddr(uGateway) || uGateway == uIP ||
        (uGateway & uMask) != (uIP & uMask)) {
        return NETPARAM_BAD_GATEWAY;
    }
    return NETPARAM_APPLIED;
}

std::string CDeviceResponder::SearchText() const
{
    std::string strText = "<DvrList>\r\n<Dvr Dev_ID=\"" + EscapeXml(m_tConfig.strDevID) + "\"";
    if (m_tConfig.bReportPort) {
        strText += " Port=\"" + std::to_string(m_tConfig.iPort) + "\"";
    }
    // Reads the current configuration, so a search after an applied request reports the new
    // values. The texts are escaped because the initial ones come from the command line unchecked.
    strText += " DHCP=\"" + std::to_string(m_tConfig.iDhcp) + "\" IP=\"" + EscapeXml(m_tConfig.strIP) +
               "\" Submask=\"" + EscapeXml(m_tConfig.strSubmask) + "\" Gateway=\"" + EscapeXml(m_tConfig.strGateway) +
               "\"/>\r\n</DvrList>\r\n";
    return strText;
}

bool CDeviceResponder::Handle(const unsigned char* pbyData, size_t nLen, std::string& strReply, std::string& strLog)
{
    strReply.clear();
    strLog.clear();
    TDiscoveryHead tHead;
    // Dropping everything but requests keeps responders from reacting to each other's replies.
    // strLog stays empty here, which tells the caller to print nothing.
    if (!ReadDiscoveryHead(pbyData, nLen, &tHead) || tHead.byDirection != kDirRequest) {
        return false;
    }
    if (memcmp(tHead.acCmd, kCmdSearch, 4) == 0) {
        const std::string strText = SearchText();
        unsigned char abyHead[kDiscoveryHeadSize];
        // The announced length includes the terminating NUL appended below: a text of 150 bytes is
        // sent as 151. The two must change together.
        WriteDiscoveryHead(abyHead, kCmdSearch, kDirReply, static_cast<uint32_t>(strText.size() + 1), 0);
        strReply.assign(reinterpret_cast<const char*>(abyHead), sizeof(abyHead));
        strReply += strText;
        strReply.push_back('\0');
        strLog = "search: answered";
        return true;
    }
    if (memcmp(tHead.acCmd, kCmdSetNetParam, 4) == 0) {
        return HandleNetParam(pbyData, nLen, strReply, strLog);
    }
    strLog = "unknown command \"" + Printable(std::string(tHead.acCmd, 4)) + "\": ignored";
    return false;
}

bool CDeviceResponder::HandleNetParam(const unsigned char* pbyData, size_t nLen, std::string& strReply,
                                      std::string& strLog)
{
    const std::string strText = DiscoveryText(pbyData, nLen);
    CXmlParseSTL tDoc;
    tDoc.ParseText(strText.c_str());
    if (strText.empty() || !tDoc.FindByPath("/SetNetParam") || !tDoc.HasAttribute("ID")) {
        // A request cut to its header (its text did not fit), or one that
        // names no device: nobody can tell whom it is for.
        strLog = "netparam: no device named in the request: ignored";
        return false;
    }
    const std::string strID = tDoc.ReadAttribute("ID");
    // Silence, not a refusal: the request may be meant for another device on the LAN, and that one
    // has to answer.
    if (strID != m_tConfig.strDevID) {
        strLog = "netparam: for device \"" + Printable(strID) + "\": ignored";
        return false;
    }
    const int32_t iDhcp = tDoc.ReadAttributeInt("DHCP", 0);
    const std::string strIP = tDoc.ReadAttribute("IP");
    const std::string strSubmask = tDoc.ReadAttribute("Submask");
    const std::string strGateway = tDoc.ReadAttribute("Gateway");
    const ENetParamResult eResult = CheckNetParam(iDhcp, strIP, strSubmask, strGateway);
    const std::string strParams = "DHCP=" + std::to_string(iDhcp) + " IP=" + Printable(strIP) +
                                  " Submask=" + Printable(strSubmask) + " Gateway=" + Printable(strGateway);
    if (eResult == NETPARAM_APPLIED) {
        m_tConfig.iDhcp = iDhcp;
        // With DHCP on, addresses that were sent along are kept when they are sound.
        if (iDhcp == 0 || CheckNetParam(0, strIP, strSubmask, strGateway) == NETPARAM_APPLIED) {
            // The three addresses change together or not at all, so the stored set never mixes old
            // and new values.
            m_tConfig.strIP = strIP;
            m_tConfig.strSubmask = strSubmask;
            m_tConfig.strGateway = strGateway;
        }
        strLog = "netparam: applied " + strParams;
    } else {
        // Indexed by the ENetParamResult value, so the order must follow the enum:
        // NETPARAM_BAD_SUBMASK is 2 and picks "bad subnet mask". A new result needs an entry here.
        static const char* const s_aszReasons[] = {"", "bad IP address", "bad subnet mask", "bad gateway"};
        strLog = "netparam: refused " + strParams + " (result " + std::to_string(eResult) + ": " +
                 s_aszReasons[eResult] + ")";
    }
    unsigned char abyHead[kDiscoveryHeadSize];
    // Applied and refused requests are both answered, with a bare header: text length 0 and the
    // outcome in the result field.
    WriteDiscoveryHead(abyHead, kCmdSetNetParam, kDirReply, 0, eResult);
    strReply.assign(reinterpret_cast<const char*>(abyHead), sizeof(abyHead));
    return true;
}
