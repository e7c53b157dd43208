#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvenor"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmoraOrvex"));
    return 0;
}
