/*
 * Loads the shell's Main.qml with the panel address pointing at a closed local port, then collects
 * the texts in the window's item tree until they show the login phase and the refusal message. The
 * environment variables are set before the engine loads the QML, so that what it creates starts
 * with them.
 */
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

// The shell as it starts for a user: the shared controller over the
// production layers, its panel unreachable, shown by the window.
class AppShellTest : public QObject
{
    Q_OBJECT

private slots:
    void showsPhaseAndMessage()
    {
        // Port 0 lets the system pick a free port; closing the socket again leaves a number where
        // connections are refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        qputenv("KAVIRA_PANEL_HOST", QStringLiteral("127.0.0.1:%1").arg(closed.serverPort()).toUtf8());
        closed.close();
        // No secret service here: the jar stays in memory.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavira-bus");

        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral(":/qt/qml"));
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kavira/Main.qml")));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);

        // Breadth-first walk over the item tree, matching by class name. Empty texts are collected
        // too, so one extra text item would break the exact comparison below.
        auto shownTexts = [window] {
            QStringList texts;
            QList<QQuickItem *> pending{window->contentItem()};
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeFirst();
                if (item->inherits("QQuickText"))
                    texts.append(item->property("text").toString());
                pending.append(item->childItems());
            }
            return texts;
        };
        QTRY_COMPARE(shownTexts(), QStringList({"login", "Sunucu bağlantıyı reddetti."}));
    }
};

QTEST_MAIN(AppShellTest)
#include "tst_app_shell.moc"
