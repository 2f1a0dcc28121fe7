// SPDX-License-Identifier: Apache-2.0
#include "relay/web/WebServer.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "proto/media/MediaFormat.h"
#include "relay/Limits.h"
#include "relay/Log.h"
#include "relay/Server.h"
#include "relay/web/Fmp4Muxer.h"
#include "relay/web/WebCookie.h"
#include "relay/web/WebTranscoder.h"

#ifndef KAVRA_RELAY_WEB_DIR
// Where Open looks for web.js and web.css when the configuration names no directory; a build can
// define another.
#define KAVRA_RELAY_WEB_DIR "/usr/share/kavra-relay/web"
#endif

namespace Kavra {
namespace Relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace Media = Kavra::Proto::Media;
using tcp = asio::ip::tcp;
// A steady clock, so that setting the system time neither causes nor hides a write stall.
typedef std::chrono::steady_clock TClock;

namespace {

// Sent with every answer: nothing but this relay's own files, no frames.
const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self' blob:; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Why an upgrade was refused.
enum ERefusal { REFUSE_NO_SESSION, REFUSE_ORIGIN, REFUSE_FORBIDDEN, REFUSE_PER_ADDRESS, REFUSE_LIMIT, REFUSALS };
// Label values of the refusal metric, indexed by ERefusal. A new reason goes before REFUSALS in
// the enum and at the same position here.
const char* const kRefusalNames[REFUSALS] = {"no_session", "origin", "forbidden", "per_address", "limit"};

std::string JsonEscape(const std::string& str)
{
    std::string strOut;
    for (unsigned char c : str) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", c);
            strOut += sz;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut;
}

// Used by Open for the script and the style sheet, which then stay in memory, so a changed file
// shows after the next Open. The size is checked after the whole file has been read; an empty file
// is accepted.
bool ReadSmallFile(const std::string& strPath, std::string* pstrOut, std::string& strError)
{
    std::ifstream tIn(strPath, std::ios::binary);
    if (!tIn) {
        strError = "cannot read the web view's file " + strPath;
        return false;
    }
    std::ostringstream tOut;
    tOut << tIn.rdbuf();
    *pstrOut = tOut.str();
    if (pstrOut->size() > kMaxWebFileBytes) {
        strError = "the web view's file " + strPath + " is larger than " + std::to_string(kMaxWebFileBytes) + " bytes";
        return false;
    }
    return true;
}

// One immutable message. The stream's kept group and the queues of its viewers share it, so a
// fragment sent to ten browsers is in memory once.
typedef std::shared_ptr<const std::string> TMsgPtr;

// The bytes of a web connection: TCP, or TLS over it (web.tls) with the
// relay's certificate and its TLS policy. HTTP and the WebSocket read and
// write it as one stream; timeouts are the TCP stream's.
class CWebByteStream {
public:
    // Asio and Beast expect this type name and get_executor from a stream they read and write.
    typedef beast::tcp_stream::executor_type executor_type;

    // ptrTls null: plain.
    CWebByteStream(tcp::socket&& tSocket, TTlsContextPtr ptrTls) : m_ptrContext(std::move(ptrTls))
    {
        // The TLS stream lives on the heap, so its address stays the same when this object moves
        // from the HTTP connection into the WebSocket.
        if (m_ptrContext) {
            m_ptrTls.reset(new asio::ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(tSocket)), *m_ptrContext));
        } else {
            m_optTcp.emplace(std::move(tSocket));
        }
    }
    // A TLS object that was moved from holds neither stream, so Tcp() must not be called on it any
    // more. Upgrade moves its stream out and does not touch it again.
    CWebByteStream(CWebByteStream&&) = default;

    bool IsTls() const { return static_cast<bool>(m_ptrTls); }
    // The TCP stream below in both cases: time limits, socket options and closing go through it,
    // while data goes through async_read_some and async_write_some.
    beast::tcp_stream& Tcp() { return m_ptrTls ? m_ptrTls->next_layer() : *m_optTcp; }
    executor_type get_executor() { return Tcp().get_executor(); }

    // The TLS handshake (at once for plain).
    template <typename Handler>
    void AsyncHandshake(Handler&& fnHandler)
    {
        if (!m_ptrTls) {
            // Posted and not called directly, so that the handler does not run inside the caller's
            // own call.
            asio::post(get_executor(), [fnHandler]() mutable { fnHandler(beast::error_code()); });
            return;
        }
        m_ptrTls->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(fnHandler));
    }
    // Both branches must give the same return type for auto to work. They do with completion
    // handlers, where each call returns void.
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& tBuffers, Token&& tToken)
    {
        if (m_ptrTls) {
            return m_ptrTls->async_read_some(tBuffers, std::forward<Token>(tToken));
        }
        return m_optTcp->async_read_some(tBuffers, std::forward<Token>(tToken));
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& tBuffers, Token&& tToken)
    {
        if (m_ptrTls) {
            return m_ptrTls->async_write_some(tBuffers, std::forward<Token>(tToken));
        }
        return m_optTcp->async_write_some(tBuffers, std::forward<Token>(tToken));
    }

private:
    TTlsContextPtr m_ptrContext;  // outlives the TLS stream
    // One of m_optTcp and m_ptrTls is set, chosen by the constructor. Members are destroyed in
    // reverse order, so the context, declared first, goes last.
    std::optional<beast::tcp_stream> m_optTcp;
    std::unique_ptr<asio::ssl::stream<beast::tcp_stream>> m_ptrTls;
};

// The WebSocket's end: the TCP connection closes (over TLS without a
// closing alert: the WebSocket's close frame has said all).
// The WebSocket's timeouts close the connection with this.
void beast_close_socket(CWebByteStream& tStream)
{
    beast::error_code tIgnored;
    tStream.Tcp().socket().close(tIgnored);
}
// Beast finds this function and beast_close_socket through the type of their argument, so both
// must stay in the namespace of CWebByteStream; without them a WebSocket over that type does not
// compile.
template <typename Handler>
void async_teardown(beast::role_type eRole, CWebByteStream& tStream, Handler&& fnHandler)
{
    websocket::async_teardown(eRole, tStream.Tcp().socket(), std::forward<Handler>(fnHandler));
}

}  // namespace

// ---------------------------------------------------------------------------
// What every connection, viewer and stream of the web view shares.

class CWebViewer;
class CWebStream;

// Held by shared pointer from the server, the tick, the connections, viewers and streams, so it
// lives until the last of their handlers has run. m_mtx guards the maps and the viewer list; it is
// the innermost lock, and no mutex of a stream or viewer is taken under it.
class CWebShared : public std::enable_shared_from_this<CWebShared> {
public:
    CWebShared(IWebHost& tHost, asio::io_context& tIo) : m_tHost(tHost), m_tIo(tIo), m_tTick(tIo) {}

    IWebHost& m_tHost;
    asio::io_context& m_tIo;
    asio::steady_timer m_tTick;
    // Written by Open before the first connection is accepted and only read afterwards, so the
    // handlers use it without a lock.
    TWebConfig m_tConfig;  // as opened (the listener and tls change with a restart)
    CWebCookies m_tCookies;
    std::string m_strScript, m_strStyle;

    std::atomic<bool> m_bStopping{false};
    // Raised once per connection in Accept and lowered once: by ~CHttpConnection, or by
    // ~CWebViewer when the connection was upgraded.
    std::atomic<size_t> m_uConnections{0};  // HTTP connections and WebSockets

    // Metrics.
    std::atomic<uint64_t> m_uRequests{0};
    std::atomic<uint64_t> m_uBadRequests{0};  // malformed, too large, timed out
    std::atomic<uint64_t> m_uSocketsTotal{0};
    std::atomic<uint64_t> m_auRefused[REFUSALS] = {};
    std::atomic<uint64_t> m_uSocketsDropped{0};  // closed for a fault of the browser
    std::atomic<uint64_t> m_uFragmentsSent{0};
    std::atomic<uint64_t> m_uBytesSent{0};
    std::atomic<uint64_t> m_uFragmentsDropped{0};
    std::atomic<uint64_t> m_uMuxed{0};
    std::atomic<uint64_t> m_uMuxRefused{0};
    std::atomic<uint64_t> m_uConnectionsRefused{0};

    // Sockets per address; the viewers; the streams by hub.
    std::mutex m_mtx;
    // Raised in Upgrade, lowered in ~CWebViewer. An address leaves the map when its count reaches
    // zero, so the map does not grow with each address ever seen.
    std::map<std::string, size_t> m_mapPerAddress;      // live WebSockets
    std::map<std::string, size_t> m_mapHttpPerAddress;  // HTTP connections (before any upgrade)
    // Weak, so that the list keeps no viewer alive. Expired entries are swept out at the next
    // upgrade.
    std::vector<std::weak_ptr<CWebViewer>> m_vecViewers;
    // The key is the hub's address in memory, which a later hub may get again; StreamOf therefore
    // compares the hub itself too.
    std::map<CStreamHub*, std::weak_ptr<CWebStream>> m_mapStreams;

    bool Secure() const { return m_tConfig.bTls; }
    // The sum of the counts per address. A WebSocket is in it from Upgrade on, also while its
    // handshake is still running.
    size_t Sockets()
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        size_t u = 0;
        for (const auto& t : m_mapPerAddress) {
            u += t.second;
        }
        return u;
    }
    std::shared_ptr<CWebStream> StreamOf(const TStreamHubPtr& ptrHub);
};

// ---------------------------------------------------------------------------
// One browser's WebSocket of one stream.

class CWebViewer : public std::enable_shared_from_this<CWebViewer> {
public:
    // Copies of values, not pointers into a configuration: Tick looks up the cookie, the DVR and
    // the channel again in whatever configuration holds at that moment.
    struct TWho {
        std::string strAddress;
        std::string strCookie;  // checked again after a reload
        std::string strDvrId;
        uint32_t uChannel = 0;
        uint32_t uChannelCode = 0;
        bool bSub = false;
    };

    // Takes over the counts of the address and the connection, which the destructor gives back.
    // The queue and stall limits are copied, so a reload changes them for later viewers only.
    CWebViewer(const std::shared_ptr<CWebShared>& ptrShared, CWebByteStream&& tStream, TWho tWho)
        : m_ptrShared(ptrShared), m_tWs(std::move(tStream)), m_tWho(std::move(tWho)), m_tStall(m_tWs.get_executor())
    {
        const TRelayConfigPtr ptrConfig = ptrShared->m_tHost.Config();
        if (ptrConfig->tLimits.uSocketSendBuffer > 0) {
            boost::system::error_code tIgnored;
            m_tWs.next_layer().Tcp().socket().set_option(
                asio::socket_base::send_buffer_size(static_cast<int>(ptrConfig->tLimits.uSocketSendBuffer)), tIgnored);
        }
        m_uMaxMediaBytes = ptrConfig->tLimits.uClientQueueBytes;
        m_uMaxMediaPackets = ptrConfig->tLimits.uClientQueuePackets;
        m_uWriteStallMs = ptrConfig->tLimits.uWriteStallMs;
    }
    // Runs when the last handler, stream or local list lets go of the viewer. It locks the shared
    // mutex, so a last reference must not be dropped while that mutex is held: the thread would
    // wait for itself.
    ~CWebViewer()
    {
        std::lock_guard<std::mutex> tLock(m_ptrShared->m_mtx);
        auto it = m_ptrShared->m_mapPerAddress.find(m_tWho.strAddress);
        if (it != m_ptrShared->m_mapPerAddress.end() && --it->second == 0) {
            m_ptrShared->m_mapPerAddress.erase(it);
        }
        m_ptrShared->m_uConnections--;
    }

