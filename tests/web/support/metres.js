// Points given in metres east and north of an origin in Monaco, for geometry tables.
export const LAT0 = 43.73;
export const LON0 = 7.42;
const M_LAT = 111195;
const M_LON = M_LAT * Math.cos((LAT0 * Math.PI) / 180);

// [lat, lon] of the point `east` and `north` metres from the origin.
export const latLonAt = (east, north) => [LAT0 + north / M_LAT, LON0 + east / M_LON];
// The same point as [lon, lat], the order of route lines.
export const lonLatAt = (east, north) => [LON0 + east / M_LON, LAT0 + north / M_LAT];
