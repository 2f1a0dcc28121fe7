// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/Link.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "tervo/src/Trace.h"

namespace Tervo {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const size_t kWritingKeepCapacity = 1024u * 1024u;  // a written-out buffer keeps this much
const size_t kMinRecvBuffer = 64u * 1024u;
const uint32_t kMinTickMs = 20;
const uint32_t kMaxTickMs = 250;

std::string ErrorText(const boost::system::error_code& tErr)
{
    if (tErr == asio::error::eof) {
        return "closed by the peer";
    }
#if TERVO_HAVE_TLS
    if (tErr == asio::ssl::error::stream_truncated) {
        return "closed by the peer (TLS session not ended)";
    }
#endif
    return tErr.message();
}

}  // namespace

CLink::CLink(const std::shared_ptr<CConnection>& ptConn, asio::io_context& tCtx)
    : m_ptConn(ptConn),
      m_tShared(ptConn->Shared()),
      m_tCtx(tCtx),
      m_tSocket(tCtx),
      m_tResolver(tCtx),
      m_tDeadline(tCtx),
      m_tTick(tCtx),
      m_tRetry(tCtx),
      m_uDeadlineSeq(0),
      m_eState(S_CONNECTING),
      m_bShutdown(false),
      m_byVersion(static_cast<uint8_t>(Wire::kVersion1)),
      m_uCap(0),
      m_uStart(0),
      m_uFill(0),
      m_uNeeded(Wire::kHeaderSize),
      m_uWriteOff(0),
      m_bWriting(false),
      m_uLastWriteMs(0),
      m_uFramesIn(0),
      m_uBytesIn(0),
      m_uDelivered(0)
{
}

CLink::~CLink() {}

void CLink::Start()
{
    ArmDeadline(m_tShared.tOptions.uConnectTimeoutMs);
    boost::system::error_code tErr;
    const asio::ip::address tAddr = asio::ip::make_address(m_ptConn->Host(), tErr);
    if (!tErr) {
        ConnectTo(std::vector<tcp::endpoint>(1, tcp::endpoint(tAddr, m_ptConn->Port())));
        return;
    }
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    m_tResolver.async_resolve(m_ptConn->Host(), std::to_string(m_ptConn->Port()),
                              tcp::resolver::numeric_service,
                              [ptSelf](const boost::system::error_code& tResolveErr,
                                       const tcp::resolver::results_type& tResults) {
                                  ptSelf->OnResolved(tResolveErr, tResults);
                              });
}

void CLink::OnResolved(const boost::system::error_code& tErr, const tcp::resolver::results_type& tResults)
{
    if (m_eState == S_DEAD) {
        return;
    }
    if (tErr || tResults.empty()) {
        Fail(CConnection::END_FAILED_ATTEMPT, tErr ? tErr.message().c_str() : "no address for the name");
        return;
    }
    std::vector<tcp::endpoint> vEndpoints;
    for (const auto& tEntry : tResults) {
        vEndpoints.push_back(tEntry.endpoint());
    }
    // Starting at this attempt's turn; the connect goes on through the rest.
    const size_t uFirst = m_ptConn->NextFirstAddress() % vEndpoints.size();
    std::rotate(vEndpoints.begin(), vEndpoints.begin() + static_cast<std::ptrdiff_t>(uFirst), vEndpoints.end());
    ConnectTo(vEndpoints);
}

void CLink::ConnectTo(const std::vector<tcp::endpoint>& vEndpoints)
{
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    asio::async_connect(m_tSocket, vEndpoints,
                        [ptSelf](const boost::system::error_code& tErr, const tcp::endpoint&) {
                            ptSelf->OnConnected(tErr);
                        });
}

