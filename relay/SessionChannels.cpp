// SPDX-License-Identifier: Apache-2.0
// A session's channels: opening a stream (a subscription to its hub), closing
// it, a key frame asked for, and the device commands for a channel. Runs on
// the session's strand.
#include "relay/Session.h"

#include <strings.h>

#include "relay/Accounts.h"
#include "relay/Log.h"

namespace Kavra {
namespace Relay {

// A code packs the DVR number above the low byte and the channel number in it: 515 (0x0203) is DVR
// 2, channel 3. The pointers returned lead into tConfig, so the caller must hold that
// configuration while using them.
const TChannelConfig* CSession::FindChannel(const TRelayConfig& tConfig, uint32_t uCode, const std::string& strDevId,
                                            const TDvrConfig** pptDvr) const
{
    const TAccountConfig* ptAccount = Account(tConfig);
    const TDvrConfig* ptDvr = tConfig.FindDvrByNumber(uCode >> 8);
    if (ptAccount == nullptr || ptDvr == nullptr || !tConfig.Grants(*ptAccount, ptDvr->strId)) {
        return nullptr;
    }
    // An empty id leaves the choice to the number alone; any other must name the same DVR,
    // ignoring case.
    if (!strDevId.empty() && strcasecmp(strDevId.c_str(), ptDvr->strId.c_str()) != 0) {
        return nullptr;
    }
    for (const TChannelConfig& tChannel : ptDvr->vecChannels) {
        if (tChannel.uNumber == (uCode & 0xFFu)) {
            *pptDvr = ptDvr;
            // *pptDvr is set even for a disabled channel, so null here can come with a DVR;
            // OnDeviceCommand uses that for its reply.
            return tChannel.bEnabled ? &tChannel : nullptr;
        }
    }
    return nullptr;
}

void CSession::OnOpen(const Proto::TNetMsgHead& tHead, uint32_t uParam)
{
    const std::string strUser = Proto::HeadText(tHead.szUser, sizeof(tHead.szUser));
    const std::string strPassword = Proto::HeadText(tHead.szPassword, sizeof(tHead.szPassword));
    const std::string strDigest = CredentialDigest(strUser, strPassword);
    // Under ROLE_LOGIN the session's login is enough. Otherwise the head's credentials must be
    // those that logged in, or they are checked afresh, which may change the session's account.
    if (m_bLoggedIn && (m_tHost.Config()->eRole == ROLE_LOGIN || DigestsEqual(strDigest, m_strDigest))) {
        OpenVerified(tHead, uParam);
        return;
    }
    // A stream relay's connection: the message head carries the account.
    Verify(strUser, strPassword, [this, tHead, uParam, strDigest](EResult eResult) {
        // Runs once the verdict is in, or directly inside Verify for credentials already refused
        // here. The head is captured by copy because the message may be gone by then.
        if (eResult != RESULT_OK) {
            Reply(Proto::kCodeOpen, uParam, eResult, Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID)));
            return;
        }
        // OnVerdict calls LoggedIn with an empty digest, so it is kept here; without it the next
        // open with the same credentials would be checked again.
        m_strDigest = strDigest;
        RELAY_LOG(LOG_INFO, "%s: stream connection logged in", Who().c_str());
        OpenVerified(tHead, uParam);
    });
}

void CSession::OpenVerified(const Proto::TNetMsgHead& tHead, uint32_t uParam)
{
    // Read anew, since a reload may have come during the check. Holding the pointer keeps ptDvr
    // and ptChannel valid to the end.
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    const std::string strDevId = Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID));
    const bool bSub = tHead.bySubType != Proto::kStreamMain;
    const TDvrConfig* ptDvr = nullptr;
    const TChannelConfig* ptChannel = FindChannel(*ptrConfig, uParam, strDevId, &ptDvr);
    TStreamHubPtr ptrHub;
    if (ptChannel != nullptr && ptDvr->ServedHere()) {
        ptrHub = m_tHost.FindHub(ptDvr->strId, ptChannel->uNumber, bSub);
    }
    if (!ptrHub) {
        RELAY_LOG(LOG_INFO, "%s: open of channel %u (DVR \"%s\") refused: no such channel for this account",
                  Who().c_str(), uParam, Printable(strDevId).c_str());
        Reply(Proto::kCodeOpen, uParam, RESULT_NO_CHANNEL, strDevId);
        return;
    }
    auto it = m_mapWatch.find(uParam);
    // Hubs are compared, not the stream asked for: where a sub stream request is given the main
    // stream's hub, switching between the two changes nothing.
    if (it != m_mapWatch.end() && it->second.ptrHub == ptrHub) {
        // Opened again on the same connection (the SDK repeats its "OPEN"
        // when a connection comes up): the stream runs already.
        Reply(Proto::kCodeOpen, uParam, RESULT_OK, ptDvr->strId);
        return;
    }
    if (it != m_mapWatch.end()) {
        StopWatching(uParam, "switched stream");
    }
    // The reply is handed over before Watch subscribes, thus before the source can deliver frames
    // for this open.
    Reply(Proto::kCodeOpen, uParam, RESULT_OK, ptDvr->strId);
    Watch(uParam, ptrHub, *ptDvr, *ptChannel, bSub);
}

