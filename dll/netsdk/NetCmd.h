/* SPDX-License-Identifier: Apache-2.0 */
// The command objects: one per user of a server connection (the login itself
// or one DVR channel), with the 208-byte message head and every message of the
// client's command protocol.
#ifndef KAVRA_NETSDK_NETCMD_H
#define KAVRA_NETSDK_NETCMD_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "companion/Tervo.h"
#include "proto/command/NetMsgHead.h"

// The message head, the codes and the bodies are the command protocol's
// (proto/command/NetMsgHead.h). The SDK builds heads in place in its message
// buffers, writing the integers with StoreLE32, and reads replies the same way.
using Kavra::Proto::kNetMsgHeadSize;
using Kavra::Proto::TNetMsgHead;

static_assert(Kavra::Proto::kClassMsg == TERVO_CLASS_MSG && Kavra::Proto::kClassData == TERVO_CLASS_DATA,
              "the transport's class tags are the protocol's");

// The process-wide login challenge: 0 until the first head is filled or the
// first login reply is checked, then the calendar time of that moment.
uint32_t GetLoginChallenge();
// The answer a genuine server gives: the challenge times the shared key, cut
// to 32 bits.
uint32_t ExpectedChallengeAnswer(uint32_t uChallenge);
// The key that client and server share (KAVRA_SetChallengeKey); until it is
// set, kDefaultChallengeKey.
void SetChallengeKey(uint32_t uKey);
uint32_t GetChallengeKey();

// Every "OPEN" a command sends takes the next number of a process-wide count
// (GetOpenSerial); this is the latest number given, 0 before the first.
uint64_t CurrentOpenSerial();

// One heap block in which a message's payload is carved; released with the
// pool. Allocation never throws: it is retried every millisecond until it
// succeeds.
class TBufferPool : private boost::noncopyable {
public:
    explicit TBufferPool(size_t uSize);
    ~TBufferPool();

    // Takes the next piece of the pointed-to type's size; null and false when
    // it does not fit.
    template <class T>
    bool Embezzle(T*& ptPiece)
    {
        if (m_pbyCursor + sizeof(T) > m_pbyEnd) {
            ptPiece = nullptr;
            return false;
        }
        ptPiece = reinterpret_cast<T*>(m_pbyCursor);
        m_pbyCursor += sizeof(T);
        return true;
    }
    // Copies bytes at the cursor when they fit; a run that does not fit is left out.
    void Append(const void* pvData, size_t uLen);

    unsigned char* Begin() const { return m_pbyBegin; }
    uint32_t Length() const { return static_cast<uint32_t>(m_pbyCursor - m_pbyBegin); }
    size_t Capacity() const { return static_cast<size_t>(m_pbyEnd - m_pbyBegin); }

private:
    unsigned char* m_pbyBegin;
    unsigned char* m_pbyEnd;
    unsigned char* m_pbyCursor;
};

class CNetCmd;
typedef boost::shared_ptr<CNetCmd> CNetCmdPtr;

class CNetCmd : private boost::noncopyable {
public:
    CNetCmd();
    virtual ~CNetCmd();

