#include "relay/Session.h"

#include <strings.h>

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "relay/Accounts.h"
#include "relay/DevList.h"
#include "relay/Log.h"
#include "relay/Server.h"

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;

namespace {

const char* CodeText(uint32_t uCode, char szOut[5])
{
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((uCode >> (8 * i)) & 0xFF);
        szOut[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    szOut[4] = 0;
    return szOut;
}

COutQueue::TLimits QueueLimits(const TRelayConfig& tConfig, uint32_t uPeerMaxPayload)
{
    COutQueue::TLimits tLimits;
    tLimits.uMaxMediaBytes = tConfig.tLimits.uClientQueueBytes;
    tLimits.uMaxMediaPackets = tConfig.tLimits.uClientQueuePackets;
    tLimits.uMaxControlBytes = kMaxControlBytes;
    tLimits.uPeerMaxPayload = uPeerMaxPayload;
    return tLimits;
}

std::string ListDigest(const std::string& strList) { return CredentialDigest("devlist", strList); }

}  // namespace

CSession::CSession(CServer& tServer, asio::ip::tcp::socket tSocket, TTlsContextPtr ptrTls, uint64_t uId)
    : m_tServer(tServer),
      m_tStream(std::move(tSocket), std::move(ptrTls)),
      m_tStrand(asio::make_strand(tServer.Io())),
      m_tTimer(m_tStrand),
      m_uId(uId),
      m_tStart(TClock::now()),
      m_tOut(QueueLimits(*tServer.Config(), Wire::kMinAnnouncedPayload))
{
    boost::system::error_code tErr;
    const asio::ip::tcp::endpoint tPeer = m_tStream.Socket().remote_endpoint(tErr);
    if (!tErr) {
        m_strAddress = tPeer.address().to_string();
        m_strPeer = (tPeer.address().is_v6() ? "[" + m_strAddress + "]" : m_strAddress) + ":" +
                    std::to_string(tPeer.port());
    } else {
        m_strAddress = m_strPeer = "?";
    }
    m_tStream.Socket().set_option(asio::ip::tcp::no_delay(true), tErr);
    const uint32_t uSendBuffer = tServer.Config()->tLimits.uSocketSendBuffer;
    if (uSendBuffer > 0) {
        m_tStream.Socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(uSendBuffer)), tErr);
    }
    m_vecIn.resize(4096);
    m_vecGather.reserve(kMaxGatherBuffers);
    m_tLastWriteProgress = m_tStart;
}

CSession::~CSession() = default;

uint64_t CSession::NowMs() const
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - m_tStart).count());
}

std::string CSession::Who() const
{
    std::string str = "session " + std::to_string(m_uId) + " " + m_strPeer;
    if (m_bLoggedIn) {
        str += " user \"" + Printable(m_strUser) + "\"";
    }
    return str;
}

void CSession::Start()
{
    auto ptrSelf = shared_from_this();
    asio::dispatch(m_tStrand, [this, ptrSelf] {
        RELAY_LOG(LOG_DEBUG, "%s: connected%s", Who().c_str(), m_tStream.IsTls() ? " (TLS)" : "");
        // The TLS handshake and then the HELLO exchange must end within the
        // handshake time-out (the session's clock closes it otherwise).
        m_tHeartbeat.Reset(NowMs(), kHeartbeatMs, Wire::kHandshakeTimeoutMs / Wire::kPeerTimeoutFactor);
        Tick();
        if (!m_tStream.IsTls()) {
            ReadMore();
            return;
        }
        m_tStream.AsyncHandshake(asio::bind_executor(m_tStrand, [this, ptrSelf](const boost::system::error_code& tErr) {
            if (m_eState == STATE_CLOSED) {
                return;
            }
            if (tErr) {
                m_tServer.Metrics().uTlsHandshakeFailures++;
                RELAY_LOG(LOG_INFO, "%s: TLS handshake failed: %s", Who().c_str(),
                          CSessionStream::HandshakeFailure(tErr).c_str());
                Close("TLS handshake failed", true);
                return;
            }
            m_tServer.Metrics().uTlsSessions++;
            if (m_tStream.Resumed()) {
                m_tServer.Metrics().uTlsResumed++;
            }
            ReadMore();
        }));
    });
}