void CLink::OnConnected(const boost::system::error_code& tErr)
{
    if (m_eState == S_DEAD) {
        return;
    }
    if (tErr) {
        Fail(CConnection::END_FAILED_ATTEMPT, ErrorText(tErr).c_str());
        return;
    }
    boost::system::error_code tIgnored;
    m_tSocket.set_option(tcp::no_delay(true), tIgnored);
    m_tSocket.set_option(asio::socket_base::keep_alive(true), tIgnored);
    const tcp::endpoint tPeer = m_tSocket.remote_endpoint(tIgnored);
    if (!tIgnored) {
        m_ptConn->SetPeer(tPeer.address().to_string(), tPeer.port());
    }
    m_eState = S_HANDSHAKE;  // the server was reached
    m_uCap = std::max<size_t>(m_tShared.tOptions.uRecvBufferBytes, kMinRecvBuffer);
    m_pbyBuf.reset(new (std::nothrow) uint8_t[m_uCap]);
    if (!m_pbyBuf) {
        m_uCap = 0;
        Fail(CConnection::END_FAILED_ATTEMPT, "no memory for the receive buffer");
        return;
    }
#if TERVO_HAVE_TLS
    if (m_ptConn->Tls()) {
        // TLS first; the HELLO exchange follows inside it. The handshake has
        // the HELLO exchange's time-out.
        m_ptTlsStream.reset(new (std::nothrow) TTlsStream(m_tSocket, m_ptConn->Tls()->Context()));
        // A server that keeps asking for renegotiation is given up, after
        // the read in progress (OpenSSL calls this from inside it).
        std::weak_ptr<CLink> ptWeak = shared_from_this();
        asio::io_context& tCtx = m_tCtx;
        auto fnTooManyRequests = [ptWeak, &tCtx]() {
            asio::post(tCtx, [ptWeak]() {
                if (std::shared_ptr<CLink> ptLink = ptWeak.lock()) {
                    ptLink->Fail(CConnection::END_PROTOCOL, "the TLS server keeps asking for renegotiation");
                }
            });
        };
        if (!m_ptTlsStream ||
            !m_ptConn->Tls()->Prepare(*m_ptTlsStream, m_ptConn->Host(), m_ptConn->Port(), fnTooManyRequests)) {
            Fail(CConnection::END_FAILED_ATTEMPT, "no memory for TLS");
            return;
        }
        m_eState = S_TLS;
        ArmDeadline(m_tShared.tOptions.uHandshakeTimeoutMs);
        std::shared_ptr<CLink> ptSelf = shared_from_this();
        m_ptTlsStream->async_handshake(asio::ssl::stream_base::client,
                                       [ptSelf](const boost::system::error_code& tHandshakeErr) {
                                           ptSelf->OnTlsHandshake(tHandshakeErr);
                                       });
        return;
    }
#endif
    BeginHello();
}

void CLink::OnTlsHandshake(const boost::system::error_code& tErr)
{
#if TERVO_HAVE_TLS
    if (m_eState == S_DEAD) {
        return;
    }
    if (tErr) {
        Fail(CConnection::END_FAILED_ATTEMPT, ("TLS refused: " + CTlsTrust::FailureReason(*m_ptTlsStream, tErr)).c_str());
        return;
    }
    m_tShared.Count(STAT_TLS_HANDSHAKES);
    if (CTlsTrust::Resumed(*m_ptTlsStream)) {
        m_tShared.Count(STAT_TLS_RESUMED);
    }
    BeginHello();
#else
    (void)tErr;
#endif
}

void CLink::BeginHello()
{
    m_eState = S_HANDSHAKE;
    ArmDeadline(m_tShared.tOptions.uHandshakeTimeoutMs);

    Wire::THello tHello;
    tHello.wMinVersion = Wire::kMinVersion;
    tHello.wMaxVersion = Wire::kMaxVersion;
    tHello.uMaxPayload = m_tShared.tOptions.uMaxPayload;
    tHello.uHeartbeatMs = m_tShared.tOptions.uHeartbeatMs;
    tHello.uFlags = 0;
    uint8_t abyHello[Wire::kHelloFrameSize];
    Wire::EncodeHelloFrame(tHello, abyHello);
    if (!m_ptConn->AppendControl(abyHello, sizeof(abyHello))) {
        Fail(CConnection::END_FAILED_ATTEMPT, "no memory for the HELLO");
        return;
    }
    const uint64_t uNow = NowMs();
    m_tHeartbeat.Reset(uNow, m_tShared.tOptions.uHeartbeatMs, m_tShared.tOptions.uHeartbeatMs);
    KickWrite();
    StartRead();
}

