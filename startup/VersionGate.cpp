#include "startup/VersionGate.h"

#include "core/ClientVersion.h"
#include "core/ProxyCredentials.h"
#include "core/ServiceSettings.h"
#include "platform/ProcessControl.h"
#include "startup/RoundedWindowShape.h"
#include "startup/ScreenBlending.h"

#include <QColor>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Matched by object name: the names set in addCard, addMessage, addressLabel and addDownloadButton
// must stay the same as here, or the widget silently loses its look.
const char kCardStyle[] =
    "QFrame#vFrame { background: #fff; border-radius: 20px; }"
    "QLabel#vIcon { color: #F56C6C; font-size: 48px; }"
    "QLabel#vTitle { color: #303133; font-size: 20px; font-weight: bold; }"
    "QLabel#vMsg { color: #909399; font-size: 14px; }"
    "QLabel#vUrl { color: #67C23A; font-size: 15px; font-weight: bold; }"
    "QPushButton#vBtn { background-color: #67C23A; color: white; border: none; border-radius: 10px;"
    " font-size: 15px; font-weight: bold; }"
    "QPushButton#vBtn:hover { background-color: #5daf34; }";

QLabel *centredLabel(const char *name, const QString &text, bool wrap, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wrap);
    return label;
}

} // namespace

VersionGate::VersionGate(const QUrl &url, int waitMs) : m_url(url), m_waitMs(waitMs) {}

QUrl VersionGate::defaultUrl()
{
    return QUrl(ServiceSettings::versionUrlOverride().value_or(ServiceSettings::versionUrl()));
}

VersionGate::Verdict VersionGate::check() const
{
    // One manager for this one request; leaving the function abandons an unfinished reply.
    QNetworkAccessManager manager;
    // Before the window exists no prompt can be shown: a proxy asking for credentials
    // fails this check like any network fault, and asks for its prompt.
    ProxyCredentials::attach(&manager);
    QNetworkReply *reply = manager.get(QNetworkRequest(m_url));

    {
        QEventLoop wait;
        QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        QTimer::singleShot(m_waitMs, &wait, &QEventLoop::quit);
        if (!reply->isFinished())
            wait.exec();
    }

    if (reply->error() != QNetworkReply::NoError) {
        reply->deleteLater();
        return {};
    }
    // After a time-out this is whatever has arrived, usually nothing.
    const QByteArray body = reply->readAll();
    reply->deleteLater();

    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    // A missing or non-numeric code counts as success.
    if (answer.value(QLatin1String("code")).toDouble(0) != 0)
        return {};
    const QJsonObject data = answer.value(QLatin1String("data")).toObject();
    if (!isVersionExpired(data.value(QLatin1String("minVersion")).toString()))
        return {};
    return {true, data.value(QLatin1String("downloadUrl")).toString()};
}

void VersionGate::run(QWidget *splash) const
{
    const Verdict verdict = check();
    if (!verdict.expired)
        return;
    // Gone at once, without the fade and without `finished`; no main window is ever made.
    if (splash)
        splash->close();
    // Blocks until the notice is closed; only then may the process end.
    showExpiredDialog(verdict.downloadUrl);
    platform::exitProcess(0);
}

void runVersionGate(QWidget *splash)
{
    VersionGate().run(splash);
}

bool isVersionExpired(const QString &minVersion)
{
    return isAboveClientVersion(minVersion);
}

