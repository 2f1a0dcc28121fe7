// SPDX-License-Identifier: Apache-2.0
// The url source against real servers on loopback: GStreamer's RTSP server
// (started by the test, killed and started again), a small HTTP server in the
// test that stops sending, and a port that accepts and never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "relay/source/Source.h"
#include "tests/relay-source/SourceTestKit.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using namespace Kavra::Proto::Media;
using namespace Kavra::Relay;
using namespace SourceTest;

// A child process with a pipe on its standard input (closing it tells the
// child to go) and one on its standard output (read line by line).
class CChild {
public:
    ~CChild() { Kill(); }

    bool Start(const std::vector<std::string>& vecArgs)
    {
        int aiIn[2], aiOut[2];
        if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t tActions;
        posix_spawn_file_actions_init(&tActions);
        posix_spawn_file_actions_adddup2(&tActions, aiIn[0], 0);
        posix_spawn_file_actions_adddup2(&tActions, aiOut[1], 1);
        std::vector<char*> vecArgv;
        for (const std::string& strArg : vecArgs) {
            vecArgv.push_back(const_cast<char*>(strArg.c_str()));
        }
        vecArgv.push_back(nullptr);
        const int iResult = posix_spawn(&m_iPid, vecArgv[0], &tActions, nullptr, vecArgv.data(), environ);
        posix_spawn_file_actions_destroy(&tActions);
        close(aiIn[0]);
        close(aiOut[1]);
        m_iIn = aiIn[1];
        m_iOut = aiOut[0];
        if (iResult != 0) {
            m_iPid = -1;
        }
        return iResult == 0;
    }

    // The next line of its output, or "" when none came within the time.
    std::string ReadLine(int iTimeoutMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (true) {
            const size_t uNewline = m_strBuffer.find('\n');
            if (uNewline != std::string::npos) {
                const std::string strLine = m_strBuffer.substr(0, uNewline);
                m_strBuffer.erase(0, uNewline + 1);
                return strLine;
            }
            const int iLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count());
            pollfd tPoll{m_iOut, POLLIN, 0};
            if (iLeft <= 0 || poll(&tPoll, 1, iLeft) <= 0) {
                return "";
            }
            char achBuffer[256];
            const ssize_t iRead = read(m_iOut, achBuffer, sizeof(achBuffer));
            if (iRead <= 0) {
                return "";
            }
            m_strBuffer.append(achBuffer, static_cast<size_t>(iRead));
        }
    }

    // Ends it at once and waits for it; returns its wait status.
    int Kill()
    {
        int iStatus = 0;
        if (m_iPid > 0) {
            kill(m_iPid, SIGKILL);
            waitpid(m_iPid, &iStatus, 0);
            m_iPid = -1;
        }
        for (int* piFd : {&m_iIn, &m_iOut}) {
            if (*piFd >= 0) {
                close(*piFd);
                *piFd = -1;
            }
        }
        m_strBuffer.clear();
        return iStatus;
    }

    // Waits for it to end by itself; its exit code, or -1.
    int Wait()
    {
        int iStatus = 0;
        if (m_iPid <= 0 || waitpid(m_iPid, &iStatus, 0) != m_iPid) {
            return -1;
        }
        m_iPid = -1;
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }

private:
    pid_t m_iPid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    std::string m_strBuffer;
};

// GStreamer's RTSP server, through the test's script.
class CRtspServer {
public:
    // "" when it can run here, else why not.
    static std::string WhyNot()
    {
        CChild tCheck;
        if (!tCheck.Start({RELAY_SOURCE_PYTHON, RELAY_SOURCE_RTSP_SCRIPT, "--check"})) {
            return std::string("cannot run ") + RELAY_SOURCE_PYTHON;
        }
        const std::string strReason = tCheck.ReadLine(30000);
        const int iCode = tCheck.Wait();
        return iCode == 0 ? "" : (strReason.empty() ? "the RTSP server script failed" : strReason);
    }

    // Serves on uPort (0: any free port); the port, or 0 when it did not come up.
    uint16_t Start(uint16_t uPort)
    {
        if (!m_tChild.Start({RELAY_SOURCE_PYTHON, RELAY_SOURCE_RTSP_SCRIPT, "--port", std::to_string(uPort)})) {
            return 0;
        }
        const std::string strLine = m_tChild.ReadLine(30000);
        return strLine.rfind("PORT ", 0) == 0 ? static_cast<uint16_t>(std::stoi(strLine.substr(5))) : 0;
    }
    void Kill() { m_tChild.Kill(); }

private:
    CChild m_tChild;
};

