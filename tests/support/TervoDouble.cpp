// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TervoDouble.h"

#include <string.h>

#include "proto/command/NetMsgHead.h"

namespace doubles {

// Stands in for the transport library: the exported create and destroy functions hand out ITervo
// objects that hold no state of their own, and each call they get goes to one process-wide
// TTervoDouble. That object keeps the call log, the prepared answers (connect handles, peers, send
// result, waiting messages) and the registered window and data callback. A test sets answers
// first, runs the code under test, then reads the log or injects events. One plain mutex guards
// all of this state and is not recursive, so no method may call another locking method, or foreign
// code, while it holds the lock.
TTervoDouble& TTervoDouble::Get()
{
    static TTervoDouble s_tDouble;
    return s_tDouble;
}

// Puts the settings back to their initial values but leaves the count of live objects alone: an
// object made before the reset still subtracts one when it is destroyed, so zeroing the count here
// would drive it to -1.
void TTervoDouble::Reset()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_vecCalls.clear();
    m_dqConnectResults.clear();
    // Handles start again at 1000, so a test can expect fixed numbers whatever ran before it.
    m_hNextHandle = 1000;
    m_mapPeers.clear();
    m_iSendResult = 0;
    m_dqMessages.clear();
    m_hNotifyWnd = nullptr;
    m_uDataClass = 0;
    m_pfnData = nullptr;
    m_pDataContext = nullptr;
    m_bCreateFails = false;
}

// Settings, waiting messages and the registered callback stay, so a test can drop the log of its
// set-up phase and go on with the same connection.
void TTervoDouble::ClearCalls()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_vecCalls.clear();
}

// Appends to handles still waiting from an earlier call: queueing {5} and then {0, 7} makes the
// next three connects give 5, 0 and 7.
void TTervoDouble::QueueConnectResults(const std::vector<NET_HANDLE>& vecHandles)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_dqConnectResults.insert(m_dqConnectResults.end(), vecHandles.begin(), vecHandles.end());
}

// A second call for the same handle replaces the first. A handle without an entry makes GetPeer
// fail.
void TTervoDouble::SetPeer(NET_HANDLE hNet, const std::string& strAddr, uint16_t wPort)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_mapPeers[hNet] = std::make_pair(strAddr, wPort);
}

void TTervoDouble::SetCreateFails(bool bFails)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_bCreateFails = bFails;
}

bool TTervoDouble::CreateFails()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_bCreateFails;
}

void TTervoDouble::SetSendResult(int iResult)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_iSendResult = iResult;
}

std::vector<TTervoCall> TTervoDouble::Calls()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_vecCalls;
}

// Copies the names under the lock, so the caller can compare the whole order of calls while other
// threads go on recording.
std::vector<std::string> TTervoDouble::Ops()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    std::vector<std::string> vecOps;
    for (const TTervoCall& tCall : m_vecCalls) {
        vecOps.push_back(tCall.strOp);
    }
    return vecOps;
}

// The empty code matches every Send, see the filter in SendsOf.
std::vector<TTervoCall> TTervoDouble::Sends() { return SendsOf(""); }

std::vector<TTervoCall> TTervoDouble::SendsOf(const std::string& strCode)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    std::vector<TTervoCall> vecSends;
    for (const TTervoCall& tCall : m_vecCalls) {
        // Code() gives the four bytes of uCode as they lie in memory, so strCode must be exactly
        // four characters long to match anything, unless it is empty.
        if (tCall.strOp == "Send" && (strCode.empty() || tCall.Code() == strCode)) {
            vecSends.push_back(tCall);
        }
    }
    return vecSends;
}

size_t TTervoDouble::Count(const std::string& strOp)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    size_t uCount = 0;
    for (const TTervoCall& tCall : m_vecCalls) {
        uCount += tCall.strOp == strOp ? 1 : 0;
    }
    return uCount;
}

int TTervoDouble::LiveObjects()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_iLiveObjects;
}

HEVENTWND TTervoDouble::NotifyWnd()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_hNotifyWnd;
}

