/*
 * Collects the usage rows of the whole cluster into one merged journal. gather() adds this node's
 * own journal first, then asks the other members one after another over plain HTTP through
 * fetchRows(). Each node gets one NodeAnswer, in which a failure is recorded as text, so a member
 * that is down does not stop the report.
 */
#include "cluster/ClusterReports.h"

#include "cluster/EtcdGateway.h"
#include "cluster/NameResolver.h"
#include "http/HttpConnection.h"
#include "http/SocketStream.h"

#include <QDeadlineTimer>
#include <QUrl>

#include <unistd.h>

namespace LicenseServer {

namespace {

// A member's rows come in lines of a few hundred bytes; a piece or a line
// larger than these is no journal.
constexpr qint64 chunkLimit = 1024 * 1024;
constexpr int lineLimit = 64 * 1024;

// Closes the descriptor SocketStream does not own.
struct Descriptor {
    // Not to be copied, as each copy would close the same descriptor. A negative value means that
    // no connection was made.
    int value;
    ~Descriptor()
    {
        if (value >= 0)
            ::close(value);
    }
};

} // namespace

std::vector<NodeAnswer> ClusterReports::gather(MergedJournal &merged, const QString &ownJournal, const QString &ownName,
                                               const QList<ClusterMember> &members, const UsageQuery &query)
{
    std::vector<NodeAnswer> answers;
    NodeAnswer own{ownName, QString(), true, QString()};
    own.answered = merged.addOwn(ownJournal, query, ownName, own.errorText);
    answers.push_back(own);
    for (const ClusterMember &member : members) {
        if (member.name == ownName)
            continue;
        NodeAnswer answer{member.name, member.address, false, QString()};
        if (merged.beginNode(answer.errorText)) {
            // A member counts as answered only if its rows came whole and keepNode() took them;
            // otherwise dropNode() undoes what beginNode() started, so no half-read member stays
            // in the report. If beginNode() itself fails, there is nothing to drop.
            answer.answered = fetchRows(merged, member, query, answer.errorText) && merged.keepNode(answer.errorText);
            if (!answer.answered)
                merged.dropNode();
        }
        answers.push_back(answer);
    }
    return answers;
}

bool ClusterReports::fetchRows(MergedJournal &merged, const ClusterMember &member, const UsageQuery &query,
                               QString &errorText)
{
    const QUrl url(QStringLiteral("http://") + member.address);
    // port() gives -1 for an address without a port, so "host" is refused and "host:8080" passes.
    if (!url.isValid() || url.port() <= 0) {
        errorText = QStringLiteral("its address '%1' cannot be read").arg(member.address);
        return false;
    }
    NameResolver resolver;
    std::vector<SocketAddress> addresses;
    // One deadline covers both the name lookup and the connecting, so a slow lookup leaves less
    // time for the connection.
    const QDeadlineTimer connectDeadline(connectTimeoutMs);
    if (!resolver.resolve(url.host().toUtf8(), QByteArray::number(url.port()), connectDeadline, addresses, errorText))
        return false;
    // Declared before the socket and the connection, so it is destroyed after them and closes the
    // descriptor on every return below.
    const Descriptor descriptor{connectToAny(addresses, connectDeadline, errorText)};
    if (descriptor.value < 0)
        return false;
    SocketStream socket(descriptor.value);
    HttpConnection connection(socket, readTimeoutMs);
    const QByteArray path = "/usage/rows?from=" + query.from.toString(Qt::ISODate).toUtf8()
        + "&to=" + query.to.toString(Qt::ISODate).toUtf8();
    HttpResponse response;
    ReadError error;
    if (!connection.writeRequest("GET " + path + " HTTP/1.1\r\nHost: " + member.address.toUtf8()
                                     + "\r\nConnection: close\r\n\r\n",
                                 errorText)
        || !connection.readResponseHead(response, error, readTimeoutMs)) {
        // writeRequest() reports into errorText but readResponseHead() into error, so the second
        // is used where the first left no text.
        if (errorText.isEmpty())
            errorText = error.text;
        return false;
    }
    if (response.statusCode != 200) {
        errorText = QStringLiteral("it answered %1").arg(response.statusCode);
        return false;
    }
    QByteArray pending;
    QByteArray chunk;
    // Chunks need not end at a line's end, so the rest waits in pending: "a\nb" followed by "c\n"
    // adds the rows "a" and "bc". An empty chunk marks the end of the answer.
    do {
        if (!connection.readChunk(chunk, error, readTimeoutMs, chunkLimit)) {
            errorText = QStringLiteral("its rows did not come whole: ") + error.text;
            return false;
        }
        pending += chunk;
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            if (!merged.addLine(pending.left(end), member.name, errorText))
                return false;
            pending.remove(0, end + 1);
        }
        // Whole rows are gone from pending by now, so this measures the unfinished one and keeps a
        // member that sends no newline from filling the memory.
        if (pending.size() > lineLimit) {
            errorText = QStringLiteral("it sent a row longer than %1 bytes").arg(lineLimit);
            return false;
        }
    } while (!chunk.isEmpty());
    return true;
}

} // namespace LicenseServer
