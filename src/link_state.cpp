#include "link_state.h"

#include "service_notify.h"
#include "thread_annotations.h"

namespace {

Mutex state_mutex;
std::string phase GUARDED_BY(state_mutex) = "broker: not connected";
std::string last_loss GUARDED_BY(state_mutex);
std::string told GUARDED_BY(state_mutex);  // the last text sent

std::string text_locked() REQUIRES(state_mutex) { return last_loss.empty() ? phase : phase + "; lost: " + last_loss; }

// The new state, told to the service manager after the lock is released.
void change(std::string new_phase, const std::string* loss) {
  std::string text;
  {
    const MutexLock lock(state_mutex);
    if (!new_phase.empty()) phase = std::move(new_phase);
    if (loss != nullptr) last_loss = *loss;
    text = text_locked();
    if (text == told) return;
    told = text;
  }
  service_notify("STATUS=" + text);
}

}  // namespace

std::string link_state_text() {
  const MutexLock lock(state_mutex);
  return text_locked();
}

void link_state_connecting(const std::string& node) { change("broker: connecting to " + node, nullptr); }

void link_state_connected(const std::string& node, const std::string& local_address) {
  const std::string no_loss;
  change("broker: connected to " + node + " from " + local_address, &no_loss);
}

void link_state_lost(const std::string& reason) { change("broker: not connected", &reason); }
