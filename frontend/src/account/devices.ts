import type { Device, DeviceList } from "../runtime/types";

export interface DeviceRow extends Device {
  /** This computer. */
  own: boolean;
}

/** The devices to list: this computer first, the others in the service's order. */
export function deviceRows(list: DeviceList): DeviceRow[] {
  const rows = list.devices.map((d) => ({ ...d, own: d.id === list.current }));
  return [...rows.filter((r) => r.own), ...rows.filter((r) => !r.own)];
}

const PLATFORMS: Record<string, string> = { desktop: "电脑", ios: "iOS", android: "安卓", web: "网页" };

export function platformLabel(platform: string): string {
  return PLATFORMS[platform] ?? platform;
}
