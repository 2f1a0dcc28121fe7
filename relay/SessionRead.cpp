// SPDX-License-Identifier: Apache-2.0
// A session's input: the socket's bytes cut into frames, the handshake, and
// each command handed to its handler. Runs on the session's strand.
#include "relay/Session.h"

#include <string.h>

#include <algorithm>

#include <boost/asio/bind_executor.hpp>

#include "relay/Log.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

void CSession::ReadMore()
{
    if (m_bReading || m_bReadPaused || m_eState >= STATE_CLOSING) {
        return;
    }
    if (m_uInUsed == m_vecIn.size()) {
        // HandleFrames sized the buffer for the frame it waits for.
        Close("receive buffer full", true);
        return;
    }
    m_bReading = true;
    auto ptrSelf = shared_from_this();
    m_tStream.AsyncReadSome(asio::buffer(m_vecIn.data() + m_uInUsed, m_vecIn.size() - m_uInUsed),
                            asio::bind_executor(m_tStrand, [this, ptrSelf](const boost::system::error_code& tErr,
                                                                           size_t uBytes) { OnRead(tErr, uBytes); }));
}

void CSession::OnRead(const boost::system::error_code& tErr, size_t uBytes)
{
    m_bReading = false;
    if (m_eState == STATE_CLOSED) {
        return;
    }
    if (tErr) {
        Close(tErr == asio::error::eof ? "closed by the client" : "read failed", false);
        return;
    }
    m_uInUsed += uBytes;
    m_tHeartbeat.OnReceived(NowMs());
    if (m_eState == STATE_CLOSING) {
        m_uInUsed = 0;  // a closing session reads nothing more
        return;
    }
    if (HandleFrames()) {
        ReadMore();
    }
}

bool CSession::HandleFrames()
{
    size_t uPos = 0;
    bool bGoOn = true;
    while (bGoOn && (m_eState == STATE_HANDSHAKE || m_eState == STATE_OPEN)) {
        Wire::TDecodeLimits tLimits;
        tLimits.byVersion = m_eState == STATE_HANDSHAKE ? static_cast<uint8_t>(Wire::kVersion1) : m_byVersion;
        tLimits.bHandshakeDone = m_eState == STATE_OPEN;
        tLimits.uMaxPayload = kMaxInboundPayload;
        Wire::TFrame tFrame;
        size_t uNeeded = 0;
        const Wire::EDecodeResult eResult =
            Wire::CutFrame(m_vecIn.data() + uPos, m_uInUsed - uPos, tLimits, &tFrame, &uNeeded);
        if (eResult == Wire::DECODE_NEED_MORE) {
            // Bounded: the decoder checked the length against the limit.
            m_uInNeeded = uNeeded;  // from the frame's start, which the move below puts first
            break;
        }
        m_uInNeeded = 0;
        if (eResult != Wire::DECODE_OK) {
            RELAY_LOG(LOG_WARN, "%s: dropped: %s", Who().c_str(), Wire::DecodeResultText(eResult));
            const uint32_t uReason = eResult == Wire::DECODE_TOO_LARGE ? Wire::BYE_TOO_LARGE : Wire::BYE_PROTOCOL;
            uint8_t abyBye[Wire::kHeaderSize];
            Wire::EncodeByeFrame(m_byVersion, uReason, 0, abyBye);
            // Best effort, and nothing after it (not over TLS: the frame
            // would have to be a record of the running session).
            if (!m_tStream.IsTls()) {
                boost::system::error_code tIgnored;
                m_tStream.Socket().non_blocking(true, tIgnored);
                m_tStream.Socket().send(asio::buffer(abyBye), 0, tIgnored);
            }
            Close("protocol error", true);
            return false;
        }
        uPos += tFrame.uFrameSize;
        switch (tFrame.tHead.byType) {
        case Wire::FRAME_HELLO:
            bGoOn = HandleHello(tFrame);
            break;
        case Wire::FRAME_MESSAGE:
            HandleMessage(tFrame);
            break;
        case Wire::FRAME_BYE:
            Close("BYE from the client", false);
            return false;
        default:  // heartbeat: its arrival is all it says
            break;
        }
        if (m_bReadPaused) {
            break;  // a login is being checked: the rest waits for its answer
        }
    }
    if (m_eState >= STATE_CLOSING) {
        return false;
    }
    if (uPos > 0) {
        memmove(m_vecIn.data(), m_vecIn.data() + uPos, m_uInUsed - uPos);
        m_uInUsed -= uPos;
    }
    if (m_uInNeeded > m_vecIn.size() && m_uInUsed == m_vecIn.size()) {
        // A frame longer than the buffer, whose bytes so far fill it: the
        // buffer doubles, up to the frame's size, as they arrive.
        ResizeInput(std::min(m_uInNeeded, 2 * m_vecIn.size()));
    } else if (m_uInUsed < kInputBufferBytes && m_uInNeeded <= kInputBufferBytes &&
               m_vecIn.size() > kInputBufferBytes && !m_bReadPaused) {
        ResizeInput(kInputBufferBytes);
    }
    return true;
}

void CSession::ResizeInput(size_t uSize)
{
    m_tHost.Metrics().uInputBytes -= m_vecIn.capacity();
    if (uSize < m_vecIn.size()) {
        m_vecIn.resize(uSize);
        m_vecIn.shrink_to_fit();
    } else {
        m_vecIn.resize(uSize);
    }
    m_tHost.Metrics().uInputBytes += m_vecIn.capacity();
}

