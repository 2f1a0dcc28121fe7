/* SPDX-License-Identifier: Apache-2.0 */
// The site's commands: "kavra-relay site load FILE --etcd URL[,URL...]" puts
// the [[account]] and [[dvr]] tables of a relay's file into the site (the
// site then holds exactly those), "kavra-relay site show --etcd URL" prints
// the relays, their health and load, and which relay carries each DVR.
#ifndef KAVRA_RELAY_SITE_SITEADMIN_H
#define KAVRA_RELAY_SITE_SITEADMIN_H

#include <stdio.h>

#include <string>
#include <vector>

namespace Kavra {
namespace Relay {
namespace Site {

// A transaction of "site load" holds at most this many puts or deletes (etcd's
// default --max-txn-ops) and this many bytes (below its default
// --max-request-bytes of 1.5 MiB).
constexpr size_t kMaxOpsPerTxn = 128;
constexpr size_t kMaxTxnBytes = 1024u * 1024u;

// The command line after "site"; prints to ptOut / ptErr. Exit code: 0 done,
// 1 refused or failed, 2 a wrong command line.
int SiteCommand(const std::vector<std::string>& vecArgs, FILE* ptOut, FILE* ptErr);

}  // namespace Site
}  // namespace Relay
}  // namespace Kavra

#endif
