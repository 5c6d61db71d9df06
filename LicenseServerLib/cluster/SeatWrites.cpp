/*
 * Gathers seat writes of concurrent callers into shared store calls without a thread of its own:
 * one of the blocked callers sends for the others. A write sits on its caller's stack, is queued
 * and moved into a batch under the lock, is sent without it, and gets its answer under it again.
 * When a joint transaction is refused, create and remove repeat their own write directly against
 * the store.
 */
#include "cluster/SeatWrites.h"

#include <QSet>

namespace LicenseServer {

KvStatus SeatWrites::create(const KeyValue &kv, CreateResult &result, KeyValue &existing, int budgetMs)
{
    Write write(true, kv, budgetMs);
    submit(write);
    if (write.answer.state == State::Alone)
        return m_store.createIfAbsent(kv, {}, 0, result, existing, budgetMs);
    result = write.answer.created;
    existing = write.answer.existing;
    return write.answer.status;
}

KvStatus SeatWrites::remove(const QByteArray &key, const QByteArray &value, bool &deleted, int budgetMs)
{
    Write write(false, {key, value}, budgetMs);
    submit(write);
    if (write.answer.state == State::Alone)
        return m_store.deleteIfValue(key, value, deleted, budgetMs);
    deleted = write.answer.deleted;
    return write.answer.status;
}

// Only the threads that have something to do are woken: those answered,
// and the first still queued, which sends next.
void SeatWrites::submit(Write &write)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.push_back(&write);
    while (write.answer.state == State::Queued || write.answer.state == State::Sending) {
        // A sender can come round here with its own write still queued, when 64 others were ahead
        // of it or its key was already in the batch; it then sends again.
        if (write.answer.state == State::Sending || m_sending) {
            write.wake.wait(lock);
            continue;
        }
        m_sending = true;
        QList<Sent> batch = takeBatch();
        lock.unlock();
        send(batch);
        lock.lock();
        // Notified under the lock: once the lock is free, an answered caller may return, and its
        // Write ends with its stack frame.
        for (const Sent &sent : qAsConst(batch)) {
            sent.write->answer = sent.answer;
            sent.write->wake.notify_one();
        }
        m_sending = false;
        // Without this wake the writes left over would wait until another caller came along.
        if (!m_queue.empty())
            m_queue.front()->wake.notify_one();
    }
}

QList<SeatWrites::Sent> SeatWrites::takeBatch()
{
    QList<Sent> batch;
    QSet<QByteArray> keys;
    for (auto it = m_queue.begin(); it != m_queue.end() && batch.size() < maxWritesPerTransaction;) {
        Write *write = *it;
        // With create A, remove A and create B queued, both creates go now and the remove stays
        // for a later transaction, so writes to one key keep their order.
        if (keys.contains(write->kv.key)) {
            ++it;
            continue;
        }
        keys.insert(write->kv.key);
        write->answer.state = State::Sending;
        batch.append(Sent{write, {}});
        it = m_queue.erase(it);
    }
    return batch;
}

// Without the lock: a lone write is sent as it is, more as one transaction
// within the shortest time budget among them.
void SeatWrites::send(QList<Sent> &batch)
{
    for (Sent &sent : batch)
        sent.answer.state = State::Done;
    if (batch.size() == 1) {
        const Write &write = *batch.first().write;
        Answer &answer = batch.first().answer;
        answer.status = write.create
            ? m_store.createIfAbsent(write.kv, {}, 0, answer.created, answer.existing, write.budgetMs)
            : m_store.deleteIfValue(write.kv.key, write.kv.value, answer.deleted, write.budgetMs);
        return;
    }
    QList<KeyValue> creates;
    QList<KeyValue> deletes;
    int budgetMs = batch.first().write->budgetMs;
    for (const Sent &sent : qAsConst(batch)) {
        (sent.write->create ? creates : deletes).append(sent.write->kv);
        budgetMs = qMin(budgetMs, sent.write->budgetMs);
    }
    bool done = false;
    const KvStatus status = m_store.writeAllOrNothing(creates, deletes, done, budgetMs);
    for (Sent &sent : batch) {
        // Refused as a whole: each write learns alone what stood in the way.
        if (status.ok() && !done)
            sent.answer.state = State::Alone;
        // A failed call gives every write the same status and no second try. The created field
        // keeps its default, Created, so it counts only when the status is ok.
        sent.answer.status = status;
        sent.answer.deleted = done;
    }
}

} // namespace LicenseServer