void CSession::Shutdown()
{
    auto ptrSelf = shared_from_this();
    asio::dispatch(m_tStrand, [this, ptrSelf] { CloseAfterFlush(Wire::BYE_SHUTDOWN, "server stopping"); });
}

// ---------------------------------------------------------------------------
// Reading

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
            if (uNeeded > m_vecIn.size()) {
                // Bounded: the decoder checked the length against the limit.
                m_vecIn.resize(uNeeded);
            }
            break;
        }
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
    if (m_uInUsed < 4096 && m_vecIn.size() > 4096 && !m_bReadPaused) {
        m_vecIn.resize(4096);
        m_vecIn.shrink_to_fit();
    }
    return true;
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
        m_tOut.SetLimits(QueueLimits(*m_tServer.Config(), tPeer.uMaxPayload));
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
    const ERole eRole = m_tServer.Config()->eRole;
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

// ---------------------------------------------------------------------------
// Accounts

const TAccountConfig* CSession::Account(const TRelayConfig& tConfig) const
{
    return m_bLoggedIn ? tConfig.FindAccount(m_strUser) : nullptr;
}

void CSession::Verify(const std::string& strUser, const std::string& strPassword, TVerified fnDone)
{
    if (m_tServer.Limiter().IsBlocked(m_strAddress)) {
        m_tServer.Metrics().auLogins[LOGIN_RATE_LIMITED]++;
        RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused: too many failed logins from %s", Who().c_str(),
                  Printable(strUser).c_str(), m_strAddress.c_str());
        fnDone(RESULT_RATE_LIMITED);
        return;
    }
    // The same refused account again on this connection (the SDK repeats its
    // login when the connection comes up): the same answer, without another
    // check and without counting it twice.
    const std::string strDigest = CredentialDigest(strUser, strPassword);
    if (DigestsEqual(strDigest, m_strFailedDigest)) {
        m_tServer.Metrics().auLogins[LOGIN_REFUSED]++;
        fnDone(RESULT_REFUSED);
        return;
    }
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    const TAccountConfig* ptAccount = ptrConfig->FindAccount(strUser);
    // An unknown user costs the same check as a known one.
    const std::string strHash = ptAccount != nullptr ? ptAccount->strPasswordHash : m_tServer.DummyHash();
    const bool bKnown = ptAccount != nullptr;
    PauseReading();
    auto ptrSelf = shared_from_this();
    auto fnWork = [this, ptrSelf, strHash, strPassword, bKnown, strUser, strDigest, fnDone] {
        const bool bMatch = VerifyPassword(strHash, strPassword) && bKnown;
        m_tServer.HashWorkDone();
        asio::post(m_tStrand, [this, ptrSelf, bMatch, strUser, strDigest, fnDone] {
            if (m_eState >= STATE_CLOSING) {
                return;
            }
            if (bMatch) {
                const TAccountConfig* ptNow = m_tServer.Config()->FindAccount(strUser);
                if (ptNow != nullptr) {
                    m_strFailedDigest.clear();
                    m_tServer.Metrics().auLogins[LOGIN_OK]++;
                    LoggedIn(*ptNow, "");
                    fnDone(RESULT_OK);
                    ResumeReading();
                    return;
                }
            }
            m_tServer.Metrics().auLogins[LOGIN_REFUSED]++;
            m_strFailedDigest = strDigest;
            const bool bBlocked = m_tServer.Limiter().RecordFailure(m_strAddress);
            RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused%s", Who().c_str(), Printable(strUser).c_str(),
                      bBlocked ? "; too many failures: the address is refused for a while" : "");
            fnDone(RESULT_REFUSED);
            ResumeReading();
        });
    };
    if (!m_tServer.PostHashWork(fnWork)) {
        m_bReadPaused = false;
        m_tServer.Metrics().auLogins[LOGIN_BUSY]++;
        RELAY_LOG(LOG_WARN, "%s: login as \"%s\" refused: too many logins being checked", Who().c_str(),
                  Printable(strUser).c_str());
        fnDone(RESULT_BUSY);
    }
}

