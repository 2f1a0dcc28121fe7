// SPDX-License-Identifier: Apache-2.0
#include "dll/netsdk/NetCmd.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include "corvel/debug/Assert.h"
#include "corvel/debug/OutTrace.h"
#include "corvel/text/AsciiCase.h"
#include "corvel/thread/Thread.h"

using Kavra::Proto::kCodeClos;
using Kavra::Proto::kCodeDlst;
using Kavra::Proto::kCodeEvet;
using Kavra::Proto::kCodeFrameI;
using Kavra::Proto::kCodeLogi;
using Kavra::Proto::kCodeLogo;
using Kavra::Proto::kCodeMxct;
using Kavra::Proto::kCodeOpen;
using Kavra::Proto::kCodeYtct;
using Kavra::Proto::kDefaultChallengeKey;
using Kavra::Proto::kDevIdMax;
using Kavra::Proto::kHeadMark;
using Kavra::Proto::kPasswordMax;
using Kavra::Proto::kSubTypeEvent;
using Kavra::Proto::kSubTypeEventText;
using Kavra::Proto::kUserMax;
using Kavra::Proto::SetHeadText;
using Kavra::Proto::StoreLE32;
using Kavra::Proto::TDecoderCmd;
using Kavra::Proto::TMatrixCmd;

namespace {

// With the 208-byte head carved, 816 bytes are left for a body; senders of variable length ask for
// a larger pool when they need one.
const size_t kDefaultBufferSize = 1024;
const int kNoSubType = -1;  // SendHeadOnly: leave the sub-type byte 0

// 0 stands for "not chosen yet", which is why GetLoginChallenge never stores a 0.
std::atomic<uint32_t> g_uLoginChallenge(0);
std::atomic<uint32_t> g_uChallengeKey(kDefaultChallengeKey);
std::atomic<uint64_t> g_uOpenSerial(0);

}  // namespace

uint32_t GetLoginChallenge()
{
    uint32_t uChallenge = g_uLoginChallenge.load();
    if (uChallenge == 0) {
        // Both places that may set it derive it from the clock in the same
        // way; whichever comes first wins and it never changes again.
        uint32_t uNow = static_cast<uint32_t>(static_cast<uint64_t>(::time(nullptr)));
        // A clock reading of 0 would look like an unset challenge, and the next call would choose
        // again; 1 keeps it fixed.
        if (uNow == 0) {
            uNow = 1;
        }
        uint32_t uExpected = 0;
        g_uLoginChallenge.compare_exchange_strong(uExpected, uNow);
        // Read back rather than returning uNow: when another thread stored first, the exchange
        // fails and its value is the one in force.
        uChallenge = g_uLoginChallenge.load();
    }
    return uChallenge;
}

uint32_t ExpectedChallengeAnswer(uint32_t uChallenge)
{
    return Kavra::Proto::ChallengeAnswer(uChallenge, g_uChallengeKey.load());
}

// Takes effect at the next ExpectedChallengeAnswer, also for a login already sent, since FillHead
// puts only the challenge in the head and the key is applied when the answer is worked out.
void SetChallengeKey(uint32_t uKey) { g_uChallengeKey.store(uKey); }

uint32_t GetChallengeKey() { return g_uChallengeKey.load(); }

uint64_t CurrentOpenSerial() { return g_uOpenSerial.load(); }

TBufferPool::TBufferPool(size_t uSize) : m_pbyBegin(nullptr), m_pbyEnd(nullptr), m_pbyCursor(nullptr)
{
    for (;;) {
        m_pbyBegin = new (std::nothrow) unsigned char[uSize];
        if (m_pbyBegin != nullptr) {
            break;
        }
        Corvel::Thread::SleepMs(1);
    }
    // One past the last byte, so end minus cursor is the room left.
    m_pbyEnd = m_pbyBegin + uSize;
    m_pbyCursor = m_pbyBegin;
}

TBufferPool::~TBufferPool() { delete[] m_pbyBegin; }

void TBufferPool::Append(const void* pvData, size_t uLen)
{
    // The length is compared with the room left instead of moving the cursor first, so a huge
    // length cannot wrap the pointer. With 208 of 1024 bytes taken, 816 bytes still fit; 817 are
    // dropped whole and Length stays 208.
    if (uLen == 0 || uLen > static_cast<size_t>(m_pbyEnd - m_pbyCursor)) {
        return;
    }
    memcpy(m_pbyCursor, pvData, uLen);
    m_pbyCursor += uLen;
}

// ---------------------------------------------------------------------------
// CNetCmd

