// SPDX-License-Identifier: Apache-2.0
// kavra-relay: the relay server's command line (docs/relay.md, "Operation").
//
//   kavra-relay --config FILE [--listen HOST:PORT] [--tls-listen HOST:PORT] [--status-listen HOST:PORT|off]
//               [--web-listen HOST:PORT|off] [--port-file FILE] [--log-level LEVEL]
//   kavra-relay check FILE
//   kavra-relay hash-password [--cost interactive|moderate|minimal]
//
// SIGTERM and SIGINT stop it cleanly, SIGHUP reloads the configuration.
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "relay/Accounts.h"
#include "relay/Config.h"
#include "relay/Log.h"
#include "relay/Proto.h"
#include "relay/Server.h"
#include "relay/site/SiteAdmin.h"
#include "relay/site/SiteRelay.h"

#ifdef KAVRA_RELAY_HAVE_SOURCES
extern "C" {
#include <libavutil/log.h>
}
#include "relay/source/Source.h"
#endif

using namespace Kavra::Relay;

namespace {

// Turns the command line into one job and an exit code: main looks at the first argument and
// passes anything that is not a subcommand to Run, which serves until a signal ends it. Run loads
// the configuration, blocks the signals, starts the server, then the optional site part, writes
// the port file and only then waits for signals; at the end the site part stops before the server.
// Outside the site command, bad usage gives 2, a failure 1 and success 0. Errors go to stderr, so
// stdout carries just the result.
const char kUsage[] =
    "usage: kavra-relay --config FILE [--listen HOST:PORT] [--tls-listen HOST:PORT]\n"
    "                   [--status-listen HOST:PORT|off] [--web-listen HOST:PORT|off] [--port-file FILE]\n"
    "                   [--log-level debug|info|warn|error]\n"
    "       kavra-relay check FILE\n"
    "       kavra-relay hash-password [--cost interactive|moderate|minimal]\n"
    "       kavra-relay site load FILE --etcd URL[,URL...] [--prefix PREFIX] [--etcd-ca PEM]\n"
    "                         [--etcd-cert PEM --etcd-key PEM]\n"
    "       kavra-relay site show --etcd URL[,URL...] [--prefix PREFIX] [--etcd-ca PEM ...]\n"
    "\n"
    "Runs the relay server with a configuration; SIGHUP reloads it, SIGTERM and SIGINT\n"
    "stop the server. \"check\" reads a configuration and reports the first problem with\n"
    "its line. \"hash-password\" reads a password from standard input and prints the hash\n"
    "to put in an account's password_hash. \"site load\" puts a file's accounts and DVRs\n"
    "into a site's etcd, \"site show\" prints the site's relays and which relay carries\n"
    "each DVR.\n"
    "\n"
    "Installed (package kavra-relay): the service's configuration is\n"
    "/etc/kavra-relay/relay.toml (systemctl enable --now kavra-relay; reload rereads it),\n"
    "the commented example /usr/share/doc/kavra-relay/examples/relay.toml, the manual\n"
    "/usr/share/doc/kavra-relay/relay.md. In a source tree: relay/example.toml, docs/relay.md.\n";

// Uses the same LoadConfigFile as Run, but starts no server. The parsed configuration is only
// counted and then dropped.
int Check(const std::string& strFile)
{
    std::string strError;
    const TRelayConfigPtr ptrConfig = LoadConfigFile(strFile, strError);
    if (!ptrConfig) {
        fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    // Channels are summed over the DVRs: two DVRs with 4 and 8 channels are reported as 12.
    size_t uChannels = 0;
    for (const TDvrConfig& tDvr : ptrConfig->vecDvrs) {
        uChannels += tDvr.vecChannels.size();
    }
    printf("%s: ok (role %s, %zu accounts, %zu DVRs, %zu channels)\n", strFile.c_str(), RoleName(ptrConfig->eRole),
           ptrConfig->vecAccounts.size(), ptrConfig->vecDvrs.size(), uChannels);
    return 0;
}

int HashPasswordCommand(const std::vector<std::string>& vecArgs)
{
    EHashCost eCost = kHashInteractive;
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        // An option counts only when a value follows it. A trailing "--cost" fails the second test
        // and ends in the usage text with 2.
        if (vecArgs[i] == "--cost" && i + 1 < vecArgs.size()) {
            const std::string& strCost = vecArgs[++i];
            if (strCost == "interactive") {
                eCost = kHashInteractive;
            } else if (strCost == "moderate") {
                eCost = kHashModerate;
            } else if (strCost == "minimal") {
                eCost = kHashMinimal;
            } else {
                fprintf(stderr, "--cost must be interactive, moderate or minimal\n");
                return 2;
            }
        } else {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    // Has to succeed before HashPassword is used. Done ahead of the prompt, so a failure shows
    // before anyone types a password.
    if (!InitCrypto()) {
        fprintf(stderr, "libsodium cannot start\n");
        return 1;
    }
    // Prompt and echo handling apply to a terminal only; a piped password is read silently. tOld
    // is filled and used only when this is true.
    const bool bTty = isatty(STDIN_FILENO) != 0;
    struct termios tOld;
    if (bTty) {
        // The prompt goes to stderr because stdout may be redirected to capture the hash.
        fprintf(stderr, "Password: ");
        fflush(stderr);
        tcgetattr(STDIN_FILENO, &tOld);
        struct termios tNoEcho = tOld;
        // Only the echo is switched off. The terminal's line editing stays as it was, and
        // TCSAFLUSH discards input typed before the change.
        tNoEcho.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &tNoEcho);
    }
    char szLine[256];
    const bool bRead = fgets(szLine, sizeof(szLine), stdin) != nullptr;
    // Restored before bRead is looked at, so that end of input at the prompt does not leave the
    // shell without echo. The newline stands in for the Enter that was not shown.
    if (bTty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &tOld);
        fprintf(stderr, "\n");
    }
    if (!bRead) {
        fprintf(stderr, "no password on standard input\n");
        return 1;
    }
    // Strips only the line ending: "abc\r\n" has 5 bytes and leaves 3. Trailing spaces remain part
    // of the password.
    size_t uLen = strnlen(szLine, sizeof(szLine));
    while (uLen > 0 && (szLine[uLen - 1] == '\n' || szLine[uLen - 1] == '\r')) {
        --uLen;
    }
    std::string strPassword(szLine, uLen);
    // sodium_memzero is used because a compiler may remove a plain memset on a buffer that is not
    // read again.
    sodium_memzero(szLine, sizeof(szLine));
    // The outcomes below set this instead of returning, so each of them reaches the wipe of
    // strPassword at the end.
    int iResult = 0;
    if (strPassword.empty()) {
        fprintf(stderr, "the password is empty\n");
        iResult = 1;
    } else if (strPassword.size() > Kavra::Proto::kPasswordMax) {
        fprintf(stderr, "the password is longer than %zu bytes, which is all a client sends\n",
                Kavra::Proto::kPasswordMax);
        iResult = 1;
    } else {
        const std::string strHash = HashPassword(strPassword, eCost);
        // An empty string is how HashPassword reports failure.
        if (strHash.empty()) {
            fprintf(stderr, "out of memory\n");
            iResult = 1;
        } else {
            printf("%s\n", strHash.c_str());
        }
    }
    sodium_memzero(&strPassword[0], strPassword.size());
    return iResult;
}

// Four lines: the plain port, the status port, the web view's port, the TLS
// port (0 for each that is off).
bool WritePortFile(const std::string& strFile, uint16_t wPort, uint16_t wStatusPort, uint16_t wWebPort,
                   uint16_t wTlsPort)
{
    // Written under a temporary name and then renamed over the target, so a script polling for
    // strFile never reads a half-written file.
    const std::string strTemp = strFile + ".tmp";
    FILE* ptFile = fopen(strTemp.c_str(), "w");
    if (ptFile == nullptr) {
        return false;
    }
    fprintf(ptFile, "%u\n%u\n%u\n%u\n", wPort, wStatusPort, wWebPort, wTlsPort);
    // fclose flushes the buffered text, so a full disk may show up only here; the rename is then
    // skipped and an existing strFile stays untouched.
    const bool bOk = fclose(ptFile) == 0;
    return bOk && rename(strTemp.c_str(), strFile.c_str()) == 0;
}

// The factory handed to the server through TServerOptions. A build without source support returns
// null for every source.
std::unique_ptr<Kavra::Relay::ISource> MakeSource(const TSourceConfig& tConfig, ISourceSink& tSink)
{
#ifdef KAVRA_RELAY_HAVE_SOURCES
    return CreateSource(tConfig, tSink);
#else
    (void)tConfig;
    (void)tSink;
    return nullptr;
#endif
}

int Run(const std::vector<std::string>& vecArgs)
{
    std::string strConfig;
    std::string strPortFile;
    std::string strLogLevel;
    TServerOptions tOptions;
    // Options may come in any order and a repeated one overwrites the earlier value: "--listen A
    // --listen B" keeps B.
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        const bool bHasValue = i + 1 < vecArgs.size();
        if (strArg == "--config" && bHasValue) {
            strConfig = vecArgs[++i];
        } else if (strArg == "--listen" && bHasValue) {
            tOptions.strListenOverride = vecArgs[++i];
        } else if (strArg == "--tls-listen" && bHasValue) {
            tOptions.strTlsListenOverride = vecArgs[++i];
        } else if (strArg == "--status-listen" && bHasValue) {
            tOptions.strStatusOverride = vecArgs[++i];
        } else if (strArg == "--web-listen" && bHasValue) {
            tOptions.strWebOverride = vecArgs[++i];
        } else if (strArg == "--port-file" && bHasValue) {
            strPortFile = vecArgs[++i];
        } else if (strArg == "--log-level" && bHasValue) {
            strLogLevel = vecArgs[++i];
        } else {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (strConfig.empty()) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::string strError;
    TRelayConfigPtr ptrConfig = LoadConfigFile(strConfig, strError);
    if (!ptrConfig) {
        fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    // The command line outranks the file. eLevel is kept for the whole run because each reload
    // needs it again.
    ELogLevel eLevel = ptrConfig->eLogLevel;
    if (!strLogLevel.empty()) {
        if (!ParseLogLevel(strLogLevel, &eLevel)) {
            fprintf(stderr, "--log-level must be debug, info, warn, error or off\n");
            return 2;
        }
        // The pointer is to a const configuration, so the level is written through a cast, before
        // the server gets it.
        std::const_pointer_cast<TRelayConfig>(ptrConfig)->eLogLevel = eLevel;
    }
    // The signals are taken by this thread alone, with sigwait: block them
    // before any other thread starts, so that every thread inherits the mask.
    sigset_t tSignals;
    sigemptyset(&tSignals);
    sigaddset(&tSignals, SIGTERM);
    sigaddset(&tSignals, SIGINT);
    sigaddset(&tSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &tSignals, nullptr);
    // With SIGPIPE ignored, writing to a connection the peer has closed returns an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    tOptions.fnSourceFactory = &MakeSource;
#ifdef KAVRA_RELAY_HAVE_SOURCES
    // FFmpeg's own lines: errors only, warnings too when debugging.
    av_log_set_level(eLevel == LOG_DEBUG ? AV_LOG_WARNING : AV_LOG_ERROR);
#endif
    // Declared before ptrSite, which is built on it: locals are destroyed in reverse order, so the
    // server outlives the site object on every return.
    CServer tServer(tOptions);
    if (!tServer.Start(ptrConfig, strError)) {
        LogLine(LOG_ERROR, strError);
        return 1;
    }
    // A relay of a site takes its accounts and DVRs from the site.
    std::unique_ptr<Kavra::Relay::Site::CSiteRelay> ptrSite;
    if (ptrConfig->tSite.bEnabled) {
        ptrSite.reset(new Kavra::Relay::Site::CSiteRelay(tServer, ptrConfig));
        ptrSite->Start();
    }
    // Comes after Start, because the port numbers are asked of the running server.
    if (!strPortFile.empty() &&
        !WritePortFile(strPortFile, tServer.Port(), tServer.StatusPort(), tServer.WebPort(), tServer.TlsPort())) {
        LogLine(LOG_ERROR, "cannot write the port file " + strPortFile);
        if (ptrSite) {
            ptrSite->Stop();
        }
        tServer.Stop();
        return 1;
    }
    // A blocked signal stays pending, so a SIGTERM sent during startup is taken here. Pending
    // signals of one kind merge: several SIGHUPs during one reload cause one more.
    for (;;) {
        int iSignal = 0;
        if (sigwait(&tSignals, &iSignal) != 0) {
            continue;
        }
        if (iSignal == SIGHUP) {
            RELAY_LOG(LOG_INFO, "SIGHUP: reloading %s", strConfig.c_str());
            TRelayConfigPtr ptrNew = LoadConfigFile(strConfig, strError);
            if (!ptrNew) {
                LogLine(LOG_ERROR, "reload refused, the running configuration stays: " + strError);
                tServer.Metrics().uReloadFailures++;
                continue;
            }
            // A relay started with "--log-level debug" stays at debug even if the reread file says
            // info.
            if (!strLogLevel.empty()) {
                std::const_pointer_cast<TRelayConfig>(ptrNew)->eLogLevel = eLevel;
            }
            // With a site before and after, the new file goes to the site object; with a site on
            // one side only, the reload is refused; with none, it goes straight to the server
            // below.
            if (ptrSite || ptrNew->tSite.bEnabled) {
                if (!ptrSite || !ptrNew->tSite.bEnabled) {
                    LogLine(LOG_ERROR, "reload refused: joining or leaving a site takes a restart");
                    tServer.Metrics().uReloadFailures++;
                } else {
                    ptrSite->SetBase(ptrNew);
                }
                continue;
            }
            if (!tServer.Reload(ptrNew, strError)) {
                LogLine(LOG_ERROR, "reload refused, the running configuration stays: " + strError);
            }
            continue;
        }
        RELAY_LOG(LOG_INFO, "%s", iSignal == SIGTERM ? "SIGTERM" : "SIGINT");
        break;
    }
    if (ptrSite) {
        ptrSite->Stop(true);
    }
    tServer.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> vecArgs(argv + 1, argv + argc);
    // Running without arguments is an error, with usage on stderr and 2; asking for help is not,
    // with usage on stdout and 0.
    if (vecArgs.empty() || vecArgs[0] == "--help" || vecArgs[0] == "-h") {
        fprintf(vecArgs.empty() ? stderr : stdout, "%s", kUsage);
        return vecArgs.empty() ? 2 : 0;
    }
    if (vecArgs[0] == "check") {
        if (vecArgs.size() != 2) {
            fprintf(stderr, "%s", kUsage);
            return 2;
        }
        return Check(vecArgs[1]);
    }
    if (vecArgs[0] == "site") {
        // The word "site" is cut off: "site show --etcd URL" arrives as "show", "--etcd", "URL".
        return Kavra::Relay::Site::SiteCommand(std::vector<std::string>(vecArgs.begin() + 1, vecArgs.end()), stdout,
                                               stderr);
    }
    if (vecArgs[0] == "hash-password") {
        return HashPasswordCommand(std::vector<std::string>(vecArgs.begin() + 1, vecArgs.end()));
    }
    // A mistyped subcommand also lands here and gets the usage text and 2 from Run's option loop.
    return Run(vecArgs);
}
