/* SPDX-License-Identifier: Apache-2.0 */
// A small LAN for the discovery tests: the host (where the test thread runs
// the search) on a bridge, and devices in namespaces of their own on it.
#ifndef KAVRA_TESTS_DISCOVERY_NETNS_LAN_H
#define KAVRA_TESTS_DISCOVERY_NETNS_LAN_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "include/KavraSdk.h"
#include "tests/support/NetNs.h"

namespace lan {

class TLan {
public:
    // The host with the bridge address strHostCidr (empty: no bridge at all).
    explicit TLan(const std::string& strHostCidr = "192.168.77.1/24") : m_tHost("host")
    {
        if (!strHostCidr.empty()) {
            netns::AddBridge(m_tHost, "br0", strHostCidr);
        }
    }
    bool Ok() const { return m_tHost.Ok(); }
    // Waits until every link carries traffic; false (see Error()) when one
    // does not, or when making the LAN failed.
    bool Ready()
    {
        bool bReady = m_tHost.Ok();
        for (const auto& ptDevice : m_vDevices) {
            bReady = bReady && ptDevice->Ok();
        }
        bReady = bReady && m_tHost.WaitUp();
        for (const auto& ptDevice : m_vDevices) {
            bReady = bReady && ptDevice->WaitUp();
        }
        return bReady;
    }
    std::string Error() const
    {
        std::string strError = m_tHost.Error();
        for (const auto& ptDevice : m_vDevices) {
            strError += ptDevice->Error();
        }
        return strError;
    }
    netns::TNetNs& Host() { return m_tHost; }

    // A device on the bridge with address strCidr on its eth0.
    netns::TNetNs& AddDevice(const std::string& strCidr)
    {
        m_vDevices.emplace_back(new netns::TNetNs("dev"));
        netns::LinkToBridge(m_tHost, "br0", *m_vDevices.back(), "eth0", strCidr);
        return *m_vDevices.back();
    }
    // A device on a link of its own to the host: strHostIf with strHostCidr
    // on the host, eth0 with strCidr on the device.
    netns::TNetNs& AddDeviceOnOwnLink(const std::string& strHostIf, const std::string& strHostCidr,
                                      const std::string& strCidr)
    {
        m_vDevices.emplace_back(new netns::TNetNs("dev"));
        netns::Link(m_tHost, strHostIf, strHostCidr, *m_vDevices.back(), "eth0", strCidr);
        return *m_vDevices.back();
    }

private:
    netns::TNetNs m_tHost;
    // Devices go before the host (members are destroyed in reverse order).
    std::vector<std::unique_ptr<netns::TNetNs>> m_vDevices;
};

// What the search reported, call by call.
struct TFound {
    std::string strIP;
    int iPort;
    std::string strDevID;
    bool operator==(const TFound& t) const { return strIP == t.strIP && iPort == t.iPort && strDevID == t.strDevID; }
};

inline std::ostream& operator<<(std::ostream& tOut, const TFound& t)
{
    return tOut << "{" << t.strIP << ", " << t.iPort << ", \"" << t.strDevID << "\"}";
}

inline int KAVRA_CALL RecordFound(const char* szIP, int32_t nPort, const char* szDevID, void* pUser)
{
    static_cast<std::vector<TFound>*>(pUser)->push_back(TFound{szIP, nPort, szDevID});
    return 0;
}

}  // namespace lan

#endif
