// What the shell log may hold of outside text: addresses without credentials, page
// text of bounded length.
#include "core/LogText.h"

#include <QTest>

class TestLogText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void address_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain") << "https://example.com/a?b=标书&c=1#top" << "https://example.com/a?b=标书&c=1#top";
        QTest::newRow("user and password") << "https://user:pa55@example.com/x" << "https://example.com/x";
        QTest::newRow("user only") << "http://alice@example.com:8080/" << "http://example.com:8080/";
        QTest::newRow("@ in the password") << "https://u:p@ss@example.com/?q=1" << "https://example.com/?q=1";
        QTest::newRow("@ in the path stays") << "https://example.com/mail/a@b" << "https://example.com/mail/a@b";
        QTest::newRow("@ in the query stays") << "https://example.com/?to=a@b.c" << "https://example.com/?to=a@b.c";
        QTest::newRow("access_token") << "https://x.cn/cb?access_token=eyJ.x.y&state=7"
                                      << "https://x.cn/cb?access_token=***&state=7";
        QTest::newRow("every listed name")
            << "http://h/?token=1&access_token=2&refresh_token=3&password=4&passwd=5&pwd=6&secret=7&key=8"
               "&api_key=9&apikey=10&sig=11&signature=12&auth=13&session=14&sid=15&code=16"
            << "http://h/?token=***&access_token=***&refresh_token=***&password=***&passwd=***&pwd=***"
               "&secret=***&key=***&api_key=***&apikey=***&sig=***&signature=***&auth=***&session=***"
               "&sid=***&code=***";
        QTest::newRow("any case") << "http://h/?Token=a&API_KEY=b&Sid=c" << "http://h/?Token=***&API_KEY=***&Sid=***";
        QTest::newRow("encoded name") << "http://h/?%74oken=a&access%5Ftoken=b" << "http://h/?%74oken=***&access%5Ftoken=***";
        QTest::newRow("similar names stay") << "http://h/?tokens=a&keyword=b&codec=c&lang=zh"
                                            << "http://h/?tokens=a&keyword=b&codec=c&lang=zh";
        QTest::newRow("repeated") << "http://h/?code=a&code=b" << "http://h/?code=***&code=***";
        QTest::newRow("empty value, no value") << "http://h/?token=&key" << "http://h/?token=&key";
        QTest::newRow("value with =") << "http://h/?sig=a==&x=1" << "http://h/?sig=***&x=1";
        QTest::newRow("fragment parameters") << "https://h/cb#access_token=abc&expires_in=3600"
                                             << "https://h/cb#access_token=***&expires_in=3600";
        QTest::newRow("? inside the fragment") << "https://h/#/route?token=abc" << "https://h/#/route?token=***";
        QTest::newRow("everything") << "https://u:p@h/p?sid=1#code=2" << "https://h/p?sid=***#code=***";
        QTest::newRow("no scheme") << "example.com/a?token=x" << "example.com/a?token=***";
        QTest::newRow("custom scheme target")
            << "vlopen://" + QString::fromLatin1(QUrl::toPercentEncoding("https://u:p@example.com/?sig=abc&a=1"))
            << "vlopen://" + QString::fromLatin1(QUrl::toPercentEncoding("https://example.com/?sig=***&a=1"));
        QTest::newRow("custom scheme, nothing to clean")
            << "vlopen://https%3A%2F%2Fexample.com%2Fa%3Fb%3D1" << "vlopen://https%3A%2F%2Fexample.com%2Fa%3Fb%3D1";
        QTest::newRow("data address") << "data:text/html,<p>token=1</p>" << "data:text/html,<p>token=1</p>";
        QTest::newRow("empty") << "" << "";
        const QString longPath = QString(2100, QLatin1Char('a'));
        QTest::newRow("long address is cut after cleaning")
            << "https://u:p@h/" + longPath << ("https://h/" + longPath).left(2000) + QStringLiteral("…(+110)");
    }
    void address()
    {
        QFETCH(QString, address);
        QFETCH(QString, logged);
        QCOMPARE(logAddress(address), logged);
    }

    void urlAddress()
    {
        // A parsed address is shown as QUrl shows it, without what must not be logged.
        QCOMPARE(logAddress(QUrl(QStringLiteral("https://u:p@example.com/标书?token=abc"))),
                 QStringLiteral("https://example.com/标书?token=***"));
        QCOMPARE(logAddress(QUrl()), QString());
    }

    void text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");
        QTest::newRow("short") << "hello 标书" << "hello 标书";
        QTest::newRow("exactly 2000") << QString(2000, QLatin1Char('x')) << QString(2000, QLatin1Char('x'));
        QTest::newRow("2001") << QString(2001, QLatin1Char('x')) << QString(2000, QLatin1Char('x')) + "…(+1)";
        QTest::newRow("50 million") << QString(50000000, QLatin1Char('x'))
                                    << QString(2000, QLatin1Char('x')) + "…(+49998000)";
        // A character outside the basic plane is never cut in half.
        const QString pair = QStringLiteral("😀");
        QTest::newRow("pair at the cut") << QString(1999, QLatin1Char('x')) + pair + "y"
                                         << QString(1999, QLatin1Char('x')) + "…(+3)";
        // Outside text never starts a line of its own, nor hides what follows it.
        QTest::newRow("forged line") << "ok\n[12-18 00:00:00.000] [prop] saved /forged/by/page"
                                     << "ok\\n[12-18 00:00:00.000] [prop] saved /forged/by/page";
        QTest::newRow("carriage return, tab") << "a\r\nb\tc" << "a\\r\\nb\\tc";
        QTest::newRow("other controls") << QString(QChar(0)) + QChar(0x1b) + "[2J" + QChar(0x7f) + QChar(0x85) + "|" + QChar(0x2028) + "|"
                                               + QChar(0x2029)
                                        << "\\x00\\x1b[2J\\x7f\\x85|\\u2028|\\u2029";
        QTest::newRow("not cut inside an escape") << QString(1999, QLatin1Char('x')) + "\n"
                                                  << QString(1999, QLatin1Char('x')) + "…(+1)";
        QTest::newRow("escapes count toward the limit") << QString(1500, QLatin1Char('\n'))
                                                        << QString(1000, QLatin1Char('\\')).replace("\\", "\\n")
                                                               + "…(+500)";
    }
    void text()
    {
        QFETCH(QString, text);
        QFETCH(QString, logged);
        QCOMPARE(logText(text), logged);
    }

    void line_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        const int max = kLogLineMaxChars;
        QTest::newRow("short, line feed kept") << "[js] first\nsecond" << "[js] first\nsecond";
        QTest::newRow("at the limit") << QString(max, QLatin1Char('m')) << QString(max, QLatin1Char('m'));
        QTest::newRow("52 million") << "[prep] begin id=1 file=" + QString(52000000, QLatin1Char('n'))
                                    << ("[prep] begin id=1 file=" + QString(max, QLatin1Char('n'))).left(max)
                                           + QStringLiteral("…(+%1)").arg(52000023 - max);
    }
    void line()
    {
        QFETCH(QString, message);
        QFETCH(QString, logged);
        QCOMPARE(logLine(message), logged);
    }

    void textWithAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no address") << "token=abc is not an address" << "token=abc is not an address";
        QTest::newRow("one address") << "load https://u:p@h/x?token=abc done" << "load https://h/x?token=*** done";
        QTest::newRow("two addresses") << "a http://h/?sid=1 b (https://h/?key=2)"
                                       << "a http://h/?sid=*** b (https://h/?key=***)";
        QTest::newRow("quoted") << "url=\"https://h/?code=9\"" << "url=\"https://h/?code=***\"";
        QTest::newRow("long text cut after cleaning")
            << "https://h/?token=secret " + QString(2100, QLatin1Char('z'))
            << ("https://h/?token=*** " + QString(2100, QLatin1Char('z'))).left(2000) + QStringLiteral("…(+121)");
        QTest::newRow("line feed after an address") << "see https://h/?sid=1\n[12-18 00:00:00.000] [nav] x"
                                                    << "see https://h/?sid=***\\n[12-18 00:00:00.000] [nav] x";
    }
    void textWithAddresses()
    {
        QFETCH(QString, text);
        QFETCH(QString, logged);
        QCOMPARE(logTextWithAddresses(text), logged);
    }
};

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_logtext.moc"
