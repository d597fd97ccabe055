// Sending a message from the chat box.
import {errorText} from "../../host/core";
import type {Status} from "../../host/types";

export const kInterruptWaitMs = 600;

export function canSend(text: string, status: Status): boolean {
  return text.trim() !== "" && (status === "ready" || status === "busy");
}

export interface SendDeps {
  interrupt(): Promise<unknown>;
  send(text: string): Promise<unknown>;
  wait(ms: number): Promise<void>;
  record(name: string): void;
}

// Interrupts a busy agent first and gives it time to stop; the text goes out as typed.
// Resolves with the failure's text, or null when the message went out.
export async function sendMessage(text: string, status: Status, deps: SendDeps): Promise<string | null> {
  try {
    if (status === "busy") {
      await deps.interrupt();
      await deps.wait(kInterruptWaitMs);
    }
    await deps.send(text);
  } catch (e) {
    return errorText(e);
  }
  deps.record("message_sent");
  return null;
}
