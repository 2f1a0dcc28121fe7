/* SPDX-License-Identifier: Apache-2.0 */
// What a client session gets from the relay: the named pieces it uses, not
// the whole server. The server implements it; a session holds a reference for
// its whole life (the server outlives every session). Every member may be
// called from any thread of the relay.
#ifndef KAVRA_RELAY_SESSIONHOST_H
#define KAVRA_RELAY_SESSIONHOST_H

#include <stdint.h>

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "relay/Accounts.h"
#include "relay/Config.h"
#include "relay/LoginGate.h"
#include "relay/Metrics.h"
#include "relay/StreamHub.h"

namespace Kavra {
namespace Relay {

class CSession;

class ISessionHost {
public:
    // The io_context whose threads run the sessions' strands.
    virtual boost::asio::io_context& Io() = 0;
    // The configuration now (a reload swaps it; a session keeps the pointer
    // it took for as long as it reads it).
    virtual TRelayConfigPtr Config() const = 0;
    // The relay's counters for the status endpoint.
    virtual TMetrics& Metrics() = 0;
    // Failed logins by address.
    virtual CLoginLimiter& Limiter() = 0;
    // Checks a password (LoginGate.h): admitted, queued and answered by the
    // relay's password-check gate; the answer comes on an io thread.
    virtual void CheckPassword(TLoginCheck tCheck) = 0;
    // A hash to check passwords of unknown users against.
    virtual std::string DummyHash() const = 0;
    // The hub of a channel's stream; the main stream's when the channel has no
    // sub stream. Null when this relay does not read it.
    virtual TStreamHubPtr FindHub(const std::string& strDvrId, uint32_t uChannel, bool bSub) const = 0;
    // Whether this relay reads the DVR (and then whether it is online).
    virtual bool DvrOnline(const TDvrConfig& tDvr, bool* pbOnline) const = 0;
    // The session logged in for the first time: it no longer counts among
    // the connections that have not.
    virtual void SessionLoggedIn(CSession* ptSession) = 0;
    // The session has closed: the host lets it go.
    virtual void RemoveSession(CSession* ptSession) = 0;

protected:
    ~ISessionHost() = default;
};

}  // namespace Relay
}  // namespace Kavra

#endif
