// SPDX-License-Identifier: Apache-2.0
// Measures how many replies of a burst one search reports: a device on the
// host's LAN answers the search with COUNT replies of distinct identifiers at
// once, as the devices of a large LAN do when a broadcast reaches them all at
// the same moment. Root only (network namespaces). Not a test: run it by hand,
//   discovery_burst 100 300 1000 3000
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "dll/netsdk/DevSearch.h"
#include "tests/discovery/Devices.h"
#include "tests/discovery/netns/Lan.h"

int main(int argc, char** argv)
{
    std::string strWhyNot;
    if (!netns::Available(&strWhyNot)) {
        fprintf(stderr, "discovery_burst: %s\n", strWhyNot.c_str());
        return 1;
    }
    for (int iArg = 1; iArg < argc; ++iArg) {
        const int nReplies = atoi(argv[iArg]);
        lan::TLan tLan;
        netns::TNetNs& tDev = tLan.AddDevice("192.168.77.10/24");
        if (!tLan.Ok()) {
            fprintf(stderr, "discovery_burst: %s\n", tLan.Error().c_str());
            return 1;
        }
        std::vector<devices::TReply> vReplies;
        for (int i = 0; i < nReplies; ++i) {
            vReplies.push_back({devices::SearchReply("<DvrList><Dvr Dev_ID=\"device-" + std::to_string(i) +
                                                     "\" Port=\"9090\" IP=\"192.168.1.20\" Submask=\"255.255.255.0\" "
                                                     "Gateway=\"192.168.1.1\"/></DvrList>"),
                                false});
        }
        devices::TScriptedDevice tDevice(tDev, [&](const devices::TDatagram&) { return vReplies; });
        std::vector<lan::TFound> vFound;
        const auto tStart = std::chrono::steady_clock::now();
        {
            netns::TEnter tEnter(tLan.Host());
            DevSearch(lan::RecordFound, &vFound);
        }
        const auto llMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
        printf("burst of %d replies: %zu reported, search took %lld ms\n", nReplies, vFound.size(),
               static_cast<long long>(llMs));
    }
    return 0;
}
