// The state banner: one word for what the car and the link are doing, and a
// line of detail. The first state that holds wins: the link before the car,
// the car before driving.
//
// Pure: takes a snapshot of the page's state, returns { state, word, detail }.

// The car's watchdog stops it this long after its last motion command.
export const CAR_WATCHDOG_MS = 2100;

const seconds = (ms) => `${Math.floor(ms / 1000)} s`;

// link: { state, stalled }: the connection's state (connection.js) and
// whether commands are not draining; presence: the car's (status.js);
// drive: { throttle, steering } as last sent, lastMotionAt (ms, null before
// the first motion command), stopSent (this page's Stop since), carStopFlag
// (a status since then says the car's last command was a stop), limit (the speed limit in percent); now in ms.
export function bannerState({ link, presence, drive, now }) {
  const limit = `limit ${drive.limit}\u00a0%`;
  if (link.state === 'retrying' || (link.state === 'connecting' && link.everConnected)) {
    return { state: 'link-down', word: 'LINK DOWN', detail: 'No connection to the broker; controls are off. Stop goes out when it is back.' };
  }
  if (link.state !== 'connected') {
    const detail = link.state === 'connecting' ? 'Connecting to the broker…' : 'Connect to a broker to drive.';
    return { state: 'not-connected', word: 'NOT CONNECTED', detail };
  }
  if (link.stalled) {
    return { state: 'link-stalled', word: 'LINK STALLED', detail: 'Commands are not getting through; nothing more is sent. Stop stays on.' };
  }
  if (presence.state === 'offline') {
    return { state: 'car-offline', word: 'CAR OFFLINE', detail: 'The car or its link is gone; controls are off.' };
  }
  if (presence.state === 'starting') {
    return { state: 'car-starting', word: 'CAR STARTING', detail: `The car ignores commands for ${Math.ceil(presence.startingLeft / 1000)} s more.` };
  }
  if (presence.state === 'waiting') {
    return { state: 'stale', word: 'STALE', detail: 'No status from the car yet; controls are off.' };
  }
  if (presence.state === 'stale') {
    return { state: 'stale', word: `STALE ${seconds(presence.age)}`, detail: 'No fresh status from the car; controls are off.' };
  }
  if (drive.throttle !== 0 || drive.steering !== 0) {
    return { state: 'driving', word: 'DRIVING', detail: `throttle ${drive.throttle} · steering ${drive.steering} · ${limit}` };
  }
  let why = 'ready: press a control to drive';
  if (drive.stopSent) why = 'stop command sent';
  else if (drive.carStopFlag) why = 'the car took a stop command';
  else if (drive.lastMotionAt !== null && now - drive.lastMotionAt >= CAR_WATCHDOG_MS) why = 'neutral sent; the car\'s watchdog holds it';
  else if (drive.lastMotionAt !== null) why = 'neutral sent';
  return { state: 'stopped', word: 'STOPPED', detail: `${why} · ${limit}` };
}
