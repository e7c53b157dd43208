// Paints the Quillon start-up artwork (1672 x 941) into the PNG named on the command line.
// Everything is drawn here from plain shapes and the Noto Sans CJK font.

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

namespace {

constexpr int kWidth = 1672;
constexpr int kHeight = 941;

const QColor kDeep(18, 44, 66);
const QColor kBrand(47, 93, 126);
const QColor kMint(95, 211, 179);
const QColor kPaper(250, 252, 253);
const QColor kInk(176, 190, 202);

// Covers every pixel, so it must run first. It leaves its pen and brush on the painter; the later
// steps set their own.
void paintBackground(QPainter &p)
{
    QLinearGradient sky(0, 0, kWidth, kHeight);
    sky.setColorAt(0.0, kDeep);
    sky.setColorAt(0.55, kBrand);
    sky.setColorAt(1.0, QColor(58, 122, 150));
    p.fillRect(0, 0, kWidth, kHeight, sky);

    // Two soft glows give the flat gradient some depth behind the documents.
    QRadialGradient glow(QPointF(1230, 430), 620);
    glow.setColorAt(0.0, QColor(255, 255, 255, 46));
    glow.setColorAt(1.0, QColor(255, 255, 255, 0));
    // Past its radius a gradient keeps its last colour, here fully transparent, so filling the
    // whole picture changes only the glow's circle.
    p.fillRect(0, 0, kWidth, kHeight, glow);
    QRadialGradient low(QPointF(140, 900), 520);
    low.setColorAt(0.0, QColor(95, 211, 179, 40));
    low.setColorAt(1.0, QColor(95, 211, 179, 0));
    p.fillRect(0, 0, kWidth, kHeight, low);

    // A faint grid of dots, like ruled paper seen from afar.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 20));
    // Gives 21 rows (y 60 to 940) of 16 dots (x 60 to 720), only on the left, behind the title.
    for (int y = 60; y < kHeight; y += 44)
        for (int x = 60; x < 760; x += 44)
            p.drawEllipse(QPointF(x, y), 2.2, 2.2);
}

// Draws one sheet turned about its own centre, clockwise for a positive angle. The seed fixes the
// line lengths, so every run paints the same picture; a flagged page gets one highlighted line.
void paintPage(QPainter &p, const QRectF &page, qreal angle, int lineSeed, bool flagged)
{
    p.save();
    p.translate(page.center());
    p.rotate(angle);
    // From here on the origin is the page's centre, so all positions are taken from this
    // rectangle.
    const QRectF r(-page.width() / 2, -page.height() / 2, page.width(), page.height());

    // Shadow first, drawn as a few widening translucent outlines.
    p.setPen(Qt::NoPen);
    // Each layer is faint, but they overlap and darken towards the page. The largest reaches 18 px
    // out at the sides, 8 px above and 32 px below, so the light seems to come from above.
    for (int i = 6; i >= 1; --i) {
        p.setBrush(QColor(6, 20, 32, 14));
        p.drawRoundedRect(r.adjusted(-i * 3, -i * 3 + 10, i * 3, i * 3 + 14), 26 + i * 2, 26 + i * 2);
    }
    p.setBrush(kPaper);
    p.drawRoundedRect(r, 24, 24);

    // Heading block and paragraph lines of varying length.
    const qreal left = r.left() + 46;
    // The 46 px margin on both sides: a 430 px page leaves 338 px for text.
    const qreal usable = r.width() - 92;
    p.setBrush(kBrand);
    p.drawRoundedRect(QRectF(left, r.top() + 50, usable * 0.46, 22), 11, 11);
    p.setBrush(QColor(kBrand.red(), kBrand.green(), kBrand.blue(), 90));
    p.drawRoundedRect(QRectF(left, r.top() + 88, usable * 0.28, 14), 7, 7);

    qreal y = r.top() + 140;
    int n = lineSeed;
    // A 600 px page takes 11 lines, the first 140 px and the last 516 px below its top edge.
    for (int line = 0; y < r.bottom() - 60; ++line) {
        // Small repeatable number sequence below 97: seed 3 gives 122 % 97 = 25.
        n = (n * 37 + 11) % 97;
        const bool paragraphEnd = line % 5 == 4;
        const qreal length = paragraphEnd ? usable * (0.35 + (n % 30) / 100.0) : usable * (0.86 + (n % 14) / 100.0);
        const bool mark = flagged && line == 6;
        if (mark) {
            p.setBrush(QColor(kMint.red(), kMint.green(), kMint.blue(), 70));
            // The strip reaches 9 px above and below the 12 px line, so the line sits in its
            // middle.
            p.drawRoundedRect(QRectF(left - 10, y - 9, usable + 20, 30), 10, 10);
        }
        p.setBrush(mark ? QColor(36, 140, 116) : kInk);
        p.drawRoundedRect(QRectF(left, y, qMin(length, usable), 12), 6, 6);
        y += paragraphEnd ? 52 : 34;
    }
    p.restore();
}

void paintLens(QPainter &p, const QPointF &centre, qreal radius)
{
    p.save();
    p.setPen(Qt::NoPen);
    // Handle, then the glass, then the rim on top.
    QPainterPath handle;
    // Laid along the x axis from inside the rim outwards; the turn below swings it to the lower
    // right.
    handle.addRoundedRect(QRectF(radius * 0.78, -17, radius * 0.95, 34), 17, 17);
    p.translate(centre);
    p.rotate(42);
    p.setBrush(QColor(20, 52, 76));
    p.drawPath(handle);
    // Turned back so that the highlight of the glass stays at its upper left.
    p.rotate(-42);

    QRadialGradient glass(QPointF(-radius * 0.35, -radius * 0.35), radius * 1.4);
    glass.setColorAt(0.0, QColor(255, 255, 255, 120));
    glass.setColorAt(1.0, QColor(200, 240, 230, 40));
    p.setBrush(glass);
    p.drawEllipse(QPointF(0, 0), radius, radius);
    // Otherwise the rim's ellipse would lay the translucent glass on a second time.
    p.setBrush(Qt::NoBrush);
    // The stroke is centred on the circle: at radius 112 it covers 104 to 120.
    p.setPen(QPen(QColor(255, 255, 255), 16));
    p.drawEllipse(QPointF(0, 0), radius, radius);
    p.restore();
}

void paintCheckBadge(QPainter &p, const QPointF &centre, qreal radius)
{
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(6, 20, 32, 40));
    // Larger by 4 px and 8 px lower, so it shows mainly as a rim beneath the badge.
    p.drawEllipse(centre + QPointF(0, 8), radius + 4, radius + 4);
    p.setBrush(kMint);
    p.drawEllipse(centre, radius, radius);
    QPainterPath tick;
    // All points scale with the radius; at 62 the tick's low corner lies about 6 px left of and 21
    // px below the centre.
    tick.moveTo(centre + QPointF(-radius * 0.42, radius * 0.02));
    tick.lineTo(centre + QPointF(-radius * 0.1, radius * 0.34));
    tick.lineTo(centre + QPointF(radius * 0.46, -radius * 0.3));
    p.setPen(QPen(Qt::white, radius * 0.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    p.restore();
}

// Leaves its font and pen set on the painter, which does no harm as the last step.
void paintTitle(QPainter &p)
{
    QFont title(QStringLiteral("Noto Sans CJK SC"));
    // Sizes are in pixels, not points, so the text does not depend on the screen's resolution.
    title.setPixelSize(168);
    title.setWeight(QFont::Bold);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    p.setFont(title);
    p.setPen(Qt::white);
    // The point is the left end of the baseline, not the top of the text.
    p.drawText(QPointF(128, 430), QStringLiteral("Quillon"));

    p.setPen(Qt::NoPen);
    p.setBrush(kMint);
    p.drawRoundedRect(QRectF(134, 478, 120, 10), 5, 5);

    QFont line(QStringLiteral("Noto Sans CJK SC"));
    line.setPixelSize(58);
    line.setWeight(QFont::Medium);
    line.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    p.setFont(line);
    p.setPen(QColor(232, 244, 248));
    p.drawText(QPointF(130, 584), QStringLiteral("标书审查，一页不漏"));

    QFont small(QStringLiteral("Noto Sans CJK SC"));
    small.setPixelSize(30);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    p.setFont(small);
    p.setPen(QColor(255, 255, 255, 150));
    p.drawText(QPointF(134, 650), QStringLiteral("TENDER DOCUMENT CHECK"));
}

} // namespace

int main(int argc, char **argv)
{
    // Must exist before the font query and text drawing below, which rely on it.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: splash_art <output.png>\n";
        return 2;
    }
    // Qt would silently substitute another font, and the artwork would come out different.
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC"))) {
        QTextStream(stderr) << "the Noto Sans CJK SC font is missing (fonts-noto-cjk)\n";
        return 1;
    }

    // The pixels start out undefined; the background fill gives each its first value.
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    paintBackground(p);
    paintPage(p, QRectF(1010, 150, 430, 600), -9, 3, false);
    paintPage(p, QRectF(1110, 190, 430, 600), 5, 17, true);
    // Later steps cover earlier ones: the second page overlaps the first, and the lens lies over
    // the start of its highlighted line.
    paintLens(p, QPointF(1190, 560), 112);
    paintCheckBadge(p, QPointF(1490, 232), 62);
    paintTitle(p);
    // Painting has to be finished before the image is saved.
    p.end();

    return image.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
