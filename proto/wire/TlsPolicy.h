/* SPDX-License-Identifier: Apache-2.0 */
// What both ends of a TLS connection of the framing accept (docs/wire-format.md,
// "Over TLS"; docs/relay.md, "Securing a site"): TLS 1.2 and 1.3 only, and for
// TLS 1.2 the suites with forward secrecy and authenticated encryption (TLS
// 1.3 has only such suites: OpenSSL's default list). Text in OpenSSL's
// cipher-list syntax; no OpenSSL header is needed to read it.
#ifndef KAVRA_PROTO_WIRE_TLSPOLICY_H
#define KAVRA_PROTO_WIRE_TLSPOLICY_H

namespace Kavra {
namespace Proto {
namespace Wire {

constexpr const char* kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites, the cheapest first (a relay prefers its own order): every
// stream of a relay is encrypted once per client.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// Renegotiation requests (TLS 1.2 only) either end refuses on a connection
// before it ends the connection: neither end ever asks, so a peer that
// keeps asking is hostile. Each request is refused with a warning by
// OpenSSL; without this bound a flood costs the client 31 bytes of answer
// for every 4 asked and, once the refusals fill its stream's buffer, a
// stream that is no longer valid TLS; and it holds a relay's network thread
// in one read as long as the client keeps the socket full.
constexpr unsigned kMaxTlsRenegotiationRequests = 8;

}  // namespace Wire
}  // namespace Proto
}  // namespace Kavra

#endif
