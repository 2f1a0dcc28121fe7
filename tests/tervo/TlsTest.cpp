// SPDX-License-Identifier: Apache-2.0
// The transport's TLS connections against loopback TLS servers of the test's
// own (TTestPeer::StartTls) with certificates made by the openssl command.
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvel/debug/OutTrace.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TlsCerts.h"
#include "tervo/src/Transport.h"

using namespace Tervo;
using namespace TervoTest;
using testsupport::TTlsCerts;

namespace {

const uint32_t kCodeLogi = TERVO_FOURCC('L', 'O', 'G', 'I');
const uint32_t kHandshakeMs = 1500;

std::string ReadText(const std::string& strPath)
{
    std::string str;
    if (FILE* ptFile = fopen(strPath.c_str(), "rb")) {
        char szBuf[4096];
        size_t uGot;
        while ((uGot = fread(szBuf, 1, sizeof(szBuf), ptFile)) > 0) {
            str.append(szBuf, uGot);
        }
        fclose(ptFile);
    }
    return str;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_ptCerts = TTlsCerts::Get();
        ASSERT_NE(m_ptCerts, nullptr) << "the openssl command makes the test certificates";
        Corvel::Debug::OverrideLogDir(m_tLogDir.Path().c_str());
        TTervoOptions tOptions;
        tOptions.uIoThreads = 2;
        tOptions.uBackoffInitialMs = 50;
        tOptions.uBackoffMaxMs = 400;
        tOptions.uHandshakeTimeoutMs = kHandshakeMs;
        m_ptTervo.reset(new CTervoTransport(tOptions));
        m_ptTervo->SetNotifyWnd(&m_tSink);
        ASSERT_EQ(TERVO_OK, m_ptTervo->SetTlsTrust(Cert("ca.pem").c_str()));
        ASSERT_EQ(TERVO_OK, m_ptTervo->Start());
    }
    void TearDown() override
    {
        m_ptTervo.reset();
        Corvel::Debug::OverrideLogDir(nullptr);
    }
    std::string Cert(const char* szName) const { return m_ptCerts->Path(szName); }
    std::string ErrorLog() const { return ReadText(m_tLogDir.Path() + "tervo_err.log"); }
    TTervoStats Stats()
    {
        TTervoStats tStats;
        m_ptTervo->GetStats(&tStats);
        return tStats;
    }
    // Accepts the next attempt and answers its TLS handshake with the pair
    // named (server, othername, expired, foreign). False when it failed.
    std::unique_ptr<TTestPeer> AcceptTls(TTestListener& tListener, const std::string& strPair, bool* pbOk,
                                         std::string* pstrError = nullptr)
    {
        std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
        *pbOk = ptPeer != nullptr &&
                ptPeer->StartTls(Cert((strPair + ".pem").c_str()), Cert((strPair + ".key").c_str()), pstrError);
        return ptPeer;
    }
    // A TLS connection up and its peer, HELLO answered.
    NET_HANDLE ConnectUp(TTestListener& tListener, const char* szHost, std::unique_ptr<TTestPeer>* pptPeer)
    {
        const NET_HANDLE hNet = m_ptTervo->Connect(szHost, tListener.Port(), TERVO_CONNECT_TLS);
        EXPECT_NE(INVALID_NET_HANDLE, hNet);
        bool bOk = false;
        std::string strError;
        *pptPeer = AcceptTls(tListener, "server", &bOk, &strError);
        EXPECT_TRUE(bOk) << strError;
        if (bOk) {
            EXPECT_TRUE((*pptPeer)->Handshake());
            EXPECT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet));
        }
        return hNet;
    }

    const TTlsCerts* m_ptCerts = nullptr;
    testsupport::TTempDir m_tLogDir;
    TRecordingSink m_tSink;
    std::unique_ptr<CTervoTransport> m_ptTervo;
};

}  // namespace

TEST_F(TlsTest, TrustAndFlagsAreChecked)
{
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->SetTlsTrust("/nonexistent/ca.pem"));
    EXPECT_EQ(TERVO_E_INVALID, m_ptTervo->SetTlsTrust(Cert("server.key").c_str())) << "a key is no certificate";
    EXPECT_NE(ErrorLog().find("/nonexistent/ca.pem"), std::string::npos);
    EXPECT_EQ(INVALID_NET_HANDLE, m_ptTervo->Connect("127.0.0.1", 9, 0x2)) << "an unknown flag";
}

