// The chat's line icons, drawn in the current text colour.
import type {ToolClass} from "./tools";

const common = {width: 14, height: 14, viewBox: "0 0 16 16", fill: "none", stroke: "currentColor", strokeWidth: 1.5,
  strokeLinecap: "round" as const, strokeLinejoin: "round" as const, "aria-hidden": true};

const paths: Record<ToolClass, string> = {
  command: "M3 4 L7 8 L3 12 M8 12 H13",
  read: "M3 3 H10 L13 6 V13 H3 Z M10 3 V6 H13",
  edit: "M3 13 L4 10 L11 3 L13 5 L6 12 Z",
  search: "M7 3 A4 4 0 1 0 7 11 A4 4 0 1 0 7 3 M10 10 L13 13",
  web: "M8 2 A6 6 0 1 0 8 14 A6 6 0 1 0 8 2 M2 8 H14 M8 2 C5 5 5 11 8 14 M8 2 C11 5 11 11 8 14",
  other: "M6 3 H10 V6 H13 V10 H10 V13 H6 V10 H3 V6 H6 Z",
};

export const ToolIcon = ({cls}: {cls: ToolClass}) => (
  <svg {...common} className={`tool-icon tool-${cls}`}>
    <path d={paths[cls]} />
  </svg>
);

export const CheckIcon = () => (
  <svg {...common} className="state-ok">
    <path d="M3 8.5 L6.5 12 L13 4.5" />
  </svg>
);

export const CrossIcon = () => (
  <svg {...common} className="state-failed">
    <path d="M4 4 L12 12 M12 4 L4 12" />
  </svg>
);

export const Chevron = ({open}: {open: boolean}) => (
  <svg {...common} className={open ? "chevron open" : "chevron"}>
    <path d="M6 4 L10 8 L6 12" />
  </svg>
);