    const TWho& Who() const { return m_tWho; }

    void Start(http::request<http::string_body> tRequest, const std::shared_ptr<CWebStream>& ptrStream);
    // From the stream, with its lock held.
    void Reset(const TMsgPtr& ptrInfo, const TMsgPtr& ptrInit, const std::vector<TMsgPtr>& vecGop);
    void PushInit(const TMsgPtr& ptrInfo, const TMsgPtr& ptrInit);
    void PushMedia(const TMsgPtr& ptrFragment, bool bKey);
    void PushNotice(const TMsgPtr& ptrNotice);
    void NewHead();
    // On the viewer's strand.
    void Tick();
    // Closes the socket (any thread). bGoingAway: a close frame first.
    void Close(const char* szWhy, bool bFault, bool bGoingAway = false);

private:
    // Media entries may be purged for a slow browser. The others (info, initialisation segment,
    // notices) stay, because the fragments after them cannot be played without them.
    struct TEntry {
        TMsgPtr ptrData;
        bool bText;
        bool bMedia;
    };
    void PushControlLocked(const TMsgPtr& ptrData, bool bText);
    size_t PurgeLocked();
    // Both limits apply to what waits, not to the message being written. With a limit of 8 packets
    // and 7 waiting one more fits (7 + 1 <= 8); with 8 waiting it does not.
    bool FitsLocked(size_t uSize) const
    {
        return m_uMediaBytes + uSize <= m_uMaxMediaBytes && m_uMediaPackets + 1 <= m_uMaxMediaPackets;
    }
    void KickLocked();
    void WriteNext();
    void ReadMore();

    std::shared_ptr<CWebShared> m_ptrShared;
    websocket::stream<CWebByteStream> m_tWs;
    TWho m_tWho;
    asio::steady_timer m_tStall;
    beast::flat_buffer m_tReadBuffer;
    std::shared_ptr<CWebStream> m_ptrStream;

    std::mutex m_mtx;
    std::deque<TEntry> m_dqQueue;
    // Sums over m_dqQueue. Each push, pop and purge must adjust them together with the queue, or
    // FitsLocked would judge by wrong numbers.
    size_t m_uMediaBytes = 0, m_uMediaPackets = 0, m_uControlBytes = 0;
    size_t m_uMaxMediaBytes, m_uMaxMediaPackets;
    uint32_t m_uWriteStallMs;
    // This flag and m_bDropping both hold fragments back until a key frame. The difference is the
    // cause: a start or restart here, a full queue there, and only the latter counts as dropped
    // fragments.
    bool m_bNeedKey = true;
    bool m_bDropping = false;
    // True from the moment WriteNext is posted until it finds the queue empty. Beast allows one
    // write at a time on a WebSocket, and this flag keeps a second chain of writes from starting.
    bool m_bWriting = false;
    bool m_bClosed = false;
    bool m_bOpen = false;  // the handshake is done
    // Keeps the bytes alive while async_write sends them, and tells Tick that a write is under
    // way.
    TMsgPtr m_ptrWriting;
    TClock::time_point m_tWriteStart;
    TClock::time_point m_tLastDropLog;
};

// ---------------------------------------------------------------------------
// One stream's muxer, shared by its browsers: subscribes to the hub while
// somebody watches.

class CWebStream : public IStreamSubscriber, public std::enable_shared_from_this<CWebStream> {
public:
    // The transcoding choice is fixed here, so a reload acts on streams created after it. Nothing
    // is subscribed yet; that waits for the first Join.
    CWebStream(const std::shared_ptr<CWebShared>& ptrShared, const TStreamHubPtr& ptrHub, bool bTranscode)
        : m_ptrShared(ptrShared), m_ptrHub(ptrHub), m_ptHubKey(ptrHub.get()), m_bTranscode(bTranscode)
    {
    }
    ~CWebStream() override
    {
        m_ptrTranscoder.reset();  // its thread calls into this stream: joined first
        std::lock_guard<std::mutex> tLock(m_ptrShared->m_mtx);
        auto it = m_ptrShared->m_mapStreams.find(m_ptHubKey);
        // An entry that is still alive belongs to a newer stream, made for another hub at the same
        // address, and must stay.
        if (it != m_ptrShared->m_mapStreams.end() && it->second.expired()) {
            m_ptrShared->m_mapStreams.erase(it);
        }
    }
    TStreamHubPtr Hub() const { return m_ptrHub.lock(); }

    // m_mtxSub is held throughout, so that Subscribe and Unsubscribe reach the hub in the order in
    // which they were decided. m_mtx is released before the hub is called: the hub calls back with
    // its own lock held and the callbacks take m_mtx, so holding it here would lock the two in
    // opposite orders.
    void Join(const std::shared_ptr<CWebViewer>& ptrViewer)
    {
        std::lock_guard<std::mutex> tSub(m_mtxSub);
        bool bFirst;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            m_vecViewers.push_back(ptrViewer);
            bFirst = !m_bSubscribed;
            m_bSubscribed = true;
            // The stream already runs, so a later viewer gets the present initialisation segment
            // and the fragments since the last key frame at once. The first viewer gets its Reset
            // from OnStreamJoin.
            if (!bFirst) {
                ptrViewer->Reset(m_ptrInfo, m_ptrInit, m_bGopKept ? m_vecGop : std::vector<TMsgPtr>());
            }
        }
        if (bFirst) {
            if (TStreamHubPtr ptrHub = m_ptrHub.lock()) {
                ptrHub->Subscribe(shared_from_this());
            }
        }
    }
    // The pointer serves for comparison only. A viewer that closes before it has joined is not in
    // the list; for an unsubscribed stream the call then changes nothing.
    void Leave(const CWebViewer* ptViewer)
    {
        std::lock_guard<std::mutex> tSub(m_mtxSub);
        bool bLast = false;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            m_vecViewers.erase(std::remove_if(m_vecViewers.begin(), m_vecViewers.end(),
                                              [ptViewer](const std::shared_ptr<CWebViewer>& ptr) {
                                                  return ptr.get() == ptViewer;
                                              }),
                               m_vecViewers.end());
            bLast = m_vecViewers.empty() && m_bSubscribed;
            if (bLast) {
                // Cleared before Unsubscribe, so that the next Join subscribes again; m_mtxSub
                // makes that Join wait until Unsubscribe has returned.
                m_bSubscribed = false;
            }
        }
        if (bLast) {
            if (TStreamHubPtr ptrHub = m_ptrHub.lock()) {
                ptrHub->Unsubscribe(shared_from_this());
            }
        }
    }

    // IStreamSubscriber (the hub's lock held)
    void OnStreamJoin(uint32_t, const TOutFramePtr& ptrHead, const std::vector<TOutFramePtr>& vecGop) override
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (ptrHead) {
            HeadLocked(*ptrHead);
        }
        // The group is muxed without delivery, which fills m_ptrInit and m_vecGop; the Reset calls
        // below then hand each viewer the result in one go. When transcoding, this only feeds the
        // transcoder, and its packets reach the viewers later from its own thread.
        for (const TOutFramePtr& ptrFrame : vecGop) {
            if (m_bTranscoding) {
                m_ptrTranscoder->Push(ptrFrame->ptrMedia);
            } else {
                FrameLocked(*ptrFrame, false);
            }
        }
        for (const auto& ptrViewer : m_vecViewers) {
            ptrViewer->Reset(m_ptrInfo, m_ptrInit, m_bGopKept ? m_vecGop : std::vector<TMsgPtr>());
            if (m_ptrNotice) {
                ptrViewer->PushNotice(m_ptrNotice);
            }
        }
    }
    void OnStreamHead(uint32_t, const TOutFramePtr& ptrHead) override
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        HeadLocked(*ptrHead);
        // Each viewer drops the waiting fragments of the old head and waits for a key frame. The
        // new initialisation segment follows from FrameLocked.
        for (const auto& ptrViewer : m_vecViewers) {
            ptrViewer->NewHead();
            if (m_ptrNotice) {
                ptrViewer->PushNotice(m_ptrNotice);
            }
        }
    }
    void OnStreamFrame(uint32_t, const TOutFramePtr& ptrFrame) override
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        // The packet as received goes to the transcoder and not to the muxer; FrameLocked sees
        // what comes out of it, through the callback made in HeadLocked.
        if (m_bTranscoding) {
            m_ptrTranscoder->Push(ptrFrame->ptrMedia);
            return;
        }
        FrameLocked(*ptrFrame, true);
    }

