// SPDX-License-Identifier: Apache-2.0
// The Win32 pieces of the platform layer where Windows behaves unlike POSIX:
// the auto-reset event's counted wake-ups, the critical section, the trace
// log's shared files and its fixed directory, the system language of the XML
// declaration, and the discovery socket on Windows Sockets.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvel/debug/OutTrace.h"
#include "corvel/thread/Event.h"
#include "corvel/thread/Lock.h"
#include "dll/netsdk/MyNetFunc.h"
#include "tests/support/TempDir.h"
#include "xml/XmlParseSTL.h"

using namespace Corvel::Thread;

// SetEvent on a signalled event changes nothing: two Sets for two threads
// that counted themselves as waiting before either reached its wait must
// still wake both.
TEST(Win32Event, EverySetWakesOneCountedWaiter)
{
    const HEVENT hEvent = CreateAutoEvent();
    ASSERT_NE(hEvent, nullptr);
    std::atomic<int> iBegun(0);
    std::atomic<bool> bGo(false);
    std::atomic<int> iWoken(0);
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < 2; ++i) {
        vecThreads.emplace_back([&]() {
            // Counts the thread as a waiter without blocking it yet. The result has to be handed
            // to EndWaitAutoEvent, which finishes the same wait.
            const bool bPassed = BeginWaitAutoEvent(hEvent);
            ++iBegun;
            // Holds both threads between being counted and the actual wait until both Sets are
            // done, the moment at which a plain auto-reset event would lose one.
            while (!bGo) {
                std::this_thread::yield();
            }
            EndWaitAutoEvent(hEvent, bPassed);
            ++iWoken;
        });
    }
    // Neither Set may come before both threads are counted, or the test would no longer cover two
    // waiters.
    while (iBegun < 2) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(SetAutoEvent(hEvent));
    EXPECT_TRUE(SetAutoEvent(hEvent));
    bGo = true;
    for (std::thread& t : vecThreads) {
        t.join();  // a lost wake-up hangs here until the test's time-out
    }
    EXPECT_EQ(iWoken, 2);
    EXPECT_FALSE(IsAutoEventSignalled(hEvent)) << "both Sets were taken by the waiters";
    EXPECT_TRUE(SetAutoEvent(hEvent));
    EXPECT_TRUE(IsAutoEventSignalled(hEvent)) << "with nobody waiting the event stays signalled";
    EXPECT_TRUE(WaitAutoEvent(hEvent)) << "and the next wait passes";
    EXPECT_FALSE(IsAutoEventSignalled(hEvent));
    EXPECT_TRUE(CloseAutoEvent(hEvent));
}

TEST(Win32CritSec, IsRecursiveAndKnowsWhetherItIsHeld)
{
    TCSLock tLock;
    EXPECT_FALSE(tLock.IsLocked());
    tLock.Lock();
    // Taken twice by the same thread: the lock must let its owner in again, and it comes free only
    // after as many Unlocks.
    tLock.Lock();
    EXPECT_TRUE(tLock.IsLocked());
    tLock.Unlock();
    EXPECT_TRUE(tLock.IsLocked()) << "held once more";
    std::atomic<bool> bOther(false);
    std::thread tOther([&]() {
        tLock.Lock();
        bOther = true;
        tLock.Unlock();
    });
    // Gives the other thread time to reach the lock. If it starts late the check still holds, so a
    // slow machine causes no false failure.
    Sleep(20);
    EXPECT_FALSE(bOther) << "another thread waits";
    tLock.Unlock();
    tOther.join();
    EXPECT_TRUE(bOther);
    EXPECT_FALSE(tLock.IsLocked());
}

