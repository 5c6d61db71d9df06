// nivralic-license: the vendor's side of signed license files. Makes a key
// pair, signs a license file (optionally bound to servers), verifies one as
// a server would, and shows what a file holds.
#include "Version.h"
#include "base/FileContents.h"
#include "base/JsonParsing.h"
#include "licenses/LicenseFile.h"
#include "licenses/LicenseRecord.h"
#include "licenses/LicenseSignature.h"
#include "licenses/LicenseTrust.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTextStream>

namespace LicenseServer {
namespace {

// The process's exit status: 1 when the work failed, 2 when the command line was wrong, so a
// script can tell them apart.
enum ExitCode { Done = 0, Failed = 1, Usage = 2 };

const char usageText[] =
    "usage: nivralic-license keygen PRIVATE_KEY PUBLIC_KEY\n"
    "       nivralic-license sign --key PRIVATE_KEY [--server ID]... FILE [--output FILE]\n"
    "       nivralic-license verify --keys PUBLIC_KEYS [--server-id ID] FILE\n"
    "       nivralic-license show FILE\n"
    "       nivralic-license --help | --version\n";

QTextStream &out()
{
    // One stream for the whole run, so pieces written from different functions keep their order.
    // It buffers, which is why the commands end with Qt::endl or a flush.
    static QTextStream stream(stdout);
    return stream;
}

int fail(const QString &message)
{
    // The temporary stream flushes when the statement ends. The return value lets a command report
    // and leave in one line.
    QTextStream(stderr) << "nivralic-license: " << message << '\n';
    return Failed;
}

int usage()
{
    QTextStream(stderr) << usageText;
    return Usage;
}

// The arguments after the command: options with one value each, and the rest.
struct Arguments {
    // A multi-hash, because --server may be repeated. values() gives the latest insertion first,
    // so order has to be restored where it matters.
    QMultiHash<QString, QString> options;
    QStringList files;
    bool valid = true;
};

// Sorts words into options and files in any order: "--key k.pem a.json" gives --key the value
// k.pem and one file, a.json. A bad option does not stop the loop, so all of them are reported in
// one run.
Arguments parseArguments(const QStringList &arguments, const QStringList &known)
{
    Arguments parsed;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (!argument.startsWith(QLatin1String("--"))) {
            parsed.files << argument;
        } else if (known.contains(argument) && i + 1 < arguments.size()) {
            // Steps past the value as well, which therefore may itself begin with "--".
            parsed.options.insert(argument, arguments.at(++i));
        } else {
            QTextStream(stderr) << "nivralic-license: unknown option or missing value: " << argument << '\n';
            parsed.valid = false;
        }
    }
    return parsed;
}

// A license file as a document, checked to read as one.
bool readDocument(const QString &path, QJsonObject &document, QString &errorText)
{
    QByteArray text;
    if (!readFileContents(path, text, errorText))
        return false;
    try {
        // Called for its exceptions alone; the records are thrown away, as the callers need the
        // raw document with its signature and servers.
        parseLicenseFile(text);
    } catch (const LicenseError &error) {
        errorText = QStringLiteral("%1: %2").arg(path, error.message());
        return false;
    }
    QJsonParseError parseError;
    document = parseJsonDocument(text, &parseError).object();
    return true;
}

int keygen(const Arguments &arguments)
{
    if (arguments.files.size() != 2 || !arguments.options.isEmpty())
        return usage();
    QString error;
    const std::unique_ptr<PrivateKey> key = PrivateKey::generate(error);
    // The private key is written first, so a failure there leaves no public key file behind.
    if (!key || !key->write(arguments.files.at(0), error))
        return fail(error);
    QSaveFile publicFile(arguments.files.at(1));
    // The new file takes its place only at commit(); if opening, writing or committing fails,
    // whatever stood there before is left alone.
    if (!publicFile.open(QIODevice::WriteOnly) || publicFile.write(key->publicKey().pem()) < 0 || !publicFile.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(arguments.files.at(1), publicFile.errorString()));
    out() << "Key " << key->publicKey().id() << ": private key in " << arguments.files.at(0)
          << " (keep it secret), public key in " << arguments.files.at(1) << Qt::endl;
    return Done;
}

int sign(const Arguments &arguments)
{
    const QStringList output = arguments.options.values(QStringLiteral("--output"));
    // One file and one --key exactly, and --output once at most: with a repeated option it would
    // not be clear which value was meant.
    if (arguments.files.size() != 1 || arguments.options.count(QStringLiteral("--key")) != 1 || output.size() > 1)
        return usage();
    QString error;
    const std::unique_ptr<PrivateKey> key = PrivateKey::read(arguments.options.value(QStringLiteral("--key")), error);
    QJsonObject document;
    if (!key || !readDocument(arguments.files.first(), document, error))
        return fail(error);
    QStringList servers = arguments.options.values(QStringLiteral("--server"));
    // Without --server a servers list already in the file stays as it is and is signed along; with
    // it, the given IDs replace the list.
    if (!servers.isEmpty()) {
        std::reverse(servers.begin(), servers.end()); // QMultiHash keeps the last first
        document.insert(QLatin1String(serversMember), QJsonArray::fromStringList(servers));
    }
    // Comes after the server list is in place, so the document that gets signed already carries
    // its binding.
    const QJsonObject signedDocument = signDocument(document, *key);
    // Without --output the signed document replaces the input file.
    const QString target = output.isEmpty() ? arguments.files.first() : output.first();
    // Replaced in one step: a server watching the directory never reads half a file.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(signedDocument).toJson()) < 0 || !file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(target, file.errorString()));
    out() << "Signed " << target << " with key " << key->publicKey().id()
          << (servers.isEmpty() ? QString() : QStringLiteral(", bound to %1").arg(servers.join(QStringLiteral(", "))))
          << Qt::endl;
    return Done;
}

int verify(const Arguments &arguments)
{
    const QStringList serverIds = arguments.options.values(QStringLiteral("--server-id"));
    if (arguments.files.size() != 1 || arguments.options.count(QStringLiteral("--keys")) != 1 || serverIds.size() > 1)
        return usage();
    QList<PublicKey> keys;
    QString error;
    QJsonObject document;
    if (!readPublicKeys(arguments.options.value(QStringLiteral("--keys")), keys, error) ||
        !readDocument(arguments.files.first(), document, error))
        return fail(error);
    // value(0) gives an empty string when no --server-id was passed; the binding check below is
    // then left out.
    const LicenseTrust trust(keys, serverIds.value(0));
    try {
        // Both checks report a refusal by throwing, so reaching the end of the block is the
        // success case.
        trust.checkSignature(document);
        // Without a server ID only the signature is judged: a file bound to some other server
        // still passes.
        if (!serverIds.isEmpty())
            trust.checkBinding(document);
    } catch (const LicenseError &rejection) {
        return fail(QStringLiteral("%1: %2").arg(arguments.files.first(), rejection.message()));
    }
    out() << arguments.files.first() << ": signature verifies (key "
          << document.value(QLatin1String(signatureMember)).toObject().value(QLatin1String("key")).toString() << ")"
          << Qt::endl;
    return Done;
}

// Prints what the file states and checks no signature; verify() is for that. An unsigned file is
// shown as well.
int show(const Arguments &arguments)
{
    if (arguments.files.size() != 1 || !arguments.options.isEmpty())
        return usage();
    QString error;
    QJsonObject document;
    if (!readDocument(arguments.files.first(), document, error))
        return fail(error);
    const QJsonValue signature = document.value(QLatin1String(signatureMember));
    out() << "Signature: "
          << (signature.isUndefined() ? QStringLiteral("none (unsigned)")
                                      : QStringLiteral("key %1").arg(signature.toObject().value(QLatin1String("key")).toString()))
          << '\n';
    QStringList servers;
    for (const QJsonValue server : document.value(QLatin1String(serversMember)).toArray())
        servers << server.toString();
    // A missing list means any server, while a list that is present but empty prints nothing after
    // the label.
    out() << "Servers: " << (document.contains(QLatin1String(serversMember)) ? servers.join(QStringLiteral(", ")) : QStringLiteral("any"))
          << '\n';
    // Parsed again from the document, because readDocument() hands back only the JSON object and
    // not the records.
    for (const LicenseRecord &license : parseLicenseFile(QJsonDocument(document).toJson())) {
        out() << "License " << license.id() << ": " << license.product() << ' ' << license.version() << ", "
              << (license.count() == 0 ? QStringLiteral("no seat limit") : QStringLiteral("%1 seats").arg(license.count()))
              << ", " << license.runType() << ", expires "
              << (license.expirationDate().isValid() ? license.expirationDate().toString(Qt::ISODate) : QStringLiteral("never"))
              << '\n';
    }
    // The lines above end in a plain '\n', which does not flush.
    out().flush();
    return Done;
}

} // namespace
} // namespace LicenseServer

int main(int argc, char *argv[])
{
    using namespace LicenseServer;
    // Has to exist before arguments() is asked for; mid(1) then drops the program's own name.
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty())
        return usage();
    const QString command = arguments.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        out() << usageText << Qt::flush;
        return Done;
    }
    if (command == QLatin1String("--version") || command == QLatin1String("-v")) {
        out() << "nivralic-license " NIVRALICSERVER_VERSION "\n" << Qt::flush;
        return Done;
    }
    // Handled ahead of the rest because keygen knows no options at all.
    if (command == QLatin1String("keygen"))
        return keygen(parseArguments(arguments, {}));
    // One list of options serves the three remaining commands, and each then checks the number of
    // those it needs. An unknown command falls through to the usage text at the end.
    const Arguments parsed =
        parseArguments(arguments, {QStringLiteral("--key"), QStringLiteral("--server"), QStringLiteral("--output"),
                                   QStringLiteral("--keys"), QStringLiteral("--server-id")});
    if (!parsed.valid)
        return usage();
    if (command == QLatin1String("sign"))
        return sign(parsed);
    if (command == QLatin1String("verify"))
        return verify(parsed);
    if (command == QLatin1String("show"))
        return show(parsed);
    return usage();
}
