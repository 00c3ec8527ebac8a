// Test fixture of the URL room: restores the "[server]" settings that the URL helpers read.
#pragma once

#include <gtest/gtest.h>

#include "reverseproxy/daemon/init/config_settings.h"

class UrlSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_cfg_ = Saved{vx_cfg.server_unalias_directory_traversal_characters,
                           vx_cfg.server_decode_query,
                           vx_cfg.server_double_byte_encoding,
                           vx_cfg.server_round_trip_test_lcp,
                           vx_cfg.server_validate_query_as_ga,
                           vx_cfg.server_uri_encode_all_fsso_args,
                           vx_derived.utf8_url_support,
                           vx_derived.utf8_qstring_support};
    }
    void TearDown() override {
        vx_cfg.server_unalias_directory_traversal_characters = saved_cfg_.unalias;
        vx_cfg.server_decode_query = saved_cfg_.decode_query;
        vx_cfg.server_double_byte_encoding = saved_cfg_.double_byte;
        vx_cfg.server_round_trip_test_lcp = saved_cfg_.round_trip;
        vx_cfg.server_validate_query_as_ga = saved_cfg_.validate;
        vx_cfg.server_uri_encode_all_fsso_args = saved_cfg_.fsso;
        vx_derived.utf8_url_support = saved_cfg_.path_mode;
        vx_derived.utf8_qstring_support = saved_cfg_.query_mode;
    }

  private:
    struct Saved {
        int32_t unalias, decode_query, double_byte, round_trip, validate, fsso, path_mode,
            query_mode;
    };
    Saved saved_cfg_{};
};