void CLink::ArmDeadline(uint32_t uMs)
{
    const uint64_t uSeq = ++m_uDeadlineSeq;
    m_tDeadline.expires_after(std::chrono::milliseconds(uMs));
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    m_tDeadline.async_wait([ptSelf, uSeq](const boost::system::error_code& tErr) {
        // A wait that had already fired when the deadline moved carries an
        // old sequence number.
        if (tErr || ptSelf->m_eState == S_DEAD || uSeq != ptSelf->m_uDeadlineSeq) {
            return;
        }
        ptSelf->Fail(CConnection::END_FAILED_ATTEMPT,
                     ptSelf->m_eState == S_CONNECTING ? "connect time-out"
                     : ptSelf->m_eState == S_TLS     ? "TLS handshake time-out"
                                                     : "handshake time-out");
    });
}

void CLink::StartRead()
{
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    auto fnDone = [ptSelf](const boost::system::error_code& tErr, size_t uBytes) { ptSelf->OnRead(tErr, uBytes); };
    const asio::mutable_buffer tBuf = asio::buffer(m_pbyBuf.get() + m_uFill, m_uCap - m_uFill);
#if TERVO_HAVE_TLS
    if (m_ptTlsStream) {
        m_ptTlsStream->async_read_some(tBuf, std::move(fnDone));
    } else
#endif
    {
        m_tSocket.async_read_some(tBuf, std::move(fnDone));
    }
    // The peer is timed from the moment we wait for it again.
    m_tHeartbeat.OnReceived(NowMs());
}

void CLink::OnRead(const boost::system::error_code& tErr, size_t uBytes)
{
    if (m_eState == S_DEAD) {
        return;
    }
    if (tErr) {
        Fail(m_eState == S_UP ? CConnection::END_LOST : CConnection::END_FAILED_ATTEMPT, ErrorText(tErr).c_str());
        return;
    }
    m_uFill += uBytes;
    m_uBytesIn += uBytes;
    if (!ProcessFrames()) {
        return;
    }
    StartRead();
}

bool CLink::ProcessFrames()
{
    std::shared_ptr<const TRouteTable> ptRoutes;
    bool bRoutesLoaded = false;
    Wire::TDecodeLimits tLimits;
    tLimits.byVersion = m_byVersion;
    tLimits.bHandshakeDone = (m_eState == S_UP);
    tLimits.uMaxPayload = m_tShared.tOptions.uMaxPayload;
    for (;;) {
        Wire::TFrame tFrame;
        size_t uNeeded = Wire::kHeaderSize;
        const Wire::EDecodeResult eResult =
            Wire::CutFrame(m_pbyBuf.get() + m_uStart, m_uFill - m_uStart, tLimits, &tFrame, &uNeeded);
        if (eResult == Wire::DECODE_NEED_MORE) {
            m_uNeeded = uNeeded;
            break;
        }
        if (eResult != Wire::DECODE_OK) {
            SendBye(eResult == Wire::DECODE_TOO_LARGE ? Wire::BYE_TOO_LARGE : Wire::BYE_PROTOCOL, 0);
            Fail(CConnection::END_PROTOCOL, Wire::DecodeResultText(eResult));
            return false;
        }
        m_uStart += tFrame.uFrameSize;
        ++m_uFramesIn;
        switch (tFrame.tHead.byType) {
        case Wire::FRAME_MESSAGE:
            if (!bRoutesLoaded) {
                ptRoutes = m_tShared.Routes();
                bRoutesLoaded = true;
            }
            Deliver(tFrame, ptRoutes.get());
            break;
        case Wire::FRAME_HEARTBEAT:
            break;
        case Wire::FRAME_HELLO:
            if (!OnHello(tFrame)) {
                return false;
            }
            tLimits.bHandshakeDone = true;
            tLimits.byVersion = m_byVersion;
            break;
        default: {  // FRAME_BYE
            char szWhy[64];
            snprintf(szWhy, sizeof(szWhy), "the peer said goodbye (reason %u)", tFrame.tHead.uCode);
            Fail(m_eState == S_UP ? CConnection::END_LOST : CConnection::END_FAILED_ATTEMPT, szWhy);
            return false;
        }
        }
    }
    FlushCounters();
    if (!MakeRoom(m_uNeeded)) {
        Fail(m_eState == S_UP ? CConnection::END_LOST : CConnection::END_FAILED_ATTEMPT,
             "no memory for the receive buffer");
        return false;
    }
    return true;
}

