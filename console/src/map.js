// The map: the driven car's track and where it is now, kept in view. Tiles
// are a profile setting: a tile server's URL, or a folder served beside the
// page (for a car out of reach of tile servers). Without them Leaflet still
// draws the track and the car on a blank map, and a note says why it is blank.

import * as L from '../node_modules/leaflet/dist/leaflet-src.esm.js';

// About an hour of documents at one every 3 s; older points fall off.
const MAX_TRACK_POINTS = 1200;
const CAR_ZOOM = 17;

// element: the map's box; note(text): shows a line over the map, '' for
// none; followButton: shown while the operator has panned away from the car.
export function createMap(element, mapProfile, { note, followButton }) {
  const map = L.map(element, { zoomControl: true, attributionControl: true }).setView([0, 0], 2);
  let tilesLoaded = false;
  let tilesFailed = false;
  // The tiles and the scale come with the first position: a folder of tiles
  // holds the car's area only, and over the whole world a scale means nothing.
  const tiles = mapProfile.tileUrl
    ? L.tileLayer(mapProfile.tileUrl, { maxZoom: mapProfile.maxZoom, attribution: mapProfile.attribution })
      .on('tileload', () => { tilesLoaded = true; showNote(); })
      .on('tileerror', () => { tilesFailed = true; showNote(); })
    : null;
  const scale = L.control.scale({ metric: true, imperial: false });
  const track = L.polyline([], { color: '#d2691e', weight: 3 }).addTo(map);
  // A circle, not Leaflet's default marker, which needs image files.
  const car = L.circleMarker([0, 0], { radius: 7, color: '#fff', weight: 2, fillColor: '#d2691e', fillOpacity: 1, className: 'car' });
  let points = [];
  let following = true;

  function showNote() {
    const lines = [];
    if (!mapProfile.tileUrl) lines.push('No map tiles configured (profile map.tileUrl).');
    else if (tilesFailed && !tilesLoaded) lines.push('Map tiles unreachable.');
    if (!map.hasLayer(car)) lines.push('No GPS position yet.');
    note(lines.join(' '));
  }

  function follow() {
    following = true;
    followButton.hidden = true;
    if (map.hasLayer(car)) map.setView(car.getLatLng(), map.getZoom());
  }
  map.on('dragstart', () => {
    following = false;
    followButton.hidden = !map.hasLayer(car);
  });
  followButton.addEventListener('click', follow);
  showNote();

  return {
    position({ lat, lon }) {
      const last = points[points.length - 1];
      if (!last || last[0] !== lat || last[1] !== lon) {
        points.push([lat, lon]);
        if (points.length > MAX_TRACK_POINTS) points = points.slice(-MAX_TRACK_POINTS);
        track.setLatLngs(points);
      }
      car.setLatLng([lat, lon]);
      if (!map.hasLayer(car)) {
        car.addTo(map);
        scale.addTo(map);
        map.setView([lat, lon], Math.min(CAR_ZOOM, mapProfile.maxZoom));
        tiles?.addTo(map);
        showNote();
      } else if (following) {
        map.panTo([lat, lon]);
      }
    },
    // Another car: its track is not this one's.
    clear() {
      points = [];
      track.setLatLngs(points);
      car.remove();
      scale.remove();
      follow();
      showNote();
    },
  };
}