// The code must not be in m_mapWatch already: the entry would be overwritten with its old hub
// still subscribed and the gauge counted twice.
void CSession::Watch(uint32_t uCode, const TStreamHubPtr& ptrHub, const TDvrConfig& tDvr,
                     const TChannelConfig& tChannel, bool bSub)
{
    m_mapParked.erase(uCode);
    {
        // Held for this call only. The hub calls its subscribers with its own lock held and they
        // then take m_mtxOut, so subscribing under this lock would reverse the order and could
        // deadlock.
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_tOut.OpenChannel(uCode);
    }
    m_mapWatch[uCode] = TWatch{ptrHub, tDvr.strId, tChannel.uNumber, bSub};
    m_tHost.Metrics().uChannelsWatched++;
    RELAY_LOG(LOG_INFO, "%s: opened %s%s", Who().c_str(), ptrHub->Key().Name().c_str(),
              bSub && !ptrHub->Key().bSub ? " (no sub stream: the main stream)" : "");
    // Comes last because frames may arrive from the source's thread from here on, and the queue's
    // channel must be open by then.
    ptrHub->Subscribe(shared_from_this());
}

void CSession::Unservable(uint32_t uCode)
{
    auto it = m_mapWatch.find(uCode);
    if (it == m_mapWatch.end()) {
        return;
    }
    // Copied because StopWatching erases the entry that holds it.
    const std::string strDvrId = it->second.strDvrId;
    RELAY_LOG(LOG_WARN, "%s: %s cannot be served on this connection: its key frames do not fit its queue",
              Who().c_str(), it->second.ptrHub->Key().Name().c_str());
    StopWatching(uCode, "cannot be served");
    Reply(Proto::kCodeOpen, uCode, RESULT_NO_ROOM, strDvrId);
}

// Works in two passes because Watch erases from m_mapParked, which would break the iterator of a
// loop over it. Channels that still cannot be served stay parked for a later reload.
void CSession::ResumeParked(const TRelayConfig& tConfig)
{
    std::vector<uint32_t> vecBack;
    for (const auto& tEntry : m_mapParked) {
        const TDvrConfig* ptDvr = nullptr;
        // The parked DVR id is passed along, so a number that now belongs to another DVR does not
        // match.
        const TChannelConfig* ptChannel = FindChannel(tConfig, tEntry.first, tEntry.second.strDvrId, &ptDvr);
        if (ptChannel != nullptr && ptDvr->ServedHere() &&
            m_tHost.FindHub(ptDvr->strId, ptChannel->uNumber, tEntry.second.bSub)) {
            vecBack.push_back(tEntry.first);
        }
    }
    for (uint32_t uCode : vecBack) {
        const TParked tParked = m_mapParked[uCode];
        const TDvrConfig* ptDvr = nullptr;
        const TChannelConfig* ptChannel = FindChannel(tConfig, uCode, tParked.strDvrId, &ptDvr);
        const TStreamHubPtr ptrHub = m_tHost.FindHub(ptDvr->strId, ptChannel->uNumber, tParked.bSub);
        // The lookups in tConfig repeat the first pass and give the same result, but the hub comes
        // from the host and is tested again.
        if (!ptrHub) {
            continue;
        }
        // Told as an open of it: 103 with 1 at the application.
        Reply(Proto::kCodeOpen, uCode, RESULT_OK, ptDvr->strId);
        Watch(uCode, ptrHub, *ptDvr, *ptChannel, tParked.bSub);
    }
}

// Erases the entry from m_mapWatch, so a caller looping over that map must step its iterator
// first, as LoggedIn does. It does not park the channel.
void CSession::StopWatching(uint32_t uCode, const char* szWhy)
{
    auto it = m_mapWatch.find(uCode);
    if (it == m_mapWatch.end()) {
        return;
    }
    // Unsubscribing comes before the queue's channel is closed, so the purge below also takes
    // frames queued up to then.
    it->second.ptrHub->Unsubscribe(shared_from_this());
    RELAY_LOG(LOG_INFO, "%s: closed %s (%s)", Who().c_str(), it->second.ptrHub->Key().Name().c_str(), szWhy);
    m_mapWatch.erase(it);
    m_tHost.Metrics().uChannelsWatched--;
    size_t uPurged;
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        uPurged = m_tOut.CloseChannel(uCode);
    }
    m_tHost.Metrics().auFramesDropped[DROP_CLOSED] += uPurged;
}

