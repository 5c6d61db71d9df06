/*
 * Plays a connection from a script: sendAt, closeAt and failWritesFrom place events on a clock
 * that moves only in waitForReadyRead and advanceTo. arrive shifts the bytes that are due from
 * m_arrivals to m_received, and the calls that read or count bytes run it first. No real time
 * passes, so a test of long timeouts ends at once.
 */
#include "ScriptedStream.h"

ScriptedStream::ScriptedStream()
{
    // Unbuffered keeps QIODevice from holding bytes of its own, so the size of m_received is the
    // whole count that bytesAvailable has to report.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

ScriptedStream &ScriptedStream::sendAt(qint64 atMs, const QByteArray &bytes)
{
    m_arrivals.emplace(atMs, bytes);
    return *this;
}

ScriptedStream &ScriptedStream::closeAt(qint64 atMs)
{
    m_closeAt = atMs;
    return *this;
}

ScriptedStream &ScriptedStream::failWritesFrom(qint64 atMs)
{
    m_failWritesFrom = atMs;
    return *this;
}

void ScriptedStream::arrive() const
{
    // Bytes not taken in before the clock reaches the close stay undelivered, as isConnected is
    // false by then. Arrivals with equal times come out in the order they were added.
    while (!m_arrivals.empty() && m_arrivals.begin()->first <= m_now && isConnected()) {
        m_received += m_arrivals.begin()->second;
        m_arrivals.erase(m_arrivals.begin());
    }
}

qint64 ScriptedStream::bytesAvailable() const
{
    arrive();
    return m_received.size();
}

bool ScriptedStream::waitForReadyRead(int msecs)
{
    arrive();
    if (!m_received.isEmpty())
        return true;
    if (m_readingEnded)
        return false;
    qint64 next = m_now + msecs;
    if (!m_arrivals.empty())
        next = qMin(next, m_arrivals.begin()->first);
    if (m_closeAt >= 0)
        next = qMin(next, m_closeAt);
    // From 0 with msecs 100, an arrival at 30 and a close at 20, the clock stops at 20 and the
    // wait returns false. qMax keeps it from running back when the close is already past.
    m_now = qMax(m_now, next);
    arrive();
    return !m_received.isEmpty();
}

bool ScriptedStream::isConnected() const
{
    return !m_readingEnded && (m_closeAt < 0 || m_now < m_closeAt);
}

QString ScriptedStream::errorText() const
{
    if (!isConnected())
        return QStringLiteral("The remote host closed the connection");
    if (m_failWritesFrom >= 0 && m_now >= m_failWritesFrom)
        return QStringLiteral("Broken pipe");
    return QStringLiteral("Unknown error");
}

qint64 ScriptedStream::readData(char *data, qint64 maxSize)
{
    arrive();
    const qint64 count = qMin<qint64>(maxSize, m_received.size());
    memcpy(data, m_received.constData(), static_cast<size_t>(count));
    m_received.remove(0, static_cast<int>(count));
    return count;
}

qint64 ScriptedStream::writeData(const char *data, qint64 size)
{
    if ((m_failWritesFrom >= 0 && m_now >= m_failWritesFrom) || (m_closeAt >= 0 && m_now >= m_closeAt))
        return -1;
    m_written.append(data, static_cast<int>(size));
    // The bytes are in m_written before the callback runs, so it can look at them.
    if (m_onWrite)
        m_onWrite();
    return size;
}

bool ScriptedStream::receiveNow()
{
    const int before = m_received.size();
    arrive();
    return m_received.size() > before;
}

qint64 ScriptedStream::nextEventMs() const
{
    if (!isConnected())
        return m_now;
    qint64 next = m_arrivals.empty() ? -1 : m_arrivals.begin()->first;
    if (m_closeAt >= 0 && (next < 0 || m_closeAt < next))
        next = m_closeAt;
    return next;
}
