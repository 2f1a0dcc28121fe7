/* SPDX-License-Identifier: Apache-2.0 */
// Interface of the transport library (libTervo.so).
//
// One transport object carries every server connection of the SDK. Its
// operations keep this order: the SDK and every transport are built against
// this one declaration.
#ifndef KAVRA_COMPANION_TERVO_H
#define KAVRA_COMPANION_TERVO_H

#include <stdint.h>

#include "EventSink.h"

typedef uint32_t NET_HANDLE;
#define INVALID_NET_HANDLE ((NET_HANDLE)0)

// Four-character codes travel as 32-bit values whose bytes in memory are the
// four characters in order (little-endian reading of the text).
#define TERVO_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

#define TERVO_CLASS_MSG  TERVO_FOURCC('M', 'S', 'G', '_') /* 0x5F47534D */
#define TERVO_CLASS_DATA TERVO_FOURCC('D', 'A', 'T', 'A') /* 0x41544144 */

// Flags of Connect's third argument (0: a plain connection, as before).
// TERVO_CONNECT_TLS: every attempt of the connection speaks TLS (1.2 or 1.3)
// and verifies the server's certificate against the trust that SetTlsTrust
// set last (the system's store before any call) and against the host name or
// address given to Connect. A failed handshake or verification is a failed
// attempt, retried with the back-off; the connection never falls back to
// plain.
#define TERVO_CONNECT_TLS 0x1

// Media data handler, called on a transport thread. Arguments in order: the
// connection, the stream kind value, the parameter that the stream's "OPEN"
// carried, the four-character frame code ("HEAD", "I_FR", "P_FR", "B_FR",
// "A_FR"), a value the SDK ignores, the packet and its length, the context.
// The packet is valid only during the call. The result is ignored.
typedef int (*PFN_TERVO_DATA)(NET_HANDLE hNet, const uint32_t* puStream, const uint32_t* puParam,
                              const uint32_t* puFrame, uint32_t uReserved, const unsigned char* pbyData,
                              uint32_t uLen, void* pContext);

class ITervo {
public:
    // Starts the I/O threads. Result ignored by the SDK.
    virtual int Start() = 0;
    // Stops every thread; after it returns no event is posted and no callback runs.
    virtual int Stop() = 0;
    // Where connection and message events go (EventSink.h).
    virtual int SetNotifyWnd(HEVENTWND hWnd) = 0;
    // Messages of this class go to the handler instead of the Recv queue.
    virtual int SetDataCallBack(uint32_t uClass, PFN_TERVO_DATA pfnCallBack, void* pContext) = 0;
    // Returns a new handle at once and connects in the background; 0 on failure.
    // iFlags: TERVO_CONNECT_* (0 plain).
    virtual NET_HANDLE Connect(const char* szAddr, uint16_t wPort, int iFlags) = 0;
    virtual int Close(NET_HANDLE hNet) = 0;
    // Sends one message: class tag, code, parameter and bytes. 0 means accepted.
    virtual int Send(NET_HANDLE hNet, uint32_t uClass, const uint32_t* puCode, const uint32_t* puParam,
                     const void* pData, uint32_t uLen) = 0;
    // Takes the next waiting "MSG_" message. *puLen is the capacity on entry and
    // the message length on return. 0 when a message was taken.
    virtual int Recv(NET_HANDLE* phNet, uint32_t* puCode, uint32_t* puParam, void* pBuf, uint32_t* puLen) = 0;
    // Writes the peer's address (NUL-terminated, at most 64 bytes) and port; 0 on success.
    virtual int GetPeer(NET_HANDLE hNet, char* szAddr, uint16_t* pwPort) = 0;
    // The certificates that verify the servers of TLS connections opened
    // afterwards: a PEM file of CA certificates, or null for the system's
    // store. Connections opened before keep theirs. 0 when taken; -1 when the
    // file holds no certificate that can be read (the trust stays as it was);
    // -9 when the transport was built without TLS.
    virtual int SetTlsTrust(const char* szCaFile) = 0;

protected:
    ~ITervo() {}
};

extern "C" {
int TervoCreate(ITervo** pptTervo);
int TervoDestroy(ITervo** pptTervo);
}

#endif
