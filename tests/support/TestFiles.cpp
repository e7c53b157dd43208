/*
 * Reads and writes whole files for tests and prepares symbolic-link entries for bsdtar.
 */
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray readFileOrMark(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    // QFile creates a file but not its folder. The result needs no check here, as open() fails
    // when the folder is missing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QString archiveLinkEntry(const QString &folder, const QString &name, const QString &target)
{
#ifdef Q_OS_WIN
    // mtree writes blanks, "#" and "\" as octal escapes.
    const auto escaped = [](const QString &text) {
        QByteArray out;
        for (const char c : text.toUtf8()) {
            // A blank becomes "\040" and "#" becomes "\043"; the fixed three digits keep a digit
            // that follows in the name out of the escape.
            if (c == ' ' || c == '\t' || c == '#' || c == '\\')
                out += '\\' + QByteArray::number(static_cast<unsigned char>(c), 8).rightJustified(3, '0');
            else
                out += c;
        }
        return out;
    };
    const QString description = folder + QStringLiteral("/../links.mtree");
    if (!writeFile(description, "#mtree\n" + escaped(name) + " type=link link=" + escaped(target) + '\n'))
        return QString();
    // The "@" tells bsdtar to take the entries from the named description instead of adding that
    // file itself.
    return QStringLiteral("@../links.mtree");
#else
    if (!QFile::link(target, folder + QLatin1Char('/') + name))
        return QString();
    return name;
#endif
}