CNetCmd::CNetCmd()
    : m_ptTervo(nullptr),
      m_tHandle(INVALID_NET_HANDLE),
      m_tLoginHandle(INVALID_NET_HANDLE),
      m_wServerPort(0),
      m_uChannel(0xFFFFFFFFu),
      m_iOpenCount(0),
      m_bStreamFlag(1),
      m_uOpenSerial(0),
      m_iConnectFlags(0)
{
}

CNetCmd::~CNetCmd()
{
    // Runs with the derived part already gone: the close uses this class's
    // head, which names no DVR.
    if (m_iOpenCount > 0) {
        CloseChannel();
    }
}

void CNetCmd::CopyStateTo(CNetCmd& tClone) const
{
    tClone.m_ptTervo = m_ptTervo;
    tClone.m_tHandle = m_tHandle;
    tClone.m_strUser = m_strUser;
    tClone.m_strPassword = m_strPassword;
    tClone.m_uChannel = m_uChannel;
    tClone.m_iOpenCount = m_iOpenCount;
    tClone.m_strServerAddr = m_strServerAddr;
    tClone.m_wServerPort = m_wServerPort;
    tClone.m_tLoginHandle = m_tLoginHandle;
    tClone.m_iConnectFlags = m_iConnectFlags;
}

void CNetCmd::SetServer(const std::string& strAddr, uint16_t wPort, ITervo* ptTervo)
{
    if (ptTervo != nullptr) {
        m_ptTervo = ptTervo;
    }
    if (strAddr == m_strServerAddr && wPort == m_wServerPort) {
        return;
    }
    // Moving away: a stream open on the old server is closed there, and a
    // connection of the command's own to it goes (the login's never does).
    if (IsConnected()) {
        if (IsOpened()) {
            SendHeadOnly(kCodeClos, m_uChannel, m_bStreamFlag);
        }
        if (m_tHandle != m_tLoginHandle) {
            m_ptTervo->Close(m_tHandle);
        }
    }
    m_tHandle = INVALID_NET_HANDLE;
    m_strServerAddr = strAddr;
    m_wServerPort = wPort;
    // An open stream plays on from the new server; the open count stays.
    if (IsOpened() && !m_strServerAddr.empty() && m_ptTervo != nullptr) {
        m_tHandle = m_ptTervo->Connect(m_strServerAddr.c_str(), m_wServerPort, m_iConnectFlags);
        CountOpen(SendHeadOnly(kCodeOpen, m_uChannel, m_bStreamFlag));
    }
}

void CNetCmd::Attach(ITervo* ptTervo, NET_HANDLE tHandle, int iConnectFlags)
{
    CORVEL_ASSERT(ptTervo != NULL);
    CORVEL_ASSERT(tHandle != INVALID_NET_HANDLE);
    m_ptTervo = ptTervo;
    m_tHandle = tHandle;
    m_tLoginHandle = tHandle;
    m_iConnectFlags = iConnectFlags;
}

// strAddr is written only on success. The buffer is zeroed and its length bounded, so the text
// ends inside it whatever the transport fills in.
bool CNetCmd::GetPeerAddr(std::string& strAddr, uint16_t& wPort)
{
    if (!IsConnected()) {
        return false;
    }
    char szAddr[64];
    memset(szAddr, 0, sizeof(szAddr));
    if (m_ptTervo->GetPeer(m_tHandle, szAddr, &wPort) != 0) {
        return false;
    }
    strAddr.assign(szAddr, strnlen(szAddr, sizeof(szAddr)));
    return true;
}

NET_HANDLE CNetCmd::GetHandle() { return m_tHandle; }

uint32_t CNetCmd::GetChannel() { return m_uChannel; }

// The base class names no DVR, so its IsDevice matches only an empty ID.
std::string CNetCmd::GetDevID() { return std::string(); }

void CNetCmd::CopyAccount(const CNetCmd& tOther)
{
    if (&tOther == this) {
        return;
    }
    m_strUser = tOther.m_strUser;
    m_strPassword = tOther.m_strPassword;
}

void CNetCmd::SetAccount(const std::string& strUser, const std::string& strPassword)
{
    m_strUser = strUser;
    m_strPassword = strPassword;
}

bool CNetCmd::IsSameAccount(const CNetCmd& tOther)
{
    return Corvel::Text::EqualNoCase(m_strUser.c_str(), tOther.m_strUser.c_str()) && m_strPassword == tOther.m_strPassword;
}

void CNetCmd::GetAccount(std::string& strUser, std::string& strPassword)
{
    strUser = m_strUser;
    strPassword = m_strPassword;
}

bool CNetCmd::IsStream(NET_HANDLE tHandle, uint32_t uChannel) { return m_tHandle == tHandle && m_uChannel == uChannel; }

