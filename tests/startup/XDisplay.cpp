/*
 * Provides a private X screen for tests by running Xvfb, with a compositor or window manager on it
 * if asked. The constructor checks the tools, starts the server, learns the display number and
 * then starts the desktop; a failure leaves a reason in m_why. Later queries and actions go
 * through tool(), which runs one command-line program on this display and returns its output.
 * Windows are passed around as X window ids, as xdotool prints them.
 */
#include "tests/startup/XDisplay.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

namespace {
// Applies to each wait separately, so one call that uses several tools can take longer.
constexpr int kToolTimeoutMs = 10000;
} // namespace

XDisplay::XDisplay(const QSize &screen, Desktop desktop)
{
    // Looked up before anything starts, so a missing tool is named here and does not show up later
    // as a failed query.
    for (const char *program : {"Xvfb", "xdotool", "xprop", "import"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()) {
            m_why = QStringLiteral("%1 is not installed").arg(QLatin1String(program));
            return;
        }
    }
    // -displayfd picks a free display number and tells it on the given descriptor.
    m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                            // what is set on the root window outlives the clients that set it
                                            QStringLiteral("-noreset"),
                                            QStringLiteral("-screen"), QStringLiteral("0"),
                                            QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp")});
    const QDeadlineTimer deadline(kToolTimeoutMs);
    QByteArray number;
    // The number may arrive in pieces, so reading goes on to the line end: "9" and then "9\n" give
    // 99. A wait that fails, by time or because the server ended, stops the loop.
    while (!number.endsWith('\n') && m_server.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
        number += m_server.readAllStandardOutput();
    number = number.trimmed();
    if (number.isEmpty()) {
        m_why = QStringLiteral("Xvfb did not start");
        return;
    }
    // Set before startDesktop(), which puts it into the environment of its program and of the
    // tools it polls with.
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    if (!startDesktop(desktop)) {
        m_why = QStringLiteral("the desktop of the screen did not start");
        // An empty display again, as after the failures above, although the server runs until the
        // destructor.
        m_display.clear();
    }
}

// Returns true once the desktop program shows on the screen that it works; a started process alone
// is not enough, as windows opened too early would miss it.
bool XDisplay::startDesktop(Desktop desktop)
{
    if (desktop == Desktop::Bare)
        return true;
    const bool compositor = desktop == Desktop::Compositor;
    const QString program = compositor ? QStringLiteral("xcompmgr") : QStringLiteral("openbox");
    if (QStandardPaths::findExecutable(program).isEmpty())
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    m_desktop.setProcessEnvironment(environment);
    // openbox is kept from looking for a session manager, which this screen does not have.
    m_desktop.start(program, compositor ? QStringList() : QStringList{QStringLiteral("--sm-disable")});
    if (!m_desktop.waitForStarted(kToolTimeoutMs))
        return false;
    // Running once it has said so on the screen: xcompmgr names the window that holds
    // the compositing selection, openbox announces itself on the root window.
    const QDeadlineTimer deadline(kToolTimeoutMs);
    // Also ends when the program quits, so a desktop that fails at once does not use up the whole
    // time limit.
    while (!deadline.hasExpired() && m_desktop.state() == QProcess::Running) {
        bool ok = false;
        const QByteArray seen = compositor
            ? tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^xcompmgr$")}, &ok)
            : tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, &ok);
        // For xprop the text decides: it can answer without error that the property is not there,
        // so a window id must be in the output.
        if (ok && (compositor ? !seen.trimmed().isEmpty() : seen.contains("window id")))
            return true;
        QThread::msleep(50);
    }
    return false;
}

XDisplay::~XDisplay()
{
    // The desktop goes first because it is a client of the server and would lose its connection
    // otherwise. Both get five seconds to end politely before they are killed.
    if (m_desktop.state() != QProcess::NotRunning) {
        m_desktop.terminate();
        if (!m_desktop.waitForFinished(5000))
            m_desktop.kill();
        m_desktop.waitForFinished(5000);
    }
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
        m_server.waitForFinished(5000);
    }
}

// Runs one program to its end and returns its standard output, also after a failure, so callers
// that care must look at `ok`. It may be null.
QByteArray XDisplay::tool(const QString &program, const QStringList &arguments, bool *ok) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(kToolTimeoutMs);
    // Success needs all three: ended in time, not crashed, exit code 0. The later two mean nothing
    // for a process that is still running.
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // A program that hangs is killed here, so it does not outlive the call.
    if (!finished)
        process.kill();
    return process.readAllStandardOutput();
}

// An empty list stands both for no visible window and for a failed search, which suits polling
// until a window appears.
QList<qulonglong> XDisplay::visibleWindows(qint64 pid) const
{
    QList<qulonglong> windows;
    const QString found = QString::fromUtf8(tool(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                QStringLiteral("--pid"), QString::number(pid)}));
    for (const QString &line : found.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        bool ok = false;
        // Lines that are not a plain decimal number are skipped, so stray output does not turn
        // into window 0.
        const qulonglong id = line.trimmed().toULongLong(&ok);
        if (ok)
            windows << id;
    }
    return windows;
}

