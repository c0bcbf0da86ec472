// The backup workbook's plan: one sheet per table with the columns it may carry, and
// how a row becomes spreadsheet cells. Credentials never reach a sheet: each sheet
// names its columns, and any column that looks like a hash or salt is dropped even if
// a list or the backend offers it. The routes' derived road geometry (`osrm_response`,
// `polyline_coords`) stays out too: it can pass a cell's size limit and the next sync
// computes it again.

// Longest text one workbook cell holds; SheetJS throws past it.
export const CELL_TEXT_LIMIT = 32767;
export const SHEET_NAME_LIMIT = 31;

const CREDENTIAL = /(^|_)(hash|salt)$/i;
export function isCredentialColumn(name) {
  return CREDENTIAL.test(String(name));
}

const PHOTO_COLUMNS = ['photo_url', 'photo_provider', 'photo_ref', 'photo_attribution', 'photo_captured_at', 'photo_status'];

// sheet: name in the workbook; order: the total order of the paged read; optional:
// newer columns an older database may lack (the read is sent again without them).
export const BACKUP_SHEETS = Object.freeze([
  {
    sheet: 'Routes', table: 'map_routes', order: ['route_number'], optional: ['weekdays'],
    columns: ['route_number', 'team_id', 'name', 'caption', 'notes', 'is_active', 'weekdays', 'tile_bbox', 'created_at'],
  },
  {
    sheet: 'Waypoints', table: 'map_waypoints', order: ['id'], optional: ['alert'],
    columns: ['id', 'team_id', 'customer_id', 'label', 'address', 'lat', 'lon', 'notes', 'alert', 'active',
      'is_inactive', 'needs_geocode', 'seasonal_start_month', 'seasonal_end_month', ...PHOTO_COLUMNS,
      'photo_updated_at', 'street_view_status', 'street_view_pano_id', 'street_view_checked_at', 'created_at'],
  },
  {
    sheet: 'Published Waypoints', table: 'map_published_waypoints', order: ['id'], optional: ['alert', 'cadence_anchor_date'],
    columns: ['id', 'team_id', 'route_number', 'waypoint_id', 'customer_id', 'address', 'lat', 'lon', 'sort_order',
      'nickname', 'is_home', 'customer_name', 'service_names', 'service_colors', 'frequency', 'cart_count',
      'gallons_per_cart', 'cadence_anchor_date', 'notes', 'alert', ...PHOTO_COLUMNS, 'street_view_status',
      'street_view_pano_id', 'client_name', 'created_at'],
  },
  {
    sheet: 'Route Waypoints', table: 'map_route_waypoints', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'route_number', 'waypoint_id', 'sort_order', 'created_at'],
  },
  {
    sheet: 'Customers', table: 'map_customers', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'name', 'phone', 'email', 'notes', 'active', 'created_at'],
  },
  {
    sheet: 'Services', table: 'map_services', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'name', 'color', 'created_at'],
  },
  {
    sheet: 'Users', table: 'map_users', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'name', 'phone', 'email', 'notes', 'role', 'is_admin', 'active', 'is_simulator',
      'has_password', 'created_at'],
  },
  {
    sheet: 'Trucks', table: 'map_trucks', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'name', 'identifier', 'vin', 'nysdot', 'make', 'model', 'year', 'notes', 'gps_port',
      'gps_baud', 'cam_provider', 'cam_left_device_id', 'cam_right_device_id', 'active', 'is_simulator', 'created_at'],
  },
  {
    sheet: 'Driver Routes', table: 'map_driver_routes', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'driver_id', 'route_number', 'position', 'created_at'],
  },
  {
    sheet: 'Driver Trucks', table: 'map_driver_trucks', order: ['driver_id', 'truck_id'], optional: [],
    columns: ['team_id', 'driver_id', 'truck_id', 'created_at'],
  },
  {
    sheet: 'Home Settings', table: 'map_home_settings', order: ['id'], optional: [],
    columns: ['id', 'team_id', 'name', 'address', 'lat', 'lon', 'notes', 'created_at'],
  },
  {
    sheet: 'Waypoint Services', table: 'map_waypoint_services', order: ['waypoint_id', 'service_id'], optional: ['cadence_anchor_date'],
    columns: ['team_id', 'waypoint_id', 'service_id', 'frequency', 'cart_count', 'gallons_per_cart', 'cadence_anchor_date', 'created_at'],
  },
].map((entry) => Object.freeze({ ...entry, columns: entry.columns.filter((c) => !isCredentialColumn(c)) })));

