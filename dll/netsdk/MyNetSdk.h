/* SPDX-License-Identifier: Apache-2.0 */
// The SDK manager: the transport object, the registries of logins, channels
// and channels in live view, and the handlers of connection events, server
// replies, device lists and media packets.
#ifndef KAVRA_NETSDK_MYNETSDK_H
#define KAVRA_NETSDK_MYNETSDK_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "companion/Tervo.h"
#include "corvel/thread/RWLock.h"
#include "dll/netsdk/LoginRetry.h"
#include "include/KavraSdk.h"

class CNetCmd;
class CNetChannel;

typedef boost::shared_ptr<CNetCmd> CNetCmdPtr;
typedef boost::shared_ptr<CNetChannel> CNetChannelPtr;

// Size of the buffer into which waiting transport messages are taken: the
// largest message the transport accepts from a server (the payload limit it
// announces, 4 MiB), so that it never drops a reply, device list included,
// for want of room. Allocated once; the system backs its pages with memory
// only as messages reach them.
const uint32_t kRecvBufSize = 4u * 1024u * 1024u;

// One "messages wait" event handles messages for at most this long (always
// at least one message) and leaves the rest to the next dispatch, for which
// it posts the event again: a server that floods cannot hold the
// application's thread, and cheap messages go as fast as the thread can take
// them while slow ones (large device lists, application callbacks that take
// their time) end the slice early.
const uint32_t kDispatchBudgetUs = 4000;

// The most channels the device lists of one login may create. A new channel
// beyond it is neither created nor reported, and one device list is read up
// to this many items; either writes one error-log line for the list. So a
// server can neither grow the registry without end nor make one list's
// code-104 reports take longer than this many cheap steps.
const uint32_t kMaxChannelsPerLogin = 65536;

// A login has at most one "DLST" request waiting for its reply. A request
// that had no reply after this long counts as lost.
const uint32_t kDevListReplyTimeoutMs = 30000;
// The longest a packet waits for a writer's turn (CNetSdk::TWriterTurn): the
// bound keeps the wait from ever depending on the writer.
const uint32_t kWriterTurnMs = 100;

// The source that the manager's log entries name, whichever of its files
// (MyNetSdk*.cpp) writes them.
const char* const kNetSdkTraceUnit = "MyNetSdk.cpp";

// Channel key: the login handle in the upper 32 bits, the channel code in the
// lower 32 bits.
inline uint64_t MakeChannelKey(uint32_t uLogin, uint32_t uChannel)
{
    return (static_cast<uint64_t>(uLogin) << 32) | uChannel;
}

// Threads. The manager is made and destroyed by KAVRA_Init and KAVRA_Cleanup on
// the init thread, which also runs every handler of connection events and
// server messages (the event window's thread) and every call of the message
// callback. Live view (RealPlay, StopRealPlay, PlayVolume, CapturePicture)
// comes from any thread, and OnStreamData runs on the transport's I/O
// threads: they meet the init thread only under m_tRWLock. The transport is
// stopped before the registries go, so no packet arrives during destruction.
class CNetSdk : private boost::noncopyable {
public:
    CNetSdk();
    ~CNetSdk();

    // ---- the init thread

    // Login and logout.
    int32_t LoginServer(const char* szAddr, unsigned short wPort, const char* szUser, const char* szPassword);
    int32_t LogoutServer(int32_t lLoginID);

    // Connection events and server messages (the event window's handlers).
    void OnConnected(uint32_t uHandle);
    void OnDisconnected(uint32_t uHandle);
    void OnNetMessage();
    // A busy login's delay is over (LoginRetry.h): the login goes again when
    // uSerial is still the connection's latest retry.
    void OnLoginRetry(uint32_t uHandle, uint32_t uSerial);
    // Sends "OPEN" again for the open channels on the connection whose last
    // "OPEN" is not newer than uOpenedBefore (an open serial, NetCmd.h):
    // channels opened since, from a callback, have just been asked for.
    void ReopenChannels(uint32_t uHandle, uint64_t uOpenedBefore);

