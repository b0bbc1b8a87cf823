#pragma once

// Handing work between the main thread and the library's workers.

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace hc::app {

// Runs `fn` on the main thread's event loop after the current work there,
// unless `context` is gone by then. May be called from any thread.
void runOnMain(QPointer<QObject> context, std::function<void()> fn);

// Runs `work` on the library's shared task pool with `token` as the current
// stop token, so that its network calls and waits end early once it is set.
void runInBackground(std::function<void()> work, std::stop_token token = {});

// Makes the notify layer deliver its handlers on the main thread. Called once
// the application object exists.
void installMainThreadNotify();

// Runs `work` on a worker (cancelled through `token`), then hands its result
// or its exception to `onValue` or `onError` on the main thread while
// `context` lives.
template <class T>
void runThenOnMain(QObject* context, std::stop_token token, std::function<T()> work,
                   std::function<void(T)> onValue,
                   std::function<void(std::exception_ptr)> onError) {
    QPointer<QObject> guard(context);
    runInBackground(
        [guard, work = std::move(work), onValue = std::move(onValue),
         onError = std::move(onError)]() mutable {
            try {
                auto value = std::make_shared<T>(work());
                runOnMain(guard,
                          [onValue = std::move(onValue), value] { onValue(std::move(*value)); });
            } catch (...) {
                auto error = std::current_exception();
                runOnMain(guard, [onError = std::move(onError), error] { onError(error); });
            }
        },
        std::move(token));
}

}  // namespace hc::app
