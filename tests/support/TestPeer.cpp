// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TestPeer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#if KAVRA_TEST_PEER_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/TlsRecords.h"
#endif

#include <algorithm>
#include <chrono>
#include <map>

#include "proto/ByteOrder.h"

namespace TervoTest {

using namespace Kavra::Proto::Wire;

namespace {

// Plays the server end of a connection on the loopback address, so that a test can drive a client
// byte by byte. A listener accepts a socket and wraps it in a peer, which may first take up TLS,
// then exchanges hellos and after that reads and writes frames. Incoming bytes gather in one
// buffer from which whole frames are cut; outgoing bytes all pass through SendRaw, which the
// heartbeat thread shares with the test. The recording sink at the end collects posted events
// under a lock and lets a test wait for them. Time limits here are deadlines on the steady clock,
// which changes to the wall clock do not move.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns the bound socket, or -1 with *pwBound untouched. With bListen false the port is held but
// refuses connections.
int BindLoopback(uint16_t wPort, bool bListen, uint16_t* pwBound)
{
    int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        return -1;
    }
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    int iOne = 1;
    ::setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(wPort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0 ||
        (bListen && ::listen(iFd, 64) != 0)) {
        ::close(iFd);
        return -1;
    }
    // For port 0 the kernel picks a free port, so the real number has to be read back from the
    // socket.
    socklen_t uLen = sizeof(tAddr);
    ::getsockname(iFd, reinterpret_cast<sockaddr*>(&tAddr), &uLen);
    *pwBound = ntohs(tAddr.sin_port);
    return iFd;
}

}  // namespace

// ---- TTestListener

