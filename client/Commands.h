// The tool's commands, one file each. Each returns the tool's exit code.
#pragma once

#include <QCommandLineParser>
#include <QUrlQuery>

int acquireCommand(const QCommandLineParser &parser);
int borrowCommand(const QCommandLineParser &parser);
int returnCommand(const QCommandLineParser &parser);
int statusCommand(const QCommandLineParser &parser);
int usageCommand(const QCommandLineParser &parser);
int removeCommand(const QCommandLineParser &parser);
int auditCommand(const QCommandLineParser &parser);
// drain, or undrain when draining is false.
int drainCommand(const QCommandLineParser &parser, bool draining);

// The days of a report, usage or audit: --from and --to, by default the
// last 30 days to today (UTC).
QUrlQuery dayRange(const QCommandLineParser &parser);
