// SPDX-License-Identifier: Apache-2.0
// The web view's server in the test's process, spoken to byte by byte: the
// login through the relay's login check, the session cookie, the grants, the
// WebSocket's init segment and fragments, and bad input (oversized headers
// and bodies, upgrades without a session or from another origin, malformed
// and oversized WebSocket frames, a flood of upgrades from one address, a
// browser that does not read).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RelayTestSupport.h"
#include "relay/web/WebServer.h"
#include "tests/support/TlsCerts.h"

namespace {

using namespace RelayTest;

// The page files are taken from the source tree, so the tests need no installed copy.
std::string PageFolder() { return std::string(KAVRA_SOURCE_DIR) + "/relay/web/page"; }

// Builds a whole configuration: alice may see both DVRs, bob DVR-2 alone. Keys belong to the table
// opened last, so strLimits lands in [limits], strWebExtra in [web] and strCamera in both
// channels' main streams. strCamera has to end in a newline, because the next table header follows
// it directly. Port 0 lets the system pick a free port.
std::string WebToml(const std::string& strWebExtra, const std::string& strLimits = "",
                    const std::string& strCamera = "width = 160\nheight = 120\nfps = 25\ngop = 25\n")
{
    return "[server]\nlog_level = \"warn\"\n[limits]\n" + strLimits + "\n[web]\nlisten = \"127.0.0.1:0\"\nfiles = \"" +
           PageFolder() + "\"\n" + strWebExtra + "\n[[account]]\nuser = \"alice\"\npassword_hash = \"" +
           TestHash("secret") + "\"\ndvrs = [\"DVR-1\", \"DVR-2\"]\n[[account]]\nuser = \"bob\"\npassword_hash = \"" +
           TestHash("hunter2") + "\"\ndvrs = [\"DVR-2\"]\n[[dvr]]\nid = \"DVR-1\"\nnumber = 1\n[[dvr.channel]]\n"
           "number = 1\ncaption = \"Hall <&> stairs\"\n[dvr.channel.main]\nkind = \"test\"\n" + strCamera +
           "[[dvr]]\nid = \"DVR-2\"\nnumber = 2\nform = \"index\"\n[[dvr.channel]]\nnumber = 1\ncaption = \"Door\"\n"
           "[dvr.channel.main]\nkind = \"test\"\n" + strCamera;
}

// A blocking loopback socket with time-outs.
class CSocket {
public:
    explicit CSocket(uint16_t wPort, int iReceiveBuffer = 0)
    {
        m_iFd = socket(AF_INET, SOCK_STREAM, 0);
        if (iReceiveBuffer > 0) {
            // Set before connect, so that the small window is already the one offered in the
            // handshake.
            setsockopt(m_iFd, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
        }
        sockaddr_in tAddr = {};
        tAddr.sin_family = AF_INET;
        tAddr.sin_port = htons(wPort);
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot return a failure, so the outcome is kept for Ok().
        m_bOk = connect(m_iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
    }
    ~CSocket()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    bool Ok() const { return m_bOk; }
    bool Send(const std::string& str)
    {
        size_t uAt = 0;
        while (uAt < str.size()) {
            // send may take just a part, hence the loop. MSG_NOSIGNAL turns a connection closed by
            // the relay into an error return; otherwise SIGPIPE would end the test process.
            const ssize_t i = send(m_iFd, str.data() + uAt, str.size() - uAt, MSG_NOSIGNAL);
            if (i <= 0) {
                return false;
            }
            uAt += static_cast<size_t>(i);
        }
        return true;
    }
    // Reads what comes within iMs (up to uMax bytes); false when closed first.
    bool Read(std::string* pstr, size_t uMax, int iMs)
    {
        // The deadline is fixed once, so a peer that sends a trickle cannot stretch the wait.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        // uMax bounds the whole string, including what it held on entry. Callers that keep a
        // remainder therefore pass size() plus what they want to add.
        while (pstr->size() < uMax) {
            const int iLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
            if (iLeft <= 0) {
                // Running out of time is not a failure: true means "still open", whether or not
                // any bytes came.
                return true;
            }
            pollfd tPoll = {m_iFd, POLLIN, 0};
            if (poll(&tPoll, 1, iLeft) <= 0) {
                return true;
            }
            char ach[65536];
            const ssize_t i = recv(m_iFd, ach, std::min(sizeof(ach), uMax - pstr->size()), 0);
            // Zero is an orderly close and a negative value a reset or other error; both count as
            // closed. Bytes read before that stay in the string.
            if (i <= 0) {
                return false;
            }
            pstr->append(ach, static_cast<size_t>(i));
        }
        return true;
    }
    // Reads up to the end of an HTTP head (and what came with it).
    std::string ReadHead(int iMs = 5000)
    {
        std::string str;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (str.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < tEnd) {
            // Asks for one more byte each time, so the head ends exactly at its blank line and
            // whatever follows stays in the socket for the next Read. On a close or time-out the
            // caller gets the part that came.
            if (!Read(&str, str.size() + 1, 100)) {
                break;
            }
        }
        return str;
    }
    // True when the peer closes within iMs (what comes meanwhile is dropped).
    bool WaitClosed(int iMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (std::chrono::steady_clock::now() < tEnd) {
            // A new string every round, so a live stream that keeps sending neither fills the
            // limit nor grows in memory.
            std::string str;
            if (!Read(&str, 65536, 50)) {
                return true;
            }
        }
        return false;
    }
    int Fd() const { return m_iFd; }

private:
    int m_iFd = -1;
    bool m_bOk = false;
};

// Sends one request and returns everything until the server closes. Requests should carry
// "Connection: close"; on a connection kept open, the call lasts until its 5 s run out.
std::string HttpExchange(uint16_t wPort, const std::string& strRequest)
{
    CSocket tSocket(wPort);
    EXPECT_TRUE(tSocket.Ok());
    tSocket.Send(strRequest);
    std::string str;
    tSocket.Read(&str, 1 << 20, 5000);
    return str;
}

// Returns the cookie as "name=value", ready for a Cookie header, or an empty string when the login
// set none. The user and password go in as they are, so they must not hold characters that need
// form escapes.
std::string Login(uint16_t wPort, const std::string& strUser, const std::string& strPassword)
{
    const std::string strBody = "user=" + strUser + "&password=" + strPassword;
    const std::string strResponse =
        HttpExchange(wPort, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
    const size_t uAt = strResponse.find("Set-Cookie: kavra_session=");
    if (uAt == std::string::npos) {
        return std::string();
    }
    const size_t uStart = uAt + strlen("Set-Cookie: ");
    // Cuts from the cookie's name up to the first semicolon: "Set-Cookie: kavra_session=abc;
    // HttpOnly" gives "kavra_session=abc".
    return strResponse.substr(uStart, strResponse.find(';', uStart) - uStart);
}

// An empty cookie or origin leaves out the whole header, which is how the tests ask without a
// session or without an origin. The key can be fixed because the tests judge the response's status
// and not its accept value.
std::string Upgrade(const std::string& strPath, const std::string& strCookie, const std::string& strOrigin)
{
    return "GET " + strPath +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           (strOrigin.empty() ? std::string() : "Origin: " + strOrigin + "\r\n") +
           (strCookie.empty() ? std::string() : "Cookie: " + strCookie + "\r\n") + "\r\n";
}

// A masked client frame.
std::string ClientFrame(uint8_t byOpcode, const std::string& strPayload, bool bMask = true, bool bFin = true)
{
    std::string str;
    // The top bit marks the last frame of a message; the low four bits are the opcode.
    str += static_cast<char>((bFin ? 0x80 : 0) | byOpcode);
    const size_t n = strPayload.size();
    const uint8_t byMask = bMask ? 0x80 : 0;
    // Lengths below 126 fit in the second byte. Longer ones put 126 there and the length in two
    // bytes, high byte first: 300 gives 126, 0x01, 0x2C. The 64-bit form is not built, so a
    // payload must stay within 65535 bytes.
    if (n < 126) {
        str += static_cast<char>(byMask | n);
    } else {
        str += static_cast<char>(byMask | 126);
        str += static_cast<char>(n >> 8);
        str += static_cast<char>(n & 0xFF);
    }
    const char achKey[4] = {0x12, 0x34, 0x56, 0x78};
    if (bMask) {
        str.append(achKey, 4);
    }
    for (size_t i = 0; i < n; ++i) {
        // Masking XORs each byte with the key byte at its position modulo 4, so 'a' (0x61) at
        // position 0 is sent as 0x73.
        str += bMask ? static_cast<char>(strPayload[i] ^ achKey[i % 4]) : strPayload[i];
    }
    return str;
}

// Server frames (unmasked) out of a byte run: opcode and payload each.
struct TFrame {
    uint8_t byOpcode;
    std::string strPayload;
};
// Takes the complete frames off the front of str and leaves a partial one there, so the caller can
// append more bytes and call again. From 82 03 'a' 'b' 'c' 82 it returns one binary frame "abc"
// and keeps the last 82.
std::vector<TFrame> ParseFrames(std::string& str)
{
    std::vector<TFrame> vec;
    for (;;) {
        if (str.size() < 2) {
            break;
        }
        const uint8_t by0 = static_cast<uint8_t>(str[0]), by1 = static_cast<uint8_t>(str[1]);
        size_t uHead = 2;
        uint64_t uLen = by1 & 0x7F;
        if (uLen == 126) {
            if (str.size() < 4) {
                break;
            }
            // Cast to unsigned first: char may be signed, and a byte such as 0xC8 would otherwise
            // spread ones over the upper bits.
            uLen = (static_cast<uint64_t>(static_cast<uint8_t>(str[2])) << 8) | static_cast<uint8_t>(str[3]);
            uHead = 4;
        } else if (uLen == 127) {
            if (str.size() < 10) {
                break;
            }
            uLen = 0;
            for (int i = 0; i < 8; ++i) {
                uLen = (uLen << 8) | static_cast<uint8_t>(str[2 + i]);
            }
            uHead = 10;
        }
        // Nothing is erased until header and payload are both complete, so the next call starts
        // again at the same header.
        if (str.size() < uHead + uLen) {
            break;
        }
        vec.push_back(TFrame{static_cast<uint8_t>(by0 & 0x0F), str.substr(uHead, uLen)});
        str.erase(0, uHead + uLen);
    }
    return vec;
}

class RelayWeb : public ::testing::Test {
protected:
    // Can be called again after the relay is stopped, as the cookie key test does. The port is
    // read back each time because the configuration asks for port 0.
    bool Start(const std::string& strToml)
    {
        if (!m_tRelay.StartReal(strToml, true)) {
            ADD_FAILURE() << m_tRelay.Error();
            return false;
        }
        m_wPort = m_tRelay.Server().WebPort();
        return m_wPort != 0;
    }
    // Reads a counter from the status port, a listener apart from the web port, so a look at the
    // metrics uses up none of the web connections under test.
    double WebMetric(const std::string& strSeries)
    {
        return Metric(HttpGet(m_tRelay.StatusPort(), "/metrics"), strSeries);
    }
    // An open WebSocket of a logged-in user (the response head read).
    std::unique_ptr<CSocket> OpenLive(const std::string& strPath, const std::string& strCookie,
                                      std::string* pstrHead = nullptr, int iReceiveBuffer = 0)
    {
        // The status is not checked here; the caller looks at *pstrHead. The returned pointer owns
        // the connection, so a caller who drops it closes the WebSocket at once.
        std::unique_ptr<CSocket> ptrSocket(new CSocket(m_wPort, iReceiveBuffer));
        // The origin matches the Host header that Upgrade writes; the tests for a foreign or
        // absent origin send their own request.
        ptrSocket->Send(Upgrade(strPath, strCookie, "http://127.0.0.1"));
        std::string strHead = ptrSocket->ReadHead();
        if (pstrHead != nullptr) {
            *pstrHead = strHead;
        }
        return ptrSocket;
    }

    CTestRelay m_tRelay;
    uint16_t m_wPort = 0;
};

TEST_F(RelayWeb, LoginGrantsAndTheFragmentStream)
{
    ASSERT_TRUE(Start(WebToml("")));
    // The form, with the strict policy; a refused password: the form again, no cookie.
    const std::string strForm = HttpExchange(m_wPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(strForm.find("name=\"password\""), std::string::npos);
    EXPECT_NE(strForm.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    EXPECT_TRUE(Login(m_wPort, "alice", "wrong").empty());
    const std::string strCookie = Login(m_wPort, "alice", "secret");
    ASSERT_FALSE(strCookie.empty());
    // Exact counts: one refused and one accepted login so far. They hold because bob logs in
    // further down.
    EXPECT_EQ(WebMetric("kavra_relay_logins_total{result=\"ok\"}"), 1) << "the relay's own login check and metrics";
    EXPECT_EQ(WebMetric("kavra_relay_logins_total{result=\"refused\"}"), 1);

    // The wall: both channels of alice, captions escaped.
    const std::string strWall =
        HttpExchange(m_wPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + strCookie + "\r\n\r\n");
    // The number joins DVR and channel: 257 is 1 * 256 + 1 and 513 is 2 * 256 + 1, for channel 1
    // of DVR 1 and of DVR 2.
    EXPECT_NE(strWall.find("data-channel=\"257\""), std::string::npos);
    EXPECT_NE(strWall.find("data-channel=\"513\""), std::string::npos);
    EXPECT_NE(strWall.find("Hall &lt;&amp;&gt; stairs"), std::string::npos);

    // Bob: DVR-2 only; 403 on the page and the WebSocket of DVR-1.
    const std::string strBob = Login(m_wPort, "bob", "hunter2");
    ASSERT_FALSE(strBob.empty());
    // The grant is checked on the page as well as on the WebSocket, since a browser can ask for
    // either one directly. A valid session without the grant gets 403, a missing session 401.
    EXPECT_EQ(HttpExchange(m_wPort, "GET /view/257 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + strBob +
                                        "\r\n\r\n")
                  .rfind("HTTP/1.1 403", 0),
              0u);
    std::string strHead;
    OpenLive("/live/257", strBob, &strHead);
    EXPECT_EQ(strHead.rfind("HTTP/1.1 403", 0), 0u) << strHead;
    // The same session is accepted for the DVR it may see, so the 403 above comes from the grant
    // and not from the cookie.
    OpenLive("/live/513", strBob, &strHead);
    EXPECT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u) << strHead;

    // Alice's live stream: the init notice, the init segment, then fragments
    // from a key frame on, one per frame.
    auto ptrLive = OpenLive("/live/257", strCookie, &strHead);
    ASSERT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u) << strHead;
    std::string strIn = strHead.substr(strHead.find("\r\n\r\n") + 4);
    std::vector<TFrame> vecFrames;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Thirty messages take a little over a second at 25 fps; the 10 s are for a slow machine.
    while (vecFrames.size() < 30 && std::chrono::steady_clock::now() < tEnd) {
        // strIn may start with an incomplete frame from the last round, so the limit is set
        // relative to its size.
        ptrLive->Read(&strIn, strIn.size() + 65536, 100);
        for (TFrame& t : ParseFrames(strIn)) {
            vecFrames.push_back(t);
        }
    }
    ASSERT_GE(vecFrames.size(), 30u);
    // Opcode 1 is text: the notice is JSON, which is why the quotes inside its mime value are
    // escaped.
    EXPECT_EQ(vecFrames[0].byOpcode, 1);
    EXPECT_NE(vecFrames[0].strPayload.find("\"mime\":\"video/mp4; codecs=\\\"avc1."), std::string::npos)
        << vecFrames[0].strPayload;
    EXPECT_NE(vecFrames[0].strPayload.find("\"width\":160"), std::string::npos);
    EXPECT_EQ(vecFrames[1].byOpcode, 2);
    // A box starts with a four-byte size, so its type is at offset 4.
    EXPECT_EQ(vecFrames[1].strPayload.substr(4, 4), "ftyp");
    for (size_t i = 2; i < vecFrames.size(); ++i) {
        EXPECT_EQ(vecFrames[i].byOpcode, 2);
        EXPECT_EQ(vecFrames[i].strPayload.substr(4, 4), "moof") << i;
    }
    // The 30 messages received, less the notice and the init segment, make 28 fragments.
    EXPECT_GE(WebMetric("kavra_relay_web_fragments_sent_total"), 28);

    // Logged out: the cookie opens nothing any more.
    const std::string strOut = HttpExchange(m_wPort, "POST /logout HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                     "Content-Length: 0\r\nCookie: " +
                                                         strCookie + "\r\n\r\n");
    EXPECT_NE(strOut.find("Max-Age=0"), std::string::npos);
    // Max-Age=0 merely asks the browser to forget the cookie. Sending the old one again shows that
    // the server has ended the session on its side too.
    OpenLive("/live/257", strCookie, &strHead);
    EXPECT_EQ(strHead.rfind("HTTP/1.1 401", 0), 0u) << strHead;
}

// Each bad request gets its answer and the connection is closed; the relay
// goes on serving.
TEST_F(RelayWeb, BadRequestsAreAnsweredAndClosed)
{
    // A limit of 3 keeps the upgrade test below small enough to count exactly.
    ASSERT_TRUE(Start(WebToml("max_sockets_per_address = 3")));
    const std::string strCookie = Login(m_wPort, "alice", "secret");
    ASSERT_FALSE(strCookie.empty());
    // An empty szStatus means the answer is not compared; the connection must still be closed.
    struct TCase {
        const char* szWhat;
        std::string strRequest;
        const char* szStatus;
    };
    const std::vector<TCase> vecCases = {
        {"headers over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(kMaxWebHeaderBytes, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"a body over the limit",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxWebBodyBytes + 1) + "\r\n\r\n" +
             std::string(kMaxWebBodyBytes + 1, 'a'),
         "HTTP/1.1 413"},
        {"an upgrade without a session", Upgrade("/live/257", "", "http://127.0.0.1"), "HTTP/1.1 401"},
        {"a forged cookie", Upgrade("/live/257", "kavra_session=AAAA.BBBB", "http://127.0.0.1"), "HTTP/1.1 401"},
        {"an upgrade from another site", Upgrade("/live/257", strCookie, "http://evil.example"), "HTTP/1.1 403"},
        {"an upgrade without an origin", Upgrade("/live/257", strCookie, ""), "HTTP/1.1 403"},
        {"a channel that does not exist", Upgrade("/live/999", strCookie, "http://127.0.0.1"), "HTTP/1.1 403"},
        {"a stream that is neither main nor sub", Upgrade("/live/257?stream=x", strCookie, "http://127.0.0.1"),
         "HTTP/1.1 400"},
        {"a login post from another site",
         "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 25\r\n\r\n"
         "user=alice&password=secret",
         "HTTP/1.1 403"},
        {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not HTTP\r\n\r\n", ""},
    };
    for (const TCase& c : vecCases) {
        // A new connection for each case, because the one before was closed by the relay.
        CSocket tSocket(m_wPort);
        ASSERT_TRUE(tSocket.Ok());
        tSocket.Send(c.strRequest);
        const std::string strHead = tSocket.ReadHead();
        if (c.szStatus[0] != '\0') {
            EXPECT_EQ(strHead.rfind(c.szStatus, 0), 0u) << c.szWhat << ": " << strHead.substr(0, 80);
        }
        // The bound lies above the request time-out, so a connection that ends by that time-out
        // still passes.
        EXPECT_TRUE(tSocket.WaitClosed(kWebRequestTimeoutMs + 2000)) << c.szWhat;
    }
    EXPECT_GE(WebMetric("kavra_relay_web_bad_requests_total"), 3);
    // Two cases each: no cookie and a forged one here, a foreign origin and an absent one in the
    // next count.
    EXPECT_GE(WebMetric("kavra_relay_web_sockets_refused_total{reason=\"no_session\"}"), 2);
    EXPECT_GE(WebMetric("kavra_relay_web_sockets_refused_total{reason=\"origin\"}"), 2);
    // A request that never ends is closed at the request time-out.
    CSocket tSlow(m_wPort);
    // The blank line that would end the head is never sent, so the server has to keep waiting for
    // the rest.
    tSlow.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(tSlow.WaitClosed(kWebRequestTimeoutMs + 3000));
    // The lower bound shows that the time-out ended the connection and not some earlier refusal;
    // one second is allowed for differences in timing.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(kWebRequestTimeoutMs - 1000));

    // Malformed and oversized WebSocket frames close the socket.
    const std::vector<std::pair<const char*, std::string>> vecFrames = {
        {"an unmasked client frame", ClientFrame(2, "abc", false)},
        {"a reserved opcode", ClientFrame(3, "abc")},
        {"a message over the limit", ClientFrame(2, std::string(kMaxWebSocketMessageBytes + 1, 'x'))},
        {"a fragmented control frame", ClientFrame(9, "ping", true, false)},
        {"text that is not UTF-8", ClientFrame(1, "\xff\xfe")},
    };
    for (const auto& tCase : vecFrames) {
        std::string strHead;
        auto ptrLive = OpenLive("/live/257", strCookie, &strHead);
        // The upgrade has to succeed first; otherwise the close below could come from a refusal
        // and not from the bad frame.
        ASSERT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u) << strHead;
        ptrLive->Send(tCase.second);
        EXPECT_TRUE(ptrLive->WaitClosed(5000)) << tCase.first;
    }
    // One drop for each of the five cases above. Polled, because the counter may change a moment
    // after the client sees the close.
    EXPECT_TRUE(WaitFor([&] { return WebMetric("kavra_relay_web_sockets_dropped_total") >= 5; }, 5000));

    // A flood of upgrades from one address: max_sockets_per_address open, the
    // rest get 429 and are closed; a socket that ends makes room again.
    ASSERT_TRUE(WaitFor([&] { return WebMetric("kavra_relay_web_sockets") == 0; }, 5000));
    std::vector<std::unique_ptr<CSocket>> vecOpen;
    int iRefused = 0;
    for (int i = 0; i < 40; ++i) {
        std::string strHead;
        auto ptr = OpenLive("/live/257", strCookie, &strHead);
        if (strHead.rfind("HTTP/1.1 101", 0) == 0) {
            // Moved into vecOpen so that it stays open and keeps its place; a refused socket is
            // closed at the end of its round.
            vecOpen.push_back(std::move(ptr));
        } else {
            EXPECT_EQ(strHead.rfind("HTTP/1.1 429", 0), 0u) << strHead.substr(0, 60);
            EXPECT_TRUE(ptr->WaitClosed(3000));
            ++iRefused;
        }
    }
    EXPECT_EQ(vecOpen.size(), 3u);
    // 40 attempts less the 3 that were let in.
    EXPECT_EQ(iRefused, 37);
    EXPECT_EQ(WebMetric("kavra_relay_web_sockets"), 3);
    // Destroying the pointer closes the client's end, which the relay has to notice by itself.
    vecOpen.pop_back();
    EXPECT_TRUE(WaitFor([&] { return WebMetric("kavra_relay_web_sockets") == 2; }, 5000));
    std::string strHead;
    auto ptrAgain = OpenLive("/live/257", strCookie, &strHead);
    EXPECT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u) << strHead;

    // Idle HTTP connections from one address: kMaxWebHttpPerAddress are kept
    // (until the request time-out), the rest closed at once.
    std::vector<std::unique_ptr<CSocket>> vecIdle;
    // Eight connections more than are kept. They send nothing, so no request of theirs can be the
    // reason for a close.
    for (size_t i = 0; i < kMaxWebHttpPerAddress + 8; ++i) {
        vecIdle.emplace_back(new CSocket(m_wPort));
    }
    // Gives the relay time to accept them all and close the surplus before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t uClosed = 0;
    for (const auto& ptr : vecIdle) {
        // A short wait for each one: the surplus are closed by now, and the kept ones must be
        // looked at before the request time-out ends them as well.
        uClosed += ptr->WaitClosed(20);
    }
    EXPECT_EQ(uClosed, 8u);
    vecIdle.clear();
    // Tried repeatedly, because the relay needs a moment to see the closes and free the places.
    EXPECT_TRUE(WaitFor(
        [&] { return HttpExchange(m_wPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("200 OK") != std::string::npos; },
        5000))
        << "served again once they are gone";
}

// A browser that does not read loses whole groups of pictures, as a protocol
// client does; one that reads gets every fragment meanwhile.
TEST_F(RelayWeb, SlowBrowserDropsToKeyFramesOthersGetEverything)
{
    // Small queues and socket buffers make a reader fall behind quickly. At 4 Mbit/s and 50 fps a
    // frame averages up to 10,000 bytes, so 65536 bytes hold about six; 16 packets would be a
    // third of a second.
    ASSERT_TRUE(Start(WebToml("", "client_queue_bytes = 65536\nclient_queue_packets = 16\nsocket_send_buffer = 4096\n",
                              "width = 320\nheight = 240\nfps = 50\ngop = 10\nbitrate = 4000000\n")));
    const std::string strCookie = Login(m_wPort, "alice", "secret");
    ASSERT_FALSE(strCookie.empty());
    std::string strHead;
    // Reads the response head and then nothing more. Its small receive buffer makes the data back
    // up into the relay's queue. It has to stay in scope to remain a viewer.
    auto ptrStuck = OpenLive("/live/257", strCookie, &strHead, 4096);
    ASSERT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u);
    auto ptrFast = OpenLive("/live/257", strCookie, &strHead);
    ASSERT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u);
    std::string strIn = strHead.substr(strHead.find("\r\n\r\n") + 4);
    size_t uFragments = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < tEnd) {
        ptrFast->Read(&strIn, strIn.size() + (1 << 20), 50);
        for (const TFrame& t : ParseFrames(strIn)) {
            // The opcode is tested first, so the text notice is passed over and the init segment
            // fails on its type; fragments alone are counted.
            uFragments += t.byOpcode == 2 && t.strPayload.substr(4, 4) == "moof";
        }
    }
    // 3 s at 50 fps make 150 fragments; the bound of 120 leaves a fifth for start-up and a busy
    // machine.
    EXPECT_GE(uFragments, 120u) << "50 fps for 3 s, the reader keeps up";
    EXPECT_GT(WebMetric("kavra_relay_web_fragments_dropped_total"), 0) << "the stuck browser drops";
    // Muxed once per stream: two browsers, about one fragment muxed for each
    // that the reader got.
    EXPECT_LT(WebMetric("kavra_relay_web_frames_muxed_total"), 1.5 * static_cast<double>(uFragments));
}

TEST(RelayWebForm, FieldsAndEscapes)
{
    std::string str;
    EXPECT_TRUE(FormField("user=al%20ice&password=a%2Bb+c", "user", &str));
    EXPECT_EQ(str, "al ice");
    EXPECT_TRUE(FormField("user=al%20ice&password=a%2Bb+c", "password", &str));
    // A plain plus means a space and %2B a real plus. Turning pluses into spaces after decoding
    // the escapes would give "a b c".
    EXPECT_EQ(str, "a+b c");
    // The name has to match as a whole; "user" is just the beginning of "username".
    EXPECT_FALSE(FormField("username=x", "user", &str));
    EXPECT_FALSE(FormField("user=%4", "user", &str)) << "a cut escape";
    EXPECT_FALSE(FormField("user=%zz", "user", &str));
    // A field that is there but empty is found, unlike one that is absent or badly escaped.
    EXPECT_TRUE(FormField("a=1&user=&b=2", "user", &str));
    EXPECT_EQ(str, "");
    // Each character is escaped once. Replacing & after the others would turn &lt; into &amp;lt;.
    EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace

namespace {

// Writes the bytes to a new temporary file with exactly the given mode and returns its path; the
// caller removes it.
std::string WriteKeyFile(const std::string& strBytes, mode_t uMode)
{
    char szPath[] = "/tmp/kavra-webkey-XXXXXX";
    const int iFd = mkstemp(szPath);
    EXPECT_GE(iFd, 0);
    EXPECT_EQ(write(iFd, strBytes.data(), strBytes.size()), static_cast<ssize_t>(strBytes.size()));
    // mkstemp creates the file for its owner alone, and fchmod is not subject to the umask, so
    // 0644 really becomes readable by others.
    fchmod(iFd, uMode);
    close(iFd);
    return szPath;
}

// Whether the cookie still opens alice's wall. Without a valid session the front page is the login
// form, which has no channel in it.
bool WallShows(uint16_t wPort, const std::string& strCookie)
{
    return HttpExchange(wPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + strCookie + "\r\n\r\n")
               .find("data-channel=\"257\"") != std::string::npos;
}

}  // namespace

// The cookie key: kept in a file, sessions outlive a restart; without one, a
// restart ends them. A key file others may read, a short one, and HTTPS
// without a certificate stop the start; [web] keys are checked.
TEST_F(RelayWeb, CookieKeyFileAndStartChecks)
{
    const std::string strKey(32, '\x5a');
    // 32 bytes are the least that is accepted; with four more the file also shows that a longer
    // key will do.
    const std::string strGood = WriteKeyFile(strKey + "more", 0600);
    ASSERT_TRUE(Start(WebToml("key_file = \"" + strGood + "\"")));
    const std::string strCookie = Login(m_wPort, "alice", "secret");
    ASSERT_TRUE(WallShows(m_wPort, strCookie));
    m_tRelay.Stop();
    ASSERT_TRUE(Start(WebToml("key_file = \"" + strGood + "\"")));
    // The port may differ after the restart, but Start has stored the new one and the cookie is
    // not tied to a port.
    EXPECT_TRUE(WallShows(m_wPort, strCookie)) << "the session outlives the restart";
    // A changed password ends the session.
    std::string strToml = WebToml("key_file = \"" + strGood + "\"");
    // The replacement counts on TestHash returning the same text for the same password; otherwise
    // the old hash would not be found in the configuration.
    const std::string strOldHash = TestHash("secret");
    strToml.replace(strToml.find(strOldHash), strOldHash.size(), TestHash("changed"));
    // The key and the process stay the same here, so the changed password hash is what ends the
    // session.
    ASSERT_TRUE(m_tRelay.Reload(strToml));
    EXPECT_FALSE(WallShows(m_wPort, strCookie));
    m_tRelay.Stop();
    ASSERT_TRUE(Start(WebToml("")));
    EXPECT_FALSE(WallShows(m_wPort, strCookie)) << "another key: the old cookie is worth nothing";
    m_tRelay.Stop();

    struct TCase {
        std::string strWeb;
        const char* szError;
    };
    // Long enough but with the wrong mode, while the next file has the right mode but is too
    // short, so each fails for one reason.
    const std::string strOpen = WriteKeyFile(strKey, 0644);
    const std::string strShort = WriteKeyFile("short", 0600);
    const std::vector<TCase> vecStart = {
        {"key_file = \"" + strOpen + "\"", "readable by others"},
        {"key_file = \"" + strShort + "\"", "shorter than 32 bytes"},
        {"key_file = \"/nonexistent/web.key\"", "No such file"},
        {"tls = true", "[tls]"},
    };
    for (const TCase& c : vecStart) {
        // A relay of its own for each case, so a failed start leaves nothing behind for the next
        // one.
        CTestRelay tRelay;
        EXPECT_FALSE(tRelay.StartReal(WebToml(c.strWeb))) << c.strWeb;
        EXPECT_NE(tRelay.Error().find(c.szError), std::string::npos) << tRelay.Error();
        // Matters most for the file readable by others, which holds exactly this key: the message
        // may name the problem but must not quote the contents.
        EXPECT_EQ(tRelay.Error().find(strKey), std::string::npos) << "never the key";
    }
    // These fail while the text is parsed, so no relay is started. "lisen" is misspelt on purpose:
    // an unknown key is an error and is not passed over.
    const std::vector<TCase> vecConfig = {
        {"session_hours = 0", "web.session_hours"},
        {"max_sockets_per_address = 0", "web.max_sockets_per_address"},
        {"lisen = \"127.0.0.1:1\"", "unknown key"},
        {"tls = \"yes\"", "web.tls"},
    };
    for (const TCase& c : vecConfig) {
        std::string strError;
        std::string strToml2 = WebToml(c.strWeb);
        EXPECT_EQ(ParseConfigText(strToml2, "test.toml", ".", strError), nullptr) << c.strWeb;
        EXPECT_NE(strError.find(c.szError), std::string::npos) << strError;
    }
    std::string strError;
    EXPECT_EQ(ParseConfigText("[web]\nlisten = \"nowhere\"\n", "test.toml", ".", strError), nullptr);
    EXPECT_NE(strError.find("web.listen"), std::string::npos) << strError;
    unlink(strGood.c_str());
    unlink(strOpen.c_str());
    unlink(strShort.c_str());
}

// web.tls = true: the form and the login over HTTPS with the relay's [tls]
// certificate (verified against the test CA), the cookie marked Secure; no
// plain HTTP on that port.
TEST_F(RelayWeb, HttpsWithTheRelaysCertificateAndSecureCookies)
{
    const testsupport::TTlsCerts* ptCerts = testsupport::TTlsCerts::Get();
    // Stops the test here, because the pointer is used on the next line.
    ASSERT_NE(ptCerts, nullptr) << "the test certificates (openssl)";
    // [tls] goes in front so that its keys end where the [server] table begins; the web port takes
    // its certificate from there, having none of its own.
    ASSERT_TRUE(Start("[tls]\nlisten = \"127.0.0.1:0\"\ncert = \"" + ptCerts->Path("chain.pem") + "\"\nkey = \"" +
                      ptCerts->Path("server.key") + "\"\n" + WebToml("tls = true")));
    const std::string strCa = ptCerts->Path("ca.pem");
    const std::string strForm =
        HttpsExchange(m_wPort, strCa, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(strForm.rfind("HTTP/1.1 200", 0), 0u) << strForm;
    EXPECT_NE(strForm.find("name=\"password\""), std::string::npos);
    EXPECT_NE(strForm.find("Content-Security-Policy: default-src 'none'"), std::string::npos);

    // Like Login but over TLS, and it returns the whole response, because the cookie's flags are
    // checked and Login cuts them off.
    const auto fnLogin = [&](const std::string& strBody) {
        return HttpsExchange(m_wPort, strCa,
                             "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
    };
    const std::string strRefused = fnLogin("user=alice&password=wrong");
    // A wrong password is answered with an ordinary page, so the missing cookie is the sign of
    // refusal and not the status.
    ASSERT_EQ(strRefused.rfind("HTTP/1.1 200", 0), 0u) << strRefused;
    EXPECT_EQ(strRefused.find("Set-Cookie"), std::string::npos);
    const std::string strAccepted = fnLogin("user=alice&password=secret");
    const size_t uAt = strAccepted.find("Set-Cookie: kavra_session=");
    ASSERT_NE(uAt, std::string::npos) << strAccepted;
    // Limited to the one header line, so that a flag found elsewhere in the response cannot pass
    // for the cookie's.
    const std::string strCookieLine = strAccepted.substr(uAt, strAccepted.find("\r\n", uAt) - uAt);
    for (const char* szFlag : {"; Secure", "; HttpOnly", "; SameSite=Strict"}) {
        EXPECT_NE(strCookieLine.find(szFlag), std::string::npos) << strCookieLine;
    }
    // The cookie opens the wall over HTTPS.
    const std::string strCookie = strCookieLine.substr(strlen("Set-Cookie: "), strCookieLine.find(';') - strlen("Set-Cookie: "));
    const std::string strWall = HttpsExchange(
        m_wPort, strCa, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + strCookie + "\r\n\r\n");
    EXPECT_NE(strWall.find("data-channel=\"257\""), std::string::npos) << strWall;
    // The live WebSocket over TLS: the upgrade, then the stream's first bytes.
    const std::string strLive = HttpsExchange(
        m_wPort, strCa,
        "GET /live/257 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: https://127.0.0.1\r\n"
        "Cookie: " + strCookie + "\r\n\r\n",
        4096);
    ASSERT_EQ(strLive.rfind("HTTP/1.1 101", 0), 0u) << strLive.substr(0, 300);
    // Counted from the end of the head, so the response's own headers do not help to reach the
    // 1000 bytes.
    EXPECT_GT(strLive.size() - strLive.find("\r\n\r\n"), 1000u) << "the init segment and fragments came over TLS";

    EXPECT_EQ(HttpGet(m_wPort, "/"), "") << "no plain HTTP on the HTTPS port";
    // The same server checked against an unrelated CA gives nothing, which shows that the
    // exchanges above did verify the certificate.
    EXPECT_EQ(HttpsExchange(m_wPort, ptCerts->Path("otherca.pem"), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

// web_transcode = "h264": an H.265 channel reaches the browser as H.264,
// transcoded once for both of its viewers; its key frames stay key frames.
TEST_F(RelayWeb, TranscodeH265ToH264)
{
    // The next statement inserts web_transcode after DVR-1's number. It searches for the number
    // together with the channel header behind it but replaces the number line alone, so the key
    // lands in the DVR's table, before the channel's begins.
    std::string strToml = WebToml("", "", "width = 320\nheight = 240\nfps = 25\ngop = 10\ncodec = \"h265\"\n");
    strToml.replace(strToml.find("number = 1\n[[dvr.channel]]"), strlen("number = 1\n"),
                    "number = 1\nweb_transcode = \"h264\"\n");
    ASSERT_TRUE(Start(strToml));
    const std::string strCookie = Login(m_wPort, "alice", "secret");
    ASSERT_FALSE(strCookie.empty());
    std::string strHead;
    auto ptrA = OpenLive("/live/257", strCookie, &strHead);
    ASSERT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u);
    // Taken before the second OpenLive, which overwrites strHead.
    std::string strIn = strHead.substr(strHead.find("\r\n\r\n") + 4);
    // The second viewer is there for the count of muxed frames at the end; its stream is not read.
    auto ptrB = OpenLive("/live/257", strCookie, &strHead);
    ASSERT_EQ(strHead.rfind("HTTP/1.1 101", 0), 0u);
    std::vector<TFrame> vecFrames;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (vecFrames.size() < 40 && std::chrono::steady_clock::now() < tEnd) {
        ptrA->Read(&strIn, strIn.size() + 65536, 100);
        for (TFrame& t : ParseFrames(strIn)) {
            vecFrames.push_back(t);
        }
    }
    ASSERT_GE(vecFrames.size(), 40u);
    EXPECT_NE(vecFrames[0].strPayload.find("\"codec\":\"h264\""), std::string::npos) << vecFrames[0].strPayload;
    EXPECT_NE(vecFrames[0].strPayload.find("avc1."), std::string::npos);
    EXPECT_NE(vecFrames[0].strPayload.find("\"width\":320"), std::string::npos);
    size_t uKeys = 0;
    // Starts at 2 because the first two messages are the notice and the init segment.
    for (size_t i = 2; i < vecFrames.size(); ++i) {
        ASSERT_EQ(vecFrames[i].strPayload.substr(4, 4), "moof") << i;
        // The trun's first sample flags (moof 8, mfhd 16, traf 8, tfhd 16, tfdt 20, trun 8+4+4+4 then
        // duration, size, flags): 0x02000000 on a key frame.
        const std::string& str = vecFrames[i].strPayload;
        // Adds up to 96: 68 bytes up to the trun, 20 for its header, version, count and data
        // offset, then 8 for the duration and size.
        const size_t uFlags = 8 + 16 + 8 + 16 + 20 + 20 + 8;
        // The length is tested first, so a short fragment is not read past its end. The top byte
        // of the flags, 0x02, is enough to tell a key frame.
        uKeys += str.size() > uFlags + 4 && static_cast<uint8_t>(str[uFlags]) == 0x02;
    }
    // At least 38 fragments starting at a key frame should hold four, at 0, 10, 20 and 30; three
    // leaves room for one.
    EXPECT_GE(uKeys, 3u) << "a key frame every 10 frames of the source";
    // For 40 messages the bound is 60, while a separate run for each viewer would come to nearly
    // 80.
    EXPECT_LT(WebMetric("kavra_relay_web_frames_muxed_total"), 1.5 * static_cast<double>(vecFrames.size()))
        << "transcoded and muxed once for both viewers";
}