bool CLink::OnHello(const Wire::TFrame& tFrame)
{
    Wire::THello tPeer;
    if (!Wire::DecodeHello(tFrame.pbyPayload, tFrame.tHead.uLength, &tPeer)) {
        SendBye(Wire::BYE_PROTOCOL, 0);
        Fail(CConnection::END_PROTOCOL, "malformed HELLO");
        return false;
    }
    // The server answers with the one version it chose.
    if (tPeer.wMinVersion != tPeer.wMaxVersion || tPeer.wMinVersion < Wire::kMinVersion ||
        tPeer.wMaxVersion > Wire::kMaxVersion) {
        SendBye(Wire::BYE_VERSION, (static_cast<uint32_t>(Wire::kMaxVersion) << 16) | Wire::kMinVersion);
        Fail(CConnection::END_PROTOCOL, "the server chose a version we did not offer");
        return false;
    }
    m_byVersion = static_cast<uint8_t>(tPeer.wMinVersion);
    ++m_uDeadlineSeq;
    m_tDeadline.cancel();
    m_eState = S_UP;
    m_tHeartbeat.Reset(NowMs(), m_tShared.tOptions.uHeartbeatMs, tPeer.uHeartbeatMs);
    m_ptConn->OnLinkUp(shared_from_this(), tPeer.uMaxPayload, m_byVersion);
    ArmTick();
    return true;
}

void CLink::Deliver(const Wire::TFrame& tFrame, const TRouteTable* ptRoutes)
{
    const Wire::TFrameHeader& tHead = tFrame.tHead;
    if (m_ptConn->IsClosed()) {
        return;
    }
    if (ptRoutes != nullptr) {
        for (const TDataRoute& tRoute : *ptRoutes) {
            if (tRoute.uClass != tHead.uClass) {
                continue;
            }
            // The header fields are copied out: in the buffer they need not
            // be aligned. The payload is handed over in place.
            uint32_t uStream = tHead.uStream;
            uint32_t uParam = tHead.uParam;
            uint32_t uCode = tHead.uCode;
            try {
                tRoute.pfnCallBack(m_ptConn->Handle(), &uStream, &uParam, &uCode, 0, tFrame.pbyPayload, tHead.uLength,
                                   tRoute.pContext);
            } catch (...) {
                if (m_tShared.ErrorLogAllowed(STAT_DATA_DELIVERED)) {
                    TERVO_ERROR("connection %u: the data callback threw an exception", m_ptConn->Handle());
                }
            }
            ++m_uDelivered;
            return;
        }
    }
    if (tHead.uClass != TERVO_CLASS_MSG) {
        m_tShared.Count(STAT_MSG_DROP_UNKNOWN);
        if (m_tShared.ErrorLogAllowed(STAT_MSG_DROP_UNKNOWN)) {
            TERVO_ERROR("connection %u: message of unknown class 0x%08X dropped (%llu so far)", m_ptConn->Handle(),
                        tHead.uClass,
                        static_cast<unsigned long long>(m_tShared.Stat(STAT_MSG_DROP_UNKNOWN)));
        }
        return;
    }
    CRecvQueue::EPush ePush;
    if (!m_ptConn->PushMessage(tHead.uCode, tHead.uParam, tFrame.pbyPayload, tHead.uLength, &ePush)) {
        return;
    }
    switch (ePush) {
    case CRecvQueue::PUSH_QUEUED_NOTIFY:
        m_tShared.Count(STAT_MSG_QUEUED);
        m_tShared.NotifyMessages();
        break;
    case CRecvQueue::PUSH_QUEUED:
        m_tShared.Count(STAT_MSG_QUEUED);
        break;
    default:
        m_tShared.Count(STAT_MSG_DROP_FULL);
        if (m_tShared.ErrorLogAllowed(STAT_MSG_DROP_FULL)) {
            TERVO_ERROR("connection %u: message dropped, the receive queue is full (%llu dropped so far)",
                        m_ptConn->Handle(), static_cast<unsigned long long>(m_tShared.Stat(STAT_MSG_DROP_FULL)));
        }
        break;
    }
}

