// Draws the application icon (a "T" inside an open ring on a dark tile) and
// writes public/icon.png (256 px) and public/favicon.ico (16, 32, 48 px).
// Run with: node scripts/make-icon.mjs
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const UNIT = 256;
const TOP = [0x24, 0x3f, 0x3d];
const BOTTOM = [0x11, 0x1b, 0x21];
const RING = [0x7f, 0xd1, 0xb9];
const LETTER = [0xee, 0xf2, 0xf0];

function insideTile(x, y) {
  const r = 56;
  const cx = Math.min(Math.max(x, r), UNIT - r);
  const cy = Math.min(Math.max(y, r), UNIT - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= 0 && y >= 0 && x <= UNIT && y <= UNIT;
}

// An arc of 290 degrees, open at the upper right like a progress ring, with round ends.
function insideRing(x, y) {
  const [cx, cy, radius, half] = [128, 128, 78, 11];
  const dx = x - cx;
  const dy = y - cy;
  const from = -Math.PI / 18;
  const sweep = (Math.PI * 29) / 18;
  const onCircle = Math.abs(Math.hypot(dx, dy) - radius) <= half;
  let angle = Math.atan2(dy, dx) - from;
  angle = ((angle % (2 * Math.PI)) + 2 * Math.PI) % (2 * Math.PI);
  if (onCircle && angle <= sweep) return true;
  for (const a of [from, from + sweep]) {
    if (Math.hypot(x - (cx + radius * Math.cos(a)), y - (cy + radius * Math.sin(a))) <= half) return true;
  }
  return false;
}

function insideCapsule(x, y, x0, y0, x1, y1, half) {
  const px = Math.min(Math.max(x, x0), x1);
  const py = Math.min(Math.max(y, y0), y1);
  return Math.hypot(x - px, y - py) <= half;
}

function insideLetter(x, y) {
  return insideCapsule(x, y, 98, 98, 158, 98, 10) || insideCapsule(x, y, 128, 98, 128, 162, 10);
}

function render(size) {
  const samples = 4;
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = ((px + (sx + 0.5) / samples) * UNIT) / size;
          const y = ((py + (sy + 0.5) / samples) * UNIT) / size;
          if (!insideTile(x, y)) continue;
          const t = y / UNIT;
          let color = TOP.map((c, i) => c + (BOTTOM[i] - c) * t);
          if (insideRing(x, y)) color = RING;
          if (insideLetter(x, y)) color = LETTER;
          r += color[0]; g += color[1]; b += color[2]; a += 1;
        }
      }
      const o = (py * size + px) * 4;
      const n = samples * samples;
      // Colours are averaged over covered samples, so edges stay unblended.
      pixels[o] = a ? Math.round(r / a) : 0;
      pixels[o + 1] = a ? Math.round(g / a) : 0;
      pixels[o + 2] = a ? Math.round(b / a) : 0;
      pixels[o + 3] = Math.round((a / n) * 255);
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function png(size) {
  const pixels = render(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    pixels.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An ICO file may hold PNG images directly.
function ico(sizes) {
  const images = sizes.map(png);
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    header[e] = size % 256;
    header[e + 1] = size % 256;
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(images[i].length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([header, ...images]);
}

const publicDir = new URL("../public/", import.meta.url);
writeFileSync(new URL("icon.png", publicDir), png(256));
writeFileSync(new URL("favicon.ico", publicDir), ico([16, 32, 48]));
