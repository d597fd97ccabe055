// An on-screen question of an agent, as the session reports it.
export interface Prompt {
  question: string;
  detail?: string[] | string | null;
  options: {key: string; label: string}[];
  selected?: number | null;
}

// The question a new terminal tab asks before it starts in the home folder;
// the page answers it above the terminal.
export const kHomeQuestion = "Start in your home folder?";

export function homeFolderPrompt(prompt: unknown): Prompt | null {
  if (!prompt || typeof prompt !== "object") return null;
  return (prompt as {question?: unknown}).question === kHomeQuestion ? (prompt as Prompt) : null;
}
