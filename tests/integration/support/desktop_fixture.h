#pragma once
// A private display, an observer window on it, and a desktop injector driving it in this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "backends/x11/desktop_injector.h"
#include "backends/x11/x11_error_handlers.h"
#include "support/x_observer.h"
#include "support/xvfb.h"

namespace testing_support {

class DesktopFixture : public ::testing::Test {
 protected:
  explicit DesktopFixture(std::string screen = "1280x800x24") : screen_(std::move(screen)) {}
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the binary does at start-up
    install_x_error_handlers();
    xvfb_ = std::make_unique<Xvfb>(screen_);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    observer_ = std::make_unique<XObserver>(xvfb_->display());
    auto made = make_desktop_injector();
    ASSERT_TRUE(made) << made.error().message;
    injector_ = *made;
  }
  void TearDown() override {
    injector_.reset();
    observer_.reset();
    xvfb_.reset();
  }

  std::string screen_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XObserver> observer_;
  std::shared_ptr<Injector> injector_;
};

}  // namespace testing_support
