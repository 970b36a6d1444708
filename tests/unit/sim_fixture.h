// A fresh simulated machine for every test, checked afterwards for anything
// the code under test left open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim.h"

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override {
    EXPECT_EQ(sim::Leaks(), "") << "after " << ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  sim::Machine& m() { return sim::machine(); }
  sim::Registry& reg() { return sim::machine().registry; }
  sim::Processes& processes() { return sim::machine().processes; }

  // A REG_SZ value's bytes as Windows stores them: the text and its NUL.
  static std::vector<std::uint8_t> Sz(const std::u16string& text) {
    std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return bytes;
  }
};