void CSession::LoggedIn(const TAccountConfig& tAccount, const std::string& strDigest)
{
    if (!m_bLoggedIn) {
        m_tServer.Metrics().uSessionsLoggedIn++;
    } else if (strcasecmp(tAccount.strUser.c_str(), m_strUser.c_str()) != 0) {
        // Another account on this connection: what the last one opened is not its.
        for (auto it = m_mapWatch.begin(); it != m_mapWatch.end();) {
            const uint32_t uCode = it->first;
            ++it;
            StopWatching(uCode, "another account logged in");
        }
    }
    m_bLoggedIn = true;
    m_strUser = tAccount.strUser;
    m_strAccountHash = tAccount.strPasswordHash;
    if (!strDigest.empty()) {
        m_strDigest = strDigest;
    }
}

void CSession::OnLogin(const Proto::TNetMsgHead& tHead)
{
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    const std::string strUser = Proto::HeadText(tHead.szUser, sizeof(tHead.szUser));
    const std::string strPassword = Proto::HeadText(tHead.szPassword, sizeof(tHead.szPassword));
    const uint32_t uChallenge = tHead.uChallenge;
    if (ptrConfig->eRole == ROLE_STREAM) {
        RELAY_LOG(LOG_INFO, "%s: login refused: this relay serves streams only", Who().c_str());
        Reply(Proto::kCodeLogi, 0, RESULT_WRONG_ROLE, "");
        return;
    }
    const std::string strDigest = CredentialDigest(strUser, strPassword);
    auto fnAnswer = [this, uChallenge, strDigest](EResult eResult) {
        const TRelayConfigPtr ptrNow = m_tServer.Config();
        const TAccountConfig* ptAccount = Account(*ptrNow);
        if (eResult != RESULT_OK || ptAccount == nullptr) {
            // A refusal does not answer the challenge: the answer would let
            // anybody work the key out.
            Reply(Proto::kCodeLogi, 0, eResult == RESULT_OK ? RESULT_REFUSED : eResult, "");
            return;
        }
        m_strDigest = strDigest;
        const std::string strList = CurrentDevList(*ptrNow, *ptAccount);
        RELAY_LOG(LOG_INFO, "%s: logged in", Who().c_str());
        Reply(Proto::kCodeLogi, 0, RESULT_OK, "", strList, Proto::ChallengeAnswer(uChallenge, ptrNow->uKey));
    };
    // The SDK sends its login again when the connection comes up: the same
    // account on the same connection needs no second check.
    if (m_bLoggedIn && DigestsEqual(strDigest, m_strDigest) && Account(*ptrConfig) != nullptr) {
        fnAnswer(RESULT_OK);
        return;
    }
    Verify(strUser, strPassword, fnAnswer);
}

std::string CSession::CurrentDevList(const TRelayConfig& tConfig, const TAccountConfig& tAccount)
{
    bool bCut = false;
    const std::string strList = BuildDevList(
        tConfig, tAccount,
        [this](const TDvrConfig& tDvr, bool* pbOnline) { return m_tServer.DvrOnline(tDvr, pbOnline); },
        std::min<size_t>(kMaxReplySize, m_uPeerMaxPayload) - Proto::kNetMsgHeadSize, &bCut, m_tStream.IsTls());
    if (bCut) {
        RELAY_LOG(LOG_ERROR, "%s: the device list is longer than a reply may be: cut after the last DVR that fits",
                  Who().c_str());
    }
    m_strListDigest = ListDigest(strList);
    return strList;
}