bool CSession::HandleHello(const Wire::TFrame& tFrame)
{
    Wire::THello tPeer;
    if (!Wire::DecodeHello(tFrame.pbyPayload, tFrame.tHead.uLength, &tPeer)) {
        RELAY_LOG(LOG_WARN, "%s: dropped: malformed HELLO", Who().c_str());
        Close("malformed HELLO", true);
        return false;
    }
    const uint16_t wVersion = Wire::ChooseVersion(Wire::kMinVersion, Wire::kMaxVersion, tPeer);
    if (wVersion == 0) {
        uint8_t abyBye[Wire::kHeaderSize];
        Wire::EncodeByeFrame(static_cast<uint8_t>(Wire::kVersion1), Wire::BYE_VERSION,
                             (static_cast<uint32_t>(Wire::kMaxVersion) << 16) | Wire::kMinVersion, abyBye);
        SendControl(abyBye, sizeof(abyBye));
        CloseAfterFlush(Wire::BYE_NORMAL, "no common version");
        return false;
    }
    m_byVersion = static_cast<uint8_t>(wVersion);
    m_uPeerHeartbeatMs = tPeer.uHeartbeatMs;
    m_uPeerMaxPayload = tPeer.uMaxPayload;
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_tOut.SetLimits(QueueLimits(*m_tHost.Config(), tPeer.uMaxPayload));
    }
    Wire::THello tHello;
    tHello.wMinVersion = wVersion;
    tHello.wMaxVersion = wVersion;
    tHello.uMaxPayload = kMaxInboundPayload;
    tHello.uHeartbeatMs = kHeartbeatMs;
    tHello.uFlags = 0;
    uint8_t abyHello[Wire::kHelloFrameSize];
    const size_t uLen = Wire::EncodeHelloFrame(tHello, abyHello);
    SendControl(abyHello, uLen);
    m_eState = STATE_OPEN;
    m_tHeartbeat.Reset(NowMs(), kHeartbeatMs, m_uPeerHeartbeatMs);
    return true;
}

void CSession::HandleMessage(const Wire::TFrame& tFrame)
{
    if (tFrame.tHead.uClass != Proto::kClassMsg) {
        return;  // the relay takes no media from clients
    }
    Proto::TNetMsgHead tHead;
    if (!Proto::DecodeNetMsgHead(tFrame.pbyPayload, tFrame.tHead.uLength, &tHead)) {
        RELAY_LOG(LOG_WARN, "%s: dropped: a command of %u bytes, shorter than its head", Who().c_str(),
                  tFrame.tHead.uLength);
        Close("command without a head", true);
        return;
    }
    const uint32_t uCode = tFrame.tHead.uCode;
    const uint32_t uParam = tFrame.tHead.uParam;
    const uint8_t* pbyBody = tFrame.pbyPayload + Proto::kNetMsgHeadSize;
    const size_t uBodyLen = tFrame.tHead.uLength - Proto::kNetMsgHeadSize;
    if (uCode == Proto::kCodeLogi) {
        OnLogin(tHead);
        return;
    }
    const ERole eRole = m_tHost.Config()->eRole;
    const bool bStreamAuth = eRole != ROLE_LOGIN;
    if (!m_bLoggedIn && !(bStreamAuth && (uCode == Proto::kCodeOpen || uCode == Proto::kCodeFrameI))) {
        char szCode[5];
        RELAY_LOG(LOG_INFO, "%s: \"%s\" before a login, not served", Who().c_str(), CodeText(uCode, szCode));
        if (uCode == Proto::kCodeOpen) {
            Reply(uCode, uParam, RESULT_NOT_LOGGED_IN, Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID)));
        }
        return;
    }
    switch (uCode) {
    case Proto::kCodeDlst:
        OnDevList(tHead);
        break;
    case Proto::kCodeOpen:
        OnOpen(tHead, uParam);
        break;
    case Proto::kCodeClos:
        OnClose(uParam);
        break;
    case Proto::kCodeFrameI:
        if (!m_bLoggedIn) {
            // A stream connection asks for a key frame before it opened
            // anything: nothing to send yet.
            break;
        }
        OnFrameRequest(uParam);
        break;
    case Proto::kCodeLogo:
        RELAY_LOG(LOG_INFO, "%s: logged out", Who().c_str());
        CloseAfterFlush(Wire::BYE_NORMAL, "logged out");
        break;
    case Proto::kCodeEvet:
    case Proto::kCodeYtct:
    case Proto::kCodeMxct:
        OnDeviceCommand(uCode, tHead, uParam, pbyBody, uBodyLen);
        break;
    default: {
        char szCode[5];
        RELAY_LOG(LOG_DEBUG, "%s: unknown command \"%s\" ignored", Who().c_str(), CodeText(uCode, szCode));
        break;
    }
    }
}

void CSession::ResumeReading()
{
    m_bReadPaused = false;
    if (m_eState != STATE_OPEN) {
        return;
    }
    // Frames that arrived with the command that paused reading.
    if (HandleFrames()) {
        ReadMore();
    }
}

}  // namespace Relay
}  // namespace Kavra
