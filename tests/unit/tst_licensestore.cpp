/*
 * Exercises the store of licenses and the seats counted in it: which files of a directory are
 * read, which license serves a request, how end dates matter, and what reloading does to seats
 * already out. Each test writes license files into a fresh directory, loads them, and then takes
 * seats through a pool and gives them back. The seat counts live in the store and not in the pool,
 * so separate pools over one store share them. A reload replaces the licenses but keeps those
 * counts, and most of the later tests defend that rule. The last test runs all of it at once from
 * several threads.
 */
#include "LicenseFiles.h"
#include "LogCapture.h"
#include "licenses/ExpiryWarnings.h"
#include "licenses/LicenseStore.h"
#include "seats/SeatPool.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace LicenseServer;

namespace {

// A seat through the pool a machine alone serves from, counted in the store.
QString grantedId(LicenseStore &store, const QString &product, const QString &version, AcquireOutcome &outcome)
{
    // Slots and pool are built anew for each call, yet the seat stays taken after they are gone,
    // because the count is in the store. The tests rely on this: calling again takes one more
    // seat, and a seat comes back only through releaseSeat.
    LocalSlots source(store);
    Revocation revocation;
    const Acquisition acquisition = SeatPool(store, source).acquire({product, version, Holder()}, revocation);
    // Set on every call, so the caller can tell why the returned id is empty.
    outcome = acquisition.outcome;
    return outcome == AcquireOutcome::Granted ? acquisition.grant.license.id() : QString();
}

} // namespace

// Each slot builds its own LicenseStore, so no seat count passes from one test or row to the next.
class TestLicenseStore : public QObject {
    Q_OBJECT

private:
    QString file(const QString &name) const { return QDir(m_dir->path()).filePath(name); }
    // Gives only success or failure; the test that needs the error text calls loadDirectory
    // itself. Calling this again on the same store is a reload.
    bool load(LicenseStore &store)
    {
        QString errorText;
        return store.loadDirectory(m_dir->path(), {}, errorText);
    }

    // Held by pointer so that init() can replace it, and so that one test can delete the directory
    // while its store lives on.
    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    // Qt Test runs this before each test function and each data row, so files left by one do not
    // show up in the next.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void directoryRules()
    {
        const QJsonArray one{licenseEntity(QStringLiteral("one"), QStringLiteral("P"), QStringLiteral("1"), 1)};
        // The same id is in two files with different counts. A.lic sorts before b.lic and the
        // later file wins, so 7 is expected. Writing b.lic first shows that the order of names
        // decides, not the order of creation.
        writeFile(file(QStringLiteral("b.lic")), licenseFileText({licenseEntity(QStringLiteral("dup"), QStringLiteral("P"), QStringLiteral("1"), 7)}));
        writeFile(file(QStringLiteral("A.lic")), licenseFileText({licenseEntity(QStringLiteral("dup"), QStringLiteral("P"), QStringLiteral("1"), 3)}));
        // This name, the upper-case one and the hidden one must all be ignored. Each holds the id
        // "one", so reading any of them would add a third license.
        writeFile(file(QStringLiteral("x.lic.bak")), licenseFileText(one));
        writeFile(file(QStringLiteral("X.LIC")), licenseFileText(one));
        writeFile(file(QStringLiteral(".y.lic")), licenseFileText(one));
        // A directory with a matching name is not a file and is not searched either.
        QDir(m_dir->path()).mkdir(QStringLiteral("z.lic"));
        writeFile(file(QStringLiteral("z.lic/inner.lic")), licenseFileText(one));
        QTemporaryDir elsewhere;
        writeFile(QDir(elsewhere.path()).filePath(QStringLiteral("target.json")),
                  licenseFileText({licenseEntity(QStringLiteral("linked"), QStringLiteral("P"), QStringLiteral("1"), 2)}));
        // The link's own name decides, not that of its target, which ends in .json and lies
        // outside the directory.
        QVERIFY(QFile::link(QDir(elsewhere.path()).filePath(QStringLiteral("target.json")), file(QStringLiteral("link.lic"))));
        writeFile(file(QStringLiteral("broken.lic")), "{ not json");

        LicenseStore store;
        LogCapture log;
        // A broken file does not make the load fail; the others are still taken.
        QVERIFY(load(store));
        const auto licenses = store.licenses();
        QCOMPARE(QStringList(licenses.keys()).size(), 2);
        QCOMPARE(licenses.value(QStringLiteral("dup")).count(), 7);
        QVERIFY(licenses.contains(QStringLiteral("linked")));
        const QString broken = QFileInfo(file(QStringLiteral("broken.lic"))).absoluteFilePath();
        // The whole log is compared, so this also shows that the ignored names and the repeated id
        // cause no line.
        QCOMPARE(log.lines(), (QStringList{QStringLiteral("\"Error loading license file %1, ignoring\"").arg(broken),
                                           QStringLiteral("License file %1 left out: Corrupted license file").arg(broken)}));
    }

