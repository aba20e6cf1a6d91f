/*
 * Runs queued blocks one at a time on a worker thread, with one mutex and one condition variable
 * shared by the queue and by every runOnMain() hand-off. A block that needs the UI calls
 * runOnMain(), which queues the work to the main thread. It then sleeps until the work has run, or
 * until shutdown has made the work unreachable.
 */
#include "keytool/app/refreshqueue.h"

#include <QMetaObject>
#include <memory>

#include "keytool/common/keywait.h"

// thread_ is declared last, so the lock, queue and flag are built before run() starts on it.
RefreshQueue::RefreshQueue(QObject* mainContext) : mainContext_(mainContext), thread_([this] { run(); }) {}

RefreshQueue::~RefreshQueue() {
    shutdown();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RefreshQueue::async(std::function<void()> block) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        blocks_.push_back(std::move(block));
    }
    wake_.notify_all();
}

void RefreshQueue::shutdown() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        blocks_.clear();
    }
    wake_.notify_all();
}

void RefreshQueue::run() {
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !blocks_.empty(); });
            // The flag is checked before the queue, so stopping wins over any block still queued.
            if (stopping_) {
                return;
            }
            block = std::move(blocks_.front());
            blocks_.pop_front();
        }
        // The block runs outside the lock, so it may queue more work or call runOnMain().
        block();
    }
}

bool RefreshQueue::runOnMain(const std::function<void()>& work) {
    // The state outlives this call: a hand-off dropped at shut-down may still be delivered later.
    struct HandOff {
        std::function<void()> work;
        bool started = false;
        bool done = false;
    };
    auto handOff = std::make_shared<HandOff>();
    handOff->work = work;
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            return false;
        }
    }
    // A refresh result starts a flow of its own: while a flow waits on the key, it waits its turn.
    auto deliver = [this, handOff] {
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
            handOff->started = true;
        }
        handOff->work();
        {
            std::lock_guard guard(lock_);
            handOff->done = true;
        }
        wake_.notify_all();
    };
    QMetaObject::invokeMethod(
        mainContext_, [context = mainContext_, deliver] { keywait::whenIdle(context, deliver); },
        Qt::QueuedConnection);
    std::unique_lock guard(lock_);
    // Example: if shutdown comes before the main thread reaches deliver, started is still false,
    // so this returns false, and the late delivery sees stopping and skips the work. Once the work
    // has started, the wait lasts until it finishes.
    wake_.wait(guard, [&] { return handOff->done || (stopping_ && !handOff->started); });
    return handOff->done;
}