bool TTervoDouble::HasDataCallBack()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_pfnData != nullptr;
}

uint32_t TTervoDouble::DataClass()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_uDataClass;
}

// NotifyWnd() takes the lock and gives it back before the post, so the post itself runs unlocked.
// The result is false when the event could not be posted.
bool TTervoDouble::PostConnected(NET_HANDLE hNet) { return PostEventMessage(NotifyWnd(), WM_TERVO_CONNECTED, hNet, 0) != 0; }

bool TTervoDouble::PostDisconnected(NET_HANDLE hNet)
{
    return PostEventMessage(NotifyWnd(), WM_TERVO_DISCONNECTED, hNet, 0) != 0;
}

bool TTervoDouble::PostMessageWaiting() { return PostEventMessage(NotifyWnd(), WM_TERVO_MESSAGE, 0, 0) != 0; }

// With bPost false the message only waits in the queue; a test can queue several and then announce
// them with one PostMessageWaiting.
void TTervoDouble::QueueMessage(NET_HANDLE hNet, uint32_t uCode, uint32_t uParam,
                                const std::vector<unsigned char>& vecData, bool bPost)
{
    {
        // The inner scope ends the lock before the post below, which locks again through
        // NotifyWnd() and would otherwise deadlock. Queueing first also means that whoever handles
        // the event finds the message there.
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        m_dqMessages.push_back(TQueued{hNet, uCode, uParam, vecData});
    }
    if (bPost) {
        PostMessageWaiting();
    }
}

size_t TTervoDouble::WaitingMessages()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_dqMessages.size();
}

// Returns what the callback returns, or -1 when none is registered.
int TTervoDouble::DeliverData(NET_HANDLE hNet, uint32_t uStream, uint32_t uChannel, uint32_t uFrame,
                              const unsigned char* pbyData, uint32_t uLen)
{
    PFN_TERVO_DATA pfn;
    void* pContext;
    {
        // The callback and its context are copied together under the lock and called after it is
        // released, so the callback may itself send or close through the double. A Stop on another
        // thread after the copy does not hold back this delivery.
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        pfn = m_pfnData;
        pContext = m_pDataContext;
    }
    if (pfn == nullptr) {
        return -1;
    }
    // The callback gets pointers to this function's own parameters, valid only until it returns.
    return pfn(hNet, &uStream, &uChannel, &uFrame, 0, pbyData, uLen, pContext);
}

void TTervoDouble::Record(const TTervoCall& tCall)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_vecCalls.push_back(tCall);
}

// Queued results go first and do not advance the counter: with {7} queued, three connects give 7,
// 1000 and 1001.
NET_HANDLE TTervoDouble::NextHandle()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    if (!m_dqConnectResults.empty()) {
        NET_HANDLE hNet = m_dqConnectResults.front();
        m_dqConnectResults.pop_front();
        return hNet;
    }
    return m_hNextHandle++;
}

// On false the two output arguments keep their old values.
bool TTervoDouble::GetPeer(NET_HANDLE hNet, std::string& strAddr, uint16_t& wPort)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    auto it = m_mapPeers.find(hNet);
    if (it == m_mapPeers.end()) {
        return false;
    }
    strAddr = it->second.first;
    wPort = it->second.second;
    return true;
}

int TTervoDouble::SendResult()
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_iSendResult;
}

// Hands out the oldest message that fits and removes the larger ones before it. With a capacity of
// 10 and messages of 20 and 5 bytes waiting, the first is dropped, the second is returned, and
// bTooLarge is true together with the result true.
bool TTervoDouble::TakeMessage(NET_HANDLE& hNet, uint32_t& uCode, uint32_t& uParam,
                               std::vector<unsigned char>& vecData, uint32_t uCapacity, bool& bTooLarge)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    bTooLarge = false;
    while (!m_dqMessages.empty()) {
        TQueued tMsg = m_dqMessages.front();
        m_dqMessages.pop_front();
        if (tMsg.vecData.size() > uCapacity) {
            bTooLarge = true;  // dropped, as the real transport does
            continue;
        }
        hNet = tMsg.hNet;
        uCode = tMsg.uCode;
        uParam = tMsg.uParam;
        // The bytes are swapped out of the local copy, which spares a second copy.
        vecData.swap(tMsg.vecData);
        return true;
    }
    return false;
}

