// Which root view the page shows where it runs.
export type RootView = "microbrowser" | "phone" | "desktop" | "tasks";

export function chooseRoot(hash: string, inside: boolean, userAgent: string): RootView {
  if (hash === "#microbrowser") return "microbrowser";
  if (!inside) return "tasks";
  return /Android|iPhone|iPad/i.test(userAgent) ? "phone" : "desktop";
}