void CSession::OnDevList(const Proto::TNetMsgHead&)
{
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    const TAccountConfig* ptAccount = Account(*ptrConfig);
    if (ptAccount == nullptr || ptrConfig->eRole == ROLE_STREAM) {
        Reply(Proto::kCodeDlst, 0, ptAccount == nullptr ? RESULT_NOT_LOGGED_IN : RESULT_WRONG_ROLE, "");
        return;
    }
    Reply(Proto::kCodeDlst, 0, RESULT_OK, "", CurrentDevList(*ptrConfig, *ptAccount));
}

// ---------------------------------------------------------------------------
// Channels

const TChannelConfig* CSession::FindChannel(const TRelayConfig& tConfig, uint32_t uCode, const std::string& strDevId,
                                            const TDvrConfig** pptDvr) const
{
    const TAccountConfig* ptAccount = Account(tConfig);
    const TDvrConfig* ptDvr = tConfig.FindDvrByNumber(uCode >> 8);
    if (ptAccount == nullptr || ptDvr == nullptr || !tConfig.Grants(*ptAccount, ptDvr->strId)) {
        return nullptr;
    }
    if (!strDevId.empty() && strcasecmp(strDevId.c_str(), ptDvr->strId.c_str()) != 0) {
        return nullptr;
    }
    for (const TChannelConfig& tChannel : ptDvr->vecChannels) {
        if (tChannel.uNumber == (uCode & 0xFFu)) {
            *pptDvr = ptDvr;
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
    if (m_bLoggedIn && (m_tServer.Config()->eRole == ROLE_LOGIN || DigestsEqual(strDigest, m_strDigest))) {
        OpenVerified(tHead, uParam);
        return;
    }
    // A stream relay's connection: the message head carries the account.
    Verify(strUser, strPassword, [this, tHead, uParam, strDigest](EResult eResult) {
        if (eResult != RESULT_OK) {
            Reply(Proto::kCodeOpen, uParam, eResult, Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID)));
            return;
        }
        m_strDigest = strDigest;
        RELAY_LOG(LOG_INFO, "%s: stream connection logged in", Who().c_str());
        OpenVerified(tHead, uParam);
    });
}

void CSession::OpenVerified(const Proto::TNetMsgHead& tHead, uint32_t uParam)
{
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    const std::string strDevId = Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID));
    const bool bSub = tHead.bySubType != Proto::kStreamMain;
    const TDvrConfig* ptDvr = nullptr;
    const TChannelConfig* ptChannel = FindChannel(*ptrConfig, uParam, strDevId, &ptDvr);
    TStreamHubPtr ptrHub;
    if (ptChannel != nullptr && ptDvr->ServedHere()) {
        ptrHub = m_tServer.FindHub(ptDvr->strId, ptChannel->uNumber, bSub);
    }
    if (!ptrHub) {
        RELAY_LOG(LOG_INFO, "%s: open of channel %u (DVR \"%s\") refused: no such channel for this account",
                  Who().c_str(), uParam, Printable(strDevId).c_str());
        Reply(Proto::kCodeOpen, uParam, RESULT_NO_CHANNEL, strDevId);
        return;
    }
    auto it = m_mapWatch.find(uParam);
    if (it != m_mapWatch.end() && it->second.ptrHub == ptrHub) {
        // Opened again on the same connection (the SDK repeats its "OPEN"
        // when a connection comes up): the stream runs already.
        Reply(Proto::kCodeOpen, uParam, RESULT_OK, ptDvr->strId);
        return;
    }
    if (it != m_mapWatch.end()) {
        StopWatching(uParam, "switched stream");
    }
    Reply(Proto::kCodeOpen, uParam, RESULT_OK, ptDvr->strId);
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_tOut.OpenChannel(uParam);
    }
    m_mapWatch[uParam] = TWatch{ptrHub, ptDvr->strId, ptChannel->uNumber, bSub};
    m_tServer.Metrics().uChannelsWatched++;
    RELAY_LOG(LOG_INFO, "%s: opened %s%s", Who().c_str(), ptrHub->Key().Name().c_str(),
              bSub && !ptrHub->Key().bSub ? " (no sub stream: the main stream)" : "");
    ptrHub->Subscribe(shared_from_this());
}

