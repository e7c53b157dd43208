// The reference for the start-up benchmark: nothing but a web view showing an address.
// Prints "ready" when the page has loaded and stays open until it is ended.

#include <QApplication>
#include <QTextStream>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: bench_bare_webview <url>\n";
        return 2;
    }
    QWebEngineView view;
    view.resize(1756, 900);
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [](bool ok) {
        QTextStream out(stdout);
        out << (ok ? "ready\n" : "failed\n");
        out.flush();
    });
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
