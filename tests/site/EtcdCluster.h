/* SPDX-License-Identifier: Apache-2.0 */
// A real etcd cluster for a test: three members (or another count) on
// 127.0.0.1 with ports the system picked, data in a folder of the test's own,
// started as child processes and stopped (or killed) by the test.
#ifndef KAVRA_TESTS_SITE_ETCDCLUSTER_H
#define KAVRA_TESTS_SITE_ETCDCLUSTER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "relay/site/Etcd.h"
#include "tests/support/TempDir.h"

namespace sitetest {

class CEtcdCluster {
public:
    explicit CEtcdCluster(int iMembers = 3);
    ~CEtcdCluster();
    CEtcdCluster(const CEtcdCluster&) = delete;
    CEtcdCluster& operator=(const CEtcdCluster&) = delete;

    // Before Start: the members' client URLs are https with the certificates
    // of tests/site/make-etcd-certs.sh in strCertDir, and every client must
    // show a certificate of its CA (etcd's --client-cert-auth).
    void UseTls(const std::string& strCertDir) { m_strTlsDir = strCertDir; }
    // The TLS files of a client the members accept (strCertDir's CA and client.pem).
    Kavra::Relay::Site::TEtcdTlsFiles ClientTls() const;

    // Starts every member and waits until the cluster answers writes.
    bool Start(std::string* pstrError = nullptr);
    void Stop();
    // SIGKILL of one member; Restart starts it again on the same ports and data.
    void Kill(int iMember);
    bool Restart(int iMember);
    bool Running(int iMember) const;

    // "http://127.0.0.1:PORT" (https with UseTls) of every member (or of one).
    std::vector<std::string> Urls() const;
    std::string Url(int iMember) const;
    std::string UrlList() const;  // comma-separated
    // Whether the cluster takes a write now (within about iTimeoutMs).
    bool Writable(int iTimeoutMs = 3000) const;
    const std::string& Dir() const { return m_tDir.Path(); }
    std::string LogOf(int iMember) const;

private:
    bool StartMember(int iMember, bool bNew);

    struct TMember {
        std::string strName;
        uint16_t wClientPort = 0;
        uint16_t wPeerPort = 0;
        pid_t iPid = -1;
    };
    testsupport::TTempDir m_tDir;
    std::vector<TMember> m_vecMembers;
    std::string m_strTlsDir;  // "" plain
};

// Whether an etcd executable is there (the tests skip without it).
bool EtcdAvailable();

// The client's endpoints for URLs the fixture gives (empty on a bad one).
std::vector<Kavra::Relay::Site::TEtcdEndpoint> Endpoints(const std::vector<std::string>& vecUrls);

}  // namespace sitetest

#endif
