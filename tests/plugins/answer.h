#pragma once
// Waits for a command's answer in a test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/webview/command.h"

namespace plugins_test {

struct Answer {
  bool ok = false;
  nlohmann::json value;
};

class Pending {
 public:
  Pending() : future_(promise_->get_future()) {}
  webview::Responder responder() const {
    return webview::Responder([p = promise_](bool ok, nlohmann::json value) { p->set_value({ok, std::move(value)}); });
  }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Answer get() {
    if (future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 60 s";
      return {false, "timeout"};
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Answer>> promise_ = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future_;
};

}  // namespace plugins_test
