#pragma once

#include "ScriptedStream.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

// Silences the message log: the code under test logs every lease.
inline void silenceLog()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

// The first input byte chooses how the rest arrives: in pieces of 1 to 97
// bytes, 100 ms apart on the stream's clock; the peer closes after the last.
inline void scriptArrivals(ScriptedStream &stream, const uint8_t *data, size_t size)
{
    if (size == 0) {
        stream.closeAt(0);
        return;
    }
    const int piece = 1 + data[0] % 97;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    qint64 at = 0;
    for (int i = 0; i < bytes.size(); i += piece, at += 100)
        stream.sendAt(at, bytes.mid(i, piece));
    stream.closeAt(at + 100);
}
