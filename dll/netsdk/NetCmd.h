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

// The message head that begins every command message and every reply. All
// integers are little-endian on the wire, whatever the host: write and read
// them with StoreLE32/LoadLE32.
struct TNetMsgHead {
    uint32_t uHeadMark;     // 243 in every message the client sends
    uint8_t byReserved1[4];
    char szDevID[64];       // the DVR the message is about, at most 63 bytes
    char szUser[56];        // at most 51 bytes
    uint32_t uParam;
    uint32_t uChallenge;    // the login challenge; the server's answer in replies
    char szPassword[64];    // at most 51 bytes
    int32_t iResult;        // 0 is success in replies
    uint8_t bySubType;
    uint8_t byReserved2[3];
};

static_assert(sizeof(TNetMsgHead) == 208, "TNetMsgHead is 208 bytes");
static_assert(offsetof(TNetMsgHead, uHeadMark) == 0, "uHeadMark at 0");
static_assert(offsetof(TNetMsgHead, szDevID) == 8, "szDevID at 8");
static_assert(offsetof(TNetMsgHead, szUser) == 72, "szUser at 72");
static_assert(offsetof(TNetMsgHead, uParam) == 128, "uParam at 128");
static_assert(offsetof(TNetMsgHead, uChallenge) == 132, "uChallenge at 132");
static_assert(offsetof(TNetMsgHead, szPassword) == 136, "szPassword at 136");
static_assert(offsetof(TNetMsgHead, iResult) == 200, "iResult at 200");
static_assert(offsetof(TNetMsgHead, bySubType) == 204, "bySubType at 204");

const uint32_t kNetMsgHeadSize = 208;
const uint32_t kHeadMark = 243;
const size_t kUserMax = 51;
const size_t kPasswordMax = 51;
const size_t kDevIdMax = 63;

inline void StoreLE32(void* pvDest, uint32_t uValue)
{
    unsigned char* pby = static_cast<unsigned char*>(pvDest);
    pby[0] = static_cast<unsigned char>(uValue);
    pby[1] = static_cast<unsigned char>(uValue >> 8);
    pby[2] = static_cast<unsigned char>(uValue >> 16);
    pby[3] = static_cast<unsigned char>(uValue >> 24);
}

inline uint32_t LoadLE32(const void* pvSrc)
{
    const unsigned char* pby = static_cast<const unsigned char*>(pvSrc);
    return static_cast<uint32_t>(pby[0]) | (static_cast<uint32_t>(pby[1]) << 8) |
           (static_cast<uint32_t>(pby[2]) << 16) | (static_cast<uint32_t>(pby[3]) << 24);
}

// Body of "YTCT".
struct TDecoderCmd {
    uint8_t byCmd;
    uint8_t byReserved1[3];
    uint32_t uChannel;
    uint32_t uParam1;
    uint32_t uParam2;
    uint32_t uParam3;
    uint8_t byReserved2[4];
};
static_assert(sizeof(TDecoderCmd) == 24, "TDecoderCmd is 24 bytes");
static_assert(offsetof(TDecoderCmd, uChannel) == 4 && offsetof(TDecoderCmd, uParam3) == 16, "TDecoderCmd layout");

// Body of "MXCT".
struct TMatrixCmd {
    uint32_t uReserved;
    uint32_t uParam1;
    uint32_t uParam2;
};
static_assert(sizeof(TMatrixCmd) == 12, "TMatrixCmd is 12 bytes");

// Four-character codes as they travel: the characters in memory order.
#define NETCMD_CODE(s) TERVO_FOURCC((s)[0], (s)[1], (s)[2], (s)[3])

// The process-wide login challenge: 0 until the first head is filled or the
// first login reply is checked, then the calendar time of that moment.
uint32_t GetLoginChallenge();
// The answer a genuine server gives: the challenge times the shared key, cut
// to 32 bits.
uint32_t ExpectedChallengeAnswer(uint32_t uChallenge);
// The key that client and server share (KAVRA_SetChallengeKey).
void SetChallengeKey(uint32_t uKey);
uint32_t GetChallengeKey();
const uint32_t kDefaultChallengeKey = 0x9E3779B1u;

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
    virtual void SetServer(const std::string& strAddr, uint16_t wPort, ITervo* ptTervo);
    virtual void Attach(ITervo* ptTervo, NET_HANDLE tHandle);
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
    ITervo* GetTervo() const { return m_ptTervo; }

protected:
    // Copies the fields that a clone takes over (all but the stream flag).
    void CopyStateTo(CNetCmd& tClone) const;
    void SetChannelNumber(uint32_t uChannel) { m_uChannel = uChannel; }

private:
    // Sends a message that is only the head; iSubType below 0 leaves the
    // sub-type byte 0.
    int32_t SendHeadOnly(const char* szCode, uint32_t uMsgParam, int iSubType);
    TNetMsgHead* CarveHead(TBufferPool& tBufferPool);
    int32_t Transmit(TBufferPool& tBufferPool, const char* szCode, uint32_t uMsgParam);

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
