#pragma once

#include <QString>
#include <QStringList>

// What a run of nivralic-client printed (standard output and error merged)
// and its exit code; -1 when it did not end by itself within 20 s.
struct ClientRun {
    int exitCode = -1;
    QString output;
};

// Runs nivralic-client while this thread's event loop keeps serving, so an
// in-process scripted server can answer it.
ClientRun runClient(const QStringList &arguments);
// The binary of nivralic-client, for a test that runs it on its own.
QString clientToolPath();
// The same for nivralic-license.
ClientRun runLicenseTool(const QStringList &arguments);