bool CNetCmd::IsDevice(const std::string& strDevID) { return Corvel::Text::EqualNoCase(strDevID.c_str(), GetDevID().c_str()); }

bool CNetCmd::IsHandle(NET_HANDLE tHandle) { return m_tHandle == tHandle; }

bool CNetCmd::GetStreamFlag() { return m_bStreamFlag != 0; }

// Reduced to 0 or 1 because the field goes straight into the sub-type byte of "OPEN", "CLOS" and
// the I-frame request; 5 is stored as 1. Nothing is sent here, so the flag counts from the next
// such message.
bool CNetCmd::SetStreamFlag(uint8_t byValue)
{
    m_bStreamFlag = byValue != 0 ? 1 : 0;
    return m_bStreamFlag != 0;
}

bool CNetCmd::IsOpened() { return m_iOpenCount > 0; }

// Closes the current handle even when it is the login's, unlike CloseChannel. Clearing it
// afterwards prevents a second Close and makes later sends return -1; the open count is not
// touched.
void CNetCmd::Disconnect()
{
    if (!IsConnected()) {
        return;
    }
    m_ptTervo->Close(m_tHandle);
    m_tHandle = INVALID_NET_HANDLE;
}

void CNetCmd::FillHead(TNetMsgHead* ptNetMsgHead)
{
    // The pool's memory is not initialised, so the whole head is cleared first; fields not set
    // below, the sub-type among them, go out as 0. Callers must therefore set their own fields
    // after CarveHead, not before.
    memset(ptNetMsgHead, 0, sizeof(TNetMsgHead));
    StoreLE32(&ptNetMsgHead->uChallenge, GetLoginChallenge());
    StoreLE32(&ptNetMsgHead->uHeadMark, kHeadMark);
    SetHeadText(ptNetMsgHead->szUser, sizeof(ptNetMsgHead->szUser), kUserMax, m_strUser);
    SetHeadText(ptNetMsgHead->szPassword, sizeof(ptNetMsgHead->szPassword), kPasswordMax, m_strPassword);
}

// Steps shared by every message once the pool holds the payload: hand it to
// the transport with the class tag, the code and the message parameter.
int32_t CNetCmd::Transmit(TBufferPool& tBufferPool, uint32_t uCode, uint32_t uMsgParam)
{
    // Length covers only what was carved or appended: a head-only message sends 208 bytes, not the
    // pool's 1024. The code and the parameter are passed as pointers to this call's own arguments.
    return m_ptTervo->Send(GetHandle(), TERVO_CLASS_MSG, &uCode, &uMsgParam, tBufferPool.Begin(),
                           tBufferPool.Length());
}

// Passes the send result through, so it can wrap the send itself. The atomic increment gives each
// taken "OPEN" its own number: after 4 the next is 5, while a refused send uses up none.
int32_t CNetCmd::CountOpen(int32_t iSendResult)
{
    if (iSendResult == 0) {
        m_uOpenSerial = ++g_uOpenSerial;
    }
    return iSendResult;
}

// Carves the head from the pool and fills it (through the virtual FillHead,
// so that the command's class decides its content); null when the pool has
// no room for it.
TNetMsgHead* CNetCmd::CarveHead(TBufferPool& tBufferPool)
{
    TNetMsgHead* ptNetMsgHead = nullptr;
    const bool bCarved = tBufferPool.Embezzle(ptNetMsgHead);
    CORVEL_ASSERT(bCarved);
    if (ptNetMsgHead != nullptr) {
        FillHead(ptNetMsgHead);
    }
    return ptNetMsgHead;
}

int32_t CNetCmd::SendHeadOnly(uint32_t uCode, uint32_t uMsgParam, int iSubType)
{
    TBufferPool tBufferPool(kDefaultBufferSize);
    if (!IsConnected()) {
        return -1;
    }
    TNetMsgHead* ptNetMsgHead = CarveHead(tBufferPool);
    if (ptNetMsgHead == nullptr) {
        return -1;
    }
    // The parameter is an int so that -1 can mean "leave it", which a byte value could not
    // express.
    if (iSubType >= 0) {
        ptNetMsgHead->bySubType = static_cast<uint8_t>(iSubType);
    }
    return Transmit(tBufferPool, uCode, uMsgParam);
}

// The account goes in the head, so there is no body; SetAccount or CopyAccount has to come first,
// or the user and password fields carry empty text.
int32_t CNetCmd::Login()
{
    TBufferPool tBufferPool(kDefaultBufferSize);
    if (!IsConnected() || CarveHead(tBufferPool) == nullptr) {
        return -1;
    }
    Corvel::Debug::DebugOut(__FILE__, __LINE__, "send login() [%d]", static_cast<int>(GetHandle()));
    return Transmit(tBufferPool, kCodeLogi, 0);
}

