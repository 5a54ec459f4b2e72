// What the browser remembers between visits: the broker address, the user
// and the device, and the password only if the operator ticked the box.

const KEY = 'dunecrawl-console.connection';

export function loadRemembered() {
  try {
    const saved = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return saved && typeof saved === 'object' ? saved : {};
  } catch {
    return {};
  }
}

export function remember({ url, user, device, password, rememberPassword }) {
  const saved = { url, user, device, rememberPassword };
  if (rememberPassword) saved.password = password;
  try {
    localStorage.setItem(KEY, JSON.stringify(saved));
  } catch {
    // Private windows may refuse storage; the console works without it.
  }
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