    // The device list of a login reply or of a device-list reply.
    void ParseDevList(const char* szXml, uint32_t uLogin);

    void SetMsgCallBack(MsgCallBack pfnMsgCallBack, void* pUser)
    {
        m_fnMsgCallBack = pfnMsgCallBack;
        m_ptUser = pUser;
    }

    // Called by KAVRA_Cleanup: when a handler of this manager is running
    // (the application cleans up from inside its callback), the manager marks
    // itself and goes when the outermost handler returns; true then.
    bool DeferDestroy();

    // ---- any thread (under m_tRWLock)

    // Live view.
    intptr_t RealPlay(int32_t lLoginID, int32_t iChannel, int32_t iStream, KAVRA_HWND hWnd,
                      DataCallBack pfnDataCallBack, void* pUser);
    int32_t StopRealPlay(intptr_t lRealHandle);
    int32_t PlayVolume(intptr_t lRealHandle, int32_t iVolume);
    int32_t CapturePicture(intptr_t lRealHandle, const char* szFileName);

    // ---- a transport I/O thread

    // The transport's media data handler; pContext is the manager.
    static int OnStreamData(NET_HANDLE hNet, const uint32_t* puStream, const uint32_t* puChannel,
                            const uint32_t* puFrame, uint32_t uReserved, const unsigned char* pbyData, uint32_t uLen,
                            void* pContext);

    // ---- for tests and diagnostics (the registries' own rules apply)
    ITervo* GetTervo() const { return ptTervo; }
    size_t CountLogins() const { return m_mapNetCmd.size(); }  // init thread
    size_t CountChannels();
    size_t CountPlaying();
    MsgCallBack GetMsgCallBack() const { return m_fnMsgCallBack; }
    void* GetMsgUser() const { return m_ptUser; }
    CNetCmdPtr FindLogin(uint32_t uHandle) const;  // init thread
    CNetChannelPtr FindChannel(uint64_t uKey);

private:
    // The device-list request of one login: sent at uSentMs (TickCount) and
    // not yet answered; bAgain when a notice came meanwhile, so that one more
    // request follows the reply.
    struct TDevListRequest {
        uint32_t uSentMs;
        bool bAgain;
    };

    // Counts a running handler; the outermost one to end deletes a manager
    // whose destruction was deferred. Init thread.
    class THandlerScope {
    public:
        explicit THandlerScope(CNetSdk* ptSdk);
        ~THandlerScope();
        THandlerScope(const THandlerScope&) = delete;
        THandlerScope& operator=(const THandlerScope&) = delete;

    private:
        CNetSdk* m_ptSdk;
    };

    // ---- the init thread

    // False once KAVRA_Cleanup ran inside a call into the application. A
    // handler asks after every such call and then returns at once, doing
    // nothing more; its scope deletes the manager when it is the outermost.
    bool IsLive() const { return !m_bDestroyPending; }

    // Calls the message callback, when there is one and the manager is live;
    // returns IsLive() after the call.
    bool Notify(int32_t lCode, uint32_t uHandle, intptr_t lValue, int32_t lSize);
    bool ReadPeer(uint32_t uHandle, std::string& strAddr, uint16_t& wPort);

    // A server's notice that the device list changed ("DRCF", "DVLG",
    // "DVDS"): asks for the list unless a request of the login still waits
    // for its reply. A "DLST" reply ends the wait (and asks again when a
    // notice came meanwhile); a new connection or login forgets it.
    void RequestDevList(uint32_t uLogin);
    void OnDevListReply(uint32_t uLogin);
    void ForgetDevListRequest(uint32_t uLogin) { m_mapDevListRequest.erase(uLogin); }

    // A "busy" login reply: schedules the login again and returns true, or
    // returns false when the connection has had its kBusyRetries (the reply
    // is then a failed login).
    bool RetryBusyLogin(uint32_t uHandle);

