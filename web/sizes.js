// One way to write a size everywhere on the page: binary units ("21.8 KiB"), and the exact
// count of bytes ("22,313 bytes") for a tooltip.

const UNITS = ["KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];

// A size the server did not give (null, or not a number) is "unknown".
const known = (bytes) => bytes !== null && bytes !== undefined && bytes !== "" && Number.isFinite(Number(bytes));

export function sizeText(bytes) {
  if (!known(bytes)) return "unknown";
  let value = Number(bytes);
  if (value < 1024) return value + " B";
  let unit = -1;
  // One decimal below 100, none from there; a value that rounds up to 1024 takes the next unit.
  while (unit < UNITS.length - 1 && (unit < 0 || roundedFor(value) >= 1024)) {
    value /= 1024;
    unit++;
  }
  return (value < 100 ? value.toFixed(1) : String(Math.round(value))) + " " + UNITS[unit];
}

function roundedFor(value) {
  return value < 100 ? Math.round(value * 10) / 10 : Math.round(value);
}

export function exactBytes(bytes) {
  if (!known(bytes)) return "size unknown";
  const n = Number(bytes);
  return n.toLocaleString("en-US") + (n === 1 ? " byte" : " bytes");
}
