// SPDX-License-Identifier: Apache-2.0
#include "RelayTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "relay/Accounts.h"

namespace RelayTest {

namespace Media = Kavra::Proto::Media;
namespace Proto = Kavra::Proto;

// ---------------------------------------------------------------------------
// Raw client

std::string TMsg::Body() const
{
    // A payload no longer than the message head has no body and gives an empty string. Otherwise
    // the body ends at its first NUL or at the payload's end, so text sent without a terminator is
    // not overrun.
    if (vecPayload.size() <= Proto::kNetMsgHeadSize) {
        return std::string();
    }
    const char* sz = reinterpret_cast<const char*>(vecPayload.data() + Proto::kNetMsgHeadSize);
    return std::string(sz, strnlen(sz, vecPayload.size() - Proto::kNetMsgHeadSize));
}

std::string TMsg::Code() const
{
    // The first character sits in the lowest byte: 0x49474F4C unpacks as 0x4C, 0x4F, 0x47, 0x49,
    // which reads "LOGI".
    std::string str(4, ' ');
    for (int i = 0; i < 4; ++i) {
        str[static_cast<size_t>(i)] = static_cast<char>((tFrame.uCode >> (8 * i)) & 0xFF);
    }
    return str;
}

CRawClient::CRawClient() = default;
CRawClient::~CRawClient() { Close(); }

bool CRawClient::Connect(uint16_t wPort) { return ConnectFrom(wPort, ""); }

// Drops any earlier connection, then connects to the loopback port. An empty strFrom leaves the
// source address to the kernel; a given one lets a test appear as a different local client. On
// failure the socket is closed again, so the object can be reused.
bool CRawClient::ConnectFrom(uint16_t wPort, const std::string& strFrom)
{
    Close();
    m_iFd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_iFd < 0) {
        return false;
    }
    if (!strFrom.empty()) {
        sockaddr_in tFrom;
        memset(&tFrom, 0, sizeof(tFrom));
        tFrom.sin_family = AF_INET;
        if (inet_pton(AF_INET, strFrom.c_str(), &tFrom.sin_addr) != 1 ||
            (ntohl(tFrom.sin_addr.s_addr) >> 24) != 127 ||
            bind(m_iFd, reinterpret_cast<sockaddr*>(&tFrom), sizeof(tFrom)) != 0) {
            Close();
            return false;
        }
    }
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wPort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        Close();
        return false;
    }
    // Turns off Nagle's algorithm, so small frames go out at once instead of waiting for earlier
    // data to be acknowledged.
    const int iOne = 1;
    setsockopt(m_iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    m_tLastSent = std::chrono::steady_clock::now();
    return true;
}

// Affects the current socket only, so call it after connecting; a reconnect opens a new socket
// with the default size.
void CRawClient::SetReceiveBuffer(int iBytes) { setsockopt(m_iFd, SOL_SOCKET, SO_RCVBUF, &iBytes, sizeof(iBytes)); }

