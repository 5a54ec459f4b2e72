#include "refresh.h"

#include "output.h"
#include "script_run.h"
#include "session_link.h"

#include <signal.h>

RefreshWorker::RefreshWorker(CameraSettings camera, SessionLink* session)
    : camera_(std::move(camera)), session_(session) {}

void RefreshWorker::request() {
  const MutexLock lock(mutex_);
  pending_ = true;
  request_made_.notify_one();
}

void RefreshWorker::wait_for_request() {
  const MutexLock lock(mutex_);
  while (!pending_) request_made_.wait(mutex_);
  pending_ = false;
}

void RefreshWorker::set_running_group(pid_t group) {
  const MutexLock lock(mutex_);
  running_group_ = group;
}

void RefreshWorker::run_once() {
  if (session_ != nullptr) {
    session_->refresh(camera_.refresh_timeout);
  } else if (camera_.refresh_script.empty()) {
    if (!said_unset_) report({"DUNECRAWL_REFRESH_SCRIPT is not set: a camera refresh runs nothing"});
    said_unset_ = true;
  } else {
    run_script(camera_.refresh_script, camera_.display, camera_.refresh_timeout,
               [this](pid_t group) { set_running_group(group); });
  }
  trace({"recam"});
}

void RefreshWorker::run() {
  for (;;) {
    wait_for_request();
    run_once();
  }
}

void RefreshWorker::end() {
  const MutexLock lock(mutex_);
  if (running_group_ > 0) signal_group(running_group_, SIGTERM);
}

void* refresh_worker(void* worker) { static_cast<RefreshWorker*>(worker)->run(); }
