#include "camera.h"

#include "child_process.h"
#include "clock.h"
#include "output.h"
#include "session_link.h"

std::string viewer_url(const CameraSettings& camera) {
  return "https://" + camera.viewer_host + "?dev=" + camera.viewer_device_id;
}

std::vector<std::string> viewer_command(const CameraSettings& camera) {
  return viewer_command(camera.browser, viewer_url(camera));
}

pid_t launch_viewer(const ViewerLaunch& launch) {
  const CameraSettings& camera = launch.camera;
  pid_t viewer = -1;
  if (camera.viewer_host.empty()) {
    report({"DUNECRAWL_VIEWER_HOST is not set: no camera viewer is launched"});
  } else if (!viewer_host_ok(camera.viewer_host)) {
    report({"DUNECRAWL_VIEWER_HOST is not a plain host name: no camera viewer is launched"});
  } else if (launch.session != nullptr) {
    launch.session->send_viewer(viewer_url(camera));
  } else if (camera.browser.empty()) {
    report({"DUNECRAWL_BROWSER is not set: no camera viewer is launched"});
  } else {
    viewer = start_child(viewer_command(camera), camera.display, ChildGroup::daemon);
  }
  trace({"close cam"});
  return viewer;
}

void run_viewer_launch(const ViewerLaunch& launch) {
  Delay_Ms(10, 0);
  trace({"open cam"});
  // The viewer runs in the background; this worker stays only to reap it.
  reap_child(launch_viewer(launch));
}

void* opensh(void* launch) {
  run_viewer_launch(*static_cast<const ViewerLaunch*>(launch));
  return nullptr;
}