void CRawClient::Close()
{
    if (m_iFd >= 0) {
        close(m_iFd);
        m_iFd = -1;
    }
    // Unread bytes and the handshake state belong to the old connection. Kept, they would be
    // parsed as the start of the next connection's stream.
    m_vecIn.clear();
    m_bHandshake = false;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return rather than a SIGPIPE that would end the test process. After a false return, some
// of the bytes may already have gone out.
bool CRawClient::SendRaw(const void* pData, size_t uLen)
{
    const uint8_t* pby = static_cast<const uint8_t*>(pData);
    while (uLen > 0) {
        const ssize_t iSent = send(m_iFd, pby, uLen, MSG_NOSIGNAL);
        if (iSent <= 0) {
            return false;
        }
        pby += iSent;
        uLen -= static_cast<size_t>(iSent);
    }
    // BeatIfDue measures idle time from here, so any complete send postpones the next heartbeat.
    m_tLastSent = std::chrono::steady_clock::now();
    return true;
}

// Offers exactly version 1 and waits for the peer's hello. The handshake flag is set only after
// that reply, so the reply itself is decoded under the rules for an unfinished handshake, and no
// heartbeat goes out before it.
bool CRawClient::Hello(uint32_t uMaxPayload)
{
    Wire::THello tHello;
    tHello.wMinVersion = 1;
    tHello.wMaxVersion = 1;
    tHello.uMaxPayload = uMaxPayload;
    tHello.uHeartbeatMs = 1000;
    tHello.uFlags = 0;
    uint8_t aby[Wire::kHelloFrameSize];
    Wire::EncodeHelloFrame(tHello, aby);
    if (!SendRaw(aby, sizeof(aby))) {
        return false;
    }
    TMsg tMsg;
    if (!Read(&tMsg, kWaitMs) || tMsg.tFrame.byType != Wire::FRAME_HELLO) {
        return false;
    }
    m_bHandshake = true;
    return true;
}

// Wraps twice: head and body become one message, which then becomes the payload of a wire frame
// carrying the code and uParam. It returns once the bytes are sent and doesn't wait for an answer.
bool CRawClient::SendCommand(const char* szCode, uint32_t uParam, const std::string& strUser,
                             const std::string& strPassword, uint32_t uChallenge, const std::string& strDevId,
                             uint8_t bySubType, const std::vector<uint8_t>& vecBody)
{
    Proto::TNetMsgHead tHead;
    Proto::ClearNetMsgHead(&tHead);
    Proto::SetHeadText(tHead.szUser, sizeof(tHead.szUser), Proto::kUserMax, strUser);
    Proto::SetHeadText(tHead.szPassword, sizeof(tHead.szPassword), Proto::kPasswordMax, strPassword);
    Proto::SetHeadText(tHead.szDevID, sizeof(tHead.szDevID), Proto::kDevIdMax, strDevId);
    tHead.uChallenge = uChallenge;
    tHead.bySubType = bySubType;
    const std::vector<uint8_t> vecMsg =
        Proto::BuildNetMessage(tHead, vecBody.empty() ? nullptr : vecBody.data(), vecBody.size());
    const std::vector<uint8_t> vecOut =
        Wire::BuildMessageFrame(1, Proto::kClassMsg, Proto::FourCC(szCode), uParam, 0, vecMsg.data(),
                                static_cast<uint32_t>(vecMsg.size()));
    return SendRaw(vecOut.data(), vecOut.size());
}

// The 500 ms limit is half the 1000 ms interval announced in Hello. Fill calls this while it
// waits, so a test that stops reading also stops sending heartbeats.
void CRawClient::BeatIfDue()
{
    if (m_bHandshake && std::chrono::steady_clock::now() - m_tLastSent > std::chrono::milliseconds(500)) {
        uint8_t aby[Wire::kHeaderSize];
        Wire::EncodeHeartbeatFrame(1, aby);
        SendRaw(aby, sizeof(aby));
    }
}

// Waits until m_vecIn holds at least uWant bytes in total, not uWant new ones. It may read past
// that; the surplus stays buffered for later frames.
bool CRawClient::Fill(size_t uWant, int iTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (m_vecIn.size() < uWant) {
        BeatIfDue();
        const auto tLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        if (tLeft.count() <= 0) {
            return false;
        }
        pollfd tPoll{m_iFd, POLLIN, 0};
        // Waits in slices of at most 200 ms so that BeatIfDue runs during long waits. A heartbeat
        // thus leaves roughly 700 ms after the last send at the latest, within the announced 1000
        // ms.
        const int iReady = poll(&tPoll, 1, static_cast<int>(std::min<int64_t>(tLeft.count(), 200)));
        if (iReady <= 0) {
            continue;
        }
        uint8_t aby[65536];
        const ssize_t iGot = recv(m_iFd, aby, sizeof(aby), 0);
        if (iGot <= 0) {
            return false;
        }
        m_vecIn.insert(m_vecIn.end(), aby, aby + iGot);
    }
    return true;
}

// Returns the next frame that isn't a heartbeat, using buffered bytes before touching the socket.
// False covers timeout, a closed connection and undecodable input alike.
bool CRawClient::Read(TMsg* ptMsg, int iTimeoutMs)
{
    if (m_iFd < 0) {
        return false;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
        const int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0 || !Fill(Wire::kHeaderSize, iLeft)) {
            return false;
        }
        Wire::TDecodeLimits tLimits;
        tLimits.byVersion = 1;
        tLimits.bHandshakeDone = m_bHandshake;
        tLimits.uMaxPayload = 64u * 1024u * 1024u;
        Wire::TFrame tFrame;
        size_t uNeeded = 0;
        Wire::EDecodeResult eResult = Wire::CutFrame(m_vecIn.data(), m_vecIn.size(), tLimits, &tFrame, &uNeeded);
        // The header alone may not be enough. uNeeded is then the total to have buffered, which is
        // how Fill counts, and the cut is tried once more from the start of the buffer.
        if (eResult == Wire::DECODE_NEED_MORE) {
            if (!Fill(uNeeded, iLeft)) {
                return false;
            }
            eResult = Wire::CutFrame(m_vecIn.data(), m_vecIn.size(), tLimits, &tFrame, &uNeeded);
        }
        if (eResult != Wire::DECODE_OK) {
            return false;
        }
        // The frame was cut from m_vecIn, so its head and payload are copied out before the erase
        // shifts that buffer. Bytes after uFrameSize remain as the start of the next frame.
        ptMsg->tFrame = tFrame.tHead;
        ptMsg->vecPayload.assign(tFrame.pbyPayload, tFrame.pbyPayload + tFrame.tHead.uLength);
        m_vecIn.erase(m_vecIn.begin(), m_vecIn.begin() + static_cast<ptrdiff_t>(tFrame.uFrameSize));
        // Heartbeats are consumed but not reported, and they don't extend the deadline, which was
        // fixed on entry.
        if (tFrame.tHead.byType == Wire::FRAME_HEARTBEAT) {
            continue;
        }
        // For other classes the decode is skipped and tHead keeps whatever a reused TMsg held
        // before, so check bHasHead before reading it.
        ptMsg->bHasHead = tFrame.tHead.uClass == Proto::kClassMsg &&
                          Proto::DecodeNetMsgHead(ptMsg->vecPayload.data(), ptMsg->vecPayload.size(), &ptMsg->tHead);
        return true;
    }
}