private:
    // A head from the hub: muxed as it is, or through the transcoder when the
    // DVR asks for H.264 and the video is something else.
    void HeadLocked(const TOutFrame& tHead)
    {
        Media::TStreamHead tParsed;
        const bool bParsed = Media::ParseStreamHead(tHead.Payload(), tHead.PayloadSize(), &tParsed) == Media::MEDIA_OK;
        // H.264 is muxed directly even when the DVR asks for transcoding. A head without video or
        // one that does not parse also goes to the muxer. The flag is decided anew for each head,
        // so a stream may switch between the two ways.
        m_bTranscoding = m_bTranscode && bParsed && tParsed.byVideoCodec != Media::CODEC_H264 &&
                         tParsed.byVideoCodec != Media::CODEC_NONE && CWebTranscoder::Available() && tHead.ptrMedia;
        if (!m_bTranscoding) {
            MuxHeadLocked(tHead);
            return;
        }
        // What was muxed from the previous head no longer applies. A viewer that joins before the
        // transcoder's first output gets an empty Reset and waits.
        m_ptrInfo.reset();
        m_ptrInit.reset();
        m_ptrNotice.reset();
        m_vecGop.clear();
        m_uGopBytes = 0;
        m_bGopKept = false;
        if (!m_ptrTranscoder) {
            // The callback holds a bare this, which works because ~CWebStream destroys the
            // transcoder before the other members. It takes m_mtx on the transcoder's thread while
            // Push is called with m_mtx held, so Push must not wait for the callback.
            m_ptrTranscoder.reset(new CWebTranscoder([this](const TMediaPacketPtr& ptrPacket) {
                // The transcoder's thread: its packets into the muxer.
                TOutFrame tFrame;
                tFrame.ptrMedia = ptrPacket;
                tFrame.uTag = ptrPacket->uTag;
                tFrame.bKeyFrame = ptrPacket->bKeyFrame;
                std::lock_guard<std::mutex> tLock(m_mtx);
                // A head that needs no transcoding has arrived meanwhile; packets still coming out
                // of the transcoder belong to the old one and must not reach the muxer.
                if (!m_bTranscoding) {
                    return;
                }
                if (ptrPacket->uTag == Media::kTagHead) {
                    MuxHeadLocked(tFrame);
                    for (const auto& ptrViewer : m_vecViewers) {
                        ptrViewer->NewHead();
                    }
                } else {
                    FrameLocked(tFrame, true);
                }
            }));
        }
        m_ptrTranscoder->Push(tHead.ptrMedia);
    }
    // Starts the muxer and the kept group over. m_ptrInfo and m_ptrInit stay null until
    // FrameLocked gets MUX_NEW_INIT. If SetHead refuses the head, a JSON notice with the codec and
    // the reason is left in m_ptrNotice, which the hub's callbacks send to the viewers.
    void MuxHeadLocked(const TOutFrame& tHead)
    {
        std::string strWhy;
        m_ptrInfo.reset();
        m_ptrInit.reset();
        m_ptrNotice.reset();
        m_vecGop.clear();
        m_uGopBytes = 0;
        m_bGopKept = false;
        if (!m_tMuxer.SetHead(tHead.Payload(), tHead.PayloadSize(), strWhy)) {
            Media::TStreamHead tParsed;
            const bool bParsed = Media::ParseStreamHead(tHead.Payload(), tHead.PayloadSize(), &tParsed) == Media::MEDIA_OK;
            m_ptrNotice = std::make_shared<const std::string>(
                std::string("{\"type\":\"unsupported\",\"codec\":\"") +
                (bParsed ? Media::CodecName(tParsed.byVideoCodec) : "unknown") + "\",\"text\":\"" +
                JsonEscape(strWhy) + "\"}");
            m_ptrShared->m_uMuxRefused++;
        }
    }
    // Muxes a frame once for the whole stream, keeps the fragment for later viewers and, with
    // bDeliver, queues it at the present ones. m_vecScratch is reused from frame to frame, hence
    // the copy into a message of its own.
    void FrameLocked(const TOutFrame& tFrame, bool bDeliver)
    {
        std::string strWhy;
        const CFmp4Muxer::EResult eResult = m_tMuxer.Mux(tFrame.Payload(), tFrame.PayloadSize(), &m_vecScratch, &strWhy);
        if (eResult == CFmp4Muxer::MUX_REFUSED) {
            m_ptrShared->m_uMuxRefused++;
            return;
        }
        if (eResult == CFmp4Muxer::MUX_SKIPPED) {
            return;
        }
        m_ptrShared->m_uMuxed++;
        const bool bKey = tFrame.bKeyFrame;
        // The page must have the new segment before the fragment that needs it. PushInit resets
        // each viewer's queue and adds the info text and the segment; PushMedia below then adds
        // the frame behind them.
        if (eResult == CFmp4Muxer::MUX_NEW_INIT) {
            std::ostringstream tOut;
            tOut << "{\"type\":\"init\",\"mime\":\"" << JsonEscape(m_tMuxer.MimeType()) << "\",\"codec\":\""
                 << Media::CodecName(m_tMuxer.VideoCodec()) << "\",\"width\":" << m_tMuxer.Width()
                 << ",\"height\":" << m_tMuxer.Height() << ",\"audio\":" << (m_tMuxer.HasAudioTrack() ? "true" : "false")
                 << "}";
            m_ptrInfo = std::make_shared<const std::string>(tOut.str());
            m_ptrInit = std::make_shared<const std::string>(m_tMuxer.InitSegment().begin(),
                                                            m_tMuxer.InitSegment().end());
            if (bDeliver) {
                for (const auto& ptrViewer : m_vecViewers) {
                    ptrViewer->PushInit(m_ptrInfo, m_ptrInit);
                }
            }
        }
        TMsgPtr ptrFragment = std::make_shared<const std::string>(m_vecScratch.begin(), m_vecScratch.end());
        // A key frame can be decoded without earlier frames, so the kept group starts again here,
        // also after one that was given up.
        if (bKey) {
            m_vecGop.clear();
            m_uGopBytes = 0;
            m_bGopKept = true;
        }
        if (m_bGopKept) {
            // A group over either limit is given up whole. If its start were kept, a browser
            // joining now would get that start, then the live frames, and miss those in between.
            // Until the next key frame such a browser gets only the initialisation segment.
            if (m_vecGop.size() < kMaxGopPackets && m_uGopBytes + ptrFragment->size() <= kMaxGopBytes) {
                m_vecGop.push_back(ptrFragment);
                m_uGopBytes += ptrFragment->size();
            } else {
                m_vecGop.clear();
                m_uGopBytes = 0;
                m_bGopKept = false;
            }
        }
        if (bDeliver) {
            for (const auto& ptrViewer : m_vecViewers) {
                ptrViewer->PushMedia(ptrFragment, bKey);
            }
        }
    }

    std::shared_ptr<CWebShared> m_ptrShared;
    std::weak_ptr<CStreamHub> m_ptrHub;
    CStreamHub* m_ptHubKey;
    // Order of the locks: m_mtxSub, the hub's lock, m_mtx, then the m_mtx of a viewer. Taking them
    // in another order can deadlock.
    std::mutex m_mtxSub;  // Join and Leave, around the hub's calls
    std::mutex m_mtx;     // the rest
    bool m_bSubscribed = false;
    std::vector<std::shared_ptr<CWebViewer>> m_vecViewers;
    CFmp4Muxer m_tMuxer;
    std::vector<uint8_t> m_vecScratch;
    TMsgPtr m_ptrInfo, m_ptrInit, m_ptrNotice;
    std::vector<TMsgPtr> m_vecGop;  // fragments from the last key frame
    size_t m_uGopBytes = 0;
    // True while m_vecGop begins at a key frame and has no gap; only then is it given to a viewer
    // that joins.
    bool m_bGopKept = false;
    const bool m_bTranscode;    // the DVR's web_transcode = "h264"
    bool m_bTranscoding = false;  // the stream now goes through the transcoder
    std::unique_ptr<CWebTranscoder> m_ptrTranscoder;  // made at the first head that needs it; last: goes first
};

// Viewers of one hub share one stream while it lives. The map holds it weakly, so the stream goes
// when its last viewer lets go of it.
std::shared_ptr<CWebStream> CWebShared::StreamOf(const TStreamHubPtr& ptrHub)
{
    const TRelayConfigPtr ptrConfig = m_tHost.Config();  // outside the lock: the server's is not a leaf under it
    const TDvrConfig* ptDvr = ptrConfig->FindDvr(ptrHub->Key().strDvrId);
    const bool bTranscode = ptDvr != nullptr && ptDvr->bWebTranscode;
    std::shared_ptr<CWebStream> ptrOld;  // of a hub gone at the same address: released after the lock
    std::lock_guard<std::mutex> tLock(m_mtx);
    std::weak_ptr<CWebStream>& ptrWeak = m_mapStreams[ptrHub.get()];
    std::shared_ptr<CWebStream> ptrStream = ptrWeak.lock();
    // Null means that the hub has no live stream. A stream with another hub, or whose hub is gone,
    // is a leftover under a reused address and is replaced.
    if (!ptrStream || ptrStream->Hub() != ptrHub) {
        ptrOld.swap(ptrStream);
        ptrStream = std::make_shared<CWebStream>(shared_from_this(), ptrHub, bTranscode);
        ptrWeak = ptrStream;
    }
    return ptrStream;
}

// ---------------------------------------------------------------------------
// CWebViewer

void CWebViewer::Start(http::request<http::string_body> tRequest, const std::shared_ptr<CWebStream>& ptrStream)
{
    {
        // From Join on, viewer and stream hold each other. Close breaks the circle: it empties
        // m_ptrStream and calls Leave, and without that neither would be freed.
        std::lock_guard<std::mutex> tLock(m_mtx);
        m_ptrStream = ptrStream;
    }
    websocket::stream_base::timeout tTimeout;
    tTimeout.handshake_timeout = std::chrono::milliseconds(kWebSocketHandshakeMs);
    tTimeout.idle_timeout = std::chrono::milliseconds(kWebSocketIdleMs);
    // The page sends no messages, so the browser's answers to these pings are what keeps the idle
    // time-out from ending a working view.
    tTimeout.keep_alive_pings = true;
    // The TCP stream still has the time limit of the HTTP request. It must be off before the
    // WebSocket's own timeouts take over, or it would end the view.
    m_tWs.next_layer().Tcp().expires_never();
    m_tWs.set_option(tTimeout);
    m_tWs.read_message_max(kMaxWebSocketMessageBytes);
    // Each message goes out as one frame and is not split.
    m_tWs.auto_fragment(false);
    m_tWs.set_option(websocket::stream_base::decorator([](websocket::response_type& tResponse) {
        tResponse.set(http::field::server, "kavra-relay");
    }));
    auto ptrSelf = shared_from_this();
    m_tWs.async_accept(tRequest, [this, ptrSelf](beast::error_code tErr) {
        if (tErr) {
            Close("handshake failed", true);
            return;
        }
        std::shared_ptr<CWebStream> ptrJoin;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            // Closed while the handshake was running: the viewer must not join, as nothing would
            // make it leave again.
            if (m_bClosed || !m_ptrStream) {
                return;
            }
            m_bOpen = true;
            ptrJoin = m_ptrStream;
        }
        RELAY_LOG(LOG_INFO, "web %s: watching %s/%u/%s", m_tWho.strAddress.c_str(), Printable(m_tWho.strDvrId).c_str(),
                  m_tWho.uChannel, m_tWho.bSub ? "sub" : "main");
        // Called without m_mtx: Join takes the stream's mutex, and the stream takes a viewer's
        // m_mtx under its own, so the opposite order could deadlock.
        ptrJoin->Join(ptrSelf);
        ReadMore();
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            KickLocked();
        }
    });
}

// Keeps one read pending for as long as the socket lives. Beast handles pings, pongs and close
// frames within a read, so without it the end of the connection would go unnoticed.
void CWebViewer::ReadMore()
{
    auto ptrSelf = shared_from_this();
    m_tWs.async_read(m_tReadBuffer, [this, ptrSelf](beast::error_code tErr, size_t) {
        if (tErr) {
            // A closed socket, a close frame, a malformed frame, a message
            // over the limit or the idle time-out: the socket ends.
            const bool bFault = tErr != websocket::error::closed && tErr != asio::error::operation_aborted &&
                                tErr != asio::error::eof && tErr != beast::error::timeout;
            if (bFault) {
                RELAY_LOG(LOG_WARN, "web %s: WebSocket closed: %s", m_tWho.strAddress.c_str(), tErr.message().c_str());
            }
            // A time-out is counted as the browser's fault, though it gets no warning line above.
            Close("closed", bFault || tErr == beast::error::timeout);
            return;
        }
        m_tReadBuffer.consume(m_tReadBuffer.size());  // the page sends nothing the relay reads
        ReadMore();
    });
}

