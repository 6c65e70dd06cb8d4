// Small helpers for the chat's outside data. Lengths count UTF-16 code units,
// as JavaScript strings do, unless they say bytes.

import type { Json } from "../runtime/types";

export { isObject } from "../records/guards";
export type JsonObject = { [key: string]: Json };

/** The first n UTF-16 code units of text. */
export function clip(text: string, n: number): string {
  return text.length > n ? text.slice(0, n) : text;
}

/** Size of text in UTF-8 bytes. */
export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** A string member, or "" when it is missing or not a string. */
export function stringOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function isStringList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((v) => typeof v === "string");
}

/** Index of the last element that matches, or -1. */
export function lastIndex<T>(list: readonly T[], match: (item: T) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) {
    if (match(list[i] as T)) return i;
  }
  return -1;
}