QRect XDisplay::geometry(qulonglong window) const
{
    // "WIDTH=945" ... lines of --shell output.
    const QString text = QString::fromUtf8(tool(QStringLiteral("xdotool"),
        {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)}));
    // A missing line gives -1, so a failed query ends as a rectangle with negative size, which is
    // not valid.
    auto field = [&text](const char *name) {
        // Anchored to whole lines, so "X" cannot match inside another name. The sign is allowed
        // because a window may lie left of or above the screen.
        const auto match = QRegularExpression(QStringLiteral("^%1=(-?\\d+)$").arg(QLatin1String(name)),
                                              QRegularExpression::MultilineOption)
                               .match(text);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return QRect(field("X"), field("Y"), field("WIDTH"), field("HEIGHT"));
}

QString XDisplay::title(qulonglong window) const
{
    // Trimming removes the line end xdotool adds, and with it spaces at either end of the title.
    return QString::fromUtf8(
        tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(window)}).trimmed());
}

// Takes the quoted parts in order, the instance name first and the class second; the list is empty
// if the window has no such property.
QStringList XDisplay::windowClass(qulonglong window) const
{
    // WM_CLASS(STRING) = "Orvex", "VelmoraOrvex"
    const QString text = QString::fromUtf8(tool(QStringLiteral("xprop"),
        {QStringLiteral("-id"), QString::number(window), QStringLiteral("WM_CLASS")}));
    QStringList names;
    auto matches = QRegularExpression(QStringLiteral("\"([^\"]*)\"")).globalMatch(text);
    while (matches.hasNext())
        names << matches.next().captured(1);
    return names;
}

double XDisplay::opacity(qulonglong window) const
{
    const QString text = QString::fromUtf8(tool(QStringLiteral("xprop"),
        {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_WINDOW_OPACITY")}));
    const auto match = QRegularExpression(QStringLiteral("= (\\d+)")).match(text);
    // By convention a window without this property is fully opaque; a failed query looks the same.
    if (!match.hasMatch())
        return 1.0;
    // The property is a 32-bit fraction of full opacity: 2147483647 out of 4294967295 is about
    // 0.5.
    return double(match.captured(1).toULongLong()) / double(0xffffffffu);
}

QImage XDisplay::grab(qulonglong window) const
{
    bool ok = false;
    const QByteArray png = tool(QStringLiteral("import"), {QStringLiteral("-window"), QString::number(window),
                                                           QStringLiteral("png:-")},
                                &ok);
    // Success is tested first, so cut-off output of a failed grab is not decoded; the caller gets
    // a null image.
    return ok ? QImage::fromData(png, "PNG") : QImage();
}

QImage XDisplay::grabScreen() const
{
    bool ok = false;
    // The root window stands for the whole screen, with the windows as they overlap there.
    const QByteArray png = tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                           QStringLiteral("png:-")},
                                &ok);
    return ok ? QImage::fromData(png, "PNG") : QImage();
}

bool XDisplay::pressKey(qulonglong window, const QString &key) const
{
    bool ok = false;
    // One command line does both steps: the key goes to whichever window has the focus, so it is
    // sent after the focus change has taken effect.
    tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                     QString::number(window), QStringLiteral("key"), key},
         &ok);
    return ok;
}

qulonglong XDisplay::activeWindow() const
{
    bool ok = false;
    const QByteArray out = tool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}, &ok);
    // 0 means no active window or a failed query. The answer comes from a property the window
    // manager keeps, so a bare screen has none to give.
    return ok ? out.trimmed().toULongLong() : 0;
}

bool XDisplay::minimise(qulonglong window) const
{
    bool ok = false;
    // Waits until the window is really gone from the screen; the window manager has to carry out
    // the request.
    tool(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"), QString::number(window)}, &ok);
    return ok;
}

bool XDisplay::click(const QPoint &point) const
{
    bool ok = false;
    // A synchronised move waits for the pointer to move: from beside the point, so that
    // it also comes when the pointer is already there.
    tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(point.x() + 1),
                                     QString::number(point.y() + 1), QStringLiteral("mousemove"),
                                     QStringLiteral("--sync"), QString::number(point.x()),
                                     QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")},
         &ok);
    // For the point (10, 20) the pointer goes to (11, 21), then to (10, 20), and the click follows
    // there.
    return ok;
}

bool XDisplay::setWorkArea(const QRect &area) const
{
    bool ok = false;
    // Writes four 32-bit numbers, x, y, width and height: an 800 by 570 area below a 30-pixel bar
    // is "0, 30, 800, 570". xprop disconnects right after, and the value stays because the server
    // runs with -noreset.
    tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_WORKAREA"),
                                   QStringLiteral("32c"), QStringLiteral("-set"), QStringLiteral("_NET_WORKAREA"),
                                   QStringLiteral("%1, %2, %3, %4").arg(area.x()).arg(area.y()).arg(area.width())
                                       .arg(area.height())},
         &ok);
    return ok;
}
