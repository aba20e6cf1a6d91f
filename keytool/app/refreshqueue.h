// The app's serial refresh queue: blocks run one at a time, in order, on one thread of their own.
// runOnMain() hands work to the main thread and waits for it, as long as the queue is not being
// shut down: shutting down wakes every waiting hand-off, so the queue never blocks the process's
// end on a main thread that no longer runs its event loop. A hand-off that arrives while the main
// thread waits on the key (keywait.h) runs once that wait has ended.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class RefreshQueue {
  public:
    // `mainContext` lives on the main thread; hand-offs run in its thread's event loop.
    explicit RefreshQueue(QObject* mainContext);
    // shutdown(), then waits for the block that runs (its hand-offs give up at once).
    ~RefreshQueue();
    RefreshQueue(const RefreshQueue&) = delete;
    RefreshQueue& operator=(const RefreshQueue&) = delete;

    // Queues a block; returns at once. Ignored once shut down.
    void async(std::function<void()> block);
    // From a block: runs `work` on the main thread and waits for it. False, without running it,
    // once shut down. Never call it from the main thread itself.
    bool runOnMain(const std::function<void()>& work);
    // Drops the queued blocks and ends the waits.
    void shutdown();

  private:
    void run();

    QObject* mainContext_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};