void CSession::StopWatching(uint32_t uCode, const char* szWhy)
{
    auto it = m_mapWatch.find(uCode);
    if (it == m_mapWatch.end()) {
        return;
    }
    it->second.ptrHub->Unsubscribe(shared_from_this());
    RELAY_LOG(LOG_INFO, "%s: closed %s (%s)", Who().c_str(), it->second.ptrHub->Key().Name().c_str(), szWhy);
    m_mapWatch.erase(it);
    m_tServer.Metrics().uChannelsWatched--;
    size_t uPurged;
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        uPurged = m_tOut.CloseChannel(uCode);
    }
    m_tServer.Metrics().auFramesDropped[DROP_CLOSED] += uPurged;
}

void CSession::OnClose(uint32_t uParam)
{
    if (m_mapWatch.count(uParam) == 0) {
        RELAY_LOG(LOG_DEBUG, "%s: close of channel %u, which is not open", Who().c_str(), uParam);
        return;
    }
    StopWatching(uParam, "closed by the client");
}

void CSession::OnFrameRequest(uint32_t uParam)
{
    auto it = m_mapWatch.find(uParam);
    if (it == m_mapWatch.end()) {
        return;
    }
    RELAY_LOG(LOG_DEBUG, "%s: key frame asked for %s", Who().c_str(), it->second.ptrHub->Key().Name().c_str());
    it->second.ptrHub->ResendGop(shared_from_this());
}

void CSession::OnDeviceCommand(uint32_t uCode, const Proto::TNetMsgHead& tHead, uint32_t uParam,
                               const uint8_t* pbyBody, size_t uBodyLen)
{
    char szCode[5];
    CodeText(uCode, szCode);
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    const std::string strDevId = Proto::HeadText(tHead.szDevID, sizeof(tHead.szDevID));
    const TDvrConfig* ptDvr = nullptr;
    int32_t iResult = RESULT_OK;
    std::string strWhat;
    if (FindChannel(*ptrConfig, uParam, strDevId, &ptDvr) == nullptr) {
        iResult = RESULT_NO_CHANNEL;
    } else if (uCode == Proto::kCodeYtct) {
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
    Reply(uCode, uParam, iResult, ptDvr != nullptr ? ptDvr->strId : strDevId);
}

// ---------------------------------------------------------------------------
// Stream subscriber (source threads)

void CSession::OnStreamJoin(uint32_t uChannel, const TOutFramePtr& ptrHead, const std::vector<TOutFramePtr>& vecGop)
{
    if (ptrHead) {
        OnStreamHead(uChannel, ptrHead);
    }
    for (const TOutFramePtr& ptrFrame : vecGop) {
        OnStreamFrame(uChannel, ptrFrame);
    }
}

void CSession::OnStreamHead(uint32_t uChannel, const TOutFramePtr& ptrHead)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (m_bOutClosed) {
        return;
    }
    if (m_tOut.PushHead(uChannel, ptrHead) == COutQueue::PUSH_QUEUED) {
        KickWriter();
    }
}

void CSession::OnStreamFrame(uint32_t uChannel, const TOutFramePtr& ptrFrame)
{
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (m_bOutClosed) {
        return;
    }
    EDropReason eReason = DROP_SLOW_CLIENT;
    size_t uDropped = 0;
    if (m_tOut.PushMedia(uChannel, ptrFrame, &eReason, &uDropped) == COutQueue::PUSH_QUEUED) {
        KickWriter();
    }
    if (uDropped > 0) {
        m_tServer.Metrics().auFramesDropped[eReason] += uDropped;
        m_auDropped[eReason] += uDropped;
    }
}

// ---------------------------------------------------------------------------
// Writing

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

