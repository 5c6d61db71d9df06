// nivralic-client: takes a seat from a license server and keeps it, or checks
// that a server answers. For administrators and for load tests.
#include "Commands.h"
#include "Output.h"
#include "ServerConnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

// The user this tool runs as, as the system knows them.
QString loginName()
{
    // The entry lies in storage that the C library owns and may overwrite at the next lookup, so
    // the name is copied into a QString at once. The effective user id is asked for, so under sudo
    // the name is root's, whatever USER says.
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    // Reached when the user database has no entry for the id, as in a container run under an
    // arbitrary number. With USER unset as well, the result is an empty string, and that becomes
    // the default of --user.
    return QString::fromLocal8Bit(qgetenv("USER"));
}

} // namespace

// Control runs one way: declare the options, parse, check the certificate pair, store the TLS
// files, then hand the parser to the one function that matches the command. That function's return
// value, or fail()'s, becomes the exit status. The command functions get the whole parser, so
// position 0 of the arguments they see is still the command's own name.
int main(int argc, char *argv[])
{
    // Has to exist before parser.process(app), which takes the arguments from it. It stays alive
    // on this stack frame until main returns, so the commands run with an application object in
    // place.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nivralic-client"));
    // NIVRALIC_VERSION has to be defined by the build as a quoted string, because QStringLiteral
    // accepts nothing but a literal. --version prints it after the application name set above.
    QCoreApplication::setApplicationVersion(QStringLiteral(NIVRALIC_VERSION));

    QCommandLineParser parser;
    // Only --help shows this text, and the parser takes no rules from it. A new command therefore
    // has to be added in three places: here, in the description of the positional argument, and in
    // the chain of comparisons at the end of main.
    parser.setApplicationDescription(QStringLiteral(
        "Takes a seat from a Nivra license server, or checks that one answers.\n"
        "HOST:PORT may be written https://HOST:PORT for a server that speaks TLS.\n"
        "  acquire HOST:PORT PRODUCT VERSION   take a seat and keep it with heartbeats\n"
        "                                      until --hold ends or Ctrl-C; exit 0 granted,\n"
        "                                      2 denied, 1 error; --wait SECONDS waits in\n"
        "                                      line when no seat is free\n"
        "  acquire --server HOST:PORT,HOST:PORT [--resumable] PRODUCT VERSION\n"
        "                                      the same from the first server that answers;\n"
        "                                      --resumable moves the lease to the next one\n"
        "                                      when its connection is lost\n"
        "  borrow HOST:PORT PRODUCT VERSION --for DURATION\n"
        "                                      borrow a seat for up to DURATION (30m, 8h,\n"
        "                                      14d) as the server's policy allows; kept on\n"
        "                                      this machine for applications to use offline\n"
        "  return HOST:PORT PRODUCT VERSION    give a borrowed seat back before its end\n"
        "  status HOST:PORT                    the licenses, their seats and denials, and the\n"
        "                                      clients; exit 0 when the server answers\n"
        "  usage HOST:PORT                     seat-hours, clients, users, hosts, peaks and\n"
        "                                      denials from the usage journal (--from, --to,\n"
        "                                      --license, --by, --csv, --json); --sessions:\n"
        "                                      one CSV row per session instead; --wide: a\n"
        "                                      CSV row per day; --what-if: how many seats\n"
        "                                      each license needed\n"
        "  remove HOST:PORT --lease ID|--user NAME|--host NAME --token-file FILE [--hold-off SECONDS]\n"
        "                                      an administrator ends leases (admin API)\n"
        "  drain HOST:PORT --token-file FILE   no new seats are granted there; leases stay\n"
        "  undrain HOST:PORT --token-file FILE seats are granted there again\n"
        "  audit HOST:PORT --token-file FILE   the admin actions kept in the usage journal\n"
        "                                      (--from, --to, --json)"));
    parser.addHelpOption();
    parser.addVersionOption();
    // This too is only help text. QCommandLineParser checks neither the number of positional
    // arguments nor their values, so a missing or misspelt command gets through parsing and is
    // caught at the end of main.
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("acquire, borrow, return, status, usage, remove, drain, undrain or audit"));
    // One list serves all commands, so the parser accepts --csv with acquire too. An entry with a
    // value name, such as SECONDS, takes a value; one without, such as json, is a switch. A last
    // string is the default, which value() returns while isSet() stays false: without --interval,
    // value() gives "5". Since user and host have defaults, only isSet() tells whether they were
    // typed, which matters where they select leases to end. Ranges named in the descriptions
    // aren't enforced here; values arrive as plain strings.
    parser.addOptions({{QStringLiteral("token"), QStringLiteral("Session token sent with the request."),
                        QStringLiteral("T"), QStringLiteral("nivralic-client")},
                       {QStringLiteral("hold"), QStringLiteral("Seconds to keep the seat, up to 366 days; default until Ctrl-C."),
                        QStringLiteral("SECONDS")},
                       {QStringLiteral("interval"), QStringLiteral("Seconds between heartbeats, 0.1 to 3600 (default 5); the "
                                                                   "server ends a lease after 10 s without one."),
                        QStringLiteral("SECONDS"), QStringLiteral("5")},
                       {QStringLiteral("wait"), QStringLiteral("With acquire: when no seat is free, wait in line for "
                                                               "one up to this long (the server may cap it)."),
                        QStringLiteral("SECONDS")},
                       {QStringLiteral("server"), QStringLiteral("With acquire: the servers to ask, in order, "
                                                                 "separated by commas (in place of HOST:PORT)."),
                        QStringLiteral("HOST:PORT,...")},
                       {QStringLiteral("resumable"), QStringLiteral("With acquire: when the connection is lost, take "
                                                                    "the same seat over on the next server that answers.")},
                       {QStringLiteral("json"), QStringLiteral("Print the server's JSON answer as it is.")},
                       {QStringLiteral("for"), QStringLiteral("With borrow: how long to borrow the seat for, as 30m, "
                                                              "8h or 14d."),
                        QStringLiteral("DURATION")},
                       {QStringLiteral("from"), QStringLiteral("First day of the usage report (default 29 days ago)."),
                        QStringLiteral("YYYY-MM-DD")},
                       {QStringLiteral("to"), QStringLiteral("Last day of the usage report (default today, UTC)."),
                        QStringLiteral("YYYY-MM-DD")},
                       {QStringLiteral("license"), QStringLiteral("Only this license in the usage report."),
                        QStringLiteral("ID")},
                       {QStringLiteral("csv"), QStringLiteral("Print the usage report as CSV.")},
                       {QStringLiteral("sessions"), QStringLiteral("With usage: print one CSV row per session (user, "
                                                                   "host, address, license, start, end, seconds, how "
                                                                   "it ended), for chargeback.")},
                       {QStringLiteral("wide"), QStringLiteral("With usage: CSV of one row per day, a column for each "
                                                               "license's peak and each product's denials.")},
                       {QStringLiteral("what-if"), QStringLiteral("With usage: per license the exact peak, hours at "
                                                                  "full, denied demand, utilisation, and its demand "
                                                                  "replayed against other seat counts.")},
                       {QStringLiteral("user"), QStringLiteral("User name sent with acquire, borrow and return (default: the login name); "
                                                               "with remove: the user whose leases end."),
                        QStringLiteral("NAME"), loginName()},
                       {QStringLiteral("host"), QStringLiteral("Host name sent with acquire, borrow and return (default: this machine's); "
                                                               "with remove: the host whose leases end."),
                        QStringLiteral("NAME"), QSysInfo::machineHostName()},
                       {QStringLiteral("lease"), QStringLiteral("With remove: the id of the lease to end."),
                        QStringLiteral("ID")},
                       {QStringLiteral("hold-off"), QStringLiteral("With remove: seconds the removed holders are denied "
                                                                   "(0 to 86400, default 0)."),
                        QStringLiteral("SECONDS")},
                       {QStringLiteral("by"), QStringLiteral("With usage: seat-hours, peaks and denials per user or "
                                                             "host as well."),
                        QStringLiteral("user|host")},
                       {QStringLiteral("token-file"), QStringLiteral("Admin commands: a file holding the bearer token."),
                        QStringLiteral("FILE")},
                       {QStringLiteral("ca-file"), QStringLiteral("https: the CA certificate (PEM) that issued the "
                                                                  "server's; default the system's."),
                        QStringLiteral("FILE")},
                       {QStringLiteral("cert"), QStringLiteral("https: this client's certificate (PEM), for a server "
                                                               "that asks for one."),
                        QStringLiteral("FILE")},
                       {QStringLiteral("key"), QStringLiteral("https: the private key (PEM) of --cert."),
                        QStringLiteral("FILE")}});
    // Does not return for --help, --version, an unknown option or an option without its value: Qt
    // prints its text and ends the process. The code below can therefore rely on a command line
    // that parsed. Options may stand before or after the positional arguments.
    parser.process(app);
    // Comparing the two flags is an exclusive or: both given or neither given passes, while --cert
    // alone (true against false) fails. Only presence is compared; the files aren't opened here.
    // The test comes before the dispatch, so it holds for every command.
    if (parser.isSet(QStringLiteral("cert")) != parser.isSet(QStringLiteral("key")))
        return fail(QStringLiteral("--cert and --key go together"));
    // A static call, made once before any command runs, so that the files are in place before a
    // command can open a connection. The order is CA file, certificate, key; all three are
    // strings, so a swap would still compile. An option that wasn't given yields an empty string,
    // as these three have no default.
    ServerConnection::setTlsFiles({parser.value(QStringLiteral("ca-file")), parser.value(QStringLiteral("cert")),
                                   parser.value(QStringLiteral("key"))});

    // value(0) returns an empty string when the list is empty, where at(0) would be out of range.
    // A call without arguments thus gets as far as the "no command given" message.
    const QString command = parser.positionalArguments().value(0);
    // Names are compared whole and with case, so "Acquire" or "acq" falls through to the
    // unknown-command message. No two names are equal, so the order of these tests doesn't matter.
    if (command == QLatin1String("acquire"))
        return acquireCommand(parser);
    if (command == QLatin1String("borrow"))
        return borrowCommand(parser);
    if (command == QLatin1String("return"))
        return returnCommand(parser);
    if (command == QLatin1String("status"))
        return statusCommand(parser);
    if (command == QLatin1String("usage"))
        return usageCommand(parser);
    if (command == QLatin1String("remove"))
        return removeCommand(parser);
    if (command == QLatin1String("audit"))
        return auditCommand(parser);
    // Both commands share one function, and the flag carries the direction: true for drain, false
    // for undrain. No third value can reach it, because the condition lets only these two names
    // in.
    if (command == QLatin1String("drain") || command == QLatin1String("undrain"))
        return drainCommand(parser, command == QLatin1String("drain"));
    // Tested after the names, none of which is empty, and before the last message, which would
    // otherwise quote an empty command. An explicit "" argument ends here as well.
    if (command.isEmpty())
        return fail(QStringLiteral("no command given; try --help"));
    return fail(QStringLiteral("unknown command '%1'; try --help").arg(command));
}
