// The map: the driven car's track and where it is now. Tiles are a profile
// setting; without them (none set, or no tile server reachable from the
// field) Leaflet still draws the track, the scale and the car on a blank map.

import * as L from '../node_modules/leaflet/dist/leaflet-src.esm.js';

// About an hour of documents at one every 3 s; older points fall off.
const MAX_TRACK_POINTS = 1200;
const CAR_ZOOM = 17;

export function createMap(element, mapProfile) {
  const map = L.map(element, { zoomControl: true, attributionControl: true }).setView([0, 0], 2);
  if (mapProfile.tileUrl) {
    L.tileLayer(mapProfile.tileUrl, { maxZoom: mapProfile.maxZoom, attribution: mapProfile.attribution }).addTo(map);
  }
  L.control.scale({ metric: true, imperial: false }).addTo(map);
  const track = L.polyline([], { color: '#d2691e', weight: 3 }).addTo(map);
  // A circle, not Leaflet's default marker, which needs image files.
  const car = L.circleMarker([0, 0], { radius: 7, color: '#fff', weight: 2, fillColor: '#d2691e', fillOpacity: 1 });
  let points = [];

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
        map.setView([lat, lon], CAR_ZOOM);
      } else if (!map.getBounds().pad(-0.1).contains([lat, lon])) {
        map.panTo([lat, lon]);
      }
    },
    // Another car: its track is not this one's.
    clear() {
      points = [];
      track.setLatLngs(points);
      car.remove();
    },
    trackLength: () => points.length,
  };
}