    virtual CNetCmdPtr Clone() = 0;
    // A new address or port leaves the old server: an open stream is closed
    // there and a connection of the command's own is closed; an open stream
    // then opens on the new server (a connection of its own, "OPEN"), with
    // the open count unchanged. Otherwise the next OpenChannel connects.
    virtual void SetServer(const std::string& strAddr, uint16_t wPort, ITervo* ptTervo);
    // iConnectFlags (TERVO_CONNECT_*) go to every connection the command and
    // its clones open: a TLS login's streams are TLS too.
    virtual void Attach(ITervo* ptTervo, NET_HANDLE tHandle, int iConnectFlags = 0);
    virtual bool GetPeerAddr(std::string& strAddr, uint16_t& wPort);
    virtual void SetDevice(const std::string& strDevID, uint32_t uChannel) = 0;
    virtual NET_HANDLE GetHandle();
    virtual uint32_t GetChannel();
    virtual std::string GetDevID();
    virtual void CopyAccount(const CNetCmd& tOther);
    virtual void SetAccount(const std::string& strUser, const std::string& strPassword);
    virtual bool IsSameAccount(const CNetCmd& tOther);
    virtual void GetAccount(std::string& strUser, std::string& strPassword);
    virtual bool IsStream(NET_HANDLE tHandle, uint32_t uChannel);
    virtual bool IsDevice(const std::string& strDevID);
    virtual bool IsHandle(NET_HANDLE tHandle);
    virtual bool GetStreamFlag();
    virtual bool SetStreamFlag(uint8_t byValue);
    virtual int32_t Login();
    virtual int32_t Logout();
    virtual int32_t RequestDevList();
    virtual int32_t SendEvent();
    virtual int32_t SendEventText(const char* szText);
    virtual int32_t SendDecoderCmd(uint8_t byCmd, uint32_t uParam1, uint32_t uParam2, uint32_t uParam3);
    virtual int32_t SendMatrixCmd(uint32_t uParam1, uint32_t uParam2);
    virtual int32_t OpenChannel();
    virtual int32_t CloseChannel();
    virtual int32_t RequestIFrame();
    virtual void ReopenChannel();
    virtual int32_t SendMsg(const char* pCode, const void* pData, uint32_t nLen, uint8_t bySubType, uint32_t uParam,
                            int32_t iResult);
    virtual void Disconnect();
    virtual bool IsOpened();
    virtual void FillHead(TNetMsgHead* ptNetMsgHead);

    bool IsConnected() const { return m_ptTervo != nullptr && m_tHandle != INVALID_NET_HANDLE; }

    // Read-only views for the manager and tests.
    NET_HANDLE GetLoginHandle() const { return m_tLoginHandle; }
    const std::string& GetServerAddr() const { return m_strServerAddr; }
    uint16_t GetServerPort() const { return m_wServerPort; }
    int32_t GetOpenCount() const { return m_iOpenCount; }
    // The number (CurrentOpenSerial) of the last "OPEN" the transport took
    // from this command; 0 when none.
    uint64_t GetOpenSerial() const { return m_uOpenSerial; }
    ITervo* GetTervo() const { return m_ptTervo; }

protected:
    // Copies the fields that a clone takes over (all but the stream flag).
    void CopyStateTo(CNetCmd& tClone) const;
    void SetChannelNumber(uint32_t uChannel) { m_uChannel = uChannel; }

private:
    // Sends a message that is only the head; iSubType below 0 leaves the
    // sub-type byte 0.
    int32_t SendHeadOnly(uint32_t uCode, uint32_t uMsgParam, int iSubType);
    TNetMsgHead* CarveHead(TBufferPool& tBufferPool);
    int32_t Transmit(TBufferPool& tBufferPool, uint32_t uCode, uint32_t uMsgParam);
    // Stamps the command with the next open serial when the "OPEN" was taken.
    int32_t CountOpen(int32_t iSendResult);

    ITervo* m_ptTervo;
    NET_HANDLE m_tHandle;
    NET_HANDLE m_tLoginHandle;
    std::string m_strServerAddr;
    uint16_t m_wServerPort;
    std::string m_strUser;
    std::string m_strPassword;
    uint32_t m_uChannel;
    int32_t m_iOpenCount;
    uint8_t m_bStreamFlag;
    uint64_t m_uOpenSerial;
    int m_iConnectFlags;
};

class CRelayNetCmd : public CNetCmd {
public:
    CRelayNetCmd();
    ~CRelayNetCmd() override;

    CNetCmdPtr Clone() override;
    void SetDevice(const std::string& strDevID, uint32_t uChannel) override;
    std::string GetDevID() override;
    void FillHead(TNetMsgHead* ptNetMsgHead) override;

private:
    std::string m_strDevID;
};

CNetCmdPtr CreateRelayNetCmd();

#endif
