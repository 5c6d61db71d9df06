/*
 * Builds small license documents, signs them with freshly generated keys, edits them and compares
 * the exact verdict text with the expected one. Documents go through signDocument and then
 * LicenseTrust, which holds a list of public keys and a server id; one test takes the same route
 * through parseLicenseFile. Further tests pin the canonical text that signatures cover, the errors
 * for key files that do not read, and how a server's identity is found. Keys are generated anew in
 * each test, so expected texts that hold a key id are completed at run time.
 */
#include "LicenseFiles.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"
#include "licenses/LicenseSignature.h"
#include "licenses/LicenseTrust.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace LicenseServer;

namespace {

// Text that does not parse, or whose root is not an object, gives an empty object and no error.
// Two broken texts would therefore compare equal, so the JSON in the data rows must be well
// formed.
QJsonObject document(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// Only the count varies between calls, so a document for 500 can lend its licenses to one signed
// for 5.
QJsonObject licenseDocument(int count = 5)
{
    return document(licenseFileText({licenseEntity(QStringLiteral("L-1"), QStringLiteral("Vesk"), QStringLiteral("5."), count)}));
}

// The reason check gives, or "" when the document may load.
QString rejection(const LicenseTrust &trust, const QJsonObject &document)
{
    // A rejection arrives as a thrown LicenseError, and its message is the verdict. An exception
    // of another type is not caught here and fails the test.
    try {
        trust.check(document);
        return QString();
    } catch (const LicenseError &error) {
        return error.message();
    }
}

// A public key of another kind than Ed25519.
QByteArray ecPublicKeyPem()
{
    // For "EC" the one-step key generator of OpenSSL takes the curve name as its extra argument.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The pointer from BIO_get_mem_data leads into the BIO's own buffer, so the bytes are copied
    // before BIO_free releases it.
    const QByteArray pem(data, static_cast<int>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Aborts the whole test run when no key can be made, so callers may use the result without a null
// check.
std::unique_ptr<PrivateKey> newKey()
{
    QString error;
    std::unique_ptr<PrivateKey> key = PrivateKey::generate(error);
    if (!key)
        qFatal("%s", qPrintable(error));
    return key;
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus "_data"; QFETCH and
// QTEST find the columns by the names given there.
class TestLicenseTrust : public QObject {
    Q_OBJECT

private slots:
    // What the signature covers is the content, not its spelling.
    void canonicalText_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("whitespace") << QByteArray(R"({"a": [1, 2], "b": "x"})") << QByteArray("{\n\"a\":[1,2],\n\t\"b\":\"x\"}") << true;
        QTest::newRow("member order") << QByteArray(R"({"a":1,"b":{"d":2,"c":3}})") << QByteArray(R"({"b":{"c":3,"d":2},"a":1})") << true;
        // Each pair is the same number once parsed: 5 and 5.0, 0.5 and 5e-1, -3 and -3.000.
        QTest::newRow("number forms") << QByteArray(R"({"n":[5,0.5,-3]})") << QByteArray(R"({"n":[5.0,5e-1,-3.000]})") << true;
        QTest::newRow("escapes") << QByteArray("{\"s\":\"\\u00e9\\/\\u0041\"}") << QByteArray("{\"s\":\"\xc3\xa9/A\"}") << true;
        QTest::newRow("value changed") << QByteArray(R"({"n":5})") << QByteArray(R"({"n":6})") << false;
        QTest::newRow("number or string") << QByteArray(R"({"n":5})") << QByteArray(R"({"n":"5"})") << false;
        // A member holding null still counts as content, so adding one must change the signed
        // text.
        QTest::newRow("member added") << QByteArray(R"({"n":5})") << QByteArray(R"({"n":5,"m":null})") << false;
        QTest::newRow("array order") << QByteArray(R"({"a":[1,2]})") << QByteArray(R"({"a":[2,1]})") << false;
        QTest::newRow("case of a name") << QByteArray(R"({"count":5})") << QByteArray(R"({"Count":5})") << false;
    }

    void canonicalText()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QTEST(signedText(document(a)) == signedText(document(b)), "same");
    }

    void canonicalFormIsPinned()
    {
        // The form is a contract with files signed today: it must never drift.
        const QByteArray text = "{\"b\":[true,null,1.5,1e21],\"a\":\"q\\\"\\\\\\n\\u0001\"}";
        const QByteArray canonical = "{\"a\":\"q\\\"\\\\\\n\\u0001\",\"b\":[true,null,1.5,1e+21]}";
        QCOMPARE(canonicalJson(document(text)), canonical);
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("keysSet");
        QTest::addColumn<QString>("reason");
        // The first column is a keyword that verdicts() turns into an edit. A keyword it does not
        // know would leave the file as signed, so a new row needs a matching branch there.
        QTest::newRow("signed") << "" << true << "";
        QTest::newRow("signed, reindented") << "reindent" << true << "";
        QTest::newRow("count raised") << "count" << true << "License signature does not verify: the file was changed after signing";
        QTest::newRow("binding removed") << "unbind" << true << "License signature does not verify: the file was changed after signing";
        QTest::newRow("signature value garbled") << "garble" << true << "License signature does not verify: the file was changed after signing";
        QTest::newRow("other algorithm") << "algorithm" << true << "License signature does not verify: algorithm 'RSA' is not Ed25519";
        // The %1 stands for the id of the stranger's key, which exists only once the test has
        // generated it.
        QTest::newRow("unknown key") << "stranger" << true << "License file is signed by an unknown key '%1'";
        QTest::newRow("unsigned, keys set") << "unsigned" << true << "License file is not signed";
        QTest::newRow("unsigned, no keys") << "unsigned" << false << "";
        QTest::newRow("count raised, no keys") << "count" << false << "";
        // Here the signature verifies and only the binding fails. The next row shows that the
        // binding counts even when no keys are set.
        QTest::newRow("bound elsewhere") << "elsewhere" << true << "License file is bound to other servers (this server's id is 'srv-a')";
        QTest::newRow("bound elsewhere, no keys") << "elsewhere" << false << "License file is bound to other servers (this server's id is 'srv-a')";
    }

    void verdicts()
    {
        QFETCH(QString, edit);
        QFETCH(bool, keysSet);
        const std::unique_ptr<PrivateKey> vendor = newKey();
        const std::unique_ptr<PrivateKey> stranger = newKey();
        QJsonObject content = licenseDocument();
        // The binding goes in before signing, so the signature covers it. That is why "unbind"
        // breaks the signature, while "elsewhere" is a correctly signed file that lists srv-b but
        // not srv-a.
        content.insert(QLatin1String(serversMember), edit == QLatin1String("elsewhere")
                                                         ? QJsonArray{QStringLiteral("srv-b")}
                                                         : QJsonArray{QStringLiteral("srv-b"), QStringLiteral("srv-a")});
        QJsonObject file = signDocument(content, edit == QLatin1String("stranger") ? *stranger : *vendor);
        // This is a copy, so edits to it do not reach the file until it is inserted again below.
        QJsonObject signature = file.value(QLatin1String(signatureMember)).toObject();
        // The edits happen after signing. "count" swaps in licenses for 500 and keeps the
        // signature made for 5; "reindent" changes only the spelling, which must not matter.
        if (edit == QLatin1String("reindent"))
            file = QJsonDocument::fromJson(QJsonDocument(file).toJson(QJsonDocument::Compact)).object();
        else if (edit == QLatin1String("count"))
            file.insert(QStringLiteral("licenses"), licenseDocument(500).value(QLatin1String("licenses")));
        else if (edit == QLatin1String("unbind"))
            file.remove(QLatin1String(serversMember));
        else if (edit == QLatin1String("garble"))
            signature.insert(QStringLiteral("value"), QString(88, QLatin1Char('A')));
        else if (edit == QLatin1String("algorithm"))
            signature.insert(QStringLiteral("algorithm"), QStringLiteral("RSA"));
        else if (edit == QLatin1String("unsigned"))
            file.remove(QLatin1String(signatureMember));
        if (edit == QLatin1String("garble") || edit == QLatin1String("algorithm"))
            file.insert(QLatin1String(signatureMember), signature);

        // An empty key list turns signature checking off, but the server id is still passed and
        // the binding still checked.
        const LicenseTrust trust(keysSet ? QList<PublicKey>{vendor->publicKey()} : QList<PublicKey>{}, QStringLiteral("srv-a"));
        QFETCH(QString, reason);
        // The id is filled in only where the text has a place for it, because QString::arg warns
        // when there is no marker to replace.
        QCOMPARE(rejection(trust, file), reason.contains(QLatin1String("%1")) ? reason.arg(stranger->publicKey().id()) : reason);
    }

    // During a rotation the old and the new key are trusted together.
    void rotation()
    {
        const std::unique_ptr<PrivateKey> oldKey = newKey();
        const std::unique_ptr<PrivateKey> newKeyPair = newKey();
        QTemporaryDir dir;
        // The lines around the two PEM blocks show that a key file may hold other text, which the
        // reader passes over.
        writeFile(dir.filePath(QStringLiteral("keys.pem")),
                  "old key:\n" + oldKey->publicKey().pem() + "\nnew key:\n" + newKeyPair->publicKey().pem());
        QList<PublicKey> keys;
        QString error;
        QVERIFY2(readPublicKeys(dir.filePath(QStringLiteral("keys.pem")), keys, error), qPrintable(error));
        QCOMPARE(keys.size(), 2);
        const LicenseTrust trust(keys, QStringLiteral("srv-a"));
        // The ids keep the order of the keys in the file.
        QCOMPARE(trust.keyIds(), (QStringList{oldKey->publicKey().id(), newKeyPair->publicKey().id()}));
        // One matching key is enough: each document carries a single signature, by either the old
        // or the new key.
        QCOMPARE(rejection(trust, signDocument(licenseDocument(), *oldKey)), QString());
        QCOMPARE(rejection(trust, signDocument(licenseDocument(), *newKeyPair)), QString());
    }

    void keyFilesThatDoNotRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << QByteArray() << "holds no public key (-----BEGIN PUBLIC KEY-----)";
        QTest::newRow("garbled block") << QByteArray("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n")
                                       << "public key 1 does not read";
        // This block is a well-formed public key, so it gets past decoding and is refused for its
        // kind.
        QTest::newRow("P-256 key") << ecPublicKeyPem() << "public key 1 is not an Ed25519 key";
    }

    void keyFilesThatDoNotRead()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("keys.pem"));
        writeFile(path, content);
        QList<PublicKey> keys;
        // Not called error, because QFETCH below declares a variable with the name of that column.
        QString errorText;
        QVERIFY(!readPublicKeys(path, keys, errorText));
        QFETCH(QString, error);
        QVERIFY2(errorText.startsWith(path) && errorText.contains(error), qPrintable(errorText));
        // The same file must also fail one level up, where the message names the setting that
        // points to it.
        LicenseTrust trust;
        QVERIFY(!loadLicenseTrust(path, QString(), trust, errorText));
        QVERIFY2(errorText.startsWith(QStringLiteral("'licensePublicKeys': ")), qPrintable(errorText));
    }

