// acquire: takes a seat through the client library and keeps it with its
// heartbeats until --hold ends, Ctrl-C, or the server ends the lease. It
// speaks protocol 1, so that --json shows the server's answers as they were.
#include "Commands.h"
#include "LibraryClient.h"
#include "Output.h"

#include <nivralic/nivralic.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cmath>
#include <csignal>
#include <memory>
#include <mutex>

namespace {

// The interval reaches the library as int milliseconds, so these bounds become 100 and 3,600,000,
// both well inside an int.
constexpr double minIntervalSeconds = 0.1;
constexpr double maxIntervalSeconds = 3600;
constexpr int maxHoldSeconds = 366 * 24 * 3600;
constexpr int serverHeartbeatTimeoutSeconds = 10;
constexpr int maxWaitSeconds = 86400;
constexpr int timeoutMs = 15000;

// Written by the signal handler and read by the loop in hold(), hence volatile and sig_atomic_t.
volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag, because a signal can interrupt the program in the middle of a print or with
// the mutex held. The release itself is left to hold().
void requestStop(int)
{
    stopRequested = 1;
}

// Seconds from an option: a finite number within [minimum, maximum].
bool seconds(const QString &text, double minimum, double maximum, double &value)
{
    bool ok = false;
    value = text.toDouble(&ok);
    return ok && std::isfinite(value) && value >= minimum && value <= maximum;
}

QString expiryText(const QJsonObject &license)
{
    const QString date = printable(license.value(QStringLiteral("expirationDate")));
    return date.isEmpty() ? QStringLiteral("does not expire") : QStringLiteral("expires ") + date;
}

// What the library's thread says of the lease, kept for the main thread to
// print: the servers it was resumed on, and why it ended.
class LeaseNews {
public:
    // A static function so that it fits the library's C callback. The news pointer is the
    // user_data set in acquireCommand, and the message is converted to a QString that outlives the
    // call.
    static void receive(nivralic_lease *, nivralic_event event, int, const char *message, void *news)
    {
        static_cast<LeaseNews *>(news)->add(event, QString::fromUtf8(message));
    }

    // Prints the resumes; false with why once the lease has ended.
    bool stillHeld(bool json, QString &why)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // The list is emptied after each look, so a resume is printed once. With --json the
        // resumes are dropped without a word, which keeps standard output to the server's answer.
        for (const QString &server : qAsConst(m_resumedOn)) {
            if (!json)
                out() << "resumed on " << printable(server) << Qt::endl;
        }
        m_resumedOn.clear();
        why = m_ended;
        return !m_hasEnded;
    }

private:
    void add(nivralic_event event, const QString &message)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (event == NIVRALIC_EVENT_RESUMED) {
            m_resumedOn << message;
        } else {
            // Every event other than a resume counts as the end. The flag is kept apart from the
            // text because the message may be empty.
            m_hasEnded = true;
            m_ended = message;
        }
    }

    // Guards the fields below: the library's thread fills them in add() while the main thread
    // reads and clears them in stillHeld().
    std::mutex m_mutex;
    QStringList m_resumedOn;
    bool m_hasEnded = false;
    QString m_ended;
};

struct Request {
    QString servers;
    QByteArray product;
    QByteArray version;
    // Negative means no limit: the seat is held until a signal or the lease's end. An explicit
    // --hold 0 differs, as it releases the seat right after the grant.
    double hold = -1;
    double interval = 0;
    double wait = 0;
    bool resumable = false;
    bool json = false;
};

// The command line read into request; the exit code of the error, or -1.
int readRequest(const QCommandLineParser &parser, Request &request)
{
    const QStringList arguments = parser.positionalArguments();
    const bool listed = parser.isSet(QStringLiteral("server"));
    // The command's own name is the first positional argument, so PRODUCT and VERSION make 3 with
    // --server, and HOST:PORT before them makes 4.
    if (arguments.size() != (listed ? 3 : 4))
        return fail(listed ? QStringLiteral("acquire --server HOST:PORT,... needs PRODUCT VERSION")
                           : QStringLiteral("acquire needs HOST:PORT PRODUCT VERSION"));
    request.servers = listed ? parser.value(QStringLiteral("server")) : arguments[1];
    // Catches a list with nothing in it, such as "," whose empty parts are all skipped.
    if (request.servers.split(QLatin1Char(','), Qt::SkipEmptyParts).isEmpty())
        return fail(QStringLiteral("--server takes HOST:PORT, or several separated by commas"));
    // Counted from the end, so the same two lines serve both forms: PRODUCT is at index 1 with
    // --server and at index 2 without.
    request.product = arguments[arguments.size() - 2].toUtf8();
    request.version = arguments.last().toUtf8();
    if (parser.isSet(QStringLiteral("hold"))
        && !seconds(parser.value(QStringLiteral("hold")), 0, maxHoldSeconds, request.hold))
        return fail(QStringLiteral("--hold takes seconds from 0 to %1").arg(maxHoldSeconds));
    // Unlike --hold and --wait, this is parsed even when the option was not given, so the option
    // needs a valid default where the parser is set up; an empty text is refused.
    if (!seconds(parser.value(QStringLiteral("interval")), minIntervalSeconds, maxIntervalSeconds, request.interval))
        return fail(QStringLiteral("--interval takes seconds from %1 to %2").arg(minIntervalSeconds).arg(maxIntervalSeconds));
    if (parser.isSet(QStringLiteral("wait"))
        && !seconds(parser.value(QStringLiteral("wait")), 0, maxWaitSeconds, request.wait))
        return fail(QStringLiteral("--wait takes seconds from 0 to %1").arg(maxWaitSeconds));
    request.resumable = parser.isSet(QStringLiteral("resumable"));
    request.json = parser.isSet(QStringLiteral("json"));
    return -1;
}