    // Busy answers per connection since it came up, and the serial of the
    // retry that waits (init thread). The timer is made at the first one.
    struct TBusyLogin {
        unsigned uAttempts = 0;
        uint32_t uSerial = 0;
    };
    std::map<uint32_t, TBusyLogin> m_mapBusyLogin;
    uint32_t m_uBusySerial = 0;
    uint32_t m_uJitter = 0;  // a small random state for the retries' jitter
    std::unique_ptr<CLoginRetryTimer> m_ptrLoginRetry;

    // One "Item" of a device list, under a read hold of its own: reported,
    // skipped (the login is gone), or refused (the login has
    // kMaxChannelsPerLogin channels already and this one is new).
    enum EDevItem { DEVITEM_REPORTED, DEVITEM_SKIPPED, DEVITEM_REFUSED };
    EDevItem ParseDevItem(uint32_t uLogin, uint32_t uChannel, const std::string& strDevID,
                          const std::string& strStreamAddr, uint16_t wStreamPort, const std::string& strCaption);

    // ---- under m_tRWLock's write hold

    // Channels in live view whose stream comes on a connection of their own
    // are also found by that connection's handle.
    void IndexStream(uint64_t uKey, CNetChannel* ptChannel);
    void UnindexStream(CNetChannel* ptChannel);

    // ---- the members, each block with the thread or lock that owns it

    // Set at construction, cleared at destruction after the transport has
    // stopped; read from any thread in between.
    ITervo* ptTervo;

    // Init thread only: the event window (to post "messages wait" again), the
    // buffer into which OnNetMessage takes messages, the logins (connection
    // handle to login command) and their device-list requests, the message
    // callback, and the handler depth with the deferred-destruction mark.
    HEVENTWND m_hNotifyWnd;
    unsigned char* m_ptRecvBuf;
    std::map<uint32_t, CNetCmdPtr> m_mapNetCmd;
    std::map<uint32_t, TDevListRequest> m_mapDevListRequest;
    MsgCallBack m_fnMsgCallBack;
    void* m_ptUser;
    int m_iHandlerDepth;
    bool m_bDestroyPending;

    // Guarded by m_tRWLock: a read hold to look up (any thread, the packet
    // path included), the write hold to change. The channels of the device
    // lists (key: MakeChannelKey), the channels in live view (same key), and
    // the channels in live view whose stream connection is not their login's
    // (key: stream connection, channel code), and the number of channels of
    // each login in m_mapChannel. The command of a listed channel changes
    // only under the write hold too: the packet path reads its handle and
    // channel under a read hold. A callback made under a read hold must not
    // ask for the write hold (CallbackGuard.h).
    Corvel::Thread::TRWLock m_tRWLock;
    std::map<uint64_t, CNetChannelPtr> m_mapChannel;
    std::map<uint64_t, CNetChannel*> m_mapPlaying;
    std::map<uint64_t, CNetChannel*> m_mapStreamPlaying;
    std::map<uint32_t, uint32_t> m_mapChannelCount;

    // The lock lets readers in while a writer waits, and the packet path takes
    // a read hold per packet, back to back on every I/O thread, with the
    // application's raw-data callback inside: a slow callback would keep
    // KAVRA_StopRealPlay and the other calls that need the write hold waiting
    // for as long as packets come. So the packet path gives a waiting writer
    // its turn: a new packet waits (at most kWriterTurnMs) while one of those
    // calls waits for or holds the write hold; the holds already taken end
    // with their packets, and the writer gets in. Any thread: the count of
    // writers waiting or holding, and the packet path's wait for it to fall
    // to zero, under m_mtxWriterTurn.
    class TWriterTurn : private boost::noncopyable {
    public:
        explicit TWriterTurn(CNetSdk& tSdk);
        ~TWriterTurn();

    private:
        CNetSdk& m_tSdk;
    };
    // Called by the packet path before its read hold.
    void GiveWritersTheirTurn();
    std::atomic<int> m_iWriterTurns{0};
    std::mutex m_mtxWriterTurn;
    std::condition_variable m_cvWriterTurn;
};

#endif
