// Sizes and durations as the program's terminal writes them, so that the page and the sender's
// console read alike: below 1000 "<n> Bytes", then powers of 1000 with the prefix letter alone
// ("1K", "2M", "5.0G", "1.10T"); no decimals below 1 GiB, one below 1 TiB, two above.
const PREFIXES = ["K", "M", "G", "T", "P", "E", "Z", "Y"];
const ONE_GIB = 1024 ** 3;
const ONE_TIB = 1024 ** 4;

// Rounds like the terminal's printf: an exact half goes to the even neighbour.
function fixed(value, places) {
  const scale = 10 ** places;
  const scaled = value * scale;
  let whole = Math.floor(scaled);
  const rest = scaled - whole;
  if (rest > 0.5 || (rest === 0.5 && whole % 2 === 1)) whole += 1;
  return (whole / scale).toFixed(places);
}

export function formatSize(bytes) {
  const n = Math.max(0, Math.floor(Number(bytes) || 0));
  if (n < 1000) return `${n} Bytes`;
  let unit = 1000;
  let index = 0;
  while (index + 1 < PREFIXES.length && n >= unit * 1000) {
    unit *= 1000;
    index++;
  }
  const places = n < ONE_GIB ? 0 : n < ONE_TIB ? 1 : 2;
  return fixed(n / unit, places) + PREFIXES[index];
}

export function formatSpeed(bytesPerSecond) {
  return bytesPerSecond > 0 ? `${formatSize(bytesPerSecond)}/sec` : "0/sec";
}

// "45 s", "3 min 5 s", "2 h 10 min": a remaining time the reader takes in at a glance.
export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}
