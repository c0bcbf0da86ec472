// Turning the addresses of the office's route sheets into positions with a confidence:
// normalising the local shorthand into geocoder queries, reading pasted coordinates, and
// the chain of geocoders (Google when a key is set, then Nominatim). "high" means a
// geocoder matched the house number precisely and near the home, so the import can take
// the stop without a look; everything else is "low" and left to the operator.
//
// Nothing here touches the page: the network, the pause and the clock come in through
// `createImportResolver`, the area tables and settings as plain values, so node runs
// every rule with fakes.
import { haversineDistance, NOMINATIM_USER_AGENT, nominatimSearchUrl, parseSearchAnswer } from './geocoding.js';
import { DEFAULT_IMPORT_AREA } from './import-area.js';

export const IMPORT_AUTO_ACCEPT_RADIUS_MI = 60;
export const IMPORT_MAX_QUERIES = 24;
export const NOMINATIM_PAUSE_MS = 1100;
const GOOGLE_BOUNDS_DEG = 0.5;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const collapse = (text) => String(text ?? '').replace(/\s+/g, ' ').trim();
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const ROUTE_SPELLINGS = [
  [/\bSt\.?\s+Rt\.?\s*(?=\d)/gi, 'State Route '],
  [/\bState Rt\.?\s*(?=\d)/gi, 'State Route '],
  [/\bRt\.?\s*(?=\d)/gi, 'Route '],
  [/\bCo\.? (Route|Rt\.?)\b/gi, 'County Route'],
];
const STREET_THEN_TOWN =
  /^(.*\b(?:Rd|Road|St|Street|Dr|Drive|Ln|Lane|Ave|Avenue|Route \d+|Way|Pl|Blvd|Cir|Ct|Terrace|Tr))\.?\s+(\S+(?:\s\S+)?)$/i;
const STREET_WORD = /\b(Rd|Road|St|Street|Dr|Drive|Ln|Lane|Ave|Avenue|Route|Way|Pl|Blvd|Cir|Ct|Terrace|Tr)\b/i;
const SUFFIX_SWAPS = [
  [/\bRd\b/i, /\bRd\b/gi, 'St'],
  [/\bRoad\b/i, /\bRoad\b/gi, 'Street'],
  [/\bSt\b/i, /\bSt\b/gi, 'Rd'],
  [/\bStreet\b/i, /\bStreet\b/gi, 'Road'],
];
const SPELLING_RULES = [
  [/\bNorth\b/gi, 'N'],
  [/\bSouth\b/gi, 'S'],
  [/\bEast\b/gi, 'E'],
  [/\bWest\b/gi, 'W'],
  // A full stop followed by a blank or the end stays: only the letter is replaced.
  [/\bN\.?\b/g, 'North'],
  [/\bS\.?\b/g, 'South'],
  [/\bE\.?\b/g, 'East'],
  [/\bW\.?\b/g, 'West'],
  [/\bMc\s+([A-Za-z])/g, 'Mc$1'],
  [/\bMc([A-Z][a-z])/g, 'Mc $1'],
];

function areaOf(options) {
  return { ...DEFAULT_IMPORT_AREA, ...(options?.area ?? {}) };
}

const isTownKey = (area, text) => Object.hasOwn(area.townMap, String(text).toUpperCase());
const isKnownTown = (area, text) => area.knownTowns.has(String(text).toLowerCase());

function roadRules(area) {
  return area.roadVariants.map(([pattern, replacement]) => [
    pattern instanceof RegExp
      ? new RegExp(pattern.source, pattern.flags.includes('g') ? pattern.flags : `${pattern.flags}g`)
      : new RegExp(`\\b(?:${pattern})\\b`, 'gi'),
    replacement,
  ]);
}