// Starts the viewer over: waiting fragments go, then the info text, the initialisation segment and
// the kept group are queued. With a null info or segment nothing is added, and the viewer waits
// for PushInit.
void CWebViewer::Reset(const TMsgPtr& ptrInfo, const TMsgPtr& ptrInit, const std::vector<TMsgPtr>& vecGop)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (m_bClosed) {
        return;
    }
    PurgeLocked();
    m_bNeedKey = true;
    m_bDropping = false;
    if (ptrInfo && ptrInit) {
        PushControlLocked(ptrInfo, true);
        PushControlLocked(ptrInit, false);
        bool bFirst = true;
        for (const TMsgPtr& ptr : vecGop) {
            // The kept group starts at its key frame; it goes as far as it fits.
            if (!FitsLocked(ptr->size())) {
                // The rest of the group is missing from here on, so later frames would refer to
                // pictures the browser does not have. The flag makes PushMedia hold them back
                // until a key frame.
                m_bDropping = true;
                break;
            }
            m_dqQueue.push_back(TEntry{ptr, false, true});
            m_uMediaBytes += ptr->size();
            m_uMediaPackets++;
            // Once the key frame is queued, live frames may follow directly. If not even that one
            // fits, m_bNeedKey stays set.
            if (bFirst) {
                m_bNeedKey = false;
                bFirst = false;
            }
        }
    }
    KickLocked();
}

void CWebViewer::PushInit(const TMsgPtr& ptrInfo, const TMsgPtr& ptrInit)
{
    // A new initialisation segment starts the fragment stream over.
    Reset(ptrInfo, ptrInit, std::vector<TMsgPtr>());
}

void CWebViewer::PushNotice(const TMsgPtr& ptrNotice)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (m_bClosed) {
        return;
    }
    PushControlLocked(ptrNotice, true);
    KickLocked();
}

// Fragments of the old head that were not sent yet are discarded without counting them as dropped:
// the cause is the source, not a slow browser.
void CWebViewer::NewHead()
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    PurgeLocked();
    m_bNeedKey = true;
    m_bDropping = false;
}

// Keeps one rule: the fragments a browser gets form runs without gaps, each starting at a key
// frame. A frame that would break this is left out, because it could not be decoded properly.
void CWebViewer::PushMedia(const TMsgPtr& ptrFragment, bool bKey)
{
    std::lock_guard<std::mutex> tLock(m_mtx);
    if (m_bClosed) {
        return;
    }
    if (m_bNeedKey || m_bDropping) {
        if (!bKey) {
            if (m_bDropping) {
                m_ptrShared->m_uFragmentsDropped++;
            }
            return;
        }
    }
    if (!FitsLocked(ptrFragment->size())) {
        // Too slow: what waits of this group goes, and the stream resumes at
        // the next key frame that fits.
        const size_t uDropped = PurgeLocked() + 1;
        // With a limit of 100 packets and 100 waiting, a frame that is no key frame purges 100,
        // counts 101 and the viewer waits. A key frame purges 100, is then queued itself, and the
        // count ends at 100.
        m_ptrShared->m_uFragmentsDropped += uDropped;
        m_bDropping = true;
        const auto tNow = TClock::now();
        // One warning per interval for each viewer; the metric still counts the fragments in
        // between.
        if (tNow - m_tLastDropLog > std::chrono::milliseconds(kDropLogIntervalMs)) {
            m_tLastDropLog = tNow;
            RELAY_LOG(LOG_WARN, "web %s: %s/%u: a slow browser: %zu fragments dropped, resuming at a key frame",
                      m_tWho.strAddress.c_str(), Printable(m_tWho.strDvrId).c_str(), m_tWho.uChannel, uDropped);
        }
        // The test is repeated because the purge made room. A key frame larger than the byte limit
        // does not fit even an empty queue and is left out too.
        if (!bKey || !FitsLocked(ptrFragment->size())) {
            return;
        }
        m_ptrShared->m_uFragmentsDropped--;  // the key frame itself goes in
    }
    m_bNeedKey = false;
    m_bDropping = false;
    m_dqQueue.push_back(TEntry{ptrFragment, false, true});
    m_uMediaBytes += ptrFragment->size();
    m_uMediaPackets++;
    KickLocked();
}

// These messages cannot be dropped like media, so a browser that lets them pile up past the limit
// is closed. m_bClosed is set at once to stop further queueing; the posted Close still does its
// work, since m_ptrStream is not yet released.
void CWebViewer::PushControlLocked(const TMsgPtr& ptrData, bool bText)
{
    if (m_uControlBytes + ptrData->size() > kMaxWebControlBytes) {
        // Not reading: closed below, outside the stream's lock.
        auto ptrSelf = shared_from_this();
        asio::post(m_tWs.get_executor(), [ptrSelf] { ptrSelf->Close("not reading", true); });
        m_bClosed = true;
        return;
    }
    m_dqQueue.push_back(TEntry{ptrData, bText, false});
    m_uControlBytes += ptrData->size();
}

// Removes the waiting fragments and returns their number; the other entries keep their order. The
// message being written has already left the queue and is sent to its end.
size_t CWebViewer::PurgeLocked()
{
    size_t uDropped = 0;
    for (auto it = m_dqQueue.begin(); it != m_dqQueue.end();) {
        if (it->bMedia) {
            m_uMediaBytes -= it->ptrData->size();
            m_uMediaPackets--;
            it = m_dqQueue.erase(it);
            ++uDropped;
        } else {
            ++it;
        }
    }
    return uDropped;
}

// Starts the chain of writes if none runs. It posts and does not write itself, because callers
// hold m_mtx, and often the stream's lock too, on some other thread, while the socket is used on
// its own strand.
void CWebViewer::KickLocked()
{
    if (m_bWriting || !m_bOpen || m_bClosed || m_dqQueue.empty()) {
        return;
    }
    m_bWriting = true;
    auto ptrSelf = shared_from_this();
    asio::post(m_tWs.get_executor(), [ptrSelf] { ptrSelf->WriteNext(); });
}

// Sends the front of the queue; the completion calls this again, so messages leave one at a time
// and in order until the queue is empty. m_mtx is held only to take the entry, not during the
// write.
void CWebViewer::WriteNext()
{
    bool bText;
    bool bMedia;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_bClosed || m_dqQueue.empty()) {
            m_bWriting = false;
            m_ptrWriting.reset();
            return;
        }
        TEntry tEntry = m_dqQueue.front();
        m_dqQueue.pop_front();
        if (tEntry.bMedia) {
            m_uMediaBytes -= tEntry.ptrData->size();
            m_uMediaPackets--;
        } else {
            m_uControlBytes -= tEntry.ptrData->size();
        }
        m_ptrWriting = tEntry.ptrData;
        bText = tEntry.bText;
        bMedia = tEntry.bMedia;
        // Set anew for each message, so the stall limit applies to a single message and not to the
        // whole chain.
        m_tWriteStart = TClock::now();
    }
    // Sets the type of the next message: true for text (info and notices), false for binary
    // (segments and fragments). It must precede the write.
    m_tWs.text(bText);
    auto ptrSelf = shared_from_this();
    // m_ptrWriting is read without the lock here: only WriteNext changes it, and it runs again
    // only after this write has completed.
    m_tWs.async_write(asio::buffer(*m_ptrWriting), [this, ptrSelf, bMedia](beast::error_code tErr, size_t uBytes) {
        if (tErr) {
            Close("write failed", false);
            return;
        }
        m_ptrShared->m_uBytesSent += uBytes;
        if (bMedia) {
            m_ptrShared->m_uFragmentsSent++;
        }
        WriteNext();
    });
}

// Called from the server's timer for each live viewer. It copies what it needs under m_mtx and
// leaves the socket to Close, which posts to the strand.
void CWebViewer::Tick()
{
    bool bStalled;
    std::shared_ptr<CWebStream> ptrStream;
    {
        std::lock_guard<std::mutex> tLock(m_mtx);
        if (m_bClosed) {
            return;
        }
        // m_ptrWriting is null between KickLocked and the first WriteNext, so an old start time is
        // not taken for a stall.
        bStalled = m_bWriting && m_ptrWriting &&
                   TClock::now() - m_tWriteStart > std::chrono::milliseconds(m_uWriteStallMs);
        ptrStream = m_ptrStream;
    }
    if (bStalled) {
        RELAY_LOG(LOG_WARN, "web %s: dropped: took no bytes for %u ms", m_tWho.strAddress.c_str(), m_uWriteStallMs);
        Close("write stall", true);
        return;
    }
    // After a reload: the session, the grant and the stream must still hold.
    const TRelayConfigPtr ptrConfig = m_ptrShared->m_tHost.Config();
    std::string strUser, strId;
    time_t tExpiry = 0;
    const TDvrConfig* ptDvr = ptrConfig->FindDvr(m_tWho.strDvrId);
    // The cookie is checked again on each tick, so a logout, a changed password or a withdrawn
    // grant also ends a view that is already open. FindAccount can be dereferenced here, as Check
    // has just found this user in the same configuration.
    if (!m_ptrShared->m_tCookies.Check(m_tWho.strCookie, *ptrConfig, time(nullptr), &strUser, &strId, &tExpiry) ||
        ptDvr == nullptr || !ptrConfig->Grants(*ptrConfig->FindAccount(strUser), ptDvr->strId)) {
        Close("session ended or channel no longer granted", false, true);
        return;
    }
    const TStreamHubPtr ptrHub = m_ptrShared->m_tHost.FindHub(m_tWho.strDvrId, m_tWho.uChannel, m_tWho.bSub);
    if (!ptrHub || (ptrStream && ptrHub != ptrStream->Hub())) {
        // The source was replaced: the page comes back to the new one.
        Close("stream replaced", false, true);
    }
}