TTestListener::TTestListener(uint16_t wPort) : m_iFd(-1), m_wPort(0)
{
    // A port just released by a closed listener may need a moment.
    for (int i = 0; i < 200 && m_iFd < 0; ++i) {
        // Up to 200 tries with 50 ms between them, about 10 seconds in all. If every try fails,
        // m_iFd stays -1 and Accept returns null at once.
        m_iFd = BindLoopback(wPort, true, &m_wPort);
        if (m_iFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

TTestListener::~TTestListener() { Close(); }

void TTestListener::Close()
{
    if (m_iFd >= 0) {
        ::close(m_iFd);
        // Marks the listener closed, so the destructor does not close a descriptor number that may
        // by then belong to another socket.
        m_iFd = -1;
    }
}

// Null when the listener is closed, when no client comes in time, or when the accept fails. The
// caller owns the peer.
std::unique_ptr<TTestPeer> TTestListener::Accept(int iTimeoutMs)
{
    if (m_iFd < 0) {
        return nullptr;
    }
    pollfd tPoll = {m_iFd, POLLIN, 0};
    if (::poll(&tPoll, 1, iTimeoutMs) <= 0) {
        return nullptr;
    }
    int iFd = ::accept4(m_iFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (iFd < 0) {
        return nullptr;
    }
    // Sends small frames at once instead of letting Nagle's algorithm hold them back to merge
    // them.
    int iOne = 1;
    ::setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
    return std::unique_ptr<TTestPeer>(new TTestPeer(iFd));
}

// Binds port 0, notes the number and lets go of it. Nothing reserves the port afterwards, so
// another process could take it. Returns 0 when the bind fails.
uint16_t UnusedPort()
{
    uint16_t wPort = 0;
    int iFd = BindLoopback(0, false, &wPort);
    if (iFd >= 0) {
        ::close(iFd);
    }
    return wPort;
}

// ---- TTestPeer

TTestPeer::TTestPeer(int iFd) : m_iFd(iFd), m_ptSsl(nullptr), m_auTlsRecords{0, 0}, m_byVersion(1), m_bBeating(false)
{
}

TTestPeer::~TTestPeer()
{
    StopHeartbeats();
    Close();
}

void TTestPeer::Close()
{
    // The heartbeat thread must be joined before the write lock is taken: it sends through
    // SendRaw, which needs that lock, so joining it with the lock held could wait forever.
    StopHeartbeats();
    std::lock_guard<std::mutex> tGuard(m_tWriteLock);
#if KAVRA_TEST_PEER_TLS
    {
        // Write lock first, then TLS lock, the same order as in SendRaw; the reverse order could
        // deadlock.
        std::lock_guard<std::mutex> tSsl(m_tSslLock);
        if (m_ptSsl != nullptr) {
            // Frees the session without SSL_shutdown, so the client gets no close notice, only the
            // end of the TCP stream. The socket is not owned by the session and is closed
            // separately below.
            SSL_free(m_ptSsl);
            m_ptSsl = nullptr;
        }
    }
#endif
    if (m_iFd >= 0) {
        ::close(m_iFd);
        m_iFd = -1;
    }
}

#if KAVRA_TEST_PEER_TLS
namespace {

// One server context per certificate and key (and TLS 1.2 or not) for the
// whole process, so that a client's ticket from one peer resumes on the next
// (as with one relay).
SSL_CTX* ServerContext(const std::string& strCert, const std::string& strKey, bool bTls12, std::string* pstrError)
{
    struct TFree {
        void operator()(SSL_CTX* ptCtx) const { SSL_CTX_free(ptCtx); }
    };
    static std::mutex s_tLock;
    static std::map<std::string, std::unique_ptr<SSL_CTX, TFree>> s_mapContexts;
    std::lock_guard<std::mutex> tGuard(s_tLock);
    // The parts are joined by line breaks, for example "a.pem\nb.pem\n1.2" for TLS 1.2 and
    // "a.pem\nb.pem" otherwise, so the two kinds get separate contexts.
    const std::string strKeyName = strCert + "\n" + strKey + (bTls12 ? "\n1.2" : "");
    auto it = s_mapContexts.find(strKeyName);
    if (it != s_mapContexts.end()) {
        return it->second.get();
    }
    SSL_CTX* ptCtx = SSL_CTX_new(TLS_server_method());
    if (ptCtx == nullptr || SSL_CTX_use_certificate_chain_file(ptCtx, strCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ptCtx, strKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (pstrError != nullptr) {
            *pstrError = "cannot load " + strCert + " / " + strKey;
        }
        // A failed context is not stored, so the next call tries the files again. SSL_CTX_free
        // accepts null.
        SSL_CTX_free(ptCtx);
        return nullptr;
    }
    if (bTls12) {
        SSL_CTX_set_max_proto_version(ptCtx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ptCtx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
    }
    // The map owns the context from here on; callers get a plain pointer that they must not free.
    s_mapContexts[strKeyName].reset(ptCtx);
    return ptCtx;
}

}  // namespace

// Runs the server side of the handshake within iTimeoutMs. m_ptSsl is set only on success, so
// after a failure the peer still counts as plain. The socket stays non-blocking once the handshake
// has begun.
bool TTestPeer::AcceptTls(const std::string& strCertFile, const std::string& strKeyFile, bool bTls12,
                          std::string* pstrError, int iTimeoutMs)
{
    SSL_CTX* ptCtx = ServerContext(strCertFile, strKeyFile, bTls12, pstrError);
    if (ptCtx == nullptr || m_iFd < 0) {
        return false;
    }
    SSL* ptSsl = SSL_new(ptCtx);
    if (ptSsl == nullptr) {
        return false;
    }
    testsupport::CountTlsRecords(ptSsl, m_auTlsRecords);
    ::fcntl(m_iFd, F_SETFL, ::fcntl(m_iFd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ptSsl, m_iFd);
    const int64_t iEnd = NowMs() + iTimeoutMs;
    for (;;) {
        const int iResult = SSL_accept(ptSsl);
        if (iResult == 1) {
            break;
        }
        const int iErr = SSL_get_error(ptSsl, iResult);
        const int64_t iLeft = iEnd - NowMs();
        if ((iErr != SSL_ERROR_WANT_READ && iErr != SSL_ERROR_WANT_WRITE) || iLeft <= 0) {
            if (pstrError != nullptr) {
                char szBuf[256];
                ERR_error_string_n(ERR_get_error(), szBuf, sizeof(szBuf));
                *pstrError = iLeft <= 0 ? std::string("time-out") : std::string(szBuf);
            }
            // OpenSSL's error queue belongs to the thread; entries left in it would confuse
            // SSL_get_error after a later call.
            ERR_clear_error();
            SSL_free(ptSsl);
            return false;
        }
        // Waits for the direction that OpenSSL asked for, at most for the time left. The result of
        // poll is not needed, because the next SSL_accept finds out for itself.
        pollfd tPoll = {m_iFd, static_cast<short>(iErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&tPoll, 1, static_cast<int>(iLeft));
    }
    std::lock_guard<std::mutex> tGuard(m_tSslLock);
    m_ptSsl = ptSsl;
    return true;
}

// True only after a completed handshake that reused an earlier session, which the shared contexts
// make possible across peers.
bool TTestPeer::TlsResumed() const { return m_ptSsl != nullptr && SSL_session_reused(m_ptSsl) == 1; }
#else
// Built without OpenSSL (the Windows tests): no TLS peer.
bool TTestPeer::AcceptTls(const std::string&, const std::string&, bool, std::string* pstrError, int)
{
    if (pstrError != nullptr) {
        *pstrError = "built without TLS";
    }
    return false;
}

bool TTestPeer::TlsResumed() const { return false; }
#endif

bool TTestPeer::StartTls(const std::string& strCertFile, const std::string& strKeyFile, std::string* pstrError,
                         int iTimeoutMs)
{
    return AcceptTls(strCertFile, strKeyFile, false, pstrError, iTimeoutMs);
}

bool TTestPeer::StartTls12(const std::string& strCertFile, const std::string& strKeyFile, std::string* pstrError)
{
    return AcceptTls(strCertFile, strKeyFile, true, pstrError, kWaitMs);
}

// One read attempt, plain or TLS. Returns the number of bytes, 0 when the other side closed in
// order, -1 on an error and -2 when the caller should try again.
ssize_t TTestPeer::ReadSome(uint8_t* pbyBuf, size_t uMax)
{
    if (m_ptSsl == nullptr) {
        const ssize_t iGot = ::recv(m_iFd, pbyBuf, uMax, 0);
        if (iGot < 0) {
            return errno == EINTR || errno == EAGAIN ? -2 : -1;
        }
        return iGot;
    }
#if KAVRA_TEST_PEER_TLS
    // The heartbeat thread may be writing on the same session, and OpenSSL does not allow two
    // threads in one session at a time. The socket is non-blocking here, so the lock is held only
    // briefly.
    std::lock_guard<std::mutex> tGuard(m_tSslLock);
    const int iGot = SSL_read(m_ptSsl, pbyBuf, static_cast<int>(uMax));
    if (iGot > 0) {
        return iGot;
    }
    // SSL_get_error looks at the error queue, so it has to come before the queue is cleared.
    const int iErr = SSL_get_error(m_ptSsl, iGot);
    ERR_clear_error();
    if (iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE) {
        return -2;
    }
    return iErr == SSL_ERROR_ZERO_RETURN ? 0 : -1;
#else
    return -1;
#endif
}

// A small buffer makes the client's sends back up sooner when the test does not read. The kernel
// may adjust the value.
void TTestPeer::SetReceiveBuffer(int iBytes) { ::setsockopt(m_iFd, SOL_SOCKET, SO_RCVBUF, &iBytes, sizeof(iBytes)); }

// uWant is the total to have in m_vIn, not the number of new bytes. A read may bring in more than
// that; the surplus stays for the next frame. On failure the bytes already received are kept.
bool TTestPeer::FillAtLeast(size_t uWant, int iTimeoutMs)
{
    const int64_t iEnd = NowMs() + iTimeoutMs;
    while (m_vIn.size() < uWant) {
        const int64_t iLeft = iEnd - NowMs();
        if (iLeft <= 0 || m_iFd < 0) {
            return false;
        }
#if KAVRA_TEST_PEER_TLS
        // Decrypted bytes may already wait inside OpenSSL while the socket has nothing new.
        // Polling then could sleep until the time-out, so poll is skipped.
        const bool bBuffered = m_ptSsl != nullptr && SSL_pending(m_ptSsl) > 0;
#else
        const bool bBuffered = false;
#endif
        if (!bBuffered) {
            pollfd tPoll = {m_iFd, POLLIN, 0};
            if (::poll(&tPoll, 1, static_cast<int>(iLeft)) <= 0) {
                // Goes back to the deadline check, which tells a real time-out from an interrupted
                // poll.
                continue;
            }
        }
        uint8_t abyBuf[65536];
        const ssize_t iGot = ReadSome(abyBuf, sizeof(abyBuf));
        if (iGot == -2) {
            continue;
        }
        if (iGot <= 0) {
            return false;
        }
        m_vIn.insert(m_vIn.end(), abyBuf, abyBuf + iGot);
    }
    return true;
}

bool TTestPeer::ReadHello(THello* ptHello)
{
    if (!FillAtLeast(kHelloFrameSize, kWaitMs)) {
        return false;
    }
    TDecodeLimits tLimits = {static_cast<uint8_t>(kVersion1), false, kDefaultMaxPayload};
    TFrame tFrame;
    size_t uNeeded = 0;
    if (CutFrame(m_vIn.data(), m_vIn.size(), tLimits, &tFrame, &uNeeded) != DECODE_OK ||
        tFrame.tHead.byType != FRAME_HELLO || !DecodeHello(tFrame.pbyPayload, tFrame.tHead.uLength, ptHello)) {
        return false;
    }
    // Removes just the hello, since the same read may already have brought the start of the next
    // frame.
    m_vIn.erase(m_vIn.begin(), m_vIn.begin() + static_cast<ptrdiff_t>(tFrame.uFrameSize));
    return true;
}

// Also switches the peer to the announced version: the frames it cuts and builds from now on use
// m_byVersion.
bool TTestPeer::SendHello(const THello& tHello)
{
    uint8_t abyFrame[kHelloFrameSize];
    EncodeHelloFrame(tHello, abyFrame);
    m_byVersion = static_cast<uint8_t>(tHello.wMaxVersion);
    return SendRaw(abyFrame, sizeof(abyFrame));
}

// Waits for the client's hello before it answers. The answer names wVersion as both ends of the
// range, whatever the client offered, so a test can force a version.
bool TTestPeer::Handshake(uint32_t uHeartbeatMs, uint16_t wVersion, uint32_t uMaxPayload)
{
    THello tClient;
    if (!ReadHello(&tClient)) {
        return false;
    }
    THello tServer = {wVersion, wVersion, uMaxPayload, uHeartbeatMs, 0};
    return SendHello(tServer);
}

// Cuts the next frame from the buffer and reads more only when it is incomplete, so a frame that
// already waits is returned even with no time left. Heartbeats are dropped unless the caller wants
// them, and they do not extend the deadline.
bool TTestPeer::ReadFrame(TReceived* ptFrame, int iTimeoutMs, bool bKeepHeartbeats)
{
    const int64_t iEnd = NowMs() + iTimeoutMs;
    for (;;) {
        TDecodeLimits tLimits = {m_byVersion, true, kMaxAnnouncedPayload};
        TFrame tFrame;
        size_t uNeeded = kHeaderSize;
        const EDecodeResult eResult = CutFrame(m_vIn.data(), m_vIn.size(), tLimits, &tFrame, &uNeeded);
        if (eResult == DECODE_OK) {
            const bool bBeat = tFrame.tHead.byType == FRAME_HEARTBEAT;
            if (!bBeat || bKeepHeartbeats) {
                ptFrame->tHead = tFrame.tHead;
                // The payload is copied out before the erase below, which shifts the bytes of the
                // buffer.
                ptFrame->vPayload.assign(tFrame.pbyPayload, tFrame.pbyPayload + tFrame.tHead.uLength);
            }
            m_vIn.erase(m_vIn.begin(), m_vIn.begin() + static_cast<ptrdiff_t>(tFrame.uFrameSize));
            if (!bBeat || bKeepHeartbeats) {
                return true;
            }
            continue;
        }
        // Malformed input ends the read and stays in the buffer, so the next call meets the same
        // bytes again.
        if (eResult != DECODE_NEED_MORE) {
            return false;
        }
        const int64_t iLeft = iEnd - NowMs();
        // uNeeded was set by CutFrame as a total for the buffer, which is how FillAtLeast counts
        // too.
        if (iLeft <= 0 || !FillAtLeast(uNeeded, static_cast<int>(iLeft))) {
            return false;
        }
    }
}

// Frames of other types are read and thrown away on the way, all within one deadline. ptFrame may
// hold such a frame when the result is false.
bool TTestPeer::ReadMessage(TReceived* ptFrame, int iTimeoutMs)
{
    const int64_t iEnd = NowMs() + iTimeoutMs;
    for (;;) {
        const int64_t iLeft = iEnd - NowMs();
        if (iLeft <= 0 || !ReadFrame(ptFrame, static_cast<int>(iLeft))) {
            return false;
        }
        if (ptFrame->tHead.byType == FRAME_MESSAGE) {
            return true;
        }
    }
}

// Looks at no more than ten messages and discards those with another code. Each one gets
// ReadMessage's full default wait, so the total can be ten times as long.
bool TTestPeer::ReadUntil(const char* szCode, TReceived* ptFrame)
{
    for (int i = 0; i < 10; ++i) {
        if (!ReadMessage(ptFrame)) {
            return false;
        }
        if (ptFrame->tHead.uCode == Kavra::Proto::FourCC(szCode)) {
            return true;
        }
    }
    return false;
}

// Throws away whatever still arrives, without putting it in m_vIn, so no frames can be expected
// from the peer afterwards.
bool TTestPeer::WaitClosed(int iTimeoutMs)
{
    const int64_t iEnd = NowMs() + iTimeoutMs;
    for (;;) {
        const int64_t iLeft = iEnd - NowMs();
        if (iLeft <= 0 || m_iFd < 0) {
            return false;
        }
        pollfd tPoll = {m_iFd, POLLIN, 0};
        if (::poll(&tPoll, 1, static_cast<int>(iLeft)) <= 0) {
            continue;
        }
        uint8_t abyBuf[65536];
        const ssize_t iGot = ReadSome(abyBuf, sizeof(abyBuf));
        // A reset or a TLS error counts as closed just like an orderly end; only -2 and real data
        // keep the loop going.
        if (iGot == 0 || iGot == -1) {
            return true;
        }
    }
}

// Announces uLength payload bytes but sends none, so a test can see what a client does with the
// length alone, or add bytes of its own with SendRaw.
bool TTestPeer::SendHeaderOnly(uint32_t uLength)
{
    TFrameHeader tHead = {};
    tHead.byVersion = m_byVersion;
    tHead.byType = FRAME_MESSAGE;
    tHead.uClass = TERVO_CLASS_MSG;
    tHead.uLength = uLength;
    uint8_t abyHead[kHeaderSize];
    EncodeHeader(tHead, abyHead);
    return SendRaw(abyHead, sizeof(abyHead));
}

bool TTestPeer::SendRaw(const void* pData, size_t uSize)
{
    // Held until the whole buffer is out, so that a heartbeat cannot land in the middle of another
    // frame.
    std::lock_guard<std::mutex> tGuard(m_tWriteLock);
    const uint8_t* pby = static_cast<const uint8_t*>(pData);
    while (uSize > 0) {
        if (m_iFd < 0) {
            return false;
        }
#if KAVRA_TEST_PEER_TLS
        if (m_ptSsl != nullptr) {
            int iSent;
            int iErr;
            {
                std::lock_guard<std::mutex> tSsl(m_tSslLock);
                // At most 1048576 bytes a call, as SSL_write takes an int: 2500000 bytes are
                // offered as two full pieces and one of 402848.
                iSent = SSL_write(m_ptSsl, pby, static_cast<int>(std::min<size_t>(uSize, 1 << 20)));
                iErr = iSent > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ptSsl, iSent);
                ERR_clear_error();
            }
            if (iSent > 0) {
                pby += iSent;
                uSize -= static_cast<size_t>(iSent);
                continue;
            }
            if (iErr != SSL_ERROR_WANT_WRITE && iErr != SSL_ERROR_WANT_READ) {
                return false;
            }
            // The TLS lock is released during this wait, so a reader can get in and take what the
            // session may be waiting for. pby and uSize are unchanged, and the retry repeats the
            // same arguments, as OpenSSL requires after a "want" code.
            pollfd tPoll = {m_iFd, POLLOUT, 0};
            ::poll(&tPoll, 1, 50);
            continue;
        }
#endif
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A partial send is normal; the loop sends the rest.
        const ssize_t iSent = ::send(m_iFd, pby, uSize, MSG_NOSIGNAL);
        if (iSent < 0 && errno == EINTR) {
            continue;
        }
        if (iSent <= 0) {
            return false;
        }
        pby += iSent;
        uSize -= static_cast<size_t>(iSent);
    }
    return true;
}

bool TTestPeer::SendMessage(uint32_t uClass, uint32_t uCode, uint32_t uParam, uint32_t uStream, const void* pData,
                            uint32_t uLen)
{
    const std::vector<uint8_t> vFrame = BuildMessageFrame(m_byVersion, uClass, uCode, uParam, uStream, pData, uLen);
    return SendRaw(vFrame.data(), vFrame.size());
}

void TTestPeer::StartHeartbeats(uint32_t uIntervalMs)
{
    // Assigning to a std::thread that is still joinable ends the program, so an earlier thread has
    // to be joined first.
    StopHeartbeats();
    m_bBeating.store(true);
    m_tBeatThread = std::thread([this, uIntervalMs]() {
        uint8_t abyBeat[kHeaderSize];
        // The beat is encoded once with the version valid now, so the hello should be sent before
        // the heartbeats start.
        EncodeHeartbeatFrame(m_byVersion, abyBeat);
        while (m_bBeating.load()) {
            // The first beat goes out at once. A failed send is ignored, and the thread runs on
            // until it is stopped.
            SendRaw(abyBeat, sizeof(abyBeat));
            std::this_thread::sleep_for(std::chrono::milliseconds(uIntervalMs));
        }
    });
}

// May take up to one interval, because the thread looks at the flag only after its sleep. Calling
// it again, or without a thread, does nothing. It must not run on the heartbeat thread, which
// cannot join itself.
void TTestPeer::StopHeartbeats()
{
    m_bBeating.store(false);
    if (m_tBeatThread.joinable()) {
        m_tBeatThread.join();
    }
}

// ---- TRecordingSink

TRecordingSink::TRecordingSink() : m_bRefuse(false) { pfnPost = &TRecordingSink::Post; }

// Static, because the sink is called through a plain function pointer; the object comes back as
// ptSink and is cast to its real type. While m_bRefuse is set it returns 0 and records nothing,
// like a receiver that takes no events.
int TRecordingSink::Post(TEventSink* ptSink, uint32_t uMsg, uintptr_t wParam, intptr_t lParam)
{
    (void)lParam;
    TRecordingSink* ptSelf = static_cast<TRecordingSink*>(ptSink);
    if (ptSelf->m_bRefuse.load()) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> tGuard(ptSelf->m_tLock);
        ptSelf->m_vEvents.push_back(TEvent{uMsg, static_cast<NET_HANDLE>(wParam)});
    }
    // Notifies after the lock is released, so a woken waiter does not at once block on it.
    ptSelf->m_tCond.notify_all();
    return 1;
}

size_t TRecordingSink::Count(uint32_t uMsg, NET_HANDLE hNet)
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    size_t uCount = 0;
    for (const TEvent& tEvent : m_vEvents) {
        // A handle of 0 matches events of every connection.
        if (tEvent.uMsg == uMsg && (hNet == 0 || tEvent.hNet == hNet)) {
            ++uCount;
        }
    }
    return uCount;
}

// Counts from the start of the log, so events that came before the call count too: with uCount 2
// and one event already there, it waits for one more. False when the time runs out first.
bool TRecordingSink::WaitFor(uint32_t uMsg, NET_HANDLE hNet, size_t uCount, int iTimeoutMs)
{
    std::unique_lock<std::mutex> tGuard(m_tLock);
    return m_tCond.wait_for(tGuard, std::chrono::milliseconds(iTimeoutMs), [&]() {
        size_t uSeen = 0;
        for (const TEvent& tEvent : m_vEvents) {
            if (tEvent.uMsg == uMsg && (hNet == 0 || tEvent.hNet == hNet)) {
                ++uSeen;
            }
        }
        return uSeen >= uCount;
    });
}

// Returns a copy, which later posts do not change.
std::vector<TRecordingSink::TEvent> TRecordingSink::Events()
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    return m_vEvents;
}

size_t TRecordingSink::Total()
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    return m_vEvents.size();
}

}  // namespace TervoTest
