/* SPDX-License-Identifier: Apache-2.0 */
// Device discovery on the local network: the search for devices and the
// request that gives a device new network parameters. The datagram they
// speak is proto/discovery/DiscoveryFormat.h.
#ifndef KAVRA_NETSDK_DEVSEARCH_H
#define KAVRA_NETSDK_DEVSEARCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "include/KavraSdk.h"
#include "proto/discovery/DiscoveryFormat.h"

// Datagram buffer of each local address: the request, then every reply.
const size_t kDiscoveryBufSize = Kavra::Proto::kDiscoveryMaxDatagram;
// Listening window of each local address, and the shortest wait inside it.
const int kDiscoveryWindowMs = 5000;
const int kDiscoveryMinWaitMs = 500;

// Broadcasts a search on every local IPv4 address and reports each device
// that answers once to pfnSearchCallBack, on the calling thread. Takes about
// five seconds per local address. 1 when a device was reported, else 0 (at
// once for a null callback).
int DevSearch(SearchCallBack pfnSearchCallBack, void* pUser);

// Broadcasts the request that the device szDevID take the given network
// parameters on every local IPv4 address, and listens about five seconds on
// each. 1 when a device accepted ("SBSI" reply with result 0), else 0. Null
// texts count as empty.
int DevSetNetParam(const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
                   const char* szGateway);

// The text of the network-parameter request: one "SetNetParam" element with
// the attributes ID, DHCP, IP, Submask and Gateway, followed by CR LF.
std::string BuildNetParamText(const char* szDevID, int32_t bDhcp, const char* szIP, const char* szSubmask,
                              const char* szGateway);

#endif
