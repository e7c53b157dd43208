// A discrete-event simulation of one release reaching a million installs, driven by the
// client's own rules: the rollout cohort (Rollout), Retry-After (RetryAfter) and the
// deferral with its back-off across starts (UpdateDeferral), the same code the client
// runs at start-up.
//
// The world: every working day each install starts once between 9:00 and 9:30, then
// again at random (exponential gaps, --restart-min on average) until 18:00; an install
// that has just updated starts again --restart-after-update-s later (the updater's
// restart). Every start fetches the manifest unless a deferral holds. The service
// answers --capacity requests per second and sheds the rest with 503 and
// "Retry-After: --retry-after"; --network-failure of the requests fail on the way
// (back-off). The release goes out at --first-percent on day 1 and at 100 % on day 2.
//
// The same world runs a second time with a reference client that honours Retry-After
// the common way, by asking again in the same run the moment it ends: that is where a
// synchronized retry wave comes from. Prints the figures of both and draws requests
// per minute into a PNG (--png).
//
// A second world puts the release at 100 % from day 1 and lets the update attempts
// themselves fail: --attempt-failure of them at random (a cut transfer, a wrong body, a
// time-out), and every one during a store outage from 10:00 to 11:00 on day 1. It runs
// with the client's rules (such a failure backs off and is tried again) and with the
// rules before them (any failed attempt blocked the version for good), and prints the
// share of the installs on the new version 1, 3 and 7 days after the release.

#include "update/RetryAfter.h"
#include "update/Rollout.h"
#include "update/UpdateDeferral.h"

#include <QColor>
#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <vector>