    // Each row lists what a series of acquires gives, with no seat returned in between, so the
    // list shows both the order of choice and the point where seats run out.
    void choosesCandidates_data()
    {
        QTest::addColumn<QJsonArray>("entities");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("grants"); // one acquire per entry: id, or the outcome
        const QString p = QStringLiteral("P");
        // The request 3.1.2 starts with both "3.1" and "3". The end date decides, not the closer
        // version nor the place in the file, where "late" stands first.
        QTest::newRow("earliest expiry first, then all taken")
            << QJsonArray{licenseEntity("late", p, "3.1", 1, "2028-01-01"), licenseEntity("early", p, "3", 1, "2027-01-01")}
            << p << "3.1.2" << QStringList{"early", "late", "AllTaken"};
        // A license that never expires is kept for when the dated ones are gone.
        QTest::newRow("absent expiry after every date")
            << QJsonArray{licenseEntity("open", p, "3", 1, ""), licenseEntity("dated", p, "3", 1, "2020-01-01")}
            << p << "3" << QStringList{"dated", "open", "AllTaken"};
        // No version is a prefix of "4", so the denial is NoLicense, which is different from a
        // license that covers the request but has no seat left.
        QTest::newRow("version not covered")
            << QJsonArray{licenseEntity("a", p, "3", 1), licenseEntity("b", p, "3.1", 1)} << p << "4" << QStringList{"NoLicense"};
        QTest::newRow("product case")
            << QJsonArray{licenseEntity("a", p, "3", 1)} << "p" << "3" << QStringList{"NoLicense"};
        QTest::newRow("empty product")
            << QJsonArray{licenseEntity("a", p, "3", 1)} << "" << "3" << QStringList{"NoLicense"};
        // A node-locked license has a count of 1 but gives no seats here, and is treated as if it
        // did not cover the request.
        QTest::newRow("node-locked only")
            << QJsonArray{licenseEntity("n", p, "3", 1, "", "Nodelocked")} << p << "3" << QStringList{"NoLicense"};
        // Fifty grants in a row from a count of 0; a store that took 0 literally would deny the
        // first.
        QTest::newRow("count 0 has no limit")
            << QJsonArray{licenseEntity("free", p, "3", 0)} << p << "3" << QStringList(QVector<QString>(50, QStringLiteral("free")).toList());
        // Four acquires: "one" gives its single seat, "two" gives its two, and the fourth finds
        // both full.
        QTest::newRow("full license skipped for next")
            << QJsonArray{licenseEntity("one", p, "3", 1, "2026-01-01"), licenseEntity("two", p, "3", 2, "2027-01-01")}
            << p << "3" << QStringList{"one", "two", "two", "AllTaken"};
    }

