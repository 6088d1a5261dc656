// Renders the application's logo into the PNG sizes of the desktop's icon
// theme: render-icons LOGO.svg OUTPUT_DIR NAME SIZE...
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name counts as an argument, so five means at least one size. Too few exit with
    // 2, a bad logo or a failed save with 1; icons saved before the failure stay.
    if (args.size() < 5)
        return 2;
    QSvgRenderer logo(args.at(1));
    if (!logo.isValid())
        return 1;
    for (const QString &sizeText : args.mid(4)) {
        const int size = sizeText.toInt();
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(args.at(2)).arg(size);
        QDir().mkpath(folder);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so it must be cleared before drawing.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        logo.render(&painter);
        painter.end();
        if (!image.save(folder + QLatin1Char('/') + args.at(3) + QStringLiteral(".png")))
            return 1;
    }
    return 0;
}
