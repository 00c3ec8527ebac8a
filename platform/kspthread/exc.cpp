/*
 * Formats an exception's text into its own fixed buffer, throws by status, and classifies the
 * exception being handled by rethrowing it into typed handlers.
 */
#include "platform/kspthread/exc.h"

#include <cstdio>

exc_exception::exc_exception(uint32_t status, const char* name) noexcept : status_(status) {
    if (name != nullptr) {
        // A name over 63 characters is cut to fit.
        std::snprintf(text_, sizeof text_, "%s", name);
    } else {
        std::snprintf(text_, sizeof text_, "exc_exception 0x%08x", status);
    }
}

void exc_raise_status(uint32_t status) {
    throw exc_exception(status);
}

int DCELiteExceptionFilter() {
    try {
        // With no exception being handled, this would end the program through std::terminate.
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const exc_exception&) {
        return EXC_EXECUTE_HANDLER;
    } catch (...) {
        return EXC_CONTINUE_SEARCH;
    }
}
