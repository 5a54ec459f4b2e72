#include "link_state.h"

#include "service_notify.h"

void LinkState::change(std::string new_phase, const std::string* loss) {
  phase_ = std::move(new_phase);
  if (loss != nullptr) last_loss_ = *loss;
  std::string text = last_loss_.empty() ? phase_ : phase_ + "; lost: " + last_loss_;
  if (text == told_) return;
  told_ = std::move(text);
  service_status(StatusPart::broker, told_);
}

void LinkState::connecting(const std::string& node) { change("connecting to " + node, nullptr); }

void LinkState::connected(const std::string& node, const std::string& local_address) {
  const std::string no_loss;
  change("connected to " + node + " from " + local_address, &no_loss);
}

void LinkState::lost(const std::string& reason) { change("not connected", &reason); }