// The work is posted, so callers may hold locks that Leave needs. szWhy is kept as a bare pointer
// until the handler runs and must therefore be a string literal or live as long.
void CWebViewer::Close(const char* szWhy, bool bFault, bool bGoingAway)
{
    auto ptrSelf = shared_from_this();
    asio::post(m_tWs.get_executor(), [this, ptrSelf, szWhy, bFault, bGoingAway] {
        std::shared_ptr<CWebStream> ptrStream;
        {
            std::lock_guard<std::mutex> tLock(m_mtx);
            // True after an earlier Close, so the work and the counting are done once. m_bClosed
            // alone would not do: PushControlLocked sets it before its Close has run.
            if (m_ptrStream == nullptr && m_bClosed && !m_bOpen) {
                return;
            }
            m_bClosed = true;
            m_dqQueue.clear();
            m_uMediaBytes = m_uMediaPackets = m_uControlBytes = 0;
            ptrStream.swap(m_ptrStream);
            m_bOpen = false;
        }
        if (bFault) {
            m_ptrShared->m_uSocketsDropped++;
        }
        if (ptrStream) {
            // Outside m_mtx, for the same lock order as in Start. The local pointer keeps the
            // stream alive during the call, even if this was its last viewer.
            ptrStream->Leave(this);
            RELAY_LOG(LOG_INFO, "web %s: stopped watching %s/%u/%s (%s)", m_tWho.strAddress.c_str(),
                      Printable(m_tWho.strDvrId).c_str(), m_tWho.uChannel, m_tWho.bSub ? "sub" : "main", szWhy);
        }
        m_tStall.cancel();
        // Before the handshake is done is_open is false; there is no WebSocket to say goodbye on,
        // and the socket is closed directly below.
        if (bGoingAway && m_tWs.is_open()) {
            // A close frame, so that the page knows to come back; the socket
            // goes at the handshake time-out at the latest.
            m_tWs.async_close(websocket::close_code::going_away, [ptrSelf](beast::error_code) {});
            return;
        }
        beast::error_code tIgnored;
        // Closing the socket makes the pending read and write end with an error. Their handlers
        // then release the viewer, and its destructor gives back the counts.
        m_tWs.next_layer().Tcp().socket().shutdown(tcp::socket::shutdown_both, tIgnored);
        m_tWs.next_layer().Tcp().socket().close(tIgnored);
    });
}

// ---------------------------------------------------------------------------
// HTTP

namespace {

// The pointers lead into the configuration given to ResolveChannel, so they hold only as long as
// the caller keeps that configuration.
struct TChannelRef {
    const TDvrConfig* ptDvr = nullptr;
    const TChannelConfig* ptChannel = nullptr;
    uint32_t uCode = 0;
};

// The channel of a code, when the account may watch it here.
bool ResolveChannel(const TRelayConfig& tConfig, const TAccountConfig& tAccount, uint32_t uCode, TChannelRef* ptRef)
{
    // A code is the DVR's number times 256 plus the channel's number: 773 is 3 * 256 + 5, so DVR
    // 3, channel 5.
    const TDvrConfig* ptDvr = tConfig.FindDvrByNumber(uCode >> 8);
    if (ptDvr == nullptr || !ptDvr->ServedHere() || !tConfig.Grants(tAccount, ptDvr->strId)) {
        return false;
    }
    // A disabled channel is treated like one that does not exist. *ptRef is written only when the
    // function returns true.
    for (const TChannelConfig& tChannel : ptDvr->vecChannels) {
        if (tChannel.uNumber == (uCode & 0xFF) && tChannel.bEnabled) {
            ptRef->ptDvr = ptDvr;
            ptRef->ptChannel = &tChannel;
            ptRef->uCode = uCode;
            return true;
        }
    }
    return false;
}

// Decimal digits only, at most ten, the length of 4294967295. The sum is kept in 64 bits, so ten
// digits cannot overflow it and 4294967296 is recognised as too large. Leading zeros are accepted:
// "0773" gives 773.
bool ParseCode(const std::string& strText, uint32_t* puCode)
{
    if (strText.empty() || strText.size() > 10) {
        return false;
    }
    uint64_t u = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') {
            return false;
        }
        u = u * 10 + static_cast<uint64_t>(c - '0');
    }
    if (u > 0xFFFFFFFFull) {
        return false;
    }
    *puCode = static_cast<uint32_t>(u);
    return true;
}

// The script and the style are links and not inline, because the Content-Security-Policy sent with
// each answer allows only files of this relay.
std::string PageHead(const std::string& strTitle)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           HtmlEscape(strTitle) +
           "</title><link rel=\"stylesheet\" href=\"/web.css\"><script src=\"/web.js\" defer></script></head>\n";
}

// The field names must match those Login reads with FormField. maxlength is only a help in the
// browser, so Login checks the sizes again.
std::string LoginPage(const std::string& strMessage)
{
    return PageHead("Kavra relay: log in") +
           "<body class=\"login\"><main><h1>Live view</h1>"
           "<form method=\"post\" action=\"/login\" id=\"login\">"
           "<label>User <input name=\"user\" autocomplete=\"username\" required maxlength=\"51\" autofocus></label>"
           "<label>Password <input type=\"password\" name=\"password\" autocomplete=\"current-password\" required "
           "maxlength=\"51\"></label>" +
           (strMessage.empty() ? std::string() : "<p class=\"error\" id=\"error\">" + HtmlEscape(strMessage) + "</p>") +
           "<button type=\"submit\">Log in</button></form></main></body></html>\n";
}

// The channel code and the stream go into data attributes, where a script can read them, since
// inline script is not allowed. An empty caption is replaced by the DVR's id and the channel's
// number.
std::string Tile(const TChannelRef& tRef, bool bSub, bool bAlone)
{
    const std::string strCode = std::to_string(tRef.uCode);
    std::string strCaption = tRef.ptChannel->strCaption.empty()
                                 ? tRef.ptDvr->strId + " " + std::to_string(tRef.ptChannel->uNumber)
                                 : tRef.ptChannel->strCaption;
    std::string str = "<figure class=\"tile\" data-channel=\"" + strCode + "\" data-stream=\"" +
                      (bSub ? "sub" : "main") + "\" data-has-sub=\"" + (tRef.ptChannel->bHasSub ? "1" : "0") +
                      "\"><video muted autoplay playsinline></video><figcaption><span class=\"caption\">" +
                      HtmlEscape(strCaption) + "</span> <span class=\"fps\"></span> <span class=\"state\"></span>";
    // On the wall a tile links to its own page; on that page the link switches between main and
    // sub stream, if there is a sub stream.
    if (!bAlone) {
        str += " <a href=\"/view/" + strCode + "\">alone</a>";
    } else if (tRef.ptChannel->bHasSub) {
        str += bSub ? " <a href=\"/view/" + strCode + "\">main stream</a>"
                    : " <a href=\"/view/" + strCode + "?stream=sub\">sub stream</a>";
    }
    str += "</figcaption><p class=\"note\" hidden></p></figure>";
    return str;
}

// Logging out is a form and not a link, because Handle takes /logout only as a POST.
std::string Header(const std::string& strUser, bool bWall)
{
    return "<header><span class=\"who\">" + HtmlEscape(strUser) + "</span>" +
           (bWall ? std::string() : std::string(" <a href=\"/\">wall</a>")) +
           "<form method=\"post\" action=\"/logout\"><button type=\"submit\">Log out</button></form></header>";
}

std::string WallPage(const TRelayConfig& tConfig, const TAccountConfig& tAccount)
{
    std::string str = PageHead("Kavra relay: live") + "<body class=\"wall\">" + Header(tAccount.strUser, true) +
                      "<main class=\"tiles\">";
    size_t uTiles = 0;
    for (const TDvrConfig& tDvr : tConfig.vecDvrs) {
        if (!tDvr.ServedHere() || !tConfig.Grants(tAccount, tDvr.strId)) {
            continue;
        }
        for (const TChannelConfig& tChannel : tDvr.vecChannels) {
            TChannelRef tRef;
            // The same test as for /view and /live, so the wall has no tile for a channel that
            // those paths would refuse to this account. The tiles start with the main stream.
            if (ResolveChannel(tConfig, tAccount, tDvr.ChannelCode(tChannel.uNumber), &tRef)) {
                str += Tile(tRef, false, false);
                ++uTiles;
            }
        }
    }
    if (uTiles == 0) {
        str += "<p>No channels of this account are served here.</p>";
    }
    return str + "</main></body></html>\n";
}

std::string ViewPage(const TAccountConfig& tAccount, const TChannelRef& tRef, bool bSub)
{
    return PageHead("Kavra relay: " + (tRef.ptChannel->strCaption.empty() ? tRef.ptDvr->strId
                                                                            : tRef.ptChannel->strCaption)) +
           "<body class=\"view\">" + Header(tAccount.strUser, false) + "<main class=\"tiles single\">" +
           Tile(tRef, bSub, true) + "</main></body></html>\n";
}

std::string MessagePage(const std::string& strTitle, const std::string& strText)
{
    return PageHead(strTitle) + "<body class=\"message\"><main><h1>" + HtmlEscape(strTitle) + "</h1><p>" +
           HtmlEscape(strText) + "</p><p><a href=\"/\">Back</a></p></main></body></html>\n";
}

}  // namespace

class CHttpConnection : public std::enable_shared_from_this<CHttpConnection> {
public:
    // The connection holds one of its address's slots (TakeSlot).
    CHttpConnection(const std::shared_ptr<CWebShared>& ptrShared, tcp::socket&& tSocket, TTlsContextPtr ptrTls,
                    const std::string& strAddress)
        : m_ptrShared(ptrShared), m_tStream(std::move(tSocket), std::move(ptrTls)), m_strAddress(strAddress)
    {
    }
    // Runs when the last handler lets go of the connection, so no path that closes the socket has
    // to give back the slot itself. After an upgrade the viewer owns the connection count, and
    // lowering it here too would count it twice.
    ~CHttpConnection()
    {
        ReleaseSlot();
        if (!m_bHandedOver) {
            m_ptrShared->m_uConnections--;
        }
    }

    // One of the address's HTTP connections (kMaxWebHttpPerAddress); false
    // when it has them all.
    static bool TakeSlot(CWebShared& tShared, const std::string& strAddress)
    {
        std::lock_guard<std::mutex> tLock(tShared.m_mtx);
        // Counted before a connection object exists, so an address at its limit costs neither an
        // object nor a TLS handshake. ReleaseSlot gives the slot back.
        size_t& uCount = tShared.m_mapHttpPerAddress[strAddress];
        if (uCount >= kMaxWebHttpPerAddress) {
            return false;
        }
        ++uCount;
        return true;
    }

    // Over TLS the handshake first, under the request's time limit.
    void Start()
    {
        if (!m_tStream.IsTls()) {
            Read();
            return;
        }
        // Without this limit a client that never finishes its handshake would keep its slot for
        // good. Read sets the limit anew for the request.
        m_tStream.Tcp().expires_after(std::chrono::milliseconds(kWebRequestTimeoutMs));
        auto ptrSelf = shared_from_this();
        m_tStream.AsyncHandshake([this, ptrSelf](beast::error_code tErr) {
            if (tErr) {
                Shutdown();
                return;
            }
            Read();
        });
    }

private:
    typedef http::response<http::string_body> TResponse;

