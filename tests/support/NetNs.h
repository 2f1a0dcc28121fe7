/* SPDX-License-Identifier: Apache-2.0 */
// Test hosts in network namespaces: namespaces named after the test process
// (so that parallel test processes never share one), veth links and bridges
// between them, and a guard that moves the calling thread into a namespace.
// Everything a test makes is removed when its objects go, also when the test
// fails; namespaces left behind by a test process that died are removed by the
// next one.
#ifndef KAVRA_TESTS_SUPPORT_NETNS_H
#define KAVRA_TESTS_SUPPORT_NETNS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace netns {

// Runs a program (looked up on PATH) with its arguments, no shell; returns its
// exit status (-1 when it could not be run) and, when pstrOutput is not null,
// what it printed on stdout and stderr.
int Run(const std::vector<std::string>& vArgs, std::string* pstrOutput = nullptr);

// Whether this process can make network namespaces; when not, *pstrReason
// says why.
bool Available(std::string* pstrReason);

// One network namespace with its loopback up.
class TNetNs {
public:
    explicit TNetNs(const std::string& strTag);
    ~TNetNs();
    TNetNs(const TNetNs&) = delete;
    TNetNs& operator=(const TNetNs&) = delete;

    bool Ok() const { return m_bOk; }
    const std::string& Name() const { return m_strName; }
    // The first failure, for the test's message.
    const std::string& Error() const { return m_strError; }

    // "ip -n NAME args..."; false (with Error() set) when it fails.
    bool Ip(const std::vector<std::string>& vArgs);
    // An interface with an address (CIDR text, empty for none), brought up.
    bool AddAddr(const std::string& strIf, const std::string& strCidr);
    // Waits (up to 20 s) until every interface that was brought up carries
    // traffic: the system activates a link some time after it comes up, and
    // drops what is sent before; bridge ports must be forwarding too.
    bool WaitUp();

private:
    std::string m_strName;
    std::string m_strError;
    bool m_bOk;
};

// Joins two namespaces by a veth pair: strIfA in a, strIfB in b, each with its
// address (CIDR, or empty) and up.
bool Link(TNetNs& a, const std::string& strIfA, const std::string& strCidrA, TNetNs& b, const std::string& strIfB,
          const std::string& strCidrB);

// Makes bridge strBridge in ns (with its address, or none, and up).
bool AddBridge(TNetNs& ns, const std::string& strBridge, const std::string& strCidr);
// Joins dev to the bridge in ns by a veth pair: a port on the bridge, strIfDev
// in dev with its address.
bool LinkToBridge(TNetNs& ns, const std::string& strBridge, TNetNs& dev, const std::string& strIfDev,
                  const std::string& strCidrDev);

// Moves the calling thread into a namespace for the guard's life; sockets made
// meanwhile stay in that namespace after it.
class TEnter {
public:
    explicit TEnter(const TNetNs& ns);
    ~TEnter();
    TEnter(const TEnter&) = delete;
    TEnter& operator=(const TEnter&) = delete;
    bool Ok() const { return m_bOk; }

private:
    int m_iHomeFd;
    bool m_bOk;
};

// Network-byte-order address of a dotted text.
uint32_t Addr(const char* szDotted);

}  // namespace netns

#endif