void TTervoDouble::SetNotify(HEVENTWND hWnd)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_hNotifyWnd = hWnd;
}

void TTervoDouble::SetData(uint32_t uClass, PFN_TERVO_DATA pfn, void* pContext)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_uDataClass = uClass;
    m_pfnData = pfn;
    m_pDataContext = pContext;
}

// iDelta is 1 from TervoCreate and -1 from TervoDestroy.
void TTervoDouble::ObjectMade(int iDelta)
{
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    m_iLiveObjects += iDelta;
}

// Clears the head first, so fields not set here keep the cleared values. The body may be empty.
std::vector<unsigned char> MakeReply(int32_t iResult, uint32_t uChallenge, const std::string& strDevID,
                                     const std::string& strBody)
{
    Kavra::Proto::TNetMsgHead tHead;
    Kavra::Proto::ClearNetMsgHead(&tHead);
    // All 64 bytes when the identifier is that long: a server may fill the field.
    const size_t uDevIdLen = strDevID.size() < sizeof(tHead.szDevID) ? strDevID.size() : sizeof(tHead.szDevID);
    // Copies no terminating zero. A shorter identifier is followed by the cleared bytes of the
    // field, a longer one is cut to the field's size.
    memcpy(tHead.szDevID, strDevID.data(), uDevIdLen);
    tHead.uChallenge = uChallenge;
    tHead.iResult = iResult;
    return Kavra::Proto::BuildNetMessage(tHead, strBody.data(), strBody.size());
}