    // Called from Upgrade and again from the destructor; the flag makes the second call do
    // nothing, so the address's count is lowered once.
    void ReleaseSlot()
    {
        if (m_bSlotReleased) {
            return;
        }
        m_bSlotReleased = true;
        std::lock_guard<std::mutex> tLock(m_ptrShared->m_mtx);
        auto it = m_ptrShared->m_mapHttpPerAddress.find(m_strAddress);
        if (it != m_ptrShared->m_mapHttpPerAddress.end() && --it->second == 0) {
            m_ptrShared->m_mapHttpPerAddress.erase(it);
        }
    }

    void Read()
    {
        // A parser handles one message, so each request on a kept connection gets a new one.
        // m_tBuffer stays, as it may already hold bytes of the next request.
        m_optParser.emplace();
        m_optParser->header_limit(kMaxWebHeaderBytes);
        m_optParser->body_limit(kMaxWebBodyBytes);
        m_tStream.Tcp().expires_after(std::chrono::milliseconds(kWebRequestTimeoutMs));
        auto ptrSelf = shared_from_this();
        http::async_read(m_tStream, m_tBuffer, *m_optParser, [this, ptrSelf](beast::error_code tErr, size_t) {
            if (tErr) {
                // A client that simply goes away is no bad request. Other errors, the time-out
                // among them, are counted.
                if (tErr != http::error::end_of_stream && tErr != asio::error::eof &&
                    tErr != asio::error::operation_aborted && tErr != asio::error::connection_reset) {
                    m_ptrShared->m_uBadRequests++;
                    // Too large a request gets an answer that says so; the other errors just close
                    // the connection. Keep-alive is off, because the rest of the request is still
                    // unread.
                    if (tErr == http::error::header_limit) {
                        SendStatus(http::status::request_header_fields_too_large, "Request headers too large", false);
                        return;
                    }
                    if (tErr == http::error::body_limit) {
                        SendStatus(http::status::payload_too_large, "Request body too large", false);
                        return;
                    }
                }
                Shutdown();
                return;
            }
            m_ptrShared->m_uRequests++;
            Handle(m_optParser->release());
        });
    }

    void Shutdown()
    {
        beast::error_code tIgnored;
        m_tStream.Tcp().socket().shutdown(tcp::socket::shutdown_both, tIgnored);
        m_tStream.Tcp().socket().close(tIgnored);
    }

    // Builds each answer, so the protective headers are set in one place. The default is no-store,
    // since pages depend on who is logged in; the script and the style sheet replace it.
    TResponse Make(http::status eStatus, const std::string& strType, std::string strBody, bool bKeepAlive)
    {
        TResponse tResponse(eStatus, 11);
        tResponse.set(http::field::server, "kavra-relay");
        tResponse.set(http::field::content_type, strType);
        tResponse.set("Content-Security-Policy", kContentSecurityPolicy);
        tResponse.set("X-Content-Type-Options", "nosniff");
        tResponse.set("X-Frame-Options", "DENY");
        tResponse.set("Referrer-Policy", "same-origin");  // "no-referrer" makes form posts say Origin: null
        tResponse.set(http::field::cache_control, "no-store");
        tResponse.keep_alive(bKeepAlive);
        tResponse.body() = std::move(strBody);
        // Sets Content-Length from the body, so it must come after the body is in place.
        tResponse.prepare_payload();
        return tResponse;
    }

    // The response is shared with the handler because the write reads from it until it completes.
    // The next request is read only after that, so answers keep the order of the requests.
    void Send(TResponse tResponse)
    {
        auto ptrResponse = std::make_shared<TResponse>(std::move(tResponse));
        auto ptrSelf = shared_from_this();
        m_tStream.Tcp().expires_after(std::chrono::milliseconds(kWebRequestTimeoutMs));
        http::async_write(m_tStream, *ptrResponse, [this, ptrSelf, ptrResponse](beast::error_code tErr, size_t) {
            // A relay that stops ends kept connections here, after their present answer.
            if (tErr || !ptrResponse->keep_alive() || m_ptrShared->m_bStopping) {
                Shutdown();
                return;
            }
            Read();
        });
    }

    void SendStatus(http::status eStatus, const std::string& strText, bool bKeepAlive)
    {
        Send(Make(eStatus, "text/html; charset=utf-8", MessagePage(strText, strText), bKeepAlive));
    }

    // Status 303 makes the browser fetch the target with GET, so reloading the page does not send
    // a login form again. An empty strCookie leaves the browser's cookie alone.
    void Redirect(const std::string& strTo, const std::string& strCookie, bool bKeepAlive)
    {
        TResponse tResponse = Make(http::status::see_other, "text/plain; charset=utf-8", "", bKeepAlive);
        tResponse.set(http::field::location, strTo);
        if (!strCookie.empty()) {
            tResponse.set(http::field::set_cookie, strCookie);
        }
        Send(std::move(tResponse));
    }

    // HttpOnly hides the cookie from scripts, SameSite=Strict keeps it off requests that come from
    // other sites. A Max-Age of 0 makes the browser delete it; twelve hours are 43200.
    std::string CookieLine(const std::string& strValue, long lMaxAge) const
    {
        return std::string(kWebCookieName) + "=" + strValue + "; Path=/; HttpOnly; SameSite=Strict" +
               (m_ptrShared->Secure() ? "; Secure" : "") + "; Max-Age=" + std::to_string(lMaxAge);
    }

    // The account of the request's session cookie, or null.
    const TAccountConfig* Session(const http::request<http::string_body>& tRequest, const TRelayConfig& tConfig,
                                  std::string* pstrCookie, std::string* pstrId, time_t* ptExpiry)
    {
        const auto it = tRequest.find(http::field::cookie);
        if (it == tRequest.end()) {
            return nullptr;
        }
        *pstrCookie = CookieValue(std::string(it->value()), kWebCookieName);
        std::string strUser;
        // The result points into tConfig. *pstrCookie is filled even when the check fails, so
        // callers must go by the returned pointer.
        if (!m_ptrShared->m_tCookies.Check(*pstrCookie, tConfig, time(nullptr), &strUser, pstrId, ptExpiry)) {
            return nullptr;
        }
        return tConfig.FindAccount(strUser);
    }

    // A request from a page of another site: its Origin names another host.
    bool ForeignOrigin(const http::request<http::string_body>& tRequest, bool bRequired) const
    {
        // A missing Origin is accepted for forms (bRequired false) but not for a WebSocket, since
        // browsers send it with each WebSocket handshake.
        const auto itOrigin = tRequest.find(http::field::origin);
        if (itOrigin == tRequest.end()) {
            return bRequired;
        }
        const auto itHost = tRequest.find(http::field::host);
        if (itHost == tRequest.end()) {
            return true;
        }
        // Compared as whole strings: the scheme follows the relay's own TLS setting, and the Host
        // header brings the port if it has one.
        const std::string strExpected =
            std::string(m_ptrShared->Secure() ? "https://" : "http://") + std::string(itHost->value());
        return std::string(itOrigin->value()) != strExpected;
    }

    // Answers one request. The order matters: the files and the forms come before the general GET
    // test, then the path and query are checked, then the session, the channel and, for a
    // WebSocket, the origin.
    void Handle(http::request<http::string_body> tRequest)
    {
        const bool bKeepAlive = tRequest.keep_alive();
        const std::string strTarget(tRequest.target());
        const size_t uQuery = strTarget.find('?');
        const std::string strPath = strTarget.substr(0, uQuery);
        const std::string strQuery = uQuery == std::string::npos ? std::string() : strTarget.substr(uQuery + 1);
        // Held to the end of the call, because ptAccount and tRef point into this configuration; a
        // reload meanwhile does not pull it away.
        const TRelayConfigPtr ptrConfig = m_ptrShared->m_tHost.Config();
        std::string strCookie, strId;
        time_t tExpiry = 0;
        const TAccountConfig* ptAccount = Session(tRequest, *ptrConfig, &strCookie, &strId, &tExpiry);
        const http::verb eVerb = tRequest.method();

        // Served without a session, as the login page needs both files.
        if (strPath == "/web.js" || strPath == "/web.css") {
            if (eVerb != http::verb::get) {
                SendStatus(http::status::method_not_allowed, "Method not allowed", bKeepAlive);
                return;
            }
            const bool bScript = strPath == "/web.js";
            TResponse tResponse = Make(http::status::ok,
                                       bScript ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8",
                                       bScript ? m_ptrShared->m_strScript : m_ptrShared->m_strStyle, bKeepAlive);
            // Unlike the pages these may be kept by the browser, but it has to ask again before
            // using them, so a relay with new files is not shown with old ones.
            tResponse.set(http::field::cache_control, "no-cache");
            Send(std::move(tResponse));
            return;
        }
        if (strPath == "/login" || strPath == "/logout") {
            // Forms of this site only: a GET goes to the wall, a post from another site is refused.
            if (eVerb != http::verb::post) {
                Redirect("/", "", bKeepAlive);
                return;
            }
            if (ForeignOrigin(tRequest, false)) {
                SendStatus(http::status::forbidden, "Forbidden", false);
                return;
            }
        }
        if (strPath == "/login") {
            Login(tRequest.body(), bKeepAlive);
            return;
        }
        if (strPath == "/logout") {
            if (ptAccount != nullptr) {
                m_ptrShared->m_tCookies.Revoke(strId, tExpiry, time(nullptr));
                RELAY_LOG(LOG_INFO, "web %s: \"%s\" logged out", m_strAddress.c_str(),
                          Printable(ptAccount->strUser, kMaxLoggedName).c_str());
            }
            // The browser's cookie is cleared even without a valid session, which also removes an
            // expired one.
            Redirect("/", CookieLine("", 0), bKeepAlive);
            return;
        }
        if (eVerb != http::verb::get) {
            SendStatus(http::status::method_not_allowed, "Method not allowed", bKeepAlive);
            return;
        }
        if (strPath == "/") {
            // The login form is served at the same address as the wall, so both /login and /logout
            // can simply redirect there.
            if (ptAccount == nullptr) {
                Send(Make(http::status::ok, "text/html; charset=utf-8", LoginPage(""), bKeepAlive));
            } else {
                Send(Make(http::status::ok, "text/html; charset=utf-8", WallPage(*ptrConfig, *ptAccount), bKeepAlive));
            }
            return;
        }
        const bool bView = strPath.rfind("/view/", 0) == 0;
        const bool bLive = strPath.rfind("/live/", 0) == 0;
        if (!bView && !bLive) {
            SendStatus(http::status::not_found, "Not found", bKeepAlive);
            return;
        }
        bool bSub = false;
        if (!strQuery.empty()) {
            if (strQuery == "stream=sub") {
                bSub = true;
            } else if (strQuery != "stream=main") {
                SendStatus(http::status::bad_request, "Bad request: stream is main or sub", bView && bKeepAlive);
                return;
            }
        }
        uint32_t uCode = 0;
        // Both "/view/" and "/live/" are six characters long, so the code starts at the same
        // offset.
        if (!ParseCode(strPath.substr(6), &uCode)) {
            SendStatus(http::status::not_found, "Not found", bView && bKeepAlive);
            return;
        }
        // Tested before the session, so a plain GET of a live path gets this answer whether or not
        // somebody is logged in.
        if (bLive && !websocket::is_upgrade(tRequest)) {
            SendStatus(http::status::bad_request, "A WebSocket upgrade is expected here", false);
            return;
        }
        if (ptAccount == nullptr) {
            if (bLive) {
                m_ptrShared->m_auRefused[REFUSE_NO_SESSION]++;
                SendStatus(http::status::unauthorized, "Not logged in", false);
            } else {
                Redirect("/", "", bKeepAlive);
            }
            return;
        }
        TChannelRef tRef;
        if (!ResolveChannel(*ptrConfig, *ptAccount, uCode, &tRef)) {
            if (bLive) {
                m_ptrShared->m_auRefused[REFUSE_FORBIDDEN]++;
            }
            SendStatus(http::status::forbidden, "No such channel for this account", bLive ? false : bKeepAlive);
            return;
        }
        if (bView) {
            Send(Make(http::status::ok, "text/html; charset=utf-8", ViewPage(*ptAccount, tRef, bSub), bKeepAlive));
            return;
        }
        if (ForeignOrigin(tRequest, true)) {
            m_ptrShared->m_auRefused[REFUSE_ORIGIN]++;
            SendStatus(http::status::forbidden, "Forbidden origin", false);
            return;
        }
        // A request for the sub stream of a channel that has none gets the main stream and not an
        // error.
        Upgrade(std::move(tRequest), strCookie, tRef, bSub && tRef.ptChannel->bHasSub);
    }

