// The link to the broker: MQTT 5 over WebSockets, with the Last Will that
// stops the car, our own reconnect back-off, and errors put in words an
// operator can act on.
//
// States reported through onState(state, text):
//   'connecting', 'connected', 'retrying' (lost or unreachable, trying again),
//   'refused' (credentials or subscription: trying again would not help),
//   'closed' (the operator disconnected).

import { stopCommand } from './messages.js';

// The broker publishes the will once the page has been silent for 1.5
// keep-alives, checked only every few seconds (measured with mosquitto's
// WebSockets listener, from a frozen browser to the will: 5 to 8.6 s at 3 s,
// 6 to 10.5 s at 4, 11 s at 5), so a page whose network died silently stops
// the car within about 10 s; the car's own watchdog, at 2.1 s, is first anyway.
export const KEEP_ALIVE_S = 3;
// A command the broker could not hand on within this many seconds is
// dropped, never delivered late: the car's watchdog has stopped it by then.
export const COMMAND_EXPIRY_S = 3;
const COMMAND = { qos: 0, retain: false, properties: { messageExpiryInterval: COMMAND_EXPIRY_S } };

const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 30000;

// 1, 2, 4, 8, 16, 30, 30 ... seconds: quick after a blip, and no flood of
// attempts at a broker that is down.
export const retryDelay = (attempt) => Math.min(LAST_RETRY_MS, FIRST_RETRY_MS * 2 ** (attempt - 1));

// MQTT 5 CONNACK refusals that mean "fix the settings", not "try later".
const REFUSALS = {
  133: 'the broker refused this client identifier',
  134: 'the broker refused the user name or password',
  135: 'the broker refused the user name or password (not authorised)',
  138: 'this user is banned on the broker',
  140: 'the broker wants another way of signing in',
};

export function checkUrl(text, pageIsHttps) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return `"${text}" is not an address; it looks like ws://host:port or wss://host:port`;
  }
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') {
    return `the address must start with ws:// or wss:// (a WebSockets listener), not ${url.protocol}//`;
  }
  if (pageIsHttps && url.protocol === 'ws:') {
    return 'this page came over https, so the browser allows only a wss:// broker address';
  }
  return null;
}

// connect: the mqtt package's connect(); settings: { url, user, password,
// device, sender }; sender goes into every document this link sends.
export function openLink(connect, settings, { onState, onMessage, onFleetRefused }) {
  const { url, user, password, device, sender } = settings;
  const clientId = `console-${sender.console}`;
  let client = null;
  let attempt = 0;
  let retryTimer = null;
  let refusal = null;
  let closing = false;
  let everConnected = false;

  const linkTopic = `${device}/link`;
  const granted = (list, index) => list?.[index]?.qos < 128;

  // The car's link documents are a help, not a need: without them the page
  // goes by the status documents' age alone.
  function subscribeCarLink() {
    client.subscribe(linkTopic, { qos: 1 });
  }

  function subscribe() {
    // '+' shows the whole fleet, '+/link' whether each car is on the broker;
    // a broker that allows only the car's own topics still lets the operator drive.
    client.subscribe({ '+': { qos: 0 }, '+/link': { qos: 1 } }, (err, list) => {
      if (!err && granted(list, 0)) {
        if (!granted(list, 1)) subscribeCarLink();
        return onState('connected', `connected to ${url} as ${user || 'anonymous'}`);
      }
      onFleetRefused();
      subscribeCarLink();
      client.subscribe(device, { qos: 0 }, (err2, granted2) => {
        if (err2 || !(granted2?.[0]?.qos < 128)) {
          refusal = `the broker refused the subscription to "${device}": this user may not read that car's topic`;
          client.end(true);
        } else {
          onState('connected', `connected to ${url} as ${user || 'anonymous'} (this car only)`);
        }
      });
    });
  }

  function start() {
    retryTimer = null;
    refusal = null;
    onState('connecting', attempt === 0 ? `connecting to ${url}` : `connecting to ${url} (attempt ${attempt + 1})`);
    client = connect(url, {
      protocolVersion: 5,
      clientId,
      username: user || undefined,
      password: password || undefined,
      clean: true,
      keepalive: KEEP_ALIVE_S,
      connectTimeout: 5000,
      // We retry ourselves, with back-off and a word on screen.
      reconnectPeriod: 0,
      // A motion command held back while offline would move the car late,
      // after the operator has seen it not move.
      queueQoSZero: false,
      will: { topic: device, payload: stopCommand(sender), ...COMMAND },
    });
    client.on('connect', () => {
      attempt = 0;
      everConnected = true;
      subscribe();
    });
    client.on('message', (topic, payload, packet) => onMessage(topic, payload, packet.retain));
    client.on('error', (err) => {
      if (REFUSALS[err.code]) refusal = REFUSALS[err.code];
      else if (err.code !== undefined && err.code >= 128) refusal = `the broker refused the connection: ${err.message}`;
    });
    client.on('close', () => {
      if (closing) return onState('closed', 'disconnected');
      if (refusal) {
        closing = true;
        return onState('refused', refusal);
      }
      attempt += 1;
      const delay = retryDelay(attempt);
      const why = everConnected
        ? 'connection to the broker lost'
        : `no answer from ${url} (wrong address or port, no WebSockets listener there, or the broker is down)`;
      onState('retrying', `${why}; trying again in ${Math.round(delay / 1000)} s (attempt ${attempt + 1})`);
      retryTimer = setTimeout(start, delay);
    });
  }

  start();

  return {
    device,
    // QoS 0 publish on the car's topic; false when the link is down (nothing is queued).
    publish(text) {
      if (!client?.connected) return false;
      client.publish(device, text, COMMAND);
      return true;
    },
    // Bytes the browser holds for a WebSocket that does not drain.
    bufferedAmount() {
      return client?.stream?.socket?.bufferedAmount ?? 0;
    },
    // A clean disconnect: the broker drops the will on it, so send the stop
    // ourselves first.
    close() {
      closing = true;
      clearTimeout(retryTimer);
      if (client?.connected) {
        client.publish(device, stopCommand(sender), COMMAND);
        client.end(false);
      } else {
        client?.end(true);
        onState('closed', 'disconnected');
      }
    },
  };
}