// Throws away every frame before the match, data frames included, so wait for replies in the order
// they are expected. After a false return, ptMsg may hold the last unrelated frame.
bool CRawClient::ReadMessage(const char* szCode, TMsg* ptMsg, int iTimeoutMs)
{
    const uint32_t uCode = Proto::FourCC(szCode[0], szCode[1], szCode[2], szCode[3]);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
        const int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0 || !Read(ptMsg, iLeft)) {
            return false;
        }
        if (ptMsg->tFrame.byType == Wire::FRAME_MESSAGE && ptMsg->tFrame.uClass == Proto::kClassMsg &&
            ptMsg->tFrame.uCode == uCode) {
            return true;
        }
    }
}

// The counterpart of ReadMessage for data frames: command replies that arrive in between are lost.
bool CRawClient::ReadData(TMsg* ptMsg, int iTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    for (;;) {
        const int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0 || !Read(ptMsg, iLeft)) {
            return false;
        }
        if (ptMsg->tFrame.byType == Wire::FRAME_MESSAGE && ptMsg->tFrame.uClass == Proto::kClassData) {
            return true;
        }
    }
}

// Reads and discards pending input, because the end of the stream shows only after queued bytes
// are consumed. A receive error such as a reset also counts as closed. No heartbeats are sent
// here, so the peer sees a silent client.
bool CRawClient::WaitClosed(int iTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        pollfd tPoll{m_iFd, POLLIN, 0};
        if (poll(&tPoll, 1, 100) <= 0) {
            continue;
        }
        uint8_t aby[65536];
        const ssize_t iGot = recv(m_iFd, aby, sizeof(aby), 0);
        if (iGot <= 0) {
            return true;
        }
    }
    return false;
}

