/* SPDX-License-Identifier: Apache-2.0 */
// The relay's configuration (a TOML file, docs/relay.md "Configuration"):
// what it listens on, its role, the challenge key, accounts, DVRs with their
// channels and sources, and limits. A file that breaks a rule is refused as a
// whole with one message naming its line and field.
#ifndef KAVRA_RELAY_CONFIG_H
#define KAVRA_RELAY_CONFIG_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/Limits.h"
#include "relay/Log.h"
#include "relay/source/Source.h"

namespace Kavra {
namespace Relay {

// What a relay serves.
enum ERole {
    ROLE_LOGIN,  // logins and device lists, and the streams of its DVRs that have no stream server
    ROLE_STREAM, // only streams: connections that open a channel with the account in the message head
    ROLE_MIXED   // both
};
const char* RoleName(ERole eRole);

// The two forms of a "Dvr" element of the device list.
enum EDvrForm {
    FORM_ENCODER,  // EncoderID, DeviceID, and StreamAddr / StreamPort when a stream relay serves it
    FORM_INDEX     // DevIdx, Name
};

struct TChannelConfig {
    uint32_t uNumber = 0;   // "Value": 0 to 255
    std::string strCaption;
    bool bEnabled = true;   // "SM" 1; a disabled channel is listed with "SM" 0 and cannot be opened
    bool bHasMain = false;
    bool bHasSub = false;
    TSourceConfig tMain;
    TSourceConfig tSub;
};

struct TDvrConfig {
    std::string strId;         // "DeviceID" or "Name"
    EDvrForm eForm = FORM_ENCODER;
    uint32_t uNumber = 0;      // "EncoderID" or "DevIdx"
    bool bMobile = true;       // "Mobile" present; the SDK reads only DVRs that carry it
    std::string strStreamAddr; // a stream relay serves this DVR's channels (encoder form only)
    uint16_t wStreamPort = 0;
    // That stream relay's TLS listener ("stream_tls"), handed to clients that
    // logged in over TLS; empty: such clients cannot open its channels.
    std::string strStreamTlsAddr;
    uint16_t wStreamTlsPort = 0;
    bool bWebTranscode = false;  // web_transcode = "h264": the web view gets H.264 of its other codecs
    std::vector<TChannelConfig> vecChannels;

    // The channel code of one of its channels: device number << 8 | channel.
    uint32_t ChannelCode(uint32_t uChannel) const { return (uNumber << 8) | uChannel; }
    // In a site: this relay carries it although the list names a stream
    // address (its own advertised one).
    bool bSiteCarried = false;