// Heartbeats run on the library's thread; this one waits for the hold's end,
// Ctrl-C or the lease's end, and prints what happened.
int hold(nivralic_lease *lease, const Request &request, LeaseNews &news)
{
    // Every path out of this function releases the lease exactly once, and the caller must not
    // touch it afterwards.
    QElapsedTimer held;
    held.start();
    QString why;
    while (!stopRequested && (request.hold < 0 || held.elapsed() < request.hold * 1000)) {
        if (!news.stillHeld(request.json, why)) {
            nivralic_release(lease);
            return fail(QStringLiteral("the lease ended: %1").arg(why));
        }
        // Sleeps in steps of at most 100 ms so that a signal or the lease's end is noticed soon. A
        // hold of 0.25 s sleeps about 100, 100 and 50 ms. The lower bound of 1 covers a hold that
        // runs out between the loop's test and this line. The product needs 64 bits: the longest
        // hold is over 31 billion ms.
        QThread::msleep(request.hold < 0 ? 100 : qBound<qint64>(1, qint64(request.hold * 1000) - held.elapsed(), 100));
    }
    const int released = nivralic_release(lease);
    // A second look, for an end that arrived after the loop's last check. stillHeld() comes first
    // in the condition so that why is filled, and late resumes printed, before release's own code
    // is considered.
    if (!news.stillHeld(request.json, why) || released != NIVRALIC_OK)
        return fail(QStringLiteral("the lease ended: %1").arg(why.isEmpty() ? QString::fromUtf8(nivralic_strerror(released)) : why));
    if (!request.json)
        out() << "released" << Qt::endl;
    return Granted;
}

} // namespace

int acquireCommand(const QCommandLineParser &parser)
{
    // Installed before the request: without --wait, a Ctrl-C during the acquire only sets the
    // flag, and hold() then skips its loop and gives the seat back.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    Request request;
    const int invalid = readRequest(parser, request);
    if (invalid >= 0)
        return invalid;
    if (request.interval >= serverHeartbeatTimeoutSeconds) {
        QTextStream(stderr) << "nivralic-client: warning: the server ends a lease after " << serverHeartbeatTimeoutSeconds
                            << " s without a heartbeat; with --interval " << request.interval
                            << " the seat will be lost\n";
    }
    QString errorText;
    const LibraryClient client = makeClient(parser, request.servers, errorText);
    if (!client)
        return fail(errorText);

    // The library's thread writes here through user_data, so it has to live as long as the lease
    // does; hold() releases the lease before this function returns.
    LeaseNews news;
    // options carries bare pointers, so these byte arrays are named locals; pointers into
    // temporaries would dangle by the time of the acquire.
    const QByteArray token = parser.value(QStringLiteral("token")).toUtf8();
    const QByteArray user = parser.value(QStringLiteral("user")).toUtf8();
    const QByteArray host = parser.value(QStringLiteral("host")).toUtf8();
    nivralic_options options = {};
    options.user = user.constData();
    options.host = host.constData();
    options.session_token = token.constData();
    // The fraction is cut off: --wait 0.5 becomes 0, which also skips the notice below.
    options.wait_seconds = static_cast<int>(request.wait);
    options.timeout_ms = timeoutMs;
    options.not_resumable = request.resumable ? 0 : 1;
    options.heartbeat_interval_ms = static_cast<int>(request.interval * 1000);
    options.protocol = 1;
    options.callback = &LeaseNews::receive;
    options.user_data = &news;
    if (options.wait_seconds > 0) {
        QTextStream(stderr) << "nivralic-client: waiting up to " << options.wait_seconds
                            << " s in line when no seat is free\n";
        // In line, Ctrl-C ends the program at once: its closed connection takes it out of the line.
        std::signal(SIGINT, SIG_DFL);
    }
    nivralic_lease *lease = nullptr;
    const int code = nivralic_acquire(client.get(), request.product.constData(), request.version.constData(),
                                      &options, &lease);
    // Back to the flag for the hold, so that Ctrl-C releases the seat instead of killing the
    // program.
    std::signal(SIGINT, requestStop);
    const QByteArray body = nivralic_last_answer();
    // Without an answer from the server the library's message is the only explanation, and the
    // exit code is that of a failure. A refusal that came with an answer ends as Denied further
    // down.
    if (body.isEmpty())
        return fail(QString::fromUtf8(nivralic_last_message()));
    // A body that is not a JSON object gives an empty one here, which the license check below then
    // reports. Printing comes before the test of code so that --json shows refusals too.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    if (request.json)
        out() << QJsonDocument(answer).toJson(QJsonDocument::Compact) << Qt::endl;
    if (code != NIVRALIC_OK) {
        if (!request.json)
            out() << "denied: " << printable(answer.value(QStringLiteral("message"))) << Qt::endl;
        return Denied;
    }
    const QJsonValue license = answer.value(QStringLiteral("license"));
    if (!license.isObject()) {
        // The seat is already taken at this point, so it is given back before the error is
        // reported.
        nivralic_release(lease);
        return fail(QStringLiteral("unexpected answer to the acquire request: %1").arg(QString::fromUtf8(body.left(200))));
    }
    if (!request.json) {
        const QJsonObject record = license.toObject();
        out() << "granted: license " << printable(record.value(QStringLiteral("id"))) << " ("
              << printable(record.value(QStringLiteral("product"))) << ' '
              << printable(record.value(QStringLiteral("version"))) << ", " << expiryText(record) << ")" << Qt::endl;
    }
    if (request.resumable && answer.value(QStringLiteral("resumeToken")).toString().isEmpty())
        QTextStream(stderr) << "nivralic-client: warning: the server gave no resume token; this lease ends with its "
                               "connection\n";
    return hold(lease, request, news);
}
