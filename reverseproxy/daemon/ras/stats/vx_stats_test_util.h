// For the tests: the text of one statistics component's report.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/vraudutl/stats.h"
#include "platform/vraudutl/trace.h"

inline std::string vx_stats_test_report(const char* component) {
    ks_trace_component_public* h = nullptr;
    EXPECT_EQ(ks_trace_get_handle(component, &h), 0u) << component;
    char* text = nullptr;
    EXPECT_EQ(ks_stats_report(h, &text), 0u);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}