// True means that a LOGI reply arrived, not that the login was accepted; the caller has to look at
// ptReply.
bool CRawClient::Login(const std::string& strUser, const std::string& strPassword, TMsg* ptReply, uint32_t uChallenge)
{
    return SendCommand("LOGI", 0, strUser, strPassword, uChallenge) && ReadMessage("LOGI", ptReply);
}

// ---------------------------------------------------------------------------
// Configuration

std::string TestHash(const std::string& strPassword)
{
    // Each password is hashed once per process and later calls get the same text. The lock is held
    // while hashing, so two threads can't both compute one entry.
    static std::mutex s_mtx;
    static std::map<std::string, std::string> s_mapHashes;
    std::lock_guard<std::mutex> tLock(s_mtx);
    std::string& strHash = s_mapHashes[strPassword];
    if (strHash.empty()) {
        strHash = HashPassword(strPassword, kHashMinimal);
    }
    return strHash;
}

// The arguments are pasted in unescaped, so a label must not contain a double quote or a
// backslash.
std::string FakeSourceToml(const std::string& strTable, const std::string& strLabel, uint32_t uWidth,
                           uint32_t uHeight)
{
    return "[" + strTable + "]\nkind = \"test\"\nlabel = \"" + strLabel + "\"\nwidth = " + std::to_string(uWidth) +
           "\nheight = " + std::to_string(uHeight) + "\n";
}

// ---------------------------------------------------------------------------
// Server

CTestRelay::CTestRelay() = default;
CTestRelay::~CTestRelay() { Stop(); }

bool CTestRelay::Start(const std::string& strToml, bool bStatus)
{
    return StartWith(strToml, bStatus, [](const TSourceConfig& tConfig, ISourceSink& tSink) {
        return CFakeRegistry::Get().Make(tConfig, tSink);
    });
}

bool CTestRelay::StartReal(const std::string& strToml, bool bStatus)
{
    return StartWith(strToml, bStatus, &CreateSource);
}

// Shared by Start and StartReal, which differ only in the factory that makes the sources. A text
// that doesn't parse returns before a server is created.
bool CTestRelay::StartWith(const std::string& strToml, bool bStatus, TSourceFactory fnFactory)
{
    TRelayConfigPtr ptrConfig = ParseConfigText(strToml, "test.toml", ".", m_strError);
    if (!ptrConfig) {
        return false;
    }
    TServerOptions tOptions;
    tOptions.fnSourceFactory = std::move(fnFactory);
    // Port 0 makes the kernel choose a free port, so tests running side by side don't collide.
    tOptions.strListenOverride = "127.0.0.1:0";
    tOptions.strStatusOverride = bStatus ? "127.0.0.1:0" : "off";
    // m_wTlsPort is read at this moment, so a test that needs a certain port must set it before
    // starting.
    if (ptrConfig->tTls.bEnabled) {
        tOptions.strTlsListenOverride = "127.0.0.1:" + std::to_string(m_wTlsPort);
    }
    m_ptrServer.reset(new CServer(tOptions));
    return m_ptrServer->Start(ptrConfig, m_strError);
}

// Needs a server from an earlier start. If the new text doesn't parse, the running server isn't
// touched.
bool CTestRelay::Reload(const std::string& strToml)
{
    TRelayConfigPtr ptrConfig = ParseConfigText(strToml, "test.toml", ".", m_strError);
    return ptrConfig && m_ptrServer->Reload(ptrConfig, m_strError);
}

void CTestRelay::Stop()
{
    if (m_ptrServer) {
        m_ptrServer->Stop();
        m_ptrServer.reset();
    }
}

