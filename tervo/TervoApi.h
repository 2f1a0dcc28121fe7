/* SPDX-License-Identifier: Apache-2.0 */
// Status codes and statistics of the transport library, beside the interface
// in companion/Tervo.h. The SDK needs none of this; tools and tests use it.
#ifndef TERVO_TERVOAPI_H
#define TERVO_TERVOAPI_H

#include <stdint.h>

#include "companion/Tervo.h"

// Results of the ITervo operations. 0 is success everywhere.
enum {
    TERVO_OK = 0,
    TERVO_E_EMPTY = 1,           // Recv: no message waits
    TERVO_E_INVALID = -1,        // a null pointer or an argument out of range
    TERVO_E_NO_HANDLE = -2,      // unknown or closed connection handle
    TERVO_E_NOT_CONNECTED = -3,  // Send while the connection is not up: nothing is queued
    TERVO_E_QUEUE_FULL = -4,     // Send: the connection's send queue is full
    TERVO_E_TOO_LARGE = -5,      // Send: the message exceeds what the peer accepts
    TERVO_E_NO_MEMORY = -6,
    TERVO_E_WRONG_THREAD = -7,   // Stop or destroy called on one of the transport's own threads
    TERVO_E_STATE = -8,          // Start while a Stop is still running
    TERVO_E_NO_TLS = -9          // TLS asked of a transport built without it
};

// Counters since the object was created, and current queue levels.
typedef struct TTervoStats {
    uint64_t uConnectionsUp;          // connection-up events (1125) posted
    uint64_t uConnectionsLost;        // connections that were up and went down
    uint64_t uAttemptsFailed;         // attempts that never came up (refused, time-out, bad handshake)
    uint64_t uProtocolErrors;         // connections closed for bad frames from the peer
    uint64_t uHeartbeatTimeouts;      // connections closed because the peer went silent
    uint64_t uWriteStalls;            // connections closed because the peer stopped reading
    uint64_t uFramesReceived;
    uint64_t uBytesReceived;
    uint64_t uBytesSent;
    uint64_t uDataDelivered;          // messages handed to a data callback
    uint64_t uMessagesQueued;         // messages put in the Recv queue
    uint64_t uMessagesDroppedQueueFull;    // the Recv queue was full
    uint64_t uMessagesDroppedTooLarge;     // larger than the capacity Recv was given
    uint64_t uMessagesDroppedUnknownClass; // no callback and not "MSG_"
    uint64_t uSendRefusedNotConnected;
    uint64_t uSendRefusedQueueFull;
    uint64_t uSendRefusedTooLarge;
    uint64_t uRecvQueueMessages;      // waiting now
    uint64_t uRecvQueueBytes;         // payload bytes waiting now
    uint64_t uSendQueueBytes;         // bytes waiting to be written now, all connections
    uint64_t uSendQueuePeakBytes;     // the most any one connection ever had waiting
    uint64_t uTlsHandshakes;          // TLS handshakes done (certificate verified)
    uint64_t uTlsResumed;             // of which resumed an earlier session
    uint64_t uTlsFailures;            // TLS handshakes or verifications that failed (in uAttemptsFailed too)
} TTervoStats;

extern "C" {
// Fills *ptStats for a transport made by TervoCreate. 0 on success.
int TervoGetStats(ITervo* ptTervo, TTervoStats* ptStats);
}

#endif