int32_t CNetCmd::Logout() { return SendHeadOnly(kCodeLogo, 0, kNoSubType); }

int32_t CNetCmd::RequestDevList() { return SendHeadOnly(kCodeDlst, 0, kNoSubType); }

int32_t CNetCmd::SendEvent() { return SendHeadOnly(kCodeEvet, m_uChannel, kSubTypeEvent); }

// The text follows the head directly, and null is sent as an empty text, a body of one zero byte.
int32_t CNetCmd::SendEventText(const char* szText)
{
    const char* szSafe = szText != nullptr ? szText : "";
    const size_t uTextLen = strlen(szSafe) + 1;  // the terminating zero byte is sent
    const size_t uNeed = kNetMsgHeadSize + uTextLen;
    // Append would silently leave out a text that did not fit, so the pool grows with it: 1000
    // characters need 208 + 1001 = 1209 bytes, more than the default 1024.
    TBufferPool tBufferPool(uNeed > kDefaultBufferSize ? uNeed : kDefaultBufferSize);
    if (!IsConnected()) {
        return -1;
    }
    TNetMsgHead* ptNetMsgHead = CarveHead(tBufferPool);
    if (ptNetMsgHead == nullptr) {
        return -1;
    }
    ptNetMsgHead->bySubType = kSubTypeEventText;
    tBufferPool.Append(szSafe, uTextLen);
    return Transmit(tBufferPool, kCodeEvet, m_uChannel);
}

int32_t CNetCmd::SendDecoderCmd(uint8_t byCmd, uint32_t uParam1, uint32_t uParam2, uint32_t uParam3)
{
    TBufferPool tBufferPool(kDefaultBufferSize);
    if (!IsConnected() || CarveHead(tBufferPool) == nullptr) {
        return -1;
    }
    TDecoderCmd* ptDecoderCmd = nullptr;
    const bool bCarved = tBufferPool.Embezzle(ptDecoderCmd);
    CORVEL_ASSERT(bCarved);
    if (ptDecoderCmd == nullptr) {
        return -1;
    }
    memset(ptDecoderCmd, 0, sizeof(TDecoderCmd));
    ptDecoderCmd->byCmd = byCmd;
    StoreLE32(&ptDecoderCmd->uChannel, m_uChannel);
    StoreLE32(&ptDecoderCmd->uParam1, uParam1);
    StoreLE32(&ptDecoderCmd->uParam2, uParam2);
    StoreLE32(&ptDecoderCmd->uParam3, uParam3);
    return Transmit(tBufferPool, kCodeYtct, m_uChannel);
}

int32_t CNetCmd::SendMatrixCmd(uint32_t uParam1, uint32_t uParam2)
{
    TBufferPool tBufferPool(kDefaultBufferSize);
    if (!IsConnected() || CarveHead(tBufferPool) == nullptr) {
        return -1;
    }
    TMatrixCmd* ptMatrixCmd = nullptr;
    const bool bCarved = tBufferPool.Embezzle(ptMatrixCmd);
    CORVEL_ASSERT(bCarved);
    if (ptMatrixCmd == nullptr) {
        return -1;
    }
    StoreLE32(&ptMatrixCmd->uReserved, 0);
    StoreLE32(&ptMatrixCmd->uParam1, uParam1);
    StoreLE32(&ptMatrixCmd->uParam2, uParam2);
    return Transmit(tBufferPool, kCodeMxct, m_uChannel);
}

int32_t CNetCmd::OpenChannel()
{
    TBufferPool tBufferPool(kDefaultBufferSize);
    if (!IsConnected()) {
        if (m_strServerAddr.empty() || m_ptTervo == nullptr) {
            return -1;
        }
        // A connection of the command's own, to its DVR's stream server.
        m_tHandle = m_ptTervo->Connect(m_strServerAddr.c_str(), m_wServerPort, m_iConnectFlags);
    }
    ++m_iOpenCount;
    if (m_iOpenCount > 1) {
        return RequestIFrame();
    }
    TNetMsgHead* ptNetMsgHead = CarveHead(tBufferPool);
    if (ptNetMsgHead == nullptr) {
        return -1;
    }
    ptNetMsgHead->bySubType = m_bStreamFlag;
    return CountOpen(Transmit(tBufferPool, kCodeOpen, m_uChannel));
}

