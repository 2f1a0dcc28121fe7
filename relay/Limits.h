/* SPDX-License-Identifier: Apache-2.0 */
// Every bound of the relay server in one place. Values that an operator may
// change are the defaults of the configuration's [limits] table (Config.h);
// the rest are fixed. docs/relay.md lists them all.
#ifndef KAVRA_RELAY_LIMITS_H
#define KAVRA_RELAY_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include "proto/command/NetMsgHead.h"

namespace Kavra {
namespace Relay {

// ---- Connections ------------------------------------------------------------

// The largest MESSAGE payload the relay accepts from a client, announced in
// its HELLO. Client commands are a 208-byte head and a short body; this is the
// smallest value the framing allows.
constexpr uint32_t kMaxInboundPayload = 64u * 1024u;
// The relay's heartbeat interval, announced in its HELLO.
constexpr uint32_t kHeartbeatMs = 1000;
// How often a session looks at its clocks (heartbeat, time-outs).
constexpr uint32_t kSessionTickMs = 250;
// After a BYE or "CDSC", how long the relay waits for the queue to drain
// before it closes anyway.
constexpr uint32_t kCloseFlushMs = 2000;
// A reply the relay sends may not exceed the largest message the SDK takes
// (4 MiB), nor the client's announced max_payload. A device list that would
// be longer is cut at a whole DVR (logged).
constexpr uint32_t kMaxReplySize = Proto::kNetMsgMaxSize;
// Bytes of control messages (replies, notifications, heartbeats) that may wait
// for one client: room for a few device lists of the largest size. A client
// that lets more pile up is not reading: dropped.
constexpr size_t kMaxControlBytes = 3u * kMaxReplySize;
// Bytes of control messages waiting over all clients. Past it, a client that
// has any waiting already is not reading and is dropped; one with nothing
// waiting still gets its reply (so that a reader is never refused).
constexpr size_t kMaxControlBytesTotal = 256u * 1024u * 1024u;
// A session's input buffer: what it starts with and keeps while idle; a
// longer frame grows it by doubling as its bytes arrive, up to the frame's
// size (never to an announced length at once).
constexpr size_t kInputBufferBytes = 4096;
// After sessions end, the memory the allocator keeps free is given back to
// the system (malloc_trim) this long after the first of them ended.
constexpr uint32_t kTrimDelayMs = 1000;
// Buffers handed to one socket write.
constexpr size_t kMaxGatherBuffers = 64;
// Media time that may wait for one client on one channel: a frame that would
// make the channel's waiting frames span more drops them (up to the next key
// frame), so that a viewer that stalled resumes at live, not behind by all
// that its byte bound held.
constexpr uint64_t kMaxQueuedMediaUs = 2u * 1000u * 1000u;
// A channel of a client whose key frames did not fit its queue this many times
// in a row while the client kept reading (other channels took the room), or
// whose key frames are larger than its whole queue, cannot be served: the
// relay tells the client ("OPEN" with result 8) and closes the channel.
constexpr uint32_t kMaxMissedKeyFrames = 5;
// Clients whose writes one post to the network threads starts, when a hub
// fans a frame out (relay/WriteKicks.h): more clients make more posts, so
// that the writes of a large fan-out spread over the network threads.
constexpr size_t kKicksPerPost = 64;
// Bytes handed to one socket write.
constexpr size_t kMaxGatherBytes = 512u * 1024u;
// While the accept call fails (out of descriptors), wait this long before
// trying again.
constexpr uint32_t kAcceptRetryMs = 100;
// A listener's episode of failed accepts is logged once when it starts and
// once when accepts have worked for this long without a failure.
constexpr uint32_t kAcceptQuietMs = 2000;
// Log lines about refused connections (session limit) at most this often.
constexpr uint32_t kRefusedLogIntervalMs = 10000;

// Defaults of [limits] (docs/relay.md, "Limits").
constexpr uint32_t kDefaultMaxSessions = 4096;
constexpr uint32_t kDefaultLoginTimeoutMs = 10000;
constexpr uint32_t kDefaultWriteStallMs = 15000;
constexpr size_t kDefaultClientQueueBytes = 4u * 1024u * 1024u;
constexpr uint32_t kDefaultClientQueuePackets = 2048;
constexpr uint32_t kDefaultSocketSendBuffer = 0;  // 0: the kernel's default
constexpr uint32_t kDefaultLoginFailures = 5;
constexpr uint32_t kDefaultLoginFailureWindowS = 60;
constexpr uint32_t kDefaultLoginBlockS = 300;
// As many checks may wait as connections may wait for their login
// (kDefaultMaxUnauthenticated): after a restart every client's check gets a
// place instead of a busy answer and a retry; the check of a client that
// times out or leaves while it waits is not made (LoginGate.h).
constexpr uint32_t kDefaultMaxPendingLogins = 1024;
// Connections that have not logged in yet: in all, and from one address. Both
// are cut to max_sessions. When all such places are taken, the address with
// the most gives up its oldest to a newcomer from an address with fewer, so
// that logged-in users keep their room and a user from another address gets
// in. The per-address bound leaves room for a site behind one NAT address
// whose clients all come back at once.
constexpr uint32_t kDefaultMaxUnauthenticated = 1024;
constexpr uint32_t kDefaultMaxUnauthenticatedPerAddress = 256;
// Ranges of [limits] a configuration is checked against.
constexpr uint32_t kMaxMaxSessions = 100000;
constexpr uint32_t kMinLoginTimeoutMs = 1000, kMaxLoginTimeoutMs = 600000;
constexpr uint32_t kMinWriteStallMs = 1000, kMaxWriteStallMs = 600000;
constexpr size_t kMinClientQueueBytes = 64u * 1024u, kMaxClientQueueBytes = 1024u * 1024u * 1024u;
constexpr uint32_t kMinClientQueuePackets = 16, kMaxClientQueuePackets = 1000000;
constexpr uint32_t kMaxSocketSendBuffer = 64u * 1024u * 1024u;
constexpr uint32_t kMaxLoginFailures = 1000;
constexpr uint32_t kMaxLoginWindowS = 86400;
constexpr uint32_t kMaxMaxPendingLogins = 4096;

// ---- Logins -------------------------------------------------------------------

// Threads that verify password hashes (they take memory and time by design:
// 64 MiB each at libsodium's interactive limits; the network threads never
// wait for them): limits.hash_threads, by default one per core up to this.
constexpr unsigned kMaxHashThreads = 16;
// The checks run in helper processes (HashWorkers.h), one per check that
// runs at once: the threads and the calibration at most. A request (hash
// length, hash, password) larger than kHashWorkerMaxRequest bytes, and any
// check when no helper can be started, runs in the relay itself; a helper
// that has not answered after kHashWorkerTimeoutMs is killed and replaced.
constexpr unsigned kMaxHashWorkers = kMaxHashThreads + 1;
constexpr size_t kHashWorkerMaxRequest = 4096;
constexpr uint32_t kHashWorkerTimeoutMs = 10000;
// The password-check queue shares its places by address group: IPv4
// addresses of one /24, IPv6 addresses of one /64 (LoginGate.h).
constexpr unsigned kLoginShareV4Prefix = 24;
constexpr unsigned kLoginShareV6Prefix = 64;
// An account that logged in from an address within this time goes first when
// it logs in from there again; at most kMaxRecentLogins such pairs are kept.
constexpr uint32_t kRecentLoginS = 7u * 86400u;
constexpr size_t kMaxRecentLogins = 65536;
// A refusal waits until the slowest of this many recent checks would have
// ended (equal time whatever the account's hash costs).
constexpr size_t kRefusalFloorSamples = 32;
// Source addresses the login rate limiter remembers; beyond it the oldest
// entry is forgotten.
constexpr size_t kMaxTrackedAddresses = 65536;
// The longest user name and password are those the client can send in the
// message head: Proto::kUserMax and Proto::kPasswordMax.

// ---- Streams --------------------------------------------------------------------

// The current group of pictures that a stream keeps for clients that join or
// ask for a key frame ("FR_I"). A longer group is not kept: new clients then
// wait for the next key frame.
constexpr size_t kMaxGopBytes = 16u * 1024u * 1024u;
constexpr size_t kMaxGopPackets = 1500;
// "FR_I" (send the current group again from its key frame) is served at once
// when the channel had none from this client for this long; one asked for
// sooner is served when that time is over, however many came meanwhile (a
// client that repeats it cannot make the relay send more than a group per
// channel in that time, and an honest request waits for nothing).
constexpr uint32_t kFrameRequestIntervalMs = 1000;
// A session logs that it drops a stream's frames at most this often.
constexpr uint32_t kDropLogIntervalMs = 10000;

// ---- Configuration ----------------------------------------------------------------

// What the TOML parser is given: a larger file, a longer key, a key of more
// dotted parts or deeper nesting is refused before it is parsed (the parser
// recurses on both). The deepest the relay's own tables go is a header of 3
// parts ([dvr.channel.main]) and arrays of 2 levels ([[dvr]], quadrants).
constexpr size_t kMaxConfigBytes = 4u * 1024u * 1024u;
constexpr size_t kMaxConfigKeyParts = 8;      // parts of one dotted key or table header
constexpr size_t kMaxConfigNesting = 8;       // arrays and inline tables inside each other ([[x]] counts 2)
constexpr size_t kMaxConfigKeyLength = 128;   // one part of a key; also any bare value (a number, a date)
// A name from the file quoted in an error message is cut to this many bytes,
// and a message of the parser to kMaxConfigErrorText.
constexpr size_t kMaxQuotedName = 32;
constexpr size_t kMaxConfigErrorText = 200;
constexpr size_t kMaxIdLength = 63;       // a DVR identifier travels in a 64-byte field
constexpr size_t kMaxCaptionLength = 63;  // the SDK keeps 63 bytes of a caption
constexpr uint32_t kMaxDeviceNumber = (1u << 24) - 1;  // channel code = device << 8 | channel
constexpr uint32_t kMaxChannelNumber = 255;
constexpr unsigned kMaxIoThreads = 64;
constexpr size_t kMaxPasswordHashLength = 127;  // crypto_pwhash_str's texts are shorter
constexpr size_t kMaxStreamAddrLength = 255;    // a host name
constexpr size_t kMaxSourcePathLength = 4096;   // a file source's path, a URL
constexpr size_t kMaxLabelLength = 64;          // the test camera's text
// A network source's stall time-out and re-open back-off (ms).
constexpr uint32_t kMinStallTimeoutMs = 100, kMaxStallTimeoutMs = 600000;
constexpr uint32_t kMinReopenMs = 10, kMaxReopenMinMs = 600000, kMaxReopenMaxMs = 3600000;
// Texts from the network in a log line: user names, identifiers; event texts.
constexpr size_t kMaxLoggedName = 64;
constexpr size_t kMaxLoggedText = 200;
// The test camera's bounds (its own checks are the same).
constexpr uint32_t kMinTestPictureSide = 64, kMaxTestPictureSide = 4096;
constexpr uint32_t kMaxTestFrameRate = 120;
constexpr uint32_t kMaxTestGop = 3000;
constexpr uint32_t kMaxTestBitRate = 100000000;

// ---- Site (relay/site/, docs/relay.md "A site of relays") -------------------------

constexpr uint32_t kDefaultSiteCapacity = 1000;  // DVRs a stream relay carries at most
constexpr uint32_t kMaxSiteCapacity = 1000000;
constexpr uint32_t kDefaultSiteLeaseS = 3;       // the relay's etcd lease: how soon the others take its DVRs
constexpr uint32_t kMinSiteLeaseS = 2, kMaxSiteLeaseS = 60;
constexpr size_t kMaxSiteNameLength = 63;        // a relay's name in the site (in keys)
constexpr size_t kMaxSitePrefixLength = 128;
constexpr size_t kMaxSiteEndpoints = 16;

// ---- Web view (relay/web) ---------------------------------------------------------

// [web] defaults and ranges.
constexpr uint32_t kDefaultWebSessionHours = 12;
constexpr uint32_t kMaxWebSessionHours = 24u * 30u;
constexpr uint32_t kDefaultWebSocketsPerAddress = 64;
constexpr uint32_t kMaxWebSocketsPerAddress = 100000;
// The cookie key file: at least this many bytes (only the first are used).
constexpr size_t kWebKeyBytes = 32;

// ---- Status endpoint ------------------------------------------------------------

constexpr size_t kMaxStatusConnections = 16;
constexpr size_t kMaxStatusRequestBytes = 8192;
constexpr uint32_t kStatusTimeoutMs = 5000;

}  // namespace Relay
}  // namespace Kavra

#endif
