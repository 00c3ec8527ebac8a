// Exceptions and clean-up clauses of the threads layer, on C++ exceptions.
//
//   exc_exception          the exception type; derive from it for kinds of your own
//   exc_raise(e)           throws e with its dynamic type, so catch (kind&) selects it
//   exc_raise_status(st)   throws an exc_exception that carries a status
//   exc_reraise()          in a handler: the handled exception again, type kept
//   exc_cleanup g(fn)      clean-up clause: runs its routine when the scope is left
//                          normally, by an exception or by a thread cancellation;
//                          the exception or cancellation then goes on to the caller
//   exc_try_finally(b, c)  runs b, then c however b ends; returns b's result
//   EXC_CATCH_ALL          a catch-all handler that lets a cancellation pass
//   DCELiteExceptionFilter classifies the exception being handled
//
// A cancellation unwinds as abi::__forced_unwind. It must never be swallowed:
// write `try { ... } EXC_CATCH_ALL { ... }` instead of `catch (...)`, or rethrow
// abi::__forced_unwind yourself. A clean-up routine must not throw.
#pragma once

#include <cxxabi.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

class exc_exception : public std::exception {
  public:
    exc_exception() noexcept : exc_exception(0, nullptr) {}
    // The name, when given, must outlive the exception (a literal).
    explicit exc_exception(uint32_t status, const char* name = nullptr) noexcept;

    uint32_t status() const noexcept { return status_; }
    const char* what() const noexcept override { return text_; }

  private:
    uint32_t status_;
    char text_[64];
};

template <typename E>
requires std::derived_from<E, exc_exception>
[[noreturn]] inline void exc_raise(const E& e) {
    throw e;
}

[[noreturn]] void exc_raise_status(uint32_t status);

// Inside a handler: raises the handled exception again with its own type
// (exc_raise(e) on a base-class reference would raise only the base part).
[[noreturn]] inline void exc_reraise() {
    throw;
}

// Catch-all that rethrows a cancellation: `try { ... } EXC_CATCH_ALL { ... }`.
#define EXC_CATCH_ALL               \
    catch (abi::__forced_unwind&) { \
        throw;                      \
    }                               \
    catch (...)

template <typename F>
class exc_cleanup {
  public:
    explicit exc_cleanup(F routine) : routine_(std::move(routine)) {}
    exc_cleanup(const exc_cleanup&) = delete;
    exc_cleanup& operator=(const exc_cleanup&) = delete;
    ~exc_cleanup() {
        if (armed_) {
            routine_();
        }
    }
    // The routine will not run.
    void dismiss() noexcept { armed_ = false; }

  private:
    F routine_;
    bool armed_ = true;
};

template <typename Body, typename Cleanup>
decltype(auto) exc_try_finally(Body&& body, Cleanup&& cleanup) {
    exc_cleanup<std::decay_t<Cleanup>> guard(std::forward<Cleanup>(cleanup));
    return std::forward<Body>(body)();
}

// Results of DCELiteExceptionFilter.
inline constexpr int EXC_CONTINUE_SEARCH = 0;
inline constexpr int EXC_EXECUTE_HANDLER = 1;

// Call only inside a catch handler. A cancellation is rethrown (it goes on
// unwinding); otherwise the result is EXC_EXECUTE_HANDLER for an exc_exception
// (or a kind derived from it) and EXC_CONTINUE_SEARCH for any other exception,
// which the handler should rethrow with `throw;`.
int DCELiteExceptionFilter();
