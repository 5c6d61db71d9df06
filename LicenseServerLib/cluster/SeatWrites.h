#pragma once

#include "cluster/KeyValueStore.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace LicenseServer {

// The seat keys' creates and deletes of many connections at once, sent to
// etcd together: a caller that finds no transaction on its way sends every
// write gathered meanwhile as one, the others wait for its answer, and the
// first of them sends the next. etcd then commits one entry for many seats.
// A transaction refused as a whole (a key taken meanwhile, a claim changed)
// leaves each of its writes to be made alone by its caller, as etcd then
// tells each one what it found. A lone write is sent as it is.
class SeatWrites {
public:
    // etcd's default limit of operations in one transaction is 128.
    static constexpr int maxWritesPerTransaction = 64;

    explicit SeatWrites(KeyValueStore &store) : m_store(store) {}

    // As KeyValueStore::createIfAbsent without a guard.
    KvStatus create(const KeyValue &kv, CreateResult &result, KeyValue &existing, int budgetMs);
    // As KeyValueStore::deleteIfValue.
    KvStatus remove(const QByteArray &key, const QByteArray &value, bool &deleted, int budgetMs);
    // Writes waiting for the next transaction.
    int waiting()
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return static_cast<int>(m_queue.size());
    }

private:
    enum class State { Queued, Sending, Done, Alone };
    struct Answer {
        State state = State::Queued;
        KvStatus status;
        CreateResult created = CreateResult::Created;
        KeyValue existing;
        bool deleted = false;
    };
    // A caller's write, on its stack while it waits.
    struct Write {
        Write(bool create, const KeyValue &kv, int budgetMs) : create(create), kv(kv), budgetMs(budgetMs) {}
        const bool create;
        const KeyValue kv; // a delete's value is the one the key must hold
        const int budgetMs;
        Answer answer;
        std::condition_variable wake;
    };
    // A write in a batch: its answer is made without the lock (the write's
    // own fields are const), and handed over with it.
    struct Sent {
        Write *write;
        Answer answer;
    };
    // Waits for the write's answer, and sends the next transaction when
    // none is on its way. The queue and the writes' answers are under m_mutex.
    void submit(Write &write);
    // What goes into the next transaction: no key twice.
    QList<Sent> takeBatch();
    void send(QList<Sent> &batch);

    KeyValueStore &m_store;
    std::mutex m_mutex;
    std::deque<Write *> m_queue;
    bool m_sending = false; // a transaction is on its way
};

} // namespace LicenseServer
