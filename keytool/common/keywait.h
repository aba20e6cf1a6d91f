// Waits on the key or the monitor never hold the GUI thread. A request that may wait (the key
// lock, a request on the monitor's port) is run through keywait::run: on the GUI thread it runs on
// a worker of its own while the GUI thread spins a local event loop that leaves user input for
// later, so that the windows keep drawing themselves and can be moved, while the input that the
// waiting flow would get (a second click, a key press) is held until the wait has ended. Work that
// would start a flow of its own on top of a waiting one (a refresh result handed to the GUI
// thread) is held back with keywait::whenIdle until the wait has ended.
#pragma once

#include <QObject>
#include <functional>

namespace keywait {

// Runs `work` to its end and returns after it. On the GUI thread it runs on a worker thread (an
// exception it throws is thrown again here); on any other thread, right here.
void run(const std::function<void()>& work);

// On the GUI thread: whether a run() waits now.
bool waiting();

// On the GUI thread: runs `work` now, or, while a run() waits, once the last one has ended (from
// the event loop, in the order given); dropped when `context` is gone by then.
void whenIdle(QObject* context, std::function<void()> work);

}  // namespace keywait
