// The team's service area as its spreadsheets write it: town abbreviations, the towns
// of the area, place names that stand where a town belongs, and local road spellings.
// This is deployment data; it ships empty, so addresses go to the geocoders as written
// (with the state code). A deployment fills these in for its own area.

// Upper-case abbreviation as the sheets write it ("MB", "N-B") → full town name.
export const IMPORT_TOWN_MAP = Object.freeze({});

// Lower-case town names of the area.
export const IMPORT_KNOWN_TOWNS = Object.freeze(new Set());

// Lower-case place name written where the town belongs → the town it lies in.
export const IMPORT_PLACE_HINT_TOWN_MAP = Object.freeze({});

// Local road spellings: [whole-word pattern, replacement] pairs, case-insensitive,
// usually listed both ways ("Mill Brook Rd" ↔ "Millbrook Rd").
export const IMPORT_ROAD_VARIANTS = Object.freeze([]);

export const DEFAULT_IMPORT_AREA = Object.freeze({
  townMap: IMPORT_TOWN_MAP,
  knownTowns: IMPORT_KNOWN_TOWNS,
  placeHints: IMPORT_PLACE_HINT_TOWN_MAP,
  roadVariants: IMPORT_ROAD_VARIANTS,
});