    // The file reader applies the trust before it reads any license.
    void readerRejectsWholeFile()
    {
        const std::unique_ptr<PrivateKey> vendor = newKey();
        const LicenseTrust trust({vendor->publicKey()}, QStringLiteral("srv-a"));
        // The default indented output puts a space after each colon, and the replacement below
        // relies on that spelling.
        const QByteArray signedFile = QJsonDocument(signDocument(licenseDocument(), *vendor)).toJson();
        QCOMPARE(parseLicenseFile(signedFile, nullptr, &trust).size(), 1);
        QByteArray edited = signedFile;
        edited.replace("\"count\": 5", "\"count\": 50");
        // Shows that the replacement found its text. Otherwise the next check would fail for a
        // reason that has nothing to do with trust.
        QVERIFY(edited != signedFile);
        QVERIFY_EXCEPTION_THROWN(parseLicenseFile(edited, nullptr, &trust), LicenseError);
        // The same edited bytes parse here, so the exception above came from the trust and not
        // from broken JSON.
        QCOMPARE(parseLicenseFile(edited).size(), 1); // without trust, as before
    }

    void serverIdentity_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QByteArray>("machineId");
        QTest::addColumn<QString>("expected");
        QTest::newRow("configured wins") << "site-7" << QByteArray("0123456789abcdef0123456789abcdef\n") << "site-7";
        // The word "derived" is a marker, not an expected id: it sends the row to the checks at
        // the end of serverIdentity().
        QTest::newRow("derived") << "" << QByteArray("0123456789abcdef0123456789abcdef\n") << "derived";
        QTest::newRow("no machine id") << "" << QByteArray() << "";
        QTest::newRow("malformed machine id") << "" << QByteArray("not hex\n") << "";
    }

    void serverIdentity()
    {
        QFETCH(QString, configured);
        QFETCH(QByteArray, machineId);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("machine-id"));
        // The row without a machine id leaves the file absent, so it tests a missing file and not
        // an empty one.
        if (!machineId.isEmpty())
            writeFile(path, machineId);
        // The namespace is needed because inside this class the bare name means the test slot,
        // which takes no arguments.
        const QString id = LicenseServer::serverIdentity(configured, path);
        if (expected != QLatin1String("derived")) {
            QCOMPARE(id, expected);
            return;
        }
        QCOMPARE(id.size(), 32);
        // An id that merely repeated the 32 hex digits of the machine id would be found in the
        // file's content and fail here.
        QVERIFY(!machineId.contains(id.toLatin1()));
        QCOMPARE(LicenseServer::serverIdentity(configured, path), id); // stable
    }
};

// Runs without a GUI application, so no display is needed. The moc output is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestLicenseTrust)
#include "tst_licensetrust.moc"
