// SPDX-License-Identifier: Apache-2.0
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
// 设备列表通道数超过上限[%d]
#define TXT_CHANNEL_LIMIT "\xc9\xe8\xb1\xb8\xc1\xd0\xb1\xed\xcd\xa8\xb5\xc0\xca\xfd\xb3\xac\xb9\xfd\xc9\xcf\xcf\xde[%d]"

// Leaves an entered element at the end of a scope.
class TLeaveGuard {
public:
    // Takes the result of EnterElement, so an element that could not be entered is not left
    // either. Nested guards run in reverse order: Channel is left before Dvr, and Dvr before
    // DvrList, also on continue, break and return.
    TLeaveGuard(CXmlParseSTL& tXml, bool bEntered) : m_tXml(tXml), m_bEntered(bEntered) {}
    ~TLeaveGuard()
    {
        if (m_bEntered) {
            m_tXml.LeaveElement();
        }
    }
    // A copy would leave the same element twice and put the parser one level too high.
    TLeaveGuard(const TLeaveGuard&) = delete;
    TLeaveGuard& operator=(const TLeaveGuard&) = delete;

private:
    CXmlParseSTL& m_tXml;
    bool m_bEntered;
};

// Copies at most uFieldSize - 1 bytes, so 40 bytes of text put 31 into a 32-byte field. No
// terminator is written: the caller must have zeroed the field, and uFieldSize must be at least 1.
void CopyText(char* szField, size_t uFieldSize, const std::string& strText)
{
    const size_t uLen = strText.size() < uFieldSize - 1 ? strText.size() : uFieldSize - 1;
    memcpy(szField, strText.data(), uLen);
}

}  // namespace

// Walks DvrList, Dvr, Channel and Item, and hands each usable item to ParseDevItem, which calls
// the application before the next item is read. An invalid document returns early, with neither
// channel reports nor the end message.
void CNetSdk::ParseDevList(const char* szXml, uint32_t uLogin)
{
    CXmlParseSTL tXml;
    tXml.ParseText(szXml != nullptr ? szXml : "");
    if (!tXml.IsValid()) {
        KAVRA_TRACE_INFO(kNetSdkTraceUnit, TXT_DEVLIST_INVALID);
        return;
    }
    // Counts over the whole list, not per Dvr, because the limit applies to the login.
    uint32_t uItems = 0;
    bool bCut = false;      // the list names more items than a login may have channels
    bool bRefused = false;  // a new channel found the login's registry full
    if (tXml.FindNextElement("DvrList")) {
        TLeaveGuard tLeaveList(tXml, tXml.EnterElement());
        std::string strCaption;  // one string for every caption of the list
        while (!bCut && tXml.FindNextElement("Dvr")) {
            // Nothing has been entered yet at this point, so skipping the Dvr needs no leave.
            if (!tXml.HasAttribute("Mobile")) {
                continue;
            }
            std::string strDevID;
            std::string strStreamAddr;
            uint32_t uDevice = 0;
            uint16_t wStreamPort = 0;
            // Two forms of Dvr are read, and EncoderID wins when both attributes are present. The
            // DevIdx form has no stream address, so ParseDevItem leaves the channel's server as it
            // is. With neither attribute the device number stays 0 and the ID empty.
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
                // The device number sits above the low 8 bits: device 5 with Value 2 gives 0x502,
                // or 1282. Values from 0 to 255 keep clear of the device bits.
                const uint32_t uChannel =
                    (uDevice << 8) | static_cast<uint32_t>(tXml.ReadAttributeInt("Value", 0));
                // An item whose SM is 0 or absent is neither counted nor reported.
                if (tXml.ReadAttributeInt("SM", 0) == 0) {
                    continue;
                }
                // Tested before counting, so a list with exactly the maximum is not cut; only one
                // more usable item sets bCut, which also ends the outer loop.
                if (uItems == kMaxChannelsPerLogin) {
                    bCut = true;  // the rest of the list is not read
                    break;
                }
                ++uItems;
                tXml.ReadAttribute("Caption", strCaption);
                // A refusal does not end the loop, since later items may name channels that are
                // already registered, and those are still updated and reported.
                if (ParseDevItem(uLogin, uChannel, strDevID, strStreamAddr, wStreamPort, strCaption) ==
                    DEVITEM_REFUSED) {
                    bRefused = true;
                }
                // The report ran application code, so the state is checked before going on.
                // Returning here also skips the end message.
                if (!IsLive()) {
                    return;
                }
            }
        }
    }
    if (bCut || bRefused) {
        KAVRA_TRACE_ERROR(kNetSdkTraceUnit, TXT_CHANNEL_LIMIT, static_cast<int>(kMaxChannelsPerLogin));
    }
    Notify(KAVRA_MSG_DEVLIST_END, uLogin, 0, 0);
}

