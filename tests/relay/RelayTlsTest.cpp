// SPDX-License-Identifier: Apache-2.0
// The relay's TLS against OpenSSL clients of the test's own: session tickets
// across relay restarts and between relays ([tls] ticket_keys), and a client
// that asks for renegotiation again and again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "RelayTestSupport.h"
#include "proto/wire/TlsPolicy.h"
#include "proto/wire/WireFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsCerts.h"
#include "tests/support/TlsRecords.h"

using namespace RelayTest;

namespace {

struct TSessionFree {
    void operator()(SSL_SESSION* ptSession) const { SSL_SESSION_free(ptSession); }
};
typedef std::unique_ptr<SSL_SESSION, TSessionFree> TSessionPtr;

std::string FileText(const std::string& strPath)
{
    std::ifstream tIn(strPath);
    std::stringstream tText;
    tText << tIn.rdbuf();
    return tText.str();
}

std::string NewKeyLine()
{
    unsigned char aby[80];
    RAND_bytes(aby, sizeof(aby));
    static const char kHex[] = "0123456789abcdef";
    std::string str;
    for (unsigned char by : aby) {
        str += kHex[by >> 4];
        str += kHex[by & 15];
    }
    return str + "\n";
}

void WriteFile(const std::string& strPath, const std::string& strText, mode_t uMode)
{
    std::ofstream(strPath, std::ios::trunc) << strText;
    ::chmod(strPath.c_str(), uMode);
}

// A TLS connection of the test's to 127.0.0.1, its records counted
// (TlsRecords.h); blocking, reads bounded by a receive time-out.
struct TTlsClient {
    int iFd = -1;
    SSL* ptSsl = nullptr;
    uint64_t auRecords[2] = {0, 0};
    bool Open(SSL_CTX* ptCtx, uint16_t wPort, int iVersion)
    {
        iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tAddr = {};
        tAddr.sin_family = AF_INET;
        tAddr.sin_port = htons(wPort);
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (iFd < 0 || ::connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
            return false;
        }
        struct timeval tTimeout = {kWaitMs / 1000, 0};
        ::setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof(tTimeout));
        ptSsl = SSL_new(ptCtx);
        SSL_set_min_proto_version(ptSsl, iVersion);
        SSL_set_max_proto_version(ptSsl, iVersion);
        SSL_set_cipher_list(ptSsl, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
        SSL_set1_host(ptSsl, "localhost");
        SSL_set_tlsext_host_name(ptSsl, "localhost");
        testsupport::CountTlsRecords(ptSsl, auRecords);
        SSL_set_fd(ptSsl, iFd);
        const bool bUp = SSL_connect(ptSsl) == 1;
        ERR_clear_error();
        return bUp;
    }
    ~TTlsClient()
    {
        SSL_free(ptSsl);
        if (iFd >= 0) {
            ::close(iFd);
        }
    }
};

class RelayTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ptCerts = testsupport::TTlsCerts::Get();
        ASSERT_NE(m_ptCerts, nullptr) << "the openssl command makes the test certificates";
        m_ptClient = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(m_ptClient, nullptr);
        ASSERT_EQ(SSL_CTX_load_verify_locations(m_ptClient, m_ptCerts->Path("ca.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(m_ptClient, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(m_ptClient, SSL_SESS_CACHE_OFF);
    }
    void TearDown() override { SSL_CTX_free(m_ptClient); }

    std::string Toml(const std::string& strTicketKeys, const std::string& strServer = "") const
    {
        std::string str = "[server]\nrole = \"login\"\nlog_level = \"warn\"\nplain = false\n" + strServer +
                          "[[account]]\nuser = \"viewer\"\npassword_hash = \"" +
                          TestHash("pw-1") + "\"\ndvrs = [\"*\"]\n[tls]\nlisten = \"127.0.0.1:0\"\ncert = \"" +
                          m_ptCerts->Path("chain.pem") + "\"\nkey = \"" + m_ptCerts->Path("server.key") + "\"\n";
        if (!strTicketKeys.empty()) {
            str += "ticket_keys = \"" + strTicketKeys + "\"\n";
        }
        return str;
    }
    CTestRelay& Start(const std::string& strToml, uint16_t wTlsPort = 0)
    {
        m_vecRelays.emplace_back(new CTestRelay());
        m_vecRelays.back()->SetTlsPort(wTlsPort);
        EXPECT_TRUE(m_vecRelays.back()->Start(strToml)) << m_vecRelays.back()->Error();
        return *m_vecRelays.back();
    }
    // One TLS connection (this version only) that offers ptOffer: whether
    // the relay resumed it. *ptNext: the session to offer next time (the
    // relay's new ticket). False in *pbUp when the handshake failed.
    bool Connect(uint16_t wPort, int iVersion, SSL_SESSION* ptOffer, TSessionPtr* ptNext, bool* pbUp)
    {
        *pbUp = false;
        const int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tAddr = {};
        tAddr.sin_family = AF_INET;
        tAddr.sin_port = htons(wPort);
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (iFd < 0 || ::connect(iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
            if (iFd >= 0) {
                ::close(iFd);
            }
            return false;
        }
        // Bounded: the TLS 1.3 ticket comes after the handshake, and the
        // relay says nothing more before the client's HELLO.
        struct timeval tTimeout = {0, 300 * 1000};
        ::setsockopt(iFd, SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof(tTimeout));
        SSL* ptSsl = SSL_new(m_ptClient);
        SSL_set_min_proto_version(ptSsl, iVersion);
        SSL_set_max_proto_version(ptSsl, iVersion);
        SSL_set1_host(ptSsl, "localhost");
        SSL_set_tlsext_host_name(ptSsl, "localhost");
        if (ptOffer != nullptr) {
            SSL_set_session(ptSsl, ptOffer);
        }
        SSL_set_fd(ptSsl, iFd);
        bool bResumed = false;
        if (SSL_connect(ptSsl) == 1) {
            *pbUp = true;
            bResumed = SSL_session_reused(ptSsl) == 1;
            char by;
            SSL_read(ptSsl, &by, 1);  // takes the TLS 1.3 ticket, then times out
            ptNext->reset(SSL_SESSION_dup(SSL_get0_session(ptSsl)));
            SSL_shutdown(ptSsl);
        }
        ERR_clear_error();
        SSL_free(ptSsl);
        ::close(iFd);
        return bResumed;
    }
    // A full handshake: its session. Resumes: a connection that offers the
    // session, which it replaces with the relay's new ticket.
    TSessionPtr FirstSession(uint16_t wPort, int iVersion)
    {
        TSessionPtr ptSession;
        bool bUp = false;
        EXPECT_FALSE(Connect(wPort, iVersion, nullptr, &ptSession, &bUp));
        EXPECT_TRUE(bUp);
        return ptSession;
    }
    bool Resumes(uint16_t wPort, int iVersion, TSessionPtr& ptSession)
    {
        bool bUp = false;
        TSessionPtr ptNext;
        const bool bResumed = Connect(wPort, iVersion, ptSession.get(), &ptNext, &bUp);
        EXPECT_TRUE(bUp);
        if (ptNext) {
            ptSession = std::move(ptNext);
        }
        return bResumed;
    }

    const testsupport::TTlsCerts* m_ptCerts = nullptr;
    SSL_CTX* m_ptClient = nullptr;
    testsupport::TTempDir m_tDir;
    std::vector<std::unique_ptr<CTestRelay>> m_vecRelays;
};

}  // namespace

// The file is made (0600, one key) at the first start; a client's session
// resumes on a second relay that shares the file and on the first one
// restarted; after a rotation (a new first line, the old key second, then
// SIGHUP's reload) the old ticket still resumes and is renewed under the new
// key, which alone then keeps resuming once the old key is dropped.
// Without the setting a restart costs a full handshake.
TEST_F(RelayTls, SharedKeysResumeAcrossRestartsRelaysAndRotation)
{
    for (int iVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(iVersion == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        const std::string strKeys = m_tDir.Path() + "tickets-" + std::to_string(iVersion);
        const std::string strToml = Toml(strKeys);
        CTestRelay* ptFirst = &Start(strToml);
        struct stat tStat;
        ASSERT_EQ(::stat(strKeys.c_str(), &tStat), 0) << "made at the start";
        EXPECT_EQ(tStat.st_mode & 0777, 0600u);
        const std::string strFirstKey = FileText(strKeys);
        EXPECT_EQ(strFirstKey.size(), 161u) << "one line of 160 hex digits";
        CTestRelay& tSecond = Start(strToml);
        EXPECT_EQ(FileText(strKeys), strFirstKey) << "the second relay reads the same file";

        const uint16_t wFirstPort = ptFirst->TlsPort();
        TSessionPtr ptSession = FirstSession(wFirstPort, iVersion);
        ASSERT_TRUE(ptSession != nullptr);
        EXPECT_TRUE(Resumes(tSecond.TlsPort(), iVersion, ptSession)) << "another relay of the site";
        ptFirst->Stop();
        ptFirst = &Start(strToml, wFirstPort);
        EXPECT_TRUE(Resumes(wFirstPort, iVersion, ptSession)) << "the relay restarted";

        // Rotation: the new key first, the old one second.
        const std::string strNewKey = NewKeyLine();
        WriteFile(strKeys, strNewKey + strFirstKey, 0600);
        ASSERT_TRUE(ptFirst->Reload(strToml)) << ptFirst->Error();
        TSessionPtr ptOld(SSL_SESSION_dup(ptSession.get()));
        EXPECT_TRUE(Resumes(wFirstPort, iVersion, ptSession)) << "under the previous key";
        WriteFile(strKeys, strNewKey, 0600);
        ASSERT_TRUE(ptFirst->Reload(strToml)) << ptFirst->Error();
        EXPECT_TRUE(Resumes(wFirstPort, iVersion, ptSession)) << "renewed under the new key";
        EXPECT_FALSE(Resumes(wFirstPort, iVersion, ptOld)) << "the dropped key opens nothing";
        ptFirst->Stop();
        tSecond.Stop();

        CTestRelay* ptOwn = &Start(Toml(""));
        const uint16_t wOwnPort = ptOwn->TlsPort();
        TSessionPtr ptOwnSession = FirstSession(wOwnPort, iVersion);
        EXPECT_TRUE(Resumes(wOwnPort, iVersion, ptOwnSession)) << "the same relay resumes its own";
        ptOwn->Stop();
        ptOwn = &Start(Toml(""), wOwnPort);
        EXPECT_FALSE(Resumes(wOwnPort, iVersion, ptOwnSession)) << "keys of its own: gone with the restart";
        ptOwn->Stop();
    }
}

// A file others may read, or one that holds no keys, refuses the start with a
// message that names the file and shows none of its content; a reload with
// such a file keeps the running keys.
TEST_F(RelayTls, UnusableFilesAreRefusedWithoutShowingKeys)
{
    const std::string strKeys = m_tDir.Path() + "tickets";
    const std::string strKey = NewKeyLine();
    struct TCase {
        std::string strText;
        mode_t uMode;
        const char* szReason;
    } const atCases[] = {
        {strKey, 0644, "may be read or written by others"},
        {strKey.substr(0, 100) + "\n", 0600, "hex digits"},
        {strKey + strKey + strKey, 0600, "1 or 2 lines"},
        {"", 0600, "hex digits"},
    };
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(tCase.szReason);
        WriteFile(strKeys, tCase.strText, tCase.uMode);
        CTestRelay tRelay;
        EXPECT_FALSE(tRelay.Start(Toml(strKeys)));
        EXPECT_NE(tRelay.Error().find(tCase.szReason), std::string::npos) << tRelay.Error();
        EXPECT_NE(tRelay.Error().find(strKeys), std::string::npos) << tRelay.Error();
        EXPECT_EQ(tRelay.Error().find(strKey.substr(0, 16)), std::string::npos) << "no key material";
    }
    WriteFile(strKeys, strKey, 0600);
    CTestRelay& tRelay = Start(Toml(strKeys));
    TSessionPtr ptSession = FirstSession(tRelay.TlsPort(), TLS1_2_VERSION);
    WriteFile(strKeys, "not a key\n", 0600);
    EXPECT_FALSE(tRelay.Reload(Toml(strKeys)));
    EXPECT_TRUE(Resumes(tRelay.TlsPort(), TLS1_2_VERSION, ptSession)) << "the running keys stay";
}

// A TLS 1.2 client that asks for renegotiation (ClientHello records made by
// hand): up to kMaxTlsRenegotiationRequests are refused with a warning each
// and the session goes on (its HELLO is answered); a flood sent as fast as
// the client can ends the connection at once, and the relay's one network
// thread goes on serving others. No handshake is ever begun.
TEST_F(RelayTls, RenegotiationRequestsAreRefusedAndAFloodEndsTheConnection)
{
    using Kavra::Proto::Wire::kMaxTlsRenegotiationRequests;
    CTestRelay& tRelay = Start(Toml("", "threads = 1\n"));
    for (const bool bFlood : {false, true}) {
        SCOPED_TRACE(bFlood ? "a flood" : "a few");
        TTlsClient tClient;
        ASSERT_TRUE(tClient.Open(m_ptClient, tRelay.TlsPort(), TLS1_2_VERSION));
        std::string strError;
        std::unique_ptr<testsupport::CTls12Records> ptRecords = testsupport::CTls12Records::Create(
            tClient.ptSsl, 1 + tClient.auRecords[1], 1 + tClient.auRecords[0], &strError);
        ASSERT_TRUE(ptRecords != nullptr) << strError;

        // What the relay answers, read by a thread until it closes.
        std::atomic<bool> bStop(false);
        testsupport::TTlsTally tTally;
        std::thread tAnswers([&] { testsupport::TallyTlsRecords(tClient.iFd, *ptRecords, tTally, bStop); });

        const uint8_t abyHello[4] = {testsupport::kTlsClientHello, 0, 0, 0};
        bool bSendFailed = false;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::vector<uint8_t> vOut;
        do {
            vOut.clear();
            const unsigned uBatch = bFlood ? 1024 : kMaxTlsRenegotiationRequests;
            for (unsigned i = 0; i < uBatch; ++i) {
                ptRecords->Seal(testsupport::kTlsHandshake, abyHello, sizeof(abyHello), &vOut);
            }
            if (!bFlood) {
                Kavra::Proto::Wire::THello tHello = {1, 1, Kavra::Proto::Wire::kDefaultMaxPayload, 1000, 0};
                uint8_t abyFrame[Kavra::Proto::Wire::kHelloFrameSize];
                Kavra::Proto::Wire::EncodeHelloFrame(tHello, abyFrame);
                ptRecords->Seal(testsupport::kTlsApplicationData, abyFrame, sizeof(abyFrame), &vOut);
            }
            bSendFailed = ::send(tClient.iFd, vOut.data(), vOut.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(vOut.size());
        } while (bFlood && !bSendFailed && std::chrono::steady_clock::now() < tEnd);
        if (bFlood) {
            EXPECT_TRUE(WaitFor([&] { return tTally.bClosed.load(); })) << "the relay ended the connection";
            EXPECT_GE(tTally.uRefusals.load(), 1u);
            EXPECT_LE(tTally.uRefusals.load(), kMaxTlsRenegotiationRequests);
        } else {
            EXPECT_TRUE(WaitFor([&] { return tTally.uData.load() > 0; })) << "the HELLO answered";
            EXPECT_EQ(tTally.uRefusals.load(), kMaxTlsRenegotiationRequests) << "each refused";
            EXPECT_FALSE(tTally.bClosed.load());
        }
        {
            TTlsClient tOther;
            EXPECT_TRUE(tOther.Open(m_ptClient, tRelay.TlsPort(), TLS1_3_VERSION)) << "others are served";
        }
        bStop.store(true);
        tAnswers.join();
        EXPECT_EQ(tTally.uHandshakes.load(), 0u) << "no handshake begun";
        EXPECT_FALSE(tTally.bBadRecord.load());
    }
}