// By address and by name: the certificate carries both; messages go both
// ways inside TLS.
TEST_F(TlsTest, UpByAddressAndByNameAndMessagesFlow)
{
    for (const char* szHost : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(szHost);
        TTestListener tListener;
        ASSERT_TRUE(tListener.Ok());
        std::unique_ptr<TTestPeer> ptPeer;
        const NET_HANDLE hNet = ConnectUp(tListener, szHost, &ptPeer);
        ASSERT_TRUE(ptPeer != nullptr);
        const uint32_t uCode = kCodeLogi;
        const uint32_t uParam = 7;
        ASSERT_EQ(TERVO_OK, m_ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, &uParam, "login", 5));
        TReceived tFrame;
        ASSERT_TRUE(ptPeer->ReadMessage(&tFrame));
        EXPECT_EQ(tFrame.tHead.uCode, kCodeLogi);
        EXPECT_EQ(std::string(tFrame.vPayload.begin(), tFrame.vPayload.end()), "login");
        // A message as large as the frame limit: many TLS records.
        std::vector<uint8_t> vBig(Wire::kDefaultMaxPayload, 0xA5);
        ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 1, 0, vBig.data(),
                                        static_cast<uint32_t>(vBig.size())));
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_MESSAGE, 0));
        std::vector<uint8_t> vBuf(Wire::kDefaultMaxPayload);
        NET_HANDLE hFrom = 0;
        uint32_t uGotCode = 0;
        uint32_t uGotParam = 0;
        uint32_t uLen = 0;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int iRecv = TERVO_E_EMPTY;
        while (iRecv != TERVO_OK && std::chrono::steady_clock::now() < tEnd) {
            uLen = static_cast<uint32_t>(vBuf.size());
            iRecv = m_ptTervo->Recv(&hFrom, &uGotCode, &uGotParam, vBuf.data(), &uLen);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(iRecv, TERVO_OK);
        EXPECT_EQ(hFrom, hNet);
        EXPECT_EQ(uLen, vBig.size());
        EXPECT_EQ(memcmp(vBuf.data(), vBig.data(), uLen), 0);
        m_ptTervo->Close(hNet);
    }
    EXPECT_EQ(Stats().uTlsHandshakes, 2u);
}

// A server the CA does not vouch for, one for another name, one expired: no
// connection comes up, the reason is in the error log, and the attempt is
// retried with the back-off.
TEST_F(TlsTest, RefusedCertificatesAreFailedAttemptsRetried)
{
    struct TCase {
        const char* szPair;
        const char* szHost;
        const char* szReason;
    } const atCases[] = {
        {"foreign", "127.0.0.1", "unable to get local issuer certificate"},
        {"othername", "localhost", "hostname mismatch"},
        {"othername", "127.0.0.1", "IP address mismatch"},
        {"expired", "localhost", "certificate has expired"},
    };
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(std::string(tCase.szPair) + " for " + tCase.szHost);
        const uint64_t uFailedBefore = Stats().uTlsFailures;
        TTestListener tListener;
        ASSERT_TRUE(tListener.Ok());
        const NET_HANDLE hNet = m_ptTervo->Connect(tCase.szHost, tListener.Port(), TERVO_CONNECT_TLS);
        ASSERT_NE(INVALID_NET_HANDLE, hNet);
        bool bOk = true;
        std::unique_ptr<TTestPeer> ptPeer = AcceptTls(tListener, tCase.szPair, &bOk);
        EXPECT_FALSE(bOk) << "the client aborts the handshake";
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet)) << "the first failed attempt is told";
        // The next attempt comes after the back-off: refused again.
        std::unique_ptr<TTestPeer> ptAgain = AcceptTls(tListener, tCase.szPair, &bOk);
        ASSERT_TRUE(ptAgain != nullptr) << "retried";
        EXPECT_FALSE(bOk);
        EXPECT_EQ(m_tSink.Count(WM_TERVO_CONNECTED, hNet), 0u);
        EXPECT_GE(Stats().uTlsFailures, uFailedBefore + 1);
        EXPECT_NE(ErrorLog().find(tCase.szReason), std::string::npos) << ErrorLog();
        m_ptTervo->Close(hNet);
    }
    EXPECT_EQ(Stats().uTlsHandshakes, 0u);
}