TSourceConfig UrlConfig(const std::string& strUrl, uint32_t uStallMs)
{
    TSourceConfig tConfig;
    tConfig.strKind = "url";
    tConfig.strUrl = strUrl;
    tConfig.uStallTimeoutMs = uStallMs;
    tConfig.uReopenMinMs = 50;
    tConfig.uReopenMaxMs = 400;
    return tConfig;
}

size_t CountOnline(const std::vector<TState>& vecStates, bool bOnline)
{
    size_t uCount = 0;
    for (const TState& tState : vecStates) {
        uCount += tState.bOnline == bOnline ? 1 : 0;
    }
    return uCount;
}

TEST(UrlSource, RtspFramesFlowGoOfflineWhenTheServerDiesAndComeBackWithIt)
{
    const std::string strWhyNot = CRtspServer::WhyNot();
    if (!strWhyNot.empty()) {
        GTEST_SKIP() << "no RTSP server for this test: " << strWhyNot;
    }
    CRtspServer tServer;
    const uint16_t uPort = tServer.Start(0);
    ASSERT_NE(0, uPort) << "the RTSP server did not start";
    // With a user and password in it, which no state reason may show.
    const std::string strUrl = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(uPort) + "/test";

    CRecordingSink tSink;
    CHubTap tHub(tSink);  // the group is kept by the relay core's hub
    std::unique_ptr<ISource> ptSource = CreateSource(UrlConfig(strUrl, 3000), tHub);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitVideoFrames(30));
    EXPECT_TRUE(ptSource->IsOnline());

    const std::vector<TMediaPacketPtr> vecHeads = tSink.Heads();
    ASSERT_EQ(1u, vecHeads.size());
    TStreamHead tHead;
    ASSERT_EQ(MEDIA_OK, ParseStreamHead(vecHeads[0]->vecBytes.data(), vecHeads[0]->vecBytes.size(), &tHead));
    EXPECT_EQ(CODEC_H264, tHead.byVideoCodec);
    EXPECT_EQ(320, tHead.wWidth);
    EXPECT_EQ(240, tHead.wHeight);
    // The stream starts at a key frame and every frame decodes from there.
    CVideoDecoder tDecoder;
    ASSERT_TRUE(tDecoder.Open(vecHeads[0]));
    const std::vector<TMediaPacketPtr> vecFrames = tSink.Frames();
    ASSERT_TRUE(vecFrames.front()->bKeyFrame);
    int iPictures = 0;
    uint64_t uLast = 0;
    for (size_t i = 0; i < 30; ++i) {
        TRgbPicture tPicture;
        iPictures += tDecoder.Decode(vecFrames[i], &tPicture) && tPicture.iWidth == 320 ? 1 : 0;
        EXPECT_GE(vecFrames[i]->uTimestampUs, uLast);
        uLast = vecFrames[i]->uTimestampUs;
    }
    EXPECT_EQ(30, iPictures);

    // The server goes: the source goes offline, keeps no stale group, and tries again.
    tServer.Kill();
    ASSERT_TRUE(tSink.WaitState(false));
    EXPECT_FALSE(ptSource->IsOnline());
    EXPECT_TRUE(tHub.KeptGroup().empty());
    const size_t uBefore = tSink.Frames().size();

    // It comes back on the same port: so does the source, at a key frame
    // marked as a new start.
    ASSERT_EQ(uPort, tServer.Start(uPort));
    ASSERT_TRUE(tSink.WaitState(true));
    ASSERT_TRUE(tSink.WaitVideoFrames(tSink.VideoFrames() + 10));
    ptSource->Stop();
    const std::vector<TMediaPacketPtr> vecAfter = tSink.Frames();
    ASSERT_GT(vecAfter.size(), uBefore);
    EXPECT_EQ(2u, tSink.Heads().size()) << "the stream that came back starts with a head of its own";
    TFrame tFirst;
    ASSERT_TRUE(ParseFrame(vecAfter[uBefore], &tFirst));
    EXPECT_EQ(FRAME_I, tFirst.tHeader.byFrameType);
    EXPECT_NE(0, tFirst.tHeader.byFlags & FLAG_DISCONTINUITY);
    EXPECT_GT(tFirst.tHeader.uTimestamp, uLast);
    const std::vector<TState> vecStates = tSink.States();
    EXPECT_EQ(2u, CountOnline(vecStates, true));
    EXPECT_EQ(1u, CountOnline(vecStates, false));
    for (const TState& tState : vecStates) {
        EXPECT_EQ(std::string::npos, tState.strReason.find("s3cret")) << tState.strReason;
    }
    EXPECT_NE(std::string::npos, vecStates[0].strReason.find("rtsp://***@127.0.0.1")) << vecStates[0].strReason;
    EXPECT_GE(ptSource->Counters().at("reopens"), 1u);
}

