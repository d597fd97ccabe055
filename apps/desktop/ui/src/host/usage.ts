// Usage events recorded by the page. Nothing is recorded until a recorder is
// started (the phone app starts one); the desktop reports usage through its host.
export type Recorder = (name: string, props?: Record<string, unknown>) => void;

let recorder: Recorder | null = null;

export function startUsage(r: Recorder): void {
  recorder = r;
}

export function recordUsage(name: string, props?: Record<string, unknown>): void {
  try {
    recorder?.(name, props);
  } catch {
    // usage is never worth a failure
  }
}