namespace {

constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
constexpr int kDays = 3; // the Retry-After world
constexpr int kMostDays = 8;

struct Settings
{
    int clients = 1000000;
    int capacity = 250; // requests per second
    int retryAfterSeconds = 600;
    double restartMeanMinutes = 120;
    int restartAfterUpdateSeconds = 30;
    double networkFailure = 0.005;
    int firstHundredths = 1000;
    QString salt = QStringLiteral("2.40-r1");
    quint64 seed = 20261219;
    int days = kDays;
    // Update attempts that fail on the way, at random and during the store's outage.
    double attemptFailure = 0;
    qint64 outageStart = -1; // from t = 0; -1: none
    qint64 outageLength = kHour;
};

enum class Client {
    Product,          // the client's rules
    RetryAtTheSecond, // the reference for Retry-After
    BlockedByFailure, // the rules before: any failed attempt blocks the version
};

struct Result
{
    std::vector<int> perMinute = std::vector<int>(kMostDays * 24 * 60, 0); // requests that reached the service
    std::vector<int> shedPerMinute = std::vector<int>(kMostDays * 24 * 60, 0);
    int peakPerSecond = 0;
    qint64 requests = 0;
    qint64 shed = 0;
    qint64 networkFailures = 0;
    qint64 attempts = 0;
    qint64 failedAttempts = 0;
    std::vector<qint64> updatedAt; // per client, -1 when never
    std::vector<char> blocked;     // per client: the version blocked for good
    std::vector<char> inFirstCohort;
    double seconds = 0;
};

// Wall time of the simulation's t = 0: Monday 2026-12-21 00:00 UTC.
const qint64 kEpoch = QDateTime(QDate(2026, 12, 21), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();

Result simulate(const Settings &settings, Client kind)
{
    QElapsedTimer clock;
    clock.start();
    Result result;
    const int n = settings.clients;
    std::mt19937_64 random(settings.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::exponential_distribution<double> gap(1.0 / (settings.restartMeanMinutes * kMinute));

    // The installs' own ids, 128 random bits each.
    std::vector<QByteArray> ids(n);
    for (QByteArray &id : ids) {
        id.resize(16);
        for (int i = 0; i < 16; i += 8) {
            const quint64 bits = random();
            memcpy(id.data() + i, &bits, 8);
        }
    }
    std::vector<UpdateDeferral> deferral(n);
    result.updatedAt.assign(n, -1);
    result.blocked.assign(n, 0);
    const qint64 end = settings.days * kDay;
    result.inFirstCohort.assign(n, 0);
    const Rollout first = Rollout::of(settings.firstHundredths, settings.salt);
    const Rollout whole = Rollout::of(Rollout::kWhole, settings.salt);
    for (int i = 0; i < n; ++i)
        result.inFirstCohort[i] = first.includes(ids[i]) ? 1 : 0;
    const UpdateDeferral::Policy policy;

    // Events: time << 21 | client << 1 | extra, smallest first. An extra request (the
    // restart after an update, the reference's retry) does not begin a new chain of starts.
    std::priority_queue<quint64, std::vector<quint64>, std::greater<quint64>> events;
    auto push = [&](qint64 t, int client, bool extra) {
        events.push((quint64(t) << 21) | (quint64(client) << 1) | (extra ? 1 : 0));
    };
    auto morning = [&](int day) { return day * kDay + 9 * kHour + qint64(unit(random) * 30 * kMinute); };
    auto nextStart = [&](qint64 t) {
        const int day = int(t / kDay);
        const qint64 next = t + qint64(gap(random));
        if (next < day * kDay + 18 * kHour)
            return next;
        return morning(day + 1);
    };
    for (int i = 0; i < n; ++i)
        push(morning(0), i, false);

    std::vector<int> perSecond(settings.days * 24 * 3600, 0); // answered
    std::vector<int> arrivedPerSecond(settings.days * 24 * 3600, 0);
    const QByteArray retryAfterHeader = RetryAfter::seconds(settings.retryAfterSeconds);
    while (!events.empty()) {
        const quint64 event = events.top();
        events.pop();
        const qint64 t = qint64(event >> 21);
        const int c = int((event >> 1) & 0xFFFFF);
        const bool extra = event & 1;
        if (t >= end)
            break;
        if (!extra) {
            const qint64 next = nextStart(t);
            if (next < end)
                push(next, c, false);
        }
        // The client asks at a start only when no deferral holds; the reference asks
        // at every start and whenever its Retry-After ends.
        if (kind != Client::RetryAtTheSecond && deferral[c].holdsAt(kEpoch + t, policy))
            continue;

        ++result.requests;
        const int second = int(t / kSecond);
        if (unit(random) < settings.networkFailure) {
            ++result.networkFailures;
            if (kind != Client::RetryAtTheSecond)
                deferral[c] = UpdateDeferral::afterFailure(kEpoch + t, deferral[c].failures(), unit(random), policy);
            continue;
        }
        ++result.perMinute[t / kMinute];
        ++arrivedPerSecond[second];
        if (perSecond[second] >= settings.capacity) {
            ++result.shed;
            ++result.shedPerMinute[t / kMinute];
            const RetryAfter answer =
                RetryAfter::parse(retryAfterHeader, QDateTime::fromMSecsSinceEpoch(kEpoch + t, Qt::UTC),
                                  policy.retryAfterLimitMs);
            if (kind != Client::RetryAtTheSecond)
                deferral[c] = UpdateDeferral::afterRetryAfter(kEpoch + t, answer.waitMs(), deferral[c].failures(), policy);
            else
                push(t + answer.waitMs(), c, true);
            continue;
        }
        ++perSecond[second];
        const Rollout &rollout = t < kDay ? first : whole;
        if (result.updatedAt[c] >= 0 || result.blocked[c] || !rollout.includes(ids[c])) {
            // The manifest came and nothing is due: the streak ends.
            deferral[c] = UpdateDeferral();
            continue;
        }
        // The attempt: the delta from the store, then the handoff.
        ++result.attempts;
        const bool outage = settings.outageStart >= 0 && t >= settings.outageStart
                            && t < settings.outageStart + settings.outageLength;
        if (outage || unit(random) < settings.attemptFailure) {
            ++result.failedAttempts;
            if (kind == Client::BlockedByFailure)
                result.blocked[c] = 1;
            else
                deferral[c] = UpdateDeferral::afterFailure(kEpoch + t, deferral[c].failures(), unit(random), policy);
            continue;
        }
        deferral[c] = UpdateDeferral();
        result.updatedAt[c] = t;
        push(t + settings.restartAfterUpdateSeconds * kSecond, c, true);
    }
    result.peakPerSecond = *std::max_element(arrivedPerSecond.begin(), arrivedPerSecond.end());
    result.seconds = clock.elapsed() / 1000.0;
    return result;
}

// When `share` of the selected clients had the update, counted from `from`; -1 when never.
qint64 timeUntil(const Result &result, double share, const std::function<bool(int)> &selected, qint64 from)
{
    // `share` refers to all selected clients, while `times` holds only those that updated. Clients
    // without the update thus push the result later, or to -1.
    std::vector<qint64> times;
    qint64 count = 0;
    for (int i = 0; i < int(result.updatedAt.size()); ++i) {
        if (!selected(i))
            continue;
        ++count;
        if (result.updatedAt[i] >= 0)
            times.push_back(result.updatedAt[i]);
    }
    // Rounded up so that at least the share is reached: half of 5 clients needs 3, and the answer
    // is the third-earliest time, at index 2.
    const qint64 needed = qint64(std::ceil(share * count));
    // An empty selection needs 0 clients and has no time to report; without this test the index
    // below would be -1.
    if (needed == 0 || qint64(times.size()) < needed)
        return -1;
    // Only the element at that position has to be right, so a full sort of up to a million times
    // is avoided.
    std::nth_element(times.begin(), times.begin() + (needed - 1), times.end());
    return times[needed - 1] - from;
}

// The share of all installs on the new version `after` past t = `from`.
double shareUpdated(const Result &result, qint64 from, qint64 after)
{
    const qint64 at = from + after;
    const qint64 updated = std::count_if(result.updatedAt.begin(), result.updatedAt.end(),
                                         [at](qint64 t) { return t >= 0 && t <= at; });
    return double(updated) / double(std::max<std::size_t>(1, result.updatedAt.size()));
}

void reportShares(const char *name, const Result &r)
{
    const qint64 release = 9 * kHour;
    std::printf("  %-44s %9.3f %% %9.3f %% %9.3f %%   attempts %lld, failed %lld, blocked for good %lld\n", name,
                100 * shareUpdated(r, release, kDay), 100 * shareUpdated(r, release, 3 * kDay),
                100 * shareUpdated(r, release, 7 * kDay), static_cast<long long>(r.attempts),
                static_cast<long long>(r.failedAttempts),
                static_cast<long long>(std::count(r.blocked.begin(), r.blocked.end(), 1)));
}

QString duration(qint64 ms)
{
    if (ms < 0)
        return QStringLiteral("never (within the %1 days)").arg(kDays);
    // Adding half a minute rounds to the nearest one: 90 s becomes 2 minutes and prints as "0 h 02
    // min".
    const qint64 minutes = (ms + kMinute / 2) / kMinute;
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// How far one minute stands out from the minutes around it (three before, three after),
// at most, over the working day after the start window: a wave of retries that come back
// together stands out as a ratio well above 1, a load that merely rises or falls does not.
double waveRatio(const std::vector<int> &perMinute, int day)
{
    double largest = 0;
    // The bounds keep the neighbours inside the steady part of the day: the first window reaches
    // back to 9:42, after the morning rush, and the last one forward to 17:59, before the starts
    // stop.
    for (int m = day * 1440 + 9 * 60 + 45; m < day * 1440 + 18 * 60 - 3; ++m) {
        double around = 0;
        for (int k = 1; k <= 3; ++k)
            around += perMinute[m - k] + perMinute[m + k];
        around /= 6;
        // Skips nearly empty stretches, where a single request would look like a wave, and avoids
        // dividing by zero. Six neighbours of 100 around a minute of 300 give 3.0; a steady climb
        // from 100 to 160 in steps of 10 gives 130 / 130 = 1.0.
        if (around >= 1)
            largest = std::max(largest, perMinute[m] / around);
    }
    return largest;
}

int peakMinute(const std::vector<int> &perMinute)
{
    return *std::max_element(perMinute.begin(), perMinute.end());
}

// Cohort times count from 9:00 on day 1, those of all installs from 9:00 on day 2. Both search the
// whole run, so an update on a later day still counts and shows as a longer duration.
void report(const char *name, const Settings &settings, const Result &r)
{
    const qint64 cohort = std::count(r.inFirstCohort.begin(), r.inFirstCohort.end(), 1);
    const auto inCohort = [&](int i) { return r.inFirstCohort[i] != 0; };
    const auto everyone = [](int) { return true; };
    std::printf("%s (%.1f s to simulate)\n", name, r.seconds);
    // The shed percentage is taken of the requests that arrived, not of those sent; the lower
    // bound of 1 avoids dividing by zero when none did.
    std::printf("  requests reaching the service: %lld, shed with 503: %lld (%.1f %%), lost on the way: %lld\n",
                static_cast<long long>(r.requests - r.networkFailures), static_cast<long long>(r.shed),
                100.0 * r.shed / std::max<qint64>(1, r.requests - r.networkFailures),
                static_cast<long long>(r.networkFailures));
    std::printf("  peak request rate: %d per second (capacity %d answered), %d per minute\n", r.peakPerSecond, settings.capacity,
                peakMinute(r.perMinute));
    std::printf("  day 1 at %s %%: cohort %lld installs (%.2f %%); 50 %% of it updated %s after 9:00, 99 %% %s\n",
                qPrintable(Rollout::of(settings.firstHundredths, settings.salt).percentText()),
                static_cast<long long>(cohort), 100.0 * cohort / settings.clients,
                qPrintable(duration(timeUntil(r, 0.5, inCohort, 9 * kHour))),
                qPrintable(duration(timeUntil(r, 0.99, inCohort, 9 * kHour))));
    std::printf("  day 2 at 100 %%: 50 %% of all installs updated %s after 9:00, 99 %% %s\n",
                qPrintable(duration(timeUntil(r, 0.5, everyone, kDay + 9 * kHour))),
                qPrintable(duration(timeUntil(r, 0.99, everyone, kDay + 9 * kHour))));
    std::printf("  retry wave (9:45-18:00, a minute over the 6 around it, at most): day 1 %.2f, day 2 %.2f\n",
                waveRatio(r.perMinute, 0), waveRatio(r.perMinute, 1));
}

void plot(const QString &path, const Settings &settings, const Result &product, const Result &reference)
{
    const int width = 1800;
    const int panelHeight = 420;
    const int left = 90, right = 90, top = 60, gapY = 70;
    QImage image(width, top + 2 * panelHeight + gapY + 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(15);
    p.setFont(font);
    p.drawText(QRect(0, 10, width, 30), Qt::AlignCenter,
               QStringLiteral("%1 installs start 9:00-9:30; service answers %2 requests/s, sheds the rest with 503 + "
                              "Retry-After: %3 s. Requests per minute reaching the service.")
                   .arg(settings.clients)
                   .arg(settings.capacity)
                   .arg(settings.retryAfterSeconds));
    const int firstMinute = 8 * 60 + 45;
    const int lastMinute = 18 * 60 + 15;
    int yMax = std::max(peakMinute(product.perMinute), peakMinute(reference.perMinute));
    // Both days and both clients share this scale, so heights can be compared across panels.
    // Rounding up to a multiple of 10000 also makes the fifths whole: a peak of 33,400 gives
    // 40,000 with grid lines every 8,000.
    yMax = int(std::ceil(yMax / 10000.0) * 10000);
    const int plotWidth = width - left - right;
    for (int day = 0; day < 2; ++day) {
        const int y0 = top + day * (panelHeight + gapY);
        const QRect area(left, y0, plotWidth, panelHeight);
        // Maps minutes of the day to pixels, with 8:45 at the left edge and 18:15 at the right.
        // 13:30 is minute 810, so (810 - 525) / 570 = 0.5 puts it halfway across.
        auto x = [&](double minute) { return area.left() + (minute - firstMinute) * plotWidth / (lastMinute - firstMinute); };
        // Pixel rows grow downwards, so larger values are subtracted from the bottom edge.
        auto y = [&](double value) { return area.bottom() - value * area.height() / yMax; };
        p.setPen(QColor(220, 220, 220));
        for (int h = 9; h <= 18; ++h)
            p.drawLine(QPointF(x(h * 60), area.top()), QPointF(x(h * 60), area.bottom()));
        for (int v = 0; v <= yMax; v += yMax / 5)
            p.drawLine(QPointF(area.left(), y(v)), QPointF(area.right(), y(v)));
        p.setPen(Qt::black);
        p.drawRect(area);
        for (int h = 9; h <= 18; ++h)
            p.drawText(QRectF(x(h * 60) - 30, area.bottom() + 4, 60, 20), Qt::AlignCenter, QStringLiteral("%1:00").arg(h));
        for (int v = 0; v <= yMax; v += yMax / 5)
            p.drawText(QRectF(0, y(v) - 10, left - 8, 20), Qt::AlignRight | Qt::AlignVCenter, QString::number(v));
        p.drawText(QRectF(left, y0 - 24, plotWidth, 20), Qt::AlignLeft,
                   day == 0 ? QStringLiteral("Day 1: release at %1 %").arg(Rollout::of(settings.firstHundredths, QString()).percentText())
                            : QStringLiteral("Day 2: release at 100 %"));
        // Capacity.
        p.setPen(QPen(QColor(200, 0, 0), 1.5, Qt::DashLine));
        // The capacity is per second and the axis per minute: 250 is drawn at 15,000.
        p.drawLine(QPointF(area.left(), y(settings.capacity * 60.0)), QPointF(area.right(), y(settings.capacity * 60.0)));
        auto curve = [&](const std::vector<int> &perMinute, const QColor &color) {
            QPainterPath path;
            for (int m = firstMinute; m <= lastMinute; ++m) {
                const QPointF point(x(m), y(perMinute[day * 1440 + m]));
                if (m == firstMinute)
                    path.moveTo(point);
                else
                    path.lineTo(point);
            }
            p.setPen(QPen(color, 1.6));
            p.drawPath(path);
        };
        // The reference is drawn first so that the product's curve stays visible where they
        // overlap.
        curve(reference.perMinute, QColor(240, 140, 0));
        curve(product.perMinute, QColor(20, 90, 200));
        // Share updated, on the right-hand scale.
        QPainterPath updated;
        std::vector<qint64> times;
        for (const qint64 t : product.updatedAt)
            if (t >= 0)
                times.push_back(t);
        // Sorted so that each minute's count is a binary search instead of a pass over all
        // installs.
        std::sort(times.begin(), times.end());
        for (int m = firstMinute; m <= lastMinute; ++m) {
            const qint64 at = day * kDay + m * kMinute;
            // Cumulative from the start of the simulation, so the second panel begins at the level
            // the first day ended on. With 100,000 of 1,000,000 installs updated, the share is 0.1
            // and the point lies 42 pixels above the bottom, whatever the request scale.
            const double share = double(std::upper_bound(times.begin(), times.end(), at) - times.begin()) / settings.clients;
            const QPointF point(x(m), area.bottom() - share * area.height());
            if (m == firstMinute)
                updated.moveTo(point);
            else
                updated.lineTo(point);
        }
        p.setPen(QPen(QColor(0, 150, 60), 2));
        p.drawPath(updated);
        p.setPen(QColor(0, 150, 60));
        for (int s = 0; s <= 100; s += 20)
            p.drawText(QRectF(area.right() + 6, area.bottom() - s / 100.0 * area.height() - 10, right - 8, 20),
                       Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("%1 %").arg(s));
    }
    // Legend.
    const int ly = top + 2 * panelHeight + gapY + 30;
    // All entries share the row `ly`; callers choose x0 so that a text ends before the next
    // entry's line begins.
    auto legend = [&](int x0, const QColor &color, Qt::PenStyle style, const QString &text) {
        p.setPen(QPen(color, 2, style));
        p.drawLine(x0, ly, x0 + 40, ly);
        p.setPen(Qt::black);
        p.drawText(QRect(x0 + 48, ly - 10, 520, 20), Qt::AlignLeft | Qt::AlignVCenter, text);
    };
    legend(left, QColor(20, 90, 200), Qt::SolidLine, QStringLiteral("client's rules: no request before Retry-After, back-off"));
    legend(left + 480, QColor(240, 140, 0), Qt::SolidLine, QStringLiteral("reference: asks again the moment Retry-After ends"));
    legend(left + 960, QColor(200, 0, 0), Qt::DashLine, QStringLiteral("service capacity"));
    legend(left + 1200, QColor(0, 150, 60), Qt::SolidLine, QStringLiteral("installs updated, client's rules (right scale)"));
    // Ends painting before the image is read for saving.
    p.end();
    // The format follows the path's suffix. A failed save is only reported: the printed figures
    // stand and the exit code stays 0.
    if (!image.save(path))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else
        std::printf("plot: %s\n", qPrintable(path));
}

} // namespace

int main(int argc, char **argv)
{
    // Drawing needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulates a staged rollout to many installs with the client's rules."));
    parser.addHelpOption();
    const QCommandLineOption clients(QStringLiteral("clients"), QStringLiteral("installs"), QStringLiteral("n"), QStringLiteral("1000000"));
    const QCommandLineOption capacity(QStringLiteral("capacity"), QStringLiteral("requests per second the service answers"),
                                      QStringLiteral("n"), QStringLiteral("250"));
    const QCommandLineOption retryAfter(QStringLiteral("retry-after"), QStringLiteral("seconds in the 503's Retry-After"),
                                        QStringLiteral("s"), QStringLiteral("600"));
    const QCommandLineOption restart(QStringLiteral("restart-min"), QStringLiteral("mean minutes between starts in a day"),
                                     QStringLiteral("min"), QStringLiteral("120"));
    const QCommandLineOption failure(QStringLiteral("network-failure"), QStringLiteral("share of requests lost on the way"),
                                     QStringLiteral("p"), QStringLiteral("0.005"));
    const QCommandLineOption percent(QStringLiteral("first-percent"), QStringLiteral("rollout on day 1"), QStringLiteral("P"),
                                     QStringLiteral("10"));
    const QCommandLineOption png(QStringLiteral("png"), QStringLiteral("plot file"), QStringLiteral("path"),
                                 QStringLiteral("ota_rollout.png"));
    const QCommandLineOption attemptFailure(QStringLiteral("attempt-failure"),
                                            QStringLiteral("share of update attempts that fail on the way (second world)"),
                                            QStringLiteral("p"), QStringLiteral("0.02"));
    const QCommandLineOption outage(QStringLiteral("outage-hours"),
                                    QStringLiteral("length of the store's outage from 10:00 on day 1 (second world)"),
                                    QStringLiteral("h"), QStringLiteral("1"));
    parser.addOptions({clients, capacity, retryAfter, restart, failure, percent, png, attemptFailure, outage});
    parser.process(app);

    Settings settings;
    settings.clients = qBound(1000, parser.value(clients).toInt(), 1 << 20);
    settings.capacity = qMax(1, parser.value(capacity).toInt());
    settings.retryAfterSeconds = qMax(0, parser.value(retryAfter).toInt());
    settings.restartMeanMinutes = qMax(1.0, parser.value(restart).toDouble());
    settings.networkFailure = qBound(0.0, parser.value(failure).toDouble(), 1.0);
    settings.firstHundredths = qBound(0, int(std::lround(parser.value(percent).toDouble() * 100)), Rollout::kWhole);

    std::printf("%d installs, first start 9:00-9:30, then every %.0f min on average until 18:00; service: %d "
                "requests/s, 503 + Retry-After: %d beyond; %.2f %% of requests lost on the way\n",
                settings.clients, settings.restartMeanMinutes, settings.capacity, settings.retryAfterSeconds,
                settings.networkFailure * 100);
    const Result product = simulate(settings, Client::Product);
    report("client's rules", settings, product);
    const Result reference = simulate(settings, Client::RetryAtTheSecond);
    report("reference: asks again the moment Retry-After ends", settings, reference);
    plot(parser.value(png), settings, product, reference);

    Settings faults = settings;
    faults.days = kMostDays;
    faults.firstHundredths = Rollout::kWhole;
    faults.attemptFailure = qBound(0.0, parser.value(attemptFailure).toDouble(), 1.0);
    faults.outageStart = 10 * kHour;
    faults.outageLength = qint64(qBound(0.0, parser.value(outage).toDouble(), 24.0) * kHour);
    std::printf("\nrelease at 100 %% on day 1 at 9:00; %.1f %% of update attempts fail on the way, and every one "
                "while the store is out from 10:00 for %.1f h on day 1\n",
                faults.attemptFailure * 100, faults.outageLength / double(kHour));
    std::printf("  share of the installs on the new version       after 1 day     3 days     7 days\n");
    const Result withFaults = simulate(faults, Client::Product);
    reportShares("client's rules (failed attempts back off)", withFaults);
    const Result blocking = simulate(faults, Client::BlockedByFailure);
    reportShares("rules before (a failed attempt blocks)", blocking);
    return 0;
}
