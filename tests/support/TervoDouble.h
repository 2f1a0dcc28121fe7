/* SPDX-License-Identifier: Apache-2.0 */
// Test double of the transport library. It records every call in order and
// lets a test post connection events, queue waiting messages for Recv and
// deliver media packets on threads of its choosing.
#ifndef KAVRA_TESTS_TERVODOUBLE_H
#define KAVRA_TESTS_TERVODOUBLE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "companion/Tervo.h"

namespace doubles {

struct TTervoCall {
    std::string strOp;                  // "Start", "Stop", "Connect", "Send", "Close", ...
    NET_HANDLE hNet = 0;                // the handle the call names, or the one Connect gave
    uint32_t uClass = 0;                // Send: class tag
    uint32_t uCode = 0;                 // Send: four-character code; Connect: flags (TERVO_CONNECT_*)
    uint32_t uParam = 0;                // Send: message parameter; Connect: port
    std::string strAddr;                // Connect: address; SetTlsTrust: the CA file ("" for null)
    std::vector<unsigned char> vecData; // Send: payload

    std::string Code() const { return std::string(reinterpret_cast<const char*>(&uCode), 4); }
};

class TTervoDouble {
public:
    static TTervoDouble& Get();

    // Forgets every call and setting (between tests).
    void Reset();
    // Forgets the recorded calls only.
    void ClearCalls();

    // --- settings
    // Handles Connect gives out, in order; when the list is empty it counts
    // up from 1000. A 0 in the list makes that Connect fail.
    void QueueConnectResults(const std::vector<NET_HANDLE>& vecHandles);
    void SetPeer(NET_HANDLE hNet, const std::string& strAddr, uint16_t wPort);
    void SetSendResult(int iResult);
    // TervoCreate leaves the pointer null (a transport that cannot start).
    void SetCreateFails(bool bFails);
    bool CreateFails();

    // --- observation
    std::vector<TTervoCall> Calls();
    std::vector<std::string> Ops();     // just the names, in order
    std::vector<TTervoCall> Sends();    // only the Send calls
    std::vector<TTervoCall> SendsOf(const std::string& strCode);
    size_t Count(const std::string& strOp);
    int LiveObjects();                  // made by TervoCreate, not yet destroyed
    HEVENTWND NotifyWnd();
    bool HasDataCallBack();
    uint32_t DataClass();

    // --- injection
    // Posts to the notify window, as the transport's threads would.
    bool PostConnected(NET_HANDLE hNet);
    bool PostDisconnected(NET_HANDLE hNet);
    bool PostMessageWaiting();
    // A message that Recv hands out later; posts 1127 when bPost.
    void QueueMessage(NET_HANDLE hNet, uint32_t uCode, uint32_t uParam, const std::vector<unsigned char>& vecData,
                      bool bPost = true);
    size_t WaitingMessages();
    // Calls the data callback on the calling thread, as an I/O thread would.
    int DeliverData(NET_HANDLE hNet, uint32_t uStream, uint32_t uChannel, uint32_t uFrame, const unsigned char* pbyData,
                    uint32_t uLen);

    // --- used by the double's ITervo
    void Record(const TTervoCall& tCall);
    NET_HANDLE NextHandle();
    bool GetPeer(NET_HANDLE hNet, std::string& strAddr, uint16_t& wPort);
    int SendResult();
    bool TakeMessage(NET_HANDLE& hNet, uint32_t& uCode, uint32_t& uParam, std::vector<unsigned char>& vecData,
                     uint32_t uCapacity, bool& bTooLarge);
    void SetNotify(HEVENTWND hWnd);
    void SetData(uint32_t uClass, PFN_TERVO_DATA pfn, void* pContext);
    void ObjectMade(int iDelta);

private:
    struct TQueued {
        NET_HANDLE hNet;
        uint32_t uCode;
        uint32_t uParam;
        std::vector<unsigned char> vecData;
    };

    std::mutex m_tMutex;
    std::vector<TTervoCall> m_vecCalls;
    std::deque<NET_HANDLE> m_dqConnectResults;
    NET_HANDLE m_hNextHandle = 1000;
    std::map<NET_HANDLE, std::pair<std::string, uint16_t>> m_mapPeers;
    int m_iSendResult = 0;
    std::deque<TQueued> m_dqMessages;
    HEVENTWND m_hNotifyWnd = nullptr;
    uint32_t m_uDataClass = 0;
    PFN_TERVO_DATA m_pfnData = nullptr;
    void* m_pDataContext = nullptr;
    int m_iLiveObjects = 0;
    bool m_bCreateFails = false;
};

// Builds a reply: the 208-byte head (result, challenge answer, DVR id) and a body.
std::vector<unsigned char> MakeReply(int32_t iResult, uint32_t uChallenge, const std::string& strDevID = "",
                                     const std::string& strBody = "");

}  // namespace doubles

#endif
