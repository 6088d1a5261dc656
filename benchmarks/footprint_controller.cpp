// The production controller without any window, for bench_footprint: the
// shared Phone over the production layers, as Kavira's main() makes it.
#include "controller/Phone.h"

#include <QGuiApplication>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kavira"));
    kavira::Phone::shared();
    return QGuiApplication::exec();
}
