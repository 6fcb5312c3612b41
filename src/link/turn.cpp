// turn.cpp: the turn between the worker and requests from the host side.
#include "link/turn.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Whoever holds it serves: the worker one request of the line, or the host one
// of its own.
std::timed_mutex held;
// Host requests that want the turn; while any does, the worker waits for them
// before it serves the request it has received.
std::atomic<int> waiting{0};
std::mutex gate;
std::condition_variable served;

// How often a host request that waits looks whether the server is ending.
constexpr auto STOPCHECK = std::chrono::milliseconds(100);

} // namespace

void turn_worker_take()
{
    if (waiting.load(std::memory_order_acquire) > 0) {
        std::unique_lock<std::mutex> g(gate);
        // Bounded, so that a host request that hangs can hold the line up
        // only as long as its own turn lasts.
        served.wait_for(g, std::chrono::seconds(1), [] { return waiting.load(std::memory_order_acquire) == 0; });
    }
    held.lock();
}

void turn_worker_give() { held.unlock(); }

bool turn_host_take(const std::atomic<bool> &stop)
{
    waiting.fetch_add(1, std::memory_order_acq_rel);
    while (!held.try_lock_for(STOPCHECK)) {
        if (stop.load()) {
            std::lock_guard<std::mutex> g(gate);
            waiting.fetch_sub(1, std::memory_order_acq_rel);
            served.notify_all();
            return false;
        }
    }
    return true;
}

void turn_host_give()
{
    held.unlock();
    std::lock_guard<std::mutex> g(gate);
    waiting.fetch_sub(1, std::memory_order_acq_rel);
    served.notify_all();
}
