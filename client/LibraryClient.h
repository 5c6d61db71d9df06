// A client of the library for the commands that take seats through it.
#pragma once

#include <nivralic/nivralic.h>

#include <QCommandLineParser>
#include <QString>

#include <memory>

using LibraryClient = std::unique_ptr<nivralic_client, decltype(&nivralic_client_free)>;

// A client of the library for servers, with the TLS files given; null with
// errorText when it cannot be made.
LibraryClient makeClient(const QCommandLineParser &parser, const QString &servers, QString &errorText);
