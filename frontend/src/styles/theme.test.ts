// Reads the palettes out of theme.css and checks the contrast of every text
// colour against the backgrounds it is drawn on (WCAG 2 relative luminance).

import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";

type Rgba = [number, number, number, number];

// Read from disk: the test runner hands style sheets to modules empty.
const css = readFileSync(join(__dirname, "theme.css"), "utf8");

function block(selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no block ${selector}`);
  const body = css.slice(start, css.indexOf("}", start));
  return new Map([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

const shared = block(":root");
const themes = { dark: block(':root[data-theme="dark"]'), light: block(':root[data-theme="light"]') };

function parse(text: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(text);
  if (hex) {
    const n = parseInt(hex[1]!, 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
  }
  const rgba = /^rgba\((\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\)$/.exec(text);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), Number(rgba[4])];
  throw new Error(`not a colour: ${text}`);
}

function over(top: Rgba, bottom: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i]! * a + bottom[i]! * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p) as [number, number];
  return (x + 0.05) / (y + 0.05);
}

/** A colour token or literal; layers after the first are painted under it, last one opaque. */
function colour(theme: Map<string, string>, ...layers: string[]): Rgba {
  const resolve = (name: string) => parse(name.startsWith("--") ? theme.get(name) ?? "missing" : name);
  return layers.slice(0, -1).reduceRight((below, layer) => over(resolve(layer), below), resolve(layers[layers.length - 1]!));
}

function tint(theme: Map<string, string>, hue: string, base: string): Rgba {
  const share = parseFloat(shared.get("--plan-tint")!) / 100;
  const [h, b] = [colour(theme, hue), colour(theme, base)];
  return [0, 1, 2].map((i) => h[i]! * share + b[i]! * (1 - share)).concat(1) as Rgba;
}

const GROUNDS = ["--bg", "--bg-side", "--surface", "--surface-raised"];
const PLANS = Array.from({ length: 8 }, (_, i) => `--plan-${i + 1}`);

// [text, background layers from top to bottom]
const TEXT_PAIRS: [string, string[]][] = [
  ...["--text", "--text-muted", "--text-faint"].flatMap((text) => GROUNDS.map((g): [string, string[]] => [text, [g]])),
  ["--accent", ["--bg"]],
  ["--accent", ["--surface"]],
  ["--accent-strong", ["--accent-soft", "--bg-side"]],
  ["--accent-ink", ["--accent"]],
  ["--accent-ink", ["--accent-strong"]],
  ["--danger", ["--surface"]],
  ["--danger", ["--danger-soft", "--bg"]],
  ["--success", ["--success-soft", "--surface"]],
  ["--warning", ["--warning-soft", "--surface"]],
  ["--danger", ["--danger-soft", "--surface"]],
  ["--success", ["--surface"]],
  ["--bg", ["--danger"]],
  ["--text", ["--fixed-bg"]],
  ["--text-muted", ["--fixed-bg"]],
  ["--text", ["--busy-stripe", "--surface"]],
  ["#ffffff", ["--close-hover"]],
];

describe.each(Object.entries(themes))("the %s theme", (name, theme) => {
  it("defines the same colour tokens as the other theme", () => {
    const other = name === "dark" ? themes.light : themes.dark;
    expect([...theme.keys()].sort()).toEqual([...other.keys()].sort());
  });

  it.each(TEXT_PAIRS)("%s reads at 4.5:1 or more on %j", (text, layers) => {
    expect(contrast(colour(theme, text), colour(theme, ...layers))).toBeGreaterThanOrEqual(4.5);
  });

  it.each(PLANS)("text reads on a %s fill, and the hue stands out from the surface", (plan) => {
    expect(contrast(colour(theme, "--text"), tint(theme, plan, "--surface"))).toBeGreaterThanOrEqual(4.5);
    expect(contrast(colour(theme, plan), colour(theme, "--surface"))).toBeGreaterThanOrEqual(3);
  });

  it("keeps the focus ring visible on every ground", () => {
    for (const ground of GROUNDS) {
      expect(contrast(colour(theme, "--accent"), colour(theme, ground))).toBeGreaterThanOrEqual(3);
    }
  });
});
