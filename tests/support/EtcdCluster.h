#pragma once

#include "TestPki.h"

#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// A real etcd cluster of a few members on loopback, each member a process
// with its data in a temporary folder; members can be stopped and started
// again, with their data, to take quorum away and give it back.
class EtcdCluster {
public:
    explicit EtcdCluster(int members = 3);
    ~EtcdCluster();

    // Before start: clients speak TLS to the members and must show a
    // certificate the test CA issued (the members' certificate is the
    // server one of pki; etcdctl shows the client one).
    void useTls(const TestPki &pki) { m_pki = pki; m_tls = true; }
    // The daemon's ini lines to speak to the members as a client of pki.
    QByteArray clientTlsIni() const;
    // "http" or "https".
    QString scheme() const { return m_tls ? QStringLiteral("https") : QStringLiteral("http"); }

    // Starts every member and waits until the cluster takes writes.
    [[nodiscard]] bool start(int timeoutMs = 30000);
    void stopMember(int index);
    [[nodiscard]] bool startMember(int index);
    // The client URLs, comma-separated, as the daemon's ini wants them.
    QString endpoints() const;
    QList<quint16> clientPorts() const;
    // Keys under prefix, counted by etcdctl through any member that answers; -1 on failure.
    int countKeys(const QString &prefix) const;
    // Whether the member knows a leader: one that has none grants no lease
    // renewal. A leader that lost its quorum renews until it steps down.
    bool memberHasLeader(int index) const;
    // Deletes the keys under prefix with etcdctl, as an operator would; false on failure.
    bool deleteKeys(const QString &prefix) const;
    // Why start() failed: the members' logs.
    QString logs() const;

private:
    struct Member {
        QString name;
        quint16 clientPort = 0;
        quint16 peerPort = 0;
        std::unique_ptr<QProcess> process;
    };
    void choosePorts();
    void beginAnew();
    bool everyMemberRuns() const;
    QString clientUrl(const Member &member) const;
    bool writable(int timeoutMs) const;
    // etcdctl's endpoints and, with TLS, its certificate options.
    QStringList etcdctlOptions() const { return etcdctlOptions(endpoints()); }
    QStringList etcdctlOptions(const QString &endpoints) const;

    QTemporaryDir m_dir;
    std::vector<Member> m_members;
    TestPki m_pki;
    bool m_tls = false;
};