bool CLink::MakeRoom(size_t uNeeded)
{
    const size_t uHave = m_uFill - m_uStart;
    if (uHave == 0) {
        m_uStart = 0;
        m_uFill = 0;
        const size_t uNormal = std::max<size_t>(m_tShared.tOptions.uRecvBufferBytes, kMinRecvBuffer);
        if (m_uCap > uNormal) {
            // Back to the normal size after a large frame.
            uint8_t* pbyNormal = new (std::nothrow) uint8_t[uNormal];
            if (pbyNormal != nullptr) {
                m_pbyBuf.reset(pbyNormal);
                m_uCap = uNormal;
            }
        }
    }
    if (uNeeded > m_uCap) {
        // uNeeded is at most a header and the largest payload we announced.
        uint8_t* pbyLarger = new (std::nothrow) uint8_t[uNeeded];
        if (pbyLarger == nullptr) {
            return false;
        }
        if (uHave > 0) {
            memcpy(pbyLarger, m_pbyBuf.get() + m_uStart, uHave);
        }
        m_pbyBuf.reset(pbyLarger);
        m_uCap = uNeeded;
        m_uStart = 0;
        m_uFill = uHave;
        return true;
    }
    // Move the partial frame to the front when it would not fit, or when the
    // space left for the next read grows small.
    if (m_uStart > 0 && (m_uCap - m_uStart < uNeeded || m_uCap - m_uFill < m_uCap / 4)) {
        memmove(m_pbyBuf.get(), m_pbyBuf.get() + m_uStart, uHave);
        m_uStart = 0;
        m_uFill = uHave;
    }
    return true;
}

void CLink::KickWrite()
{
    if (m_eState == S_DEAD) {
        return;
    }
    // Nothing goes out before the TLS session is there (BeginHello kicks).
    if (!m_ptConn->TakePending(m_bWriting || m_eState == S_CONNECTING || m_eState == S_TLS, &m_vWriting)) {
        return;
    }
    m_uWriteOff = 0;
    m_bWriting = true;
    m_uLastWriteMs = NowMs();
    WriteSome();
}

void CLink::WriteSome()
{
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    auto fnDone = [ptSelf](const boost::system::error_code& tErr, size_t uBytes) { ptSelf->OnWrite(tErr, uBytes); };
    const asio::const_buffer tBuf = asio::buffer(m_vWriting.data() + m_uWriteOff, m_vWriting.size() - m_uWriteOff);
#if TERVO_HAVE_TLS
    if (m_ptTlsStream) {
        m_ptTlsStream->async_write_some(tBuf, std::move(fnDone));
    } else
#endif
    {
        m_tSocket.async_write_some(tBuf, std::move(fnDone));
    }
}

