// The device list of a login reply or of a device-list reply: one channel
// per listed item, reported to the application.
#include "dll/netsdk/MyNetSdk.h"

#include <string.h>

#include "companion/Pirla.h"
#include "dll/netsdk/CallbackGuard.h"
#include "dll/netsdk/NetChannel.h"
#include "dll/netsdk/NetCmd.h"
#include "dll/netsdk/Trace.h"
#include "xml/XmlParseSTL.h"

using Corvel::Thread::TReadGuard;
using Corvel::Thread::TWriteGuard;

namespace {

// 解析登录的xml失败
#define TXT_DEVLIST_INVALID "\xbd\xe2\xce\xf6\xb5\xc7\xc2\xbc\xb5\xc4" "xml\xca\xa7\xb0\xdc"

// Leaves an entered element at the end of a scope.
class TLeaveGuard {
public:
    TLeaveGuard(CXmlParseSTL& tXml, bool bEntered) : m_tXml(tXml), m_bEntered(bEntered) {}
    ~TLeaveGuard()
    {
        if (m_bEntered) {
            m_tXml.LeaveElement();
        }
    }
    TLeaveGuard(const TLeaveGuard&) = delete;
    TLeaveGuard& operator=(const TLeaveGuard&) = delete;

private:
    CXmlParseSTL& m_tXml;
    bool m_bEntered;
};

void CopyText(char* szField, size_t uFieldSize, const std::string& strText)
{
    const size_t uLen = strText.size() < uFieldSize - 1 ? strText.size() : uFieldSize - 1;
    memcpy(szField, strText.data(), uLen);
}

}  // namespace

void CNetSdk::ParseDevList(const char* szXml, uint32_t uLogin)
{
    CXmlParseSTL tXml;
    tXml.ParseText(szXml != nullptr ? szXml : "");
    if (!tXml.IsValid()) {
        KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_DEVLIST_INVALID);
        return;
    }
    if (tXml.FindNextElement("DvrList")) {
        TLeaveGuard tLeaveList(tXml, tXml.EnterElement());
        while (tXml.FindNextElement("Dvr")) {
            if (!tXml.HasAttribute("Mobile")) {
                continue;
            }
            std::string strDevID;
            std::string strStreamAddr;
            uint32_t uDevice = 0;
            uint16_t wStreamPort = 0;
            if (tXml.HasAttribute("EncoderID")) {
                strDevID = tXml.ReadAttribute("DeviceID");
                uDevice = static_cast<uint32_t>(tXml.ReadAttributeInt("EncoderID", 0));
                strStreamAddr = tXml.ReadAttribute("StreamAddr");
                wStreamPort = static_cast<uint16_t>(tXml.ReadAttributeInt("StreamPort", 0));
            } else if (tXml.HasAttribute("DevIdx")) {
                strDevID = tXml.ReadAttribute("Name");
                uDevice = static_cast<uint32_t>(tXml.ReadAttributeInt("DevIdx", 0));
            }
            TLeaveGuard tLeaveDvr(tXml, tXml.EnterElement());
            if (!tXml.FindNextElement("Channel")) {
                continue;
            }
            TLeaveGuard tLeaveChannel(tXml, tXml.EnterElement());
            while (tXml.FindNextElement("Item")) {
                const uint32_t uChannel =
                    (uDevice << 8) | static_cast<uint32_t>(tXml.ReadAttributeInt("Value", 0));
                if (tXml.ReadAttributeInt("SM", 0) == 0) {
                    continue;
                }
                ParseDevItem(uLogin, uChannel, strDevID, strStreamAddr, wStreamPort, tXml.ReadAttribute("Caption"));
                if (!IsLive()) {
                    return;
                }
            }
        }
    }
    Notify(KAVRA_MSG_DEVLIST_END, uLogin, 0, 0);
}

void CNetSdk::ParseDevItem(uint32_t uLogin, uint32_t uChannel, const std::string& strDevID,
                           const std::string& strStreamAddr, uint16_t wStreamPort, const std::string& strCaption)
{
    const uint64_t uKey = MakeChannelKey(uLogin, uChannel);
    TReadGuard tGuard(m_tRWLock);
    auto itChannel = m_mapChannel.find(uKey);
    if (itChannel != m_mapChannel.end()) {
        CNetCmdPtr ptrNetCmd = itChannel->second->GetNetCmd();
        if (ptrNetCmd) {
            ptrNetCmd->SetDevice(strDevID, uChannel);
            if (!strStreamAddr.empty()) {
                ptrNetCmd->SetServer(strStreamAddr, wStreamPort, nullptr);
            }
        }
    } else {
        CNetCmdPtr ptrLogin = FindLogin(uLogin);
        if (!ptrLogin) {
            return;  // logged out meanwhile: no channel, no report
        }
        CNetChannelPtr ptrChannel(new CNetChannel());
        IVideoOut* ptVideoOut = nullptr;
        PirlaCreateVideoOut(&ptVideoOut);
        ptrChannel->SetVideoOut(ptVideoOut);
        CNetCmdPtr ptrNetCmd = ptrLogin->Clone();
        ptrNetCmd->SetDevice(strDevID, uChannel);
        if (!strStreamAddr.empty()) {
            ptrNetCmd->SetServer(strStreamAddr, wStreamPort, nullptr);
        }
        ptrChannel->SetNetCmd(ptrNetCmd);
        TWriteGuard tWriteGuard(m_tRWLock, tGuard.IsLocked());
        m_mapChannel.insert(std::make_pair(uKey, ptrChannel));
    }
    if (m_fnMsgCallBack != nullptr) {
        KAVRA_CHANNEL_INFO tInfo;
        memset(&tInfo, 0, sizeof(tInfo));
        tInfo.uChannel = uChannel;
        CopyText(tInfo.szCaption, sizeof(tInfo.szCaption), strCaption);
        CopyText(tInfo.szDevID, sizeof(tInfo.szDevID), strDevID);
        TReadHeldCallback tCallbackScope;
        Notify(KAVRA_MSG_CHANNEL, uLogin, reinterpret_cast<intptr_t>(&tInfo), static_cast<int32_t>(sizeof(tInfo)));
    }
}
