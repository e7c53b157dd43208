// Paints the application icon at each size the desktops ask for, into the folder named
// on the command line as icon-<size>.png: the front document of the start-up artwork with
// its check badge, on the artwork's blue. The small sizes are drawn for their pixels
// (whole-pixel edges, fewer and thicker text lines, a larger badge), not scaled down.

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace {

const QColor kDeep(18, 44, 66);
const QColor kBrand(47, 93, 126);
const QColor kMint(95, 211, 179);
const QColor kPaper(250, 252, 253);
const QColor kInk(150, 168, 184);
const QColor kHeading(47, 93, 126);

// What each size shows, in its own pixels.
struct Plan
{
    int size;
    qreal tileRadius;
    QRectF page;       // the document
    qreal pageRadius;
    int lines;         // text lines on the page (the first a heading)
    qreal lineHeight;
    qreal lineGap;
    qreal badgeRadius; // the check badge, centred on the page's top right corner
    qreal checkWidth;
};

Plan planFor(int size)
{
    switch (size) {
    case 16:
        return {16, 3, QRectF(2, 3, 9, 11), 1.5, 2, 1, 2, 3.4, 1.4};
    case 24:
        return {24, 4.5, QRectF(4, 5, 13, 16), 2, 3, 2, 2, 5, 1.8};
    case 32:
        return {32, 6, QRectF(6, 6, 17, 21), 2.5, 3, 2, 3, 6.5, 2.2};
    default: {
        const qreal k = size / 64.0;
        return {size, 12 * k, QRectF(12 * k, 11 * k, 34 * k, 43 * k), 4.5 * k, 5, 3 * k, 0, 11 * k, 3.4 * k};
    }
    }
}

void paintIcon(QPainter &p, const Plan &plan)
{
    const qreal s = plan.size;
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, s, s), plan.tileRadius, plan.tileRadius);
    QLinearGradient sky(0, 0, s, s);
    sky.setColorAt(0.0, kDeep);
    sky.setColorAt(1.0, kBrand);
    p.fillPath(tile, sky);

    // A soft shadow under the page from 48 px up, where it reads as depth, not as blur.
    if (plan.size >= 48) {
        QPainterPath shadow;
        shadow.addRoundedRect(plan.page.translated(0, s / 64.0 * 2), plan.pageRadius, plan.pageRadius);
        p.fillPath(shadow, QColor(0, 0, 0, 60));
    }
    QPainterPath page;
    page.addRoundedRect(plan.page, plan.pageRadius, plan.pageRadius);
    p.fillPath(page, kPaper);

    // Text lines: a heading in the brand colour, then body lines of varying length.
    const qreal margin = plan.page.width() * (plan.size <= 24 ? 0.2 : 0.16);
    qreal y = plan.page.top() + plan.page.height() * (plan.size <= 24 ? 0.4 : 0.36);
    // Spread over the page down to its bottom margin where no gap is given.
    const qreal bottom = plan.page.bottom() - margin;
    const qreal gap = plan.lineGap > 0 ? plan.lineGap
                                       : (bottom - y - plan.lines * plan.lineHeight) / std::max(1, plan.lines - 1);
    static const qreal lengths[] = {0.55, 0.9, 0.75, 0.88, 0.62, 0.8};
    for (int i = 0; i < plan.lines; ++i) {
        const qreal width = (plan.page.width() - 2 * margin) * lengths[i % 6];
        QRectF line(plan.page.left() + margin, y, width, plan.lineHeight);
        if (plan.size <= 32)
            line = QRectF(std::round(line.left()), std::round(line.top()), std::round(line.width()), line.height());
        p.fillRect(line, i == 0 ? kHeading : kInk);
        y += plan.lineHeight + gap;
    }

    // The check badge, over the page's top right corner as in the artwork.
    const QPointF centre(plan.page.right() - plan.badgeRadius * 0.15, plan.page.top() + plan.badgeRadius * 0.55);
    if (plan.size >= 32) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 50));
        p.drawEllipse(centre + QPointF(0, s / 64.0), plan.badgeRadius + s / 64.0, plan.badgeRadius + s / 64.0);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kMint);
    p.drawEllipse(centre, plan.badgeRadius, plan.badgeRadius);
    QPainterPath tick;
    const qreal r = plan.badgeRadius;
    tick.moveTo(centre + QPointF(-0.48 * r, 0.02 * r));
    tick.lineTo(centre + QPointF(-0.12 * r, 0.38 * r));
    tick.lineTo(centre + QPointF(0.5 * r, -0.32 * r));
    QPen pen(Qt::white, plan.checkWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: make_icons <output folder>\n";
        return 2;
    }
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paintIcon(painter, planFor(size));
        painter.end();
        const QString path = QStringLiteral("%1/icon-%2.png").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!image.save(path)) {
            QTextStream(stderr) << "cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