// A listening loopback socket; connections wait in its backlog, never answered.
class CSilentPort {
public:
    CSilentPort()
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLen = sizeof(tAddr);
        if (bind(m_iFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0 && listen(m_iFd, 16) == 0 &&
            getsockname(m_iFd, reinterpret_cast<sockaddr*>(&tAddr), &uLen) == 0) {
            m_uPort = ntohs(tAddr.sin_port);
        }
    }
    ~CSilentPort()
    {
        for (int iFd : m_vecAccepted) {
            close(iFd);
        }
        close(m_iFd);
    }
    uint16_t Port() const { return m_uPort; }
    int Fd() const { return m_iFd; }
    // What the last accepted connection sent first ("" when nothing came in time).
    std::string FirstBytes(int iTimeoutMs)
    {
        pollfd tPoll{m_vecAccepted.empty() ? -1 : m_vecAccepted.back(), POLLIN, 0};
        char achBuffer[512];
        const ssize_t iRead = poll(&tPoll, 1, iTimeoutMs) == 1 ? read(tPoll.fd, achBuffer, sizeof(achBuffer)) : -1;
        return iRead > 0 ? std::string(achBuffer, static_cast<size_t>(iRead)) : std::string();
    }
    // Takes one waiting connection (and keeps it open); false when none came in time.
    bool AcceptOne(int iTimeoutMs)
    {
        pollfd tPoll{m_iFd, POLLIN, 0};
        if (poll(&tPoll, 1, iTimeoutMs) != 1) {
            return false;
        }
        const int iFd = accept4(m_iFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (iFd >= 0) {
            m_vecAccepted.push_back(iFd);
        }
        return iFd >= 0;
    }

private:
    int m_iFd = -1;
    uint16_t m_uPort = 0;
    std::vector<int> m_vecAccepted;
};

TEST(UrlSource, StopReturnsWhileAnOpenWaitsOnAServerThatNeverAnswers)
{
    CSilentPort tPort;
    ASSERT_NE(0, tPort.Port());
    CRecordingSink tSink;
    // A stall timeout far beyond the test: only Stop can end the wait.
    std::unique_ptr<ISource> ptSource =
        CreateSource(UrlConfig("rtsp://127.0.0.1:" + std::to_string(tPort.Port()) + "/never", 600000), tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tPort.AcceptOne(20000)) << "the source never connected";
    // It asked and now waits for the answer.
    ASSERT_EQ(0u, tPort.FirstBytes(20000).rfind("OPTIONS ", 0));
    const auto tStart = std::chrono::steady_clock::now();
    ptSource->Stop();
    const auto tTook = std::chrono::steady_clock::now() - tStart;
    // Bounded by the interrupt's polling, nowhere near the stall timeout.
    EXPECT_LT(tTook, std::chrono::seconds(10));
    EXPECT_EQ(0u, tSink.VideoFrames());
    EXPECT_FALSE(ptSource->IsOnline());
}

TEST(UrlSource, AServerThatNeverAnswersFailsAtTheStallTimeoutAndIsTriedAgain)
{
    CSilentPort tPort;
    ASSERT_NE(0, tPort.Port());
    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource =
        CreateSource(UrlConfig("rtsp://127.0.0.1:" + std::to_string(tPort.Port()) + "/never", 300), tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    ASSERT_TRUE(tSink.WaitState(false));
    ASSERT_TRUE(tPort.AcceptOne(20000));
    ASSERT_TRUE(tPort.AcceptOne(20000)) << "no second attempt";
    ptSource->Stop();
    const std::vector<TState> vecStates = tSink.States();
    ASSERT_EQ(1u, vecStates.size());
    EXPECT_NE(std::string::npos, vecStates[0].strReason.find("no answer in time")) << vecStates[0].strReason;
    EXPECT_GE(ptSource->Counters().at("open_failures"), 1u);
}

// Serves one MPEG-TS file over HTTP on loopback: every request gets the
// whole file, then the connection stays open and silent (a stalled camera).
class CStallingHttpServer {
public:
    explicit CStallingHttpServer(std::string strBody) : m_strBody(std::move(strBody))
    {
        m_tThread = std::thread([this]() { Serve(); });
    }
    ~CStallingHttpServer()
    {
        m_bStop = true;
        m_tThread.join();
    }
    uint16_t Port() const { return m_tPort.Port(); }
    int Requests() const { return m_iRequests.load(); }

private:
    void Serve()
    {
        while (!m_bStop) {
            pollfd tPoll{m_tPort.Fd(), POLLIN, 0};
            if (poll(&tPoll, 1, 20) != 1) {
                continue;
            }
            const int iFd = accept4(m_tPort.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (iFd < 0) {
                continue;
            }
            std::string strRequest;
            char achBuffer[1024];
            while (strRequest.find("\r\n\r\n") == std::string::npos && strRequest.size() < 65536) {
                pollfd tRead{iFd, POLLIN, 0};
                const ssize_t iRead = poll(&tRead, 1, 2000) == 1 ? read(iFd, achBuffer, sizeof(achBuffer)) : -1;
                if (iRead <= 0) {
                    break;
                }
                strRequest.append(achBuffer, static_cast<size_t>(iRead));
            }
            ++m_iRequests;
            const std::string strReply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + m_strBody;
            for (size_t uDone = 0; uDone < strReply.size();) {
                const ssize_t iSent = send(iFd, strReply.data() + uDone, strReply.size() - uDone, MSG_NOSIGNAL);
                if (iSent <= 0) {
                    break;
                }
                uDone += static_cast<size_t>(iSent);
            }
            m_vecOpen.push_back(iFd);  // open and silent until the end
        }
        for (int iFd : m_vecOpen) {
            close(iFd);
        }
    }

    const std::string m_strBody;
    CSilentPort m_tPort;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iRequests{0};
    std::vector<int> m_vecOpen;
    std::thread m_tThread;
};

TEST(UrlSource, HttpStreamThatStallsGoesOfflineAndIsOpenedAgain)
{
    TSourceConfig tCamera;
    tCamera.strKind = "test";
    tCamera.uWidth = 176;
    tCamera.uHeight = 144;
    tCamera.uFrameRate = 100;
    tCamera.uGop = 10;
    CRecordingSink tRecorded;
    ASSERT_TRUE(RecordTestCamera(tCamera, 20, &tRecorded));
    testsupport::TTempDir tDir;
    const std::string strFile = tDir.Path() + "live.ts";
    ASSERT_EQ("", WriteMediaFile(strFile, tRecorded.Heads().at(0), tRecorded.Frames()));
    CStallingHttpServer tServer(testsupport::ReadFile(strFile));

    CRecordingSink tSink;
    std::unique_ptr<ISource> ptSource =
        CreateSource(UrlConfig("http://127.0.0.1:" + std::to_string(tServer.Port()) + "/live.ts", 500), tSink);
    std::string strError;
    ASSERT_TRUE(ptSource->Start(strError)) << strError;
    // Frames, then the stall, then a second connection with frames again.
    ASSERT_TRUE(tSink.Wait([&]() { return CountOnline(tSink.StatesLocked(), true) >= 2; }));
    ptSource->Stop();
    const std::vector<TState> vecStates = tSink.States();
    ASSERT_GE(vecStates.size(), 3u);
    EXPECT_TRUE(vecStates[0].bOnline);
    EXPECT_FALSE(vecStates[1].bOnline);
    EXPECT_NE(std::string::npos, vecStates[1].strReason.find("stalled")) << vecStates[1].strReason;
    EXPECT_TRUE(vecStates[2].bOnline);
    EXPECT_GE(tServer.Requests(), 2);
    EXPECT_GE(ptSource->Counters().at("stalls"), 1u);
    EXPECT_GE(tSink.VideoFrames(), 20u);
}

TEST(UrlSource, UrlsThatAreNoNetworkStreamAreRefusedAtStart)
{
    for (const char* szUrl : {"", "file:///etc/passwd", "/tmp/clip.mp4", "concat:a.ts|b.ts", "subfile,,start,0,end,0,,:x"}) {
        CRecordingSink tSink;
        std::unique_ptr<ISource> ptSource = CreateSource(UrlConfig(szUrl, 1000), tSink);
        std::string strError;
        EXPECT_FALSE(ptSource->Start(strError)) << szUrl;
        EXPECT_FALSE(strError.empty()) << szUrl;
    }
}

}  // namespace
