// SPDX-License-Identifier: Apache-2.0
#include "tervo/src/RecvQueue.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace Tervo {

// Holds received messages between the threads that push them and the consumer that pops them,
// bounded by count and payload bytes. Push copies the payload and tells its caller whether a
// notification is due. The flag m_bNotified then stays set until Pop finds nothing left or
// NotifyFailed clears it, and Renotify sets it again for messages still waiting. One mutex guards
// the deque, the byte total and the flag.
CRecvQueue::CRecvQueue(size_t uMaxMessages, uint64_t uMaxBytes)
    : m_uMaxMessages(uMaxMessages), m_uMaxBytes(uMaxBytes), m_uBytes(0), m_bNotified(false)
{
}

CRecvQueue::EPush CRecvQueue::Push(NET_HANDLE hNet, uint32_t uCode, uint32_t uParam, const uint8_t* pbyData,
                                   uint32_t uLength)
{
    {
        std::lock_guard<std::mutex> tGuard(m_tLock);
        // Checked before the copy too, so that a full queue costs no allocation.
        if (m_dqMessages.size() >= m_uMaxMessages || m_uBytes + uLength > m_uMaxBytes) {
            return PUSH_FULL;
        }
    }
    // The copy is made outside the lock; the bound is checked again below.
    TQueuedMsg tMsg;
    tMsg.hNet = hNet;
    tMsg.uCode = uCode;
    tMsg.uParam = uParam;
    tMsg.uLength = uLength;
    if (uLength > 0) {
        tMsg.pbyData.reset(new (std::nothrow) uint8_t[uLength]);
        if (!tMsg.pbyData) {
            return PUSH_NO_MEMORY;
        }
        memcpy(tMsg.pbyData.get(), pbyData, uLength);
    }
    std::lock_guard<std::mutex> tGuard(m_tLock);
    if (m_dqMessages.size() >= m_uMaxMessages || m_uBytes + uLength > m_uMaxBytes) {
        return PUSH_FULL;
    }
    try {
        m_dqMessages.push_back(std::move(tMsg));
    } catch (const std::bad_alloc&) {
        return PUSH_NO_MEMORY;
    }
    // Added only once the message is in, so a failed push leaves the total unchanged.
    m_uBytes += uLength;
    // Of three pushes with no empty Pop between them, the first asks for a notification and the
    // other two end here.
    if (m_bNotified) {
        return PUSH_QUEUED;
    }
    m_bNotified = true;
    return PUSH_QUEUED_NOTIFY;
}

bool CRecvQueue::Pop(TQueuedMsg* ptMsg)
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    if (m_dqMessages.empty()) {
        m_bNotified = false;
        return false;
    }
    *ptMsg = std::move(m_dqMessages.front());
    m_dqMessages.pop_front();
    m_uBytes -= ptMsg->uLength;
    return true;
}

size_t CRecvQueue::Purge(NET_HANDLE hNet)
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    // remove_if tests each message once, so a dropped length is subtracted once; the others keep
    // their order.
    auto itEnd = std::remove_if(m_dqMessages.begin(), m_dqMessages.end(), [this, hNet](const TQueuedMsg& tMsg) {
        if (tMsg.hNet != hNet) {
            return false;
        }
        m_uBytes -= tMsg.uLength;
        return true;
    });
    const size_t uDropped = static_cast<size_t>(m_dqMessages.end() - itEnd);
    m_dqMessages.erase(itEnd, m_dqMessages.end());
    return uDropped;
}

void CRecvQueue::NotifyFailed()
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    m_bNotified = false;
}

bool CRecvQueue::Renotify()
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    if (m_dqMessages.empty() || m_bNotified) {
        return false;
    }
    m_bNotified = true;
    return true;
}

void CRecvQueue::Level(uint64_t* puMessages, uint64_t* puBytes)
{
    std::lock_guard<std::mutex> tGuard(m_tLock);
    *puMessages = m_dqMessages.size();
    *puBytes = m_uBytes;
}

}  // namespace Tervo
