#include "WebShellWindow.h"

#include <QApplication>

// Builds the application with the names that fix the per-user folders and shows the
// main window; the window starts loading the web UI itself.
int main(int argc, char **argv)
{
    // Qt WebEngine shares its OpenGL context with the widgets; this must precede the application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvenor"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraOrvex"));

    WebShellWindow window;
    window.show();
    return app.exec();
}
