#include "Model/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "Platform/HCNotify.h"
#include "Support/Task.h"

namespace hc::app {

void runOnMain(QPointer<QObject> context, std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The application object outlives every model; the guard is read only on
    // the main thread, where the context is destroyed.
    QMetaObject::invokeMethod(
        app,
        [context = std::move(context), fn = std::move(fn)] {
            if (context) fn();
        },
        Qt::QueuedConnection);
}

void runInBackground(std::function<void()> work, std::stop_token token) {
    TaskPool::shared().post([work = std::move(work), token = std::move(token)] {
        StopTokenScope scope(token);
        work();
    });
}

void installMainThreadNotify() {
    HCNotify::setDispatcher([](std::function<void()> delivery) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(app, std::move(delivery), Qt::QueuedConnection);
    });
}

}  // namespace hc::app