void CSession::SendFrame(uint8_t byType, uint32_t uClass, uint32_t uCode, uint32_t uParam, const uint8_t* pbyPayload,
                         size_t uLen)
{
    std::vector<uint8_t> vec(Wire::kHeaderSize + uLen);
    Wire::TFrameHeader tHead;
    tHead.byVersion = m_byVersion;
    tHead.byType = byType;
    tHead.uClass = uClass;
    tHead.uCode = uCode;
    tHead.uParam = uParam;
    tHead.uStream = 0;
    tHead.uLength = static_cast<uint32_t>(uLen);
    Wire::EncodeHeader(tHead, vec.data());
    if (uLen > 0) {
        memcpy(vec.data() + Wire::kHeaderSize, pbyPayload, uLen);
    }
    SendControl(vec.data(), vec.size());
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
    SendFrame(Wire::FRAME_MESSAGE, Proto::kClassMsg, uCode, uParam, vecMsg.data(), vecMsg.size());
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
    m_tLastWriteProgress = TClock::now();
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
    m_tServer.Metrics().uBytesSent += uBytes;
    m_tServer.Metrics().uFramesSent += uFrames;
    m_tHeartbeat.OnSent(NowMs());
    DoWrite();
}

// ---------------------------------------------------------------------------
// Life

void CSession::Tick()
{
    m_tTimer.expires_after(std::chrono::milliseconds(kSessionTickMs));
    auto ptrSelf = shared_from_this();
    m_tTimer.async_wait(asio::bind_executor(m_tStrand, [this, ptrSelf](const boost::system::error_code& tErr) {
        if (!tErr && m_eState != STATE_CLOSED) {
            OnTick();
        }
    }));
}

void CSession::OnTick()
{
    const TClock::time_point tNow = TClock::now();
    const uint64_t uNowMs = NowMs();
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    if (m_eState == STATE_CLOSING) {
        if (tNow >= m_tCloseDeadline) {
            Close("closed (queue not drained)", false);
            return;
        }
        Tick();
        return;
    }
    if (m_eState == STATE_HANDSHAKE && uNowMs >= Wire::kHandshakeTimeoutMs) {
        RELAY_LOG(LOG_INFO, "%s: dropped: no HELLO within %u ms", Who().c_str(), Wire::kHandshakeTimeoutMs);
        Close("no HELLO", true);
        return;
    }
    if (!m_bLoggedIn && !m_bReadPaused && uNowMs >= ptrConfig->tLimits.uLoginTimeoutMs) {
        RELAY_LOG(LOG_INFO, "%s: dropped: not logged in within %u ms", Who().c_str(),
                  ptrConfig->tLimits.uLoginTimeoutMs);
        CloseAfterFlush(Wire::BYE_TIMEOUT, "login time-out");
        return;
    }
    if (m_eState == STATE_OPEN && !m_bReadPaused && m_tHeartbeat.PeerDead(uNowMs)) {
        RELAY_LOG(LOG_INFO, "%s: dropped: nothing received for %u ms", Who().c_str(), m_tHeartbeat.PeerTimeoutMs());
        CloseAfterFlush(Wire::BYE_TIMEOUT, "heartbeat time-out");
        return;
    }
    if (m_bWriteActive && tNow - m_tLastWriteProgress > std::chrono::milliseconds(ptrConfig->tLimits.uWriteStallMs)) {
        RELAY_LOG(LOG_WARN, "%s: dropped: took no bytes for %u ms", Who().c_str(), ptrConfig->tLimits.uWriteStallMs);
        Close("not reading", true);
        return;
    }
    if (m_eState == STATE_OPEN && m_tHeartbeat.SendDue(uNowMs)) {
        bool bIdle;
        {
            std::lock_guard<std::mutex> tLock(m_mtxOut);
            bIdle = m_tOut.Empty();
        }
        if (bIdle) {
            uint8_t abyBeat[Wire::kHeaderSize];
            Wire::EncodeHeartbeatFrame(m_byVersion, abyBeat);
            SendControl(abyBeat, sizeof(abyBeat));
        }
        m_tHeartbeat.OnSent(uNowMs);  // a queued frame will go out as well
    }
    // One line per channel that dropped frames, at most every few seconds.
    for (auto& tWatch : m_mapWatch) {
        bool bDropping;
        uint64_t uDropped;
        {
            std::lock_guard<std::mutex> tLock(m_mtxOut);
            bDropping = m_tOut.IsDropping(tWatch.first);
            uDropped = m_auDropped[DROP_SLOW_CLIENT];
        }
        if (!bDropping) {
            continue;
        }
        auto itLogged = m_mapDropLogged.find(tWatch.first);
        if (itLogged == m_mapDropLogged.end() ||
            tNow - itLogged->second >= std::chrono::milliseconds(kDropLogIntervalMs)) {
            m_mapDropLogged[tWatch.first] = tNow;
            RELAY_LOG(LOG_WARN, "%s: too slow for %s: frames dropped up to the next key frame (%llu so far)",
                      Who().c_str(), tWatch.second.ptrHub->Key().Name().c_str(),
                      static_cast<unsigned long long>(uDropped));
        }
    }
    Tick();
}