    void choosesCandidates()
    {
        QFETCH(QJsonArray, entities);
        QFETCH(QString, product);
        QFETCH(QString, version);
        QFETCH(QStringList, grants);
        writeFile(file(QStringLiteral("l.lic")), licenseFileText(entities));
        LicenseStore store;
        QVERIFY(load(store));
        QStringList results;
        // The length of the expected list sets the number of acquires, so a row ends with a denial
        // only when it lists one.
        for (int i = 0; i < grants.size(); ++i) {
            AcquireOutcome outcome = AcquireOutcome::Granted;
            const QString id = grantedId(store, product, version, outcome);
            results << (outcome == AcquireOutcome::Granted ? id
                        : outcome == AcquireOutcome::NoLicense ? QStringLiteral("NoLicense") : QStringLiteral("AllTaken"));
        }
        QCOMPARE(results, grants);
    }

    // A license is good through its end date. Refused once past it, it
    // gives way to the others, and a request only it covers is denied as
    // expired, with its date; served (the default), it is used like any.
    void expiredLicenses_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QStringList>("withOpen");  // grants with a license without an end beside
        QTest::addColumn<QStringList>("alonePast"); // grants when only the ended one covers the request
        // With ended licenses served, the one from yesterday even comes first, as it has the
        // earliest date.
        QTest::newRow("served") << false << QStringList{"past", "today", "open", "AllTaken"}
                                << QStringList{"past", "AllTaken"};
        // Beside others the ended license is passed over, and once those are full the denial is
        // AllTaken. Expired is given only when nothing else covers the request.
        QTest::newRow("refused") << true << QStringList{"today", "open", "AllTaken"} << QStringList{"Expired"};
    }

    void expiredLicenses()
    {
        QFETCH(bool, refuse);
        QFETCH(QStringList, withOpen);
        QFETCH(QStringList, alonePast);
        // Taken from the current date, since the store is given no date here; fixed dates would
        // change their meaning as time passes.
        const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        // The first pass has all three licenses, the second only the ended one. Both write the
        // same file name, so the second replaces the first, and each has a new store with no seats
        // out.
        for (const bool open : {true, false}) {
            QJsonArray entities{licenseEntity("past", "P", "1", 1, yesterday)};
            if (open)
                entities << licenseEntity("today", "P", "1", 1, today) << licenseEntity("open", "P", "1", 1);
            writeFile(file(QStringLiteral("l.lic")), licenseFileText(entities));
            LicenseStore store;
            store.setExpiredLicenses(refuse ? ExpiredLicenses::Refuse : ExpiredLicenses::Serve);
            QVERIFY(load(store));
            QStringList results;
            const QStringList expected = open ? withOpen : alonePast;
            for (int i = 0; i < expected.size(); ++i) {
                AcquireOutcome outcome = AcquireOutcome::Granted;
                const QString id = grantedId(store, "P", "1", outcome);
                results << (outcome == AcquireOutcome::Granted ? id
                            : outcome == AcquireOutcome::Expired ? QStringLiteral("Expired") : QStringLiteral("AllTaken"));
            }
            QCOMPARE(results, expected);
            if (open)
                continue;
            // The date belongs to the refusal: it is yesterday when ended licenses are refused,
            // and a null date when they are served, although the same license has ended.
            QCOMPARE(store.lastEndOfRefused("P", "1"), refuse ? QDate::currentDate().addDays(-1) : QDate());
        }
    }

    // One line per license and day, from 30 days before its end, and every
    // day once it has ended; none for a license far from its end, without
    // one, or node-locked.
    void expiryWarningsComeOncePerDay()
    {
        // The day is passed in, so the test is free of the clock. From 13 December, 30 days lead
        // to 12 January: 18 to the end of the month and 12 more. "soon" is therefore just inside
        // the limit, and "far" is one day outside it.
        const QDate today(2026, 12, 13);
        const QList<LicenseRecord> licenses{
            LicenseRecord::fromJson(licenseEntity("soon", "P", "1", 1, "2027-01-12")),
            LicenseRecord::fromJson(licenseEntity("far", "P", "1", 1, "2027-01-13")),
            LicenseRecord::fromJson(licenseEntity("last", "P", "1", 1, "2026-12-13")),
            LicenseRecord::fromJson(licenseEntity("ended", "P", "1", 1, "2026-12-01")),
            LicenseRecord::fromJson(licenseEntity("open", "P", "1", 1)),
            LicenseRecord::fromJson(licenseEntity("node", "P", "1", 1, "2026-12-20", "Nodelocked")),
        };
        // The flag only changes the wording here: false says that an ended license is still
        // served, true that its seats are refused.
        ExpiryWarnings warnings(false);
        QCOMPARE(warnings.due(licenses, today),
                 (QStringList{"License soon (P 1) expires on 2027-01-12: 30 days left",
                              "License last (P 1) expires on 2026-12-13: this is its last day",
                              "License ended (P 1) expired on 2026-12-01; it is still served"}));
        // The object remembers what it has already told for this day, so asking again gives
        // nothing.
        QVERIFY(warnings.due(licenses, today).isEmpty());
        // A day later "far" enters with 30 days left and "last" changes from its last day to
        // expired. "node" is still silent, though its end is close.
        QCOMPARE(warnings.due(licenses, today.addDays(1)),
                 (QStringList{"License soon (P 1) expires on 2027-01-12: 29 days left",
                              "License far (P 1) expires on 2027-01-13: 30 days left",
                              "License last (P 1) expired on 2026-12-13; it is still served",
                              "License ended (P 1) expired on 2026-12-01; it is still served"}));
        // A new object, because the first one has already told of this license for today.
        QCOMPARE(ExpiryWarnings(true).due({licenses[3]}, today),
                 QStringList{"License ended (P 1) expired on 2026-12-01; its seats are refused"});
    }

    // Lowering the count does not take seats away from those who hold them; it only stops new
    // grants until enough have come back.
    void reloadKeepsSeatsAboveLoweredCount()
    {
        const QString path = file(QStringLiteral("l.lic"));
        writeFile(path, licenseFileText({licenseEntity("L", "P", "1", 5)}));
        LicenseStore store;
        QVERIFY(load(store));
        AcquireOutcome outcome;
        for (int i = 0; i < 4; ++i)
            QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));

        writeFile(path, licenseFileText({licenseEntity("L", "P", "1", 2)}));
        QVERIFY(load(store));
        QCOMPARE(store.licenses().value("L").count(), 2);
        // Four seats are out against a count of 2. The acquires are denied at 4, 3 and 2 seats
        // out, and each release takes one off; after the third only 1 is out, so the next acquire
        // fits.
        for (int released = 0; released < 3; ++released) {
            QVERIFY(grantedId(store, "P", "1", outcome).isEmpty());
            QCOMPARE(outcome, AcquireOutcome::AllTaken);
            QVERIFY(store.releaseSeat("L"));
        }
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));
    }

    void reloadDropsVanishedLicenses()
    {
        const QString kept = file(QStringLiteral("kept.lic"));
        const QString gone = file(QStringLiteral("gone.lic"));
        writeFile(kept, licenseFileText({licenseEntity("K", "P", "1", 2)}));
        writeFile(gone, licenseFileText({licenseEntity("G", "Q", "1", 3)}));
        LicenseStore store;
        QVERIFY(load(store));
        AcquireOutcome outcome;
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("K"));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(grantedId(store, "Q", "1", outcome), QStringLiteral("G"));

        QVERIFY(QFile::remove(gone));
        QVERIFY(load(store));
        QCOMPARE(QStringList(store.licenses().keys()), QStringList{"K"});
        QVERIFY(grantedId(store, "Q", "1", outcome).isEmpty());
        // NoLicense and not AllTaken: the store no longer knows a license for this product, even
        // with three of its seats still out.
        QCOMPARE(outcome, AcquireOutcome::NoLicense);

        LogCapture log;
        // Each seat of the vanished license is still given back once. The release returns false
        // and logs a line, which tells the caller that the license is gone.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!store.releaseSeat("G"));
        QCOMPARE(log.count(QStringLiteral("Looks like license vanished after reloading")), 3);

        // The kept license still counts its seat: one more fits, then it is full.
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("K"));
        QVERIFY(grantedId(store, "P", "1", outcome).isEmpty());
    }

    // Seats out when a license is withdrawn stay counted: put back, it starts
    // with them in use, and each later release finds its count.
    void withdrawnLicenseKeepsItsSeatsUntilReleased()
    {
        const QString path = file(QStringLiteral("l.lic"));
        writeFile(path, licenseFileText({licenseEntity("L", "P", "1", 2)}));
        LicenseStore store;
        QVERIFY(load(store));
        AcquireOutcome outcome;
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));

        QVERIFY(QFile::remove(path));
        QVERIFY(load(store));
        LogCapture log;
        QVERIFY(!store.releaseSeat("L")); // withdrawn: logged, but counted down
        QCOMPARE(log.count(QStringLiteral("Looks like license vanished after reloading")), 1);

        writeFile(path, licenseFileText({licenseEntity("L", "P", "1", 2)}));
        QVERIFY(load(store));
        // Two seats were out and one came back while the license was withdrawn, so one is still
        // counted. Of the two seats only one is free, and the acquire after this is denied.
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));
        QVERIFY(grantedId(store, "P", "1", outcome).isEmpty());
        QCOMPARE(outcome, AcquireOutcome::AllTaken);
        QVERIFY(store.releaseSeat("L"));
        QVERIFY(store.releaseSeat("L"));
        // Both seats are back by now, so a third release finds nothing to count down.
        QVERIFY(!store.releaseSeat("L"));
    }

    void rejectedFileDropsOnlyItsLicenses()
    {
        writeFile(file(QStringLiteral("a.lic")), licenseFileText({licenseEntity("A", "P", "1", 1)}));
        // b.lic is read after a.lic, so its count of 9 for "A" replaces the 1.
        writeFile(file(QStringLiteral("b.lic")), licenseFileText({licenseEntity("B", "P", "1", 1), licenseEntity("A", "P", "1", 9)}));
        LicenseStore store;
        QVERIFY(load(store));
        QCOMPARE(store.licenses().value("A").count(), 9);

        // Valid JSON without a licenses member, which rejects the whole file. The load itself
        // still succeeds, and nothing b.lic gave before is kept.
        writeFile(file(QStringLiteral("b.lic")), "[]");
        QVERIFY(load(store));
        QCOMPARE(QStringList(store.licenses().keys()), QStringList{"A"});
        // A is read again from a.lic alone, record and all.
        QCOMPARE(store.licenses().value("A").count(), 1);
    }

    // A license left out of a file that is read is listed with the rejected
    // files, by its id: a typo in a count must not go unnoticed.
    void aLicenseLeftOutIsListedWithItsId()
    {
        QJsonObject typo = licenseEntity("T", "P", "1", 1);
        // The text "10" replaces the number. Reading it as 0 would give the license no limit, so
        // the entry is refused instead.
        typo.insert("count", "10");
        writeFile(file(QStringLiteral("a.lic")), licenseFileText({licenseEntity("A", "P", "1", 1), typo}));
        LicenseStore store;
        QVERIFY(load(store));
        QCOMPARE(QStringList(store.licenses().keys()), QStringList{"A"});
        const QList<RejectedFile> rejected = store.rejectedFiles();
        // a.lic is listed although its other license is in use; the reason starts with the id, so
        // the entry can be found in the file.
        QCOMPARE(rejected.size(), 1);
        QCOMPARE(rejected.first().fileName, QStringLiteral("a.lic"));
        QCOMPARE(rejected.first().reason, QStringLiteral("license T: Count must be a whole number in the 32-bit range: \"10\""));
    }

    void missingDirectoryChangesNothing()
    {
        writeFile(file(QStringLiteral("l.lic")), licenseFileText({licenseEntity("L", "P", "1", 1)}));
        LicenseStore store;
        QVERIFY(load(store));
        AcquireOutcome outcome;
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));

        // Kept aside because the reset deletes the directory and the object that knows its path.
        const QString path = m_dir->path();
        m_dir.reset();
        QString errorText;
        QVERIFY(!store.loadDirectory(path, {}, errorText));
        QCOMPARE(errorText, QStringLiteral("Directory '%1' does not exist").arg(path));
        // A failed load leaves both the license and its count: the single seat taken before is
        // still out, so the next acquire finds none.
        QCOMPARE(store.licenses().size(), 1);
        QVERIFY(grantedId(store, "P", "1", outcome).isEmpty());
        QCOMPARE(outcome, AcquireOutcome::AllTaken);
        // file() and load() use m_dir without a check, so it is not left null.
        m_dir = std::make_unique<QTemporaryDir>();
    }

    void releaseNeverGoesBelowZero()
    {
        LicenseStore store;
        // Added directly, without a file, which shows that seats are counted the same way for a
        // license that did not come from a directory.
        store.addLicense(LicenseRecord("P", "1", {}, {}, {}, {}, 1, "L"));
        AcquireOutcome outcome;
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));
        LogCapture log;
        QVERIFY(store.releaseSeat("L"));
        // The license is still there but has no seat out. That gives the same false and the same
        // log line as an unknown id, hence two lines in all.
        QVERIFY(!store.releaseSeat("L"));
        QVERIFY(!store.releaseSeat("unknown"));
        QCOMPARE(log.count(QStringLiteral("Looks like license vanished after reloading")), 2);
        // Had the count gone down to -1, two acquires would now fit into a count of 1; the second
        // has to fail.
        QCOMPARE(grantedId(store, "P", "1", outcome), QStringLiteral("L"));
        QVERIFY(grantedId(store, "P", "1", outcome).isEmpty());
    }

    // Many threads take and give back seats while the directory is reloaded:
    // never more grants at once than seats, never a failed release of a held seat.
    void concurrentAcquireReleaseAndReload()
    {
        // The two licenses in the file together: 2 of "A" and 1 of "B".
        constexpr int seats = 3;
        const QString path = file(QStringLiteral("l.lic"));
        writeFile(path, licenseFileText({licenseEntity("A", "P", "1", 2), licenseEntity("B", "P", "1", 1)}));
        LicenseStore store;
        QVERIFY(load(store));

        std::atomic<int> held{0};
        std::atomic<int> maxHeld{0};
        std::atomic<int> failedReleases{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                // Each thread has its own slots and pool, so the store is all they share, and what
                // is tested is the store's own locking.
                LocalSlots source(store);
                SeatPool pool(store, source);
                for (int i = 0; i < 3000 && !stop; ++i) {
                    Revocation revocation;
                    const Acquisition acquisition =
                        pool.acquire({QStringLiteral("P"), QStringLiteral("1.0"), Holder()}, revocation);
                    if (acquisition.outcome != AcquireOutcome::Granted)
                        continue;
                    // Counted up after the grant and down before the release, so held is at no
                    // moment more than the seats really out. A maximum above three can then only
                    // come from a grant too many.
                    const int now = ++held;
                    int seen = maxHeld;
                    // Raises the maximum without a lock. A failed exchange puts the current value
                    // into seen, so the loop ends either when this thread has stored its number or
                    // when another has stored one at least as high.
                    while (now > seen && !maxHeld.compare_exchange_weak(seen, now)) {
                    }
                    --held;
                    // A false here would mean that a reload lost the count of a seat still held.
                    if (!pool.release(acquisition.grant))
                        ++failedReleases;
                }
            });
        }
        LogCapture quiet;
        // Each reload reads the same file, so the licenses stay the same and only the swap itself
        // can disturb the seats.
        for (int reload = 0; reload < 50; ++reload)
            QVERIFY(load(store));
        // The numbers are final, and the acquires below have no rivals, only once all threads have
        // ended.
        for (std::thread &thread : threads)
            thread.join();

        QVERIFY2(maxHeld <= seats, qPrintable(QString::number(maxHeld)));
        QCOMPARE(failedReleases.load(), 0);
        // Every seat is back: all three can be taken again, and no fourth.
        AcquireOutcome outcome;
        for (int i = 0; i < seats; ++i)
            QVERIFY(!grantedId(store, "P", "1", outcome).isEmpty());
        QVERIFY(grantedId(store, "P", "1", outcome).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLicenseStore)
#include "tst_licensestore.moc"
