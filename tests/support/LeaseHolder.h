#pragma once

#include <QList>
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
    // Gives the seat back by closing the connection, and asks no more.
    void giveUp();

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
};
