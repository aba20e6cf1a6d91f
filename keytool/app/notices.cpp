/*
 * Keeps one process-wide table from token to notice name and handler. A NoticeObserver adds its
 * entry on construction and removes it on cancel() or destruction. postNotice() calls every entry
 * registered under the name in token order, which is registration order because tokens only grow.
 */
#include "keytool/app/notices.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registry {
    std::mutex lock;
    unsigned long next = 1;
    std::map<unsigned long, std::pair<std::string, std::function<void()>>> observers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

NoticeObserver::NoticeObserver(const std::string& name, std::function<void()> handler) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // Tokens start at 1, so 0 marks an observer with nothing registered.
    token_ = r.next++;
    r.observers.emplace(token_, std::make_pair(name, std::move(handler)));
}

NoticeObserver::~NoticeObserver() {
    cancel();
}

// The source is left at 0, so its destructor removes nothing.
NoticeObserver::NoticeObserver(NoticeObserver&& other) noexcept : token_(std::exchange(other.token_, 0)) {}

NoticeObserver& NoticeObserver::operator=(NoticeObserver&& other) noexcept {
    if (this != &other) {
        cancel();
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

void NoticeObserver::cancel() {
    if (token_ == 0) {
        return;
    }
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.observers.erase(token_);
    token_ = 0;
}

void postNotice(const std::string& name) {
    Registry& r = registry();
    std::vector<unsigned long> tokens;
    {
        std::lock_guard guard(r.lock);
        for (const auto& [token, entry] : r.observers) {
            if (entry.first == name) {
                tokens.push_back(token);
            }
        }
    }
    // An observer may cancel others (or itself) while it runs: each is looked up again first.
    for (unsigned long token : tokens) {
        std::function<void()> handler;
        {
            std::lock_guard guard(r.lock);
            auto it = r.observers.find(token);
            if (it == r.observers.end()) {
                continue;
            }
            // The handler is copied and then called outside the lock. This lets a handler add or
            // cancel observers, and a handler that cancels itself would otherwise destroy the
            // function while it runs.
            handler = it->second.second;
        }
        handler();
    }
}
