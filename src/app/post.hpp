// Posting work from a worker thread to the window's thread.
#pragma once
#include <QCoreApplication>
#include <QPointer>

#include "app/app.hpp"

namespace movelira {

// Runs `f(app)` on the GUI thread, after everything posted before it; dropped
// when the window is gone by then.
template <typename F>
void post(const QPointer<App>& app, F f) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [app, f = std::move(f)]() mutable {
            if (App* a = app.data()) f(a);
        },
        Qt::QueuedConnection);
}

}  // namespace movelira