void CLink::OnWrite(const boost::system::error_code& tErr, size_t uBytes)
{
    if (m_eState == S_DEAD) {
        return;
    }
    if (tErr) {
        Fail(m_eState == S_UP ? CConnection::END_LOST : CConnection::END_FAILED_ATTEMPT, ErrorText(tErr).c_str());
        return;
    }
    const uint64_t uNow = NowMs();
    m_uWriteOff += uBytes;
    m_uLastWriteMs = uNow;
    m_tHeartbeat.OnSent(uNow);
    m_tShared.Count(STAT_BYTES_OUT, uBytes);
    if (m_uWriteOff < m_vWriting.size()) {
        WriteSome();
        return;
    }
    m_ptConn->OnWritten(m_vWriting.size());
    m_vWriting.clear();
    if (m_vWriting.capacity() > kWritingKeepCapacity) {
        std::vector<uint8_t>().swap(m_vWriting);
    }
    m_bWriting = false;
    KickWrite();
}

uint32_t CLink::TickMs() const
{
    const uint32_t uPeerMs = m_tHeartbeat.PeerTimeoutMs() / Wire::kPeerTimeoutFactor;
    const uint32_t uTickMs = std::min(m_tHeartbeat.SendIntervalMs(), uPeerMs) / 4;
    return std::max(kMinTickMs, std::min(kMaxTickMs, uTickMs));
}

void CLink::ArmTick()
{
    m_tTick.expires_after(std::chrono::milliseconds(TickMs()));
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    m_tTick.async_wait([ptSelf](const boost::system::error_code& tErr) {
        if (tErr || ptSelf->m_eState != S_UP) {
            return;
        }
        ptSelf->OnTick();
    });
}

void CLink::OnTick()
{
    const uint64_t uNow = NowMs();
    if (m_tHeartbeat.PeerDead(uNow)) {
        char szWhy[80];
        snprintf(szWhy, sizeof(szWhy), "nothing received for %u ms", m_tHeartbeat.PeerTimeoutMs());
        Fail(CConnection::END_HEARTBEAT, szWhy);
        return;
    }
    if (m_bWriting && uNow - m_uLastWriteMs >= m_tShared.tOptions.uWriteStallMs) {
        Fail(CConnection::END_STALL, "the peer accepts no data");
        return;
    }
    if (!m_bWriting) {
        const bool bIdle = !m_ptConn->HasPending();
        // Due before the next tick counts as due now: the peer is promised a
        // frame within every interval, not within an interval and a tick.
        if (bIdle && m_tHeartbeat.SendDue(uNow + TickMs())) {
            uint8_t abyBeat[Wire::kHeaderSize];
            Wire::EncodeHeartbeatFrame(m_byVersion, abyBeat);
            m_ptConn->AppendControl(abyBeat, sizeof(abyBeat));
        }
        KickWrite();
    }
    ArmTick();
}

void CLink::SendBye(uint32_t uReason, uint32_t uDetail)
{
    // Best effort, and only between frames: a BYE in the middle of a frame
    // would be garbage to the peer.
    if (m_bWriting || !m_tSocket.is_open()) {
        return;
    }
#if TERVO_HAVE_TLS
    if (m_ptTlsStream) {
        return;  // a raw frame would be garbage inside the TLS session
    }
#endif
    uint8_t abyBye[Wire::kHeaderSize];
    Wire::EncodeByeFrame(m_byVersion, uReason, uDetail, abyBye);
    boost::system::error_code tIgnored;
    m_tSocket.non_blocking(true, tIgnored);
    m_tSocket.send(asio::buffer(abyBye, sizeof(abyBye)), 0, tIgnored);
}

