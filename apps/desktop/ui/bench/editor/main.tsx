// The page's file editor alone, with a plain text area beside it as the
// baseline: each case mounts one with a text, waits for its first painted
// frame, then finds a word near the end.
import {createRoot} from "react-dom/client";
import {findNext, openSearchPanel, SearchQuery, setSearchQuery} from "@codemirror/search";
import {EditorView} from "@codemirror/view";
import Editor from "../../src/files/Editor";
import "../../src/styles.css";

const frame = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
const host = document.getElementById("root")!;
let root = createRoot(host);

async function until(ok: () => boolean) {
  while (!ok()) await new Promise((r) => setTimeout(r, 0));
}

declare global {
  interface Window {
    runCase: (kind: "editor" | "textarea", text: string, name: string, word: string) => Promise<{paint: number; search: number}>;
  }
}

window.runCase = async (kind, text, name, word) => {
  root.unmount();
  root = createRoot(host);
  await frame();
  const t0 = performance.now();
  if (kind === "editor") {
    root.render(<Editor text={text} fileName={name} readOnly={false} jump={null} onChange={() => undefined} onSave={() => undefined} />);
    await until(() => !!host.querySelector(".cm-line"));
  } else {
    root.render(<textarea defaultValue={text} style={{width: "100%", height: "100%"}} />);
    await until(() => !!host.querySelector("textarea"));
  }
  await frame();
  const paint = performance.now() - t0;

  const t1 = performance.now();
  if (kind === "editor") {
    const view = EditorView.findFromDOM(host.querySelector(".cm-editor") as HTMLElement)!;
    openSearchPanel(view);
    view.dispatch({effects: setSearchQuery.of(new SearchQuery({search: word}))});
    findNext(view);
    if (view.state.selection.main.empty) throw new Error("no match");
  } else {
    const area = host.querySelector("textarea")!;
    const at = area.value.indexOf(word);
    if (at < 0) throw new Error("no match");
    area.focus();
    area.setSelectionRange(at, at + word.length);
  }
  await frame();
  return {paint, search: performance.now() - t1};
};
