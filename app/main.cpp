#include "AppShell.h"
#include "controller/Phone.h"
#include "platform/ApplicationService.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

int main(int argc, char *argv[])
{
    // A widgets application: the tray plug-in's menu is made of widgets.
    QApplication app(argc, argv);
    kavira::setUpApplication();
    // The desktop ties windows and notifications to the installed entry.
    QGuiApplication::setDesktopFileName(QStringLiteral(KAVIRA_APP_ID));

    QCommandLineParser arguments;
    arguments.setApplicationDescription(QStringLiteral("Kavira: santral dahilinizden arama alın ve yapın"));
    arguments.addHelpOption();
    arguments.addVersionOption();
    const QCommandLineOption hidden(QStringLiteral("hidden"),
                                    QStringLiteral("Pencereyi açmadan, bildirim alanında başlar."));
    arguments.addOption(hidden);
    arguments.addPositionalArgument(QStringLiteral("bağlantı"),
                                    QStringLiteral("Aranacak numara: tel:, sip: ya da callto: bağlantısı."),
                                    QStringLiteral("[bağlantı...]"));
    arguments.process(app);
    const QStringList links = arguments.positionalArguments();

    // One Kavira per user: a second start hands its links to the first,
    // before a second controller could register the extension again.
    kavira::ApplicationService service(QDBusConnection::sessionBus(), QStringLiteral(KAVIRA_APP_ID));
    const QVariantMap platformData = kavira::ApplicationService::platformDataFromEnvironment();
    if (service.ownedElsewhere())
        return service.handOver(links, platformData) ? 0 : 1;
    service.exportObject();

    // The controller exists before any window: its start-up restores the
    // session, and a call may arrive before anything is shown.
    kavira::Phone &phone = kavira::Phone::shared();
    if (!service.claimName() && service.ownedElsewhere())
        return service.handOver(links, platformData) ? 0 : 1;
    phone.recordPushTrace(QStringLiteral("application_launched"));

    kavira::AppShell shell(phone);
    shell.setAsk([](const QString &question) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Kavira"), question);
        QPushButton *quit = box.addButton(QStringLiteral("Çık"), QMessageBox::AcceptRole);
        box.setDefaultButton(box.addButton(QStringLiteral("Vazgeç"), QMessageBox::RejectRole));
        box.exec();
        return box.clickedButton() == quit;
    });
    // Hidden only where the tray can bring the window back.
    shell.setStartHidden(arguments.isSet(hidden) && QSystemTrayIcon::isSystemTrayAvailable());
    if (!shell.load())
        return 1;
    shell.serve(service);
    if (!links.isEmpty())
        shell.openLinks(links);
    return QApplication::exec();
}
