// What a module library exports: its factory functions, found by name by the module manager,
// and the one way they make a kind object.
#pragma once

#include <new>

#include "webplugin/core/msg/status.h"

#define GTW_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// A new T in *out (the kind handle owns it); GTW_S_NO_MEMORY when it cannot be made.
template <class T, class Base>
int gtw_make_module(Base** out) {
    *out = new (std::nothrow) T;
    return *out != nullptr ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}
