// Test fixture of the URL room: restores the configuration settings that the URL helpers read.
#pragma once

#include <gtest/gtest.h>

#include "reverseproxy/daemon/init/config_settings.h"

class UrlSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_cfg_ = vx_cfg;
        saved_derived_ = vx_derived;
    }
    void TearDown() override {
        vx_cfg = saved_cfg_;
        vx_derived = saved_derived_;
    }

  private:
    vx_config_settings saved_cfg_;
    vx_derived_settings saved_derived_;
};
