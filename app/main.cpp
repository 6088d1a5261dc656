#include "AppShell.h"
#include "controller/Phone.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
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

    // The controller exists before any window: its start-up restores the
    // session, and a call may arrive before anything is shown.
    kavira::Phone &phone = kavira::Phone::shared();
    phone.recordPushTrace(QStringLiteral("application_launched"));

    kavira::AppShell shell(phone);
    shell.setAsk([](const QString &question) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Kavira"), question);
        QPushButton *quit = box.addButton(QStringLiteral("Çık"), QMessageBox::AcceptRole);
        box.setDefaultButton(box.addButton(QStringLiteral("Vazgeç"), QMessageBox::RejectRole));
        box.exec();
        return box.clickedButton() == quit;
    });
    if (!shell.load())
        return 1;
    return QApplication::exec();
}
