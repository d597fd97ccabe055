// The terminal's colours for the page's dark and light themes.
import type {ITheme} from "@xterm/xterm";

export const palettes: Record<"dark" | "light", ITheme> = {
  dark: {
    background: "#131715",
    foreground: "#e7ebe9",
    cursor: "#f0b232",
    cursorAccent: "#131715",
    selectionBackground: "#f0b23238",
    black: "#1b201e",
    red: "#f0695e",
    green: "#3cc489",
    yellow: "#f0b232",
    blue: "#6aa8f7",
    magenta: "#c79bf2",
    cyan: "#4fc7c4",
    white: "#c9d0cc",
    brightBlack: "#69736e",
    brightRed: "#ff8a80",
    brightGreen: "#62d9a3",
    brightYellow: "#ffcb5c",
    brightBlue: "#8fbfff",
    brightMagenta: "#dab8ff",
    brightCyan: "#78dcd9",
    brightWhite: "#f4f6f5",
  },
  light: {
    background: "#ffffff",
    foreground: "#141917",
    cursor: "#b97f05",
    cursorAccent: "#ffffff",
    selectionBackground: "#c98a0428",
    black: "#141917",
    red: "#b3322a",
    green: "#16784f",
    yellow: "#875d00",
    blue: "#2563c9",
    magenta: "#8a4fc4",
    cyan: "#0f6f6c",
    white: "#656e6a",
    brightBlack: "#4b5450",
    brightRed: "#c23a30",
    brightGreen: "#1a8659",
    brightYellow: "#946800",
    brightBlue: "#2f6bd0",
    brightMagenta: "#8f52cc",
    brightCyan: "#127a76",
    brightWhite: "#cbd0cd",
  },
};

// The theme the page shows now (its root's theme attribute).
export function shownTheme(root: Element): "dark" | "light" {
  return root.getAttribute("data-theme") === "dark" ? "dark" : "light";
}
