// A terminal session's output and input, without the browser: the output feed
// writes every byte of the session's stream into the emulator exactly once
// (snapshot first, then the pty events after it), and the input pump keeps at
// most one write call in flight.

export interface Emulator {
  reset(): void;
  // Output that arrives as it is produced.
  write(bytes: Uint8Array): void;
  // Output produced earlier (a snapshot): its queries were answered when it first came.
  replay(bytes: Uint8Array): void;
}

export interface Snapshot {
  data: string;
  offset: number;
}

export interface PtyChunk {
  offset: number;
  data: string;
}

const nativeDecode = (Uint8Array as unknown as {fromBase64?: (text: string) => Uint8Array}).fromBase64;

// The bytes of a base64 text.
export function decodeBase64(text: string): Uint8Array {
  if (nativeDecode) return nativeDecode(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export class OutputFeed {
  // How many bytes of the session's stream the emulator holds.
  applied = 0;
  loaded = false;
  private queue: PtyChunk[] = [];
  // Each snapshot request has its round; an answer of an older round is dropped.
  private round = 0;
  private closed = false;

  constructor(
    private readonly emulator: Emulator,
    private readonly snapshot: () => Promise<Snapshot>,
  ) {}

  // Takes a snapshot; pty events that arrive until it is applied wait behind it.
  load(): void {
    if (this.closed) return;
    const round = ++this.round;
    this.loaded = false;
    this.queue = [];
    let answer: Promise<Snapshot>;
    try {
      answer = this.snapshot();
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer
      .then((snap) => {
        const bytes = decodeBase64(snap.data);
        if (round !== this.round || this.closed) return;
        this.emulator.reset();
        this.emulator.replay(bytes);
        this.applied = snap.offset;
      })
      .catch(() => {
        if (round !== this.round || this.closed) return;
        this.emulator.reset();
        this.applied = 0;
      })
      .then(() => {
        if (round !== this.round || this.closed) return;
        this.loaded = true;
        const waiting = this.queue;
        this.queue = [];
        // A gap among them takes a new snapshot, which covers the rest.
        for (const chunk of waiting) {
          if (!this.loaded) break;
          this.apply(chunk);
        }
      });
  }

  pty(chunk: PtyChunk): void {
    if (this.closed) return;
    if (!this.loaded) {
      this.queue.push(chunk);
      return;
    }
    this.apply(chunk);
  }

  // The session's program started again: its stream begins anew at 0.
  reset(): void {
    if (this.closed) return;
    this.emulator.reset();
    this.applied = 0;
    this.queue = [];
    // A snapshot still on its way may hold the former run's output: take a fresh one.
    if (!this.loaded) this.load();
  }

  close(): void {
    this.closed = true;
    this.queue = [];
  }

  private apply(chunk: PtyChunk): void {
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(chunk.data);
    } catch {
      return;
    }
    const end = chunk.offset + bytes.length;
    if (end <= this.applied) return;
    if (chunk.offset > this.applied) {
      this.load();
      return;
    }
    this.emulator.write(chunk.offset === this.applied ? bytes : bytes.subarray(this.applied - chunk.offset));
    this.applied = end;
  }
}

// Calls `send` one at a time: while a call is on its way nothing more goes
// out; when it ends (failures ignored) `take` says what goes next, if anything.
export class OneAtATime<T> {
  private inFlight = false;

  constructor(
    private readonly take: () => T | null,
    private readonly send: (value: T) => Promise<unknown>,
  ) {}

  get busy(): boolean {
    return this.inFlight;
  }

  kick(): void {
    if (this.inFlight) return;
    const value = this.take();
    if (value === null) return;
    this.inFlight = true;
    let call: Promise<unknown>;
    try {
      call = this.send(value);
    } catch (e) {
      call = Promise.reject(e);
    }
    call
      .catch(() => undefined)
      .then(() => {
        this.inFlight = false;
        this.kick();
      });
  }
}

// Text typed into the emulator goes out in write calls, one at a time; what is
// typed meanwhile goes out together with the next one.
export class InputPump {
  private buffer = "";
  private readonly calls: OneAtATime<string>;

  constructor(send: (data: string) => Promise<unknown>) {
    this.calls = new OneAtATime(() => {
      if (this.buffer === "") return null;
      const data = this.buffer;
      this.buffer = "";
      return data;
    }, send);
  }

  push(data: string): void {
    this.buffer += data;
    this.calls.kick();
  }

  get pending(): boolean {
    return this.calls.busy;
  }
}