// Updates a registered channel or creates a new one, then reports it. A registered channel is not
// measured against the limit; only a new one can be refused or skipped.
CNetSdk::EDevItem CNetSdk::ParseDevItem(uint32_t uLogin, uint32_t uChannel, const std::string& strDevID,
                                        const std::string& strStreamAddr, uint16_t wStreamPort,
                                        const std::string& strCaption)
{
    const uint64_t uKey = MakeChannelKey(uLogin, uChannel);
    TReadGuard tGuard(m_tRWLock);
    auto itChannel = m_mapChannel.find(uKey);
    if (itChannel != m_mapChannel.end()) {
        // This shared copy keeps the channel alive if another thread removes it from the map while
        // the read hold is exchanged for the write hold.
        CNetChannelPtr ptrChannel = itChannel->second;
        CNetCmdPtr ptrNetCmd = ptrChannel->GetNetCmd();
        // The packet path reads the command's handle and channel under its
        // own read hold: they change only under the write hold, taken only
        // when the list changes something.
        const bool bMoves = ptrNetCmd && !strStreamAddr.empty() &&
                            (strStreamAddr != ptrNetCmd->GetServerAddr() || wStreamPort != ptrNetCmd->GetServerPort());
        if (bMoves || (ptrNetCmd && (ptrNetCmd->GetChannel() != uChannel || ptrNetCmd->GetDevID() != strDevID))) {
            TWriteGuard tWriteGuard(m_tRWLock, tGuard.IsLocked());
            // Device and server are set before IndexStream, which builds its key from the
            // command's current handle and channel.
            ptrNetCmd->SetDevice(strDevID, uChannel);
            if (bMoves) {
                ptrNetCmd->SetServer(strStreamAddr, wStreamPort, nullptr);
                // A playing channel's packets now come on its new connection.
                auto itPlaying = m_mapPlaying.find(uKey);
                // The playing map holds plain pointers, so this confirms that the entry is this
                // very channel before it is indexed.
                if (itPlaying != m_mapPlaying.end() && itPlaying->second == ptrChannel.get()) {
                    IndexStream(uKey, ptrChannel.get());
                }
            }
        }
    } else {
        CNetCmdPtr ptrLogin = FindLogin(uLogin);
        if (!ptrLogin) {
            return DEVITEM_SKIPPED;  // logged out meanwhile: no channel, no report
        }
        auto itCount = m_mapChannelCount.find(uLogin);
        // Checked before anything is created. No count entry means the login has no channels yet.
        if (itCount != m_mapChannelCount.end() && itCount->second >= kMaxChannelsPerLogin) {
            return DEVITEM_REFUSED;
        }
        // Output and command are both set before the channel enters the map, so no other thread
        // can find it half built.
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
        // Another thread may have added the same key while the hold was exchanged. The insert then
        // fails and the count stays as it is, keeping it equal to the login's entries.
        if (m_mapChannel.insert(std::make_pair(uKey, ptrChannel)).second) {
            ++m_mapChannelCount[uLogin];
        }
    }
    if (m_fnMsgCallBack != nullptr) {
        KAVRA_CHANNEL_INFO tInfo;
        // The zeros supply the terminators that CopyText leaves out.
        memset(&tInfo, 0, sizeof(tInfo));
        tInfo.uChannel = uChannel;
        CopyText(tInfo.szCaption, sizeof(tInfo.szCaption), strCaption);
        CopyText(tInfo.szDevID, sizeof(tInfo.szDevID), strDevID);
        TReadHeldCallback tCallbackScope;
        // The message carries the address of a local, which is valid only until this function
        // returns. The read hold is still in force during the call; a write hold taken above has
        // ended with its branch.
        Notify(KAVRA_MSG_CHANNEL, uLogin, reinterpret_cast<intptr_t>(&tInfo), static_cast<int32_t>(sizeof(tInfo)));
    }
    return DEVITEM_REPORTED;
}