    // Turns the HTTP connection into a CWebViewer. What can be refused is refused first; after the
    // handover the socket belongs to the viewer, and this object only waits to be destroyed.
    void Upgrade(http::request<http::string_body> tRequest, const std::string& strCookie, const TChannelRef& tRef,
                 bool bSub)
    {
        const TStreamHubPtr ptrHub = m_ptrShared->m_tHost.FindHub(tRef.ptDvr->strId, tRef.ptChannel->uNumber, bSub);
        if (!ptrHub) {
            m_ptrShared->m_auRefused[REFUSE_FORBIDDEN]++;
            SendStatus(http::status::forbidden, "No such channel for this account", false);
            return;
        }
        // Read from the present configuration and not from m_tConfig, so a reload changes the
        // limit for the next upgrade.
        const uint32_t uPerAddress = m_ptrShared->m_tHost.Config()->tWeb.uMaxSocketsPerAddress;
        {
            std::lock_guard<std::mutex> tLock(m_ptrShared->m_mtx);
            size_t& uCount = m_ptrShared->m_mapPerAddress[m_strAddress];
            if (uCount >= uPerAddress) {
                // operator[] has just created the entry if the limit is 0; it is removed so that
                // refused addresses do not collect in the map.
                if (uCount == 0) {
                    m_ptrShared->m_mapPerAddress.erase(m_strAddress);
                }
                m_ptrShared->m_auRefused[REFUSE_PER_ADDRESS]++;
                SendStatus(http::status::too_many_requests, "Too many live views from this address", false);
                return;
            }
            // Test and increment happen under one lock, so two upgrades at the same time cannot
            // both take the last place.
            ++uCount;
        }
        m_bHandedOver = true;  // the viewer counts the connection from here on
        ReleaseSlot();         // and it is a WebSocket of the address now
        m_ptrShared->m_uSocketsTotal++;
        CWebViewer::TWho tWho;
        tWho.strAddress = m_strAddress;
        tWho.strCookie = strCookie;
        tWho.strDvrId = tRef.ptDvr->strId;
        tWho.uChannel = tRef.ptChannel->uNumber;
        tWho.uChannelCode = tRef.uCode;
        tWho.bSub = bSub;
        auto ptrViewer = std::make_shared<CWebViewer>(m_ptrShared, std::move(m_tStream), tWho);
        {
            std::lock_guard<std::mutex> tLock(m_ptrShared->m_mtx);
            auto& vec = m_ptrShared->m_vecViewers;
            // Viewers do not remove themselves from the list, so the expired ones are swept out
            // here and it stays near the number of live viewers.
            vec.erase(std::remove_if(vec.begin(), vec.end(), [](const std::weak_ptr<CWebViewer>& p) { return p.expired(); }),
                      vec.end());
            vec.push_back(ptrViewer);
        }
        // Outside the lock above, because StreamOf takes the same mutex.
        ptrViewer->Start(std::move(tRequest), m_ptrShared->StreamOf(ptrHub));
    }

    // Checks the form here and the password through the host, which answers by callback; no other
    // request is read from the connection until that answer has been sent.
    void Login(const std::string& strBody, bool bKeepAlive)
    {
        std::string strUser, strPassword;
        // A malformed or oversized form gets the same words as a wrong password and does not reach
        // CheckLogin. An empty password is passed on and judged there.
        if (!FormField(strBody, "user", &strUser) || !FormField(strBody, "password", &strPassword) ||
            strUser.empty() || strUser.size() > kMaxWebCredentialBytes || strPassword.size() > kMaxWebCredentialBytes) {
            Send(Make(http::status::ok, "text/html; charset=utf-8", LoginPage("Wrong user name or password."),
                      bKeepAlive));
            return;
        }
        auto ptrSelf = shared_from_this();
        auto tExecutor = m_tStream.get_executor();
        m_ptrShared->m_tHost.CheckLogin(
            m_strAddress, strUser, strPassword, [this, ptrSelf, tExecutor, strUser, bKeepAlive](ELoginResult eResult) {
                // The callback may come on another thread, so the rest is posted to the
                // connection's strand. ptrSelf keeps the connection alive until then.
                asio::post(tExecutor, [this, ptrSelf, strUser, bKeepAlive, eResult] {
                    if (eResult == LOGIN_BUSY) {
                        Send(Make(http::status::service_unavailable, "text/html; charset=utf-8",
                                  LoginPage("Too many logins are being checked: try again in a moment."),
                                  bKeepAlive));
                        return;
                    }
                    const TRelayConfigPtr ptrConfig = m_ptrShared->m_tHost.Config();
                    // The account is looked up again in the present configuration: a reload during
                    // the check may have removed it, and the login then fails although the
                    // password was right.
                    const TAccountConfig* ptAccount =
                        eResult == LOGIN_OK ? ptrConfig->FindAccount(strUser) : nullptr;
                    if (ptAccount == nullptr) {
                        RELAY_LOG(LOG_WARN, "web %s: login as \"%s\" refused%s", m_strAddress.c_str(),
                                  Printable(strUser, kMaxLoggedName).c_str(),
                                  eResult == LOGIN_RATE_LIMITED ? ": too many failed logins from this address" : "");
                        // An unknown user and a wrong password get the same text, so the page does
                        // not tell which names exist.
                        Send(Make(http::status::ok, "text/html; charset=utf-8",
                                  LoginPage(eResult == LOGIN_RATE_LIMITED
                                                ? "Too many failed logins from this address: try again later."
                                                : "Wrong user name or password."),
                                  bKeepAlive));
                        return;
                    }
                    RELAY_LOG(LOG_INFO, "web %s: \"%s\" logged in", m_strAddress.c_str(),
                              Printable(ptAccount->strUser, kMaxLoggedName).c_str());
                    const uint32_t uHours = ptrConfig->tWeb.uSessionHours;
                    const std::string strValue = m_ptrShared->m_tCookies.Issue(*ptAccount, uHours, time(nullptr));
                    // The cookie lives in the browser as long as the signed expiry inside it:
                    // uHours * 3600 seconds in both.
                    Redirect("/", CookieLine(strValue, static_cast<long>(uHours) * 3600), bKeepAlive);
                });
            });
    }

    std::shared_ptr<CWebShared> m_ptrShared;
    CWebByteStream m_tStream;
    beast::flat_buffer m_tBuffer;
    std::optional<http::request_parser<http::string_body>> m_optParser;
    std::string m_strAddress;
    // Set in Upgrade; tells the destructor that the viewer now owns the connection count.
    bool m_bHandedOver = false;
    bool m_bSlotReleased = false;
};

// ---------------------------------------------------------------------------
// CWebServer

CWebServer::CWebServer(IWebHost& tHost, asio::io_context& tIo)
    : m_tIo(tIo), m_tAcceptor(tIo), m_ptrShared(std::make_shared<CWebShared>(tHost, tIo))
{
}

CWebServer::~CWebServer() { Stop(); }

// Does all that can fail before Start. The listener comes last, so a missing certificate, key or
// file leaves no port open.
bool CWebServer::Open(const TWebConfig& tConfig, const tcp::endpoint& tEndpoint, std::string& strError)
{
    if (tConfig.bTls && !m_ptrShared->m_tHost.TlsContext()) {
        strError = "web.tls = true needs the relay's [tls] certificate, which this relay does not have";
        return false;
    }
    m_ptrShared->m_tConfig = tConfig;
    if (!m_ptrShared->m_tCookies.LoadKey(tConfig.strKeyFile, strError)) {
        return false;
    }
    const std::string strDir = tConfig.strFiles.empty() ? std::string(KAVRA_RELAY_WEB_DIR) : tConfig.strFiles;
    if (!ReadSmallFile(strDir + "/web.js", &m_ptrShared->m_strScript, strError) ||
        !ReadSmallFile(strDir + "/web.css", &m_ptrShared->m_strStyle, strError)) {
        return false;
    }
    if (!OpenListener(m_tAcceptor, tEndpoint, strError)) {
        strError = "web view: " + strError;
        return false;
    }
    // Asked from the socket, so that it is the real port even if the endpoint says 0 and the
    // system picks one.
    m_wPort = m_tAcceptor.local_endpoint().port();
    if (tConfig.strKeyFile.empty()) {
        RELAY_LOG(LOG_INFO, "web view: no web.key_file: logins end when the relay restarts");
    }
    return true;
}

