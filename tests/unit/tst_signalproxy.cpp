/*
 * Sends real signals to the test's own process and checks that a UnixSignalProxy turns them into
 * Qt signals on the event loop's thread. One proxy serves all tests: initTestCase(), which Qt Test
 * runs first, installs its handlers, and they stay in place from then on. Without them, the first
 * signal sent would end the process.
 */
#include "UnixSignalProxy.h"

#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <unistd.h>

class TestSignalProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString errorText;
        QVERIFY(m_proxy.setupSignalHandlers(errorText));
        QVERIFY(errorText.isEmpty());
    }

    void secondSetupInstallsNothing()
    {
        struct sigaction before = {};
        ::sigaction(SIGINT, nullptr, &before);
        QString errorText;
        QVERIFY(m_proxy.setupSignalHandlers(errorText));
        // One notifier for each of the four signals; a setup that ran twice would leave eight.
        QCOMPARE(m_proxy.findChildren<QSocketNotifier *>().size(), 4);
        struct sigaction after = {};
        ::sigaction(SIGINT, nullptr, &after);
        QVERIFY(after.sa_handler == before.sa_handler);
        // With SA_RESTART, many system calls that a signal interrupts are resumed instead of
        // failing with EINTR.
        QCOMPARE(after.sa_flags & SA_RESTART, SA_RESTART);
    }

    void oneNotificationPerSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QByteArray>("proxySignal");
        QTest::newRow("SIGINT") << int(SIGINT) << QByteArray(SIGNAL(sigInt()));
        QTest::newRow("SIGHUP") << int(SIGHUP) << QByteArray(SIGNAL(sigHup()));
        QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray(SIGNAL(sigTerm()));
        QTest::newRow("SIGUSR1") << int(SIGUSR1) << QByteArray(SIGNAL(sigUsr1()));
    }

    void oneNotificationPerSignal()
    {
        QFETCH(int, signalNumber);
        QFETCH(QByteArray, proxySignal);
        QSignalSpy target(&m_proxy, proxySignal.constData());
        QSignalSpy hup(&m_proxy, SIGNAL(sigHup()));
        QSignalSpy intr(&m_proxy, SIGNAL(sigInt()));
        QSignalSpy term(&m_proxy, SIGNAL(sigTerm()));
        QSignalSpy usr1(&m_proxy, SIGNAL(sigUsr1()));
        // A direct connection runs recordThread() on the emitting thread. A queued one would
        // record the test's thread wherever the signal came from.
        QMetaObject::Connection connection = connect(&m_proxy, proxySignal.constData(), this, SLOT(recordThread()),
                                                     Qt::DirectConnection);

        for (int i = 0; i < 3; ++i) {
            ::kill(::getpid(), signalNumber);
            // Waiting before the next kill() matters, because pending signals of the same number
            // merge into one.
            QVERIFY(target.wait(2000) || target.size() == i + 1);
        }
        QTest::qWait(100);
        disconnect(connection);

        QCOMPARE(target.size(), 3);
        // The spy among these four that watches the same signal as target gives 3, so the other
        // three must have stayed at 0.
        QCOMPARE(hup.size() + intr.size() + term.size() + usr1.size(), 3);
        QCOMPARE(m_threads.size(), 3);
        for (QThread *thread : qAsConst(m_threads))
            QCOMPARE(thread, QThread::currentThread());
        // The test object is shared by all rows, so the list must be empty for the next one.
        m_threads.clear();
    }

    // Kept last: it leaves wake bytes behind. A burst that the event loop has
    // no time to take must neither block the handler on a full socket pair
    // nor change errno under the code the signal interrupted.
    void burstNeitherBlocksNorChangesErrno()
    {
        QSignalSpy hup(&m_proxy, SIGNAL(sigHup()));
        errno = EDOM;
        for (int i = 0; i < 20000; ++i)
            ::raise(SIGHUP);
        // Checked before anything else runs, since other calls may set errno themselves.
        QCOMPARE(errno, EDOM);
        QVERIFY(hup.wait(2000));
    }

public slots:
    void recordThread() { m_threads << QThread::currentThread(); }

private:
    UnixSignalProxy m_proxy;
    QList<QThread *> m_threads;
};

QTEST_GUILESS_MAIN(TestSignalProxy)
#include "tst_signalproxy.moc"
