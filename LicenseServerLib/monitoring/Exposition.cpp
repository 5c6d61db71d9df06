/*
 * Collects the page as a list of lines in the order of the calls and joins them at the end.
 * Starting a family also stores its name for the plain samples that follow, so the family has to
 * come before them.
 */
#include "monitoring/Exposition.h"

namespace LicenseServer {

namespace {

// A label value as the text format wants it: backslash, quote and line
// break escaped.
QString labelValue(const QString &value)
{
    QString escaped = value;
    // Backslashes go first: done last, this would double the ones added for quotes and line
    // breaks.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    escaped.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return escaped;
}

} // namespace

void Exposition::family(const char *name, const char *type, const char *help)
{
    m_lines << QStringLiteral("# HELP %1 %2").arg(QLatin1String(name), QLatin1String(help))
            << QStringLiteral("# TYPE %1 %2").arg(QLatin1String(name), QLatin1String(type));
    m_name = QLatin1String(name);
}

void Exposition::sampleOf(const QString &name, double value, const QStringList &labels)
{
    QStringList pairs;
    // A last name without a value is left out: three entries give one pair.
    for (int i = 0; i + 1 < labels.size(); i += 2)
        pairs << QStringLiteral("%1=\"%2\"").arg(labels[i], labelValue(labels[i + 1]));
    const QString labelText =
        pairs.isEmpty() ? QString() : QLatin1Char('{') + pairs.join(QLatin1Char(',')) + QLatin1Char('}');
    // Fifteen digits keep epoch seconds whole; the default six would turn 1700000001 into 1.7e+09.
    m_lines << QStringLiteral("%1%2 %3").arg(name, labelText, QString::number(value, 'g', 15));
}

void Exposition::single(const char *name, const char *type, const char *help, double value)
{
    family(name, type, help);
    sample(value);
}

QByteArray Exposition::text() const
{
    // The format wants a line break after the last line too.
    return (m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

} // namespace LicenseServer