void CSession::OnClose(uint32_t uParam)
{
    // Also forgets a parked channel, or a later reload would start a stream the client has closed.
    m_mapParked.erase(uParam);
    if (m_mapWatch.count(uParam) == 0) {
        RELAY_LOG(LOG_DEBUG, "%s: close of channel %u, which is not open", Who().c_str(), uParam);
        return;
    }
    StopWatching(uParam, "closed by the client");
}

// Limits key frame requests per channel. Supposing an interval of 1000 ms, requests at 5000, 5300
// and 5600 are served, deferred and merged, and the first tick from 6000 on serves the deferred
// one.
void CSession::OnFrameRequest(uint32_t uParam)
{
    auto it = m_mapWatch.find(uParam);
    if (it == m_mapWatch.end()) {
        return;
    }
    TWatch& tWatch = it->second;
    const uint64_t uNowMs = NowMs();
    // bResent lets the first request through whatever the clock reads, since uResentMs starts at
    // 0.
    if (tWatch.bResent && uNowMs - tWatch.uResentMs < kFrameRequestIntervalMs) {
        if (!tWatch.bResendPending) {
            tWatch.bResendPending = true;
            m_tHost.Metrics().uFrameRequestsDeferred++;
        } else {
            m_tHost.Metrics().uFrameRequestsMerged++;
        }
        return;
    }
    RELAY_LOG(LOG_DEBUG, "%s: key frame asked for %s", Who().c_str(), tWatch.ptrHub->Key().Name().c_str());
    tWatch.bResent = true;
    tWatch.uResentMs = uNowMs;
    // This resend also answers a request still waiting for its tick, which would otherwise be
    // served twice.
    tWatch.bResendPending = false;
    m_tHost.Metrics().uFrameRequestsServed++;
    tWatch.ptrHub->ResendGop(shared_from_this());
}

// uNowMs must come from the same clock as NowMs(): the subtraction is unsigned, and an earlier
// time would wrap to a huge interval.
void CSession::ServeFrameRequests(uint64_t uNowMs)
{
    for (auto& tEntry : m_mapWatch) {
        TWatch& tWatch = tEntry.second;
        if (tWatch.bResendPending && uNowMs - tWatch.uResentMs >= kFrameRequestIntervalMs) {
            tWatch.bResendPending = false;
            // The interval starts again from this resend, not from the request that was deferred.
            tWatch.uResentMs = uNowMs;
            m_tHost.Metrics().uFrameRequestsServed++;
            tWatch.ptrHub->ResendGop(shared_from_this());
        }
    }
}

// Checks the channel and the body, logs the command and answers it; nothing is passed on to a
// device.
void CSession::OnDeviceCommand(uint32_t uCode, const Proto::TNetMsgHead& tHead, uint32_t uParam,
                               const uint8_t* pbyBody, size_t uBodyLen)
{
    char szCode[5];
    CodeText(uCode, szCode);
    const TRelayConfigPtr ptrConfig = m_tHost.Config();
    const std::string strDevId = Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID));
    const TDvrConfig* ptDvr = nullptr;
    int32_t iResult = RESULT_OK;
    std::string strWhat;
    if (FindChannel(*ptrConfig, uParam, strDevId, &ptDvr) == nullptr) {
        iResult = RESULT_NO_CHANNEL;
    } else if (uCode == Proto::kCodeYtct) {
        // The length is tested before the body's first byte is read for the log.
        if (uBodyLen < Proto::kDecoderCmdSize) {
            iResult = RESULT_BAD_REQUEST;
        } else {
            strWhat = "decoder command " + std::to_string(pbyBody[0]);
        }
    } else if (uCode == Proto::kCodeMxct) {
        if (uBodyLen < Proto::kMatrixCmdSize) {
            iResult = RESULT_BAD_REQUEST;
        } else {
            strWhat = "matrix command";
        }
    } else if (tHead.bySubType == Proto::kSubTypeEventText) {
        size_t uLen = 0;
        // The text ends at a zero byte or at the body's end, as a terminator may be absent: the
        // four bytes 'A', 'B', 0, 'C' give "AB".
        while (uLen < uBodyLen && pbyBody[uLen] != 0) {
            ++uLen;
        }
        strWhat = "event text \"" +
                  Printable(std::string(reinterpret_cast<const char*>(pbyBody), uLen), kMaxLoggedText) + "\"";
    } else {
        strWhat = "event " + std::to_string(tHead.bySubType);
    }
    if (iResult == RESULT_OK) {
        RELAY_LOG(LOG_INFO, "%s: \"%s\" for channel %u: %s (no device control behind it: accepted)", Who().c_str(),
                  szCode, uParam, strWhat.c_str());
    } else {
        RELAY_LOG(LOG_INFO, "%s: \"%s\" for channel %u refused (%d)", Who().c_str(), szCode, uParam, iResult);
    }
    // Replies with the configured id where FindChannel got as far as the DVR's channel, else with
    // the id the client sent.
    Reply(uCode, uParam, iResult, ptDvr != nullptr ? ptDvr->strId : strDevId);
}

}  // namespace Relay
}  // namespace Kavra
