// borrow and return: a seat taken away for a while with a certificate the
// client library keeps on this machine, and given back before its end.
#include "Commands.h"
#include "LibraryClient.h"
#include "Output.h"

#include "base/Durations.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Who borrows: --user and --host, by default the library's (the login and
// the machine).
struct Holder {
    QByteArray user;
    QByteArray host;
    // The result points into this object's byte arrays, so the Holder must stay alive and
    // unchanged while the options are in use; both commands keep it in a local for that reason. An
    // empty name is passed as null, which leaves the choice to the library.
    nivralic_options options() const
    {
        nivralic_options options = {};
        options.user = user.isEmpty() ? nullptr : user.constData();
        options.host = host.isEmpty() ? nullptr : host.constData();
        return options;
    }
};

Holder holderOf(const QCommandLineParser &parser)
{
    return {parser.value(QStringLiteral("user")).toUtf8(), parser.value(QStringLiteral("host")).toUtf8()};
}

} // namespace

int borrowCommand(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    // Four arguments because the command's own name counts as the first, so HOST:PORT is at index
    // 1.
    if (arguments.size() != 4 || !parser.isSet(QStringLiteral("for")))
        return fail(QStringLiteral("borrow needs HOST:PORT PRODUCT VERSION --for DURATION"));
    qint64 seconds = 0;
    QString errorText;
    // The limit of 366 days is 31,622,400 s, which lets the duration be cast to int for the
    // library below.
    if (!LicenseServer::parseDuration(parser.value(QStringLiteral("for")), 366 * 86400, seconds, errorText))
        return fail(QStringLiteral("--for: %1").arg(errorText));
    const LibraryClient client = makeClient(parser, arguments[1], errorText);
    if (!client)
        return fail(errorText);
    const Holder holder = holderOf(parser);
    const nivralic_options options = holder.options();
    nivralic_lease *lease = nullptr;
    // The temporaries from toUtf8() live until the end of this full expression, so their pointers
    // hold for the call but could not be stored for later.
    const int code = nivralic_borrow(client.get(), arguments[2].toUtf8().constData(), arguments[3].toUtf8().constData(),
                                     static_cast<int>(seconds), &options, &lease);
    const QJsonObject answer = QJsonDocument::fromJson(nivralic_last_answer()).object();
    if (parser.isSet(QStringLiteral("json")) && !answer.isEmpty())
        out() << QJsonDocument(answer).toJson(QJsonDocument::Compact) << Qt::endl;
    if (code != NIVRALIC_OK) {
        // An empty answer means the server's reply cannot explain the failure, so the library's
        // message is used and the command fails. With an answer it counts as a refusal and returns
        // Denied, and under --json the body printed above is the whole output.
        if (answer.isEmpty())
            return fail(QString::fromUtf8(nivralic_last_message()));
        if (!parser.isSet(QStringLiteral("json")))
            out() << "denied: " << printable(answer.value(QStringLiteral("message"))) << Qt::endl;
        return Denied;
    }
    // The end time and the id are taken out of the lease, the id as a copy, because the lease must
    // not be used after its release.
    const long long until = nivralic_lease_borrowed_until(lease);
    const QString leaseId = QString::fromUtf8(nivralic_lease_id(lease));
    nivralic_release(lease);
    // Zero marks an ordinary lease without a borrowing period. The check comes after the release
    // so that such a seat is not kept by a command that is about to exit.
    if (until == 0)
        return fail(QStringLiteral("the server granted a seat held with heartbeats: it lends none"));
    if (!parser.isSet(QStringLiteral("json")))
        out() << "borrowed: license " << printable(answer.value(QStringLiteral("license"))[QStringLiteral("id")])
              << ", lease " << leaseId << ", until "
              << QDateTime::fromSecsSinceEpoch(until, Qt::UTC).toString(Qt::ISODate) << Qt::endl;
    return Granted;
}

int returnCommand(const QCommandLineParser &parser)
{
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 4)
        return fail(QStringLiteral("return needs HOST:PORT PRODUCT VERSION"));
    QString errorText;
    const LibraryClient client = makeClient(parser, arguments[1], errorText);
    if (!client)
        return fail(errorText);
    const Holder holder = holderOf(parser);
    const nivralic_options options = holder.options();
    // The seat is named by product, version and holder, not by a lease id, so --user and --host
    // have to match those given to borrow.
    if (nivralic_return(client.get(), arguments[2].toUtf8().constData(), arguments[3].toUtf8().constData(), &options)
        != NIVRALIC_OK)
        return fail(QString::fromUtf8(nivralic_last_message()));
    out() << "returned" << Qt::endl;
    return Granted;
}
