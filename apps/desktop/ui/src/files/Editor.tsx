// The file editor: CodeMirror 6 with the page's colours, the language picked
// from the file name (each one loaded on its own), and "\r\n" kept as the line
// separator of a document that uses it.
import {useEffect, useRef} from "react";
import {defaultKeymap, history, historyKeymap, indentWithTab} from "@codemirror/commands";
import {
  HighlightStyle,
  LanguageDescription,
  bracketMatching,
  foldGutter,
  foldKeymap,
  indentOnInput,
  syntaxHighlighting,
} from "@codemirror/language";
import {languages} from "@codemirror/language-data";
import {highlightSelectionMatches, search, searchKeymap} from "@codemirror/search";
import {Compartment, EditorSelection, EditorState} from "@codemirror/state";
import {
  EditorView,
  drawSelection,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
} from "@codemirror/view";
import {tags as t} from "@lezer/highlight";

export interface Jump {
  line: number;
  column: number;
  len: number;
}

const colours = HighlightStyle.define([
  {tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword], color: "var(--syn-keyword)"},
  {tag: [t.string, t.special(t.string), t.regexp], color: "var(--syn-string)"},
  {tag: [t.number, t.bool, t.null, t.atom], color: "var(--syn-number)"},
  {tag: [t.comment, t.lineComment, t.blockComment], color: "var(--syn-comment)", fontStyle: "italic"},
  {tag: [t.function(t.variableName), t.function(t.propertyName)], color: "var(--syn-function)"},
  {tag: [t.typeName, t.className, t.namespace], color: "var(--syn-type)"},
  {tag: [t.propertyName, t.attributeName], color: "var(--syn-property)"},
  {tag: [t.tagName], color: "var(--syn-tag)"},
  {tag: [t.heading], color: "var(--syn-heading)", fontWeight: "600"},
  {tag: [t.emphasis], fontStyle: "italic"},
  {tag: [t.strong], fontWeight: "600"},
  {tag: [t.link, t.url], textDecoration: "underline"},
  {tag: [t.invalid], color: "var(--danger)"},
]);

const surfaces = EditorView.theme({
  "&": {height: "100%", background: "var(--surface)", color: "var(--fg)"},
  ".cm-scroller": {
    fontFamily: "var(--font-code)",
    fontSize: "calc(12.5px * var(--tr-text, 1))",
    lineHeight: "1.6",
  },
  ".cm-gutters": {background: "var(--surface)", color: "var(--subtle)", borderRight: "1px solid var(--line)"},
  ".cm-activeLine, .cm-activeLineGutter": {background: "var(--raised)"},
  ".cm-selectionBackground, &.cm-focused .cm-selectionBackground": {background: "var(--syn-match) !important"},
  ".cm-selectionMatch": {background: "var(--accent-soft)"},
  ".cm-searchMatch": {background: "var(--syn-match)", outline: "1px solid var(--accent)"},
  ".cm-cursor": {borderLeftColor: "var(--fg)"},
  ".cm-panels": {background: "var(--raised)", color: "var(--fg)"},
});

export function languageFor(name: string): LanguageDescription | null {
  return LanguageDescription.matchFilename(languages, name);
}

// A jump selects from the column for `len` characters, both clamped to the line's end.
function select(view: EditorView, jump: Jump) {
  const doc = view.state.doc;
  const line = doc.line(Math.min(Math.max(1, jump.line), doc.lines));
  const col = Math.min(Math.max(0, jump.column), line.length);
  const end = Math.min(line.length, col + Math.max(0, jump.len));
  view.dispatch({
    selection: EditorSelection.single(line.from + col, line.from + end),
    effects: EditorView.scrollIntoView(line.from + col, {y: "center"}),
  });
  view.focus();
}

// The caret of an editor that had the focus when a re-read of its file replaced it,
// so that the new one keeps taking what the user types.
let handedOver: {fileName: string; head: number} | null = null;

export default function Editor({
  text,
  fileName,
  readOnly,
  jump,
  onChange,
  onSave,
}: {
  text: string;
  fileName: string;
  readOnly: boolean;
  jump: Jump | null;
  onChange: (text: string) => void;
  onSave: () => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const handlers = useRef({onChange, onSave});
  handlers.current = {onChange, onSave};

  // Made once per mount: the file view mounts a new editor whenever the file is read again.
  useEffect(() => {
    const language = new Compartment();
    const state = EditorState.create({
      doc: text,
      extensions: [
        text.includes("\r\n") ? EditorState.lineSeparator.of("\r\n") : [],
        lineNumbers(),
        highlightActiveLineGutter(),
        highlightSpecialChars(),
        history(),
        foldGutter(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        highlightActiveLine(),
        highlightSelectionMatches(),
        search({top: true}),
        keymap.of([
          {
            key: "Mod-s",
            preventDefault: true,
            run: () => {
              handlers.current.onSave();
              return true;
            },
          },
          ...defaultKeymap,
          ...historyKeymap,
          ...searchKeymap,
          ...foldKeymap,
          indentWithTab,
        ]),
        syntaxHighlighting(colours),
        surfaces,
        language.of([]),
        EditorState.readOnly.of(readOnly),
        EditorView.editable.of(!readOnly),
        EditorView.updateListener.of((u) => {
          // sliceDoc joins the lines with the document's own separator.
          if (u.docChanged) handlers.current.onChange(u.state.sliceDoc());
        }),
      ],
    });
    const v = new EditorView({state, parent: host.current!});
    view.current = v;
    if (handedOver?.fileName === fileName) {
      v.dispatch({selection: EditorSelection.cursor(Math.min(handedOver.head, v.state.doc.length))});
      v.focus();
    }
    handedOver = null;
    const desc = languageFor(fileName);
    let gone = false;
    if (desc) {
      desc.load().then(
        (support) => {
          if (!gone) v.dispatch({effects: language.reconfigure(support)});
        },
        () => undefined,
      );
    }
    return () => {
      gone = true;
      handedOver = v.hasFocus ? {fileName, head: v.state.selection.main.head} : null;
      v.destroy();
      view.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (jump && view.current) select(view.current, jump);
  }, [jump]);

  return <div ref={host} className="file-editor" data-language={languageFor(fileName)?.name ?? "plain"} />;
}
