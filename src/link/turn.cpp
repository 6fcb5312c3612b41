// turn.cpp: the turn between the worker and requests from the host side.
#include "link/turn.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// A plain mutex and a condition, no timed mutex: the thread checker does not
// follow a timed lock, and the state below says all there is to say.
std::mutex lock;
std::condition_variable changed;
bool busy = false; // someone holds the turn: the worker or a host request
int waiting = 0;   // host requests that want it

// How often a host request that waits looks whether the server is ending.
constexpr auto STOPCHECK = std::chrono::milliseconds(100);
// How long the worker lets waiting host requests go first, at most: one
// that hangs holds the line up only as long as its own turn lasts.
constexpr auto LETGO = std::chrono::seconds(1);

} // namespace

void turn_worker_take()
{
    std::unique_lock<std::mutex> l(lock);
    if (waiting > 0)
        changed.wait_for(l, LETGO, [] { return waiting == 0 && !busy; });
    changed.wait(l, [] { return !busy; });
    busy = true;
}

void turn_worker_give()
{
    std::lock_guard<std::mutex> l(lock);
    busy = false;
    if (waiting > 0)
        changed.notify_all();
}

bool turn_host_take(const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> l(lock);
    waiting++;
    while (busy) {
        if (stop.load()) {
            waiting--;
            changed.notify_all();
            return false;
        }
        changed.wait_for(l, STOPCHECK);
    }
    waiting--;
    busy = true;
    return true;
}

void turn_host_give()
{
    std::lock_guard<std::mutex> l(lock);
    busy = false;
    changed.notify_all();
}
