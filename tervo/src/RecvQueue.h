/* SPDX-License-Identifier: Apache-2.0 */
// The queue of "MSG_" messages that wait for Recv, shared by all connections.
#ifndef TERVO_SRC_RECVQUEUE_H
#define TERVO_SRC_RECVQUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>

#include "companion/Tervo.h"

namespace Tervo {

struct TQueuedMsg {
    NET_HANDLE hNet;
    uint32_t uCode;
    uint32_t uParam;
    uint32_t uLength;
    std::unique_ptr<uint8_t[]> pbyData;
};

// Bounded by message count and by payload bytes. Tells the pusher when the
// consumer must be notified: once per batch, and again after the consumer
// found the queue empty or after a notification could not be delivered.
class CRecvQueue {
public:
    CRecvQueue(size_t uMaxMessages, uint64_t uMaxBytes);

    enum EPush {
        PUSH_QUEUED,         // queued; a notification is already outstanding
        PUSH_QUEUED_NOTIFY,  // queued; the caller must notify the consumer now
        PUSH_FULL,           // dropped: the queue is at its bound
        PUSH_NO_MEMORY       // dropped: no memory for the copy
    };
    EPush Push(NET_HANDLE hNet, uint32_t uCode, uint32_t uParam, const uint8_t* pbyData, uint32_t uLength);

    // Takes the oldest message. False when the queue is empty; the next push
    // then asks for a notification.
    bool Pop(TQueuedMsg* ptMsg);

    // Drops every message of one connection; returns how many.
    size_t Purge(NET_HANDLE hNet);

    // A notification could not be delivered: ask again on the next push or
    // the next Renotify.
    void NotifyFailed();
    // True (and a notification counts as outstanding) when messages wait but
    // no notification is outstanding.
    bool Renotify();

    void Level(uint64_t* puMessages, uint64_t* puBytes);

private:
    const size_t m_uMaxMessages;
    const uint64_t m_uMaxBytes;
    std::mutex m_tLock;
    std::deque<TQueuedMsg> m_dqMessages;
    uint64_t m_uBytes;
    bool m_bNotified;
};

}  // namespace Tervo

#endif