// Uses the raw client merely as a socket, without Hello. "Connection: close" lets the end of the
// stream mark the end of the response. Any failure gives an empty string, the same as an empty
// body.
std::string HttpGet(uint16_t wPort, const std::string& strPath)
{
    CRawClient tClient;
    if (!tClient.Connect(wPort)) {
        return std::string();
    }
    const std::string strRequest = "GET " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!tClient.SendRaw(strRequest.data(), strRequest.size())) {
        return std::string();
    }
    std::string strResponse;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        pollfd tPoll{tClient.Fd(), POLLIN, 0};
        if (poll(&tPoll, 1, 100) <= 0) {
            continue;
        }
        char sz[65536];
        const ssize_t iGot = recv(tClient.Fd(), sz, sizeof(sz), 0);
        if (iGot <= 0) {
            break;
        }
        strResponse.append(sz, static_cast<size_t>(iGot));
    }
    const size_t uBody = strResponse.find("\r\n\r\n");
    if (strResponse.compare(0, 12, "HTTP/1.1 200") != 0 || uBody == std::string::npos) {
        return std::string();
    }
    return strResponse.substr(uBody + 4);
}

// A match counts only at the start of a line and with a space after it. For "up" in "setup 3\nup
// 1\n", the hit at 3 follows a 't' and is skipped; the one at 8 follows a newline and yields 1. A
// missing series gives -1.
double Metric(const std::string& strText, const std::string& strSeries)
{
    size_t uPos = 0;
    while ((uPos = strText.find(strSeries + " ", uPos)) != std::string::npos) {
        if (uPos == 0 || strText[uPos - 1] == '\n') {
            return atof(strText.c_str() + uPos + strSeries.size() + 1);
        }
        uPos += strSeries.size();
    }
    return -1;
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout, and
// a success during the last sleep still counts.
bool WaitFor(const std::function<bool()>& fnPred, int iTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnPred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace RelayTest

namespace RelayTest {

// Sends strRequest as is and returns the raw response, headers included. With uEnough at 0 it
// reads until the stream ends; otherwise it stops once that many bytes are in, which suits
// connections the server keeps open.
std::string HttpsExchange(uint16_t wPort, const std::string& strCaFile, const std::string& strRequest, size_t uEnough)
{
    namespace asio = boost::asio;
    asio::io_context tIo;
    asio::ssl::context tContext(asio::ssl::context::tls_client);
    tContext.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code tErr;
    tContext.load_verify_file(strCaFile, tErr);
    if (tErr) {
        return std::string();
    }
    // Set before the stream is built, since a stream takes its settings from the context at
    // creation. Together with the name check below, the certificate must both chain to strCaFile
    // and be issued for 127.0.0.1.
    tContext.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> tStream(tIo, tContext);
    tStream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    tStream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), wPort), tErr);
    if (tErr) {
        return std::string();
    }
    // Bounded: a server that never answers ends the read after a while.
    struct timeval tTimeout = {kWaitMs / 1000, 0};
    setsockopt(tStream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof(tTimeout));
    tStream.handshake(asio::ssl::stream_base::client, tErr);
    if (tErr) {
        return std::string();
    }
    asio::write(tStream, asio::buffer(strRequest), tErr);
    if (tErr) {
        return std::string();
    }
    std::string strResponse;
    char sz[16384];
    for (;;) {
        const size_t uGot = tStream.read_some(asio::buffer(sz), tErr);
        // Appended before tErr is examined, so bytes delivered along with an error are kept. The
        // end of the stream also arrives as an error and is the normal exit; 16 MiB caps an
        // endless response.
        strResponse.append(sz, uGot);
        if (tErr || strResponse.size() > (16u << 20) || (uEnough > 0 && strResponse.size() >= uEnough)) {
            break;
        }
    }
    return strResponse;
}

}  // namespace RelayTest