// Begins accepting and starts the tick, a function that arms the timer, visits the viewers when it
// fires and then calls itself again. The next interval is counted from the end of that work, so
// two ticks do not overlap.
void CWebServer::Start()
{
    Accept();
    // The tick: write stalls, sessions and grants after a reload, replaced streams.
    std::shared_ptr<CWebShared> ptrShared = m_ptrShared;
    auto ptrTick = std::make_shared<std::function<void()>>();
    // The function refers to itself weakly. With a shared pointer it would own itself and never be
    // freed; m_ptrTick is its owner, and when Stop resets that, lock() fails and the tick ends.
    std::weak_ptr<std::function<void()>> ptrWeakTick = ptrTick;
    *ptrTick = [ptrShared, ptrWeakTick] {
        ptrShared->m_tTick.expires_after(std::chrono::milliseconds(kWebTickMs));
        ptrShared->m_tTick.async_wait([ptrShared, ptrWeakTick](const boost::system::error_code& tErr) {
            auto ptrNext = ptrWeakTick.lock();
            if (tErr || ptrShared->m_bStopping || !ptrNext) {
                return;
            }
            // The viewers are held by shared pointers and visited without the shared mutex, since
            // Tick and ~CWebViewer may need it. The list is declared outside the locked block, so
            // last references are dropped after the unlock.
            std::vector<std::shared_ptr<CWebViewer>> vecViewers;
            {
                std::lock_guard<std::mutex> tLock(ptrShared->m_mtx);
                for (const auto& ptrWeak : ptrShared->m_vecViewers) {
                    if (auto ptr = ptrWeak.lock()) {
                        vecViewers.push_back(ptr);
                    }
                }
            }
            for (const auto& ptrViewer : vecViewers) {
                ptrViewer->Tick();
            }
            (*ptrNext)();
        });
    };
    m_ptrTick = ptrTick;
    (*ptrTick)();
}

// Keeps one accept pending; each completed one starts the next. The chain ends when the acceptor
// is closed or the relay stops.
void CWebServer::Accept()
{
    std::shared_ptr<CWebShared> ptrShared = m_ptrShared;
    // Each connection gets a strand of its own, so its handlers do not run at the same time even
    // if several threads run the io_context.
    m_tAcceptor.async_accept(asio::make_strand(m_tIo), [this, ptrShared](const boost::system::error_code& tErr,
                                                                         tcp::socket tSocket) {
        if (tErr == asio::error::operation_aborted || !m_tAcceptor.is_open() || ptrShared->m_bStopping) {
            return;
        }
        if (!tErr) {
            boost::system::error_code tPeerErr;
            const tcp::endpoint tPeer = tSocket.remote_endpoint(tPeerErr);
            const std::string strAddress = tPeerErr ? std::string("?") : tPeer.address().to_string();
            // The total is tested first, so a slot is taken only for a connection that may stay. A
            // peer whose address can no longer be read counts under "?".
            if (ptrShared->m_uConnections.load() >= kMaxWebConnections ||
                !CHttpConnection::TakeSlot(*ptrShared, strAddress)) {
                ptrShared->m_uConnectionsRefused++;
                boost::system::error_code tIgnored;
                tSocket.close(tIgnored);
            } else {
                ptrShared->m_uConnections++;
                // Asked from the host for each connection, so a new connection uses the context
                // the host has at that moment.
                TTlsContextPtr ptrTls = ptrShared->Secure() ? ptrShared->m_tHost.TlsContext() : TTlsContextPtr();
                std::make_shared<CHttpConnection>(ptrShared, std::move(tSocket), std::move(ptrTls), strAddress)
                    ->Start();
            }
            Accept();
            return;
        }
        // Out of descriptors or the like: a pause instead of a spin.
        auto ptrTimer = std::make_shared<asio::steady_timer>(m_tIo, std::chrono::milliseconds(kAcceptRetryMs));
        ptrTimer->async_wait([this, ptrTimer](const boost::system::error_code& tWaitErr) {
            if (!tWaitErr) {
                Accept();
            }
        });
    });
}

// Takes effect once; exchange makes a second call, such as the one from the destructor, return at
// once. It posts the closing and does not wait for connections to end: viewers get a close frame,
// HTTP connections end after their answer or at their time limit.
void CWebServer::Stop()
{
    if (m_ptrShared->m_bStopping.exchange(true)) {
        return;
    }
    std::shared_ptr<CWebShared> ptrShared = m_ptrShared;
    // Acceptor and timer are used by handlers of the io_context, so they are closed there too and
    // not on the calling thread.
    asio::post(m_tIo, [this, ptrShared] {
        boost::system::error_code tIgnored;
        m_tAcceptor.close(tIgnored);
        ptrShared->m_tTick.cancel();
    });
    m_ptrTick.reset();
    std::vector<std::shared_ptr<CWebViewer>> vecViewers;
    {
        // The references are collected under the lock and used after it, for the same reason as in
        // the tick.
        std::lock_guard<std::mutex> tLock(m_ptrShared->m_mtx);
        for (const auto& ptrWeak : m_ptrShared->m_vecViewers) {
            if (auto ptr = ptrWeak.lock()) {
                vecViewers.push_back(ptr);
            }
        }
        m_ptrShared->m_vecViewers.clear();
    }
    for (const auto& ptrViewer : vecViewers) {
        ptrViewer->Close("the relay stops", false, true);
    }
}

// Metrics in the Prometheus text format. Each counter is read on its own, so values that change
// meanwhile need not add up exactly.
std::string CWebServer::StatusText() const
{
    const CWebShared& s = *m_ptrShared;
    std::ostringstream tOut;
    auto fnSeries = [&tOut](const char* szName, const char* szHelp, const char* szType, uint64_t uValue) {
        tOut << "# HELP " << szName << " " << szHelp << "\n# TYPE " << szName << " " << szType << "\n"
             << szName << " " << uValue << "\n";
    };
    fnSeries("kavra_relay_web_connections", "Web view connections now (HTTP and WebSocket).", "gauge",
             s.m_uConnections.load());
    fnSeries("kavra_relay_web_sockets", "Live WebSockets now.", "gauge", m_ptrShared->Sockets());
    fnSeries("kavra_relay_web_requests_total", "HTTP requests read.", "counter", s.m_uRequests.load());
    fnSeries("kavra_relay_web_bad_requests_total", "HTTP requests malformed, too large or too slow.", "counter",
             s.m_uBadRequests.load());
    fnSeries("kavra_relay_web_connections_refused_total",
             "Connections turned away at kMaxWebConnections or kMaxWebHttpPerAddress.", "counter",
             s.m_uConnectionsRefused.load());
    fnSeries("kavra_relay_web_sockets_total", "WebSockets accepted.", "counter", s.m_uSocketsTotal.load());
    tOut << "# HELP kavra_relay_web_sockets_refused_total WebSocket upgrades refused, by reason.\n"
            "# TYPE kavra_relay_web_sockets_refused_total counter\n";
    // Reasons that have not occurred appear with 0, so each series exists from the start.
    for (int i = 0; i < REFUSALS; ++i) {
        tOut << "kavra_relay_web_sockets_refused_total{reason=\"" << kRefusalNames[i] << "\"} "
             << s.m_auRefused[i].load() << "\n";
    }
    fnSeries("kavra_relay_web_sockets_dropped_total",
             "WebSockets closed for a fault of the browser (malformed or oversized frames, not reading).", "counter",
             s.m_uSocketsDropped.load());
    fnSeries("kavra_relay_web_fragments_sent_total", "MP4 fragments written to browsers.", "counter",
             s.m_uFragmentsSent.load());
    fnSeries("kavra_relay_web_bytes_sent_total", "Bytes written to WebSockets.", "counter", s.m_uBytesSent.load());
    fnSeries("kavra_relay_web_fragments_dropped_total", "MP4 fragments dropped for slow browsers.", "counter",
             s.m_uFragmentsDropped.load());
    fnSeries("kavra_relay_web_frames_muxed_total", "Frames muxed into MP4 fragments (once per stream).", "counter",
             s.m_uMuxed.load());
    fnSeries("kavra_relay_web_mux_refused_total", "Heads and frames the muxer could not take.", "counter",
             s.m_uMuxRefused.load());
    return tOut.str();
}

// ---------------------------------------------------------------------------

bool FormField(const std::string& strBody, const std::string& strName, std::string* pstrValue)
{
    // Walks the pairs between '&' signs; the first pair with the name decides. The test with <=
    // lets an empty body pass through once and return false. *pstrValue is written only on
    // success.
    size_t uAt = 0;
    while (uAt <= strBody.size()) {
        size_t uEnd = strBody.find('&', uAt);
        if (uEnd == std::string::npos) {
            uEnd = strBody.size();
        }
        // The search may run past this pair into the next one, so uEq < uEnd is needed: in
        // "a&user=x" the first '=' does not belong to "a".
        const size_t uEq = strBody.find('=', uAt);
        if (uEq != std::string::npos && uEq < uEnd && strBody.compare(uAt, uEq - uAt, strName) == 0 &&
            uEq - uAt == strName.size()) {
            std::string strOut;
            for (size_t i = uEq + 1; i < uEnd; ++i) {
                const char c = strBody[i];
                // Form encoding: "a%2Bb+c" becomes "a+b c". The '+' is replaced before anything is
                // decoded from %2B, so a real plus sign survives.
                if (c == '+') {
                    strOut += ' ';
                } else if (c == '%') {
                    // Both hex digits must lie within this pair. In "%4" at the end of a value i +
                    // 2 equals uEnd and the field is refused, so the digits are not taken from the
                    // next pair.
                    if (i + 2 >= uEnd) {
                        return false;
                    }
                    const int iHigh = isxdigit(static_cast<unsigned char>(strBody[i + 1]))
                                          ? (isdigit(static_cast<unsigned char>(strBody[i + 1]))
                                                 ? strBody[i + 1] - '0'
                                                 : (tolower(strBody[i + 1]) - 'a' + 10))
                                          : -1;
                    const int iLow = isxdigit(static_cast<unsigned char>(strBody[i + 2]))
                                         ? (isdigit(static_cast<unsigned char>(strBody[i + 2]))
                                                ? strBody[i + 2] - '0'
                                                : (tolower(strBody[i + 2]) - 'a' + 10))
                                         : -1;
                    if (iHigh < 0 || iLow < 0) {
                        return false;
                    }
                    // Two digits make one byte: %41 gives 4 * 16 + 1 = 65, the letter A. Bytes
                    // above 0x7F are appended as they are, so UTF-8 names come through.
                    strOut += static_cast<char>(iHigh * 16 + iLow);
                    i += 2;
                } else {
                    strOut += c;
                }
            }
            *pstrValue = strOut;
            return true;
        }
        uAt = uEnd + 1;
    }
    return false;
}

// Both kinds of quotes are replaced too, so the result fits into an attribute value as well as
// into text. Working byte by byte leaves UTF-8 intact, since the bytes of its longer characters
// are all 0x80 or higher.
std::string HtmlEscape(const std::string& strText)
{
    std::string strOut;
    for (char c : strText) {
        switch (c) {
        case '&': strOut += "&amp;"; break;
        case '<': strOut += "&lt;"; break;
        case '>': strOut += "&gt;"; break;
        case '"': strOut += "&quot;"; break;
        case '\'': strOut += "&#39;"; break;
        default: strOut += c;
        }
    }
    return strOut;
}

}  // namespace Relay
}  // namespace Kavra