void CSession::PostConfigChanged(const TRelayConfigPtr& ptrConfig)
{
    auto ptrSelf = shared_from_this();
    asio::post(m_tStrand, [this, ptrSelf, ptrConfig] {
        if (m_eState == STATE_OPEN) {
            ConfigChanged(ptrConfig);
        }
    });
}

void CSession::ConfigChanged(const TRelayConfigPtr& ptrConfig)
{
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_tOut.SetLimits(QueueLimits(*ptrConfig, m_uPeerMaxPayload));
    }
    if (!m_bLoggedIn) {
        return;
    }
    const TAccountConfig* ptAccount = Account(*ptrConfig);
    if (ptAccount == nullptr || ptAccount->strPasswordHash != m_strAccountHash ||
        (ptrConfig->eRole == ROLE_STREAM && m_mapWatch.empty())) {
        RELAY_LOG(LOG_INFO, "%s: ended: %s", Who().c_str(),
                  ptAccount == nullptr ? "the account is gone" : "the account changed");
        Reply(Proto::kCodeCdsc, 0, RESULT_OK, "");
        CloseAfterFlush(Wire::BYE_NORMAL, "session ended by the configuration");
        return;
    }
    // Channels it may no longer watch, or whose stream is now another hub.
    std::vector<uint32_t> vecGone;
    std::vector<uint32_t> vecMoved;
    for (auto& tEntry : m_mapWatch) {
        const TDvrConfig* ptDvr = nullptr;
        const TChannelConfig* ptChannel = FindChannel(*ptrConfig, tEntry.first, tEntry.second.strDvrId, &ptDvr);
        TStreamHubPtr ptrHub;
        if (ptChannel != nullptr && ptDvr->ServedHere()) {
            ptrHub = m_tServer.FindHub(ptDvr->strId, ptChannel->uNumber, tEntry.second.bSub);
        }
        if (!ptrHub) {
            vecGone.push_back(tEntry.first);
        } else if (ptrHub != tEntry.second.ptrHub) {
            vecMoved.push_back(tEntry.first);
        }
    }
    for (uint32_t uCode : vecGone) {
        StopWatching(uCode, "no longer configured for this account");
    }
    for (uint32_t uCode : vecMoved) {
        TWatch& tWatch = m_mapWatch[uCode];
        tWatch.ptrHub->Unsubscribe(shared_from_this());
        const TDvrConfig* ptDvr = nullptr;
        const TChannelConfig* ptChannel = FindChannel(*ptrConfig, uCode, tWatch.strDvrId, &ptDvr);
        tWatch.ptrHub = m_tServer.FindHub(ptDvr->strId, ptChannel->uNumber, tWatch.bSub);
        {
            std::lock_guard<std::mutex> tLock(m_mtxOut);
            m_tOut.CloseChannel(uCode);
            m_tOut.OpenChannel(uCode);
        }
        RELAY_LOG(LOG_INFO, "%s: %s has a new source", Who().c_str(), tWatch.ptrHub->Key().Name().c_str());
        tWatch.ptrHub->Subscribe(shared_from_this());
    }
    if (ptrConfig->eRole == ROLE_STREAM) {
        return;  // no device list on a stream connection
    }
    const std::string strOld = m_strListDigest;
    CurrentDevList(*ptrConfig, *ptAccount);
    if (!DigestsEqual(strOld, m_strListDigest)) {
        RELAY_LOG(LOG_INFO, "%s: its device list changed", Who().c_str());
        Reply(Proto::kCodeDrcf, 0, RESULT_OK, "");
    }
}

