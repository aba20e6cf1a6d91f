/*
 * Waits out a duration, turning the given loop meanwhile, or plain sleeping when none is given.
 */
#include "monitor/wait.h"

#include <thread>

#include "platform/eventloop.h"

void monitorWait(platform::EventLoop* loop, std::chrono::milliseconds duration) {
    if (loop == nullptr) {
        // With no loop the thread just blocks, and nothing is served until the time is up.
        std::this_thread::sleep_for(duration);
        return;
    }
    loop->runFor(duration);
}
