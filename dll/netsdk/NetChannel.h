/* SPDX-License-Identifier: Apache-2.0 */
// One listed DVR channel: its command object, its video output and, once the
// stream head has come, its decoder. Every operation runs under the manager's
// reader-writer lock.
#ifndef KAVRA_NETSDK_NETCHANNEL_H
#define KAVRA_NETSDK_NETCHANNEL_H

#include <stdint.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "companion/Pirla.h"
#include "corvel/thread/RWLock.h"
#include "dll/netsdk/NetCmd.h"
#include "include/KavraSdk.h"

class CNetChannel : public boost::enable_shared_from_this<CNetChannel>, private boost::noncopyable {
public:
    CNetChannel();
    virtual ~CNetChannel();

    void SetNetCmd(const CNetCmdPtr& ptrNetCmd);
    CNetCmdPtr GetNetCmd();
    // The command without a shared copy, for the packet path: valid while the
    // caller holds the manager's lock (the command is replaced only under the
    // write hold).
    CNetCmd* PeekNetCmd() const { return m_ptrNetCmd.get(); }
    void SetVideoOut(IVideoOut* ptVideoOut);
    IVideoOut* GetVideoOut();
    void SetDecoder(IDecodeVideo* ptDecodeVideo);
    IDecodeVideo* GetDecoder() const { return m_ptDecodeVideo; }
    void ReleaseDecoder();

    void StartPlay();
    void StopPlay();
    bool IsPlaying() const { return m_bPlaying; }

    // One media packet; tGuard holds a read hold on the manager's lock, which
    // is upgraded to the write hold only to create the decoder.
    void InputStream(const uint32_t* pKind, const uint32_t* pTag, const unsigned char* pData, uint32_t uLength,
                     Corvel::Thread::TReadGuard& tGuard);

    static bool IsHeadPacket(const unsigned char* pData, uint32_t uLength);

    void SetDataCallBack(DataCallBack pfnDataCallBack, void* pUser)
    {
        m_fnDataCallBack = pfnDataCallBack;
        m_pDataUser = pUser;
    }
    DataCallBack GetDataCallBack() const { return m_fnDataCallBack; }
    void* GetDataUser() const { return m_pDataUser; }

private:
    DataCallBack m_fnDataCallBack;
    void* m_pDataUser;
    CNetCmdPtr m_ptrNetCmd;
    IDecodeVideo* m_ptDecodeVideo;
    IVideoOut* m_ptVideoOut;
    bool m_bPlaying;
};

typedef boost::shared_ptr<CNetChannel> CNetChannelPtr;

#endif
