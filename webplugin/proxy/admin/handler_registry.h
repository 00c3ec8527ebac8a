// The registry of a task manager of the plug-in's server: the one manager and its handlers in
// registration order, under one lock. Each manager keeps its registry in a function's static
// that is made on first use (by the first handler's constructor) and never destroyed, so that
// handlers of libraries that unload late still find it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

template <class Manager, class Handler>
struct GTWHandlerRegistry {
    std::shared_mutex lock;
    Manager* instance = nullptr;
    std::vector<Handler*> handlers;

    // Takes made as the manager, unless one is there (made is then deleted and the result is
    // false); out gets the handlers to initialise, which the caller does outside the lock, as
    // a handler's init may ask the manager.
    bool start(Manager* made, std::vector<Handler*>* out) {
        std::unique_lock<std::shared_mutex> g(lock);
        if (instance != nullptr) {
            delete made;
            return false;
        }
        instance = made;
        *out = handlers;
        return true;
    }
    // Deletes the manager; false when there is none.
    bool stop() {
        std::unique_lock<std::shared_mutex> g(lock);
        if (instance == nullptr) {
            return false;
        }
        delete instance;
        instance = nullptr;
        return true;
    }
    // Registers a handler and, when the manager runs, initialises it (init(handler, manager));
    // noMemory when the registration fails.
    template <class Init>
    uint32_t add(Handler* handler, uint32_t noMemory, Init init) {
        std::unique_lock<std::shared_mutex> g(lock);
        try {
            handlers.push_back(handler);
        } catch (const std::bad_alloc&) {
            return noMemory;
        }
        return instance != nullptr ? init(handler, instance) : 0;
    }
    // Forgets the handler's latest registration.
    void remove(Handler* handler) {
        std::unique_lock<std::shared_mutex> g(lock);
        auto it = std::find(handlers.rbegin(), handlers.rend(), handler);
        if (it != handlers.rend()) {
            handlers.erase(std::next(it).base());
        }
    }
};
