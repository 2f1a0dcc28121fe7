// SPDX-License-Identifier: Apache-2.0
// A session's output: control frames and replies into the queue, and the
// queue written to the socket, one write at a time, on the session's strand.
#include "relay/Session.h"

#include <string.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "relay/Log.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

void CSession::KickWriter()
{
    if (!m_bWritePosted) {
        m_bWritePosted = true;
        auto ptrSelf = shared_from_this();
        asio::post(m_tStrand, [this, ptrSelf] { DoWrite(); });
    }
}

void CSession::SendControl(const uint8_t* pbyFrame, size_t uSize)
{
    auto ptrFrame = std::make_shared<TOutFrame>();
    memcpy(ptrFrame->abyHeader, pbyFrame, Wire::kHeaderSize);
    ptrFrame->vecPayload.assign(pbyFrame + Wire::kHeaderSize, pbyFrame + uSize);
    bool bOverflow = false;
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        if (m_bOutClosed) {
            return;
        }
        if (m_tOut.PushControl(ptrFrame)) {
            KickWriter();
        } else {
            bOverflow = true;
        }
    }
    if (bOverflow) {
        RELAY_LOG(LOG_WARN, "%s: dropped: its replies pile up unread", Who().c_str());
        Close("not reading", true);
    }
}

void CSession::Reply(uint32_t uCode, uint32_t uParam, int32_t iResult, const std::string& strDevId,
                     const std::string& strBody, uint32_t uChallenge)
{
    if (m_eState != STATE_OPEN) {
        return;
    }
    Proto::TNetMsgHead tHead;
    Proto::ClearNetMsgHead(&tHead);
    Proto::SetHeadText(tHead.szDevID, sizeof(tHead.szDevID), Proto::kDevIdMax, strDevId);
    tHead.uParam = uParam;
    tHead.uChallenge = uChallenge;
    tHead.iResult = iResult;
    const std::vector<uint8_t> vecMsg =
        Proto::BuildNetMessage(tHead, strBody.empty() ? nullptr : strBody.data(), strBody.size());
    const std::vector<uint8_t> vecFrame = Wire::BuildMessageFrame(m_byVersion, Proto::kClassMsg, uCode, uParam, 0,
                                                                  vecMsg.data(), static_cast<uint32_t>(vecMsg.size()));
    SendControl(vecFrame.data(), vecFrame.size());
}

void CSession::DoWrite()
{
    size_t uBytes;
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        if (m_bWriteActive) {
            return;  // OnWrite continues
        }
        uBytes = m_tOut.Gather(m_vecGather);
        if (uBytes == 0) {
            m_bWritePosted = false;
        }
    }
    if (uBytes == 0) {
        if (m_eState == STATE_CLOSING) {
            Close("closed", false);
        }
        return;
    }
    if (m_eState == STATE_CLOSED) {
        return;
    }
    m_bWriteActive = true;
    m_tLastWriteProgress = CoarseNow();
    auto ptrSelf = shared_from_this();
    m_tStream.AsyncWriteSome(
        m_vecGather, asio::bind_executor(m_tStrand, [this, ptrSelf](const boost::system::error_code& tErr,
                                                                    size_t uWritten) { OnWrite(tErr, uWritten); }));
}

void CSession::OnWrite(const boost::system::error_code& tErr, size_t uBytes)
{
    m_bWriteActive = false;
    if (m_eState == STATE_CLOSED) {
        return;
    }
    if (tErr) {
        Close("write failed", false);
        return;
    }
    uint64_t uFrames = 0;
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_tOut.Consumed(uBytes, &uFrames);
    }
    m_tHost.Metrics().uBytesSent += uBytes;
    m_tHost.Metrics().uFramesSent += uFrames;
    m_tHeartbeat.OnSent(CoarseNowMs());
    DoWrite();
}

}  // namespace Relay
}  // namespace Kavra
