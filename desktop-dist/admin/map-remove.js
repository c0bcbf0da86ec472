// Removing a Leaflet map. A map removed while a zoom animation runs keeps the timer that
// ends the animation, and that timer then reads the panes the removal took away. With
// the animation marked as over, the timer finds nothing left to do.
export function removeLeafletMap(map) {
  if (!map) return;
  map.stop();
  map.remove();
  map._animatingZoom = false;
}