namespace {

// Holds no members, so objects alive at the same time share one log, one notify window and one
// data callback.
class CTervoDouble final : public ITervo {
public:
    int Start() override { return Rec("Start"); }
    int Stop() override
    {
        Rec("Stop");
        // Dropping the callback and the window makes a later DeliverData return -1, as nothing is
        // registered after a stop.
        TTervoDouble::Get().SetData(0, nullptr, nullptr);
        TTervoDouble::Get().SetNotify(nullptr);
        return 0;
    }
    int SetNotifyWnd(HEVENTWND hWnd) override
    {
        TTervoDouble::Get().SetNotify(hWnd);
        return Rec("SetNotifyWnd");
    }
    int SetDataCallBack(uint32_t uClass, PFN_TERVO_DATA pfn, void* pContext) override
    {
        TTervoDouble::Get().SetData(uClass, pfn, pContext);
        TTervoCall tCall;
        tCall.strOp = "SetDataCallBack";
        tCall.uClass = uClass;
        TTervoDouble::Get().Record(tCall);
        return 0;
    }
    NET_HANDLE Connect(const char* szAddr, uint16_t wPort, int iFlags) override
    {
        TTervoCall tCall;
        tCall.strOp = "Connect";
        tCall.uCode = static_cast<uint32_t>(iFlags);
        // The handle is drawn before the call is recorded, so the log entry carries it. A queued 0
        // is recorded like any other result.
        tCall.hNet = TTervoDouble::Get().NextHandle();
        tCall.strAddr = szAddr != nullptr ? szAddr : "";
        tCall.uParam = wPort;
        TTervoDouble::Get().Record(tCall);
        return tCall.hNet;
    }
    int Close(NET_HANDLE hNet) override
    {
        TTervoCall tCall;
        tCall.strOp = "Close";
        tCall.hNet = hNet;
        TTervoDouble::Get().Record(tCall);
        return 0;
    }
    int Send(NET_HANDLE hNet, uint32_t uClass, const uint32_t* puCode, const uint32_t* puParam, const void* pData,
             uint32_t uLen) override
    {
        TTervoCall tCall;
        tCall.strOp = "Send";
        tCall.hNet = hNet;
        tCall.uClass = uClass;
        tCall.uCode = puCode != nullptr ? *puCode : 0;
        tCall.uParam = puParam != nullptr ? *puParam : 0;
        const unsigned char* pby = static_cast<const unsigned char*>(pData);
        if (pby != nullptr) {
            // The payload is copied, since the caller's buffer need not outlive the call. A null
            // pointer leaves it empty whatever uLen says.
            tCall.vecData.assign(pby, pby + uLen);
        }
        TTervoDouble::Get().Record(tCall);
        // The call is in the log by now even when the prepared result is a failure.
        return TTervoDouble::Get().SendResult();
    }
    // On entry *puLen is the capacity of pBuf, on success the size of the message. With nothing to
    // hand out it returns -1 and leaves all outputs as they were. This call is not recorded.
    int Recv(NET_HANDLE* phNet, uint32_t* puCode, uint32_t* puParam, void* pBuf, uint32_t* puLen) override
    {
        std::vector<unsigned char> vecData;
        bool bTooLarge = false;
        NET_HANDLE hNet = 0;
        uint32_t uCode = 0;
        uint32_t uParam = 0;
        if (!TTervoDouble::Get().TakeMessage(hNet, uCode, uParam, vecData, *puLen, bTooLarge)) {
            return -1;
        }
        *phNet = hNet;
        *puCode = uCode;
        *puParam = uParam;
        // An empty vector may give a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (!vecData.empty()) {
            memcpy(pBuf, vecData.data(), vecData.size());
        }
        *puLen = static_cast<uint32_t>(vecData.size());
        return 0;
    }
    int GetPeer(NET_HANDLE hNet, char* szAddr, uint16_t* pwPort) override
    {
        std::string strAddr;
        uint16_t wPort = 0;
        if (!TTervoDouble::Get().GetPeer(hNet, strAddr, wPort)) {
            return -1;
        }
        // szAddr must have room for 64 bytes. strncpy writes no terminator when the address has 63
        // or more characters, so the last byte is set by hand.
        strncpy(szAddr, strAddr.c_str(), 63);
        szAddr[63] = '\0';
        *pwPort = wPort;
        return 0;
    }
    int SetTlsTrust(const char* szCaFile) override
    {
        TTervoCall tCall;
        tCall.strOp = "SetTlsTrust";
        tCall.strAddr = szCaFile != nullptr ? szCaFile : "";
        TTervoDouble::Get().Record(tCall);
        return 0;
    }

private:
    static int Rec(const char* szOp)
    {
        TTervoCall tCall;
        tCall.strOp = szOp;
        TTervoDouble::Get().Record(tCall);
        return 0;
    }
};

}  // namespace
}  // namespace doubles

// The attempt is recorded even when it fails. On the prepared failure the pointer becomes null and
// the live count does not change.
extern "C" int TervoCreate(ITervo** pptTervo)
{
    doubles::TTervoCall tCall;
    tCall.strOp = "TervoCreate";
    doubles::TTervoDouble::Get().Record(tCall);
    if (doubles::TTervoDouble::Get().CreateFails()) {
        *pptTervo = nullptr;
        return -1;
    }
    doubles::TTervoDouble::Get().ObjectMade(1);
    *pptTervo = new doubles::CTervoDouble();
    return 0;
}

extern "C" int TervoDestroy(ITervo** pptTervo)
{
    doubles::TTervoCall tCall;
    tCall.strOp = "TervoDestroy";
    doubles::TTervoDouble::Get().Record(tCall);
    if (pptTervo != nullptr && *pptTervo != nullptr) {
        // The cast to the concrete class is valid because TervoCreate makes no other kind of
        // object.
        delete static_cast<doubles::CTervoDouble*>(*pptTervo);
        *pptTervo = nullptr;
        // Counted only when an object was really deleted; since the pointer is now null, a second
        // destroy through it is recorded but does not lower the count again.
        doubles::TTervoDouble::Get().ObjectMade(-1);
    }
    return 0;
}

// For tests written in C.
extern "C" int TervoDoublePostConnected(uint32_t uHandle)
{
    // Turns the bool into 1 or 0 for C callers.
    return doubles::TTervoDouble::Get().PostConnected(uHandle) ? 1 : 0;
}