export function sheetName(name) {
  return String(name).slice(0, SHEET_NAME_LIMIT);
}

// One cell: lists and objects as JSON text (SheetJS would leave them empty), text cut
// to the cell limit. Answers { value, cut }.
export function toCell(value) {
  if (value === null || value === undefined) return { value: null, cut: false };
  let out = value;
  if (typeof value === 'object' && !(value instanceof Date)) out = JSON.stringify(value);
  if (typeof out === 'string' && out.length > CELL_TEXT_LIMIT) {
    return { value: out.slice(0, CELL_TEXT_LIMIT), cut: true };
  }
  return { value: out, cut: false };
}

// A cell as SheetJS holds it, for a value as the backend's JSON gives it (after toCell);
// an empty value gets no cell, as it gets none in the file.
function sheetCell(value) {
  if (value === null) return undefined;
  switch (typeof value) {
    case 'number':
      return { t: 'n', v: value };
    case 'boolean':
      return { t: 'b', v: value };
    case 'string':
      return { t: 's', v: value };
    default:
      return { t: 'd', v: value }; // a Date, which the backend's JSON never holds
  }
}

// The cells of one sheet, in the dense rows that SheetJS writes (an array of cells per
// row): the header row of column names, then one row per record. Only the plan's
// columns, in the plan's order, and only those that occur in the records (an older
// database may lack some). Answers { header, rows, cuts } where cuts lists { row,
// column } of every text that was shortened (row is the 0-based record). Each record's
// place in `records` is cleared once its row is made, so that a large table is not
// held twice while its sheet is made.
function sheetCells(plan, records) {
  const list = records ?? [];
  const seen = new Set();
  for (const record of list) for (const key of Object.keys(record)) seen.add(key);
  const header = plan.columns.filter((c) => seen.has(c) && !isCredentialColumn(c));
  const cuts = [];
  const rows = new Array(list.length + 1);
  rows[0] = header.map((column) => ({ t: 's', v: column }));
  for (let index = 0; index < list.length; index += 1) {
    const record = list[index];
    const row = new Array(header.length);
    for (let c = 0; c < header.length; c += 1) {
      const cell = toCell(record[header[c]]);
      if (cell.cut) cuts.push({ row: index, column: header[c] });
      row[c] = sheetCell(cell.value);
    }
    rows[index + 1] = row;
    list[index] = undefined;
  }
  return { header, rows, cuts };
}

// One table's worksheet for `XLSX` (SheetJS), spanning the header's columns and a row
// per record, as SheetJS makes it from the records as row objects, without a second
// copy of the table in between. A table without rows gives an empty sheet. Answers
// { sheet, cuts } (see sheetCells).
export function buildSheet(XLSX, plan, records) {
  const { header, rows, cuts } = sheetCells(plan, records);
  if (rows.length === 1) return { sheet: XLSX.utils.aoa_to_sheet([]), cuts };
  const ref = XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: rows.length - 1, c: Math.max(0, header.length - 1) } });
  return { sheet: { '!data': rows, '!ref': ref }, cuts };
}

function pad(n) {
  return String(n).padStart(2, '0');
}

export function backupFileName(date = new Date()) {
  return `quorvanel-backup-${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}.xlsx`;
}