namespace {

// Sends the log files to a directory of the test's choice, through the virtual function that
// otherwise answers with the fixed one.
class TDirTrace : public Corvel::Debug::TOutTrace {
public:
    explicit TDirTrace(const std::string& strDir) : TOutTrace("kavrasdk_wk.log", "kavrasdk_err.log"), m_strDir(strDir)
    {
    }
    bool GetLogDir(std::string& strDir) override
    {
        strDir = m_strDir;
        return true;
    }

private:
    std::string m_strDir;
};

}  // namespace

TEST(Win32TraceLog, TheDirectoryIsFixedAtCOrmo)
{
    Corvel::Debug::TOutTrace tTrace("kavrasdk_wk.log", "kavrasdk_err.log");
    std::string strDir;
    EXPECT_TRUE(tTrace.GetLogDir(strDir));
    // The trailing backslash is part of the answer, so a file name can be appended directly.
    EXPECT_EQ(strDir, "c:\\Ormo\\");
}

// Other programs may read (and write) the log at any time; one that holds it
// without sharing costs the entry, nothing else.
TEST(Win32TraceLog, FilesAreOpenedSharedAndALockedFileDropsTheEntry)
{
    testsupport::TTempDir tDir;
    ASSERT_FALSE(tDir.Path().empty());
    TDirTrace tTrace(tDir.Path());
    const std::string strPath = tDir.Path() + "kavrasdk_wk.log";
    // The path is given with directories to show that the entry keeps just the file name: it is
    // looked up below as First.cpp[1].
    tTrace.WriteInfo("a\\b\\First.cpp", 1, "first");
    // Windows checks sharing in both directions. This reader must permit writing, and the log's
    // own opening must permit a reader, or the second entry would be lost.
    const HANDLE hReader = ::CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hReader, INVALID_HANDLE_VALUE);
    tTrace.WriteInfo("Second.cpp", 2, "second");
    ::CloseHandle(hReader);
    // Share mode 0 is granted only while no other handle to the file is open. That this succeeds
    // also shows that the log does not keep its file open between entries.
    const HANDLE hExclusive =
        ::CreateFileA(strPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hExclusive, INVALID_HANDLE_VALUE);
    tTrace.WriteInfo("Third.cpp", 3, "third");  // returns normally
    ::CloseHandle(hExclusive);
    // Read after the exclusive handle is closed, as that handle would shut out this reading too.
    const std::string strLog = testsupport::ReadFile(strPath);
    EXPECT_NE(strLog.find("[Source]:   First.cpp[1]"), std::string::npos);
    EXPECT_NE(strLog.find("[Info]:     second\r\n\r\n"), std::string::npos) << "written while a reader had it open";
    EXPECT_EQ(strLog.find("third"), std::string::npos);
}

TEST(Win32Xml, TheDeclarationFollowsTheSystemsDefaultLanguage)
{
    EXPECT_STREQ(CXmlParseSTL::SystemDeclaration(), CXmlParseSTL::DeclarationForLanguage(::GetSystemDefaultLangID()));
}

// Windows Sockets on loopback: the discovery socket bound to 127.0.0.1 and the
// discovery port, a sender of the test's own.
class Win32Discovery : public ::testing::Test {
protected:
    // Windows Sockets must be started before the first socket call in a test. The error log is
    // sent to the test's own directory so that ErrLog can read it.
    void SetUp() override
    {
        WSADATA tData;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &tData), 0);
        Corvel::Debug::OverrideLogDir(m_tDir.Path().c_str());
    }
    void TearDown() override
    {
        // Resets the override while m_tDir still exists; the member, and the path with it, goes
        // away only after TearDown.
        Corvel::Debug::OverrideLogDir(nullptr);
        ::WSACleanup();
    }
    // Sends one datagram from a port of its own to 127.0.0.1:9089; that port.
    static uint16_t SendToDiscoveryPort(const std::string& strData)
    {
        const SOCKET hSocket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in tTo;
        memset(&tTo, 0, sizeof(tTo));
        tTo.sin_family = AF_INET;
        tTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        tTo.sin_port = htons(Kavra::Proto::kDiscoveryPort);
        ::sendto(hSocket, strData.data(), static_cast<int>(strData.size()), 0, reinterpret_cast<sockaddr*>(&tTo),
                 sizeof(tTo));
        // The socket is never bound explicitly: sendto gives it a free port, so getsockname can
        // tell the port only after the sending.
        sockaddr_in tFrom;
        int iLen = sizeof(tFrom);
        ::getsockname(hSocket, reinterpret_cast<sockaddr*>(&tFrom), &iLen);
        ::closesocket(hSocket);
        return ntohs(tFrom.sin_port);
    }
    std::string ErrLog() { return testsupport::ReadFile(m_tDir.Path() + "kavrasdk_err.log"); }

    testsupport::TTempDir m_tDir;
};