    // Read here (false: listed only, a stream relay reads its sources).
    bool ServedHere() const { return strStreamAddr.empty() || bSiteCarried; }
};

struct TAccountConfig {
    std::string strUser;
    std::string strPasswordHash;      // crypto_pwhash_str format
    bool bAllDvrs = false;            // dvrs = ["*"]
    std::vector<std::string> vecDvrs; // the DVR identifiers it sees
};

struct TLimitsConfig {
    uint32_t uMaxSessions = kDefaultMaxSessions;
    uint32_t uLoginTimeoutMs = kDefaultLoginTimeoutMs;
    uint32_t uWriteStallMs = kDefaultWriteStallMs;
    size_t uClientQueueBytes = kDefaultClientQueueBytes;
    uint32_t uClientQueuePackets = kDefaultClientQueuePackets;
    uint32_t uSocketSendBuffer = kDefaultSocketSendBuffer;
    uint32_t uLoginFailures = kDefaultLoginFailures;
    uint32_t uLoginFailureWindowS = kDefaultLoginFailureWindowS;
    uint32_t uLoginBlockS = kDefaultLoginBlockS;
    uint32_t uMaxPendingLogins = kDefaultMaxPendingLogins;
    uint32_t uHashThreads = 0;  // 0: one per core, at most kMaxHashThreads (read at start only)
    uint32_t uMaxUnauthenticated = kDefaultMaxUnauthenticated;
    uint32_t uMaxUnauthenticatedPerAddress = kDefaultMaxUnauthenticatedPerAddress;
};

// [web]: the live view in a browser (docs/relay.md, "Web view").
struct TWebConfig {
    std::string strListenHost;  // empty: no web view
    uint16_t wListenPort = 0;
    bool bTls = false;            // HTTPS with the relay's [tls] certificate
    std::string strKeyFile;       // the session cookies' key; empty: a random key per run
    uint32_t uSessionHours = kDefaultWebSessionHours;
    std::string strFiles;         // the page's files; empty: the folder installed with the relay
    uint32_t uMaxSocketsPerAddress = kDefaultWebSocketsPerAddress;
};

// The [tls] table: a TLS listener beside the plain one.
struct TTlsConfig {
    bool bEnabled = false;    // the table is there
    std::string strListenHost;
    uint16_t wListenPort = 0;
    std::string strCertFile;  // PEM: the certificate, then its chain
    std::string strKeyFile;   // PEM: its private key; no access for others
    // Session-ticket keys shared across restarts and relays ("": keys of the
    // relay's own, new at each start); no access for others. relay/Tls.h.
    std::string strTicketKeysFile;
};

// [site]: the relay is one of a site whose accounts, DVRs and placement live
// in etcd (relay/site/).
struct TSiteConfig {
    bool bEnabled = false;             // the file has [site]
    std::vector<std::string> vecEtcd;  // "http://HOST:PORT" (or all "https://") of etcd members
    std::string strEtcdCa;             // PEM CA of etcd's certificates ("": the system's store)
    std::string strEtcdCert;           // PEM client certificate for etcd's client-cert auth
    std::string strEtcdKey;            // its key; no access for others
    std::string strName;               // unique in the site
    std::string strAdvertise;          // "HOST:PORT" clients are given for it (port 0: the listening port)
    std::string strAdvertiseTls;       // likewise for TLS clients
    uint32_t uCapacity = kDefaultSiteCapacity;
    std::string strPrefix = "/kavra/";
    uint32_t uLeaseS = kDefaultSiteLeaseS;
};

struct TRelayConfig {
    std::string strFile;  // where it was read from ("" for a text)
    std::string strListenHost = "0.0.0.0";
    uint16_t wListenPort = 9000;
    bool bPlain = true;  // [server] plain: the plain listener is open
    TTlsConfig tTls;
    std::string strStatusHost;  // empty: no status endpoint
    uint16_t wStatusPort = 0;
    bool bStatusTls = false;    // [status] tls: HTTPS with the [tls] certificate
    ERole eRole = ROLE_LOGIN;
    uint32_t uKey = 0;          // the challenge key; never logged
    bool bKeyIsDefault = true;  // the file named none
    unsigned uThreads = 0;      // network threads; 0: one per core, at most 4
    ELogLevel eLogLevel = LOG_INFO;
    TLimitsConfig tLimits;
    TWebConfig tWeb;
    std::vector<TAccountConfig> vecAccounts;
    std::vector<TDvrConfig> vecDvrs;
    TSiteConfig tSite;

    const TAccountConfig* FindAccount(const std::string& strUser) const;
    const TDvrConfig* FindDvrByNumber(uint32_t uNumber) const;
    const TDvrConfig* FindDvr(const std::string& strId) const;
    bool Grants(const TAccountConfig& tAccount, const std::string& strDvrId) const;
};
typedef std::shared_ptr<const TRelayConfig> TRelayConfigPtr;

// Reads and checks a configuration file. On failure the result is null and
// strError holds one line: "FILE:LINE: FIELD: what is wrong", or "FILE: what"
// for the whole file: not a regular file, too long, empty, or one that serves
// nobody (CheckServesClients). The text is bounded (size, key length, dotted
// parts, nesting; Limits.h) before it is parsed.
TRelayConfigPtr LoadConfigFile(const std::string& strPath, std::string& strError);
// False (strError, without the file's name) for a configuration that no
// client could use: no account, no DVR, or a stream relay that reads none
// (a relay of a site, [site], takes them from the site: true).
bool CheckServesClients(const TRelayConfig& tConfig, std::string& strError);
// The same for a text (strName stands for the file in messages; relative
// paths of file sources are taken from strBaseDir).
TRelayConfigPtr ParseConfigText(const std::string& strText, const std::string& strName, const std::string& strBaseDir,
                                std::string& strError);

// "HOST:PORT" ("[v6]:PORT" for IPv6). False when it is not that.
bool ParseHostPort(const std::string& strText, std::string& strHost, uint16_t& wPort);

}  // namespace Relay
}  // namespace Kavra

#endif
