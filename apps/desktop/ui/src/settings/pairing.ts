// The rules of Settings → Phone without the views: which devices count as
// paired, when a shown code has found its phone, and what the web app address
// field saves.

export interface Device {
  id: string;
  name: string;
  this_device: boolean;
  added_at?: string | null;
  revoked_at?: string | null;
}

export interface SyncStatus {
  name?: string;
  devices: Device[];
}

// A pairing code as made; `link` is present when the code links to a phone web app.
export interface Invite {
  code: string;
  svg: string;
  link?: string;
}

export const kCodeLifeMs = 600_000;
export const kPairPollMs = 1500;

// The other devices that are not revoked.
export const pairedDevices = (s: SyncStatus): Device[] => s.devices.filter((d) => !d.this_device && !d.revoked_at);

// The first paired device whose id is not among the known ones.
export const newcomer = (s: SyncStatus, known: ReadonlySet<string>): Device | null =>
  pairedDevices(s).find((d) => !known.has(d.id)) ?? null;

// "Paired {relative time}", with "recently" for a device without a time.
export function pairedText(addedAt: string | null | undefined, relative: (seconds: number) => string): string {
  const ms = addedAt ? Date.parse(addedAt) : NaN;
  return `Paired ${Number.isFinite(ms) ? relative(ms / 1000) : "recently"}`;
}

// The web app address field: Save is offered when the trimmed input differs from the saved address, and saves
// null for a blank input, else the trimmed input.
export const webSaveNeeded = (input: string, saved: string | null): boolean => input.trim() !== (saved ?? "");
export const webToSave = (input: string): string | null => (input.trim() === "" ? null : input.trim());
