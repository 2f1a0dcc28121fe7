/* SPDX-License-Identifier: Apache-2.0 */
// The device list an account sees: the XML text that is the body of the
// "LOGI" and "DLST" replies (docs/relay.md, "Device list").
#ifndef KAVRA_RELAY_DEVLIST_H
#define KAVRA_RELAY_DEVLIST_H

#include <functional>
#include <string>

#include "relay/Config.h"

namespace Kavra {
namespace Relay {

// Online state of a DVR that this relay reads (no answer for the others).
typedef std::function<bool(const TDvrConfig&, bool* pbOnline)> TDvrOnline;

// The list for an account, at most uMaxBytes long: a list that would be
// longer ends after the last DVR that fits (*pbCut is then set). bTls: for
// a client connected over TLS (stream relays by their TLS address).
std::string BuildDevList(const TRelayConfig& tConfig, const TAccountConfig& tAccount, const TDvrOnline& fnOnline,
                         size_t uMaxBytes, bool* pbCut, bool bTls = false);

}  // namespace Relay
}  // namespace Kavra

#endif