// One clean query: street, town (expanded from its abbreviation) and the state code.
// options: { area, stateCode }.
export function normalizeImportAddress(raw, options = {}) {
  const area = areaOf(options);
  const state = collapse(options.stateCode);
  let text = collapse(raw)
    .replace(/\s*\d{3}-\d{4}\s*$/, '')
    .replace(/\s*#\s*\d+\s*$/, '');
  const twoLetter = Object.keys(area.townMap).filter((k) => /^[A-Za-z]{2}$/.test(k));
  if (twoLetter.length) {
    text = text.replace(new RegExp(`\\.\\s*(${twoLetter.map(escapeRe).join('|')})$`, 'i'), ', $1');
  }
  for (const [pattern, replacement] of ROUTE_SPELLINGS) text = text.replace(pattern, replacement);

  let street = null;
  let town = null;
  const comma = text.lastIndexOf(',');
  if (comma >= 0) {
    const after = text.slice(comma + 1).trim();
    if (after) [street, town] = [text.slice(0, comma).trim(), after];
  } else {
    const m = STREET_THEN_TOWN.exec(text);
    if (m && (isTownKey(area, m[2]) || isKnownTown(area, m[2]))) [street, town] = [m[1], m[2]];
  }
  const withState = (s) => (state ? `${s}, ${state}` : s);
  if (town === null) return withState(text);
  town = town.replace(/\s*#\s*\d+\s*$/, '');
  if (isTownKey(area, town)) town = area.townMap[town.toUpperCase()];
  return withState(`${street}, ${town}`);
}

// The text and its spellings; each rule is applied alone, never combined.
export function withImportStreetVariants(text, options = {}) {
  const out = [text];
  for (const [pattern, replacement] of [...SPELLING_RULES, ...roadRules(areaOf(options))]) {
    pattern.lastIndex = 0;
    const variant = text.replace(pattern, replacement);
    if (variant !== text && !out.includes(variant)) out.push(variant);
  }
  return out;
}

export function pushUniqueImportQuery(list, text, options = {}) {
  const query = normalizeImportAddress(text, options);
  if (query && !list.includes(query)) list.push(query);
  return list;
}

// Up to 24 distinct queries, the first being the normalised address as written.
export function buildImportAddressQueries(raw, options = {}) {
  const area = areaOf(options);
  const whole = collapse(raw);
  const bases = [whole];
  const slash = whole.indexOf('/');
  if (slash >= 0) {
    const prefix = whole.slice(0, slash).trim();
    if (prefix && prefix !== whole) {
      bases.push(prefix);
      if (/^\d+\s+\S/.test(prefix) && !STREET_WORD.test(prefix)) bases.push(`${prefix} Rd`);
    }
  }
  const parts = whole.split(',').map((p) => p.trim()).filter(Boolean);
  if (parts.length >= 2) {
    const last = parts.at(-1);
    if (!isTownKey(area, last) && !isKnownTown(area, last)) {
      const others = parts.slice(0, -1).join(', ');
      const hint = area.placeHints[last.toLowerCase()];
      if (hint) bases.push(`${others}, ${hint}`);
      bases.push(others);
    }
  }
  const queries = [];
  for (const base of bases) {
    for (const variant of withImportStreetVariants(base, options)) {
      pushUniqueImportQuery(queries, variant, options);
      for (const [test, pattern, replacement] of SUFFIX_SWAPS) {
        if (test.test(variant)) pushUniqueImportQuery(queries, variant.replace(pattern, replacement), options);
      }
      if (queries.length >= IMPORT_MAX_QUERIES) return queries.slice(0, IMPORT_MAX_QUERIES);
    }
  }
  return queries;
}

// The service area's window from its setting text "latMin,latMax,lonMin,lonMax", or null.
export function parseCoordWindow(text) {
  const n = String(text ?? '').split(',').map((s) => Number(s.trim()));
  if (n.length !== 4 || !n.every(Number.isFinite)) return null;
  const [a, b, c, d] = n;
  return { lat: [Math.min(a, b), Math.max(a, b)], lon: [Math.min(c, d), Math.max(c, d)] };
}

const NUM = '([-\\u2212]?\\d+(?:\\.\\d+)?)';
const HEMI = '([NSEW])?';
// One number with its optional hemisphere letter (before or after) and degree sign.
const COORD = `${HEMI}\\s*${NUM}\\s*°?\\s*${HEMI}`;
const COORD_PAIR = new RegExp(`^${COORD}(?:\\s*[,;]\\s*|\\s+)${COORD}$`, 'i');
const MANUAL_WORDING = /^manual\s+coordinates\s*/i;

function coordPart(before, number, after) {
  const letter = (before || after || '').toUpperCase();
  const value = Number(number.replace('\u2212', '-'));
  return { value: letter === 'S' || letter === 'W' ? -Math.abs(value) : value, axis: letter ? ('NS'.includes(letter) ? 'lat' : 'lon') : null };
}

// A pasted position, or null when the text is anything but two numbers with at most
// separators, brackets, degree signs, hemisphere letters or the review's own
// "Manual coordinates (…)" wording beside them: "12 Route 9, Springfield" is an address.
// Numbers written longitude first are turned round when both lie in the area's window.
export function parseImportLatLon(text, coordWindow = null) {
  const bare = String(text ?? '')
    .trim()
    .replace(MANUAL_WORDING, '')
    .replace(/^[([{]\s*/, '')
    .replace(/\s*[)\]}]$/, '')
    .trim();
  const m = COORD_PAIR.exec(bare);
  if (!m) return null;
  const a = coordPart(m[1], m[2], m[3]);
  const b = coordPart(m[4], m[5], m[6]);
  if (a.axis && a.axis === b.axis) return null;
  let [lat, lon] = [a.value, b.value];
  const win = typeof coordWindow === 'string' ? parseCoordWindow(coordWindow) : coordWindow;
  const inRange = (v, [lo, hi]) => v >= lo && v <= hi;
  if (a.axis === 'lon' || b.axis === 'lat') [lat, lon] = [b.value, a.value];
  else if (!a.axis && !b.axis && win && inRange(a.value, win.lon) && inRange(b.value, win.lat)) [lat, lon] = [b.value, a.value];
  if (Math.abs(lat) > 90 || Math.abs(lon) > 180) return null;
  return { lat, lon };
}

export function importDistanceOk(lat, lon, home) {
  if (!finite(home?.lat) || !finite(home?.lon)) return true;
  return haversineDistance(home.lat, home.lon, lat, lon) <= IMPORT_AUTO_ACCEPT_RADIUS_MI;
}

const wantedNumber = (query) => /^\s*(\d+)/.exec(query)?.[1] ?? null;

function hasWholeNumber(text, number) {
  return new RegExp(`(^|\\D)${number}(\\D|$)`).test(text);
}

function defaultDelay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function defaultLog(entry) {
  console.warn(`Import geocoding: ${entry.service} answered ${entry.status}`);
}

// deps: { fetch, delay(ms), now(), nominatimUrl, googleBaseUrl, googleKey(), home(),
// stateCode, regionCode, coordWindow, area, log({ service, status, at }) }.
// A log entry names the service and its status only: the Google request carries the
// key in its query, so neither its address nor the thrown error's text is logged.
export function createImportResolver(deps = {}) {
  const fetchFn = deps.fetch ?? globalThis.fetch.bind(globalThis);
  const delay = deps.delay ?? defaultDelay;
  const now = deps.now ?? (() => Date.now());
  const log = (service, status) => (deps.log ?? defaultLog)({ service, status: String(status), at: now() });
  const home = () => (typeof deps.home === 'function' ? deps.home() : deps.home) ?? null;
  const googleKey = () => String((typeof deps.googleKey === 'function' ? deps.googleKey() : deps.googleKey) ?? '').trim();
  const options = { area: deps.area, stateCode: deps.stateCode ?? '' };
  const coordWindow = typeof deps.coordWindow === 'string' ? parseCoordWindow(deps.coordWindow) : deps.coordWindow ?? null;

  async function readJson(service, url, init) {
    let response;
    try {
      response = await fetchFn(url, init);
    } catch {
      log(service, 'network error');
      return undefined;
    }
    if (!response.ok) {
      log(service, `HTTP ${response.status}`);
      return undefined;
    }
    try {
      return await response.json();
    } catch {
      log(service, 'unreadable reply');
      return undefined;
    }
  }

  async function googleGeocodeAddress(query) {
    const key = googleKey();
    if (!key) return null;
    const url = new URL(`${String(deps.googleBaseUrl ?? '').replace(/\/+$/, '')}/maps/api/geocode/json`);
    url.searchParams.set('address', query);
    if (deps.regionCode) url.searchParams.set('region', deps.regionCode);
    const h = home();
    if (finite(h?.lat) && finite(h?.lon)) {
      const d = GOOGLE_BOUNDS_DEG;
      url.searchParams.set('bounds', `${h.lat - d},${h.lon - d}|${h.lat + d},${h.lon + d}`);
    }
    url.searchParams.set('key', key);
    const body = await readJson('google', url.toString());
    if (body === undefined) return null;
    const status = body?.status;
    if (status !== 'OK' || !Array.isArray(body.results) || !body.results.length) {
      if (status !== 'ZERO_RESULTS') log('google', status ?? 'no status');
      return null;
    }
    const first = body.results[0] ?? {};
    const geometry = first.geometry ?? {};
    const number = (first.address_components ?? []).find((c) => Array.isArray(c?.types) && c.types.includes('street_number'));
    return {
      address: String(first.formatted_address ?? ''),
      lat: geometry.location?.lat,
      lon: geometry.location?.lng,
      locationType: String(geometry.location_type ?? ''),
      partial: Boolean(first.partial_match),
      streetNumber: number ? String(number.long_name ?? '') : '',
    };
  }

  async function nominatimSearch(query, viewbox) {
    const answer = await readJson('nominatim', nominatimSearchUrl(deps.nominatimUrl, query, viewbox), {
      headers: { 'User-Agent': NOMINATIM_USER_AGENT },
    });
    if (answer === undefined) return null;
    if (answer && !Array.isArray(answer)) log('nominatim', answer.error ? 'error answer' : 'unexpected answer');
    return parseSearchAnswer(answer);
  }

  // The query that answered and its resolution (null when nothing placed it).
  async function resolveImportAddress(raw, viewbox) {
    const queries = buildImportAddressQueries(raw, options);
    const main = queries[0] ?? normalizeImportAddress(raw, options);
    let fallback = null;
    if (googleKey()) {
      for (const query of queries) {
        const found = await googleGeocodeAddress(query);
        if (!found || !finite(found.lat) || !finite(found.lon)) continue;
        const wanted = wantedNumber(query);
        const high =
          wanted !== null &&
          wanted === found.streetNumber &&
          (found.locationType === 'ROOFTOP' || found.locationType === 'RANGE_INTERPOLATED') &&
          !found.partial &&
          importDistanceOk(found.lat, found.lon, home());
        const resolution = { lat: found.lat, lon: found.lon, address: found.address, source: 'google', confidence: high ? 'high' : 'low' };
        fallback ??= resolution;
        if (high) return { query, resolution };
      }
    }
    await delay(NOMINATIM_PAUSE_MS);
    const hit = await nominatimSearch(main, viewbox);
    if (hit && finite(hit.lat) && finite(hit.lon)) {
      const wanted = wantedNumber(main);
      const head = hit.address.split(',')[0];
      const matches = wanted === null || hasWholeNumber(head, wanted);
      const high = wanted !== null && matches && importDistanceOk(hit.lat, hit.lon, home());
      const resolution = { lat: hit.lat, lon: hit.lon, address: hit.address, source: 'nominatim', confidence: high ? 'high' : 'low' };
      if (high || !fallback) fallback = resolution;
      if (high) return { query: main, resolution };
    }
    return { query: main, resolution: fallback };
  }

  return {
    normalizeImportAddress: (raw) => normalizeImportAddress(raw, options),
    buildImportAddressQueries: (raw) => buildImportAddressQueries(raw, options),
    parseImportLatLon: (text) => parseImportLatLon(text, coordWindow),
    importDistanceOk: (lat, lon) => importDistanceOk(lat, lon, home()),
    googleGeocodeAddress,
    resolveImportAddress,
    delay,
  };
}