QUrl siteAddress(const QString &siteText)
{
    const QString text = siteText.trimmed();
    // White space inside means the text is no address; that around it was trimmed.
    if (text.isEmpty() || text.contains(QRegularExpression(QStringLiteral("\\s"))))
        return QUrl();
    // Stays invalid unless a prefix below matches, so the last line turns away other text as well
    // as a scheme with no host.
    QUrl url;
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        url = QUrl(text, QUrl::StrictMode);
    else if (text.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
        url = QUrl(QStringLiteral("https://") + text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() ? url : QUrl();
}

namespace {

constexpr int kCardWidth = 400;
constexpr int kCardRadius = 20;
// Room around the card for its shadow (blur 30, 6 down), where the screen blends.
const QMargins kShadowRoom(30, 24, 30, 36);

// The white rounded card inside the frameless dialog, with its shadow where the screen
// can show one.
QFrame *addCard(QDialog &dialog, bool withShadow)
{
    auto *card = new QFrame(&dialog);
    card->setObjectName(QStringLiteral("vFrame"));
    card->setStyleSheet(QLatin1String(kCardStyle));
    if (!withShadow)
        return card;
    auto *shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(30);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 40));
    card->setGraphicsEffect(shadow);
    return card;
}

// The card as tall as its text needs at its fixed width, the dialog around it within
// the screen's work area.
void sizeToText(QDialog &dialog, QFrame *card, const QMargins &room)
{
    // The wrapped texts take the card's whole inner width (the centred column would give
    // them only their own narrower hint), so the height asked for them is the one they get.
    const QMargins inner = card->layout()->contentsMargins();
    for (QLabel *label : card->findChildren<QLabel *>()) {
        if (label->wordWrap())
            label->setFixedWidth(kCardWidth - inner.left() - inner.right());
    }
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int most = screen ? screen->availableGeometry().height() - room.top() - room.bottom() : QWIDGETSIZE_MAX;
    const int height = std::min(std::max(card->layout()->totalHeightForWidth(kCardWidth), 320), most);
    card->setGeometry(room.left(), room.top(), kCardWidth, height);
    dialog.setFixedSize(kCardWidth + room.left() + room.right(), height + room.top() + room.bottom());
    if (screen) {
        QRect frame(QPoint(0, 0), dialog.size());
        frame.moveCenter(screen->availableGeometry().center());
        dialog.move(frame.topLeft());
    }
}

void addMessage(QVBoxLayout *column, QWidget *card)
{
    column->addWidget(centredLabel("vIcon", QStringLiteral("\u26A0"), false, card));
    column->addSpacing(12);
    column->addWidget(centredLabel("vTitle", QStringLiteral("版本已过期"), false, card));
    column->addSpacing(10);
    column->addWidget(centredLabel(
        "vMsg", QStringLiteral("新版本已发布，当前版本已停止使用。\n请下载最新版本后继续使用。"), true, card));
}

QLabel *addressLabel(const QString &shownUrl, const QUrl &target, QWidget *card)
{
    QLabel *address = centredLabel("vUrl", shownUrl, true, card);
    // A way to the download even when the browser does not come up: the address can
    // be clicked, and selected to be copied.
    const QString scheme = target.scheme().toLower();
    // The address may come from the service's answer, so only web schemes become a link; anything
    // else is shown as text.
    if (target.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        address->setTextFormat(Qt::RichText);
        // Both texts are escaped, since a quote or "&" in an address would break the markup. The
        // two-argument arg fills both markers in one pass: chained calls would take the "%20" of
        // an encoded address for a marker.
        address->setText(QStringLiteral("<a href=\"%1\" style=\"color:#67C23A; text-decoration:none;\">%2</a>")
                             .arg(QString::fromUtf8(target.toEncoded()).toHtmlEscaped(), shownUrl.toHtmlEscaped()));
        address->setOpenExternalLinks(true);
        address->setTextInteractionFlags(Qt::TextBrowserInteraction);
        address->setCursor(Qt::PointingHandCursor);
    } else {
        // Left to guess, the label could read an address with tags in it as rich text.
        address->setTextFormat(Qt::PlainText);
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return address;
}

QPushButton *addDownloadButton(QVBoxLayout *column, QWidget *card)
{
    auto *button = new QPushButton(QStringLiteral("前往下载"), card);
    button->setObjectName(QStringLiteral("vBtn"));
    button->setFixedSize(160, 42);
    button->setCursor(Qt::PointingHandCursor);
    // The stretches on both sides keep the fixed-size button centred; addLayout hands the row to
    // the column.
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(button);
    row->addStretch();
    column->addLayout(row);
    return button;
}

// Opens the given download address, else the vendor site when it is one, and ends the dialog.
void openDownloadOnClick(QPushButton *button, QDialog &dialog, const QString &downloadUrl, const QUrl &target)
{
    // The dialog is captured by reference, which holds because it is also the connection's
    // context: the connection ends with it. The address and the target are copied.
    QObject::connect(
        button, &QPushButton::clicked, &dialog,
        [&dialog, downloadUrl, target] {
            if (!downloadUrl.isEmpty())
                QDesktopServices::openUrl(QUrl(downloadUrl));
            else if (target.isValid())
                QDesktopServices::openUrl(target);
            dialog.accept();
        },
        Qt::DirectConnection);
}

} // namespace

void showExpiredDialog(const QString &downloadUrl)
{
    QDialog dialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
    // What task bars and switchers show for it.
    dialog.setWindowTitle(QStringLiteral("Quillon"));
    dialog.setModal(true);
    dialog.setAccessibleName(QStringLiteral("版本已过期"));

    // The shadow needs a screen that blends; elsewhere the corners are cut away.
    const bool blends = screenCanBlend();
    const QMargins room = blends ? kShadowRoom : QMargins();
    QFrame *card = addCard(dialog, blends);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(30, 30, 30, 24);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignCenter);

    addMessage(column, card);
    column->addSpacing(8);
    const QString shownUrl = downloadUrl.isEmpty() ? ServiceSettings::vendorSite() : downloadUrl;
    const QUrl target = downloadUrl.isEmpty() ? siteAddress(shownUrl) : QUrl(downloadUrl);
    column->addWidget(addressLabel(shownUrl, target, card));
    column->addSpacing(20);

    QPushButton *button = addDownloadButton(column, card);
    openDownloadOnClick(button, dialog, downloadUrl, target);
    // Enter presses it; the address's link comes next on Tab.
    button->setDefault(true);
    button->setFocus();

    sizeToText(dialog, card, room);
    applyRoundedWindowShape(&dialog, card->geometry(), kCardRadius);

    // No title bar and no close button: the button or Escape ends it.
    dialog.exec();
}