void CSession::PostDvrState(const std::string& strDvrId, uint32_t uNumber, bool bOnline)
{
    auto ptrSelf = shared_from_this();
    asio::post(m_tStrand, [this, ptrSelf, strDvrId, uNumber, bOnline] {
        if (m_eState == STATE_OPEN) {
            DvrState(strDvrId, uNumber, bOnline);
        }
    });
}

void CSession::DvrState(const std::string& strDvrId, uint32_t uNumber, bool bOnline)
{
    const TRelayConfigPtr ptrConfig = m_tServer.Config();
    const TAccountConfig* ptAccount = Account(*ptrConfig);
    if (ptAccount == nullptr || ptrConfig->eRole == ROLE_STREAM || !ptrConfig->Grants(*ptAccount, strDvrId)) {
        return;
    }
    // The list says which DVRs are online: the client that asks again
    // ("DLST") sees the new state.
    Reply(bOnline ? Proto::kCodeDvlg : Proto::kCodeDvds, uNumber, RESULT_OK, strDvrId);
}

void CSession::CloseAfterFlush(uint32_t uByeReason, const char* szWhy)
{
    if (m_eState >= STATE_CLOSING) {
        return;
    }
    if (m_eState == STATE_OPEN) {
        uint8_t abyBye[Wire::kHeaderSize];
        Wire::EncodeByeFrame(m_byVersion, uByeReason, 0, abyBye);
        SendControl(abyBye, sizeof(abyBye));
    }
    if (m_eState == STATE_CLOSED) {
        return;  // SendControl closed it
    }
    RELAY_LOG(LOG_DEBUG, "%s: closing: %s", Who().c_str(), szWhy);
    m_bFaultClose = uByeReason == Wire::BYE_TIMEOUT;
    m_eState = STATE_CLOSING;
    m_tCloseDeadline = TClock::now() + std::chrono::milliseconds(kCloseFlushMs);
    for (auto it = m_mapWatch.begin(); it != m_mapWatch.end();) {
        const uint32_t uCode = it->first;
        ++it;
        StopWatching(uCode, szWhy);
    }
    std::lock_guard<std::mutex> tLock(m_mtxOut);
    if (m_tOut.Empty() && !m_bWriteActive) {
        auto ptrSelf = shared_from_this();
        asio::post(m_tStrand, [this, ptrSelf] { Close("closed", false); });
    }
}

void CSession::Close(const char* szWhy, bool bFault)
{
    if (m_eState == STATE_CLOSED) {
        return;
    }
    const bool bWasLoggedIn = m_bLoggedIn;
    m_eState = STATE_CLOSED;
    for (auto& tEntry : m_mapWatch) {
        tEntry.second.ptrHub->Unsubscribe(shared_from_this());
        m_tServer.Metrics().uChannelsWatched--;
    }
    m_mapWatch.clear();
    {
        std::lock_guard<std::mutex> tLock(m_mtxOut);
        m_bOutClosed = true;
    }
    boost::system::error_code tIgnored;
    m_tTimer.cancel();
    m_tStream.Socket().shutdown(asio::ip::tcp::socket::shutdown_both, tIgnored);
    m_tStream.Socket().close(tIgnored);
    if (bWasLoggedIn) {
        m_tServer.Metrics().uSessionsLoggedIn--;
    }
    if (bFault || m_bFaultClose) {
        m_tServer.Metrics().uSessionsDropped++;
    }
    RELAY_LOG(bWasLoggedIn ? LOG_INFO : LOG_DEBUG, "%s: disconnected (%s)", Who().c_str(), szWhy);
    m_tServer.RemoveSession(this);
}

}  // namespace Relay
}  // namespace Kavra
