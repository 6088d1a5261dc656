/*
 * Operates the application's main window from test code and gathers the QML warnings raised
 * meanwhile. The constructor loads the shell, shows its window and looks up the phone view; if a
 * step fails, the later members stay null and shown() is false. Look-ups walk the visible item
 * tree afresh at each call, so their results describe only that moment, and clicks and keys go to
 * the window as input events. Warnings take a separate path: a message handler stores them in a
 * locked list until take() empties it.
 */
#include "ScreenDriver.h"

#include <QtQuickTest/quicktest.h>

#include <QLoggingCategory>
#include <QMutex>

namespace kavira::test {

namespace {

// Qt may call a message handler from any thread, so the list below is read and changed only under
// this lock.
QMutex warningsLock;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

// The category alone is not enough: a message logged under another category still counts when its
// text names a .qml file or a binding loop. A null category is read as empty.
bool fromQml(const QMessageLogContext &context, const QString &message)
{
    const QLatin1String category(context.category ? context.category : "");
    return category == QLatin1String("qml") || category == QLatin1String("js")
        || category.startsWith(QLatin1String("qt.qml")) || category.startsWith(QLatin1String("qt.quick"))
        || message.contains(QLatin1String(".qml")) || message.contains(QLatin1String("Binding loop"));
}

// Keeps warnings and worse that come from QML, and passes every message on to the earlier handler,
// if there was one. The lock is released before that call, so the earlier handler never runs under
// it.
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml(context, message)) {
        QMutexLocker locker(&warningsLock);
        warnings.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

void QmlWarnings::install()
{
    // Install once per run: a second call would get this same handler back as the previous one,
    // and each message would then call itself without end.
    previousHandler = qInstallMessageHandler(handler);
}

QStringList QmlWarnings::take()
{
    QMutexLocker locker(&warningsLock);
    // Hands over the list and leaves an empty one, so each warning is reported by one take() only.
    return std::exchange(warnings, {});
}

ScreenDriver::ScreenDriver(Phone &phone, QSize size) : m_phone(&phone), m_shell(std::make_unique<AppShell>(phone))
{
    if (!m_shell->load())
        return;
    m_window = m_shell->window();
    m_window->resize(size);
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window))
        return;
    m_view = m_window->findChild<QObject *>(QStringLiteral("phoneView"));
}

QList<QQuickItem *> ScreenDriver::visibleItems() const
{
    QList<QQuickItem *> found;
    if (!m_window)
        return found;
    // Breadth first: an item comes before its children, and shallow items before deep ones.
    // Skipping an item skips its whole subtree, which matters for opacity, since a child of a
    // fully transparent parent still reports its own opacity as 1.
    QList<QQuickItem *> pending{m_window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (!item->isVisible() || item->opacity() == 0)
            continue;
        found.append(item);
        pending.append(item->childItems());
    }
    return found;
}

// With several matches the first in visibleItems() order wins, so the one nearest the window's
// root.
QQuickItem *ScreenDriver::find(const std::function<bool(QQuickItem *)> &match) const
{
    for (QQuickItem *item : visibleItems())
        if (match(item))
            return item;
    return nullptr;
}

QQuickItem *ScreenDriver::named(const QString &objectName) const
{
    return find([&](QQuickItem *item) { return item->objectName() == objectName; });
}

// The text must match exactly. A disabled button is returned too, so a caller that needs a working
// one checks isEnabled() itself.
QQuickItem *ScreenDriver::button(const QString &text) const
{
    return find([&](QQuickItem *item) {
        return item->inherits("QQuickAbstractButton") && item->property("text").toString() == text;
    });
}

QStringList ScreenDriver::texts() const
{
    QStringList shown;
    for (QQuickItem *item : visibleItems())
        if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
            shown.append(item->property("text").toString());
    return shown;
}

// True means that the click was sent, not that the button acted on it.
bool ScreenDriver::click(const QString &buttonText)
{
    QQuickItem *item = button(buttonText);
    if (!item)
        return false;
    click(item);
    return true;
}

void ScreenDriver::click(QQuickItem *item)
{
    // Where the user sees it: a layout that has not been polished yet still
    // has its items piled at the origin.
    QQuickTest::qWaitForPolish(m_window, 2000);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
}

void ScreenDriver::type(QQuickItem *field, const QString &text)
{
    // The characters go to whichever item has the focus, so the field must take it first. They are
    // inserted at the cursor; text already there stays.
    field->forceActiveFocus();
    // Each character travels as the event's text with no real key code, so letters such as "ş"
    // need no key mapping.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, m_window, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

} // namespace kavira::test
