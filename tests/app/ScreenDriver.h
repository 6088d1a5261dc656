#pragma once

#include "app/AppShell.h"
#include "controller/Phone.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>

namespace kavira::test {

// QML warnings (binding loops, type errors, failed look-ups) of the whole run;
// a test that leaves one behind fails.
class QmlWarnings
{
public:
    static void install();
    static QStringList take();
};

// The real main window over a given controller, driven as a user would:
// items are found by what they show, clicked with the mouse and typed into
// with the keyboard.
class ScreenDriver
{
public:
    explicit ScreenDriver(Phone &phone, QSize size = QSize(420, 980));

    [[nodiscard]] bool shown() const { return m_window && m_view; }
    [[nodiscard]] QQuickWindow *window() const { return m_window; }
    [[nodiscard]] QObject *view() const { return m_view; }
    [[nodiscard]] AppShell &shell() { return *m_shell; }

    // Visible items only: what the user can see at this moment.
    [[nodiscard]] QList<QQuickItem *> visibleItems() const;
    [[nodiscard]] QQuickItem *find(const std::function<bool(QQuickItem *)> &match) const;
    [[nodiscard]] QQuickItem *named(const QString &objectName) const;
    [[nodiscard]] QQuickItem *button(const QString &text) const;
    [[nodiscard]] QStringList texts() const;
    [[nodiscard]] bool shows(const QString &text) const { return texts().contains(text); }

    // False when there is no such visible button.
    bool click(const QString &buttonText);
    void click(QQuickItem *item);
    void type(QQuickItem *field, const QString &text);

private:
    QPointer<Phone> m_phone;
    std::unique_ptr<AppShell> m_shell;
    QQuickWindow *m_window = nullptr;
    QObject *m_view = nullptr;
};

} // namespace kavira::test
