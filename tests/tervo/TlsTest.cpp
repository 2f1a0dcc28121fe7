// SPDX-License-Identifier: Apache-2.0
// The transport's TLS connections against loopback TLS servers of the test's
// own (TTestPeer::StartTls) with certificates made by the openssl command.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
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
#include "tests/support/TlsRecords.h"
#include "tervo/src/Transport.h"

using namespace Tervo;
using namespace TervoTest;
using testsupport::CTls12Records;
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

// Sends what it can of vData within iWaitMs of no progress; the bytes sent.
size_t SendWithin(int iFd, const std::vector<uint8_t>& vData, int iWaitMs)
{
    size_t uSent = 0;
    while (uSent < vData.size()) {
        const ssize_t iSent = ::send(iFd, vData.data() + uSent, vData.size() - uSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (iSent > 0) {
            uSent += static_cast<size_t>(iSent);
            continue;
        }
        if (iSent < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        pollfd tPoll = {iFd, POLLOUT, 0};
        if (::poll(&tPoll, 1, iWaitMs) <= 0) {
            break;
        }
    }
    return uSent;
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
    struct TReceivedMessage {
        NET_HANDLE hFrom = 0;
        uint32_t uParam = 0;
        std::vector<uint8_t> vData;
    };
    // The next message the transport received (told by 1127 first), of at
    // most uMax bytes. False when none came.
    bool RecvMessage(size_t uMax, TReceivedMessage* ptGot)
    {
        if (!m_tSink.WaitFor(WM_TERVO_MESSAGE, 0)) {
            return false;
        }
        ptGot->vData.resize(uMax);
        uint32_t uCode = 0;
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < tEnd) {
            uint32_t uLen = static_cast<uint32_t>(uMax);
            if (m_ptTervo->Recv(&ptGot->hFrom, &uCode, &ptGot->uParam, ptGot->vData.data(), &uLen) == TERVO_OK) {
                ptGot->vData.resize(uLen);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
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
        TReceivedMessage tGot;
        ASSERT_TRUE(RecvMessage(Wire::kDefaultMaxPayload, &tGot));
        EXPECT_EQ(tGot.hFrom, hNet);
        EXPECT_EQ(tGot.vData, vBig);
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

// A TLS 1.2 server that asks for renegotiation: records of HelloRequests
// made by hand (OpenSSL itself sends one at a time and ends the connection at
// the first refusal). A few are refused with a no_renegotiation warning each
// and the connection goes on; a flood (4,096 in each record) gets the
// connection closed and retried. No handshake is ever begun, and the
// application's calls return throughout.
TEST_F(TlsTest, RenegotiationRequestsAreRefusedAndAFloodEndsTheConnection)
{
    struct TCase {
        size_t uPerRecord;
        int iRecords;
        bool bStaysUp;
    } const atCases[] = {
        {kMaxTlsRenegotiationRequests, 1, true},
        {4096, 64, false},
    };
    for (const TCase& tCase : atCases) {
        SCOPED_TRACE(tCase.bStaysUp ? "a few" : "a flood");
        TTestListener tListener;
        ASSERT_TRUE(tListener.Ok());
        const NET_HANDLE hNet = m_ptTervo->Connect("127.0.0.1", tListener.Port(), TERVO_CONNECT_TLS);
        std::unique_ptr<TTestPeer> ptPeer = tListener.Accept();
        ASSERT_TRUE(ptPeer != nullptr);
        std::string strError;
        ASSERT_TRUE(ptPeer->StartTls12(Cert("server.pem"), Cert("server.key"), &strError)) << strError;
        ASSERT_TRUE(ptPeer->Handshake());
        ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_CONNECTED, hNet));
        std::unique_ptr<CTls12Records> ptRecords =
            CTls12Records::Create(ptPeer->TlsObject(), 1 + ptPeer->TlsRecordsAfterHandshake(true),
                                  1 + ptPeer->TlsRecordsAfterHandshake(false), &strError);
        ASSERT_TRUE(ptRecords != nullptr) << strError;
        const int iFd = ptPeer->Fd();

        // What the transport sends from here, read and opened by a thread of
        // the server's until the transport closes.
        std::atomic<bool> bStop(false);
        testsupport::TTlsTally tTally;
        std::thread tReader([&] { testsupport::TallyTlsRecords(iFd, *ptRecords, tTally, bStop); });

        const std::vector<uint8_t> vRequests(tCase.uPerRecord * 4, 0);  // HelloRequest: type 0, length 0
        std::vector<uint8_t> vOut;
        for (int i = 0; i < tCase.iRecords; ++i) {
            ASSERT_TRUE(ptRecords->Seal(testsupport::kTlsHandshake, vRequests.data(), vRequests.size(), &vOut));
        }
        const std::vector<uint8_t> vFrame =
            Wire::BuildMessageFrame(static_cast<uint8_t>(Wire::kVersion1), TERVO_CLASS_MSG, kCodeLogi, 9, 0, "after", 5);
        ASSERT_TRUE(ptRecords->Seal(testsupport::kTlsApplicationData, vFrame.data(), vFrame.size(), &vOut));
        const size_t uSent = SendWithin(iFd, vOut, 2000);  // a flood: till the transport closes
        const uint32_t uCode = kCodeLogi;
        const uint32_t uParam = 3;
        const int iSend = m_ptTervo->Send(hNet, TERVO_CLASS_MSG, &uCode, &uParam, "from the application", 20);
        EXPECT_GE(Stats().uTlsHandshakes, 1u);
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        if (tCase.bStaysUp) {
            EXPECT_EQ(uSent, vOut.size());
            EXPECT_EQ(iSend, TERVO_OK);
            TReceivedMessage tGot;
            ASSERT_TRUE(RecvMessage(64, &tGot));
            EXPECT_EQ(tGot.uParam, 9u);
            EXPECT_EQ(std::string(tGot.vData.begin(), tGot.vData.end()), "after");
            while (tTally.Data().find("from the application") == std::string::npos &&
                   std::chrono::steady_clock::now() < tEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_NE(tTally.Data().find("from the application"), std::string::npos);
            while (tTally.uRefusals.load() < tCase.uPerRecord && std::chrono::steady_clock::now() < tEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(tTally.uRefusals.load(), tCase.uPerRecord) << "each request refused";
            EXPECT_EQ(m_tSink.Count(WM_TERVO_DISCONNECTED, hNet), 0u);
        } else {
            ASSERT_TRUE(m_tSink.WaitFor(WM_TERVO_DISCONNECTED, hNet));
            EXPECT_NE(ErrorLog().find("keeps asking for renegotiation"), std::string::npos) << ErrorLog();
            std::unique_ptr<TTestPeer> ptAgain = tListener.Accept();
            EXPECT_TRUE(ptAgain != nullptr) << "retried";
        }
        // After a flood the reader ends with the connection (the refusals
        // OpenSSL made may not have gone out before it closed).
        bStop.store(tCase.bStaysUp);
        tReader.join();
        EXPECT_EQ(tTally.uHandshakes.load(), 0u) << "no handshake begun";
        EXPECT_FALSE(tTally.bBadRecord.load());
        m_ptTervo->Close(hNet);
    }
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