// A server that speaks the plain protocol: it sees a TLS client hello (never
// a HELLO frame, never a message) and its plain HELLO answer ends the attempt.
TEST_F(TlsTest, PlainServerGetsOnlyAClientHello)
{
    TTestListener tListener;
    ASSERT_TRUE(tListener.Ok());
    const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), TERVO_CONNECT_TLS);
    std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
    ASSERT_TRUE(ptPeer != nullptr);
    Wire::THello tHello;
    EXPECT_FALSE(ptPeer->ReadHello(&tHello)) << "what arrives is no HELLO frame";
    const uint32_t uCode = kCodeLogi;
    const uint32_t uParam = 0;
    EXPECT_EQ(TERVO_E_NOT_CONNECTED, m_ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, &uParam, "secret", 6));
    Wire::THello tServer = {1, 1, Wire::kDefaultMaxPayload, 1000, 0};
    uint8_t abyHello[Wire::kHelloFrameSize];
    Wire::EncodeHelloFrame(tServer, abyHello);
    ASSERT_EQ(::send(ptPeer->Fd(), abyHello, sizeof(abyHello), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(abyHello)));
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
    EXPECT_EQ(m_tSink.Count(WM_TERVO_CONNECTED, hNet), 0u);
    EXPECT_NE(ErrorLog().find("TLS refused"), std::string::npos);
}

// Hostile servers: one that never finishes the handshake is given up at the
// handshake time-out; one that sends garbage after the handshake loses the
// connection. Both are retried.
TEST_F(TlsTest, HostileServersAreBounded)
{
    {
        TTestListener tListener;
        ASSERT_TRUE(tListener.Ok());
        const auto tStart = std::chrono::steady_clock::now();
        const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), TERVO_CONNECT_TLS);
        std::unique_ptr<TTestPeer> ptSilent = tListener.Accept();
        ASSERT_TRUE(ptSilent != nullptr);
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
        EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(kHandshakeMs - 100));
        EXPECT_NE(ErrorLog().find("TLS handshake time-out"), std::string::npos);
        EXPECT_TRUE(tListener.Accept() != nullptr) << "retried";
        m_ptTervo->Close(hNet);
    }
    {
        TTestListener tListener;
        ASSERT_TRUE(tListener.Ok());
        std::unique_ptr<TTestPeer> ptPeer;
        const NET_HANDLE hNet = ConnectUp(tListener, "127.0.0.1", &ptPeer);
        ASSERT_TRUE(ptPeer != nullptr);
        std::vector<uint8_t> vGarbage(4096, 0x17);  // record type "application data", then nonsense
        ASSERT_GT(::send(ptPeer->Fd(), vGarbage.data(), vGarbage.size(), MSG_NOSIGNAL), 0);
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
        bool bOk = false;
        std::unique_ptr<TTestPeer> ptAgain = AcceptTls(tListener, "server", &bOk);
        EXPECT_TRUE(bOk) << "retried";
        m_ptTervo->Close(hNet);
    }
}

// A reconnection resumes the TLS session of the last connection to the same
// server (a ticket) instead of a full handshake.
TEST_F(TlsTest, ReconnectionResumesTheSession)
{
    TTestListener tListener;
    ASSERT_TRUE(tListener.Ok());
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, "localhost", &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    EXPECT_FALSE(ptPeer->TlsResumed());
    // Let the ticket arrive: the client reads it with the first data.
    ASSERT_TRUE(ptPeer->SendMessage(TERVO_CLASS_MSG, kCodeLogi, 1, 0, "x", 1));
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_MESSAGE, 0));
    ptPeer->Close();
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
    bool bOk = false;
    std::unique_ptr<TTestPeer> ptAgain = AcceptTls(tListener, "server", &bOk);
    ASSERT_TRUE(bOk);
    EXPECT_TRUE(ptAgain->TlsResumed());
    ASSERT_TRUE(ptAgain->Handshake());
    ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet, 2));
    EXPECT_EQ(Stats().uTlsResumed, 1u);
}

// No CA file: the system's store, which on POSIX is OpenSSL's default
// locations (here SSL_CERT_FILE names the test CA; Windows reads its ROOT
// store instead, tested under Wine against the relay).
TEST_F(TlsTest, NoCaFileTrustsTheSystemStore)
{
    ASSERT_EQ(setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1), 0);
    ASSERT_EQ(setenv("SSL_CERT_DIR", m_tLogDir.Path().c_str(), 1), 0);
    const int iTrust = m_ptTervo->SetTlsTrust(nullptr);
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    ASSERT_EQ(iTrust, TERVO_OK);
    TTestListener tListener;
    ASSERT_TRUE(tListener.Ok());
    std::unique_ptr<TTestPeer> ptPeer;
    const NET_HANDLE hNet = ConnectUp(tListener, "localhost", &ptPeer);
    ASSERT_TRUE(ptPeer != nullptr);
    m_ptTervo->Close(hNet);
}
