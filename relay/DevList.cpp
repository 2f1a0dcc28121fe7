// SPDX-License-Identifier: Apache-2.0
#include "relay/DevList.h"

#include "proto/xmltext/XmlText.h"

namespace Kavra {
namespace Relay {

namespace {

// Renders the device list one DVR at a time. The configured DVRs are walked in their order, those
// not granted to the account are passed over, and each remaining one becomes a complete element in
// its own string, appended only if it and the closing tag still fit. Identifiers, addresses and
// captions are XML-escaped on the way in. The online callback is asked during rendering, so before
// it is known whether the element fits.
std::string DvrElement(const TDvrConfig& tDvr, const TDvrOnline& fnOnline, bool bTls)
{
    std::string str = "<Dvr";
    if (tDvr.bMobile) {
        str += " Mobile=\"1\"";
    }
    if (tDvr.eForm == FORM_ENCODER) {
        str += " EncoderID=\"" + std::to_string(tDvr.uNumber) + "\" DeviceID=\"" + Proto::EscapeXml(tDvr.strId) + "\"";
        // A client that came in over TLS gets the stream relay's TLS
        // listener. Without one it gets the plain address, which its TLS
        // connection then refuses: nothing of it travels in clear.
        if (bTls && !tDvr.strStreamTlsAddr.empty()) {
            str += " StreamAddr=\"" + Proto::EscapeXml(tDvr.strStreamTlsAddr) + "\" StreamPort=\"" +
                   std::to_string(tDvr.wStreamTlsPort) + "\"";
        } else if (!tDvr.strStreamAddr.empty()) {
            str += " StreamAddr=\"" + Proto::EscapeXml(tDvr.strStreamAddr) + "\" StreamPort=\"" +
                   std::to_string(tDvr.wStreamPort) + "\"";
        }
    } else {
        str += " DevIdx=\"" + std::to_string(tDvr.uNumber) + "\" Name=\"" + Proto::EscapeXml(tDvr.strId) + "\"";
    }
    bool bOnline = false;
    // The callback may be empty. When it is, or when it returns false, the attribute is left out,
    // which keeps "unknown" apart from "offline".
    if (fnOnline && fnOnline(tDvr, &bOnline)) {
        str += bOnline ? " Online=\"1\"" : " Online=\"0\"";
    }
    str += "><Channel>";
    for (const TChannelConfig& tChannel : tDvr.vecChannels) {
        str += "<Item Value=\"" + std::to_string(tChannel.uNumber) + "\" SM=\"" + (tChannel.bEnabled ? "1" : "0") +
               "\" Caption=\"" + Proto::EscapeXml(tChannel.strCaption) + "\"/>";
    }
    str += "</Channel></Dvr>";
    return str;
}

}  // namespace

std::string BuildDevList(const TRelayConfig& tConfig, const TAccountConfig& tAccount, const TDvrOnline& fnOnline,
                         size_t uMaxBytes, bool* pbCut, bool bTls)
{
    static const char kOpen[] = "<?xml version=\"1.0\"?><DvrList>";
    static const char kClose[] = "</DvrList>";
    std::string str = kOpen;
    if (pbCut != nullptr) {
        *pbCut = false;
    }
    for (const TDvrConfig& tDvr : tConfig.vecDvrs) {
        if (!tConfig.Grants(tAccount, tDvr.strId)) {
            continue;
        }
        const std::string strDvr = DvrElement(tDvr, fnOnline, bTls);
        // Room for the closing tag is reserved before each append: sizeof counts the terminating
        // zero, so 11 - 1 = 10 bytes. With the 30 bytes of the opening text, a limit of 100 leaves
        // 60 for DVR elements.
        if (str.size() + strDvr.size() + sizeof(kClose) - 1 > uMaxBytes) {
            if (pbCut != nullptr) {
                *pbCut = true;
            }
            // Stops at the first one that does not fit, even if a later, shorter DVR would.
            break;
        }
        str += strDvr;
    }
    str += kClose;
    return str;
}

}  // namespace Relay
}  // namespace Kavra
