#include "keytool/common/keywait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace keywait {

namespace {

bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

struct Held {
    QPointer<QObject> context;
    std::function<void()> work;
};

// GUI thread only: the waits under way, and the work held back until they have ended.
int depth = 0;
std::deque<Held>& held() {
    static std::deque<Held> queue;
    return queue;
}

void releaseHeld() {
    std::deque<Held> ready;
    ready.swap(held());
    for (Held& h : ready) {
        if (h.context.isNull()) {
            continue;
        }
        QObject* context = h.context.data();
        // Queued: the flow whose wait just ended goes on first; held again if it waits again.
        QMetaObject::invokeMethod(
            context, [context, work = std::move(h.work)]() mutable { whenIdle(context, std::move(work)); },
            Qt::QueuedConnection);
    }
}

}  // namespace

void run(const std::function<void()>& work) {
    if (!onGuiThread()) {
        work();
        return;
    }
    QEventLoop loop;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        // The loop's quit is posted with `done` set, under the lock: the loop cannot end for it
        // before `done` reads true, and it outlives the post.
        std::lock_guard guard(lock);
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        ended.notify_all();
    });
    ++depth;
    bool finished = false;
    {
        std::lock_guard guard(lock);
        finished = done;
    }
    if (!finished) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        // Ended early only when every loop was told to end (the app quits): the rest is not drawn.
        std::unique_lock guard(lock);
        ended.wait(guard, [&] { return done; });
    }
    worker.join();
    if (--depth == 0 && !held().empty()) {
        releaseHeld();
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

bool waiting() {
    return onGuiThread() && depth > 0;
}

void whenIdle(QObject* context, std::function<void()> work) {
    if (context == nullptr) {
        return;
    }
    if (!waiting()) {
        work();
        return;
    }
    held().push_back(Held{context, std::move(work)});
}

}  // namespace keywait
