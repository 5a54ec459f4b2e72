// NMEA positions (ddmm.mmmm for latitude, dddmm.mmmm for longitude) to
// signed decimal degrees.
//
// The car's status document carries the number fields of its GNRMC fix
// without the hemisphere letters. A trailing letter ("5006.654S") is taken
// when present; otherwise the hemisphere comes from the profile, since the
// car cannot tell us.

const FIELD = /^(\d{1,3})(\d{2}(?:\.\d+)?)([NSEW])?$/;

// Returns degrees, or null for an empty field (no fix yet), or undefined for
// text that is not a position (the caller counts that as bad input).
export function nmeaToDegrees(text, axis, defaultHemisphere) {
  if (text === '') return null;
  const match = FIELD.exec(text);
  if (!match) return undefined;
  const [, degreesText, minutesText, letter] = match;
  const hemisphere = letter ?? defaultHemisphere;
  const limit = axis === 'lat' ? 90 : 180;
  const letters = axis === 'lat' ? 'NS' : 'EW';
  if (!letters.includes(hemisphere)) return undefined;
  const degrees = Number(degreesText);
  const minutes = Number(minutesText);
  if (minutes >= 60) return undefined;
  const value = degrees + minutes / 60;
  if (value > limit) return undefined;
  return hemisphere === 'S' || hemisphere === 'W' ? -value : value;
}
