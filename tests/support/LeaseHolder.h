#pragma once

#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

// A client workstation driven by the test's event loop: takes a seat, keeps
// it with a heartbeat every second on the same connection, and notices at
// once when the server closes it. While it wants a seat and holds none, it
// asks again every half second, going round the servers it knows, as
// clients behind a load balancer would.
class LeaseHolder : public QObject {
    Q_OBJECT
public:
    LeaseHolder(const QList<quint16> &ports, int firstPort, const QString &product, const QString &version,
                QObject *parent = nullptr);

    void want();
    // Gives the seat back by closing the connection, and asks no more; a
    // resumable lease says so first.
    void giveUp();
    // Asks for resumable leases: a lost connection is followed at once by a
    // resume on the next server, with the token of the last grant.
    void setResumable(bool resumable) { m_resumable = resumable; }
    // The user and host names its acquires give.
    void setNames(const QString &user, const QString &host)
    {
        m_user = user;
        m_host = host;
    }
    // The next ask goes to the server of this index first.
    void askFirst(int portIndex) { m_portIndex = portIndex % m_ports.size(); }
    // Milliseconds from the last lost connection to the grant that resumed
    // it; -1 when the last grant was no resumption.
    qint64 lastResumeMs() const { return m_lastResumeMs; }
    bool hasResumeToken() const { return !m_resumeToken.isEmpty(); }

    bool holds() const { return m_holding; }
    quint16 port() const { return m_ports.at(m_portIndex); }
    // The text of the last denial.
    QString lastDenial() const { return m_lastDenial; }

signals:
    void granted();
    void lost();
    void heartbeatAnswered();

private:
    void connectNext();
    void handleReadyRead();
    void handleAnswer(const QByteArray &body);
    void handleClosed();
    void sendHeartbeat();

    QList<quint16> m_ports;
    int m_portIndex;
    QString m_product;
    QString m_version;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    QTimer m_heartbeat;
    QTimer m_retry;
    bool m_wanted = false;
    bool m_holding = false;
    QString m_lastDenial;
    bool m_resumable = false;
    QString m_user;
    QString m_host;
    QString m_resumeToken;
    QElapsedTimer m_sinceLost;
    qint64 m_lastResumeMs = -1;
};