// Each call undoes one OpenChannel, and only the last sends "CLOS": with a count of 3, two calls
// just return 0 and the third closes the stream. The result is -1 only when there is no connection
// or nothing is open; the outcome of the "CLOS" send is not reported.
int32_t CNetCmd::CloseChannel()
{
    TBufferPool tBufferPool(kDefaultBufferSize);
    if (!IsConnected() || !IsOpened()) {
        return -1;
    }
    --m_iOpenCount;
    if (m_iOpenCount > 0) {
        return 0;
    }
    TNetMsgHead* ptNetMsgHead = CarveHead(tBufferPool);
    if (ptNetMsgHead != nullptr) {
        ptNetMsgHead->bySubType = m_bStreamFlag;
        Transmit(tBufferPool, kCodeClos, m_uChannel);
    }
    // Only a connection of the command's own is closed. Clearing the handle makes the next
    // OpenChannel connect again to the stored address.
    if (!m_strServerAddr.empty() && m_tHandle != m_tLoginHandle) {
        m_ptTervo->Close(m_tHandle);
        m_tHandle = INVALID_NET_HANDLE;
    }
    return 0;
}

int32_t CNetCmd::RequestIFrame()
{
    if (!IsConnected() || !IsOpened()) {
        return -1;
    }
    return SendHeadOnly(kCodeFrameI, m_uChannel, m_bStreamFlag);
}

// Repeats the "OPEN" for a stream that is already counted as open: the count stays, but a taken
// send gives the command a new open serial.
void CNetCmd::ReopenChannel()
{
    if (!IsConnected() || !IsOpened()) {
        return;
    }
    CountOpen(SendHeadOnly(kCodeOpen, m_uChannel, m_bStreamFlag));
}

// The general sender: the caller supplies code, sub-type, parameter, result and body, while the
// account and challenge still come from FillHead. Returns -1 for a null code or without a
// connection.
int32_t CNetCmd::SendMsg(const char* pCode, const void* pData, uint32_t nLen, uint8_t bySubType, uint32_t uParam,
                         int32_t iResult)
{
    const size_t uNeed = kNetMsgHeadSize + static_cast<size_t>(nLen);
    TBufferPool tBufferPool(uNeed > kDefaultBufferSize ? uNeed : kDefaultBufferSize);
    if (!IsConnected() || pCode == nullptr) {
        return -1;
    }
    TNetMsgHead* ptNetMsgHead = CarveHead(tBufferPool);
    if (ptNetMsgHead == nullptr) {
        return -1;
    }
    ptNetMsgHead->bySubType = bySubType;
    StoreLE32(&ptNetMsgHead->uParam, uParam);
    StoreLE32(&ptNetMsgHead->iResult, static_cast<uint32_t>(iResult));
    // With null data only the head is sent, whatever nLen says.
    if (pData != nullptr) {
        tBufferPool.Append(pData, nLen);
    }
    // The caller's four code bytes go as they are.
    return Transmit(tBufferPool, Kavra::Proto::FourCC(pCode), m_uChannel);
}

// ---------------------------------------------------------------------------
// CRelayNetCmd

CRelayNetCmd::CRelayNetCmd() {}

CRelayNetCmd::~CRelayNetCmd()
{
    // Released before the base destructor runs: a "CLOS" that it sends names
    // no DVR.
    std::string().swap(m_strDevID);
}

// The base part is copied by CopyStateTo and only the DVR's ID is added here, so a field added to
// this class must be copied here too.
CNetCmdPtr CRelayNetCmd::Clone()
{
    boost::shared_ptr<CRelayNetCmd> ptrClone(new CRelayNetCmd());
    CopyStateTo(*ptrClone);
    ptrClone->m_strDevID = m_strDevID;
    return ptrClone;
}

// Sends nothing; the ID and channel show up in the next message built.
void CRelayNetCmd::SetDevice(const std::string& strDevID, uint32_t uChannel)
{
    m_strDevID = strDevID;
    SetChannelNumber(uChannel);
}

std::string CRelayNetCmd::GetDevID() { return m_strDevID; }

void CRelayNetCmd::FillHead(TNetMsgHead* ptNetMsgHead)
{
    // The base version clears the whole head, so it has to run before the ID is written; an empty
    // ID leaves that field zero.
    CNetCmd::FillHead(ptNetMsgHead);
    if (!m_strDevID.empty()) {
        SetHeadText(ptNetMsgHead->szDevID, sizeof(ptNetMsgHead->szDevID), kDevIdMax, m_strDevID);
    }
}

// The new command has neither transport nor server: its sends return -1 until Attach, or SetServer
// followed by OpenChannel.
CNetCmdPtr CreateRelayNetCmd() { return CNetCmdPtr(new CRelayNetCmd()); }
