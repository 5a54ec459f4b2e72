// What the browser remembers between visits: the broker address, the user
// and the device, and the password only if the operator ticked the box;
// other modules keep their own items (speed limits, gamepad set-ups).

const KEY = 'dunecrawl-console.connection';

// An object stored under `key`; {} when there is none or it is unreadable.
export function loadItem(key) {
  try {
    const saved = JSON.parse(localStorage.getItem(key) ?? '{}');
    return saved && typeof saved === 'object' && !Array.isArray(saved) ? saved : {};
  } catch {
    return {};
  }
}

export function saveItem(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Private windows may refuse storage; the console works without it.
  }
}

export const loadRemembered = () => loadItem(KEY);

export function remember({ url, user, device, password, rememberPassword }) {
  const saved = { url, user, device, rememberPassword };
  if (rememberPassword) saved.password = password;
  saveItem(KEY, saved);
}

// #url=...&user=...&password=...&device=... (URL-encoded). Returns the
// settings found, and the fragment to leave in the address bar: the same
// without the password, so it is not left on screen or in the history.
export function readFragment(hash) {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const found = {};
  for (const name of ['url', 'user', 'password', 'device']) if (params.has(name)) found[name] = params.get(name);
  params.delete('password');
  const rest = params.toString();
  return { found, fragment: rest ? `#${rest}` : '' };
}