TEST_F(Win32Discovery, ReceivesAndReportsTheSender)
{
    CMultiSocket tSocket;
    ASSERT_TRUE(tSocket.Open(htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(tSocket.GetDestAddr(), "255.255.255.255");
    EXPECT_EQ(tSocket.GetDestPort(), 9089);
    char acBuf[64];
    std::string strIP;
    uint16_t wPort = 0;
    // Run before anything is sent, to tell a timeout from a failure: kRecvTimeout here,
    // kRecvFailed in the next test.
    EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, acBuf, sizeof(acBuf), 0), kRecvTimeout) << "nothing within 50 ms";
    const uint16_t wFrom = SendToDiscoveryPort("hello");
    ASSERT_EQ(tSocket.RecvPacket(strIP, &wPort, acBuf, sizeof(acBuf), 2000), 5);
    // The length is given explicitly, so the check does not depend on a terminating zero after the
    // received bytes.
    EXPECT_EQ(std::string(acBuf, 5), "hello");
    EXPECT_EQ(strIP, "127.0.0.1");
    // Both ports are in host byte order; SendToDiscoveryPort has already converted its own.
    EXPECT_EQ(wPort, wFrom);
}

TEST_F(Win32Discovery, ADatagramLongerThanTheBufferFailsTheReceive)
{
    CMultiSocket tSocket;
    ASSERT_TRUE(tSocket.Open(htonl(INADDR_LOOPBACK)));
    // 100 bytes for a buffer of 16: Windows Sockets reports an error (WSAEMSGSIZE) where POSIX
    // would cut the datagram and return 16.
    SendToDiscoveryPort(std::string(100, 'x'));
    char acBuf[16];
    std::string strIP;
    uint16_t wPort = 0;
    EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, acBuf, sizeof(acBuf), 2000), kRecvFailed);
    // 接收数据失败[-1], GBK
    EXPECT_NE(ErrLog().find("[Err-Info]: \xBD\xD3\xCA\xD5\xCA\xFD\xBE\xDD\xCA\xA7\xB0\xDC[-1]"), std::string::npos);
    // The rest of the long datagram is discarded with the failed call, so the next receive gets
    // these 4 bytes and not a remainder.
    SendToDiscoveryPort("next");
    EXPECT_EQ(tSocket.RecvPacket(strIP, &wPort, acBuf, sizeof(acBuf), 2000), 4) << "the socket goes on";
}

TEST(Win32LocalAddrs, NeverListsLoopback)
{
    uint32_t auAddrs[kMaxLocalAddrs];
    const int nCount = GetLocalAddrs(auAddrs, kMaxLocalAddrs);
    // Zero is accepted, since a machine may have no address but loopback; the loop then checks
    // nothing.
    ASSERT_GE(nCount, 0);
    for (int i = 0; i < nCount; ++i) {
        EXPECT_NE(ntohl(auAddrs[i]) >> 24, 127u);
        EXPECT_NE(auAddrs[i], 0u);
    }
    // With room for no address the count must be 0, not the number that would have been found.
    EXPECT_EQ(GetLocalAddrs(auAddrs, 0), 0);
}
