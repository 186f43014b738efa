#include <atomic>
#include <mutex>

#include "platform/webview/command.h"

namespace webview {

struct Responder::State {
  std::function<void(bool, nlohmann::json)> deliver;
  std::atomic<bool> answered = false;

  void answer(bool ok, nlohmann::json value) {
    if (answered.exchange(true)) return;
    auto d = std::move(deliver);
    deliver = nullptr;
    if (d) d(ok, std::move(value));
  }
  ~State() {
    if (!answered.exchange(true) && deliver) deliver(false, nlohmann::json("the command ended without an answer"));
  }
};

Responder::Responder(std::function<void(bool ok, nlohmann::json value)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::json value) const {
  if (state_) state_->answer(true, std::move(value));
}

void Responder::reject(nlohmann::json value) const {
  if (state_) state_->answer(false, std::move(value));
}

}  // namespace webview