void CLink::Fail(CConnection::EEnd eEnd, const char* szWhy)
{
    if (m_eState == S_DEAD) {
        return;
    }
    const bool bWasUp = (m_eState == S_UP);
    const bool bInTls = (m_eState == S_TLS);
    if (m_eState == S_CONNECTING && eEnd == CConnection::END_FAILED_ATTEMPT) {
        eEnd = CConnection::END_UNREACHED;  // no TCP connection was made
    }
    m_eState = S_DEAD;
    FlushCounters();
    switch (eEnd) {
    case CConnection::END_PROTOCOL:
        m_tShared.Count(STAT_PROTOCOL_ERROR);
        break;
    case CConnection::END_HEARTBEAT:
        m_tShared.Count(STAT_HEARTBEAT_TIMEOUT);
        break;
    case CConnection::END_STALL:
        m_tShared.Count(STAT_WRITE_STALL);
        break;
    default:
        break;
    }
    char szPeer[64] = "";
    uint16_t wPort = 0;
    m_ptConn->GetPeer(szPeer, &wPort);
    if (bInTls) {
        // A refused TLS handshake goes to the error log: the first of each
        // connection (since it was last up), then at most one a second.
        m_tShared.Count(STAT_TLS_FAILED);
        if (!m_ptConn->DownReported() || m_tShared.ErrorLogAllowed(STAT_TLS_FAILED)) {
            TERVO_ERROR("connection %u [%s:%u] not established: %s; retrying", m_ptConn->Handle(),
                        m_ptConn->Host().c_str(), static_cast<unsigned>(m_ptConn->Port()), szWhy);
        }
    } else if (bWasUp || (eEnd == CConnection::END_PROTOCOL && m_tShared.ErrorLogAllowed(STAT_PROTOCOL_ERROR))) {
        TERVO_ERROR("connection %u [%s:%u] %s: %s", m_ptConn->Handle(), szPeer, static_cast<unsigned>(wPort),
                    bWasUp ? "lost" : "refused", szWhy);
    } else if (!m_ptConn->DownReported()) {
        TERVO_INFO("connection %u [%s:%u] not established: %s; retrying", m_ptConn->Handle(), szPeer,
                   static_cast<unsigned>(wPort), szWhy);
    }
    CloseSocket();
    m_ptConn->OnLinkEnded(shared_from_this(), bWasUp, eEnd);
}

void CLink::CloseSocket()
{
    boost::system::error_code tIgnored;
    m_tResolver.cancel();
    m_tDeadline.cancel();
    m_tTick.cancel();
    m_tSocket.close(tIgnored);
}

void CLink::Shutdown()
{
    m_bShutdown = true;
    if (m_eState != S_DEAD) {
        m_eState = S_DEAD;
        FlushCounters();
    }
    CloseSocket();
    m_tRetry.cancel();
}

void CLink::ScheduleRetry(uint32_t uDelayMs)
{
    m_tRetry.expires_after(std::chrono::milliseconds(uDelayMs));
    std::shared_ptr<CLink> ptSelf = shared_from_this();
    m_tRetry.async_wait([ptSelf](const boost::system::error_code& tErr) {
        if (tErr || ptSelf->m_bShutdown) {
            return;
        }
        std::shared_ptr<CConnection> ptConn = ptSelf->m_ptConn;
        ptConn->BeginAttempt(ptSelf->m_tCtx);
    });
}

void CLink::FlushCounters()
{
    if (m_uFramesIn != 0) {
        m_tShared.Count(STAT_FRAMES_IN, m_uFramesIn);
        m_uFramesIn = 0;
    }
    if (m_uBytesIn != 0) {
        m_tShared.Count(STAT_BYTES_IN, m_uBytesIn);
        m_uBytesIn = 0;
    }
    if (m_uDelivered != 0) {
        m_tShared.Count(STAT_DATA_DELIVERED, m_uDelivered);
        m_uDelivered = 0;
    }
}

}  // namespace Tervo
