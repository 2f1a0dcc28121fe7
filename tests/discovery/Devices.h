/* SPDX-License-Identifier: Apache-2.0 */
// Devices for the discovery tests, each in a namespace of its own: a scripted
// device that records the requests it hears and answers with whatever bytes
// the test chooses, and the real device responder run as a process.
#ifndef KAVRA_TESTS_DISCOVERY_DEVICES_H
#define KAVRA_TESTS_DISCOVERY_DEVICES_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NetNs.h"

namespace devices {

struct TDatagram {
    std::string strBytes;
    std::string strFrom;  // dotted sender address
    uint16_t wFromPort;
};

struct TReply {
    std::string strBytes;
    bool bBroadcast;  // to 255.255.255.255 instead of the sender
};

// A discovery datagram: header and, when not empty, the text with its zero
// byte (the length field counts it).
std::string Datagram(const char* szCmd, uint8_t byDirection, uint32_t uResult, const std::string& strText);
// A search reply naming one device.
std::string SearchReply(const std::string& strXml);

// Binds UDP 9089 on any address in ns and, for every discovery request it
// hears (header with direction 0), records it and sends the replies that the
// handler returns, out of the interface the request came in on.
class TScriptedDevice {
public:
    typedef std::function<std::vector<TReply>(const TDatagram&)> THandler;
    TScriptedDevice(const netns::TNetNs& ns, THandler fnHandler);
    ~TScriptedDevice();
    TScriptedDevice(const TScriptedDevice&) = delete;
    TScriptedDevice& operator=(const TScriptedDevice&) = delete;

    bool Ok() const { return m_iFd >= 0; }
    std::vector<TDatagram> Requests() const;

private:
    void Serve();

    int m_iFd;
    THandler m_fnHandler;
    std::atomic<bool> m_bStop;
    mutable std::mutex m_tMutex;
    std::vector<TDatagram> m_vRequests;
    std::thread m_tThread;
};

// kavra-responder run in ns with the given options; stopped (SIGTERM, then
// SIGKILL) when the object goes.
class TResponder {
public:
    TResponder(const netns::TNetNs& ns, const std::vector<std::string>& vOptions);
    ~TResponder();
    TResponder(const TResponder&) = delete;
    TResponder& operator=(const TResponder&) = delete;

    // Waits (up to 20 s) until it listens; false when it did not.
    bool WaitReady();
    // Everything it printed so far.
    std::string Output() const;

private:
    void Read();

    int m_iPid;
    int m_iOutFd;
    mutable std::mutex m_tMutex;
    std::string m_strOutput;
    std::thread m_tReader;
};

}  // namespace devices

#endif
