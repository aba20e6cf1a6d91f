// The monitor's waits: the loop keeps turning (the message port stays served) until the time is up.
#pragma once

#include <chrono>

namespace platform {
class EventLoop;
}

void monitorWait(platform::EventLoop* loop, std::chrono::milliseconds duration);
